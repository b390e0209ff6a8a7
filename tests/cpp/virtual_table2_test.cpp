/*
 * Exercises a virtual table whose columns are keyed by id, covering column adding, row inserting,
 * lookups and their error texts, copying chosen rows under remapped column ids, and the unified::
 * functions that give the same operations over a stored Table2. Row ids drawn for virtual rows
 * have bit 63 set. Tests that check which ids were recorded open an ExecutionContextScope first,
 * so each draw lands in that context's used_ids set. Rows are compared as sorted text lines, which
 * keeps results independent of the random ids. The file also checks empty-column creation by type
 * name, the column-id mapping, and that gather_cells agrees with per-row get.
 */
#include "view/virtual_table/virtual_table2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "table/storage/table2.h"
#include "view/operations/search_result.h"
#include "view/utils/execution_context.h"
#include "view/utils/vrow_id.h"
#include "view/virtual_table/row_copy.h"
#include "view/virtual_table/unified_table2.h"

namespace vv {
namespace {

// The high bit: drawn virtual row ids are at least kBit63 + 1, while mapped column ids stay below
// it.
constexpr uint64_t kBit63 = uint64_t{1} << 63;

// Builds a row from id/value pairs; try_emplace keeps the first value when an id is listed twice.
VirtualTable2::RowValues row_of(std::vector<std::pair<uint64_t, ColumnValue>> cells) {
  VirtualTable2::RowValues row;
  for (auto& [id, value] : cells) row.try_emplace(id, std::move(value));
  return row;
}

// Columns 1: Int64, 2: String.
VirtualTable2 two_columns() {
  // EXPECT_TRUE outside a test body still records a failure, but the table is returned regardless.
  VirtualTable2 table;
  EXPECT_TRUE(table.add_column(1, Column::new_int64()));
  EXPECT_TRUE(table.add_column(2, Column::new_string()));
  return table;
}

// A row's cells as "variant form | variant form", in the given column order.
std::string line_of(const VirtualTable2& table, uint64_t row_id, const std::vector<uint64_t>& columns) {
  // A cell for which get_value gives nullopt prints as "-", while a stored null prints its variant
  // form, as in "Int64(5) | Null".
  std::string line;
  for (const uint64_t column : columns) {
    const std::optional<ColumnValue> value = table.get_value(row_id, column);
    line += (line.empty() ? "" : " | ") + (value ? value->variant_form() : "-");
  }
  return line;
}

std::vector<std::string> sorted_lines(const VirtualTable2& table, const std::vector<uint64_t>& columns) {
  std::vector<std::string> lines;
  for (const uint64_t row_id : table.all_row_ids()) lines.push_back(line_of(table, row_id, columns));
  // Sorting removes any dependence on the order all_row_ids returns the randomly drawn ids in.
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST(VirtualTable2Test, ATableWithoutColumnsHasNoRows) {
  const auto context = ExecutionContext::new_context();
  ExecutionContextScope scope(context);
  VirtualTable2 table;
  EXPECT_EQ(table.row_count(), 0u);
  EXPECT_TRUE(table.all_row_ids().empty());
  EXPECT_TRUE(table.all_row_ids_rss().empty());
  EXPECT_EQ(table.first_column(), nullptr);
  // With no column to hold it, the insert still succeeds and draws an id, recorded in the context,
  // yet row_count stays 0.
  const auto id = table.insert_row(row_of({{1, int64_t{1}}}));
  ASSERT_TRUE(id);
  EXPECT_GE(*id, kBit63 + 1);
  EXPECT_TRUE(context->used_ids.lock()->contains(*id));
  EXPECT_EQ(table.row_count(), 0u);
}

// A duplicate column id is refused without replacing the stored column, and add_column leaves
// column_order untouched.
TEST(VirtualTable2Test, AddingATakenIdLeavesTheTableAsItWas) {
  VirtualTable2 table;
  auto first = Column::new_int64();
  const Column* kept = first.get();
  ASSERT_TRUE(table.add_column(7, std::move(first)));
  const auto again = table.add_column(7, Column::new_string());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Column 7 already exists");
  EXPECT_EQ(table.columns().size(), 1u);
  EXPECT_EQ(table.get_column(7).value().get(), kept);
  EXPECT_EQ(table.first_column(), kept);
  EXPECT_TRUE(table.column_order.empty());
}

// Column 99 is not in the table, so its cell is dropped; column 2, not given, is filled with Null.
TEST(VirtualTable2Test, InsertRowFillsMissingColumnsAndIgnoresOthers) {
  VirtualTable2 table = two_columns();
  const auto id = table.insert_row(row_of({{1, int64_t{5}}, {99, std::string("ignored")}}));
  ASSERT_TRUE(id);
  EXPECT_EQ(table.row_count(), 1u);
  EXPECT_EQ(line_of(table, *id, {1, 2}), "Int64(5) | Null");
  EXPECT_EQ(table.all_row_ids(), std::vector<uint64_t>{*id});
  EXPECT_TRUE(table.row_order.empty());
}

TEST(VirtualTable2Test, ARefusedRowLeavesNoCell) {
  const auto context = ExecutionContext::new_context();
  ExecutionContextScope scope(context);
  VirtualTable2 table = two_columns();
  // Column 1 accepts its value, column 2 refuses: nothing is stored.
  const auto refused = table.insert_row(row_of({{1, int64_t{5}}, {2, int64_t{6}}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Failed to insert into column 2: TypeMismatch");
  EXPECT_EQ(table.get_column(1).value()->row_count(), 0u);
  EXPECT_EQ(table.get_column(2).value()->row_count(), 0u);
  // The row's id was drawn all the same.
  EXPECT_EQ(context->used_ids.lock()->size(), 1u);
}

// get_column says "VirtualTable2 column 9 not found", while every find_* says "Column 9 not
// found"; an Int64 bound on the Float64 column gives the bare "TypeMismatch".
TEST(VirtualTable2Test, LookupTexts) {
  VirtualTable2 table;
  ASSERT_TRUE(table.add_column(3, Column::new_float64()));
  ASSERT_TRUE(table.insert_row(row_of({{3, 1.0}})));
  EXPECT_EQ(table.get_column(9).error(), "VirtualTable2 column 9 not found");
  EXPECT_EQ(table.get_value(1, 9), std::nullopt);
  const ColumnValue one = int64_t{1};
  const std::vector<unified::Found> missing = {
      table.find_rows_rss(9, one),          table.find_equal_or_greater_rss(9, one),
      table.find_equal_or_less_rss(9, one), table.find_greater_rss(9, one),
      table.find_less_rss(9, one),          table.find_between_rss(9, one, one)};
  for (const auto& found : missing) EXPECT_EQ(found.error(), "Column 9 not found");
  // A bound of another type: the column error's variant form alone.
  const std::vector<unified::Found> mismatched = {
      table.find_rows_rss(3, one),          table.find_equal_or_greater_rss(3, one),
      table.find_equal_or_less_rss(3, one), table.find_greater_rss(3, one),
      table.find_less_rss(3, one),          table.find_between_rss(3, one, one)};
  for (const auto& found : mismatched) EXPECT_EQ(found.error(), "TypeMismatch");
  // The stored 1.0 is found with 1.0 as the upper bound, so that bound is inclusive.
  EXPECT_EQ(table.find_between_rss(3, 0.5, 1.0).value().size(), 1u);
}

// On a Table2, errors carry the "Table2 <operation> error:" prefix and wrap the column's error as
// ColumnError(TypeMismatch).
TEST(VirtualTable2Test, Table2SideTexts) {
  Table2 table;
  EXPECT_TRUE(unified::all_row_ids(table).empty());
  EXPECT_TRUE(unified::all_row_ids_rss(table).empty());
  ASSERT_TRUE(table.add_column(3, Column::new_float64()));
  // An empty row in a table with a column reads that cell back as Null, while an unknown column
  // gives nullopt.
  const auto row = table.insert_row({});
  ASSERT_TRUE(row);
  EXPECT_EQ(unified::all_row_ids(table), std::vector<uint64_t>{*row});
  EXPECT_EQ(unified::get_value(table, *row, 3), ColumnValue(Null{}));
  EXPECT_EQ(unified::get_value(table, *row, 9), std::nullopt);
  EXPECT_EQ(unified::get_column(table, 9).error(), "Table2 get_column error: ColumnNotFound(9)");
  const ColumnValue one = int64_t{1};
  // Pairs each operation's name with its results on a missing and on a mistyped column, so one
  // loop checks both texts.
  struct Case {
    std::string operation;
    unified::Found missing;
    unified::Found mismatched;
  };
  const std::vector<Case> cases = {
      {"find_rows_rss", unified::find_rows_rss(table, 9, one), unified::find_rows_rss(table, 3, one)},
      {"find_equal_or_greater_rss", unified::find_equal_or_greater_rss(table, 9, one),
       unified::find_equal_or_greater_rss(table, 3, one)},
      {"find_equal_or_less_rss", unified::find_equal_or_less_rss(table, 9, one),
       unified::find_equal_or_less_rss(table, 3, one)},
      {"find_greater_rss", unified::find_greater_rss(table, 9, one), unified::find_greater_rss(table, 3, one)},
      {"find_less_rss", unified::find_less_rss(table, 9, one), unified::find_less_rss(table, 3, one)},
      {"find_between_rss", unified::find_between_rss(table, 9, one, one),
       unified::find_between_rss(table, 3, one, one)},
  };
  for (const Case& each : cases) {
    EXPECT_EQ(each.missing.error(), "Table2 " + each.operation + " error: ColumnNotFound(9)");
    EXPECT_EQ(each.mismatched.error(), "Table2 " + each.operation + " error: ColumnError(TypeMismatch)");
  }
}

// Rows 3 and 5 (the source's own ids) of a source with an Int64, a String
// and a UInt64 column, each with a null cell and a marker value.
struct Source {
  // The ids insert_row returned for the two source rows.
  VirtualTable2 table;
  uint64_t row3 = 0;
  uint64_t row5 = 0;
};

Source source_table() {
  Source source;
  EXPECT_TRUE(source.table.add_column(1, Column::new_int64()));
  EXPECT_TRUE(source.table.add_column(2, Column::new_string()));
  EXPECT_TRUE(source.table.add_column(4, Column::new_uint64()));
  // row3 leaves column 4 Null; row5 leaves column 2 Null and holds the Int64 and UInt64 extremes,
  // so the copies must keep the full value range.
  source.row3 = source.table.insert_row(row_of({{1, int64_t{3}}, {2, std::string("three")}})).value();
  source.row5 =
      source.table
          .insert_row(row_of({{1, std::numeric_limits<int64_t>::min()}, {4, std::numeric_limits<uint64_t>::max()}}))
          .value();
  return source;
}

SourceToResult map_of(std::vector<std::pair<uint64_t, uint64_t>> entries) {
  SourceToResult map;
  // A repeated source id keeps the last result id given.
  for (const auto& [source, result] : entries) map[source] = result;
  return map;
}

TEST(VirtualTable2Test, CreateFilteredTableCopiesTheListedRows) {
  const Source source = source_table();
  const SourceToResult map = map_of({{1, 11}, {2, 12}, {4, 14}});
  // row5 is listed twice, yet the copy holds two rows, so repeats are collapsed; each source
  // column is copied under its mapped id with its type.
  auto copy = VirtualTable2::create_filtered_table(source.table, {source.row5, source.row3, source.row5}, map);
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ(copy->row_count(), 2u);
  EXPECT_EQ(copy->get_column(11).value()->type_name(), "Int64");
  EXPECT_EQ(copy->get_column(12).value()->type_name(), "String");
  EXPECT_EQ(copy->get_column(14).value()->type_name(), "UInt64");
  EXPECT_TRUE(copy->row_order.empty());
  EXPECT_TRUE(copy->column_order.empty());
  EXPECT_EQ(sorted_lines(*copy, {11, 12, 14}),
            (std::vector<std::string>{"Int64(-9223372036854775808) | Null | UInt64(18446744073709551615)",
                                      "Int64(3) | String(\"three\") | Null"}));
  for (const uint64_t row_id : copy->all_row_ids()) {
    EXPECT_GE(row_id, kBit63 + 1);
    EXPECT_NE(row_id, source.row3);
    EXPECT_NE(row_id, source.row5);
  }
  // The copy's null set and value index answer as the source's.
  EXPECT_EQ(copy->find_rows_rss(14, Null{}).value().size(), 1u);
  EXPECT_EQ(copy->find_rows_rss(11, std::numeric_limits<int64_t>::min()).value().size(), 1u);
  EXPECT_EQ(copy->find_rows_rss(12, std::string("three")).value().size(), 1u);

  // A second copy of the same rows has other ids.
  auto second =
      VirtualTable2::from_row_ids_rss(source.table, RangeSplitSortAtom::from_vec({source.row3, source.row5}), map);
  ASSERT_TRUE(second);
  EXPECT_EQ(sorted_lines(*second, {11, 12, 14}), sorted_lines(*copy, {11, 12, 14}));
  const std::vector<uint64_t> first_ids = copy->all_row_ids();
  for (const uint64_t row_id : second->all_row_ids())
    EXPECT_FALSE(std::binary_search(first_ids.begin(), first_ids.end(), row_id));
}

TEST(VirtualTable2Test, CreateFilteredTableEdgeCases) {
  const Source source = source_table();
  // A row the source does not hold is a row of Nulls.
  auto unknown = VirtualTable2::create_filtered_table(source.table, {42}, map_of({{1, 11}, {2, 12}}));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(sorted_lines(*unknown, {11, 12}), (std::vector<std::string>{"Null | Null"}));
  // No rows: the mapped columns, empty.
  auto none = VirtualTable2::create_filtered_table(source.table, {}, map_of({{1, 11}, {2, 12}}));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->columns().size(), 2u);
  EXPECT_EQ(none->row_count(), 0u);
  // No columns: rows are drawn but there is nothing to hold them.
  auto no_columns = VirtualTable2::create_filtered_table(source.table, {source.row3}, SourceToResult{});
  ASSERT_TRUE(no_columns);
  EXPECT_TRUE(no_columns->columns().empty());
  EXPECT_EQ(no_columns->row_count(), 0u);
  // Failures.
  auto missing = VirtualTable2::create_filtered_table(source.table, {source.row3}, map_of({{77, 11}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Column 77 not found");
  // Sources 1 and 2 both map to 11, so the second add_column of result column 11 fails.
  auto twice = VirtualTable2::create_filtered_table(source.table, {source.row3}, map_of({{1, 11}, {2, 11}}));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "Column 11 already exists");
}

TEST(VirtualTable2Test, StoredTableExtraction) {
  Table2 table;
  ASSERT_TRUE(table.add_column(1, Column::new_int64()));
  ASSERT_TRUE(table.add_column(2, Column::new_string()));
  Table2::RowValues values;
  values[1] = int64_t{8};
  values[2] = std::string("eight");
  const uint64_t eight = table.insert_row(std::move(values)).value();
  const uint64_t empty = table.insert_row({}).value();

  const auto context = ExecutionContext::new_context();
  ExecutionContextScope scope(context);
  auto copy =
      unified::extract_rows_rss(table, RangeSplitSortAtom::from_vec({eight, empty, 5}), map_of({{1, 11}, {2, 12}}));
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ(sorted_lines(*copy, {11, 12}),
            (std::vector<std::string>{"Int64(8) | String(\"eight\")", "Null | Null", "Null | Null"}));
  // One id per row, from the query's context, as rows added one at a time.
  const auto used = context->used_ids.lock();
  EXPECT_EQ(used->size(), 3u);
  for (const uint64_t row_id : copy->all_row_ids()) EXPECT_TRUE(used->contains(row_id));

  auto missing = unified::extract_rows_rss(table, RangeSplitSortAtom::from_vec({eight}), map_of({{9, 19}}));
  ASSERT_FALSE(missing);
  // Here the column error is appended to the message, unlike the VirtualTable2 side.
  EXPECT_EQ(missing.error(), "Column 9 not found: ColumnNotFound(9)");
  // An empty atom still creates every mapped column, with no rows.
  auto nothing = unified::extract_rows_rss(table, RangeSplitSortAtom{}, map_of({{1, 11}}));
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->columns().size(), 1u);
  EXPECT_EQ(nothing->row_count(), 0u);
}

TEST(VirtualTable2Test, EmptyColumnsByTypeName) {
  for (const std::string name : {"Int64", "Float64", "String", "UInt64"})
    EXPECT_EQ(create_empty_column(name).value()->type_name(), name);
  // Type names match exactly: wrong case, other names and the empty string are all refused with an
  // ExecutionError naming the text.
  for (const std::string name : {"int64", "INT64", "Text", ""}) {
    const auto refused = create_empty_column(name);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().variant_form(), "ExecutionError(\"Unknown column type: " + name + "\")");
  }
}

TEST(VirtualTable2Test, ColumnMappingDrawsAFreshIdPerSource) {
  // One fresh result id per position, three here, all distinct; the repeated 7 keeps the later
  // position's id, result_ids[1], so the map has two entries.
  const ColumnMapping mapping = generate_column_mapping({7, 7, 3});
  ASSERT_EQ(mapping.result_ids.size(), 3u);
  EXPECT_EQ(mapping.source_to_result.size(), 2u);
  EXPECT_EQ(std::set<uint64_t>(mapping.result_ids.begin(), mapping.result_ids.end()).size(), 3u);
  EXPECT_EQ(*mapping.source_to_result.find(7), mapping.result_ids[1]);
  EXPECT_EQ(*mapping.source_to_result.find(3), mapping.result_ids[2]);
  for (const uint64_t id : mapping.result_ids) {
    // Column ids lie in [1, kBit63), below the virtual row id range.
    EXPECT_GE(id, 1u);
    EXPECT_LT(id, kBit63);
  }
}

TEST(VirtualTable2Test, GatheringByScanAndByLookupsAgree) {
  // 2,000 rows with every tenth cell Null and a marker value among them.
  auto column = Column::new_int64();
  std::vector<uint64_t> held;
  for (uint64_t n = 1; n <= 2000; ++n) {
    // Row ids are 7, 14, ..., 14000; n = 15 puts the int64 minimum at row 105.
    const uint64_t row_id = n * 7;
    held.push_back(row_id);
    ColumnValue value = n % 10 == 0 ? ColumnValue(Null{}) : ColumnValue(static_cast<int64_t>(n));
    if (n == 15) value = std::numeric_limits<int64_t>::min();
    ASSERT_TRUE(column->insert(row_id, std::move(value)));
  }
  // Few rows are looked up one by one, many are read by one scan; both
  // include rows the column lacks, before, between and after its own.
  for (const size_t step : {size_t{400}, size_t{2}}) {
    std::vector<uint64_t> wanted = {1, 3};
    // With step 2 the even indexes include 14, row 105, which the extras repeat, hence the sort
    // and unique; 71 lies between held rows, 1 and 3 before them, and 14001 and 14009 after them.
    for (size_t i = 0; i < held.size(); i += step) wanted.push_back(held[i]);
    for (const uint64_t extra : {uint64_t{71}, uint64_t{105}, held.back(), held.back() + 1, held.back() + 9})
      wanted.push_back(extra);
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    // "unset" exposes any index the callback never reaches; a null cell pointer marks a row the
    // column lacks and prints "-", as column->get's nullopt does.
    std::vector<std::string> gathered(wanted.size(), "unset");
    gather_cells(*column, wanted,
                 [&](size_t i, const CellView* cell) { gathered[i] = cell ? to_value(*cell).variant_form() : "-"; });
    for (size_t i = 0; i < wanted.size(); ++i) {
      const std::optional<ColumnValue> expected = column->get(wanted[i]);
      EXPECT_EQ(gathered[i], expected ? expected->variant_form() : "-") << "row " << wanted[i] << ", step " << step;
    }
  }
}

}  // namespace
}  // namespace vv
