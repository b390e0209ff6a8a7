#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/parser/parser.h"
#include "sql/planner/planner.h"
#include "sql_test_db.h"
#include "support/plan_dump.h"
#include "table/utils/random.h"

namespace vv {
namespace {

using namespace vv::testing;
using Cases = std::vector<std::pair<std::string, std::string>>;

// default.a(id, z INT64, s STRING): ids 1..20, z = id % 5, distinct texts.
// default.b(id, a_id, k INT64): ids 1..20, a_id = id, k = 0.
// default.c(x INT64): 0..9. default.f(v FLOAT64): 150 rows.
// other.a(id, x INT64): two rows.
// A condition that holds on no row is estimated at 0 whatever the sample,
// one that holds on every row at 100, so the choices below do not depend on
// the draws.
struct Fixture {
  TestDb t;
  QueryPlanner planner{t.db};

  Fixture() {
    Rows a, b, c, f;
    for (int64_t id = 1; id <= 20; ++id) {
      a.push_back({I(id), I(id % 5), S("s" + std::to_string(id))});
      b.push_back({I(id), I(id), I(0)});
    }
    for (int64_t x = 0; x < 10; ++x) c.push_back({I(x)});
    for (int64_t v = 0; v < 150; ++v) f.push_back({F(static_cast<double>(v))});
    t.table("a", {{"id", "INT64"}, {"z", "INT64"}, {"s", "STRING"}}, a);
    t.table("b", {{"id", "INT64"}, {"a_id", "INT64"}, {"k", "INT64"}}, b);
    t.table("c", {{"x", "INT64"}}, c);
    t.table("f", {{"v", "FLOAT64"}}, f);
    EXPECT_TRUE(t.db->create_schema("other").has_value());
    std::vector<ColumnDefinition> other;
    for (const char* name : {"id", "x"}) other.push_back({name, "INT64", std::nullopt, true});
    EXPECT_TRUE(t.db->create_table("other", "a", std::move(other)).has_value());
    // Repeatable draws, from a seed of each fixture's own: row ids drawn
    // later must not repeat those of an earlier fixture.
    static uint64_t seed = 7;
    random::seed_for_tests(seed++);
  }

  std::string plan(std::string_view text) const {
    auto statement = SqlParser().parse_sql(text);
    if (!statement) return "ERROR " + statement.error().text();
    auto plan = planner.plan_query(*statement->as<sql::Query>());
    if (!plan) return "ERROR " + plan.error().text();
    return plan_dump(*plan);
  }

