#include "table/storage/run_array.h"

#include <bit>
#include <new>

#include <sys/mman.h>

namespace vv {

namespace {

constexpr size_t kHugeBytes = RunAllocator<uint64_t>::kHugeBytes;

size_t huge_rounded(size_t bytes) { return (bytes + kHugeBytes - 1) / kHugeBytes * kHugeBytes; }

// Arrays from kSpareSmallest up to kHugeBytes that a thread freed, kept for
// its next arrays of the same size class. Sizes are rounded up to a class,
// four per doubling, so an array holds at most a quarter more than asked
// for. A thread keeps at most kSpareBytes this way.
constexpr size_t kSpareSmallest = 4096;
constexpr size_t kSpareBytes = size_t{16} << 20;
constexpr size_t kSparePerClass = 8;
constexpr size_t kFirstOctave = std::bit_width(kSpareSmallest - 1) - 1;
constexpr size_t kSpareClasses = 4 * (std::bit_width(kHugeBytes - 1) - kFirstOctave);

// Plain data, so that it stays usable while the thread's other objects are
// destroyed: SpareRelease frees what it holds at the thread's end and closes
// it, and arrays freed after that go straight back.
struct SpareArrays {
  struct Class {
    void* arrays[kSparePerClass];
    size_t count;
  };
  Class classes[kSpareClasses];
  size_t held;
  bool closed;
};
constinit thread_local SpareArrays spare_arrays{};

struct SpareRelease {
  ~SpareRelease() {
    for (SpareArrays::Class& kept : spare_arrays.classes)
      while (kept.count > 0) ::operator delete(kept.arrays[--kept.count]);
    spare_arrays.held = 0;
    spare_arrays.closed = true;
  }
};
thread_local SpareRelease spare_release;

// The size of the class of `bytes`, kSpareSmallest <= bytes < kHugeBytes.
size_t spare_rounded(size_t bytes) {
  const size_t quarter = std::bit_floor(bytes - 1) / 4;
  return (bytes + quarter - 1) / quarter * quarter;
}

size_t spare_class(size_t bytes) {
  const size_t octave = std::bit_width(bytes - 1) - 1;                // 2^octave < bytes <= 2^(octave + 1)
  const size_t quarter = (spare_rounded(bytes) >> (octave - 2)) - 5;  // 0..3
  return 4 * (octave - kFirstOctave) + quarter;
}

// An array of the class of `bytes`: a kept one, else a fresh one.
void* take_spare(size_t bytes) {
  SpareArrays::Class& kept = spare_arrays.classes[spare_class(bytes)];
  if (kept.count == 0) return ::operator new(spare_rounded(bytes));
  spare_arrays.held -= spare_rounded(bytes);
  return kept.arrays[--kept.count];
}

// Keeps an array of the class of `bytes` when there is room, else frees it.
void give_spare(void* array, size_t bytes) noexcept {
  SpareArrays::Class& kept = spare_arrays.classes[spare_class(bytes)];
  if (spare_arrays.closed || kept.count == kSparePerClass || spare_arrays.held + spare_rounded(bytes) > kSpareBytes) {
    ::operator delete(array);
    return;
  }
  static_cast<void>(&spare_release);  // released at the thread's end
  kept.arrays[kept.count++] = array;
  spare_arrays.held += spare_rounded(bytes);
}

}  // namespace

void* run_allocate(size_t bytes) {
  if (bytes < kSpareSmallest) return ::operator new(bytes);
  if (bytes < kHugeBytes) return take_spare(bytes);
  // Map a huge page more than needed and keep the aligned middle.
  const size_t size = huge_rounded(bytes);
  void* mapped = mmap(nullptr, size + kHugeBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t start = reinterpret_cast<uintptr_t>(mapped);
  const uintptr_t aligned = (start + kHugeBytes - 1) / kHugeBytes * kHugeBytes;
  if (aligned > start) munmap(mapped, aligned - start);
  if (const uintptr_t after = start + size + kHugeBytes - (aligned + size); after > 0)
    munmap(reinterpret_cast<void*>(aligned + size), after);
  return reinterpret_cast<void*>(aligned);
}

void run_free(void* array, size_t bytes) noexcept {
  if (bytes < kSpareSmallest)
    ::operator delete(array);
  else if (bytes < kHugeBytes)
    give_spare(array, bytes);
  else
    munmap(array, huge_rounded(bytes));
}

void run_offer_huge_pages(void* array, size_t bytes) noexcept {
  const size_t whole = bytes / kHugeBytes * kHugeBytes;
  if (whole > 0) madvise(array, whole, MADV_HUGEPAGE);
}

}  // namespace vv
