/*
 * Tests the aggregation engine at two levels: AggregateAccumulator fed cells one at a time, and
 * unified_aggregate over whole VirtualTable2 or Table2 tables or over listed rows, with or without
 * grouping columns. Helpers build tables whose column ids start at 100 and configs whose output
 * ids start at 10000, and results are compared as text lines with the expected lines given sorted.
 * Answers are checked against fixed strings, against a reference evaluator written apart from the
 * accumulators, and by comparing a whole-table scan with the same query over every row id listed.
 * Later tests cover SUM overflow, text ordering through hash lookups, and stops raised by
 * work-limit polls.
 */
#include "view/operations/unified_aggregation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result_lines.h"
#include "table/utils/random.h"
#include "table/utils/work_limits.h"
#include "view/utils/execution_context.h"
#include "view/utils/vrow_id.h"

namespace vv {
namespace {

using testing::lines_of;
using Lines = std::vector<std::string>;
using Cells = std::vector<std::optional<ColumnValue>>;

// Bounds used to push integer sums just past the Int64 range in either direction.
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Shorthands for cells of each type. null() is an explicit Null cell, which differs from a nullopt
// entry in Cells: nullopt leaves the row out of the column altogether.
ColumnValue i64(int64_t v) { return ColumnValue(v); }
ColumnValue u64(uint64_t v) { return ColumnValue(v); }
ColumnValue f64(double v) { return ColumnValue(v); }
ColumnValue text(std::string v) { return ColumnValue(std::move(v)); }
ColumnValue null() { return ColumnValue(Null{}); }

// A table whose column ids are 100, 101, ... with the given types; rows[r][c]
// is the cell of column c in row r, nullopt leaving it out of that column
// (so columns may hold different rows). Rows get ids 1, 2, ...
VirtualTable2 table_of(const std::vector<ColumnType>& types, const std::vector<Cells>& rows) {
  VirtualTable2 table;
  for (size_t c = 0; c < types.size(); ++c) {
    auto column = std::make_shared<Column>(types[c]);
    for (size_t r = 0; r < rows.size(); ++r)
      if (rows[r][c]) {
        // A failed insert is reported as a failed expectation and building goes on with the
        // remaining cells.
        EXPECT_TRUE(column->insert(r + 1, *rows[r][c]));
      }
    EXPECT_TRUE(table.add_column(100 + c, column));
  }
  return table;
}

// A one-column table (id 100) with one row per value, every value present.
VirtualTable2 column_table(ColumnType type, const std::vector<ColumnValue>& values) {
  std::vector<Cells> rows;
  for (const ColumnValue& value : values) rows.push_back({value});
  return table_of({type}, rows);
}

// Builds an entry from a kind and an optional input column id, leaving its remaining members
// default. A nullopt input means the aggregate reads no column; the reference below feeds such an
// aggregate Int64(1) for every row.
AggregateEntry entry(AggregateKind kind, std::optional<uint64_t> input) { return {input, kind, {}, {}}; }

// Output ids as the SQL executor numbers them: 10000 + position.
AggregationConfig config_of(std::vector<uint64_t> group_by, std::vector<AggregateEntry> aggregates) {
  AggregationConfig config;
  // With two keys and three aggregates, keys map to 10000 and 10001 and aggregates to 10002, 10003
  // and 10004, so result columns follow the config's order.
  for (size_t j = 0; j < group_by.size(); ++j) config.group_by_output_ids[group_by[j]] = 10000 + j;
  for (size_t i = 0; i < aggregates.size(); ++i) config.aggregate_output_ids[i] = 10000 + group_by.size() + i;
  // The key list is moved only after its size has fixed the aggregate ids above.
  config.group_by = std::move(group_by);
  config.aggregates = std::move(aggregates);
  return config;
}

// Renders the finalized value, or the error prefixed with "error ", so one string comparison
// covers both outcomes.
std::string final_form(const AggregateAccumulator& accumulator) {
  auto value = accumulator.finalize();
  return value ? value->variant_form() : "error " + value.error().variant_form();
}

// Creates an accumulator for the kind and the optional input type, feeds every cell in order,
// nullopt cells included, and renders the result.
std::string fed(AggregateKind kind, const Cells& values, std::optional<ColumnType> input_type = std::nullopt) {
  AggregateAccumulator accumulator = AggregateAccumulator::create(kind, input_type);
  for (const auto& value : values) accumulator.update(value);
  return final_form(accumulator);
}

TEST(AggregateAccumulatorTest, UpdateAndFinalizeRules) {
  using K = AggregateKind;
  // Absent cells and explicit Nulls are fed separately because FIRST and LAST treat them
  // differently: an absent cell is skipped, while a Null is kept as a value.
  const std::optional<ColumnValue> absent;
  struct Case {
    const char* what;
    K kind;
    Cells values;
    std::string expected;
  };
  // SUM accepts a running total that leaves Int64 as long as the final total fits. For example,
  // 2^63-1 + 1 - 2 ends at 2^63-2 and succeeds, while 2^63-1 + 1 alone fails. A UInt64 counts by
  // its unsigned value, so 2^63 + (-1) gives 2^63-1, which fits.
  const std::vector<Case> cases = {
      {"count skips nulls and absent cells, counts every type",
       K::Count,
       {i64(1), null(), absent, f64(2), text("a"), u64(3)},
       "Int64(4)"},
      {"count of nothing", K::Count, {}, "Int64(0)"},
      {"count distinct: 0.0 and -0.0 are one value, NaNs are never equal",
       K::CountDistinct,
       {f64(0.0), f64(-0.0), f64(kNaN), f64(kNaN), null(), f64(1)},
       "Int64(4)"},
      {"sum of nothing", K::Sum, {}, "Int64(0)"},
      {"sum skips nulls and texts", K::Sum, {i64(2), null(), text("9"), i64(-5)}, "Int64(-3)"},
      {"sum leaves the range in between and comes back",
       K::Sum,
       {i64(kInt64Max), i64(1), i64(-2)},
       "Int64(9223372036854775806)"},
      {"sum of 2^63-1 and 1 overflows",
       K::Sum,
       {i64(kInt64Max), i64(1)},
       "error InvalidAggregation(\"SUM overflow: result does not fit in Int64\")"},
      {"sum below the range overflows",
       K::Sum,
       {i64(kInt64Min), i64(-1)},
       "error InvalidAggregation(\"SUM overflow: result does not fit in Int64\")"},
      {"sum of UInt64 by unsigned value", K::Sum, {u64(uint64_t{1} << 63), i64(-1)}, "Int64(9223372036854775807)"},
      {"sum of a large UInt64 overflows",
       K::Sum,
       {u64(std::numeric_limits<uint64_t>::max())},
       "error InvalidAggregation(\"SUM overflow: result does not fit in Int64\")"},
      {"a float turns the sum into a float", K::Sum, {i64(1), f64(0.5), i64(2)}, "Float64(3.5)"},
      {"avg of 1 and 2", K::Avg, {i64(1), i64(2)}, "Float64(1.5)"},
      {"avg of nothing", K::Avg, {null(), absent}, "Null"},
      {"avg counts texts and adds nothing for them", K::Avg, {text("x"), text("y")}, "Float64(0.0)"},
      {"avg never wraps", K::Avg, {i64(kInt64Max), i64(kInt64Max)}, "Float64(9.223372036854776e18)"},
      {"avg of UInt64 by unsigned value",
       K::Avg,
       {u64(std::numeric_limits<uint64_t>::max()), u64(1)},
       "Float64(9.223372036854776e18)"},
      {"min skips nulls", K::Min, {null(), i64(3), i64(-7), null(), i64(5)}, "Int64(-7)"},
      {"min of nothing", K::Min, {null()}, "Null"},
      {"min passes a NaN met first", K::Min, {f64(kNaN), f64(1.0)}, "Float64(1.0)"},
      {"min passes a NaN met last", K::Min, {f64(1.0), f64(kNaN)}, "Float64(1.0)"},
      {"max takes a NaN met first", K::Max, {f64(kNaN), f64(1.0)}, "Float64(NaN)"},
      {"max takes a NaN met last", K::Max, {f64(1.0), f64(kNaN)}, "Float64(NaN)"},
      {"min of 0.0 and -0.0 is -0.0", K::Min, {f64(0.0), f64(-0.0)}, "Float64(-0.0)"},
      {"max of -0.0 and 0.0 is 0.0", K::Max, {f64(-0.0), f64(0.0)}, "Float64(0.0)"},
      {"max of texts by bytes", K::Max, {text("b"), text("\xc3\xa9"), text("z")}, "String(\"\xc3\xa9\")"},
      {"min of UInt64 by unsigned value", K::Min, {u64(uint64_t{1} << 63), u64(2)}, "UInt64(2)"},
      {"first keeps a leading null", K::First, {absent, null(), i64(1)}, "Null"},
      {"first skips absent cells", K::First, {absent, i64(4), i64(1)}, "Int64(4)"},
      {"last takes a trailing null", K::Last, {i64(1), null(), absent}, "Null"},
      {"first of nothing", K::First, {absent}, "Null"},
  };
  // Each case starts from a fresh accumulator with no declared input type, so the SUM of nothing
  // is Int64(0) rather than a float.
  for (const Case& c : cases) EXPECT_EQ(fed(c.kind, c.values), c.expected) << c.what;
}

// Declaring the input type as Float64 fixes the SUM's result type even when no value arrives. With
// Int64 the empty sum stays Int64(0).
TEST(AggregateAccumulatorTest, SumOverAFloatColumnIsAFloatEvenWithoutValues) {
  EXPECT_EQ(fed(AggregateKind::Sum, {}, ColumnType::Float64), "Float64(0.0)");
  EXPECT_EQ(fed(AggregateKind::Sum, {null()}, ColumnType::Float64), "Float64(0.0)");
  EXPECT_EQ(fed(AggregateKind::Sum, {f64(-1.5)}, ColumnType::Float64), "Float64(-1.5)");
  EXPECT_EQ(fed(AggregateKind::Sum, {}, ColumnType::Int64), "Int64(0)");
}

// finalize can be called partway through: later updates continue from the same total, giving 5 and
// then 5 + 6 = 11.
TEST(AggregateAccumulatorTest, FinalizeLeavesTheStateAsItWas) {
  AggregateAccumulator sum = AggregateAccumulator::create(AggregateKind::Sum);
  sum.update(i64(5));
  EXPECT_EQ(final_form(sum), "Int64(5)");
  sum.update(i64(6));
  EXPECT_EQ(final_form(sum), "Int64(11)");
  EXPECT_EQ(sum.kind(), AggregateKind::Sum);
}

TEST(AggregateAccumulatorTest, MinAndMaxByText) {
  // Hash order is the reverse of text order; 99 has no text.
  const std::map<uint64_t, std::string> texts = {{1, "pear"}, {2, "fig"}, {3, "apple"}};
  // The lookup the accumulator uses to order UInt64 hashes by their text. A hash not in the map
  // yields nullopt.
  const TextOf text_of = [&](uint64_t hash) -> std::optional<std::string_view> {
    auto found = texts.find(hash);
    if (found == texts.end()) return std::nullopt;
    return std::string_view(found->second);
  };
  auto run = [&](AggregateKind kind, const std::vector<uint64_t>& hashes) {
    // Passing text_of switches MIN and MAX from numeric order to text order, but the answer is
    // still the hash itself, kept as UInt64.
    AggregateAccumulator accumulator = AggregateAccumulator::create(kind, ColumnType::UInt64, &text_of);
    for (const uint64_t hash : hashes) accumulator.update(u64(hash));
    // A trailing Null is skipped and wins neither MIN nor MAX.
    accumulator.update(null());
    return final_form(accumulator);
  };
  // By text, apple (hash 3) is smallest and pear (hash 1) largest, which is the reverse of their
  // numeric order.
  EXPECT_EQ(run(AggregateKind::Min, {1, 2, 3}), "UInt64(3)");
  EXPECT_EQ(run(AggregateKind::Max, {3, 1, 2}), "UInt64(1)");
  // A value without text orders before every text.
  EXPECT_EQ(run(AggregateKind::Min, {1, 99, 3}), "UInt64(99)");
  // 99 has no text, so it loses MAX to fig (hash 2).
  EXPECT_EQ(run(AggregateKind::Max, {99, 2}), "UInt64(2)");
}

// Without grouping, an empty input still yields one row: COUNT 0, SUM 0 typed after the input
// column, and Null for AVG, MIN and MAX. Both input types are run to show the two SUM types.
TEST(AggregationTest, EmptyTableWithoutGroupingGivesOneRow) {
  for (const ColumnType type : {ColumnType::Int64, ColumnType::Float64}) {
    const VirtualTable2 table = table_of({type}, {});
    auto result =
        unified_aggregate(table, config_of({}, {entry(AggregateKind::Count, std::nullopt),
                                                entry(AggregateKind::Sum, 100), entry(AggregateKind::Avg, 100),
                                                entry(AggregateKind::Min, 100), entry(AggregateKind::Max, 100)}));
    ASSERT_TRUE(result) << result.error().variant_form();
    const std::string sum = type == ColumnType::Int64 ? "Int64(0)" : "Float64(0.0)";
    EXPECT_EQ(lines_of(*result), Lines{"Int64(0) " + sum + " Null Null Null"});
    EXPECT_EQ(result->count, 1u);
    EXPECT_EQ(result->column_ids, (std::vector<uint64_t>{10000, 10001, 10002, 10003, 10004}));
    // The result's row ids are exactly the rows of its own table.
    EXPECT_EQ(result->row_ids, result->table.all_row_ids());
  }
}

// With grouping there is no group to emit, so the result has no rows. The output columns still
// exist, typed after the key column and the aggregate's input column.
TEST(AggregationTest, EmptyTableWithGroupingGivesNoRows) {
  const VirtualTable2 table = table_of({ColumnType::UInt64, ColumnType::Float64}, {});
  auto result = unified_aggregate(
      table, config_of({100}, {entry(AggregateKind::Count, std::nullopt), entry(AggregateKind::Sum, 101)}));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->count, 0u);
  EXPECT_TRUE(result->row_ids.empty());
  EXPECT_EQ(result->table.row_count(), 0u);
  EXPECT_EQ(result->column_ids, (std::vector<uint64_t>{10000, 10001, 10002}));
  // The key keeps its UInt64 type, and SUM over a Float64 column is Float64 even with no rows.
  EXPECT_EQ(result->table.get_column(10000).value()->type(), ColumnType::UInt64);
  EXPECT_EQ(result->table.get_column(10002).value()->type(), ColumnType::Float64);
}

TEST(AggregationTest, ResultColumnTypesFollowTheKinds) {
  const VirtualTable2 table = table_of({ColumnType::Int64, ColumnType::UInt64, ColumnType::Float64, ColumnType::String},
                                       {{i64(1), u64(2), f64(0.5), text("a")}});
  using K = AggregateKind;
  auto result = unified_aggregate(
      table, config_of({}, {entry(K::Count, 103), entry(K::CountDistinct, 102), entry(K::Sum, 100), entry(K::Sum, 101),
                            entry(K::Sum, 102), entry(K::Avg, 100), entry(K::Min, 101), entry(K::Max, 103),
                            entry(K::First, 102), entry(K::Last, 100)}));
  ASSERT_TRUE(result) << result.error().variant_form();
  // COUNT and COUNT DISTINCT give Int64. SUM gives Int64 over integer columns and Float64 over
  // floats, AVG always gives Float64, and MIN, MAX, FIRST and LAST keep their input column's type.
  const std::vector<ColumnType> expected = {
      ColumnType::Int64,   ColumnType::Int64,  ColumnType::Int64,  ColumnType::Int64,   ColumnType::Float64,
      ColumnType::Float64, ColumnType::UInt64, ColumnType::String, ColumnType::Float64, ColumnType::Int64};
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(result->table.get_column(10000 + i).value()->type(), expected[i]) << i;
  EXPECT_EQ(lines_of(*result),
            Lines{"Int64(1) Int64(1) Int64(1) Int64(2) Float64(0.5) Float64(1.0) UInt64(2) String(\"a\") "
                  "Float64(0.5) Int64(1)"});
}

TEST(AggregationTest, GroupsByValue) {
  // Nulls form one group; 0.0 and -0.0 one group; each NaN row its own.
  const VirtualTable2 table = table_of({ColumnType::Float64, ColumnType::Int64}, {{f64(0.0), i64(1)},
                                                                                  {f64(-0.0), i64(2)},
                                                                                  {null(), i64(4)},
                                                                                  {null(), i64(8)},
                                                                                  {f64(kNaN), i64(16)},
                                                                                  {f64(kNaN), i64(32)},
                                                                                  {f64(2.5), i64(64)},
                                                                                  {f64(2.5), null()}});
  auto result = unified_aggregate(
      table, config_of({100}, {entry(AggregateKind::Count, std::nullopt), entry(AggregateKind::Sum, 101)}));
  ASSERT_TRUE(result);
  // The 0.0 group sums 1 + 2 = 3 and the Null group 4 + 8 = 12. Each NaN group has one row. The
  // 2.5 group counts two rows but sums only 64, because its second value is Null.
  EXPECT_EQ(lines_of(*result),
            (Lines{"Float64(0.0) Int64(2) Int64(3)", "Float64(2.5) Int64(2) Int64(64)",
                   "Float64(NaN) Int64(1) Int64(16)", "Float64(NaN) Int64(1) Int64(32)", "Null Int64(2) Int64(12)"}));
  // The group of 0.0 and -0.0 shows the value of its first row.
  auto flipped = unified_aggregate(table_of({ColumnType::Float64}, {{f64(-0.0)}, {f64(0.0)}}),
                                   config_of({100}, {entry(AggregateKind::Count, {})}));
  ASSERT_TRUE(flipped);
  EXPECT_EQ(lines_of(*flipped), Lines{"Float64(-0.0) Int64(2)"});
}

TEST(AggregationTest, ListedRowsOnly) {
  // Rows 1..8 as above; only rows 2, 3, 7 and 9 (which the table lacks, so
  // it reads as Null everywhere) are aggregated.
  const VirtualTable2 table = table_of({ColumnType::Float64, ColumnType::Int64}, {{f64(0.0), i64(1)},
                                                                                  {f64(-0.0), i64(2)},
                                                                                  {null(), i64(4)},
                                                                                  {null(), i64(8)},
                                                                                  {f64(kNaN), i64(16)},
                                                                                  {f64(kNaN), i64(32)},
                                                                                  {f64(2.5), i64(64)},
                                                                                  {f64(2.5), null()}});
  AggregationConfig config =
      config_of({100}, {entry(AggregateKind::Count, std::nullopt), entry(AggregateKind::Sum, 101)});
  // The order of the listed rows does not change the grouping, and row 9 joins the Null group with
  // row 3.
  config.rows = std::vector<uint64_t>{2, 3, 7, 9};
  auto result = unified_aggregate(table, std::move(config));
  ASSERT_TRUE(result);
  // Row 2 gives (-0.0, 2) and row 7 gives (2.5, 64). Rows 3 and 9 both have Null keys, so that
  // group counts 2 and sums 4, since row 9 has no value.
  EXPECT_EQ(lines_of(*result),
            (Lines{"Float64(-0.0) Int64(1) Int64(2)", "Float64(2.5) Int64(1) Int64(64)", "Null Int64(2) Int64(4)"}));
  AggregationConfig none = config_of({}, {entry(AggregateKind::Count, std::nullopt)});
  // An empty row list differs from no list: it aggregates zero rows, leaving only the single COUNT
  // row of 0.
  none.rows = std::vector<uint64_t>{};
  auto empty = unified_aggregate(table, std::move(none));
  ASSERT_TRUE(empty);
  EXPECT_EQ(lines_of(*empty), Lines{"Int64(0)"});
}

TEST(AggregationTest, IntegerKeysWithNullsAndMissingCells) {
  // One integer key (its own path); the key column lacks row 4, which
  // groups with the null when the other column lists the rows.
  for (const ColumnType type : {ColumnType::Int64, ColumnType::UInt64}) {
    // The same keys as signed or unsigned values; -1 becomes 2^64-1 in the UInt64 run.
    auto key = [&](int64_t v) { return type == ColumnType::Int64 ? i64(v) : u64(static_cast<uint64_t>(v)); };
    const VirtualTable2 table =
        table_of({ColumnType::Int64, type},
                 {{i64(1), key(7)}, {i64(2), null()}, {i64(3), key(7)}, {i64(4), std::nullopt}, {i64(5), key(-1)}});
    auto result = unified_aggregate(table, config_of({101}, {entry(AggregateKind::Sum, 100)}));
    ASSERT_TRUE(result);
    // Whether the missing row 4 joins the Null group depends on which column the table treats as
    // first. If column 100, which holds all five rows, drives the scan, row 4 is read with a
    // missing key and adds to row 2, giving 2 + 4 = 6. Otherwise only row 2 is in the Null group.
    const bool all_rows = table.first_column() == table.get_column(100).value().get();
    Lines expected = {key(-1).variant_form() + " Int64(5)", key(7).variant_form() + " Int64(4)",
                      all_rows ? "Null Int64(6)" : "Null Int64(2)"};
    // The expectation is sorted to match the order of lines_of.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines_of(*result), expected);
  }
}

TEST(AggregationTest, SumOverflowFailsTheCall) {
  const VirtualTable2 table = column_table(ColumnType::Int64, {i64(kInt64Max), i64(1)});
  auto result = unified_aggregate(table, config_of({}, {entry(AggregateKind::Sum, 100)}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().variant_form(), "InvalidAggregation(\"SUM overflow: result does not fit in Int64\")");
  // Overflow fails the whole SUM call, but AVG over the same values succeeds: (2^63-1 + 1) / 2 =
  // 2^62, about 4.611686018427388e18.
  auto average = unified_aggregate(table, config_of({}, {entry(AggregateKind::Avg, 100)}));
  ASSERT_TRUE(average);
  EXPECT_EQ(lines_of(*average), Lines{"Float64(4.611686018427388e18)"});
}

// Each case breaks the config in more than one way to show which check unified_aggregate reports
// first. The expected errors give the order: missing columns, then grouping mappings, then
// aggregate mappings, then text inputs, then the building of the result table.
TEST(AggregationTest, ConfigurationErrorsInOrder) {
  const VirtualTable2 table = table_of({ColumnType::Int64, ColumnType::UInt64}, {{i64(1), u64(2)}});
  const TextOf no_text = [](uint64_t) -> std::optional<std::string_view> { return std::nullopt; };
  struct Case {
    const char* what;
    AggregationConfig config;
    std::string expected;
  };
  std::vector<Case> cases;
  {
    // Column 7 is absent and no key has a mapping; the missing grouping column is still the error.
    AggregationConfig config = config_of({7}, {entry(AggregateKind::Sum, 8)});
    config.group_by_output_ids = {};
    cases.push_back({"missing grouping column before anything else", std::move(config), "ColumnNotFound(7)"});
  }
  {
    AggregationConfig config =
        config_of({100}, {entry(AggregateKind::Count, std::nullopt), entry(AggregateKind::Sum, 8)});
    // Column 8 is absent and the key mapping is cleared, so the missing input column is reported
    // before the mapping.
    config.group_by_output_ids = {};
    cases.push_back({"missing input column before the mappings", std::move(config), "ColumnNotFound(8)"});
  }
  {
    // Key 100 lacks a mapping while key 101 has one, and no aggregate has a mapping; the grouping
    // mapping is reported.
    AggregationConfig config = config_of({100, 101}, {entry(AggregateKind::Sum, 100)});
    config.group_by_output_ids = {};
    config.group_by_output_ids[101] = 1;
    config.aggregate_output_ids = {};
    cases.push_back({"grouping mapping before aggregate mapping", std::move(config),
                     "MissingColumnMapping(\"Missing mapping for group by column 100\")"});
  }
  {
    AggregationConfig config =
        config_of({}, {entry(AggregateKind::Count, std::nullopt), entry(AggregateKind::Sum, 100)});
    config.aggregate_output_ids = {};
    // Index 0 has a mapping and index 1 does not, so the error names index 1.
    config.aggregate_output_ids[0] = 5;
    cases.push_back(
        {"aggregate mapping", std::move(config), "MissingColumnMapping(\"Missing mapping for aggregate at index 1\")"});
  }
  {
    // Setting text_of makes column 101 a text input. MIN over it is accepted, and the SUM entry is
    // the one that fails.
    AggregationConfig config = config_of({}, {entry(AggregateKind::Min, 101), entry(AggregateKind::Sum, 101)});
    config.aggregates[0].text_of = no_text;
    config.aggregates[1].text_of = no_text;
    cases.push_back(
        {"SUM of text", std::move(config), "InvalidAggregation(\"SUM over a text column is not supported\")"});
  }
  {
    AggregationConfig config = config_of({}, {entry(AggregateKind::Avg, 101)});
    config.aggregates[0].text_of = no_text;
    cases.push_back(
        {"AVG of text", std::move(config), "InvalidAggregation(\"AVG over a text column is not supported\")"});
  }
  {
    AggregationConfig config = config_of({100}, {entry(AggregateKind::Count, std::nullopt)});
    // The aggregate's output id equals the key's, so adding the second result column fails.
    config.aggregate_output_ids[0] = 10000;
    cases.push_back({"two output ids coincide", std::move(config), "TableError(\"Column 10000 already exists\")"});
  }
  {
    // MAX has no input column and, with one row, still takes Int64(1), so inserting that value
    // into its output column fails with a type mismatch.
    AggregationConfig config =
        config_of({}, {entry(AggregateKind::Count, std::nullopt), entry(AggregateKind::Max, std::nullopt)});
    cases.push_back({"MAX without input column holds Int64(1) for a String column", std::move(config),
                     "TableError(\"Failed to insert into column 10001: TypeMismatch\")"});
  }
  // Each config is moved into the call, since each case is run once.
  for (Case& c : cases) {
    auto result = unified_aggregate(table, std::move(c.config));
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().variant_form(), c.expected) << c.what;
  }
  // Over no rows the same MAX holds nothing and gives Null.
  auto empty =
      unified_aggregate(table_of({ColumnType::Int64}, {}), config_of({}, {entry(AggregateKind::Max, std::nullopt)}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(lines_of(*empty), Lines{"Null"});
}

TEST(AggregationTest, TextMinAndMaxPerGroup) {
  const std::map<uint64_t, std::string> texts = {{10, "kiwi"}, {20, "banana"}, {30, "cherry"}};
  const VirtualTable2 table = table_of({ColumnType::Int64, ColumnType::UInt64}, {{i64(1), u64(10)},
                                                                                 {i64(1), u64(20)},
                                                                                 {i64(1), u64(30)},
                                                                                 {i64(2), u64(30)},
                                                                                 {i64(2), null()},
                                                                                 {i64(2), u64(10)}});
  AggregationConfig config = config_of({100}, {entry(AggregateKind::Min, 101), entry(AggregateKind::Max, 101)});
  for (AggregateEntry& e : config.aggregates)
    e.text_of = [&](uint64_t hash) -> std::optional<std::string_view> { return texts.at(hash); };
  auto result = unified_aggregate(table, std::move(config));
  ASSERT_TRUE(result);
  // Group 1 has banana (20) as smallest and kiwi (10) as largest text. Group 2 skips its Null and
  // compares cherry (30) with kiwi (10).
  EXPECT_EQ(lines_of(*result), (Lines{"Int64(1) UInt64(20) UInt64(10)", "Int64(2) UInt64(30) UInt64(10)"}));
}

TEST(AggregationTest, RowsGetVirtualIdsFromTheContext) {
  const VirtualTable2 table = column_table(ColumnType::Int64, {i64(1), i64(2), i64(2), i64(3)});
  // Within this scope result rows get ids from the execution context, checked below.
  ExecutionContextScope scope(ExecutionContext::new_context());
  auto result = unified_aggregate(table, config_of({100}, {entry(AggregateKind::Count, std::nullopt)}));
  ASSERT_TRUE(result);
  // Three distinct keys (1, 2, 3) give three rows.
  EXPECT_EQ(result->count, 3u);
  std::vector<uint64_t> ids = result->row_ids;
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, result->table.all_row_ids());
  auto context = current_execution_context();
  for (const uint64_t id : ids) {
    // Every id has its top bit set and is recorded in the context's used_ids.
    EXPECT_TRUE(id >> 63);
    EXPECT_TRUE(context->used_ids.lock()->contains(id));
  }
  EXPECT_GE(result->elapsed_ms, 0.0);
  // The aggregated table carries no explicit row or column order.
  EXPECT_TRUE(result->table.row_order.empty());
  EXPECT_TRUE(result->table.column_order.empty());
}

// A stored Table2 is accepted as well. COUNT with no input counts rows even when every cell in
// them is Null.
TEST(AggregationTest, CountsTheRowsOfAStoredTable) {
  Table2 table;
  ASSERT_TRUE(table.add_column(1, Column::new_int64()));
  ASSERT_TRUE(table.add_column(2, Column::new_float64()));
  AggregationConfig config;
  config.aggregates.push_back(entry(AggregateKind::Count, std::nullopt));
  // Set by hand because config_of is not used for this config.
  config.aggregate_output_ids[0] = 1000;
  auto none = unified_aggregate(table, config);
  ASSERT_TRUE(none);
  EXPECT_EQ(lines_of(*none), Lines{"Int64(0)"});
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(table.insert_row({}));  // all-null rows count
  auto five = unified_aggregate(table, config);
  ASSERT_TRUE(five);
  EXPECT_EQ(lines_of(*five), Lines{"Int64(5)"});
  // Grouping by the absent column 9 reports column_not_found with that id.
  EXPECT_EQ(unified_aggregate(table, config_of({9}, {})).error(), AggregateError::column_not_found(9));
}

// ---- Against a reference evaluation ----

// Every aggregate computed from the list of a group's inputs in row order,
// written independently of the accumulators.
std::string reference_aggregate(AggregateKind kind, ColumnType input_type, const Cells& inputs) {
  std::vector<ColumnValue> values;  // present and not Null
  for (const auto& input : inputs)
    if (input && !input->is_null()) values.push_back(*input);
  // Sorted under total_cmp, so MIN and MAX below are read from the two ends of this order.
  auto sorted = values;
  std::sort(sorted.begin(), sorted.end(),
            [](const ColumnValue& a, const ColumnValue& b) { return total_cmp(a, b) < 0; });
  // Float64 columns add as doubles in row order. Integer columns add in 128 bits, so a running
  // total may leave Int64 and come back, and only the final total is checked.
  auto sum = [&]() -> std::optional<ColumnValue> {
    if (input_type == ColumnType::Float64) {
      double s = 0;
      for (const auto& v : values) s += std::get<double>(v);
      return ColumnValue(s);
    }
    __int128 s = 0;
    for (const auto& v : values)
      s += v.kind() == ColumnValue::Kind::Int64 ? __int128(std::get<int64_t>(v)) : __int128(std::get<uint64_t>(v));
    // nullopt marks overflow, rendered as "overflow" below.
    if (s > kInt64Max || s < kInt64Min) return std::nullopt;
    return ColumnValue(static_cast<int64_t>(s));
  };
  switch (kind) {
    case AggregateKind::Count: return i64(static_cast<int64_t>(values.size())).variant_form();
    // Duplicates are found with contains_value, so whatever it treats as equal counts once.
    case AggregateKind::CountDistinct: {
      std::vector<ColumnValue> distinct;
      for (const auto& v : values)
        if (!contains_value(distinct, v)) distinct.push_back(v);
      return i64(static_cast<int64_t>(distinct.size())).variant_form();
    }
    case AggregateKind::Sum: {
      auto s = sum();
      return s ? s->variant_form() : "overflow";
    }
    case AggregateKind::Avg: {
      if (values.empty()) return "Null";
      // A float AVG divides the float sum by the count of present values.
      if (input_type == ColumnType::Float64) return f64(std::get<double>(*sum()) / values.size()).variant_form();
      __int128 s = 0;
      for (const auto& v : values)
        s += v.kind() == ColumnValue::Kind::Int64 ? __int128(std::get<int64_t>(v)) : __int128(std::get<uint64_t>(v));
      // An integer AVG divides the 128-bit total and never overflows: two values of 2^63-1 average
      // to about 9.22e18.
      return f64(static_cast<double>(s) / static_cast<double>(values.size())).variant_form();
    }
    case AggregateKind::Min: return sorted.empty() ? "Null" : sorted.front().variant_form();
    case AggregateKind::Max: return sorted.empty() ? "Null" : sorted.back().variant_form();
    // FIRST and LAST keep explicit Nulls and skip only absent cells, as the accumulator cases
    // above require.
    case AggregateKind::First:
    case AggregateKind::Last: {
      std::vector<ColumnValue> given;
      for (const auto& input : inputs)
        if (input) given.push_back(*input);
      if (given.empty()) return "Null";
      return (kind == AggregateKind::First ? given.front() : given.back()).variant_form();
    }
  }
  // Reached only for a kind outside the switch; returns an empty string.
  return {};
}

// Draws one value below spread: Int64 values centred on zero, UInt64 values with 0 replaced by one
// near the top, Float64 values from special picks for draws below 6, and strings whose length and
// digits follow the draw. A small spread repeats values, so groups gather many rows.
ColumnValue random_value(ColumnType type, uint64_t spread) {
  const uint64_t draw = random::below(spread);
  switch (type) {
    // With spread 8, draws 0 to 7 map to -4 to 3.
    case ColumnType::Int64: return i64(static_cast<int64_t>(draw) - static_cast<int64_t>(spread / 2));
    case ColumnType::UInt64: return u64(draw == 0 ? std::numeric_limits<uint64_t>::max() - 3 : draw);
    case ColumnType::Float64: {
      const double picks[] = {0.0, -0.0, kNaN, 1.5, -2.25, 1e300};
      return draw < 6 ? f64(picks[draw]) : f64(static_cast<double>(draw) / 4);
    }
    case ColumnType::String: return text(std::string(draw % 3, 'x') + std::to_string(draw));
  }
  return null();
}

// Sixty seeded rounds build random tables, groupings and aggregate lists and compare
// unified_aggregate with the reference. A round whose reference SUM overflows must fail with the
// overflow error instead.
TEST(AggregationTest, MatchesAReferenceEvaluation) {
  random::seed_for_tests(42);
  const std::vector<ColumnType> types = {ColumnType::Int64, ColumnType::UInt64, ColumnType::Float64,
                                         ColumnType::String};
  const std::vector<AggregateKind> kinds = {AggregateKind::Count, AggregateKind::CountDistinct, AggregateKind::Sum,
                                            AggregateKind::Avg,   AggregateKind::Min,           AggregateKind::Max,
                                            AggregateKind::First, AggregateKind::Last};
  for (int round = 0; round < 60; ++round) {
    // Column 100 holds every row; the others miss a few and hold nulls.
    const size_t column_count = 2 + random::below(3);
    std::vector<ColumnType> column_types = {ColumnType::Int64};
    for (size_t c = 1; c < column_count; ++c) column_types.push_back(types[random::below(types.size())]);
    // One round in three uses 0 to 3 rows, to reach empty and tiny tables; the rest use 20 to 319.
    const size_t row_count = random::below(3) == 0 ? random::below(4) : 20 + random::below(300);
    // Even rounds use a spread of 2 to 7, which repeats keys often; odd rounds use up to 201.
    const uint64_t spread = 2 + random::below(round % 2 == 0 ? 6 : 200);
    std::vector<Cells> rows(row_count);
    for (auto& row : rows) {
      row.push_back(i64(static_cast<int64_t>(random::below(1000))));
      for (size_t c = 1; c < column_count; ++c) {
        // One draw in 20 leaves the cell absent, and one in 20 makes it Null.
        const uint64_t draw = random::below(20);
        row.push_back(draw == 0   ? std::nullopt
                      : draw == 1 ? std::optional(null())
                                  : random_value(column_types[c], spread));
      }
    }
    const VirtualTable2 table = table_of(column_types, rows);

    std::vector<uint64_t> group_by;
    const size_t key_count = random::below(3);
    // Keys come from columns 101 and up, never column 100; duplicates are then removed so each
    // column is named once.
    for (size_t j = 0; j < key_count; ++j) group_by.push_back(100 + 1 + random::below(column_count - 1));
    std::sort(group_by.begin(), group_by.end());
    group_by.erase(std::unique(group_by.begin(), group_by.end()), group_by.end());
    std::vector<AggregateEntry> aggregates = {entry(AggregateKind::Count, std::nullopt)};
    for (size_t i = 0; i < 4; ++i) {
      const uint64_t input = 100 + random::below(column_count);
      const AggregateKind kind = kinds[random::below(kinds.size())];
      const ColumnType type = column_types[input - 100];
      // SUM and AVG of strings are configuration errors, so those draws are skipped and the list
      // may hold fewer than five entries.
      if (type == ColumnType::String && (kind == AggregateKind::Sum || kind == AggregateKind::Avg)) continue;
      aggregates.push_back(entry(kind, input));
    }

    // The reference: groups found by a linear search under eq, over the
    // first column's rows in ascending order.
    struct Group {
      std::vector<ColumnValue> key;
      std::vector<Cells> inputs;
    };
    std::vector<Group> groups;
    for (const uint64_t row_id : table.all_row_ids()) {
      std::vector<ColumnValue> key;
      // A key missing from its column reads as Null, so absent and Null keys share a group.
      for (const uint64_t column_id : group_by) key.push_back(table.get_value(row_id, column_id).value_or(null()));
      auto found = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return values_eq(g.key, key); });
      if (found == groups.end()) {
        groups.push_back({key, std::vector<Cells>(aggregates.size())});
        found = groups.end() - 1;
      }
      // Aggregates without an input get Int64(1) for every row.
      for (size_t i = 0; i < aggregates.size(); ++i)
        found->inputs[i].push_back(aggregates[i].input ? table.get_value(row_id, *aggregates[i].input)
                                                       : std::optional(i64(1)));
    }
    // With no grouping and no rows, one empty group still yields the single output row.
    if (group_by.empty() && groups.empty()) groups.push_back({{}, std::vector<Cells>(aggregates.size())});
    Lines expected;
    bool overflow = false;
    for (const Group& group : groups) {
      std::string line;
      for (const ColumnValue& value : group.key) line += (line.empty() ? "" : " ") + value.variant_form();
      for (size_t i = 0; i < aggregates.size(); ++i) {
        // Aggregates without an input are judged as over an Int64 column.
        const ColumnType type = aggregates[i].input ? column_types[*aggregates[i].input - 100] : ColumnType::Int64;
        const std::string cell = reference_aggregate(aggregates[i].kind, type, group.inputs[i]);
        // One overflowing SUM in any group means the whole call must fail.
        overflow = overflow || cell == "overflow";
        line += (line.empty() ? "" : " ") + cell;
      }
      expected.push_back(line);
    }
    std::sort(expected.begin(), expected.end());

    auto result = unified_aggregate(table, config_of(group_by, aggregates));
    if (overflow) {
      ASSERT_FALSE(result) << "round " << round;
      EXPECT_EQ(result.error(), AggregateError::invalid_aggregation("SUM overflow: result does not fit in Int64"));
      continue;
    }
    ASSERT_TRUE(result) << "round " << round << ": " << result.error().variant_form();
    EXPECT_EQ(lines_of(*result), expected) << "round " << round;
    // count is the number of output rows.
    EXPECT_EQ(result->count, expected.size());
  }
}

