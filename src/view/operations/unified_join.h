#pragma once
// The equi-join of two tables on one key column of each, INNER or LEFT
// OUTER, with an optional residual condition that every joined pair must
// satisfy, and an optional ORDER BY list and row limit that the join carries
// out itself through the row buffer (virtual_rowtable.h).
//
// Keys match when they are equal values of one type: Null matches nothing
// (not even Null), Float64 0.0 and -0.0 match, a NaN matches nothing, and
// values of two types never match (Int64 5 meets no UInt64, a text no
// number), whether listed or read from key columns of two types. The
// right keys are listed in value order straight from the key column's value
// index (no comparison sort, except for Float64 and String keys, whose index
// order is not their value order). join_tables and join_rows then read the
// left key column in row order and look each key's run of equal right keys
// up in a table of the runs (an array for a dense key range, else a hash
// table of at most 2^18 keys), so the pairs come by ascending left row; text
// keys, more and sparser right keys, and merge_join_with_condition_direct's
// listings are merged with the left listing in one forward pass instead. A right run of equal keys
// is walked again for each left row of that key. Under
// LEFT OUTER every left row without a kept partner (a null or NaN key, no
// equal right key, or every partner refused by the residual) comes out once
// with Null right cells.
//
// Residual evaluation on one joined pair (evaluate_condition_on_row) is
// evaluate_residual's (residual_evaluation.h): a leaf names a result column
// by ColumnRef::Id; a leaf with any other reference, or whose column the row
// lacks, is false (IsNull and NotIn: true). A tree deeper than
// kMaxConditionDepth is refused whole: InvalidOperation("Condition nested
// too deeply").
//
// Result cells are built only for the pairs that come out, column by column
// in bulk, each result column of its source column's type (join_rows builds
// none and hands out the rows instead). Rows without
// ORDER BY and limit come in no defined order. With ORDER BY or a limit the
// pairs are ordered as the row buffer (virtual_rowtable.h) orders them, with
// sort values read from the input tables, so an ORDER BY column need not be
// carried: when every key reads a numeric column (texts held as hashes among
// them), the keys' codes go through a bounded heap (keyed_top.h) and rows
// equal in every key keep the pairs' order; else each pair is offered to a
// row buffer (ties in the order of the random buffer ids they draw; no keys:
// that order alone). Either way a pair that cannot enter the full selection
// is dropped before anything is built for it. The result table's row_order
// then lists the rows in order.
//
// Everything runs on the caller's thread and only reads the inputs; the
// columns take their own read locks. The inputs must stay alive and
// unchanged during a call.

#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "table/index/range_split_sort_atom.h"
#include "table/utils/datatypes.h"
#include "table/utils/flat_hash.h"
#include "view/operations/search_condition.h"
#include "view/operations/search_result.h"
#include "view/operations/unified_search.h"
#include "view/utils/view_error.h"
#include "view/virtual_table/virtual_row.h"
#include "view/virtual_table/virtual_table2.h"