  void expect(const Cases& cases) const {
    for (const auto& [sql, expected] : cases) EXPECT_EQ(plan(sql), expected) << sql;
  }
};

const std::string kA = "TableScan(default.a";
const std::string kB = "TableScan(default.b";

std::string right_k(int64_t value) {
  return "Equal(Qualified(\"right\", \"k\"), Int64(" + std::to_string(value) + "))";
}

TEST(PlanOptimizerTest, ScansReadTheColumnsAboveThem) {
  Fixture f;
  f.expect({
      {"SELECT id FROM a WHERE z = 1", "Projection([id], Filter(z = Int64(1), " + kA + ", columns=[id, z])))"},
      // Catalog order, whatever order the query names them in; ORDER BY
      // names count, positions do not.
      {"SELECT s FROM a WHERE z > 1 ORDER BY id, 1",
       "OrderBy([id, $1], Projection([s], Filter(z > Int64(1), " + kA + ", columns=[id, z, s]))))"},
      // The wildcard keeps every column.
      {"SELECT * FROM a", kA + ", columns=[id, z, s])"},
      {"SELECT *, s FROM a", "Projection([id, z, s, s], " + kA + ", columns=[id, z, s]))"},
      // Nothing named: the scan reads every column.
      {"SELECT COUNT(*) FROM a", "Aggregate([COUNT(*): Count(*)], " + kA + "))"},
      // An aggregation needs its groups and inputs; HAVING names its outputs.
      {"SELECT z, SUM(id) FROM a GROUP BY z HAVING SUM(id) > 10",
       "Having(SUM(id) > Int64(10), Aggregate(group_by=[z], [SUM(id): Sum(id)], " + kA + ", columns=[id, z])))"},
      // Tables are told apart by schema: other.a's x is no column of a.
      {"SELECT id FROM other.a WHERE x IN (SELECT z FROM a)",
       "Projection([id], InSubquery(x, TableScan(other.a, columns=[id, x]), Projection([z], " + kA +
           ", columns=[z]))))"},
      // One table scanned twice reads the union of what both need.
      {"SELECT s FROM a WHERE z IN (SELECT id FROM a)", "Projection([s], InSubquery(z, " + kA +
                                                            ", columns=[id, z, s]), Projection([id], " + kA +
                                                            ", columns=[id, z, s]))))"},
      {"SELECT id FROM a UNION SELECT x FROM c",
       "Union(Projection([id], " + kA + ", columns=[id])), Projection([x], TableScan(default.c, columns=[x])))"},
  });
}

TEST(PlanOptimizerTest, JoinScansReadTheirOwnColumns) {
  Fixture f;
  f.expect({
      // s is a's, k is b's; each side reads its key too.
      {"SELECT s, k FROM a JOIN b ON a.id = b.a_id", "Projection([s, k], Join(Inner, Simple(id = a_id), " + kA +
                                                         ", columns=[id, s]), " + kB + ", columns=[a_id, k])))"},
      // id_2 is the join's name for b's id: every scan keeps all of its
      // columns, so that the names stay as they are.
      {"SELECT id_2 FROM a JOIN b ON a.id = b.a_id", "Projection([id_2], Join(Inner, Simple(id = a_id), " + kA +
                                                         ", columns=[id, z, s]), " + kB + ", columns=[id, a_id, k])))"},
      {"SELECT * FROM a JOIN b ON a.id = b.a_id",
       "Join(Inner, Simple(id = a_id), " + kA + ", columns=[id, z, s]), " + kB + ", columns=[id, a_id, k]))"},
      // b.id is b's id, found by its origin: b reads id, a reads only what
      // it is asked for.
      {"SELECT b.id, s FROM a JOIN b ON a.z = b.a_id", "Projection([b.id, s], Join(Inner, Simple(z = a_id), " + kA +
                                                           ", columns=[z, s]), " + kB + ", columns=[id, a_id])))"},
      {"SELECT s FROM a JOIN b ON a.z = b.a_id WHERE b.id = 3",
       "Projection([s], Filter(b.id = Int64(3), Join(Inner, Simple(z = a_id), " + kA + ", columns=[z, s]), " + kB +
           ", columns=[id, a_id], pushed=Equal(Name(\"id\"), Int64(3))))))"},
  });
}

TEST(PlanOptimizerTest, SelectiveOnConditionsReachTheirScans) {
  Fixture f;
  const std::string join_b = "Join(Inner, Advanced(id = a_id, filter=And([All, ";
  f.expect({
      // k = 7 holds on no row of b: b's scan tests it, the join keeps it.
      {"SELECT s FROM a JOIN b ON a.id = b.a_id AND b.k = 7", "Projection([s], " + join_b + right_k(7) + "])), " + kA +
                                                                  ", columns=[id, s]), " + kB +
                                                                  ", columns=[a_id, k], pushed=" + right_k(7) + ")))"},
      // k = 0 holds on every row: nothing is pushed.
      {"SELECT s FROM a JOIN b ON a.id = b.a_id AND b.k = 0", "Projection([s], " + join_b + right_k(0) + "])), " + kA +
                                                                  ", columns=[id, s]), " + kB +
                                                                  ", columns=[a_id, k])))"},
      // x AND (y AND z) leaves one AND over the three conjuncts.
      {"SELECT s FROM a JOIN b ON a.id = b.a_id AND (b.k = 7 AND b.k = 0)",
       "Projection([s], " + join_b + right_k(7) + ", " + right_k(0) + "])), " + kA + ", columns=[id, s]), " + kB +
           ", columns=[a_id, k], pushed=" + right_k(7) + ")))"},
      // A LEFT join keeps every left row: only the right scan is narrowed.
      {"SELECT s FROM a LEFT JOIN b ON a.id = b.a_id AND a.z = 9 AND b.k = 7",
       "Projection([s], Join(LeftOuter, Advanced(id = a_id, filter=And([All, Equal(Qualified(\"left\", \"z\"), "
       "Int64(9)), " +
           right_k(7) + "])), " + kA + ", columns=[id, z, s]), " + kB + ", columns=[a_id, k], pushed=" + right_k(7) +
           ")))"},
      // A self-join: the condition names the second occurrence only.
      {"SELECT q.s FROM a q JOIN a r ON q.id = r.z AND r.s = 'none'",
       "Projection([s], Join(Inner, Advanced(id = z, filter=And([All, Equal(Qualified(\"right\", \"s\"), "
       "String(\"none\"))])), " +
           kA + " AS q, columns=[id, z, s]), " + kA +
           " AS r, columns=[id, z, s], pushed=Equal(Qualified(\"right\", \"s\"), String(\"none\")))))"},
  });
}

TEST(PlanOptimizerTest, JoinsAreFoundBelowOtherNodes) {
  Fixture f;
  const std::string pushed_b = kB + ", columns=[a_id, k], pushed=" + right_k(7) + ")";
  for (const std::string sql : {"SELECT COUNT(*) FROM a JOIN b ON a.id = b.a_id AND b.k = 7",
                                "SELECT s FROM a JOIN b ON a.id = b.a_id AND b.k = 7 WHERE z = 1",
                                "SELECT x FROM c WHERE x IN (SELECT z FROM a JOIN b ON a.id = b.a_id AND b.k = 7)",
                                "SELECT x FROM c INTERSECT SELECT z FROM a JOIN b ON a.id = b.a_id AND b.k = 7",
                                "SELECT x FROM c EXCEPT SELECT z FROM a JOIN b ON a.id = b.a_id AND b.k = 7",
                                "SELECT x FROM c UNION SELECT z FROM a JOIN b ON a.id = b.a_id AND b.k = 7"}) {
    EXPECT_NE(f.plan(sql).find(pushed_b), std::string::npos) << sql << "\n" << f.plan(sql);
  }
  // A join below a single comparison's join is still analysed.
  EXPECT_NE(f.plan("SELECT s FROM a JOIN b ON a.id = b.a_id AND b.k = 7 JOIN c ON c.x = b.k").find(pushed_b),
            std::string::npos);
}

TEST(PlanOptimizerTest, NullSuppliedScansTakeNoNullTest) {
  Fixture f;
  // b pads a's rows with nulls below the join with c: b.k IS NULL must not
  // thin out b there, while b.k = 7 (false on a null cell) may.
  const std::string is_null =
      f.plan("SELECT s FROM a LEFT JOIN b ON a.id = b.a_id JOIN c ON c.x = b.k AND b.k IS NULL");
  EXPECT_EQ(is_null.find("pushed="), std::string::npos) << is_null;
  const std::string equal = f.plan("SELECT s FROM a LEFT JOIN b ON a.id = b.a_id JOIN c ON c.x = b.k AND b.k = 7");
  EXPECT_NE(equal.find(kB + ", columns=[a_id, k], pushed=Equal(Qualified(\"b\", \"k\"), Int64(7)))"), std::string::npos)
      << equal;
  // The joined table itself may take a null test: ON conditions on it only
  // choose its matching rows.
  const std::string own = f.plan("SELECT s FROM a LEFT JOIN b ON a.id = b.a_id AND b.k IS NULL");
  EXPECT_NE(own.find("pushed=IsNull(Qualified(\"right\", \"k\"))"), std::string::npos) << own;
}

TEST(PlanOptimizerTest, WhereConjunctsReachScansWhoseRowsPassUnchanged) {
  Fixture f;
  const std::string z3 = "pushed=Equal(Name(\"z\"), Int64(3))";
  f.expect({
      {"SELECT s FROM a JOIN b ON a.id = b.a_id WHERE z = 3",
       "Projection([s], Filter(z = Int64(3), Join(Inner, Simple(id = a_id), " + kA + ", columns=[id, z, s], " + z3 +
           "), " + kB + ", columns=[a_id]))))"},
      // A name is the first output column of that name: a's id, not b's.
      {"SELECT s FROM a JOIN b ON a.id = b.a_id WHERE id = 3",
       "Projection([s], Filter(id = Int64(3), Join(Inner, Simple(id = a_id), " + kA +
           ", columns=[id, s], pushed=Equal(Name(\"id\"), Int64(3))), " + kB + ", columns=[id, a_id]))))"},
      // The right input of a LEFT join is padded with nulls: k stays above.
      {"SELECT s FROM a LEFT JOIN b ON a.id = b.a_id WHERE k = 3",
       "Projection([s], Filter(k = Int64(3), Join(LeftOuter, Simple(id = a_id), " + kA + ", columns=[id, s]), " + kB +
           ", columns=[a_id, k]))))"},
      {"SELECT s FROM a LEFT JOIN b ON a.id = b.a_id WHERE z = 3",
       "Projection([s], Filter(z = Int64(3), Join(LeftOuter, Simple(id = a_id), " + kA + ", columns=[id, z, s], " + z3 +
           "), " + kB + ", columns=[a_id]))))"},
      // A renamed duplicate (b's id) names no scan's column.
      {"SELECT s FROM a JOIN b ON a.id = b.a_id WHERE id_2 = 3",
       "Projection([s], Filter(id_2 = Int64(3), Join(Inner, Simple(id = a_id), " + kA + ", columns=[id, z, s]), " + kB +
           ", columns=[id, a_id, k]))))"},
      // b.id is b's id: b's scan tests it under its own name.
      {"SELECT s FROM a JOIN b ON a.id = b.a_id WHERE b.id = 3",
       "Projection([s], Filter(b.id = Int64(3), Join(Inner, Simple(id = a_id), " + kA + ", columns=[id, s]), " + kB +
           ", columns=[id, a_id], pushed=Equal(Name(\"id\"), Int64(3))))))"},
      {"SELECT s FROM a x JOIN b y ON x.id = y.a_id WHERE y.id > 3 AND x.id < 9",
       "Projection([s], Filter(And([Greater(Name(\"y.id\"), Int64(3)), Less(Name(\"id\"), Int64(9))]), "
       "Join(Inner, Simple(id = a_id), TableScan(default.a AS x, columns=[id, s], pushed=Less(Name(\"id\"), "
       "Int64(9))), TableScan(default.b AS y, columns=[id, a_id], pushed=Greater(Name(\"id\"), Int64(3))))))"},
      // Under a LEFT join b's rows may be padded: its test stays above.
      {"SELECT s FROM a LEFT JOIN b ON a.id = b.a_id WHERE b.id = 3",
       "Projection([s], Filter(b.id = Int64(3), Join(LeftOuter, Simple(id = a_id), " + kA + ", columns=[id, s]), " +
           kB + ", columns=[id, a_id]))))"},
  });
  // A LIKE is not pushed; a conjunct written twice is pushed once; the ON
  // choice stays beside the WHERE conjunct.
  const std::string both = f.plan(
      "SELECT s FROM a JOIN b ON a.id = b.a_id AND b.k = 7 WHERE (s LIKE 'x%' AND z = 3) AND z = 3 AND a_id > 2");
  EXPECT_NE(both.find(kA + ", columns=[id, z, s], " + z3 + ")"), std::string::npos) << both;
  EXPECT_NE(both.find(kB + ", columns=[a_id, k], pushed=And([" + right_k(7) + ", Greater(Name(\"a_id\"), Int64(2))]))"),
            std::string::npos)
      << both;
}

TEST(PlanOptimizerTest, WhereTreeKeepsItsJoinCopiesAlike) {
  Fixture f;
  // A WHERE with an Or is planned as a tree of filters, each over its own
  // copy of the join, run once when the copies are alike: the conjunct goes
  // into every copy, the Or into none, and the ON choice is the same in all.
  const std::string plan =
      f.plan("SELECT s FROM a JOIN b ON a.id = b.a_id AND b.k = 7 WHERE z = 3 AND (id = 2 OR a_id = 4)");
  const std::string copy = "Join(Inner, Advanced(id = a_id, filter=And([All, " + right_k(7) + "])), " + kA +
                           ", columns=[id, z, s], pushed=Equal(Name(\"z\"), Int64(3))), " + kB +
                           ", columns=[id, a_id, k], pushed=" + right_k(7) + "))";
  const size_t first = plan.find(copy);
  ASSERT_NE(first, std::string::npos) << plan;
  EXPECT_NE(plan.find(copy, first + 1), std::string::npos) << plan;
  EXPECT_EQ(plan.find("pushed=Or"), std::string::npos) << plan;
  // Under an Or at the top nothing is a conjunct of the whole condition.
  const std::string either = f.plan("SELECT s FROM a JOIN b ON a.id = b.a_id WHERE z = 3 OR (id = 2 OR a_id = 4)");
  EXPECT_EQ(either.find("pushed="), std::string::npos) << either;
}

TEST(PlanOptimizerTest, LongestWhereChainOverAJoin) {
  Fixture f;
  std::string sql = "SELECT s FROM a JOIN b ON a.id = b.a_id AND b.k = 7 WHERE z = 1";
  for (int n = 0; n < 998; ++n) sql += n % 2 ? " AND k = 2" : " OR z IN (SELECT x FROM c)";
  const std::string plan = f.plan(sql);
  EXPECT_NE(plan.find(kB + ", columns=[a_id, k], pushed=" + right_k(7) + ")"), std::string::npos);
}

TEST(PlanOptimizerTest, AFailedPushDownLeavesTheProjections) {
  Fixture f;
  // BETWEEN 5 AND 5 over 150 rows is an empty range to the model: the
  // analysis of the second join fails, so no join of the query is narrowed, and the scans
  // still read only their columns.
  const std::string plan = f.plan(
      "SELECT id FROM a JOIN b ON a.id = b.a_id AND b.k = 7 UNION SELECT v FROM f JOIN c ON f.v = c.x AND f.v BETWEEN "
      "5 AND 5");
  EXPECT_EQ(plan.find("pushed="), std::string::npos) << plan;
  EXPECT_NE(plan.find(kB + ", columns=[id, a_id, k])"), std::string::npos) << plan;
  EXPECT_NE(plan.find("TableScan(default.f, columns=[v])"), std::string::npos) << plan;
}

TEST(PlanOptimizerTest, SwitchedOffPlansAsBuilt) {
  Fixture f;
  set_plan_optimizer_for_tests(false);
  EXPECT_EQ(f.plan("SELECT s FROM a JOIN b ON a.id = b.a_id AND b.k = 7"),
            "Projection([s], Join(Inner, Advanced(id = a_id, filter=And([All, " + right_k(7) + "])), " + kA + "), " +
                kB + ")))");
  set_plan_optimizer_for_tests(true);
}

TEST(PlanOptimizerTest, HandBuiltScans) {
  Fixture f;
  // A former list keeps its order; new names follow in catalog order.
  PlanNode::TableScan scan{"default", "a", {"s", "id"}, std::nullopt, std::nullopt, nullptr};
  PlanNode filtered =
      PlanNode::Filter{FilterCondition::simple("z", I(1), FilterOperator::Equal), boxed(std::move(scan))};
  auto pushed = f.planner.push_down_projections(
      PlanNode::Projection{{"id", "nosuch"}, {std::nullopt, std::nullopt}, boxed(std::move(filtered))});
  ASSERT_TRUE(pushed.has_value());
  EXPECT_EQ(plan_dump(*pushed), "Projection([id, nosuch], Filter(z = Int64(1), " + kA + ", columns=[s, id, z])))");

  // A scan holding a condition holds only the chosen one afterwards.
  PlanNode::TableScan held{"default", "b", {}, std::nullopt, UnifiedSearchCondition::is_null(ColumnRef::name("k")),
                           nullptr};
  auto condition = JoinCondition::advanced(
      "id", "a_id", UnifiedSearchCondition::equal(ColumnRef::qualified("right", "k"), I(7)), FilterOperator::Equal);
  PlanNode join = PlanNode::Join{std::move(condition),
                                 boxed(PlanNode::TableScan{"default", "a", {}, std::nullopt, std::nullopt, nullptr}),
                                 boxed(std::move(held)), JoinType::Inner};
  auto replaced = f.planner.push_down_predicates_with_selectivity(std::move(join));
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(plan_dump(*replaced), "Join(Inner, Advanced(id = a_id, filter=" + right_k(7) + "), " + kA + "), " + kB +
                                      ", pushed=" + right_k(7) + "))");
  // A missing table fails the push-down, not the query.
  PlanNode missing = PlanNode::Join{
      JoinCondition::advanced("id", "a_id", UnifiedSearchCondition::all(), FilterOperator::Equal),
      boxed(PlanNode::TableScan{"default", "nosuch", {}, std::nullopt, std::nullopt, nullptr}),
      boxed(PlanNode::TableScan{"default", "b", {}, std::nullopt, std::nullopt, nullptr}), JoinType::Inner};
  EXPECT_FALSE(f.planner.push_down_predicates_with_selectivity(missing.clone()).has_value());
  auto planned = f.planner.optimize_plan(std::move(missing));
  ASSERT_TRUE(planned.has_value());
  EXPECT_EQ(plan_dump(*planned),
            "Join(Inner, Advanced(id = a_id, filter=All), TableScan(default.nosuch), " + kB + ", columns=[a_id]))");
}

}  // namespace
}  // namespace vv
