#include "table/index/range_split_sort_atom.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "table/utils/internal_stop.h"
#include "table/utils/radix_sort.h"

namespace vv {

namespace {

void check_strictly_ascending(std::span<const uint64_t> ids) {
  for (size_t i = 1; i < ids.size(); ++i)
    if (ids[i - 1] >= ids[i]) internal_stop("row-id set bulk build: ids not strictly ascending");
}

// Below this ratio of sizes an intersection or difference looks the smaller
// operand's ids up in the larger one instead of walking both.
constexpr uint64_t kProbeRatio = 32;

}  // namespace

RangeSplitSortAtom::Array* RangeSplitSortAtom::new_array(uint32_t capacity) {
  void* memory = std::malloc(sizeof(Array) + capacity * sizeof(uint64_t));
  if (!memory) throw std::bad_alloc();
  Array* array = static_cast<Array*>(memory);
  array->size = 0;
  array->capacity = capacity;
  return array;
}

void RangeSplitSortAtom::release() noexcept {
  if (is_inline()) return;
  if (is_array())
    std::free(array());
  else
    delete trie();
  words_[0] = kTrieTag;
  words_[1] = 0;
}

RangeSplitSortAtom::~RangeSplitSortAtom() { release(); }

RangeSplitSortAtom::RangeSplitSortAtom(RangeSplitSortAtom&& other) noexcept
    : words_{std::exchange(other.words_[0], kTrieTag), std::exchange(other.words_[1], 0)} {}

RangeSplitSortAtom& RangeSplitSortAtom::operator=(RangeSplitSortAtom&& other) noexcept {
  if (this != &other) {
    release();
    words_[0] = std::exchange(other.words_[0], kTrieTag);
    words_[1] = std::exchange(other.words_[1], 0);
  }
  return *this;
}

RangeSplitSortAtom::Raw RangeSplitSortAtom::release_raw() && noexcept {
  return Raw{{std::exchange(words_[0], kTrieTag), std::exchange(words_[1], 0)}};
}

RangeSplitSortAtom RangeSplitSortAtom::adopt(Raw raw) noexcept {
  RangeSplitSortAtom set;
  set.words_[0] = raw.words[0];
  set.words_[1] = raw.words[1];
  return set;
}

RangeSplitSortAtom::RangeSplitSortAtom(const RangeSplitSortAtom& other) {
  if (other.is_inline()) {
    words_[0] = other.words_[0];
    words_[1] = other.words_[1];
  } else if (other.is_array()) {
    const Array* from = other.array();
    Array* copy = new_array(from->size);
    copy->size = from->size;
    std::memcpy(copy->ids(), from->ids(), from->size * sizeof(uint64_t));
    words_[0] = reinterpret_cast<uint64_t>(copy);
  } else if (const Trie* from = other.trie()) {
    words_[0] = reinterpret_cast<uint64_t>(new Trie(from->clone())) | kTrieTag;
  }
}

RangeSplitSortAtom& RangeSplitSortAtom::operator=(const RangeSplitSortAtom& other) {
  if (this != &other) *this = RangeSplitSortAtom(other);
  return *this;
}

std::span<const uint64_t> RangeSplitSortAtom::flat_ids() const {
  if (words_[0] < words_[1]) return {words_, 2};
  if (words_[0] == words_[1]) return {words_, 1};
  if (is_array()) return {array()->ids(), array()->size};
  return {};
}

RangeSplitSortAtom RangeSplitSortAtom::build_sorted(std::span<const uint64_t> ids) {
  RangeSplitSortAtom set;
  if (ids.size() == 1) {
    set.words_[0] = set.words_[1] = ids[0];
  } else if (ids.size() == 2) {
    set.words_[0] = ids[0];
    set.words_[1] = ids[1];
  } else if (ids.size() > 2 && ids.size() <= kArrayIds) {
    Array* array = new_array(static_cast<uint32_t>(ids.size()));
    array->size = static_cast<uint32_t>(ids.size());
    std::memcpy(array->ids(), ids.data(), ids.size() * sizeof(uint64_t));
    set.words_[0] = reinterpret_cast<uint64_t>(array);
  } else if (ids.size() > kArrayIds) {
    set.words_[0] = reinterpret_cast<uint64_t>(new Trie(Trie::from_sorted(ids))) | kTrieTag;
  }
  return set;
}

RangeSplitSortAtom RangeSplitSortAtom::from_sorted(std::span<const uint64_t> ids) {
  check_strictly_ascending(ids);
  return build_sorted(ids);
}

std::optional<RangeSplitSortAtom> RangeSplitSortAtom::from_sorted(std::span<const uint64_t> ids, WorkPoll poll) {
  // Ids the set takes between two polls.
  const size_t stretch = poll_rhythm(size_t{1} << 18);
  check_strictly_ascending(ids);
  RangeSplitSortAtom set = build_sorted(ids.first(std::min(stretch, ids.size())));
  for (size_t begin = stretch; begin < ids.size(); begin += stretch) {
    if (poll && !poll()) return std::nullopt;
    set.insert_sorted(ids.subspan(begin, std::min(stretch, ids.size() - begin)));
  }
  return set;
}

RangeSplitSortAtom RangeSplitSortAtom::from_u64_vec(std::vector<uint64_t>& ids) {
  if (ids.size() > 1) {
    radix_sort_by(ids, [](uint64_t id) { return id; });
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  }
  return build_sorted(ids);
}

RangeSplitSortAtom RangeSplitSortAtom::from_vec(std::vector<uint64_t> ids) { return from_u64_vec(ids); }

bool RangeSplitSortAtom::insert_u64(uint64_t id) {
  if (words_[0] == words_[1]) {
    if (id == words_[0]) return false;
    words_[0] = std::min(words_[0], id);
    words_[1] = std::max(words_[1], id);
    return true;
  }
  if (words_[0] < words_[1]) {
    if (id == words_[0] || id == words_[1]) return false;
    const uint64_t three[3] = {std::min(words_[0], id), std::clamp(id, words_[0], words_[1]), std::max(words_[1], id)};
    *this = build_sorted(three);
    return true;
  }
  if (is_array()) {
    Array* array = this->array();
    uint64_t* ids = array->ids();
    uint64_t* at = std::lower_bound(ids, ids + array->size, id);
    if (at != ids + array->size && *at == id) return false;
    if (array->size == kArrayIds) {
      std::vector<uint64_t> all(ids, at);
      all.reserve(kArrayIds + 1);
      all.push_back(id);
      all.insert(all.end(), at, ids + array->size);
      *this = build_sorted(all);
      return true;
    }
    if (array->size == array->capacity) {
      const uint32_t grown = std::min<uint32_t>(array->capacity + array->capacity / 2 + 1, kArrayIds);
      Array* bigger = new_array(grown);
      bigger->size = array->size;
      std::memcpy(bigger->ids(), ids, array->size * sizeof(uint64_t));
      at = bigger->ids() + (at - ids);
      std::free(array);
      array = bigger;
      ids = array->ids();
      words_[0] = reinterpret_cast<uint64_t>(array);
    }
    std::memmove(at + 1, at, (ids + array->size - at) * sizeof(uint64_t));
    *at = id;
    ++array->size;
    return true;
  }
  if (Trie* t = trie()) return t->insert_result(id) == InsertStatus::Inserted;
  words_[0] = words_[1] = id;
  return true;
}

uint64_t RangeSplitSortAtom::insert_sorted(std::span<const uint64_t> ids) {
  check_strictly_ascending(ids);
  if (ids.empty()) return 0;
  if (!is_inline() && !is_array() && trie()) return trie()->insert_sorted(ids);
  const std::span<const uint64_t> present = flat_ids();
  std::vector<uint64_t> all;
  all.reserve(present.size() + ids.size());
  std::set_union(present.begin(), present.end(), ids.begin(), ids.end(), std::back_inserter(all));
  const uint64_t added = all.size() - present.size();
  *this = build_sorted(all);
  return added;
}

bool RangeSplitSortAtom::contains(uint64_t id) const {
  if (is_inline() || is_array()) {
    const std::span<const uint64_t> ids = flat_ids();
    return std::binary_search(ids.begin(), ids.end(), id);
  }
  const Trie* t = trie();
  return t && t->contains(id);
}

uint64_t RangeSplitSortAtom::size() const {
  if (is_inline() || is_array()) return flat_ids().size();
  const Trie* t = trie();
  return t ? t->size() : 0;
}

std::vector<uint64_t> RangeSplitSortAtom::to_vec() const {
  std::vector<uint64_t> ids;
  ids.reserve(size());
  for_each([&](uint64_t id) { ids.push_back(id); });
  return ids;
}

range_split_sort_atom::Iter RangeSplitSortAtom::iter() const { return range_split_sort_atom::Iter(*this); }

size_t RangeSplitSortAtom::allocated_bytes() const {
  if (is_inline()) return 0;
  if (is_array()) return sizeof(Array) + array()->capacity * sizeof(uint64_t);
  const Trie* t = trie();
  return t ? sizeof(Trie) + t->allocated_bytes() : 0;
}

RangeSplitSortAtom RangeSplitSortAtom::union_set(const RangeSplitSortAtom& a, const RangeSplitSortAtom& b) {
  if (b.empty()) return a;
  if (a.empty()) return b;
  std::vector<uint64_t> out;
  out.reserve(a.size() + b.size());
  range_split_sort_atom::Iter left = a.iter();
  range_split_sort_atom::Iter right = b.iter();
  std::optional<uint64_t> x = left.next();
  std::optional<uint64_t> y = right.next();
  while (x && y) {
    if (*x < *y) {
      out.push_back(*x);
      x = left.next();
    } else if (*y < *x) {
      out.push_back(*y);
      y = right.next();
    } else {
      out.push_back(*x);
      x = left.next();
      y = right.next();
    }
  }
  for (; x; x = left.next()) out.push_back(*x);
  for (; y; y = right.next()) out.push_back(*y);
  return build_sorted(out);
}

RangeSplitSortAtom RangeSplitSortAtom::intersect(const RangeSplitSortAtom& a, const RangeSplitSortAtom& b) {
  const uint64_t a_size = a.size();
  const uint64_t b_size = b.size();
  if (a_size == 0 || b_size == 0) return {};
  std::vector<uint64_t> out;
  out.reserve(std::min(a_size, b_size));
  if (a_size * kProbeRatio < b_size || b_size * kProbeRatio < a_size) {
    const RangeSplitSortAtom& small = a_size < b_size ? a : b;
    const RangeSplitSortAtom& large = a_size < b_size ? b : a;
    small.for_each([&](uint64_t id) {
      if (large.contains(id)) out.push_back(id);
    });
    return build_sorted(out);
  }
  range_split_sort_atom::Iter left = a.iter();
  range_split_sort_atom::Iter right = b.iter();
  std::optional<uint64_t> x = left.next();
  std::optional<uint64_t> y = right.next();
  while (x && y) {
    if (*x < *y) {
      x = left.next();
    } else if (*y < *x) {
      y = right.next();
    } else {
      out.push_back(*x);
      x = left.next();
      y = right.next();
    }
  }
  return build_sorted(out);
}

RangeSplitSortAtom RangeSplitSortAtom::difference(const RangeSplitSortAtom& a, const RangeSplitSortAtom& b) {
  const uint64_t a_size = a.size();
  const uint64_t b_size = b.size();
  if (a_size == 0) return {};
  if (b_size == 0) return a;
  std::vector<uint64_t> out;
  out.reserve(a_size);
  if (a_size * kProbeRatio < b_size) {
    a.for_each([&](uint64_t id) {
      if (!b.contains(id)) out.push_back(id);
    });
    return build_sorted(out);
  }
  range_split_sort_atom::Iter left = a.iter();
  range_split_sort_atom::Iter right = b.iter();
  std::optional<uint64_t> x = left.next();
  std::optional<uint64_t> y = right.next();
  while (x) {
    if (!y || *x < *y) {
      out.push_back(*x);
      x = left.next();
    } else if (*y < *x) {
      y = right.next();
    } else {
      x = left.next();
    }
  }
  return build_sorted(out);
}

namespace range_split_sort_atom {

Iter::Iter(const RangeSplitSortAtom& set) {
  if (set.is_inline() || set.is_array()) {
    const std::span<const uint64_t> ids = set.flat_ids();
    flat_ = ids.data();
    flat_end_ = ids.data() + ids.size();
  } else if (const RangeSplitSortAtom::Trie* trie = set.trie()) {
    in_trie_ = true;
    trie_walk_ = trie->iter();
  }
}

}  // namespace range_split_sort_atom

}  // namespace vv
