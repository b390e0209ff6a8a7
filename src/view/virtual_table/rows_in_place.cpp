/*
 * Reads a column's cells at rows that may include kNoRow: those entries are answered here as no
 * row, and only the real rows go to Column::read_bits, whose results are then put back at their
 * positions.
 */
#include "view/virtual_table/rows_in_place.h"

#include <algorithm>
#include <vector>

#include "table/utils/error_propagation.h"

namespace vv {

std::expected<void, ColumnError> read_bits_at(const Column& column, std::span<const uint64_t> rows, uint64_t* bits,
                                              uint8_t* state) {
  const size_t absent = static_cast<size_t>(std::count(rows.begin(), rows.end(), kNoRow));
  // With no kNoRow entry the rows go through as given, with no copies.
  if (absent == 0) return column.read_bits(rows, bits, state);
  std::vector<uint64_t> wanted;
  std::vector<size_t> at;
  wanted.reserve(rows.size() - absent);
  at.reserve(rows.size() - absent);
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i] == kNoRow) {
      bits[i] = 0;
      state[i] = 2;
    } else {
      wanted.push_back(rows[i]);
      at.push_back(i);
    }
  }
  std::vector<uint64_t> wanted_bits(wanted.size());
  std::vector<uint8_t> wanted_state(wanted.size());
  // For rows {5, kNoRow, 9}: wanted is {5, 9}, at is {0, 2}, and the two results land at 0 and 2;
  // an error here ends the call before that.
  VV_CHECK(column.read_bits(wanted, wanted_bits.data(), wanted_state.data()));
  for (size_t k = 0; k < at.size(); ++k) {
    bits[at[k]] = wanted_bits[k];
    state[at[k]] = wanted_state[k];
  }
  return {};
}

}  // namespace vv
