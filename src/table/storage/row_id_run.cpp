#include "table/storage/row_id_run.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <string>

#include "table/utils/internal_stop.h"

namespace vv {

namespace {

// The first position in [begin, end) whose id is >= id, or end.
size_t binary_lower_bound(const uint64_t* ids, size_t begin, size_t end, uint64_t id) {
  while (begin < end) {
    const size_t middle = begin + (end - begin) / 2;
    if (ids[middle] < id)
      begin = middle + 1;
    else
      end = middle;
  }
  return begin;
}

// The first position in (after, end] whose id is >= id (or end), for an id at
// `after` below it: doubling steps forward, then halving.
[[gnu::noinline]] size_t gallop_after(const uint64_t* ids, uint64_t id, size_t after, size_t end) {
  size_t low_end = after + 1;
  size_t high = low_end;
  for (size_t step = 1; high < end && ids[high] < id; step *= 2) {
    low_end = high + 1;
    high = std::min(end, high + step);
  }
  return binary_lower_bound(ids, low_end, high, id);
}

// The first position in [begin, at] whose id is >= id, for an id at `at` (or
// the end) at or above it: doubling steps back, then halving.
[[gnu::noinline]] size_t gallop_before(const uint64_t* ids, uint64_t id, size_t begin, size_t at) {
  size_t high = at;
  size_t low_end = at;
  for (size_t step = 1; low_end > begin && ids[low_end - 1] >= id; step *= 2) {
    high = low_end - 1;
    low_end = low_end - begin > step ? low_end - step : begin;
  }
  return binary_lower_bound(ids, low_end, high, id);
}

// The first position in [begin, end) whose id is >= id, or end, searched from
// `from` in [begin, end]. The guess is mostly off by no more than an id or
// two: single steps reach those without a mispredicted exit from a galloping
// loop.
[[gnu::always_inline]] inline size_t search(const uint64_t* ids, uint64_t id, size_t begin, size_t end, size_t from) {
  constexpr int kSteps = 2;
  size_t at = from;
  if (at < end && ids[at] < id) {
    for (int step = 0; step < kSteps; ++step)
      if (++at == end || ids[at] >= id) return at;
    return gallop_after(ids, id, at, end);
  }
  for (int step = 0; step < kSteps; ++step) {
    if (at == begin || ids[at - 1] < id) return at;
    --at;
  }
  return gallop_before(ids, id, begin, at);
}

}  // namespace

RowIdRun::RowIdRun(Ids ids) : ids_(std::move(ids)) { build_directory(); }

[[gnu::always_inline]] inline void RowIdRun::slice_of(uint64_t id, size_t& begin, size_t& end) const {
  begin = 0;
  end = ids_.size();
  if (starts_.empty()) return;
  if (id <= low_) {
    end = 0;
    return;
  }
  const uint64_t slice = (id - low_) >> shift_;
  if (slice >= starts_.size() - 1) {
    begin = end;
    return;
  }
  begin = starts_[slice];
  end = starts_[slice + 1];
}

[[gnu::always_inline]] inline size_t RowIdRun::guess(uint64_t id, size_t begin, size_t end) const {
  if (begin >= end) return begin;
  if (starts_.empty()) {
    const uint64_t first = ids_[begin];
    const uint64_t last = ids_[end - 1];
    if (id <= first) return begin;
    if (id > last) return end;
    const double share = static_cast<double>(id - first) / static_cast<double>(last - first);
    return begin + static_cast<size_t>(share * static_cast<double>(end - 1 - begin));
  }
  const uint64_t within = (id - low_) & ((uint64_t{1} << shift_) - 1);
  return begin + static_cast<size_t>((static_cast<unsigned __int128>(within) * (end - begin)) >> shift_);
}

size_t RowIdRun::lower_bound(uint64_t id) const {
  size_t begin;
  size_t end;
  slice_of(id, begin, end);
  return search(ids_.data(), id, begin, end, guess(id, begin, end));
}

void RowIdRun::build_directory() {
  starts_.clear();
  const size_t count = ids_.size();
  if (count < kDirectoryIds) return;
  if (count > std::numeric_limits<uint32_t>::max())
    internal_stop("RowIdRun: a run of " + std::to_string(count) + " rows");
  const size_t slices = std::bit_ceil(count) / kIdsPerSlice;
  low_ = ids_.front();
  const uint64_t span = ids_.back() - low_;
  shift_ = 0;
  while ((span >> shift_) >= slices) ++shift_;
  // Each slice's start is searched for from the last one's, first at the
  // average distance between starts, then in doubling steps: with ids spread
  // evenly that reads a line or two per slice, not every id of the run.
  starts_.resize(slices + 1);
  uint32_t* const at = starts_.data();
  const uint64_t* const ids = ids_.data();
  const size_t stride = std::max<size_t>(1, count / slices);
  at[0] = 0;
  size_t start = 0;
  for (size_t slice = 1; slice <= slices; ++slice) {
    // The first id in this slice or a later one.
    const unsigned __int128 bound = static_cast<unsigned __int128>(slice) << shift_;
    const auto below = [&](size_t i) { return static_cast<unsigned __int128>(ids[i] - low_) < bound; };
    size_t low_end = start;
    size_t high = std::min(count, start + stride);
    for (size_t step = stride; high < count && below(high); step *= 2) {
      low_end = high + 1;
      high = std::min(count, high + step);
    }
    while (low_end < high) {
      const size_t middle = low_end + (high - low_end) / 2;
      if (below(middle))
        low_end = middle + 1;
      else
        high = middle;
    }
    start = low_end;
    at[slice] = static_cast<uint32_t>(start);
  }
}

RowMerge RowMerge::merge(std::shared_ptr<RowIdRun>& larger, const RowIdRun& smaller, bool own) {
  const size_t a = larger->size();
  const size_t b = smaller.size();
  if (a + b > std::numeric_limits<uint32_t>::max())
    internal_stop("RowIdRun: a run of " + std::to_string(a + b) + " rows");
  RowMerge merge;
  merge.larger_to.resize(a);
  merge.smaller_to.resize(b);
  const uint64_t* x = larger->data();
  const uint64_t* y = smaller.data();
  // Where each id goes: each of smaller's ids, from the first, follows the
  // stretch of larger's ids below it.
  {
    uint32_t* to_x = merge.larger_to.data();
    uint32_t* to_y = merge.smaller_to.data();
    size_t i = 0;
    for (size_t j = 0; j < b; ++j) {
      const uint64_t id = y[j];
      while (i < a && x[i] < id) {
        to_x[i] = static_cast<uint32_t>(i + j);
        ++i;
      }
      to_y[j] = static_cast<uint32_t>(i + j);
    }
    for (; i < a; ++i) to_x[i] = static_cast<uint32_t>(i + b);
  }
  RunArray<uint64_t>* ids = &larger->ids_;
  if (own && ids->capacity() >= a + b) {
    merge.apply(*ids, smaller.ids_);
    larger->build_directory();
    return merge;
  }
  RunArray<uint64_t> merged;
  merged.reserve(2 * (a + b));
  merged.resize(a + b);
  uint64_t* out = merged.data();
  for (size_t p = 0; p < a; ++p) out[merge.larger_to[p]] = x[p];
  for (size_t q = 0; q < b; ++q) out[merge.smaller_to[q]] = y[q];
  larger = std::make_shared<RowIdRun>(std::move(merged));
  return merge;
}

}  // namespace vv
