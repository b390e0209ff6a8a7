#include "view/operations/unified_join.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "table/storage/column.h"
#include "table/utils/error_propagation.h"
#include "table/utils/radix_sort.h"
#include "table/utils/work_limits.h"
#include "view/operations/join_keys.h"
#include "view/operations/join_top.h"
#include "view/operations/keyed_top.h"
#include "view/operations/residual_evaluation.h"
#include "view/virtual_table/rows_in_place.h"
#include "view/virtual_table/virtual_rowtable.h"

namespace vv {
namespace {

using Cond = UnifiedSearchCondition;
using Kind = UnifiedSearchCondition::Kind;

constexpr uint64_t kSignBit = uint64_t{1} << 63;
constexpr size_t kNoPartner = std::numeric_limits<size_t>::max();

ViewError schema_error(std::string text) { return {ViewError::Kind::SchemaError, std::move(text)}; }
ViewError execution_error(std::string text) { return ViewError::execution_error(std::move(text)); }
// About the new memory one output row costs in a result column (the cells
// read, the column's cells and value index, the sort's scratch), and in the
// result's row ids (the list, its sort, and the trackers' sets).
constexpr uint64_t kColumnBytesPerRow = 64;
constexpr uint64_t kRowIdBytes = 48;
// Output rows whose side rows are listed between two polls.
constexpr size_t kSideRowsStretch = size_t{1} << 18;

// ---- Keys ----

bool kept(const RangeSplitSortAtom* selection, uint64_t row) { return !selection || selection->contains(row); }

// Texts of both key columns ranked together, so that equal texts share a
// key on both sides.
std::pair<SideKeys, SideKeys> text_keys(const Column& left, const RangeSplitSortAtom* left_selection,
                                        const Column& right, const RangeSplitSortAtom* right_selection) {
  std::vector<std::pair<std::string, uint64_t>> cells[2];
  SideKeys sides[2];
  const Column* columns[2] = {&left, &right};
  const RangeSplitSortAtom* selections[2] = {left_selection, right_selection};
  std::vector<std::string> texts;
  for (int s = 0; s < 2; ++s) {
    columns[s]->for_each_cell([&](uint64_t row, const CellView& cell) {
      if (!kept(selections[s], row)) return;
      if (const auto* text = std::get_if<std::string_view>(&cell)) {
        cells[s].emplace_back(std::string(*text), row);
        texts.emplace_back(*text);
      } else {
        sides[s].unmatched.push_back(row);
      }
    });
  }
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  for (int s = 0; s < 2; ++s) {
    for (auto& [text, row] : cells[s]) {
      const auto at = std::lower_bound(texts.begin(), texts.end(), text);
      sides[s].keys.push_back({static_cast<uint64_t>(at - texts.begin()), row});
    }
    std::sort(sides[s].keys.begin(), sides[s].keys.end());
  }
  return {std::move(sides[0]), std::move(sides[1])};
}

// Listings of extract_sorted_values turned into keys, texts ranked across
// both lists. Values of different types never match, so when the lists
// hold more than one type, each (type, key) is replaced by its rank among
// all of them: equal ranks are then values of one type and one key.
std::pair<SideKeys, SideKeys> listed_keys(const SortedKeyList& left, const SortedKeyList& right) {
  std::vector<std::string> texts;
  for (const SortedKeyList* list : {&left, &right})
    for (const auto& [value, row] : *list)
      if (const auto* text = std::get_if<std::string>(&value)) texts.push_back(*text);
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  SideKeys sides[2];
  // The type of each listed key, beside the key.
  std::vector<ColumnValue::Kind> kinds[2];
  std::optional<ColumnValue::Kind> first_kind;
  bool mixed = false;
  const SortedKeyList* lists[2] = {&left, &right};
  for (int s = 0; s < 2; ++s) {
    for (const auto& [value, row] : *lists[s]) {
      switch (value.kind()) {
        case ColumnValue::Kind::Int64:
          sides[s].keys.push_back({static_cast<uint64_t>(std::get<int64_t>(value)) ^ kSignBit, row});
          break;
        case ColumnValue::Kind::UInt64: sides[s].keys.push_back({std::get<uint64_t>(value), row}); break;
        case ColumnValue::Kind::Float64:
          if (std::isnan(std::get<double>(value))) {
            sides[s].unmatched.push_back(row);
            continue;
          }
          sides[s].keys.push_back({float_key(std::get<double>(value)), row});
          break;
        case ColumnValue::Kind::String: {
          const auto at = std::lower_bound(texts.begin(), texts.end(), std::get<std::string>(value));
          sides[s].keys.push_back({static_cast<uint64_t>(at - texts.begin()), row});
          break;
        }
        case ColumnValue::Kind::Null: sides[s].unmatched.push_back(row); continue;
      }
      if (!first_kind) first_kind = value.kind();
      mixed = mixed || value.kind() != *first_kind;
      kinds[s].push_back(value.kind());
    }
  }
  if (mixed) {
    std::vector<std::pair<ColumnValue::Kind, uint64_t>> typed;
    for (int s = 0; s < 2; ++s)
      for (size_t i = 0; i < sides[s].keys.size(); ++i) typed.emplace_back(kinds[s][i], sides[s].keys[i].key);
    std::sort(typed.begin(), typed.end());
    typed.erase(std::unique(typed.begin(), typed.end()), typed.end());
    for (int s = 0; s < 2; ++s)
      for (size_t i = 0; i < sides[s].keys.size(); ++i)
        sides[s].keys[i].key = static_cast<uint64_t>(
            std::lower_bound(typed.begin(), typed.end(), std::make_pair(kinds[s][i], sides[s].keys[i].key)) -
            typed.begin());
  }
  for (SideKeys& side : sides) std::sort(side.keys.begin(), side.keys.end());
  return {std::move(sides[0]), std::move(sides[1])};
}

// ---- Residual evaluation ----

std::optional<ViewError> too_deep(const Cond& condition) {
  if (condition_depth(condition) > kMaxConditionDepth)
    return ViewError{ViewError::Kind::InvalidOperation, "Condition nested too deeply"};
  return std::nullopt;
}

// The column ids a condition names by Id, each once.
void referenced_ids(const Cond& condition, std::vector<uint64_t>& ids) {
  std::vector<const Cond*> pending{&condition};
  while (!pending.empty()) {
    const Cond* node = pending.back();
    pending.pop_back();
    switch (node->kind) {
      case Kind::All: break;
      case Kind::And:
      case Kind::Or:
        for (const Cond& child : node->children) pending.push_back(&child);
        break;
      case Kind::Not: pending.push_back(node->child.get()); break;
      default:
        if (node->column.kind == ColumnRef::Kind::Id &&
            std::find(ids.begin(), ids.end(), node->column.column_id) == ids.end())
          ids.push_back(node->column.column_id);
    }
  }
}

// ---- The merge ----

// Where the residual reads a column id: the side (0 left, 1 right) and the
// column.
struct SourceColumn {
  int side;
  const Column* column;
};

// One output row: the left row and the position of its right partner in
// the right key list (kNoPartner for a null-extended row).
struct Pair {
  uint64_t left_row;
  size_t right;
};

struct MergeInput {
  const SideKeys* left;
  const SideKeys* right;
  bool left_outer;
  const Cond* residual;  // null: none
  // Each column id the residual names, with the column it reads.
  std::vector<std::pair<uint64_t, SourceColumn>> residual_columns;
};

// Makes the pairs of one left row with its right run (positions [r, end)
// in the right key list, empty when the row has no equal key), testing the
// residual, and the null-extended pair under LEFT OUTER when none is kept.
// The pairs grow with the output, not the input: each row's are counted
// against the work limits, and so is the copy the list makes when it grows.
class PairMaker {
 public:
  PairMaker(const MergeInput& in, std::vector<Pair>& pairs) : in_(in), pairs_(pairs) {
    const size_t slots = in.residual ? in.residual_columns.size() : 0;
    right_values_.resize(slots);
    left_values_.resize(slots);
    // The residual's right values are read once per right entry, its left
    // values once per left row that has partners.
    for (size_t s = 0; s < slots; ++s) {
      const SourceColumn& source = in.residual_columns[s].second;
      if (source.side != 1) continue;
      right_values_[s].reserve(in.right->keys.size());
      for (const KeyPair& entry : in.right->keys) right_values_[s].push_back(source.column->get(entry.item));
    }
  }

