// Rows of user tables by column names: insertion and selection.

#include <algorithm>
#include <bit>
#include <iterator>
#include <optional>

#include "manipulation/interface/database3.h"
#include "table/utils/error_propagation.h"
#include "table/utils/flat_hash.h"
#include "table/utils/name_hash.h"
#include "table/utils/row_id.h"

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

// For each asked position (slot_of[j] its column), whether it is the last
// position that asks for its column.
std::vector<bool> last_asks(const std::vector<size_t>& slot_of, size_t columns) {
  std::vector<bool> takes(slot_of.size(), false);
  std::vector<bool> taken(columns, false);
  for (size_t j = slot_of.size(); j-- > 0;) {
    if (!taken[slot_of[j]]) takes[j] = taken[slot_of[j]] = true;
  }
  return takes;
}

// The rows' cells of a column by type: bits and null flags, and for a
// String column each distinct text once; the stop when the work limits
// stop the read.
std::expected<Database3::ColumnCells, Database3Error> read_typed_cells(const Column& column,
                                                                       const std::vector<uint64_t>& rows) {
  Database3::ColumnCells out;
  out.type = column.type();
  out.bits.resize(rows.size());
  out.null.resize(rows.size());
  // read_bits gives 0 for a value, 1 for Null, 2 for a missing row.
  if (!column.read_bits(rows, out.bits.data(), out.null.data())) return std::unexpected(Database3Error::work_stopped());
  for (uint8_t& state : out.null) state = state != 0;
  if (column.type() != ColumnType::String) return out;
  const std::vector<std::string_view> texts = column.texts();
  // Position + 1 in out.texts of each text id met so far.
  std::vector<uint32_t> position(texts.size(), 0);
  out.text_at.assign(rows.size(), 0);
  for (size_t i = 0; i < rows.size(); ++i) {
    if (out.null[i]) continue;
    const uint64_t id = out.bits[i];
    // A text id beyond the list (a broken column) reads as Null, as a point
    // lookup gives it.
    if (id >= texts.size()) {
      out.null[i] = 1;
      continue;
    }
    if (position[id] == 0) {
      out.texts.emplace_back(texts[id]);
      position[id] = static_cast<uint32_t>(out.texts.size());
    }
    out.text_at[i] = position[id];
  }
  return out;
}

// Marks the UInt64 cells that are keys of the data dictionary as texts,
// each distinct key looked up once; find(key) gives the text or null.
template <class Find>
void add_dictionary_texts(Database3::ColumnCells& cells, Find find) {
  // Per distinct key: 1 + its text's position, or 0 when it is no text.
  FlatHashMap64<uint32_t> seen;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (cells.null[i]) continue;
    const auto [at, fresh] = seen.try_emplace(cells.bits[i], 0);
    if (fresh) {
      if (const auto text = find(cells.bits[i])) {
        cells.texts.emplace_back(*text);
        *at = static_cast<uint32_t>(cells.texts.size());
      }
    }
    if (*at == 0) continue;
    if (cells.text_at.empty()) cells.text_at.assign(cells.size(), 0);
    cells.text_at[i] = *at;
  }
}

}  // namespace

template <class Names, class NameOf>
std::vector<uint64_t> Database3::register_names(const Names& names, NameOf name_of) {
  std::vector<uint64_t> hashes;
  hashes.reserve(names.size());
  auto dictionary = metadata_dictionary_.write();
  for (const auto& name : names) hashes.push_back(dictionary->get_or_register(name_of(name)));
  return hashes;
}

std::expected<Database3::SharedTable, Database3Error> Database3::data_table(uint64_t table_id) const {
  SharedTable table;
  {
    auto storage = storage_.read();
    table = storage->get(table_id);
  }
  if (!table) return std::unexpected(Database3Error::internal_error("Data table not found"));
  return table;
}

std::expected<ColumnHashMapping, Database3Error> Database3::column_hash_mapping(uint64_t table_id) const {
  auto mappings = column_hash_mappings_.read();
  const ColumnHashMapping* found = mappings->find(table_id);
  if (!found) return std::unexpected(Database3Error::internal_error("Column hash mappings not found"));
  return *found;
}

std::expected<uint64_t, Database3Error> Database3::insert_into_table(std::string_view schema, std::string_view table,
                                                                     std::vector<NamedValue> values) {
  VV_TRY(ids, find_table(schema, table));
  return insert_by_names(ids.second, std::move(values));
}

