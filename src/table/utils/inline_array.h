#pragma once
// InlineArray: up to a fixed number of elements of T held in the object
// itself (more on the heap), of which only those built so far are ever
// constructed and destroyed. For per-call arrays sized by a row's columns or
// values: a call with four pays for four, not for the whole room. The
// elements live as long as the array; it is neither copied nor moved.

#include <cstddef>
#include <memory>
#include <new>
#include <span>
#include <utility>

namespace vv {

template <class T, size_t N>
class InlineArray {
 public:
  // Room for `capacity` elements, none built yet.
  explicit InlineArray(size_t capacity) {
    if (capacity > N) {
      heap_ = std::allocator<T>().allocate(capacity);
      heap_capacity_ = capacity;
    }
  }
  InlineArray(const InlineArray&) = delete;
  InlineArray& operator=(const InlineArray&) = delete;
  ~InlineArray() {
    std::destroy_n(data(), size_);
    if (heap_) std::allocator<T>().deallocate(heap_, heap_capacity_);
  }

  // Builds the next element; the caller keeps within the capacity.
  template <class... Args>
  T& emplace_back(Args&&... args) {
    T* at = ::new (static_cast<void*>(data() + size_)) T(std::forward<Args>(args)...);
    ++size_;
    return *at;
  }

  size_t size() const { return size_; }
  T& operator[](size_t i) { return data()[i]; }
  const T& operator[](size_t i) const { return data()[i]; }
  std::span<T> span() { return {data(), size_}; }

 private:
  T* data() { return heap_ ? heap_ : std::launder(reinterpret_cast<T*>(inline_)); }
  const T* data() const { return heap_ ? heap_ : std::launder(reinterpret_cast<const T*>(inline_)); }

  alignas(T) std::byte inline_[N * sizeof(T)];
  T* heap_ = nullptr;
  size_t heap_capacity_ = 0;
  size_t size_ = 0;
};

}  // namespace vv
