// Aggregates over joins read in place against the general road, which
// builds the joined table and aggregates it: random star schemas with
// nulls, duplicate and unmatched keys, both zeros, NaN and texts, and a
// table of query shapes (2 and 3 tables, grouping by either side, WHERE on
// any side, COUNT, SUM, AVG, MIN and MAX of numbers and texts, refusals),
// stars of up to four tables keyed by signed, unsigned, float and text
// columns among them.
// Both roads must give the same names, types, groups and values, or the
// same error. Prices are multiples of 1/4 small enough that every sum is
// exact in any order of addition, as the general road adds in the order of
// its drawn row ids.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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

// Builds a star schema from seeded draws: one fact table and four dimension tables. The same seed
// always gives the same rows, and the planner and executor both work on the base's db.
struct Star : testing::TestDb {
  QueryPlanner planner{db};
  QueryExecutor executor{db};
  // Seeded in the constructor. Every draw below uses it in a fixed order, so adding a draw changes
  // every later row of that seed.
  std::mt19937_64 rng;

  explicit Star(uint64_t seed, size_t facts) : rng(seed) {
    // Segments draw from the first four texts, and categories and store names from the first
    // three, so WHERE literals such as 'north', 'south' and 'east' can match. Countries and
    // regions draw from all eight, including the empty text and the non-ASCII ones.
    const std::vector<std::string> texts = {"north", "south", "east", "west", "", "Ω", "n\u00e9", "b"};
    // About one value in ten becomes NULL, join keys included, and the join must drop those rows.
    const auto maybe = [&](ColumnValue value) { return rng() % 10 == 0 ? N : value; };
    // Twelve cases: one for -0.0, one for 0.0, one for 0.25 (or NaN one time in four), and nine
    // for a quarter step in [-25, 74.75]. For example, a draw of 103 gives (103 - 100) / 4 = 0.75.
    const auto price = [&]() -> ColumnValue {
      switch (rng() % 12) {
        case 0: return F(-0.0);
        case 1: return F(0.0);
        case 2: return rng() % 4 == 0 ? F(std::numeric_limits<double>::quiet_NaN()) : F(0.25);
        default: return F(static_cast<double>(static_cast<int64_t>(rng() % 400) - 100) / 4);
      }
    };
    Rows customers;
    // Ids run 0 to 11. Ids 0, 5 and 10 get a second row with country "dup" and a key that is never
    // NULL, so a fact matching them is counted twice.
    for (int64_t c = 0; c < 12; ++c) {
      customers.push_back({maybe(I(c)), maybe(S(texts[rng() % 4])), maybe(S(texts[rng() % texts.size()])), price()});
      if (c % 5 == 0) customers.push_back({I(c), S(texts[rng() % 4]), S("dup"), price()});
    }
    table("customer", {{"cust", "INT64"}, {"segment", "STRING"}, {"country", "STRING"}, {"score", "FLOAT64"}},
          customers);
    Rows products;
    // Weights are p * 3, so 0 to 21 unsigned. The extra row repeats key 2 with weight 99, which
    // doubles every fact with prod 2 and puts a value above that range into MAX(weight).
    for (int64_t p = 0; p < 8; ++p) products.push_back({maybe(I(p)), maybe(S(texts[rng() % 3])), maybe(U(p * 3))});
    products.push_back({I(2), S("east"), U(99)});
    table("product", {{"prod", "INT64"}, {"category", "STRING"}, {"weight", "UINT64"}}, products);
    // Dimensions keyed by unsigned numbers and by floats (both zeros and
    // NaN among the keys), with repeated keys and sums that leave Int64.
    Rows stores;
    for (uint64_t d = 0; d < 6; ++d) {
      // Each big is a quarter of the Int64 maximum, so four or more matched rows summed overflow
      // Int64. The -5 rows on even days 0, 2 and 4 repeat those keys.
      stores.push_back({maybe(U(d)), maybe(S(texts[rng() % 3])), I(std::numeric_limits<int64_t>::max() / 4)});
      if (d % 2 == 0) stores.push_back({U(d), S(texts[rng() % 3]), I(-5)});
    }
    table("store", {{"day", "UINT64"}, {"name", "STRING"}, {"big", "INT64"}}, stores);
    Rows tiers;
    // Keys include -0.0, NaN, and 0.25 twice. Fact prices of 0.0 and -0.0 meet the -0.0 key, and
    // NaN prices meet the NaN key, so both roads must agree on how these compare.
    for (const double level : {-0.0, 0.25, 1.0, 2.5, std::numeric_limits<double>::quiet_NaN(), -10.0, 0.25})
      tiers.push_back({F(level), maybe(S(texts[rng() % 4]))});
    table("tier", {{"level", "FLOAT64"}, {"label", "STRING"}}, tiers);
    Rows fact;
    // cust 0 to 14 leaves 12 to 14 without a customer, prod 0 to 9 leaves 8 and 9 without a
    // product, and day 0 to 4 never reaches store day 5. Only id is never NULL, and it is distinct
    // per row, so the self join on id sees unique keys.
    for (size_t i = 0; i < facts; ++i)
      fact.push_back({I(static_cast<int64_t>(i)), maybe(I(static_cast<int64_t>(rng() % 15))),
                      maybe(I(static_cast<int64_t>(rng() % 10))), maybe(S(texts[rng() % texts.size()])),
                      maybe(I(static_cast<int64_t>(rng() % 100) - 20)), maybe(price()), maybe(U(rng() % 5))});
    table("fact",
          {{"id", "INT64"},
           {"cust", "INT64"},
           {"prod", "INT64"},
           {"region", "STRING"},
           {"qty", "INT64"},
           {"price", "FLOAT64"},
           {"day", "UINT64"}},
          fact);
  }

