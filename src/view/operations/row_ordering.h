#pragma once
// Row ordering for ORDER BY: the rows of a table sorted by some of its
// columns and cut to a limit, given as a list of row ids. Nothing is copied:
// a caller reads the listed rows from the same columns.
//
// Order: per key, most significant first, the cells compare by the one total
// order of cell values (total_cmp in datatypes.h): Null first (a row the
// key's column lacks counts as Null), numbers by value with -0.0 before 0.0,
// then NaNs by bit pattern; a String column by its texts' bytes. A UInt64
// column may order by ranks its caller gives its values instead (hashed
// texts in text order). A descending key reverses its order, so its nulls
// come last. Rows equal in every key come in no defined order, and a limit
// that cuts through them keeps any of them.
//
// Work: an ordered walk of the first key's value index stops once the limit
// is certain, so that a small limit reads a few index entries; otherwise the
// keys of the candidate rows are read in one pass per key column, and sorted
// once (a radix sort of typed codes) or selected (the best `limit` of them).
//
// The sort buffers count against the thread's work limits
// (table/utils/work_limits.h): when the limits stop the sort, the list comes
// back empty and the boundary that installed them reports the stop.
//
// Runs on the caller's thread; each column is read under its own lock, one
// at a time, and a rank callback runs with no column lock held.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "table/storage/aligned_cells.h"
#include "table/storage/column.h"

namespace vv {

// Ranks of values: given a column's distinct values, ascending, returns one
// sort value per value, in the same order; values then order by their sort
// values (equal sort values tie).
using RankValues = std::function<std::vector<uint64_t>(const std::vector<uint64_t>& distinct_values)>;

// One ORDER BY key. The caller keeps the column alive for the call.
struct RowOrderKey {
  std::shared_ptr<Column> column;  // null: every row is Null in this key
  bool ascending = true;
  RankValues ranks;  // set only for a UInt64 column ordered by ranks
};

// The candidate rows (strictly ascending row ids) in key order, at most
// `limit` of them (none: all). With no key, the candidates as given.
std::vector<uint64_t> order_rows(const std::vector<uint64_t>& candidates, const std::vector<RowOrderKey>& keys,
                                 std::optional<uint64_t> limit);

// The same over every row of a table, whose rows are exactly those of
// `rows` (a column of the table that holds every row of it).
std::vector<uint64_t> order_all_rows(const Column& rows, const std::vector<RowOrderKey>& keys,
                                     std::optional<uint64_t> limit);

// Every row of a table in key order, with the cells of the columns an
// answer shows gathered in that order: row i of the answer holds
// cells[c]'s i-th cell in shown[c] (as Column::read_bits gives it), and is
// the row rows[i] when the row ids were asked for (else rows is empty).
struct OrderedCells {
  size_t count = 0;
  std::vector<uint64_t> rows;
  std::vector<std::shared_ptr<const ColumnCells>> cells;

  // The answer of work its limits stopped: no row, an empty array for each
  // of the `shown` columns.
  static OrderedCells work_stopped(size_t shown) {
    OrderedCells out;
    out.cells.assign(shown, std::make_shared<const ColumnCells>());
    return out;
  }
};

// The rows of `rows` (a column of the table that holds every row of it)
// ordered as order_rows orders them, the first `offset` dropped and at most
// `limit` kept, with the shown columns' cells and, with `row_ids`, the rows'
// ids: for a whole table whose answer only a writer reads. No row list is
// made to read the table: one aligned scan of `rows` and the key columns
// copies the keys, whose codes are sorted with no column lock held. When
// most rows are kept, the same scan copies the shown cells (and row ids),
// and the sort carries them along with the keys, each array moved in
// sequence, never fetched from random places; when few are, a second
// aligned scan of `rows` and the shown columns gathers the kept rows'
// cells by position straight from the stored arrays. One number key over
// columns that each hold their cells in one run is not sorted at all: its
// value index is walked (indexed_ordering.h). Ties come in no defined
// order. None when those columns are not laid out alike, hold more
// rows than 32-bit positions count, or took rows between the two scans:
// the caller takes order_all_rows. When the thread's work limits stop it,
// the answer holds no row and the boundary that installed them reports the
// stop. Columns are locked as Column::scan_aligned locks them (a gather
// runs under the second scan's locks), and a rank callback runs with no
// column lock held.
std::optional<OrderedCells> order_table_cells(const Column& rows, std::span<const Column* const> shown,
                                              const std::vector<RowOrderKey>& keys, uint64_t offset,
                                              std::optional<uint64_t> limit, bool row_ids);

}  // namespace vv
