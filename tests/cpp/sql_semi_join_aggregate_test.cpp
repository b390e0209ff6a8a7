// Aggregates over an IN sub-query of a stored table, aggregated in one scan
// that probes each row's tested cell, against the general road, which
// lists the kept rows and aggregates them: tested columns of each number
// type and of texts, sub-queries of another number type than the tested
// column (numbers meet by value), Null in the tested cells and in the
// sub-query's values (a Null cell is kept exactly when the sub-query holds
// Null), NaN and both zeros, empty sub-queries, grouping, integer sums that
// leave Int64, float sums, text MIN and MAX, and refusals. The fact table
// spans several of the scan's stretches. Both roads must give the same
// names, types, groups and values, or the same error, for the writer and
// for a node above.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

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
using testing::Rows;
using testing::S;
using testing::U;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct SemiJoin : testing::TestDb {
  QueryPlanner planner{db};
  QueryExecutor executor{db};

  explicit SemiJoin(size_t facts) {
    std::mt19937_64 rng(44);
    const std::vector<std::string> texts = {"a", "b", "", "Ω", "n\u00e9"};
    const auto maybe = [&](ColumnValue value) { return rng() % 16 == 0 ? N : value; };
    const auto real = [&]() -> ColumnValue {
      switch (rng() % 10) {
        case 0: return F(-0.0);
        case 1: return F(0.0);
        case 2: return F(kNaN);
        default: return F(static_cast<double>(static_cast<int64_t>(rng() % 12) - 4) / 2);
      }
    };
    Rows fact;
    for (size_t r = 0; r < facts; ++r) {
      // q's large values make some sums leave Int64 (each kept row adds one
      // of them), and p's quarters keep every float sum exact in any order.
      const int64_t big = std::numeric_limits<int64_t>::max() / 3;
      fact.push_back({maybe(I(static_cast<int64_t>(rng() % 40) - 5)), maybe(U(rng() % 40)), maybe(real()),
                      maybe(S(texts[rng() % texts.size()])), maybe(I(rng() % 100 == 0 ? big : rng() % 50)),
                      maybe(F(static_cast<double>(rng() % 40) / 4)), I(static_cast<int64_t>(rng() % 7))});
    }
    table("f",
          {{"i", "INT64"},
           {"u", "UINT64"},
           {"x", "FLOAT64"},
           {"s", "STRING"},
           {"q", "INT64"},
           {"p", "FLOAT64"},
           {"g", "INT64"}},
          fact);
    // Keys of every type, some of them equal in value across types, with
    // Null, NaN and -0.0 among them.
    table("d", {{"i", "INT64"}, {"u", "UINT64"}, {"x", "FLOAT64"}, {"s", "STRING"}, {"tag", "INT64"}},
          {{I(-3), U(3), F(3.0), S("a"), I(1)},
           {I(0), U(0), F(-0.0), S(""), I(1)},
           {I(7), U(7), F(7.5), S("Ω"), I(2)},
           {I(12), U(12), F(kNaN), S("zz"), I(2)},
           {N, U(30), F(2.0), N, I(3)},
           {I(30), N, N, S("b"), I(3)},
           {I(-1), U(std::numeric_limits<uint64_t>::max()), F(-1.0), S("n\u00e9"), I(4)}});
  }

  // Names, types and sorted rows of a result, or the error text.
  std::string outcome(const std::expected<node::ExecutionResult, SqlError>& result) const {
    if (!result) return "error: " + result.error().text();
    std::string text;
    for (const node::OutputColumn& column : result->columns)
      text += column.name + ":" + std::to_string(static_cast<int>(column.type)) + " ";
    std::vector<std::string> rows;
    const ResultSet set = read_result_set(*result, *db);
    for (const auto& row : set.rows()) {
      std::string line;
      for (const ColumnValue& value : row) line += value.variant_form() + " | ";
      rows.push_back(std::move(line));
    }
    std::sort(rows.begin(), rows.end());
    for (const std::string& row : rows) text += "\n" + row;
    return text;
  }

  std::string on_road(const std::string& sql, Reader reader, bool general, std::string* road = nullptr) const {
    ExecutionContextScope scope(ExecutionContext::new_context());
    auto statement = SqlParser().parse_sql(sql);
    if (!statement) return "parse error: " + statement.error().text();
    auto planned = planner.plan_query(*statement->as<sql::Query>());
    if (!planned) return "plan error: " + planned.error().text();
    const Road chosen = general ? Road(road::General{}) : choose_road(*planned, reader);
    if (road) *road = describe(chosen);
    return outcome(executor.execute_on_road(*planned, chosen));
  }
};

