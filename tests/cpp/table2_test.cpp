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

Table2::RowValues row_of(std::vector<std::pair<uint64_t, ColumnValue>> cells) {
  Table2::RowValues row;
  for (auto& [id, value] : cells) row.try_emplace(id, std::move(value));
  return row;
}

// Columns 1: Int64, 2: Float64, 3: String, 4: UInt64.
Table2 four_columns() {
  Table2 table;
  EXPECT_TRUE(table.add_column(1, Column::new_int64()).has_value());
  EXPECT_TRUE(table.add_column(2, Column::new_float64()).has_value());
  EXPECT_TRUE(table.add_column(3, Column::new_string()).has_value());
  EXPECT_TRUE(table.add_column(4, Column::new_uint64()).has_value());
  return table;
}

std::string form(const TableError& error) { return error.variant_form(); }

TEST(Table2Test, ColumnsByIdAndTheirErrors) {
  Table2 table;
  auto first = Column::new_int64();
  const Column* kept = first.get();
  ASSERT_TRUE(table.add_column(42, std::move(first)).has_value());
  const auto again = table.add_column(42, Column::new_string());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(form(again.error()), "ColumnAlreadyExists(42)");
  EXPECT_EQ(table.get_column(42).value().get(), kept);
  EXPECT_EQ(table.get_column(42).value()->type_name(), "Int64");
  EXPECT_EQ(form(table.get_column(7).error()), "ColumnNotFound(7)");
  EXPECT_EQ(form(table.find_rows(7, int64_t{1}).error()), "ColumnNotFound(7)");
  EXPECT_EQ(table.columns().size(), 1u);
}

TEST(Table2Test, MovedFromTableIsEmpty) {
  Table2 table = four_columns();
  ASSERT_TRUE(table.insert_row({}).has_value());
  Table2 moved = std::move(table);
  EXPECT_EQ(moved.row_count(), 1u);
  EXPECT_EQ(table.row_count(), 0u);  // NOLINT(bugprone-use-after-move): the moved-from state is the subject
  EXPECT_EQ(table.columns().size(), 0u);
  EXPECT_EQ(form(table.get_column(1).error()), "ColumnNotFound(1)");
  ASSERT_TRUE(table.add_column(1, Column::new_int64()).has_value());
  ASSERT_TRUE(table.insert_row({}).has_value());
  EXPECT_EQ(table.row_count(), 1u);
  table = std::move(moved);
  EXPECT_EQ(table.columns().size(), 4u);
  EXPECT_EQ(moved.columns().size(), 0u);
  EXPECT_EQ(moved.row_count(), 0u);
}

TEST(Table2Test, TableWithoutColumns) {
  Table2 table;
  const auto first = table.insert_row({});
  const auto second = table.insert_row(row_of({{1, int64_t{1}}}));
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_NE(*first, *second);
  EXPECT_GE(*first, 1u);
  EXPECT_LT(*first, uint64_t{1} << 63);
  EXPECT_EQ(table.row_count(), 0u);
  EXPECT_TRUE(table.get_all_row_ids_rss().empty());
  EXPECT_EQ(table.get_row(*first).size(), 0u);
}

TEST(Table2Test, RowsShareOneIdAcrossColumns) {
  Table2 table = four_columns();
  const auto empty = table.insert_row({});
  ASSERT_TRUE(empty.has_value());
  const auto full =
      table.insert_row(row_of({{1, int64_t{-3}}, {2, 2.5}, {3, "x"s}, {4, uint64_t{9}}, {99, "ignored"s}}));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(table.row_count(), 2u);
  EXPECT_EQ(table.get_all_row_ids_rss().to_vec(), (Ids{std::min(*empty, *full), std::max(*empty, *full)}));

  const auto nulls = table.get_row(*empty);
  ASSERT_EQ(nulls.size(), 4u);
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
  EXPECT_EQ(table.find_rows(1, Null{}).value(), (Ids{*empty}));
  EXPECT_EQ(form(table.find_rows(3, uint64_t{1}).error()), "ColumnError(TypeMismatch)");
  EXPECT_EQ(table.get_column(3).value()->texts(), (std::vector<std::string_view>{"x"}));
}