std::expected<uint64_t, Database3Error> Database3::insert_by_names(uint64_t table_id, std::vector<NamedValue> values) {
  const std::vector<uint64_t> hashes =
      register_names(values, [](const NamedValue& value) -> std::string_view { return value.first; });
  VV_TRY(table, data_table(table_id));
  // The values before the first name that is not a column are converted
  // (their texts registered) before that name is refused. The mapping is
  // only looked at, not copied.
  size_t known = values.size();
  {
    auto mappings = column_hash_mappings_.read();
    const ColumnHashMapping* mapping = mappings->find(table_id);
    if (!mapping) return std::unexpected(Database3Error::internal_error("Column hash mappings not found"));
    for (size_t i = 0; i < values.size(); ++i) {
      if (!mapping->contains(hashes[i])) {
        known = i;
        break;
      }
    }
  }
  // A row of known columns draws its id now, as inserting it would next, so
  // that the id's lookup in the id set overlaps the texts' registration.
  std::optional<RowId::Ahead> ahead;
  if (known == values.size()) ahead = RowId::draw_ahead();
  const auto is_text = [](const NamedValue& value) { return value.second.kind() == ColumnValue::Kind::String; };
  if (std::any_of(values.begin(), values.begin() + static_cast<ptrdiff_t>(known), is_text)) {
    // Each text is hashed once, before the lock is taken.
    std::vector<uint64_t> text_hashes(known);
    for (size_t i = 0; i < known; ++i)
      if (const std::string* text = std::get_if<std::string>(&values[i].second)) text_hashes[i] = name_hash(*text);
    auto dictionary = data_dictionary_.write();
    for (size_t i = 0; i < known; ++i)
      if (is_text(values[i])) dictionary->prefetch(text_hashes[i]);
    for (size_t i = 0; i < known; ++i) {
      ColumnValue& value = values[i].second;
      if (const std::string* text = std::get_if<std::string>(&value)) {
        dictionary->register_hashed(text_hashes[i], *text);
        value = text_hashes[i];
      }
    }
  }
  if (known < values.size()) return std::unexpected(column_hash_not_found(hashes[known]));

  Table2::RowValues row;
  row.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i) row[hashes[i]] = std::move(values[i].second);
  const uint64_t row_id = RowId::new_id(*ahead).value;
  if (auto stored = table->insert_fresh_row(row_id, std::move(row)); !stored)
    return std::unexpected(Database3Error::from_table(stored.error()));
  return row_id;
}

std::expected<Database3::Selection, Database3Error> Database3::select_rows(
    uint64_t table_id, const std::vector<std::string>& names, const std::optional<std::string>& filter_column,
    const std::optional<ColumnValue>& filter_value) {
  if (names.empty())
    return std::unexpected(
        Database3Error::invalid_operation("Column list cannot be empty. Please specify columns explicitly."));
  const std::vector<uint64_t> hashes =
      register_names(names, [](const std::string& name) -> std::string_view { return name; });
  std::optional<uint64_t> filter_hash;
  if (filter_column) filter_hash = hash_and_register_metadata(*filter_column);
  VV_TRY(table, data_table(table_id));
  VV_TRY(mapping, column_hash_mapping(table_id));

  std::vector<uint64_t> rows;
  if (filter_hash && filter_value) {
    if (!mapping.contains(*filter_hash)) return std::unexpected(column_hash_not_found(*filter_hash));
    ColumnValue value = *filter_value;
    if (const std::string* text = std::get_if<std::string>(&value)) value = hash_and_register_data(*text);
    auto matching = table->find_rows(*filter_hash, value);
    if (!matching) return std::unexpected(Database3Error::from_table(matching.error()));
    rows = std::move(*matching);
    // The column matches exact bits; the condition holds both zeros equal.
    if (const double* number = std::get_if<double>(&value); number && *number == 0.0) {
      auto other_zero = table->find_rows(*filter_hash, ColumnValue(-*number));
      if (!other_zero) return std::unexpected(Database3Error::from_table(other_zero.error()));
      std::vector<uint64_t> both;
      both.reserve(rows.size() + other_zero->size());
      std::merge(rows.begin(), rows.end(), other_zero->begin(), other_zero->end(), std::back_inserter(both));
      rows = std::move(both);
    }
  } else if (!mapping.empty()) {
    std::optional<uint64_t> first;
    mapping.for_each([&](uint64_t hash, uint64_t) {
      if (!first) first = hash;
    });
    auto column = table->get_column(*first);
    if (!column) return std::unexpected(Database3Error::from_table(column.error()));
    rows = (*column)->row_ids();
  }
  Selection selected;
  selected.rows = std::move(rows);
  if (selected.rows.empty()) return selected;

  // The distinct asked columns, each read once.
  std::vector<uint64_t> distinct;
  std::vector<std::shared_ptr<Column>> columns;
  selected.slot_of.reserve(hashes.size());
  for (uint64_t hash : hashes) {
    if (!mapping.contains(hash)) return std::unexpected(column_hash_not_found(hash));
    const auto seen = std::find(distinct.begin(), distinct.end(), hash);
    if (seen != distinct.end()) {
      selected.slot_of.push_back(static_cast<size_t>(seen - distinct.begin()));
      continue;
    }
    auto column = table->get_column(hash);
    if (!column)
      return std::unexpected(Database3Error::internal_error("Failed to get column: " + column.error().variant_form()));
    selected.slot_of.push_back(distinct.size());
    distinct.push_back(hash);
    columns.push_back(std::move(*column));
  }

  selected.columns = std::move(columns);
  return selected;
}

