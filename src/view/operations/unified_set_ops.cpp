#include "view/operations/unified_set_ops.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <unordered_set>

#include "table/utils/debug_text.h"
#include "view/utils/execution_context.h"
#include "view/virtual_table/row_copy.h"

namespace vv {
namespace {

using ColumnPair = std::pair<uint64_t, uint64_t>;

// The result type of one column pair, and whether each side's values are
// converted to it.
struct PairType {
  std::string type_name;
  bool left_conversion = false;
  bool right_conversion = false;
};

// One entry of the column map, with what the call learnt about it.
struct Entry {
  uint64_t left_id;
  uint64_t right_id;
  uint64_t result_id;
  PairType type;
  const Column* left;
  const Column* right;
  Column* result = nullptr;
};

using KeySet = std::unordered_set<std::vector<ColumnValue>, ColumnValueHash, ColumnValueEq>;

bool is_type_name(std::string_view name) {
  return name == "Int64" || name == "Float64" || name == "String" || name == "UInt64";
}

// The common type of two different type names: a text column makes the pair
// a String pair, a Float64 column with an integer one Float64, and the two
// integer types Int64.
std::optional<std::string> coerced_type(std::string_view left, std::string_view right) {
  if (!is_type_name(left) || !is_type_name(right)) return std::nullopt;
  if (left == "String" || right == "String") return "String";
  if (left == "Float64" || right == "Float64") return "Float64";
  return "Int64";
}

std::string float_plain_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Shortest round-trip digits in positional notation: at most 309 integer
  // digits, or a fraction of up to about 330 places.
  char buffer[400];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return std::string(buffer, written.ptr);
}

// The rows of an input: its first column's row ids, ascending.
std::vector<uint64_t> input_rows(const VirtualTable2& table) { return table.all_row_ids(); }

// The cells of one side's column at the input rows; none where the column
// lacks the row.
std::vector<std::optional<ColumnValue>> column_cells(const Column& column, std::span<const uint64_t> rows) {
  std::vector<std::optional<ColumnValue>> cells(rows.size());
  gather_cells(column, rows, [&](size_t i, const CellView* cell) {
    if (cell) cells[i] = to_value(*cell);
  });
  return cells;
}

// A side's value for an entry, converted when that side's flag is set.
std::expected<ColumnValue, SetOpError> side_value(ColumnValue value, const PairType& type, bool left) {
  if (!(left ? type.left_conversion : type.right_conversion)) return value;
  return convert_value_to_type(value, type.type_name);
}

// The result table being built: its rows, column by column in entry order.
class ResultRows {
 public:
  explicit ResultRows(size_t columns) : cells_(columns) {}

  void add(std::vector<ColumnValue> row) {
    for (size_t e = 0; e < row.size(); ++e) cells_[e].push_back(std::move(row[e]));
    ++count_;
  }
  size_t count() const { return count_; }

  // Stores the rows under ids drawn as one insertion per row would draw
  // them.
  std::expected<void, SetOpError> store(std::span<const Entry> entries) {
    const std::vector<uint64_t> ids = draw_virtual_row_ids(count_);
    std::vector<RowCell> cells(count_);
    for (size_t e = 0; e < entries.size(); ++e) {
      for (size_t i = 0; i < count_; ++i) cells[i] = {ids[i], std::move(cells_[e][i])};
      if (auto stored = entries[e].result->insert_many(cells); !stored)
        return std::unexpected(SetOpError::table_error(insert_failure_text(entries[e].result_id, stored.error())));
    }
    return {};
  }

