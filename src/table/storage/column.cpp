#include "table/storage/column.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include "table/utils/radix_sort.h"

namespace vv {

namespace {

constexpr uint64_t kSignBit = uint64_t{1} << 63;
constexpr uint64_t kTextNull = 0xFFFFFFFF;
constexpr uint64_t kFloatNull = 0x7FF8000000000001;
// Float64 bit patterns: non-negative values run from +0.0 up to +inf as the
// patterns ascend, negative ones from -0.0 down to -inf; NaNs lie beyond.
constexpr uint64_t kPositiveZero = 0;
constexpr uint64_t kPositiveInfinity = 0x7FF0000000000000;
constexpr uint64_t kNegativeZero = kSignBit;
constexpr uint64_t kNegativeInfinity = 0xFFF0000000000000;
constexpr uint64_t kLastPattern = std::numeric_limits<uint64_t>::max();

constexpr const char* kIndexFailure = "Failed to insert into index";
constexpr const char* kNullFailure = "Failed to insert NULL";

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

// The value-index key of a stored non-null cell.
uint64_t key_of(ColumnType type, uint64_t stored) { return type == ColumnType::Int64 ? stored ^ kSignBit : stored; }

// The number a value-index key stands for.
ColumnValue number_of_key(ColumnType type, uint64_t key) {
  switch (type) {
    case ColumnType::Int64: return std::bit_cast<int64_t>(key ^ kSignBit);
    case ColumnType::Float64: return std::bit_cast<double>(key);
    default: return key;
  }
}

// The refusal of a row-index insertion, if any. The key being present, the
// row id is taken; anything else is an index failure.
std::optional<ColumnError> refusal(InsertStatus status, const char* failure) {
  switch (status) {
    case InsertStatus::Inserted: return std::nullopt;
    case InsertStatus::Duplicate:
    case InsertStatus::DepthExhausted: return ColumnError::duplicate_row_id();
    default: return ColumnError::invalid_operation(failure);
  }
}

// The first pattern in [low, high] where pred holds, for a pred that holds
// from some pattern on; high + 1 when it holds nowhere.
template <class P>
uint64_t first_holding(uint64_t low, uint64_t high, P pred) {
  uint64_t begin = low;
  uint64_t end = high + 1;
  while (begin < end) {
    const uint64_t mid = begin + (end - begin) / 2;
    if (pred(mid))
      end = mid;
    else
      begin = mid + 1;
  }
  return begin;
}

}  // namespace

ColumnValue to_value(const CellView& cell) {
  switch (cell.index()) {
    case 0: return std::get<0>(cell);
    case 1: return std::get<1>(cell);
    case 2: return std::string(std::get<2>(cell));
    case 4: return std::get<4>(cell);
    default: return Null{};
  }
}

// One end of a scan: the bound's value, and whether a value equal to it is in.
struct Column::Bound {
  const ColumnValue* value;
  bool inclusive;
};

struct Column::Bounds {
  std::optional<Bound> low;
  std::optional<Bound> high;
};

Column::Column(ColumnType type) : type_(type), sentinel_(sentinel_of(type)) {}

bool Column::holds_own_type(const ColumnValue& value) const { return value.kind() == value_kind(type_); }

std::optional<CellView> Column::view_of(uint64_t row_id, uint64_t stored, const TextList* texts,
                                        NullCheck& nulls) const {
  if (type_ == ColumnType::String) {
    if (stored == kTextNull) return Null{};
    if (stored >= texts->size()) return std::nullopt;
    return texts->at(static_cast<uint32_t>(stored));
  }
  if (stored == sentinel_ && nulls.is_null(row_id)) return Null{};
  switch (type_) {
    case ColumnType::Int64: return std::bit_cast<int64_t>(stored);
    case ColumnType::Float64: return std::bit_cast<double>(stored);
    default: return stored;
  }
}

// ---- Insertion ----

std::expected<void, ColumnError> Column::insert(uint64_t row_id, ColumnValue value) {
  if (value.is_null()) return insert_null(row_id);
  if (!holds_own_type(value)) return std::unexpected(ColumnError::type_mismatch());
  if (type_ == ColumnType::String) return insert_text(row_id, std::get<std::string>(value));
  const uint64_t stored = number_bits(value);
  {
    // One write-locked insertion both checks and adds the row: a present
    // row id comes back as a duplicate and changes nothing.
    auto rows = rows_.write();
    if (auto refused = refusal(rows->insert_result(row_id, stored), kIndexFailure))
      return std::unexpected(std::move(*refused));
  }
  add_pending(key_of(type_, stored), row_id);
  return {};
}

std::expected<void, ColumnError> Column::store_locked(RowIndex& rows, uint64_t row_id, ColumnValue& value) {
  if (value.is_null()) {
    if (auto refused = refusal(rows.insert_result(row_id, sentinel_), kNullFailure))
      return std::unexpected(std::move(*refused));
    nulls_.write()->insert(row_id);
    return {};
  }
  if (type_ == ColumnType::String) {
    // The row id is checked before the text is registered, so a refused row
    // registers nothing.
    if (rows.contains(row_id)) return std::unexpected(ColumnError::duplicate_row_id());
    const uint32_t id = register_text(std::get<std::string>(value));
    if (auto refused = refusal(rows.insert_result(row_id, id), kIndexFailure))
      return std::unexpected(std::move(*refused));
    add_pending(id, row_id);
    return {};
  }
  const uint64_t stored = number_bits(value);
  if (auto refused = refusal(rows.insert_result(row_id, stored), kIndexFailure))
    return std::unexpected(std::move(*refused));
  add_pending(key_of(type_, stored), row_id);
  return {};
}

std::expected<void, ColumnError> Column::insert_null(uint64_t row_id) {
  auto rows = rows_.write();
  if (auto refused = refusal(rows->insert_result(row_id, sentinel_), kNullFailure))
    return std::unexpected(std::move(*refused));
  nulls_.write()->insert(row_id);
  return {};
}

std::expected<void, ColumnError> Column::insert_text(uint64_t row_id, std::string_view text) {
  // The row id is checked before the text is registered, so a refused row
  // registers nothing.
  if (rows_.read()->contains(row_id)) return std::unexpected(ColumnError::duplicate_row_id());
  const uint32_t id = register_text(text);
  {
    auto rows = rows_.write();
    if (auto refused = refusal(rows->insert_result(row_id, id), kIndexFailure))
      return std::unexpected(std::move(*refused));
  }
  add_pending(id, row_id);
  return {};
}

void Column::add_pending(uint64_t key, uint64_t row_id) {
  auto pending = pending_.lock();
  pending->emplace_back(key, row_id);
  has_pending_.store(true, std::memory_order_release);
}

void Column::merge_pending() const {
  if (!has_pending_.load(std::memory_order_acquire)) return;
  auto pending = pending_.lock();
  if (pending->empty()) return;
  values_.insert_many(std::exchange(*pending, {}));
  has_pending_.store(false, std::memory_order_release);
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
  if (rows_.read()->contains(row_id)) return std::unexpected(ColumnError::duplicate_row_id());
  return {};
}

namespace {

// The refusal check_insert would give for each of the columns in turn, up to
// the first: the position of the first column whose value is of another type
// or whose row index (looked up through trie_of, null for a poisoned lock)
// holds the row. Stops the call at a poisoned lock when its turn comes.
std::optional<std::pair<size_t, ColumnError>> first_refusal_in_row(std::span<const Column::RowIndex* const> trie_of,
                                                                   size_t typed, size_t count, uint64_t row_id) {
  const Column::RowIndex* tries[Column::kRowColumns];
  size_t looked_up[Column::kRowColumns];
  size_t walks = 0;
  for (size_t i = 0; i < typed; ++i) {
    if (!trie_of[i]) continue;
    tries[walks] = trie_of[i];
    looked_up[walks++] = i;
  }
  bool found[Column::kRowColumns];
  Column::RowIndex::contains_each(std::span<const Column::RowIndex* const>(tries, walks), row_id, found);
  bool held[Column::kRowColumns] = {};
  for (size_t w = 0; w < walks; ++w) held[looked_up[w]] = found[w];
  for (size_t i = 0; i < typed; ++i) {
    if (!trie_of[i]) internal_stop(kPoisonedMessage);
    if (held[i]) return std::pair{i, ColumnError::duplicate_row_id()};
  }
  if (typed < count) return std::pair{typed, ColumnError::type_mismatch()};
  return std::nullopt;
}

}  // namespace

template <class Guard, class Trie, class Take>
size_t Column::lock_rows(std::span<Column* const> group, std::span<const ColumnValue* const> values,
                         std::optional<Guard>* guards, Trie** trie_of, Take take) {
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
    trie_of[i] = nullptr;
    if (k > 0 && group[by_address[k - 1]] == group[i]) {
      // A column listed twice is locked once.
      trie_of[i] = trie_of[by_address[k - 1]];
    } else if (auto guard = take(group[i]->rows_)) {
      guards[i].emplace(std::move(*guard));
      trie_of[i] = &**guards[i];
    }
  }
  return typed;
}

