#include "table/storage/sorted_runs.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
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

// Arrays from kSpareSmallest up to kHugeBytes that a thread freed, kept for
// its next arrays of the same size class. Merges free the arrays of the runs
// they merge while the same sizes are taken again soon after (the sets of a
// table's columns grow in step, through the same sizes), and memory fresh
// from the system is first cleared page by page: without reuse, page faults
// took a tenth of an insertion's time. Sizes are rounded up to a class, four
// per doubling, so an array holds at most a quarter more than asked for. A
// thread keeps at most kSpareBytes this way.
constexpr size_t kSpareSmallest = 4096;
constexpr size_t kSpareBytes = size_t{16} << 20;
constexpr size_t kSparePerClass = 8;
constexpr size_t kFirstOctave = std::bit_width(kSpareSmallest - 1) - 1;
constexpr size_t kSpareClasses = 4 * (std::bit_width(kHugeBytes - 1) - kFirstOctave);

// Plain data, so that it stays usable while the thread's other objects are
// destroyed: SpareRelease frees what it holds at the thread's end and closes
// it, and arrays freed after that go straight back.
struct SpareArrays {
  struct Class {
    void* arrays[kSparePerClass];
    size_t count;
  };
  Class classes[kSpareClasses];
  size_t held;
  bool closed;
};
constinit thread_local SpareArrays spare_arrays{};

struct SpareRelease {
  ~SpareRelease() {
    for (SpareArrays::Class& kept : spare_arrays.classes)
      while (kept.count > 0) ::operator delete(kept.arrays[--kept.count]);
    spare_arrays.held = 0;
    spare_arrays.closed = true;
  }
};
thread_local SpareRelease spare_release;

// The size of the class of `bytes`, kSpareSmallest <= bytes < kHugeBytes.
size_t spare_rounded(size_t bytes) {
  const size_t quarter = std::bit_floor(bytes - 1) / 4;
  return (bytes + quarter - 1) / quarter * quarter;
}

size_t spare_class(size_t bytes) {
  const size_t octave = std::bit_width(bytes - 1) - 1;  // 2^octave < bytes <= 2^(octave + 1)
  const size_t quarter = (spare_rounded(bytes) >> (octave - 2)) - 5;  // 0..3
  return 4 * (octave - kFirstOctave) + quarter;
}

// An array of the class of `bytes`: a kept one, else a fresh one.
void* take_spare(size_t bytes) {
  SpareArrays::Class& kept = spare_arrays.classes[spare_class(bytes)];
  if (kept.count == 0) return ::operator new(spare_rounded(bytes));
  spare_arrays.held -= spare_rounded(bytes);
  return kept.arrays[--kept.count];
}

// Keeps an array of the class of `bytes` when there is room, else frees it.
void give_spare(void* array, size_t bytes) noexcept {
  SpareArrays::Class& kept = spare_arrays.classes[spare_class(bytes)];
  if (spare_arrays.closed || kept.count == kSparePerClass || spare_arrays.held + spare_rounded(bytes) > kSpareBytes) {
    ::operator delete(array);
    return;
  }
  static_cast<void>(&spare_release);  // released at the thread's end
  kept.arrays[kept.count++] = array;
  spare_arrays.held += spare_rounded(bytes);
}

}  // namespace

void* run_allocate(size_t bytes) {
  if (bytes < kSpareSmallest) return ::operator new(bytes);
  if (bytes < kHugeBytes) return take_spare(bytes);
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
  if (bytes < kSpareSmallest)
    ::operator delete(array);
  else if (bytes < kHugeBytes)
    give_spare(array, bytes);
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
  // Each slice's start is searched for from the last one's, first at the
  // average distance between starts, then in doubling steps: with keys
  // spread evenly that reads a line or two of pairs per slice, not every
  // pair of the run (a merge of a large run builds its directory anew).
  starts.resize(slices + 1);
  uint32_t* const at = starts.data();
  const KeyPair* const data = pairs.data();
  const size_t stride = std::max<size_t>(1, count / slices);
  at[0] = 0;
  size_t start = 0;
  for (size_t slice = 1; slice <= slices; ++slice) {
    // The first pair whose key lies in this slice or a later one.
    const unsigned __int128 bound = static_cast<unsigned __int128>(slice) << shift;
    const auto below = [&](size_t i) { return static_cast<unsigned __int128>(data[i].key - low) < bound; };
    size_t low_end = start;
    size_t high = std::min(count, start + stride);
    for (size_t step = stride; high < count && below(high); step *= 2) {
      low_end = high + 1;
      high = std::min(count, high + step);
    }
    while (low_end < high) {
      const size_t middle = low_end + (high - low_end) / 2;
      if (below(middle))
        low_end = middle + 1;
      else
        high = middle;
    }
    start = low_end;
    at[slice] = static_cast<uint32_t>(start);
  }
}