// A row that any column refuses leaves no cell in any column, whichever
// column the map yields first.
TEST(Table2Test, RefusedRowLeavesEveryColumnUnchanged) {
  const std::vector<std::pair<uint64_t, ColumnValue>> wrong = {
      {1, 1.0}, {2, int64_t{1}}, {3, uint64_t{1}}, {4, "1"s}};
  for (const auto& [bad_column, bad_value] : wrong) {
    Table2 table = four_columns();
    const auto kept = table.insert_row(row_of({{3, "kept"s}}));
    ASSERT_TRUE(kept.has_value());
    auto values = row_of({{1, int64_t{5}}, {2, 5.0}, {3, "new text"s}, {4, uint64_t{5}}});
    *values.find(bad_column) = bad_value;
    const auto refused = table.insert_row(std::move(values));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(form(refused.error()), "ColumnError(TypeMismatch)");
    for (uint64_t id = 1; id <= 4; ++id) {
      const auto column = table.get_column(id).value();
      EXPECT_EQ(column->row_ids(), (Ids{*kept})) << "column " << id;
    }
    EXPECT_EQ(table.get_column(3).value()->texts(), (std::vector<std::string_view>{"kept"}));
    EXPECT_EQ(table.row_count(), 1u);
  }
}

TEST(Table2Test, InsertUnderAGivenRowId) {
  Table2 table = four_columns();
  const uint64_t row_id = RowId::new_id().value;
  ASSERT_TRUE(table.insert_row_with_id(row_id, row_of({{1, int64_t{1}}, {3, "a"s}})).has_value());
  EXPECT_EQ(table.get_all_row_ids_rss().to_vec(), (Ids{row_id}));
  EXPECT_TRUE(eq(*table.get_row(row_id).find(3), ColumnValue("a"s)));
  EXPECT_TRUE(table.get_row(row_id).find(2)->is_null());

  const auto again = table.insert_row_with_id(row_id, row_of({{1, int64_t{2}}, {3, "b"s}}));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(form(again.error()), "ColumnError(DuplicateRowId)");
  EXPECT_EQ(table.row_count(), 1u);
  EXPECT_EQ(table.get_column(3).value()->texts(), (std::vector<std::string_view>{"a"}));
  EXPECT_TRUE(eq(*table.get_row(row_id).find(1), ColumnValue(int64_t{1})));

  // Ids handed in ascending order come back in that order.
  Ids ids;
  for (int i = 0; i < 5; ++i) ids.push_back(RowId::new_id().value);
  std::sort(ids.begin(), ids.end());
  Table2 ordered;
  ASSERT_TRUE(ordered.add_column(1, Column::new_uint64()).has_value());
  for (size_t i = 0; i < ids.size(); ++i)
    ASSERT_TRUE(ordered.insert_row_with_id(ids[i], row_of({{1, uint64_t{i}}})).has_value());
  std::vector<uint64_t> order;
  ordered.get_column(1).value()->for_each_cell(
      [&](uint64_t, const CellView& cell) { order.push_back(std::get<uint64_t>(cell)); });
  EXPECT_EQ(order, (std::vector<uint64_t>{0, 1, 2, 3, 4}));
}

TEST(Table2Test, RowCountFollowsTheFirstColumnAsColumnsAreAdded) {
  // Columns filled apart from the table may hold different rows (column k
  // holds k rows); the count and the row set come from the first column the
  // map yields, which changes as the map grows.
  Table2 table;
  for (uint64_t k = 1; k <= 40; ++k) {
    auto column = Column::new_int64();
    for (uint64_t row = 1; row <= k; ++row) ASSERT_TRUE(column->insert(row, int64_t{1}).has_value());
    ASSERT_TRUE(table.add_column(k * 7919, std::move(column)).has_value());
    const Column* first = nullptr;
    table.columns().for_each([&](uint64_t, const std::shared_ptr<Column>& each) {
      if (!first) first = each.get();
    });
    EXPECT_EQ(table.row_count(), first->row_count());
    EXPECT_EQ(table.get_all_row_ids_rss().to_vec(), first->row_ids());
  }
}

// The rows of insert_rows, cell by cell, against the same rows stored by
// insert_row one at a time: every cell, the row count and the String
// column's texts in registration order.
void expect_same_rows(const Table2& bulk, const Ids& bulk_ids, const Table2& single, const Ids& single_ids) {
  ASSERT_EQ(bulk_ids.size(), single_ids.size());
  EXPECT_EQ(bulk.row_count(), single.row_count());
  for (size_t i = 0; i < bulk_ids.size(); ++i) {
    const auto left = bulk.get_row(bulk_ids[i]);
    const auto right = single.get_row(single_ids[i]);
    ASSERT_EQ(left.size(), right.size());
    left.for_each([&](uint64_t id, const ColumnValue& value) {
      EXPECT_TRUE(eq(value, *right.find(id))) << "row " << i << " column " << id;
    });
  }
  for (uint64_t id = 1; id <= 4; ++id) {
    EXPECT_EQ(bulk.get_column(id).value()->row_ids().size(), bulk_ids.size()) << "column " << id;
  }
  EXPECT_EQ(bulk.get_column(3).value()->texts(), single.get_column(3).value()->texts());
}

