// Reads of the catalog for the module: the table names of a schema, and the
// checks that the database is one whole (catalog_check.h).

#include <algorithm>

#include "manipulation/interface/catalog_check.h"
#include "manipulation/interface/catalog_columns.h"
#include "manipulation/interface/database3.h"
#include "manipulation/utils/saved_directory.h"
#include "table/utils/error_propagation.h"
#include "table/utils/work_limits.h"

namespace vv {
namespace {

// Builds the InternalError for a lock whose read_checked failed: part "schema tables" gives
// "Failed to read schema tables: " followed by kPoisonedMessage.
Database3Error poisoned(const char* part) {
  return Database3Error::internal_error(std::string("Failed to read ") + part + ": " + kPoisonedMessage);
}

// The UInt64 cells of a catalog column, in ascending row-id order.
std::vector<uint64_t> unsigned_cells(const Table2& table, uint64_t column_id) {
  std::vector<uint64_t> out;
  auto column = table.get_column(column_id);
  // A missing column yields an empty list rather than an error, so list_tables checks that the
  // column is present before calling.
  if (!column) return out;
  (*column)->for_each_cell([&](uint64_t, const CellView& cell) {
    // Cells holding anything other than a uint64_t are skipped, so the result can be shorter than
    // the column's row count.
    if (const uint64_t* value = std::get_if<uint64_t>(&cell)) out.push_back(*value);
  });
  return out;
}

// A map's tables by ascending id, read under its lock.
std::expected<TablesById, Database3Error> tables_of(const RwLock<Database3::TableMap>& map, const char* part) {
  TablesById out;
  auto tables = map.read_checked();
  if (!tables) return std::unexpected(poisoned(part));
  (*tables)->for_each([&](uint64_t id, const Database3::SharedTable& table) { out.emplace_back(id, table); });
  // Callers see the tables by ascending id, whatever order for_each visited them in; the sort runs
  // on the copy after the read lock is released.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

}  // namespace

// Gathers the grand table and the three catalog maps by ascending id, then runs vv::check_catalog
// against the metadata dictionary under its read lock. Each lock is taken and released in turn,
// and a poisoned lock ends the check with an InternalError.
std::expected<CatalogCheck, Database3Error> Database3::check_catalog() const {
  CatalogParts parts;
  parts.grand_table = grand_table_;
  VV_ASSIGN(parts.schema_tables, tables_of(schema_tables_, "schema tables"));
  VV_ASSIGN(parts.unique_constraints, tables_of(unique_constraints_tables_, "unique constraints"));
  VV_ASSIGN(parts.column_definitions, tables_of(column_definitions_tables_, "column def tables"));
  auto metadata = metadata_dictionary_.read_checked();
  if (!metadata) return std::unexpected(poisoned("metadata dictionary"));
  return vv::check_catalog(parts, **metadata);
}

// Checks the data side against an index from check_catalog. It checks the data dictionary's keys
// first, then each stored data table with a copy of the column hash mappings, and finally the text
// columns returned by check_data_tables against the data dictionary. Each lock is held in its own
// block, and all issues collect in one list.
std::expected<std::vector<CatalogIssue>, Database3Error> Database3::check_data(const CatalogIndex& index) const {
  std::vector<CatalogIssue> issues;
  {
    auto data = data_dictionary_.read_checked();
    if (!data) return std::unexpected(poisoned("data dictionary"));
    VV_CHECK(check_dictionary_keys(**data, "data", saved_directory::kDataDictionary, issues));
  }
  TablesById data_tables;
  {
    auto storage = storage_.read_checked();
    if (!storage) return std::unexpected(poisoned("data tables"));
    // Ids for which get returns no table are left out.
    for (const uint64_t id : (*storage)->keys())
      if (SharedTable table = (*storage)->get(id)) data_tables.emplace_back(id, std::move(table));
  }
  std::sort(data_tables.begin(), data_tables.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  NestedHashMappings mappings;
  {
    auto held = column_hash_mappings_.read_checked();
    if (!held) return std::unexpected(poisoned("column mappings"));
    // The mappings are copied so that their lock is released before the metadata dictionary's lock
    // is taken.
    mappings = **held;
  }
  std::vector<TextColumn> texts;
  {
    auto metadata = metadata_dictionary_.read_checked();
    if (!metadata) return std::unexpected(poisoned("metadata dictionary"));
    VV_ASSIGN(texts, check_data_tables(index, data_tables, mappings, **metadata, issues));
  }
  // Each text column's distinct hashes, gathered before the data
  // dictionary's lock is taken, so that no column lock is held inside it.
  std::vector<std::vector<uint64_t>> hashes;
  hashes.reserve(texts.size());
  for (const TextColumn& column : texts) {
    // Each text column counts as one unit of work; a stop returns work_stopped instead of a
    // partial list of issues.
    if (!work_continues(1)) return std::unexpected(Database3Error::work_stopped());
    hashes.push_back(column.cells->distinct_keys());
  }
  auto data = data_dictionary_.read_checked();
  if (!data) return std::unexpected(poisoned("data dictionary"));
  VV_CHECK(check_texts(texts, hashes, **data, issues));
  return issues;
}

// Runs the catalog check, then the data check against the index it built, and returns the issue
// texts with the catalog's first. A failure of either check is returned as an error, not as an
// issue.
std::expected<std::vector<std::string>, Database3Error> Database3::integrity_issues() const {
  VV_TRY(catalog, check_catalog());
  VV_TRY(data, check_data(catalog.index));
  std::vector<std::string> texts;
  texts.reserve(catalog.issues.size() + data.size());
  for (CatalogIssue& issue : catalog.issues) texts.push_back(std::move(issue.text));
  for (CatalogIssue& issue : data) texts.push_back(std::move(issue.text));
  return texts;
}

std::expected<std::vector<std::string>, Database3Error> Database3::list_tables(std::string_view schema) {
  // An unknown name returns find_schema's error unchanged; the lookup below covers an id that has
  // no schema table.
  VV_TRY(schema_id, find_schema(schema));
  SharedTable table;
  {
    auto tables = schema_tables_.read_checked();
    if (!tables) return std::unexpected(Database3Error::internal_error("Failed to read schema tables"));
    const SharedTable* found = (*tables)->find(schema_id);
    if (!found) return std::unexpected(Database3Error::schema_not_found(std::string(schema)));
    table = *found;
  }
  if (!table->get_column(catalog::kTableNameHash))
    return std::unexpected(Database3Error::internal_error("Schema table table_name_hash column not found"));
  const std::vector<uint64_t> hashes = unsigned_cells(*table, catalog::kTableNameHash);
  std::vector<std::string> names;
  {
    auto dictionary = metadata_dictionary_.read_checked();
    if (!dictionary) return std::unexpected(Database3Error::internal_error("Failed to read metadata dictionary"));
    for (const uint64_t hash : hashes) {
      const std::optional<std::string_view> text = (*dictionary)->find(hash);
      // A hash with no dictionary text is listed as "table_" followed by its decimal value, so
      // hash 42 gives "table_42".
      names.push_back(text ? std::string(*text) : "table_" + std::to_string(hash));
    }
  }
  // The names come back sorted alphabetically, not in row-id order.
  std::stable_sort(names.begin(), names.end());
  return names;
}

}  // namespace vv
