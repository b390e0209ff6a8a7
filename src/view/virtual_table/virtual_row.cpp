/*
 * Keeps a row's values in a vector in insertion order. Lookups scan the vector while it is small;
 * from kIndexedFrom entries on they use a column-id-to-position hash. set updates the hash as it
 * appends, and a replaced value keeps its slot, so positions never move.
 */
#include "view/virtual_table/virtual_row.h"

namespace vv {

VirtualRow VirtualRow::with_capacity(size_t n) {
  VirtualRow row;
  row.entries_.reserve(n);
  return row;
}

size_t VirtualRow::position_of(uint64_t column_id) const {
  // From kIndexedFrom entries on, positions_ holds every column of the row, so a miss there means
  // the row lacks it.
  if (entries_.size() >= kIndexedFrom) {
    const uint32_t* position = positions_.find(column_id);
    return position ? *position : kAbsent;
  }
  for (size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].first == column_id) return i;
  return kAbsent;
}

const ColumnValue* VirtualRow::get(uint64_t column_id) const {
  const size_t position = position_of(column_id);
  return position == kAbsent ? nullptr : &entries_[position].second;
}

void VirtualRow::set(uint64_t column_id, ColumnValue value) {
  if (const size_t position = position_of(column_id); position != kAbsent) {
    entries_[position].second = std::move(value);
    return;
  }
  entries_.emplace_back(column_id, std::move(value));
  // The 16th entry builds the hash from all 16 entries at once; each later entry is added alone.
  if (entries_.size() == kIndexedFrom) {
    positions_.reserve(kIndexedFrom * 2);
    for (size_t i = 0; i < entries_.size(); ++i) positions_.try_emplace(entries_[i].first, static_cast<uint32_t>(i));
  } else if (entries_.size() > kIndexedFrom) {
    positions_.try_emplace(column_id, static_cast<uint32_t>(entries_.size() - 1));
  }
}

std::vector<uint64_t> VirtualRow::column_ids() const {
  std::vector<uint64_t> ids;
  ids.reserve(entries_.size());
  for (const auto& entry : entries_) ids.push_back(entry.first);
  return ids;
}

}  // namespace vv