  // A parse error comes back as the error. Otherwise the statement is taken as a query and
  // planned.
  std::expected<PlanNode, SqlError> plan(const std::string& sql) const {
    auto statement = SqlParser().parse_sql(sql);
    if (!statement) return std::unexpected(statement.error());
    return planner.plan_query(*statement->as<sql::Query>());
  }

  // Names, types and sorted rows (a zero as 0.0: a group's key is the
  // first of its equal values met, and the roads meet rows in different
  // orders), or the error.
  std::string outcome(const std::expected<node::ExecutionResult, SqlError>& result) const {
    // An error carries no columns or rows, so two roads agree on a failure only when the error
    // texts are the same.
    if (!result) return "error: " + result.error().text();
    std::string text;
    // Each type is written as its enum number, so equal values under different column types still
    // compare unequal.
    for (const node::OutputColumn& column : result->columns)
      text += column.name + ":" + std::to_string(static_cast<int>(column.type)) + " ";
    std::vector<std::string> rows;
    const ResultSet set = read_result_set(*result, *db);
    for (const auto& row : set.rows()) {
      std::string line;
      for (ColumnValue value : row) {
        // -0.0 == 0 holds, so both zeros print alike. NaN fails the comparison and keeps its own
        // form.
        if (const auto* d = std::get_if<double>(&value); d && *d == 0) value = F(0.0);
        line += value.variant_form() + " | ";
      }
      rows.push_back(std::move(line));
    }
    // Sorting the rendered lines drops row order, which neither road fixes without ORDER BY.
    std::sort(rows.begin(), rows.end());
    for (const std::string& row : rows) text += "\n" + row;
    return text;
  }

  // Each call opens its own execution context and plans anew, so the direct and general runs share
  // no planning state. A planning failure is prefixed "plan error: " to keep it apart from errors
  // raised during execution.
  std::string on_road(const std::string& sql, Reader reader, bool general, std::string* road_name = nullptr) const {
    ExecutionContextScope scope(ExecutionContext::new_context());
    auto planned = plan(sql);
    if (!planned) return "plan error: " + planned.error().text();
    // With general set, the planner's choice is skipped and the general road is forced. Otherwise
    // choose_road picks by plan and reader, and road_name records the pick for failure messages.
    const Road road = general ? Road(road::General{}) : choose_road(*planned, reader);
    if (road_name) *road_name = describe(road);
    return outcome(executor.execute_on_road(*planned, road));
  }
};

