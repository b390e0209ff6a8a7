#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "sql/planner/predicate_analyzer.h"
#include "sql_test_db.h"
#include "table/utils/name_hash.h"
#include "table/utils/random.h"

namespace vv {
namespace {

using namespace vv::testing;
using Cond = UnifiedSearchCondition;

// Draws 0, 1, 2, ... from the thread's generator while alive, so that a
// sample of n rows from an n-row table reads each row once.
struct CountingDraws {
  CountingDraws() {
    random::set_source_for_tests([next = uint64_t{0}]() mutable { return next++; });
  }
  ~CountingDraws() { random::set_source_for_tests({}); }
};

Cond eq(std::string table, std::string column, int64_t value) {
  return Cond::equal(ColumnRef::qualified(std::move(table), std::move(column)), ColumnValue(value));
}

JoinCondition on(std::vector<Cond> conjuncts) {
  return JoinCondition::advanced("id", "a_id", Cond::and_of(std::move(conjuncts)), FilterOperator::Equal);
}

// a(id, z, w INT64, s STRING): nine rows, z = 1 once, w = 1 once, one null
// z; b(id, a_id, k INT64): eight rows, k = 1 once; e(id, a_id INT64): no
// rows.
struct Fixture {
  TestDb t;
  uint64_t a = t.table("a", {{"id", "INT64"}, {"z", "INT64"}, {"w", "INT64"}, {"s", "STRING"}},
                       {{I(1), I(1), I(0), S("x")},
                        {I(2), I(0), I(1), S("y")},
                        {I(3), I(0), I(0), S("y")},
                        {I(4), I(0), I(0), S("y")},
                        {I(5), I(0), I(0), S("y")},
                        {I(6), I(0), I(0), S("y")},
                        {I(7), I(0), I(0), S("y")},
                        {I(8), I(0), I(0), S("y")},
                        {I(9), N, I(0), S("y")}});
  uint64_t b = t.table("b", {{"id", "INT64"}, {"a_id", "INT64"}, {"k", "INT64"}},
                       {{I(1), I(1), I(1)},
                        {I(2), I(1), I(0)},
                        {I(3), I(1), I(0)},
                        {I(4), I(1), I(0)},
                        {I(5), I(1), I(0)},
                        {I(6), I(1), I(0)},
                        {I(7), I(1), I(0)},
                        {I(8), I(1), I(0)}});
  uint64_t e = t.table("e", {{"id", "INT64"}, {"a_id", "INT64"}});
  PredicateAnalyzer analyzer{t.db};

  TableContext context(const std::string& name, std::optional<std::string> alias = std::nullopt) {
    TableContext c;
    c.table_name = name;
    c.alias = std::move(alias);
    c.table = bind_table(*t.db, "default", name).value();
    return c;
  }