// ---- Whole tables read by an aligned scan ----

// Four columns holding every row, entered row by row, then as one batch per
// column, then row by row again, so that each holds several runs and a
// tail; nulls and values whose bits are null markers spread among them.
// With batch_key the key column (100) takes every row as one batch instead,
// so its arrays differ from the others'.
VirtualTable2 whole_table(bool batch_key) {
  // Value for column c at row index i. Each column has Nulls at its own stride. Between them:
  // kInt64Min in column 0, a large UInt64 in column 1, a NaN with a chosen bit pattern in column
  // 2, and a few repeated strings in column 3.
  const auto cell = [](size_t c, size_t i) -> ColumnValue {
    switch (c) {
      case 0:
        if (i % 17 == 0) return null();
        return i == 19 ? i64(kInt64Min) : i64(static_cast<int64_t>(i % 13));
      case 1:
        if (i % 29 == 0) return null();
        return i % 23 == 0 ? u64(std::numeric_limits<uint64_t>::max() / 1024) : u64(i * 7);
      case 2:
        if (i % 37 == 0) return null();
        return i % 31 == 0 ? f64(std::bit_cast<double>(uint64_t{0x7FF8000000000001})) : f64(i * 0.5);
      default: return i % 41 == 0 ? null() : text("s" + std::to_string(i % 5));
    }
  };
  const std::vector<ColumnType> types = {ColumnType::Int64, ColumnType::UInt64, ColumnType::Float64,
                                         ColumnType::String};
  const size_t rows = 600;
  // Row ids are scattered by multiplying and shifting, so the order of insertion is not the row-id
  // order.
  const auto row_id = [](size_t i) { return (uint64_t{i + 1} * 0x9E3779B97F4A7C15ULL) >> 2; };
  VirtualTable2 table;
  for (size_t c = 0; c < types.size(); ++c) {
    auto column = std::make_shared<Column>(types[c]);
    // The key column takes all 600 rows in one insert_many. The other columns take 250 single
    // inserts, a batch of 300, and then 50 single inserts.
    if (c == 0 && batch_key) {
      std::vector<RowCell> all;
      for (size_t i = 0; i < rows; ++i) all.emplace_back(row_id(i), cell(c, i));
      EXPECT_TRUE(column->insert_many(all));
    } else {
      for (size_t i = 0; i < 250; ++i) EXPECT_TRUE(column->insert(row_id(i), cell(c, i)));
      std::vector<RowCell> batch;
      for (size_t i = 250; i < 550; ++i) batch.emplace_back(row_id(i), cell(c, i));
      EXPECT_TRUE(column->insert_many(batch));
      for (size_t i = 550; i < rows; ++i) EXPECT_TRUE(column->insert(row_id(i), cell(c, i)));
    }
    EXPECT_TRUE(table.add_column(100 + c, column));
  }
  return table;
}

