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

bool FlatHashSet64::insert_all(std::span<const uint64_t> keys, std::span<uint64_t> scratch,
                               std::vector<uint64_t>& refused, WorkPoll poll) {
  const auto goes_on = [poll] { return !poll || poll(); };
  if (keys.empty()) return true;
  reserve(size() + keys.size());
  if (!goes_on()) return false;
  // Regions of 4096 slots (32 KiB): their keys, gathered in scratch region
  // by region, are entered while the region stays in the caches.
  constexpr int kRegionBits = 12;
  const size_t capacity = map_.capacity();
  const int shift = capacity > (size_t{1} << kRegionBits) ? std::countr_zero(capacity) - kRegionBits : 0;
  const size_t regions = capacity >> shift;
  const uint64_t process = flat_hash_detail::process_key();
  std::vector<size_t> next(regions + 1, 0);
  for (const uint64_t key : keys) ++next[(map_.home_slot(key, process) >> shift) + 1];
  for (size_t r = 0; r < regions; ++r) next[r + 1] += next[r];
  if (!goes_on()) return false;
  for (const uint64_t key : keys) scratch[next[map_.home_slot(key, process) >> shift]++] = key;
  // A region's keys come in no order within it, so the region ahead is
  // loaded line by line while this one is written: otherwise each of its
  // lines is first met at random and waits on memory.
  constexpr size_t kPollKeys = size_t{1} << 18;
  const size_t region_slots = size_t{1} << shift;
  for (size_t r = 0, i = 0; r < regions; ++r) {
    if (r + 1 < regions) map_.prefetch_slots((r + 1) * region_slots, region_slots);
    for (; i < next[r]; ++i) {
      if (i % kPollKeys == 0 && !goes_on()) return false;
      const uint64_t key = scratch[i];
      const bool added = key == 0 ? insert(key) : map_.insert_at_home(key, map_.home_slot(key, process));
      if (!added) refused.push_back(key);
    }
  }
  return true;
}

}  // namespace vv
