// Rows of user tables by column names: insertion and selection.

#include <algorithm>

#include "manipulation/interface/database3.h"

namespace vv {
namespace {

Database3Error column_hash_not_found(uint64_t hash) {
  return Database3Error::column_not_found("Column hash: " + std::to_string(hash));
}

// The cells of the rows (ascending, distinct) in one column: Null for a row
// the column lacks. Many rows are read by one in-order scan of the column
// merged with the row list; a few by point lookups.
std::vector<ColumnValue> read_cells(const Column& column, const std::vector<uint64_t>& rows) {
  std::vector<ColumnValue> cells(rows.size(), ColumnValue(Null{}));
  if (rows.size() * 16 < column.row_count()) {
    for (size_t i = 0; i < rows.size(); ++i) {
      if (std::optional<ColumnValue> cell = column.get(rows[i])) cells[i] = std::move(*cell);
    }
    return cells;
  }
  size_t next = 0;
  column.for_each_cell([&](uint64_t row_id, const CellView& cell) {
    while (next < rows.size() && rows[next] < row_id) ++next;
    if (next == rows.size()) return false;
    if (rows[next] == row_id) cells[next++] = to_value(cell);
    return true;
  });
  return cells;
}

}  // namespace

std::expected<std::pair<Database3::SharedTable, ColumnHashMapping>, Database3Error> Database3::data_table_and_mapping(
    uint64_t table_id) const {
  SharedTable table;
  {
    auto storage = storage_.read();
    table = storage->get(table_id);
  }
  if (!table) return std::unexpected(Database3Error::internal_error("Data table not found"));
  ColumnHashMapping mapping;
  {
    auto mappings = column_hash_mappings_.read();
    const ColumnHashMapping* found = mappings->find(table_id);
    if (!found) return std::unexpected(Database3Error::internal_error("Column hash mappings not found"));
    mapping = *found;
  }
  return std::pair{std::move(table), std::move(mapping)};
}

std::expected<uint64_t, Database3Error> Database3::insert_into_table(std::string_view schema, std::string_view table,
                                                                     std::vector<NamedValue> values) {
  auto ids = find_table(schema, table);
  if (!ids) return std::unexpected(std::move(ids.error()));
  return insert_by_names(ids->second, std::move(values));
}

std::expected<uint64_t, Database3Error> Database3::insert_by_names(uint64_t table_id, std::vector<NamedValue> values) {
  std::vector<uint64_t> hashes;
  hashes.reserve(values.size());
  for (const NamedValue& value : values) hashes.push_back(hash_and_register_metadata(value.first));
  auto found = data_table_and_mapping(table_id);
  if (!found) return std::unexpected(std::move(found.error()));
  auto& [table, mapping] = *found;

  Table2::RowValues row;
  row.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    if (!mapping.contains(hashes[i])) return std::unexpected(column_hash_not_found(hashes[i]));
    ColumnValue& value = values[i].second;
    if (const std::string* text = std::get_if<std::string>(&value)) value = hash_and_register_data(*text);
    row[hashes[i]] = std::move(value);
  }
  auto row_id = table->insert_row(std::move(row));
  if (!row_id) return std::unexpected(Database3Error::from_table(row_id.error()));
  return *row_id;
}

std::expected<std::vector<std::vector<ColumnValue>>, Database3Error> Database3::select_by_names(
    uint64_t table_id, const std::vector<std::string>& names, const std::optional<std::string>& filter_column,
    const std::optional<ColumnValue>& filter_value) {
  if (names.empty())
    return std::unexpected(
        Database3Error::invalid_operation("Column list cannot be empty. Please specify columns explicitly."));
  std::vector<uint64_t> hashes;
  hashes.reserve(names.size());
  for (const std::string& name : names) hashes.push_back(hash_and_register_metadata(name));
  std::optional<uint64_t> filter_hash;
  if (filter_column) filter_hash = hash_and_register_metadata(*filter_column);
  auto found = data_table_and_mapping(table_id);
  if (!found) return std::unexpected(std::move(found.error()));
  auto& [table, mapping] = *found;

  std::vector<uint64_t> rows;
  if (filter_hash && filter_value) {
    if (!mapping.contains(*filter_hash)) return std::unexpected(column_hash_not_found(*filter_hash));
    ColumnValue value = *filter_value;
    if (const std::string* text = std::get_if<std::string>(&value)) value = hash_and_register_data(*text);
    auto matching = table->find_rows(*filter_hash, value);
    if (!matching) return std::unexpected(Database3Error::from_table(matching.error()));
    rows = std::move(*matching);
  } else if (!mapping.empty()) {
    std::optional<uint64_t> first;
    mapping.for_each([&](uint64_t hash, uint64_t) {
      if (!first) first = hash;
    });
    auto column = table->get_column(*first);
    if (!column) return std::unexpected(Database3Error::from_table(column.error()));
    rows = (*column)->row_ids();
  }
  if (rows.empty()) return std::vector<std::vector<ColumnValue>>{};

  // The distinct asked columns, each read once; `slot_of` maps every asked
  // name to its column's cells.
  std::vector<uint64_t> distinct;
  std::vector<std::shared_ptr<Column>> columns;
  std::vector<size_t> slot_of;
  slot_of.reserve(hashes.size());
  for (uint64_t hash : hashes) {
    if (!mapping.contains(hash)) return std::unexpected(column_hash_not_found(hash));
    const auto seen = std::find(distinct.begin(), distinct.end(), hash);
    if (seen != distinct.end()) {
      slot_of.push_back(static_cast<size_t>(seen - distinct.begin()));
      continue;
    }
    auto column = table->get_column(hash);
    if (!column)
      return std::unexpected(Database3Error::internal_error("Failed to get column: " + column.error().variant_form()));
    slot_of.push_back(distinct.size());
    distinct.push_back(hash);
    columns.push_back(std::move(*column));
  }

  std::vector<std::vector<ColumnValue>> cells;
  cells.reserve(columns.size());
  for (const auto& column : columns) {
    std::vector<ColumnValue> column_cells = read_cells(*column, rows);
    // A UInt64 cell that is a key of the data dictionary is a stored text.
    if (column->type() == ColumnType::UInt64) {
      auto dictionary = data_dictionary_.read();
      for (ColumnValue& cell : column_cells) {
        const uint64_t* hash = std::get_if<uint64_t>(&cell);
        if (!hash) continue;
        if (const std::string* text = dictionary->map.find(*hash)) cell = *text;
      }
    }
    cells.push_back(std::move(column_cells));
  }

  // The last position that asks for a column takes its cells; earlier ones
  // copy them.
  std::vector<bool> takes(slot_of.size(), false);
  std::vector<bool> taken(columns.size(), false);
  for (size_t j = slot_of.size(); j-- > 0;) {
    if (!taken[slot_of[j]]) takes[j] = taken[slot_of[j]] = true;
  }
  std::vector<std::vector<ColumnValue>> result(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    std::vector<ColumnValue>& row = result[i];
    row.reserve(slot_of.size());
    for (size_t j = 0; j < slot_of.size(); ++j) {
      ColumnValue& cell = cells[slot_of[j]][i];
      if (takes[j])
        row.push_back(std::move(cell));
      else
        row.push_back(cell);
    }
  }
  return result;
}

}  // namespace vv