  // False once the work limits stop the join: the caller adds no more.
  // One comparison per row in the callers' loops; the rest is out of line,
  // and the pairs are made by one function, in which the list's additions
  // inline.
  bool add(uint64_t row, size_t r, size_t end) {
    // The row makes end - r pairs, or one without partner.
    if (pairs_.size() + (end - r) + 1 > next_check_) [[unlikely]]
      if (!make_room(end - r + 1)) return false;
    add_pairs(row, r, end);
    return true;
  }

 private:
  // Polls the limits once poll_every_ pairs were made since the last poll,
  // and grows the list when `most` more pairs might not fit.
  [[gnu::noinline]] bool make_room(size_t most) {
    const size_t size = pairs_.size();
    if (size - polled_pairs_ >= poll_every_) {
      if (!work_continues(size - polled_pairs_)) return false;
      polled_pairs_ = size;
    }
    if (size + most > pairs_.capacity() && !grow(most)) return false;
    next_check_ = std::min(pairs_.capacity(), polled_pairs_ + poll_every_);
    return true;
  }

  // Doubles the list's room (at least `more` pairs beyond its size), the
  // copy counted as memory about to be filled and made a block at a time
  // between polls, so that a stop is noticed during a large copy too.
  bool grow(size_t more) {
    const size_t size = pairs_.size();
    if (!work_continues(0, size * sizeof(Pair))) return false;
    std::vector<Pair> larger;
    larger.reserve(std::max(size + more, 2 * pairs_.capacity()));
    constexpr size_t kCopyBlock = size_t{1} << 20;
    const bool copied = for_each_batch(size, kCopyBlock, [&](size_t begin, size_t end) {
      larger.insert(larger.end(), pairs_.begin() + begin, pairs_.begin() + end);
    });
    if (!copied) return false;
    pairs_.swap(larger);
    return true;
  }

