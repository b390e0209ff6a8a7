// The road each query shape takes, as choose_road names it, and every road
// against the general one: the same names, types, rows (in order where
// ORDER BY defines one) and errors, whether the writer or a node above
// reads the result.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "result_columns.h"
#include "sql/execution/query_executor.h"
#include "sql/parser/parser.h"
#include "sql/planner/planner.h"
#include "sql/planner/road.h"
#include "sql/result/result_rows.h"
#include "sql_test_db.h"
#include "view/utils/execution_context.h"

namespace vv {
namespace {

using testing::F;
using testing::I;
using testing::N;
using testing::S;
using testing::U;

// A quiet NaN stored in row 4's f cell, so NaN meets ordering, grouping and set-operation keys
// next to the -0.0 and 0.0 of rows 2 and 3.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Fixture that fills a test database with tables t and d and runs queries through a planner and an
// executor built on that same db. plan turns SQL into a plan tree, and on_road executes it on a
// chosen or a forced general road and renders the outcome as comparable text.
struct Roads : testing::TestDb {
  QueryPlanner planner{db};
  QueryExecutor executor{db};

  // Table t is built so that every road meets the awkward cases. The id 5 row appears twice, k, s
  // and f each hold a Null, s holds an empty text, and f holds -0.0, 0.0 and NaN.
  Roads() {
    table("t", {{"id", "INT64"}, {"k", "INT64"}, {"s", "STRING"}, {"f", "FLOAT64"}},
          {{I(1), I(1), S("b"), F(1.5)},
           {I(2), I(1), S("a"), F(-0.0)},
           {I(3), I(2), N, F(0.0)},
           {I(4), N, S("c"), F(kNaN)},
           {I(5), I(2), S("b"), N},
           {I(5), I(2), S("b"), N},
           {I(6), I(3), S(""), F(-2.0)}});
    // In d, k = 2 appears twice, so a join on k doubles t's k = 2 rows, and k = 9 matches no row
    // of t. u holds a Null, which the d.u > 10 filters meet.
    table("d", {{"k", "INT64"}, {"name", "STRING"}, {"u", "UINT64"}},
          {{I(1), S("one"), U(10)}, {I(2), S("two"), U(20)}, {I(2), S("deux"), N}, {I(9), S("nine"), U(90)}});
  }

  // A parse error is passed back unchanged. Otherwise the parsed statement is taken as a query and
  // the planner's result, value or error, is returned as it is.
  std::expected<PlanNode, SqlError> plan(const std::string& sql) const {
    auto statement = SqlParser().parse_sql(sql);
    if (!statement) return std::unexpected(statement.error());
    return planner.plan_query(*statement->as<sql::Query>());
  }

  // Names, types and rows of a result as the writer reads it (rows sorted
  // unless `ordered`), or the error text.
  std::string outcome(const std::expected<node::ExecutionResult, SqlError>& result, bool ordered) const {
    // Errors become "error: " plus their text, so an erroring road matches only a road that fails
    // with the same message.
    if (!result) return "error: " + result.error().text();
    std::string text;
    // Each column contributes its name and its type as an integer, so two roads that differ only
    // in a column's type still compare unequal.
    for (const node::OutputColumn& column : result->columns)
      text += column.name + ":" + std::to_string(static_cast<int>(column.type)) + " ";
    // The cells are read back from the result through the database, which is how the writer sees
    // them.
    const ResultSet set = read_result_set(*result, *db);
    std::vector<std::string> rows;
    for (const auto& row : set.rows()) {
      std::string line;
      for (const ColumnValue& value : row) line += value.variant_form() + " | ";
      rows.push_back(std::move(line));
    }
    // Sorting makes the comparison ignore row order when the query has no ORDER BY. Sorting keeps
    // duplicates, so t's repeated id 5 row must come out twice on both roads.
    if (!ordered) std::sort(rows.begin(), rows.end());
    for (const std::string& row : rows) text += "\n" + row;
    return text;
  }

