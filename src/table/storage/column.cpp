#include "table/storage/column.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include "table/storage/column_keys.h"
#include "table/utils/error_propagation.h"
#include "table/utils/radix_sort.h"
#include "table/utils/random.h"
#include "table/utils/work_limits.h"

namespace vv {

namespace {

using namespace column_keys;

constexpr uint64_t kTextNull = 0xFFFFFFFF;
constexpr uint64_t kFloatNull = 0x7FF8000000000001;
// A batch insertion given a poll asks it once per this many cells (plus one)
// of a long stretch.
constexpr size_t kPollMask = (size_t{1} << 16) - 1;

uint64_t sentinel_of(ColumnType type) {
  switch (type) {
    case ColumnType::Int64: return kSignBit;
    case ColumnType::Float64: return kFloatNull;
    case ColumnType::String: return kTextNull;
    case ColumnType::UInt64: return std::numeric_limits<uint64_t>::max();
  }
  return 0;
}

// The stored cell of a number of the column's own variant.
uint64_t number_bits(const ColumnValue& value) {
  switch (value.kind()) {
    case ColumnValue::Kind::Int64: return std::bit_cast<uint64_t>(std::get<int64_t>(value));
    case ColumnValue::Kind::Float64: return std::bit_cast<uint64_t>(std::get<double>(value));
    case ColumnValue::Kind::UInt64: return std::get<uint64_t>(value);
    default: return 0;
  }
}

// The number a value-index key stands for.
ColumnValue number_of_key(ColumnType type, uint64_t key) {
  switch (type) {
    case ColumnType::Int64: return std::bit_cast<int64_t>(key ^ kSignBit);
    case ColumnType::Float64: return std::bit_cast<double>(key);
    default: return key;
  }
}

}  // namespace

ColumnValue number_value(ColumnType type, uint64_t bits) {
  switch (type) {
    case ColumnType::Int64: return ColumnValue(std::bit_cast<int64_t>(bits));
    case ColumnType::Float64: return ColumnValue(std::bit_cast<double>(bits));
    default: return ColumnValue(bits);
  }
}

ColumnValue to_value(const CellView& cell) {
  switch (cell.index()) {
    case 0: return std::get<0>(cell);
    case 1: return std::get<1>(cell);
    case 2: return std::string(std::get<2>(cell));
    case 4: return std::get<4>(cell);
    default: return Null{};
  }
}

Column::Column(ColumnType type) : type_(type), sentinel_(sentinel_of(type)), cells_(key_of(type, 0)) {}

bool Column::holds_own_type(const ColumnValue& value) const { return value.kind() == value_kind(type_); }

namespace {

// The view of a number cell's bits that are not Null.
CellView number_view(ColumnType type, uint64_t bits) {
  switch (type) {
    case ColumnType::Int64: return std::bit_cast<int64_t>(bits);
    case ColumnType::Float64: return std::bit_cast<double>(bits);
    default: return bits;
  }
}

}  // namespace

std::optional<CellView> Column::view_of(const Cells& cells, uint64_t row_id, uint64_t bits,
                                        const TextList* texts) const {
  if (type_ == ColumnType::String) {
    if (bits == kTextNull) return Null{};
    if (bits >= texts->size()) return std::nullopt;
    return texts->at(static_cast<uint32_t>(bits));
  }
  if (bits == sentinel_ && cells.nulls.contains(row_id)) return Null{};
  return number_view(type_, bits);
}

std::optional<CellView> Column::text_view_of(const Cells& cells, uint64_t row_id, uint64_t bits) const {
  auto texts = texts_.read();
  return view_of(cells, row_id, bits, &*texts);
}

// ---- Insertion ----

std::expected<void, ColumnError> Column::insert(uint64_t row_id, ColumnValue value) {
  if (!value.is_null() && !holds_own_type(value)) return std::unexpected(ColumnError::type_mismatch());
  auto cells = cells_.write();
  return store_locked(*cells, row_id, value, false);
}

std::expected<void, ColumnError> Column::store_locked(Cells& cells, uint64_t row_id, ColumnValue& value, bool checked) {
  // The row id is checked before anything is stored or a text registered,
  // so a refused row leaves nothing behind.
  if (!checked) {
    if (cells.held.unused() && cells.rows.size() >= kFilterRows) build_filter(cells);
    if (holds_row(cells, row_id)) return std::unexpected(ColumnError::duplicate_row_id());
  }
  const bool rebuild = note_rows(cells, 1, [&](auto&& add) { add(row_id); });
  cells.rows.add(row_id, index_cell(cells, row_id, value), value.is_null());
  if (rebuild) build_filter(cells);
  return {};
}

uint64_t Column::index_cell(Cells& cells, uint64_t row_id, ColumnValue& value) {
  if (value.is_null()) {
    cells.nulls.insert(row_id);
    return sentinel_;
  }
  return type_ == ColumnType::String ? register_text(std::get<std::string>(value)) : number_bits(value);
}

void Column::build_filter(Cells& cells) {
  // Room for half as many rows again: a rebuild reads every row, so it
  // must come rarely.
  cells.held.reset(cells.rows.size() + cells.rows.size() / 2);
  CellRuns::Array arrays[CellRuns::kMaxArrays];
  const size_t count = cells.rows.arrays(arrays);
  for (size_t a = 0; a < count; ++a)
    for (size_t i = 0; i < arrays[a].size; ++i) cells.held.add(arrays[a].ids[i]);
}

uint32_t Column::register_text(std::string_view text) {
  auto ids = text_ids_.write();
  if (const auto id = ids->find(text)) return *id;
  auto list = texts_.write();
  const uint32_t id = list->size();
  ids->insert(list->append(text), id);
  return id;
}

std::expected<void, ColumnError> Column::check_insert(uint64_t row_id, const ColumnValue& value) const {
  if (!value.is_null() && !holds_own_type(value)) return std::unexpected(ColumnError::type_mismatch());
  if (holds_row(*cells_.read(), row_id)) return std::unexpected(ColumnError::duplicate_row_id());
  return {};
}

template <class CellsPtr, class Take>
size_t Column::lock_cells(std::span<Column* const> group, std::span<const ColumnValue* const> values,
                          CellsPtr* cells_of, Take take) {
  // A column refusing the value's type ends the walk there; the columns after
  // it are never looked at.
  const size_t count = group.size();
  size_t typed = count;
  for (size_t i = 0; i < count; ++i) {
    if (values[i] && !values[i]->is_null() && !group[i]->holds_own_type(*values[i])) {
      typed = i;
      break;
    }
  }
  std::array<size_t, kRowColumns> by_address;
  for (size_t i = 0; i < typed; ++i) by_address[i] = i;
  std::sort(by_address.begin(), by_address.begin() + typed,
            [&](size_t a, size_t b) { return std::less<const Column*>()(group[a], group[b]); });
  for (size_t k = 0; k < typed; ++k) {
    const size_t i = by_address[k];
    cells_of[i] = nullptr;
    if (k > 0 && group[by_address[k - 1]] == group[i]) {
      // A column listed twice is locked once.
      cells_of[i] = cells_of[by_address[k - 1]];
    } else {
      cells_of[i] = take(group[i]->cells_);
    }
  }
  return typed;
}

namespace {

// The refusal check_insert would give for each of the columns in turn, up to
// the first: the position of the first column whose value is of another type
// or that holds the row (has_row(i), only asked of a column whose cells are
// at hand, readable(i)). Stops the call at a poisoned lock when its turn comes.
template <class Readable, class HasRow>
std::expected<void, RowRefusal> first_refusal_in_row(size_t typed, size_t count, Readable readable, HasRow has_row) {
  for (size_t i = 0; i < typed; ++i) {
    if (!readable(i)) internal_stop(kPoisonedMessage);
    if (has_row(i)) return std::unexpected(RowRefusal{i, ColumnError::duplicate_row_id()});
  }
  if (typed < count) return std::unexpected(RowRefusal{typed, ColumnError::type_mismatch()});
  return {};
}

// Adds many rows to a null set, each slot loaded ahead of its insertion: a
// million nulls would otherwise wait on memory one at a time.
void add_null_rows(FlatHashSet64& nulls, std::span<const uint64_t> null_rows) {
  if (null_rows.empty()) return;
  nulls.reserve(nulls.size() + null_rows.size());
  constexpr size_t kAhead = 16;
  for (size_t i = 0; i < null_rows.size(); ++i) {
    if (i + kAhead < null_rows.size()) nulls.prefetch(null_rows[i + kAhead]);
    nulls.insert(null_rows[i]);
  }
}

}  // namespace

std::expected<void, RowRefusal> Column::check_row(std::span<Column* const> columns, uint64_t row_id,
                                                  std::span<const ColumnValue* const> values) {
  for (size_t first = 0; first < columns.size(); first += kRowColumns) {
    const size_t count = std::min(kRowColumns, columns.size() - first);
    InlineArray<RwLock<Cells>::ReadGuard, kRowColumns> guards(count);
    const Cells* cells_of[kRowColumns];
    const size_t typed = lock_cells(columns.subspan(first, count), values.subspan(first, count), cells_of,
                                    [&](const RwLock<Cells>& cells) -> const Cells* {
                                      auto guard = cells.read_checked();
                                      if (!guard) return nullptr;
                                      return &*guards.emplace_back(std::move(*guard));
                                    });
    if (auto accepted = first_refusal_in_row(
            typed, count, [&](size_t i) { return cells_of[i] != nullptr; },
            [&](size_t i) { return holds_row(*cells_of[i], row_id); });
        !accepted) {
      accepted.error().column += first;
      return accepted;
    }
  }
  return {};
}

std::expected<void, RowRefusal> Column::store_row(std::span<Column* const> columns, uint64_t row_id,
                                                  std::span<ColumnValue* const> values, bool fresh_id) {
  if (columns.size() > kRowColumns) internal_stop("store_row: too many columns");
  const size_t count = columns.size();
  // Every column's lock and the heads of its cells, loaded side by side:
  // between two rows, the merges of large runs have pushed them out of the
  // caches, and the locks and stores below would wait on them one by one.
  for (size_t i = 0; i < count; ++i) {
    const char* head = reinterpret_cast<const char*>(&columns[i]->cells_);
    for (size_t line = 0; line < sizeof(columns[i]->cells_); line += 64) __builtin_prefetch(head + line, 1);
  }
  RwLock<Cells>::WriteGroup<kRowColumns> held;
  Cells* cells_of[kRowColumns];
  const ColumnValue* given[kRowColumns];
  for (size_t i = 0; i < count; ++i) given[i] = values[i];
  const size_t typed = lock_cells(columns, std::span<const ColumnValue* const>(given, count), cells_of,
                                  [&](RwLock<Cells>& cells) { return held.take(cells); });
  if (auto accepted = first_refusal_in_row(
          typed, count, [&](size_t i) { return cells_of[i] != nullptr; },
          [&](size_t i) { return !fresh_id && holds_row(*cells_of[i], row_id); });
      !accepted)
    return accepted;
  // Every column accepts the row and none can change meanwhile, so only a
  // column listed twice needs another look: it refuses its second cell, as a
  // second insert would.
  bool first_listing[kRowColumns];
  bool distinct = true;
  for (size_t i = 0; i < count; ++i) {
    first_listing[i] = true;
    for (size_t before = 0; before < i; ++before)
      first_listing[i] = first_listing[i] && cells_of[before] != cells_of[i];
    distinct = distinct && first_listing[i];
  }
  if (distinct) {
    // The cells of the row enter every column at once: columns that took
    // the same rows alike keep their cells alike (see add_alike), so their
    // places and merges are found once for all of them.
    CellRuns* rows[kRowColumns];
    uint64_t bits[kRowColumns];
    bool nulls[kRowColumns];
    bool rebuild[kRowColumns];
    for (size_t i = 0; i < count; ++i) {
      Cells& cells = *cells_of[i];
      rebuild[i] = note_rows(cells, 1, [&](auto&& add) { add(row_id); });
      ColumnValue null = Null{};
      ColumnValue& value = values[i] ? *values[i] : null;
      nulls[i] = value.is_null();
      bits[i] = columns[i]->index_cell(cells, row_id, value);
      rows[i] = &cells.rows;
    }
    CellRuns::add_alike(std::span<CellRuns* const>(rows, count), row_id, std::span<const uint64_t>(bits, count),
                        std::span<const bool>(nulls, count));
    for (size_t i = 0; i < count; ++i)
      if (rebuild[i]) build_filter(*cells_of[i]);
    return {};
  }
  for (size_t i = 0; i < count; ++i) {
    ColumnValue null = Null{};
    if (auto stored = columns[i]->store_locked(*cells_of[i], row_id, values[i] ? *values[i] : null, first_listing[i]);
        !stored)
      return std::unexpected(RowRefusal{i, std::move(stored.error())});
  }
  return {};
}

std::expected<void, ColumnError> Column::insert_many(std::span<const RowCell> cells, bool fresh_ids, WorkPoll poll) {
  // Cells from `typed` on are not looked at: one by one, the first value of
  // a wrong variant would end the run there.
  size_t typed = cells.size();
  for (size_t i = 0; i < cells.size(); ++i) {
    const ColumnValue& value = cells[i].second;
    if (!value.is_null() && !holds_own_type(value)) {
      typed = i;
      break;
    }
  }

  // The first cell of each row id, (row id, position) by ascending row id:
  // within a run of one row id, every position after the first is a repeat
  // within the batch. Cells already strictly ascending by row id (a copy
  // lays them out so) are their own list.
  bool ascending = true;
  for (size_t i = 1; i < typed && ascending; ++i) ascending = cells[i - 1].first < cells[i].first;
  size_t refused_at = typed;
  std::vector<std::pair<uint64_t, size_t>> firsts;
  if (!ascending) {
    // Positions ordered by row id, then by position (a stable sort of the
    // positions in input order).
    std::vector<std::pair<uint64_t, size_t>> order(typed);
    for (size_t i = 0; i < typed; ++i) order[i] = {cells[i].first, i};
    if (poll && !poll()) return std::unexpected(ColumnError::work_stopped());
    radix_sort_by(order, [](const auto& entry) { return entry.first; });
    firsts.reserve(order.size());
    for (size_t k = 0; k < order.size(); ++k) {
      if (k > 0 && order[k].first == order[k - 1].first)
        refused_at = std::min(refused_at, order[k].second);
      else
        firsts.push_back(order[k]);
    }
  }
  auto for_each_first = [&](auto&& f) {
    if (ascending) {
      for (size_t i = 0; i < typed; ++i) f(cells[i].first, i);
    } else {
      for (const auto& [row_id, position] : firsts) f(row_id, position);
    }
  };
  const size_t first_count = ascending ? typed : firsts.size();

  if (poll && !poll()) return std::unexpected(ColumnError::work_stopped());
  auto held = cells_.write();
  // The first refused cell, given the rows the column holds.
  {
    size_t at = refused_at;
    if (!fresh_ids && !held->rows.empty())
      for_each_first([&](uint64_t row_id, size_t position) {
        if (position < at && holds_row(*held, row_id)) at = position;
      });
    if (at < cells.size())
      return std::unexpected(at == typed ? ColumnError::type_mismatch() : ColumnError::duplicate_row_id());
  }

  // Texts are registered in input order, as one insertion after another would.
  std::vector<uint32_t> text_ids;
  if (type_ == ColumnType::String) {
    text_ids.assign(cells.size(), static_cast<uint32_t>(kTextNull));
    auto ids = text_ids_.write();
    std::optional<RwLock<TextList>::WriteGuard> list;
    for (size_t i = 0; i < cells.size(); ++i) {
      if (poll && (i & kPollMask) == kPollMask && !poll()) return std::unexpected(ColumnError::work_stopped());
      if (cells[i].second.is_null()) continue;
      const std::string& text = std::get<std::string>(cells[i].second);
      if (const auto id = ids->find(text)) {
        text_ids[i] = *id;
        continue;
      }
      if (!list) list.emplace(texts_.write());
      text_ids[i] = (*list)->size();
      ids->insert((*list)->append(text), text_ids[i]);
    }
  }

  RunArray<uint64_t> ids(first_count);
  RunArray<uint64_t> bits(first_count);
  std::vector<uint32_t> null_positions;
  std::vector<uint64_t> null_rows;
  size_t k = 0;
  bool going = true;
  for_each_first([&](uint64_t row_id, size_t position) {
    if (poll && (k & kPollMask) == kPollMask) going = going && poll();
    const ColumnValue& value = cells[position].second;
    ids[k] = row_id;
    if (value.is_null()) {
      bits[k] = sentinel_;
      null_positions.push_back(static_cast<uint32_t>(k));
      null_rows.push_back(row_id);
    } else {
      bits[k] = type_ == ColumnType::String ? text_ids[position] : number_bits(value);
    }
    ++k;
  });
  if (!going) return std::unexpected(ColumnError::work_stopped());
  CellRuns::NewRun run{std::move(bits), {}};
  ScratchVector<uint64_t> keys;
  std::optional<ValueOrder> order =
      ValueOrder::build(run.bits.data(), run.bits.size(), null_positions, held->rows.flip(), keys, poll);
  if (!order) return std::unexpected(ColumnError::work_stopped());
  run.values = std::move(*order);
  const bool rebuild = note_rows(*held, run.bits.size(), [&](auto&& add) {
    for (const uint64_t row_id : ids) add(row_id);
  });
  CellRuns* set = &held->rows;
  CellRuns::add_batch(std::span(&set, 1), std::make_shared<RowIdRun>(std::move(ids)), std::span(&run, 1));
  add_null_rows(held->nulls, null_rows);
  if (rebuild) build_filter(*held);
  return {};
}

std::expected<void, ColumnError> Column::insert_many_numbers(std::span<const uint64_t> row_ids,
                                                             std::span<const uint64_t> bits,
                                                             std::span<const uint64_t> null_rows, bool fresh_ids) {
  if (type_ == ColumnType::String) return std::unexpected(ColumnError::type_mismatch());
  if (bits.size() != row_ids.size() || null_rows.size() > row_ids.size())
    internal_stop("insert_many_numbers: " + std::to_string(bits.size()) + " cells and " +
                  std::to_string(null_rows.size()) + " null rows for " + std::to_string(row_ids.size()) + " rows");
  RunArray<uint64_t> ids(row_ids.begin(), row_ids.end());
  BatchCells cells;
  cells.bits.assign(bits.begin(), bits.end());
  size_t next_null = 0;
  for (size_t i = 0; i < row_ids.size() && next_null < null_rows.size(); ++i) {
    if (null_rows[next_null] != row_ids[i]) continue;
    cells.null_positions.push_back(static_cast<uint32_t>(i));
    ++next_null;
  }
  if (next_null != null_rows.size()) internal_stop("insert_many_numbers: a null row is not among the rows");
  Column* self = this;
  if (auto stored = insert_rows(std::span(&self, 1), std::move(ids), std::span(&cells, 1), fresh_ids); !stored)
    return std::unexpected(std::move(stored.error().error));
  return {};
}

std::expected<void, RowRefusal> Column::insert_rows(std::span<Column* const> columns, RunArray<uint64_t> row_ids,
                                                    std::span<BatchCells> cells, bool fresh_ids) {
  const size_t width = columns.size();
  const size_t count = row_ids.size();
  if (cells.size() != width) internal_stop("insert_rows: cells for another number of columns");
  for (size_t i = 1; i < count; ++i)
    if (row_ids[i - 1] >= row_ids[i]) internal_stop("insert_rows: row ids not strictly ascending");
  // The first column of another type than a number's: the columns before it
  // are probed for held rows first, as insertions one column after another
  // would be.
  size_t typed = width;
  for (size_t c = 0; c < width && typed == width; ++c)
    if (columns[c]->type_ == ColumnType::String) typed = c;
  std::vector<Column*> by_address(columns.begin(), columns.end());
  std::sort(by_address.begin(), by_address.end(), std::less<Column*>());
  if (std::adjacent_find(by_address.begin(), by_address.end()) != by_address.end())
    internal_stop("insert_rows: a column listed twice");

  // Each column's run, its value index sorted before any lock is taken
  // (every sort lending the same room); a Null cell holds its column's
  // marker.
  std::vector<CellRuns::NewRun> runs(typed);
  ScratchVector<uint64_t> keys;
  for (size_t c = 0; c < typed; ++c) {
    // Sorting a column's value index takes a good part of a second for
    // tens of millions of rows: the work limits may stop the insertion
    // before each and within each, with nothing stored.
    if (!work_continues(count, count * (sizeof(uint64_t) + sizeof(uint32_t))))
      return std::unexpected(RowRefusal{c, ColumnError::work_stopped()});
    BatchCells& given = cells[c];
    if (given.bits.size() != count) internal_stop("insert_rows: cells for another number of rows");
    for (size_t k = 0; k < given.null_positions.size(); ++k) {
      const uint32_t position = given.null_positions[k];
      if (position >= count || (k > 0 && given.null_positions[k - 1] >= position))
        internal_stop("insert_rows: null positions not strictly ascending among the rows");
      given.bits[position] = columns[c]->sentinel_;
    }
    const uint64_t flip = key_of(columns[c]->type_, 0);
    std::optional<ValueOrder> values =
        !given.codes.empty() && ValueOrder::codes_pay(count, given.code_bits.size())
            ? ValueOrder::build_coded(given.bits.data(), count, given.null_positions, flip, given.codes,
                                      given.code_bits, poll_work)
            : ValueOrder::build(given.bits.data(), count, given.null_positions, flip, keys, poll_work);
    given.codes = {};
    given.code_bits = {};
    if (!values) return std::unexpected(RowRefusal{c, ColumnError::work_stopped()});
    runs[c].values = std::move(*values);
    runs[c].bits = std::move(given.bits);
  }
  keys = ScratchVector<uint64_t>();

  std::vector<RwLock<Cells>::WriteGuard> guards;
  guards.reserve(width);
  for (Column* column : by_address) guards.push_back(column->cells_.write());
  const auto cells_of = [&](size_t c) -> Cells& {
    const size_t at = static_cast<size_t>(
        std::lower_bound(by_address.begin(), by_address.end(), columns[c], std::less<Column*>()) - by_address.begin());
    return *guards[at];
  };
  if (!fresh_ids) {
    for (size_t c = 0; c < typed; ++c) {
      const Cells& held = cells_of(c);
      if (held.rows.empty()) continue;
      for (const uint64_t row_id : row_ids)
        if (holds_row(held, row_id)) return std::unexpected(RowRefusal{c, ColumnError::duplicate_row_id()});
    }
  }
  if (typed < width) return std::unexpected(RowRefusal{typed, ColumnError::type_mismatch()});
  if (count == 0) return {};

  std::vector<CellRuns*> sets(width);
  std::vector<bool> rebuild(width);
  for (size_t c = 0; c < width; ++c) {
    Cells& held = cells_of(c);
    sets[c] = &held.rows;
    rebuild[c] = note_rows(held, count, [&](auto&& add) {
      for (const uint64_t row_id : row_ids) add(row_id);
    });
  }
  std::vector<uint64_t> null_rows;
  for (size_t c = 0; c < width; ++c) {
    null_rows.clear();
    for (const uint32_t position : cells[c].null_positions) null_rows.push_back(row_ids[position]);
    add_null_rows(cells_of(c).nulls, null_rows);
  }
  CellRuns::add_batch(sets, std::make_shared<RowIdRun>(std::move(row_ids)), runs);
  for (size_t c = 0; c < width; ++c)
    if (rebuild[c]) build_filter(cells_of(c));
  return {};
}

// ---- Point lookups ----

std::optional<CellView> Column::get_view(uint64_t row_id) const {
  auto cells = cells_.read();
  const uint64_t* bits = cells->rows.find(row_id);
  if (!bits) return std::nullopt;
  if (type_ == ColumnType::String) return text_view_of(*cells, row_id, *bits);
  // A number: the common read, kept to a few instructions.
  if (is_null(*cells, row_id, *bits)) return Null{};
  return number_view(type_, *bits);
}

std::optional<ColumnValue> Column::get(uint64_t row_id) const {
  const std::optional<CellView> cell = get_view(row_id);
  if (!cell) return std::nullopt;
  return to_value(*cell);
}

namespace {

// The cells of an array of ascending distinct row ids (cell_ids, with their
// cells' bits) at the rows of the ascending list ids (repeats allowed): for
// each listed row the array holds, bits[i] its cell and state[i] 0, and
// hit(first, end, bits) per distinct row found, over the list's positions
// [first, end) of the row. An array much shorter than the list looks each
// row up in the list; a list much shorter than the array gallops through
// the array from one listed row to the next; any other walks both side by
// side, skipping the cells before each listed row a block at a time.
// The mean gap between listed rows among the cells from which read_run
// gallops rather than skipping block by block.
constexpr size_t kGallopGap = 32;

template <class Hit>
void read_run(const uint64_t* cell_ids, const uint64_t* cell_bits, size_t cells, std::span<const uint64_t> ids,
              uint64_t* bits, uint8_t* state, Hit&& hit) {
  const size_t count = ids.size();
  const uint64_t* list = ids.data();
  size_t i = static_cast<size_t>(std::lower_bound(list, list + count, cell_ids[0]) - list);
  const auto take = [&](size_t cell) {
    const size_t first = i;
    for (; i < count && list[i] == cell_ids[cell]; ++i) {
      bits[i] = cell_bits[cell];
      state[i] = 0;
    }
    hit(first, i, cell_bits[cell]);
  };
  if (cells * 16 < count - i) {
    for (size_t cell = 0; cell < cells && i < count; ++cell) {
      i = static_cast<size_t>(std::lower_bound(list + i, list + count, cell_ids[cell]) - list);
      if (i < count && list[i] == cell_ids[cell]) take(cell);
    }
    return;
  }
  if ((count - i) * kGallopGap < cells) {
    size_t cell = 0;
    while (i < count && cell < cells) {
      // The first cell at or past the listed row: doubling steps from the
      // last one found, then a binary search in the last step.
      const uint64_t wanted = list[i];
      size_t step = 1;
      size_t low = cell;
      while (low + step < cells && cell_ids[low + step] < wanted) {
        low += step;
        step *= 2;
      }
      cell = static_cast<size_t>(std::lower_bound(cell_ids + low, cell_ids + std::min(low + step + 1, cells), wanted) -
                                 cell_ids);
      if (cell == cells) return;
      if (cell_ids[cell] == wanted) {
        take(cell);
        ++cell;
      } else {
        i = static_cast<size_t>(std::lower_bound(list + i, list + count, cell_ids[cell]) - list);
      }
    }
    return;
  }
  // The cells below a listed row are counted a block at a time without a
  // branch per cell (the ids ascend, so the count is the first cell at or
  // past the row): a walk that asked at each cell which side to advance
  // would guess wrong at about every other one.
  constexpr size_t kBlock = 8;
  size_t cell = 0;
  while (i < count) {
    const uint64_t wanted = list[i];
    while (cell + kBlock <= cells) {
      size_t below = 0;
      for (size_t j = 0; j < kBlock; ++j) below += cell_ids[cell + j] < wanted ? 1 : 0;
      cell += below;
      if (below < kBlock) break;
    }
    while (cell < cells && cell_ids[cell] < wanted) ++cell;
    if (cell == cells) return;
    if (cell_ids[cell] == wanted) {
      take(cell);
      ++cell;
    } else {
      ++i;
    }
  }
}

}  // namespace

std::expected<void, ColumnError> Column::read_bits(std::span<const uint64_t> row_ids, uint64_t* bits,
                                                   uint8_t* state) const {
  const size_t count = row_ids.size();
  const auto read_stretches = [&](std::span<const uint64_t> ids, bool ascending, uint64_t* to_bits,
                                  uint8_t* to_state) -> std::expected<void, ColumnError> {
    if (!for_each_batch(ids.size(), kReadStretch, [&](size_t begin, size_t end) {
          read_held(ids.subspan(begin, end - begin), ascending, to_bits + begin, to_state + begin);
        }))
      return std::unexpected(ColumnError::work_stopped());
    return {};
  };
  // Many rows in another order (those of an ordered result): put in
  // ascending order, read by forward walks, and handed back in place. Fewer
  // rows than an eighth of the column are cheaper looked up one by one.
  const bool ascending = std::is_sorted(row_ids.begin(), row_ids.end());
  if (ascending || count < kFewRows || count * 8 < row_count()) return read_stretches(row_ids, ascending, bits, state);
  std::vector<std::pair<uint64_t, size_t>> by_row(count);
  for (size_t i = 0; i < count; ++i) by_row[i] = {row_ids[i], i};
  if (!radix_sort_by(by_row, [](const std::pair<uint64_t, size_t>& entry) { return entry.first; }, poll_work))
    return std::unexpected(ColumnError::work_stopped());
  std::vector<uint64_t> rows(count);
  for (size_t i = 0; i < count; ++i) rows[i] = by_row[i].first;
  std::vector<uint64_t> sorted_bits(count);
  std::vector<uint8_t> sorted_state(count);
  VV_CHECK(read_stretches(rows, true, sorted_bits.data(), sorted_state.data()));
  if (!for_each_batch(count, kReadStretch, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
          bits[by_row[i].second] = sorted_bits[i];
          state[by_row[i].second] = sorted_state[i];
        }
      }))
    return std::unexpected(ColumnError::work_stopped());
  return {};
}

