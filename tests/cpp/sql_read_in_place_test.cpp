// Bare scans read in place and selections passed on without copies, against
// the copies they stand for: every query gives, through the engine and
// through execute_node, the rows (as multisets), names and errors that the
// node operations give when every scan is copied (execute_table_scan) and
// every node copies its output.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "result_columns.h"
#include "sql/engine.h"
#include "sql/execution/query_executor.h"
#include "sql/parser/parser.h"
#include "sql/planner/planner.h"
#include "sql/result/result_rows.h"
#include "sql_test_db.h"
#include "table/utils/name_hash.h"
#include "view/utils/execution_context.h"
#include "view/utils/vrow_id.h"
#include "view/virtual_table/row_copy.h"

namespace vv {
namespace {

using testing::F;
using testing::I;
using testing::N;
using testing::Rows;
using testing::S;
using testing::U;
using namespace std::string_literals;

// kIntMarker and kUIntMarker are the extreme values of their types; they are stored in t and k as
// ordinary cells, with kNaNMarker, so each path must read them back the same way the copies do.
constexpr int64_t kIntMarker = std::numeric_limits<int64_t>::min();
constexpr uint64_t kUIntMarker = std::numeric_limits<uint64_t>::max();
const double kNaNMarker = std::bit_cast<double>(uint64_t{0x7FF8000000000001});
// kNaN is the library's quiet NaN; exact() keeps a double's bits, so a row holding kNaN and one
// holding kNaNMarker match only if their bit patterns do.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// A cell exactly: its variant form, and a float's bits (NaN payloads, the
// sign of zero).
std::string exact(const ColumnValue& value) {
  std::string text = value.variant_form();
  // Only doubles get the suffix. Whatever variant_form gives for F(-0.0) and F(0.0), or for two
  // NaNs, the decimal of the 64-bit pattern after '#' tells them apart.
  if (const auto* d = std::get_if<double>(&value)) text += "#" + std::to_string(std::bit_cast<uint64_t>(*d));
  return text;
}

std::vector<std::string> exact_rows(const std::vector<std::vector<ColumnValue>>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) {
    std::string line;
    // Each cell ends with " | ", so a row of I(1) and S("a") becomes exact(I(1)) + " | " +
    // exact(S("a")) + " | ".
    for (const ColumnValue& cell : row) line += exact(cell) + " | ";
    out.push_back(std::move(line));
  }
  return out;
}

std::vector<std::string> multiset(const std::vector<std::vector<ColumnValue>>& rows) {
  std::vector<std::string> out = exact_rows(rows);
  // Sorting drops the order but keeps duplicates. The two identical apple rows of t must appear
  // twice on every path, while the same rows in any order compare equal.
  std::sort(out.begin(), out.end());
  return out;
}

// What a reader got: the error text, or the names and rows.
struct Outcome {
  std::string error;
  std::vector<std::string> names;
  std::vector<std::string> rows;  // as a multiset
};

// The rows of a materialised result as the engine reads them, one lookup
// per cell: by ascending row id (or the row order), a value of a "STRING"
// column that is a dictionary key as its text.
Rows reference_rows(const node::ExecutionResult& result, const Database3& db) {
  // An empty row_order means no order was set, so the rows come from rows_of(result); otherwise
  // row_order is read as it stands.
  const std::vector<uint64_t> row_ids = result.table.row_order.empty() ? node::rows_of(result) : result.table.row_order;
  Rows rows;
  for (const uint64_t row_id : row_ids) {
    std::vector<ColumnValue> cells;
    for (const node::OutputColumn& column : result.columns) {
      // A cell the table has no value for reads as NULL (N), the same way a column lacking a row
      // does in the last test.
      ColumnValue cell = result.table.get_value(row_id, column.id).value_or(N);
      // Only an unsigned cell of a text column is looked up, and if get_data_string finds nothing
      // the number stays. In t, u holds name_hash("apple"), but u is UINT64, so it is kept as a
      // number and not turned into "apple".
      if (const auto* key = std::get_if<uint64_t>(&cell); key && column.is_text())
        if (auto text = db.get_data_string(*key)) cell = S(*text);
      cells.push_back(std::move(cell));
    }
    rows.push_back(std::move(cells));
  }
  return rows;
}

// Three readers share the one database from TestDb. The planner and executor serve the copied path
// and the execute_node path, and the engine serves the full SQL path. All three are built from db,
// which the base class constructs before them.
struct Paths : testing::TestDb {
  QueryPlanner planner{db};
  QueryExecutor executor{db};
  SqlEngine engine{db};

