#pragma once
// RowIdRun: the row ids of one run of a column's cells (cell_runs.h),
// strictly ascending, with a directory that finds an id's place in a read or
// two. The runs of several columns that hold the same rows (a table's
// columns) share one RowIdRun through a shared pointer, so that each row id
// is stored once, beside one array of cell bits per column.
//
// The directory: a run of at least kDirectoryIds ids keeps the position of
// the first id in each of about n / kIdsPerSlice equal slices of its id
// range. An id's place is then guessed from its offset within its slice and
// searched outward from the guess, first a step at a time, then in doubling
// steps. Row ids are drawn at random, so the guess is mostly off by a few
// ids: a lookup reads one directory entry and one or two lines of ids; ids
// spread unevenly cost the logarithm of the guess's error, no worse than a
// binary search of the slice. A smaller run has no directory: an id's place
// is guessed from where it lies between the run's first and last ids.
//
// Not thread-safe: the columns that share a run change it only while they
// hold the cells locks of all of them (merge_rows), and read it under their
// own; a run is changed in place only when no column outside the merge
// holds it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "table/storage/run_array.h"

namespace vv {

class RowIdRun {
 public:
  using Ids = RunArray<uint64_t>;
  static constexpr size_t kDirectoryIds = 65536;
  static constexpr size_t kIdsPerSlice = 16;

  // The run of the ids, strictly ascending (not checked).
  explicit RowIdRun(Ids ids);

  size_t size() const { return ids_.size(); }
  const uint64_t* data() const { return ids_.data(); }
  uint64_t operator[](size_t position) const { return ids_[position]; }
  // The position of the first id >= id (size() when none).
  size_t lower_bound(uint64_t id) const;
  // The position of the id, or size() when the run lacks it.
  size_t find(uint64_t id) const {
    const size_t at = lower_bound(id);
    return at < ids_.size() && ids_[at] == id ? at : ids_.size();
  }
  // Starts loading what a search reads first.
  void prefetch() const { __builtin_prefetch(this); }

  // Offers the ids to the kernel for huge pages (run_array.h), once written.
  void offer_huge_pages() { vv::offer_huge_pages(ids_); }

  // Bytes of the ids and the directory.
  size_t allocated_bytes() const { return ids_.size() * sizeof(uint64_t) + starts_.capacity() * sizeof(uint32_t); }

 private:
  friend struct RowMerge;
  // The positions [begin, end) where an id's place may lie.
  void slice_of(uint64_t id, size_t& begin, size_t& end) const;
  // Where in [begin, end) the id's place likely lies.
  size_t guess(uint64_t id, size_t begin, size_t end) const;
  void build_directory();

  Ids ids_;
  uint64_t low_ = 0;              // the first id
  unsigned shift_ = 0;            // slice of an id: (id - low) >> shift
  std::vector<uint32_t> starts_;  // per slice, plus the end; empty without a directory
};

// Two runs merged: where each position of either run went, as positions in
// the merged run (both strictly ascending). Positions are 32-bit: a run of
// 2^32 rows or more stops the merge.
struct RowMerge {
  RunArray<uint32_t> larger_to;
  RunArray<uint32_t> smaller_to;

  // Merges the ids of `smaller` (none of them in `larger`) into `larger`:
  // in place when `own` (no column outside the merge holds larger) and its
  // array has room, else into a new run with room for as many ids again, so
  // that the merges into it that follow find room.
  static RowMerge merge(std::shared_ptr<RowIdRun>& larger, const RowIdRun& smaller, bool own);

  size_t total() const { return larger_to.size() + smaller_to.size(); }
  // Merges the arrays of two runs of one column the way the row ids went:
  // `larger`'s in place when it has room, else into a new array with room
  // for as many again.
  template <class T>
  void apply(RunArray<T>& larger, const RunArray<T>& smaller) const;
};

template <class T>
void RowMerge::apply(RunArray<T>& larger, const RunArray<T>& smaller) const {
  const size_t a = larger_to.size();
  const size_t b = smaller_to.size();
  if (larger.capacity() >= a + b) {
    larger.resize(a + b);
    T* out = larger.data();
    // From the back: each element moves up to its place (larger_to[p] >= p),
    // past elements already moved.
    for (size_t p = a; p-- > 0;) out[larger_to[p]] = out[p];
    for (size_t q = 0; q < b; ++q) out[smaller_to[q]] = smaller[q];
    return;
  }
  RunArray<T> merged;
  merged.reserve(2 * (a + b));
  merged.resize(a + b);
  T* out = merged.data();
  for (size_t p = 0; p < a; ++p) out[larger_to[p]] = larger[p];
  for (size_t q = 0; q < b; ++q) out[smaller_to[q]] = smaller[q];
  larger = std::move(merged);
}

}  // namespace vv