// Rows of `cells` one at a time, up to the first refusal.
std::pair<Ids, std::optional<TableError>> insert_one_by_one(Table2& table, const Table2::RowColumns& cells,
                                                            size_t rows) {
  Ids ids;
  for (size_t i = 0; i < rows; ++i) {
    Table2::RowValues row;
    cells.for_each([&](uint64_t id, const std::vector<ColumnValue>& values) { row[id] = values[i]; });
    auto stored = table.insert_row(std::move(row));
    if (!stored) return {ids, stored.error()};
    ids.push_back(*stored);
  }
  return {ids, std::nullopt};
}

TEST(Table2Test, ManyRowsAtOnceAsOneByOne) {
  // Column 2 is not given (Null throughout); column 99 is not a column.
  Table2::RowColumns cells;
  const size_t rows = 3000;
  for (size_t i = 0; i < rows; ++i) {
    cells[1].push_back(i % 7 == 0 ? ColumnValue(Null{}) : ColumnValue(static_cast<int64_t>(i) - 1500));
    cells[3].push_back(i % 5 == 0 ? ColumnValue(Null{}) : ColumnValue("t" + std::to_string((i * 7919) % 311)));
    cells[4].push_back(ColumnValue(uint64_t{i} << 40));
    cells[99].push_back(ColumnValue(1.5));
  }
  Table2 single = four_columns();
  const auto [single_ids, single_error] = insert_one_by_one(single, cells, rows);
  ASSERT_FALSE(single_error);
  Table2 bulk = four_columns();
  const auto bulk_ids = bulk.insert_rows(cells, rows);
  ASSERT_TRUE(bulk_ids.has_value());
  expect_same_rows(bulk, *bulk_ids, single, single_ids);
  EXPECT_EQ(bulk.find_rows(1, Null{}).value().size(), (rows + 6) / 7);

  // More rows join the stored ones; no rows change nothing.
  ASSERT_TRUE(bulk.insert_rows(cells, 10).has_value());
  EXPECT_EQ(bulk.row_count(), rows + 10);
  EXPECT_TRUE(bulk.insert_rows(cells, 0).value().empty());
  EXPECT_EQ(bulk.row_count(), rows + 10);

  // Without columns, rows get fresh ids and store nothing.
  Table2 bare;
  const auto bare_ids = bare.insert_rows(cells, 3).value();
  EXPECT_EQ(std::set<uint64_t>(bare_ids.begin(), bare_ids.end()).size(), 3u);
  EXPECT_EQ(bare.row_count(), 0u);
}

TEST(Table2Test, ManyRowsStopAtTheFirstRefusedRow) {
  // Row 4 holds a Float64 for the UInt64 column 4, row 6 an Int64 for the
  // String column 3; whatever order the map yields the columns in, row 4
  // ends the insertion with rows 0 to 3 stored and no text of a later row.
  Table2::RowColumns cells;
  for (size_t i = 0; i < 8; ++i) {
    cells[1].push_back(ColumnValue(static_cast<int64_t>(i)));
    cells[3].push_back(i == 6 ? ColumnValue(int64_t{6}) : ColumnValue("row " + std::to_string(i)));
    cells[4].push_back(i == 4 ? ColumnValue(4.0) : ColumnValue(uint64_t{i}));
  }
  Table2 single = four_columns();
  const auto [single_ids, single_error] = insert_one_by_one(single, cells, 8);
  ASSERT_TRUE(single_error);
  Table2 bulk = four_columns();
  EXPECT_EQ(bulk.first_mistyped_row(cells, 8), std::optional<size_t>(4));
  EXPECT_EQ(bulk.first_mistyped_row(cells, 4), std::nullopt);
  const auto refused = bulk.insert_rows(cells, 8);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().row, 4u);
  EXPECT_EQ(refused.error().error, *single_error);
  EXPECT_EQ(form(refused.error().error), "ColumnError(TypeMismatch)");
  Ids stored = bulk.get_all_row_ids_rss().to_vec();
  ASSERT_EQ(stored.size(), 4u);
  // Stored rows in row order: column 1 holds the row number.
  std::sort(stored.begin(), stored.end(), [&](uint64_t a, uint64_t b) {
    return std::get<int64_t>(*bulk.get_column(1).value()->get(a)) <
           std::get<int64_t>(*bulk.get_column(1).value()->get(b));
  });
  expect_same_rows(bulk, stored, single, single_ids);
}

