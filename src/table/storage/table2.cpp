/*
 * Holds a table's columns by id and inserts and reads rows across all of them. The column map is
 * mirrored into ids_in_order_ and columns_in_order_, which refresh_order rebuilds after every add.
 * Inserts line up each column's value in that order and hand them to Column, either all at once or
 * checked first and then column by column. An atomic flag records whether any row id might not
 * come from RowId::new_id; only while it is clear are inserts told their id is fresh. Row count
 * and the list of all row ids are read from the first column.
 */
#include "table/storage/table2.h"

#include <span>
#include <string>
#include <utility>

#include "table/utils/error_propagation.h"
#include "table/utils/internal_stop.h"
#include "table/utils/row_id.h"

namespace vv {
std::expected<void, TableError> Table2::add_column(uint64_t column_id, std::shared_ptr<Column> column) {
  NewColumns one;
  one.emplace_back(column_id, std::move(column));
  return add_columns(std::move(one));
}

std::expected<void, TableError> Table2::add_columns(NewColumns columns) {
  columns_.reserve(columns_.size() + columns.size());
  std::expected<void, TableError> added;
  for (auto& [column_id, column] : columns) {
    // A column that arrives holding rows (a table read from a file) brings
    // ids nobody registered, which a fresh draw could meet.
    const bool holds_rows = column && column->row_count() > 0;
    // On a duplicate id, the columns before it stay added and the rest are dropped; the order is
    // still refreshed below.
    if (!columns_.try_emplace(column_id, std::move(column)).second) {
      added = std::unexpected(TableError::column_already_exists(column_id));
      break;
    }
    // Nothing here ever clears the flag, so once set, every later insert is stored as not fresh.
    if (holds_rows) holds_unregistered_ids_.store(true, std::memory_order_release);
  }
  // Growing the map may reorder it.
  refresh_order();
  return added;
}

void Table2::refresh_order() {
  ids_in_order_.clear();
  columns_in_order_.clear();
  ids_in_order_.reserve(columns_.size());
  columns_in_order_.reserve(columns_.size());
  columns_.for_each([&](uint64_t id, const std::shared_ptr<Column>& each) {
    ids_in_order_.push_back(id);
    columns_in_order_.push_back(each.get());
  });
  // row_count and get_all_row_ids_rss read only this column.
  first_ = columns_in_order_.empty() ? nullptr : columns_in_order_.front();
}

std::expected<std::shared_ptr<Column>, TableError> Table2::get_column(uint64_t column_id) const {
  const std::shared_ptr<Column>* column = columns_.find(column_id);
  if (!column) return std::unexpected(TableError::column_not_found(column_id));
  return *column;
}

std::expected<uint64_t, TableError> Table2::insert_row(RowValues values) {
  const uint64_t row_id = RowId::new_id().value;
  VV_CHECK(insert_fresh_row(row_id, std::move(values)));
  return row_id;
}

std::expected<void, TableError> Table2::insert_fresh_row(uint64_t row_id, RowValues values) {
  // Only freshly drawn ids reach here; they count as fresh while no unregistered id could clash
  // with them.
  return store(row_id, std::move(values), !holds_unregistered_ids_.load(std::memory_order_acquire));
}

std::expected<void, TableError> Table2::insert_row_with_id(uint64_t row_id, RowValues values) {
  // An id not drawn by RowId could equal a later draw, so fresh inserts from now on are no longer
  // stored as fresh.
  if (!RowId::is_registered(row_id)) holds_unregistered_ids_.store(true, std::memory_order_release);
  return store(row_id, std::move(values), false);
}

std::expected<void, TableError> Table2::insert_fresh_cells(uint64_t row_id, std::span<ColumnValue* const> cells) {
  // cells must follow columns_in_order_, one per column, where null means Null.
  if (cells.size() != columns_in_order_.size()) internal_stop("insert_fresh_cells: one cell per column expected");
  return store_cells(row_id, cells, !holds_unregistered_ids_.load(std::memory_order_acquire));
}

std::expected<void, TableError> Table2::store(uint64_t row_id, RowValues values, bool fresh_id) {
  const size_t count = columns_in_order_.size();
  // Each column's value, null for Null.
  ColumnValue* few[Column::kRowColumns];
  std::vector<ColumnValue*> many;
  ColumnValue** given = few;
  if (count > Column::kRowColumns) {
    many.resize(count);
    given = many.data();
  }
  // A column missing from values gets null, stored as Null.
  for (size_t i = 0; i < count; ++i) given[i] = values.find(ids_in_order_[i]);
  return store_cells(row_id, std::span<ColumnValue* const>(given, count), fresh_id);
}

std::expected<void, TableError> Table2::store_cells(uint64_t row_id, std::span<ColumnValue* const> given,
                                                    bool fresh_id) {
  const size_t count = columns_in_order_.size();
  // A narrow row goes to Column::store_row in one call over all columns.
  if (count <= Column::kRowColumns) {
    if (auto stored = Column::store_row(columns_in_order_, row_id, given, fresh_id); !stored)
      return std::unexpected(TableError::from_column(std::move(stored.error().error)));
    return {};
  }
  // A wide row is checked in every column first, with nulls shown as this Null, so a refusal
  // leaves every column unchanged.
  static const ColumnValue kNull = Null{};
  std::vector<const ColumnValue*> checked(count);
  for (size_t i = 0; i < count; ++i) checked[i] = given[i] ? given[i] : &kNull;
  if (auto accepted = Column::check_row(columns_in_order_, row_id, checked); !accepted)
    return std::unexpected(TableError::from_column(std::move(accepted.error().error)));
  // Every column accepts the row; only another thread inserting the same row
  // id at the same time can make one refuse now.
  for (size_t i = 0; i < count; ++i) {
    ColumnValue* value = given[i];
    // The value is moved out of the caller's row.
    if (auto stored = columns_in_order_[i]->insert(row_id, value ? std::move(*value) : ColumnValue(Null{})); !stored)
      return std::unexpected(TableError::from_column(std::move(stored.error())));
  }
  return {};
}

Table2::RowValues Table2::get_row(uint64_t row_id) const {
  RowValues row;
  row.reserve(columns_.size());
  columns_.for_each([&](uint64_t column_id, const std::shared_ptr<Column>& column) {
    // Every column gets an entry, and a row the column lacks reads as Null.
    ColumnValue& cell = row[column_id];
    if (auto value = column->get(row_id))
      cell = std::move(*value);
    else
      cell = Null{};
  });
  return row;
}

std::expected<std::vector<uint64_t>, TableError> Table2::find_rows(uint64_t column_id, const ColumnValue& value) const {
  VV_TRY(column, get_column(column_id));
  auto rows = column->find_rows(value);
  if (!rows) return std::unexpected(TableError::from_column(std::move(rows.error())));
  return std::move(*rows);
}

// A table without columns counts zero rows.
uint64_t Table2::row_count() const { return first_ ? first_->row_count() : 0; }

RangeSplitSortAtom Table2::get_all_row_ids_rss() const { return first_ ? first_->row_ids_rss() : RangeSplitSortAtom{}; }

}  // namespace vv
