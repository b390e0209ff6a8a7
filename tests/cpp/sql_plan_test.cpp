#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "sql/plan.h"
#include "sql/plan_dump.h"

namespace vv {
namespace {

using Cond = UnifiedSearchCondition;

PlanNode scan(std::string table) {
  PlanNode::TableScan node;
  node.schema = "default";
  node.table = std::move(table);
  return node;
}

TEST(SqlPlanTest, CodesAreTheModelsNumbers) {
  EXPECT_EQ(static_cast<int>(FilterOperator::Like), 6);
  EXPECT_EQ(static_cast<int>(JoinType::FullOuter), 3);
  EXPECT_EQ(static_cast<int>(AggregateFunction::Max), 4);
  EXPECT_EQ(PlanNode(scan("t")).kind_code(), 0);
  EXPECT_EQ(PlanNode(PlanNode::OrderBy{{}, nullptr}).kind_code(), 13);
  EXPECT_EQ(plan_kind_name(11), "Aggregate");
}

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
    JoinCondition join = JoinCondition::simple("id", "a_id", FilterOperator::Equal);
    join.merge_filter_condition(FilterCondition::simple(column, ColumnValue(int64_t{1}), FilterOperator::Equal));
    EXPECT_EQ(plan_dump(join), "Advanced(id = a_id, filter=" + expected + ")") << column;
  }
}

TEST(SqlPlanTest, MergeFilterConditionFoldsInOrder) {
  JoinCondition join = JoinCondition::simple("id", "a_id", FilterOperator::Less);
  join.merge_filter_condition(FilterCondition::simple("k", ColumnValue(std::string("a%")), FilterOperator::Like));
  join.merge_filter_condition(FilterCondition::simple("n", ColumnValue(int64_t{3}), FilterOperator::Like));
  join.merge_filter_condition(
      FilterCondition::unified(Cond::range(ColumnRef::name("r"), ColumnValue(int64_t{1}), ColumnValue(int64_t{2}))));
  // The simple form's code survives; a LIKE without a text pattern is an equality.
  EXPECT_EQ(plan_dump(join),
            "Advanced(id < a_id, filter=And([And([Like(Name(\"k\"), \"a%\"), Equal(Name(\"n\"), Int64(3))]), "
            "Range(Name(\"r\"), Int64(1), Int64(2))]))");

  JoinCondition without = JoinCondition::advanced("x", "y", std::nullopt, FilterOperator::NotEqual);
  without.merge_filter_condition(FilterCondition::simple("k", ColumnValue(Null{}), FilterOperator::GreaterEqual));
  EXPECT_EQ(plan_dump(without), "Advanced(x <> y, filter=GreaterEqual(Name(\"k\"), Null))");
}

TEST(SqlPlanTest, CloneCopiesEveryFieldAndSharesNothing) {
  PlanNode::TableScan left = std::get<PlanNode::TableScan>(scan("a").node);
  left.columns = {"id", "k"};
  left.alias = "x";
  left.pushed_condition = Cond::equal(ColumnRef::qualified("x", "k"), ColumnValue(std::string("v")));
  PlanNode join = PlanNode::Join{
      JoinCondition::advanced("id", "a_id", Cond::is_null(ColumnRef::name("z")), FilterOperator::Equal),
      boxed(std::move(left)), boxed(scan("b")), JoinType::LeftOuter};
  PlanNode plan = PlanNode::Limit{
      std::nullopt, uint64_t{2},
      boxed(PlanNode::OrderBy{{{"k", false, true}},
                              boxed(PlanNode::Having{FilterCondition::simple("COUNT(*)", ColumnValue(int64_t{1}),
                                                                             FilterOperator::Greater),
                                                     boxed(PlanNode::Aggregate{
                                                         {"k"},
                                                         {{"n", std::nullopt, AggregateFunction::Count}},
                                                         boxed(std::move(join))})})})};
  const std::string expected =
      "Limit(offset=2, OrderBy([k DESC NULLS FIRST], Having(COUNT(*) > Int64(1), Aggregate(group_by=[k], "
      "[n: Count(*)], Join(LeftOuter, Advanced(id = a_id, filter=IsNull(Name(\"z\"))), TableScan(default.a AS x, "
      "columns=[id, k], pushed=Equal(Qualified(\"x\", \"k\"), String(\"v\"))), TableScan(default.b))))))";
  ASSERT_EQ(plan_dump(plan), expected);

  PlanNode copy = plan.clone();
  {
    PlanNode dropped = std::move(plan);
  }
  EXPECT_EQ(plan_dump(copy), expected);

  PlanNode sets = PlanNode::Union{
      boxed(PlanNode::Intersect{boxed(scan("a")), boxed(scan("b")), false}),
      boxed(PlanNode::Except{boxed(PlanNode::InSubquery{"c", boxed(scan("a")), boxed(scan("b"))}),
                             boxed(PlanNode::Or{boxed(scan("a")), boxed(PlanNode::And{boxed(scan("b")), boxed(scan("c"))})}),
                             true}),
      true};
  EXPECT_EQ(plan_dump(sets.clone()), plan_dump(sets));
  EXPECT_EQ(plan_dump(sets),
            "Union(all, Intersect(TableScan(default.a), TableScan(default.b)), Except(all, InSubquery(c, "
            "TableScan(default.a), TableScan(default.b)), Or(TableScan(default.a), And(TableScan(default.b), "
            "TableScan(default.c)))))");
}

TEST(SqlPlanTest, MovingAChildOverItsParentKeepsIt) {
  PlanNode plan = PlanNode::Filter{FilterCondition::simple("a", ColumnValue(int64_t{1}), FilterOperator::Equal),
                                   boxed(scan("t"))};
  plan = std::move(*plan.as<PlanNode::Filter>()->input);
  EXPECT_EQ(plan_dump(plan), "TableScan(default.t)");
}

TEST(SqlPlanTest, DeepTreesAreFreedWithoutRecursion) {
  // Far deeper than SQL can express; freeing must not use the call stack.
  PlanNode plan = scan("t");
  for (int i = 0; i < 200000; ++i)
    plan = PlanNode::Filter{FilterCondition::simple("a", ColumnValue(int64_t{i}), FilterOperator::Equal),
                            boxed(std::move(plan))};
  EXPECT_EQ(plan.kind_code(), 1);
}

TEST(SqlPlanTest, EveryNodeReachesInputsSubqueriesAndBothSides) {
  PlanNode plan = PlanNode::Or{
      boxed(PlanNode::InSubquery{"c",
                                 boxed(PlanNode::Filter{FilterCondition::simple("a", ColumnValue(int64_t{1}),
                                                                                FilterOperator::Equal),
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
  for (size_t i = 0; i < kDepth; ++i) plan = PlanNode::And{boxed(std::move(plan)), boxed(scan("u"))};
  size_t scans = 0;
  EXPECT_TRUE(every_node(plan, [&](const PlanNode& node) {
    scans += node.as<PlanNode::TableScan>() != nullptr;
    return true;
  }));
  EXPECT_EQ(scans, kDepth + 1);
  EXPECT_FALSE(every_node(plan, [](const PlanNode& node) {
    const auto* table = node.as<PlanNode::TableScan>();
    return !table || table->table != "t";
  }));
}

TEST(SqlPlanTest, LimitWithoutValuesIsValid) {
  PlanNode plan = PlanNode::Limit{std::nullopt, std::nullopt, boxed(scan("t"))};
  EXPECT_EQ(plan_dump(plan.clone()), "Limit(TableScan(default.t))");
}

}  // namespace
}  // namespace vv
