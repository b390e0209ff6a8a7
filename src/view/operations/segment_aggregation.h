#pragma once
// Whole-table aggregation read in place: the groups and aggregates of the
// common shapes computed segment by segment inside one aligned scan
// (Column::scan_aligned), from the stored cell bits, without copying the
// columns out first. What it answers is exactly what unified_aggregate's
// general road gives for the same whole table.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "table/storage/aligned_cells.h"
#include "table/storage/column.h"
#include "table/utils/datatypes.h"
#include "view/operations/unified_aggregation.h"

namespace vv {

// The groups, numbered in order of first appearance in the scan: cells[j]
// holds column j's cell per group as Column::read_bits gives it (bits of the
// result column's type, state 0 a value or 1 Null), the key column's first
// (when there is one), then each aggregate's.
struct SegmentAggregation {
  size_t groups = 0;
  std::vector<ColumnCells> cells;
};

// The aggregation of every row of a table whose columns are laid out alike,
// for at most one key column of a numeric type and aggregates that are
// COUNT (with or without input), SUM or AVG of an integer column, or MIN or
// MAX of an integer column without text_of. `first` is the table's first
// column, which gives its rows: it takes part in the scan, so that a column
// lacking some of its rows is met as laid out differently. None for another
// shape, or when the columns are not laid out alike, for the caller to take
// its general road; a SUM outside the Int64 range fails as there
// (InvalidAggregation "SUM overflow: result does not fit in Int64"), and
// work told to stop (work_limits.h) as there (AggregateError::work_stopped()).
// The cells locks of the columns are held (read) for the whole computation.
std::optional<std::expected<SegmentAggregation, AggregateError>> aggregate_by_segments(
    const Column* key, std::span<const AggregateEntry> aggregates, std::span<const Column* const> inputs,
    const Column* first);

}  // namespace vv
