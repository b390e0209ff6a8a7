#pragma once
// The rows of a table that satisfy every condition of a conjunction of
// comparisons, found from the condition that admits the fewest cells: its
// column's value index lists the candidate rows and the other conditions are
// tested on the candidates' cells alone (Column::rows_passing), instead of
// listing every condition's rows and intersecting the lists. The counts that
// pick the condition come from the value indexes without listing a row
// (Column::count_in_ranges).
//
// Same rows as the evaluation by lookups (unified_search.h), which this
// replaces only where no lookup of the conjunction can fail, so no error is
// lost or gained: every condition is Greater, GreaterEqual, Less,
// LessEqual, Range (bounds of one variant) or an Equal with a number that is
// not NaN, of a column the table has, with bounds of the column's own
// variant; there are at least two. Anything else gives none and the caller
// evaluates the conjunction by lookups.
//
// Runs on the caller's thread and only reads the table; the columns take
// their own locks. A stop of the thread's work limits comes back as
// InvalidOperation with the stop's text.

#include <expected>
#include <optional>
#include <span>

#include "table/index/range_split_sort_atom.h"
#include "table/storage/aligned_cells.h"
#include "view/operations/search_condition.h"
#include "view/operations/unified_search_error.h"
#include "view/virtual_table/unified_table2.h"

namespace vv {

template <UnifiedTable2 T>
std::optional<std::expected<RangeSplitSortAtom, UnifiedSearchError>> conjunction_rows(
    const T& table, std::span<const UnifiedSearchCondition> conditions);

// The cells of the table's `shown` columns (by id) at the rows that satisfy
// every condition, as Column::cells_passing reads them: for the
// conjunctions conjunction_rows takes, when a walk of every row finds them
// (many rows are candidates, the columns lie alike). None otherwise, or
// when a shown column is missing: the caller then finds the rows by
// conjunction_rows or by lookups, which give the same rows. Locks, runs
// and stops as conjunction_rows.
template <UnifiedTable2 T>
std::optional<std::expected<AlignedCells, UnifiedSearchError>> conjunction_cells(
    const T& table, std::span<const UnifiedSearchCondition> conditions, std::span<const uint64_t> shown);

// Test-only: whether conjunctions are found this way (the default) or always
// by lookups, so that tests can compare the two. Per thread.
void set_conjunction_rows_for_tests(bool enabled);

}  // namespace vv
