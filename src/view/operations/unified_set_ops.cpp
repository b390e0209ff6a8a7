#include "view/operations/unified_set_ops.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <span>

#include "table/utils/debug_text.h"
#include "table/utils/error_propagation.h"
#include "table/utils/work_limits.h"
#include "view/utils/execution_context.h"
#include "view/utils/packed_key_table.h"
#include "view/utils/row_key_table.h"
#include "view/utils/vrow_id.h"
#include "view/virtual_table/row_copy.h"

namespace vv {
namespace {

// The result type of one column pair, and whether each side's values are
// converted to it.
struct PairType {
  std::string type_name;
  bool left_conversion = false;
  bool right_conversion = false;
};

// One entry of the column map, with what the call learnt about it.
struct Entry {
  uint64_t result_id;
  PairType type;
  const Column* left;
  const Column* right;
  Column* result = nullptr;
};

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

// About the new memory one result row costs per column: its value as read
// and as kept for the result, then its cell in the result column.
constexpr uint64_t kBytesPerCell = 2 * sizeof(ColumnValue) + 32;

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

// A key's cells, viewing the values (which must outlive them).
void key_cells(std::span<const ColumnValue> values, std::vector<KeyCell>& cells) {
  cells.resize(values.size());
  for (size_t k = 0; k < values.size(); ++k) cells[k] = KeyCell::of(values[k]);
}

// The result table being built: its rows, column by column in entry order.
class ResultRows {
 public:
  ResultRows(size_t columns, size_t capacity) : cells_(columns) {
    for (auto& column : cells_) column.reserve(capacity);
  }

  // Takes the row's values (one per entry), moving them out.
  void add(std::vector<ColumnValue>& row) {
    for (size_t e = 0; e < row.size(); ++e) cells_[e].push_back(std::move(row[e]));
    ++count_;
  }

