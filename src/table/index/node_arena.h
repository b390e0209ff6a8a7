#pragma once
// NodeArena: the memory of one index. Blocks are carved out of chunks that the
// arena owns and are all freed together when the arena is dropped. A block
// given back with release() is kept on a free list of its size class and
// handed out again by the next allocation of that class, so a trie node that
// grows one child at a time does not leave its old copies behind.
//
// Not thread-safe: the index that owns the arena serialises access to it.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vv {

class NodeArena {
 public:
  // Size classes are 1..kMaxSizeClass; a class must always name blocks of
  // one and the same size within an arena.
  static constexpr unsigned kMaxSizeClass = 64;

  NodeArena() = default;
  NodeArena(NodeArena&& other) noexcept;
  NodeArena& operator=(NodeArena&& other) noexcept;
  NodeArena(const NodeArena&) = delete;
  NodeArena& operator=(const NodeArena&) = delete;
  ~NodeArena();

  // A block of `words` 8-byte words, 8-byte aligned, contents unspecified.
  uint64_t* allocate(size_t words, unsigned size_class);
  // Gives a block of `words` words back for reuse by allocations of the same
  // class.
  void release(uint64_t* block, size_t words, unsigned size_class);
  // Makes the next allocations totalling up to `words` come from one chunk of
  // exactly the room they need (a bulk build knows its size in advance).
  void reserve(size_t words);

  // Bytes taken from the system: chunks and the free-list table.
  size_t reserved_bytes() const;
  // Words taken from the system in chunks; words waiting on free lists;
  // words in blocks handed out and not given back.
  size_t reserved_words() const { return reserved_words_; }
  size_t free_words() const { return free_words_; }
  size_t live_words() const { return carved_words_ - free_words_; }

 private:
  struct Chunk;
  void add_chunk(size_t words);

  Chunk* chunks_ = nullptr;
  uint64_t* cursor_ = nullptr;
  size_t left_ = 0;
  size_t reserved_words_ = 0;
  size_t carved_words_ = 0;
  size_t free_words_ = 0;
  // Heads of the free lists, by size class; made on the first release.
  std::unique_ptr<uint64_t*[]> free_heads_;
};

}  // namespace vv
