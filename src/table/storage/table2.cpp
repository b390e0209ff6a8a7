#include "table/storage/table2.h"

#include <optional>
#include <utility>

#include "table/utils/row_id.h"

namespace vv {

std::expected<void, TableError> Table2::add_column(uint64_t column_id, std::shared_ptr<Column> column) {
  if (!columns_.try_emplace(column_id, std::move(column)).second)
    return std::unexpected(TableError::column_already_exists(column_id));
  // Growing the map may reorder it.
  first_ = nullptr;
  columns_.for_each([&](uint64_t, const std::shared_ptr<Column>& each) {
    if (!first_) first_ = each.get();
  });
  return {};
}

std::expected<std::shared_ptr<Column>, TableError> Table2::get_column(uint64_t column_id) const {
  const std::shared_ptr<Column>* column = columns_.find(column_id);
  if (!column) return std::unexpected(TableError::column_not_found(column_id));
  return *column;
}

std::expected<uint64_t, TableError> Table2::insert_row(RowValues values) {
  const uint64_t row_id = RowId::new_id().value;
  if (auto stored = insert_row_with_id(row_id, std::move(values)); !stored) return std::unexpected(stored.error());
  return row_id;
}

std::expected<void, TableError> Table2::insert_row_with_id(uint64_t row_id, RowValues values) {
  static const ColumnValue kNull = Null{};
  std::optional<TableError> refused;
  columns_.for_each([&](uint64_t column_id, const std::shared_ptr<Column>& column) {
    if (refused) return;
    const ColumnValue* value = values.find(column_id);
    if (auto accepted = column->check_insert(row_id, value ? *value : kNull); !accepted)
      refused = TableError::from_column(std::move(accepted.error()));
  });
  if (refused) return std::unexpected(std::move(*refused));
  // Every column accepts the row; only another thread inserting the same row
  // id at the same time can make one refuse now.
  columns_.for_each([&](uint64_t column_id, const std::shared_ptr<Column>& column) {
    if (refused) return;
    ColumnValue* value = values.find(column_id);
    if (auto stored = column->insert(row_id, value ? std::move(*value) : ColumnValue(Null{})); !stored)
      refused = TableError::from_column(std::move(stored.error()));
  });
  if (refused) return std::unexpected(std::move(*refused));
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

}  // namespace vv
