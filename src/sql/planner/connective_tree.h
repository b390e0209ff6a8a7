#pragma once
// A WHERE tree over copies of one input. The planner plans a WHERE clause of
// several conditions as And and Or nodes whose leaves are filters or IN
// sub-queries, each over its own copy of the SELECT's input (the scan, the
// join). The optimiser keeps those copies alike, and the executor then runs
// the input once for the whole tree; both read the tree through these
// functions.
//
// The functions only read the tree (connective_leaves hands out the leaves
// of a tree its caller may change). The left spine of a tree nests as deep
// as its WHERE clause is long, so every walk uses a list, not the stack.

#include <vector>

#include "sql/planner/plan.h"

namespace vv {

// The sides of an And or Or node; null for any other node.
const PlanNode* connective_left(const PlanNode& node);
const PlanNode* connective_right(const PlanNode& node);

// A leaf's input: a filter's or an IN sub-query's; null for any other node.
const PlanNode* leaf_input(const PlanNode& leaf);
PlanNode* leaf_input(PlanNode& leaf);

// The leaves of the tree of And and Or nodes at `root`, from left to right,
// and those of them reached through And nodes alone: the conjuncts of the
// whole condition. A root that is neither is its own one leaf.
struct ConnectiveLeaves {
  std::vector<PlanNode*> leaves;
  std::vector<PlanNode*> conjuncts;
};
ConnectiveLeaves connective_leaves(PlanNode& root);

// The input the leaves share: the leftmost leaf's input when every leaf is a
// filter or IN sub-query over a plan that is the same as it (same_plan, with
// `pushed` deciding whether the scans' pushed conditions count); else null.
const PlanNode* shared_input(const PlanNode& root, PushedConditions pushed);

}  // namespace vv
