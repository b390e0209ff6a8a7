// GROUP BY, HAVING and the set operations: the executor's node operations
// with their ids, names, refusals and error texts, and queries through
// SqlEngine against a plain reference evaluation over the fixture's rows.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "result_columns.h"
#include "sql/engine.h"
#include "sql/execution/query_executor.h"
#include "sql/parser/parser.h"
#include "sql/planner/planner.h"
#include "sql_test_engine.h"
#include "view/utils/execution_context.h"

namespace vv {
namespace {

using testing::F;
using testing::I;
using testing::N;
using testing::Rows;
using testing::S;
using testing::sorted;
using namespace std::string_literals;

// The largest Int64 value, stored in big beside 1 under k = 1, so that the group's SUM overflows
// Int64 while its AVG is still defined: (kInt64Max + 1) / 2 = 4611686018427387904.
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

// One fixture row of t; an absent field is a NULL cell. Floats are
// multiples of 1/4, so their sums do not depend on the order of addition.
struct Ref {
  // Grouping key of most cases; two rows leave it NULL, and those rows form one group, because the
  // reference compares keys with values_eq.
  std::optional<int64_t> g;
  std::optional<std::string> h;
  std::optional<int64_t> i;
  std::optional<uint64_t> u;
  std::optional<double> f;
  std::optional<std::string> s;
};

// Duplicate rows, a NULL in every column, a NULL group of g and of h, a
// group whose i is NULL throughout, 0.0 beside -0.0, texts whose byte
// order differs from any hash order.
const std::vector<Ref> kRows = {
    {1, "x", 5, 10, 1.5, "pear"},
    {1, "x", 5, 10, 1.5, "pear"},
    {1, "y", -3, 20, -0.25, "apple"},
    {2, "x", 7, 30, 0.0, "fig"},
    {2, std::nullopt, 7, std::nullopt, -0.0, "Zebra"},
    {2, "y", std::nullopt, 40, std::nullopt, std::nullopt},
    {3, "y", std::nullopt, 50, 2.75, "\xC3\xA1rbol"},
    {std::nullopt, "x", 11, 60, 4.0, "kiwi"},
    {std::nullopt, std::nullopt, -20, std::nullopt, std::nullopt, "apple"},
    {4, "z", 1000000, std::numeric_limits<uint64_t>::max() / 4, 1e6, "m"},
};

// Reads one named field of a fixture row: an empty optional becomes a NULL cell. An unknown name
// records a non-fatal failure and still returns NULL, so a misspelt column fails the test without
// stopping it.
ColumnValue cell_of(const Ref& r, const std::string& column) {
  // Generic over every optional field type, so each field type reaches the ColumnValue constructor
  // for its own type.
  auto put = [](const auto& v) { return v ? ColumnValue(*v) : N; };
  if (column == "g") return put(r.g);
  if (column == "h") return put(r.h);
  if (column == "i") return put(r.i);
  if (column == "u") return put(r.u);
  if (column == "f") return put(r.f);
  if (column == "s") return put(r.s);
  ADD_FAILURE() << "no column " << column;
  return N;
}

// An aggregate of the reference: the function and its column ("*" for
// COUNT(*)).
struct Agg {
  std::string function;
  std::string column;
};

// The aggregate over a group's rows, as the engine means it: NULLs skipped,
// SUM exact, AVG their Float64 mean, MIN and MAX by value (texts by bytes).
ColumnValue reference_aggregate(const Agg& agg, const std::vector<const Ref*>& rows) {
  // Checked before the function name, so any aggregate over "*" yields the row count, and rows
  // whose every cell is NULL still count.
  if (agg.column == "*") return I(static_cast<int64_t>(rows.size()));
  std::vector<ColumnValue> values;
  for (const Ref* row : rows)
    if (ColumnValue v = cell_of(*row, agg.column); !v.is_null()) values.push_back(std::move(v));
  // COUNT of a column counts only its non-NULL values: the g = 2 group has i values 7, 7 and NULL,
  // so COUNT(i) is 2.
  if (agg.function == "COUNT") return I(static_cast<int64_t>(values.size()));
  if (agg.function == "MIN" || agg.function == "MAX") {
    if (values.empty()) return N;
    // std::min_element and std::max_element need a strict less-than, built here from total_cmp's
    // three-way result.
    auto less = [](const ColumnValue& a, const ColumnValue& b) { return total_cmp(a, b) < 0; };
    return agg.function == "MIN" ? *std::min_element(values.begin(), values.end(), less)
                                 : *std::max_element(values.begin(), values.end(), less);
  }
  // Chooses the accumulator by column name: f is the only Float64 column of t, while i (Int64) and
  // u (UInt64) go to the 128-bit integer sum.
  const bool real = agg.column == "f";
  double real_sum = 0;
  // 128 bits hold the sum of Int64 and UInt64 values without wrapping, so the sum stays exact
  // before it is narrowed.
  __int128 integer_sum = 0;
  for (const ColumnValue& v : values) {
    if (real)
      real_sum += std::get<double>(v);
    else if (v.kind() == ColumnValue::Kind::Int64)
      integer_sum += std::get<int64_t>(v);
    else
      integer_sum += std::get<uint64_t>(v);
  }
  // SUM over no values gives 0, or 0.0 for f, not NULL; the empty-table cases expect the same from
  // the engine.
  if (agg.function == "SUM") return real ? F(real_sum) : I(static_cast<int64_t>(integer_sum));
  // Only AVG reaches this point, so an empty value list makes AVG NULL, as for i in the g = 3
  // group, while SUM has already returned its zero.
  if (values.empty()) return N;
  // The mean divides by the number of non-NULL values, not rows: the g = 1 group has i values 5, 5
  // and -3, so AVG(i) is 7 / 3.
  return F((real ? real_sum : static_cast<double>(integer_sum)) / static_cast<double>(values.size()));
}

// The rows of `SELECT keys..., aggs... FROM t [WHERE] GROUP BY keys...`:
// groups by equal key values (NULL with NULL), one row per group, or one
// row over every kept row without keys.
Rows reference_groups(const std::vector<std::string>& keys, const std::vector<Agg>& aggs,
                      const std::function<bool(const Ref&)>& keep = nullptr) {
  // Groups in order of first appearance, found by linear search; the order never matters, because
  // every caller sorts the rows it compares.
  std::vector<std::pair<std::vector<ColumnValue>, std::vector<const Ref*>>> groups;
  for (const Ref& row : kRows) {
    // The filter runs before grouping, as WHERE does, so a group whose rows are all filtered out
    // never appears.
    if (keep && !keep(row)) continue;
    std::vector<ColumnValue> key;
    for (const std::string& column : keys) key.push_back(cell_of(row, column));
    auto found = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return values_eq(g.first, key); });
    if (found == groups.end()) {
      groups.push_back({key, {}});
      found = groups.end() - 1;
    }
    found->second.push_back(&row);
  }
  // Without keys the result always has one row: with every row filtered out, as for WHERE g = 99,
  // it holds COUNT(*) 0 and MIN(s) NULL. With keys, no groups means no rows.
  if (keys.empty() && groups.empty()) groups.push_back({{}, {}});
  Rows rows;
  for (const auto& [key, members] : groups) {
    // Key values first, then aggregates in the given order, the same column order that the engine
    // gives a grouped query.
    std::vector<ColumnValue> row = key;
    for (const Agg& agg : aggs) row.push_back(reference_aggregate(agg, members));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Members are built in declaration order, so data, and with it data.db, exists before the engine,
// planner and executor are built over it. Each test gets its own fixture, so a table added in one
// test does not reach another.
class SqlAggregationTest : public ::testing::Test {
 protected:
  testing::TestDb data;
  SqlEngine engine{data.db};
  QueryPlanner planner{data.db};
  QueryExecutor executor{data.db};

  // Table t is filled through cell_of from the same kRows as the reference, so both sides start
  // from the same cells and NULLs.
  void SetUp() override {
    Rows rows;
    for (const Ref& r : kRows)
      rows.push_back(
          {cell_of(r, "g"), cell_of(r, "h"), cell_of(r, "i"), cell_of(r, "u"), cell_of(r, "f"), cell_of(r, "s")});
    data.table("t",
               {{"g", "INT64"}, {"h", "STRING"}, {"i", "INT64"}, {"u", "UINT64"}, {"f", "FLOAT64"}, {"s", "STRING"}},
               rows);
    // Small inputs for the set operations, where duplicates (1 twice) and the one shared value (2)
    // make each operation's result differ.
    data.table("one_one_two", {{"v", "INT64"}}, {{I(1)}, {I(1)}, {I(2)}});
    data.table("two_three", {{"w", "INT64"}}, {{I(2)}, {I(3)}});
    // Created without rows, for aggregates over nothing.
    data.table("empty", {{"x", "INT64"}, {"y", "FLOAT64"}});
    // Group k = 1 holds kInt64Max and 1, whose sum does not fit in Int64; group k = 2 holds only
    // 3.
    data.table("big", {{"k", "INT64"}, {"v", "INT64"}}, {{I(1), I(kInt64Max)}, {I(1), I(1)}, {I(2), I(3)}});
    // Duplicates and NULLs in both inputs of the set operations.
    data.table("a", {{"n", "INT64"}, {"t", "STRING"}},
               {{I(1), S("one")},
                {I(1), S("one")},
                {I(2), N},
                {I(2), N},
                {N, S("x")},
                {N, N},
                {I(3), S("three")},
                {I(4), S("four")}});
    // Shares (2, NULL), (NULL, NULL) and (3, 'three') with a, holds (3, 'drei'), which a lacks,
    // and repeats (NULL, NULL) and (5, 'five').
    data.table(
        "b", {{"m", "INT64"}, {"t", "STRING"}},
        {{I(2), N}, {N, N}, {N, N}, {I(3), S("three")}, {I(3), S("drei")}, {I(5), S("five")}, {I(5), S("five")}});
  }

  // The three helpers pass SQL through SqlEngine: the full result, just its rows, or just the
  // error text.
  std::expected<ResultSet, SqlError> query(const std::string& sql) const { return testing::query(engine, sql); }
  Rows rows(const std::string& sql) const { return testing::query_rows(engine, sql); }
  std::string error(const std::string& sql) const { return testing::error_text(engine, sql); }
  // A hand-made plan run by the executor, as the planner would not build it.
  std::expected<node::ExecutionResult, SqlError> run(const PlanNode& plan) const {
    // Each run opens a new execution context that lasts for the one execution.
    ExecutionContextScope scope(ExecutionContext::new_context());
    return executor.execute_node(plan);
  }
  std::expected<node::ExecutionResult, SqlError> run(const std::string& sql) const {
    ExecutionContextScope scope(ExecutionContext::new_context());
    // The parse result is unwrapped and cast without a check, so the text must parse and be a
    // query; only planner errors return as unexpected values.
    auto statement = SqlParser().parse_sql(sql);
    auto plan = planner.plan_query(*statement.value().as<sql::Query>());
    if (!plan) return std::unexpected(plan.error());
    return executor.execute_node(*plan);
  }
};

// A scan of t or another table in the default schema, leaving the column list at its default,
// unlike the narrowed scan in StoredTableAndCopiedInputAgree.
PlanNode scan_of(std::string table) {
  PlanNode::TableScan scan;
  scan.schema = "default";
  scan.table = std::move(table);
  return scan;
}

// An aggregation over a bare scan of t, given grouping names and aggregate specs, for plans that
// SQL cannot express.
PlanNode aggregate_of(std::vector<std::string> group_by, std::vector<AggregateSpec> aggregates) {
  return PlanNode::Aggregate{std::move(group_by), std::move(aggregates), boxed(scan_of("t"))};
}

// ---- The nodes: ids, names, refusals, error texts ----

TEST_F(SqlAggregationTest, OutputIdsAndNames) {
  // The output ids expected here start at 10000 and rise by one per column in select order; a set
  // operation's ids start at 0.
  auto count = run("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(testing::names_of(*count), std::vector<std::string>{"COUNT(*)"});
  EXPECT_EQ(testing::ids_of(*count), std::vector<uint64_t>{10000});

  auto grouped = run("SELECT g, COUNT(*), SUM(i) AS total, MIN(s) FROM t GROUP BY g");
  ASSERT_TRUE(grouped.has_value());
  EXPECT_EQ(testing::names_of(*grouped), (std::vector<std::string>{"g", "COUNT(*)", "total", "MIN(s)"}));
  // An alias replaces the generated name ("total"), and an unaliased aggregate is named by its SQL
  // text.
  EXPECT_EQ(testing::ids_of(*grouped), (std::vector<uint64_t>{10000, 10001, 10002, 10003}));
  // Only MIN(s), an aggregate over a STRING column, is flagged as text; counts and sums are not.
  EXPECT_EQ(testing::text_flags_of(*grouped), (std::vector<bool>{false, false, false, true}));

  auto by_text = run("SELECT h, MAX(u) FROM t GROUP BY h");
  ASSERT_TRUE(by_text.has_value());
  EXPECT_EQ(testing::text_flags_of(*by_text), (std::vector<bool>{true, false}));

  // A set operation numbers its columns by position and takes the left names.
  auto united = run("SELECT n, t FROM a UNION SELECT m, t FROM b");
  ASSERT_TRUE(united.has_value());
  EXPECT_EQ(testing::names_of(*united), (std::vector<std::string>{"n", "t"}));
  EXPECT_EQ(testing::ids_of(*united), (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(testing::text_flags_of(*united), (std::vector<bool>{false, true}));
}

TEST_F(SqlAggregationTest, AggregateRefusalsAndErrors) {
  // A spec with no column for SUM, AVG, MIN or MAX is refused; COUNT(*) comes first and is
  // accepted, so the error belongs to the second spec.
  for (const auto& [function, text] :
       std::vector<std::pair<AggregateFunction, std::string>>{{AggregateFunction::Sum, "SUM"},
                                                              {AggregateFunction::Avg, "AVG"},
                                                              {AggregateFunction::Min, "MIN"},
                                                              {AggregateFunction::Max, "MAX"}}) {
    auto refused = run(aggregate_of(
        {}, {{"COUNT(*)", std::nullopt, AggregateFunction::Count}, {text + "(*)", std::nullopt, function}}));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "Unsupported operation: " + text + " requires a column");
  }
  // An aggregate over a column that the input lacks fails with the engine's column-not-found text.
  auto missing_input = run(aggregate_of({"g"}, {{"SUM(nosuch)", "nosuch", AggregateFunction::Sum}}));
  EXPECT_EQ(missing_input.error().text(), "Column 'nosuch' not found");
  // A grouping name the input lacks is refused before the aggregates.
  auto missing_key = run(aggregate_of({"nosuch"}, {{"SUM(*)", std::nullopt, AggregateFunction::Sum}}));
  EXPECT_EQ(missing_key.error().text(), "Column 'nosuch' not found");

  // SUM and AVG over a STRING column are refused before anything is run.
  EXPECT_EQ(error("SELECT SUM(s) FROM t"), "Unsupported operation: SUM over a text column is not supported");
  EXPECT_EQ(error("SELECT g, AVG(h) FROM t GROUP BY g"),
            "Unsupported operation: AVG over a text column is not supported");
  // The whole-table and grouped paths wrap the same overflow in different texts ("Aggregate all
  // failed" and "Aggregation failed").
  EXPECT_EQ(error("SELECT SUM(v) FROM big"),
            "Database error: Aggregation failed: InternalError(\"Aggregate all failed: "
            "InvalidAggregation(\\\"SUM overflow: result does not fit in Int64\\\")\")");
  EXPECT_EQ(error("SELECT k, SUM(v) FROM big GROUP BY k"),
            "Database error: Aggregation failed: InternalError(\"Aggregation failed: "
            "InvalidAggregation(\\\"SUM overflow: result does not fit in Int64\\\")\")");
  // Through SQL, an unknown grouping column gives the same text as an unknown column anywhere
  // else.
  EXPECT_EQ(error("SELECT nosuch, COUNT(*) FROM t GROUP BY nosuch"), "Column 'nosuch' not found");
}

TEST_F(SqlAggregationTest, EdgeCasesOfTheAccumulators) {
  // The type of an empty SUM follows its column: 0 for Int64 x, 0.0 for Float64 y.
  EXPECT_EQ(rows("SELECT COUNT(*), SUM(x), AVG(x), MIN(x) FROM empty"), (Rows{{I(0), I(0), N, N}}));
  EXPECT_EQ(rows("SELECT COUNT(y), SUM(y), AVG(y), MAX(y) FROM empty"), (Rows{{I(0), F(0.0), N, N}}));
  // Grouped over no rows, the result has no rows, while the ungrouped queries above give one row.
  EXPECT_EQ(rows("SELECT x, COUNT(*) FROM empty GROUP BY x"), Rows{});
  // AVG of 1 and 2, and an average that an Int64 sum would wrap.
  data.table("pair", {{"p", "INT64"}}, {{I(1)}, {I(2)}});
  EXPECT_EQ(rows("SELECT AVG(p), SUM(p) FROM pair"), (Rows{{F(1.5), I(3)}}));
  // For k = 1 the mean is (2^63 - 1 + 1) / 2 = 2^62, exact as a double, where an Int64 sum would
  // have wrapped to a negative value.
  EXPECT_EQ(rows("SELECT k, AVG(v) FROM big GROUP BY k"), (Rows{{I(1), F(4611686018427387904.0)}, {I(2), F(3.0)}}));
  // 0.0 and -0.0 are one group.
  EXPECT_EQ(rows("SELECT f, COUNT(*) FROM t WHERE g = 2 GROUP BY f"), (Rows{{N, I(1)}, {F(0.0), I(2)}}));
}

// UNION removes duplicates {1, 2, 3}, UNION ALL keeps all five rows, INTERSECT keeps distinct
// shared values {2}, and EXCEPT keeps distinct left values absent on the right {1}.
TEST_F(SqlAggregationTest, SetOperationsOfOneOneTwoAndTwoThree) {
  struct Case {
    std::string op;
    Rows expected;
  };
  const std::vector<Case> cases = {
      {"UNION", {{I(1)}, {I(2)}, {I(3)}}},
      {"UNION ALL", {{I(1)}, {I(1)}, {I(2)}, {I(2)}, {I(3)}}},
      {"INTERSECT", {{I(2)}}},
      {"EXCEPT", {{I(1)}}},
  };
  for (const Case& c : cases) {
    // The result columns take the left input's name, v, not w.
    auto result = query("SELECT v FROM one_one_two " + c.op + " SELECT w FROM two_three");
    ASSERT_TRUE(result.has_value()) << c.op << ": " << result.error().text();
    EXPECT_EQ(result->columns(), std::vector<std::string>{"v"}) << c.op;
    EXPECT_EQ(sorted(result->rows()), c.expected) << c.op;
  }
}

TEST_F(SqlAggregationTest, SetOperationRefusalsAndErrors) {
  // The ALL forms of INTERSECT and EXCEPT are refused; only UNION ALL runs.
  EXPECT_EQ(error("SELECT v FROM one_one_two INTERSECT ALL SELECT w FROM two_three"),
            "Unsupported operation: INTERSECT ALL is not supported");
  EXPECT_EQ(error("SELECT v FROM one_one_two EXCEPT ALL SELECT w FROM two_three"),
            "Unsupported operation: EXCEPT ALL is not supported");
  // Both inputs run before the refusal: an input's error comes first.
  EXPECT_EQ(error("SELECT v FROM one_one_two INTERSECT ALL SELECT nosuch FROM two_three"), "Column 'nosuch' not found");
  // A column-count mismatch names the operation and both counts, whichever of the three it is.
  for (const std::string op : {"UNION", "INTERSECT", "EXCEPT"})
    EXPECT_EQ(error("SELECT v FROM one_one_two " + op + " SELECT n, t FROM a"),
              "Database error: " + op + " requires same number of columns: left has 1, right has 2");
  // g is INT64 and h is STRING, yet the text reports Int64 vs UInt64: text cells are held as
  // UInt64 ids, as the get_data_string step in StoredTableAndCopiedInputAgree shows.
  EXPECT_EQ(error("SELECT g FROM t UNION SELECT h FROM t"),
            "Database error: UNION operation failed: InternalError(\"Set operation failed: "
            "SchemaMismatch(\\\"Type mismatch between columns 0 and 0: Int64 vs UInt64 "
            "(enable type_coercion to allow conversion)\\\")\")");
  EXPECT_EQ(error("SELECT f FROM t EXCEPT SELECT g FROM t"),
            "Database error: EXCEPT operation failed: InternalError(\"Set operation failed: "
            "SchemaMismatch(\\\"Type mismatch between columns 0 and 0: Float64 vs Int64 "
            "(enable type_coercion to allow conversion)\\\")\")");
}

TEST_F(SqlAggregationTest, StoredTableAndCopiedInputAgree) {
  // Over a bare scan the aggregation reads the stored table; over any other
  // input (here a projection of every column) a copy. Rows, ids, names and
  // errors are the same.
  auto rows_of = [&](const node::ExecutionResult& result) {
    // Reads each output row cell by cell through its column id; a missing value becomes NULL.
    Rows rows;
    for (const uint64_t row_id : node::rows_of(result)) {
      std::vector<ColumnValue> cells;
      for (const node::OutputColumn& column : result.columns) {
        ColumnValue cell = result.table.get_value(row_id, column.id).value_or(N);
        // Text cells come out as UInt64 ids and are turned into their strings, so both plans are
        // compared by text and not by ids.
        if (column.is_text() && cell.kind() == ColumnValue::Kind::UInt64)
          cell = S(data.db->get_data_string(std::get<uint64_t>(cell)).value());
        cells.push_back(std::move(cell));
      }
      rows.push_back(std::move(cells));
    }
    return sorted(rows);
  };
  const std::vector<std::string> columns = {"g", "h", "i", "u", "f", "s"};
  // Wraps the same keys and aggregates around a projection of all six columns with no aliases,
  // which takes the copied-input path.
  auto copied_of = [&](const PlanNode& aggregate) {
    const auto& node = *aggregate.as<PlanNode::Aggregate>();
    PlanNode::Projection projection{columns, std::vector<std::optional<std::string>>(columns.size()),
                                    boxed(scan_of("t"))};
    return PlanNode(PlanNode::Aggregate{node.group_by, node.aggregates, boxed(PlanNode(std::move(projection)))});
  };
  using F = AggregateFunction;
  const std::vector<PlanNode> plans = [] {
    std::vector<PlanNode> out;
    out.push_back(aggregate_of({"h", "g"}, {{"COUNT(*)", std::nullopt, F::Count},
                                            {"SUM(i)", "i", F::Sum},
                                            {"MIN(s)", "s", F::Min},
                                            {"MAX(f)", "f", F::Max},
                                            {"AVG(u)", "u", F::Avg}}));
    out.push_back(aggregate_of({}, {{"COUNT(s)", "s", F::Count}, {"MAX(s)", "s", F::Max}}));
    out.push_back(aggregate_of({"i"}, {{"AVG(f)", "f", F::Avg}}));
    // Two failing plans, SUM over text and COUNT of a missing column, so the error paths are
    // compared as well.
    out.push_back(aggregate_of({"g"}, {{"SUM(s)", "s", F::Sum}}));
    out.push_back(aggregate_of({"g"}, {{"n", "nosuch", F::Count}}));
    return out;
  }();
  for (const PlanNode& plan : plans) {
    auto direct = run(plan);
    auto copied = run(copied_of(plan));
    // Both plans must succeed or both fail, and failures must carry equal errors.
    ASSERT_EQ(direct.has_value(), copied.has_value());
    if (!direct) {
      EXPECT_EQ(direct.error(), copied.error());
      continue;
    }
    EXPECT_EQ(testing::names_of(*direct), testing::names_of(*copied));
    EXPECT_EQ(testing::ids_of(*direct), testing::ids_of(*copied));
    EXPECT_EQ(testing::types_of(*direct), testing::types_of(*copied));
    EXPECT_EQ(rows_of(*direct), rows_of(*copied));
    // Guards against both paths agreeing by returning nothing.
    EXPECT_FALSE(rows_of(*direct).empty());
  }
  // What the scan would refuse, it still refuses.
  EXPECT_EQ(error("SELECT COUNT(*) FROM nosuch"), error("SELECT * FROM nosuch"));
  // A scan whose column list names a missing column fails by itself; the aggregation over it, with
  // no aggregates, must fail with the same error.
  PlanNode::TableScan narrowed;
  narrowed.schema = "default";
  narrowed.table = "t";
  narrowed.columns = {"g", "nosuch"};
  auto scanned = run(PlanNode(narrowed));
  auto refused = run(PlanNode(PlanNode::Aggregate{{"g"}, {}, boxed(PlanNode(std::move(narrowed)))}));
  ASSERT_FALSE(scanned.has_value());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), scanned.error());
}

// ---- Through SqlEngine against the reference ----

TEST_F(SqlAggregationTest, GroupByWithEveryFunction) {
  // keep stands for the WHERE clause in the reference; nullptr keeps every row.
  struct Case {
    std::string sql;
    std::vector<std::string> keys;
    std::vector<Agg> aggs;
    std::function<bool(const Ref&)> keep;
  };
  const std::vector<Case> cases = {
      {"SELECT g, COUNT(*), COUNT(i), SUM(i), AVG(i), MIN(i), MAX(i) FROM t GROUP BY g",
       {"g"},
       {{"COUNT", "*"}, {"COUNT", "i"}, {"SUM", "i"}, {"AVG", "i"}, {"MIN", "i"}, {"MAX", "i"}},
       nullptr},
      {"SELECT h, COUNT(u), SUM(u), AVG(u), MIN(u), MAX(u) FROM t GROUP BY h",
       {"h"},
       {{"COUNT", "u"}, {"SUM", "u"}, {"AVG", "u"}, {"MIN", "u"}, {"MAX", "u"}},
       nullptr},
      {"SELECT g, COUNT(f), SUM(f), AVG(f), MIN(f), MAX(f) FROM t GROUP BY g",
       {"g"},
       {{"COUNT", "f"}, {"SUM", "f"}, {"AVG", "f"}, {"MIN", "f"}, {"MAX", "f"}},
       nullptr},
      {"SELECT h, COUNT(s), MIN(s), MAX(s) FROM t GROUP BY h",
       {"h"},
       {{"COUNT", "s"}, {"MIN", "s"}, {"MAX", "s"}},
       nullptr},
      {"SELECT g, h, COUNT(*), SUM(i), MAX(s) FROM t GROUP BY g, h",
       {"g", "h"},
       {{"COUNT", "*"}, {"SUM", "i"}, {"MAX", "s"}},
       nullptr},
      {"SELECT COUNT(*), COUNT(g), SUM(i), AVG(f), MIN(s), MAX(s), MAX(u) FROM t",
       {},
       {{"COUNT", "*"}, {"COUNT", "g"}, {"SUM", "i"}, {"AVG", "f"}, {"MIN", "s"}, {"MAX", "s"}, {"MAX", "u"}},
       nullptr},
      // The select list's order does not matter: keys come first.
      {"SELECT MIN(s), g FROM t GROUP BY g", {"g"}, {{"MIN", "s"}}, nullptr},
      {"SELECT g, COUNT(*), SUM(u) FROM t WHERE i > 0 GROUP BY g",
       {"g"},
       {{"COUNT", "*"}, {"SUM", "u"}},
       [](const Ref& r) { return r.i && *r.i > 0; }},
      {"SELECT COUNT(*), MIN(s) FROM t WHERE g = 99",
       {},
       {{"COUNT", "*"}, {"MIN", "s"}},
       [](const Ref&) { return false; }},
  };
  // The engine's rows are compared with the sorted reference, so they must arrive in that same
  // order.
  for (const Case& c : cases) EXPECT_EQ(rows(c.sql), sorted(reference_groups(c.keys, c.aggs, c.keep))) << c.sql;
}

TEST_F(SqlAggregationTest, HavingWithEachOperator) {
  // The engine's comparison: NULL equals only NULL and differs from every
  // value; a NULL is neither below nor above anything.
  using Test = std::function<bool(const ColumnValue&)>;
  // Builds the reference predicate for one HAVING operator against a literal. A NULL passes only
  // <> and !=: the g = 3 group's MIN(i) is NULL, so HAVING MIN(i) <> 5 keeps that group and MIN(i)
  // = 5 drops it.
  auto compare = [](const char* op, ColumnValue literal) -> Test {
    const std::string o = op;
    return [o, literal](const ColumnValue& v) {
      if (v.is_null()) return o == "<>" || o == "!=";
      const std::partial_ordering order = partial_cmp(v, literal);
      if (o == "=") return order == 0;
      if (o == "<>" || o == "!=") return order != 0;
      if (o == "<") return order < 0;
      if (o == "<=") return order <= 0;
      if (o == ">") return order > 0;
      // The only operator left is >=, the last in the list below.
      return order >= 0;
    };
  };
  struct Case {
    std::string select;  // up to HAVING
    std::string having;
    size_t column;  // the tested column of the reference rows
    Test keep;
    std::vector<std::string> keys;
    std::vector<Agg> aggs;
  };
  const std::vector<std::string> g = {"g"};
  const std::vector<Agg> count_sum_min = {{"COUNT", "*"}, {"SUM", "i"}, {"MIN", "i"}};
  const std::string grouped = "SELECT g, COUNT(*), SUM(i), MIN(i) FROM t GROUP BY g HAVING ";
  // Reference rows are g, COUNT(*), SUM(i), MIN(i), so indices 1 to 3 pick the tested aggregate.
  // Only the NULL g group has COUNT(*) = 2, only g = 1 has SUM(i) = 7 (5 + 5 - 3), and g = 3 has
  // SUM(i) 0 but MIN(i) NULL.
  std::vector<Case> cases;
  for (const char* op : {"=", "<>", "!=", "<", "<=", ">", ">="}) {
    cases.push_back({grouped, "COUNT(*) "s + op + " 2", 1, compare(op, I(2)), g, count_sum_min});
    cases.push_back({grouped, "SUM(i) "s + op + " 7", 2, compare(op, I(7)), g, count_sum_min});
    cases.push_back({grouped, "MIN(i) "s + op + " 5", 3, compare(op, I(5)), g, count_sum_min});
    cases.push_back({"SELECT h, AVG(f) FROM t GROUP BY h HAVING ",
                     "AVG(f) "s + op + " 1",
                     1,
                     compare(op, F(1.0)),
                     {"h"},
                     {{"AVG", "f"}}});
  }
  // HAVING may use the select list's alias n for COUNT(*).
  cases.push_back(
      {"SELECT g, COUNT(*) AS n FROM t GROUP BY g HAVING ", "n > 1", 1, compare(">", I(1)), g, {{"COUNT", "*"}}});
  // A grouping key in HAVING: the NULL g group fails >= 2 and is dropped.
  cases.push_back(
      {"SELECT g, COUNT(*) FROM t GROUP BY g HAVING ", "g >= 2", 0, compare(">=", I(2)), g, {{"COUNT", "*"}}});
  // Text comparison in HAVING, on the STRING key h.
  cases.push_back(
      {"SELECT h, MIN(s) FROM t GROUP BY h HAVING ", "h = 'x'", 0, compare("=", S("x")), {"h"}, {{"MIN", "s"}}});
  for (const Case& c : cases) {
    Rows expected;
    // The whole reference grouping, filtered by the tested column, stands for HAVING.
    for (auto& row : reference_groups(c.keys, c.aggs))
      if (c.keep(row[c.column])) expected.push_back(std::move(row));
    EXPECT_EQ(rows(c.select + c.having), sorted(expected)) << c.select << c.having;
  }
}

TEST_F(SqlAggregationTest, SetOperationsWithDuplicatesAndNulls) {
  // The same rows as tables a and b in SetUp, for the reference set operations.
  const Rows left = {{I(1), S("one")}, {I(1), S("one")}, {I(2), N},          {I(2), N},
                     {N, S("x")},      {N, N},           {I(3), S("three")}, {I(4), S("four")}};
  const Rows right = {{I(2), N},         {N, N},           {N, N}, {I(3), S("three")}, {I(3), S("drei")},
                      {I(5), S("five")}, {I(5), S("five")}};
  // values_eq makes a NULL match a NULL, so (2, NULL) on both sides counts as shared and repeated
  // (NULL, NULL) rows count as duplicates.
  auto contains = [](const Rows& rows, const std::vector<ColumnValue>& row) {
    return std::any_of(rows.begin(), rows.end(), [&](const auto& r) { return values_eq(r, row); });
  };
  // Keeps the first of each set of equal rows, in order.
  auto distinct = [&](const Rows& rows) {
    Rows out;
    for (const auto& row : rows)
      if (!contains(out, row)) out.push_back(row);
    return out;
  };
  Rows both = left;
  both.insert(both.end(), right.begin(), right.end());
  Rows intersect, except;
  // Each distinct left row goes to exactly one side: (2, NULL), (NULL, NULL) and (3, 'three')
  // appear in b, so they are the intersection; (1, 'one'), (NULL, 'x') and (4, 'four') are the
  // difference.
  for (const auto& row : distinct(left)) (contains(right, row) ? intersect : except).push_back(row);

  const std::string l = "SELECT n, t FROM a ", r = " SELECT m, t FROM b";
  // UNION removes duplicates across both inputs, not only within each.
  EXPECT_EQ(rows(l + "UNION" + r), sorted(distinct(both)));
  EXPECT_EQ(rows(l + "UNION ALL" + r), sorted(both));
  EXPECT_EQ(rows(l + "INTERSECT" + r), sorted(intersect));
  EXPECT_EQ(rows(l + "EXCEPT" + r), sorted(except));
  // INTERSECT binds tighter than UNION and EXCEPT; each step removes
  // duplicates, so (L EXCEPT R) UNION (L INTERSECT R) is distinct L.
  EXPECT_EQ(rows(l + "EXCEPT" + r + " UNION " + l + "INTERSECT" + r), sorted(distinct(left)));
  // A set operation over aggregations.
  EXPECT_EQ(rows("SELECT g, COUNT(*) FROM t GROUP BY g UNION ALL SELECT k, COUNT(*) FROM big GROUP BY k"), sorted([&] {
              // The big branch adds k = 1 with two rows and k = 2 with one; UNION ALL keeps them
              // even where a key matches a group of t.
              Rows all = reference_groups({"g"}, {{"COUNT", "*"}});
              all.push_back({I(1), I(2)});
              all.push_back({I(2), I(1)});
              return all;
            }()));
}

}  // namespace
}  // namespace vv