std::expected<std::vector<std::vector<ColumnValue>>, Database3Error> Database3::select_by_names(
    uint64_t table_id, const std::vector<std::string>& names, const std::optional<std::string>& filter_column,
    const std::optional<ColumnValue>& filter_value) {
  VV_TRY(selected, select_rows(table_id, names, filter_column, filter_value));
  std::vector<std::vector<ColumnValue>> cells;
  cells.reserve(selected.columns.size());
  for (const auto& column : selected.columns) {
    std::vector<ColumnValue> column_cells = read_cells(*column, selected.rows);
    // A UInt64 cell that is a key of the data dictionary is a stored text.
    // The lookups run a few cells ahead of themselves, so that their cache
    // misses overlap.
    if (column->type() == ColumnType::UInt64) {
      constexpr size_t kAhead = 16;
      auto dictionary = data_dictionary_.read();
      for (size_t i = 0; i < column_cells.size(); ++i) {
        if (i + kAhead < column_cells.size()) {
          const uint64_t* ahead = std::get_if<uint64_t>(&column_cells[i + kAhead]);
          if (ahead) dictionary->prefetch(*ahead);
        }
        const uint64_t* hash = std::get_if<uint64_t>(&column_cells[i]);
        if (!hash) continue;
        if (const auto text = dictionary->find(*hash)) column_cells[i] = std::string(*text);
      }
    }
    cells.push_back(std::move(column_cells));
  }
  const std::vector<size_t>& slot_of = selected.slot_of;
  // The last position that asks for a column takes its cells; earlier ones
  // copy them.
  const std::vector<bool> takes = last_asks(slot_of, cells.size());
  std::vector<std::vector<ColumnValue>> result(selected.rows.size());
  for (size_t i = 0; i < result.size(); ++i) {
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

ColumnValue Database3::ColumnCells::value(size_t i) const {
  if (null[i]) return Null{};
  if (!text_at.empty() && text_at[i] != 0) return texts[text_at[i] - 1];
  switch (type) {
    case ColumnType::Int64: return static_cast<int64_t>(bits[i]);
    case ColumnType::Float64: return std::bit_cast<double>(bits[i]);
    case ColumnType::UInt64: return bits[i];
    case ColumnType::String: break;
  }
  return Null{};
}

std::expected<std::vector<Database3::ColumnCells>, Database3Error> Database3::select_columns_by_names(
    uint64_t table_id, const std::vector<std::string>& names) {
  VV_TRY(selected, select_rows(table_id, names, std::nullopt, std::nullopt));
  std::vector<ColumnCells> result(names.size());
  if (selected.rows.empty()) return result;
  std::vector<ColumnCells> cells;
  cells.reserve(selected.columns.size());
  for (const auto& column : selected.columns) {
    VV_TRY(read_cells, read_typed_cells(*column, selected.rows));
    cells.push_back(std::move(read_cells));
    ColumnCells& read = cells.back();
    if (column->type() == ColumnType::UInt64) {
      auto dictionary = data_dictionary_.read();
      add_dictionary_texts(read, [&](uint64_t hash) { return dictionary->find(hash); });
    }
  }
  const std::vector<bool> takes = last_asks(selected.slot_of, cells.size());
  for (size_t j = 0; j < names.size(); ++j) {
    ColumnCells& column = cells[selected.slot_of[j]];
    result[j] = takes[j] ? std::move(column) : column;
  }
  return result;
}

}  // namespace vv
