// Reads of the catalog for the module: the table names of a schema and the
// check of the catalog's references.

#include <algorithm>

#include "manipulation/interface/catalog_columns.h"
#include "manipulation/interface/database3.h"
#include "table/utils/error_propagation.h"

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

}  // namespace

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
