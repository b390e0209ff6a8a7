#pragma once
// A join's residual moved off the pairs onto the right input's rows: when
// every conjunct of the residual reads only the right input's columns, it
// decides whether a right row can be a partner at all, so it is tested once
// per right row, before the probe, rather than once per pair. A right row it
// refuses is no partner: under LEFT OUTER a left row left without one still
// comes out once, with Null right cells, as when the residual refuses each
// of its pairs.
//
// A column id names the left input's column when the left table has it,
// else the right's (a table joined with itself reads the left one), as the
// pair-by-pair test reads it; an id of neither reads as missing. Rows are
// tested as evaluate_residual (residual_evaluation.h) tests a pair, so each
// gives the answer its pairs would.
//
// Runs on the caller's thread and only reads the inputs, which must stay
// alive and unchanged during the call; the columns take their own read
// locks. Polls the work limits between blocks of rows.

#include <expected>
#include <optional>

#include "table/index/range_split_sort_atom.h"
#include "view/operations/unified_join.h"
#include "view/utils/view_error.h"

namespace vv {

// None when the spec has no residual, when the residual is nested deeper
// than kMaxConditionDepth, or when it reads a column of the left input: the
// join then tests its pairs. Else the right rows (within the right input's
// selection) that the residual keeps, which as the right input's selection
// in a join of the spec without its residual give the same pairs; or the
// error of a test the work limits stopped.
std::optional<std::expected<RangeSplitSortAtom, ViewError>> filter_right_rows(const JoinInput& left,
                                                                              const JoinInput& right,
                                                                              const JoinSpec& spec);

}  // namespace vv