  [[gnu::noinline]] void add_pairs(uint64_t row, size_t r, size_t end) {
    if (r == end) {
      if (in_.left_outer) pairs_.push_back({row, kNoPartner});
      return;
    }
    if (!in_.residual) {
      for (size_t p = r; p < end; ++p) pairs_.push_back({row, p});
      return;
    }
    for (size_t s = 0; s < left_values_.size(); ++s)
      if (in_.residual_columns[s].second.side == 0) left_values_[s] = in_.residual_columns[s].second.column->get(row);
    bool matched = false;
    for (size_t p = r; p < end; ++p) {
      current_right_ = p;
      if (!evaluate_residual(*in_.residual, [this](uint64_t id) { return value_of(id); })) continue;
      pairs_.push_back({row, p});
      matched = true;
    }
    if (!matched && in_.left_outer) pairs_.push_back({row, kNoPartner});
  }

  const ColumnValue* value_of(uint64_t id) const {
    for (size_t s = 0; s < left_values_.size(); ++s) {
      if (in_.residual_columns[s].first != id) continue;
      const std::optional<ColumnValue>& value =
          in_.residual_columns[s].second.side == 0 ? left_values_[s] : right_values_[s][current_right_];
      return value ? &*value : nullptr;
    }
    return nullptr;
  }

