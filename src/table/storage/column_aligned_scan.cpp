// Column::scan_aligned and Column::read_indexed: the cells of several
// columns read array by array, side by side, for whole-table reads that need
// no row list.

#include <algorithm>
#include <functional>
#include <optional>

#include "table/storage/aligned_cells.h"
#include "table/storage/column.h"
#include "table/storage/column_cells_read_locks.h"
#include "table/utils/column_polls.h"
#include "table/utils/work_limits.h"

namespace vv {

namespace {

// Rows handed out per segment: the row ids of columns whose arrays do not
// share them are compared over one segment before f reads it, so it is
// still in cache when f does.
constexpr size_t kSegmentRows = 2048;

// Whether the arrays hold the same row ids; no early exit, so the loop runs
// without a branch per row.
bool same_rows(const uint64_t* a, const uint64_t* b, size_t count) {
  uint64_t differ = 0;
  for (size_t i = 0; i < count; ++i) differ |= a[i] ^ b[i];
  return differ == 0;
}

}  // namespace

bool Column::scan_aligned(std::span<const Column* const> columns, const std::function<void(const AlignedSegment&)>& f) {
  const size_t width = columns.size();
  if (width == 0) return true;
  const CellsReadLocks locks(columns);

  // Every column's arrays, which must match the first column's in number
  // and sizes: array_count of them per column, column after column (room
  // for kMaxArrays per column would make a wide table's scan clear pages of
  // room it never uses).
  std::vector<CellRuns::Array> arrays;
  std::vector<ScanNulls> nulls(width);
  size_t array_count = 0;
  CellRuns::Array found[CellRuns::kMaxArrays];
  PollEvery polls(kColumnsPerPoll);
  for (size_t c = 0; c < width; ++c) {
    // A stop in the set-up of a wide table's columns reads as columns not
    // laid out alike: the caller's other road polls the same stopped limits
    // and stops at once.
    if (!polls.step()) return false;
    const Cells& cells = locks.cells_of(columns[c]);
    const size_t count = cells.rows.arrays(found);
    if (c == 0) {
      array_count = count;
      arrays.reserve(width * array_count);
    }
    if (count != array_count) return false;
    for (size_t a = 0; a < count; ++a) {
      if (c > 0 && found[a].size != arrays[a].size) return false;
      arrays.push_back(found[a]);
    }
    nulls[c] = columns[c]->scan_nulls(cells);
  }
  const auto array_of = [&](size_t c, size_t a) -> const CellRuns::Array& { return arrays[c * array_count + a]; };

  std::vector<const uint64_t*> at(width);
  AlignedSegment segment;
  for (size_t a = 0; a < array_count; ++a) segment.total += array_of(0, a).size;
  segment.bits = at;
  segment.nulls = nulls;
  for (size_t a = 0; a < array_count; ++a) {
    const CellRuns::Array& lead = array_of(0, a);
    // Arrays that share the first column's row ids need no comparison.
    bool shared = true;
    for (size_t c = 1; c < width; ++c) shared = shared && lead.rows && array_of(c, a).rows == lead.rows;
    for (size_t begin = 0; begin < lead.size; begin += kSegmentRows) {
      segment.count = std::min(kSegmentRows, lead.size - begin);
      segment.row_ids = lead.ids + begin;
      for (size_t c = 0; c < width; ++c) {
        const CellRuns::Array& array = array_of(c, a);
        at[c] = array.bits + begin;
        if (!shared && c > 0 && array.ids != lead.ids && !same_rows(lead.ids + begin, array.ids + begin, segment.count))
          return false;
      }
      f(segment);
    }
  }
  return true;
}

bool Column::read_indexed(std::span<const Column* const> columns, size_t key,
                          const std::function<void(const IndexedCells&)>& f) {
  const size_t width = columns.size();
  if (key >= width) return false;
  const CellsReadLocks locks(columns);
  std::vector<const uint64_t*> bits(width);
  std::vector<ScanNulls> nulls(width);
  IndexedCells cells;
  CellRuns::Array lead{};
  for (size_t c = 0; c < width; ++c) {
    const Cells& held = locks.cells_of(columns[c]);
    CellRuns::Array arrays[CellRuns::kMaxArrays];
    // One run each, of the same row ids (shared, as a table's columns
    // share them, or else compared).
    if (held.rows.arrays(arrays) != 1 || !arrays[0].values) return false;
    if (c == 0) lead = arrays[0];
    if (arrays[0].size != lead.size) return false;
    if (arrays[0].rows != lead.rows && !same_rows(arrays[0].ids, lead.ids, lead.size)) return false;
    bits[c] = arrays[0].bits;
    nulls[c] = columns[c]->scan_nulls(held);
    if (c == key) {
      cells.count = arrays[0].size;
      cells.row_ids = arrays[0].ids;
      cells.order = arrays[0].values;
      cells.flip = held.rows.flip();
    }
  }
  cells.bits = bits;
  cells.nulls = nulls;
  f(cells);
  return true;
}

std::optional<AlignedCells> read_aligned_cells(std::span<const Column* const> columns, size_t checked) {
  AlignedCells out;
  out.cells.resize(columns.size() - std::min(checked, columns.size()));
  const bool aligned = Column::scan_aligned(columns, [&](const AlignedSegment& segment) {
    if (out.count == 0) {
      for (ColumnCells& cells : out.cells) {
        cells.bits.resize(segment.total);
        cells.state.resize(segment.total);
      }
    }
    for (size_t k = 0; k < out.cells.size(); ++k) {
      const uint64_t* cells = segment.bits[checked + k];
      const ScanNulls& nulls = segment.nulls[checked + k];
      uint64_t* bits = out.cells[k].bits.data() + out.count;
      uint8_t* state = out.cells[k].state.data() + out.count;
      std::copy(cells, cells + segment.count, bits);
      for (size_t i = 0; i < segment.count; ++i)
        state[i] = cells[i] == nulls.marker && nulls.is_null(segment.row_ids[i], cells[i]);
    }
    out.count += segment.count;
  });
  if (!aligned) return std::nullopt;
  return out;
}

}  // namespace vv