std::optional<std::pair<size_t, ColumnError>> Column::check_row(std::span<Column* const> columns, uint64_t row_id,
                                                                 std::span<const ColumnValue* const> values) {
  for (size_t first = 0; first < columns.size(); first += kRowColumns) {
    const size_t count = std::min(kRowColumns, columns.size() - first);
    std::optional<RwLock<RowIndex>::ReadGuard> guards[kRowColumns];
    const RowIndex* trie_of[kRowColumns];
    const size_t typed = lock_rows(columns.subspan(first, count), values.subspan(first, count), guards, trie_of,
                                   [](const RwLock<RowIndex>& rows) { return rows.read_checked(); });
    if (auto refused = first_refusal_in_row(std::span<const RowIndex* const>(trie_of, count), typed, count, row_id)) {
      refused->first += first;
      return refused;
    }
  }
  return std::nullopt;
}

std::optional<std::pair<size_t, ColumnError>> Column::store_row(std::span<Column* const> columns, uint64_t row_id,
                                                                 std::span<ColumnValue* const> values) {
  if (columns.size() > kRowColumns) internal_stop("store_row: too many columns");
  const size_t count = columns.size();
  std::optional<RwLock<RowIndex>::WriteGuard> guards[kRowColumns];
  RowIndex* trie_of[kRowColumns];
  const ColumnValue* given[kRowColumns];
  for (size_t i = 0; i < count; ++i) given[i] = values[i];
  const size_t typed = lock_rows(columns, std::span<const ColumnValue* const>(given, count), guards, trie_of,
                                 [](RwLock<RowIndex>& rows) { return rows.write_checked(); });
  if (auto refused = first_refusal_in_row(std::span<const RowIndex* const>(trie_of, count), typed, count, row_id))
    return refused;
  // Every column accepts the row and none can change meanwhile; a column
  // listed twice refuses its second cell, as a second insert would.
  for (size_t i = 0; i < count; ++i) {
    ColumnValue null = Null{};
    if (auto stored = columns[i]->store_locked(*trie_of[i], row_id, values[i] ? *values[i] : null); !stored)
      return std::pair{i, std::move(stored.error())};
  }
  return std::nullopt;
}

