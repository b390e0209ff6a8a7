#pragma once
// Sorts of positions by their keys, for the bulk loads that order millions
// of cells at a time:
//   - sort_keys_into: an array of keys sorted into another, with the
//     position each came from beside it (row ids with their rows);
//   - sort_keys_alone_into: the same without the positions, for keys whose
//     order is all that is wanted (fresh row ids handed out ascending);
//   - sort_positions_by_key: the positions [0, count) of an array (less some
//     skipped ones) in order of their keys, read through key_at(position).
// They order equal keys by position, and all take a poll, called between
// passes and between parts, that may stop the sort (false: its output is
// unfinished), so that a sort of tens of millions of keys answers an
// interrupt within a fraction of a second. The first pass of a sort of more
// than kSplitWideFrom items splits them by the top eighteen bits of the bits
// in which their keys differ where the keys fill few of those buckets, else
// by the top ten, stably, straight into the output arrays; each part (and a
// smaller sort's items), which the caches then hold, is split the same way
// through room as large as the largest part, with a digit that leaves about
// one item per part (up to twelve bits), until parts are a few dozen items,
// sorted by insertion, or hold one key.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "table/utils/packed_position_sort.h"
#include "table/utils/position_sort_steps.h"
#include "table/utils/scratch_vector.h"
#include "table/utils/work_limits.h"