// The tests below pick entries by position, so inserting or reordering entries changes which
// shapes they check. Entries 17 to 23 take text sums or averages, name unknown columns, call MIN
// with no argument, or compare an integer key to a float column, so both roads must match there
// too, error text included.
const std::vector<std::string> kShapes = {
    "SELECT p.category, COUNT(*), SUM(qty), SUM(price) FROM fact f JOIN product p ON f.prod = p.prod "
    "GROUP BY p.category",
    "SELECT COUNT(*) FROM fact f JOIN product p ON f.prod = p.prod",
    "SELECT COUNT(*), COUNT(price), SUM(price), AVG(price), MIN(price), MAX(price) FROM fact f JOIN customer c "
    "ON f.cust = c.cust",
    "SELECT region, COUNT(*), AVG(qty), MIN(qty), MAX(qty) FROM fact f JOIN customer c ON f.cust = c.cust "
    "GROUP BY region",
    "SELECT c.country, MIN(region), MAX(region), MIN(segment) FROM fact f JOIN customer c ON f.cust = c.cust "
    "GROUP BY c.country",
    "SELECT country, MIN(segment), MAX(segment), SUM(score), MAX(score) FROM fact JOIN customer "
    "ON fact.cust = customer.cust GROUP BY country",
    "SELECT c.country, COUNT(*), SUM(qty) FROM fact f JOIN customer c ON f.cust = c.cust JOIN product p "
    "ON f.prod = p.prod WHERE c.segment = 'north' AND p.category = 'south' GROUP BY c.country",
    "SELECT p.category, c.segment, COUNT(*), SUM(price), MAX(weight) FROM fact f JOIN customer c "
    "ON f.cust = c.cust JOIN product p ON f.prod = p.prod GROUP BY p.category, c.segment",
    "SELECT day, price, COUNT(*) FROM fact f JOIN product p ON f.prod = p.prod GROUP BY day, price",
    "SELECT category, SUM(weight), AVG(weight), MIN(weight) FROM fact f JOIN product p ON f.prod = p.prod "
    "WHERE f.qty > 30 GROUP BY category",
    "SELECT region, COUNT(*) FROM fact f JOIN customer c ON f.cust = c.cust WHERE c.segment = 'east' "
    "GROUP BY region",
    "SELECT region, COUNT(*) FROM fact f JOIN customer c ON f.cust = c.cust WHERE c.segment = 'east' "
    "OR f.qty < 10 GROUP BY region",
    "SELECT COUNT(*), SUM(qty) FROM fact f JOIN customer c ON f.cust = c.cust AND c.score > 0 "
    "WHERE f.day BETWEEN 1 AND 3",
    "SELECT c.segment, COUNT(*) FROM fact f JOIN customer c ON f.cust = c.cust GROUP BY c.segment "
    "HAVING COUNT(*) > 3",
    "SELECT c.country, region, COUNT(*), SUM(price), MIN(score), MAX(region) FROM fact f JOIN customer c "
    "ON f.cust = c.cust AND f.price < 10 GROUP BY c.country, region",
    "SELECT p.category, COUNT(*), AVG(qty), MAX(segment) FROM fact f JOIN customer c ON f.cust = c.cust "
    "AND f.qty > 20 JOIN product p ON f.prod = p.prod AND p.weight < 20 GROUP BY p.category",
    "SELECT f.cust, COUNT(*) FROM fact f JOIN fact g ON f.id = g.qty GROUP BY f.cust",
    "SELECT SUM(region) FROM fact f JOIN customer c ON f.cust = c.cust",
    "SELECT AVG(c.country) FROM fact f JOIN customer c ON f.cust = c.cust",
    "SELECT nope, COUNT(*) FROM fact f JOIN customer c ON f.cust = c.cust GROUP BY nope",
    "SELECT COUNT(*), MIN(nope) FROM fact f JOIN customer c ON f.cust = c.cust",
    "SELECT SUM(qty) FROM fact f JOIN customer c ON f.nope = c.cust",
    "SELECT MIN() FROM fact f JOIN customer c ON f.cust = c.cust",
    "SELECT COUNT(*) FROM fact f JOIN customer c ON f.cust = c.score",
    // Stars: the fact table joined to two or more dimensions on its own
    // columns.
    "SELECT s.name, t.label, COUNT(*), SUM(price), AVG(qty), MIN(qty), MAX(price), MIN(segment) FROM fact f "
    "JOIN customer c ON f.cust = c.cust JOIN store s ON f.day = s.day JOIN tier t ON f.price = t.level "
    "GROUP BY s.name, t.label",
    "SELECT p.category, COUNT(*), SUM(qty) FROM fact f JOIN product p ON f.prod = p.prod JOIN store s "
    "ON f.day = s.day WHERE f.qty > 30 AND s.name = 'south' GROUP BY p.category",
    "SELECT region, COUNT(*), MIN(price), MAX(weight), AVG(score) FROM fact f JOIN product p ON f.prod = p.prod "
    "JOIN customer c ON f.cust = c.cust WHERE p.weight BETWEEN 3 AND 20 GROUP BY region",
    "SELECT COUNT(*), SUM(qty), AVG(price), MIN(score), MAX(score) FROM fact f JOIN customer c ON f.cust = c.cust "
    "JOIN tier t ON f.price = t.level",
    "SELECT COUNT(*), SUM(qty) FROM fact f JOIN customer c ON f.region = c.segment JOIN product p "
    "ON f.prod = p.prod",
    "SELECT s.name, SUM(big) FROM fact f JOIN store s ON f.day = s.day JOIN product p ON f.prod = p.prod "
    "GROUP BY s.name",
    "SELECT t.label, SUM(big), COUNT(*) FROM fact f JOIN store s ON f.day = s.day JOIN tier t ON f.price = t.level "
    "WHERE s.big < 0 GROUP BY t.label",
    "SELECT COUNT(*) FROM fact f JOIN customer c ON f.cust = c.cust JOIN product p ON c.cust = p.prod",
    "SELECT COUNT(*) FROM fact f JOIN customer c ON f.cust = c.cust JOIN store s ON f.qty = s.day",
    "SELECT c.country, COUNT(*) FROM fact f JOIN customer c ON f.cust = c.cust JOIN product p ON f.prod = p.prod "
    "WHERE c.segment = 'north' OR p.category = 'south' GROUP BY c.country",
    "SELECT c.country, COUNT(*) FROM fact f JOIN customer c ON f.cust = c.cust JOIN product p ON f.prod = p.prod "
    "WHERE c.segment = 'north' AND p.category <> 'south' GROUP BY c.country",
};