  const size_t poll_every_ = poll_rhythm(kItemsPerPoll);
  const MergeInput& in_;
  std::vector<Pair>& pairs_;
  size_t polled_pairs_ = 0;  // the list's size at the last poll
  size_t next_check_ = 0;    // the size from which add calls make_room
  std::vector<std::vector<std::optional<ColumnValue>>> right_values_;
  std::vector<std::optional<ColumnValue>> left_values_;
  size_t current_right_ = 0;
};

// The pairs of both key lists merged in one forward pass.
std::expected<std::vector<Pair>, ViewError> merge(const MergeInput& in) {
  const std::vector<KeyPair>& left = in.left->keys;
  const std::vector<KeyPair>& right = in.right->keys;
  std::vector<Pair> pairs;
  PairMaker maker(in, pairs);
  for (uint64_t row : in.left->unmatched)
    if (!maker.add(row, 0, 0)) return std::unexpected(ViewError::work_stopped());
  size_t r = 0;
  for (size_t l = 0; l < left.size();) {
    const uint64_t key = left[l].key;
    while (r < right.size() && right[r].key < key) ++r;
    size_t run_end = r;
    while (run_end < right.size() && right[run_end].key == key) ++run_end;
    for (; l < left.size() && left[l].key == key; ++l)
      if (!maker.add(left[l].item, r, run_end)) return std::unexpected(ViewError::work_stopped());
    r = run_end;
  }
  return pairs;
}

// The pairs of each left row in ascending row order, its key looked up in a
// table of the right key list's runs: no left key listing and no sort of
// the pairs. `in.left` is not read; the left key column is.
std::expected<std::vector<Pair>, ViewError> probe(const MergeInput& in, const Column& left_key,
                                                  const RangeSplitSortAtom* selection) {
  const RunTable runs(in.right->keys);
  std::vector<Pair> pairs;
  PairMaker maker(in, pairs);
  const ColumnType type = left_key.type();
  // False once the join is stopped.
  const auto add = [&](uint64_t row, uint64_t bits, bool is_null) {
    const std::optional<uint64_t> key = is_null ? std::nullopt : numeric_key(type, bits);
    const auto [first, end] = key ? runs.find(*key) : std::pair<size_t, size_t>{0, 0};
    return maker.add(row, first, end);
  };
  bool going = true;
  if (!selection) {
    left_key.for_each_bits([&](uint64_t row, uint64_t bits, bool is_null) { return going = add(row, bits, is_null); });
  } else {
    const std::vector<uint64_t> rows = selection->to_vec();
    std::vector<uint64_t> bits(rows.size());
    std::vector<uint8_t> state(rows.size());
    if (!left_key.read_bits(rows, bits.data(), state.data())) return std::unexpected(ViewError::work_stopped());
    for (size_t i = 0; i < rows.size() && going; ++i)
      if (state[i] != 2) going = add(rows[i], bits[i], state[i] == 1);
  }
  if (!going) return std::unexpected(ViewError::work_stopped());
  return pairs;
}

// ---- Output ----

// One output column: where its cells come from (null: every cell Null), the
// side it belongs to, and its type.
struct OutputColumn {
  uint64_t result_id;
  int side;
  const Column* source;
  ColumnType type;
};

// The cells of a source column at the rows, in the given order, as values;
// kNoRow, a missing row or column gives Null; the stop when the work limits
// stop the read.
std::expected<std::vector<ColumnValue>, ViewError> read_values(const Column* source, std::span<const uint64_t> rows) {
  std::vector<ColumnValue> values(rows.size(), ColumnValue(Null{}));
  if (!source) return values;
  if (source->type() == ColumnType::String) {
    for (size_t i = 0; i < rows.size(); ++i)
      if (rows[i] != kNoRow)
        if (auto cell = source->get(rows[i])) values[i] = std::move(*cell);
    return values;
  }
  std::vector<uint64_t> bits(rows.size());
  std::vector<uint8_t> state(rows.size());
  if (!read_bits_at(*source, rows, bits.data(), state.data())) return std::unexpected(ViewError::work_stopped());
  for (size_t i = 0; i < rows.size(); ++i)
    if (state[i] == 0) values[i] = number_value(source->type(), bits[i]);
  return values;
}

// A new column of the output's type holding, under ids[i] (ascending), the
// source's cell at rows[i], or Null where rows[i] is kNoRow or the source
// lacks the row.
std::expected<std::shared_ptr<Column>, ViewError> build_column(const OutputColumn& output,
                                                               std::span<const uint64_t> rows,
                                                               std::span<const uint64_t> ids) {
  auto column = std::make_shared<Column>(output.type);
  if (ids.empty()) return column;
  const auto refused = [](const ColumnError& error) {
    return std::unexpected(execution_error("Failed to insert row: " + error.variant_form()));
  };
  if (output.type == ColumnType::String || !output.source) {
    VV_TRY(values, read_values(output.source, rows));
    std::vector<RowCell> cells;
    cells.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) cells.emplace_back(ids[i], std::move(values[i]));
    if (auto inserted = column->insert_many(cells, false, poll_work); !inserted) {
      if (stopped_work()) return std::unexpected(ViewError::work_stopped());
      return refused(inserted.error());
    }
    return column;
  }
  std::vector<uint64_t> bits(rows.size());
  std::vector<uint8_t> state(rows.size());
  if (!read_bits_at(*output.source, rows, bits.data(), state.data())) return std::unexpected(ViewError::work_stopped());
  std::vector<uint64_t> nulls;
  for (size_t i = 0; i < ids.size(); ++i)
    if (state[i] != 0) nulls.push_back(ids[i]);
  if (auto inserted = column->insert_many_numbers(ids, bits, nulls); !inserted) {
    if (stopped_work()) return std::unexpected(ViewError::work_stopped());
    return refused(inserted.error());
  }
  return column;
}

struct BuildInput {
  const VirtualTable2* tables[2];
  const SideKeys* right_keys;
  const JoinColumns* columns;
  std::vector<JoinOrderKey> order_by;
  std::optional<uint64_t> limit;
  bool ordered;          // ORDER BY or a limit: through the row buffer
  bool missing_is_null;  // a mapped source column the input lacks reads as Null
};

// The output columns of the maps, in order.
std::expected<std::vector<OutputColumn>, ViewError> output_columns(const BuildInput& in) {
  std::vector<OutputColumn> outputs;
  for (int side = 0; side < 2; ++side) {
    const auto& map = side == 0 ? in.columns->left_map : in.columns->right_map;
    for (const auto& [source_id, result_id] : map) {
      auto column = in.tables[side]->get_column(source_id);
      if (!column) {
        if (!in.missing_is_null)
          return std::unexpected(
              execution_error((side == 0 ? "Failed to get left column " : "Failed to get right column ") +
                              std::to_string(source_id) + ": " + column.error()));
        outputs.push_back({result_id, side, nullptr, ColumnType::String});
        continue;
      }
      outputs.push_back({result_id, side, column->get(), (*column)->type()});
    }
  }
  return outputs;
}

// The rows of one side for the pairs at the given positions (kNoRow for a
// pair without one).
void side_rows(const std::vector<Pair>& pairs, std::span<const size_t> order, int side, const SideKeys& right,
               std::span<uint64_t> rows) {
  for (size_t i = 0; i < order.size(); ++i) {
    const Pair& pair = pairs[order[i]];
    if (side == 0)
      rows[i] = pair.left_row;
    else
      rows[i] = pair.right != kNoPartner ? right.keys[pair.right].item : kNoRow;
  }
}
void side_rows(const std::vector<Pair>& pairs, std::span<const size_t> order, int side, const SideKeys& right,
               std::vector<uint64_t>& rows) {
  rows.resize(order.size());
  side_rows(pairs, order, side, right, std::span(rows));
}

// The column an ORDER BY key reads: the side holding it (the left first),
// else the first output column (a key of neither side sorts by it).
std::pair<int, const Column*> order_source(const BuildInput& in, uint64_t column_id) {
  for (int side = 0; side < 2; ++side)
    if (auto column = in.tables[side]->get_column(column_id)) return {side, column->get()};
  for (int side = 0; side < 2; ++side) {
    const auto& map = side == 0 ? in.columns->left_map : in.columns->right_map;
    if (map.empty()) continue;
    auto column = in.tables[side]->get_column(map.front().first);
    return {side, column ? column->get() : nullptr};
  }
  return {0, nullptr};
}

// The row buffer's choice of the pairs, in its order, when every ORDER BY
// key reads a numeric column (texts held as hashes among them): the keys'
// cells read a block of pairs at a time and coded, and the best kept by a
// bounded heap (keyed_top.h); none when a key reads a String column or no
// column. Stops with the work limits.
std::optional<std::expected<std::vector<size_t>, ViewError>> numeric_top(const std::vector<Pair>& pairs,
                                                                         const BuildInput& in) {
  constexpr size_t kBlock = 4096;
  struct Key {
    int side;
    const Column* column;
    const FlatHashMap64<uint64_t>* text_rank;
  };
  std::vector<Key> keys;
  std::vector<bool> descending;
  for (const JoinOrderKey& key : in.order_by) {
    const auto [side, source] = order_source(in, key.column_id);
    if (!source || source->type() == ColumnType::String) return std::nullopt;
    keys.push_back({side, source, key.text_rank});
    descending.push_back(!key.ascending);
  }
  const size_t n = pairs.size();
  const size_t kept = static_cast<size_t>(std::min<uint64_t>(in.limit.value_or(n), n));
  if (kept >= std::numeric_limits<uint32_t>::max()) return std::nullopt;
  const size_t width = keys.size();
  if (!work_continues(0, kept * (width * sizeof(KeyCode) + 2 * sizeof(uint64_t)) +
                             kBlock * width * (sizeof(KeyCode) + 2 * sizeof(uint64_t))))
    return std::unexpected(ViewError::work_stopped());
  KeyedTop top(std::move(descending), kept);
  std::vector<size_t> positions(kBlock);
  std::vector<uint64_t> rows, bits(kBlock);
  std::vector<uint8_t> state(kBlock);
  std::vector<KeyCode> codes(kBlock * width);
  for (size_t from = 0; from < n && kept > 0; from += kBlock) {
    const size_t count = std::min(kBlock, n - from);
    for (size_t i = 0; i < count; ++i) positions[i] = from + i;
    for (size_t k = 0; k < width; ++k) {
      side_rows(pairs, std::span(positions).first(count), keys[k].side, *in.right_keys, rows);
      if (!read_bits_at(*keys[k].column, rows, bits.data(), state.data()))
        return std::unexpected(ViewError::work_stopped());
      const ColumnType type = keys[k].column->type();
      for (size_t i = 0; i < count; ++i)
        codes[i * width + k] = ranked_key_code(type, bits[i], state[i], keys[k].text_rank);
    }
    for (size_t i = 0; i < count; ++i) top.offer(from + i, codes.data() + i * width);
    if (!work_continues(count)) return std::unexpected(ViewError::work_stopped());
  }
  const std::optional<std::vector<KeyedTop::Kept>> best = top.take();
  if (!best) return std::unexpected(ViewError::work_stopped());
  std::vector<size_t> order;
  order.reserve(best->size());
  for (const KeyedTop::Kept& pair : *best) order.push_back(static_cast<size_t>(pair.index));
  return order;
}

// The positions of the pairs to output, in output order: every pair (sorted
// by left row first, so that the left columns are read forward), or the row
// buffer's choice in its order. Stops with the work limits.
std::expected<std::vector<size_t>, ViewError> output_order(std::vector<Pair>& pairs, const BuildInput& in) {
  const size_t n = pairs.size();
  if (in.ordered)
    if (std::optional<std::expected<std::vector<size_t>, ViewError>> top = numeric_top(pairs, in)) return *top;
  if (!in.ordered) {
    const auto by_left_row = [](const Pair& x, const Pair& y) { return x.left_row < y.left_row; };
    const bool sorted = std::is_sorted(pairs.begin(), pairs.end(), by_left_row);
    if (!work_continues(n, n * (sizeof(size_t) + (sorted ? 0 : sizeof(Pair)))))
      return std::unexpected(ViewError::work_stopped());
    if (!sorted && !radix_sort_by(pairs, [](const Pair& pair) { return pair.left_row; }, poll_work))
      return std::unexpected(ViewError::work_stopped());
    std::vector<size_t> order(n);
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    return order;
  }
  if (!work_continues(n, n * (sizeof(size_t) + sizeof(uint64_t) + in.order_by.size() * sizeof(ColumnValue))))
    return std::unexpected(ViewError::work_stopped());
  std::vector<size_t> all(n);
  for (size_t i = 0; i < all.size(); ++i) all[i] = i;
  std::vector<std::vector<ColumnValue>> sort_values;
  std::vector<SortKey> keys;
  std::vector<uint64_t> rows;
  for (const JoinOrderKey& key : in.order_by) {
    const auto [side, source] = order_source(in, key.column_id);
    side_rows(pairs, all, side, *in.right_keys, rows);
    VV_TRY(values, read_values(source, rows));
    if (key.text_rank)
      for (ColumnValue& value : values)
        if (const auto* hash = std::get_if<uint64_t>(&value))
          if (const uint64_t* rank = key.text_rank->find(*hash)) value = ColumnValue(*rank);
    sort_values.push_back(std::move(values));
    keys.push_back({static_cast<int32_t>(keys.size()), !key.ascending});
  }
  VirtualRowTable buffer(std::move(keys), in.limit.value_or(std::numeric_limits<uint64_t>::max()));
  std::vector<ColumnValue> offered(sort_values.size());
  PollEvery poll;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (!poll.step()) return std::unexpected(ViewError::work_stopped());
    for (size_t k = 0; k < sort_values.size(); ++k) offered[k] = sort_values[k][i];
    // A row the full buffer refuses is never built.
    buffer.try_insert_new_row_lazily(offered, [i] {
      VirtualRow row;
      row.set(0, ColumnValue(static_cast<uint64_t>(i)));
      return row;
    });
  }
  std::vector<size_t> order;
  order.reserve(buffer.size());
  for (const VirtualRow& row : buffer) order.push_back(static_cast<size_t>(std::get<uint64_t>(*row.get(0))));
  return order;
}

