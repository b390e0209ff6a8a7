#include "view/operations/unified_aggregation.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <limits>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>

#include "table/utils/debug_text.h"
#include "view/utils/execution_context.h"
#include "view/virtual_table/row_copy.h"

namespace vv {
namespace {

constexpr size_t kNoGroup = static_cast<size_t>(-1);

std::optional<std::string_view> text_of_value(const TextOf* text_of, const ColumnValue& value) {
  if (text_of == nullptr || value.kind() != ColumnValue::Kind::UInt64) return std::nullopt;
  return (*text_of)(std::get<uint64_t>(value));
}

// The order of MIN and MAX: values with a text after those without, texts by
// their bytes, everything else (and equal texts) by the total value order.
std::strong_ordering extreme_cmp(const ColumnValue& left, std::optional<std::string_view> left_text,
                                 const ColumnValue& right, std::optional<std::string_view> right_text) {
  if (left_text.has_value() != right_text.has_value())
    return left_text ? std::strong_ordering::greater : std::strong_ordering::less;
  if (left_text) {
    // string_view compares its characters as unsigned bytes.
    const int by_text = left_text->compare(*right_text);
    if (by_text != 0) return by_text < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return total_cmp(left, right);
}

// Keeps the value when the state holds nothing yet or when the value orders
// strictly before (keep_below) or after the held one.
void offer_extreme(AggregateAccumulator::Extreme& state, const ColumnValue& value, bool keep_below) {
  if (value.is_null()) return;
  const std::optional<std::string_view> text = text_of_value(state.text_of, value);
  if (state.held) {
    const std::strong_ordering order = extreme_cmp(value, text, *state.held, state.held_text);
    if (keep_below ? order >= 0 : order <= 0) return;
  }
  state.held = value;
  state.held_text = text;
}

// The rows grouped: the group of each input row and the key of each group.
struct Grouping {
  size_t count = 0;
  std::vector<size_t> group_of;  // by input row position
  // keys[j][g]: entry j of group g's key (the value met first).
  std::vector<std::vector<ColumnValue>> keys;
};

bool is_integer_column(const Column& column) {
  return column.type() == ColumnType::Int64 || column.type() == ColumnType::UInt64;
}

// One integer grouping column: keys by their 64 bits, null and missing cells
// in one group of their own.
Grouping group_by_integer(const Column& column, std::span<const uint64_t> rows) {
  Grouping grouping;
  grouping.group_of.resize(rows.size());
  grouping.keys.resize(1);
  std::vector<ColumnValue>& keys = grouping.keys[0];
  std::vector<uint64_t> bits(rows.size());
  std::vector<uint8_t> state(rows.size());
  column.read_bits(rows, bits.data(), state.data());
  const bool is_signed = column.type() == ColumnType::Int64;
  FlatHashMap64<size_t> groups;
  size_t null_group = kNoGroup;
  for (size_t i = 0; i < rows.size(); ++i) {
    // A Null cell (state 1) and a missing one (state 2) share one group.
    if (state[i] != 0) {
      if (null_group == kNoGroup) {
        null_group = grouping.count++;
        keys.emplace_back(Null{});
      }
      grouping.group_of[i] = null_group;
      continue;
    }
    const auto [group, added] = groups.try_emplace(bits[i], grouping.count);
    if (added) {
      if (is_signed)
        keys.emplace_back(static_cast<int64_t>(bits[i]));
      else
        keys.emplace_back(bits[i]);
      ++grouping.count;
    }
    grouping.group_of[i] = *group;
  }
  return grouping;
}

// Any grouping columns: every key column read once in row order, then each
// row's key looked up in an open-addressing table of (hash, first row of the
// group), comparing keys in place under eq.
Grouping group_by_values(std::span<const Column* const> columns, std::span<const uint64_t> rows) {
  const size_t width = columns.size();
  std::vector<std::vector<ColumnValue>> cells(width);
  for (size_t j = 0; j < width; ++j) {
    cells[j].assign(rows.size(), ColumnValue(Null{}));
    gather_cells(*columns[j], rows, [&](size_t i, const CellView* cell) {
      if (cell != nullptr) cells[j][i] = to_value(*cell);
    });
  }

  struct Slot {
    uint64_t hash = 0;
    size_t group = kNoGroup;
  };
  std::vector<Slot> slots(16);
  std::vector<size_t> first_row;  // by group
  auto same_key = [&](size_t a, size_t b) {
    for (size_t j = 0; j < width; ++j)
      if (!eq(cells[j][a], cells[j][b])) return false;
    return true;
  };
  auto grow = [&] {
    std::vector<Slot> old = std::move(slots);
    slots.assign(old.size() * 2, Slot{});
    const size_t mask = slots.size() - 1;
    for (const Slot& slot : old) {
      if (slot.group == kNoGroup) continue;
      size_t at = slot.hash & mask;
      while (slots[at].group != kNoGroup) at = (at + 1) & mask;
      slots[at] = slot;
    }
  };

  Grouping grouping;
  grouping.group_of.resize(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    ValueHasher hasher;
    for (size_t j = 0; j < width; ++j) hash_value(cells[j][i], hasher);
    const uint64_t hash = hasher.finish();
    const size_t mask = slots.size() - 1;
    size_t at = hash & mask;
    while (slots[at].group != kNoGroup &&
           !(slots[at].hash == hash && same_key(first_row[slots[at].group], i)))
      at = (at + 1) & mask;
    if (slots[at].group != kNoGroup) {
      grouping.group_of[i] = slots[at].group;
      continue;
    }
    slots[at] = {hash, grouping.count};
    grouping.group_of[i] = grouping.count++;
    first_row.push_back(i);
    if (grouping.count * 2 > slots.size()) grow();
  }

  grouping.keys.resize(width);
  for (size_t j = 0; j < width; ++j) {
    grouping.keys[j].reserve(grouping.count);
    for (const size_t row : first_row) grouping.keys[j].push_back(std::move(cells[j][row]));
  }
  return grouping;
}

Grouping group_rows(std::span<const Column* const> columns, std::span<const uint64_t> rows) {
  if (columns.empty()) {
    // One group, present even without rows.
    Grouping grouping;
    grouping.count = 1;
    grouping.group_of.assign(rows.size(), 0);
    return grouping;
  }
  if (columns.size() == 1 && is_integer_column(*columns[0])) return group_by_integer(*columns[0], rows);
  return group_by_values(columns, rows);
}

ColumnType aggregate_column_type(AggregateKind kind, const Column* input) {
  switch (kind) {
    case AggregateKind::Count:
    case AggregateKind::CountDistinct: return ColumnType::Int64;
    case AggregateKind::Sum:
      return input != nullptr && input->type() == ColumnType::Float64 ? ColumnType::Float64 : ColumnType::Int64;
    case AggregateKind::Avg: return ColumnType::Float64;
    case AggregateKind::Min:
    case AggregateKind::Max:
    case AggregateKind::First:
    case AggregateKind::Last: return input != nullptr ? input->type() : ColumnType::String;
  }
  return ColumnType::String;
}

// Each group's value, or the first failure.
std::expected<std::vector<ColumnValue>, AggregateError> finalize_all(
    const std::vector<AggregateAccumulator>& accumulators) {
  std::vector<ColumnValue> values;
  values.reserve(accumulators.size());
  for (const AggregateAccumulator& accumulator : accumulators) {
    auto value = accumulator.finalize();
    if (!value) return std::unexpected(std::move(value.error()));
    values.push_back(std::move(*value));
  }
  return values;
}

// Runs one aggregate over every row and returns its value per group.
std::expected<std::vector<ColumnValue>, AggregateError> compute_aggregate(const AggregateEntry& entry,
                                                                          const Column* input,
                                                                          std::span<const uint64_t> rows,
                                                                          const Grouping& grouping) {
  const AggregateAccumulator fresh = AggregateAccumulator::create(
      entry.kind, input != nullptr ? std::optional<ColumnType>(input->type()) : std::nullopt,
      entry.text_of ? &entry.text_of : nullptr);
  std::vector<AggregateAccumulator> accumulators(grouping.count, fresh);
  if (input != nullptr && input->type() != ColumnType::String) {
    // Numbers straight from their stored bits: a value, Null, or (a row the
    // column lacks) nothing at all.
    std::vector<uint64_t> bits(rows.size());
    std::vector<uint8_t> state(rows.size());
    input->read_bits(rows, bits.data(), state.data());
    const ColumnType type = input->type();
    // COUNT and SUM, the common kinds, add straight into their states: what
    // update would do with each value, without making the value.
    if (entry.kind == AggregateKind::Count) {
      for (size_t i = 0; i < rows.size(); ++i)
        if (state[i] == 0) ++std::get<AggregateAccumulator::Count>(accumulators[grouping.group_of[i]].state).n;
      return finalize_all(accumulators);
    }
    if (entry.kind == AggregateKind::Sum && type != ColumnType::Float64) {
      for (size_t i = 0; i < rows.size(); ++i) {
        if (state[i] != 0) continue;
        ExactSum& sum = std::get<AggregateAccumulator::Sum>(accumulators[grouping.group_of[i]].state).sum;
        if (type == ColumnType::Int64)
          sum.integer += static_cast<int64_t>(bits[i]);
        else
          sum.integer += bits[i];
      }
      return finalize_all(accumulators);
    }
    const std::optional<ColumnValue> null = ColumnValue(Null{});
    for (size_t i = 0; i < rows.size(); ++i) {
      AggregateAccumulator& accumulator = accumulators[grouping.group_of[i]];
      if (state[i] == 1) {
        accumulator.update(null);
      } else if (state[i] == 0) {
        if (type == ColumnType::Int64)
          accumulator.update(ColumnValue(static_cast<int64_t>(bits[i])));
        else if (type == ColumnType::Float64)
          accumulator.update(ColumnValue(std::bit_cast<double>(bits[i])));
        else
          accumulator.update(ColumnValue(bits[i]));
      }
    }
  } else if (input != nullptr) {
    gather_cells(*input, rows, [&](size_t i, const CellView* cell) {
      if (cell != nullptr) accumulators[grouping.group_of[i]].update(to_value(*cell));
    });
  } else if (entry.kind == AggregateKind::Count) {
    // COUNT(*): every row counts.
    for (const size_t group : grouping.group_of) ++std::get<AggregateAccumulator::Count>(accumulators[group].state).n;
  } else {
    const std::optional<ColumnValue> one = ColumnValue(int64_t{1});
    for (const size_t group : grouping.group_of) accumulators[group].update(one);
  }
  return finalize_all(accumulators);
}

}  // namespace

std::string AggregateError::variant_form() const {
  switch (kind) {
    case Kind::ColumnNotFound: return vv::variant_form("ColumnNotFound", column_id);
    case Kind::InvalidAggregation: return vv::variant_form("InvalidAggregation", std::string_view(text));
    case Kind::TableError: return vv::variant_form("TableError", std::string_view(text));
    case Kind::MissingColumnMapping: return vv::variant_form("MissingColumnMapping", std::string_view(text));
  }
  return {};
}

void ExactSum::add(const ColumnValue& value) {
  // 128 bits cannot overflow: each addition moves the sum by less than 2^64,
  // so it would take 2^63 rows.
  switch (value.kind()) {
    case ColumnValue::Kind::Int64:
      if (is_float)
        real += static_cast<double>(std::get<int64_t>(value));
      else
        integer += std::get<int64_t>(value);
      break;
    case ColumnValue::Kind::UInt64:
      if (is_float)
        real += static_cast<double>(std::get<uint64_t>(value));
      else
        integer += std::get<uint64_t>(value);
      break;
    case ColumnValue::Kind::Float64:
      if (!is_float) {
        real = static_cast<double>(integer);
        is_float = true;
      }
      real += std::get<double>(value);
      break;
    case ColumnValue::Kind::String:
    case ColumnValue::Kind::Null: break;
  }
}

AggregateAccumulator AggregateAccumulator::create(AggregateKind kind, std::optional<ColumnType> input_type,
                                                  const TextOf* text_of) {
  switch (kind) {
    case AggregateKind::Count: return {Count{}};
    case AggregateKind::CountDistinct: return {CountDistinct{}};
    case AggregateKind::Sum: {
      Sum sum;
      sum.sum.is_float = input_type == ColumnType::Float64;
      return {sum};
    }
    case AggregateKind::Avg: return {Avg{}};
    case AggregateKind::Min: return {Min{{std::nullopt, std::nullopt, text_of}}};
    case AggregateKind::Max: return {Max{{std::nullopt, std::nullopt, text_of}}};
    case AggregateKind::First: return {First{}};
    case AggregateKind::Last: return {Last{}};
  }
  return {Count{}};
}

void AggregateAccumulator::update(const std::optional<ColumnValue>& value) {
  if (!value) return;
  const ColumnValue& v = *value;
  std::visit(
      [&](auto& state) {
        using S = std::decay_t<decltype(state)>;
        if constexpr (std::is_same_v<S, Count>) {
          if (!v.is_null()) ++state.n;
        } else if constexpr (std::is_same_v<S, CountDistinct>) {
          if (!v.is_null()) state.values.insert(v);
        } else if constexpr (std::is_same_v<S, Sum>) {
          state.sum.add(v);
        } else if constexpr (std::is_same_v<S, Avg>) {
          if (v.is_null()) return;
          ++state.count;
          state.sum.add(v);
        } else if constexpr (std::is_same_v<S, Min>) {
          offer_extreme(state, v, true);
        } else if constexpr (std::is_same_v<S, Max>) {
          offer_extreme(state, v, false);
        } else if constexpr (std::is_same_v<S, First>) {
          if (!state.held) state.held = v;
        } else {
          state.held = v;
        }
      },
      state);
}

std::expected<ColumnValue, AggregateError> AggregateAccumulator::finalize() const {
  return std::visit(
      [](const auto& state) -> std::expected<ColumnValue, AggregateError> {
        using S = std::decay_t<decltype(state)>;
        if constexpr (std::is_same_v<S, Count>) {
          return ColumnValue(static_cast<int64_t>(state.n));
        } else if constexpr (std::is_same_v<S, CountDistinct>) {
          return ColumnValue(static_cast<int64_t>(state.values.size()));
        } else if constexpr (std::is_same_v<S, Sum>) {
          if (state.sum.is_float) return ColumnValue(state.sum.real);
          if (state.sum.integer < std::numeric_limits<int64_t>::min() ||
              state.sum.integer > std::numeric_limits<int64_t>::max())
            return std::unexpected(AggregateError::invalid_aggregation("SUM overflow: result does not fit in Int64"));
          return ColumnValue(static_cast<int64_t>(state.sum.integer));
        } else if constexpr (std::is_same_v<S, Avg>) {
          if (state.count == 0) return ColumnValue(Null{});
          return ColumnValue(state.sum.as_double() / static_cast<double>(state.count));
        } else {
          return state.held ? *state.held : ColumnValue(Null{});
        }
      },
      state);
}

template <UnifiedTable2 T>
std::expected<SearchResultWithTable, AggregateError> unified_aggregate(const T& table, AggregationConfig config) {
  const auto start = std::chrono::steady_clock::now();

  std::vector<std::shared_ptr<Column>> held;  // keeps the columns read below alive
  auto column_of = [&](uint64_t column_id) -> const Column* {
    auto column = unified::get_column(table, column_id);
    if (!column) return nullptr;
    held.push_back(std::move(*column));
    return held.back().get();
  };
  std::vector<const Column*> key_columns;
  for (const uint64_t column_id : config.group_by) {
    const Column* column = column_of(column_id);
    if (column == nullptr) return std::unexpected(AggregateError::column_not_found(column_id));
    key_columns.push_back(column);
  }
  std::vector<const Column*> inputs;
  for (const AggregateEntry& entry : config.aggregates) {
    const Column* column = nullptr;
    if (entry.input) {
      column = column_of(*entry.input);
      if (column == nullptr) return std::unexpected(AggregateError::column_not_found(*entry.input));
    }
    inputs.push_back(column);
  }
  for (const uint64_t column_id : config.group_by)
    if (!config.group_by_output_ids.contains(column_id))
      return std::unexpected(
          AggregateError::missing_column_mapping("Missing mapping for group by column " + std::to_string(column_id)));
  for (size_t i = 0; i < config.aggregates.size(); ++i)
    if (!config.aggregate_output_ids.contains(i))
      return std::unexpected(
          AggregateError::missing_column_mapping("Missing mapping for aggregate at index " + std::to_string(i)));
  for (const AggregateEntry& entry : config.aggregates) {
    if (!entry.text_of) continue;
    if (entry.kind == AggregateKind::Sum)
      return std::unexpected(AggregateError::invalid_aggregation("SUM over a text column is not supported"));
    if (entry.kind == AggregateKind::Avg)
      return std::unexpected(AggregateError::invalid_aggregation("AVG over a text column is not supported"));
  }

  // The result columns, grouping columns first. values[c] holds the cells of
  // result column c, one per group.
  SearchResultWithTable result;
  std::vector<Column*> result_columns;
  auto add_result_column = [&](uint64_t output_id, ColumnType type) -> std::expected<void, AggregateError> {
    auto column = std::make_shared<Column>(type);
    Column* raw = column.get();
    if (auto added = result.table.add_column(output_id, std::move(column)); !added)
      return std::unexpected(AggregateError::table_error(std::move(added.error())));
    result.column_ids.push_back(output_id);
    result_columns.push_back(raw);
    return {};
  };
  for (size_t j = 0; j < key_columns.size(); ++j)
    if (auto added = add_result_column(*config.group_by_output_ids.find(config.group_by[j]), key_columns[j]->type());
        !added)
      return std::unexpected(std::move(added.error()));
  for (size_t i = 0; i < config.aggregates.size(); ++i)
    if (auto added = add_result_column(*config.aggregate_output_ids.find(i),
                                       aggregate_column_type(config.aggregates[i].kind, inputs[i]));
        !added)
      return std::unexpected(std::move(added.error()));

  const std::vector<uint64_t> rows = config.rows ? std::move(*config.rows) : unified::all_row_ids(table);
  Grouping grouping = group_rows(key_columns, rows);
  std::vector<std::vector<ColumnValue>> values = std::move(grouping.keys);
  for (size_t i = 0; i < config.aggregates.size(); ++i) {
    auto computed = compute_aggregate(config.aggregates[i], inputs[i], rows, grouping);
    if (!computed) return std::unexpected(std::move(computed.error()));
    values.push_back(std::move(*computed));
  }

  // One row per group, drawn as rows inserted one at a time would draw their
  // ids, stored column by column. A column refuses either every non-empty
  // group's value or none (only MIN, MAX, FIRST and LAST without input
  // column refuse, for each Int64(1) they hold), so filling the columns in
  // the table's map order reports the column that row-by-row insertion would.
  result.row_ids = grouping.count > 0 ? draw_virtual_row_ids(grouping.count) : std::vector<uint64_t>{};
  if (grouping.count > 0) {
    ColumnFiller filler(result.row_ids);
    std::optional<std::string> failure;
    result.table.columns().for_each([&](uint64_t column_id, const std::shared_ptr<Column>& column) {
      if (failure) return;
      const size_t c = static_cast<size_t>(
          std::find(result_columns.begin(), result_columns.end(), column.get()) - result_columns.begin());
      if (auto filled = filler.fill(*column, column_id, values[c]); !filled) failure = std::move(filled.error());
    });
    if (failure) return std::unexpected(AggregateError::table_error(std::move(*failure)));
  }
  result.count = grouping.count;
  result.elapsed_ms =
      std::max(0.0, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  return result;
}

template std::expected<SearchResultWithTable, AggregateError> unified_aggregate(const Table2& table,
                                                                                AggregationConfig config);
template std::expected<SearchResultWithTable, AggregateError> unified_aggregate(const VirtualTable2& table,
                                                                                AggregationConfig config);

}  // namespace vv