 private:
  std::vector<std::vector<ColumnValue>> cells_;
  size_t count_ = 0;
};

// Makes the result table's columns, in map order.
std::expected<void, SetOpError> create_result_columns_with_types(VirtualTable2& table, std::vector<Entry>& entries) {
  for (Entry& entry : entries) {
    auto column = create_empty_column(entry.type.type_name);
    if (!column) return std::unexpected(SetOpError::table_error("Unknown column type: " + entry.type.type_name));
    entry.result = column->get();
    if (auto added = table.add_column(entry.result_id, std::move(*column)); !added)
      return std::unexpected(SetOpError::table_error(std::move(added.error())));
  }
  return {};
}

// UNION and UNION ALL: left rows, then right rows; with distinct, the first
// row of each key only. A row leaves out the entries whose cell is missing
// (stored as Null), and its key holds the values it has.
std::expected<std::vector<uint64_t>, SetOpError> perform_union_with_types(const VirtualTable2& left,
                                                                         const VirtualTable2& right,
                                                                         std::vector<Entry>& entries,
                                                                         VirtualTable2& table, bool distinct) {
  if (auto made = create_result_columns_with_types(table, entries); !made) return std::unexpected(made.error());
  // The entries in ascending result-id order, the order of a row's key.
  std::vector<size_t> key_order(entries.size());
  for (size_t e = 0; e < entries.size(); ++e) key_order[e] = e;
  std::sort(key_order.begin(), key_order.end(),
            [&](size_t a, size_t b) { return entries[a].result_id < entries[b].result_id; });

  ResultRows rows(entries.size());
  KeySet seen;
  for (const bool is_left : {true, false}) {
    const VirtualTable2& input = is_left ? left : right;
    const std::vector<uint64_t> row_ids = input_rows(input);
    std::vector<std::vector<std::optional<ColumnValue>>> cells;
    cells.reserve(entries.size());
    for (const Entry& entry : entries) cells.push_back(column_cells(*(is_left ? entry.left : entry.right), row_ids));
    for (size_t i = 0; i < row_ids.size(); ++i) {
      std::vector<ColumnValue> row(entries.size(), ColumnValue(Null{}));
      std::vector<bool> present(entries.size(), false);
      for (size_t e = 0; e < entries.size(); ++e) {
        if (!cells[e][i]) continue;
        auto value = side_value(std::move(*cells[e][i]), entries[e].type, is_left);
        if (!value) return std::unexpected(value.error());
        row[e] = std::move(*value);
        present[e] = true;
      }
      if (distinct) {
        std::vector<ColumnValue> key;
        key.reserve(entries.size());
        for (const size_t e : key_order)
          if (present[e]) key.push_back(row[e]);
        if (!seen.insert(std::move(key)).second) continue;
      }
      rows.add(std::move(row));
    }
  }
  if (auto stored = rows.store(entries); !stored) return std::unexpected(stored.error());
  std::vector<uint64_t> positions(rows.count());
  for (size_t i = 0; i < positions.size(); ++i) positions[i] = i;
  return positions;
}

// The keys of one input's rows: each row's values in ascending result-id
// order, a missing cell as Null.
std::expected<std::vector<std::vector<ColumnValue>>, SetOpError> input_keys(const VirtualTable2& input,
                                                                            std::span<const Entry> by_result_id,
                                                                            bool is_left) {
  const std::vector<uint64_t> row_ids = input_rows(input);
  std::vector<std::vector<std::optional<ColumnValue>>> cells;
  cells.reserve(by_result_id.size());
  for (const Entry& entry : by_result_id) cells.push_back(column_cells(*(is_left ? entry.left : entry.right), row_ids));
  std::vector<std::vector<ColumnValue>> keys(row_ids.size());
  for (size_t i = 0; i < row_ids.size(); ++i) {
    keys[i].reserve(by_result_id.size());
    for (size_t e = 0; e < by_result_id.size(); ++e) {
      auto value = side_value(cells[e][i] ? std::move(*cells[e][i]) : ColumnValue(Null{}), by_result_id[e].type, is_left);
      if (!value) return std::unexpected(value.error());
      keys[i].push_back(std::move(*value));
    }
  }
  return keys;
}

// INTERSECT (keep) or EXCEPT (!keep): the distinct left rows whose key is
// (or is not) among the right rows' keys.
std::expected<std::vector<uint64_t>, SetOpError> perform_membership(const VirtualTable2& left,
                                                                    const VirtualTable2& right,
                                                                    std::vector<Entry>& entries, VirtualTable2& table,
                                                                    bool keep) {
  if (auto made = create_result_columns_with_types(table, entries); !made) return std::unexpected(made.error());
  std::vector<Entry> by_result_id = entries;
  std::sort(by_result_id.begin(), by_result_id.end(),
            [](const Entry& a, const Entry& b) { return a.result_id < b.result_id; });

  auto right_keys = input_keys(right, by_result_id, false);
  if (!right_keys) return std::unexpected(right_keys.error());
  KeySet right_set;
  right_set.reserve(right_keys->size());
  for (auto& key : *right_keys) right_set.insert(std::move(key));
  right_keys->clear();

  auto left_keys = input_keys(left, by_result_id, true);
  if (!left_keys) return std::unexpected(left_keys.error());
  // Where each result id's value sits in a key.
  std::vector<size_t> key_position(entries.size());
  for (size_t e = 0; e < entries.size(); ++e)
    for (size_t k = 0; k < by_result_id.size(); ++k)
      if (by_result_id[k].result_id == entries[e].result_id) key_position[e] = k;

  ResultRows rows(entries.size());
  KeySet emitted;
  for (std::vector<ColumnValue>& key : *left_keys) {
    if (right_set.contains(key) != keep || emitted.contains(key)) continue;
    std::vector<ColumnValue> row;
    row.reserve(entries.size());
    for (size_t e = 0; e < entries.size(); ++e) row.push_back(key[key_position[e]]);
    emitted.insert(std::move(key));
    rows.add(std::move(row));
  }
  if (auto stored = rows.store(entries); !stored) return std::unexpected(stored.error());
  std::vector<uint64_t> positions(rows.count());
  for (size_t i = 0; i < positions.size(); ++i) positions[i] = i;
  return positions;
}

const Column* column_of(const VirtualTable2& table, uint64_t column_id) {
  auto column = table.get_column(column_id);
  return column ? column->get() : nullptr;
}

}  // namespace

