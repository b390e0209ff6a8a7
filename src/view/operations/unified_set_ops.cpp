#include "view/operations/unified_set_ops.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <span>

#include "table/utils/debug_text.h"
#include "view/utils/execution_context.h"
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

// A set of row keys under ColumnValue's eq and hash: the keys' values kept
// one after another in one list, found through an open-addressing table of
// (hash, key number). Keys may differ in length; equal keys have equal length.
class KeySet {
 public:
  explicit KeySet(size_t expected) {
    size_t capacity = 16;
    while (capacity < expected * 2) capacity *= 2;
    slots_.resize(capacity);
    starts_.push_back(0);
  }

  // Adds the key unless an equal one is present; true when it was added.
  bool insert(std::span<const ColumnValue> key) {
    const uint64_t hash = hash_of(key);
    size_t at = probe(key, hash);
    if (slots_[at].key != 0) return false;
    values_.insert(values_.end(), key.begin(), key.end());
    starts_.push_back(values_.size());
    slots_[at] = {hash, starts_.size() - 1};
    if (++size_ * 2 > slots_.size()) grow();
    return true;
  }

  bool contains(std::span<const ColumnValue> key) const { return slots_[probe(key, hash_of(key))].key != 0; }

 private:
  struct Slot {
    uint64_t hash = 0;
    size_t key = 0;  // key number + 1; 0 for an empty slot
  };

  static uint64_t hash_of(std::span<const ColumnValue> key) {
    ValueHasher hasher;
    hasher.write_u64(key.size());
    for (const ColumnValue& value : key) hash_value(value, hasher);
    return hasher.finish();
  }

  // The slot holding an equal key, or the empty slot where it would go.
  size_t probe(std::span<const ColumnValue> key, uint64_t hash) const {
    const size_t mask = slots_.size() - 1;
    for (size_t at = hash & mask;; at = (at + 1) & mask) {
      const Slot& slot = slots_[at];
      if (slot.key == 0) return at;
      if (slot.hash != hash) continue;
      const size_t begin = starts_[slot.key - 1];
      const size_t end = starts_[slot.key];
      if (end - begin == key.size() &&
          std::equal(key.begin(), key.end(), values_.begin() + static_cast<ptrdiff_t>(begin), ColumnValueEq{}))
        return at;
    }
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.size() * 2, Slot{});
    const size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.key == 0) continue;
      size_t at = slot.hash & mask;
      while (slots_[at].key != 0) at = (at + 1) & mask;
      slots_[at] = slot;
    }
  }

  std::vector<ColumnValue> values_;
  std::vector<size_t> starts_;  // key k spans values_[starts_[k], starts_[k + 1])
  std::vector<Slot> slots_;
  size_t size_ = 0;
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

