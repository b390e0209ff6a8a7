#include "table/utils/scratch_blocks.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "table/utils/sync.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace vv {
namespace {

// Under AddressSanitizer a kept block, and the rounding past what a block
// was asked for, are poisoned: a read or write there is reported as it
// would be in memory from the C library's allocator.
void poison([[maybe_unused]] void* memory, [[maybe_unused]] size_t bytes) noexcept {
#if defined(__SANITIZE_ADDRESS__)
  __asan_poison_memory_region(memory, bytes);
#endif
}

void unpoison([[maybe_unused]] void* memory, [[maybe_unused]] size_t bytes) noexcept {
#if defined(__SANITIZE_ADDRESS__)
  __asan_unpoison_memory_region(memory, bytes);
#endif
}

// The size of the class of `bytes` (at least kScratchSmallest): four classes
// per doubling, each a whole number of pages.
size_t class_size(size_t bytes) {
  const size_t quarter = std::bit_floor(bytes - 1) / 4;
  return (bytes + quarter - 1) / quarter * quarter;
}

void unmap(void* memory, size_t size) noexcept {
  unpoison(memory, size);
  munmap(memory, size);
}

struct Block {
  void* memory;
  size_t size;
};

// A thread's kept blocks, oldest first.
struct Kept {
  Block blocks[kScratchKept];
  size_t count = 0;
  size_t bytes = 0;

  Block take(size_t at) {
    const Block block = blocks[at];
    std::copy(blocks + at + 1, blocks + count, blocks + at);
    --count;
    bytes -= block.size;
    return block;
  }
};

struct ThreadScratch {
  Mutex<Kept, Poisoning::Never> kept;
};

// Unmaps every block the thread keeps, outside its lock; the bytes unmapped.
size_t drain(ThreadScratch& scratch) noexcept {
  Kept taken;
  {
    auto kept = scratch.kept.lock();
    taken = *kept;
    kept->count = 0;
    kept->bytes = 0;
  }
  for (size_t i = 0; i < taken.count; ++i) unmap(taken.blocks[i].memory, taken.blocks[i].size);
  return taken.bytes;
}

// Every thread's set; never destroyed, since threads may end while static
// objects are torn down.
Mutex<std::vector<ThreadScratch*>, Poisoning::Never>& registry() {
  static auto* threads = new Mutex<std::vector<ThreadScratch*>, Poisoning::Never>();
  return *threads;
}

// The calling thread's set: plain data, so that it stays readable while the
// thread's other objects are torn down; OwnEnd drains and closes it at the
// thread's end, and blocks freed after that are unmapped at once.
enum class Life : uint8_t { NotSetUp, Alive, Ended };
struct Own {
  ThreadScratch* scratch;
  Life life;
};
constinit thread_local Own own{nullptr, Life::NotSetUp};

struct OwnEnd {
  ~OwnEnd() {
    ThreadScratch* scratch = own.scratch;
    own = Own{nullptr, Life::Ended};
    if (!scratch) return;
    std::erase(*registry().lock(), scratch);
    drain(*scratch);
    delete scratch;
  }
};
thread_local OwnEnd own_end;

// The calling thread's set, made and listed at its first use; null once the
// thread has ended.
ThreadScratch* own_scratch() {
  if (own.life == Life::Alive) return own.scratch;
  if (own.life == Life::Ended) return nullptr;
  static_cast<void>(&own_end);  // drained at the thread's end
  auto scratch = std::make_unique<ThreadScratch>();
  registry().lock()->push_back(scratch.get());
  own = Own{scratch.release(), Life::Alive};
  return own.scratch;
}

}  // namespace

void* scratch_allocate(size_t bytes) {
  if (bytes < kScratchSmallest) return ::operator new(bytes);
  const size_t size = class_size(bytes);
  if (ThreadScratch* scratch = own_scratch()) {
    {
      auto kept = scratch->kept.lock();
      // The newest first: its pages are the likeliest to be in the caches.
      for (size_t i = kept->count; i-- > 0;) {
        if (kept->blocks[i].size != size) continue;
        void* memory = kept->take(i).memory;
        unpoison(memory, bytes);
        return memory;
      }
    }
    // No kept block fits: the work has moved on to other sizes. The kept
    // ones go back before fresh memory is touched, so that keeping blocks
    // never raises the thread's peak.
    drain(*scratch);
  }
  void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED && release_kept_scratch(true) > 0)
    memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw std::bad_alloc();
  poison(static_cast<char*>(memory) + bytes, size - bytes);
  return memory;
}

void scratch_free(void* block, size_t bytes) noexcept {
  if (bytes < kScratchSmallest) {
    ::operator delete(block);
    return;
  }
  const size_t size = class_size(bytes);
  ThreadScratch* scratch = own.life == Life::Alive ? own.scratch : nullptr;
  if (!scratch || size > kScratchKeptBytes) {
    unmap(block, size);
    return;
  }
  Block dropped[kScratchKept];
  size_t dropped_count = 0;
  {
    auto kept = scratch->kept.lock();
    while (kept->count == kScratchKept || kept->bytes + size > kScratchKeptBytes)
      dropped[dropped_count++] = kept->take(0);
    poison(block, size);
    kept->blocks[kept->count++] = Block{block, size};
    kept->bytes += size;
  }
  for (size_t i = 0; i < dropped_count; ++i) unmap(dropped[i].memory, dropped[i].size);
}

size_t release_kept_scratch(bool all) noexcept {
  if (!all) return own.life == Life::Alive ? drain(*own.scratch) : 0;
  size_t released = 0;
  auto threads = registry().lock();
  for (ThreadScratch* scratch : *threads) released += drain(*scratch);
  return released;
}

size_t kept_scratch_bytes() noexcept { return own.life == Life::Alive ? own.scratch->kept.lock()->bytes : 0; }

}  // namespace vv
