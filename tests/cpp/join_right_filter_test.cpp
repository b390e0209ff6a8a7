// A residual moved onto the right rows against the same residual tested
// pair by pair: over random inputs with duplicate and Null keys, Null, NaN,
// -0.0 and text cells, and an empty side, join_rows of the spec without its
// residual, the right input narrowed to filter_right_rows' rows, must give
// the pairs join_rows gives with the residual (as multisets), INNER and
// LEFT OUTER, and so must join_cells; a residual that reads the left input
// stays on the pairs.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "view/operations/join_cells.h"
#include "view/operations/join_right_filter.h"
#include "view/utils/execution_context.h"
#include "view/utils/vrow_id.h"
#include "view/virtual_table/rows_in_place.h"

namespace vv {
namespace {

using Cond = UnifiedSearchCondition;

const std::vector<std::string> kWords = {"apple", "", "melon", "zest", "pear"};

// A table of `rows` rows under column ids base + 1 ... base + 5: the key
// (Int64, few values, Null one time in seven), an Int64 in [-3, 3] (Null one
// time in five), a Float64 among -0.0, 0.0, 1.5, NaN (Null one time in six),
// a text (Null one time in four) and a UInt64 in [0, 5).
VirtualTable2 table_of(std::mt19937_64& rng, size_t rows, uint64_t base) {
  // Parallel per-row vectors. Each Null list holds the row ids of its Null cells rather than
  // positions, so every row still gets a value in the bits vector, even where that value sits
  // under a Null. Every row consumes its random draws in this fixed order, so reordering these
  // lines changes every table the seeds produce.
  std::vector<uint64_t> ids, keys, key_nulls, ints, int_nulls, floats, float_nulls, unsigneds;
  std::vector<RowCell> texts;
  const double choices[] = {-0.0, 0.0, 1.5, std::nan("")};
  for (size_t i = 0; i < rows; ++i) {
    ids.push_back(vrow_id::kVirtualBit | (i + 1));
    keys.push_back(rng() % 12);
    if (rng() % 7 == 0) key_nulls.push_back(ids.back());
    // The signed value is stored as its two's-complement bits; a draw of 0 gives -3, stored as
    // 0xFFFFFFFFFFFFFFFD.
    ints.push_back(static_cast<uint64_t>(static_cast<int64_t>(rng() % 7) - 3));
    if (rng() % 5 == 0) int_nulls.push_back(ids.back());
    floats.push_back(std::bit_cast<uint64_t>(choices[rng() % 4]));
    if (rng() % 6 == 0) float_nulls.push_back(ids.back());
    // Text cells carry their own row id and a Null value, instead of a separate null list as the
    // numeric columns use.
    texts.emplace_back(ids.back(), rng() % 4 == 0 ? ColumnValue(Null{}) : ColumnValue(kWords[rng() % kWords.size()]));
    unsigneds.push_back(rng() % 5);
  }
  auto key = Column::new_int64();
  auto number = Column::new_int64();
  auto real = Column::new_float64();
  auto text = Column::new_string();
  auto unsigned_number = Column::new_uint64();
  // These helpers return a table, so EXPECT rather than ASSERT: a failed insert is reported while
  // the table is still built.
  EXPECT_TRUE(key->insert_many_numbers(ids, keys, key_nulls).has_value());
  EXPECT_TRUE(number->insert_many_numbers(ids, ints, int_nulls).has_value());
  EXPECT_TRUE(real->insert_many_numbers(ids, floats, float_nulls).has_value());
  EXPECT_TRUE(text->insert_many(texts).has_value());
  // The empty null list leaves this UInt64 column with no Null cell.
  EXPECT_TRUE(unsigned_number->insert_many_numbers(ids, unsigneds, {}).has_value());
  VirtualTable2 table;
  // Base 0 gives the left ids 1-5 and base 10 the right ids 11-15, so residuals over 12-15 read
  // the right input only.
  EXPECT_TRUE(table.add_column(base + 1, std::move(key)).has_value());
  EXPECT_TRUE(table.add_column(base + 2, std::move(number)).has_value());
  EXPECT_TRUE(table.add_column(base + 3, std::move(real)).has_value());
  EXPECT_TRUE(table.add_column(base + 4, std::move(text)).has_value());
  EXPECT_TRUE(table.add_column(base + 5, std::move(unsigned_number)).has_value());
  return table;
}

// Every column of both sides: the left's ids 1-5, the right's 11-15.
JoinSpec spec_of(uint8_t type) {
  JoinSpec spec;
  spec.join_type = type;
  for (uint64_t id = 1; id <= 5; ++id) {
    spec.columns.left_map.emplace_back(id, 100 + id);
    spec.columns.right_map.emplace_back(10 + id, 200 + id);
  }
  return spec;
}

// Sorting the (left, right) row id pairs keeps duplicates, so equal vectors mean equal multisets
// of pairs whatever order the join emits.
std::vector<std::pair<uint64_t, uint64_t>> sorted_pairs(const JoinedRows& rows) {
  std::vector<std::pair<uint64_t, uint64_t>> pairs;
  for (size_t i = 0; i < rows.left.size(); ++i) pairs.emplace_back(rows.left[i], rows.right[i]);
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

// The output rows of join_cells as the states and bits of their cells,
// sorted.
std::vector<std::string> cell_rows(const JoinedCells& joined) {
  // Each output row is built by appending one "state:bits" token per column, in the order of the
  // cells. A Null cell prints its bits as 0, so whatever bits lie under a Null cannot change the
  // comparison.
  std::vector<std::string> rows(joined.count);
  for (const auto& cells : joined.cells)
    for (size_t r = 0; r < joined.count; ++r)
      rows[r] += std::to_string(cells->state[r]) + ":" + std::to_string(cells->state[r] ? 0 : cells->bits[r]) + " ";
  std::sort(rows.begin(), rows.end());
  return rows;
}

// The cells join_rows' pairs carry, in cell_rows' form.
std::vector<std::string> cell_rows(const JoinedRows& joined, const VirtualTable2& left, const VirtualTable2& right,
                                   const JoinSpec& spec) {
  // Reads the pairs' cells column by column, left map first and then right map. This must match
  // the order of join_cells' cells for the two cell_rows forms to compare.
  std::vector<std::string> rows(joined.left.size());
  for (int side = 0; side < 2; ++side) {
    const auto& map = side == 0 ? spec.columns.left_map : spec.columns.right_map;
    const std::vector<uint64_t>& at = side == 0 ? joined.left : joined.right;
    for (const auto& [source, result] : map) {
      const Column& column = **(side == 0 ? left : right).get_column(source);
      std::vector<uint64_t> bits(at.size());
      std::vector<uint8_t> state(at.size());
      EXPECT_TRUE(read_bits_at(column, at, bits.data(), state.data()));
      for (size_t r = 0; r < at.size(); ++r)
        rows[r] += std::to_string(state[r]) + ":" + std::to_string(state[r] ? 0 : bits[r]) + " ";
    }
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

TEST(JoinRightFilterTest, GivesThePairsOfThePairByPairTest) {
  ExecutionContextScope scope(ExecutionContext::new_context());
  const ColumnRef number = ColumnRef::id(12), real = ColumnRef::id(13), text = ColumnRef::id(14),
                  unsigned_number = ColumnRef::id(15);
  // Covers Null semantics, mixed literal types, float -0.0 and NaN, text, nesting, and leaves
  // naming a column of neither side or a column by name.
  const std::vector<std::pair<const char*, Cond>> residuals = {
      {"less", Cond::less(number, int64_t{1})},
      {"not equal, true on Null cells", Cond::not_equal(number, int64_t{0})},
      {"equal to Null", Cond::equal(number, ColumnValue(Null{}))},
      {"greater equal, unsigned", Cond::greater_equal(unsigned_number, uint64_t{2})},
      {"a literal of another type", Cond::less(number, uint64_t{2})},
      {"float equal: 0.0 meets -0.0", Cond::equal(real, 0.0)},
      {"float greater: NaN fails", Cond::greater(real, -1.0)},
      {"a range", Cond::range(number, int64_t{-1}, int64_t{2})},
      {"text like", Cond::like(text, "%e%")},
      {"text is null", Cond::is_null(text)},
      {"not in", Cond::not_in(number, {int64_t{1}, ColumnValue(Null{})})},
      {"and of two columns",
       Cond::and_of({Cond::less_equal(number, int64_t{2}), Cond::and_of({Cond::contains(text, "e")})})},
      {"or and not", Cond::or_of({Cond::not_of(Cond::is_not_null(real)), Cond::equal(unsigned_number, uint64_t{3})})},
      {"a column of neither side", Cond::is_null(ColumnRef::id(99))},
      {"a leaf by name", Cond::equal(ColumnRef::name("v"), int64_t{1})},
      {"always", Cond::all()},
  };
  // A fixed seed keeps every generated table and selection reproducible.
  std::mt19937_64 rng(29);
  // Row counts (left, right), including an empty right, an empty left and a right of only 9 rows.
  const std::vector<std::pair<size_t, size_t>> sizes = {{300, 120}, {60, 0}, {0, 40}, {500, 9}};
  for (const auto& [left_rows, right_rows] : sizes) {
    const VirtualTable2 left = table_of(rng, left_rows, 0);
    const VirtualTable2 right = table_of(rng, right_rows, 10);
    // Drops about one right row in three; each case runs both without this selection and with it.
    std::vector<uint64_t> some = right.all_row_ids();
    std::erase_if(some, [&](uint64_t) { return rng() % 3 == 0; });
    const RangeSplitSortAtom selection = RangeSplitSortAtom::from_vec(some);
    for (const auto& [name, residual] : residuals) {
      for (const uint8_t type : {kInnerJoin, kLeftOuterJoin}) {
        for (const RangeSplitSortAtom* selected : {static_cast<const RangeSplitSortAtom*>(nullptr), &selection}) {
          JoinSpec tested = spec_of(type);
          tested.residual = &residual;
          const JoinInput left_input{&left, nullptr, 1};
          // The right key is column 11, the right's first column; the left key is column 1.
          const JoinInput right_input{&right, selected, 11};
          // The reference: the residual tested on each joined pair.
          const auto expected = join_rows(left_input, right_input, tested);
          ASSERT_TRUE(expected.has_value()) << name;

          // Both layers must hold here: the outer value means the residual was taken onto the
          // right rows, and the inner means the filter ran without error.
          const auto kept = filter_right_rows(left_input, right_input, tested);
          ASSERT_TRUE(kept.has_value() && kept->has_value()) << name;
          // The same maps with no residual, so this join sees only the rows the filter kept.
          const JoinSpec plain = spec_of(type);
          // Points into `kept`, which lives until the end of this loop body and so outlives every
          // use of `narrowed`.
          const JoinInput narrowed{&right, &**kept, 11};
          const auto rows = join_rows(left_input, narrowed, plain);
          ASSERT_TRUE(rows.has_value()) << name;
          const std::string context = std::string(name) + ", join type " + std::to_string(type) + ", " +
                                      std::to_string(left_rows) + " x " + std::to_string(right_rows) +
                                      (selected ? ", right selection" : "");
          EXPECT_EQ(sorted_pairs(*rows), sorted_pairs(*expected)) << context;

          // join_cells must also match on the narrowed input. Its cells are checked against the
          // cells of the reference pairs, read through `plain`'s maps, which equal `tested`'s.
          const auto cells = join_cells(left_input, narrowed, plain);
          ASSERT_TRUE(cells.has_value() && cells->has_value()) << context;
          EXPECT_EQ(cell_rows(**cells), cell_rows(*expected, left, right, plain)) << context;
        }
      }
    }
  }
}

TEST(JoinRightFilterTest, ResidualsThatReadTheLeftStayOnThePairs) {
  ExecutionContextScope scope(ExecutionContext::new_context());
  std::mt19937_64 rng(3);
  const VirtualTable2 left = table_of(rng, 20, 0);
  const VirtualTable2 right = table_of(rng, 20, 10);
  // A table joined with itself: its ids name the left input.
  const Cond left_only = Cond::less(ColumnRef::id(2), int64_t{1});
  // Reads the right's column 12 but also the left's column 4, so it cannot be moved onto the right
  // rows.
  const Cond both = Cond::and_of({Cond::less(ColumnRef::id(12), int64_t{1}), Cond::is_null(ColumnRef::id(4))});
  Cond deep = Cond::less(ColumnRef::id(12), int64_t{1});
  // Wrapping in kMaxConditionDepth + 1 nots makes the condition deeper than the depth limit,
  // whatever the inner leaf reads.
  for (size_t i = 0; i <= kMaxConditionDepth; ++i) deep = Cond::not_of(std::move(deep));
  for (const Cond* residual : {&left_only, &both, static_cast<const Cond*>(&deep)}) {
    JoinSpec spec = spec_of(kLeftOuterJoin);
    spec.residual = residual;
    // An empty outer value means the filter declined the residual, leaving it to be tested pair by
    // pair.
    EXPECT_FALSE(filter_right_rows({&left, nullptr, 1}, {&right, nullptr, 11}, spec).has_value());
  }
  // Both inputs are the left table with key 1, so the residual's id 2 names the left occurrence
  // and must stay on the pairs.
  JoinSpec self = spec_of(kInnerJoin);
  const Cond on_self = Cond::less(ColumnRef::id(2), int64_t{1});
  self.residual = &on_self;
  EXPECT_FALSE(filter_right_rows({&left, nullptr, 1}, {&left, nullptr, 1}, self).has_value());
  // With no residual there is nothing to move, and the filter declines as well.
  EXPECT_FALSE(filter_right_rows({&left, nullptr, 1}, {&right, nullptr, 11}, spec_of(kInnerJoin)).has_value());
}

}  // namespace
}  // namespace vv
