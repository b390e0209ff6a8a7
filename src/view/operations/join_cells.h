#pragma once
// The cells of an equi-join's carried columns read straight out of its
// inputs: for a join whose rows only its final reader takes in, and which
// neither orders, bounds nor tests its pairs. The right side's carried
// cells are read once, by key when its keys are distinct and dense (two
// aligned scans), else at the positions of its key listing; the left input
// is read by one aligned scan of its key and carried columns (dense arrays,
// no row list; a left selection is tested as the scan passes its rows), each
// key looked up there, and every output column's cells
// are written side by side as the pairs come: no pair list, no row list,
// no result table, no index.
//
// The answers are join_rows' (unified_join.h): the same pairs, each left
// row without partner once with Null right cells under LEFT OUTER; Null
// and NaN keys match nothing, 0.0 matches -0.0. The rows come in no defined
// order (the scan's).
//
// Runs on the caller's thread and only reads the inputs, which must stay
// alive and unchanged during the call; the columns take their own read
// locks. Polls the work limits as it writes.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "table/storage/aligned_cells.h"
#include "view/operations/unified_join.h"
#include "view/utils/view_error.h"

namespace vv {

struct JoinedCells {
  size_t count = 0;
  // Per entry of the spec's column maps, the left map's first: the source
  // column's cells at the output rows, in output order (state 2 for the
  // right cells of a row without partner).
  std::vector<std::shared_ptr<ColumnCells>> cells;
};

// None when the join is not one this road takes: it has an ORDER BY, a
// limit or a residual; its keys are
// not numbers of one type, or the right keys are too many and too sparse
// for a table of their runs; a mapped column is missing; or the left
// columns are not laid out alike. The caller then runs join_rows, which
// gives the same rows (and reports a missing column). Else the cells, or
// the error of a join its work limits stopped.
std::optional<std::expected<JoinedCells, ViewError>> join_cells(const JoinInput& left, const JoinInput& right,
                                                                const JoinSpec& spec);

}  // namespace vv
