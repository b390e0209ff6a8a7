#pragma once
// Rows read in place: a result that only its final reader takes in (a join
// whose rows are shown, never read as a table by a later step) is kept as
// the rows of its inputs' columns, not copied into a table of its own. Each
// output row is one position of every row list; an output column reads its
// source column at the positions of its list. No row id is drawn and no
// index is built for such a result.
//
// The lists, the cells and the map are plain data, filled once by the
// producer and then only read; the source columns are shared, so they
// outlive the inputs they came from, and lock themselves for every read.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "table/storage/aligned_cells.h"
#include "table/storage/column.h"
#include "table/utils/flat_hash.h"
#include "view/utils/vrow_id.h"

namespace vv {

// A row id that no table holds: stored row ids have bit 63 clear, and a
// virtual id is bit 63 with a drawn value of at least 1. It stands where an
// output row has no row of a list's input (the right side of a LEFT OUTER
// row without partner), whose cells read as Null.
inline constexpr uint64_t kNoRow = vrow_id::kVirtualBit;

// One output column: the list of rows it reads (an index into
// RowsInPlace::rows) and its source column; or, when its producer read them
// already, its cells at the output rows in output order (`cells`, as
// Column::read_bits gives them), and then no list.
struct ColumnInPlace {
  size_t list = 0;
  std::shared_ptr<Column> column;
  std::shared_ptr<const ColumnCells> cells;
};

struct RowsInPlace {
  // Per input, the row of each output row, in output order; all lists have
  // the same length. Empty when every column's cells were read.
  std::vector<std::vector<uint64_t>> rows;
  // The output columns by their result ids.
  FlatHashMap64<ColumnInPlace> columns;
  // The output rows when there are no lists.
  size_t read_count = 0;

  size_t count() const { return rows.empty() ? read_count : rows.front().size(); }
};

// Column::read_bits of the rows, each kNoRow entry given state 2 (no row)
// without a lookup, so that the many partnerless rows of an outer join cost
// nothing; polled as that is, its stop the column's error.
[[nodiscard]] std::expected<void, ColumnError> read_bits_at(const Column& column, std::span<const uint64_t> rows,
                                                            uint64_t* bits, uint8_t* state);

}  // namespace vv