TEST(Table2Test, ManyRowsRefuseAFreshIdThatAColumnHolds) {
  // Each table holds a row stored under an id the generator never handed
  // out; the script then draws a fresh id, that id and another fresh one (a
  // draw x gives the id x + 1).
  Table2::RowColumns cells;
  for (int64_t i = 0; i < 3; ++i) {
    cells[1].push_back(ColumnValue(i));
    cells[3].push_back(ColumnValue("text " + std::to_string(i)));
  }
  auto table_holding = [](uint64_t clash, std::vector<uint64_t> draws) {
    Table2 table = four_columns();
    EXPECT_TRUE(table.insert_row_with_id(clash, row_of({{1, int64_t{-1}}})).has_value());
    random::set_source_for_tests([draws, next = size_t{0}]() mutable { return draws.at(next++); });
    return table;
  };
  Table2 single = table_holding(60001, {61000, 60000});
  const auto [single_ids, single_error] = insert_one_by_one(single, cells, 3);
  Table2 bulk = table_holding(70001, {71000, 70000, 72000});
  const auto refused = bulk.insert_rows(cells, 3);
  random::set_source_for_tests(nullptr);

  ASSERT_TRUE(single_error);
  EXPECT_EQ(form(*single_error), "ColumnError(DuplicateRowId)");
  EXPECT_EQ(single_ids, (Ids{61001}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().row, 1u);
  EXPECT_EQ(refused.error().error, *single_error);
  EXPECT_EQ(bulk.get_all_row_ids_rss().to_vec(), (Ids{70001, 71001}));
  EXPECT_EQ(bulk.get_column(3).value()->texts(), single.get_column(3).value()->texts());
  EXPECT_TRUE(eq(*bulk.get_column(3).value()->get(71001), ColumnValue("text 0"s)));
}

TEST(Table2Test, AFreshIdMeetingARowOfAColumnThatArrivedWithRowsIsRefused) {
  // A column handed over holding rows (as a table read from a file is built)
  // brings an id nobody registered; a fresh draw of that id must still meet
  // it (a draw x gives the id x + 1).
  auto column = Column::new_int64();
  ASSERT_TRUE(column->insert(80001, ColumnValue(int64_t{5})).has_value());
  Table2 table;
  ASSERT_TRUE(table.add_column(1, column).has_value());
  random::set_source_for_tests([] { return uint64_t{80000}; });
  const auto refused = table.insert_row(row_of({{1, int64_t{7}}}));
  random::set_source_for_tests(nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(form(refused.error()), "ColumnError(DuplicateRowId)");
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
    ASSERT_TRUE(by_id.insert_fresh_row(row_id, row_of(row)).has_value());
    std::vector<ColumnValue> values(order.size(), ColumnValue(Null{}));
    std::vector<ColumnValue*> cells(order.size(), nullptr);
    for (const auto& [id, value] : row) {
      const size_t at = static_cast<size_t>(std::find(order.begin(), order.end(), id) - order.begin());
      values[at] = value;
      cells[at] = &values[at];
    }
    ASSERT_TRUE(by_position.insert_fresh_cells(row_id, cells).has_value());
  }
  for (const uint64_t id : {1, 2, 3, 4}) {
    const auto expected = by_id.get_column(id).value();
    const auto actual = by_position.get_column(id).value();
    EXPECT_EQ(actual->row_ids(), expected->row_ids());
    for (const uint64_t row_id : expected->row_ids()) EXPECT_EQ(actual->get(row_id), expected->get(row_id));
  }

  std::vector<ColumnValue> mistyped(order.size(), ColumnValue(int64_t{1}));
  std::vector<ColumnValue*> cells;
  for (ColumnValue& value : mistyped) cells.push_back(&value);
  const auto refused = by_position.insert_fresh_cells(RowId::new_id().value, cells);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(form(refused.error()), "ColumnError(TypeMismatch)");
  for (const uint64_t id : {1, 2, 3, 4}) EXPECT_EQ(by_position.get_column(id).value()->row_count(), rows.size());

  // A column that arrived holding rows still meets a fresh id it holds.
  auto column = Column::new_int64();
  ASSERT_TRUE(column->insert(80001, ColumnValue(int64_t{5})).has_value());
  Table2 restored;
  ASSERT_TRUE(restored.add_column(1, column).has_value());
  ColumnValue seven = int64_t{7};
  ColumnValue* one_cell[] = {&seven};
  const auto clash = restored.insert_fresh_cells(80001, one_cell);
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(form(clash.error()), "ColumnError(DuplicateRowId)");
  EXPECT_EQ(restored.row_count(), 1u);
}

}  // namespace
}  // namespace vv
