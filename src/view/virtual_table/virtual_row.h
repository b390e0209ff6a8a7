#pragma once
// VirtualRow: one row offered to a row buffer, an insertion-ordered map from
// column id to cell value. A value's position is its index in insertion
// order, starting at 0; sort keys refer to values by position. Setting a
// column the row already holds replaces the value and keeps its position.
// Plain value type; owns its values.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "table/utils/datatypes.h"
#include "table/utils/flat_hash.h"

namespace vv {

class VirtualRow {
 public:
  VirtualRow() = default;
  static VirtualRow with_capacity(size_t n);

  void set(uint64_t column_id, ColumnValue value);

  // The value of a column id, or null when the row lacks it.
  const ColumnValue* get(uint64_t column_id) const;
  // The value at a position, or null past the last one.
  const ColumnValue* value_at(size_t position) const {
    return position < entries_.size() ? &entries_[position].second : nullptr;
  }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // (column id, value) in insertion order.
  const std::vector<std::pair<uint64_t, ColumnValue>>& entries() const { return entries_; }
  // The column ids in insertion order.
  std::vector<uint64_t> column_ids() const;

 private:
  // Rows are usually narrow: lookups scan the entries, and a position index
  // is kept only once a row grows past kIndexedFrom values.
  static constexpr size_t kIndexedFrom = 16;
  static constexpr size_t kAbsent = static_cast<size_t>(-1);

  size_t position_of(uint64_t column_id) const;

  std::vector<std::pair<uint64_t, ColumnValue>> entries_;
  FlatHashMap64<uint32_t> positions_;  // column id -> position; filled from kIndexedFrom values on
};

}  // namespace vv
