/*
 * Checks that the SQL planner turns parsed queries into the expected plan trees, or refuses them
 * with the expected error text. A Catalog fixture builds an in-memory database with two schemas
 * and four tables and switches the plan optimiser off for as long as it lives. It renders each
 * query to one string by parsing, planning and dumping it. expect_plans runs table-driven pairs of
 * SQL and expected dump against one fixture. Later tests call the planner's static helpers
 * directly: column resolution over hand-built table contexts, literal conversion, table-reference
 * splitting and filter conversion.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "manipulation/interface/database3.h"
#include "sql/parser/parser.h"
#include "sql/planner/planner.h"
#include "support/plan_dump.h"

namespace vv {
namespace {

// default.t(id, a, b INT64, name STRING), default.u(id, t_id INT64, status
// STRING, k INT64), default.s(x INT64), other.v(y INT64). Plans are dumped as
// the planner builds them, before the optimiser.
struct Catalog {
  // db must stay declared before planner: members are initialised in declaration order, and
  // planner is built from db, so reordering them would hand the planner db before it is
  // initialised.
  std::shared_ptr<Database3> db = Database3::new_database();
  QueryPlanner planner{db};

  // set_plan_optimizer_for_tests is called without any object, so the setting outlives this
  // fixture unless it is turned back on here when the fixture is destroyed.
  ~Catalog() { set_plan_optimizer_for_tests(true); }
  Catalog() {
    // Turned off before any table exists or any query is planned, so every plan() call through
    // this fixture already sees the setting.
    set_plan_optimizer_for_tests(false);
    // Both schemas must exist before create() adds tables to them. A failure here is only recorded
    // and construction goes on, so later cases would then show a database error in their dumps.
    EXPECT_TRUE(db->create_schema("default").has_value());
    EXPECT_TRUE(db->create_schema("other").has_value());
    // t and u both have an id column. The join and qualifier tests rely on this for their
    // ambiguity and qualified-name cases.
    create("default", "t", {{"id", "INT64"}, {"a", "INT64"}, {"b", "INT64"}, {"name", "STRING"}});
    create("default", "u", {{"id", "INT64"}, {"t_id", "INT64"}, {"status", "STRING"}, {"k", "INT64"}});
    create("default", "s", {{"x", "INT64"}});
    create("other", "v", {{"y", "INT64"}});
  }

  // Builds one ColumnDefinition per (name, type) pair, in the given order. That order is the one
  // wildcard expansion reports, e.g. [id, a, b, name] for t. Every column gets the same
  // std::nullopt and true as its third and fourth fields.
  void create(const std::string& schema, const std::string& table,
              const std::vector<std::pair<std::string, std::string>>& columns) {
    std::vector<ColumnDefinition> definitions;
    for (const auto& [name, type] : columns) definitions.push_back({name, type, std::nullopt, true});
    // The definitions are moved into create_table because the vector is not used afterwards.
    EXPECT_TRUE(db->create_table(schema, table, std::move(definitions)).has_value());
  }

  // The plan's dump, or "ERROR " and the error's text.
  std::string plan(std::string_view text) const {
    // A fresh parser is made per call, and plan() is const, so nothing carries over from one case
    // to the next. Parse and plan failures both get the "ERROR " prefix, so a case's expected text
    // does not show which stage refused the query.
    auto statement = SqlParser().parse_sql(text);
    if (!statement) return "ERROR " + statement.error().text();
    // as<sql::Query>() yields null for a statement that is not a query. That returns a marker
    // string that no case expects, so such input always fails its comparison.
    const auto* query = statement->as<sql::Query>();
    if (!query) return "NOT A QUERY";
    // plan_query returns either a plan or an error object. Only the error's text reaches the
    // result string.
    auto plan = planner.plan_query(*query);
    if (!plan) return "ERROR " + plan.error().text();
    // The dump is compared as a whole string, so node order, brackets and spacing in every
    // expected text must match exactly.
    return plan_dump(*plan);
  }
};

using Cases = std::vector<std::pair<std::string, std::string>>;

// One const fixture serves every pair in the list, so all cases of a test see the same four
// tables. EXPECT_EQ lets every case run after a failure, and streaming the SQL into the message
// names the failing query.
void expect_plans(const Cases& cases) {
  const Catalog catalog;
  for (const auto& [sql, expected] : cases) EXPECT_EQ(catalog.plan(sql), expected) << sql;
}

// kScanT is a scan with no column list, which appears when a node above it, such as a Projection,
// names the columns. kAllT lists all four of t's columns in creation order, which is how a bare
// wildcard over t is dumped.
const std::string kScanT = "TableScan(default.t)";
const std::string kAllT = "TableScan(default.t, columns=[id, a, b, name])";

// A bare wildcard needs no Projection: the scan itself carries the column list. A wildcard mixed
// with other items expands in place inside a Projection, with repeats kept. Table and alias
// qualifiers vanish from projected names over one table, and each unsupported FROM or SELECT shape
// gets its own message.
TEST(SqlPlannerTest, SelectListsAndWildcards) {
  // Unknown tables and schemas come back as database errors that name the default schema, e.g.
  // "default.nosuch" for an unqualified name.
  expect_plans({
      {"SELECT * FROM t", kAllT},
      {"SELECT * FROM other.v", "TableScan(other.v, columns=[y])"},
      {"SELECT a AS x, t.b FROM t", "Projection([a AS x, b], " + kScanT + ")"},
      {"SELECT a, a FROM t", "Projection([a, a], " + kScanT + ")"},
      {"SELECT a FROM t AS q", "Projection([a], TableScan(default.t AS q))"},
      // The wildcard beside other items: every column, at its place.
      {"SELECT *, a FROM t", "Projection([id, a, b, name, a], " + kAllT + ")"},
      {"SELECT a, * FROM t", "Projection([a, id, a, b, name], " + kAllT + ")"},
      // Locking clauses are accepted and ignored.
      {"SELECT a FROM t FOR UPDATE", "Projection([a], " + kScanT + ")"},
      {"SELECT 1", "ERROR Parse error: No FROM clause"},
      {"SELECT * FROM t, u", "ERROR Unsupported operation: Multiple tables in FROM not yet supported"},
      {"SELECT * FROM (SELECT a FROM t) q", "ERROR Unsupported operation: Complex FROM clauses not supported"},
      {"SELECT * FROM f(1)", "ERROR Unsupported operation: Complex FROM clauses not supported"},
      {"SELECT * FROM (t JOIN u ON t.id = u.t_id)", "ERROR Unsupported operation: Complex FROM clauses not supported"},
      {"SELECT 1 FROM t", "ERROR Unsupported operation: Complex SELECT expressions not supported"},
      {"SELECT a + 1 AS x FROM t", "ERROR Unsupported operation: Complex aliased expressions not supported"},
      {"SELECT t.* FROM t", "ERROR Unsupported operation: Complex projections not supported"},
      {"SELECT *, t.* FROM t", "ERROR Unsupported operation: Complex projections not supported"},
      {"SELECT a FROM t HAVING a > 1",
       "ERROR Unsupported operation: HAVING clause requires GROUP BY or aggregate functions"},
      {"SELECT * FROM t HAVING a > 1",
       "ERROR Unsupported operation: HAVING clause requires GROUP BY or aggregate functions"},
      {"SELECT * FROM nosuch", "ERROR Database error: Table 'default.nosuch' not found"},
      {"SELECT * FROM nope.t", "ERROR Database error: Schema 'nope' not found"},
  });
}

// When a WHERE is split into several branches (Or, And, InSubquery), each branch holds its own
// copy of t's scan, and every copy must carry the full column list. Otherwise only part of the
// plan would know which columns the wildcard needs.
TEST(SqlPlannerTest, WildcardReachesEveryScanWhoseColumnsPassUp) {
  // The sub-query's own SELECT x still becomes a Projection over a plain scan. Only a wildcard
  // inside the sub-query, as in the third case, puts the column list on s's scan.
  const std::string scan_s = "Projection([x], TableScan(default.s))";
  expect_plans({
      {"SELECT * FROM t WHERE a = 1 OR b IN (SELECT x FROM s)",
       "Or(Filter(a = Int64(1), " + kAllT + "), InSubquery(b, " + kAllT + ", " + scan_s + "))"},
      {"SELECT * FROM t WHERE a = 1 AND b = 2 AND id = 3",
       "And(Filter(And([Equal(Name(\"a\"), Int64(1)), Equal(Name(\"b\"), Int64(2))]), " + kAllT +
           "), Filter(id = Int64(3), " + kAllT + "))"},
      {"SELECT *, a FROM t WHERE b IN (SELECT * FROM s)",
       "Projection([id, a, b, name, a], InSubquery(b, " + kAllT + ", TableScan(default.s, columns=[x])))"},
      // A join's output names repeat a name with a count, as the join names them.
      {"SELECT *, k FROM t JOIN u ON t.id = u.t_id",
       "Projection([id, a, b, name, id_2, t_id, status, k, k], Join(Inner, Simple(id = t_id), " + kAllT +
           ", TableScan(default.u, columns=[id, t_id, status, k])))"},
  });
}

// A single comparison dumps in infix form, e.g. "a = Int64(1)". Several terms in one Filter dump
// as nested calls such as Equal(Name("a"), Int64(1)). Three ANDed comparisons split into two
// Filters: the first two stay together in an And list and the third stands alone, joined by an And
// node. TRUE becomes UInt64(1), and a LIKE combined with another term keeps its pattern as a bare
// string.
TEST(SqlPlannerTest, WhereShapes) {
  // Every expected text here starts with this prefix, so each one ends with an extra closing
  // bracket for the Projection.
  const std::string p = "Projection([id], ";
  expect_plans({
      {"SELECT id FROM t WHERE a = 1", p + "Filter(a = Int64(1), " + kScanT + "))"},
      {"SELECT id FROM t WHERE (a = 1)", p + "Filter(a = Int64(1), " + kScanT + "))"},
      {"SELECT id FROM t WHERE t.a <> 1", p + "Filter(a <> Int64(1), " + kScanT + "))"},
      {"SELECT id FROM t WHERE a >= 2.5", p + "Filter(a >= Float64(2.5), " + kScanT + "))"},
      {"SELECT id FROM t WHERE name = 'x'", p + "Filter(name = String(\"x\"), " + kScanT + "))"},
      {"SELECT id FROM t WHERE a = TRUE", p + "Filter(a = UInt64(1), " + kScanT + "))"},
      {"SELECT id FROM t WHERE a = NULL", p + "Filter(a = Null, " + kScanT + "))"},
      {"SELECT id FROM t WHERE a BETWEEN 1 AND 10",
       p + "Filter(Range(Name(\"a\"), Int64(1), Int64(10)), " + kScanT + "))"},
      {"SELECT id FROM t WHERE a = 1 OR b < 3",
       p + "Filter(Or([Equal(Name(\"a\"), Int64(1)), Less(Name(\"b\"), Int64(3))]), " + kScanT + "))"},
      {"SELECT id FROM t WHERE a = 1 AND b < 3 AND id > 0",
       p + "And(Filter(And([Equal(Name(\"a\"), Int64(1)), Less(Name(\"b\"), Int64(3))]), " + kScanT +
           "), Filter(id > Int64(0), " + kScanT + ")))"},
      {"SELECT id FROM t WHERE a = 1 OR b IN (SELECT x FROM s)", p + "Or(Filter(a = Int64(1), " + kScanT +
                                                                     "), InSubquery(b, " + kScanT +
                                                                     ", Projection([x], TableScan(default.s)))))"},
      {"SELECT id FROM t WHERE name LIKE 'ab%'", p + "Filter(name LIKE String(\"ab%\"), " + kScanT + "))"},
      {"SELECT id FROM t WHERE name LIKE 'ab%' AND a = 1",
       p + "Filter(And([Like(Name(\"name\"), \"ab%\"), Equal(Name(\"a\"), Int64(1))]), " + kScanT + "))"},
  });
}

// A column must be on the left and a plain literal on the right. So "1 = a", "a = b" and "a = -5"
// are all refused as complex expressions, even though a literal stands on one side. The last case
// shows a hex literal failing at value conversion rather than at the shape check.
TEST(SqlPlannerTest, WhereRefusals) {
  const std::string u = "ERROR Unsupported operation: ";
  expect_plans({
      {"SELECT id FROM t WHERE a IS NULL", u + "Complex WHERE expressions not supported"},
      {"SELECT id FROM t WHERE a IN (1, 2)", u + "Complex WHERE expressions not supported"},
      {"SELECT id FROM t WHERE NOT a = 1", u + "Complex WHERE expressions not supported"},
      {"SELECT id FROM t WHERE name ILIKE 'a%'", u + "Complex WHERE expressions not supported"},
      {"SELECT id FROM t WHERE 1 = a", u + "Complex expressions not supported"},
      {"SELECT id FROM t WHERE a = b", u + "Complex expressions not supported"},
      {"SELECT id FROM t WHERE a + 1 = 2", u + "Complex expressions not supported"},
      {"SELECT id FROM t WHERE a = -5", u + "Complex expressions not supported"},
      {"SELECT id FROM t WHERE a || 'x'", u + "Operator not supported"},
      {"SELECT id FROM t WHERE a NOT BETWEEN 1 AND 10", u + "NOT BETWEEN not supported"},
      {"SELECT id FROM t WHERE a BETWEEN -1 AND 10", u + "Complex BETWEEN bounds not supported"},
      {"SELECT id FROM t WHERE name LIKE 5", u + "LIKE pattern must be a string"},
      {"SELECT id FROM t WHERE name NOT LIKE 'a%'", u + "NOT LIKE not yet supported"},
      {"SELECT id FROM t WHERE name LIKE 'a!%' ESCAPE '!'", u + "LIKE ESCAPE not supported"},
      {"SELECT id FROM t WHERE name LIKE 'a!%' ESCAPE '!' AND a = 1", u + "LIKE ESCAPE not supported"},
      {"SELECT id FROM t WHERE a NOT IN (SELECT x FROM s)", u + "NOT IN subquery not supported yet"},
      {"SELECT id FROM t WHERE (a + 1) IN (SELECT x FROM s)", u + "Complex IN expressions not supported"},
      {"SELECT id FROM t WHERE a IN (SELECT x FROM nosuch)", "ERROR Database error: Table 'default.nosuch' not found"},
      {"SELECT id FROM t WHERE a + 1 BETWEEN 1 AND 2", u + "Complex BETWEEN expressions not supported"},
      {"SELECT id FROM t WHERE 'a' LIKE 'b'", u + "Complex LIKE expressions not supported"},
      {"SELECT id FROM t WHERE a = X'ff'", u + "Value type not supported"},
  });
}

// Nodes stack as Limit over OrderBy over Projection. LIMIT ALL adds no Limit node at all. OFFSET
// 007 is read as 7, and the largest unsigned 64-bit value is kept exactly. A parenthesised member
// keeps its own Limit beneath the outer OrderBy, and an ORDER BY position dumps as $1.
TEST(SqlPlannerTest, OrderByLimitAndSetOperations) {
  // pa and px are the two set-operation members. Their dumps show that each member is planned as
  // an ordinary SELECT.
  const std::string pa = "Projection([a], " + kScanT + ")";
  const std::string px = "Projection([x], TableScan(default.s))";
  expect_plans({
      {"SELECT a FROM t LIMIT 10", "Limit(limit=10, " + pa + ")"},
      {"SELECT a FROM t ORDER BY t.a DESC LIMIT 10", "Limit(limit=10, OrderBy([a DESC], " + pa + "))"},
      {"SELECT a FROM t ORDER BY a NULLS FIRST, 1", "OrderBy([a NULLS FIRST, $1], " + pa + ")"},
      {"SELECT a FROM t LIMIT 0 OFFSET 007", "Limit(limit=0, offset=7, " + pa + ")"},
      {"SELECT a FROM t LIMIT 18446744073709551615", "Limit(limit=18446744073709551615, " + pa + ")"},
      {"SELECT a FROM t OFFSET 3", "Limit(offset=3, " + pa + ")"},
      {"SELECT a FROM t LIMIT ALL", pa},
      {"(SELECT a FROM t LIMIT 2) ORDER BY a", "OrderBy([a], Limit(limit=2, " + pa + "))"},
      {"SELECT a FROM t ORDER BY a + 1", "ERROR Unsupported operation: Complex ORDER BY expressions not supported"},
      {"SELECT a FROM t UNION SELECT x FROM s", "Union(" + pa + ", " + px + ")"},
      {"SELECT a FROM t UNION ALL SELECT x FROM s", "Union(all, " + pa + ", " + px + ")"},
      {"SELECT a FROM t INTERSECT SELECT x FROM s", "Intersect(" + pa + ", " + px + ")"},
      // Outermost EXCEPT ALL is planned; the executor refuses it.
      {"SELECT a FROM t EXCEPT ALL SELECT x FROM s", "Except(all, " + pa + ", " + px + ")"},
      {"SELECT a FROM t EXCEPT ALL SELECT x FROM s UNION SELECT a FROM t",
       "ERROR Unsupported operation: EXCEPT ALL is not supported"},
      {"SELECT a FROM t INTERSECT ALL SELECT x FROM s UNION SELECT a FROM t",
       "ERROR Unsupported operation: INTERSECT ALL is not supported"},
      {"SELECT a FROM t UNION SELECT x FROM s ORDER BY a", "OrderBy([a], Union(" + pa + ", " + px + "))"},
      {"VALUES (1)", "ERROR Unsupported operation: VALUES clause not supported in SELECT"},
      {"SELECT a FROM t UNION VALUES (1)", "ERROR Unsupported operation: VALUES not supported"},
      {"TABLE t", "ERROR Unsupported operation: Query type not supported"},
      {"SELECT a FROM t UNION TABLE t", "ERROR Unsupported operation: Set expression type not supported"},
  });
}

// A LIMIT or OFFSET that is no integer literal of 0 to 2^64 - 1 is refused,
// never planned as no bound; in a sub-query and a set operation's member
// too.
TEST(SqlPlannerTest, LimitAndOffsetTakeOnlyNonNegativeIntegerLiterals) {
  // Each refusal names the clause, so the expected text shows which of LIMIT and OFFSET was
  // checked first.
  const std::string limit = "ERROR Unsupported operation: LIMIT must be a non-negative integer";
  const std::string offset = "ERROR Unsupported operation: OFFSET must be a non-negative integer";
  // The cases are generated because each bad value is tried twice: once as LIMIT, and once as
  // OFFSET after a valid LIMIT 2, so that the OFFSET check is actually reached.
  std::vector<std::pair<std::string, std::string>> cases;
  // The values cover fractions, negatives, one past 2^64 - 1, quoted text, NULL, an exponent form,
  // a trailing point, an explicit plus sign, a column, an expression and a parenthesised number.
  // As a WHERE literal, 1e2 would become a Float64, yet here it is refused.
  for (const char* value : {"2.5", "-1", "18446744073709551616", "99999999999999999999", "'5'", "NULL", "1e2", "5.",
                            "+5", "a", "1 + 1", "(5)"}) {
    cases.emplace_back(std::string("SELECT a FROM t ORDER BY a LIMIT ") + value, limit);
    cases.emplace_back(std::string("SELECT a FROM t ORDER BY a LIMIT 2 OFFSET ") + value, offset);
  }
  // With both bounds negative the LIMIT message is expected, so LIMIT is checked before OFFSET.
  cases.emplace_back("SELECT a FROM t ORDER BY a LIMIT -1 OFFSET -1", limit);
  // The same rule holds in a sub-query under WHERE IN: its bad LIMIT fails the whole query.
  cases.emplace_back("SELECT a FROM t WHERE a IN (SELECT x FROM s LIMIT 2.5)", limit);
  // A parenthesised set-operation member with a negative OFFSET is refused as well, rather than
  // having its bound dropped.
  cases.emplace_back("SELECT a FROM t UNION (SELECT x FROM s OFFSET -1)", offset);
  expect_plans(cases);
}

// Function names are matched case-insensitively and dumped upper-case, and count() is read as
// COUNT(*). An alias replaces the output name, e.g. "total: Sum(a)". A selected column that is
// neither grouped nor aggregated, like a in "SELECT b, a", is dropped without error. Repeated
// GROUP BY columns keep first-seen order: "t.b, a, b" gives [b, a]. HAVING needs an aggregate on
// the left and a literal on the right.
TEST(SqlPlannerTest, AggregatesAndHaving) {
  // In the expected GROUP BY errors, an unknown column is reported even after a repeated column,
  // so deduplication does not skip the lookup.
  const std::string u = "ERROR Unsupported operation: ";
  expect_plans({
      {"SELECT COUNT(*), SUM(a) AS total FROM t GROUP BY b",
       "Aggregate(group_by=[b], [COUNT(*): Count(*), total: Sum(a)], " + kScanT + ")"},
      {"SELECT b, min(a), Max(a), avg(a), count(a), count() FROM t GROUP BY b",
       "Aggregate(group_by=[b], [MIN(a): Min(a), MAX(a): Max(a), AVG(a): Avg(a), COUNT(a): Count(a), "
       "COUNT(*): Count(*)], " +
           kScanT + ")"},
      {"SELECT b FROM t GROUP BY b", "Aggregate(group_by=[b], [], " + kScanT + ")"},
      {"SELECT b, a FROM t GROUP BY b", "Aggregate(group_by=[b], [], " + kScanT + ")"},
      {"SELECT b FROM t GROUP BY t.b", "Aggregate(group_by=[b], [], " + kScanT + ")"},
      // A column named again groups once.
      {"SELECT b, COUNT(*) FROM t GROUP BY b, b", "Aggregate(group_by=[b], [COUNT(*): Count(*)], " + kScanT + ")"},
      {"SELECT b FROM t GROUP BY t.b, a, b", "Aggregate(group_by=[b, a], [], " + kScanT + ")"},
      {"SELECT b FROM t GROUP BY b, t.nosuch, b", "ERROR Column 't.nosuch' not found"},
      {"SELECT COUNT(*) FROM t WHERE a > 1", "Aggregate([COUNT(*): Count(*)], Filter(a > Int64(1), " + kScanT + "))"},
      {"SELECT COUNT(*) FROM t HAVING COUNT(*) > 5",
       "Having(COUNT(*) > Int64(5), Aggregate([COUNT(*): Count(*)], " + kScanT + "))"},
      {"SELECT count(a) AS n FROM t GROUP BY b HAVING count(a) <> 2",
       "Having(COUNT(a) <> Int64(2), Aggregate(group_by=[b], [n: Count(a)], " + kScanT + "))"},
      {"SELECT COUNT(*) FROM t HAVING 5 < COUNT(*)", u + "Complex HAVING expressions not supported"},
      {"SELECT COUNT(*) FROM t HAVING COUNT(*) > a", u + "Complex HAVING expressions not supported"},
      {"SELECT COUNT(*) FROM t HAVING COUNT(t.a) > 1", u + "Complex aggregate in HAVING not supported"},
      {"SELECT COUNT(*) FROM t HAVING COUNT(*) % 2", u + "Operator not supported in HAVING"},
      {"SELECT sum(a, b) FROM t", u + "Multiple aggregate arguments not supported"},
      {"SELECT sum() FROM t", u + "Multiple aggregate arguments not supported"},
      {"SELECT MAX(t.a) FROM t", u + "Complex aggregate arguments not supported"},
      {"SELECT *, COUNT(*) FROM t", u + "Cannot use * with aggregate functions"},
      {"SELECT b FROM t GROUP BY nosuch", "ERROR Column 'nosuch' not found"},
      {"SELECT b FROM t GROUP BY t.nosuch", "ERROR Column 't.nosuch' not found"},
      {"SELECT b FROM t GROUP BY q.b", "ERROR Parse error: Table or alias not found: q"},
  });
}

// Every clause the planner cannot carry out must produce an error rather than be planned without
// it. The last two cases show this holds inside a sub-query and a set-operation member too.
TEST(SqlPlannerTest, ClausesNotCarriedOutAreRefused) {
  const std::string u = "ERROR Unsupported operation: ";
  expect_plans({
      {"SELECT DISTINCT a FROM t", u + "DISTINCT not supported"},
      {"SELECT DISTINCT ON (a) a FROM t", u + "DISTINCT ON not supported"},
      {"SELECT TOP 5 a FROM t", u + "TOP not supported"},
      {"SELECT a INTO q FROM t", u + "INTO not supported"},
      {"SELECT a FROM t CLUSTER BY a", u + "CLUSTER BY not supported"},
      {"SELECT a FROM t DISTRIBUTE BY a", u + "DISTRIBUTE BY not supported"},
      {"SELECT a FROM t SORT BY a", u + "SORT BY not supported"},
      {"SELECT a FROM t WINDOW w AS (ORDER BY a)", u + "WINDOW not supported"},
      {"SELECT a FROM t QUALIFY a > 1", u + "QUALIFY not supported"},
      {"WITH q AS (SELECT a FROM t) SELECT a FROM q", u + "WITH not supported"},
      {"SELECT a FROM t FETCH FIRST 5 ROWS ONLY", u + "FETCH not supported"},
      {"SELECT a FROM t LIMIT 5 BY a", u + "LIMIT BY not supported"},
      {"SELECT COUNT(DISTINCT a) FROM t", u + "COUNT(DISTINCT) not supported"},
      {"SELECT SUM(DISTINCT a) FROM t", u + "SUM(DISTINCT) not supported"},
      {"SELECT SUM(a) FILTER (WHERE a > 1) FROM t", u + "FILTER not supported"},
      {"SELECT SUM(a) OVER () FROM t", u + "OVER not supported"},
      {"SELECT COUNT(*) FROM t HAVING COUNT(DISTINCT a) > 1", u + "COUNT(DISTINCT) not supported"},
      {"SELECT b FROM t GROUP BY ALL", u + "GROUP BY ALL not supported"},
      {"SELECT b FROM t GROUP BY 1", u + "GROUP BY position not supported"},
      {"SELECT b FROM t GROUP BY a + 1", u + "GROUP BY expression not supported"},
      // Inside a sub-query and a set operation alike.
      {"SELECT a FROM t WHERE a IN (SELECT DISTINCT x FROM s)", u + "DISTINCT not supported"},
      {"SELECT a FROM t UNION SELECT DISTINCT x FROM s", u + "DISTINCT not supported"},
  });
}

// The key equality is stored as (left input's column, joined table's column), whichever side it is
// written on. With extra ON conjuncts the condition becomes Advanced: conjuncts are folded left in
// written order, with the key's slot shown as All. So "u.k > 1 AND u.t_id = t.id AND t.b <= 2.5"
// gives And([And([Greater(...), All]), LessEqual(...)]). Over two tables the qualifiers become
// "left" and "right"; in the three-table case t.b keeps "t".
TEST(SqlPlannerTest, Joins) {
  // u's scan carries no column list because the Projection above the join names the output.
  const std::string u_scan = "TableScan(default.u)";
  // Most cases share this prefix and close with two brackets, one for the Join and one for the
  // Projection.
  const std::string j = "Projection([a], Join(";
  expect_plans({
      {"SELECT a FROM t JOIN u ON t.id = u.t_id", j + "Inner, Simple(id = t_id), " + kScanT + ", " + u_scan + "))"},
      // The key pair is (left input's column, joined table's column) however written.
      {"SELECT a FROM t JOIN u ON u.t_id = t.id", j + "Inner, Simple(id = t_id), " + kScanT + ", " + u_scan + "))"},
      {"SELECT a FROM t INNER JOIN u ON t_id = t.id", j + "Inner, Simple(id = t_id), " + kScanT + ", " + u_scan + "))"},
      {"SELECT a FROM t LEFT JOIN u USING (id)", j + "LeftOuter, Simple(id = id), " + kScanT + ", " + u_scan + "))"},
      {"SELECT a FROM t RIGHT JOIN u ON t.id = u.t_id",
       j + "RightOuter, Simple(id = t_id), " + kScanT + ", " + u_scan + "))"},
      {"SELECT a FROM t FULL JOIN u ON t.id = u.t_id",
       j + "FullOuter, Simple(id = t_id), " + kScanT + ", " + u_scan + "))"},
      {"SELECT a FROM t JOIN u ON t.id = u.t_id AND u.status = 'open'",
       j +
           "Inner, Advanced(id = t_id, filter=And([All, Equal(Qualified(\"right\", \"status\"), "
           "String(\"open\"))])), " +
           kScanT + ", " + u_scan + "))"},
      {"SELECT a FROM t JOIN u ON u.k > 1 AND u.t_id = t.id AND t.b <= 2.5",
       j +
           "Inner, Advanced(id = t_id, filter=And([And([Greater(Qualified(\"right\", \"k\"), Int64(1)), All]), "
           "LessEqual(Qualified(\"left\", \"b\"), Float64(2.5))])), " +
           kScanT + ", " + u_scan + "))"},
      {"SELECT a FROM t JOIN u ON t.id = u.t_id AND k IN (1, 2, NULL)",
       j +
           "Inner, Advanced(id = t_id, filter=And([All, In(Qualified(\"right\", \"k\"), [Int64(1), Int64(2), "
           "Null])])), " +
           kScanT + ", " + u_scan + "))"},
      {"SELECT a FROM t JOIN u ON t.id = u.t_id AND (u.status NOT LIKE 'x%' OR u.k NOT BETWEEN 1 AND 5)",
       j +
           "Inner, Advanced(id = t_id, filter=And([All, Or([Not(Like(Qualified(\"right\", \"status\"), \"x%\")), "
           "Not(Range(Qualified(\"right\", \"k\"), Int64(1), Int64(5)))])])), " +
           kScanT + ", " + u_scan + "))"},
      {"SELECT a FROM t JOIN u ON t.id = u.t_id AND u.k IS NULL AND t.name IS NOT NULL",
       j +
           "Inner, Advanced(id = t_id, filter=And([And([All, IsNull(Qualified(\"right\", \"k\"))]), "
           "IsNotNull(Qualified(\"left\", \"name\"))])), " +
           kScanT + ", " + u_scan + "))"},
      // Three tables: the second join's left input is the first join.
      {"SELECT a FROM t JOIN u ON t.id = u.t_id JOIN s ON s.x = u.k AND s.x > 1 AND t.b = 2",
       "Projection([a], Join(Inner, Advanced(k = x, filter=And([And([All, Greater(Qualified(\"right\", \"x\"), "
       "Int64(1))]), Equal(Qualified(\"t\", \"b\"), Int64(2))])), Join(Inner, Simple(id = t_id), " +
           kScanT + ", " + u_scan + "), TableScan(default.s)))"},
      // A self-join resolves each occurrence of the table on its own.
      {"SELECT q.a FROM t q JOIN t r ON q.id = r.a",
       "Projection([a], Join(Inner, Simple(id = a), TableScan(default.t AS q), TableScan(default.t AS r)))"},
      {"SELECT q.a FROM t q JOIN t r ON r.a = q.id AND r.b = 2 AND q.b = 3",
       "Projection([a], Join(Inner, Advanced(id = a, filter=And([And([All, Equal(Qualified(\"right\", \"b\"), "
       "Int64(2))]), Equal(Qualified(\"left\", \"b\"), Int64(3))])), TableScan(default.t AS q), "
       "TableScan(default.t AS r)))"},
      {"SELECT * FROM t JOIN u ON t.id = u.t_id",
       "Join(Inner, Simple(id = t_id), " + kAllT + ", TableScan(default.u, columns=[id, t_id, status, k]))"},
  });
}

// Each case shows where a qualifier survives. u.id keeps "u." because bare id would denote t's
// column, while t.id, u.k and t.b become bare. The second join's key shows this after nesting:
// u.id = x keeps its qualifier, s.x = t.id does not.
TEST(SqlPlannerTest, QualifiedNamesOverJoinsNameTheirTable) {
  // t and u both have id. Over a join a qualified column keeps its qualifier
  // exactly where its bare name would denote another table's column (the
  // leftmost table that has it); elsewhere, and over one table, it is bare.
  const std::string tu = "Join(Inner, Simple(id = t_id), " + kScanT + ", TableScan(default.u))";
  // With aliases p and q, a surviving qualifier is the alias, as in "q.id", not the table name.
  const std::string tuq = "Join(Inner, Simple(id = t_id), TableScan(default.t AS p), TableScan(default.u AS q))";
  // The same rule applies in WHERE filters, BETWEEN, IN sub-queries, GROUP BY and ORDER BY. Only
  // the dumped names differ between these cases.
  expect_plans({
      {"SELECT t.id, u.id, u.k FROM t JOIN u ON t.id = u.t_id", "Projection([id, u.id, k], " + tu + ")"},
      {"SELECT a FROM t JOIN u ON t.id = u.t_id WHERE u.id = 3",
       "Projection([a], Filter(u.id = Int64(3), " + tu + "))"},
      {"SELECT a FROM t JOIN u ON t.id = u.t_id WHERE t.id = 3 AND u.k > 1",
       "Projection([a], Filter(And([Equal(Name(\"id\"), Int64(3)), Greater(Name(\"k\"), Int64(1))]), " + tu + "))"},
      {"SELECT a FROM t JOIN u ON t.id = u.t_id WHERE u.id BETWEEN 1 AND 2",
       "Projection([a], Filter(Range(Name(\"u.id\"), Int64(1), Int64(2)), " + tu + "))"},
      {"SELECT a FROM t JOIN u ON t.id = u.t_id WHERE u.id IN (SELECT x FROM s)",
       "Projection([a], InSubquery(u.id, " + tu + ", Projection([x], TableScan(default.s))))"},
      {"SELECT a FROM t p JOIN u q ON p.id = q.t_id WHERE q.id = 3",
       "Projection([a], Filter(q.id = Int64(3), " + tuq + "))"},
      {"SELECT COUNT(*) FROM t JOIN u ON t.id = u.t_id GROUP BY u.id, t.id, u.k",
       "Aggregate(group_by=[u.id, id, k], [COUNT(*): Count(*)], " + tu + ")"},
      {"SELECT a FROM t JOIN u ON t.id = u.t_id ORDER BY u.id DESC, t.id",
       "OrderBy([u.id DESC, id], Projection([a], " + tu + "))"},
      {"SELECT a FROM t WHERE t.id = 3 ORDER BY t.id",
       "OrderBy([id], Projection([a], Filter(id = Int64(3), " + kScanT + ")))"},
      // The second join's left input holds t and u: its key names u's id.
      {"SELECT a FROM t JOIN u ON t.id = u.t_id JOIN s ON u.id = s.x",
       "Projection([a], Join(Inner, Simple(u.id = x), " + tu + ", TableScan(default.s)))"},
      {"SELECT a FROM t JOIN u ON t.id = u.t_id JOIN s ON s.x = t.id",
       "Projection([a], Join(Inner, Simple(id = x), " + tu + ", TableScan(default.s)))"},
  });
}

// The cases pin down which check fires first. Table lookups come first, even for a table joined
// after an invalid ON. Then the join type and constraint form are checked, then the key
// comparison, then the remaining conjuncts. A conjunct naming a table joined later gets its own
// message, and an ON without any column-to-column key is "Not a join condition".
TEST(SqlPlannerTest, JoinRefusalsInTheirOrder) {
  const std::string u = "ERROR Unsupported operation: ";
  const std::string p = "ERROR Parse error: ";
  expect_plans({
      // Every table is looked up before any join is examined.
      {"SELECT a FROM nosuch CROSS JOIN t", "ERROR Database error: Table 'default.nosuch' not found"},
      {"SELECT a FROM t CROSS JOIN nosuch", "ERROR Database error: Table 'default.nosuch' not found"},
      {"SELECT a FROM t JOIN u ON t.id < u.t_id JOIN nosuch ON t.id = nosuch.id",
       "ERROR Database error: Table 'default.nosuch' not found"},
      {"SELECT a FROM t CROSS JOIN u", u + "JOIN type not supported"},
      {"SELECT a FROM t NATURAL JOIN u", u + "Complex JOIN constraints not supported"},
      {"SELECT a FROM t JOIN u", u + "Complex JOIN constraints not supported"},
      {"SELECT a FROM t JOIN (SELECT x FROM s) q ON t.id = q.x", u + "Complex JOIN relations not supported"},
      {"SELECT a FROM t JOIN u USING (id, k)", u + "USING with more than one column not supported"},
      {"SELECT a FROM t JOIN u USING ()", p + "USING clause requires at least one column"},
      {"SELECT a FROM t JOIN u ON (t.id = u.t_id)", p + "Complex JOIN conditions not supported"},
      {"SELECT a FROM t JOIN u ON t.id = 5", p + "Invalid column reference in JOIN"},
      {"SELECT a FROM t JOIN u ON t.id = u.t_id OR t.a = u.k", p + "Invalid column reference in JOIN"},
      {"SELECT a FROM t JOIN u ON s.t.id = u.t_id", p + "Invalid compound identifier in JOIN"},
      {"SELECT a FROM t JOIN u ON t.id + u.t_id", u + "JOIN operator not supported"},
      {"SELECT a FROM t JOIN u ON t.id < u.t_id", u + "JOIN operator not supported"},
      {"SELECT a FROM t JOIN u ON t.id <> u.t_id AND u.k > 1", u + "JOIN operator not supported"},
      {"SELECT a FROM t JOIN u ON t.id >= u.t_id AND u.k > 1", u + "JOIN operator not supported"},
      {"SELECT a FROM t JOIN u ON t.id = t.a", p + "JOIN condition must reference columns from different tables"},
      {"SELECT a FROM t q JOIN t r ON q.id = q.a", p + "JOIN condition must reference columns from different tables"},
      {"SELECT a FROM t JOIN u ON t.id = u.nosuch", "ERROR Column 'u.nosuch' not found"},
      {"SELECT a FROM t JOIN u ON t.id = id", p + "Ambiguous column 'id' found in tables: t, u"},
      {"SELECT a FROM t JOIN u ON t.id = q.id", p + "Table or alias not found: q"},
      {"SELECT a FROM t JOIN u ON t.id = u.t_id JOIN s ON t.a = u.k",
       u + "JOIN condition must reference the joined table"},
      // Every other conjunct is kept for the join to enforce, or refused.
      {"SELECT a FROM t JOIN u ON t.id = u.t_id AND t.a = u.k",
       u + "JOIN conditions with more than one column comparison not supported"},
      {"SELECT a FROM t JOIN u ON t.id = u.t_id AND u.k = -1", u + "Complex JOIN filter expressions not supported"},
      {"SELECT a FROM t JOIN u ON t.id = u.t_id AND 1 = u.k", u + "Complex JOIN filter expressions not supported"},
      {"SELECT a FROM t JOIN u ON t.id = u.t_id AND NOT u.k = 1", u + "Complex JOIN filter expressions not supported"},
      {"SELECT a FROM t JOIN u ON t.id = u.t_id AND u.status ILIKE 'a'",
       u + "Complex JOIN filter expressions not supported"},
      {"SELECT a FROM t JOIN u ON t.id = u.t_id AND u.k + 1 = 2", u + "Complex JOIN filter expressions not supported"},
      {"SELECT a FROM t JOIN u ON t.id = u.t_id AND u.k IN (1, u.id)", u + "Complex IN list values not supported"},
      {"SELECT a FROM t JOIN u ON t.id = u.t_id AND u.k BETWEEN 1 AND u.id",
       u + "Complex BETWEEN bounds not supported"},
      {"SELECT a FROM t JOIN u ON t.id = u.t_id AND u.status LIKE u.k", p + "LIKE pattern must be a string"},
      {"SELECT a FROM t JOIN u ON t.id = u.t_id AND u.status LIKE 'a!%' ESCAPE '!'", u + "LIKE ESCAPE not supported"},
      {"SELECT a FROM t JOIN u ON t.id = u.t_id AND q.x = 1", p + "Unknown table or alias: q"},
      {"SELECT a FROM t JOIN u ON t.id = u.t_id AND nosuch = 1", "ERROR Column 'nosuch' not found"},
      {"SELECT a FROM t JOIN u ON t.id = u.t_id AND (u.k + 1) IS NULL", p + "Expected column reference"},
      {"SELECT a FROM t JOIN u ON t.id = u.t_id AND s.x = 1 JOIN s ON s.x = u.k",
       u + "JOIN condition references a table not yet joined"},
      {"SELECT a FROM t JOIN u ON u.k = 1 AND u.status = 'x'", p + "Not a join condition"},
  });
}

// Builds one ON chain and one WHERE chain near the length limit. These must plan without error and
// keep their expected top-level shape.
TEST(SqlPlannerTest, LongestChainsArePlanned) {
  // About as many operands as one chain may have, in ON and in WHERE.
  const Catalog catalog;
  // The ON chain has 998 conjuncts in all: the first, plus 997 appended. The key equality is
  // placed at index 500 so it has to be found mid-chain.
  std::string on = "SELECT a FROM t JOIN u ON u.k > 0";
  for (int n = 0; n < 997; ++n) on += n == 500 ? " AND t.id = u.t_id" : " AND u.k > 0";
  // The WHERE chain has 999 operands. n = 0 adds an OR term and n = 1 adds an AND term, so the
  // text reads "a = 1 OR (IN AND b = 2) OR ..." and ends with "AND b = 2" at n = 997.
  std::string where = "SELECT a FROM t WHERE a = 1";
  for (int n = 0; n < 998; ++n) where += n % 2 ? " AND b = 2" : " OR a IN (SELECT x FROM s)";
  for (const std::string& text : {on, where}) {
    auto statement = SqlParser().parse_sql(text);
    // ASSERT stops the loop before the next line dereferences a statement that failed to parse.
    ASSERT_TRUE(statement.has_value()) << statement.error().text();
    auto plan = catalog.planner.plan_query(*statement->as<sql::Query>());
    ASSERT_TRUE(plan.has_value()) << plan.error().text();
    // Both queries select a, so the top node is a Projection. Its input is a Join for the ON text
    // and an Or for the WHERE text.
    const PlanNode& input = *plan->as<PlanNode::Projection>()->input;
    if (const auto* join = input.as<PlanNode::Join>()) {
      // std::get throws if the condition were Simple. The extra conjuncts make it Advanced, and
      // its key must be t's id.
      EXPECT_EQ(std::get<JoinCondition::Advanced>(join->condition.form).left_column, "id");
    } else {
      EXPECT_NE(input.as<PlanNode::Or>(), nullptr);  // AND binds tighter than OR
    }
  }
}

// Calls resolve_column_reference directly on three hand-built contexts. Context 1 has alias a, and
// context 2's table is also named a, so a qualifier of "a" could match either.
TEST(SqlPlannerTest, ColumnResolution) {
  // Builds a TableContext whose columns are all INT64. The id passed to bound_table is what
  // resolution reports as table_id.
  const auto context = [](std::string table, std::optional<std::string> alias, std::vector<std::string> columns,
                          uint64_t id) {
    TableContext c;
    c.table_name = std::move(table);
    c.alias = std::move(alias);
    auto catalog = std::make_shared<CatalogColumns>();
    for (std::string& column : columns) catalog->emplace_back(std::move(column), "INT64");
    c.table = bound_table(id, std::move(catalog));
    return c;
  };
  // A qualifier that is one context's alias and a later one's table name
  // names the earlier context.
  const std::vector<TableContext> contexts = {context("t1", "a", {"id", "x"}, 1), context("a", std::nullopt, {"id"}, 2),
                                              context("t2", std::nullopt, {"id", "y"}, 3)};
  // "a.x" resolves to table 1 and keeps "a" as its qualifier: the earlier context's alias wins
  // over the later context's table name.
  auto resolved = PredicateAnalyzer::resolve_column_reference("a.x", contexts);
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved->table_id, 1u);
  EXPECT_EQ(resolved->column_name, "x");
  EXPECT_EQ(resolved->qualifier, "a");
  // A bare x exists only in table 1, so it resolves there with no qualifier.
  resolved = PredicateAnalyzer::resolve_column_reference("x", contexts);
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved->table_id, 1u);
  EXPECT_FALSE(resolved->qualifier.has_value());

  // "id" is in all three contexts, and the error lists each context by alias, else table name: "a,
  // a, t2". "ID" fails, so matching is case-sensitive. "a.y" picks context 1, which lacks y,
  // rather than trying other contexts. "t2.y.z" gives qualifier t2 with column "y.z"; "q.y.z"
  // fails on the unknown qualifier q.
  const std::vector<std::pair<std::string, std::string>> failures = {
      {"id", "Parse error: Ambiguous column 'id' found in tables: a, a, t2"},
      {"ID", "Column 'ID' not found"},
      {"a.y", "Column 'a.y' not found"},
      // x.y.z splits at its first point.
      {"t2.y.z", "Column 't2.y.z' not found"},
      {"q.y.z", "Parse error: Table or alias not found: q"},
  };
  // ASSERT_FALSE keeps error() from being read on a success. The text is streamed so a failing
  // entry is named.
  for (const auto& [text, message] : failures) {
    auto failed = PredicateAnalyzer::resolve_column_reference(text, contexts);
    ASSERT_FALSE(failed.has_value()) << text;
    EXPECT_EQ(failed.error().text(), message) << text;
  }
}

TEST(SqlPlannerTest, LiteralsAndTableReferences) {
  // Wraps a kind, text and boolean flag into an sql::Value and converts it. The flag defaults to
  // false, so only Boolean calls set it.
  const auto value = [](sql::ValueKind kind, std::string text, bool boolean = false) {
    return QueryPlanner::sql_value_to_column_value(sql::Value{kind, std::move(text), boolean});
  };
  // An integer literal becomes Int64. ".5e1" becomes the double 5.0, and "1.x" fails float
  // parsing.
  EXPECT_EQ(value(sql::ValueKind::Number, "42").value(), ColumnValue(int64_t{42}));
  EXPECT_EQ(value(sql::ValueKind::Number, ".5e1").value(), ColumnValue(5.0));
  EXPECT_EQ(value(sql::ValueKind::Number, "1.x").error().text(), "Parse error: Invalid float");
  // A number keeps its value: an integer is Int64, then UInt64, then the
  // nearest double; an exponent form is a double.
  const std::vector<std::pair<std::string, std::string>> numbers = {
      {"9223372036854775807", "Int64(9223372036854775807)"},
      {"9223372036854775808", "UInt64(9223372036854775808)"},
      {"18446744073709551615", "UInt64(18446744073709551615)"},
      {"18446744073709551616", "Float64(1.8446744073709552e19)"},
      {"99999999999999999999", "Float64(1e20)"},
      {"1e2", "Float64(100.0)"},
      {"1E+2", "Float64(100.0)"},
      {"25e-1", "Float64(2.5)"},
      {"1e999", "Float64(inf)"},
      {"1e-999", "Float64(0.0)"},
      {"5.", "Float64(5.0)"},
      {"", "error: Parse error: Invalid integer"},
      {"12a", "error: Parse error: Invalid integer"},
      {"1e", "error: Parse error: Invalid float"},
  };
  // Each entry traces the number rule. 2^63 - 1 stays Int64, 2^63 moves to UInt64, and one past
  // the UInt64 maximum becomes the nearest double. "1e999" overflows to inf, while "1e-999"
  // underflows to 0.0. Empty text and "12a" fail as integers; "1e" fails as a float, since the e
  // sends it to float parsing.
  for (const auto& [text, expected] : numbers) {
    auto read = value(sql::ValueKind::Number, text);
    // Successes and failures are both turned into strings ("error: " plus the message) so that one
    // EXPECT_EQ covers each entry.
    EXPECT_EQ(read ? read->variant_form() : "error: " + read.error().text(), expected) << text;
  }
  // The text "it's" comes back as it was given, so the converter does no unescaping of quotes.
  EXPECT_EQ(value(sql::ValueKind::SingleQuotedString, "it's").value(), ColumnValue(std::string("it's")));
  // A false Boolean becomes UInt64(0), matching WHERE a = TRUE dumping as UInt64(1).
  EXPECT_EQ(value(sql::ValueKind::Boolean, "", false).value(), ColumnValue(uint64_t{0}));
  EXPECT_EQ(value(sql::ValueKind::Null, "").value(), ColumnValue(Null{}));
  // Hex strings and placeholders are refused with the same message that WHERE a = X'ff' produced
  // earlier.
  EXPECT_EQ(value(sql::ValueKind::HexString, "ff").error().text(), "Unsupported operation: Value type not supported");
  EXPECT_EQ(value(sql::ValueKind::Placeholder, "?").error().text(), "Unsupported operation: Value type not supported");

  using Split = std::pair<std::optional<std::string>, std::string>;
  // One point splits the text into schema and table, and no point gives no schema. With two points
  // the whole text becomes the table name and no schema is set.
  EXPECT_EQ(QueryPlanner::parse_table_reference("s.t"), (Split{"s", "t"}));
  EXPECT_EQ(QueryPlanner::parse_table_reference("t"), (Split{std::nullopt, "t"}));
  EXPECT_EQ(QueryPlanner::parse_table_reference("a.b.c"), (Split{std::nullopt, "a.b.c"}));

  // A LIKE filter whose value is an Int64 is refused when converted, so a LIKE pattern must be a
  // string here too, not only in parsed SQL.
  EXPECT_EQ(QueryPlanner::filter_to_unified(FilterCondition::simple("n", ColumnValue(int64_t{1}), FilterOperator::Like))
                .error()
                .text(),
            "Parse error: LIKE requires string pattern");
}

}  // namespace
}  // namespace vv
