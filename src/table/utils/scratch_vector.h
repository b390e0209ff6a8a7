#pragma once
// ScratchVector: a std::vector whose resize leaves new elements
// uninitialised, for arrays a query writes in full right after sizing them
// (cells read for a result, per-row group numbers). The memory comes from
// the C library's allocator, which hands a freed block to the next query
// warm; it is not advised for huge pages, whose allocation may first have
// to compact the system's memory and then stalls a query for tens of
// milliseconds.

#include <memory>
#include <new>
#include <utility>
#include <vector>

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
struct UninitializedAllocator : std::allocator<T>, DefaultInitializingConstruct {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };

  UninitializedAllocator() = default;
  template <class U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
};

template <class T>
using ScratchVector = std::vector<T, UninitializedAllocator<T>>;

}  // namespace vv
