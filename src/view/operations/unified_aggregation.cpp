#include "view/operations/unified_aggregation.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "table/storage/aligned_cells.h"
#include "table/utils/debug_text.h"
#include "table/utils/error_propagation.h"
#include "table/utils/internal_stop.h"
#include "table/utils/scratch_vector.h"
#include "table/utils/work_limits.h"
#include "view/operations/segment_aggregation.h"
#include "view/operations/text_order.h"
#include "view/utils/execution_context.h"
#include "view/utils/row_key_table.h"
#include "view/utils/vrow_id.h"
#include "view/virtual_table/row_copy.h"
#include "view/virtual_table/rows_in_place.h"

namespace vv {
namespace {

std::optional<std::string_view> text_of_value(const TextOf* text_of, const ColumnValue& value) {
  if (text_of == nullptr || value.kind() != ColumnValue::Kind::UInt64) return std::nullopt;
  return (*text_of)(std::get<uint64_t>(value));
}

// The order of MIN and MAX: the name hashes of a text column, looked up
// under text_of, in text order (view/operations/text_order.h); every other
// value by the total value order.
std::strong_ordering extreme_cmp(const ColumnValue& left, std::optional<std::string_view> left_text,
                                 const ColumnValue& right, std::optional<std::string_view> right_text) {
  const auto* left_hash = std::get_if<uint64_t>(&left);
  const auto* right_hash = std::get_if<uint64_t>(&right);
  if ((left_text || right_text) && left_hash && right_hash)
    return text_cell_cmp(*left_hash, left_text, *right_hash, right_text);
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

// Arrays by input row, left uninitialised until written.
template <class T>
using Scratch = ScratchVector<T>;

// The rows grouped: the group of each input row and the key of each group.
struct Grouping {
  size_t count = 0;
  Scratch<uint32_t> group_of;  // by input row position
  // keys[j][g]: entry j of group g's key (the value met first).
  std::vector<std::vector<ColumnValue>> keys;
};

// The input cells of one aggregation, each column read once: at the listed
// rows (Column::read_bits), or, for a whole table whose columns are laid out
// alike, every column by one aligned scan (Column::scan_aligned) in the
// order of their arrays, with no row list; or, for rows read in place,
// each column's cells as its producer gives them. Row i is the same row in
// every column's cells either way.
class InputCells {
 public:
  explicit InputCells(std::span<const uint64_t> rows) : rows_(rows), count_(rows.size()) {}
  // For `count` rows whose cells are handed over column by column (keep).
  explicit InputCells(size_t count) : count_(count), scanned_(true) {}

  // Reads the columns by one aligned scan, instead of at the rows; false
  // (and nothing kept) when they are not laid out alike. The cells of the
  // first `checked` columns are not kept: they only take part in the test
  // that the columns hold the same rows.
  bool scan(std::span<const Column* const> columns, size_t checked) {
    std::optional<AlignedCells> aligned = read_aligned_cells(columns, checked);
    if (!aligned) return false;
    count_ = aligned->count;
    scanned_ = true;
    for (size_t k = 0; k < aligned->cells.size(); ++k)
      read_.emplace_back(columns[checked + k], std::make_shared<ColumnCells>(std::move(aligned->cells[k])));
    return true;
  }

  bool holds(const Column& column) const {
    return std::any_of(read_.begin(), read_.end(), [&](const auto& read) { return read.first == &column; });
  }
  // The column's cells at the rows, read by the caller.
  void keep(const Column& column, std::shared_ptr<const ColumnCells> cells) {
    read_.emplace_back(&column, std::move(cells));
  }

  size_t count() const { return count_; }
  // The rows listed; none after a scan.
  std::span<const uint64_t> rows() const { return rows_; }

  // The column's cells (bits, and state 0 for a value, 1 for Null, 2 for no
  // cell), read at the rows when first asked; the stop when the work limits
  // stop the read.
  std::expected<const ColumnCells*, AggregateError> of(const Column& column) {
    for (const auto& [read_column, cells] : read_)
      if (read_column == &column) return cells.get();
    if (scanned_) internal_stop("aggregation: a column missing from the aligned scan");
    auto cells = std::make_shared<ColumnCells>();
    cells->bits.resize(count_);
    cells->state.resize(count_);
    if (!column.read_bits(rows_, cells->bits.data(), cells->state.data()))
      return std::unexpected(AggregateError::work_stopped());
    read_.emplace_back(&column, std::move(cells));
    return read_.back().second.get();
  }

 private:
  std::span<const uint64_t> rows_;
  size_t count_;
  bool scanned_ = false;
  std::vector<std::pair<const Column*, std::shared_ptr<const ColumnCells>>> read_;
};

KeyTag tag_of(ColumnType type) {
  switch (type) {
    case ColumnType::Int64: return KeyTag::Int64;
    case ColumnType::Float64: return KeyTag::Float64;
    case ColumnType::String: return KeyTag::Text;
    case ColumnType::UInt64: return KeyTag::UInt64;
  }
  return KeyTag::Null;
}

// Rows between two polls of the grouping, which measures for the group
// table's growth before the rows that make it.
constexpr size_t kGroupPollRows = 4096;

// Groups by the key columns' values (ColumnValue's eq: a cell the column
// lacks groups as Null, every NaN row is a group of its own), numbering the
// groups in order of first appearance. The thread's work limits are polled
// per stretch of rows and of groups: none when they stop the grouping.
std::optional<Grouping> group_rows(std::span<const Column* const> columns, InputCells& input) {
  Grouping grouping;
  const size_t count = input.count();
  if (columns.empty()) {
    // One group, present even without rows.
    grouping.count = 1;
    grouping.group_of.assign(count, 0);
    return grouping;
  }
  const size_t width = columns.size();
  grouping.group_of.resize(count);
  PollEvery poll;
  RowKeyTable keys(width, KeyEquality::ByValue);
  std::vector<const ColumnCells*> cells;
  std::vector<std::vector<std::string_view>> texts(width);
  for (size_t j = 0; j < width; ++j) {
    const auto read = input.of(*columns[j]);
    if (!read) return std::nullopt;
    cells.push_back(*read);
    if (columns[j]->type() == ColumnType::String) texts[j] = columns[j]->texts();
  }
  if (width == 1 && columns[0]->type() != ColumnType::String) {
    if (!keys.insert_numbers(tag_of(columns[0]->type()), cells[0]->bits.data(), cells[0]->state.data(), count,
                             grouping.group_of.data()))
      return std::nullopt;
  } else {
    std::vector<KeyTag> tags(width);
    for (size_t j = 0; j < width; ++j) tags[j] = tag_of(columns[j]->type());
    std::vector<KeyCell> key(width);
    const size_t stretch = poll_rhythm(kGroupPollRows);
    for (size_t i = 0; i < count; ++i) {
      if (i % stretch == 0) {
        const size_t rows = std::min(stretch, count - i);
        if (!work_continues(rows, keys.growth_bytes(rows)) || !keys.make_room(rows)) return std::nullopt;
      }
      for (size_t j = 0; j < width; ++j) {
        const uint64_t bits = cells[j]->bits[i];
        if (cells[j]->state[i] != 0)
          key[j] = KeyCell{KeyTag::Null, 0, {}};
        else if (tags[j] == KeyTag::Text)
          key[j] = KeyCell{KeyTag::Text, 0, texts[j][bits]};
        else
          key[j] = KeyCell{tags[j], bits, {}};
      }
      grouping.group_of[i] = keys.insert(key).first;
    }
  }
  grouping.count = keys.size();
  // Each group's key as values, a text's with a copy of its own.
  if (!work_continues(grouping.count, grouping.count * width * sizeof(ColumnValue))) return std::nullopt;
  grouping.keys.resize(width);
  for (size_t j = 0; j < width; ++j) {
    grouping.keys[j].reserve(grouping.count);
    for (size_t g = 0; g < grouping.count; ++g) {
      grouping.keys[j].push_back(keys.value(static_cast<uint32_t>(g), j));
      if (!poll.step()) return std::nullopt;
    }
  }
  return grouping;
}

// ---- Typed kernels: one pass over the input cells, a state array by group ----

// The counts as values, made a stretch of groups at a time between polls.
std::expected<std::vector<ColumnValue>, AggregateError> count_column(const std::vector<uint64_t>& counts) {
  std::vector<ColumnValue> values;
  values.reserve(counts.size());
  if (!for_each_batch(counts.size(), kGroupPollRows, [&](size_t from, size_t to) {
        for (size_t g = from; g < to; ++g) values.emplace_back(static_cast<int64_t>(counts[g]));
      }))
    return std::unexpected(AggregateError::work_stopped());
  return values;
}

std::expected<std::vector<ColumnValue>, AggregateError> count_values(const ColumnCells& cells,
                                                                     const Grouping& grouping) {
  std::vector<uint64_t> counts(grouping.count, 0);
  for (size_t i = 0; i < cells.state.size(); ++i) counts[grouping.group_of[i]] += cells.state[i] == 0;
  return count_column(counts);
}

// SUM and AVG of an integer column, exactly (128 bits cannot overflow: each
// addition moves a sum by less than 2^64, so it would take 2^63 rows).
std::expected<std::vector<ColumnValue>, AggregateError> integer_sums(ColumnType type, const ColumnCells& cells,
                                                                     const Grouping& grouping, bool average) {
  std::vector<__int128> sums(grouping.count, 0);
  std::vector<uint64_t> counts(grouping.count, 0);
  const uint32_t* group_of = grouping.group_of.data();
  if (type == ColumnType::Int64) {
    for (size_t i = 0; i < cells.state.size(); ++i) {
      if (cells.state[i] != 0) continue;
      sums[group_of[i]] += std::bit_cast<int64_t>(cells.bits[i]);
      ++counts[group_of[i]];
    }
  } else {
    for (size_t i = 0; i < cells.state.size(); ++i) {
      if (cells.state[i] != 0) continue;
      sums[group_of[i]] += cells.bits[i];
      ++counts[group_of[i]];
    }
  }
  std::vector<ColumnValue> values;
  values.reserve(grouping.count);
  for (size_t g = 0; g < grouping.count; ++g) {
    if (average) {
      if (counts[g] == 0)
        values.emplace_back(Null{});
      else
        values.emplace_back(static_cast<double>(sums[g]) / static_cast<double>(counts[g]));
      continue;
    }
    if (sums[g] < std::numeric_limits<int64_t>::min() || sums[g] > std::numeric_limits<int64_t>::max())
      return std::unexpected(AggregateError::invalid_aggregation("SUM overflow: result does not fit in Int64"));
    values.emplace_back(static_cast<int64_t>(sums[g]));
  }
  return values;
}

// SUM and AVG of a Float64 column: each group's values added in row order,
// from 0.0.
std::vector<ColumnValue> float_sums(const ColumnCells& cells, const Grouping& grouping, bool average) {
  std::vector<double> sums(grouping.count, 0.0);
  std::vector<uint64_t> counts(grouping.count, 0);
  for (size_t i = 0; i < cells.state.size(); ++i) {
    if (cells.state[i] != 0) continue;
    sums[grouping.group_of[i]] += std::bit_cast<double>(cells.bits[i]);
    ++counts[grouping.group_of[i]];
  }
  std::vector<ColumnValue> values;
  values.reserve(grouping.count);
  for (size_t g = 0; g < grouping.count; ++g) {
    if (!average)
      values.emplace_back(sums[g]);
    else if (counts[g] == 0)
      values.emplace_back(Null{});
    else
      values.emplace_back(sums[g] / static_cast<double>(counts[g]));
  }
  return values;
}

// Per group the value kept by MIN (or MAX): the first value met that no
// later one orders strictly before (after); none for a group without values.
template <ColumnType Type>
std::vector<std::optional<uint64_t>> extremes(const ColumnCells& cells, const Grouping& grouping, bool minimum) {
  std::vector<uint64_t> held(grouping.count, 0);
  std::vector<uint8_t> has(grouping.count, 0);
  for (size_t i = 0; i < cells.state.size(); ++i) {
    if (cells.state[i] != 0) continue;
    const uint32_t g = grouping.group_of[i];
    const uint64_t bits = cells.bits[i];
    if (!has[g] || (minimum ? orders_before<Type>(bits, held[g]) : orders_before<Type>(held[g], bits))) {
      held[g] = bits;
      has[g] = 1;
    }
  }
  std::vector<std::optional<uint64_t>> out(grouping.count);
  for (size_t g = 0; g < grouping.count; ++g)
    if (has[g]) out[g] = held[g];
  return out;
}

// The distinct values of a column ordered as MIN and MAX of texts order
// them: a String column's text ids by their texts, or the name hashes of a
// column with text_of by extreme_cmp. Each distinct value is ordered once;
// the rows then compare ranks.
struct Ranking {
  const Scratch<uint8_t>* state;  // by input row, the input cells' (they outlive the ranking)
  Scratch<uint32_t> rank_of_row;  // by input row, where the cell is a value
  std::vector<ColumnValue> by_rank;
};

// None when the thread's work limits stop the numbering of the values.
std::optional<Ranking> rank_values(const Column& input, InputCells& input_cells, const TextOf* text_of) {
  const auto read = input_cells.of(input);
  if (!read) return std::nullopt;
  const ColumnCells& cells = **read;
  const size_t count = input_cells.count();
  RowKeyTable distinct(1, KeyEquality::ByBits);
  Scratch<uint32_t> number_of_row(count);
  if (!distinct.insert_numbers(KeyTag::UInt64, cells.bits.data(), cells.state.data(), count, number_of_row.data()))
    return std::nullopt;
  const std::vector<std::string_view> texts =
      input.type() == ColumnType::String ? input.texts() : std::vector<std::string_view>{};
  struct Entry {
    ColumnValue value;
    std::optional<std::string_view> text;
    uint32_t number;
  };
  std::vector<Entry> entries;
  entries.reserve(distinct.size());
  for (uint32_t k = 0; k < distinct.size(); ++k) {
    const KeyCell cell = distinct.cell(k, 0);
    if (cell.tag == KeyTag::Null) continue;
    if (input.type() == ColumnType::String)
      entries.push_back({ColumnValue(std::string(texts[cell.bits])), std::nullopt, k});
    else
      entries.push_back({ColumnValue(cell.bits), text_of ? (*text_of)(cell.bits) : std::nullopt, k});
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return extreme_cmp(a.value, a.text, b.value, b.text) < 0; });
  std::vector<uint32_t> rank_of_number(distinct.size(), 0);
  Ranking ranking;
  ranking.by_rank.reserve(entries.size());
  for (size_t r = 0; r < entries.size(); ++r) {
    rank_of_number[entries[r].number] = static_cast<uint32_t>(r);
    ranking.by_rank.push_back(std::move(entries[r].value));
  }
  ranking.rank_of_row.resize(count);
  for (size_t i = 0; i < count; ++i) ranking.rank_of_row[i] = rank_of_number[number_of_row[i]];
  ranking.state = &cells.state;
  return ranking;
}

// The rankings made so far in one aggregation, by input column: MIN and MAX
// over one column share one (text_of is a property of the column). Null
// when the work limits stop the ranking.
class Rankings {
 public:
  const Ranking* of(uint64_t column_id, const Column& input, InputCells& cells, const TextOf* text_of) {
    for (const auto& [id, ranking] : made_)
      if (id == column_id) return ranking.get();
    std::optional<Ranking> ranked = rank_values(input, cells, text_of);
    if (!ranked) return nullptr;
    made_.emplace_back(column_id, std::make_unique<Ranking>(std::move(*ranked)));
    return made_.back().second.get();
  }