TEST(SqlSemiJoinAggregate, AnswersAsTheGeneralRoad) {
  SemiJoin star(40000);
  const std::vector<std::string> subqueries = {
      "SELECT i FROM d",
      "SELECT u FROM d",
      "SELECT x FROM d",
      "SELECT i FROM d WHERE tag > 2",
      "SELECT u FROM d WHERE tag = 2",
      "SELECT x FROM d WHERE tag < 3",
      "SELECT i FROM d WHERE tag > 9",
      "SELECT s FROM d",
      "SELECT s FROM d WHERE tag = 1",
  };
  const std::vector<std::string> tested = {"i", "u", "x", "s"};
  const std::vector<std::string> shapes = {
      "SELECT COUNT(*), SUM(g), MIN(q), MAX(i) FROM f WHERE {} IN ({})",
      "SELECT COUNT(q), AVG(g), MIN(x), MAX(x) FROM f WHERE {} IN ({})",
      "SELECT SUM(q) FROM f WHERE {} IN ({})",
      "SELECT SUM(p), AVG(p) FROM f WHERE {} IN ({})",
      "SELECT MIN(s), MAX(s), COUNT(s) FROM f WHERE {} IN ({})",
      "SELECT g, COUNT(*), SUM(u), MAX(p) FROM f WHERE {} IN ({}) GROUP BY g",
      "SELECT x, COUNT(*) FROM f WHERE {} IN ({}) GROUP BY x",
      "SELECT s, g, COUNT(*) FROM f WHERE {} IN ({}) GROUP BY s, g",
      "SELECT SUM(s) FROM f WHERE {} IN ({})",
  };
  const auto fill = [](std::string shape, const std::string& column, const std::string& subquery) {
    shape.replace(shape.find("{}"), 2, column);
    shape.replace(shape.find("{}"), 2, subquery);
    return shape;
  };
  size_t errors = 0, answers = 0;
  for (const std::string& shape : shapes)
    for (const std::string& column : tested)
      for (const std::string& subquery : subqueries) {
        const std::string sql = fill(shape, column, subquery);
        for (const Reader reader : {Reader::Writer, Reader::Node}) {
          std::string road;
          const std::string fast = star.on_road(sql, reader, false, &road);
          ASSERT_EQ(road, std::string(reader == Reader::Writer ? "aggregate over a semi-join for the writer of f"
                                                               : "aggregate over a semi-join of f"))
              << sql;
          EXPECT_EQ(fast, star.on_road(sql, reader, true)) << sql;
          ++(fast.starts_with("error") ? errors : answers);
        }
        if (::testing::Test::HasFailure()) return;
      }
  // Both kinds of outcome were compared: the sums that leave Int64 and the
  // refusals fail, the rest answer.
  EXPECT_GT(errors, 0u);
  EXPECT_GT(answers, errors);
}

TEST(SqlSemiJoinAggregate, ErrorsComeInTheGeneralRoadsOrder) {
  SemiJoin star(50);
  // A failing sub-query is reported before a failing aggregate, and a
  // missing tested column before the aggregate's missing column.
  for (const std::string sql : {
           "SELECT SUM(nope) FROM f WHERE i IN (SELECT nope FROM d)",
           "SELECT SUM(nope) FROM f WHERE nope IN (SELECT i FROM d)",
           "SELECT SUM(s) FROM f WHERE nope IN (SELECT i FROM d)",
           "SELECT SUM(s) FROM f WHERE i IN (SELECT i FROM d)",
           "SELECT MAX(nope) FROM f WHERE i IN (SELECT i FROM d WHERE tag > 9)",
       })
    for (const Reader reader : {Reader::Writer, Reader::Node}) {
      const std::string fast = star.on_road(sql, reader, false);
      EXPECT_TRUE(fast.starts_with("error")) << sql << "\n" << fast;
      EXPECT_EQ(fast, star.on_road(sql, reader, true)) << sql;
    }
}

}  // namespace
}  // namespace vv
