// Column::read_bits_across: the cells of a few rows read from several
// columns at once, each row searched for once.

#include <algorithm>
#include <array>
#include <functional>

#include "table/storage/column.h"
#include "table/utils/error_propagation.h"

namespace vv {

// Fills bits[c][i] and state[c][i] with column c's cell at row_ids[i]: state 0 for a value, 1 for
// a null, and 2 with bits 0 when the column lacks the row.
std::expected<void, ColumnError> Column::read_bits_across(std::span<const Column* const> columns,
                                                          std::span<const uint64_t> row_ids,
                                                          std::span<uint64_t* const> bits,
                                                          std::span<uint8_t* const> state) {
  const size_t count = row_ids.size();
  if (columns.empty() || count == 0) return {};
  // From kFewRows rows on, each column reads its rows alone through read_bits, its errors passed
  // up by VV_CHECK.
  if (count >= kFewRows) {
    for (size_t c = 0; c < columns.size(); ++c) VV_CHECK(columns[c]->read_bits(row_ids, bits[c], state[c]));
    return {};
  }
  // Where the first column holds each row; none for a row it lacks.
  std::array<CellRuns::Place, kFewRows> places;
  std::array<bool, kFewRows> placed{};
  // Columns go in groups of at most kRowColumns, each group's locks held together; were
  // kRowColumns 4, ten columns would run as groups of 4, 4 and 2.
  for (size_t first = 0; first < columns.size(); first += kRowColumns) {
    const size_t width = std::min(kRowColumns, columns.size() - first);
    const std::span<const Column* const> group = columns.subspan(first, width);
    for (const Column* column : group) column->prefetch();
    // Locks are taken in ascending address order, the same order CellsReadLocks takes, and a
    // column listed twice reuses the earlier guard's cells instead of locking again.
    std::array<size_t, kRowColumns> by_address;
    for (size_t c = 0; c < width; ++c) by_address[c] = c;
    std::sort(by_address.begin(), by_address.begin() + width,
              [&](size_t a, size_t b) { return std::less<const Column*>()(group[a], group[b]); });
    InlineArray<RwLock<Cells>::ReadGuard, kRowColumns> guards(width);
    std::array<const Cells*, kRowColumns> cells_of;
    for (size_t k = 0; k < width; ++k) {
      const size_t c = by_address[k];
      cells_of[c] = k > 0 && group[by_address[k - 1]] == group[c] ? cells_of[by_address[k - 1]]
                                                                  : &*guards.emplace_back(group[c]->cells_.read());
    }
    for (size_t c = 0; c < width; ++c) cells_of[c]->rows.prefetch();
    // Each row is searched for once, in the first column of the first group, and its place is
    // reused by every later column and group.
    if (first == 0)
      for (size_t i = 0; i < count; ++i) placed[i] = cells_of[0]->rows.find(row_ids[i], places[i]) != nullptr;
    // The cells at the rows' places, loaded side by side before any is read.
    for (size_t c = 0; c < width; ++c)
      for (size_t i = 0; i < count; ++i)
        if (placed[i])
          if (const uint64_t* cell = cells_of[c]->rows.bits_at(places[i])) __builtin_prefetch(cell);
    for (size_t c = 0; c < width; ++c) {
      const Column& column = *group[c];
      const Cells& cells = *cells_of[c];
      uint64_t* out_bits = bits[first + c];
      uint8_t* out_state = state[first + c];
      for (size_t i = 0; i < count; ++i) {
        const uint64_t row_id = row_ids[i];
        // The first column's place is tried first; when it yields nothing here, the row is
        // searched for in this column.
        const uint64_t* cell = placed[i] ? cells.rows.at_place(places[i], row_id) : nullptr;
        if (!cell) cell = cells.rows.find(row_id);
        if (!cell) {
          out_bits[i] = 0;
          out_state[i] = 2;
          continue;
        }
        out_bits[i] = *cell;
        out_state[i] = column.is_null(cells, row_id, *cell) ? 1 : 0;
      }
    }
  }
  return {};
}

}  // namespace vv
