#pragma once
// RunArray: the arrays a column's runs are made of (row ids, cell bits,
// value-order positions), a std::vector over RunAllocator whose resize
// leaves new elements uninitialised, since every array is written in full
// before use.
//
// RunAllocator: arrays of kHugeBytes and more are mapped on their own, on
// 2 MiB boundaries, and offered to the kernel for huge pages: random lookups
// in a large run then miss the TLB far less often, and a freed array goes
// straight back to the system. Arrays from 4 KiB up to kHugeBytes are
// rounded up to one of four size classes per doubling, and freed ones are
// kept by the freeing thread (16 MiB at most, released when the thread ends)
// for its next arrays of their class, whose pages are then already in
// memory: merges free the arrays of the runs they merge while the same
// sizes are taken again soon after, and memory fresh from the system is
// first cleared page by page.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "table/utils/scratch_vector.h"

namespace vv {

// Memory of RunAllocator, by size in bytes; run_free takes the size the
// array was asked for with.
void* run_allocate(size_t bytes);
void run_free(void* array, size_t bytes) noexcept;

// For an array of at least kHugeBytes that a bulk build writes in full right
// after taking it: small pages while it is written (before the first
// write), then huge pages offered again, which the system assembles in the
// background. A huge page taken at the first write must first be found, and
// on a fragmented system that means compacting memory while the writer
// waits, several times the cost of writing small pages. Both act on the
// whole allocation of `bytes` bytes at `array` (as run_allocate was asked)
// and leave smaller arrays, which are not mapped on their own, alone.
void run_take_small_pages(void* array, size_t bytes) noexcept;
void run_offer_huge_pages(void* array, size_t bytes) noexcept;

template <class T>
struct RunAllocator : DefaultInitializingConstruct {
  using value_type = T;
  static constexpr size_t kHugeBytes = size_t{2} << 20;

  RunAllocator() = default;
  template <class U>
  RunAllocator(const RunAllocator<U>&) noexcept {}

  T* allocate(size_t count) { return static_cast<T*>(run_allocate(count * sizeof(T))); }
  void deallocate(T* array, size_t count) noexcept { run_free(array, count * sizeof(T)); }
  template <class U>
  bool operator==(const RunAllocator<U>&) const noexcept {
    return true;
  }
};

template <class T>
using RunArray = std::vector<T, RunAllocator<T>>;

// run_take_small_pages and run_offer_huge_pages of an array's whole
// allocation (its capacity).
template <class T>
void take_small_pages(RunArray<T>& array) noexcept {
  run_take_small_pages(array.data(), array.capacity() * sizeof(T));
}
template <class T>
void offer_huge_pages(RunArray<T>& array) noexcept {
  run_offer_huge_pages(array.data(), array.capacity() * sizeof(T));
}

}  // namespace vv
