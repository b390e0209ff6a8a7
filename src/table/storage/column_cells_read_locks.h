#pragma once
// Column::CellsReadLocks: the cells locks of several columns held (read)
// together for one read across them, taken in ascending order of the
// columns' addresses (a column listed twice is locked once), so that any two
// such reads, and the insertions that lock several columns, take them in one
// order. Lives on the reading thread for the length of the read.

#include <algorithm>
#include <functional>
#include <span>
#include <vector>

#include "table/storage/column.h"

namespace vv {

// Distinct columns by address, each read-locked once, in that order, until
// the locks go.
class Column::CellsReadLocks {
 public:
  explicit CellsReadLocks(std::span<const Column* const> columns) : distinct_(columns.begin(), columns.end()) {
    std::sort(distinct_.begin(), distinct_.end(), std::less<const Column*>());
    distinct_.erase(std::unique(distinct_.begin(), distinct_.end()), distinct_.end());
    guards_.reserve(distinct_.size());
    for (const Column* column : distinct_) guards_.push_back(column->cells_.read());
  }
  // The cells of one of the columns.
  const Cells& cells_of(const Column* column) const {
    const size_t d = static_cast<size_t>(
        std::lower_bound(distinct_.begin(), distinct_.end(), column, std::less<const Column*>()) - distinct_.begin());
    return *guards_[d];
  }

 private:
  std::vector<const Column*> distinct_;
  std::vector<RwLock<Cells>::ReadGuard> guards_;
};

}  // namespace vv