  // Every node as designed: each scan copied by execute_table_scan, each
  // node's output copied into a table of its own.
  std::expected<node::ExecutionResult, SqlError> designed(const PlanNode& plan) const {
    using Result = std::expected<node::ExecutionResult, SqlError>;
    // Each branch runs its inputs first, left before right, and returns the first error unchanged.
    // A failing subtree therefore gives the same error text it would give on its own.
    return std::visit(
        [&](const auto& n) -> Result {
          using T = std::remove_cvref_t<decltype(n)>;
          if constexpr (std::is_same_v<T, PlanNode::TableScan>) {
            return executor.execute_table_scan(n);
          } else if constexpr (std::is_same_v<T, PlanNode::Filter> || std::is_same_v<T, PlanNode::Having>) {
            auto input = designed(*n.input);
            if (!input) return input;
            // A Simple condition goes to execute_simple_filter with its column, operator and
            // value. Any other form is taken as Unified, and std::get throws bad_variant_access if
            // it is not.
            if (const auto* simple = std::get_if<FilterCondition::Simple>(&n.condition.form))
              return executor.execute_simple_filter(std::move(*input), simple->column, simple->op, simple->value);
            return executor.execute_unified_filter(std::move(*input),
                                                   std::get<FilterCondition::Unified>(n.condition.form).condition);
          } else if constexpr (std::is_same_v<T, PlanNode::Projection>) {
            auto input = designed(*n.input);
            if (!input) return input;
            return executor.execute_projection(std::move(*input), n.columns, n.aliases);
          } else if constexpr (std::is_same_v<T, PlanNode::InSubquery>) {
            auto input = designed(*n.input);
            if (!input) return input;
            auto subquery = designed(*n.subquery);
            if (!subquery) return subquery;
            return executor.execute_in_subquery(std::move(*input), n.column, std::move(*subquery));
          } else if constexpr (std::is_same_v<T, PlanNode::And> || std::is_same_v<T, PlanNode::Or>) {
            auto left = designed(*n.left);
            if (!left) return left;
            auto right = designed(*n.right);
            if (!right) return right;
            if constexpr (std::is_same_v<T, PlanNode::And>)
              return executor.execute_and(std::move(*left), std::move(*right));
            else
              return executor.execute_or(std::move(*left), std::move(*right));
          } else if constexpr (std::is_same_v<T, PlanNode::Aggregate>) {
            auto input = designed(*n.input);
            if (!input) return input;
            return executor.execute_aggregate(std::move(*input), n.group_by, n.aggregates);
          } else if constexpr (std::is_same_v<T, PlanNode::Union> || std::is_same_v<T, PlanNode::Intersect> ||
                               std::is_same_v<T, PlanNode::Except>) {
            auto left = designed(*n.left);
            if (!left) return left;
            auto right = designed(*n.right);
            if (!right) return right;
            if constexpr (std::is_same_v<T, PlanNode::Union>)
              return executor.execute_union(std::move(*left), std::move(*right), n.all);
            else if constexpr (std::is_same_v<T, PlanNode::Intersect>)
              return executor.execute_intersect(std::move(*left), std::move(*right), n.all);
            else
              return executor.execute_except(std::move(*left), std::move(*right), n.all);
          } else {
            // Any node kind without a branch above is handed whole to execute_node, so for that
            // subtree the reference and the path under check run the same code.
            return executor.execute_node(plan);  // the refusals
          }
        },
        plan.node);
  }

  // Parse errors come back unchanged. A parsed statement is taken as an sql::Query and planned, so
  // every SQL string given here must be a query.
  std::expected<PlanNode, SqlError> plan(const std::string& sql) const {
    auto statement = SqlParser().parse_sql(sql);
    if (!statement) return std::unexpected(statement.error());
    return planner.plan_query(*statement->as<sql::Query>());
  }

  Outcome of(const std::expected<node::ExecutionResult, SqlError>& result) const {
    // On error only the text is kept, with empty names and rows, so two failures agree exactly
    // when their texts do.
    if (!result) return {result.error().text(), {}, {}};
    // Rows go through reference_rows, so dictionary keys of text columns become text before the
    // multiset is taken.
    return {"", testing::names_of(*result), multiset(reference_rows(*result, *db))};
  }

