#pragma once
// CatalogMemo: the last answers of the two catalog lookups every query
// repeats, a table found by its names and a table's column list, so that a
// query gets them without walking the catalog tables and copying names out
// of the metadata dictionary each time.
//
// Catalog tables only grow: rows are added, never changed or removed, and a
// column once in a table stays. An answer therefore holds while every
// catalog column it was read from keeps the row count it had and the
// catalog maps still hold the tables it was read from. Each entry keeps
// those columns (shared) with their counts and those tables; Database3 uses
// an entry only after checking them, and otherwise reads the catalog and
// replaces the entry.
//
// Plain data: Database3 keeps one under a lock of its own, taken alone.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "table/storage/column.h"
#include "table/storage/table2.h"
#include "table/utils/flat_hash.h"

namespace vv {

// A catalog column and its row count when an answer was read from it.
struct ColumnStamp {
  std::shared_ptr<Column> column;
  uint64_t rows = 0;
};

// Whether every stamped column still has its row count.
template <size_t N>
bool unchanged(const std::array<ColumnStamp, N>& stamps) {
  for (const ColumnStamp& stamp : stamps)
    if (!stamp.column || stamp.column->row_count() != stamp.rows) return false;
  return true;
}

// find_table's answer for (schema, table), read from the grand table's name
// and id columns and the schema table's.
struct TableByName {
  std::string schema;
  std::string table;
  uint64_t schema_id = 0;
  uint64_t table_id = 0;
  std::shared_ptr<Table2> schema_table = nullptr;
  std::array<ColumnStamp, 4> read = {};
};

// get_table_column_info's answer, read from the definitions table's name
// and type columns. The list is shared with the callers that asked for it
// and never changed: a changed catalog gets a new list.
struct ColumnList {
  std::shared_ptr<Table2> definitions;
  std::array<ColumnStamp, 2> read;
  std::shared_ptr<const std::vector<std::pair<std::string, std::string>>> columns = nullptr;
};

struct CatalogMemo {
  // By table_key(schema, table); an entry whose names differ is a miss.
  FlatHashMap64<TableByName> tables;
  // By table id.
  FlatHashMap64<ColumnList> columns;
};

// The key of a (schema, table) pair: both name hashes mixed.
uint64_t table_key(std::string_view schema, std::string_view table);

}  // namespace vv