TEST(AggregationTest, WholeTablesGiveWhatTheirListedRowsGive) {
  // Every group and aggregate of the whole table must equal the answer over
  // its rows listed, which reads each column at those rows. (A float sum
  // depends on its order of additions and is always read at listed rows.)
  // The second list reads one column only (besides the key), so that the
  // table's first column is, for some key, read only to test the rows.
  const std::vector<std::vector<AggregateEntry>> aggregate_lists = {
      {entry(AggregateKind::Count, std::nullopt), entry(AggregateKind::Count, 102), entry(AggregateKind::Sum, 100),
       entry(AggregateKind::Avg, 101), entry(AggregateKind::Min, 102), entry(AggregateKind::Max, 102),
       entry(AggregateKind::Min, 103), entry(AggregateKind::Max, 101), entry(AggregateKind::Avg, 100)},
      {entry(AggregateKind::Count, std::nullopt)}};
  // Groupings cover no key, single keys of each column type, and a two-key grouping.
  const std::vector<std::vector<uint64_t>> groupings = {{}, {100}, {101}, {103}, {103, 100}, {102}};
  for (const bool batch_key : {false, true}) {
    const VirtualTable2 table = whole_table(batch_key);
    std::vector<const Column*> columns;
    for (uint64_t id = 100; id < 104; ++id) columns.push_back(table.get_column(id).value().get());
    // scan_aligned reports whether the columns can be read side by side. It must be true only when
    // the columns were filled alike, so both layouts are covered.
    ASSERT_EQ(Column::scan_aligned(columns, [](const AlignedSegment&) {}), !batch_key);
    for (const std::vector<uint64_t>& group_by : groupings) {
      for (const std::vector<AggregateEntry>& aggregates : aggregate_lists) {
        SCOPED_TRACE(std::string(batch_key ? "laid out differently" : "laid out alike") + ", " +
                     std::to_string(group_by.size()) + " keys from " +
                     std::to_string(group_by.empty() ? 0 : group_by[0]) + ", " + std::to_string(aggregates.size()) +
                     " aggregates");
        auto whole = unified_aggregate(table, config_of(group_by, aggregates));
        AggregationConfig listed = config_of(group_by, aggregates);
        // Listing every row id makes the call read row by row, and that answer is the expected
        // one.
        listed.rows = table.all_row_ids();
        auto by_rows = unified_aggregate(table, std::move(listed));
        ASSERT_TRUE(whole) << whole.error().variant_form();
        ASSERT_TRUE(by_rows) << by_rows.error().variant_form();
        EXPECT_EQ(lines_of(*whole), lines_of(*by_rows));
        EXPECT_EQ(whole->count, by_rows->count);
      }
    }
  }
}