std::expected<void, ColumnError> Column::insert_many(std::span<const RowCell> cells) {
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

  // The first refused cell, given the rows the column holds; the column is
  // looked at under the caller's lock on its row index.
  auto first_refusal = [&](const RowIndex& rows) -> std::optional<ColumnError> {
    size_t at = refused_at;
    if (!rows.empty())
      for_each_first([&](uint64_t row_id, size_t position) {
        if (position < at && rows.contains(row_id)) at = position;
      });
    if (at == cells.size()) return std::nullopt;
    return at == typed ? ColumnError::type_mismatch() : ColumnError::duplicate_row_id();
  };

  std::vector<RowIndex::Entry> entries;
  entries.reserve(first_count);
  std::vector<uint64_t> null_rows;
  std::vector<std::pair<uint64_t, uint64_t>> keyed;
  keyed.reserve(first_count);
  auto add_null_rows = [&] {
    if (null_rows.empty()) return;
    auto nulls = nulls_.write();
    nulls->reserve(nulls->size() + null_rows.size());
    for (uint64_t row_id : null_rows) nulls->insert(row_id);
  };

  if (type_ != ColumnType::String) {
    {
      auto rows = rows_.write();
      if (auto refused = first_refusal(*rows)) return std::unexpected(std::move(*refused));
      for_each_first([&](uint64_t row_id, size_t position) {
        const ColumnValue& value = cells[position].second;
        if (value.is_null()) {
          entries.push_back({row_id, sentinel_});
          null_rows.push_back(row_id);
        } else {
          const uint64_t stored = number_bits(value);
          entries.push_back({row_id, stored});
          keyed.emplace_back(key_of(type_, stored), row_id);
        }
      });
      rows->insert_sorted(entries);
      add_null_rows();
    }
    values_.insert_many(std::move(keyed));
    return {};
  }

  if (auto refused = first_refusal(*rows_.read())) return std::unexpected(std::move(*refused));
  // Texts are registered in input order, as one insertion after another would.
  std::vector<uint32_t> text_ids(cells.size(), static_cast<uint32_t>(kTextNull));
  {
    auto ids = text_ids_.write();
    std::optional<RwLock<TextList>::WriteGuard> list;
    for (size_t i = 0; i < cells.size(); ++i) {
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
  for_each_first([&](uint64_t row_id, size_t position) {
    const uint32_t id = text_ids[position];
    entries.push_back({row_id, id});
    if (id == kTextNull)
      null_rows.push_back(row_id);
    else
      keyed.emplace_back(id, row_id);
  });
  {
    auto rows = rows_.write();
    // Only a row inserted meanwhile by another thread can be found here.
    if (rows->insert_sorted(entries) != entries.size())
      return std::unexpected(ColumnError::invalid_operation(kIndexFailure));
    add_null_rows();
  }
  values_.insert_many(std::move(keyed));
  return {};
}

std::expected<void, ColumnError> Column::insert_many_numbers(std::span<const uint64_t> row_ids,
                                                             std::span<const uint64_t> bits,
                                                             std::span<const uint64_t> null_rows) {
  if (type_ == ColumnType::String) return std::unexpected(ColumnError::type_mismatch());
  if (bits.size() != row_ids.size() || null_rows.size() > row_ids.size())
    internal_stop("insert_many_numbers: " + std::to_string(bits.size()) + " cells and " +
                  std::to_string(null_rows.size()) + " null rows for " + std::to_string(row_ids.size()) + " rows");
  std::vector<RowIndex::Entry> entries(row_ids.size());
  std::vector<std::pair<uint64_t, uint64_t>> keyed;
  keyed.reserve(row_ids.size() - null_rows.size());
  size_t next_null = 0;
  for (size_t i = 0; i < row_ids.size(); ++i) {
    if (i > 0 && row_ids[i - 1] >= row_ids[i]) internal_stop("insert_many_numbers: row ids not strictly ascending");
    if (next_null < null_rows.size() && null_rows[next_null] == row_ids[i]) {
      entries[i] = {row_ids[i], sentinel_};
      ++next_null;
    } else {
      entries[i] = {row_ids[i], bits[i]};
      keyed.emplace_back(key_of(type_, bits[i]), row_ids[i]);
    }
  }
  if (next_null != null_rows.size()) internal_stop("insert_many_numbers: a null row is not among the rows");
  {
    auto rows = rows_.write();
    if (!rows->empty())
      for (const uint64_t row_id : row_ids)
        if (rows->contains(row_id)) return std::unexpected(ColumnError::duplicate_row_id());
    rows->insert_sorted(entries);
    if (!null_rows.empty()) {
      auto nulls = nulls_.write();
      nulls->reserve(nulls->size() + null_rows.size());
      for (const uint64_t row_id : null_rows) nulls->insert(row_id);
    }
  }
  entries = {};
  values_.insert_many(std::move(keyed));
  return {};
}

// ---- Point lookups ----

std::optional<CellView> Column::get_view(uint64_t row_id) const {
  auto rows = rows_.read();
  const uint64_t* stored = rows->search_result(row_id);
  if (!stored) return std::nullopt;
  NullCheck nulls(*this);
  if (type_ != ColumnType::String) return view_of(row_id, *stored, nullptr, nulls);
  auto texts = texts_.read();
  return view_of(row_id, *stored, &*texts, nulls);
}

std::optional<ColumnValue> Column::get(uint64_t row_id) const {
  const std::optional<CellView> cell = get_view(row_id);
  if (!cell) return std::nullopt;
  return to_value(*cell);
}

std::expected<std::vector<uint64_t>, ColumnError> Column::find_rows(const ColumnValue& value) const {
  if (value.is_null()) return find_nulls();
  if (!holds_own_type(value)) return std::unexpected(ColumnError::type_mismatch());
  merge_pending();
  if (type_ != ColumnType::String) return values_.get_all(key_of(type_, number_bits(value)));
  const auto id = text_ids_.read()->find(std::get<std::string>(value));
  if (!id) return std::vector<uint64_t>{};
  return values_.get_all(*id);
}

std::vector<uint64_t> Column::find_nulls() const {
  std::vector<uint64_t> ids;
  {
    auto nulls = nulls_.read();
    ids.reserve(nulls->size());
    nulls->for_each([&](uint64_t id) { ids.push_back(id); });
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<uint64_t> Column::row_ids() const {
  auto rows = rows_.read();
  std::vector<uint64_t> ids;
  ids.reserve(rows->size());
  rows->for_each([&](const RowIndex::Entry& entry) { ids.push_back(entry.key); });
  return ids;
}

uint64_t Column::row_count() const { return rows_.read()->size(); }

std::vector<std::string_view> Column::texts() const {
  auto list = texts_.read();
  std::vector<std::string_view> texts;
  texts.reserve(list->size());
  for (uint32_t id = 0; id < list->size(); ++id) texts.push_back(list->at(id));
  return texts;
}

// ---- Row-id set queries ----

std::expected<RangeSplitSortAtom, ColumnError> Column::find_rows_rss(const ColumnValue& value) const {
  if (value.is_null()) {
    std::vector<uint64_t> ids = find_nulls();
    return RangeSplitSortAtom::from_sorted(ids);
  }
  if (!holds_own_type(value)) return std::unexpected(ColumnError::type_mismatch());
  merge_pending();
  if (type_ != ColumnType::String) return values_.get_set(key_of(type_, number_bits(value)));
  const auto id = text_ids_.read()->find(std::get<std::string>(value));
  if (!id) return RangeSplitSortAtom{};
  return values_.get_set(*id);
}

std::expected<RangeSplitSortAtom, ColumnError> Column::find_equal_or_greater_rss(const ColumnValue& bound) const {
  return find_in(Bounds{Bound{&bound, true}, std::nullopt});
}

std::expected<RangeSplitSortAtom, ColumnError> Column::find_equal_or_less_rss(const ColumnValue& bound) const {
  return find_in(Bounds{std::nullopt, Bound{&bound, true}});
}

std::expected<RangeSplitSortAtom, ColumnError> Column::find_greater_rss(const ColumnValue& bound) const {
  return find_in(Bounds{Bound{&bound, false}, std::nullopt});
}

std::expected<RangeSplitSortAtom, ColumnError> Column::find_less_rss(const ColumnValue& bound) const {
  return find_in(Bounds{std::nullopt, Bound{&bound, false}});
}

std::expected<RangeSplitSortAtom, ColumnError> Column::find_range_rss(const ColumnValue& low,
                                                                      const ColumnValue& high) const {
  return find_in(Bounds{Bound{&low, true}, Bound{&high, false}});
}

std::expected<RangeSplitSortAtom, ColumnError> Column::find_between_rss(const ColumnValue& low,
                                                                        const ColumnValue& high) const {
  switch (low.kind()) {
    case ColumnValue::Kind::Int64: {
      if (high.kind() != ColumnValue::Kind::Int64) return std::unexpected(ColumnError::type_mismatch());
      const int64_t top = std::get<int64_t>(high);
      if (top == std::numeric_limits<int64_t>::max()) return find_equal_or_greater_rss(low);
      return find_range_rss(low, ColumnValue(top + 1));
    }
    case ColumnValue::Kind::UInt64: {
      if (high.kind() != ColumnValue::Kind::UInt64) return std::unexpected(ColumnError::type_mismatch());
      const uint64_t top = std::get<uint64_t>(high);
      if (top == std::numeric_limits<uint64_t>::max()) return find_equal_or_greater_rss(low);
      return find_range_rss(low, ColumnValue(top + 1));
    }
    case ColumnValue::Kind::Float64: {
      if (high.kind() != ColumnValue::Kind::Float64) return std::unexpected(ColumnError::type_mismatch());
      const double bottom = std::get<double>(low);
      const double top = std::get<double>(high);
      if (std::isnan(bottom) || std::isnan(top)) return RangeSplitSortAtom{};
      if (top == std::numeric_limits<double>::infinity()) return find_equal_or_greater_rss(low);
      return find_range_rss(low, ColumnValue(std::nextafter(top, std::numeric_limits<double>::infinity())));
    }
    case ColumnValue::Kind::String: {
      if (high.kind() != ColumnValue::Kind::String) return std::unexpected(ColumnError::type_mismatch());
      std::string past = std::get<std::string>(high);
      past.push_back('\0');
      return find_range_rss(low, ColumnValue(std::move(past)));
    }
    case ColumnValue::Kind::Null: break;
  }
  return std::unexpected(ColumnError::type_mismatch());
}

RangeSplitSortAtom Column::row_ids_rss() const {
  const std::vector<uint64_t> ids = row_ids();
  return RangeSplitSortAtom::from_sorted(ids);
}

std::expected<RangeSplitSortAtom, ColumnError> Column::find_in(const Bounds& bounds) const {
  for (const auto& bound : {bounds.low, bounds.high})
    if (bound && !holds_own_type(*bound->value)) return std::unexpected(ColumnError::type_mismatch());
  merge_pending();
  std::vector<uint64_t> ids;
  switch (type_) {
    case ColumnType::Int64:
    case ColumnType::UInt64: collect_numbers(bounds, ids); break;
    case ColumnType::Float64: collect_floats(bounds, ids); break;
    case ColumnType::String: collect_texts(bounds, ids); break;
  }
  return RangeSplitSortAtom::from_vec(std::move(ids));
}

void Column::collect_keys(uint64_t low_key, uint64_t high_key, std::vector<uint64_t>& ids) const {
  values_.walk(low_key, high_key, [&](uint64_t, const RangeSplitSortAtom& rows) {
    rows.for_each([&](uint64_t id) { ids.push_back(id); });
    return true;
  });
}

namespace {

// The inclusive range [low, high] of integers the bounds admit, if any.
template <class T>
std::optional<std::pair<T, T>> integer_range(std::optional<T> low, bool low_inclusive, std::optional<T> high,
                                             bool high_inclusive) {
  T first = std::numeric_limits<T>::min();
  T last = std::numeric_limits<T>::max();
  if (low) {
    if (!low_inclusive && *low == std::numeric_limits<T>::max()) return std::nullopt;
    first = low_inclusive ? *low : *low + 1;
  }
  if (high) {
    if (!high_inclusive && *high == std::numeric_limits<T>::min()) return std::nullopt;
    last = high_inclusive ? *high : *high - 1;
  }
  if (first > last) return std::nullopt;
  return std::pair{first, last};
}

}  // namespace

void Column::collect_numbers(const Bounds& bounds, std::vector<uint64_t>& ids) const {
  auto range_of = [&]<class T>(std::type_identity<T>) {
    auto number = [](const std::optional<Bound>& bound) -> std::optional<T> {
      if (!bound) return std::nullopt;
      return std::get<T>(*bound->value);
    };
    return integer_range<T>(number(bounds.low), bounds.low && bounds.low->inclusive, number(bounds.high),
                            bounds.high && bounds.high->inclusive);
  };
  if (type_ == ColumnType::Int64) {
    if (const auto range = range_of(std::type_identity<int64_t>{}))
      collect_keys(key_of(type_, std::bit_cast<uint64_t>(range->first)),
                   key_of(type_, std::bit_cast<uint64_t>(range->second)), ids);
  } else if (const auto range = range_of(std::type_identity<uint64_t>{})) {
    collect_keys(range->first, range->second, ids);
  }
}

void Column::collect_floats(const Bounds& bounds, std::vector<uint64_t>& ids) const {
  for (const auto& bound : {bounds.low, bounds.high})
    if (bound && std::isnan(std::get<double>(*bound->value))) return;
  // Each test holds on a run of patterns: the non-negative patterns ascend in
  // value and the negative ones descend, so the admitted values are one run
  // of patterns in each half.
  auto above_low = [&](uint64_t pattern) {
    if (!bounds.low) return true;
    const double value = std::bit_cast<double>(pattern);
    const double low = std::get<double>(*bounds.low->value);
    return bounds.low->inclusive ? value >= low : value > low;
  };
  auto below_high = [&](uint64_t pattern) {
    if (!bounds.high) return true;
    const double value = std::bit_cast<double>(pattern);
    const double high = std::get<double>(*bounds.high->value);
    return bounds.high->inclusive ? value <= high : value < high;
  };
  const uint64_t positive_begin = first_holding(kPositiveZero, kPositiveInfinity, above_low);
  const uint64_t positive_end =
      first_holding(kPositiveZero, kPositiveInfinity, [&](uint64_t pattern) { return !below_high(pattern); });
  if (positive_begin < positive_end) collect_keys(positive_begin, positive_end - 1, ids);
  const uint64_t negative_begin = first_holding(kNegativeZero, kNegativeInfinity, below_high);
  const uint64_t negative_end =
      first_holding(kNegativeZero, kNegativeInfinity, [&](uint64_t pattern) { return !above_low(pattern); });
  if (negative_begin < negative_end) collect_keys(negative_begin, negative_end - 1, ids);
}

namespace {

// The first eight bytes of a text, zero-padded, as a big-endian number. When
// the prefixes of two texts differ they order the texts as the bytes do; when
// they are equal only the whole texts can tell.
uint64_t text_prefix(std::string_view text) {
  uint64_t word = 0;
  if (!text.empty()) std::memcpy(&word, text.data(), std::min<size_t>(text.size(), sizeof word));
  return std::byteswap(word);
}

int text_order(std::string_view text, uint64_t prefix, std::string_view bound, uint64_t bound_prefix) {
  if (prefix != bound_prefix) return prefix < bound_prefix ? -1 : 1;
  const int order = text.compare(bound);
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

}  // namespace

void Column::collect_texts(const Bounds& bounds, std::vector<uint64_t>& ids) const {
  auto text_of = [](const std::optional<Bound>& bound) -> std::string_view {
    return bound ? std::string_view(std::get<std::string>(*bound->value)) : std::string_view();
  };
  const std::string_view low = text_of(bounds.low);
  const std::string_view high = text_of(bounds.high);
  const uint64_t low_prefix = text_prefix(low);
  const uint64_t high_prefix = text_prefix(high);
  auto admits = [&](std::string_view text) {
    const uint64_t prefix = text_prefix(text);
    if (bounds.low) {
      const int order = text_order(text, prefix, low, low_prefix);
      if (bounds.low->inclusive ? order < 0 : order <= 0) return false;
    }
    if (bounds.high) {
      const int order = text_order(text, prefix, high, high_prefix);
      if (bounds.high->inclusive ? order > 0 : order >= 0) return false;
    }
    return true;
  };
  auto list = texts_.read();
  for (uint32_t id = 0; id < list->size(); ++id)
    if (admits(list->at(id))) values_.get_set(id).for_each([&](uint64_t row) { ids.push_back(row); });
}

// ---- Ordered listing and sampling ----

Column::ValueRows Column::iter_by_value() const {
  merge_pending();
  ValueRows listing;
  if (std::vector<uint64_t> nulls = find_nulls(); !nulls.empty()) listing.emplace_back(Null{}, std::move(nulls));
  auto add = [&](uint64_t key, const RangeSplitSortAtom& rows) {
    listing.emplace_back(number_of_key(type_, key), rows.to_vec());
    return true;
  };
  switch (type_) {
    case ColumnType::Int64:
    case ColumnType::UInt64: values_.walk(0, kLastPattern, add); break;
    case ColumnType::Float64:
      values_.walk_desc(kNegativeZero, kNegativeInfinity, add);       // -inf .. -0.0
      values_.walk(kPositiveZero, kPositiveInfinity, add);            // 0.0 .. +inf
      values_.walk(kPositiveInfinity + 1, kNegativeZero - 1, add);    // positive NaNs
      values_.walk(kNegativeInfinity + 1, kLastPattern, add);         // negative NaNs
      break;
    case ColumnType::String: {
      auto list = texts_.read();
      const size_t first = listing.size();
      values_.walk(0, kLastPattern, [&](uint64_t id, const RangeSplitSortAtom& rows) {
        listing.emplace_back(std::string(list->at(static_cast<uint32_t>(id))), rows.to_vec());
        return true;
      });
      std::sort(listing.begin() + first, listing.end(), [](const auto& a, const auto& b) {
        return std::get<std::string>(a.first) < std::get<std::string>(b.first);
      });
      break;
    }
  }
  return listing;
}

std::vector<RowCell> Column::random_sample(uint64_t n) const {
  std::vector<RowCell> sample;
  for (uint64_t draw = 0; draw < n; ++draw) {
    auto rows = rows_.read();
    const auto pick = rows->random_pick();
    // Only an empty column gives no pick: stop rather than run every
    // remaining draw for nothing.
    if (!pick) break;
    NullCheck nulls(*this);
    std::optional<CellView> cell;
    if (type_ == ColumnType::String)
      cell = view_of(pick->key, pick->value, &*texts_.read(), nulls);
    else
      cell = view_of(pick->key, pick->value, nullptr, nulls);
    if (cell) sample.emplace_back(pick->key, to_value(*cell));
  }
  return sample;
}

}  // namespace vv
