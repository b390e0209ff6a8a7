#include "table/utils/flat_hash.h"

#include <bit>
#include <random>

namespace vv::flat_hash_detail {

uint64_t process_key() {
  static const uint64_t key = [] {
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) ^ device();
  }();
  return key;
}

}  // namespace vv::flat_hash_detail

namespace vv {

void FlatHashSet64::insert_all(std::span<const uint64_t> keys, std::span<uint64_t> scratch,
                               std::vector<uint64_t>& refused) {
  if (keys.empty()) return;
  reserve(size() + keys.size());
  // Regions of 4096 slots (32 KiB): their keys, gathered in scratch region
  // by region, are entered while the region stays in the caches.
  constexpr int kRegionBits = 12;
  const size_t capacity = map_.capacity();
  const int shift = capacity > (size_t{1} << kRegionBits) ? std::countr_zero(capacity) - kRegionBits : 0;
  const size_t regions = capacity >> shift;
  std::vector<size_t> next(regions + 1, 0);
  for (const uint64_t key : keys) ++next[(map_.home_slot(key) >> shift) + 1];
  for (size_t r = 0; r < regions; ++r) next[r + 1] += next[r];
  for (const uint64_t key : keys) scratch[next[map_.home_slot(key) >> shift]++] = key;
  for (size_t i = 0; i < keys.size(); ++i)
    if (!insert(scratch[i])) refused.push_back(scratch[i]);
}

}  // namespace vv
