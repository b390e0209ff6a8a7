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

#include "table/storage/column.h"

namespace vv {

// Below this many column rows per requested row, point lookups cost less
// than one in-order scan of the whole column.
inline constexpr uint64_t kScanRowsPerLookup = 16;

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
// ColumnError variant form).
std::expected<void, std::string> copy_rows(std::span<const CopiedColumn> columns, std::span<const uint64_t> source_rows,
                                           std::span<const uint64_t> new_ids);

// "Failed to insert into column {}: {:?}".
std::string insert_failure_text(uint64_t column_id, const ColumnError& error);

}  // namespace vv
