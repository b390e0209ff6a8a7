#pragma once
// A stable sort of many items by an unsigned 64-bit key, for the bulk paths
// that order a million ids or index keys at a time (a comparison sort costs
// several times more there). Most-significant-digit first: a pass splits
// the items by the top digit of the bits in which their keys differ, and
// each part is sorted the same way on the bits below, until parts are a
// handful of items (sorted by insertion) or hold one key. The first split
// takes eleven bits, so that a million items fall into parts that fit the
// cache; the later ones take eight. Short lists go to a stable comparison
// sort. The result is exactly std::stable_sort's by key. A sort given a
// WorkPoll asks it about every kSortPollItems items moved, so that a sort of
// tens of millions of items can be stopped part way (its items then in no
// particular order, some perhaps moved from).

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "table/utils/work_limits.h"

namespace vv {

namespace radix_sort_detail {

inline constexpr size_t kShortList = 256;
inline constexpr size_t kInsertionList = 24;
// Items a pass goes through between two polls, about.
inline constexpr size_t kSortPollItems = size_t{1} << 18;

// A sort's poll, asked once kSortPollItems items have been handled since the
// last ask; once it says stop, every later ask says stop.
struct SortPoll {
  WorkPoll poll = nullptr;
  size_t since = 0;
  bool stopped = false;

  bool handled(size_t n) {
    if (poll == nullptr || stopped) return !stopped;
    since += n;
    if (since < kSortPollItems) return true;
    since = 0;
    stopped = !poll();
    return !stopped;
  }
};

// Calls f(i) for i in [0, n), telling the poll of every stretch handled:
// false when it said stop, f not called again.
template <class F>
bool each_polled(size_t n, SortPoll& poll, F&& f) {
  for (size_t from = 0; from < n; from += kSortPollItems) {
    const size_t to = std::min(n, from + kSortPollItems);
    for (size_t i = from; i < to; ++i) f(i);
    if (!poll.handled(to - from)) return false;
  }
  return true;
}

template <class T, class KeyOf>
void insertion_sort(T* items, size_t n, KeyOf& key_of) {
  for (size_t i = 1; i < n; ++i) {
    const uint64_t key = key_of(items[i]);
    size_t j = i;
    while (j > 0 && key_of(items[j - 1]) > key) --j;
    if (j == i) continue;
    T moving = std::move(items[i]);
    std::move_backward(items + j, items + i, items + i + 1);
    items[j] = std::move(moving);
  }
}

// Sorts items[0, n) stably by key, with scratch[0, n) to spare; the result
// ends in items, unless the poll says stop.
template <int kDigitBits, class T, class KeyOf>
void msd(T* items, T* scratch, size_t n, KeyOf& key_of, SortPoll& poll) {
  if (n < kInsertionList) {
    insertion_sort(items, n, key_of);
    poll.handled(n);
    return;
  }
  // Bits equal in every key order nothing; the top one that differs splits
  // the items into at least two parts.
  uint64_t any = 0;
  uint64_t every = ~uint64_t{0};
  if (!each_polled(n, poll, [&](size_t i) {
        const uint64_t key = key_of(items[i]);
        any |= key;
        every &= key;
      }))
    return;
  const uint64_t varying = any ^ every;
  if (varying == 0) return;
  const int high = 64 - std::countl_zero(varying);
  const int shift = std::max(high - kDigitBits, 0);
  constexpr size_t kBuckets = size_t{1} << kDigitBits;
  constexpr uint64_t kMask = kBuckets - 1;
  std::array<size_t, kBuckets + 1> begin{};
  if (!each_polled(n, poll, [&](size_t i) { ++begin[((key_of(items[i]) >> shift) & kMask) + 1]; })) return;
  for (size_t b = 0; b < kBuckets; ++b) begin[b + 1] += begin[b];
  {
    std::array<size_t, kBuckets> next;
    std::copy(begin.begin(), begin.end() - 1, next.begin());
    if (!each_polled(n, poll,
                     [&](size_t i) { scratch[next[(key_of(items[i]) >> shift) & kMask]++] = std::move(items[i]); }))
      return;
  }
  for (size_t b = 0; b < kBuckets; ++b) {
    const size_t count = begin[b + 1] - begin[b];
    if (count > 1) msd<8>(scratch + begin[b], items + begin[b], count, key_of, poll);
    if (poll.stopped) return;
  }
  std::move(scratch, scratch + n, items);
}

}  // namespace radix_sort_detail

// Sorts `items` by key_of(item) (a uint64_t), ascending and stably. T must be
// cheap to move (the passes move every item a few times). `scratch` lends
// the room the passes need: it grows to the items' count when shorter, and
// its contents are overwritten. A caller that sorts many lists in a row lends
// every sort the same scratch instead of having each take fresh memory.
// False when the poll stopped the sort, the items left in no order (some
// perhaps moved from).
template <class T, class A, class B, class KeyOf>
bool radix_sort_by(std::vector<T, A>& items, std::vector<T, B>& scratch, KeyOf key_of, WorkPoll poll = nullptr) {
  const size_t n = items.size();
  if (n < radix_sort_detail::kShortList) {
    std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) { return key_of(a) < key_of(b); });
    return true;
  }
  if (scratch.size() < n) {
    // Grown empty: the old contents need no copy.
    scratch = std::vector<T, B>();
    scratch.resize(n);
  }
  radix_sort_detail::SortPoll sort_poll{poll};
  radix_sort_detail::msd<11>(items.data(), scratch.data(), n, key_of, sort_poll);
  return !sort_poll.stopped;
}

// The same with scratch of its own.
template <class T, class A, class KeyOf>
bool radix_sort_by(std::vector<T, A>& items, KeyOf key_of, WorkPoll poll = nullptr) {
  std::vector<T, A> scratch;
  return radix_sort_by(items, scratch, key_of, poll);
}

}  // namespace vv
