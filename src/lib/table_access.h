#pragma once
// The common start of the functions that work on one table of the calling
// thread's database, with the texts of their refusals, and the catalog's
// type names as the module tells them apart.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/thread_slots.h"
#include "manipulation/interface/catalog_type.h"
#include "manipulation/interface/database3.h"

namespace vv::py {

// The database the slot holds; ValueError "No database created. Call
// create_database() first" when it holds none.
Database3& database_of(const CurrentDb::Reader& slot);
// The table's id; ValueError "Table not found: {}" with the error's text.
uint64_t find_table_id(Database3& database, std::string_view schema, std::string_view table);
// (column name, catalog type name) in declaration order; ValueError "Failed
// to get column info: {}" with the error's text.
std::vector<std::pair<std::string, std::string>> column_info(Database3& database, uint64_t table_id);

// Every column of a table, read whole: the column information and, in its
// order, each column's cells by type in ascending row-id order. "Table not
// found: {}", "Failed to get column info: {}", "Select failed: {}".
struct TableColumns {
  std::vector<std::pair<std::string, std::string>> info;
  std::vector<Database3::ColumnCells> cells;
};
TableColumns read_table_columns(Database3& database, std::string_view schema, std::string_view table);

// A table without columns holds no rows that anything could read back
// (count_rows, select_all), so inserting one is refused: ValueError "Table
// '{schema}.{table}' has no columns: a row cannot be inserted".
[[noreturn]] void refuse_row_without_columns(std::string_view schema, std::string_view table);

}  // namespace vv::py
