#pragma once
// RangeSplitSortAtom: the row-id set, an ascending set of distinct unsigned
// 64-bit ids. Every operation whose name ends in `_rss` takes or returns one.
// It offers bulk building, one-id insertion, ascending walks, conversion to a
// list, and union, intersection and difference, each producing a new set and
// leaving its operands unchanged.
//
// The object is 16 bytes and holds one of three forms, chosen by size:
//   - up to two ids inside the object itself, with no allocation;
//   - up to kArrayIds ids as one sorted array on the heap;
//   - more as a radix trie over the ids (RangeSplitSort<uint64_t>) with its
//     own arena.
// The form never shows in results: every operation behaves the same in all.
//
// A set is a plain value (copying copies the ids) with no lock of its own;
// whoever holds it serialises access. Walks must not outlive the set or
// cross an insertion into it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "table/index/range_split_sort.h"
#include "table/utils/work_limits.h"

namespace vv {

namespace range_split_sort_atom {
class Iter;
}

class RangeSplitSortAtom {
 public:
  static constexpr uint64_t kArrayIds = 256;
  using Trie = RangeSplitSort<uint64_t>;

  RangeSplitSortAtom() noexcept = default;
  RangeSplitSortAtom(const RangeSplitSortAtom& other);
  RangeSplitSortAtom& operator=(const RangeSplitSortAtom& other);
  RangeSplitSortAtom(RangeSplitSortAtom&& other) noexcept;
  RangeSplitSortAtom& operator=(RangeSplitSortAtom&& other) noexcept;
  ~RangeSplitSortAtom();

  // The set of the listed ids, in any order, repeats allowed; the list is
  // taken over and freed.
  static RangeSplitSortAtom from_vec(std::vector<uint64_t> ids);
  // The same, but the caller's list is sorted ascending and cleared of
  // repeats in place, and stays so.
  static RangeSplitSortAtom from_u64_vec(std::vector<uint64_t>& ids);
  // The set of ids that are already strictly ascending (checked: a violation
  // stops the call): one pass, no sorting. The bulk path of every producer
  // that has its ids in order.
  static RangeSplitSortAtom from_sorted(std::span<const uint64_t> ids);
  // The same, built a stretch of ids at a time, asking `poll` between two
  // stretches: none when it said stop.
  static std::optional<RangeSplitSortAtom> from_sorted(std::span<const uint64_t> ids, WorkPoll poll);

  // Adds one id; true when it was not in the set yet.
  bool insert_u64(uint64_t id);
  // Adds strictly ascending ids (checked); returns how many were new.
  uint64_t insert_sorted(std::span<const uint64_t> ids);

  bool contains(uint64_t id) const;
  uint64_t size() const;
  bool empty() const { return size() == 0; }

  // The ids, ascending.
  std::vector<uint64_t> to_vec() const;
  range_split_sort_atom::Iter iter() const;
  // Calls f(id) for every id in ascending order.
  template <class F>
  void for_each(F&& f) const;

  // Ids in a or in b.
  static RangeSplitSortAtom union_set(const RangeSplitSortAtom& a, const RangeSplitSortAtom& b);
  // Ids in both a and b.
  static RangeSplitSortAtom intersect(const RangeSplitSortAtom& a, const RangeSplitSortAtom& b);
  // Ids of a that are not in b.
  static RangeSplitSortAtom difference(const RangeSplitSortAtom& a, const RangeSplitSortAtom& b);

  // Bytes this set took from the system beyond the object itself.
  size_t allocated_bytes() const;

  // A set as two plain words, for containers that keep sets inside their own
  // entries (the value index keeps them in its trie). release_raw gives up
  // ownership to the words; adopt takes it back. Every Raw released must be
  // adopted exactly once, or its memory leaks.
  struct Raw {
    uint64_t words[2];
  };
  Raw release_raw() && noexcept;
  static RangeSplitSortAtom adopt(Raw raw) noexcept;

 private:
  friend class range_split_sort_atom::Iter;

  // The heap array form: size, capacity, then the ids ascending.
  struct Array {
    uint32_t size;
    uint32_t capacity;
    uint64_t* ids() { return reinterpret_cast<uint64_t*>(this + 1); }
    const uint64_t* ids() const { return reinterpret_cast<const uint64_t*>(this + 1); }
  };

  // The two words encode the form:
  //   words_[0] <  words_[1] : the two ids words_[0], words_[1];
  //   words_[0] == words_[1] : the one id words_[0];
  //   words_[0] >  words_[1] == 0 : a heap form: with bit 0 clear, words_[0]
  //     is the Array*; with bit 0 set, words_[0] minus 1 is the Trie*
  //     (null: the empty set).
  static constexpr uint64_t kTrieTag = 1;
  uint64_t words_[2] = {kTrieTag, 0};

  bool is_inline() const { return words_[0] <= words_[1]; }
  bool is_array() const { return words_[0] > words_[1] && !(words_[0] & kTrieTag); }
  Array* array() const { return reinterpret_cast<Array*>(words_[0]); }
  Trie* trie() const { return reinterpret_cast<Trie*>(words_[0] & ~kTrieTag); }
  // The ids as a contiguous ascending range, for the inline and array forms.
  std::span<const uint64_t> flat_ids() const;

  void release() noexcept;
  static RangeSplitSortAtom build_sorted(std::span<const uint64_t> ids);
  static Array* new_array(uint32_t capacity);
};

namespace range_split_sort_atom {

// The ascending walk over a set's ids.
class Iter {
 public:
  explicit Iter(const RangeSplitSortAtom& set);
  std::optional<uint64_t> next() {
    if (!in_trie_) {
      if (flat_ == flat_end_) return std::nullopt;
      return *flat_++;
    }
    const auto* entry = trie_walk_.next();
    if (!entry) return std::nullopt;
    return *entry;
  }

 private:
  const uint64_t* flat_ = nullptr;
  const uint64_t* flat_end_ = nullptr;
  bool in_trie_ = false;
  RangeSplitSortAtom::Trie::Iter trie_walk_;
};

}  // namespace range_split_sort_atom

template <class F>
void RangeSplitSortAtom::for_each(F&& f) const {
  if (is_inline() || is_array()) {
    for (uint64_t id : flat_ids()) f(id);
  } else if (const Trie* t = trie()) {
    t->for_each([&](uint64_t id) { f(id); });
  }
}

}  // namespace vv
