#pragma once
// Reading the cells of many rows of a column at once, and copying selected
// rows into the columns of a result table in one piece: the bulk paths under
// every materialisation of the view layer (extractions, ordered searches,
// set operations). Each gives exactly the cells that one Column::get per
// row would give (a null cell is Null, whatever bits it stores), with one
// pass over the column instead of one lookup per cell when the rows are
// many.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "table/storage/column.h"

namespace vv {

// Point lookups of ascending row ids walk the row index in order and cost
// less than one in-order scan of the whole column until about half of its
// rows are requested.
inline constexpr uint64_t kScanRowsPerLookup = 2;

// Calls f(i, cell) for each i of the strictly ascending row ids, in order,
// with the row's cell, or null when the column lacks the row. f must not
// call into the column (a scan holds its read locks throughout).
template <class F>
void gather_cells(const Column& column, std::span<const uint64_t> rows, F&& f) {
  if (rows.empty()) return;
  if (rows.size() * kScanRowsPerLookup < column.row_count()) {
    for (size_t i = 0; i < rows.size(); ++i) {
      const std::optional<CellView> cell = column.get_view(rows[i]);
      f(i, cell ? &*cell : nullptr);
    }
    return;
  }
  size_t next = 0;
  column.for_each_cell([&](uint64_t row_id, const CellView& cell) {
    while (rows[next] < row_id) {
      f(next, nullptr);
      if (++next == rows.size()) return false;
    }
    if (rows[next] == row_id) {
      f(next, &cell);
      if (++next == rows.size()) return false;
    }
    return true;
  });
  for (; next < rows.size(); ++next) f(next, nullptr);
}

// Stores the rows of a new table column by column: the i-th value of every
// column goes under ids[i] (distinct new row ids), by one bulk insertion per
// column, with the outcome of inserting the rows one by one. The ids are put
// in ascending order once, and each numeric column's cells are laid out in
// that order, so the insertion has nothing left to sort; a String column
// keeps the given order, in which one insertion per row would register its
// texts. The ids must outlive the inserter.
class ColumnFiller {
 public:
  explicit ColumnFiller(std::span<const uint64_t> ids) : ids_(ids) {}

  // Inserts values[i] under ids[i] into the column (the values are moved
  // out). A refusal gives "Failed to insert into column {}: {:?}" (the
  // column id, ColumnError variant form). The thread's work limits
  // (table/utils/work_limits.h) are polled as it goes, the column's locks
  // held (it belongs to a table no other thread sees yet); when they stop
  // it, their stop's text, and the column holds none of the cells.
  std::expected<void, std::string> fill(Column& column, uint64_t column_id, std::span<ColumnValue> values);

 private:
  std::span<const uint64_t> ids_;
  // (id, position) by ascending id, found at the first numeric column.
  std::vector<std::pair<uint64_t, size_t>> sorted_;
  std::vector<RowCell> cells_;
};

// One column of a copy: the column read, and the empty result column filled.
struct CopiedColumn {
  uint64_t result_id;
  const Column* source;
  Column* result;
};

// Copies the strictly ascending source rows of each source column into its
// result column, the i-th row under new_ids[i] (a row the source lacks as
// Null), by one bulk insertion per column, column after column. A refusal
// ends the copy with "Failed to insert into column {}: {:?}" (result id,
// ColumnError variant form). The thread's work limits
// (table/utils/work_limits.h), polled before each column, end it with their
// stop's text.
std::expected<void, std::string> copy_rows(std::span<const CopiedColumn> columns, std::span<const uint64_t> source_rows,
                                           std::span<const uint64_t> new_ids);

// "Failed to insert into column {}: {:?}".
std::string insert_failure_text(uint64_t column_id, const ColumnError& error);

}  // namespace vv