 private:
  std::vector<std::pair<uint64_t, std::unique_ptr<Ranking>>> made_;
};

std::vector<ColumnValue> ranked_extremes(const Ranking& ranking, const Grouping& grouping, bool minimum) {
  constexpr uint32_t kNothing = 0xFFFFFFFF;
  std::vector<uint32_t> held(grouping.count, kNothing);
  for (size_t i = 0; i < ranking.state->size(); ++i) {
    if ((*ranking.state)[i] != 0) continue;
    const uint32_t r = ranking.rank_of_row[i];
    uint32_t& kept = held[grouping.group_of[i]];
    if (kept == kNothing || (minimum ? r < kept : r > kept)) kept = r;
  }
  std::vector<ColumnValue> values;
  values.reserve(grouping.count);
  for (const uint32_t r : held) values.push_back(r == kNothing ? ColumnValue(Null{}) : ranking.by_rank[r]);
  return values;
}

std::vector<ColumnValue> extreme_values(ColumnType type, const ColumnCells& cells, const Grouping& grouping,
                                        bool minimum) {
  std::vector<std::optional<uint64_t>> held;
  switch (type) {
    case ColumnType::Int64: held = extremes<ColumnType::Int64>(cells, grouping, minimum); break;
    case ColumnType::UInt64: held = extremes<ColumnType::UInt64>(cells, grouping, minimum); break;
    default: held = extremes<ColumnType::Float64>(cells, grouping, minimum); break;
  }
  std::vector<ColumnValue> values;
  values.reserve(held.size());
  for (const auto& bits : held) values.push_back(bits ? number_value(type, *bits) : ColumnValue(Null{}));
  return values;
}

// Whether the aggregate's answer is the same for every order of the rows
// and its kernel reads the input cells by position (no row list): COUNT,
// MIN and MAX, and SUM and AVG of integers (a float sum depends on the
// order of its additions; FIRST and LAST on the order itself).
bool answer_ignores_row_order(const AggregateEntry& entry, const Column* input) {
  if (input == nullptr) return entry.kind == AggregateKind::Count;
  switch (entry.kind) {
    case AggregateKind::Count:
    case AggregateKind::Min:
    case AggregateKind::Max: return true;
    case AggregateKind::Sum:
    case AggregateKind::Avg: return input->type() == ColumnType::Int64 || input->type() == ColumnType::UInt64;
    default: return false;
  }
}

// Feeds every row's input to its group's accumulator: the kinds and inputs
// without a typed kernel (COUNT DISTINCT, FIRST, LAST, SUM and AVG of texts,
// and what has no input column but COUNT).
std::expected<std::vector<ColumnValue>, AggregateError> accumulate(const AggregateEntry& entry, const Column* input,
                                                                   InputCells& input_cells, const Grouping& grouping) {
  const AggregateAccumulator fresh = AggregateAccumulator::create(
      entry.kind, input != nullptr ? std::optional<ColumnType>(input->type()) : std::nullopt,
      entry.text_of ? &entry.text_of : nullptr);
  std::vector<AggregateAccumulator> accumulators(grouping.count, fresh);
  if (input != nullptr && input->type() != ColumnType::String) {
    VV_TRY(read, input_cells.of(*input));
    const ColumnCells& cells = *read;
    const std::optional<ColumnValue> null = ColumnValue(Null{});
    for (size_t i = 0; i < input_cells.count(); ++i) {
      AggregateAccumulator& accumulator = accumulators[grouping.group_of[i]];
      if (cells.state[i] == 1)
        accumulator.update(null);
      else if (cells.state[i] == 0)
        accumulator.update(number_value(input->type(), cells.bits[i]));
    }
  } else if (input != nullptr) {
    gather_cells(*input, input_cells.rows(), [&](size_t i, const CellView* cell) {
      if (cell != nullptr) accumulators[grouping.group_of[i]].update(to_value(*cell));
    });
  } else {
    const std::optional<ColumnValue> one = ColumnValue(int64_t{1});
    for (const uint32_t group : grouping.group_of) accumulators[group].update(one);
  }
  std::vector<ColumnValue> values;
  values.reserve(accumulators.size());
  for (const AggregateAccumulator& accumulator : accumulators) {
    VV_TRY(value, accumulator.finalize());
    values.push_back(std::move(value));
  }
  return values;
}

// Runs one aggregate over every row and returns its value per group.
std::expected<std::vector<ColumnValue>, AggregateError> compute_aggregate(const AggregateEntry& entry,
                                                                          const Column* input, InputCells& cells,
                                                                          const Grouping& grouping,
                                                                          Rankings& rankings) {
  if (input == nullptr) {
    if (entry.kind != AggregateKind::Count) return accumulate(entry, input, cells, grouping);
    // COUNT(*): every row counts.
    std::vector<uint64_t> counts(grouping.count, 0);
    for (const uint32_t group : grouping.group_of) ++counts[group];
    return count_column(counts);
  }
  const ColumnType type = input->type();
  const bool text = type == ColumnType::String;
  const bool by_text = type == ColumnType::UInt64 && entry.text_of;
  switch (entry.kind) {
    case AggregateKind::Count: {
      VV_TRY(read, cells.of(*input));
      return count_values(*read, grouping);
    }
    case AggregateKind::Sum:
    case AggregateKind::Avg: {
      if (text) break;
      const bool average = entry.kind == AggregateKind::Avg;
      VV_TRY(read, cells.of(*input));
      if (type == ColumnType::Float64) return float_sums(*read, grouping, average);
      return integer_sums(type, *read, grouping, average);
    }
    case AggregateKind::Min:
    case AggregateKind::Max: {
      const bool minimum = entry.kind == AggregateKind::Min;
      if (text || by_text) {
        const Ranking* ranking = rankings.of(*entry.input, *input, cells, by_text ? &entry.text_of : nullptr);
        if (!ranking) return std::unexpected(AggregateError::work_stopped());
        return ranked_extremes(*ranking, grouping, minimum);
      }
      VV_TRY(read, cells.of(*input));
      return extreme_values(type, *read, grouping, minimum);
    }
    default: break;
  }
  return accumulate(entry, input, cells, grouping);
}

// An aggregation's groups and values.
struct AggregatedGroups {
  size_t groups = 0;
  // Per result column, grouping columns first, its value per group.
  std::vector<std::vector<ColumnValue>> cells;
};

// The rows of `cells` grouped by `key_columns`, and each aggregate's value
// per group computed from its input column's cells.
std::expected<AggregatedGroups, AggregateError> aggregate_cells(const AggregationConfig& config,
                                                                std::span<const Column* const> key_columns,
                                                                std::span<const Column* const> inputs,
                                                                InputCells& cells) {
  std::optional<Grouping> grouped = group_rows(key_columns, cells);
  if (!grouped) return std::unexpected(AggregateError::work_stopped());
  Grouping& grouping = *grouped;
  std::vector<std::vector<ColumnValue>> values = std::move(grouping.keys);
  Rankings rankings;
  for (size_t i = 0; i < config.aggregates.size(); ++i) {
    if (!work_continues(grouping.count, grouping.count * sizeof(ColumnValue)))
      return std::unexpected(AggregateError::work_stopped());
    VV_TRY(computed, compute_aggregate(config.aggregates[i], inputs[i], cells, grouping, rankings));
    values.push_back(std::move(computed));
  }
  return AggregatedGroups{grouping.count, std::move(values)};
}

// The general road of an aggregation: the input cells copied out (by one
// aligned scan when `any_order` allows and the columns are laid out alike,
// else at the listed rows or every row of the table), grouped, and each
// aggregate computed by its kernel.
template <UnifiedTable2 T>
std::expected<AggregatedGroups, AggregateError> aggregate_copied(const T& table, AggregationConfig& config,
                                                                 std::span<const Column* const> key_columns,
                                                                 std::span<const Column* const> inputs,
                                                                 bool any_order) {
  std::vector<uint64_t> rows;
  InputCells cells(rows);
  bool scanned = false;
  if (any_order) {
    std::vector<const Column*> read;
    const auto add = [&](const Column* column) {
      if (column != nullptr && std::find(read.begin(), read.end(), column) == read.end()) read.push_back(column);
    };
    for (const Column* column : key_columns) add(column);
    for (const Column* column : inputs) add(column);
    const Column* first = unified::first_column(table);
    const bool first_read = std::find(read.begin(), read.end(), first) != read.end();
    if (first != nullptr && !first_read) read.insert(read.begin(), first);
    scanned = first != nullptr && cells.scan(read, first_read ? 0 : 1);
  }
  if (!scanned) {
    rows = config.rows ? std::move(*config.rows) : unified::all_row_ids(table);
    cells = InputCells(rows);
  }
  // The group buffers grow with the input: a row's group, and each
  // aggregate's cells read over the rows.
  if (!work_continues(cells.count(), cells.count() * (sizeof(uint32_t) + inputs.size() * 2 * sizeof(uint64_t))))
    return std::unexpected(AggregateError::work_stopped());
  return aggregate_cells(config, key_columns, inputs, cells);
}

// The values of cells read in place, for a column of `type`.
std::vector<ColumnValue> values_of(const ColumnCells& cells, ColumnType type, size_t count) {
  std::vector<ColumnValue> values;
  values.reserve(count);
  for (size_t i = 0; i < count; ++i)
    values.push_back(cells.state[i] != 0 ? ColumnValue(Null{}) : number_value(type, cells.bits[i]));
  return values;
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

namespace {

// The columns an aggregation reads, found by `column_of` (null: absent),
// checked in the documented order.
struct ReadColumns {
  std::vector<const Column*> keys;
  std::vector<const Column*> inputs;
};

template <class ColumnOf>
std::expected<ReadColumns, AggregateError> read_columns(const AggregationConfig& config, ColumnOf&& column_of) {
  ReadColumns read;
  for (const uint64_t column_id : config.group_by) {
    const Column* column = column_of(column_id);
    if (column == nullptr) return std::unexpected(AggregateError::column_not_found(column_id));
    read.keys.push_back(column);
  }
  for (const AggregateEntry& entry : config.aggregates) {
    const Column* column = nullptr;
    if (entry.input) {
      column = column_of(*entry.input);
      if (column == nullptr) return std::unexpected(AggregateError::column_not_found(*entry.input));
    }
    read.inputs.push_back(column);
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
  return read;
}

// The result table's columns, grouping columns first; result_columns[c]
// is result column c.
std::expected<void, AggregateError> add_result_columns(const AggregationConfig& config, const ReadColumns& read,
                                                       SearchResultWithTable& result,
                                                       std::vector<Column*>& result_columns) {
  auto add = [&](uint64_t output_id, ColumnType type) -> std::expected<void, AggregateError> {
    auto column = std::make_shared<Column>(type);
    Column* raw = column.get();
    if (auto added = result.table.add_column(output_id, std::move(column)); !added)
      return std::unexpected(AggregateError::table_error(std::move(added.error())));
    result.column_ids.push_back(output_id);
    result_columns.push_back(raw);
    return {};
  };
  for (size_t j = 0; j < read.keys.size(); ++j)
    VV_CHECK(add(*config.group_by_output_ids.find(config.group_by[j]), read.keys[j]->type()));
  for (size_t i = 0; i < config.aggregates.size(); ++i)
    VV_CHECK(
        add(*config.aggregate_output_ids.find(i),
            aggregate_column_type(config.aggregates[i].kind,
                                  read.inputs[i] != nullptr ? std::optional(read.inputs[i]->type()) : std::nullopt)));
  return {};
}

double elapsed_since(std::chrono::steady_clock::time_point start) {
  return std::max(0.0, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
}

// Hands the groups' cells to the writer: no row id drawn, no index built.
std::expected<SearchResultWithTable, AggregateError> as_cells(SearchResultWithTable& result,
                                                              std::vector<ColumnCells> cells, size_t group_count,
                                                              std::chrono::steady_clock::time_point start) {
  // Each group's cells as bits and a state, 9 bytes.
  if (!work_continues(group_count, group_count * cells.size() * 9))
    return std::unexpected(AggregateError::work_stopped());
  for (ColumnCells& column : cells) result.cells.push_back(std::make_shared<ColumnCells>(std::move(column)));
  result.count = group_count;
  result.elapsed_ms = elapsed_since(start);
  return std::move(result);
}

// One row per group, drawn as rows inserted one at a time would draw their
// ids, stored column by column. A column refuses either every non-empty
// group's value or none (only MIN, MAX, FIRST and LAST without input
// column refuse, for each Int64(1) they hold), so filling the columns in
// the table's map order reports the column that row-by-row insertion would.
std::expected<SearchResultWithTable, AggregateError> as_table(SearchResultWithTable& result,
                                                              const std::vector<Column*>& result_columns,
                                                              std::vector<std::vector<ColumnValue>>& values,
                                                              size_t group_count,
                                                              std::chrono::steady_clock::time_point start) {
  if (!work_continues(group_count, group_count * (vrow_id::kDrawnIdBytes + values.size() * 64)))
    return std::unexpected(AggregateError::work_stopped());
  std::optional<std::vector<uint64_t>> drawn = draw_virtual_row_ids_in_batches(group_count);
  if (!drawn) return std::unexpected(AggregateError::work_stopped());
  result.row_ids = std::move(*drawn);
  if (group_count > 0) {
    ColumnFiller filler(result.row_ids);
    std::optional<std::string> failure;
    result.table.columns().for_each([&](uint64_t column_id, const std::shared_ptr<Column>& column) {
      if (failure) return;
      const size_t c = static_cast<size_t>(std::find(result_columns.begin(), result_columns.end(), column.get()) -
                                           result_columns.begin());
      if (auto filled = filler.fill(*column, column_id, values[c]); !filled) failure = std::move(filled.error());
    });
    if (failure) return std::unexpected(AggregateError::table_error(std::move(*failure)));
  }
  result.count = group_count;
  result.elapsed_ms = elapsed_since(start);
  return std::move(result);
}

// Values as the writer reads cells: a number's bits, state 1 for Null. A
// column at a time, a stretch of groups between two polls, each column's
// values freed once read; the stop when the work limits stop it.
std::expected<std::vector<ColumnCells>, AggregateError> writer_cells(std::vector<std::vector<ColumnValue>>& columns) {
  std::vector<ColumnCells> out(columns.size());
  for (size_t c = 0; c < columns.size(); ++c) {
    const std::vector<ColumnValue>& values = columns[c];
    ColumnCells& cells = out[c];
    cells.bits.resize(values.size());
    cells.state.resize(values.size());
    if (!for_each_batch(values.size(), kGroupPollRows, [&](size_t from, size_t to) {
          for (size_t g = from; g < to; ++g) {
            cells.state[g] = 0;
            switch (values[g].kind()) {
              case ColumnValue::Kind::Int64:
                cells.bits[g] = std::bit_cast<uint64_t>(std::get<int64_t>(values[g]));
                break;
              case ColumnValue::Kind::UInt64: cells.bits[g] = std::get<uint64_t>(values[g]); break;
              case ColumnValue::Kind::Float64:
                cells.bits[g] = std::bit_cast<uint64_t>(std::get<double>(values[g]));
                break;
              default: cells.bits[g] = 0; cells.state[g] = 1;
            }
          }
        }))
      return std::unexpected(AggregateError::work_stopped());
    std::vector<ColumnValue>().swap(columns[c]);
  }
  return out;
}

}  // namespace

template <UnifiedTable2 T>
std::expected<SearchResultWithTable, AggregateError> unified_aggregate(const T& table, AggregationConfig config) {
  const auto start = std::chrono::steady_clock::now();

  std::vector<std::shared_ptr<Column>> held;  // keeps the columns read below alive
  VV_TRY(read, read_columns(config, [&](uint64_t column_id) -> const Column* {
           auto column = unified::get_column(table, column_id);
           if (!column) return nullptr;
           held.push_back(std::move(*column));
           return held.back().get();
         }));
  const std::vector<const Column*>& key_columns = read.keys;
  const std::vector<const Column*>& inputs = read.inputs;

  // The result columns, grouping columns first. values[c] holds the cells of
  // result column c, one per group.
  SearchResultWithTable result;
  std::vector<Column*> result_columns;
  VV_CHECK(add_result_columns(config, read, result, result_columns));

  // Over the whole table, when every aggregate's answer is the same in any
  // row order, the columns are read side by side, with no row list: the
  // common shapes in place, segment by segment, the others copied out.
  // Without grouping, the in-place read also takes the float sums (each
  // added in row-id order after it). The table's first column, which gives
  // its rows, is read with them, so that a column lacking some of its rows
  // is met as laid out differently.
  bool any_order = !config.rows;
  for (size_t i = 0; i < inputs.size(); ++i)
    any_order = any_order && answer_ignores_row_order(config.aggregates[i], inputs[i]);
  std::optional<std::expected<SegmentAggregation, AggregateError>> in_place;
  if ((any_order && key_columns.size() == 1) || (!config.rows && key_columns.empty()))
    in_place = aggregate_by_segments(key_columns.empty() ? nullptr : key_columns[0], config.aggregates, inputs,
                                     unified::first_column(table));
  else if (config.rows && key_columns.empty())
    in_place = aggregate_listed_rows(config.aggregates, inputs, *config.rows);
  size_t group_count = 0;
  std::vector<std::vector<ColumnValue>> values;
  if (in_place) {
    VV_TRY(done, std::move(*in_place));
    group_count = done.groups;
    if (config.for_writer) return as_cells(result, std::move(done.cells), group_count, start);
    values.reserve(done.cells.size());
    for (size_t c = 0; c < done.cells.size(); ++c)
      values.push_back(values_of(done.cells[c], result_columns[c]->type(), group_count));
  } else {
    VV_TRY(computed, aggregate_copied(table, config, key_columns, inputs, any_order));
    group_count = computed.groups;
    if (config.for_writer) {
      VV_TRY(out, writer_cells(computed.cells));
      return as_cells(result, std::move(out), group_count, start);
    }
    values = std::move(computed.cells);
  }
  return as_table(result, result_columns, values, group_count, start);
}

std::optional<std::expected<SearchResultWithTable, AggregateError>> aggregate_tested_rows(const Table2& table,
                                                                                          AggregationConfig config,
                                                                                          const RowTest& test) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<Column>> held;  // keeps the columns read below alive
  auto found = read_columns(config, [&](uint64_t column_id) -> const Column* {
    auto column = table.get_column(column_id);
    if (!column) return nullptr;
    held.push_back(std::move(*column));
    return held.back().get();
  });
  if (!found) return std::unexpected(std::move(found.error()));
  const ReadColumns& read = *found;
  if (config.rows || read.keys.size() > 1) return std::nullopt;
  // A float group holding both zeros shows the one the general road meets
  // first in row-id order, which a scan in storage order may not.
  if (!read.keys.empty() && read.keys[0]->type() == ColumnType::Float64) return std::nullopt;
  if (!read.keys.empty())
    for (size_t i = 0; i < read.inputs.size(); ++i)
      if (!answer_ignores_row_order(config.aggregates[i], read.inputs[i])) return std::nullopt;

  SearchResultWithTable result;
  std::vector<Column*> result_columns;
  VV_CHECK(add_result_columns(config, read, result, result_columns));
  std::optional<std::expected<SegmentAggregation, AggregateError>> in_place = aggregate_by_segments(
      read.keys.empty() ? nullptr : read.keys[0], config.aggregates, read.inputs, unified::first_column(table), &test);
  if (!in_place) return std::nullopt;
  VV_TRY(done, std::move(*in_place));
  if (config.for_writer) return as_cells(result, std::move(done.cells), done.groups, start);
  std::vector<std::vector<ColumnValue>> values;
  values.reserve(done.cells.size());
  for (size_t c = 0; c < done.cells.size(); ++c)
    values.push_back(values_of(done.cells[c], result_columns[c]->type(), done.groups));
  return as_table(result, result_columns, values, done.groups, start);
}

std::optional<std::expected<SearchResultWithTable, AggregateError>> aggregate_rows_in_place(const RowsInPlace& rows,
                                                                                            AggregationConfig config) {
  const auto start = std::chrono::steady_clock::now();
  // Each column read is one output column of the rows; a stored column
  // that two output columns read at different rows (a table joined to
  // itself) cannot be told apart by the kernels, which key cells by column.
  std::vector<std::pair<const Column*, const ColumnInPlace*>> sources;
  bool ambiguous = false;
  auto found = read_columns(config, [&](uint64_t column_id) -> const Column* {
    const ColumnInPlace* source = rows.columns.find(column_id);
    if (source == nullptr) return nullptr;
    const Column* column = source->column.get();
    for (const auto& [seen, seen_source] : sources)
      if (seen == column && (seen_source->list != source->list || seen_source->cells != source->cells))
        ambiguous = true;
    sources.emplace_back(column, source);
    return column;
  });
  if (!found) return std::unexpected(std::move(found.error()));
  if (ambiguous) return std::nullopt;
  for (const auto& [column, source] : sources)
    if (column->type() == ColumnType::String) return std::nullopt;
  const ReadColumns& read = *found;

  SearchResultWithTable result;
  std::vector<Column*> result_columns;
  VV_CHECK(add_result_columns(config, read, result, result_columns));

  // Every column's cells at the output rows, read once: the cells the
  // producer read already, else the column at its row list.
  const size_t count = rows.count();
  if (!work_continues(count, count * (sizeof(uint32_t) + sources.size() * 9)))
    return std::unexpected(AggregateError::work_stopped());
  InputCells cells(count);
  for (const auto& [column, source] : sources) {
    if (cells.holds(*column)) continue;
    if (source->cells) {
      cells.keep(*column, source->cells);
      continue;
    }
    auto read_cells = std::make_shared<ColumnCells>();
    read_cells->bits.resize(count);
    read_cells->state.resize(count);
    if (!read_bits_at(*column, rows.rows[source->list], read_cells->bits.data(), read_cells->state.data()) ||
        !work_continues(count, 0))
      return std::unexpected(AggregateError::work_stopped());
    cells.keep(*column, std::move(read_cells));
  }
  VV_TRY(aggregated, aggregate_cells(config, read.keys, read.inputs, cells));
  if (config.for_writer) {
    VV_TRY(out, writer_cells(aggregated.cells));
    return as_cells(result, std::move(out), aggregated.groups, start);
  }
  return as_table(result, result_columns, aggregated.cells, aggregated.groups, start);
}

template std::expected<SearchResultWithTable, AggregateError> unified_aggregate(const Table2& table,
                                                                                AggregationConfig config);
template std::expected<SearchResultWithTable, AggregateError> unified_aggregate(const VirtualTable2& table,
                                                                                AggregationConfig config);

ColumnType aggregate_column_type(AggregateKind kind, std::optional<ColumnType> input) {
  switch (kind) {
    case AggregateKind::Count:
    case AggregateKind::CountDistinct: return ColumnType::Int64;
    case AggregateKind::Sum: return input == ColumnType::Float64 ? ColumnType::Float64 : ColumnType::Int64;
    case AggregateKind::Avg: return ColumnType::Float64;
    case AggregateKind::Min:
    case AggregateKind::Max:
    case AggregateKind::First:
    case AggregateKind::Last: return input.value_or(ColumnType::String);
  }
  return ColumnType::String;
}

}  // namespace vv
