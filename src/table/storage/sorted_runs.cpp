#include "table/storage/sorted_runs.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <new>
#include <string>

#include <sys/mman.h>

#include "table/utils/internal_stop.h"

namespace vv {

namespace {

constexpr size_t kHugeBytes = RunAllocator<KeyPair>::kHugeBytes;

size_t huge_rounded(size_t bytes) { return (bytes + kHugeBytes - 1) / kHugeBytes * kHugeBytes; }

}  // namespace

void* run_allocate(size_t bytes) {
  if (bytes < kHugeBytes) return ::operator new(bytes);
  // Map a huge page more than needed and keep the aligned middle.
  const size_t size = huge_rounded(bytes);
  void* mapped = mmap(nullptr, size + kHugeBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t start = reinterpret_cast<uintptr_t>(mapped);
  const uintptr_t aligned = (start + kHugeBytes - 1) / kHugeBytes * kHugeBytes;
  if (aligned > start) munmap(mapped, aligned - start);
  if (const uintptr_t after = start + size + kHugeBytes - (aligned + size); after > 0)
    munmap(reinterpret_cast<void*>(aligned + size), after);
  madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void SortedRuns::take_small_pages(Pairs& pairs) noexcept {
  const size_t bytes = pairs.capacity() * sizeof(KeyPair);
  if (bytes >= kHugeBytes) madvise(pairs.data(), huge_rounded(bytes), MADV_NOHUGEPAGE);
}

void SortedRuns::offer_huge_pages(Pairs& pairs) noexcept {
  const size_t bytes = pairs.capacity() * sizeof(KeyPair);
  if (bytes >= kHugeBytes) madvise(pairs.data(), huge_rounded(bytes), MADV_HUGEPAGE);
}

void run_free(void* array, size_t bytes) noexcept {
  if (bytes < kHugeBytes)
    ::operator delete(array);
  else
    munmap(array, huge_rounded(bytes));
}

[[gnu::always_inline]] inline void SortedRuns::Run::slice_of(uint64_t key, size_t& begin, size_t& end) const {
  begin = 0;
  end = pairs.size();
  if (starts.empty()) return;
  if (key <= low) {
    end = 0;
    return;
  }
  const uint64_t slice = (key - low) >> shift;
  if (slice >= starts.size() - 1) {
    begin = end;
    return;
  }
  begin = starts[slice];
  end = starts[slice + 1];
}

[[gnu::always_inline]] inline size_t SortedRuns::Run::guess(uint64_t key, size_t begin, size_t end) const {
  if (begin >= end) return begin;
  if (starts.empty()) {
    // A small run: the key's place between the first key and the last.
    const uint64_t first = pairs[begin].key;
    const uint64_t last = pairs[end - 1].key;
    if (key <= first) return begin;
    if (key > last) return end;
    const double share = static_cast<double>(key - first) / static_cast<double>(last - first);
    return begin + static_cast<size_t>(share * static_cast<double>(end - 1 - begin));
  }
  const uint64_t within = (key - low) & ((uint64_t{1} << shift) - 1);
  return begin + static_cast<size_t>((static_cast<unsigned __int128>(within) * (end - begin)) >> shift);
}

namespace {

// The first position in [begin, end) whose key is >= key, or end.
size_t binary_lower_bound(const KeyPair* data, size_t begin, size_t end, uint64_t key) {
  while (begin < end) {
    const size_t middle = begin + (end - begin) / 2;
    if (data[middle].key < key)
      begin = middle + 1;
    else
      end = middle;
  }
  return begin;
}

// The first position in (after, end] whose key is >= key (or end), for a
// pair at `after` below the key: doubling steps forward, then halving.
[[gnu::noinline]] size_t gallop_after(const KeyPair* data, uint64_t key, size_t after, size_t end) {
  size_t low_end = after + 1;
  size_t high = low_end;
  for (size_t step = 1; high < end && data[high].key < key; step *= 2) {
    low_end = high + 1;
    high = std::min(end, high + step);
  }
  return binary_lower_bound(data, low_end, high, key);
}

// The first position in [begin, at] whose key is >= key, for a pair at `at`
// (or the end) at or above the key: doubling steps back, then halving.
[[gnu::noinline]] size_t gallop_before(const KeyPair* data, uint64_t key, size_t begin, size_t at) {
  size_t high = at;
  size_t low_end = at;
  for (size_t step = 1; low_end > begin && data[low_end - 1].key >= key; step *= 2) {
    high = low_end - 1;
    low_end = low_end - begin > step ? low_end - step : begin;
  }
  return binary_lower_bound(data, low_end, high, key);
}

}  // namespace

[[gnu::always_inline]] inline size_t SortedRuns::Run::search(uint64_t key, size_t begin, size_t end, size_t from) const {
  // The guess is mostly off by no more than a pair or two: single steps
  // reach those without a mispredicted exit from a galloping loop, and a
  // lookup of a few instructions lets the next ones start while this one
  // waits for its line of pairs.
  constexpr int kSteps = 2;
  const KeyPair* data = pairs.data();
  size_t at = from;
  if (at < end && data[at].key < key) {
    for (int step = 0; step < kSteps; ++step)
      if (++at == end || data[at].key >= key) return at;
    return gallop_after(data, key, at, end);
  }
  for (int step = 0; step < kSteps; ++step) {
    if (at == begin || data[at - 1].key < key) return at;
    --at;
  }
  return gallop_before(data, key, begin, at);
}

size_t SortedRuns::Run::lower_bound(uint64_t key) const {
  size_t begin;
  size_t end;
  slice_of(key, begin, end);
  return search(key, begin, end, guess(key, begin, end));
}

void SortedRuns::Run::build_directory() {
  starts.clear();
  const size_t count = pairs.size();
  if (count < kDirectoryPairs) return;
  if (count > std::numeric_limits<uint32_t>::max())
    internal_stop("SortedRuns: a run of " + std::to_string(count) + " pairs");
  const size_t slices = std::bit_ceil(count) / kPairsPerSlice;
  low = pairs.front().key;
  const uint64_t span = pairs.back().key - low;
  shift = 0;
  while ((span >> shift) >= slices) ++shift;
  // The pairs ascend, so each slice's start is where the walk first meets a
  // key of that slice or a later one. (Counting per slice instead would
  // increment one counter some thirty times in a row, each increment
  // waiting on the last.)
  starts.resize(slices + 1);
  uint32_t* const at = starts.data();
  at[0] = 0;
  size_t filled = 0;  // starts[0..filled] are set
  for (size_t i = 0; i < count; ++i) {
    const size_t slice = static_cast<size_t>((pairs[i].key - low) >> shift);
    while (filled < slice) at[++filled] = static_cast<uint32_t>(i);
  }
  while (filled < slices) at[++filled] = static_cast<uint32_t>(count);
}

namespace {

// Merges two sorted arrays of distinct pairs into out.
void merge_into(const SortedRuns::Pairs& a, const SortedRuns::Pairs& b, KeyPair* out) {
  const KeyPair* x = a.data();
  const KeyPair* const x_end = x + a.size();
  const KeyPair* y = b.data();
  const KeyPair* const y_end = y + b.size();
  while (x != x_end && y != y_end) {
    const bool take_y = *y < *x;
    *out++ = take_y ? *y : *x;
    y += take_y;
    x += !take_y;
  }
  out = std::copy(x, x_end, out);
  std::copy(y, y_end, out);
}

// Merges b into a, whose array has room for both: from the back, so that no
// pair of a is overwritten before it is moved.
void merge_in_place(SortedRuns::Pairs& a, const SortedRuns::Pairs& b) {
  const size_t a_size = a.size();
  a.resize(a_size + b.size());
  KeyPair* const x_begin = a.data();
  const KeyPair* x = x_begin + a_size;
  const KeyPair* const y_begin = b.data();
  const KeyPair* y = y_begin + b.size();
  KeyPair* out = x_begin + a.size();
  while (x != x_begin && y != y_begin) {
    const bool take_x = *(y - 1) < *(x - 1);
    *--out = take_x ? *(x - 1) : *(y - 1);
    x -= take_x;
    y -= !take_x;
  }
  // What is left of a is already in place.
  std::copy_backward(y_begin, y, out);
}

// The merge of two runs, in the larger one's array when it has room. A
// merged array gets room for as many pairs again: the next merges into it
// then only write pages, instead of taking and clearing a new array.
SortedRuns::Pairs merged(SortedRuns::Pairs a, SortedRuns::Pairs b) {
  if (a.size() < b.size()) std::swap(a, b);
  const size_t total = a.size() + b.size();
  if (a.capacity() >= total) {
    merge_in_place(a, b);
    return a;
  }
  SortedRuns::Pairs out;
  out.reserve(2 * total);
  out.resize(total);
  merge_into(a, b, out.data());
  return out;
}

}  // namespace

SortedRuns::Run SortedRuns::run_of(Pairs pairs) {
  Run run;
  run.pairs = std::move(pairs);
  run.build_directory();
  return run;
}

void SortedRuns::push_run(Pairs pairs) {
  while (!runs_.empty() && runs_.back().pairs.size() <= kRatio * pairs.size()) {
    pairs = merged(std::move(runs_.back().pairs), std::move(pairs));
    runs_.pop_back();
  }
  runs_.push_back(run_of(std::move(pairs)));
}

namespace {

// The number of pairs of the sorted array below the pair: the pairs with a
// smaller key, found by halving without a branch on the keys (the tail takes
// random keys, whose comparisons a branch would mispredict half the time),
// then those of the same key with a smaller item.
size_t rank_in(const KeyPair* data, size_t size, const KeyPair& pair) {
  if (size == 0) return 0;
  const KeyPair* base = data;
  for (size_t left = size; left > 1;) {
    const size_t half = left / 2;
    base += half & -static_cast<size_t>(base[half - 1].key < pair.key);
    left -= half;
  }
  size_t rank = static_cast<size_t>(base - data) + (base->key < pair.key);
  while (rank < size && data[rank] < pair) ++rank;
  return rank;
}

}  // namespace

void SortedRuns::add(KeyPair pair) {
  // Ascending keys (a counter, a clock) append without a search.
  if (tail_.empty() || tail_.back() < pair)
    tail_.push_back(pair);
  else
    tail_.insert(tail_.begin() + static_cast<std::ptrdiff_t>(rank_in(tail_.data(), tail_.size(), pair)), pair);
  ++size_;
  if (tail_.size() < kTailPairs) return;
  push_run(std::move(tail_));
  tail_ = {};
  tail_.reserve(kTailPairs);
}

void SortedRuns::add_sorted(Pairs pairs) {
  if (pairs.empty()) return;
  size_ += pairs.size();
  push_run(std::move(pairs));
}

const KeyPair* SortedRuns::find(uint64_t key) const {
  // The largest run alone first: it holds most pairs, so most lookups of a
  // held key end there without touching the other runs.
  if (runs_.empty()) return find_from(key, 0);
  const Run& run = runs_.front();
  size_t begin;
  size_t end;
  run.slice_of(key, begin, end);
  const size_t at = run.search(key, begin, end, run.guess(key, begin, end));
  if (at < run.pairs.size() && run.pairs[at].key == key) return &run.pairs[at];
  return find_from(key, 1);
}

const KeyPair* SortedRuns::find_from(uint64_t key, size_t first) const {
  // Every run's guess first, then the pairs there, so that the memory reads
  // of the runs overlap instead of following one another.
  const size_t count = runs_.size();
  size_t begins[kMaxSources];
  size_t ends[kMaxSources];
  size_t guesses[kMaxSources];
  for (size_t r = first; r < count; ++r) {
    runs_[r].slice_of(key, begins[r], ends[r]);
    guesses[r] = runs_[r].guess(key, begins[r], ends[r]);
  }
  for (size_t r = first; r < count; ++r)
    if (guesses[r] < runs_[r].pairs.size()) __builtin_prefetch(runs_[r].pairs.data() + guesses[r]);
  for (size_t r = first; r < count; ++r) {
    const Run& run = runs_[r];
    const size_t at = run.search(key, begins[r], ends[r], guesses[r]);
    if (at < run.pairs.size() && run.pairs[at].key == key) return &run.pairs[at];
  }
  const auto at = std::lower_bound(tail_.begin(), tail_.end(), key,
                                   [](const KeyPair& pair, uint64_t wanted) { return pair.key < wanted; });
  return at != tail_.end() && at->key == key ? &*at : nullptr;
}

size_t SortedRuns::count_between(uint64_t low, uint64_t high) const {
  if (low > high) return 0;
  Cursor sources[kMaxSources];
  const size_t count = cursors(low, high, sources);
  size_t total = 0;
  for (size_t s = 0; s < count; ++s) total += static_cast<size_t>(sources[s].end - sources[s].at);
  return total;
}

size_t SortedRuns::cursors(uint64_t low, Cursor* out) const {
  size_t count = 0;
  for (const Run& run : runs_) {
    const size_t at = low == 0 ? 0 : run.lower_bound(low);
    if (at < run.pairs.size()) out[count++] = {run.pairs.data() + at, run.pairs.data() + run.pairs.size()};
  }
  const auto first = std::lower_bound(tail_.begin(), tail_.end(), low,
                                      [](const KeyPair& pair, uint64_t key) { return pair.key < key; });
  if (first != tail_.end()) out[count++] = {&*first, tail_.data() + tail_.size()};
  return count;
}

size_t SortedRuns::cursors(uint64_t low, uint64_t high, Cursor* out) const {
  size_t count = 0;
  const auto past = [high](const KeyPair* begin, const KeyPair* end) {
    return std::upper_bound(begin, end, high, [](uint64_t key, const KeyPair& pair) { return key < pair.key; });
  };
  for (const Run& run : runs_) {
    const KeyPair* data = run.pairs.data();
    const KeyPair* end = data + run.pairs.size();
    const KeyPair* at = data + (low == 0 ? 0 : run.lower_bound(low));
    if (high != std::numeric_limits<uint64_t>::max()) end = data + run.lower_bound(high + 1);
    if (at < end) out[count++] = {at, end};
  }
  const KeyPair* first = std::lower_bound(tail_.data(), tail_.data() + tail_.size(), low,
                                          [](const KeyPair& pair, uint64_t key) { return pair.key < key; });
  const KeyPair* end = past(first, tail_.data() + tail_.size());
  if (first < end) out[count++] = {first, end};
  return count;
}

void SortedRuns::items_of(uint64_t key, std::vector<uint64_t>& out) const {
  const size_t begin = out.size();
  Cursor sources[kMaxSources];
  const size_t count = cursors(key, sources);
  size_t contributed = 0;
  for (size_t s = 0; s < count; ++s) {
    const size_t before = out.size();
    for (const KeyPair* at = sources[s].at; at != sources[s].end && at->key == key; ++at) out.push_back(at->item);
    if (out.size() == before) continue;
    // Each source's items ascend; merge them with those of the sources before.
    if (contributed++ > 0)
      std::inplace_merge(out.begin() + static_cast<std::ptrdiff_t>(begin),
                         out.begin() + static_cast<std::ptrdiff_t>(before), out.end());
  }
}

const KeyPair& SortedRuns::nth(size_t rank) const {
  if (runs_.empty()) return tail_[rank];
  if (runs_.size() == 1 && tail_.empty()) return runs_[0].pairs[rank];
  // The smallest key with more than `rank` keys at or below it.
  auto at_or_below = [&](uint64_t key) {
    if (key == std::numeric_limits<uint64_t>::max()) return size_;
    size_t count = 0;
    for (const Run& run : runs_) count += run.lower_bound(key + 1);
    for (const KeyPair& pair : tail_) count += pair.key <= key;
    return count;
  };
  uint64_t low = 0;
  uint64_t high = std::numeric_limits<uint64_t>::max();
  while (low < high) {
    const uint64_t middle = low + (high - low) / 2;
    if (at_or_below(middle) > rank)
      high = middle;
    else
      low = middle + 1;
  }
  return *find(low);
}

size_t SortedRuns::arrays(std::span<const KeyPair>* out) const {
  size_t count = 0;
  for (const Run& run : runs_) out[count++] = run.pairs;
  if (!tail_.empty()) out[count++] = tail_;
  return count;
}

size_t SortedRuns::allocated_bytes() const {
  size_t bytes = tail_.capacity() * sizeof(KeyPair) + runs_.capacity() * sizeof(Run);
  for (const Run& run : runs_) bytes += run.pairs.size() * sizeof(KeyPair) + run.starts.capacity() * sizeof(uint32_t);
  return bytes;
}

}  // namespace vv
