#include "table/storage/table2.h"

#include <algorithm>
#include <bit>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "table/utils/internal_stop.h"
#include "table/utils/radix_sort.h"
#include "table/utils/row_id.h"

namespace vv {
std::expected<void, TableError> Table2::add_column(uint64_t column_id, std::shared_ptr<Column> column) {
  // A column that arrives holding rows (a table read from a file) brings ids
  // nobody registered, which a fresh draw could meet.
  const bool holds_rows = column && column->row_count() > 0;
  if (!columns_.try_emplace(column_id, std::move(column)).second)
    return std::unexpected(TableError::column_already_exists(column_id));
  if (holds_rows) holds_unregistered_ids_.store(true, std::memory_order_release);
  // Growing the map may reorder it.
  ids_in_order_.clear();
  columns_in_order_.clear();
  columns_.for_each([&](uint64_t id, const std::shared_ptr<Column>& each) {
    ids_in_order_.push_back(id);
    columns_in_order_.push_back(each.get());
  });
  first_ = columns_in_order_.front();
  return {};
}

std::expected<std::shared_ptr<Column>, TableError> Table2::get_column(uint64_t column_id) const {
  const std::shared_ptr<Column>* column = columns_.find(column_id);
  if (!column) return std::unexpected(TableError::column_not_found(column_id));
  return *column;
}

std::expected<uint64_t, TableError> Table2::insert_row(RowValues values) {
  const uint64_t row_id = RowId::new_id().value;
  if (auto stored = insert_fresh_row(row_id, std::move(values)); !stored) return std::unexpected(stored.error());
  return row_id;
}

std::expected<void, TableError> Table2::insert_fresh_row(uint64_t row_id, RowValues values) {
  return store(row_id, std::move(values), !holds_unregistered_ids_.load(std::memory_order_acquire));
}

std::expected<void, TableError> Table2::insert_row_with_id(uint64_t row_id, RowValues values) {
  if (!RowId::is_registered(row_id)) holds_unregistered_ids_.store(true, std::memory_order_release);
  return store(row_id, std::move(values), false);
}

std::expected<void, TableError> Table2::insert_fresh_cells(uint64_t row_id, std::span<ColumnValue* const> cells) {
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
  for (size_t i = 0; i < count; ++i) given[i] = values.find(ids_in_order_[i]);
  return store_cells(row_id, std::span<ColumnValue* const>(given, count), fresh_id);
}

std::expected<void, TableError> Table2::store_cells(uint64_t row_id, std::span<ColumnValue* const> given,
                                                    bool fresh_id) {
  const size_t count = columns_in_order_.size();
  if (count <= Column::kRowColumns) {
    if (auto stored = Column::store_row(columns_in_order_, row_id, given, fresh_id); !stored)
      return std::unexpected(TableError::from_column(std::move(stored.error().error)));
    return {};
  }
  static const ColumnValue kNull = Null{};
  std::vector<const ColumnValue*> checked(count);
  for (size_t i = 0; i < count; ++i) checked[i] = given[i] ? given[i] : &kNull;
  if (auto accepted = Column::check_row(columns_in_order_, row_id, checked); !accepted)
    return std::unexpected(TableError::from_column(std::move(accepted.error().error)));
  // Every column accepts the row; only another thread inserting the same row
  // id at the same time can make one refuse now.
  for (size_t i = 0; i < count; ++i) {
    ColumnValue* value = given[i];
    if (auto stored = columns_in_order_[i]->insert(row_id, value ? std::move(*value) : ColumnValue(Null{})); !stored)
      return std::unexpected(TableError::from_column(std::move(stored.error())));
  }
  return {};
}

Table2::RowValues Table2::get_row(uint64_t row_id) const {
  RowValues row;
  row.reserve(columns_.size());
  columns_.for_each([&](uint64_t column_id, const std::shared_ptr<Column>& column) {
    ColumnValue& cell = row[column_id];
    if (auto value = column->get(row_id))
      cell = std::move(*value);
    else
      cell = Null{};
  });
  return row;
}

std::expected<std::vector<uint64_t>, TableError> Table2::find_rows(uint64_t column_id,
                                                                   const ColumnValue& value) const {
  auto column = get_column(column_id);
  if (!column) return std::unexpected(std::move(column.error()));
  auto rows = (*column)->find_rows(value);
  if (!rows) return std::unexpected(TableError::from_column(std::move(rows.error())));
  return std::move(*rows);
}

uint64_t Table2::row_count() const { return first_ ? first_->row_count() : 0; }

RangeSplitSortAtom Table2::get_all_row_ids_rss() const { return first_ ? first_->row_ids_rss() : RangeSplitSortAtom{}; }

std::optional<size_t> Table2::first_mistyped_row(const RowColumns& cells, size_t rows) const {
  size_t first = rows;
  columns_.for_each([&](uint64_t column_id, const std::shared_ptr<Column>& column) {
    const std::vector<ColumnValue>* given = cells.find(column_id);
    if (!given) return;
    const ColumnValue::Kind kind = value_kind(column->type());
    for (size_t i = 0; i < first; ++i) {
      const ColumnValue::Kind found = (*given)[i].kind();
      if (found != kind && found != ColumnValue::Kind::Null) {
        first = i;
        break;
      }
    }
  });
  if (first == rows) return std::nullopt;
  return first;
}

std::expected<std::vector<uint64_t>, Table2::RefusedRow> Table2::insert_rows(RowColumns cells, size_t rows) {
  static const ColumnValue kNull = Null{};
  size_t refused = first_mistyped_row(cells, rows).value_or(rows);
  // One id per row that insert_row would reach, the refused row included.
  std::vector<uint64_t> ids = RowId::new_ids(std::min(refused + 1, rows));
  // A fresh id is held by no column, unless a row was stored under an id
  // that bypassed the generator; such a row refuses the new one.
  const bool fresh = !holds_unregistered_ids_.load(std::memory_order_acquire);
  if (!fresh)
    columns_.for_each([&](uint64_t, const std::shared_ptr<Column>& column) {
      if (column->row_count() == 0) return;
      for (size_t i = 0; i < refused; ++i) {
        if (!column->check_insert(ids[i], kNull)) {
          refused = i;
          break;
        }
      }
    });

  std::vector<std::pair<uint64_t, size_t>> sorted(refused);
  for (size_t i = 0; i < refused; ++i) sorted[i] = {ids[i], i};
  radix_sort_by(sorted, [](const auto& entry) { return entry.first; });
  std::vector<uint64_t> sorted_ids(refused);
  for (size_t k = 0; k < refused; ++k) sorted_ids[k] = sorted[k].first;
  std::vector<RowCell> text_cells;
  std::vector<uint64_t> row_bits;
  std::vector<uint64_t> bits;
  std::vector<uint64_t> null_rows;
  columns_.for_each([&](uint64_t column_id, const std::shared_ptr<Column>& column) {
    std::vector<ColumnValue>* given = cells.find(column_id);
    if (column->type() == ColumnType::String) {
      // A String column registers its texts in the order it receives them,
      // which must be row order.
      text_cells.resize(refused);
      for (size_t i = 0; i < refused; ++i)
        text_cells[i] = {ids[i], given ? std::move((*given)[i]) : ColumnValue(Null{})};
      if (auto stored = column->insert_many(text_cells, fresh); !stored)
        internal_stop("Rows checked for insertion were refused: " +
                      TableError::from_column(stored.error()).variant_form());
      return;
    }
    // A numeric column's numbers are read in row order into a compact list,
    // then gathered in row-id order, which is random in row order.
    bits.resize(refused);
    null_rows.clear();
    if (!given) {
      null_rows = sorted_ids;
    } else {
      row_bits.resize(refused);
      bool any_null = false;
      for (size_t i = 0; i < refused; ++i) {
        const ColumnValue& value = (*given)[i];
        if (const int64_t* number = std::get_if<int64_t>(&value))
          row_bits[i] = std::bit_cast<uint64_t>(*number);
        else if (const double* real = std::get_if<double>(&value))
          row_bits[i] = std::bit_cast<uint64_t>(*real);
        else if (const uint64_t* natural = std::get_if<uint64_t>(&value))
          row_bits[i] = *natural;
        else
          any_null = true;
      }
      constexpr size_t kLookahead = 16;
      for (size_t k = 0; k < refused; ++k) {
        if (k + kLookahead < refused) __builtin_prefetch(&row_bits[sorted[k + kLookahead].second]);
        const size_t i = sorted[k].second;
        bits[k] = row_bits[i];
        if (any_null && (*given)[i].is_null()) null_rows.push_back(sorted_ids[k]);
      }
    }
    if (auto stored = column->insert_many_numbers(sorted_ids, bits, null_rows, fresh); !stored)
      internal_stop("Rows checked for insertion were refused: " +
                    TableError::from_column(stored.error()).variant_form());
  });
  if (refused == rows) return ids;

  // The refused row's error, as insert_row finds it with the rows before it
  // stored.
  std::optional<TableError> error;
  columns_.for_each([&](uint64_t column_id, const std::shared_ptr<Column>& column) {
    if (error) return;
    const std::vector<ColumnValue>* given = cells.find(column_id);
    if (auto accepted = column->check_insert(ids[refused], given ? (*given)[refused] : kNull); !accepted)
      error = TableError::from_column(std::move(accepted.error()));
  });
  if (!error) internal_stop("Bulk insertion found no refusal for row " + std::to_string(refused));
  return std::unexpected(RefusedRow{refused, std::move(*error)});
}

}  // namespace vv
