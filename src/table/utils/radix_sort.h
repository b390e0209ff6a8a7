#pragma once
// A stable sort of many items by an unsigned 64-bit key, for the bulk paths
// that order a million ids or index keys at a time (a comparison sort costs
// several times more there). Least-significant-digit-first radix passes; a
// digit that is the same in every key costs no pass. Short lists go to a
// stable comparison sort. The result is exactly std::stable_sort's by key.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vv {

// Sorts `items` by key_of(item) (a uint64_t), ascending and stably. T must be
// cheap to move (the passes move every item several times).
template <class T, class KeyOf>
void radix_sort_by(std::vector<T>& items, KeyOf key_of) {
  constexpr size_t kShortList = 256;
  // Eleven bits a pass: six passes, and counters that stay in the cache.
  constexpr int kBits = 11;
  constexpr int kPasses = (64 + kBits - 1) / kBits;
  constexpr uint64_t kMask = (uint64_t{1} << kBits) - 1;
  const size_t n = items.size();
  if (n < kShortList) {
    std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) { return key_of(a) < key_of(b); });
    return;
  }
  std::vector<std::array<size_t, kMask + 1>> counts(kPasses);
  for (auto& count : counts) count.fill(0);
  for (const T& item : items) {
    const uint64_t key = key_of(item);
    for (int pass = 0; pass < kPasses; ++pass) ++counts[pass][(key >> (kBits * pass)) & kMask];
  }
  std::vector<T> scratch(n);
  for (int pass = 0; pass < kPasses; ++pass) {
    auto& count = counts[pass];
    if (std::find(count.begin(), count.end(), n) != count.end()) continue;  // one digit value: no pass
    size_t start = 0;
    for (size_t& bucket : count) start += std::exchange(bucket, start);
    for (T& item : items) scratch[count[(key_of(item) >> (kBits * pass)) & kMask]++] = std::move(item);
    items.swap(scratch);
  }
}

}  // namespace vv
