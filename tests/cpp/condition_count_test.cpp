// Counting a condition's rows from a column's value index against the size
// of the set the condition's evaluation lists, over random tables whose
// cells include nulls, NaNs, both zeros and the bits of the columns' null
// markers, and random conditions: those the count must take, and those it
// must leave to the evaluation.

#include "view/operations/condition_count.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "table/storage/table2.h"
#include "table/utils/name_hash.h"
#include "view/operations/unified_search.h"
#include "view/virtual_table/virtual_table2.h"

namespace vv {
namespace {

using Cond = UnifiedSearchCondition;
using Kind = Cond::Kind;

const uint64_t I = name_hash("i");
const uint64_t F = name_hash("f");
const uint64_t S = name_hash("s");
const uint64_t U = name_hash("u");
const uint64_t kColumns[] = {I, F, S, U};

class Draw {
 public:
  explicit Draw(uint64_t seed) : rng_(seed) {}
  uint64_t below(uint64_t bound) { return std::uniform_int_distribution<uint64_t>(0, bound - 1)(rng_); }

  // A value of the column's own variant: few distinct ones, so that ranges
  // and equalities meet many cells, the markers' bits among them.
  ColumnValue own(uint64_t column) {
    static const std::vector<int64_t> ints = {std::numeric_limits<int64_t>::min(), -7, -1, 0, 1, 3, 8,
                                              std::numeric_limits<int64_t>::max()};
    static const std::vector<uint64_t> uints = {0, 1, 5, uint64_t{1} << 63, ~uint64_t{0} - 1, ~uint64_t{0}};
    static const std::vector<double> floats = {-std::numeric_limits<double>::infinity(),
                                               -2.5,
                                               -0.0,
                                               0.0,
                                               0.5,
                                               3.0,
                                               std::numeric_limits<double>::infinity(),
                                               std::numeric_limits<double>::quiet_NaN(),
                                               std::bit_cast<double>(uint64_t{0x7FF8000000000001}),
                                               std::bit_cast<double>(uint64_t{0xFFF8000000000000})};
    static const std::vector<std::string> texts = {"", "a", "ab", "b", std::string("b\0", 2), "B", "\xC3\xA9", "zz"};
    if (column == I) return ints[below(ints.size())];
    if (column == U) return uints[below(uints.size())];
    if (column == F) return floats[below(floats.size())];
    return texts[below(texts.size())];
  }
  // Mostly the column's own variant; sometimes Null or another column's.
  ColumnValue operand(uint64_t column) {
    const uint64_t roll = below(10);
    if (roll == 0) return Null{};
    if (roll == 1) return own(kColumns[below(4)]);
    return own(column);
  }

 private:
  std::mt19937_64 rng_;
};

bool own_variant(uint64_t column, const ColumnValue& value) {
  const ColumnValue::Kind kind = column == I   ? ColumnValue::Kind::Int64
                                 : column == U ? ColumnValue::Kind::UInt64
                                 : column == F ? ColumnValue::Kind::Float64
                                               : ColumnValue::Kind::String;
  return value.kind() == kind;
}

// A comparison of the column, and whether the count must take it.
std::pair<Cond, bool> comparison(Draw& draw, uint64_t column) {
  const ColumnRef ref = ColumnRef::id(column);
  ColumnValue value = draw.operand(column);
  bool countable = own_variant(column, value);
  switch (draw.below(6)) {
    case 0: {
      const bool nan = value.kind() == ColumnValue::Kind::Float64 && std::isnan(std::get<double>(value));
      return {Cond::equal(ref, std::move(value)), countable && !nan};
    }
    case 1: return {Cond::greater(ref, std::move(value)), countable};
    case 2: return {Cond::less(ref, std::move(value)), countable};
    case 3: return {Cond::greater_equal(ref, std::move(value)), countable};
    case 4: return {Cond::less_equal(ref, std::move(value)), countable};
    default: {
      ColumnValue high = draw.operand(column);
      countable = countable && own_variant(column, high);
      return {Cond::range(ref, std::move(value), std::move(high)), countable};
    }
  }
}

// A random condition, and whether the count must take it.
std::pair<Cond, bool> condition(Draw& draw) {
  const uint64_t column = kColumns[draw.below(4)];
  switch (draw.below(8)) {
    case 0:
    case 1:
    case 2: return comparison(draw, column);
    case 3:
    case 4:
    case 5: {
      // An And of comparisons of one column, now and then of another too.
      std::vector<Cond> children;
      bool countable = true;
      const uint64_t count = 1 + draw.below(3);
      for (uint64_t c = 0; c < count; ++c) {
        const bool stray = draw.below(8) == 0;
        auto [child, taken] = comparison(draw, stray ? kColumns[draw.below(4)] : column);
        countable = countable && taken && (children.empty() || child.column.column_id == children[0].column.column_id);
        children.push_back(std::move(child));
      }
      return {Cond::and_of(std::move(children)), countable};
    }
    case 6: {
      // Shapes left to the evaluation.
      const ColumnRef ref = ColumnRef::id(column);
      switch (draw.below(5)) {
        case 0: return {Cond::not_equal(ref, draw.own(column)), false};
        case 1: return {Cond::is_null(ref), false};
        case 2: return {Cond::and_of({}), false};
        case 3: return {Cond::or_of({comparison(draw, column).first}), false};
        default: return {Cond::in(ref, {draw.own(column)}), false};
      }
    }
    default: return {Cond::less(ColumnRef::id(name_hash("nosuch")), ColumnValue(int64_t{1})), false};
  }
}

template <class T>
void fill(T& table, Draw& draw, size_t rows) {
  for (const uint64_t column : kColumns) {
    auto made = column == I   ? Column::new_int64()
                : column == U ? Column::new_uint64()
                : column == F ? Column::new_float64()
                              : Column::new_string();
    ASSERT_TRUE(table.add_column(column, std::move(made)));
  }
  for (size_t r = 0; r < rows; ++r) {
    typename T::RowValues values;
    for (const uint64_t column : kColumns) values[column] = draw.below(6) == 0 ? ColumnValue(Null{}) : draw.own(column);
    ASSERT_TRUE(table.insert_row(std::move(values)));
  }
}

template <class T>
void check(uint64_t seed, size_t rows) {
  SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(rows) + " rows");
  Draw draw(seed);
  T table;
  fill(table, draw, rows);
  for (int probe = 0; probe < 200; ++probe) {
    const auto [cond, countable] = condition(draw);
    const std::optional<uint64_t> counted = count_by_value_index(table, cond);
    if (!countable) {
      EXPECT_FALSE(counted.has_value()) << cond.variant_form();
      continue;
    }
    const auto listed = evaluate_unified_condition_rss(table, cond);
    ASSERT_TRUE(listed.has_value()) << cond.variant_form();
    ASSERT_TRUE(counted.has_value()) << cond.variant_form();
    EXPECT_EQ(*counted, listed->size()) << cond.variant_form();
  }
}

TEST(ConditionCountTest, CountsWhatTheEvaluationListsAndLeavesTheRest) {
  // Tables from empty to several runs of cells beside a partial tail.
  for (const size_t rows : {size_t{0}, size_t{7}, size_t{100}, size_t{1000}}) {
    for (uint64_t seed = 1; seed <= 4; ++seed) {
      check<Table2>(seed, rows);
      check<VirtualTable2>(seed, rows);
    }
  }
}

}  // namespace
}  // namespace vv