void Column::read_held(std::span<const uint64_t> row_ids, bool ascending, uint64_t* bits, uint8_t* state) const {
  const size_t count = row_ids.size();
  if (count == 0) return;
  auto cells = cells_.read();
  // Many ascending rows: each run of cells between the first row and the
  // last is read against the list in one forward pass (read_run), which
  // gallops through the cells where the rows are sparse among them.
  const uint64_t first = row_ids.front();
  const uint64_t last = row_ids.back();
  if (ascending && count >= kFewRows) {
    std::fill(bits, bits + count, 0);
    std::fill(state, state + count, 2);
    // Cells holding the marker are settled after the walk, their null-set
    // lookups started ahead of time: a result of many null cells (an outer
    // join's) would otherwise wait on memory at each of them.
    std::vector<size_t> markers;
    // Distinct rows found, and those of them holding the marker.
    size_t found = 0, marked = 0;
    cells->rows.for_each_source(first, last, [&](const uint64_t* ids, const uint64_t* cell_bits, size_t n) {
      read_run(ids, cell_bits, n, row_ids, bits, state, [&](size_t from, size_t to, uint64_t cell) {
        ++found;
        if (cell != sentinel_) return;
        ++marked;
        for (size_t at = from; at < to; ++at) markers.push_back(at);
      });
    });
    // Every null cell holds the marker: when every row was read and as many
    // of them hold it as there are nulls, those are exactly the nulls.
    if (found == cells->rows.size() && marked == cells->nulls.size()) {
      for (const size_t at : markers) state[at] = 1;
      return;
    }
    constexpr size_t kAhead = 16;
    for (size_t m = 0; m < markers.size(); ++m) {
      if (type_ != ColumnType::String && m + kAhead < markers.size())
        cells->nulls.prefetch(row_ids[markers[m + kAhead]]);
      const size_t at = markers[m];
      state[at] = is_null(*cells, row_ids[at], bits[at]) ? 1 : 0;
    }
    return;
  }
  for (size_t i = 0; i < count; ++i) {
    const uint64_t row_id = row_ids[i];
    const uint64_t* cell = cells->rows.find(row_id);
    if (!cell) {
      bits[i] = 0;
      state[i] = 2;
      continue;
    }
    bits[i] = *cell;
    state[i] = is_null(*cells, row_id, *cell) ? 1 : 0;
  }
}

