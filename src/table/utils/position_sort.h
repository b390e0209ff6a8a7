#pragma once
// Sorts of positions by their keys, for the bulk loads that order millions
// of cells at a time and must not hold a second copy of them meanwhile:
//   - sort_positions_by_key: the positions [0, count) of an array (less
//     some skipped ones) in stable order of their keys, read through
//     key_at(position) as they are needed;
//   - sort_keys_with_positions: an array of keys sorted in place, carrying
//     each key's position along in a parallel array.
// Both split by the most significant digit first: a pass splits the items by
// the top digit of the bits in which their keys differ, and each part is
// split the same way, until parts are small enough for the caches, where
// they are sorted as (key, position) pairs, or hold one key.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "table/utils/key_pair.h"
#include "table/utils/radix_sort.h"
#include "table/utils/scratch_vector.h"

namespace vv {

namespace position_sort_detail {

// Parts of at most this many items are sorted as (key, position) pairs.
inline constexpr size_t kPairSort = 4096;
inline constexpr int kDigitBits = 11;
inline constexpr size_t kBuckets = size_t{1} << kDigitBits;

// The (key, position) pairs of a part and room to sort them, lent from part
// to part.
struct PairBuffers {
  ScratchVector<KeyPair> items;
  ScratchVector<KeyPair> scratch;
};

// The shift of the top digit of the bits in which keys differ, given the OR
// and the AND of all of them; none when they are all equal.
inline bool top_digit(uint64_t any, uint64_t every, int& shift) {
  const uint64_t varying = any ^ every;
  if (varying == 0) return false;
  shift = std::max(64 - std::countl_zero(varying) - kDigitBits, 0);
  return true;
}

inline size_t digit(uint64_t key, int shift) { return (key >> shift) & (kBuckets - 1); }

// Sorts positions[0, n), given ascending, stably by key, with scratch[0, n)
// to spare.
template <class KeyAt>
void sort_part(uint32_t* positions, uint32_t* scratch, size_t n, KeyAt& key_at, PairBuffers& pairs) {
  if (n < 2) return;
  if (n <= kPairSort) {
    pairs.items.resize(n);
    for (size_t i = 0; i < n; ++i) pairs.items[i] = {key_at(positions[i]), positions[i]};
    // Given in ascending position: a stable sort by key orders each key's
    // positions too.
    radix_sort_by(pairs.items, pairs.scratch, [](const KeyPair& pair) { return pair.key; });
    for (size_t i = 0; i < n; ++i) positions[i] = static_cast<uint32_t>(pairs.items[i].item);
    return;
  }
  uint64_t any = 0;
  uint64_t every = ~uint64_t{0};
  for (size_t i = 0; i < n; ++i) {
    const uint64_t key = key_at(positions[i]);
    any |= key;
    every &= key;
  }
  int shift = 0;
  if (!top_digit(any, every, shift)) return;
  std::array<size_t, kBuckets + 1> begin{};
  for (size_t i = 0; i < n; ++i) ++begin[digit(key_at(positions[i]), shift) + 1];
  for (size_t b = 0; b < kBuckets; ++b) begin[b + 1] += begin[b];
  {
    std::array<size_t, kBuckets> next;
    std::copy(begin.begin(), begin.end() - 1, next.begin());
    for (size_t i = 0; i < n; ++i) scratch[next[digit(key_at(positions[i]), shift)]++] = positions[i];
  }
  std::memcpy(positions, scratch, n * sizeof(uint32_t));
  for (size_t b = 0; b < kBuckets; ++b)
    sort_part(positions + begin[b], scratch + begin[b], begin[b + 1] - begin[b], key_at, pairs);
}

// Sorts keys[0, n) ascending in place, positions[0, n) moved alike; equal
// keys end in ascending position. The parts are split in place (each item
// swapped to its part's next free place), so no second array is needed.
inline void sort_keys_part(uint64_t* keys, uint32_t* positions, size_t n, PairBuffers& pairs) {
  if (n < 2) return;
  if (n <= kPairSort) {
    pairs.items.resize(n);
    for (size_t i = 0; i < n; ++i) pairs.items[i] = {keys[i], positions[i]};
    std::sort(pairs.items.begin(), pairs.items.end());
    for (size_t i = 0; i < n; ++i) {
      keys[i] = pairs.items[i].key;
      positions[i] = static_cast<uint32_t>(pairs.items[i].item);
    }
    return;
  }
  uint64_t any = 0;
  uint64_t every = ~uint64_t{0};
  for (size_t i = 0; i < n; ++i) {
    any |= keys[i];
    every &= keys[i];
  }
  int shift = 0;
  if (!top_digit(any, every, shift)) {
    std::sort(positions, positions + n);
    return;
  }
  std::array<size_t, kBuckets + 1> begin{};
  for (size_t i = 0; i < n; ++i) ++begin[digit(keys[i], shift) + 1];
  for (size_t b = 0; b < kBuckets; ++b) begin[b + 1] += begin[b];
  std::array<size_t, kBuckets> next;
  std::copy(begin.begin(), begin.end() - 1, next.begin());
  for (size_t b = 0; b < kBuckets; ++b) {
    // Each item found in bucket b's free stretch is swapped into its own
    // bucket's, until the one that belongs here arrives.
    while (next[b] < begin[b + 1]) {
      uint64_t key = keys[next[b]];
      uint32_t position = positions[next[b]];
      for (size_t d = digit(key, shift); d != b; d = digit(key, shift)) {
        const size_t to = next[d]++;
        std::swap(key, keys[to]);
        std::swap(position, positions[to]);
      }
      keys[next[b]] = key;
      positions[next[b]] = position;
      ++next[b];
    }
  }
  for (size_t b = 0; b < kBuckets; ++b)
    sort_keys_part(keys + begin[b], positions + begin[b], begin[b + 1] - begin[b], pairs);
}

}  // namespace position_sort_detail

// Writes to out the positions [0, count) except the skipped ones (strictly
// ascending), sorted stably by key_at(position) (a uint64_t): by key, and by
// position among equal keys. The first split writes straight into out;
// only parts too large for the caches need room to spare, as large as the
// largest of them.
template <class KeyAt>
void sort_positions_by_key(size_t count, std::span<const uint32_t> skipped, KeyAt key_at, uint32_t* out) {
  using namespace position_sort_detail;
  const size_t kept = count - skipped.size();
  // Calls f(position) for every position kept, ascending.
  const auto for_each_kept = [&](auto&& f) {
    size_t next_skipped = 0;
    for (size_t p = 0; p < count; ++p) {
      if (next_skipped < skipped.size() && skipped[next_skipped] == p) {
        ++next_skipped;
        continue;
      }
      f(static_cast<uint32_t>(p));
    }
  };
  uint64_t any = 0;
  uint64_t every = ~uint64_t{0};
  for_each_kept([&](uint32_t p) {
    const uint64_t key = key_at(p);
    any |= key;
    every &= key;
  });
  int shift = 0;
  const bool differ = top_digit(any, every, shift);
  if (!differ || kept <= kPairSort) {
    size_t at = 0;
    for_each_kept([&](uint32_t p) { out[at++] = p; });
    PairBuffers pairs;
    // A part this small is sorted as pairs and needs no room to spare.
    if (differ) sort_part(out, nullptr, kept, key_at, pairs);
    return;
  }
  std::array<size_t, kBuckets + 1> begin{};
  for_each_kept([&](uint32_t p) { ++begin[digit(key_at(p), shift) + 1]; });
  size_t largest = 0;
  for (size_t b = 0; b < kBuckets; ++b) {
    largest = std::max(largest, begin[b + 1]);
    begin[b + 1] += begin[b];
  }
  {
    std::array<size_t, kBuckets> next;
    std::copy(begin.begin(), begin.end() - 1, next.begin());
    for_each_kept([&](uint32_t p) { out[next[digit(key_at(p), shift)]++] = p; });
  }
  PairBuffers pairs;
  std::vector<uint32_t> scratch(largest > kPairSort ? largest : 0);
  for (size_t b = 0; b < kBuckets; ++b)
    sort_part(out + begin[b], scratch.data(), begin[b + 1] - begin[b], key_at, pairs);
}

// Sorts keys[0, n) ascending in place and positions[0, n) alike, so that
// positions[k] ends as the position the k-th smallest key came from when the
// caller filled positions with 0, 1, ...; equal keys end in ascending
// position. No room beyond the two arrays is taken but for a few thousand
// pairs.
inline void sort_keys_with_positions(uint64_t* keys, uint32_t* positions, size_t n) {
  position_sort_detail::PairBuffers pairs;
  position_sort_detail::sort_keys_part(keys, positions, n, pairs);
}

}  // namespace vv
