// Column::scan_aligned: the cells of several columns read array by array,
// side by side, for whole-table reads that need no row list.

#include <algorithm>
#include <array>
#include <functional>
#include <optional>

#include "table/storage/aligned_cells.h"
#include "table/storage/column.h"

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
  // Distinct columns by address, each read-locked once, in that order.
  std::vector<const Column*> distinct(columns.begin(), columns.end());
  std::sort(distinct.begin(), distinct.end(), std::less<const Column*>());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  std::vector<std::optional<RwLock<Cells>::ReadGuard>> guards(distinct.size());
  for (size_t d = 0; d < distinct.size(); ++d) guards[d].emplace(distinct[d]->cells_.read());
  const auto cells_of = [&](const Column* column) -> const Cells& {
    const size_t d = static_cast<size_t>(
        std::lower_bound(distinct.begin(), distinct.end(), column, std::less<const Column*>()) - distinct.begin());
    return **guards[d];
  };

  // Every column's arrays, which must match the first column's in number
  // and sizes.
  std::vector<std::array<CellRuns::Array, CellRuns::kMaxArrays>> arrays(width);
  std::vector<ScanNulls> nulls(width);
  size_t array_count = 0;
  for (size_t c = 0; c < width; ++c) {
    const Cells& cells = cells_of(columns[c]);
    const size_t count = cells.rows.arrays(arrays[c].data());
    if (c == 0) array_count = count;
    if (count != array_count) return false;
    for (size_t a = 0; a < count; ++a)
      if (arrays[c][a].size != arrays[0][a].size) return false;
    nulls[c] = ScanNulls{columns[c]->sentinel_, &cells.nulls, columns[c]->type_ == ColumnType::String};
  }

  std::vector<const uint64_t*> at(width);
  AlignedSegment segment;
  for (size_t a = 0; a < array_count; ++a) segment.total += arrays[0][a].size;
  segment.bits = at;
  segment.nulls = nulls;
  for (size_t a = 0; a < array_count; ++a) {
    const CellRuns::Array& lead = arrays[0][a];
    // Arrays that share the first column's row ids need no comparison.
    bool shared = true;
    for (size_t c = 1; c < width; ++c) shared = shared && lead.rows && arrays[c][a].rows == lead.rows;
    for (size_t begin = 0; begin < lead.size; begin += kSegmentRows) {
      segment.count = std::min(kSegmentRows, lead.size - begin);
      segment.row_ids = lead.ids + begin;
      for (size_t c = 0; c < width; ++c) {
        const CellRuns::Array& array = arrays[c][a];
        at[c] = array.bits + begin;
        if (!shared && c > 0 && array.ids != lead.ids && !same_rows(lead.ids + begin, array.ids + begin, segment.count))
          return false;
      }
      f(segment);
    }
  }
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
