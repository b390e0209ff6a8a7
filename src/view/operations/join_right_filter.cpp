#include "view/operations/join_right_filter.h"

#include <algorithm>
#include <compare>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "table/storage/column.h"
#include "table/utils/work_limits.h"
#include "view/operations/condition_walk.h"
#include "view/operations/residual_evaluation.h"

namespace vv {
namespace {

using Cond = UnifiedSearchCondition;

// Rows tested per block: their cells are read together, and the work limits
// are polled between blocks.
constexpr size_t kBlock = 4096;

// The operands of the residual's top And, nested Ands flattened; the
// residual itself when it is no And.
std::vector<const Cond*> conjuncts(const Cond& residual) {
  std::vector<const Cond*> out;
  std::vector<const Cond*> pending{&residual};
  while (!pending.empty()) {
    const Cond* node = pending.back();
    pending.pop_back();
    if (node->kind != Cond::Kind::And) {
      out.push_back(node);
      continue;
    }
    for (auto child = node->children.rbegin(); child != node->children.rend(); ++child) pending.push_back(&*child);
  }
  return out;
}

// The conjuncts the right rows are tested with, and the right columns they
// read (each id once).
struct RightTests {
  std::vector<const Cond*> tests;
  std::vector<std::pair<uint64_t, const Column*>> columns;

  // Adds the column read under `id`, unless it is listed already.
  void read(uint64_t id, const Column* column) {
    if (std::none_of(columns.begin(), columns.end(), [id](const auto& known) { return known.first == id; }))
      columns.emplace_back(id, column);
  }
};

// A comparison of an integer column with a literal of its own type, tested
// on the stored bits: what evaluate_residual answers, without building the
// values.
struct BitsTest {
  Cond::Kind kind;
  bool is_signed;
  uint64_t literal;
  size_t column;  // in RightTests::columns