  // Each run gets a fresh execution context for the lifetime of the scope. A plan error returns
  // before anything executes. With general set, the plan runs on road::General; otherwise
  // choose_road picks a road for the given reader.
  std::string on_road(const std::string& sql, Reader reader, bool general) const {
    ExecutionContextScope scope(ExecutionContext::new_context());
    auto planned = plan(sql);
    if (!planned) return "plan error: " + planned.error().text();
    const Road road = general ? Road(road::General{}) : choose_road(*planned, reader);
    // Order counts whenever the SQL text contains "ORDER BY". For example, "SELECT id FROM t ORDER
    // BY nope" is compared unsorted, although it only ends in an error.
    return outcome(executor.execute_on_road(*planned, road), sql.find("ORDER BY") != std::string::npos);
  }
};

// Checks that describe(choose_road(plan, reader)) gives the expected text for each query shape and
// reader. The same SQL can go different ways for the two readers: the k > 1 AND id < 6 filter is a
// filter for the writer but the general road for a node above.
TEST(SqlRoad, EachShapeNamesItsRoad) {
  Roads roads;
  struct Case {
    std::string sql;
    Reader reader;
    std::string road;
  };
  const std::vector<Case> cases = {
      {"SELECT * FROM t", Reader::Node, "scan in place of t"},
      {"SELECT * FROM t WHERE k = 1 AND s = 'b'", Reader::Node, "general"},
      {"SELECT id FROM t WHERE k = 1", Reader::Writer, "general"},
      {"SELECT id, s FROM t WHERE k > 1 AND id < 6", Reader::Writer, "filter for the writer of t"},
      {"SELECT id, s FROM t WHERE k > 1 AND id < 6", Reader::Node, "general"},
      {"SELECT id, k FROM t ORDER BY k", Reader::Writer, "ordered scan of t"},
      {"SELECT id FROM t ORDER BY id LIMIT 2 OFFSET 1", Reader::Writer, "ordered scan of t limit 2 offset 1"},
      {"SELECT id FROM t WHERE k > 1 AND id < 6 ORDER BY id", Reader::Node, "ordered search of t"},
      {"SELECT t.id FROM t JOIN d ON t.k = d.k ORDER BY t.id LIMIT 3", Reader::Writer, "ordered join limit 3"},
      {"SELECT t.id FROM t JOIN d ON t.k = d.k WHERE d.u > 10 ORDER BY t.id", Reader::Writer,
       "ordered join with where"},
      {"SELECT id FROM t ORDER BY nope", Reader::Writer, "unordered, refused"},
      {"SELECT k, COUNT(*) FROM t GROUP BY k ORDER BY k", Reader::Writer, "unordered, refused after evaluation"},
      {"SELECT k, COUNT(*) FROM t GROUP BY k", Reader::Writer, "stored aggregate for the writer of t"},
      {"SELECT k, COUNT(*) FROM t GROUP BY k", Reader::Node, "stored aggregate of t"},
      {"SELECT COUNT(*) FROM t WHERE k = 2", Reader::Node, "count only of t"},
      {"SELECT COUNT(*), COUNT(id) FROM t WHERE k = 2", Reader::Node, "general"},
      {"SELECT COUNT(*), COUNT(id) FROM t WHERE k = 2", Reader::Writer, "aggregate for the writer"},
      {"SELECT k FROM t WHERE id > 1 GROUP BY k", Reader::Writer, "aggregate for the writer"},
      {"SELECT k FROM t WHERE id > 1 GROUP BY k", Reader::Node, "general"},
      {"SELECT COUNT(*), SUM(id) FROM t WHERE k IN (SELECT k FROM d)", Reader::Writer,
       "aggregate over a semi-join for the writer of t"},
      {"SELECT k, COUNT(*) FROM t WHERE k IN (SELECT k FROM d) GROUP BY k", Reader::Node,
       "aggregate over a semi-join of t"},
      {"SELECT COUNT(*) FROM t WHERE k > 1 AND k IN (SELECT k FROM d)", Reader::Writer, "aggregate for the writer"},
      {"SELECT t.id, d.name FROM t JOIN d ON t.k = d.k", Reader::Writer, "join in place"},
      {"SELECT t.id, d.name FROM t JOIN d ON t.k = d.k WHERE t.id > 1", Reader::Writer, "join in place"},
      {"SELECT t.id, d.name FROM t JOIN d ON t.k = d.k", Reader::Node, "general"},
      {"SELECT k FROM t UNION SELECT k FROM d", Reader::Writer, "set operations for the writer"},
      {"SELECT k FROM t WHERE id > 2 EXCEPT SELECT k FROM d INTERSECT SELECT k FROM t", Reader::Writer,
       "set operations for the writer"},
      {"SELECT k FROM t UNION SELECT k FROM d", Reader::Node, "general"},
  };
  // ASSERT stops the test at the first query that fails to plan, while the road check uses EXPECT,
  // so every mismatched road is reported.
  for (const Case& c : cases) {
    auto planned = roads.plan(c.sql);
    ASSERT_TRUE(planned.has_value()) << c.sql;
    EXPECT_EQ(describe(choose_road(*planned, c.reader)), c.road) << c.sql;
  }
  // The scans under a plan go their own roads.
  const PlanNode scan = PlanNode::TableScan{"default", "t", {}, std::nullopt, std::nullopt, nullptr};
  // A TableScan node built by hand, not planned from SQL. Without a search condition it is scanned
  // in place; with an equality condition on k it becomes a search scan.
  EXPECT_EQ(describe(choose_road(scan, Reader::Node)), "scan in place of t");
  PlanNode searched = PlanNode::TableScan{
      "default", "t", {}, std::nullopt, UnifiedSearchCondition::equal(ColumnRef::name("k"), I(1)), nullptr};
  EXPECT_EQ(describe(choose_road(searched, Reader::Node)), "search scan of t");
}

// Runs every query on its chosen road and on the forced general road, for both readers, and
// requires identical text. That covers names, types, rows and error messages, including those of
// queries that name the missing column nope.
TEST(SqlRoad, EveryRoadAnswersAsTheGeneralRoad) {
  Roads roads;
  const std::vector<std::string> queries = {
      "SELECT * FROM t",
      "SELECT id, s FROM t WHERE k = 2",
      "SELECT id, k, f FROM t ORDER BY k DESC, id",
      "SELECT id, s FROM t ORDER BY s LIMIT 3 OFFSET 1",
      "SELECT id, s AS label FROM t ORDER BY label",
      "SELECT id FROM t ORDER BY id LIMIT 0",
      "SELECT * FROM t ORDER BY f",
      "SELECT id FROM t WHERE k > 1 AND id < 6 ORDER BY id DESC",
      "SELECT id FROM t WHERE k = 1 ORDER BY id",
      "SELECT t.id, d.name FROM t JOIN d ON t.k = d.k ORDER BY d.name, t.id LIMIT 4",
      "SELECT t.id, d.name FROM t LEFT JOIN d ON t.k = d.k WHERE t.id > 1 ORDER BY t.id",
      "SELECT id FROM t ORDER BY nope",
      "SELECT id FROM t ORDER BY id NULLS LAST",
      "SELECT k, COUNT(*) FROM t GROUP BY k ORDER BY k",
      "SELECT k, COUNT(*), SUM(f), MIN(s), MAX(s), AVG(id) FROM t GROUP BY k",
      "SELECT s, COUNT(*) FROM t GROUP BY s",
      "SELECT COUNT(*), MIN(f), MAX(f) FROM t",
      "SELECT SUM(s) FROM t",
      "SELECT k, COUNT(*) FROM t GROUP BY k, nope",
      "SELECT SUM(nope) FROM t",
      "SELECT COUNT(*) FROM t WHERE k = 2",
      "SELECT COUNT(*) FROM t WHERE s = 'b'",
      "SELECT COUNT(*) FROM t WHERE nope = 2",
      "SELECT t.id, d.name, d.u FROM t JOIN d ON t.k = d.k",
      "SELECT t.id, d.name FROM t LEFT JOIN d ON t.k = d.k WHERE t.s = 'b'",
      "SELECT t.id, d.name FROM t JOIN d ON t.k = d.k WHERE d.u > 10",
      "SELECT t.id, d.nope FROM t JOIN d ON t.k = d.k",
      "SELECT k, COUNT(*) FROM t GROUP BY k HAVING COUNT(*) > 1",
      "SELECT id FROM t WHERE k IN (SELECT k FROM d WHERE u > 10)",
      "SELECT id FROM t UNION SELECT k FROM d",
      "SELECT k FROM t WHERE id > 1 GROUP BY k",
      "SELECT s, COUNT(*), SUM(f), MIN(s), MAX(f), AVG(id) FROM t WHERE id < 6 GROUP BY s",
      "SELECT k, s, COUNT(id) FROM t WHERE f >= 0 GROUP BY k, s",
      "SELECT f, COUNT(*) FROM t WHERE id > 0 GROUP BY f",
      "SELECT k, COUNT(*) FROM t WHERE k IN (SELECT k FROM d WHERE u > 10) GROUP BY k",
      "SELECT COUNT(*), SUM(id), MIN(s) FROM t WHERE f > -1",
      "SELECT k FROM t WHERE id > 9 GROUP BY k",
      "SELECT SUM(s) FROM t WHERE id > 1",
      "SELECT k FROM t WHERE id > 1 GROUP BY nope",
      // The shown cells gathered at the rows a WHERE keeps: nulls, both
      // zeros and NaN among them, texts, a column shown twice, duplicate
      // rows, no row, and the shapes and errors the gathering leaves to the
      // WHERE's own evaluation.
      "SELECT id, s, f FROM t WHERE k >= 1 AND f <= 1.5",
      "SELECT s, s, id FROM t WHERE id > 0 AND k < 3",
      "SELECT f AS x, id FROM t WHERE id >= 5 AND id <= 5",
      "SELECT t.id, k FROM t WHERE k > 1 AND f < 2",
      "SELECT id FROM t WHERE id > 9 AND k > 0",
      "SELECT u, name FROM d WHERE k >= 1 AND u < 100",
      "SELECT * FROM t WHERE id > 1 AND k > 1",
      "SELECT id, nope FROM t WHERE id > 1 AND k > 1",
      "SELECT id FROM t WHERE nope > 1 AND k > 1",
      "SELECT id FROM t WHERE s = 'b' AND k > 1",
      // Set operations: nulls, both zeros, NaN and texts in their keys,
      // filtered members read in place, and a failing step.
      "SELECT k, f FROM t UNION SELECT k, f FROM t WHERE id > 2",
      "SELECT k, f, s FROM t UNION ALL SELECT k, f, s FROM t WHERE k = 2",
      "SELECT s, k FROM t WHERE id < 6 EXCEPT SELECT name, k FROM d WHERE u > 10",
      "SELECT k, s FROM t INTERSECT SELECT k, s FROM t WHERE f < 1",
      "SELECT f FROM t WHERE k = 2 INTERSECT SELECT f FROM t EXCEPT SELECT f FROM t WHERE id = 3",
      "SELECT u FROM d UNION SELECT u FROM d WHERE k = 2 UNION ALL SELECT u FROM d",
      "SELECT k FROM t UNION SELECT k FROM d UNION SELECT name FROM d",
  };
  // on_road builds a fresh plan for each run, so the chosen road and the general road never share
  // a plan tree or an execution context.
  for (const std::string& sql : queries) {
    for (const Reader reader : {Reader::Writer, Reader::Node}) {
      EXPECT_EQ(roads.on_road(sql, reader, false), roads.on_road(sql, reader, true))
          << sql << " read by the " << (reader == Reader::Writer ? "writer" : "node above");
    }
  }
}

}  // namespace
}  // namespace vv