std::string SetOpError::variant_form() const {
  switch (kind) {
    case Kind::SchemaMismatch: return vv::variant_form("SchemaMismatch", std::string_view(text));
    case Kind::ColumnNotFound: return vv::variant_form("ColumnNotFound", column_id);
    case Kind::InvalidOperation: return vv::variant_form("InvalidOperation", std::string_view(text));
    case Kind::TableError: return vv::variant_form("TableError", std::string_view(text));
    case Kind::MissingColumnMapping: return vv::variant_form("MissingColumnMapping", std::string_view(text));
    case Kind::TypeConversionError: return vv::variant_form("TypeConversionError", std::string_view(text));
  }
  return {};
}

std::expected<SearchResultWithTable, SetOpError> unified_set_op(const VirtualTable2& left, const VirtualTable2& right,
                                                                SetOpSpec spec) {
  const auto start = std::chrono::steady_clock::now();
  if (spec.column_map.empty())
    return std::unexpected(SetOpError::missing_column_mapping("No column mapping specified"));

  std::vector<Entry> entries;
  entries.reserve(spec.column_map.size());
  for (const auto& [pair, result_id] : spec.column_map) {
    const auto [left_id, right_id] = pair;
    const Column* left_column = column_of(left, left_id);
    if (!left_column) return std::unexpected(SetOpError::column_not_found(left_id));
    const Column* right_column = column_of(right, right_id);
    if (!right_column) return std::unexpected(SetOpError::column_not_found(right_id));
    const std::string_view left_type = left_column->type_name();
    const std::string_view right_type = right_column->type_name();
    PairType type;
    if (left_type == right_type) {
      type.type_name = std::string(left_type);
    } else {
      const std::string columns = "columns " + std::to_string(left_id) + " and " + std::to_string(right_id) + ": " +
                                  std::string(left_type) + " vs " + std::string(right_type);
      if (!spec.type_coercion)
        return std::unexpected(SetOpError::schema_mismatch("Type mismatch between " + columns +
                                                           " (enable type_coercion to allow conversion)"));
      std::optional<std::string> common = coerced_type(left_type, right_type);
      if (!common)
        return std::unexpected(SetOpError::schema_mismatch("Incompatible types between " + columns +
                                                           " (no coercion available)"));
      type.type_name = std::move(*common);
      type.left_conversion = left_type != type.type_name;
      type.right_conversion = right_type != type.type_name;
    }
    entries.push_back({left_id, right_id, result_id, std::move(type), left_column, right_column});
  }

  FlatHashSet64 result_ids;
  for (const Entry& entry : entries)
    if (!result_ids.insert(entry.result_id))
      return std::unexpected(SetOpError::invalid_operation("Duplicate result column ID: " +
                                                           std::to_string(entry.result_id)));

  SearchResultWithTable result;
  for (const Entry& entry : entries) result.column_ids.push_back(entry.result_id);
  std::sort(result.column_ids.begin(), result.column_ids.end());

  std::expected<std::vector<uint64_t>, SetOpError> positions;
  switch (spec.operation) {
    case SetOpKind::Union: positions = perform_union_with_types(left, right, entries, result.table, true); break;
    case SetOpKind::UnionAll: positions = perform_union_with_types(left, right, entries, result.table, false); break;
    case SetOpKind::Intersect: positions = perform_membership(left, right, entries, result.table, true); break;
    case SetOpKind::Except: positions = perform_membership(left, right, entries, result.table, false); break;
  }
  if (!positions) return std::unexpected(std::move(positions.error()));
  result.row_ids = std::move(*positions);
  result.count = result.table.row_count();
  result.elapsed_ms =
      std::max(0.0, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  return result;
}

std::vector<ColumnValue> create_row_key(const VirtualTable2::RowValues& row) {
  std::vector<uint64_t> ids;
  ids.reserve(row.size());
  row.for_each([&](uint64_t column_id, const ColumnValue&) { ids.push_back(column_id); });
  std::sort(ids.begin(), ids.end());
  std::vector<ColumnValue> key;
  key.reserve(ids.size());
  for (const uint64_t column_id : ids) key.push_back(*row.find(column_id));
  return key;
}

std::expected<ColumnValue, SetOpError> convert_value_to_type(const ColumnValue& value, std::string_view type_name) {
  auto refused = [&] {
    return std::unexpected(SetOpError::type_conversion_error("Cannot convert " + value.variant_form() + " to " +
                                                             std::string(type_name)));
  };
  switch (value.kind()) {
    case ColumnValue::Kind::Null: return value;
    case ColumnValue::Kind::Int64: {
      const int64_t v = std::get<int64_t>(value);
      if (type_name == "Int64") return value;
      if (type_name == "Float64") return ColumnValue(static_cast<double>(v));
      if (type_name == "UInt64") return ColumnValue(static_cast<uint64_t>(v));
      if (type_name == "String") return ColumnValue(std::to_string(v));
      return refused();
    }
    case ColumnValue::Kind::UInt64: {
      const uint64_t v = std::get<uint64_t>(value);
      if (type_name == "Int64") return ColumnValue(static_cast<int64_t>(v));
      if (type_name == "Float64") return ColumnValue(static_cast<double>(v));
      if (type_name == "UInt64") return value;
      if (type_name == "String") return ColumnValue(std::to_string(v));
      return refused();
    }
    case ColumnValue::Kind::Float64: {
      const double x = std::get<double>(value);
      if (type_name == "Int64") {
        if (std::isnan(x)) return ColumnValue(int64_t{0});
        if (x >= 9223372036854775808.0) return ColumnValue(std::numeric_limits<int64_t>::max());
        if (x < -9223372036854775808.0) return ColumnValue(std::numeric_limits<int64_t>::min());
        return ColumnValue(static_cast<int64_t>(x));
      }
      if (type_name == "Float64") return value;
      if (type_name == "UInt64") {
        if (std::isnan(x) || x < 0) return ColumnValue(uint64_t{0});
        if (x >= 18446744073709551616.0) return ColumnValue(std::numeric_limits<uint64_t>::max());
        return ColumnValue(static_cast<uint64_t>(x));
      }
      if (type_name == "String") return ColumnValue(float_plain_text(x));
      return refused();
    }
    case ColumnValue::Kind::String:
      if (type_name == "String") return value;
      return refused();
  }
  return refused();
}

}  // namespace vv
