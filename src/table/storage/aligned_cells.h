#pragma once
// Cells of several columns copied out of one aligned scan
// (Column::scan_aligned), for whole-table reads that need no row list.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "table/storage/column.h"
#include "table/utils/scratch_vector.h"

namespace vv {

// One column's cells at a run of rows: the stored bits and, per row, a state
// as Column::read_bits gives it (0 a value, 1 Null, 2 no cell). The arrays
// are left uninitialised until written.
struct ColumnCells {
  ScratchVector<uint64_t> bits;
  ScratchVector<uint8_t> state;
};

// The rows of one aligned scan and the cells of the kept columns, in the
// scan's row order (row i is the same row in every column).
struct AlignedCells {
  size_t count = 0;
  std::vector<ColumnCells> cells;  // of columns[checked], columns[checked + 1], ...
};

// Reads the columns by one aligned scan; nothing when they are not laid out
// alike. The cells of the first `checked` columns are not kept: they only
// take part in the test that the columns hold the same rows. Locks as
// Column::scan_aligned does.
std::optional<AlignedCells> read_aligned_cells(std::span<const Column* const> columns, size_t checked);

}  // namespace vv
