#pragma once
// What the two sorts of positions by key (position_sort.h and, for keys of
// a narrow spread, packed_position_sort.h) share: when a part is small
// enough for insertion, how wide a part's digit is, how often they poll,
// the insertion sort of a few keys, the spread of a part's keys, and the
// walk over the positions a caller keeps.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

#include "table/utils/work_limits.h"

namespace vv::position_sort_steps {

inline constexpr size_t kInsertionItems = 32;
// Items sorted between two polls, about.
inline constexpr size_t kPollItems = size_t{1} << 18;
// Parts of up to 2^16 items split into about as many parts.
inline constexpr int kPartDigitBits = 16;

// How many buckets the splits of parts of up to `largest` items need room
// for: no part's digit is wider than the bits of its size.
inline size_t part_buckets(size_t largest) {
  return size_t{1} << std::min(static_cast<int>(std::bit_width(largest)), kPartDigitBits);
}

// Whether the poll lets a sort go on.
inline bool goes_on(WorkPoll poll) { return !poll || poll(); }

// Sorts keys[0, n) in place, ascending, by insertion: for parts of a few
// dozen keys.
inline void insertion_sort(uint64_t* keys, size_t n) {
  for (size_t i = 1; i < n; ++i) {
    const uint64_t key = keys[i];
    size_t j = i;
    for (; j > 0 && keys[j - 1] > key; --j) keys[j] = keys[j - 1];
    keys[j] = key;
  }
}

// The bits set in some of keys[0, n) (`any`) and those set in every one
// (`every`): the keys differ only where the two differ.
struct KeySpread {
  uint64_t any = 0;
  uint64_t every = ~uint64_t{0};
};
inline KeySpread key_spread(const uint64_t* keys, size_t n) {
  KeySpread spread;
  for (size_t i = 0; i < n; ++i) {
    spread.any |= keys[i];
    spread.every &= keys[i];
  }
  return spread;
}

// Calls f(position) for every position in [from, to) that `skipped`
// (strictly ascending) does not list, ascending; `next_skipped` is where
// the skipped list stands at `from`, and is moved on past `to`.
template <class F>
void each_kept(std::span<const uint32_t> skipped, size_t from, size_t to, size_t& next_skipped, F&& f) {
  if (next_skipped == skipped.size()) {
    for (size_t p = from; p < to; ++p) f(static_cast<uint32_t>(p));
    return;
  }
  for (size_t p = from; p < to; ++p) {
    if (next_skipped < skipped.size() && skipped[next_skipped] == p) {
      ++next_skipped;
      continue;
    }
    f(static_cast<uint32_t>(p));
  }
}

}  // namespace vv::position_sort_steps
