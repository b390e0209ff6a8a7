// The tables a query binds: every scan the planner makes carries its table
// as the catalog has it, and the executor reads the table its scan carries.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sql/engine.h"
#include "sql/execution/query_executor.h"
#include "sql/parser/parser.h"
#include "sql/planner/bound_table.h"
#include "sql/planner/planner.h"
#include "sql/result/result_rows.h"
#include "sql_test_db.h"
#include "sql_test_engine.h"
#include "view/utils/execution_context.h"

namespace vv {
namespace {

using testing::F;
using testing::I;
using testing::N;
using testing::Rows;
using testing::S;
using testing::U;

// Tables t and u of one shape and other rows, and v of another shape.
class SqlBindingTest : public ::testing::Test {
 protected:
  // Tables t and u share one four-column list, so a plan made over t can be read from u without
  // any column position changing, while v differs in both count and types.
  SqlBindingTest() {
    const std::vector<std::pair<std::string, std::string>> columns = {
        {"id", "INT64"}, {"s", "STRING"}, {"u", "UINT64"}, {"f", "FLOAT64"}};
    db.table("t", columns,
             {{I(1), S("a"), U(7), F(0.5)},
              {I(2), S("b"), U(1), F(1.5)},
              {I(3), S("b"), N, F(2.5)},
              {I(4), N, U(3), F(-1.0)}});
    db.table("u", columns,
             {{I(1), S("z"), U(2), F(9.0)},
              {I(5), S("b"), U(5), F(1.0)},
              {I(6), S("y"), U(1), F(0.0)},
              {I(7), S("b"), U(7), N},
              {I(8), S("x"), U(6), F(-2.0)}});
    db.table("v", {{"k", "FLOAT64"}, {"name", "STRING"}}, {{F(1.0), S("n")}});
  }

  // Parses the text, plans the Query it holds, and reports the SQL together with the planner's
  // error text when either step fails.
  PlanNode plan(const std::string& sql) const {
    auto statement = SqlParser().parse_sql(sql);
    EXPECT_TRUE(statement.has_value()) << sql;
    auto planned = planner.plan_query(*statement.value().as<sql::Query>());
    EXPECT_TRUE(planned.has_value()) << sql << ": " << (planned ? "" : planned.error().text());
    return std::move(planned.value());
  }

  // The scans of a plan, sub-queries included.
  static std::vector<PlanNode::TableScan*> scans_of(PlanNode& plan) {
    std::vector<PlanNode::TableScan*> scans;
    every_node(plan, [&scans](const PlanNode& node) {
      // The walk hands out const nodes, but the executor test needs to overwrite each scan's
      // binding, so the pointer's constness is cast away.
      if (const auto* scan = node.as<PlanNode::TableScan>()) scans.push_back(const_cast<PlanNode::TableScan*>(scan));
      return true;
    });
    return scans;
  }