// The result table of `count` output rows; rows_of(side, rows) gives the
// side's row of each output row, in output order (kNoRow for none), false
// when the work limits stopped it.
template <class RowsOf>
std::expected<SearchResultWithTable, ViewError> build_table(const std::vector<OutputColumn>& outputs, size_t count,
                                                            const BuildInput& in, const RowsOf& rows_of) {
  SearchResultWithTable result;
  for (const OutputColumn& output : outputs) result.column_ids.push_back(output.result_id);
  // A table without columns has no rows.
  std::vector<uint64_t> ids;
  if (!outputs.empty()) {
    if (!work_continues(count, count * kRowIdBytes)) return std::unexpected(ViewError::work_stopped());
    auto drawn = result.table.draw_row_ids(count);
    if (!drawn) return std::unexpected(ViewError::work_stopped());
    ids = std::move(*drawn);
    if (!radix_sort_by(ids, [](uint64_t id) { return id; }, poll_work))
      return std::unexpected(ViewError::work_stopped());
  }
  std::vector<uint64_t> rows;
  for (const OutputColumn& output : outputs) {
    if (!work_continues(ids.size(), ids.size() * kColumnBytesPerRow)) return std::unexpected(ViewError::work_stopped());
    if (!rows_of(output.side, rows)) return std::unexpected(ViewError::work_stopped());
    VV_TRY(column, build_column(output, rows, ids));
    if (auto added = result.table.add_column(output.result_id, std::move(column)); !added)
      return std::unexpected(
          execution_error("Failed to add column " + std::to_string(output.result_id) + ": " + added.error()));
  }
  if (in.ordered) {
    result.table.column_order = result.column_ids;
    result.table.row_order = ids;
  }
  result.count = ids.size();
  result.row_ids.resize(result.count);
  for (uint64_t i = 0; i < result.count; ++i) result.row_ids[i] = i;
  return result;
}