  // Stores the rows in the result columns, under ids drawn as one insertion
  // per row, in row order, would draw them. Returns the rows' positions.
  std::expected<std::vector<uint64_t>, SetOpError> store(std::span<const Entry> entries) {
    if (!work_continues(count_, count_ * vrow_id::kDrawnIdBytes)) return std::unexpected(SetOpError::work_stopped());
    const std::optional<std::vector<uint64_t>> ids = draw_virtual_row_ids_in_batches(count_);
    if (!ids) return std::unexpected(SetOpError::work_stopped());
    ColumnFiller filler(*ids);
    for (size_t e = 0; e < entries.size(); ++e)
      if (auto filled = filler.fill(*entries[e].result, entries[e].result_id, cells_[e]); !filled)
        return std::unexpected(SetOpError::table_error(std::move(filled.error())));
    std::vector<uint64_t> positions(count_);
    for (size_t i = 0; i < count_; ++i) positions[i] = i;
    return positions;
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
  VV_CHECK(create_result_columns_with_types(table, entries));
  // The entries in ascending result-id order, the order of a row's key.
  std::vector<size_t> key_order(entries.size());
  for (size_t e = 0; e < entries.size(); ++e) key_order[e] = e;
  std::sort(key_order.begin(), key_order.end(),
            [&](size_t a, size_t b) { return entries[a].result_id < entries[b].result_id; });

  const std::vector<uint64_t> left_rows = input_rows(left);
  const std::vector<uint64_t> right_rows = input_rows(right);
  const size_t most = left_rows.size() + right_rows.size();
  if (!work_continues(0, most * entries.size() * kBytesPerCell)) return std::unexpected(SetOpError::work_stopped());
  ResultRows rows(entries.size(), most);
  // A key holding a NaN equals no key: such a row is never a duplicate.
  RowKeyTable seen(entries.size(), KeyEquality::ByValue);
  std::vector<ColumnValue> row(entries.size());
  std::vector<bool> present(entries.size());
  std::vector<KeyCell> key(entries.size());
  for (const bool is_left : {true, false}) {
    const std::vector<uint64_t>& row_ids = is_left ? left_rows : right_rows;
    std::vector<std::vector<std::optional<ColumnValue>>> cells;
    cells.reserve(entries.size());
    for (const Entry& entry : entries) cells.push_back(column_cells(*(is_left ? entry.left : entry.right), row_ids));
    PollEvery poll;
    for (size_t i = 0; i < row_ids.size(); ++i) {
      if (!poll.step()) return std::unexpected(SetOpError::work_stopped());
      for (size_t e = 0; e < entries.size(); ++e) {
        present[e] = cells[e][i].has_value();
        if (!present[e]) {
          row[e] = Null{};
          continue;
        }
        VV_ASSIGN(row[e], side_value(std::move(*cells[e][i]), entries[e].type, is_left));
      }
      if (distinct) {
        // The values it has, in key order; keys of fewer values are padded
        // alike, so keys are equal exactly when their value lists are.
        size_t k = 0;
        for (const size_t e : key_order)
          if (present[e]) key[k++] = KeyCell::of(row[e]);
        for (; k < key.size(); ++k) key[k] = KeyCell{KeyTag::Absent, 0, {}};
        if (!seen.insert(key).second) continue;
      }
      rows.add(row);
    }
  }
  return rows.store(entries);
}

// INTERSECT (keep) or EXCEPT (!keep): the distinct left rows whose key is
// (or is not) among the right rows' keys. A key lists a row's values in
// ascending result-id order, a missing cell as Null.
std::expected<std::vector<uint64_t>, SetOpError> perform_membership(const VirtualTable2& left,
                                                                    const VirtualTable2& right,
                                                                    std::vector<Entry>& entries, VirtualTable2& table,
                                                                    bool keep) {
  VV_CHECK(create_result_columns_with_types(table, entries));
  std::vector<size_t> key_order(entries.size());
  for (size_t e = 0; e < entries.size(); ++e) key_order[e] = e;
  std::sort(key_order.begin(), key_order.end(),
            [&](size_t a, size_t b) { return entries[a].result_id < entries[b].result_id; });

  // Builds the key of each row of one input into `key`, in row order, and
  // calls f() on it.
  std::vector<ColumnValue> key(entries.size());
  auto for_each_key = [&](const VirtualTable2& input, bool is_left, auto&& f) -> std::expected<void, SetOpError> {
    const std::vector<uint64_t> row_ids = input_rows(input);
    std::vector<std::vector<std::optional<ColumnValue>>> cells;
    cells.reserve(entries.size());
    for (const size_t e : key_order)
      cells.push_back(column_cells(*(is_left ? entries[e].left : entries[e].right), row_ids));
    PollEvery poll;
    for (size_t i = 0; i < row_ids.size(); ++i) {
      if (!poll.step()) return std::unexpected(SetOpError::work_stopped());
      for (size_t k = 0; k < key_order.size(); ++k) {
        VV_ASSIGN(key[k], side_value(cells[k][i] ? std::move(*cells[k][i]) : ColumnValue(Null{}),
                                     entries[key_order[k]].type, is_left));
      }
      f();
    }
    return {};
  };

  // A key holding a NaN equals no key: it is never a member nor a
  // duplicate.
  RowKeyTable right_keys(entries.size(), KeyEquality::ByValue);
  std::vector<KeyCell> cells;
  VV_CHECK(for_each_key(right, false, [&] {
    key_cells(key, cells);
    if (!right_keys.matches_nothing(cells)) right_keys.insert(cells);
  }));

  const size_t left_count = left.row_count();
  if (!work_continues(0, left_count * entries.size() * kBytesPerCell))
    return std::unexpected(SetOpError::work_stopped());
  ResultRows rows(entries.size(), left_count);
  RowKeyTable emitted(entries.size(), KeyEquality::ByValue);
  std::vector<ColumnValue> row(entries.size());
  VV_CHECK(for_each_key(left, true, [&] {
    key_cells(key, cells);
    if ((right_keys.find(cells) != RowKeyTable::kNone) != keep) return;
    if (!emitted.insert(cells).second) return;
    for (size_t k = 0; k < key_order.size(); ++k) row[key_order[k]] = key[k];
    rows.add(row);
  }));
  return rows.store(entries);
}

const Column* column_of(const VirtualTable2& table, uint64_t column_id) {
  auto column = table.get_column(column_id);
  return column ? column->get() : nullptr;
}

// ---- The running result of a chain ----

size_t width_of(const SetOpChain& chain) { return chain.column_ids.size(); }

// The number in chain.cells of a row with these cells, entered (with its
// value class) when new.
uint32_t enter_row(SetOpChain& chain, std::span<const KeyCell> row) {
  const auto [number, added] = chain.cells.insert(row);
  if (added) {
    if (chain.classes_are_cells)
      chain.class_of.push_back(number);
    else
      chain.class_of.push_back(chain.classes.matches_nothing(row) ? RowKeyTable::kNone
                                                                  : chain.classes.insert(row).first);
  }
  return number;
}

// The number of value classes met so far.
size_t class_count(const SetOpChain& chain) {
  if (chain.packed) return chain.packed->size();
  return chain.classes_are_cells ? chain.cells.size() : chain.classes.size();
}

// The value class of a running row (its number in the chain's table), or
// kNone for a row equal to no row.
uint32_t class_of_row(const SetOpChain& chain, uint32_t number) {
  return chain.packed ? number : chain.class_of[number];
}

// The value class of a row's cells, or kNone when no row entered has it.
uint32_t find_class(const SetOpChain& chain, std::span<const KeyCell> row) {
  return chain.classes_are_cells ? chain.cells.find(row) : chain.classes.find(row);
}

// Cell `position` of the row numbered `number` in the chain's table.
KeyCell chain_cell(const SetOpChain& chain, uint32_t number, size_t position) {
  return chain.packed ? chain.packed->cell(number, position) : chain.cells.cell(number, position);
}

ColumnValue value_of(const KeyCell& cell) {
  switch (cell.tag) {
    case KeyTag::Int64: return ColumnValue(std::bit_cast<int64_t>(cell.bits));
    case KeyTag::Float64: return ColumnValue(std::bit_cast<double>(cell.bits));
    case KeyTag::Text: return ColumnValue(std::string(cell.text));
    case KeyTag::UInt64: return ColumnValue(cell.bits);
    case KeyTag::Null:
    case KeyTag::Absent: break;
  }
  return ColumnValue(Null{});
}

// Rows whose cells read_cells reads between two polls.
constexpr size_t kReadPerPoll = size_t{1} << 16;

// The cells of some rows in each of some columns, as Column::read_bits
// gives them (state 0 a value, 1 Null, 2 no cell).
struct ReadCells {
  std::vector<ScratchVector<uint64_t>> bits;
  std::vector<ScratchVector<uint8_t>> state;
  bool absent = false;  // whether a column lacks one of the rows
};

// The cells of the rows (ascending) in the columns, read side by side (each
// row found once for all columns) in polled stretches: none when the work
// limits stop it.
std::optional<ReadCells> read_cells(std::span<const Column* const> columns, std::span<const uint64_t> rows) {
  const size_t width = columns.size();
  if (!work_continues(0, rows.size() * width * (sizeof(uint64_t) + sizeof(uint8_t)))) return std::nullopt;
  ReadCells read{std::vector<ScratchVector<uint64_t>>(width), std::vector<ScratchVector<uint8_t>>(width), false};
  for (size_t j = 0; j < width; ++j) {
    read.bits[j].resize(rows.size());
    read.state[j].resize(rows.size());
  }
  std::vector<uint64_t*> bits(width);
  std::vector<uint8_t*> state(width);
  bool read_stopped = false;
  if (!for_each_batch(rows.size(), kReadPerPoll,
                      [&](size_t from, size_t to) {
                        if (read_stopped) return;
                        for (size_t j = 0; j < width; ++j) {
                          bits[j] = read.bits[j].data() + from;
                          state[j] = read.state[j].data() + from;
                        }
                        if (!Column::read_bits_across(columns, rows.subspan(from, to - from), bits, state)) {
                          read_stopped = true;
                          return;
                        }
                        for (size_t j = 0; j < width; ++j)
                          read.absent = read.absent || std::find(state[j], state[j] + (to - from), uint8_t{2}) !=
                                                           state[j] + (to - from);
                      }) ||
      read_stopped)
    return std::nullopt;
  return read;
}

// The tags of a chain's positions when every one is an integer one (the
// rows can be packed), else none.
std::optional<std::vector<KeyTag>> integer_tags(const std::vector<std::string>& type_names) {
  std::vector<KeyTag> tags;
  for (const std::string& name : type_names) {
    if (name == "Int64")
      tags.push_back(KeyTag::Int64);
    else if (name == "UInt64")
      tags.push_back(KeyTag::UInt64);
    else
      return std::nullopt;
  }
  return tags;
}

std::vector<KeyColumn> key_columns(const ReadCells& read, std::span<const KeyTag> tags) {
  std::vector<KeyColumn> columns;
  for (size_t j = 0; j < tags.size(); ++j) columns.push_back({tags[j], read.bits[j].data(), read.state[j].data()});
  return columns;
}

// Hands the packed rows over to chain.cells, each under its number, for a
// step whose rows do not fit one word; polled: false when the work limits
// stop it, the chain fit only to be dropped.
bool unpack(SetOpChain& chain) {
  const PackedKeyTable& packed = *chain.packed;
  const size_t width = packed.width(), count = packed.size();
  if (!chain.cells.make_room(count)) return false;
  if (!work_continues(0, count * sizeof(uint32_t))) return false;
  std::vector<KeyCell> row(width);
  PollEvery poll;
  for (size_t k = 0; k < count; ++k) {
    for (size_t j = 0; j < width; ++j) row[j] = packed.cell(static_cast<uint32_t>(k), j);
    chain.class_of.push_back(chain.cells.insert(row).first);
    if (!poll.step()) return false;
  }
  chain.packed.reset();
  return true;
}

// Room in the chain's tables for `rows` new rows, made before they are
// entered, so that no single entry rehashes every row held; false when the
// work limits stop it, the tables as they were.
bool make_room(SetOpChain& chain, size_t rows) {
  return chain.cells.make_room(rows) && (chain.classes_are_cells || chain.classes.make_room(rows));
}

// The running rows' classes, marked.
std::vector<uint8_t> marked_classes(const SetOpChain& chain) {
  std::vector<uint8_t> marked(class_count(chain), 0);
  for (const uint32_t row : chain.rows) {
    const uint32_t value_class = class_of_row(chain, row);
    if (value_class != RowKeyTable::kNone) marked[value_class] = 1;
  }
  return marked;
}

// Keeps the first running row of each class (a row whose key holds a NaN is
// a class of its own).
void make_distinct(SetOpChain& chain) {
  if (chain.distinct) return;
  std::vector<uint8_t> met(class_count(chain), 0);
  std::erase_if(chain.rows, [&](uint32_t row) {
    const uint32_t value_class = class_of_row(chain, row);
    if (value_class == RowKeyTable::kNone) return false;
    if (met[value_class]) return true;
    met[value_class] = 1;
    return false;
  });
  chain.distinct = true;
}

// The running rows' cells by position, in chain order, as Column::read_bits
// gives them (state 0 a value, 1 Null); measured for before they are taken
// and polled as they are laid out.
std::expected<std::vector<std::shared_ptr<const ColumnCells>>, SetOpError> running_cells(const SetOpChain& chain) {
  const size_t width = width_of(chain), count = chain.rows.size();
  if (!work_continues(0, count * width * (sizeof(uint64_t) + sizeof(uint8_t))))
    return std::unexpected(SetOpError::work_stopped());
  std::vector<std::shared_ptr<ColumnCells>> columns(width);
  for (auto& column : columns) {
    column = std::make_shared<ColumnCells>();
    column->bits.resize(count);
    column->state.resize(count);
  }
  PollEvery poll;
  for (size_t k = 0; k < count; ++k) {
    for (size_t c = 0; c < width; ++c) {
      const KeyCell cell = chain_cell(chain, chain.rows[k], c);
      columns[c]->bits[k] = cell.bits;
      columns[c]->state[k] = cell.tag == KeyTag::Null ? 1 : 0;
    }
    if (!poll.step()) return std::unexpected(SetOpError::work_stopped());
  }
  return std::vector<std::shared_ptr<const ColumnCells>>(columns.begin(), columns.end());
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
        return std::unexpected(
            SetOpError::schema_mismatch("Incompatible types between " + columns + " (no coercion available)"));
      type.type_name = std::move(*common);
      type.left_conversion = left_type != type.type_name;
      type.right_conversion = right_type != type.type_name;
    }
    entries.push_back({result_id, std::move(type), left_column, right_column});
  }

