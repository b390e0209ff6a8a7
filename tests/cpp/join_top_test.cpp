// The first rows of an ordered join against a sort of all its pairs: over
// random inputs with duplicate, Null and NaN keys, Null, NaN, -0.0 and 0.0
// cells, empty sides and a table joined with itself, for one to three keys
// of mixed directions and limits of 0, 1, some and more than the pairs, both
// the scan with a bounded heap (join_top_rows) and the pair list's coded
// order (join_rows over a left selection, which the scan does not take)
// must give the first pairs of a stable sort of every pair by the keys'
// values in the row buffer's order (total_cmp): the same key values row for
// row, each a pair of the join, and exactly the sort's rows when the keys
// order every pair.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "table/utils/work_limits.h"
#include "view/operations/join_top.h"
#include "view/utils/execution_context.h"
#include "view/utils/vrow_id.h"
#include "view/virtual_table/rows_in_place.h"

namespace vv {
namespace {

// A table of `rows` rows under column ids base + 1 ... base + 5: the key
// (Int64 from `spread` values, Null one time in nine; or each of 0..rows-1
// once, shuffled, when `distinct`), the row number (Int64), a Float64 among
// -0.0, 0.0, 2.5, -1.0, NaN (Null one time in six), a UInt64 in [0, 4) and
// a text.
VirtualTable2 table_of(std::mt19937_64& rng, size_t rows, uint64_t base, uint64_t spread, bool distinct) {
  std::vector<uint64_t> ids, keys, key_nulls, numbers, floats, float_nulls, unsigneds;
  std::vector<RowCell> texts;
  const double choices[] = {-0.0, 0.0, 2.5, -1.0, std::nan("")};
  for (size_t i = 0; i < rows; ++i) {
    ids.push_back(vrow_id::kVirtualBit | (i + 1));
    keys.push_back(distinct ? i : rng() % spread);
    if (!distinct && rng() % 9 == 0) key_nulls.push_back(ids.back());
    numbers.push_back(i);
    floats.push_back(std::bit_cast<uint64_t>(choices[rng() % 5]));
    if (rng() % 6 == 0) float_nulls.push_back(ids.back());
    unsigneds.push_back(rng() % 4);
    texts.emplace_back(ids.back(), ColumnValue(std::string(1, static_cast<char>('a' + rng() % 3))));
  }
  if (distinct) std::shuffle(keys.begin(), keys.end(), rng);
  auto key = Column::new_int64();
  auto number = Column::new_int64();
  auto real = Column::new_float64();
  auto unsigned_number = Column::new_uint64();
  auto text = Column::new_string();
  EXPECT_TRUE(key->insert_many_numbers(ids, keys, key_nulls).has_value());
  EXPECT_TRUE(number->insert_many_numbers(ids, numbers, {}).has_value());
  EXPECT_TRUE(real->insert_many_numbers(ids, floats, float_nulls).has_value());
  EXPECT_TRUE(unsigned_number->insert_many_numbers(ids, unsigneds, {}).has_value());
  EXPECT_TRUE(text->insert_many(texts).has_value());
  VirtualTable2 table;
  EXPECT_TRUE(table.add_column(base + 1, std::move(key)).has_value());
  EXPECT_TRUE(table.add_column(base + 2, std::move(number)).has_value());
  EXPECT_TRUE(table.add_column(base + 3, std::move(real)).has_value());
  EXPECT_TRUE(table.add_column(base + 4, std::move(unsigned_number)).has_value());
  EXPECT_TRUE(table.add_column(base + 5, std::move(text)).has_value());
  return table;
}

using Pairs = std::vector<std::pair<uint64_t, uint64_t>>;

// The value of a key column at a pair: the left input's column when it has
// one, else the right's; kNoRow reads as Null.
ColumnValue key_value(const VirtualTable2& left, const VirtualTable2& right, const std::pair<uint64_t, uint64_t>& pair,
                      uint64_t column) {
  if (left.get_column(column)) return left.get_value(pair.first, column).value_or(Null{});
  if (pair.second == kNoRow) return Null{};
  return right.get_value(pair.second, column).value_or(Null{});
}

TEST(JoinTopTest, GivesTheFirstPairsOfTheSortedJoin) {
  ExecutionContextScope scope(ExecutionContext::new_context());
  std::mt19937_64 rng(41);
  struct Sides {
    const char* name;
    size_t left_rows, right_rows;
    uint64_t spread;
    bool distinct_right;
    bool self;
  };
  const std::vector<Sides> shapes = {
      {"duplicate keys", 200, 60, 15, false, false},   {"distinct dense right keys", 300, 120, 150, true, false},
      {"empty right", 40, 0, 5, false, false},         {"empty left", 0, 30, 5, false, false},
      {"a table with itself", 90, 0, 12, false, true},
  };
  // ORDER BY lists over the left ids 1-5 and the right ids 11-15 (each
  // (column, ascending)); the last two order every pair.
  const std::vector<std::vector<std::pair<uint64_t, bool>>> orderings = {
      {},
      {{3, true}},
      {{13, false}, {4, true}},
      {{14, true}, {3, false}, {13, true}},
      {{13, true}, {2, false}, {12, true}},
      {{3, false}, {12, false}, {2, true}},
  };
  for (const Sides& shape : shapes) {
    const VirtualTable2 left = table_of(rng, shape.left_rows, 0, shape.spread, false);
    const VirtualTable2 other = table_of(rng, shape.right_rows, 10, shape.spread, shape.distinct_right);
    const VirtualTable2& right = shape.self ? left : other;
    const uint64_t right_key = shape.self ? 1 : 11;
    const RangeSplitSortAtom everything = RangeSplitSortAtom::from_vec(left.all_row_ids());
    for (const uint8_t type : {kInnerJoin, kLeftOuterJoin}) {
      JoinSpec all;
      all.join_type = type;
      const auto every = join_rows({&left, nullptr, 1}, {&right, nullptr, right_key}, all);
      ASSERT_TRUE(every.has_value());
      Pairs pairs;
      for (size_t i = 0; i < every->left.size(); ++i) pairs.emplace_back(every->left[i], every->right[i]);
      for (size_t o = 0; o < orderings.size(); ++o) {
        // A table joined with itself has the left ids only, which name its
        // left occurrence.
        std::vector<std::pair<uint64_t, bool>> ordering = orderings[o];
        if (shape.self)
          for (auto& key : ordering) key.first %= 10;
        const bool total = o + 2 >= orderings.size() && !shape.self;
        Pairs sorted = pairs;
        std::stable_sort(sorted.begin(), sorted.end(), [&](const auto& a, const auto& b) {
          for (const auto& [column, ascending] : ordering) {
            std::strong_ordering order =
                total_cmp(key_value(left, right, a, column), key_value(left, right, b, column));
            if (!ascending) order = 0 <=> order;
            if (order != 0) return order < 0;
          }
          return false;
        });
        for (const uint64_t limit : {uint64_t{0}, uint64_t{1}, uint64_t{7}, uint64_t{pairs.size() + 3}}) {
          JoinSpec spec;
          spec.join_type = type;
          spec.order_by.emplace();
          for (const auto& [column, ascending] : ordering) spec.order_by->push_back({column, ascending, nullptr});
          spec.limit = limit;
          const Pairs expected(sorted.begin(),
                               sorted.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(limit, sorted.size())));
          const std::string context = std::string(shape.name) + ", join type " + std::to_string(type) + ", ordering " +
                                      std::to_string(o) + ", limit " + std::to_string(limit);
          const auto scanned = join_top_rows({&left, nullptr, 1}, {&right, nullptr, right_key}, spec);
          ASSERT_TRUE(scanned.has_value() && scanned->has_value()) << context;
          const auto listed = join_rows({&left, &everything, 1}, {&right, nullptr, right_key}, spec);
          ASSERT_TRUE(listed.has_value()) << context;
          for (const JoinedRows* rows : {&**scanned, &*listed}) {
            Pairs got;
            for (size_t i = 0; i < rows->left.size(); ++i) got.emplace_back(rows->left[i], rows->right[i]);
            ASSERT_EQ(got.size(), expected.size()) << context;
            std::map<std::pair<uint64_t, uint64_t>, int> multiplicity;
            for (const auto& pair : pairs) ++multiplicity[pair];
            for (size_t i = 0; i < got.size(); ++i) {
              EXPECT_GE(--multiplicity[got[i]], 0) << context << ": not a pair of the join, or repeated";
              for (const auto& [column, ascending] : ordering)
                EXPECT_EQ(
                    total_cmp(key_value(left, right, got[i], column), key_value(left, right, expected[i], column)),
                    std::strong_ordering::equal)
                    << context << ", row " << i << ", column " << column;
            }
            if (total) {
              EXPECT_EQ(got, expected) << context;
            }
          }
        }
      }
    }
  }
}

TEST(JoinTopTest, JoinsItDoesNotTakeAreLeftToThePairList) {
  ExecutionContextScope scope(ExecutionContext::new_context());
  std::mt19937_64 rng(7);
  const VirtualTable2 left = table_of(rng, 30, 0, 5, false);
  const VirtualTable2 right = table_of(rng, 30, 10, 5, false);
  const RangeSplitSortAtom some = RangeSplitSortAtom::from_vec(left.all_row_ids());
  const UnifiedSearchCondition residual = UnifiedSearchCondition::less(ColumnRef::id(12), int64_t{3});
  const auto spec = [](std::optional<uint64_t> limit, uint64_t column) {
    JoinSpec made;
    made.order_by = std::vector<JoinOrderKey>{{column, true, nullptr}};
    made.limit = limit;
    return made;
  };
  JoinSpec tested = spec(5, 2);
  tested.residual = &residual;
  struct Case {
    const char* name;
    JoinInput left, right;
    JoinSpec spec;
  };
  const std::vector<Case> cases = {
      {"no limit", {&left, nullptr, 1}, {&right, nullptr, 11}, spec(std::nullopt, 2)},
      {"a limit above the heap's", {&left, nullptr, 1}, {&right, nullptr, 11}, spec(kMostTopRows + 1, 2)},
      {"a residual", {&left, nullptr, 1}, {&right, nullptr, 11}, tested},
      {"a left selection", {&left, &some, 1}, {&right, nullptr, 11}, spec(5, 2)},
      {"a text key", {&left, nullptr, 1}, {&right, nullptr, 11}, spec(5, 15)},
      {"a key of neither side", {&left, nullptr, 1}, {&right, nullptr, 11}, spec(5, 99)},
      {"join keys of two types", {&left, nullptr, 1}, {&right, nullptr, 14}, spec(5, 2)},
  };
  for (const Case& c : cases) EXPECT_FALSE(join_top_rows(c.left, c.right, c.spec).has_value()) << c.name;
}

TEST(JoinTopTest, AnInterruptStopsTheJoin) {
  ExecutionContextScope scope(ExecutionContext::new_context());
  std::mt19937_64 rng(13);
  const VirtualTable2 left = table_of(rng, 200'000, 0, 1000, false);
  const VirtualTable2 right = table_of(rng, 1000, 10, 1000, true);
  WorkLimits limits;
  limits.interruptible = true;
  WorkLimitsScope limited(limits);
  note_interrupt();
  JoinSpec spec;
  spec.order_by = std::vector<JoinOrderKey>{{3, false, nullptr}};
  spec.limit = 10;
  const auto top = join_top_rows({&left, nullptr, 1}, {&right, nullptr, 11}, spec);
  ASSERT_TRUE(top.has_value());
  ASSERT_FALSE(top->has_value());
  EXPECT_EQ(top->error(), ViewError::execution_error(kInterruptedText));
}

}  // namespace
}  // namespace vv