std::expected<SearchResultWithTable, ViewError> build_result(std::vector<Pair> pairs, const BuildInput& in) {
  VV_TRY(outputs, output_columns(in));
  VV_TRY(order, output_order(pairs, in));
  return build_table(outputs, order.size(), in, [&](int side, std::vector<uint64_t>& rows) {
    rows.resize(order.size());
    return for_each_batch(order.size(), kSideRowsStretch, [&](size_t begin, size_t end) {
      side_rows(pairs, std::span(order).subspan(begin, end - begin), side, *in.right_keys,
                std::span(rows).subspan(begin, end - begin));
    });
  });
}

// An optional "+" and ASCII digits whose value fits 64 bits.
std::optional<uint64_t> decimal_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

uint64_t mapped_id(uint64_t id, const JoinColumns& columns) {
  for (const auto& [source, result] : columns.left_map)
    if (source == id) return result;
  for (const auto& [source, result] : columns.right_map)
    if (source == id) return result;
  return id;
}

// The merged pairs, once both sides' keys are listed.
std::expected<std::vector<Pair>, ViewError> merged_pairs(
    const SideKeys& left_keys, const SideKeys& right_keys, uint8_t join_type, const Cond* residual,
    std::vector<std::pair<uint64_t, SourceColumn>> residual_columns) {
  if (residual)
    if (auto refused = too_deep(*residual)) return std::unexpected(std::move(*refused));
  return merge({&left_keys, &right_keys, join_type != kInnerJoin, residual, std::move(residual_columns)});
}