  Outcome designed_outcome(const std::string& sql) const {
    // Each run plans and executes inside a fresh execution context held until the call returns.
    // node_outcome does the same, so the two differ only in how the plan is executed.
    ExecutionContextScope scope(ExecutionContext::new_context());
    auto planned = plan(sql);
    if (!planned) return {planned.error().text(), {}, {}};
    return of(designed(*planned));
  }

  Outcome node_outcome(const std::string& sql) const {
    ExecutionContextScope scope(ExecutionContext::new_context());
    auto planned = plan(sql);
    if (!planned) return {planned.error().text(), {}, {}};
    // execute_node chooses for itself where to read in place and where to copy; this is the path
    // compared against designed.
    return of(executor.execute_node(*planned));
  }

  Outcome engine_outcome(const std::string& sql) const {
    // The engine parses, plans and runs on its own, and its rows are already cells, so they go
    // straight into the multiset without reference_rows.
    auto result = engine.execute_sql(sql);
    if (!result) return {result.error().text(), {}, {}};
    const ResultSet& set = result->as<engine::Select>()->result_set;
    return {"", set.columns(), multiset(set.rows())};
  }

  // The engine and execute_node against the copies, for one query.
  void expect_agree(const std::string& sql) const {
    // The reference is computed once. Each of the two actual outcomes is then checked field by
    // field, with the query streamed into every failure message.
    const Outcome expected = designed_outcome(sql);
    for (const Outcome& actual : {engine_outcome(sql), node_outcome(sql)}) {
      EXPECT_EQ(actual.error, expected.error) << sql;
      EXPECT_EQ(actual.names, expected.names) << sql;
      EXPECT_EQ(actual.rows, expected.rows) << sql;
    }
  }
};

// t(i INT64, u UINT64, f FLOAT64, s STRING): duplicate rows, a NULL in
// every column, cells whose bits are the null markers, both zeros, NaN,
// infinity, texts that differ only in case or accent, the empty text, and an
// unsigned cell that is the dictionary key of a text.
struct Fixture : Paths {
  Fixture() {
    // The first two rows are the duplicates. The fifth holds kIntMarker, kUIntMarker, kNaNMarker
    // and the empty text, and the sixth is NULL in every column.
    table("t", {{"i", "INT64"}, {"u", "UINT64"}, {"f", "FLOAT64"}, {"s", "STRING"}},
          {{I(1), U(10), F(1.5), S("apple")},
           {I(1), U(10), F(1.5), S("apple")},
           {I(2), U(20), F(-0.0), S("Apple")},
           {I(3), U(30), F(0.0), S("\xC3\xA1pple")},
           {I(kIntMarker), U(kUIntMarker), F(kNaNMarker), S("")},
           {N, N, N, N},
           {I(5), U(name_hash("apple")), F(kNaN), S("zebra")},
           {I(-7), U(0), F(kInf), S("banana")},
           {I(3), U(30), F(2.5), S("cherry")}});
    // k feeds the IN subqueries and set operations. It repeats t's marker and empty text, has an
    // all-NULL row, and has x = 3, the row the EXCEPT query removes.
    table("k", {{"x", "INT64"}, {"w", "STRING"}}, {{I(1), S("apple")}, {I(kIntMarker), S("")}, {N, N}, {I(3), S("x")}});
    // empty has columns but no rows, so scans and filters of it give names and no rows.
    table("empty", {{"e", "INT64"}, {"z", "STRING"}});
  }
};

TEST(SqlReadInPlaceTest, ScansProjectionsAndSimpleFiltersAgreeWithTheCopies) {
  const Fixture f;
  // Each query goes through expect_agree. The filters compare every column type with same-type,
  // other-type and NULL literals: for example, i against 2.5, and u against 1.0e19, which lies
  // above the largest INT64 but within UINT64.
  for (const char* sql : {
           "SELECT * FROM t",
           "SELECT i, s FROM t",
           "SELECT s AS name, s, i, u FROM t",
           "SELECT *, f FROM t",
           "SELECT * FROM empty",
           "SELECT z FROM empty WHERE e > 1",
           "SELECT * FROM t WHERE i = 1",
           "SELECT * FROM t WHERE i <> 1",
           "SELECT * FROM t WHERE i < 3",
           "SELECT * FROM t WHERE i >= 2.5",
           "SELECT * FROM t WHERE i = 2.5",
           "SELECT * FROM t WHERE i <> 2.5",
           "SELECT * FROM t WHERE i = NULL",
           "SELECT * FROM t WHERE i <> NULL",
           "SELECT * FROM t WHERE u = 30",
           "SELECT * FROM t WHERE u > 25",
           "SELECT * FROM t WHERE u > 1.0e19",
           "SELECT * FROM t WHERE u = 'apple'",
           "SELECT * FROM t WHERE f = 0",
           "SELECT * FROM t WHERE f <> 1.5",
           "SELECT * FROM t WHERE f > 0",
           "SELECT * FROM t WHERE f <= 2",
           "SELECT * FROM t WHERE s = 'apple'",
           "SELECT * FROM t WHERE s <> 'apple'",
           "SELECT * FROM t WHERE s < 'b'",
           "SELECT * FROM t WHERE s >= 'Apple'",
           "SELECT * FROM t WHERE s = 'nothing'",
           "SELECT * FROM t WHERE s = NULL",
           "SELECT * FROM t WHERE s > 5",
           "SELECT i FROM t WHERE s > 'b'",
           "SELECT f AS g FROM t WHERE f <> 0",
       })
    f.expect_agree(sql);
}

TEST(SqlReadInPlaceTest, UnifiedFiltersSubqueriesAndAggregatesAgreeWithTheCopies) {
  const Fixture f;
  // The IN subqueries include one returning two columns and one that is empty, since no x in k
  // exceeds 100. The aggregates mix GROUP BY, HAVING and a filtered input.
  for (const char* sql : {
           "SELECT * FROM t WHERE i BETWEEN 1 AND 3",
           "SELECT * FROM t WHERE i BETWEEN 1.5 AND 3.5",
           "SELECT * FROM t WHERE u BETWEEN 15 AND 1.0e30",
           "SELECT * FROM t WHERE f BETWEEN 0 AND 1",
           "SELECT * FROM t WHERE s BETWEEN 'a' AND 'b'",
           "SELECT * FROM t WHERE i = 1 AND s = 'apple'",
           "SELECT * FROM t WHERE i = 3 OR f > 1",
           "SELECT * FROM t WHERE s LIKE '%pp%' AND i > 0",
           "SELECT * FROM t WHERE s LIKE 'a%' OR u = 0",
           "SELECT i, s FROM t WHERE (i = 1 OR i = 3) AND f > 0",
           "SELECT * FROM t WHERE i > 0 AND (u < 25 OR s = 'cherry') AND f <> 1.5",
           "SELECT * FROM t WHERE i IN (SELECT x FROM k)",
           "SELECT * FROM t WHERE i IN (SELECT * FROM k)",
           "SELECT s FROM t WHERE s IN (SELECT w FROM k)",
           "SELECT * FROM t WHERE f IN (SELECT x FROM k WHERE x > 100)",
           "SELECT i, COUNT(*), MAX(s), SUM(u) FROM t WHERE f <> 1 GROUP BY i",
           "SELECT s, COUNT(*) FROM t GROUP BY s HAVING COUNT(*) > 1",
           "SELECT MIN(f), AVG(i) FROM t WHERE s >= 'a'",
           "SELECT i FROM t UNION SELECT x FROM k",
           "SELECT * FROM k EXCEPT SELECT x, w FROM k WHERE x = 3",
       })
    f.expect_agree(sql);
}

TEST(SqlReadInPlaceTest, ErrorsAndTheirTextsAgreeWithTheCopies) {
  const Fixture f;
  // expect_agree compares error text exactly. For each query, all three paths must either fail
  // with the same text or give the same names and rows. The list covers unknown and wrong-case
  // columns, an unknown table or schema, literals of the wrong type, SUM over text, LIMIT and
  // ORDER BY.
  for (const char* sql : {
           "SELECT * FROM t WHERE i = 'x'",
           "SELECT * FROM t WHERE i <> 'x'",
           "SELECT * FROM t WHERE i < NULL",
           "SELECT * FROM t WHERE u >= 'x'",
           "SELECT * FROM t WHERE f = 'x'",
           "SELECT * FROM t WHERE f BETWEEN 'a' AND 'b'",
           "SELECT * FROM t WHERE i BETWEEN 'a' AND 'b'",
           "SELECT * FROM t WHERE i = 1 AND f = 'x'",
           "SELECT * FROM t WHERE nosuch = 1",
           "SELECT * FROM t WHERE i = 1 OR nosuch = 2",
           "SELECT * FROM t WHERE s LIKE 'a%'",
           "SELECT * FROM t WHERE nosuch LIKE 'a%'",
           "SELECT nosuch FROM t",
           "SELECT I FROM t WHERE i = 1",
           "SELECT * FROM nosuch WHERE i = 1",
           "SELECT a FROM nope.t",
           "SELECT * FROM t WHERE nosuch IN (SELECT x FROM k)",
           "SELECT * FROM t WHERE i IN (SELECT nosuch FROM k)",
           "SELECT SUM(s) FROM t WHERE i = 1",
           "SELECT i FROM t LIMIT 1",
           "SELECT i FROM t ORDER BY i",
       })
    f.expect_agree(sql);
}

TEST(SqlReadInPlaceTest, UnorderedRowsAreTheSameMultisetRunAfterRun) {
  // Rows without ORDER BY come in no defined order: two runs agree as
  // multisets.
  Paths p;
  Rows rows;
  // b = v * 3 % 64 is a permutation of 0..63 because 3 and 64 share no factor (v = 22 gives 66 %
  // 64 = 2). So b >= 0 and BETWEEN 0 AND 63 keep all 64 rows.
  for (int64_t v = 0; v < 64; ++v) rows.push_back({I(v), I(v * 3 % 64)});
  p.table("big", {{"a", "INT64"}, {"b", "INT64"}}, rows);
  for (const char* sql : {"SELECT * FROM big", "SELECT b FROM big", "SELECT a FROM big WHERE b >= 0",
                          "SELECT * FROM big WHERE a BETWEEN 0 AND 63"}) {
    // Both runs use the same engine and query; only their sorted rows are compared, since the
    // order is not defined.
    const auto first = p.engine.execute_sql(sql);
    const auto second = p.engine.execute_sql(sql);
    ASSERT_TRUE(first.has_value() && second.has_value()) << sql;
    const Rows& one = first->as<engine::Select>()->result_set.rows();
    const Rows& two = second->as<engine::Select>()->result_set.rows();
    // Every query here keeps every row, so each run must hold 64.
    EXPECT_EQ(one.size(), 64u) << sql;
    EXPECT_EQ(testing::sorted(one), testing::sorted(two)) << sql;
  }
}

TEST(SqlReadInPlaceTest, ColumnsHoldingOtherRowsThanTheTableAreCopiedAsDesigned) {
  // A cell added to one stored column behind the table's back: that column's
  // rows are no longer the table's, so scans of it are copied, which reads
  // the table's rows (a row a column lacks as NULL).
  Paths p;
  p.table("r", {{"a", "INT64"}, {"b", "INT64"}, {"c", "STRING"}},
          {{I(1), I(10), S("x")}, {I(2), I(20), S("y")}, {I(3), N, S("z")}});
  const Table2& stored = **p.db->get_table(p.db->find_table("default", "r")->second);
  // Row id 12345 is not one of r's three rows, so column b now holds a row the table lacks;
  // has_value confirms the insert went through.
  ASSERT_TRUE(stored.get_column(name_hash("b")).value()->insert(12345, I(99)).has_value());
  // Every query reads b, whether selected, filtered, in a subquery or aggregated. The copies read
  // only the table's rows, so the 99 at row 12345 is left out of the reference, and row 3 reads b
  // as NULL.
  for (const char* sql :
       {"SELECT * FROM r", "SELECT b, a FROM r", "SELECT * FROM r WHERE b > 0", "SELECT * FROM r WHERE b <> 10",
        "SELECT a FROM r WHERE b BETWEEN 0 AND 100", "SELECT * FROM r WHERE a IN (SELECT b FROM r)",
        "SELECT COUNT(*) FROM r WHERE b = 99", "SELECT COUNT(b), SUM(b), COUNT(*) FROM r"})
    p.expect_agree(sql);
}

}  // namespace
}  // namespace vv