std::expected<std::vector<uint64_t>, ColumnError> Column::find_rows(const ColumnValue& value) const {
  if (value.is_null()) return find_nulls();
  if (!holds_own_type(value)) return std::unexpected(ColumnError::type_mismatch());
  uint64_t key = 0;
  if (type_ != ColumnType::String) {
    key = key_of(type_, number_bits(value));
  } else {
    const auto id = text_ids_.read()->find(std::get<std::string>(value));
    if (!id) return std::vector<uint64_t>{};
    key = *id;
  }
  std::vector<uint64_t> ids;
  cells_.read()->rows.rows_of_key(key, ids);
  return ids;
}

std::vector<uint64_t> Column::find_nulls() const {
  std::vector<uint64_t> ids;
  {
    auto cells = cells_.read();
    ids.reserve(cells->nulls.size());
    cells->nulls.for_each([&](uint64_t id) { ids.push_back(id); });
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<uint64_t> Column::row_ids() const {
  auto cells = cells_.read();
  std::vector<uint64_t> ids;
  ids.reserve(cells->rows.size());
  cells->rows.for_each([&](uint64_t row_id, uint64_t) {
    ids.push_back(row_id);
    return true;
  });
  return ids;
}

uint64_t Column::row_count() const { return cells_.read()->rows.size(); }

std::vector<std::string_view> Column::texts() const {
  auto list = texts_.read();
  std::vector<std::string_view> texts;
  texts.reserve(list->size());
  for (uint32_t id = 0; id < list->size(); ++id) texts.push_back(list->at(id));
  return texts;
}

// ---- Ordered listing and sampling ----

Column::ValueRows Column::iter_by_value() const {
  ValueRows listing;
  std::vector<KeyPair> pairs;
  {
    auto cells = cells_.read();
    if (!cells->nulls.empty()) {
      std::vector<uint64_t> nulls;
      nulls.reserve(cells->nulls.size());
      cells->nulls.for_each([&](uint64_t id) { nulls.push_back(id); });
      std::sort(nulls.begin(), nulls.end());
      listing.emplace_back(Null{}, std::move(nulls));
    }
    pairs.reserve(cells->rows.size() - cells->nulls.size());
    cells->rows.for_each_value_in_order(0, kLastPattern, false, [&](uint64_t key, uint64_t row_id) {
      pairs.push_back({key, row_id});
      return true;
    });
  }
  // The keys in [low, high], each with its rows, by ascending or descending key.
  auto add = [&](uint64_t low, uint64_t high, bool descending, auto&& value_of) {
    auto key_below = [](const KeyPair& pair, uint64_t key) { return pair.key < key; };
    auto begin = std::lower_bound(pairs.begin(), pairs.end(), low, key_below);
    auto end = high == kLastPattern ? pairs.end() : std::lower_bound(begin, pairs.end(), high + 1, key_below);
    const size_t first = listing.size();
    for (auto at = begin; at != end;) {
      auto next = at;
      std::vector<uint64_t> rows;
      for (; next != end && next->key == at->key; ++next) rows.push_back(next->item);
      listing.emplace_back(value_of(at->key), std::move(rows));
      at = next;
    }
    if (descending) std::reverse(listing.begin() + static_cast<std::ptrdiff_t>(first), listing.end());
  };
  auto number = [&](uint64_t key) { return number_of_key(type_, key); };
  switch (type_) {
    case ColumnType::Int64:
    case ColumnType::UInt64: add(0, kLastPattern, false, number); break;
    case ColumnType::Float64:
      add(kNegativeZero, kNegativeInfinity, true, number);           // -inf .. -0.0
      add(kPositiveZero, kPositiveInfinity, false, number);          // 0.0 .. +inf
      add(kPositiveInfinity + 1, kNegativeZero - 1, false, number);  // positive NaNs
      add(kNegativeInfinity + 1, kLastPattern, false, number);       // negative NaNs
      break;
    case ColumnType::String: {
      auto list = texts_.read();
      const size_t first = listing.size();
      add(0, kLastPattern, false,
          [&](uint64_t id) { return ColumnValue(std::string(list->at(static_cast<uint32_t>(id)))); });
      std::sort(listing.begin() + static_cast<std::ptrdiff_t>(first), listing.end(), [](const auto& a, const auto& b) {
        return std::get<std::string>(a.first) < std::get<std::string>(b.first);
      });
      break;
    }
  }
  return listing;
}

std::vector<uint64_t> Column::distinct_keys() const { return cells_.read()->rows.distinct_keys(); }

std::vector<RowCell> Column::random_sample(uint64_t n) const {
  std::vector<RowCell> sample;
  for (uint64_t draw = 0; draw < n; ++draw) {
    auto cells = cells_.read();
    // Only an empty column gives no draw: stop rather than run every
    // remaining draw for nothing.
    if (cells->rows.empty()) break;
    const auto [row_id, bits] = cells->rows.nth(random::below(cells->rows.size()));
    std::optional<CellView> cell;
    if (type_ == ColumnType::String)
      cell = view_of(*cells, row_id, bits, &*texts_.read());
    else
      cell = view_of(*cells, row_id, bits, nullptr);
    if (cell) sample.emplace_back(row_id, to_value(*cell));
  }
  return sample;
}

}  // namespace vv