// The merge and the output table, once both sides' keys are listed.
std::expected<SearchResultWithTable, ViewError> run_join(
    const VirtualTable2& left, const VirtualTable2& right, const SideKeys& left_keys, const SideKeys& right_keys,
    const JoinColumns& columns, uint8_t join_type, const Cond* residual,
    std::vector<std::pair<uint64_t, SourceColumn>> residual_columns, std::optional<std::vector<JoinOrderKey>> order_by,
    std::optional<uint64_t> limit, bool missing_is_null_when_ordered) {
  VV_TRY(pairs, merged_pairs(left_keys, right_keys, join_type, residual, std::move(residual_columns)));
  BuildInput build{{&left, &right}, &right_keys, &columns, {}, limit, order_by.has_value() || limit.has_value(), false};
  if (order_by) build.order_by = std::move(*order_by);
  build.missing_is_null = build.ordered && missing_is_null_when_ordered;
  return build_result(std::move(pairs), build);
}

// The columns a residual over input column ids reads, the left input's first.
std::vector<std::pair<uint64_t, SourceColumn>> input_residual_columns(const JoinInput& left, const JoinInput& right,
                                                                      const Cond* residual) {
  std::vector<std::pair<uint64_t, SourceColumn>> columns;
  if (!residual) return columns;
  std::vector<uint64_t> ids;
  referenced_ids(*residual, ids);
  for (uint64_t id : ids) {
    if (auto column = left.table->get_column(id))
      columns.push_back({id, {0, column->get()}});
    else if (auto other = right.table->get_column(id))
      columns.push_back({id, {1, other->get()}});
  }
  return columns;
}

// The pairs of two inputs and the right key list their positions index:
// numeric keys by a probe of each left row where the run table pays, else
// (and for texts, ranked across both sides first) by a merge of both
// listings.
struct Joined {
  std::vector<Pair> pairs;
  SideKeys right;
};

std::expected<Joined, ViewError> join_inputs(const JoinInput& left, const JoinInput& right, const JoinSpec& spec) {
  auto left_key = left.table->get_column(left.key_column);
  if (!left_key)
    return std::unexpected(
        schema_error("Column " + std::to_string(left.key_column) + " not found: " + left_key.error()));
  auto right_key = right.table->get_column(right.key_column);
  if (!right_key)
    return std::unexpected(
        schema_error("Column " + std::to_string(right.key_column) + " not found: " + right_key.error()));
  if (spec.residual)
    if (auto refused = too_deep(*spec.residual)) return std::unexpected(std::move(*refused));
  Joined joined;
  SideKeys left_keys;
  MergeInput in{&left_keys, &joined.right, spec.join_type != kInnerJoin, spec.residual,
                input_residual_columns(left, right, spec.residual)};
  if ((*left_key)->type() == ColumnType::String || (*right_key)->type() == ColumnType::String) {
    std::tie(left_keys, joined.right) = text_keys(**left_key, left.selection, **right_key, right.selection);
    VV_ASSIGN(joined.pairs, merge(in));
  } else if ((*left_key)->type() != (*right_key)->type()) {
    // Numbers of two types never match: every left row is without partner.
    VV_ASSIGN(left_keys, numeric_keys(**left_key, left.selection));
    for (const KeyPair& key : left_keys.keys) left_keys.unmatched.push_back(key.item);
    left_keys.keys.clear();
    VV_ASSIGN(joined.pairs, merge(in));
  } else {
    VV_ASSIGN(joined.right, numeric_keys(**right_key, right.selection));
    if (RunTable::pays(joined.right.keys)) {
      VV_ASSIGN(joined.pairs, probe(in, **left_key, left.selection));
    } else {
      VV_ASSIGN(left_keys, numeric_keys(**left_key, left.selection));
      VV_ASSIGN(joined.pairs, merge(in));
    }
  }
  return joined;
}

}  // namespace

std::expected<SortedKeyList, ViewError> extract_sorted_values(const VirtualTable2& table, uint64_t column_id) {
  auto column = table.get_column(column_id);
  if (!column)
    return std::unexpected(schema_error("Column " + std::to_string(column_id) + " not found: " + column.error()));
  SortedKeyList list;
  for (auto& [value, rows] : (*column)->iter_by_value())
    for (uint64_t row : rows) list.emplace_back(value, row);
  return list;
}

