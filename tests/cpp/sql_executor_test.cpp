/*
 * Exercises QueryExecutor both end to end and node by node. End to end, SQL text goes through
 * SqlParser, then QueryPlanner, then execution. Node by node, hand-built scans, filters,
 * IN-subqueries, AND/OR and HAVING are called directly. The Executor helper wraps the pipeline and
 * returns either sorted rows, with text cells resolved through the database's string store, or the
 * error's text. Much of the file covers literal binding: a literal of another number type, or
 * text, is rewritten against the column's type so that comparisons follow mathematical value.
 * Fractional, out-of-range, NaN and unrepresentable literals collapse to an empty In list, All, or
 * IsNotNull. Every direct node call runs inside an ExecutionContextScope, as run does.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "result_columns.h"
#include "sql/execution/literal_binding.h"
#include "sql/execution/query_executor.h"
#include "sql/parser/parser.h"
#include "sql/planner/bound_table.h"
#include "sql/planner/planner.h"
#include "sql_test_db.h"
#include "table/utils/name_hash.h"
#include "view/utils/execution_context.h"

namespace vv {
namespace {

using testing::F;
using testing::I;
using testing::N;
using testing::Rows;
using testing::S;
using testing::sorted;
using testing::TestDb;
using testing::U;
using Cond = UnifiedSearchCondition;
using namespace std::string_literals;

// A scan of a table of the default schema, as a plan built by hand has it
// (not bound by the planner).
PlanNode::TableScan scan_of(std::string table, std::vector<std::string> columns = {},
                            std::optional<std::string> alias = std::nullopt,
                            std::optional<Cond> pushed = std::nullopt) {
  // Fields follow the aggregate's order: the schema fixed to "default", then table, column list,
  // alias and pushed condition, with the last member left null.
  return {"default", std::move(table), std::move(columns), std::move(alias), std::move(pushed), nullptr};
}

// The result's rows (ascending row ids), text columns shown as their texts.
Rows rows_of(const node::ExecutionResult& result, const Database3& db) {
  Rows rows;
  // Row ids come from node::rows_of; each cell is then read by row id and output column id.
  for (uint64_t row : node::rows_of(result)) {
    std::vector<ColumnValue> cells;
    for (const node::OutputColumn& column : result.columns) {
      // A cell the table does not hold reads as NULL.
      ColumnValue cell = result.table.get_value(row, column.id).value_or(Null{});
      // Text columns store a UInt64 handle into the database's strings, which is swapped for the
      // text. A NULL text cell is not UInt64, so it stays Null.
      if (column.is_text() && cell.kind() == ColumnValue::Kind::UInt64)
        cell = ColumnValue(db.get_data_string(std::get<uint64_t>(cell)).value());
      cells.push_back(std::move(cell));
    }
    rows.push_back(std::move(cells));
  }
  return rows;
}

// The base TestDb is built before these members, so planner and executor both see the populated
// db.
struct Executor : TestDb {
  QueryPlanner planner{db};
  QueryExecutor executor{db};

  // One fresh context covers parse, plan and execution. A failure at any stage returns through the
  // same error channel, which is what error() reads.
  std::expected<node::ExecutionResult, SqlError> run(std::string_view text) const {
    ExecutionContextScope scope(ExecutionContext::new_context());
    auto statement = SqlParser().parse_sql(text);
    if (!statement) return std::unexpected(statement.error());
    auto plan = planner.plan_query(*statement->as<sql::Query>());
    if (!plan) return std::unexpected(plan.error());
    return executor.execute_node(*plan);
  }
  Rows rows(std::string_view text) const {
    auto result = run(text);
    // On failure the SQL and its error are logged, and empty Rows come back, so the caller's
    // comparison fails too.
    EXPECT_TRUE(result.has_value()) << text << ": " << (result ? "" : result.error().text());
    // Sorting makes the comparisons independent of the order the executor emits rows.
    return result ? sorted(rows_of(*result, *db)) : Rows{};
  }
  std::string error(std::string_view text) const {
    auto result = run(text);
    // The "no error" sentinel makes an unexpected success show up plainly in EXPECT_EQ output.
    return result ? "no error" : result.error().text();
  }
};

// t(id INT64, a INT64, name STRING, u UINT64, f FLOAT64)
struct Fixture : Executor {
  // Row 4 is NULL everywhere but id. Row 5 repeats a=3 and u=30 from row 3 and f=2.0 from row 2,
  // and its "Apple" differs from "apple" only in case. Table "empty" has a column but no rows.
  Fixture() {
    table("t", {{"id", "INT64"}, {"a", "INT64"}, {"name", "STRING"}, {"u", "UINT64"}, {"f", "FLOAT64"}},
          {{I(1), I(1), S("apple"), U(10), F(1.5)},
           {I(2), I(2), S("banana"), U(20), F(2.0)},
           {I(3), I(3), S("cherry"), U(30), F(-0.5)},
           {I(4), N, N, N, N},
           {I(5), I(3), S("Apple"), U(30), F(2.0)}});
    table("empty", {{"e", "INT64"}});
  }
};

TEST(SqlExecutorTest, ScanNamesIdsAndTextColumns) {
  const Fixture f;
  auto result = f.run("SELECT * FROM t");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(testing::names_of(*result), (std::vector<std::string>{"id", "a", "name", "u", "f"}));
  // For a plain scan, each output name is its source column's name.
  EXPECT_EQ(testing::source_names_of(*result), testing::names_of(*result));
  EXPECT_EQ(testing::types_of(*result),
            (std::vector<CatalogType>{CatalogType::Int64, CatalogType::Int64, CatalogType::String, CatalogType::UInt64,
                                      CatalogType::Float64}));
  EXPECT_EQ(sorted(rows_of(*result, *f.db)).size(), 5u);

  auto aliased = f.run("SELECT a FROM t q");
  ASSERT_TRUE(aliased.has_value());
  // The projection's input, a scan, recorded its alias; the projection shows
  // its own names.
  EXPECT_EQ(testing::display_names_of(*aliased), (std::vector<std::string>{"a"}));

  auto empty = f.run("SELECT * FROM empty");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(testing::names_of(*empty), (std::vector<std::string>{"e"}));
  EXPECT_TRUE(rows_of(*empty, *f.db).empty());
}

TEST(SqlExecutorTest, ScanRecordsItsAlias) {
  const Fixture f;
  // Called directly, with only two of t's columns and the alias q.
  auto scan = f.executor.execute_table_scan(scan_of("t", {"a", "name"}, "q"));
  ASSERT_TRUE(scan.has_value());
  EXPECT_EQ(testing::names_of(*scan), (std::vector<std::string>{"a", "name"}));
  // The alias stays with each column's origin; the columns show their own
  // names.
  EXPECT_EQ(testing::display_names_of(*scan), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(scan->columns[1].origin.alias, "q");
  EXPECT_EQ(scan->columns[1].origin.table, "t");
  EXPECT_EQ(testing::text_flags_of(*scan), (std::vector<bool>{false, true}));
  // Catalog errors pass through as DatabaseError and name the table with its schema.
  EXPECT_EQ(f.executor.execute_table_scan(scan_of("nosuch")).error().text(),
            "Database error: Table 'default.nosuch' not found");
  // An unknown column in a scan's own list is a catalog DatabaseError, whereas one in a SELECT
  // list fails in the planner with "Column ... not found".
  EXPECT_EQ(f.executor.execute_table_scan(scan_of("t", {"nosuch"})).error().kind, SqlError::Kind::DatabaseError);
}

TEST(SqlExecutorTest, ProjectionsKeepEveryPosition) {
  const Fixture f;
  auto result = f.run("SELECT a AS x, name, a FROM t WHERE id = 2");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(testing::names_of(*result), (std::vector<std::string>{"x", "name", "a"}));
  ASSERT_EQ(result->columns.size(), 3u);
  // Both positions of the repeated column read the one input column.
  EXPECT_EQ(result->columns[0].id, result->columns[2].id);
  EXPECT_EQ(testing::source_names_of(*result), (std::vector<std::string>{"a", "name", "a"}));
  EXPECT_EQ(testing::text_flags_of(*result), (std::vector<bool>{false, true, false}));
  EXPECT_EQ(rows_of(*result, *f.db), (Rows{{I(2), S("banana"), I(2)}}));

  // The star expands to all five columns in table order, and then id is appended.
  EXPECT_EQ(f.rows("SELECT *, id FROM t WHERE id = 3"), (Rows{{I(3), I(3), S("cherry"), U(30), F(-0.5), I(3)}}));
  // Column names match case-sensitively: "A" is refused although "a" exists.
  EXPECT_EQ(f.error("SELECT A FROM t"), "Column 'A' not found");
  // A qualified unknown column is reported by its bare name here, unlike the pushed-condition path
  // below, which keeps the qualifier.
  EXPECT_EQ(f.error("SELECT t.nosuch FROM t"), "Column 'nosuch' not found");
}

TEST(SqlExecutorTest, FractionalLiteralsMeetIntegerColumnsByValue) {
  const Fixture f;
  const auto ids = [&f](const std::string& where) {
    // Rows come back sorted, so the ids ascend.
    Rows rows = f.rows("SELECT id FROM t WHERE " + where);
    std::vector<int64_t> out;
    for (const auto& row : rows) out.push_back(std::get<int64_t>(row[0]));
    return out;
  };
  using V = std::vector<int64_t>;
  // The a values are 1, 2, 3, NULL and 3. Since no integer lies strictly between 2 and 3, > 2.5
  // and >= 2.5 both keep a=3, which is ids 3 and 5.
  EXPECT_EQ(ids("a > 2.5"), (V{3, 5}));
  EXPECT_EQ(ids("a >= 2.5"), (V{3, 5}));
  EXPECT_EQ(ids("a < 2.5"), (V{1, 2}));
  EXPECT_EQ(ids("a <= 2.5"), (V{1, 2}));
  // No integer equals 2.5, yet <> 2.5 keeps id 4 whose a is NULL: the binding turns that NotEqual
  // into All, not into IS NOT NULL.
  EXPECT_EQ(ids("a = 2.5"), (V{}));
  EXPECT_EQ(ids("a <> 2.5"), (V{1, 2, 3, 4, 5}));
  EXPECT_EQ(ids("a = 2.0"), (V{2}));
  EXPECT_EQ(ids("a BETWEEN 1.5 AND 3.0"), (V{2, 3, 5}));
  // 1e30 lies above every Int64, so that branch matches nothing and only id=1 survives.
  EXPECT_EQ(ids("a > 1.0e30 OR id = 1"), (V{1}));
  // 1e20 lies above every Int64, so < becomes IS NOT NULL and drops only the NULL row, id 4.
  EXPECT_EQ(ids("a < 100000000000000000000.0"), (V{1, 2, 3, 5}));
  // Unsigned u is 10, 20, 30, NULL and 30; > 2.5 acts as >= 3, and < 25 leaves 10 and 20.
  EXPECT_EQ(ids("u > 2.5 AND u < 25"), (V{1, 2}));
  EXPECT_EQ(ids("u = 20"), (V{2}));
  // An integer literal against a double column compares by value, matching the 2.0 rows.
  EXPECT_EQ(ids("f = 2"), (V{2, 5}));
  EXPECT_EQ(ids("f IN (SELECT a FROM t)"), (V{2, 4, 5}));  // 2.0 meets 2, NULL meets NULL
}

TEST(SqlExecutorTest, LiteralBindingAtTheEdgesOfTheRanges) {
  const Fixture f;
  // The three targets differ only in column type; the other two fields stay false and null.
  const BindingTarget int64{ColumnType::Int64, false, nullptr};
  const BindingTarget uint64{ColumnType::UInt64, false, nullptr};
  const BindingTarget float64{ColumnType::Float64, false, nullptr};
  // bind_leaf rewrites a single condition for the target type, and the result is compared through
  // its variant form.
  const auto bound = [&f](Cond leaf, const BindingTarget& target) {
    return bind_leaf(std::move(leaf), target, *f.db).variant_form();
  };
  // Id 7 need not exist in any table; binding only carries it through.
  const ColumnRef c = ColumnRef::id(7);
  // Against NaN, every equality and ordering binds to the empty In list, <> binds to All, and
  // NotIn just drops the NaN.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // For Int64, a fraction moves to the nearest integer that keeps the same rows. x > -2.5 keeps x
  // >= -2, which is x > -3; x < -2.5 keeps x <= -3, which is x < -2. Int64 bounds beyond the range
  // become IsNotNull. A UInt64 maximum matches no Int64, so = gives [] and <> gives All. A
  // reversed Range, 3 to 2.5 (that is, 3 to 2), or one with a NaN bound, is empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {bound(Cond::greater(c, F(-2.5)), int64), "Greater(Id(7), Int64(-3))"},
      {bound(Cond::greater_equal(c, F(-2.5)), int64), "GreaterEqual(Id(7), Int64(-2))"},
      {bound(Cond::less(c, F(-2.5)), int64), "Less(Id(7), Int64(-2))"},
      {bound(Cond::less_equal(c, F(-2.5)), int64), "LessEqual(Id(7), Int64(-3))"},
      {bound(Cond::equal(c, U(std::numeric_limits<uint64_t>::max())), int64), "In(Id(7), [])"},
      {bound(Cond::not_equal(c, U(std::numeric_limits<uint64_t>::max())), int64), "All"},
      {bound(Cond::less(c, U(std::numeric_limits<uint64_t>::max())), int64), "IsNotNull(Id(7))"},
      {bound(Cond::equal(c, U(5)), int64), "Equal(Id(7), Int64(5))"},
      {bound(Cond::greater_equal(c, F(-9223372036854775808.0)), int64), "IsNotNull(Id(7))"},
      {bound(Cond::greater(c, F(-9223372036854775808.0)), int64), "Greater(Id(7), Int64(-9223372036854775808))"},
      {bound(Cond::less_equal(c, F(9223372036854775808.0)), int64), "IsNotNull(Id(7))"},
      {bound(Cond::greater(c, F(nan)), int64), "In(Id(7), [])"},
      {bound(Cond::not_equal(c, F(nan)), int64), "All"},
      {bound(Cond::equal(c, I(-1)), uint64), "In(Id(7), [])"},
      {bound(Cond::greater(c, I(-1)), uint64), "IsNotNull(Id(7))"},
      {bound(Cond::less(c, F(0.5)), uint64), "Less(Id(7), UInt64(1))"},
      {bound(Cond::less(c, F(-0.5)), uint64), "In(Id(7), [])"},
      {bound(Cond::greater_equal(c, F(18446744073709551615.0)), uint64), "In(Id(7), [])"},
      {bound(Cond::range(c, F(0.5), I(3)), uint64), "Range(Id(7), UInt64(1), UInt64(3))"},
      {bound(Cond::range(c, I(3), F(2.5)), int64), "In(Id(7), [])"},
      {bound(Cond::range(c, I(-5), F(nan)), int64), "In(Id(7), [])"},
      {bound(Cond::in(c, {I(1), F(1.5), F(2.0), I(-1), N, S("x")}), uint64),
       "In(Id(7), [UInt64(1), UInt64(2), Null, UInt64(" + std::to_string(name_hash("x")) + ")])"},
      {bound(Cond::not_equal(c, S("x")), uint64), "NotEqual(Id(7), UInt64(" + std::to_string(name_hash("x")) + "))"},
      {bound(Cond::greater(c, S("x")), uint64), "Greater(Id(7), String(\"x\"))"},
      {bound(Cond::in(c, {S("x")}), int64), "In(Id(7), [String(\"x\")])"},
      {bound(Cond::not_in(c, {F(2.0), F(nan)}), int64), "NotIn(Id(7), [Int64(2)])"},
      {bound(Cond::equal(c, S("x")), int64), "Equal(Id(7), String(\"x\"))"},
      {bound(Cond::less(c, N), int64), "Less(Id(7), Null)"},
      {bound(Cond::range(c, I(1), U(2)), float64), "Range(Id(7), Float64(1.0), Float64(2.0))"},
      {bound(Cond::in(c, {I(1), U(2)}), float64), "In(Id(7), [Float64(1.0), Float64(2.0)])"},
      // Integers no double holds: 2^53 + 1 lies above its nearest double,
      // 2^64 - 1 below its nearest one (2^64).
      {bound(Cond::equal(c, I(9007199254740993)), float64), "In(Id(7), [])"},
      {bound(Cond::not_equal(c, I(9007199254740993)), float64), "All"},
      {bound(Cond::greater(c, I(9007199254740993)), float64), "Greater(Id(7), Float64(9007199254740992.0))"},
      {bound(Cond::less_equal(c, I(9007199254740993)), float64), "LessEqual(Id(7), Float64(9007199254740992.0))"},
      {bound(Cond::greater_equal(c, U(std::numeric_limits<uint64_t>::max())), float64),
       "GreaterEqual(Id(7), Float64(1.8446744073709552e19))"},
      {bound(Cond::less(c, U(std::numeric_limits<uint64_t>::max())), float64),
       "Less(Id(7), Float64(1.8446744073709552e19))"},
      {bound(Cond::range(c, I(9007199254740993), U(std::numeric_limits<uint64_t>::max())), float64),
       "Range(Id(7), Float64(9007199254740994.0), " +
           ColumnValue(std::nextafter(18446744073709551616.0, 0.0)).variant_form() + ")"},
      {bound(Cond::not_in(c, {I(9007199254740993), I(3), F(-0.0)}), float64),
       "NotIn(Id(7), [Float64(3.0), Float64(-0.0)])"},
  };
  // For UInt64, negatives fall away: = -1 is [], and > -1 is IsNotNull. The double
  // 18446744073709551615.0 is 2^64, so >= it is []. In lists keep 1, 2.0 as 2 and Null, drop 1.5
  // and -1, and hash text with name_hash. Greater against text, and text against Int64, stay
  // String. For Float64, a lower bound rounds up to the next double and an upper bound rounds
  // down, so 2^53 + 1 becomes 2^53 + 2 as a Range low and 2^53 for > and <=.
  for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
}

TEST(SqlExecutorTest, TextColumnsCompareAsText) {
  const Fixture f;
  const auto names = [&f](const std::string& where) {
    std::vector<std::string> out;
    for (const auto& row : f.rows("SELECT name FROM t WHERE " + where)) out.push_back(std::get<std::string>(row[0]));
    return out;
  };
  using V = std::vector<std::string>;
  // Text compares case-sensitively with capitals first, so "Apple" < "B" < "apple". Bounds are
  // inclusive, and the NULL name never matches.
  EXPECT_EQ(names("name >= 'b'"), (V{"banana", "cherry"}));
  EXPECT_EQ(names("name < 'b'"), (V{"Apple", "apple"}));
  EXPECT_EQ(names("name > 'B' AND name <= 'banana'"), (V{"apple", "banana"}));
  // "cherry" sorts after "c", so BETWEEN 'b' AND 'c' keeps only banana.
  EXPECT_EQ(names("name BETWEEN 'b' AND 'c'"), (V{"banana"}));
  // LIKE is case-sensitive, so 'a%' skips "Apple". Inside AND or OR it runs, but on its own it is
  // refused (see below).
  EXPECT_EQ(names("name LIKE 'a%' AND id > 0"), (V{"apple"}));
  // '%e%' matches Apple, apple and cherry; banana comes from id = 2.
  EXPECT_EQ(names("name LIKE '%e%' OR id = 2"), (V{"Apple", "apple", "banana", "cherry"}));
  EXPECT_EQ(names("name = 'cherry'"), (V{"cherry"}));
  EXPECT_EQ(names("name <> 'cherry' AND id < 4"), (V{"apple", "banana"}));
  EXPECT_EQ(names("name = 'none'"), (V{}));
  EXPECT_EQ(f.error("SELECT name FROM t WHERE name LIKE 'a%'"),
            "Unsupported operation: LIKE operator needs special handling");
  // The unknown column is reported before the LIKE refusal.
  EXPECT_EQ(f.error("SELECT name FROM t WHERE nosuch LIKE 'a%'"), "Column 'nosuch' not found");

  // ILIKE, which WHERE does not take, on a text column: full case folding.
  TestDb greek;
  // A separate database, so that the fixture's table t is left out.
  greek.table("g", {{"w", "STRING"}}, {{S("ΣΑΣ")}, {S("σας")}, {S("ςας")}, {S("sas")}, {N}});
  const QueryExecutor executor{greek.db};
  ExecutionContextScope scope(ExecutionContext::new_context());
  auto scan = executor.execute_table_scan(scan_of("g"));
  ASSERT_TRUE(scan.has_value());
  // Σ, σ and ς fold together, so all three Greek spellings match, with _ taking the last letter.
  // Latin "sas" and NULL do not match.
  auto matched = executor.execute_unified_filter(std::move(*scan), Cond::ilike(ColumnRef::name("w"), "σα_"));
  ASSERT_TRUE(matched.has_value());
  EXPECT_EQ(sorted(rows_of(*matched, *greek.db)), (Rows{{S("ΣΑΣ")}, {S("ςας")}, {S("σας")}}));
}

TEST(SqlExecutorTest, InSubqueryMatchesNumbersByValue) {
  // m's NULL row checks that NULL in the tested column meets the sub-query's NULL.
  Executor e;
  e.table("m", {{"i", "INT64"}, {"u", "UINT64"}, {"f", "FLOAT64"}, {"s", "STRING"}},
          {{I(1), U(1), F(1.0), S("x")},
           {I(-1), U(7), F(2.5), S("y")},
           {N, N, N, N},
           {I(2), U(2), F(2.0), S("x")},
           {I(2), U(9), F(-1.0), S("z")}});
  e.table("sub", {{"x", "INT64"}, {"d", "FLOAT64"}, {"w", "STRING"}},
          {{I(1), F(2.5), S("x")}, {I(2), F(-1.0), S("q")}, {N, F(9.0), N}});
  e.table("none", {{"x", "INT64"}});
  const auto count = [&e](const std::string& sql) { return e.rows(sql).size(); };
  // Unsigned and float cells against signed values; NULL meets NULL.
  EXPECT_EQ(e.rows("SELECT u FROM m WHERE u IN (SELECT x FROM sub)"), (Rows{{N}, {U(1)}, {U(2)}}));
  EXPECT_EQ(e.rows("SELECT f FROM m WHERE f IN (SELECT x FROM sub)"), (Rows{{N}, {F(1.0)}, {F(2.0)}}));
  // sub.d is 2.5, -1.0 and 9.0, so only i = -1 matches; with no NULL in d, m's NULL row is
  // dropped.
  EXPECT_EQ(count("SELECT i FROM m WHERE i IN (SELECT d FROM sub)"), 1u);  // -1
  EXPECT_EQ(count("SELECT i FROM m WHERE i IN (SELECT x FROM sub)"), 4u);  // 1, 2, 2 and NULL
  // w holds x, q and NULL, so the two x rows and the NULL row are kept.
  EXPECT_EQ(count("SELECT s FROM m WHERE s IN (SELECT w FROM sub)"), 3u);  // x, x and NULL
  // An empty sub-query keeps nothing, not even the NULL row.
  EXPECT_EQ(count("SELECT i FROM m WHERE i IN (SELECT x FROM none)"), 0u);
  EXPECT_EQ(e.error("SELECT i FROM m WHERE nosuch IN (SELECT x FROM sub)"), "Column 'nosuch' not found");

  const QueryExecutor& executor = e.executor;
  ExecutionContextScope scope(ExecutionContext::new_context());
  auto input = executor.execute_table_scan(scan_of("m"));
  ASSERT_TRUE(input.has_value());
  // A default-constructed result has no columns to draw values from, and is refused as a
  // DatabaseError.
  EXPECT_EQ(executor.execute_in_subquery(std::move(*input), "i", node::ExecutionResult{}).error().text(),
            "Database error: Subquery has no columns");
}

// Every pair of number columns, the tested cells and the sub-query's
// values holding the edges of exact comparison: both zeros, integers a
// double cannot hold, the null markers' bits as values, doubles beyond the
// integer ranges, NaN and infinity. A cell is kept exactly when some value
// equals it by mathematical value (NULL meets NULL; NaN meets nothing).
TEST(SqlExecutorTest, InSubqueryMatchesEdgeNumbersByValue) {
  Executor e;
  const std::vector<ColumnValue> ints = {I(0),
                                         I(1),
                                         I(-1),
                                         I(2),
                                         I(9007199254740993),
                                         I(std::numeric_limits<int64_t>::max()),
                                         I(std::numeric_limits<int64_t>::min()),
                                         N};
  const std::vector<ColumnValue> uints = {
      U(0), U(1), U(2), U(9007199254740993), U(9223372036854775808u), U(std::numeric_limits<uint64_t>::max()), N};
  const std::vector<ColumnValue> floats = {F(0.0),
                                           F(-0.0),
                                           F(1.0),
                                           F(-1.0),
                                           F(2.5),
                                           F(9007199254740992.0),
                                           F(9223372036854775808.0),
                                           F(18446744073709551616.0),
                                           F(-9223372036854775808.0),
                                           F(1e20),
                                           F(std::nan("")),
                                           F(std::numeric_limits<double>::infinity()),
                                           N};
  const std::vector<std::string> names = {"i", "u", "f"};
  const std::vector<ColumnValue>* lists[] = {&ints, &uints, &floats};
  // Row r of m holds the r-th value of each list (cycling); sub starts each
  // list further on, so that the rows pair different values.
  const auto fill = [&](const std::string& table, size_t offset) {
    Rows rows;
    for (size_t r = 0; r < 13; ++r) {
      std::vector<ColumnValue> row;
      for (const auto* list : lists) row.push_back((*list)[(r + offset) % list->size()]);
      rows.push_back(std::move(row));
    }
    e.table(table, {{"i", "INT64"}, {"u", "UINT64"}, {"f", "FLOAT64"}}, rows);
    return rows;
  };
  const Rows m = fill("m", 0);
  const Rows sub = fill("sub", 3);
  // x86-64's long double holds every Int64, UInt64 and double exactly.
  const auto exact = [](const ColumnValue& value) -> long double {
    switch (value.kind()) {
      case ColumnValue::Kind::Int64: return static_cast<long double>(std::get<int64_t>(value));
      case ColumnValue::Kind::UInt64: return static_cast<long double>(std::get<uint64_t>(value));
      default: return static_cast<long double>(std::get<double>(value));
    }
  };
  // This is the rule under test: NULL meets only NULL, and otherwise the exact values must be
  // equal. So -0.0 meets 0.0, while NaN, unequal to itself, never meets anything.
  const auto same = [&](const ColumnValue& a, const ColumnValue& b) {
    if (a.is_null() || b.is_null()) return a.is_null() && b.is_null();
    return exact(a) == exact(b);
  };
  size_t kept = 0;
  // All nine (tested column, sub-query column) pairs are checked against the brute-force
  // expectation.
  for (size_t c = 0; c < 3; ++c) {
    for (size_t d = 0; d < 3; ++d) {
      Rows expected;
      for (const auto& row : m)
        if (std::any_of(sub.begin(), sub.end(), [&](const auto& other) { return same(row[c], other[d]); }))
          expected.push_back({row[c]});
      kept += expected.size();
      const std::string sql =
          "SELECT " + names[c] + " FROM m WHERE " + names[c] + " IN (SELECT " + names[d] + " FROM sub)";
      EXPECT_EQ(e.rows(sql), sorted(expected)) << sql;
    }
  }
  // Ensures the edge values actually produce many matches, so the nine comparisons cannot pass on
  // near-empty results.
  EXPECT_GT(kept, 40u);
}

TEST(SqlExecutorTest, AndAndOrKeepDuplicateRows) {
  Executor e;
  e.table("d", {{"a", "INT64"}, {"b", "INT64"}, {"c", "INT64"}},
          {{I(1), I(2), I(3)},
           {I(1), I(2), I(3)},
           {I(1), I(2), I(3)},
           {I(1), I(2), I(4)},
           {I(1), I(5), I(3)},
           {I(7), I(2), I(3)},
           {I(7), I(2), I(3)}});
  e.table("s", {{"x", "INT64"}}, {{I(7)}});
  const Rows triple = {{I(1), I(2), I(3)}, {I(1), I(2), I(3)}, {I(1), I(2), I(3)}};
  // AND keeps all three identical rows; there is no deduplication.
  EXPECT_EQ(e.rows("SELECT * FROM d WHERE a = 1 AND b = 2 AND c = 3"), triple);
  EXPECT_EQ(e.rows("SELECT a, b, c FROM d WHERE (a = 1 AND b = 2) AND c = 3"), triple);
  // Row {1,2,4} matches two OR branches but appears once, while the identical rows stay separate;
  // {1,5,3} matches no branch.
  EXPECT_EQ(e.rows("SELECT * FROM d WHERE a = 1 AND b = 2 OR c = 4 OR a IN (SELECT x FROM s)"),
            sorted({{I(1), I(2), I(3)},
                    {I(1), I(2), I(3)},
                    {I(1), I(2), I(3)},
                    {I(1), I(2), I(4)},
                    {I(7), I(2), I(3)},
                    {I(7), I(2), I(3)}}));
  EXPECT_EQ(e.rows("SELECT * FROM d WHERE b = 2 AND c = 3 AND a IN (SELECT x FROM s)"),
            sorted({{I(7), I(2), I(3)}, {I(7), I(2), I(3)}}));

  const QueryExecutor& executor = e.executor;
  ExecutionContextScope scope(ExecutionContext::new_context());
  auto left = executor.execute_table_scan(scan_of("d", {"a"}));
  auto right = executor.execute_table_scan(scan_of("d", {"b"}));
  // AND and OR need both inputs to have the same columns; a mismatch is a DatabaseError.
  EXPECT_EQ(executor.execute_and(std::move(*left), std::move(*right)).error().text(),
            "Database error: Cannot AND results with different columns");
  // The scans were moved into execute_and, so they are rerun before the OR check.
  left = executor.execute_table_scan(scan_of("d", {"a"}));
  right = executor.execute_table_scan(scan_of("d", {"a", "b"}));
  EXPECT_EQ(executor.execute_or(std::move(*left), std::move(*right)).error().text(),
            "Database error: Cannot OR results with different columns");
}

TEST(SqlExecutorTest, FilterErrorsAndRefusedNodes) {
  const Fixture f;
  // A text literal against an Int64 column stays String, and the lookup itself refuses it with
  // TypeMismatch. The message names the lookup that failed.
  EXPECT_EQ(f.error("SELECT id FROM t WHERE a = 'x'"), "Database error: Find rows failed: TypeMismatch");
  EXPECT_EQ(f.error("SELECT id FROM t WHERE a <> 'x'"), "Database error: Find rows for NE failed: TypeMismatch");
  EXPECT_EQ(f.error("SELECT id FROM t WHERE a >= 'x'"), "Database error: Find equal or greater failed: TypeMismatch");
  // A Null literal is left unbound, so the table's lookup refuses it the same way.
  EXPECT_EQ(f.error("SELECT id FROM t WHERE a < NULL"), "Database error: Find less failed: TypeMismatch");
  EXPECT_EQ(f.error("SELECT id FROM t WHERE u > 'x'"), "Database error: Find greater failed: TypeMismatch");
  EXPECT_EQ(f.error("SELECT id FROM t WHERE nosuch = 1"), "Column 'nosuch' not found");
  // BETWEEN fails one level deeper, so its message wraps the inner error's variant form.
  EXPECT_EQ(f.error("SELECT id FROM t WHERE a BETWEEN 'x' AND 'y'"),
            "Database error: Unified filter failed: InvalidOperation(\"Find between failed: TypeMismatch\")");
  EXPECT_EQ(f.error("SELECT id FROM t WHERE a = 1 AND nosuch = 2"), "Column 'nosuch' not found");

  // Any LIMIT is refused, with or without ORDER BY, using this text as spelled.
  EXPECT_EQ(f.error("SELECT id FROM t LIMIT 5"), "Unsupported operation: Unsuported query.");
  EXPECT_EQ(f.error("SELECT id FROM t ORDER BY a LIMIT 5"), "Unsupported operation: Unsuported query.");
  // RIGHT and FULL joins are refused once both inputs have run.
  EXPECT_EQ(f.error("SELECT t.id FROM t RIGHT JOIN empty ON t.id = empty.e"),
            "Database error: Advanced join failed: InvalidOperation(\"Unsupported join type. Use LEFT JOIN or INNER "
            "JOIN instead.\")");
}

TEST(SqlExecutorTest, HavingFiltersItsInput) {
  const Fixture f;
  ExecutionContextScope scope(ExecutionContext::new_context());
  // No column list is given, and all five columns come back.
  PlanNode::TableScan scan;
  scan.schema = "default";
  scan.table = "t";
  const PlanNode having = PlanNode::Having{
      FilterCondition::simple("name", ColumnValue("banana"s), FilterOperator::GreaterEqual), boxed(std::move(scan))};
  auto result = f.executor.execute_node(having);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(sorted(rows_of(*result, *f.db)),
            (Rows{{I(2), I(2), S("banana"), U(20), F(2.0)}, {I(3), I(3), S("cherry"), U(30), F(-0.5)}}));
}

TEST(SqlExecutorTest, PushedConditionsBindNamesThenLiterals) {
  const Fixture f;
  // Catalog columns of t, so that names resolve to stored ids.
  const auto columns =
      *bound_table(1, std::make_shared<const CatalogColumns>(CatalogColumns{
                          {"id", "INT64"}, {"a", "INT64"}, {"name", "STRING"}, {"u", "UINT64"}, {"f", "FLOAT64"}}));
  // Names become the stored columns' ids; a qualifier is not looked at.
  auto bound = QueryExecutor::convert_column_refs_in_condition(
      Cond::and_of({Cond::equal(ColumnRef::qualified("b", "a"), I(1)),
                    Cond::not_of(Cond::is_null(ColumnRef::name("f"))), Cond::equal(ColumnRef::id(5), I(2))}),
      columns);
  ASSERT_TRUE(bound.has_value());
  // Each name becomes its name_hash, and the already-bound Id(5) passes through unchanged.
  EXPECT_EQ(bound->variant_form(), "And([Equal(Id(" + std::to_string(name_hash("a")) + "), Int64(1)), Not(IsNull(Id(" +
                                       std::to_string(name_hash("f")) + "))), Equal(Id(5), Int64(2))])");
  // Unlike the planner path, this error keeps the qualifier.
  EXPECT_EQ(
      QueryExecutor::convert_column_refs_in_condition(Cond::equal(ColumnRef::qualified("x", "nosuch"), I(1)), columns)
          .error()
          .text(),
      "Column 'x.nosuch' not found");
  // Lookup is case-sensitive: "ID" does not find "id".
  EXPECT_EQ(
      QueryExecutor::convert_column_refs_in_condition(Cond::is_null(ColumnRef::name("ID")), columns).error().text(),
      "Column 'ID' not found");

  const std::string u = std::to_string(name_hash("u")), fl = std::to_string(name_hash("f")),
                    a = std::to_string(name_hash("a"));
  const Table2& stored = **f.db->get_table(f.db->find_table("default", "t")->second);
  // Names are bound first; then literals are coerced to each stored column's type.
  const auto coerced = [&](const Cond& condition) {
    return f.executor
        .coerce_condition_types(QueryExecutor::convert_column_refs_in_condition(condition, columns).value(), columns,
                                stored)
        .variant_form();
  };
  EXPECT_EQ(coerced(Cond::in(ColumnRef::name("f"), {I(1), I(2)})), "In(Id(" + fl + "), [Float64(1.0), Float64(2.0)])");
  EXPECT_EQ(coerced(Cond::range(ColumnRef::name("f"), I(1), I(2))),
            "Range(Id(" + fl + "), Float64(1.0), Float64(2.0))");
  EXPECT_EQ(coerced(Cond::equal(ColumnRef::name("a"), I(5))), "Equal(Id(" + a + "), Int64(5))");
  // -5 matches no unsigned value, so it becomes the empty In list.
  EXPECT_EQ(coerced(Cond::equal(ColumnRef::name("u"), I(-5))), "In(Id(" + u + "), [])");
  EXPECT_EQ(coerced(Cond::equal(ColumnRef::name("u"), I(5))), "Equal(Id(" + u + "), UInt64(5))");
  // A text literal against a text column becomes the name_hash handle that the column stores.
  EXPECT_EQ(coerced(Cond::equal(ColumnRef::name("name"), S("abc"))),
            "Equal(Id(" + std::to_string(name_hash("name")) + "), UInt64(" + std::to_string(name_hash("abc")) + "))");

  // Through the scan: the rows that hold the text, and the column ids of the scan.
  ExecutionContextScope scope(ExecutionContext::new_context());
  // The condition is pushed into the scan of t under alias b, and only id is returned.
  const auto scanned = [&](Cond condition) {
    auto result = f.executor.execute_table_scan(scan_of("t", {"id"}, "b", std::move(condition)));
    EXPECT_TRUE(result.has_value());
    return result ? sorted(rows_of(*result, *f.db)) : Rows{};
  };
  EXPECT_EQ(scanned(Cond::equal(ColumnRef::qualified("b", "name"), S("cherry"))), (Rows{{I(3)}}));
  // Pushed into a scan, a lone LIKE runs, unlike in WHERE, and matches both "apple" and "Apple".
  EXPECT_EQ(scanned(Cond::like(ColumnRef::name("name"), "%pple")), (Rows{{I(1)}, {I(5)}}));
  // >= 2.5 acts as >= 3, keeping a = 3 at ids 3 and 5.
  EXPECT_EQ(scanned(Cond::greater_equal(ColumnRef::name("a"), F(2.5))), (Rows{{I(3)}, {I(5)}}));
  EXPECT_EQ(scanned(Cond::in(ColumnRef::name("f"), {I(2)})), (Rows{{I(2)}, {I(5)}}));
  // A bad name in a pushed condition fails the scan itself, and the message keeps the qualifier.
  EXPECT_EQ(
      f.executor.execute_table_scan(scan_of("t", {}, std::nullopt, Cond::is_null(ColumnRef::qualified("x", "zz"))))
          .error()
          .text(),
      "Column 'x.zz' not found");
}

}  // namespace
}  // namespace vv