  FlatHashSet64 result_ids;
  for (const Entry& entry : entries)
    if (!result_ids.insert(entry.result_id))
      return std::unexpected(
          SetOpError::invalid_operation("Duplicate result column ID: " + std::to_string(entry.result_id)));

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
  VV_ASSIGN(result.row_ids, std::move(positions));
  result.count = result.table.row_count();
  result.elapsed_ms =
      std::max(0.0, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  return result;
}

std::expected<std::optional<SetOpChain>, SetOpError> start_set_op_chain(const VirtualTable2& table,
                                                                        std::span<const uint64_t> rows,
                                                                        std::span<const uint64_t> column_ids) {
  if (column_ids.empty()) return std::nullopt;
  FlatHashSet64 distinct_ids;
  std::vector<const Column*> columns;
  std::vector<std::string> type_names;
  for (const uint64_t id : column_ids) {
    const Column* column = column_of(table, id);
    if (!column || !distinct_ids.insert(id)) return std::nullopt;
    columns.push_back(column);
    type_names.emplace_back(column->type_name());
  }
  const size_t width = columns.size();
  const bool classes_are_cells =
      std::none_of(type_names.begin(), type_names.end(), [](const std::string& name) { return name == "Float64"; });
  const std::optional<std::vector<KeyTag>> tags = integer_tags(type_names);
  SetOpChain chain{std::vector<uint64_t>(column_ids.begin(), column_ids.end()),
                   std::move(type_names),
                   RowKeyTable(width, KeyEquality::ByBits),
                   RowKeyTable(width, KeyEquality::ByValue),
                   {},
                   {},
                   false,
                   classes_are_cells,
                   {}};

  if (tags) {
    // Integer keys that fit one word each are held packed.
    const std::optional<ReadCells> read = read_cells(columns, rows);
    if (!read) return std::unexpected(SetOpError::work_stopped());
    if (read->absent) return std::nullopt;
    const std::vector<KeyColumn> keyed = key_columns(*read, *tags);
    const std::optional<std::vector<KeySpan>> spans = PackedKeyTable::key_spans(keyed, rows.size());
    if (!spans) return std::unexpected(SetOpError::work_stopped());
    PackedKeyTable packed(*tags);
    if (packed.can_cover(*spans)) {
      if (!packed.widen(*spans)) return std::unexpected(SetOpError::work_stopped());
      std::optional<ScratchVector<uint64_t>> keys = packed.pack(keyed, rows.size());
      if (!keys || !work_continues(0, rows.size() * sizeof(uint32_t)))
        return std::unexpected(SetOpError::work_stopped());
      chain.rows.resize(rows.size());
      if (!packed.insert(*keys, chain.rows.data())) return std::unexpected(SetOpError::work_stopped());
      chain.packed = std::move(packed);
      return chain;
    }
  }

  const std::optional<std::vector<KeyCell>> read = read_key_cells(columns, rows);
  if (!read) return std::unexpected(SetOpError::work_stopped());
  const std::vector<KeyCell>& cells = *read;
  if (std::any_of(cells.begin(), cells.end(), [](const KeyCell& cell) { return cell.tag == KeyTag::Absent; }))
    return std::nullopt;
  chain.rows.reserve(rows.size());
  if (!make_room(chain, rows.size())) return std::unexpected(SetOpError::work_stopped());
  PollEvery poll;
  for (size_t i = 0; i < rows.size(); ++i) {
    chain.rows.push_back(enter_row(chain, std::span<const KeyCell>(cells.data() + i * width, width)));
    if (!poll.step()) return std::unexpected(SetOpError::work_stopped());
  }
  return chain;
}

namespace {

// For each right row of a step, entered into the chain's table (UNION and
// UNION ALL: its number there) or looked up (INTERSECT and EXCEPT: its
// class, or kNone), with the packed table, its layout widened to them;
// none, the chain unchanged, when they do not fit one word.
std::expected<std::optional<std::vector<uint32_t>>, SetOpError> packed_step_numbers(SetOpChain& chain,
                                                                                    const ReadCells& read, size_t count,
                                                                                    bool enter) {
  const std::optional<std::vector<KeyTag>> tags = integer_tags(chain.type_names);
  const std::vector<KeyColumn> keyed = key_columns(read, *tags);
  const std::optional<std::vector<KeySpan>> spans = PackedKeyTable::key_spans(keyed, count);
  if (!spans) return std::unexpected(SetOpError::work_stopped());
  PackedKeyTable& packed = *chain.packed;
  if (!packed.can_cover(*spans)) return std::nullopt;
  if (!packed.widen(*spans)) return std::unexpected(SetOpError::work_stopped());
  const std::optional<ScratchVector<uint64_t>> keys = packed.pack(keyed, count);
  if (!keys || !work_continues(0, count * sizeof(uint32_t))) return std::unexpected(SetOpError::work_stopped());
  std::vector<uint32_t> numbers(count);
  if (!(enter ? packed.insert(*keys, numbers.data()) : packed.find(*keys, numbers.data())))
    return std::unexpected(SetOpError::work_stopped());
  return numbers;
}

}  // namespace

std::expected<bool, SetOpError> apply_set_op_step(SetOpChain& chain, const VirtualTable2& right,
                                                  std::span<const uint64_t> right_rows,
                                                  std::span<const uint64_t> right_ids, SetOpKind operation) {
  const size_t width = width_of(chain);
  if (right_ids.size() != width || width == 0) return false;
  // The pairs in column-map order: by left id (the left ids are distinct).
  std::vector<size_t> map_order(width);
  for (size_t i = 0; i < width; ++i) map_order[i] = i;
  std::sort(map_order.begin(), map_order.end(),
            [&](size_t a, size_t b) { return chain.column_ids[a] < chain.column_ids[b]; });
  std::vector<const Column*> right_columns(width);
  for (const size_t i : map_order) {
    const Column* column = column_of(right, right_ids[i]);
    if (!column) return std::unexpected(SetOpError::column_not_found(right_ids[i]));
    const std::string_view right_type = column->type_name();
    if (right_type != chain.type_names[i])
      return std::unexpected(
          SetOpError::schema_mismatch("Type mismatch between columns " + std::to_string(chain.column_ids[i]) + " and " +
                                      std::to_string(right_ids[i]) + ": " + chain.type_names[i] + " vs " +
                                      std::string(right_type) + " (enable type_coercion to allow conversion)"));
    right_columns[i] = column;
  }

  const std::span<const uint64_t> rows = right_rows;
  const bool enter = operation == SetOpKind::UnionAll || operation == SetOpKind::Union;
  // Per right row: its number in the chain's table (entering steps) or its
  // class (looking-up steps), kNone when it has none.
  std::vector<uint32_t> numbers;
  if (chain.packed) {
    const std::optional<ReadCells> read = read_cells(right_columns, rows);
    if (!read) return std::unexpected(SetOpError::work_stopped());
    if (read->absent) return false;
    auto packed_numbers = packed_step_numbers(chain, *read, rows.size(), enter);
    if (!packed_numbers) return std::unexpected(std::move(packed_numbers.error()));
    if (*packed_numbers)
      numbers = std::move(**packed_numbers);
    else if (!unpack(chain))
      return std::unexpected(SetOpError::work_stopped());
  }
  if (!chain.packed) {
    const std::optional<std::vector<KeyCell>> read = read_key_cells(right_columns, rows);
    if (!read) return std::unexpected(SetOpError::work_stopped());
    const std::vector<KeyCell>& cells = *read;
    if (std::any_of(cells.begin(), cells.end(), [](const KeyCell& cell) { return cell.tag == KeyTag::Absent; }))
      return false;
    if (enter && !make_room(chain, rows.size())) return std::unexpected(SetOpError::work_stopped());
    if (!work_continues(0, rows.size() * sizeof(uint32_t))) return std::unexpected(SetOpError::work_stopped());
    numbers.resize(rows.size());
    PollEvery poll;
    for (size_t i = 0; i < rows.size(); ++i) {
      const std::span<const KeyCell> row(cells.data() + i * width, width);
      numbers[i] = enter ? enter_row(chain, row) : find_class(chain, row);
      if (!poll.step()) return std::unexpected(SetOpError::work_stopped());
    }
  }
  // From here on the step cannot fail; the result ids are the positions.
  for (size_t i = 0; i < width; ++i) chain.column_ids[i] = i;
  PollEvery poll;

  switch (operation) {
    case SetOpKind::UnionAll:
      if (!work_continues(0, numbers.size() * sizeof(uint32_t))) return std::unexpected(SetOpError::work_stopped());
      chain.rows.insert(chain.rows.end(), numbers.begin(), numbers.end());
      if (!rows.empty()) chain.distinct = false;
      break;
    case SetOpKind::Union: {
      make_distinct(chain);
      std::vector<uint8_t> held = marked_classes(chain);
      for (const uint32_t number : numbers) {
        if (!poll.step()) return std::unexpected(SetOpError::work_stopped());
        const uint32_t value_class = class_of_row(chain, number);
        if (value_class != RowKeyTable::kNone) {
          if (held[value_class]) continue;
          held[value_class] = 1;
        }
        chain.rows.push_back(number);
      }
      break;
    }
    case SetOpKind::Intersect:
    case SetOpKind::Except: {
      make_distinct(chain);
      std::vector<uint8_t> on_right(class_count(chain), 0);
      for (const uint32_t value_class : numbers) {
        if (!poll.step()) return std::unexpected(SetOpError::work_stopped());
        if (value_class != RowKeyTable::kNone) on_right[value_class] = 1;
      }
      const bool keep = operation == SetOpKind::Intersect;
      std::erase_if(chain.rows, [&](uint32_t number) {
        const uint32_t value_class = class_of_row(chain, number);
        const bool member = value_class != RowKeyTable::kNone && on_right[value_class];
        return member != keep;
      });
      break;
    }
  }
  return true;
}

std::expected<SearchResultWithTable, SetOpError> finish_set_op_chain(SetOpChain chain, bool as_cells) {
  const auto start = std::chrono::steady_clock::now();
  const size_t width = width_of(chain);
  std::vector<Entry> entries;
  for (size_t i = 0; i < width; ++i) entries.push_back({i, PairType{chain.type_names[i]}, nullptr, nullptr});
  SearchResultWithTable result;
  VV_CHECK(create_result_columns_with_types(result.table, entries));
  for (size_t i = 0; i < width; ++i) result.column_ids.push_back(i);
  if (as_cells && std::none_of(chain.type_names.begin(), chain.type_names.end(),
                               [](const std::string& name) { return name == "String"; })) {
    VV_ASSIGN(result.cells, running_cells(chain));
    result.count = chain.rows.size();
    result.elapsed_ms =
        std::max(0.0, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    return result;
  }
  ResultRows rows(width, chain.rows.size());
  std::vector<ColumnValue> row(width);
  PollEvery poll;
  for (const uint32_t number : chain.rows) {
    for (size_t c = 0; c < width; ++c) row[c] = value_of(chain_cell(chain, number, c));
    rows.add(row);
    if (!poll.step()) return std::unexpected(SetOpError::work_stopped());
  }
  VV_TRY(positions, rows.store(entries));
  result.row_ids = std::move(positions);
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
    return std::unexpected(
        SetOpError::type_conversion_error("Cannot convert " + value.variant_form() + " to " + std::string(type_name)));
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