  testing::TestDb db;
  SqlEngine engine{db.db};
  QueryPlanner planner{db.db};
  QueryExecutor executor{db.db};
};

TEST_F(SqlBindingTest, EveryPlannedScanCarriesItsTableWithTheColumnTypes) {
  struct Expected {
    std::string name;
    CatalogType type;
    bool text;
  };
  const std::vector<Expected> shape = {{"id", CatalogType::Int64, false},
                                       {"s", CatalogType::String, true},
                                       {"u", CatalogType::UInt64, false},
                                       {"f", CatalogType::Float64, false}};
  const std::vector<Expected> v_shape = {{"k", CatalogType::Float64, false}, {"name", CatalogType::String, true}};
  // Each count is the number of scan nodes in the plan, sub-queries included, so a table named
  // twice (as in the self-join of t) is counted twice.
  const std::vector<std::pair<std::string, size_t>> queries = {
      {"SELECT * FROM t", 1},
      {"SELECT s FROM t WHERE id > 1 ORDER BY s LIMIT 2", 1},
      {"SELECT a.id, b.s FROM t a JOIN u b ON a.id = b.id AND b.u > 3 LEFT JOIN v ON b.f = v.k", 3},
      {"SELECT x.id FROM t x JOIN t y ON x.id = y.id", 2},
      {"SELECT id FROM t WHERE id IN (SELECT id FROM u) OR s = 'x' OR f > 1.0", 4},
      {"SELECT id FROM t UNION SELECT id FROM u EXCEPT (SELECT id FROM t ORDER BY id LIMIT 1)", 3},
      {"SELECT s, COUNT(*) FROM t WHERE id IN (SELECT id FROM u) GROUP BY s HAVING COUNT(*) > 1", 2},
  };
  for (const auto& [sql, count] : queries) {
    PlanNode planned = plan(sql);
    const std::vector<PlanNode::TableScan*> scans = scans_of(planned);
    EXPECT_EQ(scans.size(), count) << sql;
    for (const PlanNode::TableScan* scan : scans) {
      ASSERT_NE(scan->bound, nullptr) << sql << ": " << scan->table;
      // The expected id is taken from the catalog's own lookup of the scan's schema and table, so
      // the binding must agree with the catalog and not merely with itself.
      const uint64_t id = db.db->find_table(scan->schema, scan->table).value().second;
      EXPECT_EQ(scan->bound->table_id, id) << sql << ": " << scan->table;
      // The catalog's own list, shared rather than copied.
      EXPECT_EQ(scan->bound->catalog, db.db->table_columns(id).value()) << sql;
      // t and u share one expected shape; only v is checked against its own.
      const std::vector<Expected>& expected = scan->table == "v" ? v_shape : shape;
      // Asserting the size first keeps the loop below from indexing past the bound column list.
      ASSERT_EQ(scan->bound->columns.size(), expected.size()) << sql;
      for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(scan->bound->columns[i].name, expected[i].name) << sql;
        EXPECT_EQ(scan->bound->columns[i].type, expected[i].type) << sql << ": " << expected[i].name;
        EXPECT_EQ(scan->bound->columns[i].text, expected[i].text) << sql << ": " << expected[i].name;
      }
    }
  }
}

TEST_F(SqlBindingTest, TheExecutorReadsTheTableItsScanCarries) {
  // Each query names @; planned with @ as t and every scan then bound to
  // u, it answers what it answers with @ as u, on every road a scan is read
  // by: in place, with a pushed condition, ordered, aggregated, joined.
  const std::vector<std::string> queries = {
      "SELECT * FROM @",
      "SELECT id, s FROM @ WHERE id > 1",
      "SELECT id FROM @ WHERE id > 1 AND s = 'b' OR u = 7",
      "SELECT s, COUNT(*), MIN(f), MAX(s) FROM @ GROUP BY s",
      "SELECT SUM(id) FROM @",
      "SELECT id, s FROM @ ORDER BY s DESC, id LIMIT 3",
      "SELECT id, f FROM @ WHERE id BETWEEN 1 AND 7 ORDER BY f DESC LIMIT 2",
      "SELECT x.id, y.s FROM @ x JOIN @ y ON x.u = y.u AND y.f < 2.0 AND x.s = 'b'",
      "SELECT x.id, y.id FROM @ x LEFT JOIN @ y ON x.id = y.id AND y.u > 2 ORDER BY x.id LIMIT 4",
      "SELECT id FROM @ WHERE id IN (SELECT u FROM @ WHERE u > 1)",
  };
  // Replaces every '@' in place. The search resumes at the replaced position, which works because
  // neither replacement name contains '@'; for example "FROM @ x JOIN @ y" becomes "FROM t x JOIN
  // t y".
  const auto with_table = [](std::string sql, const std::string& table) {
    for (size_t at = sql.find('@'); at != std::string::npos; at = sql.find('@', at)) sql.replace(at, 1, table);
    return sql;
  };
  // One binding of u in the "default" schema, shared by every scan of every query below.
  const std::shared_ptr<const BoundTable> u = bind_table(*db.db, "default", "u").value();
  for (const std::string& sql : queries) {
    PlanNode planned = plan(with_table(sql, "t"));
    // The plan still names t, but after this step every scan points at u's binding, so the result
    // can only match the u query if the executor reads the bound table.
    for (PlanNode::TableScan* scan : scans_of(planned)) scan->bound = u;
    // Each query runs in a fresh execution context that lasts only for this loop iteration.
    ExecutionContextScope scope(ExecutionContext::new_context());
    auto executed = executor.execute_for_output(planned);
    ASSERT_TRUE(executed.has_value()) << sql << ": " << executed.error().text();
    Rows rows = read_result_set(*executed, *db.db).rows();
    Rows over_u = testing::query(engine, with_table(sql, "u")).value().rows();
    // Without ORDER BY the row order is not fixed, so both sides are compared as sorted lists;
    // ordered queries are compared exactly as returned.
    if (sql.find("ORDER BY") == std::string::npos) {
      rows = testing::sorted(std::move(rows));
      over_u = testing::sorted(std::move(over_u));
    }
    EXPECT_EQ(rows, over_u) << sql;
    // A non-empty answer keeps the comparison from passing just because both sides returned
    // nothing.
    EXPECT_FALSE(rows.empty()) << sql;
  }
}

TEST(BoundTableTest, AColumnIsFoundByNameWhereverTheListHintsIt) {
  // A catalog list may repeat a name; the first column of a name answers,
  // whichever position the caller hints, and a missing name finds nothing.
  const auto table = bound_table(1, std::make_shared<const CatalogColumns>(CatalogColumns{
                                        {"a", "INT64"}, {"b", "STRING"}, {"a", "FLOAT64"}, {"c", "UINT64"}}));
  // A list without repeated names, so position and name always pick the same column.
  const auto distinct = bound_table(
      2, std::make_shared<const CatalogColumns>(CatalogColumns{{"x", "INT64"}, {"y", "STRING"}, {"z", "FLOAT64"}}));
  struct Case {
    const BoundTable* table;
    std::string name;
    size_t hint;
    std::optional<size_t> expected;
  };
  // For example, "a" hinted at 2 finds the repeated FLOAT64 "a" at that position but must still
  // answer with position 0, and a hint of 9 lies past the four columns yet still finds "a".
  const std::vector<Case> cases = {
      {table.get(), "a", 0, 0},    {table.get(), "a", 2, 0},
      {table.get(), "a", 9, 0},    {table.get(), "c", 3, 3},
      {table.get(), "c", 0, 3},    {table.get(), "nosuch", 1, std::nullopt},
      {distinct.get(), "z", 2, 2}, {distinct.get(), "z", 0, 2},
      {distinct.get(), "y", 1, 1}, {distinct.get(), "w", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    const BoundColumn* found = c.table->find(c.name, c.hint);
    // The hint may change only how a column is searched for, never which one is found, so the
    // hinted and unhinted lookups must return the same pointer.
    EXPECT_EQ(found, c.table->find(c.name)) << c.name << " at " << c.hint;
    if (c.expected) {
      ASSERT_NE(found, nullptr) << c.name;
      EXPECT_EQ(found, &c.table->columns[*c.expected]) << c.name << " at " << c.hint;
    } else {
      EXPECT_EQ(found, nullptr) << c.name;
    }
  }
  // The repeated name resolves to the first "a", which is INT64, not the FLOAT64 one at position
  // 2.
  EXPECT_EQ(table->find("a")->type, CatalogType::Int64);
}

}  // namespace
}  // namespace vv
