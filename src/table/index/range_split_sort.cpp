#include "table/index/range_split_sort.h"

namespace vv {

// Row indexes: row id -> 64-bit cell pattern, and row id -> dictionary id.
template class RangeSplitSort<uint64_t, int64_t>;
template class RangeSplitSort<uint64_t, uint32_t>;
// Key sets of the value indexes.
template class RangeSplitSort<int64_t>;
template class RangeSplitSort<uint64_t>;
template class RangeSplitSort<uint32_t>;

}  // namespace vv
