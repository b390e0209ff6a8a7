#pragma once
// RunArray: the arrays a column's runs are made of (row ids, cell bits,
// value-order positions), a std::vector over RunAllocator whose resize
// leaves new elements uninitialised, since every array is written in full
// before use.
//
// RunAllocator: arrays of kHugeBytes and more are mapped on their own, on
// 2 MiB boundaries, so that once written they can be offered to the kernel
// for huge pages (offer_huge_pages): random lookups in a large run then miss
// the TLB far less often, and a freed array goes straight back to the
// system. Arrays are not offered before they are written: a huge page taken
// at the first write must first be found, and on a fragmented system that
// means compacting memory while the writer waits, many times the cost of
// writing small pages; an array offered once written is assembled into huge
// pages in the background. Arrays from 4 KiB up to kHugeBytes are rounded up
// to one of four size classes per doubling, and freed ones are kept by the
// freeing thread (16 MiB at most, released when the thread ends) for its
// next arrays of their class, whose pages are then already in memory:
// merges free the arrays of the runs they merge while the same sizes are
// taken again soon after, and memory fresh from the system is first cleared
// page by page.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "table/utils/scratch_vector.h"

namespace vv {

// Memory of RunAllocator, by size in bytes; run_free takes the size the
// array was asked for with.
void* run_allocate(size_t bytes);
void run_free(void* array, size_t bytes) noexcept;

// Offers the `bytes` bytes written at the start of an array of RunAllocator
// to the kernel for huge pages (whole huge pages of them only: the room
// beyond, not yet written, keeps small pages until written). Arrays below
// kHugeBytes, which are not mapped on their own, are left alone.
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

// run_offer_huge_pages of an array's elements (its size, not its room).
template <class T>
void offer_huge_pages(RunArray<T>& array) noexcept {
  if (array.capacity() * sizeof(T) >= RunAllocator<T>::kHugeBytes)
    run_offer_huge_pages(array.data(), array.size() * sizeof(T));
}

}  // namespace vv
