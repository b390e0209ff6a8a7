/*
 * Tests each row id of an ascending batch against the held ascending selection, one forward-moving
 * cursor serving the whole batch.
 */
#include "view/operations/selected_rows.h"

#include <algorithm>

namespace vv {

void SelectedRows::mark(std::span<const uint64_t> row_ids, uint8_t* keep) const {
  if (row_ids.empty()) return;
  const uint64_t* const end = ids_.data() + ids_.size();
  const uint64_t* at = std::lower_bound(ids_.data(), end, row_ids.front());
  for (size_t i = 0; i < row_ids.size(); ++i) {
    const uint64_t row = row_ids[i];
    if (at != end && *at < row) {
      // Gallop to a bound past the row, then search the last step.
      size_t step = 1;
      while (step < static_cast<size_t>(end - at) && at[step] < row) step *= 2;
      // With at[0..2] below the row and at[4] not, step ends at 4 and the final search covers only
      // at[3] and at[4].
      at = std::lower_bound(at + step / 2 + 1, at + std::min(step + 1, static_cast<size_t>(end - at)), row);
    }
    keep[i] = at != end && *at == row;
  }
}

}  // namespace vv