TEST(AggregationTest, WholeTableSumOverflowKeepsItsError) {
  // Two rows of one table whose sum leaves the Int64 range, read side by side.
  VirtualTable2 table;
  auto key = Column::new_int64();
  auto value = Column::new_int64();
  for (uint64_t row = 1; row <= 300; ++row) {
    ASSERT_TRUE(key->insert(row, i64(static_cast<int64_t>(row % 2))));
    // Rows 2 and 4 both have key 0, so group 0 adds 2^63-1 twice plus 148 ones and leaves Int64.
    ASSERT_TRUE(value->insert(row, i64(row == 2 || row == 4 ? kInt64Max : 1)));
  }
  ASSERT_TRUE(table.add_column(100, key));
  ASSERT_TRUE(table.add_column(101, value));
  auto result = unified_aggregate(table, config_of({100}, {entry(AggregateKind::Sum, 101)}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().variant_form(), "InvalidAggregation(\"SUM overflow: result does not fit in Int64\")");
}

TEST(AggregationTest, WholeTableSumsWhoseRunningTotalLeavesTheRange) {
  // One group's values take the running sum out of the 64-bit range of its
  // column's type, and back or not. Read side by side, the sums must give
  // what the listed rows give: the sum where it ends in the Int64 range, the
  // overflow error where it does not, and AVG of every value either way.
  // The other group's values are zeros, so that the table's one sum without
  // key ends as that group's does. With a Null cell among the values, each
  // sum skips it.
  constexpr uint64_t kUInt64Max = std::numeric_limits<uint64_t>::max();
  struct Case {
    std::string name;
    ColumnType type;
    std::vector<ColumnValue> values;
    bool fits;
  };
  // fits says whether the final total lies in Int64. For example, "above and back" adds 2(2^63-1)
  // - 2^64 = -2 and fits, while "stays above" ends at 2(2^63-1) - 2^63 + 2 = 2^63 and does not.
  const std::vector<Case> cases = {
      {"above and back", ColumnType::Int64, {i64(kInt64Max), i64(kInt64Max), i64(kInt64Min), i64(kInt64Min)}, true},
      {"below and back", ColumnType::Int64, {i64(kInt64Min), i64(-1), i64(kInt64Max), i64(5)}, true},
      {"above twice and back",
       ColumnType::Int64,
       {i64(kInt64Max), i64(kInt64Max), i64(kInt64Max), i64(kInt64Min), i64(kInt64Min), i64(kInt64Min)},
       true},
      {"stays above", ColumnType::Int64, {i64(kInt64Max), i64(kInt64Max), i64(kInt64Min), i64(2)}, false},
      {"stays below", ColumnType::Int64, {i64(kInt64Min), i64(-1)}, false},
      {"UInt64 past 2^64", ColumnType::UInt64, {u64(kUInt64Max), u64(1)}, false},
      {"UInt64 up to the Int64 top", ColumnType::UInt64, {u64(uint64_t{kInt64Max} - 3), u64(3)}, true},
  };
  for (const Case& c : cases) {
    for (const bool with_null : {false, true}) {
      SCOPED_TRACE(c.name + (with_null ? ", with a Null cell" : ""));
      std::vector<Cells> rows;
      for (const ColumnValue& value : c.values) {
        // Each value goes to key 0, followed by a zero for key 1, so the two groups' rows
        // alternate.
        rows.push_back({i64(0), value});
        rows.push_back({i64(1), c.type == ColumnType::Int64 ? i64(0) : u64(0)});
      }
      // The Null goes in at position 3, among the key-0 rows.
      if (with_null) rows.insert(rows.begin() + 3, Cells{i64(0), null()});
      const VirtualTable2 table = table_of({ColumnType::Int64, c.type}, rows);
      const std::vector<const Column*> columns = {table.get_column(100).value().get(),
                                                  table.get_column(101).value().get()};
      // These tables must allow side-by-side reading, so the whole-table call takes that path.
      ASSERT_TRUE(Column::scan_aligned(columns, [](const AlignedSegment&) {}));
      const std::vector<AggregateEntry> aggregates = {entry(AggregateKind::Sum, 101), entry(AggregateKind::Avg, 101),
                                                      entry(AggregateKind::Count, 101)};
      for (const std::vector<uint64_t>& group_by : {std::vector<uint64_t>{100}, std::vector<uint64_t>{}}) {
        auto whole = unified_aggregate(table, config_of(group_by, aggregates));
        AggregationConfig listed = config_of(group_by, aggregates);
        listed.rows = table.all_row_ids();
        auto by_rows = unified_aggregate(table, std::move(listed));
        // Both paths must agree on success. On failure the error text must match as well.
        ASSERT_EQ(by_rows.has_value(), c.fits);
        ASSERT_EQ(whole.has_value(), c.fits) << (whole ? "" : whole.error().variant_form());
        if (c.fits) {
          EXPECT_EQ(lines_of(*whole), lines_of(*by_rows));
        } else {
          EXPECT_EQ(whole.error().variant_form(), by_rows.error().variant_form());
        }
        // AVG never fails: the same table without SUM.
        const std::vector<AggregateEntry> averages(aggregates.begin() + 1, aggregates.end());
        auto whole_average = unified_aggregate(table, config_of(group_by, averages));
        AggregationConfig listed_average = config_of(group_by, averages);
        listed_average.rows = table.all_row_ids();
        auto by_rows_average = unified_aggregate(table, std::move(listed_average));
        ASSERT_TRUE(whole_average && by_rows_average);
        EXPECT_EQ(lines_of(*whole_average), lines_of(*by_rows_average));
      }
    }
  }
}

TEST(AggregationTest, WholeTablesOfManySegmentsGiveWhatTheirListedRowsGive) {
  // Tables read side by side in several segments, whose keys find their
  // groups by offset until a key far away sends them to a hash table:
  // ascending keys (the range widens again and again), a narrow range and
  // then keys far apart, keys at either end of each type, and every key
  // distinct. Each whole-table answer must equal the one over listed rows.
  constexpr size_t kRows = 9000;
  // UInt64 keys near 0 and near the top of the range, with a Null every 97th row.
  const auto uint_key = [](size_t i) -> ColumnValue {
    if (i % 97 == 0) return null();
    return u64(i % 3 == 0 ? std::numeric_limits<uint64_t>::max() - i % 50 : i % 50);
  };
  const std::vector<std::pair<std::string, std::function<ColumnValue(size_t)>>> keys = {
      {"ascending", [](size_t i) { return i64(static_cast<int64_t>(i)); }},
      {"narrow, then far apart",
       [](size_t i) { return i64(i < 5000 ? static_cast<int64_t>(i % 40) - 20 : static_cast<int64_t>(i) << 30); }},
      {"both ends of Int64",
       [](size_t i) {
         return i % 89 == 0 ? null()
                            : i64(i % 2 == 0 ? kInt64Min + static_cast<int64_t>(i % 7)
                                             : kInt64Max - static_cast<int64_t>(i % 5));
       }},
      {"near both ends of UInt64", uint_key},
      {"UInt64 near the top only", [](size_t i) { return u64(std::numeric_limits<uint64_t>::max() - i % 300); }},
      {"floats",
       [](size_t i) { return i % 11 == 0 ? f64(kNaN) : f64(i % 4 == 0 ? -0.0 : static_cast<double>(i % 9)); }},
  };
  // With `nulls` false the value columns hold no Null, and among their
  // values the bit patterns that stand for Null in other columns (whose
  // sums would leave the Int64 range: SUM is left out there, AVG adds them).
  const auto signed_value = [](size_t i, bool nulls) {
    if (i % 13 == 0) return nulls ? null() : i64(i % 2 == 0 ? kInt64Min : kInt64Max);
    return i64(static_cast<int64_t>(i * 7919 % 1000) - 500);
  };
  const auto unsigned_value = [](size_t i, bool nulls) {
    if (i % 19 == 0) return nulls ? null() : u64(i % 2 == 0 ? 0 : std::numeric_limits<uint64_t>::max());
    return u64(i * 104729 % 100000);
  };
  const std::vector<AggregateEntry> aggregates = {entry(AggregateKind::Count, std::nullopt),
                                                  entry(AggregateKind::Count, 101),
                                                  entry(AggregateKind::Sum, 101),
                                                  entry(AggregateKind::Avg, 101),
                                                  entry(AggregateKind::Min, 101),
                                                  entry(AggregateKind::Max, 101),
                                                  entry(AggregateKind::Sum, 102),
                                                  entry(AggregateKind::Min, 102),
                                                  entry(AggregateKind::Max, 102)};
  for (const auto& [name, key] : keys) {
    for (const bool nulls : {true, false}) {
      SCOPED_TRACE(name + (nulls ? ", values with nulls" : ", values without nulls"));
      VirtualTable2 table;
      // The key column's type comes from the key function's value at index 1, which no key
      // function here makes Null.
      std::vector<std::shared_ptr<Column>> columns = {
          std::make_shared<Column>(key(1).kind() == ColumnValue::Kind::Float64  ? ColumnType::Float64
                                   : key(1).kind() == ColumnValue::Kind::UInt64 ? ColumnType::UInt64
                                                                                : ColumnType::Int64),
          Column::new_int64(), Column::new_uint64()};
      for (size_t i = 0; i < kRows; ++i) {
        const uint64_t row = i + 1;
        ASSERT_TRUE(columns[0]->insert(row, key(i)));
        ASSERT_TRUE(columns[1]->insert(row, signed_value(i, nulls)));
        ASSERT_TRUE(columns[2]->insert(row, unsigned_value(i, nulls)));
      }
      for (size_t c = 0; c < columns.size(); ++c) ASSERT_TRUE(table.add_column(100 + c, columns[c]));
      // Each table is run grouped by column 100 and also without grouping.
      for (const std::vector<uint64_t>& group_by : {std::vector<uint64_t>{100}, std::vector<uint64_t>{}}) {
        std::vector<AggregateEntry> asked = aggregates;
        // Without Nulls the extreme values would overflow SUM, so every SUM entry is dropped for
        // those tables.
        if (!nulls) std::erase_if(asked, [](const AggregateEntry& a) { return a.kind == AggregateKind::Sum; });
        auto whole = unified_aggregate(table, config_of(group_by, asked));
        AggregationConfig listed = config_of(group_by, asked);
        listed.rows = table.all_row_ids();
        auto by_rows = unified_aggregate(table, std::move(listed));
        ASSERT_TRUE(whole) << whole.error().variant_form();
        ASSERT_TRUE(by_rows) << by_rows.error().variant_form();
        Lines whole_lines = lines_of(*whole);
        Lines listed_lines = lines_of(*by_rows);
        std::sort(whole_lines.begin(), whole_lines.end());
        std::sort(listed_lines.begin(), listed_lines.end());
        EXPECT_EQ(whole_lines, listed_lines);
        EXPECT_EQ(whole->count, by_rows->count);
      }
    }
  }
}

// A one-row aggregate's column as read in place: its value from the cells
// handed over for a writer.
std::string cell_form(const SearchResultWithTable& result, size_t c, ColumnType type) {
  const ColumnCells& cells = *result.cells[c];
  // A nonzero state at index 0 marks the single cell as Null; otherwise its bits are decoded by
  // the aggregate's output type.
  return cells.state[0] != 0 ? "Null" : number_value(type, cells.bits[0]).variant_form();
}

TEST(AggregationTest, OneRowOfAWholeTableGivesWhatItsListedRowsGive) {
  // Without grouping, a whole table is aggregated as its columns are read,
  // and listed rows a stretch of rows at a time. The answers (and errors)
  // must be those of each aggregate's accumulator fed the cells row by row;
  // handed to a writer, the whole table's answer comes as cells, which
  // shows it was read in place. Row ids are scattered, so that the
  // order of the rows' insertion is not their row-id order (a float sum
  // depends on the order of its additions), and the columns take their
  // rows one at a time, then as a batch, then one at a time again.
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const auto nan_of = [](uint64_t bits) { return f64(std::bit_cast<double>(bits)); };
  // 300,000 distinct hashes: more than a MIN or MAX by text remembers as
  // compared. Every 97th has no text; text order is not hash order.
  std::map<uint64_t, std::string> texts;
  // hash_of(k) is the k-th hash; every k divisible by 97 gets no text below.
  const auto hash_of = [](size_t k) { return mix_bits(k + 1); };
  for (size_t k = 0; k < 300000; ++k)
    if (k % 97 != 0) texts[hash_of(k)] = "t" + std::to_string((k * 7919) % 300007) + (k % 3 == 0 ? "\xC3\xA1" : "");
  const auto row_id = [](size_t i) { return (uint64_t{i + 1} * 0x9E3779B97F4A7C15ULL) >> 2; };
  // 290,000 hashes with texts, handed out so that the text order is the
  // reverse of the row-id order: read in row-id order, each row holds the
  // smallest text so far, and the smallest comes once more hashes were
  // compared than are remembered.
  constexpr size_t kLastWins = 290000;
  std::vector<uint64_t> last_wins(kLastWins);
  {
    std::vector<std::pair<std::string, uint64_t>> by_text;
    for (const auto& [hash, t] : texts) by_text.emplace_back(t, hash);
    std::sort(by_text.begin(), by_text.end());
    std::vector<size_t> by_row_id(kLastWins);
    for (size_t i = 0; i < kLastWins; ++i) by_row_id[i] = i;
    std::sort(by_row_id.begin(), by_row_id.end(), [&](size_t a, size_t b) { return row_id(a) < row_id(b); });
    // The r-th row in row-id order gets the r-th largest text, so texts shrink as row ids grow.
    for (size_t r = 0; r < kLastWins; ++r) last_wins[by_row_id[r]] = by_text[kLastWins - 1 - r].second;
  }
  struct Case {
    std::string name;
    ColumnType type;
    size_t rows;
    std::function<std::optional<ColumnValue>(size_t)> value;  // none: Null
    bool by_text = false;
    bool one_batch = false;  // every row in one batch: read in row-id order
  };
  const std::vector<Case> cases = {
      {"Int64 with null markers as values", ColumnType::Int64, 40000,
       [](size_t i) -> std::optional<ColumnValue> {
         if (i % 7 == 0) return std::nullopt;
         if (i % 11 == 0) return i64(kInt64Min / 1000000);
         return i64(static_cast<int64_t>(i * 7919 % 2001) - 1000);
       }},
      {"Int64 whose sum leaves the range", ColumnType::Int64, 40000,
       [](size_t i) -> std::optional<ColumnValue> { return i64(i % 3 == 0 ? kInt64Max : 5); }},
      {"UInt64 with null markers as values", ColumnType::UInt64, 40000,
       [](size_t i) -> std::optional<ColumnValue> {
         if (i % 5 == 0) return std::nullopt;
         return i % 13 == 0 ? u64(std::numeric_limits<uint64_t>::max()) : u64(i * 104729 % 100000);
       }},
      {"Float64 sums that depend on their order", ColumnType::Float64, 40000,
       [](size_t i) -> std::optional<ColumnValue> {
         if (i % 9 == 0) return std::nullopt;
         return f64((static_cast<double>(i * 2654435761 % 1000) - 500.5) * std::pow(10.0, static_cast<int>(i % 17)));
       }},
      {"Float64 NaNs, zeros and infinities", ColumnType::Float64, 40000,
       [&](size_t i) -> std::optional<ColumnValue> {
         switch (i % 8) {
           case 0: return std::nullopt;
           case 1: return nan_of(0x7FF8000000000001);  // the null marker's bits as a value
           case 2: return nan_of(0xFFF8000000000000);
           case 3: return f64(-0.0);
           case 4: return f64(0.0);
           case 5: return f64(i % 16 == 5 ? kInf : -kInf);
           default: return f64(static_cast<double>(i % 100) / 4);
         }
       }},
      {"Float64 zeros of both signs", ColumnType::Float64, 40000,
       [](size_t i) -> std::optional<ColumnValue> { return f64(i % 2 == 0 ? -0.0 : 0.0); }},
      {"Float64 negative zeros only", ColumnType::Float64, 3,
       [](size_t) -> std::optional<ColumnValue> { return f64(-0.0); }},
      {"Float64 every cell Null", ColumnType::Float64, 40000,
       [](size_t) -> std::optional<ColumnValue> { return std::nullopt; }},
      {"Int64 without rows", ColumnType::Int64, 0, [](size_t) -> std::optional<ColumnValue> { return i64(1); }},
      {"Float64 without rows", ColumnType::Float64, 0, [](size_t) -> std::optional<ColumnValue> { return f64(1); }},
      {"texts, some without text", ColumnType::UInt64, 40000,
       [&](size_t i) -> std::optional<ColumnValue> {
         if (i % 31 == 0) return std::nullopt;
         return u64(hash_of(i * 7 % 20000));
       },
       true},
      {"texts, the smallest met last", ColumnType::UInt64, kLastWins,
       [&](size_t i) -> std::optional<ColumnValue> { return u64(last_wins[i]); }, true, true},
      {"texts, none with text", ColumnType::UInt64, 40000,
       [&](size_t i) -> std::optional<ColumnValue> { return u64(hash_of(97 * (i % 200))); }, true},
      {"texts without rows", ColumnType::UInt64, 0, [&](size_t) -> std::optional<ColumnValue> { return u64(1); }, true},
  };
  const TextOf text_of = [&](uint64_t hash) -> std::optional<std::string_view> {
    const auto found = texts.find(hash);
    if (found == texts.end()) return std::nullopt;
    return std::string_view(found->second);
  };
  size_t batches = 0;
  // Counts its calls, so the test can show that texts were fetched in batches.
  const TextBatch text_batch = [&](std::span<const uint64_t> hashes,
                                   const std::function<void(size_t, std::optional<std::string_view>)>& each) {
    ++batches;
    for (size_t k = 0; k < hashes.size(); ++k) each(k, text_of(hashes[k]));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualTable2 table;
    auto first = Column::new_int64();
    auto input = std::make_shared<Column>(c.type);
    std::vector<RowCell> first_batch, input_batch;
    for (size_t i = 0; i < c.rows; ++i) {
      const ColumnValue cell = c.value(i).value_or(null());
      // The middle third of the rows is held back and inserted as one batch when the loop reaches
      // the last third. With one_batch every row waits for the batch after the loop.
      if (c.one_batch || (i >= c.rows / 3 && i < 2 * c.rows / 3)) {
        first_batch.emplace_back(row_id(i), i64(static_cast<int64_t>(i)));
        input_batch.emplace_back(row_id(i), cell);
        continue;
      }
      if (i == 2 * c.rows / 3) {
        ASSERT_TRUE(first->insert_many(first_batch));
        ASSERT_TRUE(input->insert_many(input_batch));
      }
      ASSERT_TRUE(first->insert(row_id(i), i64(static_cast<int64_t>(i))));
      ASSERT_TRUE(input->insert(row_id(i), cell));
    }
    if (c.one_batch) {
      ASSERT_TRUE(first->insert_many(first_batch));
      ASSERT_TRUE(input->insert_many(input_batch));
    }
    ASSERT_TRUE(table.add_column(100, first));
    ASSERT_TRUE(table.add_column(101, input));

    std::vector<AggregateEntry> aggregates = {entry(AggregateKind::Count, std::nullopt),
                                              entry(AggregateKind::Count, 101)};
    // Columns ordered by text take no SUM or AVG, which would be rejected as aggregates over text.
    if (!c.by_text) {
      aggregates.push_back(entry(AggregateKind::Sum, 101));
      aggregates.push_back(entry(AggregateKind::Avg, 101));
    }
    for (const AggregateKind kind : {AggregateKind::Min, AggregateKind::Max}) {
      AggregateEntry extreme = entry(kind, 101);
      if (c.by_text) {
        // MIN and MAX by text get both the single lookup and the batch lookup.
        extreme.text_of = text_of;
        extreme.texts = text_batch;
      }
      aggregates.push_back(std::move(extreme));
    }
    // The reference: each aggregate's accumulator fed the rows' cells one
    // at a time, in ascending row-id order.
    const auto reference = [&](std::span<const uint64_t> rows) -> std::expected<Lines, AggregateError> {
      std::string line;
      for (const AggregateEntry& a : aggregates) {
        AggregateAccumulator accumulator = AggregateAccumulator::create(
            a.kind, a.input ? std::optional(c.type) : std::nullopt, a.text_of ? &a.text_of : nullptr);
        for (const uint64_t row : rows)
          accumulator.update(a.input ? table.get_value(row, *a.input) : std::optional(i64(1)));
        auto value = accumulator.finalize();
        // The first failing aggregate's error is the one expected of the whole call.
        if (!value) return std::unexpected(value.error());
        line += (line.empty() ? "" : " ") + value->variant_form();
      }
      return Lines{line};
    };
    // With cells true the answer is read from result->cells, one cell per aggregate, rather than
    // from the result table.
    const auto same = [&](const std::expected<SearchResultWithTable, AggregateError>& result,
                          const std::expected<Lines, AggregateError>& expected, bool cells) {
      ASSERT_EQ(result.has_value(), expected.has_value());
      if (!expected) {
        EXPECT_EQ(result.error(), expected.error());
        return;
      }
      if (!cells) {
        EXPECT_EQ(lines_of(*result), *expected);
        return;
      }
      ASSERT_EQ(result->cells.size(), aggregates.size());
      std::string line;
      for (size_t k = 0; k < aggregates.size(); ++k)
        line += (k == 0 ? "" : " ") + cell_form(*result, k, aggregate_column_type(aggregates[k].kind, c.type));
      EXPECT_EQ(Lines{line}, *expected);
    };
    const std::vector<uint64_t> all = table.all_row_ids();
    // Reset for each case, so the check at the end counts only this case's lookups.
    batches = 0;
    same(unified_aggregate(table, config_of({}, aggregates)), reference(all), false);
    AggregationConfig for_writer = config_of({}, aggregates);
    // for_writer asks for the answer as cells.
    for_writer.for_writer = true;
    same(unified_aggregate(table, std::move(for_writer)), reference(all), true);
    // Two rows in three, listed, and a row no column holds.
    std::vector<uint64_t> listed;
    for (size_t r = 0; r < all.size(); ++r)
      if (r % 3 != 0) listed.push_back(all[r]);
    // A row id no column holds. The inputless COUNT counts it; every other aggregate reads no cell
    // for it.
    listed.push_back(uint64_t{1} << 62);
    AggregationConfig some = config_of({}, aggregates);
    some.rows = listed;
    same(unified_aggregate(table, std::move(some)), reference(listed), false);
    // The texts were looked up many at a time, never one by one.
    if (c.by_text && c.rows > 0) {
      EXPECT_GT(batches, 0u);
    }
  }
}

TEST(AggregationTest, OneRowAggregatesStopAtEachPollAndAnswerOtherwise) {
  // 40,000 rows in several runs: the whole table (scanned, then a float sum
  // over its column) and its rows listed (a stretch at a time), stopped at
  // their k-th poll for k = 1, 2, ..., 8, then at every doubling of k (the
  // float sum polls at each row when every poll measures) until one
  // finishes. Each stop ends with the stop's own error; the finished answer
  // is the unstopped one.
  constexpr size_t kRows = 40000;
  const std::map<uint64_t, std::string> texts = {{7, "kiwi"}, {8, "apple"}, {9, "fig"}};
  VirtualTable2 table;
  auto number = Column::new_float64();
  auto text = Column::new_uint64();
  for (size_t i = 0; i < kRows; ++i) {
    const uint64_t row = (uint64_t{i + 1} * 0x9E3779B97F4A7C15ULL) >> 2;
    ASSERT_TRUE(number->insert(row, f64(static_cast<double>(i % 1000) * 1.25)));
    ASSERT_TRUE(text->insert(row, u64(7 + i % 3)));
  }
  ASSERT_TRUE(table.add_column(100, number));
  ASSERT_TRUE(table.add_column(101, text));
  std::vector<AggregateEntry> aggregates = {entry(AggregateKind::Count, std::nullopt), entry(AggregateKind::Sum, 100),
                                            entry(AggregateKind::Min, 101)};
  // Both lookups use at(), so only hashes 7, 8 and 9 may appear, and the column holds only these.
  aggregates[2].text_of = [&](uint64_t hash) -> std::optional<std::string_view> { return texts.at(hash); };
  aggregates[2].texts = [&](std::span<const uint64_t> hashes,
                            const std::function<void(size_t, std::optional<std::string_view>)>& each) {
    for (size_t k = 0; k < hashes.size(); ++k) each(k, texts.at(hashes[k]));
  };
  for (const bool listed : {false, true}) {
    SCOPED_TRACE(listed ? "listed rows" : "whole table");
    const auto config = [&] {
      AggregationConfig config = config_of({}, aggregates);
      if (listed) config.rows = table.all_row_ids();
      return config;
    };
    const auto unstopped = unified_aggregate(table, config());
    ASSERT_TRUE(unstopped);
    // The numbers (i % 1000) * 1.25 repeat 40 times, giving 40 * 1.25 * 499500 = 24975000. apple
    // (hash 8) is the smallest text.
    EXPECT_EQ(lines_of(*unstopped), Lines{"Int64(40000) Float64(24975000.0) UInt64(8)"});
    size_t stops = 0;
    // k runs from 1 to 8, then 16, 32 and so on, until a run completes without a stop.
    for (size_t k = 1;; k = k < 8 ? k + 1 : 2 * k) {
      size_t measured = 0;
      WorkLimits limits;
      // Every poll calls measure, and poll k is the first to get a verdict with a message.
      limits.every_poll_measures = true;
      limits.measure = [&](const MemoryAsk&) -> MemoryVerdict {
        // Polls before k get no message, so the work goes on.
        if (++measured < k) return {0, std::nullopt};
        return {0, "Memory limit exceeded: poll " + std::to_string(k)};
      };
      WorkLimitsScope scope(limits);
      const auto result = unified_aggregate(table, config());
      if (result) {
        // A finished run must have recorded no stop, and its answer must equal the unstopped one.
        EXPECT_EQ(scope.stop(), WorkStop::None);
        EXPECT_EQ(lines_of(*result), lines_of(*unstopped));
        break;
      }
      // The stop's message is carried into the error's text.
      EXPECT_EQ(result.error(), AggregateError::work_stopped()) << k;
      EXPECT_EQ(result.error().text, "Memory limit exceeded: poll " + std::to_string(k));
      ++stops;
    }
    // A poll for each stretch of rows at the least.
    EXPECT_GE(stops, kRows / (size_t{1} << 14));
  }
}

}  // namespace
}  // namespace vv