// Every shape runs on three seeds and for both readers. The direct road's name goes into the
// failure message so a mismatch shows which road diverged.
TEST(SqlJoinAggregate, AggregatesOverJoinsAnswerAsTheGeneralRoad) {
  for (const uint64_t seed : {1u, 2u, 3u}) {
    // Seed 3 builds an empty fact table, so every shape is also checked with nothing to join,
    // where COUNT must give zero and the groups must be absent on both roads.
    const Star star(seed, seed == 3 ? 0 : 300);
    for (const std::string& sql : kShapes) {
      for (const Reader reader : {Reader::Writer, Reader::Node}) {
        std::string road;
        const std::string direct = star.on_road(sql, reader, false, &road);
        EXPECT_EQ(direct, star.on_road(sql, reader, true)) << sql << " (seed " << seed << ", " << road << ")";
      }
    }
  }
}

// Stars, one fact table joined on its own columns to two or more dimensions, must be joined in
// place by star_join_in_place. The other cases must be refused by it, although their road is still
// the aggregate-over-join road.
TEST(SqlJoinAggregate, StarsAreJoinedByOneScanOfTheFactTable) {
  const Star star(5, 200);
  struct Case {
    std::string sql;
    bool star;
  };
  // The entries are positions in kShapes. 6, 7, 24, 25, 28 and 29 each join two or three
  // dimensions straight to fact columns.
  const std::vector<Case> cases = {
      {kShapes[6], true},
      {kShapes[7], true},
      {kShapes[24], true},
      {kShapes[25], true},
      {kShapes[28], true},
      {kShapes[29], true},
      // A dimension joined on another dimension's column, a residual, a
      // WHERE the scans cannot all test, and a single join.
      {kShapes[31], false},
      {kShapes[15], false},
      {kShapes[33], false},
      {kShapes[34], false},
      {kShapes[32], false},
      {kShapes[0], false},
  };
  for (const Case& c : cases) {
    ExecutionContextScope scope(ExecutionContext::new_context());
    auto planned = star.plan(c.sql);
    ASSERT_TRUE(planned.has_value()) << c.sql;
    const Road road = choose_road(*planned, Reader::Writer);
    // Every case, star or not, must first reach the aggregate-over-join road. star_join_in_place
    // is then given only the aggregate's input, the join tree.
    ASSERT_TRUE(std::holds_alternative<road::AggregateOverJoin>(road)) << c.sql;
    auto joined = star.executor.star_join_in_place(*std::get<road::AggregateOverJoin>(road).aggregate->input);
    // The outer value says whether the star join was taken. When it was, the inner value must also
    // hold, so an in-place join that starts and then fails also fails the test.
    EXPECT_EQ(joined.has_value(), c.star) << c.sql;
    if (joined) {
      EXPECT_TRUE(joined->has_value()) << c.sql;
    }
  }
}

// Only inner joins take the aggregate-over-join road. A LEFT JOIN anywhere in the chain, even
// after an inner one, sends the query to the general road.
TEST(SqlJoinAggregate, AggregatesOverInnerJoinsTakeTheirRoad) {
  const Star star(4, 50);
  struct Case {
    std::string sql;
    std::string road;
  };
  const std::vector<Case> cases = {
      {kShapes[0], "aggregate over a join for the writer"},
      {kShapes[6], "aggregate over a join for the writer"},
      {kShapes[11], "aggregate over a join for the writer"},
      {"SELECT COUNT(*) FROM fact f LEFT JOIN customer c ON f.cust = c.cust", "general"},
      {"SELECT COUNT(*) FROM fact f JOIN customer c ON f.cust = c.cust LEFT JOIN product p ON f.prod = p.prod",
       "general"},
  };
  for (const Case& c : cases) {
    auto planned = star.plan(c.sql);
    ASSERT_TRUE(planned.has_value()) << c.sql;
    // Roads are compared by describe's text, so changing a road's description breaks these cases.
    EXPECT_EQ(describe(choose_road(*planned, Reader::Writer)), c.road) << c.sql;
  }
}

}  // namespace
}  // namespace vv
