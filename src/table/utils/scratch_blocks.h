#pragma once
// Scratch blocks: the memory of a query's large working arrays (ScratchVector),
// kept by the thread that freed them for its next arrays of the same size.
//
// A query sizes the same arrays again and again (cells read for a result,
// per-row group numbers), and memory fresh from the system is cleared page
// by page as it is first written and handed back when freed: over millions
// of rows a query spent a third of its time in the kernel doing that, and
// threads running their own queries side by side met there, in the one
// address space they share. So blocks of kScratchSmallest bytes and more are
// mapped on their own, their sizes rounded up to one of four classes per
// doubling (a block holds at most a quarter more than asked for), and a
// freed block stays with the freeing thread for its next array of the same
// class while the thread keeps at most kScratchKeptBytes and kScratchKept
// blocks (the oldest goes first). A request that no kept block fits gives
// the thread's kept blocks back before it maps fresh memory: memory is
// resident at its peak only when fresh memory is touched, and then nothing
// is kept, so keeping blocks never raises a peak (work that frees an array
// early to make room for the next stays as lean as it was). Smaller arrays
// come from the C library's allocator, which keeps them warm by itself.
//
// A kept block is resident memory that no work uses, so it must not count
// against the memory cap more than it did as fresh memory: a measurement
// that would refuse gives every thread's kept blocks back and measures again
// (release_kept_scratch), and a call whose work stopped gives its thread's
// back (a stopped call leaves no memory behind). A thread's kept blocks go
// back when it ends. A thread that never took a block keeps none: what it
// frees goes straight back.
//
// Locks: each thread's kept blocks sit behind their own mutex, which only
// that thread takes, but for release_kept_scratch; the list of the threads'
// sets behind another, taken when a thread first keeps a block and when it
// ends. Neither lock is held while anything can throw.

#include <cstddef>

namespace vv {

inline constexpr size_t kScratchSmallest = size_t{256} << 10;
// The bound holds the arrays of an answer of tens of millions of cells (ten
// million rows of three columns take 270 MB): under a smaller one, such a
// query mapped a third of its arrays afresh every time.
inline constexpr size_t kScratchKeptBytes = size_t{512} << 20;
inline constexpr size_t kScratchKept = 16;

// Memory for `bytes` bytes, aligned for any plain value: a kept block of the
// class of `bytes`, else a fresh one. Throws std::bad_alloc when there is no
// memory.
void* scratch_allocate(size_t bytes);
// Frees memory from scratch_allocate; `bytes` is the size it was asked for.
void scratch_free(void* block, size_t bytes) noexcept;

// Gives the kept blocks of every thread back to the system (`all`), or only
// the calling thread's; returns the bytes given back.
size_t release_kept_scratch(bool all) noexcept;
// The bytes the calling thread keeps.
size_t kept_scratch_bytes() noexcept;

}  // namespace vv
