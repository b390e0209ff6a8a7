#include "table/index/range_split_sort_multi.h"

#include <algorithm>
#include <cstddef>
#include <span>

#include "table/utils/radix_sort.h"

namespace vv {

template <class K>
RangeSplitSortMulti<K>::~RangeSplitSortMulti() {
  // A poisoned lock leaves its sets to leak rather than stop in a destructor.
  auto sets = row_sets_.lock_checked();
  if (!sets) return;
  (*sets)->for_each([](const typename RowSets::Entry& entry) { RangeSplitSortAtom::adopt(entry.value); });
}

template <class K>
void RangeSplitSortMulti<K>::insert(K key, uint64_t row_id) {
  auto keys = key_set_.lock();
  auto sets = row_sets_.lock();
  if (auto* entry = sets->find(key)) {
    Loan(entry->value)->insert_u64(row_id);
    return;
  }
  keys->insert_result(key);
  const uint64_t one[1] = {row_id};
  sets->insert_result(key, RangeSplitSortAtom::from_sorted(one).release_raw());
}

template <class K>
void RangeSplitSortMulti<K>::insert_many(std::vector<std::pair<K, uint64_t>> pairs) {
  // By key, then row id: a stable sort by key, then the rows of each key put
  // in order where they are not. Pairs listed in row-id order (as a bulk
  // load lists them) keep that order within each key through the sort by
  // key; pairs gathered one by one come in any order, but mostly one row
  // per key.
  auto by_row = [](const auto& a, const auto& b) { return a.second < b.second; };
  const bool rows_in_order = std::is_sorted(pairs.begin(), pairs.end(), by_row);
  radix_sort_by(pairs, [](const auto& pair) { return digit_key(pair.first); });
  if (!rows_in_order) {
    std::vector<std::pair<K, uint64_t>> group;
    for (size_t begin = 0, end; begin < pairs.size(); begin = end) {
      for (end = begin + 1; end < pairs.size() && pairs[end].first == pairs[begin].first; ++end) {
      }
      const auto first = pairs.begin() + static_cast<ptrdiff_t>(begin);
      const auto last = pairs.begin() + static_cast<ptrdiff_t>(end);
      if (end - begin < 256) {
        std::sort(first, last, by_row);
      } else {
        group.assign(first, last);
        radix_sort_by(group, [](const auto& pair) { return pair.second; });
        std::copy(group.begin(), group.end(), first);
      }
    }
  }
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());

  size_t distinct = 0;
  for (size_t i = 0; i < pairs.size(); ++i) distinct += i == 0 || pairs[i].first != pairs[i - 1].first;
  std::vector<K> new_keys;
  std::vector<typename RowSets::Entry> new_sets;
  std::vector<uint64_t> ids;
  auto keys = key_set_.lock();
  auto sets = row_sets_.lock();
  // Into an empty index every key is new (the usual bulk build).
  const bool empty = sets->empty();
  if (empty) {
    new_keys.reserve(distinct);
    new_sets.reserve(distinct);
  }
  for (size_t begin = 0, end; begin < pairs.size(); begin = end) {
    const K key = pairs[begin].first;
    for (end = begin + 1; end < pairs.size() && pairs[end].first == key; ++end) {
    }
    // A key of one row (the most common) needs no list of its own.
    std::span<const uint64_t> rows(&pairs[begin].second, 1);
    if (end - begin > 1) {
      ids.clear();
      for (size_t i = begin; i < end; ++i) ids.push_back(pairs[i].second);
      rows = ids;
    }
    if (auto* entry = empty ? nullptr : sets->find(key)) {
      Loan(entry->value)->insert_sorted(rows);
    } else {
      new_keys.push_back(key);
      new_sets.push_back({key, RangeSplitSortAtom::from_sorted(rows).release_raw()});
    }
  }
  pairs = {};
  keys->insert_sorted(new_keys);
  sets->insert_sorted(new_sets);
}

template <class K>
std::vector<uint64_t> RangeSplitSortMulti<K>::get_all(K key) const {
  auto sets = row_sets_.lock();
  const auto* entry = std::as_const(*sets).find(key);
  return entry ? (*Borrowed(entry->value)).to_vec() : std::vector<uint64_t>{};
}

template <class K>
RangeSplitSortAtom RangeSplitSortMulti<K>::get_set(K key) const {
  auto sets = row_sets_.lock();
  const auto* entry = std::as_const(*sets).find(key);
  return entry ? RangeSplitSortAtom(*Borrowed(entry->value)) : RangeSplitSortAtom{};
}

template <class K>
uint64_t RangeSplitSortMulti<K>::key_count() const {
  return key_set_.lock()->size();
}

template <class K>
typename RangeSplitSortMulti<K>::Pairs RangeSplitSortMulti<K>::iter() const {
  auto keys = key_set_.lock();
  auto sets = row_sets_.lock();
  Pairs pairs;
  pairs.reserve(keys->size());
  walk_together(keys->iter(), sets->iter(), [&](K key, const RangeSplitSortAtom::Raw& raw) {
    pairs.emplace_back(key, (*Borrowed(raw)).to_vec());
    return true;
  });
  return pairs;
}

template <class K>
size_t RangeSplitSortMulti<K>::allocated_bytes() const {
  auto keys = key_set_.lock();
  auto sets = row_sets_.lock();
  size_t bytes = keys->allocated_bytes() + sets->allocated_bytes();
  sets->for_each([&](const typename RowSets::Entry& entry) { bytes += (*Borrowed(entry.value)).allocated_bytes(); });
  return bytes;
}

template class RangeSplitSort<int64_t, RangeSplitSortAtom::Raw>;
template class RangeSplitSort<uint64_t, RangeSplitSortAtom::Raw>;
template class RangeSplitSort<uint32_t, RangeSplitSortAtom::Raw>;
template class RangeSplitSortMulti<int64_t>;
template class RangeSplitSortMulti<uint64_t>;
template class RangeSplitSortMulti<uint32_t>;

}  // namespace vv
