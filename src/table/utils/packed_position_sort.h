#pragma once
// The sort of positions by key for keys whose spread is narrow (a column of
// ids, small counts, text codes): where the bits in which the keys differ
// and the bits of a position fit in one 8-byte word together, each item is
// that word, (key bits << position bits) | position, and words ascending are
// items in (key, position) order. A pass then moves 8 bytes per item rather
// than a key and its position apart, and the keys are read once, in
// position order, to make the words.
//
// The first split is by the top bits of the keys' spread, stably, over the
// positions in order: a part of one key is done once split, and a split
// that takes every bit in which its items differ writes positions straight
// to the output. Each other part, which the caches then hold, is split by a
// digit of about as many buckets as it has items, back and forth between
// its place and room beside it, until its buckets are sorted.
//
// Keys already ascending in position order are the order as they stand;
// a few dozen items at most sort by insertion.
// The poll is called every kPollItems items or so (position_sort_steps.h).

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "table/utils/position_sort_steps.h"
#include "table/utils/scratch_vector.h"
#include "table/utils/work_limits.h"

namespace vv {

namespace packed_sort_detail {

using namespace position_sort_steps;

// A part of up to 2^kPartDigitBits items is split into about as many
// buckets; a larger one (keys bunched in one place of the spread) by
// kTopDigitBits at a time.
inline constexpr int kTopDigitBits = 11;
// Keys of a spread up to kCountedKeyBits wide, among at least
// kItemsPerCount items per value the spread holds, are placed by one
// count of each value.
inline constexpr int kCountedKeyBits = 17;
inline constexpr size_t kItemsPerCount = 8;

// Where a split's digit lies: the bits [shift, shift + bits) of the words,
// at the top of the varying bits; `last` when it takes every varying bit.
struct Digit {
  int shift = 0;
  int bits = 0;
  bool last = false;
};

// The digit of at most `most` bits at the top of `varying` (not 0).
inline Digit digit_of(uint64_t varying, int most) {
  const int high = 64 - std::countl_zero(varying);
  const int low = std::countr_zero(varying);
  const int shift = std::max(high - most, low);
  return {shift, high - shift, shift == low};
}

// Room for the parts' splits: bucket bounds for the widest digit.
struct Scratch {
  std::vector<uint32_t> begin;
  std::vector<uint32_t> next;
};

// Sorts words[0, n), which differ in no bit outside `mask` (key bits) but
// for their positions, and writes their positions, the low position_bits
// of each, to out[0, n). `room` holds n words; both arrays' contents are
// left undefined. A part too large for the caches polls between its
// buckets: false when the poll stopped it.
inline bool sort_part(uint64_t* words, uint64_t* room, size_t n, uint64_t mask, int position_bits, uint32_t* out,
                      Scratch& scratch, WorkPoll poll) {
  const uint64_t position_mask = (uint64_t{1} << position_bits) - 1;
  if (n <= kInsertionItems) {
    insertion_sort(words, n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint32_t>(words[i] & position_mask);
    return true;
  }
  const auto [any, every] = key_spread(words, n);
  const uint64_t varying = (any ^ every) & mask;
  if (varying == 0) {
    // One key: the words are in position order already.
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint32_t>(words[i] & position_mask);
    return true;
  }
  const int width = static_cast<int>(std::bit_width(n));
  const Digit digit = digit_of(varying, width <= kPartDigitBits ? width : kTopDigitBits);
  const size_t buckets = size_t{1} << digit.bits;
  const uint64_t digit_mask = buckets - 1;
  uint32_t* begin = scratch.begin.data();
  std::fill(begin, begin + buckets + 1, 0);
  for (size_t i = 0; i < n; ++i) ++begin[((words[i] >> digit.shift) & digit_mask) + 1];
  for (size_t b = 0; b < buckets; ++b) begin[b + 1] += begin[b];
  uint32_t* next = scratch.next.data();
  std::copy(begin, begin + buckets, next);
  if (digit.last) {
    for (size_t i = 0; i < n; ++i)
      out[next[(words[i] >> digit.shift) & digit_mask]++] = static_cast<uint32_t>(words[i] & position_mask);
    return true;
  }
  for (size_t i = 0; i < n; ++i) room[next[(words[i] >> digit.shift) & digit_mask]++] = words[i];
  // The bounds are read before a bucket's own split reuses the scratch.
  std::vector<std::pair<uint32_t, uint32_t>> large;
  for (size_t b = 0; b < buckets; ++b) {
    const uint32_t first = begin[b];
    const uint32_t count = begin[b + 1] - first;
    if (count > kInsertionItems) {
      large.emplace_back(first, count);
      continue;
    }
    insertion_sort(room + first, count);
    for (uint32_t i = first; i < first + count; ++i) out[i] = static_cast<uint32_t>(room[i] & position_mask);
  }
  const uint64_t below = (uint64_t{1} << digit.shift) - 1;
  size_t since_poll = 0;
  for (const auto& [first, count] : large) {
    if (since_poll >= kPollItems) {
      if (!goes_on(poll)) return false;
      since_poll = 0;
    }
    if (!sort_part(room + first, words + first, count, mask & below, position_bits, out + first, scratch, poll))
      return false;
    since_poll += count;
  }
  return true;
}

}  // namespace packed_sort_detail

// Writes to out the positions [0, count) except the skipped ones (strictly
// ascending) sorted by (key_at(position), position), as
// sort_positions_by_key does, when the keys' spread and the positions fit
// one word; `words` is grown as needed and its contents overwritten. The
// answer: whether it sorted them (false: the keys are too spread, nothing
// written), and whether the poll let it finish; when it did not sort them,
// the OR and the AND of all the keys, which a wider sort need not read
// again.
struct PackedSortResult {
  bool sorted = false;
  bool finished = true;
  uint64_t any = 0;
  uint64_t every = ~uint64_t{0};
};
template <class KeyAt>
PackedSortResult sort_packed_positions(size_t count, std::span<const uint32_t> skipped, KeyAt& key_at, uint32_t* out,
                                       ScratchVector<uint64_t>& words, WorkPoll poll) {
  using namespace packed_sort_detail;
  const size_t kept = count - skipped.size();
  // Calls f(position) for every kept position, polling between stretches:
  // false when the poll stopped it.
  const auto each_polled = [&](auto&& f) {
    size_t next_skipped = 0;
    for (size_t from = 0; from < count; from += kPollItems) {
      each_kept(skipped, from, std::min(count, from + kPollItems), next_skipped, f);
      if (!goes_on(poll)) return false;
    }
    return true;
  };

  uint64_t any = 0;
  uint64_t every = ~uint64_t{0};
  uint64_t previous = 0;
  bool ascending = true;
  if (!each_polled([&](uint32_t p) {
        const uint64_t key = key_at(p);
        any |= key;
        every &= key;
        ascending &= previous <= key;
        previous = key;
      }))
    return {true, false};
  const int position_bits = count <= 1 ? 0 : static_cast<int>(std::bit_width(count - 1));
  const uint64_t varying_keys = any ^ every;
  const int key_bits = static_cast<int>(std::bit_width(varying_keys));
  if (ascending || varying_keys == 0) {
    size_t at = 0;
    return {true, each_polled([&](uint32_t p) { out[at++] = p; })};
  }
  if (key_bits + position_bits > 64) return {false, true, any, every};
  const uint64_t key_mask = key_bits == 64 ? ~uint64_t{0} : (uint64_t{1} << key_bits) - 1;
  const auto word_of = [&](uint32_t p) { return ((key_at(p) & key_mask) << position_bits) | p; };
  const uint64_t varying = varying_keys << position_bits;
  const uint64_t position_mask = (uint64_t{1} << position_bits) - 1;
  room_for(words, kept);
  if (kept <= kInsertionItems) {
    // A few items (a column's newest cells) sort by insertion, without the
    // bucket bounds a split clears first.
    size_t at = 0;
    size_t next_skipped = 0;
    each_kept(skipped, 0, count, next_skipped, [&](uint32_t p) { words[at++] = word_of(p); });
    insertion_sort(words.data(), kept);
    for (size_t i = 0; i < kept; ++i) out[i] = static_cast<uint32_t>(words[i] & position_mask);
    return {true, true};
  }

  // The first split, stable, by the top digit of the spread; keys of few
  // enough distinct values for a count of each are counted whole, which
  // places every position at once.
  const bool counted = key_bits <= kCountedKeyBits && (size_t{1} << key_bits) <= kept / kItemsPerCount;
  const Digit digit = digit_of(varying, counted ? key_bits : kTopDigitBits);
  const size_t buckets = size_t{1} << digit.bits;
  const uint64_t digit_mask = buckets - 1;
  std::vector<size_t> begin(buckets + 1, 0);
  if (!each_polled([&](uint32_t p) { ++begin[((word_of(p) >> digit.shift) & digit_mask) + 1]; })) return {true, false};
  for (size_t b = 0; b < buckets; ++b) begin[b + 1] += begin[b];
  {
    std::vector<size_t> next(begin.begin(), begin.end() - 1);
    const bool split = digit.last
                           ? each_polled([&](uint32_t p) { out[next[(word_of(p) >> digit.shift) & digit_mask]++] = p; })
                           : each_polled([&](uint32_t p) {
                               const uint64_t word = word_of(p);
                               words[next[(word >> digit.shift) & digit_mask]++] = word;
                             });
    if (!split) return {true, false};
  }
  if (digit.last) return {true, true};

  size_t largest = 0;
  for (size_t b = 0; b < buckets; ++b) largest = std::max(largest, begin[b + 1] - begin[b]);
  ScratchVector<uint64_t> room;
  room.resize(largest);
  Scratch scratch;
  scratch.begin.resize(part_buckets(largest) + 1);
  scratch.next.resize(part_buckets(largest));
  const uint64_t below = ((uint64_t{1} << digit.shift) - 1) & ~position_mask;
  size_t since_poll = 0;
  for (size_t b = 0; b < buckets; ++b) {
    if (since_poll >= kPollItems) {
      if (!goes_on(poll)) return {true, false};
      since_poll = 0;
    }
    const size_t n = begin[b + 1] - begin[b];
    if (!sort_part(words.data() + begin[b], room.data(), n, below, position_bits, out + begin[b], scratch, poll))
      return {true, false};
    since_poll += n;
  }
  return {true, true};
}

}  // namespace vv
