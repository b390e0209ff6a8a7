#include "table/index/node_arena.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <utility>

namespace vv {

struct NodeArena::Chunk {
  Chunk* next;
  size_t words;
  uint64_t* data() { return reinterpret_cast<uint64_t*>(this + 1); }
};

namespace {

// A new chunk holds a quarter of what the arena already holds, so that the
// unused tail of the last chunk stays a small part of the whole; within
// bounds: small enough first chunks for the many small indexes of result
// tables, and a largest chunk beyond which the count of chunks hardly matters.
constexpr size_t kSmallestChunkWords = 32;
constexpr size_t kLargestChunkWords = size_t{1} << 15;

}  // namespace

NodeArena::NodeArena(NodeArena&& other) noexcept
    : chunks_(std::exchange(other.chunks_, nullptr)),
      cursor_(std::exchange(other.cursor_, nullptr)),
      left_(std::exchange(other.left_, 0)),
      reserved_words_(std::exchange(other.reserved_words_, 0)),
      carved_words_(std::exchange(other.carved_words_, 0)),
      free_words_(std::exchange(other.free_words_, 0)),
      free_heads_(std::move(other.free_heads_)) {}

NodeArena& NodeArena::operator=(NodeArena&& other) noexcept {
  NodeArena taken(std::move(other));
  std::swap(chunks_, taken.chunks_);
  std::swap(cursor_, taken.cursor_);
  std::swap(left_, taken.left_);
  std::swap(reserved_words_, taken.reserved_words_);
  std::swap(carved_words_, taken.carved_words_);
  std::swap(free_words_, taken.free_words_);
  std::swap(free_heads_, taken.free_heads_);
  return *this;
}

NodeArena::~NodeArena() {
  while (chunks_) std::free(std::exchange(chunks_, chunks_->next));
}

void NodeArena::add_chunk(size_t words) {
  void* memory = std::malloc(sizeof(Chunk) + words * sizeof(uint64_t));
  if (!memory) throw std::bad_alloc();
  Chunk* chunk = static_cast<Chunk*>(memory);
  chunk->next = chunks_;
  chunk->words = words;
  chunks_ = chunk;
  cursor_ = chunk->data();
  left_ = words;
  reserved_words_ += words;
}

uint64_t* NodeArena::allocate(size_t words, unsigned size_class) {
  if (free_heads_ && free_heads_[size_class]) {
    uint64_t* block = free_heads_[size_class];
    free_heads_[size_class] = reinterpret_cast<uint64_t*>(block[0]);
    free_words_ -= words;
    return block;
  }
  if (left_ < words)
    add_chunk(std::max(std::clamp(reserved_words_ / 4, kSmallestChunkWords, kLargestChunkWords), words));
  uint64_t* block = cursor_;
  cursor_ += words;
  left_ -= words;
  carved_words_ += words;
  return block;
}

void NodeArena::release(uint64_t* block, size_t words, unsigned size_class) {
  if (!free_heads_) free_heads_ = std::make_unique<uint64_t*[]>(kMaxSizeClass + 1);
  block[0] = reinterpret_cast<uint64_t>(free_heads_[size_class]);
  free_heads_[size_class] = block;
  free_words_ += words;
}

void NodeArena::reserve(size_t words) {
  if (left_ < words) add_chunk(words);
}

size_t NodeArena::reserved_bytes() const {
  size_t bytes = reserved_words_ * sizeof(uint64_t);
  for (const Chunk* chunk = chunks_; chunk; chunk = chunk->next) bytes += sizeof(Chunk);
  if (free_heads_) bytes += (kMaxSizeClass + 1) * sizeof(uint64_t*);
  return bytes;
}

}  // namespace vv