// A key holding a NaN equals no key, not even itself: it is never a
// duplicate and never a member, so it is kept out of the key sets.
bool holds_nan(const std::vector<ColumnValue>& key) {
  return std::any_of(key.begin(), key.end(), [](const ColumnValue& value) {
    return value.kind() == ColumnValue::Kind::Float64 && std::isnan(std::get<double>(value));
  });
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
    const std::vector<uint64_t> ids = draw_virtual_row_ids(count_);
    ColumnFiller filler(ids);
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
  if (auto made = create_result_columns_with_types(table, entries); !made) return std::unexpected(made.error());
  // The entries in ascending result-id order, the order of a row's key.
  std::vector<size_t> key_order(entries.size());
  for (size_t e = 0; e < entries.size(); ++e) key_order[e] = e;
  std::sort(key_order.begin(), key_order.end(),
            [&](size_t a, size_t b) { return entries[a].result_id < entries[b].result_id; });

  const std::vector<uint64_t> left_rows = input_rows(left);
  const std::vector<uint64_t> right_rows = input_rows(right);
  ResultRows rows(entries.size(), left_rows.size() + right_rows.size());
  KeySet seen(distinct ? left_rows.size() + right_rows.size() : 0);
  std::vector<ColumnValue> row(entries.size());
  std::vector<bool> present(entries.size());
  std::vector<ColumnValue> key;
  for (const bool is_left : {true, false}) {
    const std::vector<uint64_t>& row_ids = is_left ? left_rows : right_rows;
    std::vector<std::vector<std::optional<ColumnValue>>> cells;
    cells.reserve(entries.size());
    for (const Entry& entry : entries) cells.push_back(column_cells(*(is_left ? entry.left : entry.right), row_ids));
    for (size_t i = 0; i < row_ids.size(); ++i) {
      for (size_t e = 0; e < entries.size(); ++e) {
        present[e] = cells[e][i].has_value();
        if (!present[e]) {
          row[e] = Null{};
          continue;
        }
        auto value = side_value(std::move(*cells[e][i]), entries[e].type, is_left);
        if (!value) return std::unexpected(value.error());
        row[e] = std::move(*value);
      }
      if (distinct) {
        key.clear();
        for (const size_t e : key_order)
          if (present[e]) key.push_back(row[e]);
        if (!holds_nan(key) && !seen.insert(key)) continue;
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
  if (auto made = create_result_columns_with_types(table, entries); !made) return std::unexpected(made.error());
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
    for (size_t i = 0; i < row_ids.size(); ++i) {
      for (size_t k = 0; k < key_order.size(); ++k) {
        auto value = side_value(cells[k][i] ? std::move(*cells[k][i]) : ColumnValue(Null{}),
                                entries[key_order[k]].type, is_left);
        if (!value) return std::unexpected(value.error());
        key[k] = std::move(*value);
      }
      f();
    }
    return {};
  };

  KeySet right_keys(right.row_count());
  if (auto read = for_each_key(right, false, [&] {
        if (!holds_nan(key)) right_keys.insert(key);
      });
      !read)
    return std::unexpected(read.error());

  const size_t left_count = left.row_count();
  ResultRows rows(entries.size(), left_count);
  KeySet emitted(left_count);
  std::vector<ColumnValue> row(entries.size());
  if (auto read = for_each_key(left, true, [&] {
        const bool nan = holds_nan(key);
        if ((!nan && right_keys.contains(key)) != keep) return;
        if (!nan && !emitted.insert(key)) return;
        for (size_t k = 0; k < key_order.size(); ++k) row[key_order[k]] = key[k];
        rows.add(row);
      });
      !read)
    return std::unexpected(read.error());
  return rows.store(entries);
}

const Column* column_of(const VirtualTable2& table, uint64_t column_id) {
  auto column = table.get_column(column_id);
  return column ? column->get() : nullptr;
}

// ---- The running result of a chain ----

uint64_t key_hash(std::span<const ColumnValue> key) {
  ValueHasher hasher;
  hasher.write_u64(key.size());
  for (const ColumnValue& value : key) hash_value(value, hasher);
  return hasher.finish();
}

bool key_holds_nan(std::span<const ColumnValue> key) {
  return std::any_of(key.begin(), key.end(), [](const ColumnValue& value) {
    return value.kind() == ColumnValue::Kind::Float64 && std::isnan(std::get<double>(value));
  });
}

size_t width_of(const SetOpChain& chain) { return chain.column_ids.size(); }

std::span<const ColumnValue> row_of(const SetOpChain& chain, size_t row) {
  const size_t width = width_of(chain);
  return {chain.cells.data() + row * width, width};
}

size_t row_total(const SetOpChain& chain) { return chain.live.size(); }

// The slot holding a live indexed row whose key equals `key`, or the empty
// slot where it would go.
size_t probe_slot(const SetOpChain& chain, std::span<const ColumnValue> key, uint64_t hash) {
  const size_t mask = chain.slots.size() - 1;
  for (size_t at = hash & mask;; at = (at + 1) & mask) {
    const size_t held = chain.slots[at];
    if (held == 0) return at;
    if (chain.hashes[held - 1] != hash) continue;
    const std::span<const ColumnValue> other = row_of(chain, held - 1);
    if (std::equal(key.begin(), key.end(), other.begin(), other.end(), ColumnValueEq{})) return at;
  }
}

void place_slot(std::vector<size_t>& slots, const std::vector<uint64_t>& hashes, size_t row) {
  const size_t mask = slots.size() - 1;
  size_t at = hashes[row] & mask;
  while (slots[at] != 0) at = (at + 1) & mask;
  slots[at] = row + 1;
}

// Rebuilds the slots for the indexed rows, sized for `expected` keys.
void rebuild_slots(SetOpChain& chain, size_t expected) {
  size_t capacity = 16;
  while (capacity < expected * 2) capacity *= 2;
  chain.slots.assign(capacity, 0);
  chain.slot_count = 0;
  for (size_t row = 0; row < chain.distinct_rows; ++row) {
    if (!chain.live[row] || chain.nan[row]) continue;
    place_slot(chain.slots, chain.hashes, row);
    ++chain.slot_count;
  }
}

// Fills the empty slot `at` with the row, growing the slots when they are
// half full.
void occupy_slot(SetOpChain& chain, size_t at, size_t row) {
  chain.slots[at] = row + 1;
  if (++chain.slot_count * 2 > chain.slots.size()) {
    std::vector<size_t> old = std::move(chain.slots);
    chain.slots.assign(old.size() * 2, 0);
    for (const size_t held : old)
      if (held != 0) place_slot(chain.slots, chain.hashes, held - 1);
  }
}

// Empties the slot `at`, shifting back the entries of its probe run so that
// every remaining entry stays reachable from its home slot.
void vacate_slot(SetOpChain& chain, size_t at) {
  const size_t mask = chain.slots.size() - 1;
  size_t hole = at;
  for (size_t next = (hole + 1) & mask; chain.slots[next] != 0; next = (next + 1) & mask) {
    const size_t home = chain.hashes[chain.slots[next] - 1] & mask;
    // The entry may move into the hole when its home is not in (hole, next].
    const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
    if (stays) continue;
    chain.slots[hole] = chain.slots[next];
    hole = next;
  }
  chain.slots[hole] = 0;
  --chain.slot_count;
}

void append_row(SetOpChain& chain, std::vector<ColumnValue>& row, uint64_t hash, bool nan) {
  for (ColumnValue& value : row) chain.cells.push_back(std::move(value));
  chain.hashes.push_back(hash);
  chain.live.push_back(1);
  chain.nan.push_back(nan ? 1 : 0);
  ++chain.live_count;
}

void drop_row(SetOpChain& chain, size_t row) {
  chain.live[row] = 0;
  --chain.live_count;
}

// Keeps only the live rows, in order, and rebuilds the slots; the rows must
// all be distinct (distinct_rows at the end).
void compact(SetOpChain& chain) {
  const size_t width = width_of(chain);
  size_t kept = 0;
  for (size_t row = 0; row < row_total(chain); ++row) {
    if (!chain.live[row]) continue;
    if (kept != row) {
      for (size_t c = 0; c < width; ++c) chain.cells[kept * width + c] = std::move(chain.cells[row * width + c]);
      chain.hashes[kept] = chain.hashes[row];
      chain.nan[kept] = chain.nan[row];
    }
    ++kept;
  }
  chain.cells.resize(kept * width);
  chain.hashes.resize(kept);
  chain.nan.resize(kept);
  chain.live.assign(kept, 1);
  chain.distinct_rows = kept;
  rebuild_slots(chain, kept);
}

// Compacts when dropped rows outnumber live ones, so that a pass over the
// rows costs about the live rows.
void compact_if_sparse(SetOpChain& chain) {
  if (row_total(chain) - chain.live_count > std::max<size_t>(chain.live_count, 64)) compact(chain);
}

// Makes every row distinct: a row added since the last step that removed
// duplicates is dropped when an earlier live row has its key, else indexed.
// NaN rows stay, unindexed.
void make_distinct(SetOpChain& chain) {
  for (size_t row = chain.distinct_rows; row < row_total(chain); ++row) {
    if (!chain.live[row] || chain.nan[row]) continue;
    const size_t at = probe_slot(chain, row_of(chain, row), chain.hashes[row]);
    if (chain.slots[at] != 0) {
      drop_row(chain, row);
      continue;
    }
    occupy_slot(chain, at, row);
  }
  chain.distinct_rows = row_total(chain);
  compact_if_sparse(chain);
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
    entries.push_back({result_id, std::move(type), left_column, right_column});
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

std::optional<SetOpChain> start_set_op_chain(const VirtualTable2& table, std::span<const uint64_t> column_ids) {
  if (column_ids.empty()) return std::nullopt;
  FlatHashSet64 distinct_ids;
  std::vector<const Column*> columns;
  SetOpChain chain;
  for (const uint64_t id : column_ids) {
    const Column* column = column_of(table, id);
    if (!column || !distinct_ids.insert(id)) return std::nullopt;
    columns.push_back(column);
    chain.type_names.emplace_back(column->type_name());
  }
  const std::vector<uint64_t> rows = input_rows(table);
  std::vector<std::vector<std::optional<ColumnValue>>> cells;
  cells.reserve(columns.size());
  for (const Column* column : columns) {
    cells.push_back(column_cells(*column, rows));
    if (std::any_of(cells.back().begin(), cells.back().end(), [](const auto& cell) { return !cell; }))
      return std::nullopt;
  }
  chain.column_ids.assign(column_ids.begin(), column_ids.end());
  chain.cells.reserve(rows.size() * columns.size());
  std::vector<ColumnValue> row(columns.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    for (size_t c = 0; c < columns.size(); ++c) row[c] = std::move(*cells[c][i]);
    append_row(chain, row, key_hash(row), key_holds_nan(row));
  }
  rebuild_slots(chain, 0);
  return chain;
}

std::expected<bool, SetOpError> apply_set_op_step(SetOpChain& chain, const VirtualTable2& right,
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
      return std::unexpected(SetOpError::schema_mismatch(
          "Type mismatch between columns " + std::to_string(chain.column_ids[i]) + " and " +
          std::to_string(right_ids[i]) + ": " + chain.type_names[i] + " vs " + std::string(right_type) +
          " (enable type_coercion to allow conversion)"));
    right_columns[i] = column;
  }

  const std::vector<uint64_t> rows = input_rows(right);
  std::vector<std::vector<std::optional<ColumnValue>>> cells;
  cells.reserve(width);
  for (const Column* column : right_columns) {
    cells.push_back(column_cells(*column, rows));
    if (std::any_of(cells.back().begin(), cells.back().end(), [](const auto& cell) { return !cell; })) return false;
  }
  // From here on the step cannot fail; the result ids are the positions.
  for (size_t i = 0; i < width; ++i) chain.column_ids[i] = i;
  std::vector<ColumnValue> row(width);
  auto read_row = [&](size_t i) {
    for (size_t c = 0; c < width; ++c) row[c] = std::move(*cells[c][i]);
  };

  switch (operation) {
    case SetOpKind::UnionAll:
      for (size_t i = 0; i < rows.size(); ++i) {
        read_row(i);
        append_row(chain, row, key_hash(row), key_holds_nan(row));
      }
      break;
    case SetOpKind::Union:
      make_distinct(chain);
      for (size_t i = 0; i < rows.size(); ++i) {
        read_row(i);
        const uint64_t hash = key_hash(row);
        if (key_holds_nan(row)) {
          append_row(chain, row, hash, true);
          continue;
        }
        const size_t at = probe_slot(chain, row, hash);
        if (chain.slots[at] != 0) continue;
        append_row(chain, row, hash, false);
        occupy_slot(chain, at, row_total(chain) - 1);
      }
      chain.distinct_rows = row_total(chain);
      break;
    case SetOpKind::Intersect: {
      make_distinct(chain);
      KeySet right_keys(rows.size());
      for (size_t i = 0; i < rows.size(); ++i) {
        read_row(i);
        if (!key_holds_nan(row)) right_keys.insert(row);
      }
      for (size_t r = 0; r < row_total(chain); ++r)
        if (chain.live[r] && (chain.nan[r] || !right_keys.contains(row_of(chain, r)))) drop_row(chain, r);
      compact(chain);
      break;
    }
    case SetOpKind::Except:
      make_distinct(chain);
      for (size_t i = 0; i < rows.size() && chain.live_count > 0; ++i) {
        read_row(i);
        if (key_holds_nan(row)) continue;
        const size_t at = probe_slot(chain, row, key_hash(row));
        if (chain.slots[at] == 0) continue;
        drop_row(chain, chain.slots[at] - 1);
        vacate_slot(chain, at);
      }
      compact_if_sparse(chain);
      break;
  }
  return true;
}

std::expected<SearchResultWithTable, SetOpError> finish_set_op_chain(SetOpChain chain) {
  const auto start = std::chrono::steady_clock::now();
  const size_t width = width_of(chain);
  std::vector<Entry> entries;
  for (size_t i = 0; i < width; ++i) entries.push_back({i, PairType{chain.type_names[i]}, nullptr, nullptr});
  SearchResultWithTable result;
  if (auto made = create_result_columns_with_types(result.table, entries); !made)
    return std::unexpected(made.error());
  ResultRows rows(width, chain.live_count);
  std::vector<ColumnValue> row(width);
  for (size_t r = 0; r < row_total(chain); ++r) {
    if (!chain.live[r]) continue;
    for (size_t c = 0; c < width; ++c) row[c] = std::move(chain.cells[r * width + c]);
    rows.add(row);
  }
  auto positions = rows.store(entries);
  if (!positions) return std::unexpected(std::move(positions.error()));
  for (size_t i = 0; i < width; ++i) result.column_ids.push_back(i);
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
