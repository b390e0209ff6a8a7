#pragma once
// Whole-table aggregation read in place: the groups and aggregates of the
// common shapes computed segment by segment inside one aligned scan
// (Column::scan_aligned), from the stored cell bits, without copying the
// columns out first. What it answers is exactly what unified_aggregate's
// general road gives for the same whole table.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "table/storage/aligned_cells.h"
#include "table/storage/column.h"
#include "table/utils/datatypes.h"
#include "view/operations/unified_aggregation.h"

namespace vv {

// The total value order of stored bits of one numeric type: Int64 signed,
// UInt64 unsigned, Float64 by value (-0.0 before 0.0), then the NaNs by bit
// pattern.
template <ColumnType Type>
bool orders_before(uint64_t a, uint64_t b) {
  if constexpr (Type == ColumnType::Int64) {
    return std::bit_cast<int64_t>(a) < std::bit_cast<int64_t>(b);
  } else if constexpr (Type == ColumnType::UInt64) {
    return a < b;
  } else {
    constexpr uint64_t kSign = uint64_t{1} << 63;
    const bool a_nan = (a & ~kSign) > 0x7FF0000000000000ULL;
    const bool b_nan = (b & ~kSign) > 0x7FF0000000000000ULL;
    if (a_nan || b_nan) return a_nan ? b_nan && a < b : true;
    const uint64_t a_key = (a & kSign) ? ~a : a | kSign;
    const uint64_t b_key = (b & kSign) ? ~b : b | kSign;
    return a_key < b_key;
  }
}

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
// MAX of a number column without text_of; without a key column also SUM and
// AVG of a Float64 column (added after the scan, in ascending row-id order,
// as the general road adds them) and MIN and MAX of a column with text_of
// and texts (each stretch of rows looks up the texts of the hashes it has
// not compared yet, under one hold of the dictionary while the cells locks
// are held). What it keeps grows with the groups, never with the rows: the
// scan is taken a stretch of rows at a time. `first` is the table's first
// column, which gives its rows: it takes part in the scan, so that a column
// lacking some of its rows is met as laid out differently. None for another
// shape, or when the columns are not laid out alike, for the caller to take
// its general road; a SUM outside the Int64 range fails as there
// (InvalidAggregation "SUM overflow: result does not fit in Int64"), and
// work told to stop (work_limits.h) as there (AggregateError::work_stopped()).
// The cells locks of the columns are held (read) for the scan, and each
// float sum's column's again for its pass.
//
// With a row test only the rows whose cell in the test's column passes it
// are aggregated (each stretch's passing rows gathered before they are
// numbered); a float sum is then not served (None), since the general road
// adds it in row-id order over the passing rows alone.
std::optional<std::expected<SegmentAggregation, AggregateError>> aggregate_by_segments(
    const Column* key, std::span<const AggregateEntry> aggregates, std::span<const Column* const> inputs,
    const Column* first, const RowTest* test = nullptr);

// The aggregation without grouping of the listed rows (ascending and
// distinct; a row a column lacks reads as Null there), for the aggregates
// aggregate_by_segments takes without a key column: the columns are read
// at a stretch of rows at a time (Column::read_bits_across), so that what
// is kept per row is the stretch's, and float sums add their values in the
// rows' order. None for another shape; the errors as aggregate_by_segments
// gives them. Each stretch holds the cells locks of the columns (read)
// while it is read, none while it is accumulated.
std::optional<std::expected<SegmentAggregation, AggregateError>> aggregate_listed_rows(
    std::span<const AggregateEntry> aggregates, std::span<const Column* const> inputs, std::span<const uint64_t> rows);

}  // namespace vv
