#pragma once
// ScratchVector: a std::vector whose resize leaves new elements
// uninitialised, for arrays a query writes in full right after sizing them
// (cells read for a result, per-row group numbers). The memory comes from
// scratch_allocate (scratch_blocks.h): a large array freed by a query is
// kept by its thread and handed warm to the next query's array of its size.
// It is not advised for huge pages, whose allocation may first have to
// compact the system's memory and then stalls a query for tens of
// milliseconds.

#include <cstddef>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "table/utils/scratch_blocks.h"

namespace vv {

// The construct members of an allocator whose containers leave new elements
// uninitialised: a plain value is default-initialised, not zeroed.
struct DefaultInitializingConstruct {
  template <class U>
  void construct(U* at) noexcept {
    ::new (static_cast<void*>(at)) U;
  }
  template <class U, class... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};

template <class T>
struct UninitializedAllocator : DefaultInitializingConstruct {
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "scratch memory is aligned as operator new's");
  using value_type = T;

  UninitializedAllocator() = default;
  template <class U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}

  T* allocate(size_t count) {
    if (count > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(scratch_allocate(count * sizeof(T)));
  }
  void deallocate(T* array, size_t count) noexcept { scratch_free(array, count * sizeof(T)); }
  template <class U>
  bool operator==(const UninitializedAllocator<U>&) const noexcept {
    return true;
  }
};

template <class T>
using ScratchVector = std::vector<T, UninitializedAllocator<T>>;

// `room`'s elements, at least m of them, its contents undefined: a room
// too small gives its memory back before it takes a larger block, so the
// two are never held at once (nor the old contents copied).
template <class T>
T* room_for(ScratchVector<T>& room, size_t m) {
  if (room.size() < m) {
    room = ScratchVector<T>();
    room.resize(m);
  }
  return room.data();
}

}  // namespace vv
