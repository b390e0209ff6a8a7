/*
 * Tests VirtualRow and VirtualRowTable. VirtualRowTable is a buffer that keeps at most `limit`
 * rows, ordered by a list of sort keys, each a (value position, descending) pair, with ties broken
 * by ascending buffer row id. The helpers build one-cell rows under kColumn and read the buffer
 * back as rendered values, and ScriptedDraws replaces the random id source so buffer ids, and
 * therefore tie-breaks, are known in advance. The tests check ordering across value kinds,
 * eviction under a limit, supplied and lazily built sort values, result_columns, conversion to
 * VirtualTable2, and how many ids each step draws from an ExecutionContext.
 */
#include "view/virtual_table/virtual_rowtable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "table/utils/internal_stop.h"
#include "table/utils/random.h"
#include "view/utils/execution_context.h"

namespace vv {
namespace {

// Buffer row ids returned by inserts have this bit set; under ScriptedDraws a draw of 500 gives
// kBit63 + 501.
constexpr uint64_t kBit63 = uint64_t{1} << 63;
constexpr uint64_t kColumn = 100;

VirtualRow row_of(ColumnValue value) {
  VirtualRow row;
  row.set(kColumn, std::move(value));
  return row;
}

// The values of column kColumn in table order ("-" for a row lacking it).
std::vector<std::string> order_of(const VirtualRowTable& buffer) {
  std::vector<std::string> out;
  for (const VirtualRow& row : buffer) {
    const ColumnValue* value = row.get(kColumn);
    out.push_back(value ? value->variant_form() : "-");
  }
  return out;
}

// Key {0, descending} orders by the row's first value. The default limit of 1000 is far above any
// row count used here, so nothing is evicted.
VirtualRowTable buffer_of(std::vector<ColumnValue> values, bool descending, uint64_t limit = 1000) {
  VirtualRowTable buffer({{0, descending}}, limit);
  for (ColumnValue& value : values) buffer.try_insert_new_row(row_of(std::move(value)));
  return buffer;
}

TEST(VirtualRowTest, SetReplacesInPlaceAndKeepsInsertionOrder) {
  // Ids are set in descending order, 1000, 999, ..., so the checks below show that rows keep
  // insertion order rather than sorting by id.
  for (const size_t width : {3u, 40u}) {  // narrow rows scan, wide rows index
    VirtualRow row = VirtualRow::with_capacity(width);
    for (size_t i = 0; i < width; ++i) row.set(1000 - i, ColumnValue(static_cast<int64_t>(i)));
    row.set(1000 - 1, std::string("replaced"));
    row.set(1000 - (width - 1), Null{});
    ASSERT_EQ(row.size(), width);
    const std::vector<uint64_t> ids = row.column_ids();
    for (size_t i = 0; i < width; ++i) EXPECT_EQ(ids[i], 1000 - i);
    // Setting 999 again replaced its value in place, leaving it second.
    EXPECT_EQ(row.value_at(1)->variant_form(), "String(\"replaced\")");
    EXPECT_EQ(row.get(1000 - 1)->variant_form(), "String(\"replaced\")");
    EXPECT_TRUE(row.get(1000 - (width - 1))->is_null());
    EXPECT_EQ(row.get(1000)->variant_form(), "Int64(0)");
    // An absent id and an index past the last value both give nullptr.
    EXPECT_EQ(row.get(5), nullptr);
    EXPECT_EQ(row.value_at(width), nullptr);
  }
}

TEST(VirtualRowTableTest, LimitKeepsTheBestRows) {
  const auto context = ExecutionContext::new_context();
  ExecutionContextScope scope(context);
  VirtualRowTable buffer({{0, false}}, 2);
  std::vector<std::optional<uint64_t>> reported;
  // 5 and 3 fill the two slots, 9 ranks worse than both and is refused, and 1 is kept by evicting
  // 5.
  for (const int64_t value : {5, 3, 9, 1}) reported.push_back(buffer.try_insert_new_row(row_of(value)));
  EXPECT_EQ(order_of(buffer), (std::vector<std::string>{"Int64(1)", "Int64(3)"}));
  EXPECT_TRUE(reported[0] && reported[1] && reported[3]);
  EXPECT_EQ(reported[2], std::nullopt);  // 9 is refused
  // Every offer drew an id, kept or not.
  EXPECT_EQ(context->used_ids.lock()->size(), 4u);
}

TEST(VirtualRowTableTest, NullsFirstAscendingLastDescending) {
  const std::vector<ColumnValue> values = {int64_t{2}, Null{}, int64_t{7}};
  // Null ranks lowest, so it comes first ascending and last descending.
  EXPECT_EQ(order_of(buffer_of(values, true)), (std::vector<std::string>{"Int64(7)", "Int64(2)", "Null"}));
  EXPECT_EQ(order_of(buffer_of(values, false)), (std::vector<std::string>{"Null", "Int64(2)", "Int64(7)"}));
}

TEST(VirtualRowTableTest, OrdersByTheTotalOrderOfValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Null is lowest, and numbers of every kind are compared by value. Equal numbers are ordered
  // Int64, then UInt64, then Float64, and -0.0 comes before 0.0. NaN ranks above every number, and
  // strings rank above NaN.
  const std::vector<ColumnValue> values = {
      std::string("b"), std::string("a"), nan, 0.0, -0.0, int64_t{1}, uint64_t{1}, 1.0, Null{}, int64_t{-3},
      // 2^53 + 1 is not a double: it stays above the double 2^53.
      int64_t{9007199254740993}, 9007199254740992.0, uint64_t{18446744073709551615ULL}, int64_t{0}};
  EXPECT_EQ(
      order_of(buffer_of(values, false)),
      (std::vector<std::string>{"Null", "Int64(-3)", "Int64(0)", "Float64(-0.0)", "Float64(0.0)", "Int64(1)",
                                "UInt64(1)", "Float64(1.0)", "Float64(9007199254740992.0)", "Int64(9007199254740993)",
                                "UInt64(18446744073709551615)", "Float64(NaN)", "String(\"a\")", "String(\"b\")"}));
}

TEST(VirtualRowTableTest, ARowLackingTheKeySortsBelowNull) {
  VirtualRowTable ascending({{0, false}}, 10);
  VirtualRowTable descending({{0, true}}, 10);
  for (VirtualRowTable* buffer : {&ascending, &descending}) {
    buffer->try_insert_new_row(row_of(int64_t{4}));
    buffer->try_insert_new_row(VirtualRow());
    buffer->try_insert_new_row(row_of(Null{}));
  }
  // A row with no value at the key position ranks below Null, so it comes first ascending and last
  // descending.
  EXPECT_EQ(order_of(ascending), (std::vector<std::string>{"-", "Null", "Int64(4)"}));
  EXPECT_EQ(order_of(descending), (std::vector<std::string>{"Int64(4)", "Null", "-"}));
}

// Scripts the draws of buffer row ids (with no context installed they come
// from the process-wide tracker): draw x gives the id (x + 1) | bit 63.
struct ScriptedDraws {
  explicit ScriptedDraws(std::vector<uint64_t> draws) : draws_(std::move(draws)) {
    // The source hands out draws_ in order; at() throws once more ids are drawn than were
    // scripted.
    random::set_source_for_tests([this] { return draws_.at(next_++); });
  }
  // The default source is restored so that later tests draw real ids.
  ~ScriptedDraws() { random::set_source_for_tests(nullptr); }
  std::vector<uint64_t> draws_;
  size_t next_ = 0;
};

TEST(VirtualRowTableTest, TiesComeInBufferRowIdOrder) {
  ExecutionContextScope scope(ExecutionContext::new_context());
  VirtualRowTable buffer({{0, true}}, 10);
  ScriptedDraws scripted({500, 100, 300});
  VirtualRow first = row_of(int64_t{1});
  first.set(7, std::string("first"));
  VirtualRow second = row_of(int64_t{1});
  second.set(7, std::string("second"));
  VirtualRow third = row_of(int64_t{1});
  third.set(7, std::string("third"));
  // Draws 500, 100 and 300 give ids +501, +101 and +301, so iterating by ascending id gives
  // second, third, first.
  EXPECT_EQ(buffer.try_insert_new_row(std::move(first)), kBit63 + 501);
  EXPECT_EQ(buffer.try_insert_new_row(std::move(second)), kBit63 + 101);
  EXPECT_EQ(buffer.try_insert_new_row(std::move(third)), kBit63 + 301);
  std::vector<std::string> names;
  std::vector<uint64_t> ids;
  for (auto it = buffer.begin(); it != buffer.end(); ++it) {
    names.push_back(it->get(7)->variant_form());
    ids.push_back(it.row_id());
  }
  // The descending key does not reverse the tie-break.
  EXPECT_EQ(names, (std::vector<std::string>{"String(\"second\")", "String(\"third\")", "String(\"first\")"}));
  EXPECT_EQ(ids, (std::vector<uint64_t>{kBit63 + 101, kBit63 + 301, kBit63 + 501}));
}

TEST(VirtualRowTableTest, UnusableKeysAreIgnored) {
  // A negative position takes no part; a position past the row's values finds
  // every row lacking it. Either way the buffer row ids alone decide.
  for (const int32_t position : {-1, 5}) {
    // Each position gets its own context and script, so both passes draw ids 31, 11 and 21, which
    // order the values as 2, 3, 1.
    ExecutionContextScope scope(ExecutionContext::new_context());
    VirtualRowTable buffer({{position, false}}, 10);
    ScriptedDraws scripted({30, 10, 20});
    for (const int64_t value : {1, 2, 3}) buffer.try_insert_new_row(row_of(value));
    EXPECT_EQ(order_of(buffer), (std::vector<std::string>{"Int64(2)", "Int64(3)", "Int64(1)"}));
  }
}

TEST(VirtualRowTableTest, LaterKeysBreakTiesOfEarlierOnes) {
  // Position 0 is column 1 ascending and position 1 is column 2 descending. The 1s come before the
  // 2s, and within each the larger b comes first: (1,6), (1,5), (2,9), (2,1).
  VirtualRowTable buffer({{0, false}, {1, true}}, 10);
  for (const auto& [a, b] : std::vector<std::pair<int64_t, int64_t>>{{2, 1}, {1, 5}, {2, 9}, {1, 6}}) {
    VirtualRow row;
    row.set(1, a);
    row.set(2, b);
    buffer.try_insert_new_row(std::move(row));
  }
  std::vector<std::pair<std::string, std::string>> got;
  for (const VirtualRow& row : buffer)
    got.emplace_back(row.value_at(0)->variant_form(), row.value_at(1)->variant_form());
  EXPECT_EQ(
      got,
      (std::vector<std::pair<std::string, std::string>>{
          {"Int64(1)", "Int64(6)"}, {"Int64(1)", "Int64(5)"}, {"Int64(2)", "Int64(9)"}, {"Int64(2)", "Int64(1)"}}));
}

TEST(VirtualRowTableTest, LimitZeroKeepsNothingAndReportsEveryOffer) {
  VirtualRowTable buffer({{0, false}}, 0);
  // With limit 0 nothing is kept, yet every offer returns an id, unlike the nullopt given for a
  // refusal under limit 2.
  for (const int64_t value : {3, 1, 2}) EXPECT_TRUE(buffer.try_insert_new_row(row_of(value)).has_value());
  EXPECT_TRUE(buffer.empty());
}

TEST(VirtualRowTableTest, TopKMatchesAFullSort) {
  // The fixed seed makes the 2000 values repeat between runs. Ties don't matter to the comparison
  // because equal values render the same.
  random::seed_for_tests(12345);
  for (const bool descending : {false, true}) {
    std::vector<int64_t> values;
    VirtualRowTable buffer({{0, descending}}, 25);
    for (int i = 0; i < 2000; ++i) {
      const auto value = static_cast<int64_t>(random::below(500)) - 250;
      values.push_back(value);
      buffer.try_insert_new_row(row_of(value));
    }
    if (descending) {
      // Sorting through reverse iterators leaves values in descending order, so the first 25 are
      // the largest.
      std::sort(values.rbegin(), values.rend());
    } else {
      std::sort(values.begin(), values.end());
    }
    std::vector<std::string> expected;
    for (size_t i = 0; i < 25; ++i) expected.push_back(ColumnValue(values[i]).variant_form());
    EXPECT_EQ(order_of(buffer), expected);
  }
}

TEST(VirtualRowTableTest, SuppliedSortValuesReplaceTheCells) {
  // Cells hold hashes; the caller orders them by the texts it supplies.
  VirtualRowTable buffer({{0, false}}, 10);
  const std::vector<std::pair<uint64_t, std::string>> cells = {{1, "pear"}, {2, "apple"}, {3, "fig"}};
  // Cells hold 1, 2 and 3, but they are ordered by the supplied texts: apple (2), fig (3), pear
  // (1).
  for (const auto& [hash, text] : cells) buffer.try_insert_new_row(row_of(hash), {ColumnValue(text)});
  EXPECT_EQ(order_of(buffer), (std::vector<std::string>{"UInt64(2)", "UInt64(3)", "UInt64(1)"}));
  // A key beyond the row's values still orders by what was supplied.
  VirtualRowTable hidden({{3, true}}, 10);
  // Position 3 lies past the single value of each row, yet the supplied keys 2, 8 and 5 order the
  // rows descending as 8, 5, 2, giving cells -8, -5, -2.
  for (const int64_t key : {2, 8, 5}) hidden.try_insert_new_row(row_of(-key), {ColumnValue(key)});
  EXPECT_EQ(order_of(hidden), (std::vector<std::string>{"Int64(-8)", "Int64(-5)", "Int64(-2)"}));
  try {
    // Two sort values for a buffer with one sort key throw InternalStop rather than returning.
    buffer.try_insert_new_row(row_of(uint64_t{4}), {ColumnValue(int64_t{1}), ColumnValue(int64_t{2})});
    ADD_FAILURE() << "expected an internal stop";
  } catch (const InternalStop& stop) {
    EXPECT_EQ(stop.message(), "row buffer: 2 sort values for 1 sort keys");
  }
}

TEST(VirtualRowTableTest, ResultColumnsComeFromTheFirstRowAndTheFirstValue) {
  // An empty buffer has no first row and so no columns.
  EXPECT_TRUE(VirtualRowTable({{0, false}}, 10).result_columns().empty());

  VirtualRowTable buffer({{0, false}}, 10);
  VirtualRow first;  // sorts first: its key is Null
  first.set(1, Null{});
  first.set(2, Null{});
  first.set(3, Null{});
  VirtualRow second;
  second.set(1, int64_t{5});
  second.set(3, uint64_t{7});
  second.set(4, 1.5);  // only a later row holds column 4
  VirtualRow third;
  third.set(1, int64_t{6});
  third.set(2, Null{});
  buffer.try_insert_new_row(std::move(third));
  buffer.try_insert_new_row(std::move(second));
  buffer.try_insert_new_row(std::move(first));
  // The columns are those of the row that ranks first (ids 1, 2, 3), not the first one offered, so
  // column 4 is left out. Each type is the first non-Null value in buffer order: Int64 5 and
  // UInt64 7 from the second row, and String where every value is Null.
  const std::vector<BufferColumn> columns = buffer.result_columns();
  ASSERT_EQ(columns.size(), 3u);
  EXPECT_EQ(columns[0].column_id, 1u);
  EXPECT_EQ(columns[0].type, ColumnValue::Kind::Int64);
  EXPECT_EQ(columns[1].column_id, 2u);
  EXPECT_EQ(columns[1].type, ColumnValue::Kind::String);  // Null in every row
  EXPECT_EQ(columns[2].column_id, 3u);
  EXPECT_EQ(columns[2].type, ColumnValue::Kind::UInt64);

  // A first row without values gives no columns.
  VirtualRowTable empty_first({{0, false}}, 10);
  empty_first.try_insert_new_row(VirtualRow());
  empty_first.try_insert_new_row(row_of(int64_t{1}));
  // The valueless row ranks first because it lacks the key, so no columns are reported, though
  // both rows are kept.
  EXPECT_TRUE(empty_first.result_columns().empty());
  EXPECT_EQ(empty_first.size(), 2u);
}

TEST(VirtualRowTableTest, LazyOffersKeepTheSameRowsAndBuildOnlyThoseKept) {
  // The same offers, eager and lazy, with the same scripted buffer ids.
  const std::vector<int64_t> keys = {5, 3, 9, 1, 3, 7, 0};
  std::vector<std::vector<std::string>> orders;
  size_t built = 0;
  for (const bool lazy : {false, true}) {
    ExecutionContextScope scope(ExecutionContext::new_context());
    // Both passes draw ids 61, 51, 41, 31, 21, 11 and 6 in offer order.
    ScriptedDraws scripted({60, 50, 40, 30, 20, 10, 5});
    VirtualRowTable buffer({{0, false}}, 3);
    std::vector<std::optional<uint64_t>> reported;
    for (const int64_t key : keys) {
      const std::vector<ColumnValue> sort_values = {ColumnValue(key)};
      if (lazy) {
        // The builder runs only when the offer is kept.
        reported.push_back(buffer.try_insert_new_row_lazily(sort_values, [&] {
          ++built;
          return row_of(-key);
        }));
      } else {
        reported.push_back(buffer.try_insert_new_row(row_of(-key), sort_values));
      }
    }
    orders.push_back(order_of(buffer));
    // 9 is kept while the buffer has room, then evicted by 1; 7 is refused
    // once the buffer holds 1, 3, 3.
    EXPECT_EQ(reported[2], kBit63 + 41);
    EXPECT_EQ(reported[5], std::nullopt);
    // The second 3 ties with the kept 3 and wins on its smaller buffer id.
    EXPECT_EQ(reported[4], kBit63 + 21);
  }
  // The final rows are keys 0, 1 and 3: 0 evicts the 3 with id 51, and the cells show the negated
  // keys.
  EXPECT_EQ(orders[0], (std::vector<std::string>{"Int64(0)", "Int64(-1)", "Int64(-3)"}));
  EXPECT_EQ(orders[1], orders[0]);
  // Six of the seven lazy offers were kept at the moment they were made and so built a row; only
  // key 7 was refused without building one.
  EXPECT_EQ(built, 6u);
}

// The cells of a converted table, one line per row in row_order, columns in
// column_order.
std::vector<std::string> table_lines(const VirtualTable2& table) {
  std::vector<std::string> lines;
  // Rows follow row_order and cells follow column_order, joined by spaces.
  for (const uint64_t row_id : table.row_order) {
    std::string line;
    for (const uint64_t column_id : table.column_order)
      line += (line.empty() ? "" : " ") + table.get_value(row_id, column_id).value().variant_form();
    lines.push_back(line);
  }
  return lines;
}

TEST(VirtualRowTableTest, ToVirtualTable2) {
  const auto context = ExecutionContext::new_context();
  ExecutionContextScope scope(context);
  // An empty buffer converts to a table with no columns.
  EXPECT_TRUE(VirtualRowTable({{0, false}}, 10).to_virtual_table2().value().columns().empty());

  VirtualRowTable buffer({{0, false}}, 10);
  VirtualRow first;  // sorts first: its key is Null
  first.set(1, Null{});
  first.set(2, Null{});
  first.set(3, Null{});
  VirtualRow second;
  second.set(1, int64_t{5});
  second.set(3, uint64_t{7});
  second.set(4, 1.5);  // only a later row holds column 4
  VirtualRow third;
  third.set(1, int64_t{6});
  third.set(2, Null{});
  third.set(3, std::numeric_limits<uint64_t>::max());
  std::vector<uint64_t> buffer_ids;
  // Rows are offered in reverse, so the buffer order (first, second, third) differs from the order
  // of the collected ids.
  for (VirtualRow* row : {&third, &second, &first}) buffer_ids.push_back(*buffer.try_insert_new_row(std::move(*row)));
  auto table = buffer.to_virtual_table2();
  ASSERT_TRUE(table) << table.error();
  // Columns and their types follow the same rule as result_columns: column 2 is String even though
  // every cell in it is Null.
  EXPECT_EQ(table->column_order, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(table->get_column(1).value()->type_name(), "Int64");
  EXPECT_EQ(table->get_column(2).value()->type_name(), "String");
  EXPECT_EQ(table->get_column(3).value()->type_name(), "UInt64");
  EXPECT_EQ(table_lines(*table), (std::vector<std::string>{"Null Null Null", "Int64(5) Null UInt64(7)",
                                                           "Int64(6) Null UInt64(18446744073709551615)"}));
  // Fresh ids from the context, none of them a buffer id.
  ASSERT_EQ(table->row_order.size(), 3u);
  for (const uint64_t row_id : table->row_order) {
    EXPECT_TRUE(context->used_ids.lock()->contains(row_id));
    EXPECT_EQ(std::count(buffer_ids.begin(), buffer_ids.end(), row_id), 0);
  }
  // The first row's Null in column 3 is stored as a real Null cell that find_rows_rss can locate.
  EXPECT_EQ(table->get_column(3).value()->find_rows_rss(Null{}).value().size(), 1u);
  EXPECT_EQ(buffer.size(), 3u);  // the buffer is left as it was

  // A first row without values: no columns, one fresh id per row all the same.
  VirtualRowTable empty_first({{0, false}}, 10);
  empty_first.try_insert_new_row(VirtualRow());
  empty_first.try_insert_new_row(row_of(int64_t{1}));
  auto bare = empty_first.to_virtual_table2();
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->columns().empty());
  EXPECT_EQ(bare->row_order.size(), 2u);
}

TEST(VirtualRowTableTest, ToVirtualTable2RefusesAColumnOfTwoTypes) {
  const auto context = ExecutionContext::new_context();
  ExecutionContextScope scope(context);
  VirtualRowTable buffer({{0, false}}, 10);
  for (const ColumnValue& value :
       {ColumnValue(int64_t{1}), ColumnValue(int64_t{2}), ColumnValue(std::string("x")), ColumnValue(int64_t{3})}) {
    VirtualRow row;
    row.set(kColumn, int64_t{0});
    row.set(9, value);
    // Each row's supplied sort value is the buffer size at the time of the offer, 0 to 3, so rows
    // keep offering order. Column 9 starts as Int64 and meets a String in the third row.
    buffer.try_insert_new_row(std::move(row), {ColumnValue(static_cast<int64_t>(buffer.size()))});
  }
  const size_t drawn = context->used_ids.lock()->size();
  auto refused = buffer.to_virtual_table2();
  ASSERT_FALSE(refused);
  // Conversion fails on the third row's String in column 9, and the whole conversion is refused.
  EXPECT_EQ(refused.error(), "Failed to insert into column 9: TypeMismatch");
  // Ids were drawn for the three rows offered up to the refused one.
  EXPECT_EQ(context->used_ids.lock()->size(), drawn + 3);
}

}  // namespace
}  // namespace vv
