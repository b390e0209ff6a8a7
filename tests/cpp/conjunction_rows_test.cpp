// Conjunctions of comparisons found from their most selective condition
// (conjunction_rows.h) against the evaluation by lookups, condition by
// condition: random conjunctions over tables of both kinds whose cells hold
// nulls, the null markers' bits as ordinary values, both zeros, NaN and the
// infinities, with conditions of other types and missing columns among
// them. The columns of one table lie alike (rows taken together); those of
// the other were each filled on its own, in an order of its own, and some
// lack rows. Every conjunction gives the same rows, or the same error, both
// ways; and most of them take the candidates' road. Where the cells of the
// shown columns are gathered by a walk of every row (conjunction_cells),
// they are those columns' cells at the lookups' rows, also for selections
// that end on the walk's block boundaries.

#include "view/operations/conjunction_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "table/storage/aligned_cells.h"
#include "table/storage/table2.h"
#include "view/operations/unified_search.h"
#include "view/utils/execution_context.h"

namespace vv {
namespace {

using Cond = UnifiedSearchCondition;

constexpr uint64_t I = 11, F = 12, U = 13, S = 14, kMissing = 99;
constexpr size_t kRows = 600;

const double kInf = std::numeric_limits<double>::infinity();

std::vector<ColumnValue> domain(uint64_t column) {
  switch (column) {
    case I:
      return {int64_t{-3},
              int64_t{-1},
              int64_t{0},
              int64_t{1},
              int64_t{2},
              int64_t{3},
              std::numeric_limits<int64_t>::min(),
              std::numeric_limits<int64_t>::max(),
              Null{}};
    case F:
      return {-1.5,
              -0.0,
              0.0,
              1.5,
              2.0,
              kInf,
              -kInf,
              std::numeric_limits<double>::quiet_NaN(),
              std::bit_cast<double>(uint64_t{0x7FF8000000000001}),
              Null{}};
    case U: return {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{3}, std::numeric_limits<uint64_t>::max(), Null{}};
    default: return {std::string("a"), std::string("b"), std::string("pear"), std::string(""), Null{}};
  }
}

std::shared_ptr<Column> new_column(uint64_t column) {
  switch (column) {
    case I: return Column::new_int64();
    case F: return Column::new_float64();
    case U: return Column::new_uint64();
    default: return Column::new_string();
  }
}

constexpr uint64_t kColumns[] = {I, F, U, S};

// Per row, each column's (state, bits) as Column::read_bits gives them,
// rows sorted: the cells' rows come in the columns' array order.
using CellRows = std::vector<std::vector<std::pair<uint8_t, uint64_t>>>;

CellRows cell_rows(const AlignedCells& cells) {
  CellRows rows(cells.count);
  for (size_t r = 0; r < cells.count; ++r)
    for (const ColumnCells& column : cells.cells) rows[r].emplace_back(column.state[r], column.bits[r]);
  std::sort(rows.begin(), rows.end());
  return rows;
}

template <class T>
CellRows cell_rows(const T& table, const RangeSplitSortAtom& found, std::span<const uint64_t> shown) {
  const std::vector<uint64_t> ids = found.to_vec();
  CellRows rows(ids.size());
  for (const uint64_t id : shown) {
    auto column = unified::get_column(table, id);
    EXPECT_TRUE(column.has_value());
    std::vector<uint64_t> bits(ids.size());
    std::vector<uint8_t> state(ids.size());
    EXPECT_TRUE((*column)->read_bits(ids, bits.data(), state.data()).has_value());
    for (size_t r = 0; r < ids.size(); ++r) rows[r].emplace_back(state[r], bits[r]);
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

// The rows, or the error, as one text.
std::string outcome(const std::expected<RangeSplitSortAtom, UnifiedSearchError>& rows) {
  if (!rows) return "error " + rows.error().variant_form();
  std::string text;
  for (const uint64_t id : rows->to_vec()) text += std::to_string(id) + " ";
  return text;
}

class ConjunctionRowsTest : public ::testing::Test {
 protected:
  void TearDown() override { set_conjunction_rows_for_tests(true); }

  ColumnValue pick(uint64_t column) {
    const std::vector<ColumnValue> values = domain(column);
    return values[random_() % values.size()];
  }

  // Rows taken by all columns together, one at a time.
  Table2 alike() {
    Table2 table;
    for (const uint64_t column : kColumns) EXPECT_TRUE(table.add_column(column, new_column(column)));
    for (size_t r = 0; r < kRows; ++r) {
      Table2::RowValues row;
      for (const uint64_t column : kColumns) row[column] = pick(column);
      EXPECT_TRUE(table.insert_row(std::move(row)));
    }
    return table;
  }

  // The number columns' rows taken in one batch, as a bulk load takes them,
  // many more than one block of a walk of every row; the text column beside
  // them filled on its own.
  Table2 batch(size_t rows) {
    Table2 table;
    constexpr uint64_t kNumbers[] = {I, F, U};
    std::vector<std::shared_ptr<Column>> columns;
    std::vector<Column*> taking;
    BatchCells cells[std::size(kNumbers)];
    for (size_t c = 0; c < std::size(kNumbers); ++c) {
      columns.push_back(new_column(kNumbers[c]));
      taking.push_back(columns.back().get());
      for (size_t r = 0; r < rows; ++r) {
        const ColumnValue value = pick(kNumbers[c]);
        uint64_t bits = 0;
        if (const auto* i = std::get_if<int64_t>(&value)) bits = static_cast<uint64_t>(*i);
        if (const auto* f = std::get_if<double>(&value)) bits = std::bit_cast<uint64_t>(*f);
        if (const auto* u = std::get_if<uint64_t>(&value)) bits = *u;
        if (value.is_null()) cells[c].null_positions.push_back(static_cast<uint32_t>(r));
        cells[c].bits.push_back(bits);
      }
    }
    RunArray<uint64_t> ids;
    for (size_t r = 0; r < rows; ++r) ids.push_back(5000 + 3 * r);
    EXPECT_TRUE(Column::insert_rows(taking, ids, cells, false).has_value());
    auto text = new_column(S);
    std::vector<RowCell> texts;
    for (const uint64_t id : ids) texts.emplace_back(id, pick(S));
    EXPECT_TRUE(text->insert_many(texts));
    for (size_t c = 0; c < std::size(kNumbers); ++c) EXPECT_TRUE(table.add_column(kNumbers[c], columns[c]));
    EXPECT_TRUE(table.add_column(S, std::move(text)));
    return table;
  }

  // Each column filled on its own: its rows in an order of its own, some in
  // one batch and the rest one by one, and a few rows left out.
  VirtualTable2 apart() {
    VirtualTable2 table;
    for (const uint64_t column : kColumns) {
      std::vector<uint64_t> ids;
      for (uint64_t r = 0; r < kRows; ++r)
        if (random_() % 20 != 0) ids.push_back(1000 + r);
      std::shuffle(ids.begin(), ids.end(), random_);
      auto cells = new_column(column);
      const size_t batch = ids.size() / 2;
      std::vector<RowCell> first;
      for (size_t i = 0; i < batch; ++i) first.emplace_back(ids[i], pick(column));
      std::sort(first.begin(), first.end(), [](const RowCell& a, const RowCell& b) { return a.first < b.first; });
      EXPECT_TRUE(cells->insert_many(first));
      for (size_t i = batch; i < ids.size(); ++i) EXPECT_TRUE(cells->insert(ids[i], pick(column)));
      EXPECT_TRUE(table.add_column(column, std::move(cells)));
    }
    return table;
  }

  // A comparison of a random column: mostly with a value of its own type,
  // sometimes of another type, of a missing column, or of a kind the
  // candidates' road does not take.
  Cond comparison() {
    const uint64_t column = random_() % 20 == 0 ? kMissing : kColumns[random_() % 4];
    const auto value = [&] {
      return pick(random_() % 10 == 0 ? kColumns[random_() % 4] : column == kMissing ? I : column);
    };
    const ColumnRef ref = ColumnRef::id(column);
    switch (random_() % 9) {
      case 0: return Cond::greater(ref, value());
      case 1: return Cond::greater_equal(ref, value());
      case 2: return Cond::less(ref, value());
      case 3: return Cond::less_equal(ref, value());
      case 4:
      case 5: return Cond::range(ref, value(), value());
      case 6: return Cond::equal(ref, value());
      case 7: return Cond::in(ref, {value(), value()});
      default: return Cond::is_null(ref);
    }
  }

  // Random conjunctions of two to four comparisons: the same rows or error
  // with the candidates' road as by lookups alone, and where a walk gathers
  // the cells of every column, the cells at those rows.
  // Counts in gathered_ the conjunctions whose cells a walk gathered.
  template <class T>
  void compare_random_conjunctions(const T& table, size_t tries, std::span<const uint64_t> shown) {
    ExecutionContextScope scope(ExecutionContext::new_context());
    size_t taken = 0;
    size_t nonempty = 0;
    for (size_t n = 0; n < tries; ++n) {
      std::vector<Cond> children;
      const size_t count = 2 + random_() % 3;
      for (size_t c = 0; c < count; ++c) children.push_back(comparison());
      const Cond conjunction = Cond::and_of(children);
      set_conjunction_rows_for_tests(false);
      const auto by_lookups = evaluate_unified_condition_rss(table, conjunction);
      set_conjunction_rows_for_tests(true);
      const auto found = conjunction_rows(table, std::span<const Cond>(children));
      if (found) {
        ++taken;
        if (*found && !(*found)->empty()) ++nonempty;
      }
      ASSERT_EQ(outcome(evaluate_unified_condition_rss(table, conjunction)), outcome(by_lookups))
          << conjunction.variant_form();
      const auto cells = conjunction_cells(table, std::span<const Cond>(children), shown);
      if (cells) {
        ASSERT_TRUE(*cells && by_lookups) << conjunction.variant_form();
        ++gathered_;
        ASSERT_EQ(cell_rows(**cells), cell_rows(table, *by_lookups, shown)) << conjunction.variant_form();
      }
    }
    // The road is taken often, and finds rows: the comparison above is not
    // one of two empty answers.
    EXPECT_GT(taken, tries / 8);
    EXPECT_GT(nonempty, tries / 20);
  }

  std::mt19937_64 random_{44};
  size_t gathered_ = 0;
};

TEST_F(ConjunctionRowsTest, StoredRowsTakenTogetherGiveTheLookupsAnswers) {
  // Every column shown, one of them twice.
  compare_random_conjunctions(alike(), 1500, std::vector<uint64_t>{I, F, U, S, I});
  EXPECT_GT(gathered_, 1500u / 25);
}

TEST_F(ConjunctionRowsTest, ColumnsFilledApartGiveTheLookupsAnswers) {
  // Columns that do not lie alike never have their cells gathered by a walk.
  compare_random_conjunctions(apart(), 1500, std::vector<uint64_t>{I, F, U, S});
  EXPECT_EQ(gathered_, 0u);
}

TEST_F(ConjunctionRowsTest, ManyRowsTakenInOneBatchGiveTheLookupsAnswers) {
  // The number columns lie alike; the text column, filled on its own, does
  // not, so only the few conjunctions that leave it out and admit many rows
  // have cells gathered, over several blocks.
  compare_random_conjunctions(batch(10'000), 300, std::vector<uint64_t>{U, I, F});
  EXPECT_GT(gathered_, 0u);
}

// I = J = the row's position, in one batch: `I >= low AND J <= high` keeps
// the positions low..high, and both tests admit enough cells for a walk.
TEST_F(ConjunctionRowsTest, GatheredCellsOfSelectionsEndingOnBlockBoundaries) {
  constexpr size_t kCount = 6000;
  constexpr uint64_t J = 15;
  Table2 table;
  auto i = Column::new_int64();
  auto j = Column::new_int64();
  std::vector<Column*> taking = {i.get(), j.get()};
  BatchCells cells[2];
  RunArray<uint64_t> ids;
  for (size_t r = 0; r < kCount; ++r) {
    ids.push_back(7 + 2 * r);
    cells[0].bits.push_back(r);
    cells[1].bits.push_back(r);
  }
  ASSERT_TRUE(Column::insert_rows(taking, ids, cells, false).has_value());
  ASSERT_TRUE(table.add_column(I, std::move(i)));
  ASSERT_TRUE(table.add_column(J, std::move(j)));
  // Blocks of 4,096 rows for a few columns, of 780 for 42.
  const std::vector<uint64_t> narrow = {I, J};
  const std::vector<uint64_t> wide(40, I);
  struct Case {
    int64_t low;
    int64_t high;
  };
  const Case cases[] = {{0, 5999},   {4095, 4096}, {4096, 5999}, {0, 4095},    {779, 780},
                        {780, 1559}, {1559, 1560}, {2339, 2340}, {3000, 2999}, {5000, 5000}};
  for (const std::vector<uint64_t>& shown : {narrow, wide}) {
    for (const Case& c : cases) {
      const std::vector<Cond> children = {Cond::greater_equal(ColumnRef::id(I), c.low),
                                          Cond::less_equal(ColumnRef::id(J), c.high)};
      const auto found = conjunction_cells(table, std::span<const Cond>(children), shown);
      ASSERT_TRUE(found && *found) << c.low << ".." << c.high;
      const AlignedCells& got = **found;
      ASSERT_EQ(got.count, static_cast<size_t>(std::max<int64_t>(0, c.high - c.low + 1)));
      ASSERT_EQ(got.cells.size(), shown.size());
      for (const ColumnCells& column : got.cells)
        for (size_t r = 0; r < got.count; ++r) {
          ASSERT_EQ(column.bits[r], static_cast<uint64_t>(c.low) + r) << c.low << ".." << c.high << " at " << r;
          ASSERT_EQ(column.state[r], 0) << c.low << ".." << c.high << " at " << r;
        }
    }
  }
  // A shown column the table lacks, and a condition that admits too few
  // cells for a walk, leave the rows to the other roads.
  const std::vector<Cond> some = {Cond::greater_equal(ColumnRef::id(I), int64_t{0}),
                                  Cond::less_equal(ColumnRef::id(J), int64_t{5999})};
  EXPECT_FALSE(conjunction_cells(table, std::span<const Cond>(some), std::vector<uint64_t>{I, kMissing}));
  const std::vector<Cond> few = {Cond::greater_equal(ColumnRef::id(I), int64_t{5990}),
                                 Cond::less_equal(ColumnRef::id(J), int64_t{5999})};
  EXPECT_FALSE(conjunction_cells(table, std::span<const Cond>(few), narrow));
}

TEST_F(ConjunctionRowsTest, TakenOnlyWhereNoLookupCanFail) {
  const Table2 table = alike();
  const auto both = [](Cond a, Cond b) {
    std::vector<Cond> children;
    children.push_back(std::move(a));
    children.push_back(std::move(b));
    return children;
  };
  const Cond fine = Cond::greater(ColumnRef::id(I), int64_t{0});
  struct Case {
    const char* name;
    std::vector<Cond> children;
    bool taken;
  };
  const Case cases[] = {
      {"two comparisons", both(fine, Cond::range(ColumnRef::id(F), -1.5, 2.0)), true},
      {"a missing column", both(fine, Cond::less(ColumnRef::id(kMissing), int64_t{1})), false},
      {"a bound of another type", both(fine, Cond::less(ColumnRef::id(U), int64_t{1})), false},
      {"BETWEEN bounds of two types", both(fine, Cond::range(ColumnRef::id(I), int64_t{1}, 2.0)), false},
      {"an equality with NaN", both(fine, Cond::equal(ColumnRef::id(F), std::nan(""))), false},
      {"an equality with Null", both(fine, Cond::equal(ColumnRef::id(I), Null{})), false},
      {"an equality of texts", both(fine, Cond::equal(ColumnRef::id(S), std::string("a"))), false},
      {"an IN list", both(fine, Cond::in(ColumnRef::id(I), {int64_t{1}})), false},
      {"one condition", std::vector<Cond>{fine}, false},
  };
  for (const Case& each : cases)
    EXPECT_EQ(conjunction_rows(table, std::span<const Cond>(each.children)).has_value(), each.taken) << each.name;
}

}  // namespace
}  // namespace vv
