#pragma once
// ValueOrder: the value index of one run of a column's cells
// (cell_runs.h): the positions in the run of its non-null cells, sorted by
// key and then by position, which is row-id order. A cell's key is its bits
// XOR the column's flip (the sign bit for Int64, so that unsigned key order
// is signed value order; 0 otherwise), read from the run's bits array: the
// index holds 4 bytes per cell and no copy of the keys.
//
// Every kSampleGap-th position's key is kept in a small array of samples: a
// search halves the samples, which a few cache lines hold, and then reads
// the keys of at most kSampleGap positions.
//
// Not thread-safe: the column's cells lock guards it with its run.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "table/storage/run_array.h"
#include "table/utils/position_sort.h"
#include "table/utils/scratch_vector.h"

namespace vv {

class ValueOrder {
 public:
  static constexpr size_t kSampleGap = 16;
  // Orders of at most this many cells are built by order_few.
  static constexpr size_t kFewCells = 64;

  // Orders `count` cells (at most kFewCells) by key, then by their place in
  // the input, whose positions ascend: each cell's place is counted (the
  // cells before it of no larger key, those after it of a smaller one)
  // without branches, with none of a larger sort's set-up. Writes the keys
  // and positions in that order.
  static void order_few(const uint64_t* keys, const uint32_t* positions, size_t count, uint64_t* sorted_keys,
                        uint32_t* sorted_positions);

  ValueOrder() = default;

  // The order of every cell of bits[0, count) except those at the listed
  // positions (ascending), which are Null. The sort keeps a copy of the keys
  // in `keys` (grown as needed, its contents overwritten), which a caller
  // building several orders lends to each; at most kFewCells cells go
  // through order_few instead, without it.
  static ValueOrder build(const uint64_t* bits, size_t count, std::span<const uint32_t> null_positions, uint64_t flip,
                          ScratchVector<uint64_t>& keys);
  // The same, the sort polling `poll` (position_sort.h): none when it
  // stopped the sort.
  static std::optional<ValueOrder> build(const uint64_t* bits, size_t count, std::span<const uint32_t> null_positions,
                                         uint64_t flip, ScratchVector<uint64_t>& keys, WorkPoll poll);
  // The same for cells drawn from a short list of distinct bit patterns:
  // bits[p] == code_bits[codes[p]] at every position p that is not Null
  // (codes[p] < code_bits.size() at every position). The codes are ranked
  // by key once and the positions counted into place by their code's rank,
  // two passes over the codes instead of a sort of every cell's key.
  static std::optional<ValueOrder> build_coded(const uint64_t* bits, size_t count,
                                               std::span<const uint32_t> null_positions, uint64_t flip,
                                               std::span<const uint32_t> codes, std::span<const uint64_t> code_bits,
                                               WorkPoll poll);
  // Whether build_coded pays for a run of `count` cells over `distinct`
  // codes: its counts then stay in the caches while the codes stream by.
  static bool codes_pay(size_t count, size_t distinct) {
    return distinct <= (size_t{1} << 20) && distinct * 16 <= count;
  }
  // The order of two runs merged (RowMerge), from the orders of the two
  // runs, over the merged run's bits; larger_to and smaller_to give where
  // each run's positions went. `larger`'s array is reused when it has room.
  static ValueOrder merge(ValueOrder larger, const ValueOrder& smaller, const uint32_t* larger_to,
                          const uint32_t* smaller_to, const uint64_t* bits, uint64_t flip);

  size_t size() const { return positions_.size(); }
  const uint32_t* positions() const { return positions_.data(); }
  // The first index whose cell's key is >= key (size() when none).
  size_t lower_bound(uint64_t key, const uint64_t* bits, uint64_t flip) const;

  // Appends the distinct keys of the order, ascending: a stretch between two
  // samples of one key holds that key alone and is not read.
  void append_distinct_keys(const uint64_t* bits, uint64_t flip, std::vector<uint64_t>& out) const;

  // Offers the positions to the kernel for huge pages (run_array.h).
  void offer_huge_pages() { vv::offer_huge_pages(positions_); }

  size_t allocated_bytes() const { return positions_.size() * sizeof(uint32_t) + samples_.size() * sizeof(uint64_t); }

 private:
  // The samples are read from `keys`, the keys of the positions in their
  // order, when given, else through the positions from `bits`.
  explicit ValueOrder(RunArray<uint32_t> positions, const uint64_t* bits, uint64_t flip,
                      const uint64_t* keys = nullptr);

  RunArray<uint32_t> positions_;
  RunArray<uint64_t> samples_;  // the key of positions_[i * kSampleGap]
};

}  // namespace vv
