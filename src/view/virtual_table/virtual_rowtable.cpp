#include "view/virtual_table/virtual_rowtable.h"

#include <iterator>
#include <string>
#include <utility>

#include "table/utils/internal_stop.h"
#include "view/utils/execution_context.h"

namespace vv {
namespace {

const ColumnValue* key_value(const ComparableRow& row, size_t key_index, const SortKey& key) {
  if (!row.sort_values.empty()) return &row.sort_values[key_index];
  return row.row.value_at(static_cast<size_t>(key.position));
}

}  // namespace

std::strong_ordering compare_rows(const ComparableRow& a, const ComparableRow& b, const std::vector<SortKey>& keys) {
  for (size_t i = 0; i < keys.size(); ++i) {
    const SortKey& key = keys[i];
    if (key.position < 0) continue;
    const ColumnValue* left = key_value(a, i, key);
    const ColumnValue* right = key_value(b, i, key);
    std::strong_ordering order = std::strong_ordering::equal;
    if (left && right) {
      order = total_cmp(*left, *right);
    } else if (right) {
      order = std::strong_ordering::less;
    } else if (left) {
      order = std::strong_ordering::greater;
    }
    if (key.descending) order = 0 <=> order;
    if (order != 0) return order;
  }
  return a.row_id <=> b.row_id;
}

VirtualRowTable::VirtualRowTable(std::vector<SortKey> order_by, uint64_t limit)
    : keys_(std::make_shared<const std::vector<SortKey>>(std::move(order_by))),
      rows_(ComparableRowLess{keys_}),
      limit_(limit) {}

std::optional<uint64_t> VirtualRowTable::try_insert_new_row(VirtualRow row) {
  return try_insert_new_row(std::move(row), {});
}

std::optional<uint64_t> VirtualRowTable::try_insert_new_row(VirtualRow row, std::vector<ColumnValue> sort_values) {
  if (!sort_values.empty() && sort_values.size() != order_by().size())
    internal_stop("row buffer: " + std::to_string(sort_values.size()) + " sort values for " +
                  std::to_string(order_by().size()) + " sort keys");
  const uint64_t row_id = draw_virtual_row_id();
  ComparableRow candidate{std::move(row), std::move(sort_values), row_id};
  // Full: only a row better than the worst kept one gets in.
  if (rows_.size() >= limit_ && !rows_.empty() && compare_rows(candidate, *std::prev(rows_.end()), *keys_) >= 0)
    return std::nullopt;
  rows_.insert(std::move(candidate));
  if (rows_.size() > limit_) rows_.erase(std::prev(rows_.end()));
  return row_id;
}

std::vector<BufferColumn> VirtualRowTable::result_columns() const {
  std::vector<BufferColumn> columns;
  if (rows_.empty()) return columns;
  for (const uint64_t column_id : rows_.begin()->row.column_ids()) {
    ColumnValue::Kind type = ColumnValue::Kind::String;
    for (const ComparableRow& buffered : rows_) {
      const ColumnValue* value = buffered.row.get(column_id);
      if (value && !value->is_null()) {
        type = value->kind();
        break;
      }
    }
    columns.push_back({column_id, type});
  }
  return columns;
}

}  // namespace vv
