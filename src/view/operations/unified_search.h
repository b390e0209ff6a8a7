#pragma once
// Condition evaluation and searches: a UnifiedSearchCondition evaluated over
// a table into the set of its matching row ids, and the searches that turn
// that set into a new VirtualTable2, unordered, or sorted by ORDER BY columns
// and cut to a limit. One generic body serves both table kinds of
// unified_table2.h (instantiated for Table2 and VirtualTable2); the two
// behave alike and differ only in the texts of their own lookups.
//
// Evaluation, by variant (all rows = the table's all_row_ids_rss; a failed
// lookup is InvalidOperation with the prefix shown, then the table's text):
//   All                          all rows
//   Equal                        find_equal_rss              "Find rows failed: "
//   NotEqual                     all rows minus Equal (Null rows stay in)
//   Greater, Less                find_greater_rss, find_less_rss
//                                "Find greater failed: ", "Find less failed: "
//   GreaterEqual, LessEqual      find_equal_or_greater_rss, find_equal_or_less_rss
//                                "Find equal_or_greater failed: ", "Find equal_or_less failed: "
//   Range                        find_between_rss (both ends in) "Find between failed: "
//   IsNull, IsNotNull            find_rows_rss of Null; all rows minus it
//   Like, ILike, StartsWith,     each row's cell tested (like_match.h); only
//   EndsWith, Contains           String cells match; a missing column matches
//                                nothing; never fails
//   In, NotIn                    union of Equal per value, in list order (the
//                                first failure stops); all rows minus it.
//                                Empty list: nothing, all rows
//   And                          intersection in list order, stopping at the
//                                first empty intersection (later children are
//                                not evaluated); the first child's set is not
//                                tested alone; empty list: nothing. A
//                                conjunction of comparisons none of whose
//                                lookups can fail is found from its most
//                                selective one instead (conjunction_rows.h):
//                                the same rows
//   Or                           union of every child; empty list: nothing
//   Not                          all rows minus the child
// The operand is never converted: what a comparison means is the column's
// business (column.h), except that an equality keeps the numeric order of
// the comparisons, so a Float64 zero finds 0.0 and -0.0 cells alike (the
// column's own lookup matches exact bits; a NaN still finds only its own
// bit pattern). A tree deeper than kMaxConditionDepth levels is
// refused whole with InvalidOperation("Condition nested too deeply").
//
// Everything runs on the caller's thread and only reads the table; the
// columns take their own locks. Ids drawn by a search (fresh result column
// ids, virtual row ids) stay used even when it then fails.

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "table/index/range_split_sort_atom.h"
#include "view/operations/search_condition.h"
#include "view/operations/search_result.h"
#include "view/operations/unified_search_error.h"
#include "view/virtual_table/unified_table2.h"
#include "view/virtual_table/virtual_table2.h"

namespace vv {

// One ORDER BY item: a column of the searched table and its direction.
struct OrderByPair {
  uint64_t column_id;
  bool ascending;
};

// The arguments of the two generic searches.
struct SearchConfig {
  // Ordered search only: the most rows kept; absent or 0 means no bound.
  std::optional<uint64_t> limit;
  // The columns of the result: each source column (of the searched table)
  // with its fresh result id, and the result ids in source-list order.
  ColumnMapping column_mapping;
  // Ordered search only: most significant first.
  std::optional<std::vector<OrderByPair>> order_by;
};

// An Id as it is; a Name, and the column text of a Qualified (its table text
// plays no part), as the name hash of the text: the column id of a stored
// table's column. Never fails.
uint64_t resolve_column_ref(const ColumnRef& column);

// The rows whose cell equals the value as a condition's equality means it:
// the table's find_rows_rss, and for a Float64 zero the rows of the other
// zero too (Equal, NotEqual, In and NotIn all look values up this way).
template <UnifiedTable2 T>
unified::Found find_equal_rss(const T& table, uint64_t column_id, const ColumnValue& value);

template <UnifiedTable2 T>
std::expected<RangeSplitSortAtom, UnifiedSearchError> evaluate_unified_condition_rss(
    const T& table, const UnifiedSearchCondition& condition);

// Evaluates the condition and copies the matching rows into a new table
// through the table's extract_rows_rss (one column per mapping entry). The
// result: row_ids the matched row ids of the searched table, ascending;
// column_ids the mapping's result ids; count their number; elapsed_ms the
// evaluation alone. A failed extraction is VirtualTableError with its text.
// The limit and ORDER BY list are not read.
template <UnifiedTable2 T>
std::expected<SearchResultWithTable, UnifiedSearchError> unified_search_direct_with_table_config_rss(
    const T& table, const UnifiedSearchCondition& condition, SearchConfig config);

// The same, sorted and limited. Without ORDER BY items it is the unordered
// search (the limit is not applied). Otherwise each matching row, in
// ascending row-id order, is offered to a row buffer (virtual_rowtable.h)
// bounded by the limit (no bound for 0 or none), keyed by the cells of the
// ORDER BY columns, read from the table whether or not they are among the
// result columns (Null where the table lacks the column or the cell). Only
// the rows the buffer keeps are built: one value per source column, in
// ascending source-id order, under its result id (Null for a column or cell
// the table lacks, never an error). The result table comes from the buffer
// (columns typed by their first non-Null value, column_order and row_order
// filled, rows in sort order); row_ids holds the source row id of each
// output row in output order; elapsed_ms covers the materialisation too.
// Rows whose keys all tie come in the order of the random buffer ids they
// draw. A failure of the buffer's table is VirtualTableError with its text.
template <UnifiedTable2 T>
std::expected<SearchResultWithTable, UnifiedSearchError> unified_search_direct_with_table_config_rss_orderby(
    const T& table, const UnifiedSearchCondition& condition, SearchConfig config);

// The searches over a virtual table with fresh result ids for its columns
// (generate_column_mapping): the given column ids, or when that list is
// empty the table's column_order, or when that is empty too the keys of its
// column map in map order. The first is the unordered search; the second
// the ordered one with the ORDER BY items and the limit (0: no bound).
std::expected<SearchResultWithTable, UnifiedSearchError> unified_search_direct_with_table_rss(
    const VirtualTable2& table, const UnifiedSearchCondition& condition, std::vector<uint64_t> column_ids);
std::expected<SearchResultWithTable, UnifiedSearchError> unified_search_direct_with_table_rss_orderby(
    const VirtualTable2& table, const UnifiedSearchCondition& condition, std::vector<uint64_t> column_ids,
    std::vector<OrderByPair> order_by, uint64_t limit);

}  // namespace vv
