#pragma once
// KeyFilter: a compact summary of a set of 64-bit keys that tells, for most
// keys the set lacks, that they are surely absent (about one in twenty-five
// of them reads "maybe held" at full load), and never says so of a key it
// holds. One 64-bit word per kKeysPerWord keys; a key sets three bits of one
// word chosen by a randomly keyed hash, so a query reads one cache line of
// an array small enough to stay in cache where the set itself does not.
// Keys are only added; a full filter is rebuilt larger by its owner from the
// set's keys.
//
// Not thread-safe: the owner guards a KeyFilter with its own lock.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vv {

class KeyFilter {
 public:
  static constexpr size_t kKeysPerWord = 8;

  // Whether it was never sized (it then summarises nothing).
  bool unused() const { return words_.empty(); }
  // Empties it, sized for `keys` keys before it is full.
  void reset(size_t keys);
  // Whether `more` keys fit beside those added since the reset.
  bool has_room(size_t more) const { return added_ + more <= capacity_; }
  // Enters a key (room permitting: a full filter only answers worse).
  void add(uint64_t key);
  // False when the key was surely never added.
  bool may_hold(uint64_t key) const;

  size_t allocated_bytes() const { return words_.capacity() * sizeof(uint64_t); }

 private:
  std::vector<uint64_t> words_;
  size_t added_ = 0;
  size_t capacity_ = 0;
};

}  // namespace vv
