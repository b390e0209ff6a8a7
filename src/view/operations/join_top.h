#pragma once
// The first rows of an equi-join under its ORDER BY and limit, found in one
// aligned scan of the left key and the left input's ORDER BY columns: each
// left row's partners are looked up as join_cells looks them up
// (join_partners.h), the right ORDER BY columns' cells held by partner, and
// every pair's keys are coded and offered to a bounded heap (keyed_top.h),
// except a left row's pairs when its leading left keys already put it
// behind every kept pair. No pair list is built and no cell is looked up by
// row; only the kept pairs' rows come out, in order. A left selection is
// tested as the scan passes its rows.
//
// The answers are join_rows' (unified_join.h): the same pairs, each left row
// without partner once with Null right cells under LEFT OUTER, Null and NaN
// keys matching nothing, ordered as the row buffer orders them; pairs equal
// in every key come in the scan's order, one of the orders the buffer's
// random tie-break can give.
//
// Runs on the caller's thread and only reads the inputs, which must stay
// alive and unchanged during the call; the columns take their own read
// locks. Polls the work limits as it scans.

#include <cstdint>
#include <expected>
#include <optional>

#include "view/operations/unified_join.h"
#include "view/utils/view_error.h"

namespace vv {

// The most rows this road keeps; a larger limit goes through the pair list.
inline constexpr uint64_t kMostTopRows = uint64_t{1} << 16;

// None when the join is not one this road takes: it has no limit, a limit
// above kMostTopRows, or a residual; its keys are not numbers of one type; an ORDER BY key names a column of
// neither input, or a String column; the right keys are too many and too
// sparse for a table of their runs; or the left columns are not laid out
// alike. Else the kept pairs' rows in order (kNoRow on the right for a row
// without partner), or the error of a join its work limits stopped.
std::optional<std::expected<JoinedRows, ViewError>> join_top_rows(const JoinInput& left, const JoinInput& right,
                                                                  const JoinSpec& spec);

}  // namespace vv