  // The test on a cell in Column::read_bits' form (state 1 Null, 2 missing).
  bool holds(uint64_t bits, uint8_t state) const {
    if (state == 2) return false;
    // A Null cell equals no number, so it is unequal to every one.
    if (state == 1) return kind == Cond::Kind::NotEqual;
    const std::strong_ordering order =
        is_signed ? static_cast<int64_t>(bits) <=> static_cast<int64_t>(literal) : bits <=> literal;
    switch (kind) {
      case Cond::Kind::Equal: return order == 0;
      case Cond::Kind::NotEqual: return order != 0;
      case Cond::Kind::Less: return order < 0;
      case Cond::Kind::Greater: return order > 0;
      case Cond::Kind::LessEqual: return order <= 0;
      default: return order >= 0;
    }
  }
};

// The conjunct as a BitsTest; none when it is not such a comparison.
std::optional<BitsTest> bits_test(const Cond& test, const RightTests& side) {
  using Kind = Cond::Kind;
  switch (test.kind) {
    case Kind::Equal:
    case Kind::NotEqual:
    case Kind::Less:
    case Kind::Greater:
    case Kind::LessEqual:
    case Kind::GreaterEqual: break;
    default: return std::nullopt;
  }
  if (test.column.kind != ColumnRef::Kind::Id) return std::nullopt;
  for (size_t c = 0; c < side.columns.size(); ++c) {
    if (side.columns[c].first != test.column.column_id) continue;
    const ColumnType type = side.columns[c].second->type();
    if (type == ColumnType::Int64 && test.value.kind() == ColumnValue::Kind::Int64)
      return BitsTest{test.kind, true, static_cast<uint64_t>(std::get<int64_t>(test.value)), c};
    if (type == ColumnType::UInt64 && test.value.kind() == ColumnValue::Kind::UInt64)
      return BitsTest{test.kind, false, std::get<uint64_t>(test.value), c};
    return std::nullopt;
  }
  return std::nullopt;
}

// The tests as BitsTests; none unless every one is such a comparison.
std::optional<std::vector<BitsTest>> bits_tests(const RightTests& side) {
  std::vector<BitsTest> tests;
  for (const Cond* test : side.tests) {
    std::optional<BitsTest> fast = bits_test(*test, side);
    if (!fast) return std::nullopt;
    tests.push_back(*fast);
  }
  return tests;
}

// The rows of the block that pass every test, appended to `kept`; false
// when the work limits stopped the read.
bool keep_passing(std::span<const uint64_t> block, const RightTests& side, const std::vector<BitsTest>& tests,
                  std::vector<uint64_t>& bits, std::vector<uint8_t>& state, std::vector<uint64_t>& kept) {
  const size_t width = side.columns.size();
  for (size_t c = 0; c < width; ++c)
    if (!side.columns[c].second->read_bits(block, bits.data() + c * kBlock, state.data() + c * kBlock)) return false;
  for (size_t i = 0; i < block.size(); ++i) {
    bool passes = true;
    for (const BitsTest& test : tests) {
      const size_t at = test.column * kBlock + i;
      passes = passes && test.holds(bits[at], state[at]);
    }
    if (passes) kept.push_back(block[i]);
  }
  return true;
}

// The rows of the input (its selection, else every row of its key column)
// that pass every test.
std::expected<RangeSplitSortAtom, ViewError> passing_rows(const JoinInput& input, const Column& key,
                                                          const RightTests& side) {
  const std::vector<uint64_t> rows = input.selection ? input.selection->to_vec() : key.row_ids();
  if (!work_continues(0, rows.size() * 2 * sizeof(uint64_t))) return std::unexpected(ViewError::work_stopped());
  const size_t width = side.columns.size();
  std::vector<std::optional<ColumnValue>> values(width * kBlock);
  std::vector<uint64_t> bits(kBlock);
  std::vector<uint8_t> state(kBlock);
  std::vector<uint64_t> kept;
  size_t row = 0;
  const auto value_of = [&](uint64_t id) -> const ColumnValue* {
    for (size_t c = 0; c < width; ++c) {
      if (side.columns[c].first != id) continue;
      const std::optional<ColumnValue>& value = values[c * kBlock + row];
      return value ? &*value : nullptr;
    }
    return nullptr;
  };
  const std::optional<std::vector<BitsTest>> fast = bits_tests(side);
  if (fast) {
    bits.resize(width * kBlock);
    state.resize(width * kBlock);
  }
  // False once a read was stopped (the next poll stops the batches).
  bool read = true;
  const bool done = for_each_batch(rows.size(), kBlock, [&](size_t from, size_t to) {
    const std::span<const uint64_t> block = std::span(rows).subspan(from, to - from);
    if (fast) {
      read = read && keep_passing(block, side, *fast, bits, state, kept);
      return;
    }
    for (size_t c = 0; c < width; ++c) {
      const Column& column = *side.columns[c].second;
      std::optional<ColumnValue>* out = values.data() + c * kBlock;
      if (column.type() == ColumnType::String) {
        for (size_t i = 0; i < block.size(); ++i) out[i] = column.get(block[i]);
        continue;
      }
      if (!column.read_bits(block, bits.data(), state.data())) {
        read = false;
        return;
      }
      for (size_t i = 0; i < block.size(); ++i) {
        if (state[i] == 2) {
          out[i].reset();
        } else {
          out[i] = state[i] == 1 ? ColumnValue(Null{}) : number_value(column.type(), bits[i]);
        }
      }
    }
    for (row = 0; row < block.size(); ++row)
      if (std::all_of(side.tests.begin(), side.tests.end(),
                      [&](const Cond* test) { return evaluate_residual(*test, value_of); }))
        kept.push_back(block[row]);
  });
  if (!done || !read) return std::unexpected(ViewError::work_stopped());
  return RangeSplitSortAtom::from_sorted(kept);
}

}  // namespace

std::optional<std::expected<RangeSplitSortAtom, ViewError>> filter_right_rows(const JoinInput& left,
                                                                              const JoinInput& right,
                                                                              const JoinSpec& spec) {
  if (!spec.residual || condition_depth(*spec.residual) > kMaxConditionDepth) return std::nullopt;
  auto right_key = right.table->get_column(right.key_column);
  if (!right_key) return std::nullopt;
  RightTests side;
  bool left_read = false;
  for_each_leaf(*spec.residual, [&](const Cond& leaf) {
    if (leaf.column.kind != ColumnRef::Kind::Id) return true;
    const uint64_t id = leaf.column.column_id;
    if (left.table->get_column(id)) return !(left_read = true);
    if (auto column = right.table->get_column(id)) side.read(id, column->get());
    return true;
  });
  if (left_read) return std::nullopt;
  side.tests = conjuncts(*spec.residual);
  return passing_rows(right, **right_key, side);
}

std::optional<std::expected<RangeSplitSortAtom, ViewError>> filter_input_rows(const JoinInput& input,
                                                                              const UnifiedSearchCondition& condition) {
  if (condition_depth(condition) > kMaxConditionDepth) return std::nullopt;
  auto key = input.table->get_column(input.key_column);
  if (!key) return std::nullopt;
  RightTests side;
  bool known = true;
  for_each_leaf(condition, [&](const Cond& leaf) {
    if (leaf.column.kind != ColumnRef::Kind::Id) return known = false;
    const uint64_t id = leaf.column.column_id;
    auto column = input.table->get_column(id);
    if (!column) return known = false;
    side.read(id, column->get());
    return true;
  });
  if (!known) return std::nullopt;
  side.tests = conjuncts(condition);
  return passing_rows(input, **key, side);
}

}  // namespace vv
