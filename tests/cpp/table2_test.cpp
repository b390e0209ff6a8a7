/*
 * Tests of Table2, a table that maps column ids to shared Column objects whose rows share one row
 * id across every column. Small helpers build id-keyed row maps and a four-typed table, and errors
 * are compared as their variant-form strings. The tests cover: column lookup errors; the
 * moved-from state; tables without columns; inserts that any column refuses, which leave every
 * column unchanged; inserts under a given id; how the row count follows whichever column the map
 * yields first; batches of columns matching columns added one at a time; and positional cell
 * inserts matching id-keyed ones.
 */
#include "table/storage/table2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "table/utils/random.h"
#include "table/utils/row_id.h"

namespace vv {
namespace {

using Ids = std::vector<uint64_t>;
using namespace std::string_literals;

// Builds a RowValues map from (column id, value) pairs, moving each value in under its id, so
// tests can write rows as brace lists.
Table2::RowValues row_of(std::vector<std::pair<uint64_t, ColumnValue>> cells) {
  Table2::RowValues row;
  for (auto& [id, value] : cells) row.try_emplace(id, std::move(value));
  return row;
}

// Columns 1: Int64, 2: Float64, 3: String, 4: UInt64.
Table2 four_columns() {
  // Every add is expected to succeed because the four ids are distinct; callers rely on ids 1 to 4
  // holding exactly these types.
  Table2 table;
  EXPECT_TRUE(table.add_column(1, Column::new_int64()).has_value());
  EXPECT_TRUE(table.add_column(2, Column::new_float64()).has_value());
  EXPECT_TRUE(table.add_column(3, Column::new_string()).has_value());
  EXPECT_TRUE(table.add_column(4, Column::new_uint64()).has_value());
  return table;
}

// Renders an error as its variant form, e.g. "ColumnNotFound(7)", so one string comparison checks
// both the kind and its payload.
std::string form(const TableError& error) { return error.variant_form(); }

TEST(Table2Test, ColumnsByIdAndTheirErrors) {
  Table2 table;
  auto first = Column::new_int64();
  // A raw pointer to the column handed in, used to show that get_column returns that same object
  // rather than another column with equal contents.
  const Column* kept = first.get();
  ASSERT_TRUE(table.add_column(42, std::move(first)).has_value());
  // Re-adding id 42, even with another type, is refused, and the Int64 column already there stays
  // in place (checked on the next lines).
  const auto again = table.add_column(42, Column::new_string());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(form(again.error()), "ColumnAlreadyExists(42)");
  EXPECT_EQ(table.get_column(42).value().get(), kept);
  EXPECT_EQ(table.get_column(42).value()->type_name(), "Int64");
  EXPECT_EQ(form(table.get_column(7).error()), "ColumnNotFound(7)");
  // find_rows on an unknown column reports the same error as get_column instead of returning an
  // empty result.
  EXPECT_EQ(form(table.find_rows(7, int64_t{1}).error()), "ColumnNotFound(7)");
  EXPECT_EQ(table.columns().size(), 1u);
}

TEST(Table2Test, MovedFromTableIsEmpty) {
  Table2 table = four_columns();
  // An empty row in a table with columns still counts, so the moved table is expected to carry one
  // row.
  ASSERT_TRUE(table.insert_row({}).has_value());
  Table2 moved = std::move(table);
  EXPECT_EQ(moved.row_count(), 1u);
  // After the move the source reads as an empty table: no rows, no columns, and column 1 is not
  // found.
  EXPECT_EQ(table.row_count(), 0u);  // NOLINT(bugprone-use-after-move): the moved-from state is the subject
  EXPECT_EQ(table.columns().size(), 0u);
  EXPECT_EQ(form(table.get_column(1).error()), "ColumnNotFound(1)");
  // The moved-from table can be used again: adding a column and a row works as on a new table.
  ASSERT_TRUE(table.add_column(1, Column::new_int64()).has_value());
  ASSERT_TRUE(table.insert_row({}).has_value());
  EXPECT_EQ(table.row_count(), 1u);
  // Move-assigning back leaves `moved` as empty as `table` was after the first move.
  table = std::move(moved);
  EXPECT_EQ(table.columns().size(), 4u);
  EXPECT_EQ(moved.columns().size(), 0u);
  EXPECT_EQ(moved.row_count(), 0u);
}

TEST(Table2Test, TableWithoutColumns) {
  Table2 table;
  // Without columns, insert_row still hands out row ids, and the cell for column 1 in the second
  // row has nowhere to go.
  const auto first = table.insert_row({});
  const auto second = table.insert_row(row_of({{1, int64_t{1}}}));
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_NE(*first, *second);
  // A drawn id lies in [1, 2^63), so 0 and the top half of the range are never returned.
  EXPECT_GE(*first, 1u);
  EXPECT_LT(*first, uint64_t{1} << 63);
  // The count is 0 because the table has no column to hold rows, even though two ids were handed
  // out.
  EXPECT_EQ(table.row_count(), 0u);
  EXPECT_TRUE(table.get_all_row_ids_rss().empty());
  EXPECT_EQ(table.get_row(*first).size(), 0u);
}

TEST(Table2Test, RowsShareOneIdAcrossColumns) {
  Table2 table = four_columns();
  const auto empty = table.insert_row({});
  ASSERT_TRUE(empty.has_value());
  // Column 99 does not exist, so its cell is ignored rather than refusing the row.
  const auto full =
      table.insert_row(row_of({{1, int64_t{-3}}, {2, 2.5}, {3, "x"s}, {4, uint64_t{9}}, {99, "ignored"s}}));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(table.row_count(), 2u);
  // Row ids come back in ascending order whichever id was drawn first, hence the min/max pair.
  EXPECT_EQ(table.get_all_row_ids_rss().to_vec(), (Ids{std::min(*empty, *full), std::max(*empty, *full)}));

  const auto nulls = table.get_row(*empty);
  ASSERT_EQ(nulls.size(), 4u);
  // The empty row stored Null in each of the four columns, not an absent cell.
  nulls.for_each([](uint64_t, const ColumnValue& value) { EXPECT_TRUE(value.is_null()); });
  const auto row = table.get_row(*full);
  ASSERT_EQ(row.size(), 4u);
  EXPECT_TRUE(eq(*row.find(1), ColumnValue(int64_t{-3})));
  EXPECT_TRUE(eq(*row.find(2), ColumnValue(2.5)));
  EXPECT_TRUE(eq(*row.find(3), ColumnValue("x"s)));
  EXPECT_TRUE(eq(*row.find(4), ColumnValue(uint64_t{9})));
  EXPECT_EQ(row.find(99), nullptr);

  // A row id no column holds reads as Null everywhere.
  const auto unknown = table.get_row(12345);
  ASSERT_EQ(unknown.size(), 4u);
  unknown.for_each([](uint64_t, const ColumnValue& value) { EXPECT_TRUE(value.is_null()); });

  EXPECT_EQ(table.find_rows(3, "x"s).value(), (Ids{*full}));
  // Searching column 1 for Null finds the empty row, so Null is a searchable value.
  EXPECT_EQ(table.find_rows(1, Null{}).value(), (Ids{*empty}));
  // Searching a String column with a UInt64 value is a column-level type mismatch, wrapped as
  // ColumnError.
  EXPECT_EQ(form(table.find_rows(3, uint64_t{1}).error()), "ColumnError(TypeMismatch)");
  // The empty row's Null adds no entry to the column's text list, so only "x" appears.
  EXPECT_EQ(table.get_column(3).value()->texts(), (std::vector<std::string_view>{"x"}));
}

// A row that any column refuses leaves no cell in any column, whichever
// column the map yields first.
TEST(Table2Test, RefusedRowLeavesEveryColumnUnchanged) {
  // Each entry puts one column's value in a type that column refuses (column 1 gets a double, 4
  // gets a string, and so on), so the loop makes each column in turn the one that refuses.
  const std::vector<std::pair<uint64_t, ColumnValue>> wrong = {{1, 1.0}, {2, int64_t{1}}, {3, uint64_t{1}}, {4, "1"s}};
  for (const auto& [bad_column, bad_value] : wrong) {
    Table2 table = four_columns();
    // One accepted row first, so every column has a known state to compare against after the
    // refusal.
    const auto kept = table.insert_row(row_of({{3, "kept"s}}));
    ASSERT_TRUE(kept.has_value());
    auto values = row_of({{1, int64_t{5}}, {2, 5.0}, {3, "new text"s}, {4, uint64_t{5}}});
    *values.find(bad_column) = bad_value;
    const auto refused = table.insert_row(std::move(values));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(form(refused.error()), "ColumnError(TypeMismatch)");
    for (uint64_t id = 1; id <= 4; ++id) {
      const auto column = table.get_column(id).value();
      // Every column, including those that would have accepted their cell, still holds only the
      // kept row.
      EXPECT_EQ(column->row_ids(), (Ids{*kept})) << "column " << id;
    }
    // The string column's text store holds no "new text" either, so a refused row leaves nothing
    // behind in it.
    EXPECT_EQ(table.get_column(3).value()->texts(), (std::vector<std::string_view>{"kept"}));
    EXPECT_EQ(table.row_count(), 1u);
  }
}

TEST(Table2Test, InsertUnderAGivenRowId) {
  Table2 table = four_columns();
  // A freshly drawn id is used so that it cannot meet an id the table drew itself.
  const uint64_t row_id = RowId::new_id().value;
  ASSERT_TRUE(table.insert_row_with_id(row_id, row_of({{1, int64_t{1}}, {3, "a"s}})).has_value());
  EXPECT_EQ(table.get_all_row_ids_rss().to_vec(), (Ids{row_id}));
  EXPECT_TRUE(eq(*table.get_row(row_id).find(3), ColumnValue("a"s)));
  EXPECT_TRUE(table.get_row(row_id).find(2)->is_null());

  // Reusing the id is refused as DuplicateRowId; the checks that follow show the first row's cells
  // survive untouched.
  const auto again = table.insert_row_with_id(row_id, row_of({{1, int64_t{2}}, {3, "b"s}}));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(form(again.error()), "ColumnError(DuplicateRowId)");
  EXPECT_EQ(table.row_count(), 1u);
  EXPECT_EQ(table.get_column(3).value()->texts(), (std::vector<std::string_view>{"a"}));
  EXPECT_TRUE(eq(*table.get_row(row_id).find(1), ColumnValue(int64_t{1})));

  // Ids handed in ascending order come back in that order.
  Ids ids;
  // Five fresh ids, sorted, inserted in that order with values 0 to 4.
  for (int i = 0; i < 5; ++i) ids.push_back(RowId::new_id().value);
  std::sort(ids.begin(), ids.end());
  Table2 ordered;
  ASSERT_TRUE(ordered.add_column(1, Column::new_uint64()).has_value());
  for (size_t i = 0; i < ids.size(); ++i)
    ASSERT_TRUE(ordered.insert_row_with_id(ids[i], row_of({{1, uint64_t{i}}})).has_value());
  std::vector<uint64_t> order;
  // for_each_cell visits cells in stored order; reading 0,1,2,3,4 shows storage follows the
  // ascending ids.
  ordered.get_column(1).value()->for_each_cell(
      [&](uint64_t, const CellView& cell) { order.push_back(std::get<uint64_t>(cell)); });
  EXPECT_EQ(order, (std::vector<uint64_t>{0, 1, 2, 3, 4}));
}

TEST(Table2Test, RowCountFollowsTheFirstColumnAsColumnsAreAdded) {
  // Columns filled apart from the table may hold different rows (column k
  // holds k rows); the count and the row set come from the first column the
  // map yields, which changes as the map grows.
  Table2 table;
  // Column k is filled directly with rows 1..k before it is added, so columns differ in row count
  // (column 3 holds rows 1, 2, 3).
  for (uint64_t k = 1; k <= 40; ++k) {
    auto column = Column::new_int64();
    for (uint64_t row = 1; row <= k; ++row) ASSERT_TRUE(column->insert(row, int64_t{1}).has_value());
    // The ids are spread-out multiples of one constant, so the order the map yields changes as
    // columns arrive.
    ASSERT_TRUE(table.add_column(k * 7919, std::move(column)).has_value());
    // Finds the column the map yields first, the one row_count and the row set are expected to
    // follow.
    const Column* first = nullptr;
    table.columns().for_each([&](uint64_t, const std::shared_ptr<Column>& each) {
      if (!first) first = each.get();
    });
    EXPECT_EQ(table.row_count(), first->row_count());
    EXPECT_EQ(table.get_all_row_ids_rss().to_vec(), first->row_ids());
  }
}

TEST(Table2Test, ColumnsAddedTogetherMatchColumnsAddedOneByOne) {
  // Lists of column ids entered at once, after columns already there: the
  // entries up to the first id taken stay (that id's error comes back), and
  // the order the positional readers use is the map's, as if each column
  // had been added on its own.
  struct Case {
    // Column ids added one at a time to both tables before the batch.
    Ids before;
    // Column ids handed to add_columns at once and then replayed one at a time on the other table.
    Ids added;
    // The id expected to be refused as already present, or none when the batch is accepted whole.
    std::optional<uint64_t> clash;
  };
  Ids many;
  // 5000 distinct ids, enough to exercise a large batch.
  for (uint64_t k = 1; k <= 5000; ++k) many.push_back(k * 7919);
  Ids many_with_repeat = many;
  // Repeats the 18th id at position 3000, so the batch clashes with itself there; entries before
  // it stay.
  many_with_repeat.insert(many_with_repeat.begin() + 3000, many[17]);
  // Among the cases, {1,2} then {3,4,0} shows that id 0 is accepted, and {9} then {8,9,10} clashes
  // with a column that was already present.
  const std::vector<Case> cases = {
      {{}, {}, std::nullopt},   {{}, {5}, std::nullopt},          {{1, 2}, {3, 4, 0}, std::nullopt},
      {{}, many, std::nullopt}, {{}, many_with_repeat, many[17]}, {{9}, {8, 9, 10}, 9},
  };
  for (const Case& c : cases) {
    Table2 together;
    Table2 one_by_one;
    for (const uint64_t id : c.before) {
      ASSERT_TRUE(together.add_column(id, Column::new_int64()).has_value());
      ASSERT_TRUE(one_by_one.add_column(id, Column::new_int64()).has_value());
    }
    Table2::NewColumns columns;
    for (const uint64_t id : c.added) columns.emplace_back(id, Column::new_int64());
    // Batch add on one table; the loop below adds the same ids singly to the other and stops at
    // the first error, as the batch is expected to.
    const auto added = together.add_columns(std::move(columns));
    std::optional<TableError> first_error;
    for (const uint64_t id : c.added) {
      auto one = one_by_one.add_column(id, Column::new_int64());
      if (!one) {
        first_error = one.error();
        break;
      }
    }
    // Both routes must agree on whether a clash happened and, below, on which id it named.
    ASSERT_EQ(added.has_value(), !c.clash.has_value());
    ASSERT_EQ(first_error.has_value(), c.clash.has_value());
    if (c.clash) {
      EXPECT_EQ(form(added.error()), "ColumnAlreadyExists(" + std::to_string(*c.clash) + ")");
      EXPECT_EQ(form(added.error()), form(*first_error));
    }
    // Both tables must end up holding the same set of column ids, whatever was kept before the
    // clash.
    std::set<uint64_t> held;
    together.columns().for_each([&](uint64_t id, const std::shared_ptr<Column>&) { held.insert(id); });
    std::set<uint64_t> expected;
    one_by_one.columns().for_each([&](uint64_t id, const std::shared_ptr<Column>&) { expected.insert(id); });
    EXPECT_EQ(held, expected);
    Ids map_order;
    together.columns().for_each([&](uint64_t id, const std::shared_ptr<Column>&) { map_order.push_back(id); });
    // column_ids_in_order must list ids exactly as the map iterates them, since positional inserts
    // rely on that order.
    EXPECT_EQ(together.column_ids_in_order(), map_order);
    // The positional store reaches every column.
    std::vector<ColumnValue> values(map_order.size(), ColumnValue(int64_t{3}));
    std::vector<ColumnValue*> cells;
    for (ColumnValue& value : values) cells.push_back(&value);
    // Storing by position under a fresh id must reach every column.
    ASSERT_TRUE(together.insert_fresh_cells(RowId::new_id().value, cells).has_value());
    // With no columns there is nothing to count, so the count is 0; otherwise it is 1.
    EXPECT_EQ(together.row_count(), map_order.empty() ? 0u : 1u);
    for (const uint64_t id : map_order) EXPECT_EQ(together.get_column(id).value()->row_count(), 1u);
  }
}

TEST(Table2Test, AFreshIdMeetingARowOfAColumnThatArrivedWithRowsIsRefused) {
  // A column handed over holding rows (as a table read from a file is built)
  // brings an id nobody registered; a fresh draw of that id must still meet
  // it (a draw x gives the id x + 1).
  auto column = Column::new_int64();
  // The column holds row 80001 before the table sees it, so the table never drew that id.
  ASSERT_TRUE(column->insert(80001, ColumnValue(int64_t{5})).has_value());
  Table2 table;
  ASSERT_TRUE(table.add_column(1, column).has_value());
  // Fixes the random source at 80000; by the rule above, the next fresh id is 80001, which the
  // column already holds.
  random::set_source_for_tests([] { return uint64_t{80000}; });
  const auto refused = table.insert_row(row_of({{1, int64_t{7}}}));
  // Restores the random source before any ASSERT can return early and leave it fixed for later
  // tests.
  random::set_source_for_tests(nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(form(refused.error()), "ColumnError(DuplicateRowId)");
  // The refused row adds nothing; only the row the column arrived with is counted.
  EXPECT_EQ(table.row_count(), 1u);
}

TEST(Table2Test, CellsByPositionStoreAsCellsById) {
  // The same rows by id and by position land alike in two tables; a column
  // left out is Null and a refused row leaves nothing.
  Table2 by_id = four_columns();
  Table2 by_position = four_columns();
  const std::vector<uint64_t>& order = by_position.column_ids_in_order();
  ASSERT_EQ(std::set<uint64_t>(order.begin(), order.end()), (std::set<uint64_t>{1, 2, 3, 4}));
  const std::vector<std::vector<std::pair<uint64_t, ColumnValue>>> rows = {
      {{1, int64_t{7}}, {2, 1.5}, {3, "x"s}, {4, uint64_t{9}}},
      {{3, "y"s}},
      {},
  };
  for (const auto& row : rows) {
    const uint64_t row_id = RowId::new_id().value;
    // The by-id table stores the row under the same fresh id used for the positional table.
    ASSERT_TRUE(by_id.insert_fresh_row(row_id, row_of(row)).has_value());
    // Every position defaults to Null, and a null pointer marks a column left out of this row.
    std::vector<ColumnValue> values(order.size(), ColumnValue(Null{}));
    std::vector<ColumnValue*> cells(order.size(), nullptr);
    for (const auto& [id, value] : row) {
      // Position of the column id within the positional order, found by a linear search.
      const size_t at = static_cast<size_t>(std::find(order.begin(), order.end(), id) - order.begin());
      values[at] = value;
      cells[at] = &values[at];
    }
    // Stores the row by position; the empty third row passes only null pointers.
    ASSERT_TRUE(by_position.insert_fresh_cells(row_id, cells).has_value());
  }
  for (const uint64_t id : {1, 2, 3, 4}) {
    const auto expected = by_id.get_column(id).value();
    const auto actual = by_position.get_column(id).value();
    EXPECT_EQ(actual->row_ids(), expected->row_ids());
    // Each stored cell must be equal in both tables, so a column left out by position reads as
    // Null just as by id.
    for (const uint64_t row_id : expected->row_ids()) EXPECT_EQ(actual->get(row_id), expected->get(row_id));
  }

  // Int64 values for every position; only column 1 is Int64, so the row must be refused.
  std::vector<ColumnValue> mistyped(order.size(), ColumnValue(int64_t{1}));
  std::vector<ColumnValue*> cells;
  for (ColumnValue& value : mistyped) cells.push_back(&value);
  const auto refused = by_position.insert_fresh_cells(RowId::new_id().value, cells);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(form(refused.error()), "ColumnError(TypeMismatch)");
  // After the refusal each column still holds the three earlier rows and no cell of the refused
  // one.
  for (const uint64_t id : {1, 2, 3, 4}) EXPECT_EQ(by_position.get_column(id).value()->row_count(), rows.size());

  // A column that arrived holding rows still meets a fresh id it holds.
  auto column = Column::new_int64();
  ASSERT_TRUE(column->insert(80001, ColumnValue(int64_t{5})).has_value());
  Table2 restored;
  ASSERT_TRUE(restored.add_column(1, column).has_value());
  ColumnValue seven = int64_t{7};
  ColumnValue* one_cell[] = {&seven};
  // The given id 80001 is one the column arrived holding, so the positional insert also reports
  // DuplicateRowId.
  const auto clash = restored.insert_fresh_cells(80001, one_cell);
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(form(clash.error()), "ColumnError(DuplicateRowId)");
  EXPECT_EQ(restored.row_count(), 1u);
}

}  // namespace
}  // namespace vv
