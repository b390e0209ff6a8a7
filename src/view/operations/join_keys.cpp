/*
 * Turns one join side's key column into an ascending list of order keys with row ids, with Null
 * and NaN rows set apart, and packs such a list into a table of runs of equal keys for the other
 * side's probe. RunTable needs the list sorted: it takes the list's ends as the key range and
 * expects equal keys to sit next to each other.
 */
#include "view/operations/join_keys.h"

#include "table/utils/radix_sort.h"

namespace vv {
namespace {

bool kept(const RangeSplitSortAtom* selection, uint64_t row) { return !selection || selection->contains(row); }

}  // namespace

std::expected<SideKeys, ViewError> numeric_keys(const Column& column, const RangeSplitSortAtom* selection) {
  SideKeys side;
  for (uint64_t row : column.find_nulls())
    if (kept(selection, row)) side.unmatched.push_back(row);
  side.keys.reserve(column.row_count());
  if (column.type() == ColumnType::Float64) {
    const auto listed = column.for_each_value_key([&](uint64_t key, uint64_t row) {
      if (!kept(selection, row)) return;
      const double value = std::bit_cast<double>(key);
      if (std::isnan(value))
        side.unmatched.push_back(row);
      else
        side.keys.push_back({float_key(value), row});
    });
    // The index orders raw bit patterns, which is not numeric order.
    if (!listed || !radix_sort_by(side.keys, [](const KeyPair& pair) { return pair.key; }, poll_work))
      return std::unexpected(ViewError::work_stopped());
  } else if (!column.for_each_value_key([&](uint64_t key, uint64_t row) {
               if (kept(selection, row)) side.keys.push_back({key, row});
             })) {
    return std::unexpected(ViewError::work_stopped());
  }
  return side;
}

RunTable::RunTable(const std::vector<KeyPair>& keys) {
  // An empty list keeps low_ above high_, so find answers every key [0, 0).
  if (keys.empty()) return;
  low_ = keys.front().key;
  high_ = keys.back().key;
  const bool dense = RunTable::dense(keys);
  if (dense) slots_.assign(static_cast<size_t>(high_ - low_) + 1, 0);
  for (size_t p = 0; p < keys.size();) {
    size_t end = p + 1;
    while (end < keys.size() && keys[end].key == keys[p].key) ++end;
    // Packs first + 1 above the length so that 0 means no run: a key at positions 3 and 4 gives (4
    // << 32) | 2.
    const uint64_t run = (static_cast<uint64_t>(p) + 1) << 32 | (end - p);
    if (dense)
      slots_[static_cast<size_t>(keys[p].key - low_)] = run;
    else
      runs_[keys[p].key] = run;
    p = end;
  }
}

}  // namespace vv
