/*
 * Buffers rows under sort keys and a row limit, and turns the rows kept into a VirtualTable2. Each
 * offered row draws a virtual id, which breaks ties, so the set's order is strict and its last row
 * is the worst kept. A full buffer turns away a candidate that does not come before that row, and
 * a row that gets in evicts it. Conversion takes the columns of the first row, chooses each
 * column's type from the first non-null value, cuts the rows at the first refused one, and fills
 * each column in bulk.
 */
#include "view/virtual_table/virtual_rowtable.h"

#include <iterator>
#include <string>
#include <utility>

#include "table/utils/error_propagation.h"
#include "table/utils/internal_stop.h"
#include "table/utils/work_limits.h"
#include "view/utils/execution_context.h"
#include "view/utils/vrow_id.h"
#include "view/virtual_table/row_copy.h"

namespace vv {
namespace {

// Precomputed sort values take precedence and are indexed by key; otherwise the key's position in
// the row is read, giving null past the row's end.
const ColumnValue* key_value(const ComparableRow& row, size_t key_index, const SortKey& key) {
  if (!row.sort_values.empty()) return &row.sort_values[key_index];
  return row.row.value_at(static_cast<size_t>(key.position));
}

// The buffer's order over two rows given by their key values (left(i, key)
// and right(i, key): the value of key i, or null when the row lacks it) and
// their buffer row ids.
template <class Left, class Right>
std::strong_ordering compare_keyed(Left&& left_value, uint64_t left_id, Right&& right_value, uint64_t right_id,
                                   const std::vector<SortKey>& keys) {
  for (size_t i = 0; i < keys.size(); ++i) {
    const SortKey& key = keys[i];
    // A key with a negative position never affects the order.
    if (key.position < 0) continue;
    const ColumnValue* left = left_value(i, key);
    const ColumnValue* right = right_value(i, key);
    std::strong_ordering order = std::strong_ordering::equal;
    // A missing value sorts before any present one; descending flips that too. Left missing and
    // right present give less, or greater under descending.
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
  // Equal keys fall back on the buffer ids, so two distinct rows never compare equal and the set
  // keeps both.
  return left_id <=> right_id;
}

// String and Null kinds (a column whose values are all null) both give a string column.
std::shared_ptr<Column> empty_column_of(ColumnValue::Kind kind) {
  switch (kind) {
    case ColumnValue::Kind::Int64: return Column::new_int64();
    case ColumnValue::Kind::Float64: return Column::new_float64();
    case ColumnValue::Kind::UInt64: return Column::new_uint64();
    case ColumnValue::Kind::String:
    case ColumnValue::Kind::Null: break;
  }
  return Column::new_string();
}

// Null fits any column; every other kind fits only the column type of the same name.
bool column_takes(ColumnType type, const ColumnValue& value) {
  switch (value.kind()) {
    case ColumnValue::Kind::Null: return true;
    case ColumnValue::Kind::Int64: return type == ColumnType::Int64;
    case ColumnValue::Kind::Float64: return type == ColumnType::Float64;
    case ColumnValue::Kind::String: return type == ColumnType::String;
    case ColumnValue::Kind::UInt64: return type == ColumnType::UInt64;
  }
  return false;
}

}  // namespace

std::strong_ordering compare_rows(const ComparableRow& a, const ComparableRow& b, const std::vector<SortKey>& keys) {
  return compare_keyed([&](size_t i, const SortKey& key) { return key_value(a, i, key); }, a.row_id,
                       [&](size_t i, const SortKey& key) { return key_value(b, i, key); }, b.row_id, keys);
}

VirtualRowTable::VirtualRowTable(std::vector<SortKey> order_by, uint64_t limit)
    : keys_(std::make_shared<const std::vector<SortKey>>(std::move(order_by))),
      rows_(ComparableRowLess{keys_}),
      limit_(limit) {}

std::optional<uint64_t> VirtualRowTable::try_insert_new_row(VirtualRow row) {
  // Without sort values, the keys are read from the row at their positions.
  return try_insert_new_row(std::move(row), {});
}

std::optional<uint64_t> VirtualRowTable::try_insert_new_row(VirtualRow row, std::vector<ColumnValue> sort_values) {
  if (!sort_values.empty()) check_sort_values(sort_values.size());
  // Drawn before the admission test, so a row turned away still uses up an id.
  const uint64_t row_id = draw_virtual_row_id();
  ComparableRow candidate{std::move(row), std::move(sort_values), row_id};
  // Full: only a row better than the worst kept one gets in.
  if (rows_.size() >= limit_ && !rows_.empty() && compare_rows(candidate, *std::prev(rows_.end()), *keys_) >= 0)
    return std::nullopt;
  keep(std::move(candidate));
  return row_id;
}

void VirtualRowTable::check_sort_values(size_t count) const {
  if (count != order_by().size())
    internal_stop("row buffer: " + std::to_string(count) + " sort values for " + std::to_string(order_by().size()) +
                  " sort keys");
}

// Applies the same rule as try_insert_new_row to bare key values and an id: the buffer has room,
// or they come strictly before the worst kept row.
bool VirtualRowTable::admits(std::span<const ColumnValue> sort_values, uint64_t row_id) const {
  if (rows_.size() < limit_ || rows_.empty()) return true;
  const ComparableRow& worst = *std::prev(rows_.end());
  return compare_keyed([&](size_t i, const SortKey&) { return &sort_values[i]; }, row_id,
                       [&](size_t i, const SortKey& key) { return key_value(worst, i, key); }, worst.row_id,
                       *keys_) < 0;
}

void VirtualRowTable::keep(ComparableRow row) {
  rows_.insert(std::move(row));
  // Inserting first and then trimming the last row evicts the previous worst once the buffer is
  // over its limit.
  if (rows_.size() > limit_) rows_.erase(std::prev(rows_.end()));
}

std::vector<BufferColumn> VirtualRowTable::result_columns() const {
  std::vector<BufferColumn> columns;
  if (rows_.empty()) return columns;
  // The columns are those of the first row in buffer order; a column that only later rows hold is
  // not part of the result.
  for (const uint64_t column_id : rows_.begin()->row.column_ids()) {
    // The type stays String when every buffered row lacks the column or holds Null there.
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

std::expected<VirtualTable2, std::string> VirtualRowTable::to_virtual_table2() const {
  VirtualTable2 table;
  // An empty buffer gives a table with no columns, and no ids are drawn.
  if (rows_.empty()) return table;
  const std::vector<BufferColumn> columns = result_columns();
  std::vector<Column*> targets;
  for (const BufferColumn& column : columns) {
    std::shared_ptr<Column> empty = empty_column_of(column.type);
    targets.push_back(empty.get());
    VV_CHECK(table.add_column(column.column_id, std::move(empty)));
    // column_order follows the first row's insertion order.
    table.column_order.push_back(column.column_id);
  }

  // The cells column by column, in table order; a row that a column refuses
  // ends the rows there, as its insertion would.
  std::vector<std::vector<ColumnValue>> cells(columns.size());
  for (auto& column_cells : cells) column_cells.reserve(rows_.size());
  std::optional<std::string> refused;
  size_t offered = 0;
  for (const ComparableRow& buffered : rows_) {
    ++offered;
    bool fits = true;
    for (size_t j = 0; j < columns.size(); ++j) {
      const ColumnValue* value = buffered.row.get(columns[j].column_id);
      // Each of a row's cells is pushed before its fit is judged, so every cells[j] holds one
      // entry per row offered, the refused row included.
      cells[j].push_back(value ? *value : ColumnValue(Null{}));
      fits = fits && column_takes(targets[j]->type(), cells[j].back());
    }
    if (fits) continue;
    // The first refusing column in the table's map order names the failure.
    table.columns().for_each([&](uint64_t column_id, const std::shared_ptr<Column>& column) {
      if (refused) return;
      for (size_t j = 0; j < columns.size(); ++j)
        if (columns[j].column_id == column_id && !column_takes(column->type(), cells[j].back()))
          refused = insert_failure_text(column_id, ColumnError::type_mismatch());
    });
    // Rows after the refused one are never offered and draw no id.
    break;
  }
  // Charged before drawing: the drawn ids plus about 64 bytes per cell.
  if (!work_continues(offered, offered * (vrow_id::kDrawnIdBytes + columns.size() * 64)))
    return std::unexpected(stopped_work_text());
  // One id per row offered to the table, the refused one included.
  std::vector<uint64_t> ids = draw_virtual_row_ids(offered);
  // The ids are already drawn, so a refusal uses up as many ids as inserting the rows one at a
  // time would.
  if (refused) return std::unexpected(std::move(*refused));

  ColumnFiller filler(ids);
  // Reached only when every row fits, so ids holds one id per kept row; each fill moves the values
  // out of cells[j].
  for (size_t j = 0; j < columns.size(); ++j) VV_CHECK(filler.fill(*targets[j], columns[j].column_id, cells[j]));
  // ids[i] went to the i-th row in buffer order in every column, so row_order gives the rows in
  // sorted order.
  table.row_order = std::move(ids);
  return table;
}

}  // namespace vv
