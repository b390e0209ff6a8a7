#pragma once
// Which rows of an aligned scan (Column::scan_aligned) a selection of row
// ids keeps, for reads that walk a whole table in place and take only the
// rows a filter chose. A segment's row ids ascend, so each is found by a
// short gallop forward from the one before it in the ascending list of the
// selected ids: a segment costs about its rows, not a lookup each.
//
// Owns a copy of the selected ids; plain data, used by one thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "table/index/range_split_sort_atom.h"

namespace vv {

class SelectedRows {
 public:
  explicit SelectedRows(const RangeSplitSortAtom& selection) : ids_(selection.to_vec()) {}

  // The memory its list of ids takes.
  static uint64_t bytes(const RangeSplitSortAtom& selection) { return selection.size() * sizeof(uint64_t); }

  // keep[i] = 1 when row_ids[i] is selected, else 0; row_ids ascend.
  void mark(std::span<const uint64_t> row_ids, uint8_t* keep) const;

 private:
  std::vector<uint64_t> ids_;
};

}  // namespace vv
