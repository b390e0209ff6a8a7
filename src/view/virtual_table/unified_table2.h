#pragma once
// UnifiedTable2: the read interface that a stored Table2 and a VirtualTable2
// both offer, so that searches and operators are written once for both
// kinds. It is resolved at build time: the operations are free functions in
// namespace vv::unified, overloaded per table kind, and the concept below
// names them; a generic operation is instantiated once per kind, with no
// run-time dispatch.
//
// Operations (row and column ids unsigned 64-bit; errors are plain texts):
//   get_column(t, id)           the column (a new reference)
//   all_row_ids(t)              the first column's row ids, ascending
//   first_column(t)             that column (null without columns), valid
//                               while the table lives
//   get_value(t, row, id)       the cell: none for a missing column or row
//   all_row_ids_rss(t)          the same rows as a set
//   find_rows_rss(t, id, v), find_equal_or_greater_rss, find_equal_or_less_rss,
//   find_greater_rss, find_less_rss (t, id, bound), find_between_rss(t, id,
//   low, high): the column's row-id queries (column.h)
//   extract_rows_rss(t, rows, source_to_result): the rows copied into a new
//   VirtualTable2 under fresh virtual ids, one column per map entry
//
// The two kinds differ only in their texts and in how extraction draws ids:
//   - Table2: every failure reads "Table2 <operation> error: " followed by
//     the TableError variant form: ColumnNotFound(id) for a missing column,
//     ColumnError(TypeMismatch) for a refused bound. Extraction draws one id
//     per row as rows added one at a time do (the thread's execution context
//     first), and fails with "Column {} not found: {:?}" for a mapped column
//     the table lacks.
//   - VirtualTable2: "VirtualTable2 column {} not found" from get_column;
//     "Column {} not found" or the bare ColumnError variant form from the
//     finds; extraction is VirtualTable2::from_row_ids_rss (one batch draw).
//
// Everything runs on the caller's thread; the columns take their own locks.

#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "table/index/range_split_sort_atom.h"
#include "table/storage/column.h"
#include "table/storage/table2.h"
#include "table/utils/datatypes.h"
#include "view/virtual_table/virtual_table2.h"

namespace vv {
namespace unified {

using Found = std::expected<RangeSplitSortAtom, std::string>;

// ---- Table2 ----

std::expected<std::shared_ptr<Column>, std::string> get_column(const Table2& table, uint64_t column_id);
std::vector<uint64_t> all_row_ids(const Table2& table);
const Column* first_column(const Table2& table);
std::optional<ColumnValue> get_value(const Table2& table, uint64_t row_id, uint64_t column_id);
RangeSplitSortAtom all_row_ids_rss(const Table2& table);
Found find_rows_rss(const Table2& table, uint64_t column_id, const ColumnValue& value);
Found find_equal_or_greater_rss(const Table2& table, uint64_t column_id, const ColumnValue& bound);
Found find_equal_or_less_rss(const Table2& table, uint64_t column_id, const ColumnValue& bound);
Found find_greater_rss(const Table2& table, uint64_t column_id, const ColumnValue& bound);
Found find_less_rss(const Table2& table, uint64_t column_id, const ColumnValue& bound);
Found find_between_rss(const Table2& table, uint64_t column_id, const ColumnValue& low, const ColumnValue& high);
// The selected rows under ids drawn one per row (context first), the k-th
// smallest row taking the k-th id, copied in bulk; a cell the table lacks
// is Null. Both order lists stay empty.
std::expected<VirtualTable2, std::string> extract_rows_rss(const Table2& table, const RangeSplitSortAtom& row_ids,
                                                           const SourceToResult& source_to_result);

// ---- VirtualTable2: its own operations ----

inline std::expected<std::shared_ptr<Column>, std::string> get_column(const VirtualTable2& table, uint64_t column_id) {
  return table.get_column(column_id);
}
inline std::vector<uint64_t> all_row_ids(const VirtualTable2& table) { return table.all_row_ids(); }
inline const Column* first_column(const VirtualTable2& table) { return table.first_column(); }
inline std::optional<ColumnValue> get_value(const VirtualTable2& table, uint64_t row_id, uint64_t column_id) {
  return table.get_value(row_id, column_id);
}
inline RangeSplitSortAtom all_row_ids_rss(const VirtualTable2& table) { return table.all_row_ids_rss(); }
inline Found find_rows_rss(const VirtualTable2& table, uint64_t column_id, const ColumnValue& value) {
  return table.find_rows_rss(column_id, value);
}
inline Found find_equal_or_greater_rss(const VirtualTable2& table, uint64_t column_id, const ColumnValue& bound) {
  return table.find_equal_or_greater_rss(column_id, bound);
}
inline Found find_equal_or_less_rss(const VirtualTable2& table, uint64_t column_id, const ColumnValue& bound) {
  return table.find_equal_or_less_rss(column_id, bound);
}
inline Found find_greater_rss(const VirtualTable2& table, uint64_t column_id, const ColumnValue& bound) {
  return table.find_greater_rss(column_id, bound);
}
inline Found find_less_rss(const VirtualTable2& table, uint64_t column_id, const ColumnValue& bound) {
  return table.find_less_rss(column_id, bound);
}
inline Found find_between_rss(const VirtualTable2& table, uint64_t column_id, const ColumnValue& low,
                              const ColumnValue& high) {
  return table.find_between_rss(column_id, low, high);
}
inline std::expected<VirtualTable2, std::string> extract_rows_rss(const VirtualTable2& table,
                                                                  const RangeSplitSortAtom& row_ids,
                                                                  const SourceToResult& source_to_result) {
  return VirtualTable2::from_row_ids_rss(table, row_ids, source_to_result);
}

}  // namespace unified

template <class T>
concept UnifiedTable2 = requires(const T& table, uint64_t id, const ColumnValue& value, const RangeSplitSortAtom& rows,
                                 const SourceToResult& source_to_result) {
  { unified::get_column(table, id) } -> std::same_as<std::expected<std::shared_ptr<Column>, std::string>>;
  { unified::all_row_ids(table) } -> std::same_as<std::vector<uint64_t>>;
  { unified::get_value(table, id, id) } -> std::same_as<std::optional<ColumnValue>>;
  { unified::all_row_ids_rss(table) } -> std::same_as<RangeSplitSortAtom>;
  { unified::find_rows_rss(table, id, value) } -> std::same_as<unified::Found>;
  { unified::find_equal_or_greater_rss(table, id, value) } -> std::same_as<unified::Found>;
  { unified::find_equal_or_less_rss(table, id, value) } -> std::same_as<unified::Found>;
  { unified::find_greater_rss(table, id, value) } -> std::same_as<unified::Found>;
  { unified::find_less_rss(table, id, value) } -> std::same_as<unified::Found>;
  { unified::find_between_rss(table, id, value, value) } -> std::same_as<unified::Found>;
  {
    unified::extract_rows_rss(table, rows, source_to_result)
  } -> std::same_as<std::expected<VirtualTable2, std::string>>;
};

static_assert(UnifiedTable2<Table2>);
static_assert(UnifiedTable2<VirtualTable2>);

}  // namespace vv