namespace {

// Whether a comes after b, as a 128-bit number (key, item): a compare and a
// borrow, with no second branch for equal keys.
inline bool after(const KeyPair& a, const KeyPair& b) {
  return (static_cast<unsigned __int128>(a.key) << 64 | a.item) > (static_cast<unsigned __int128>(b.key) << 64 | b.item);
}

// Merges two sorted arrays of distinct pairs into out, b the smaller: each
// of b's pairs, from the first, follows the stretch of a's pairs below it.
void merge_into(const SortedRuns::Pairs& a, const SortedRuns::Pairs& b, KeyPair* out) {
  const KeyPair* x = a.data();
  const KeyPair* const x_end = x + a.size();
  const KeyPair* y = b.data();
  const KeyPair* const y_end = y + b.size();
  if (x != x_end) {
    // The pairs of b below a's last pair: a stretch of a ends before that
    // pair, so it needs no check for a's end.
    const KeyPair* const y_below =
        std::lower_bound(y, y_end, *(x_end - 1), [](const KeyPair& pair, const KeyPair& last) { return after(last, pair); });
    while (y != y_below) {
      const KeyPair pair = *y++;
      while (after(pair, *x)) *out++ = *x++;
      *out++ = pair;
    }
  }
  out = std::copy(x, x_end, out);
  std::copy(y, y_end, out);
}

// Merges b into a, whose array has room for both: from the back, so that no
// pair of a is overwritten before it is moved. b is the smaller run: each of
// its pairs, from the last, lets the pairs of a above it move up past it in
// one stretch, then takes its place.
void merge_in_place(SortedRuns::Pairs& a, const SortedRuns::Pairs& b) {
  const size_t a_size = a.size();
  a.resize(a_size + b.size());
  KeyPair* const x_begin = a.data();
  const KeyPair* x = x_begin + a_size;
  const KeyPair* const y_begin = b.data();
  const KeyPair* y = y_begin + b.size();
  KeyPair* out = x_begin + a.size();
  if (a_size == 0) {
    std::copy_backward(y_begin, y, out);
    return;
  }
  // The pairs of b above a's first pair: a stretch of a ends before its
  // first pair, so that stretch needs no check for a's beginning.
  const KeyPair* const y_above = std::upper_bound(y_begin, y, *x_begin, [](const KeyPair& first, const KeyPair& pair) {
    return after(pair, first);
  });
  while (y != y_above) {
    const KeyPair pair = *--y;
    while (after(*(x - 1), pair)) *--out = *--x;
    *--out = pair;
  }
  while (y != y_begin) {
    const KeyPair pair = *--y;
    while (x != x_begin && after(*(x - 1), pair)) *--out = *--x;
    *--out = pair;
  }
  // What is left of a is already in place.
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

// merge_in_place for several sets' runs at once, a[s] with b[s], every a[s]
// already resized to hold both: the places are found by the first set's
// pairs and every set's pairs are moved alike, so that one comparison and
// one mispredicted loop exit serve them all.
template <size_t kSets>
void merge_alike_in_place(KeyPair* const* a, const KeyPair* const* b, size_t a_size, size_t b_size) {
  constexpr size_t sets = kSets;
  const KeyPair* const lead_a = a[0];
  const KeyPair* const lead_b = b[0];
  size_t x = a_size;
  size_t y = b_size;
  size_t out = a_size + b_size;
  if (a_size > 0) {
    const size_t y_above = static_cast<size_t>(
        std::upper_bound(lead_b, lead_b + b_size, lead_a[0],
                         [](const KeyPair& first, const KeyPair& pair) { return after(pair, first); }) -
        lead_b);
    while (y != y_above) {
      --y;
      const KeyPair pair = lead_b[y];
      while (after(lead_a[x - 1], pair)) {
        --x;
        --out;
        for (size_t s = 0; s < sets; ++s) a[s][out] = a[s][x];
      }
      --out;
      for (size_t s = 0; s < sets; ++s) a[s][out] = b[s][y];
    }
  }
  // What is left of b lies below what is left of a.
  if (y == 0) return;
  for (size_t s = 0; s < sets; ++s) {
    std::memmove(a[s] + y, a[s], x * sizeof(KeyPair));
    std::memcpy(a[s], b[s], y * sizeof(KeyPair));
  }
}

// merge_into for several sets' runs at once, into out[s], by the first
// set's pairs (see merge_alike_in_place).
template <size_t kSets>
void merge_alike_into(const KeyPair* const* a, const KeyPair* const* b, KeyPair* const* out, size_t a_size,
                      size_t b_size) {
  constexpr size_t sets = kSets;
  const KeyPair* const lead_a = a[0];
  const KeyPair* const lead_b = b[0];
  size_t x = 0;
  size_t y = 0;
  size_t at = 0;
  if (a_size > 0) {
    const size_t y_below = static_cast<size_t>(
        std::lower_bound(lead_b, lead_b + b_size, lead_a[a_size - 1],
                         [](const KeyPair& pair, const KeyPair& last) { return after(last, pair); }) -
        lead_b);
    while (y != y_below) {
      const KeyPair pair = lead_b[y];
      while (after(pair, lead_a[x])) {
        for (size_t s = 0; s < sets; ++s) out[s][at] = a[s][x];
        ++at;
        ++x;
      }
      for (size_t s = 0; s < sets; ++s) out[s][at] = b[s][y];
      ++at;
      ++y;
    }
  }
  for (size_t s = 0; s < sets; ++s) {
    std::memcpy(out[s] + at, a[s] + x, (a_size - x) * sizeof(KeyPair));
    std::memcpy(out[s] + at + (a_size - x), b[s] + y, (b_size - y) * sizeof(KeyPair));
  }
}

// Calls merge(std::integral_constant<size_t, sets>): the moves of a
// known number of sets unroll into a few loads and stores per pair.
template <class Merge, size_t... kSets>
void with_set_count(size_t sets, Merge&& merge, std::index_sequence<kSets...>) {
  static_cast<void>(((sets == kSets + 2 && (merge(std::integral_constant<size_t, kSets + 2>{}), true)) || ...));
}

std::atomic<uint64_t> last_lineage{0};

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
  lineage_.token = 0;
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
  lineage_.token = 0;
  size_ += pairs.size();
  push_run(std::move(pairs));
}

bool SortedRuns::alike(std::span<SortedRuns* const> sets) {
  const SortedRuns& lead = *sets[0];
  for (size_t i = 1; i < sets.size(); ++i) {
    const SortedRuns& set = *sets[i];
    if (set.size_ != lead.size_) return false;
    if (lead.size_ != 0 && (lead.lineage_.token == 0 || set.lineage_.token != lead.lineage_.token)) return false;
    // A set listed twice would take two pairs of one key.
    for (size_t before = 0; before < i; ++before)
      if (sets[before] == &set) return false;
  }
  return true;
}

void SortedRuns::add_alike(std::span<SortedRuns* const> sets, uint64_t key, std::span<const uint64_t> items) {
  const size_t count = sets.size();
  if (count < 2 || count > kMaxAlike || !alike(sets)) {
    for (size_t i = 0; i < count; ++i) sets[i]->add({key, items[i]});
    return;
  }
  // The key is new to every set, so its place in each tail is the same.
  SortedRuns& lead = *sets[0];
  const KeyPair first{key, items[0]};
  const size_t at = lead.tail_.empty() || lead.tail_.back() < first
                        ? lead.tail_.size()
                        : rank_in(lead.tail_.data(), lead.tail_.size(), first);
  const uint64_t token = last_lineage.fetch_add(1, std::memory_order_relaxed) + 1;
  for (size_t i = 0; i < count; ++i) {
    SortedRuns& set = *sets[i];
    set.tail_.insert(set.tail_.begin() + static_cast<std::ptrdiff_t>(at), KeyPair{key, items[i]});
    ++set.size_;
    set.lineage_.token = token;
  }
  if (lead.tail_.size() >= kTailPairs) push_tails_alike(sets);
}

void SortedRuns::push_tails_alike(std::span<SortedRuns* const> sets) {
  const size_t count = sets.size();
  SortedRuns& lead = *sets[0];
  Pairs pairs[kMaxAlike];
  for (size_t i = 0; i < count; ++i) {
    pairs[i] = std::move(sets[i]->tail_);
    sets[i]->tail_ = {};
    sets[i]->tail_.reserve(kTailPairs);
  }
  // push_run's merges, taken by every set at once: the sets' arrays have
  // the same sizes, so each set merges the same runs.
  while (!lead.runs_.empty() && lead.runs_.back().pairs.size() <= kRatio * pairs[0].size()) {
    Pairs larger[kMaxAlike];
    size_t roomy = 0;
    for (size_t i = 0; i < count; ++i) {
      larger[i] = std::move(sets[i]->runs_.back().pairs);
      sets[i]->runs_.pop_back();
      if (larger[i].size() < pairs[i].size()) std::swap(larger[i], pairs[i]);
      roomy += larger[i].capacity() >= larger[i].size() + pairs[i].size();
    }
    const size_t a_size = larger[0].size();
    const size_t b_size = pairs[0].size();
    KeyPair* a[kMaxAlike];
    const KeyPair* b[kMaxAlike];
    for (size_t i = 0; i < count; ++i) b[i] = pairs[i].data();
    if (roomy == count) {
      for (size_t i = 0; i < count; ++i) {
        larger[i].resize(a_size + b_size);
        a[i] = larger[i].data();
      }
      with_set_count(
          count, [&](auto sets) { merge_alike_in_place<decltype(sets)::value>(a, b, a_size, b_size); },
          std::make_index_sequence<kMaxAlike - 1>{});
      for (size_t i = 0; i < count; ++i) pairs[i] = std::move(larger[i]);
    } else if (roomy == 0) {
      Pairs out[kMaxAlike];
      KeyPair* into[kMaxAlike];
      for (size_t i = 0; i < count; ++i) {
        out[i].reserve(2 * (a_size + b_size));
        out[i].resize(a_size + b_size);
        into[i] = out[i].data();
        a[i] = larger[i].data();
      }
      with_set_count(
          count, [&](auto sets) { merge_alike_into<decltype(sets)::value>(a, b, into, a_size, b_size); },
          std::make_index_sequence<kMaxAlike - 1>{});
      for (size_t i = 0; i < count; ++i) pairs[i] = std::move(out[i]);
    } else {
      // Arrays of other capacities (a set copied from another): each set
      // merges on its own, to the same pairs.
      for (size_t i = 0; i < count; ++i) pairs[i] = merged(std::move(larger[i]), std::move(pairs[i]));
    }
  }
  // The keys are the same, so is the directory.
  lead.runs_.push_back(run_of(std::move(pairs[0])));
  const Run& model = lead.runs_.back();
  for (size_t i = 1; i < count; ++i) {
    Run run;
    run.pairs = std::move(pairs[i]);
    run.low = model.low;
    run.shift = model.shift;
    run.starts = model.starts;
    sets[i]->runs_.push_back(std::move(run));
  }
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

const KeyPair* SortedRuns::find(uint64_t key, PairPlace& place) const {
  const KeyPair* pair = find(key);
  if (!pair) return nullptr;
  for (size_t r = 0; r < runs_.size(); ++r) {
    const KeyPair* data = runs_[r].pairs.data();
    if (pair >= data && pair < data + runs_[r].pairs.size()) {
      place = {r, static_cast<size_t>(pair - data)};
      return pair;
    }
  }
  place = {runs_.size(), static_cast<size_t>(pair - tail_.data())};
  return pair;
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
  // Every run's guess first, then the pairs there, as find_from does: the
  // runs' reads overlap instead of following one another.
  const size_t count = runs_.size();
  size_t begins[kMaxSources];
  size_t ends[kMaxSources];
  size_t guesses[kMaxSources];
  for (size_t r = 0; r < count; ++r) {
    runs_[r].slice_of(key, begins[r], ends[r]);
    guesses[r] = runs_[r].guess(key, begins[r], ends[r]);
  }
  for (size_t r = 0; r < count; ++r)
    if (guesses[r] < runs_[r].pairs.size()) __builtin_prefetch(runs_[r].pairs.data() + guesses[r]);
  const size_t begin = out.size();
  size_t contributed = 0;
  // Appends the items of the key from `at` on; each array's items ascend,
  // and are merged with those of the arrays before.
  const auto take = [&](const KeyPair* at, const KeyPair* end) {
    const size_t before = out.size();
    for (; at != end && at->key == key; ++at) out.push_back(at->item);
    if (out.size() != before && contributed++ > 0)
      std::inplace_merge(out.begin() + static_cast<std::ptrdiff_t>(begin),
                         out.begin() + static_cast<std::ptrdiff_t>(before), out.end());
  };
  for (size_t r = 0; r < count; ++r) {
    const Run& run = runs_[r];
    const KeyPair* data = run.pairs.data();
    take(data + run.search(key, begins[r], ends[r], guesses[r]), data + run.pairs.size());
  }
  const KeyPair* tail_end = tail_.data() + tail_.size();
  take(std::lower_bound(tail_.data(), tail_end, key, [](const KeyPair& pair, uint64_t wanted) { return pair.key < wanted; }),
       tail_end);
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