  // The chosen conditions as "position: variant form" lines, or the error.
  std::string chosen(const JoinCondition& condition, const std::vector<TableContext>& contexts) {
    auto result = analyzer.analyze_advanced_join_predicates(condition, contexts);
    if (!result) return "ERROR " + result.error().text();
    std::string out;
    for (const auto& [position, chosen] : result->table_predicates)
      out += std::to_string(position) + ": " + chosen.variant_form() + "\n";
    return out;
  }
};

TEST(PredicateAnalyzerTest, NothingToAnalyse) {
  Fixture f;
  const std::vector<TableContext> contexts = {f.context("a"), f.context("b")};
  for (const JoinCondition& condition : {JoinCondition::simple("id", "a_id", FilterOperator::Equal),
                                         JoinCondition::advanced("id", "a_id", std::nullopt, FilterOperator::Equal)}) {
    auto result = f.analyzer.analyze_advanced_join_predicates(condition, contexts);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->join_conditions.empty());
    EXPECT_TRUE(result->post_join_filters.empty());
    EXPECT_TRUE(result->table_predicates.empty());
  }
}

TEST(PredicateAnalyzerTest, ConjunctsAndLeavesUnderOr) {
  Fixture f;
  const CountingDraws draws;
  const Cond either = Cond::or_of({eq("left", "w", 1), eq("left", "z", 1)});
  const JoinCondition condition = JoinCondition::advanced(
      "id", "a_id", Cond::and_of({Cond::and_of({Cond::all(), either}), eq("right", "k", 5)}), FilterOperator::Equal);
  auto result = f.analyzer.analyze_advanced_join_predicates(condition, {f.context("a"), f.context("b")});
  ASSERT_TRUE(result.has_value()) << result.error().text();
  // Nested ANDs are opened, the OR stays one conjunct.
  ASSERT_EQ(result->join_conditions.size(), 3u);
  EXPECT_EQ(result->join_conditions[0].kind, Cond::Kind::All);
  EXPECT_EQ(result->join_conditions[1].variant_form(), either.variant_form());
  // The selective leaves under the OR never become candidates; k = 5 holds
  // on no row of b.
  ASSERT_EQ(result->table_predicates.size(), 1u);
  EXPECT_EQ(result->table_predicates.at(1).variant_form(), eq("right", "k", 5).variant_form());

  const auto leaves =
      PredicateAnalyzer::flatten_with_or_context(*std::get<JoinCondition::Advanced>(condition.form).filter, false);
  ASSERT_EQ(leaves.size(), 4u);
  EXPECT_FALSE(leaves[0].under_or);
  EXPECT_TRUE(leaves[1].under_or);
  EXPECT_TRUE(leaves[2].under_or);
  EXPECT_FALSE(leaves[3].under_or);
}

TEST(PredicateAnalyzerTest, CandidatesStrictlyBelowTheThreshold) {
  Fixture f;
  const std::vector<TableContext> contexts = {f.context("a"), f.context("b")};
  // One of b's eight rows: exactly 12.5, no candidate. One of a's nine rows:
  // 11.1, a candidate.
  {
    const CountingDraws draws;
    EXPECT_EQ(f.chosen(on({eq("right", "k", 1)}), contexts), "");
  }
  {
    const CountingDraws draws;
    EXPECT_EQ(f.chosen(on({eq("left", "z", 1)}), contexts), "0: Equal(Qualified(\"left\", \"z\"), Int64(1))\n");
  }
  // The empty table is passed over; so are a column named by id, <>, NOT IN,
  // and a literal the column's type cannot compare (a text against a number
  // column, LIKE on one).
  const CountingDraws draws;
  const std::vector<TableContext> with_empty = {f.context("a"), f.context("e")};
  EXPECT_EQ(f.chosen(on({eq("right", "a_id", 1)}), with_empty), "");
  EXPECT_EQ(f.chosen(on({Cond::equal(ColumnRef::id(name_hash("z")), I(5)),
                         Cond::not_equal(ColumnRef::qualified("left", "z"), I(0)),
                         Cond::not_in(ColumnRef::qualified("left", "z"), {I(0)}),
                         Cond::equal(ColumnRef::qualified("left", "z"), S("5")),
                         Cond::like(ColumnRef::qualified("left", "z"), "5%")}),
                     contexts),
            "");
  // A text meets a "STRING" column as its hash: s = 'zz' holds on no row.
  EXPECT_EQ(f.chosen(on({Cond::equal(ColumnRef::qualified("left", "s"), S("zz"))}), contexts),
            "0: Equal(Qualified(\"left\", \"s\"), String(\"zz\"))\n");
}

TEST(PredicateAnalyzerTest, MostSelectivePerScanAndTies) {
  Fixture f;
  const std::vector<TableContext> contexts = {f.context("a"), f.context("b")};
  // 0 of 9 beats 1 of 9 on a; b has its own choice.
  {
    const CountingDraws draws;
    EXPECT_EQ(f.chosen(on({eq("left", "z", 1), eq("left", "z", 7), eq("right", "k", 9)}), contexts),
              "0: Equal(Qualified(\"left\", \"z\"), Int64(7))\n1: Equal(Qualified(\"right\", \"k\"), Int64(9))\n");
  }
  // Two conditions holding on no row tie; each is chosen under some seed.
  std::set<std::string> seen;
  for (uint64_t seed = 0; seed < 64 && seen.size() < 2; ++seed) {
    random::seed_for_tests(seed);
    seen.insert(f.chosen(on({eq("left", "z", 7), eq("left", "w", 7)}), contexts));
  }
  EXPECT_EQ(seen, (std::set<std::string>{"0: Equal(Qualified(\"left\", \"z\"), Int64(7))\n",
                                         "0: Equal(Qualified(\"left\", \"w\"), Int64(7))\n"}));
  // The same seed draws the same choice.
  random::seed_for_tests(3);
  const std::string first = f.chosen(on({eq("left", "z", 7), eq("left", "w", 7)}), contexts);
  random::seed_for_tests(3);
  EXPECT_EQ(f.chosen(on({eq("left", "z", 7), eq("left", "w", 7)}), contexts), first);
}

TEST(PredicateAnalyzerTest, QualifiersAsThePlannerWritesThem) {
  Fixture f;
  random::seed_for_tests(1);
  // Three scans: "right" is the joined (last) scan, a label the first
  // context it names; a self-join keeps each occurrence apart.
  const std::vector<TableContext> three = {f.context("a", "x"), f.context("b"), f.context("b", "y")};
  EXPECT_EQ(f.chosen(on({eq("right", "k", 9), eq("b", "k", 9), eq("x", "z", 7)}), three),
            "0: Equal(Qualified(\"x\", \"z\"), Int64(7))\n1: Equal(Qualified(\"b\", \"k\"), Int64(9))\n"
            "2: Equal(Qualified(\"right\", \"k\"), Int64(9))\n");
  EXPECT_EQ(f.chosen(on({eq("y", "k", 9)}), three), "2: Equal(Qualified(\"y\", \"k\"), Int64(9))\n");

  const std::vector<std::pair<Cond, std::string>> failures = {
      {eq("q", "k", 1), "Parse error: Table not found: q"},
      {eq("right", "z", 1), "Column 'Column 'z' not found in right table 'b'' not found"},
      {eq("left", "k", 1), "Column 'Column 'k' not found in left table 'a'' not found"},
      {eq("x", "k", 1), "Column 'Column 'k' not found in table 'a'' not found"},
      {Cond::equal(ColumnRef::name("id"), I(1)), "Parse error: Ambiguous column 'id' found in tables: x, b, y"},
      {Cond::equal(ColumnRef::name("nosuch"), I(1)), "Column 'nosuch' not found"},
  };
  for (const auto& [leaf, text] : failures) EXPECT_EQ(f.chosen(on({leaf}), three), "ERROR " + text) << text;
  EXPECT_EQ(f.chosen(on({eq("right", "k", 1)}), {f.context("a")}),
            "ERROR Parse error: No right table found in join context");
  EXPECT_EQ(f.chosen(on({eq("left", "k", 1)}), {}), "ERROR Parse error: No left table found in join context");
  // An error ends the analysis even after a good candidate.
  EXPECT_EQ(f.chosen(on({eq("x", "z", 7), eq("q", "z", 7)}), three), "ERROR Parse error: Table not found: q");
}

}  // namespace
}  // namespace vv
