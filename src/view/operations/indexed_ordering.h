#pragma once
// A whole table ordered by one number column without a sort: the column's
// value index already lists its cells by key, so the answer is a walk of the
// index and a gather of the shown cells by position.
//
// The order is order_rows's for one key (row_ordering.h), ties included:
// Null first ascending and last descending, numbers by value with -0.0
// before 0.0, then the NaNs by bit pattern, and rows equal in the key in
// ascending row id either way. A Float64 key's index is ordered by bit
// pattern, so its negative numbers are walked against it, each key's rows
// still ascending.
//
// Work: one pass over the index (and, when the key column holds Nulls,
// over its cells), then one gather that reads every shown cell from a
// place the index names, fetched ahead. No key is copied or sorted.

#include <cstdint>
#include <optional>
#include <span>

#include "table/storage/column.h"
#include "view/operations/row_ordering.h"

namespace vv {

// The rows of `rows` (a column of the table that holds every row of it)
// ordered by `key`, the first `offset` dropped and at most `limit` kept,
// with the shown columns' cells and, with `row_ids`, the rows' ids, as
// order_table_cells gives them. None when this road does not apply: the key
// is no Int64, Float64 or UInt64 column ordered by value, or some column
// does not hold its cells in one run of the table's row ids (as a bulk load
// leaves them); the caller then sorts. When the thread's work limits stop
// it, the answer holds no row and the boundary that installed them reports
// the stop. Every column's cells lock is held (read) for the whole call, as
// Column::read_indexed holds them.
std::optional<OrderedCells> order_table_by_index(const Column& rows, std::span<const Column* const> shown,
                                                 const RowOrderKey& key, uint64_t offset, std::optional<uint64_t> limit,
                                                 bool row_ids);

}  // namespace vv
