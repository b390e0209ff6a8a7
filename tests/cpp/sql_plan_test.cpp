/*
 * Tests the plan tree types on their own, with no parser or database: nodes are built by hand,
 * printed with plan_dump, cloned, moved, freed, compared with same_plan and ==, walked with
 * every_node, and split by the connective-tree helpers into leaves and conjuncts. The helpers
 * scan, every_kind and leaf build the inputs. The helper first depends on every_node visiting
 * nodes in a fixed order and stopping at the first callback that returns false. Several tests
 * build chains 200000 nodes deep, so walking, comparing and destroying a plan must not use a call
 * depth that grows with the tree.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sql/planner/connective_tree.h"
#include "sql/planner/plan.h"
#include "support/plan_dump.h"

namespace vv {
namespace {

using Cond = UnifiedSearchCondition;

// Only schema and table are set; every other scan field keeps its default, so the node prints as
// TableScan(default.<table>) with no columns or pushed part.
PlanNode scan(std::string table) {
  PlanNode::TableScan node;
  node.schema = "default";
  node.table = std::move(table);
  return node;
}

// Pins enum values and node kind codes to fixed numbers: TableScan is kind 0 and OrderBy 13, and
// kind 11 is named Aggregate. Reordering any of these enums or node kinds changes the numbers and
// fails this test.
TEST(SqlPlanTest, CodesAreTheModelsNumbers) {
  EXPECT_EQ(static_cast<int>(FilterOperator::Like), 6);
  EXPECT_EQ(static_cast<int>(JoinType::FullOuter), 3);
  EXPECT_EQ(static_cast<int>(AggregateFunction::Max), 4);
  EXPECT_EQ(PlanNode(scan("t")).kind_code(), 0);
  EXPECT_EQ(PlanNode(PlanNode::OrderBy{{}, nullptr}).kind_code(), 13);
  EXPECT_EQ(plan_kind_name(11), "Aggregate");
}

// The column text of a simple filter becomes a column reference. Digits with an optional plus that
// fit in 64 bits unsigned give an Id, so 18446744073709551615 (2^64 - 1) is an Id while one more
// overflows and stays a Name. A leading minus is not an Id. One dot gives Qualified, while two
// dots or an empty text stay a Name.
TEST(SqlPlanTest, MergeFilterConditionReadsTheColumnText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"42", "Equal(Id(42), Int64(1))"},
      {"+42", "Equal(Id(42), Int64(1))"},
      {"-42", "Equal(Name(\"-42\"), Int64(1))"},
      {"18446744073709551615", "Equal(Id(18446744073709551615), Int64(1))"},
      {"18446744073709551616", "Equal(Name(\"18446744073709551616\"), Int64(1))"},
      {"t.a", "Equal(Qualified(\"t\", \"a\"), Int64(1))"},
      {"s.t.a", "Equal(Name(\"s.t.a\"), Int64(1))"},
      {"", "Equal(Name(\"\"), Int64(1))"},
  };
  for (const auto& [column, expected] : cases) {
    // Each case starts from a fresh simple join with no residual, so after the merge the filter is
    // exactly the merged condition, with no And around it.
    JoinCondition join = JoinCondition::simple("id", "a_id", FilterOperator::Equal);
    join.merge_filter_condition(FilterCondition::simple(column, ColumnValue(int64_t{1}), FilterOperator::Equal));
    EXPECT_EQ(plan_dump(join), "Advanced(id = a_id, filter=" + expected + ")") << column;
  }
}

// Successive merges nest to the left: the first two give And([k, n]), and the third wraps that in
// a new And instead of flattening it into three. The simple join's Less code is kept and prints as
// <.
TEST(SqlPlanTest, MergeFilterConditionFoldsInOrder) {
  JoinCondition join = JoinCondition::simple("id", "a_id", FilterOperator::Less);
  join.merge_filter_condition(FilterCondition::simple("k", ColumnValue(std::string("a%")), FilterOperator::Like));
  // The LIKE operator comes with a number, not a text pattern, so the dump shows it as Equal.
  join.merge_filter_condition(FilterCondition::simple("n", ColumnValue(int64_t{3}), FilterOperator::Like));
  join.merge_filter_condition(
      FilterCondition::unified(Cond::range(ColumnRef::name("r"), ColumnValue(int64_t{1}), ColumnValue(int64_t{2}))));
  // The simple form's code survives; a LIKE without a text pattern is an equality.
  EXPECT_EQ(plan_dump(join),
            "Advanced(id < a_id, filter=And([And([Like(Name(\"k\"), \"a%\"), Equal(Name(\"n\"), Int64(3))]), "
            "Range(Name(\"r\"), Int64(1), Int64(2))]))");

  // An advanced join without a residual takes the merged condition as its whole filter, keeping
  // the GreaterEqual operator and the Null value as given.
  JoinCondition without = JoinCondition::advanced("x", "y", std::nullopt, FilterOperator::NotEqual);
  without.merge_filter_condition(FilterCondition::simple("k", ColumnValue(Null{}), FilterOperator::GreaterEqual));
  EXPECT_EQ(plan_dump(without), "Advanced(x <> y, filter=GreaterEqual(Name(\"k\"), Null))");
}

TEST(SqlPlanTest, CloneCopiesEveryFieldAndSharesNothing) {
  PlanNode::TableScan left = std::get<PlanNode::TableScan>(scan("a").node);
  left.columns = {"id", "k"};
  left.alias = "x";
  left.pushed_condition = Cond::equal(ColumnRef::qualified("x", "k"), ColumnValue(std::string("v")));
  PlanNode join =
      PlanNode::Join{JoinCondition::advanced("id", "a_id", Cond::is_null(ColumnRef::name("z")), FilterOperator::Equal),
                     boxed(std::move(left)), boxed(scan("b")), JoinType::LeftOuter};
  // Limit{nullopt, 2} prints offset=2, so the second field is the offset. The order item {"k",
  // false, true} prints as k DESC NULLS FIRST.
  PlanNode plan =
      PlanNode::Limit{std::nullopt, uint64_t{2},
                      boxed(PlanNode::OrderBy{
                          {{"k", false, true}},
                          boxed(PlanNode::Having{
                              FilterCondition::simple("COUNT(*)", ColumnValue(int64_t{1}), FilterOperator::Greater),
                              boxed(PlanNode::Aggregate{
                                  {"k"}, {{"n", std::nullopt, AggregateFunction::Count}}, boxed(std::move(join))})})})};
  const std::string expected =
      "Limit(offset=2, OrderBy([k DESC NULLS FIRST], Having(COUNT(*) > Int64(1), Aggregate(group_by=[k], "
      "[n: Count(*)], Join(LeftOuter, Advanced(id = a_id, filter=IsNull(Name(\"z\"))), TableScan(default.a AS x, "
      "columns=[id, k], pushed=Equal(Qualified(\"x\", \"k\"), String(\"v\"))), TableScan(default.b))))))";
  ASSERT_EQ(plan_dump(plan), expected);

  // The original is destroyed in the inner scope before the copy is dumped, so the copy prints the
  // same text only if clone copied every boxed child instead of sharing it.
  PlanNode copy = plan.clone();
  { PlanNode dropped = std::move(plan); }
  EXPECT_EQ(plan_dump(copy), expected);

  // The bool fields are the ALL flags: true prints "all", while Intersect and Except with false
  // print nothing extra.
  PlanNode sets = PlanNode::Union{
      boxed(PlanNode::Intersect{boxed(scan("a")), boxed(scan("b")), false}),
      boxed(PlanNode::Except{
          boxed(PlanNode::InSubquery{"c", boxed(scan("a")), boxed(scan("b"))}),
          boxed(PlanNode::Or{boxed(scan("a")), boxed(PlanNode::And{boxed(scan("b")), boxed(scan("c"))})}), true}),
      true};
  EXPECT_EQ(plan_dump(sets.clone()), plan_dump(sets));
  EXPECT_EQ(plan_dump(sets),
            "Union(all, Intersect(TableScan(default.a), TableScan(default.b)), Except(all, InSubquery(c, "
            "TableScan(default.a), TableScan(default.b)), Or(TableScan(default.a), And(TableScan(default.b), "
            "TableScan(default.c)))))");
}

TEST(SqlPlanTest, MovingAChildOverItsParentKeepsIt) {
  PlanNode plan =
      PlanNode::Filter{FilterCondition::simple("a", ColumnValue(int64_t{1}), FilterOperator::Equal), boxed(scan("t"))};
  // The right side moves out of the parent's own child, and the parent is replaced by it; the scan
  // must still be intact after the assignment.
  plan = std::move(*plan.as<PlanNode::Filter>()->input);
  EXPECT_EQ(plan_dump(plan), "TableScan(default.t)");
}

TEST(SqlPlanTest, DeepTreesAreFreedWithoutRecursion) {
  // Far deeper than SQL can express; freeing must not use the call stack.
  PlanNode plan = scan("t");
  // 200000 nested filters; the plan is destroyed at the end of the test and must not exhaust the
  // stack doing so. Kind code 1 is Filter.
  for (int i = 0; i < 200000; ++i)
    plan = PlanNode::Filter{FilterCondition::simple("a", ColumnValue(int64_t{i}), FilterOperator::Equal),
                            boxed(std::move(plan))};
  EXPECT_EQ(plan.kind_code(), 1);
}

TEST(SqlPlanTest, EveryNodeReachesInputsSubqueriesAndBothSides) {
  // Eight nodes in all: Or, InSubquery, Filter, the scans a and b, And, and the scans c and d. The
  // count checks that a Filter's input, both parts of an InSubquery and both sides of And and Or
  // are all visited.
  PlanNode plan = PlanNode::Or{
      boxed(PlanNode::InSubquery{
          "c",
          boxed(PlanNode::Filter{FilterCondition::simple("a", ColumnValue(int64_t{1}), FilterOperator::Equal),
                                 boxed(scan("a"))}),
          boxed(scan("b"))}),
      boxed(PlanNode::And{boxed(scan("c")), boxed(scan("d"))})};
  std::vector<std::string> tables;
  size_t visited = 0;
  EXPECT_TRUE(every_node(plan, [&](const PlanNode& node) {
    ++visited;
    if (const auto* table = node.as<PlanNode::TableScan>()) tables.push_back(table->table);
    return true;
  }));
  EXPECT_EQ(visited, 8u);
  std::sort(tables.begin(), tables.end());
  EXPECT_EQ(tables, (std::vector<std::string>{"a", "b", "c", "d"}));

  // The walk ends at the first node that fails, wherever it stands.
  for (const std::string failing : {"a", "b", "c", "d"}) {
    bool failed = false;
    bool asked_after = false;
    EXPECT_FALSE(every_node(plan, [&](const PlanNode& node) {
      // This is read before failed is updated, so it turns true only on a call made after a
      // rejecting call, which every_node must never make.
      asked_after = asked_after || failed;
      const auto* table = node.as<PlanNode::TableScan>();
      failed = table && table->table == failing;
      return !failed;
    })) << failing;
    EXPECT_TRUE(failed) << failing;
    EXPECT_FALSE(asked_after) << failing;
  }
}

TEST(SqlPlanTest, DeepBranchingTreesAreWalkedAndFreedWithoutRecursion) {
  // A left-deep chain of And nodes, each with a scan on its right, far
  // deeper than SQL can express.
  constexpr size_t kDepth = 200000;
  PlanNode plan = scan("t");
  // Left-deep chain: each And holds the chain so far on its left and a fresh scan "u" on its
  // right, leaving kDepth "u" scans plus the innermost "t".
  for (size_t i = 0; i < kDepth; ++i) plan = PlanNode::And{boxed(std::move(plan)), boxed(scan("u"))};
  size_t scans = 0;
  EXPECT_TRUE(every_node(plan, [&](const PlanNode& node) {
    scans += node.as<PlanNode::TableScan>() != nullptr;
    return true;
  }));
  EXPECT_EQ(scans, kDepth + 1);
  // The innermost scan "t" is the only node that fails, at the bottom of the left chain, so the
  // walk must get all the way down to return false.
  EXPECT_FALSE(every_node(plan, [](const PlanNode& node) {
    const auto* table = node.as<PlanNode::TableScan>();
    return !table || table->table != "t";
  }));
}

// A plan with every kind of node, each field of each set.
PlanNode every_kind() {
  PlanNode::TableScan left = std::get<PlanNode::TableScan>(scan("a").node);
  left.columns = {"id", "k"};
  left.alias = "x";
  left.pushed_condition = Cond::equal(ColumnRef::qualified("x", "k"), ColumnValue(int64_t{1}));
  PlanNode join =
      PlanNode::Join{JoinCondition::advanced("id", "a_id", Cond::is_null(ColumnRef::name("z")), FilterOperator::Equal),
                     boxed(std::move(left)), boxed(scan("b")), JoinType::LeftOuter};
  // The join is cloned so that both branches of the And hold equal joins, one under the Filter and
  // one as the InSubquery's input.
  PlanNode where =
      PlanNode::And{boxed(PlanNode::Filter{FilterCondition::simple("k", ColumnValue(0.0), FilterOperator::Less),
                                           boxed(join.clone())}),
                    boxed(PlanNode::InSubquery{"id", boxed(std::move(join)), boxed(scan("c"))})};
  PlanNode grouped = PlanNode::Having{
      FilterCondition::simple("n", ColumnValue(int64_t{1}), FilterOperator::Greater),
      boxed(PlanNode::Aggregate{{"k"}, {{"n", std::nullopt, AggregateFunction::Count}}, boxed(std::move(where))})};
  PlanNode sets = PlanNode::Union{
      boxed(std::move(grouped)),
      boxed(PlanNode::Except{
          boxed(PlanNode::Projection{{"k", "id"}, {std::nullopt, "i"}, boxed(scan("d"))}),
          boxed(PlanNode::Intersect{boxed(scan("e")), boxed(PlanNode::Or{boxed(scan("f")), boxed(scan("g"))}), false}),
          false}),
      true};
  // Limit 5 and offset 2, both set so that the "limit" and "offset" changes below each alter a
  // present value.
  return PlanNode::Limit{uint64_t{5}, uint64_t{2},
                         boxed(PlanNode::OrderBy{{{"k", false, true}}, boxed(std::move(sets))})};
}

// The first node of kind T, in the order every_node meets them.
template <class T>
T& first(PlanNode& plan) {
  T* found = nullptr;
  // The callback returns true until a node of kind T is seen, so every_node stops at the first
  // match and found keeps it. The const_cast lets the tests change the node in place through the
  // const view the walk gives.
  every_node(plan, [&found](const PlanNode& node) {
    found = const_cast<T*>(node.as<T>());
    return found == nullptr;
  });
  return *found;
}

TEST(SqlPlanTest, PlansAreTheSameWhenEveryFieldAndChildIs) {
  const PlanNode plan = every_kind();
  // A clone and a freshly built plan must both compare the same. Each change below must then break
  // sameness in both argument orders.
  EXPECT_TRUE(same_plan(plan, plan.clone()));
  EXPECT_TRUE(plan == every_kind());
  using Scan = PlanNode::TableScan;
  struct Change {
    std::string field;
    std::function<void(PlanNode&)> apply;
    // True for changes that touch only a scan's pushed condition, which same_plan passes over when
    // asked to ignore pushed conditions.
    bool pushed_only = false;
  };
  const std::vector<Change> changes = {
      {"scan schema", [](PlanNode& p) { first<Scan>(p).schema = "other"; }},
      {"scan table", [](PlanNode& p) { first<Scan>(p).table = "b"; }},
      {"scan alias", [](PlanNode& p) { first<Scan>(p).alias.reset(); }},
      {"scan columns in another order", [](PlanNode& p) { first<Scan>(p).columns = {"k", "id"}; }},
      {"pushed literal's type",
       [](PlanNode& p) {
         // Same number 1, but an unsigned literal instead of a signed one: the literal type counts
         // in the comparison.
         first<Scan>(p).pushed_condition = Cond::equal(ColumnRef::qualified("x", "k"), ColumnValue(uint64_t{1}));
       },
       true},
      {"pushed condition dropped", [](PlanNode& p) { first<Scan>(p).pushed_condition.reset(); }, true},
      {"filter literal -0.0",
       [](PlanNode& p) {
         // -0.0 equals 0.0 as a double, yet the plans must differ, so literals are compared on
         // more than numeric equality.
         first<PlanNode::Filter>(p).condition = FilterCondition::simple("k", ColumnValue(-0.0), FilterOperator::Less);
       }},
      {"filter operator",
       [](PlanNode& p) {
         first<PlanNode::Filter>(p).condition =
             FilterCondition::simple("k", ColumnValue(0.0), FilterOperator::LessEqual);
       }},
      {"join type", [](PlanNode& p) { first<PlanNode::Join>(p).join_type = JoinType::Inner; }},
      {"join key",
       [](PlanNode& p) {
         first<PlanNode::Join>(p).condition =
             JoinCondition::advanced("id", "b_id", Cond::is_null(ColumnRef::name("z")), FilterOperator::Equal);
       }},
      {"join residual",
       [](PlanNode& p) {
         first<PlanNode::Join>(p).condition =
             JoinCondition::advanced("id", "a_id", std::nullopt, FilterOperator::Equal);
       }},
      {"join form",
       [](PlanNode& p) {
         first<PlanNode::Join>(p).condition = JoinCondition::simple("id", "a_id", FilterOperator::Equal);
       }},
      {"IN column", [](PlanNode& p) { first<PlanNode::InSubquery>(p).column = "k"; }},
      {"IN sub-query", [](PlanNode& p) { first<PlanNode::InSubquery>(p).subquery = boxed(scan("d")); }},
      {"IN sub-query missing", [](PlanNode& p) { first<PlanNode::InSubquery>(p).subquery.reset(); }},
      {"aggregate function",
       [](PlanNode& p) { first<PlanNode::Aggregate>(p).aggregates[0].function = AggregateFunction::Sum; }},
      {"aggregate column", [](PlanNode& p) { first<PlanNode::Aggregate>(p).aggregates[0].column = "k"; }},
      {"group by", [](PlanNode& p) { first<PlanNode::Aggregate>(p).group_by.push_back("id"); }},
      {"having value",
       [](PlanNode& p) {
         first<PlanNode::Having>(p).condition =
             FilterCondition::simple("n", ColumnValue(int64_t{2}), FilterOperator::Greater);
       }},
      {"projection alias", [](PlanNode& p) { first<PlanNode::Projection>(p).aliases[1].reset(); }},
      {"union all", [](PlanNode& p) { first<PlanNode::Union>(p).all = false; }},
      {"except all", [](PlanNode& p) { first<PlanNode::Except>(p).all = true; }},
      {"intersect sides swapped",
       [](PlanNode& p) { std::swap(first<PlanNode::Intersect>(p).left, first<PlanNode::Intersect>(p).right); }},
      {"or for and",
       [](PlanNode& p) {
         auto& both = first<PlanNode::And>(p);
         p = PlanNode::Or{std::move(both.left), std::move(both.right)};
       }},
      {"order direction", [](PlanNode& p) { first<PlanNode::OrderBy>(p).items[0].ascending = true; }},
      {"nulls placement", [](PlanNode& p) { first<PlanNode::OrderBy>(p).items[0].nulls_first.reset(); }},
      {"limit", [](PlanNode& p) { first<PlanNode::Limit>(p).limit = 6; }},
      {"offset", [](PlanNode& p) { first<PlanNode::Limit>(p).offset.reset(); }},
  };
  for (const Change& change : changes) {
    // Each change goes into a fresh clone, so the changes never pile up and each is tested alone.
    PlanNode changed = plan.clone();
    change.apply(changed);
    EXPECT_FALSE(same_plan(plan, changed)) << change.field;
    EXPECT_FALSE(same_plan(changed, plan)) << change.field;
    // With pushed conditions ignored, the plans stay the same exactly for the changes marked
    // pushed_only.
    EXPECT_EQ(same_plan(plan, changed, PushedConditions::Ignored), change.pushed_only) << change.field;
  }
}

TEST(SqlPlanTest, DeepPlansCompareWithoutRecursion) {
  constexpr size_t kDepth = 200000;
  // Two chains 200000 And nodes deep that differ at most in one scan's table; == must reach that
  // scan without recursing down the chain.
  const auto chain = [](std::string last) {
    PlanNode plan = scan("t");
    for (size_t i = 0; i < kDepth; ++i) plan = PlanNode::And{boxed(std::move(plan)), boxed(scan("u"))};
    first<PlanNode::TableScan>(plan).table = std::move(last);
    return plan;
  };
  const PlanNode plan = chain("t");
  EXPECT_TRUE(plan == chain("t"));
  EXPECT_FALSE(plan == chain("v"));
}

// A filter on `column` over a scan of `table`, the scan holding `pushed`.
PlanNode leaf(std::string column, std::string table, std::optional<Cond> pushed = std::nullopt) {
  PlanNode input = scan(std::move(table));
  // The pushed condition is set on the scan before it is boxed under the filter.
  input.as<PlanNode::TableScan>()->pushed_condition = std::move(pushed);
  return PlanNode::Filter{FilterCondition::simple(std::move(column), ColumnValue(int64_t{1}), FilterOperator::Equal),
                          boxed(std::move(input))};
}

// shared_input returns the plan under the leaves of an And/Or tree when every leaf reads the same
// plan. Filters over equal scans share it, and so does an InSubquery whose input is that scan. A
// different table on either side prevents sharing. A differing pushed condition prevents it only
// when pushed conditions are compared.
TEST(SqlPlanTest, AWhereTreeSharesItsInputOnlyWhenEveryLeafReadsTheSamePlan) {
  const Cond held = Cond::is_null(ColumnRef::name("k"));
  struct Case {
    std::string label;
    PlanNode tree;
    bool shared;             // pushed conditions compared
    bool shared_but_pushed;  // pushed conditions passed over
  };
  std::vector<Case> cases;
  cases.push_back({"one leaf", leaf("a", "t"), true, true});
  cases.push_back(
      {"and, or",
       PlanNode::Or{boxed(PlanNode::And{boxed(leaf("a", "t")), boxed(leaf("b", "t"))}), boxed(leaf("c", "t"))}, true,
       true});
  cases.push_back(
      {"IN sub-query",
       PlanNode::And{boxed(leaf("a", "t")), boxed(PlanNode::InSubquery{"b", boxed(scan("t")), boxed(scan("u"))})}, true,
       true});
  cases.push_back(
      {"another table on the right",
       PlanNode::Or{boxed(PlanNode::And{boxed(leaf("a", "t")), boxed(leaf("b", "t"))}), boxed(leaf("c", "u"))}, false,
       false});
  cases.push_back(
      {"another table on the left",
       PlanNode::And{boxed(PlanNode::Or{boxed(leaf("a", "u")), boxed(leaf("b", "t"))}), boxed(leaf("c", "t"))}, false,
       false});
  cases.push_back(
      {"a pushed condition", PlanNode::And{boxed(leaf("a", "t")), boxed(leaf("b", "t", held))}, false, true});
  // A bare scan as a leaf has no input of its own, so nothing is shared even with pushed
  // conditions ignored.
  cases.push_back({"a leaf without input", PlanNode::And{boxed(leaf("a", "t")), boxed(scan("t"))}, false, false});
  for (const Case& c : cases) {
    const PlanNode* shared = shared_input(c.tree, PushedConditions::Compared);
    EXPECT_EQ(shared != nullptr, c.shared) << c.label;
    EXPECT_EQ(shared_input(c.tree, PushedConditions::Ignored) != nullptr, c.shared_but_pushed) << c.label;
    // The input is the leftmost leaf's own.
    if (shared) {
      // When an input is shared, the pointer returned is the leftmost leaf's own input, not a
      // copy. The const_cast is there because connective_leaves takes a mutable tree.
      EXPECT_EQ(shared, leaf_input(*connective_leaves(const_cast<PlanNode&>(c.tree)).leaves.front())) << c.label;
    }
  }
}

TEST(SqlPlanTest, ConjunctsAreTheLeavesReachedThroughAndAlone) {
  // (a AND (b OR c)) AND (d AND e)
  PlanNode tree = PlanNode::And{
      boxed(PlanNode::And{boxed(leaf("a", "t")), boxed(PlanNode::Or{boxed(leaf("b", "t")), boxed(leaf("c", "t"))})}),
      boxed(PlanNode::And{boxed(leaf("d", "t")), boxed(leaf("e", "t"))})};
  // leaves holds every filter of the tree, left to right, under both And and Or. conjuncts keeps
  // only those reached through And nodes alone, so b and c, under the Or, are leaves but not
  // conjuncts.
  const ConnectiveLeaves found = connective_leaves(tree);
  const auto columns = [](const std::vector<PlanNode*>& leaves) {
    std::string out;
    for (const PlanNode* leaf : leaves)
      out += std::get<FilterCondition::Simple>(leaf->as<PlanNode::Filter>()->condition.form).column;
    return out;
  };
  EXPECT_EQ(columns(found.leaves), "abcde");
  EXPECT_EQ(columns(found.conjuncts), "ade");
}

TEST(SqlPlanTest, LimitWithoutValuesIsValid) {
  // Neither a limit nor an offset is set: the node still clones, and it prints with no values at
  // all.
  PlanNode plan = PlanNode::Limit{std::nullopt, std::nullopt, boxed(scan("t"))};
  EXPECT_EQ(plan_dump(plan.clone()), "Limit(TableScan(default.t))");
}

}  // namespace
}  // namespace vv