ColumnRef map_column_ref(const ColumnRef& column, const JoinColumns& columns) {
  switch (column.kind) {
    case ColumnRef::Kind::Id: return ColumnRef::id(mapped_id(column.column_id, columns));
    case ColumnRef::Kind::Name:
      if (auto number = decimal_number(column.column)) return ColumnRef::id(mapped_id(*number, columns));
      return column;
    case ColumnRef::Kind::Qualified:
      if (auto number = decimal_number(column.column))
        return ColumnRef::qualified(column.table, std::to_string(mapped_id(*number, columns)));
      return column;
  }
  return column;
}

UnifiedSearchCondition map_condition_columns(const UnifiedSearchCondition& condition, const JoinColumns& columns) {
  Cond mapped = condition;
  std::vector<Cond*> pending{&mapped};
  while (!pending.empty()) {
    Cond* node = pending.back();
    pending.pop_back();
    switch (node->kind) {
      case Kind::All: break;
      case Kind::And:
      case Kind::Or:
        for (Cond& child : node->children) pending.push_back(&child);
        break;
      case Kind::Not: pending.push_back(node->child.get()); break;
      default: node->column = map_column_ref(node->column, columns);
    }
  }
  return mapped;
}

std::expected<bool, ViewError> evaluate_condition_on_row(const VirtualRow& row,
                                                         const UnifiedSearchCondition& condition) {
  if (auto refused = too_deep(condition)) return std::unexpected(std::move(*refused));
  return evaluate_residual(condition, [&row](uint64_t id) { return row.get(id); });
}

std::expected<SearchResultWithTable, ViewError> merge_join_with_condition_direct(
    const VirtualTable2& left, const VirtualTable2& right, SortedKeyList left_keys, SortedKeyList right_keys,
    const JoinColumns& columns, uint8_t join_type, const UnifiedSearchCondition* residual,
    std::optional<std::vector<OrderByPair>> order_by, std::optional<uint64_t> limit) {
  auto [left_side, right_side] = listed_keys(left_keys, right_keys);
  // From here on the residual names result columns.
  std::optional<Cond> mapped;
  std::vector<std::pair<uint64_t, SourceColumn>> residual_columns;
  if (residual) {
    mapped = map_condition_columns(*residual, columns);
    std::vector<uint64_t> ids;
    referenced_ids(*mapped, ids);
    for (uint64_t id : ids)
      for (int side = 0; side < 2; ++side)
        for (const auto& [source, result] : side == 0 ? columns.left_map : columns.right_map)
          if (result == id)
            if (auto column = (side == 0 ? left : right).get_column(source))
              residual_columns.push_back({id, {side, column->get()}});
  }
  std::optional<std::vector<JoinOrderKey>> keys;
  if (order_by) {
    keys.emplace();
    for (const OrderByPair& pair : *order_by) keys->push_back({pair.column_id, pair.ascending, nullptr});
  }
  return run_join(left, right, left_side, right_side, columns, join_type, mapped ? &*mapped : nullptr,
                  std::move(residual_columns), std::move(keys), limit, true);
}

std::expected<SearchResultWithTable, ViewError> join_tables(const JoinInput& left, const JoinInput& right,
                                                            const JoinSpec& spec) {
  if (std::optional<std::expected<JoinedRows, ViewError>> top = join_top_rows(left, right, spec)) {
    if (!*top) return std::unexpected(std::move(top->error()));
    BuildInput build{{left.table, right.table}, nullptr, &spec.columns, {}, spec.limit, true, false};
    VV_TRY(outputs, output_columns(build));
    const JoinedRows& rows = **top;
    return build_table(outputs, rows.left.size(), build, [&rows](int side, std::vector<uint64_t>& out) {
      out = side == 0 ? rows.left : rows.right;
      return true;
    });
  }
  VV_TRY(joined, join_inputs(left, right, spec));
  BuildInput build{{left.table, right.table},   &joined.right, &spec.columns, {}, spec.limit,
                   spec.order_by || spec.limit, false};
  if (spec.order_by) build.order_by = *spec.order_by;
  return build_result(std::move(joined.pairs), build);
}

std::expected<JoinedRows, ViewError> join_rows(const JoinInput& left, const JoinInput& right, const JoinSpec& spec) {
  if (std::optional<std::expected<JoinedRows, ViewError>> top = join_top_rows(left, right, spec))
    return std::move(*top);
  VV_TRY(joined, join_inputs(left, right, spec));
  BuildInput build{{left.table, right.table},   &joined.right, &spec.columns, {}, spec.limit,
                   spec.order_by || spec.limit, false};
  if (spec.order_by) build.order_by = *spec.order_by;
  VV_TRY(order, output_order(joined.pairs, build));
  if (!work_continues(order.size(), order.size() * 2 * sizeof(uint64_t)))
    return std::unexpected(ViewError::work_stopped());
  JoinedRows rows;
  side_rows(joined.pairs, order, 0, joined.right, rows.left);
  side_rows(joined.pairs, order, 1, joined.right, rows.right);
  return rows;
}

}  // namespace vv
