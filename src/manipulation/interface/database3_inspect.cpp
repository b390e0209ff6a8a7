// Reads of the catalog for the module: the table names of a schema, the
// check of the catalog's references and the check of the data tables'
// columns against their definitions.

#include <algorithm>

#include "manipulation/interface/catalog_columns.h"
#include "manipulation/interface/catalog_type.h"
#include "manipulation/interface/database3.h"
#include "table/utils/error_propagation.h"
#include "table/utils/work_limits.h"

namespace vv {
namespace {

// The UInt64 cells of a catalog column, in ascending row-id order.
std::vector<uint64_t> unsigned_cells(const Table2& table, uint64_t column_id) {
  std::vector<uint64_t> out;
  auto column = table.get_column(column_id);
  if (!column) return out;
  (*column)->for_each_cell([&](uint64_t, const CellView& cell) {
    if (const uint64_t* value = std::get_if<uint64_t>(&cell)) out.push_back(*value);
  });
  return out;
}

// The UInt64 cells of a catalog column as (row id, value), in ascending
// row-id order.
std::vector<std::pair<uint64_t, uint64_t>> unsigned_cells_by_row(const Table2& table, uint64_t column_id) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  auto column = table.get_column(column_id);
  if (!column) return out;
  (*column)->for_each_cell([&](uint64_t row, const CellView& cell) {
    if (const uint64_t* value = std::get_if<uint64_t>(&cell)) out.emplace_back(row, *value);
  });
  return out;
}

// The pairs of the two catalog columns' UInt64 cells that share a row, in
// ascending row-id order.
std::vector<std::pair<uint64_t, uint64_t>> paired_cells(const Table2& table, uint64_t first, uint64_t second) {
  const auto left = unsigned_cells_by_row(table, first);
  const auto right = unsigned_cells_by_row(table, second);
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (size_t i = 0, j = 0; i < left.size() && j < right.size();) {
    if (left[i].first < right[j].first) {
      ++i;
    } else if (right[j].first < left[i].first) {
      ++j;
    } else {
      out.emplace_back(left[i++].second, right[j++].second);
    }
  }
  return out;
}

// Table id -> (schema name hash, table name hash) of every table the grand
// table and the schema tables name.
FlatHashMap64<std::pair<uint64_t, uint64_t>> name_hashes(
    const Table2& grand_table, const std::vector<std::pair<uint64_t, std::shared_ptr<Table2>>>& schema_tables) {
  FlatHashMap64<uint64_t> schema_name_of;
  for (const auto& [schema_id, name_hash] :
       paired_cells(grand_table, catalog::kSchemaTableRef, catalog::kSchemaNameHash))
    schema_name_of[schema_id] = name_hash;
  FlatHashMap64<std::pair<uint64_t, uint64_t>> out;
  for (const auto& [schema_id, table] : schema_tables)
    if (const uint64_t* schema_name = schema_name_of.find(schema_id))
      for (const auto& [table_id, name_hash] : paired_cells(*table, catalog::kMotherTableRef, catalog::kTableNameHash))
        out[table_id] = {*schema_name, name_hash};
  return out;
}

// A column of a data table as its definition gives it.
struct DefinedColumn {
  uint64_t table_id;
  uint64_t name_hash;  // also the column's id
  uint64_t type_hash;
  std::shared_ptr<Column> column;
};

// The metadata dictionary's text of a hash, or the fallback.
std::string text_or(const StringDictionary& texts, uint64_t hash, std::string fallback) {
  const std::optional<std::string_view> text = texts.find(hash);
  return text ? std::string(*text) : std::move(fallback);
}

// "Column 'c' of table 's.t'"; a name missing from the dictionary shows as
// column_{hash}, a table without both names as RowId({table id}).
std::string column_label(const StringDictionary& texts, const FlatHashMap64<std::pair<uint64_t, uint64_t>>& table_names,
                         const DefinedColumn& column) {
  std::string table = "RowId(" + std::to_string(column.table_id) + ")";
  if (const auto* names = table_names.find(column.table_id)) {
    const std::optional<std::string_view> schema = texts.find(names->first);
    const std::optional<std::string_view> name = texts.find(names->second);
    if (schema && name) table = "'" + std::string(*schema) + "." + std::string(*name) + "'";
  }
  return "Column '" + text_or(texts, column.name_hash, "column_" + std::to_string(column.name_hash)) + "' of table " +
         table;
}

}  // namespace

