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

void run_free(void* array, size_t bytes) noexcept {
  if (bytes < kHugeBytes)
    ::operator delete(array);
  else
    munmap(array, huge_rounded(bytes));
}

void SortedRuns::Run::slice_of(uint64_t key, size_t& begin, size_t& end) const {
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

size_t SortedRuns::Run::search(uint64_t key, size_t begin, size_t end) const {
  const KeyPair* data = pairs.data();
  while (end - begin > 8) {
    const size_t middle = begin + (end - begin) / 2;
    if (data[middle].key < key)
      begin = middle + 1;
    else
      end = middle;
  }
  while (begin < end && data[begin].key < key) ++begin;
  return begin;
}

size_t SortedRuns::Run::lower_bound(uint64_t key) const {
  size_t begin;
  size_t end;
  slice_of(key, begin, end);
  return search(key, begin, end);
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
  // Counts per slice, then their running sums: no branch depends on the keys.
  starts.assign(slices + 1, 0);
  uint32_t* counts = starts.data() + 1;
  for (const KeyPair& pair : pairs) ++counts[(pair.key - low) >> shift];
  for (size_t slice = 1; slice <= slices; ++slice) starts[slice] += starts[slice - 1];
}

namespace {

// Merges two sorted arrays of distinct pairs into out. The choice of the next
// pair is data, not a branch: runs of random keys interleave unpredictably.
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

}  // namespace

SortedRuns::Run SortedRuns::run_of(Pairs pairs) {
  Run run;
  run.pairs = std::move(pairs);
  run.build_directory();
  return run;
}

void SortedRuns::push_run(Pairs pairs) {
  runs_.push_back(run_of(std::move(pairs)));
  while (runs_.size() >= 2 && runs_[runs_.size() - 2].pairs.size() <= kRatio * runs_.back().pairs.size()) {
    const Pairs& larger = runs_[runs_.size() - 2].pairs;
    const Pairs& smaller = runs_.back().pairs;
    Pairs merged(larger.size() + smaller.size());
    merge_into(larger, smaller, merged.data());
    runs_.pop_back();
    runs_.back() = run_of(std::move(merged));
  }
}

void SortedRuns::add(KeyPair pair) {
  tail_.insert(std::upper_bound(tail_.begin(), tail_.end(), pair), pair);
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
  // Every run's slice first, then its first pair, so that the memory reads of
  // the runs overlap instead of following one another.
  size_t begins[kMaxSources];
  size_t ends[kMaxSources];
  const size_t count = runs_.size();
  for (size_t r = 0; r < count; ++r) runs_[r].slice_of(key, begins[r], ends[r]);
  for (size_t r = 0; r < count; ++r)
    if (begins[r] < ends[r]) __builtin_prefetch(runs_[r].pairs.data() + begins[r]);
  for (size_t r = 0; r < count; ++r) {
    const Run& run = runs_[r];
    const size_t at = run.search(key, begins[r], ends[r]);
    if (at < run.pairs.size() && run.pairs[at].key == key) return &run.pairs[at];
  }
  for (const KeyPair& pair : tail_) {
    if (pair.key == key) return &pair;
    if (pair.key > key) break;
  }
  return nullptr;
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

size_t SortedRuns::allocated_bytes() const {
  size_t bytes = tail_.capacity() * sizeof(KeyPair) + runs_.capacity() * sizeof(Run);
  for (const Run& run : runs_) bytes += run.pairs.capacity() * sizeof(KeyPair) + run.starts.capacity() * sizeof(uint32_t);
  return bytes;
}

}  // namespace vv
