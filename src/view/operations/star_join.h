#pragma once
// A star join: one fact input joined by INNER equi-joins to several
// dimension inputs, each on a key column of the fact side, computed by one
// aligned scan of the fact side's key columns that looks every key up in
// its dimension's partners (join_partners.h). A fact row missing from any
// dimension is dropped there and then, so no intermediate join is built;
// a dimension key that repeats pairs the fact row with each of its rows, as
// the chain of joins would. Null and NaN keys match nothing, 0.0 matches
// -0.0.
//
// The answer is the joined rows as row lists (rows_in_place.h): list 0 the
// fact rows, list 1 + d the rows of dimension d, in no defined order (the
// scan's).
//
// Runs on the caller's thread and only reads the inputs, which must stay
// alive and unchanged during the call; the columns take their own read
// locks. Polls the work limits per stretch of fact rows and announces the
// lists' growth.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "table/index/range_split_sort_atom.h"
#include "table/storage/column.h"
#include "view/utils/view_error.h"

namespace vv {

// One dimension of the star: its key column and its selected rows (null:
// every row of the column).
struct StarDimension {
  const Column* key = nullptr;
  const RangeSplitSortAtom* selection = nullptr;
};

// The joined rows of the fact side (its selected rows, null: every row),
// joined to dimensions[d] on fact_keys[d] (a fact column may key several
// dimensions). None when the star is not one this road takes: a pair of
// keys not numbers of one type, a dimension whose keys are too many and too
// sparse for a table of them, or fact key columns not laid out alike; the
// caller then joins the general way. Else the lists, or the stop when the
// work limits stop the join.
std::optional<std::expected<std::vector<std::vector<uint64_t>>, ViewError>> star_join_rows(
    std::span<const Column* const> fact_keys, const RangeSplitSortAtom* fact_selection,
    std::span<const StarDimension> dimensions);

}  // namespace vv