namespace vv {

namespace position_sort_detail {

using namespace position_sort_steps;

inline constexpr int kMaxDigitBits = 10;
// The first split's digit when its buckets are few (see sort_by_key).
inline constexpr int kWideDigitBits = 18;
inline constexpr size_t kWideOccupied = size_t{1} << 12;
// A sort of at most this many items skips the first split: its counts,
// kWideDigitBits wide, cost as much as sorting a few thousand items, which
// the split of sort_part sorts in a pass or two.
inline constexpr size_t kSplitWideFrom = size_t{1} << 14;
// A part's digit is this many bits narrower than its count in the sort of
// keys alone.
inline constexpr int kPartSlackBits = 2;
// The widest digit of a part split with its positions: its bucket bounds
// stay in the first-level cache.
inline constexpr int kPartMostBits = 12;

// Puts (key, position) in its place among keys[0, i) and positions[0, i),
// sorted by (key, position), moving the items after it up by one.
inline void insert_item(uint64_t* keys, uint32_t* positions, size_t i, uint64_t key, uint32_t position) {
  size_t j = i;
  for (; j > 0 && (keys[j - 1] > key || (keys[j - 1] == key && positions[j - 1] > position)); --j) {
    keys[j] = keys[j - 1];
    positions[j] = positions[j - 1];
  }
  keys[j] = key;
  positions[j] = position;
}

// Sorts keys[0, n) in place by (key, position), positions[0, n) alike.
inline void insertion_sort(uint64_t* keys, uint32_t* positions, size_t n) {
  for (size_t i = 1; i < n; ++i) insert_item(keys, positions, i, keys[i], positions[i]);
}

// The shift of a digit of `bits` bits at the top of the bits in which keys
// differ, given the OR and the AND of all of them; none when they are all
// equal.
inline bool top_digit(uint64_t any, uint64_t every, int bits, int& shift) {
  const uint64_t varying = any ^ every;
  if (varying == 0) return false;
  shift = std::max(64 - std::countl_zero(varying) - bits, 0);
  return true;
}

// Room to split parts out of place: as many keys and positions as the
// largest part that is split.
struct Scratch {
  ScratchVector<uint64_t> keys;
  ScratchVector<uint32_t> positions;
  ScratchVector<uint32_t> begin;
  ScratchVector<uint32_t> next;
};

// Sorts keys[0, n) in place by (key, position), positions[0, n) alike, with
// room in scratch for n items. One stable split by a digit of about as
// many parts as items leaves parts of an item or two, and one insertion
// sort over all of them puts each part in order (its items move only within
// it); parts that came out large are split again first, the poll called
// every kPollItems items or so between them: false when it stopped the
// sort.
inline bool sort_part(uint64_t* keys, uint32_t* positions, size_t n, Scratch& scratch, WorkPoll poll) {
  if (n <= kInsertionItems) {
    insertion_sort(keys, positions, n);
    return true;
  }
  const auto [any, every] = key_spread(keys, n);
  // A part the caches hold splits into about as many parts as items, which
  // the insertion sort below then moves little: with fewer parts, of a few
  // items each, nearly every item's insertion ends on a mispredicted branch.
  // A larger part splits into fewer, so that the split's places stay in the
  // caches.
  const int width = static_cast<int>(std::bit_width(n));
  const int bits = width <= kPartDigitBits ? std::min(width, kPartMostBits) : kMaxDigitBits;
  int shift = 0;
  if (!top_digit(any, every, bits, shift)) {
    if (!std::is_sorted(positions, positions + n)) std::sort(positions, positions + n);
    return true;
  }
  const size_t buckets = size_t{1} << bits;
  const uint64_t mask = buckets - 1;
  uint32_t* begin = scratch.begin.data();
  std::fill(begin, begin + buckets + 1, 0);
  for (size_t i = 0; i < n; ++i) ++begin[((keys[i] >> shift) & mask) + 1];
  uint32_t largest = 0;
  for (size_t b = 0; b < buckets; ++b) {
    largest = std::max(largest, begin[b + 1]);
    begin[b + 1] += begin[b];
  }
  {
    uint32_t* next = scratch.next.data();
    std::copy(begin, begin + buckets, next);
    uint64_t* to_keys = scratch.keys.data();
    uint32_t* to_positions = scratch.positions.data();
    for (size_t i = 0; i < n; ++i) {
      const uint32_t at = next[(keys[i] >> shift) & mask]++;
      to_keys[at] = keys[i];
      to_positions[at] = positions[i];
    }
    if (largest <= kInsertionItems) {
      // Every item lies in its bucket: the copy back sorts by insertion,
      // each item moving past at most the few of its own bucket.
      for (size_t i = 0; i < n; ++i) insert_item(keys, positions, i, to_keys[i], to_positions[i]);
      return true;
    }
    std::copy(to_keys, to_keys + n, keys);
    std::copy(to_positions, to_positions + n, positions);
  }
  if (largest > kInsertionItems) {
    // The bucket bounds are read before a part's own sort reuses them.
    std::vector<std::pair<uint32_t, uint32_t>> large;
    for (size_t b = 0; b < buckets; ++b)
      if (begin[b + 1] - begin[b] > kInsertionItems) large.emplace_back(begin[b], begin[b + 1] - begin[b]);
    size_t since_poll = 0;
    for (const auto& [first, count] : large) {
      if (since_poll >= kPollItems) {
        if (!goes_on(poll)) return false;
        since_poll = 0;
      }
      if (!sort_part(keys + first, positions + first, count, scratch, poll)) return false;
      since_poll += count;
    }
  }
  insertion_sort(keys, positions, n);
  return true;
}

// Sorts each part [begin[b], begin[b + 1]) of the arrays, with scratch as
// large as the largest; false when the poll, called every kPollItems items
// or so, stopped it.
template <class Bound>
bool sort_parts(uint64_t* keys, uint32_t* positions, const Bound* begin, size_t buckets, WorkPoll poll) {
  size_t largest = 0;
  for (size_t b = 0; b < buckets; ++b) largest = std::max<size_t>(largest, begin[b + 1] - begin[b]);
  Scratch scratch;
  scratch.keys.resize(largest);
  scratch.positions.resize(largest);
  scratch.begin.resize(part_buckets(largest) + 1);
  scratch.next.resize(part_buckets(largest));
  size_t since_poll = 0;
  for (size_t b = 0; b < buckets; ++b) {
    if (since_poll >= kPollItems) {
      if (!goes_on(poll)) return false;
      since_poll = 0;
    }
    if (!sort_part(keys + begin[b], positions + begin[b], begin[b + 1] - begin[b], scratch, poll)) return false;
    since_poll += begin[b + 1] - begin[b];
  }
  return true;
}

// Writes the positions that each_position(f) gives (calling f(position)
// for each, ascending) with their keys, key_at(position), to keys and
// positions sorted by (key, position): one stable split by the top digit,
// straight into the arrays, then each part sorted there. `count` is how
// many positions each_position gives, `any` and `every` the OR and the
// AND of all their keys. False when the poll stopped it.
template <class EachPosition, class KeyAt>
bool sort_by_key(size_t count, EachPosition&& each_position, KeyAt& key_at, uint64_t any, uint64_t every,
                 uint64_t* keys, uint32_t* positions, WorkPoll poll) {
  int shift = 0;
  const bool differ = top_digit(any, every, kMaxDigitBits, shift);
  if (!differ || count <= kSplitWideFrom) {
    size_t at = 0;
    each_position([&](uint32_t p) {
      keys[at] = key_at(p);
      positions[at++] = p;
    });
    const size_t whole[] = {0, count};
    return !differ || sort_parts(keys, positions, whole, 1, poll);
  }
  if (!goes_on(poll)) return false;
  // The first split is stable: each part's positions stay ascending, so a
  // part of one key (a column of few values) is done once split. Its digit
  // is counted kWideDigitBits wide; when the keys fill few of those buckets
  // (keys bunched in places of their spread, as a Float64 column's are by
  // its few exponents) the split takes them all, which leaves parts the
  // caches hold, else kMaxDigitBits of them, so that the split writes to
  // few enough places at once. Bounds fit 32 bits, as the positions do.
  const int varying_bits = 64 - std::countl_zero(any ^ every);
  const int wide_bits = std::min(kWideDigitBits, varying_bits);
  const int wide_shift = varying_bits - wide_bits;
  const size_t wide_buckets = size_t{1} << wide_bits;
  ScratchVector<uint32_t> begin(wide_buckets + 1);
  std::fill(begin.begin(), begin.end(), 0);
  each_position([&](uint32_t p) { ++begin[((key_at(p) >> wide_shift) & (wide_buckets - 1)) + 1]; });
  size_t occupied = 0;
  for (size_t b = 1; b <= wide_buckets; ++b) occupied += begin[b] != 0;
  size_t buckets = wide_buckets;
  if (occupied > kWideOccupied && wide_bits > kMaxDigitBits) {
    const int merged = wide_bits - kMaxDigitBits;
    buckets = size_t{1} << kMaxDigitBits;
    for (size_t b = 0; b < buckets; ++b) {
      uint32_t sum = 0;
      for (size_t w = b << merged; w < (b + 1) << merged; ++w) sum += begin[w + 1];
      begin[b + 1] = sum;
    }
    shift = wide_shift + merged;
  } else {
    shift = wide_shift;
  }
  for (size_t b = 0; b < buckets; ++b) begin[b + 1] += begin[b];
  if (!goes_on(poll)) return false;
  {
    ScratchVector<uint32_t> next(begin.begin(), begin.begin() + buckets);
    const uint64_t mask = buckets - 1;
    each_position([&](uint32_t p) {
      const uint64_t key = key_at(p);
      const size_t at = next[(key >> shift) & mask]++;
      keys[at] = key;
      positions[at] = p;
    });
  }
  return goes_on(poll) && sort_parts(keys, positions, begin.data(), buckets, poll);
}

// Sorts keys[0, n) in place with scratch[0, n) to spare, split by the top
// digit of the bits in which they differ as sort_part splits, each bucket
// larger than kInsertionItems sorted the same way on the bits below. False
// when the poll stopped it.
inline bool sort_keys_alone(uint64_t* keys, uint64_t* scratch, size_t n, WorkPoll poll) {
  if (n <= kInsertionItems) {
    position_sort_steps::insertion_sort(keys, n);
    return true;
  }
  const auto [any, every] = key_spread(keys, n);
  const int width = static_cast<int>(std::bit_width(n));
  const int bits = width <= kPartDigitBits ? width - kPartSlackBits : kMaxDigitBits;
  int shift = 0;
  if (!top_digit(any, every, bits, shift)) return true;
  const size_t buckets = size_t{1} << bits;
  const uint64_t mask = buckets - 1;
  std::vector<uint32_t> begin(buckets + 1, 0);
  for (size_t i = 0; i < n; ++i) ++begin[((keys[i] >> shift) & mask) + 1];
  uint32_t largest = 0;
  for (size_t b = 0; b < buckets; ++b) {
    largest = std::max(largest, begin[b + 1]);
    begin[b + 1] += begin[b];
  }
  {
    std::vector<uint32_t> next(begin.begin(), begin.end() - 1);
    for (size_t i = 0; i < n; ++i) scratch[next[(keys[i] >> shift) & mask]++] = keys[i];
  }
  if (largest <= kInsertionItems) {
    // Every key lies in its bucket: the copy back sorts by insertion, each
    // key moving past at most the few of its own bucket.
    for (size_t i = 0; i < n; ++i) {
      const uint64_t key = scratch[i];
      size_t j = i;
      for (; j > 0 && keys[j - 1] > key; --j) keys[j] = keys[j - 1];
      keys[j] = key;
    }
    return true;
  }
  std::copy(scratch, scratch + n, keys);
  size_t since_poll = 0;
  for (size_t b = 0; b < buckets; ++b) {
    const size_t count = begin[b + 1] - begin[b];
    if (count <= 1) continue;
    if (since_poll >= kPollItems) {
      if (!goes_on(poll)) return false;
      since_poll = 0;
    }
    if (!sort_keys_alone(keys + begin[b], scratch, count, poll)) return false;
    since_poll += count;
  }
  return true;
}

}  // namespace position_sort_detail

// Writes keys[0, n) sorted ascending to sorted_keys and, beside each, the
// position it came from to positions; equal keys by position. False when
// the poll stopped it.
inline bool sort_keys_into(const uint64_t* keys, size_t n, uint64_t* sorted_keys, uint32_t* positions,
                           WorkPoll poll = nullptr) {
  const auto key_at = [keys](uint32_t p) { return keys[p]; };
  const auto [any, every] = position_sort_steps::key_spread(keys, n);
  return position_sort_detail::sort_by_key(
      n,
      [n](auto&& f) {
        for (size_t p = 0; p < n; ++p) f(static_cast<uint32_t>(p));
      },
      key_at, any, every, sorted_keys, positions, poll);
}

// Writes keys[0, n) sorted ascending to sorted_keys: the first split by
// the top digit goes straight there, each part is then sorted in place.
// False when the poll stopped it.
inline bool sort_keys_alone_into(const uint64_t* keys, size_t n, uint64_t* sorted_keys, WorkPoll poll = nullptr) {
  using namespace position_sort_detail;
  const auto [any, every] = key_spread(keys, n);
  const int varying_bits = 64 - std::countl_zero(any ^ every);
  if (varying_bits == 0 || n <= (size_t{1} << kMaxDigitBits)) {
    std::copy(keys, keys + n, sorted_keys);
    if (varying_bits == 0) return true;
    ScratchVector<uint64_t> scratch(n);
    return sort_keys_alone(sorted_keys, scratch.data(), n, poll);
  }
  if (!goes_on(poll)) return false;
  const int bits = std::min(varying_bits, kMaxDigitBits);
  const int shift = varying_bits - bits;
  const size_t buckets = size_t{1} << bits;
  const uint64_t mask = buckets - 1;
  ScratchVector<uint32_t> begin(buckets + 1);
  std::fill(begin.begin(), begin.end(), 0);
  for (size_t p = 0; p < n; ++p) ++begin[((keys[p] >> shift) & mask) + 1];
  for (size_t b = 0; b < buckets; ++b) begin[b + 1] += begin[b];
  if (!goes_on(poll)) return false;
  {
    ScratchVector<uint32_t> next(begin.begin(), begin.begin() + buckets);
    for (size_t p = 0; p < n; ++p) sorted_keys[next[(keys[p] >> shift) & mask]++] = keys[p];
  }
  size_t largest = 0;
  for (size_t b = 0; b < buckets; ++b) largest = std::max<size_t>(largest, begin[b + 1] - begin[b]);
  ScratchVector<uint64_t> scratch(largest);
  size_t since_poll = 0;
  for (size_t b = 0; b < buckets; ++b) {
    if (since_poll >= kPollItems) {
      if (!goes_on(poll)) return false;
      since_poll = 0;
    }
    if (!sort_keys_alone(sorted_keys + begin[b], scratch.data(), begin[b + 1] - begin[b], poll)) return false;
    since_poll += begin[b + 1] - begin[b];
  }
  return true;
}

// Writes to out the positions [0, count) except the skipped ones (strictly
// ascending), sorted by key_at(position) (a uint64_t) and by position among
// equal keys. A copy of the keys is kept beside them meanwhile, in `keys`
// (grown as needed, its contents overwritten): a caller that sorts several
// arrays in a row lends them all one. When `keys_in_order` is given, it
// tells on return whether keys[0, kept) hold the keys of out's positions in
// out's order, as a sort of keys of a wide spread leaves them (one of a
// narrow spread leaves words of its own there). False when the poll
// stopped it.
template <class KeyAt>
bool sort_positions_by_key(size_t count, std::span<const uint32_t> skipped, KeyAt key_at, uint32_t* out,
                           ScratchVector<uint64_t>& keys, WorkPoll poll = nullptr, bool* keys_in_order = nullptr) {
  if (keys_in_order) *keys_in_order = false;
  // Keys of a narrow spread sort as single words (packed_position_sort.h).
  const PackedSortResult packed = sort_packed_positions(count, skipped, key_at, out, keys, poll);
  if (packed.sorted) return packed.finished;
  if (keys_in_order) *keys_in_order = true;
  const size_t kept = count - skipped.size();
  room_for(keys, kept);
  // Calls f(position) for every position kept, ascending.
  const auto each_kept = [&](auto&& f) {
    size_t next_skipped = 0;
    position_sort_steps::each_kept(skipped, 0, count, next_skipped, f);
  };
  return position_sort_detail::sort_by_key(kept, each_kept, key_at, packed.any, packed.every, keys.data(), out, poll);
}

}  // namespace vv
