/*
 * Turns the thread's database slot and a schema and table name into the database, the table id,
 * the column information and the whole-column cells. At each step, a failure raises a ValueError
 * carrying that step's error text.
 */
#include "lib/table_access.h"

#include "lib/binding.h"

namespace vv::py {

Database3& database_of(const CurrentDb::Reader& slot) {
  // An empty slot means no database exists for this thread yet.
  if (!slot.get()) raise_value_error("No database created. Call create_database() first");
  return *slot.get();
}

uint64_t find_table_id(Database3& database, std::string_view schema, std::string_view table) {
  auto found = database.find_table(schema, table);
  if (!found) raise_value_error("Table not found: " + found.error().display());
  // find_table returns a pair whose second member is the table id.
  return found->second;
}

std::vector<std::pair<std::string, std::string>> column_info(Database3& database, uint64_t table_id) {
  auto info = database.get_table_column_info(table_id);
  if (!info) raise_value_error("Failed to get column info: " + info.error().display());
  return std::move(*info);
}

TableColumns read_table_columns(Database3& database, std::string_view schema, std::string_view table) {
  const uint64_t table_id = find_table_id(database, schema, table);
  TableColumns columns;
  columns.info = column_info(database, table_id);
  std::vector<std::string> names;
  names.reserve(columns.info.size());
  for (const auto& [name, type] : columns.info) names.push_back(name);
  // The names follow the declaration order of `info`, so the cells returned stay aligned with it.
  auto cells = database.select_columns_by_names(table_id, names);
  if (!cells) raise_value_error("Select failed: " + cells.error().display());
  columns.cells = std::move(*cells);
  return columns;
}

// The refusal message names the table in the form schema.table.
void refuse_row_without_columns(std::string_view schema, std::string_view table) {
  raise_value_error("Table '" + std::string(schema) + "." + std::string(table) +
                    "' has no columns: a row cannot be inserted");
}

}  // namespace vv::py
