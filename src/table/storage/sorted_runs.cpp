#include "table/storage/sorted_runs.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <string>

#include "table/utils/internal_stop.h"

namespace vv {

size_t SortedRuns::Run::lower_bound(uint64_t key) const {
  size_t begin = 0;
  size_t end = pairs.size();
  if (!starts.empty()) {
    if (key <= low) return 0;
    const uint64_t slice = (key - low) >> shift;
    if (slice >= starts.size() - 1) return end;
    begin = starts[slice];
    end = starts[slice + 1];
  }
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

void SortedRuns::Run::build_directory() {
  starts.clear();
  const size_t count = pairs.size();
  if (count < kDirectoryPairs) return;
  if (count > std::numeric_limits<uint32_t>::max())
    internal_stop("SortedRuns: a run of " + std::to_string(count) + " pairs");
  const size_t slices = std::bit_ceil(count) / 2;
  low = pairs.front().key;
  const uint64_t span = pairs.back().key - low;
  shift = 0;
  while ((span >> shift) >= slices) ++shift;
  starts.resize(slices + 1);
  size_t at = 0;
  for (size_t slice = 0; slice < slices; ++slice) {
    starts[slice] = static_cast<uint32_t>(at);
    while (at < count && ((pairs[at].key - low) >> shift) == slice) ++at;
  }
  starts[slices] = static_cast<uint32_t>(count);
}

SortedRuns::Run SortedRuns::run_of(std::vector<KeyPair> pairs) {
  Run run;
  run.pairs = std::move(pairs);
  run.build_directory();
  return run;
}

void SortedRuns::push_run(std::vector<KeyPair> pairs) {
  runs_.push_back(run_of(std::move(pairs)));
  while (runs_.size() >= 2 && runs_[runs_.size() - 2].pairs.size() <= kRatio * runs_.back().pairs.size()) {
    const std::vector<KeyPair>& larger = runs_[runs_.size() - 2].pairs;
    const std::vector<KeyPair>& smaller = runs_.back().pairs;
    std::vector<KeyPair> merged(larger.size() + smaller.size());
    std::merge(larger.begin(), larger.end(), smaller.begin(), smaller.end(), merged.begin());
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

void SortedRuns::add_sorted(std::vector<KeyPair> pairs) {
  if (pairs.empty()) return;
  size_ += pairs.size();
  push_run(std::move(pairs));
}

const KeyPair* SortedRuns::find(uint64_t key) const {
  for (const Run& run : runs_) {
    const size_t at = run.lower_bound(key);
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
