/*
 * Walks the And/Or tree of a WHERE clause with an explicit list of (node, conjunct) pairs instead
 * of recursion. for_each_leaf pushes right before left, so leaves come out left to right, and it
 * clears the conjunct flag under any Or. connective_leaves collects every leaf, and the conjunct
 * ones, from that walk. shared_input compares each leaf's input with the first leaf's input using
 * same_plan.
 */
#include "sql/planner/connective_tree.h"

#include <utility>

namespace vv {
namespace {

// Calls leaf(node, conjunct) for every leaf below `root`, left to right;
// `conjunct` tells whether only And nodes lie above it.
template <class Node, class Leaf>
void for_each_leaf(Node& root, Leaf&& leaf) {
  std::vector<std::pair<Node*, bool>> pending{{&root, true}};
  while (!pending.empty()) {
    const auto [node, conjunct] = pending.back();
    pending.pop_back();
    if (auto* both = node->template as<PlanNode::And>()) {
      // Right is pushed before left so that left is popped, and visited, first.
      pending.emplace_back(both->right.get(), conjunct);
      pending.emplace_back(both->left.get(), conjunct);
    } else if (auto* either = node->template as<PlanNode::Or>()) {
      // Below an Or no leaf is a conjunct of the whole condition, however many And nodes follow
      // beneath it.
      pending.emplace_back(either->right.get(), false);
      pending.emplace_back(either->left.get(), false);
    } else {
      leaf(*node, conjunct);
    }
  }
}

}  // namespace

const PlanNode* connective_left(const PlanNode& node) {
  if (const auto* both = node.as<PlanNode::And>()) return both->left.get();
  if (const auto* either = node.as<PlanNode::Or>()) return either->left.get();
  return nullptr;
}

const PlanNode* connective_right(const PlanNode& node) {
  if (const auto* both = node.as<PlanNode::And>()) return both->right.get();
  if (const auto* either = node.as<PlanNode::Or>()) return either->right.get();
  return nullptr;
}

const PlanNode* leaf_input(const PlanNode& leaf) {
  if (const auto* filter = leaf.as<PlanNode::Filter>()) return filter->input.get();
  if (const auto* in = leaf.as<PlanNode::InSubquery>()) return in->input.get();
  return nullptr;
}

// Reuses the const overload; the node it returns lies inside the tree that the non-const `leaf`
// reaches, so dropping const here hands back a node the caller may change.
PlanNode* leaf_input(PlanNode& leaf) { return const_cast<PlanNode*>(leaf_input(std::as_const(leaf))); }

ConnectiveLeaves connective_leaves(PlanNode& root) {
  ConnectiveLeaves tree;
  for_each_leaf(root, [&tree](PlanNode& leaf, bool conjunct) {
    tree.leaves.push_back(&leaf);
    if (conjunct) tree.conjuncts.push_back(&leaf);
  });
  return tree;
}

const PlanNode* shared_input(const PlanNode& root, PushedConditions pushed) {
  const PlanNode* shared = nullptr;
  bool alike = true;
  for_each_leaf(root, [&](const PlanNode& leaf, bool) {
    const PlanNode* input = leaf_input(leaf);
    // Once a leaf fails, alike stays false and later leaves are passed over; a leaf that is
    // neither a filter nor an IN sub-query has no input and ends the match.
    if (!alike || !input) {
      alike = false;
    } else if (!shared) {
      shared = input;
    } else {
      // Each later input is compared with the leftmost: filters over scans of A, A and B give
      // true, then false, so the result is null.
      alike = same_plan(*shared, *input, pushed);
    }
  });
  return alike ? shared : nullptr;
}

}  // namespace vv