namespace vv {

// One side's keys: (value, row id), the Null rows first, then the values
// ascending (partial_cmp), each value's rows ascending.
using SortedKeyList = std::vector<std::pair<ColumnValue, uint64_t>>;

// The carried columns of each side: (input column id, result column id), in
// the order of the output column list (the left pairs, then the right ones).
// Result ids are pairwise distinct across both lists.
struct JoinColumns {
  std::vector<std::pair<uint64_t, uint64_t>> left_map;
  std::vector<std::pair<uint64_t, uint64_t>> right_map;
};

// Join type codes: 0 INNER; every other code is run as LEFT OUTER (callers
// refuse RIGHT and FULL before they get here).
inline constexpr uint8_t kInnerJoin = 0;
inline constexpr uint8_t kLeftOuterJoin = 1;

// The key column's listing; SchemaError("Column {} not found: {}") when the
// table lacks it.
std::expected<SortedKeyList, ViewError> extract_sorted_values(const VirtualTable2& table, uint64_t column_id);

// The join of two tables from their key listings (extract_sorted_values).
// The residual names input columns by id; order_by names input column ids
// (one that belongs to neither input sorts by the first output column).
// With order_by or limit the rows go through the row buffer (no limit: every
// row is kept). Result: the table (one column per map entry, under its
// result id); row_ids 0, 1, ..., count - 1; column_ids the output column
// list; count the rows; elapsed_ms 0. Errors: the residual's evaluation
// error; ExecutionError "Failed to get left column {}: {}" / "Failed to get
// right column {}: {}" for a mapped source column the input lacks;
// "Failed to add column {}: {}" and "Failed to insert row: {}" from the
// result table.
std::expected<SearchResultWithTable, ViewError> merge_join_with_condition_direct(
    const VirtualTable2& left, const VirtualTable2& right, SortedKeyList left_keys, SortedKeyList right_keys,
    const JoinColumns& columns, uint8_t join_type, const UnifiedSearchCondition* residual,
    std::optional<std::vector<OrderByPair>> order_by, std::optional<uint64_t> limit);

// One side of join_tables: a table, optionally only some of its rows, and
// its key column.
struct JoinInput {
  const VirtualTable2* table = nullptr;
  const RangeSplitSortAtom* selection = nullptr;  // null: every row
  uint64_t key_column = 0;
};

// One ORDER BY key of join_tables: an input column, read from the side that
// holds it (the left first), its direction, and for a column of texts held
// as hashes the rank of each hash in text order, which is then compared in
// place of the hash (a hash without rank compares as itself).
struct JoinOrderKey {
  uint64_t column_id = 0;
  bool ascending = true;
  const FlatHashMap64<uint64_t>* text_rank = nullptr;
};

struct JoinSpec {
  JoinColumns columns;
  uint8_t join_type = kInnerJoin;
  const UnifiedSearchCondition* residual = nullptr;  // input column ids
  std::optional<std::vector<JoinOrderKey>> order_by;
  std::optional<uint64_t> limit;
};

// The join as merge_join_with_condition_direct runs it, the keys read from
// the key columns' value indexes, the inputs read in place. Errors as
// there, and SchemaError("Column {} not found: {}") for a missing key column.
std::expected<SearchResultWithTable, ViewError> join_tables(const JoinInput& left, const JoinInput& right,
                                                            const JoinSpec& spec);

// The joined rows alone, for a reader that takes the cells in place from the
// inputs (rows_in_place.h): left[i] and right[i] are output row i's rows
// (right[i] kNoRow for a LEFT OUTER row without partner), in the buffer's
// order under ORDER BY or a limit, else by ascending left row. The spec's
// column maps are not consulted. Errors: the residual's evaluation error and
// the missing key column of join_tables.
struct JoinedRows {
  std::vector<uint64_t> left;
  std::vector<uint64_t> right;
};
std::expected<JoinedRows, ViewError> join_rows(const JoinInput& left, const JoinInput& right, const JoinSpec& spec);

// The condition with every column reference mapped by map_column_ref; the
// input is not changed. Never fails.
UnifiedSearchCondition map_condition_columns(const UnifiedSearchCondition& condition, const JoinColumns& columns);

// An Id n, a Name that is a decimal number n, or a Qualified whose column
// part is one, with n replaced by its left_map result id, else its right_map
// result id, else n itself (an Id stays an Id, a Name becomes an Id, a
// Qualified keeps its table and gets the id in decimal); every other
// reference is copied. A decimal number is an optional "+" and one or more
// ASCII digits whose value fits in 64 bits.
ColumnRef map_column_ref(const ColumnRef& column, const JoinColumns& columns);

// The condition on one row, as described above.
std::expected<bool, ViewError> evaluate_condition_on_row(const VirtualRow& row,
                                                         const UnifiedSearchCondition& condition);

}  // namespace vv