std::expected<std::vector<std::string>, Database3Error> Database3::column_issues() const {
  auto poisoned = [](const char* part) {
    return Database3Error::internal_error(std::string("Failed to read ") + part + ": " + kPoisonedMessage);
  };
  // The parts, each under its own lock in turn.
  std::vector<std::pair<uint64_t, SharedTable>> schema_tables;
  {
    auto tables = schema_tables_.read_checked();
    if (!tables) return std::unexpected(poisoned("schema tables"));
    (*tables)->for_each([&](uint64_t id, const SharedTable& table) { schema_tables.emplace_back(id, table); });
  }
  std::vector<std::pair<uint64_t, SharedTable>> data_tables;
  {
    auto storage = storage_.read_checked();
    if (!storage) return std::unexpected(poisoned("data tables"));
    for (const uint64_t id : (*storage)->keys())
      if (SharedTable table = (*storage)->get(id)) data_tables.emplace_back(id, std::move(table));
  }
  std::sort(data_tables.begin(), data_tables.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  FlatHashMap64<SharedTable> definitions;
  {
    auto tables = column_definitions_tables_.read_checked();
    if (!tables) return std::unexpected(poisoned("column def tables"));
    definitions = **tables;
  }

  // Which defined columns the data tables hold, in table id and then
  // declaration order; a column the data table lacks is not checked.
  std::vector<DefinedColumn> defined;
  for (const auto& [table_id, table] : data_tables) {
    const SharedTable* definition = definitions.find(table_id);
    if (!definition) continue;
    for (const auto& [name_hash, type_hash] :
         paired_cells(**definition, catalog::kColumnNameHash, catalog::kColumnTypeHash))
      if (auto column = table->get_column(name_hash)) defined.push_back({table_id, name_hash, type_hash, *column});
  }

  const FlatHashMap64<std::pair<uint64_t, uint64_t>> table_names = name_hashes(*grand_table_, schema_tables);
  // Each defined column's issue, or an empty text; the texts of names and
  // types from the metadata dictionary.
  std::vector<std::string> found(defined.size());
  std::vector<std::pair<size_t, std::string>> text_columns;  // index in `defined`, the column's label
  {
    auto dictionary = metadata_dictionary_.read_checked();
    if (!dictionary) return std::unexpected(poisoned("metadata dictionary"));
    const StringDictionary& texts = **dictionary;
    PollEvery columns(1);
    for (size_t i = 0; i < defined.size(); ++i) {
      if (!columns.step()) return std::unexpected(Database3Error::work_stopped());
      const DefinedColumn& column = defined[i];
      const std::string label = column_label(texts, table_names, column);
      const std::string type = text_or(texts, column.type_hash, "type hash " + std::to_string(column.type_hash));
      const CatalogType catalog_type = parse_catalog_type(type);
      if (storage_type(catalog_type) != column.column->type()) {
        found[i] =
            label + " holds " + std::string(column.column->type_name()) + " cells where its definition says " + type;
      } else if (holds_text(catalog_type)) {
        text_columns.emplace_back(i, label);
      }
    }
  }

  // Each "STRING" column's distinct hashes, gathered before the data
  // dictionary's lock is taken, so that no column lock is held inside it.
  std::vector<std::vector<uint64_t>> hashes(text_columns.size());
  for (size_t i = 0; i < text_columns.size(); ++i) hashes[i] = defined[text_columns[i].first].column->distinct_keys();
  auto dictionary = data_dictionary_.read_checked();
  if (!dictionary) return std::unexpected(poisoned("data dictionary"));
  for (size_t i = 0; i < text_columns.size(); ++i) {
    const auto missing =
        std::find_if(hashes[i].begin(), hashes[i].end(), [&](uint64_t hash) { return !(*dictionary)->contains(hash); });
    if (missing != hashes[i].end())
      found[text_columns[i].first] = text_columns[i].second + " holds the text hash " + std::to_string(*missing) +
                                     ", which is not in the data dictionary";
  }
  std::vector<std::string> issues;
  for (std::string& issue : found)
    if (!issue.empty()) issues.push_back(std::move(issue));
  return issues;
}

std::expected<std::vector<std::string>, Database3Error> Database3::reference_issues() const {
  auto poisoned = [](const char* part) {
    return Database3Error::internal_error(std::string("Failed to read ") + part + ": " + kPoisonedMessage);
  };
  std::vector<std::string> issues;
  const std::vector<uint64_t> schema_refs = unsigned_cells(*grand_table_, catalog::kSchemaTableRef);
  FlatHashSet64 schemas;
  std::vector<SharedTable> schema_tables;
  {
    auto tables = schema_tables_.read_checked();
    if (!tables) return std::unexpected(poisoned("schema tables"));
    (*tables)->for_each([&](uint64_t id, const SharedTable& table) {
      schemas.insert(id);
      schema_tables.push_back(table);
    });
  }
  for (const uint64_t id : schema_refs)
    if (!schemas.contains(id))
      issues.push_back("Grand table references schema " + std::to_string(id) + " which doesn't exist");

  FlatHashSet64 stored;
  {
    auto storage = storage_.read_checked();
    if (!storage) return std::unexpected(poisoned("data tables"));
    for (const uint64_t id : (*storage)->keys()) stored.insert(id);
  }
  for (const SharedTable& table : schema_tables)
    for (const uint64_t id : unsigned_cells(*table, catalog::kMotherTableRef))
      if (!stored.contains(id))
        issues.push_back("Schema references table " + std::to_string(id) + " which doesn't exist in storage");

  auto mappings = column_hash_mappings_.read_checked();
  if (!mappings) return std::unexpected(poisoned("column mappings"));
  (*mappings)->for_each([&](uint64_t id, const ColumnHashMapping&) {
    if (!stored.contains(id))
      issues.push_back("Column mappings exist for non-existent table RowId(" + std::to_string(id) + ")");
  });
  return issues;
}

std::expected<std::vector<std::string>, Database3Error> Database3::list_tables(std::string_view schema) {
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
      names.push_back(text ? std::string(*text) : "table_" + std::to_string(hash));
    }
  }
  std::stable_sort(names.begin(), names.end());
  return names;
}

}  // namespace vv
