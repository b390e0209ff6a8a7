#pragma once
// RangeSplitSortMulti<K>: a value index made of tries. For every distinct
// key it keeps the set of row ids that hold it, and it lists the keys in
// order. Nothing in the engine holds one: columns keep their value index as
// sorted runs of (key, row id) pairs (table/storage/column.h). It stays
// built, tested (tests/cpp/range_split_sort_multi_test.cpp) and measured
// (bench/index_bench.cpp).
//
// Keys: int64_t (signed order), uint64_t (unsigned order; a Float64 keyed by
// its raw bit pattern thus orders +0.0 .. +inf, positive NaNs, -0.0 .. -inf,
// negative NaNs), uint32_t (text dictionary ids, in id order). Keys and row
// ids are only ever added.
//
// Two parts, each behind its own mutex: the ordered key set (a key-only
// RangeSplitSort; its size is the number of distinct keys) and the row sets
// (a RangeSplitSort from key to the key's RangeSplitSortAtom, held in the
// entry itself, for point lookups). A trie map rather than a hash map: its
// entries cost their 24 bytes plus a few bytes of nodes, where an open
// addressing table costs its slots over a load factor that may be below one
// half. Both parts change together under both locks, key set first, then
// row sets; ordered reads take both in the same order and walk the two tries
// side by side. Point lookups take only the row-set lock, the key count only
// the key-set lock. A lock poisoned by an internal stop stops every later
// call that takes it.
//
// Invariant: the key set and the row sets hold the same keys, and a row set
// is never empty. A row id may appear under one key only; the caller
// guarantees that before it inserts.

#include <cstdint>
#include <utility>
#include <vector>

#include "table/index/range_split_sort.h"
#include "table/index/range_split_sort_atom.h"
#include "table/utils/sync.h"

namespace vv {

template <class K>
class RangeSplitSortMulti {
 public:
  using KeySet = RangeSplitSort<K>;
  // The sets are owned by the index and live in the entries as plain words.
  using RowSets = RangeSplitSort<K, RangeSplitSortAtom::Raw>;
  // The copied listing of iter(): each key with its ascending row ids.
  using Pairs = std::vector<std::pair<K, std::vector<uint64_t>>>;

  RangeSplitSortMulti() = default;
  RangeSplitSortMulti(const RangeSplitSortMulti&) = delete;
  RangeSplitSortMulti& operator=(const RangeSplitSortMulti&) = delete;
  ~RangeSplitSortMulti();

  // Records that the row holds the key (a repeated pair changes nothing).
  void insert(K key, uint64_t row_id);
  // Records many (key, row id) pairs at once, in any order: sorted, grouped by
  // key and merged into the sets in one pass. The result is the same as
  // inserting the pairs one by one.
  void insert_many(std::vector<std::pair<K, uint64_t>> pairs);

  // The row ids of the key, ascending; empty when the key is absent.
  std::vector<uint64_t> get_all(K key) const;
  // The same as a set (a copy, no listing in between).
  RangeSplitSortAtom get_set(K key) const;
  // The number of distinct keys.
  uint64_t key_count() const;

  // Every key with its row ids, in key order, copied up front under both
  // locks.
  Pairs iter() const;

  // Calls f(key, row set) for the keys from `lower` to `upper` (both
  // included, key order) in ascending order, stopping early when f returns
  // false. Nothing is copied; both locks are held throughout, so f must not
  // call back into this index, and the set it sees lives only for the call.
  template <class F>
  void walk(K lower, K upper, F&& f) const;
  // The same in descending order, from `upper` down to `lower`.
  template <class F>
  void walk_desc(K lower, K upper, F&& f) const;

  // Bytes both parts took from the system, the sets' own included.
  size_t allocated_bytes() const;

 private:
  // A set read in place: the entry's words seen as a RangeSplitSortAtom,
  // which is never freed through this view.
  class Borrowed {
   public:
    explicit Borrowed(const RangeSplitSortAtom::Raw& raw) : set_(RangeSplitSortAtom::adopt(raw)) {}
    ~Borrowed() { (void)std::move(set_).release_raw(); }
    const RangeSplitSortAtom& operator*() const { return set_; }

   private:
    RangeSplitSortAtom set_;
  };
  // A set changed in place: its words go back into the entry when the loan
  // ends, however it ends.
  class Loan {
   public:
    explicit Loan(RangeSplitSortAtom::Raw& raw) : raw_(raw), set_(RangeSplitSortAtom::adopt(raw)) {}
    ~Loan() { raw_ = std::move(set_).release_raw(); }
    RangeSplitSortAtom* operator->() { return &set_; }

   private:
    RangeSplitSortAtom::Raw& raw_;
    RangeSplitSortAtom set_;
  };

  // Walks the key set and the row sets side by side from their starting
  // positions; f(key, set) returns false to stop.
  template <class KeyWalk, class SetWalk, class F>
  static void walk_together(KeyWalk keys, SetWalk sets, F&& f);

  mutable Mutex<KeySet> key_set_;
  mutable Mutex<RowSets> row_sets_;
};

template <class K>
template <class KeyWalk, class SetWalk, class F>
void RangeSplitSortMulti<K>::walk_together(KeyWalk keys, SetWalk sets, F&& f) {
  while (const K* key = keys.next()) {
    const auto* entry = sets.next();
    if (!entry || entry->key != *key) internal_stop("value index: key set and row sets disagree");
    if (!f(*key, entry->value)) return;
  }
}

template <class K>
template <class F>
void RangeSplitSortMulti<K>::walk(K lower, K upper, F&& f) const {
  auto keys = key_set_.lock();
  auto sets = row_sets_.lock();
  if (digit_key(lower) > digit_key(upper)) return;
  walk_together(keys->iter_from(lower), sets->iter_from(lower), [&](K key, const RangeSplitSortAtom::Raw& raw) {
    if (digit_key(key) > digit_key(upper)) return false;
    const Borrowed set(raw);
    return static_cast<bool>(f(key, *set));
  });
}

template <class K>
template <class F>
void RangeSplitSortMulti<K>::walk_desc(K lower, K upper, F&& f) const {
  auto keys = key_set_.lock();
  auto sets = row_sets_.lock();
  if (digit_key(lower) > digit_key(upper)) return;
  walk_together(keys->reverse_iter_from(upper), sets->reverse_iter_from(upper),
                [&](K key, const RangeSplitSortAtom::Raw& raw) {
                  if (digit_key(key) < digit_key(lower)) return false;
                  const Borrowed set(raw);
                  return static_cast<bool>(f(key, *set));
                });
}

extern template class RangeSplitSort<int64_t, RangeSplitSortAtom::Raw>;
extern template class RangeSplitSort<uint64_t, RangeSplitSortAtom::Raw>;
extern template class RangeSplitSort<uint32_t, RangeSplitSortAtom::Raw>;
extern template class RangeSplitSortMulti<int64_t>;
extern template class RangeSplitSortMulti<uint64_t>;
extern template class RangeSplitSortMulti<uint32_t>;

}  // namespace vv
