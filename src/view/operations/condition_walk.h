#pragma once
// Walks of a condition tree, beside the tree: its leaves (the nodes that name
// a column, that is every kind but And, Or, Not and All), the literal values
// the leaves compare with, and a rewrite of the leaves.
//
// Every walk uses a work list, never the call stack, so a tree of any depth
// is walked in bounded stack. The order is fixed: depth first, children left
// to right, so two trees of one shape are visited alike. A Not without a
// child (not_of never builds one) has nothing below it.
//
// `Tree` is UnifiedSearchCondition or const UnifiedSearchCondition; through
// the first, the callback may change or replace the node it is given. A
// replaced leaf is not walked again. The tree must outlive the walk.

#include <expected>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "view/operations/search_condition.h"

namespace vv {

// Calls f(leaf) on every leaf of the tree. When f returns bool, false ends
// the walk.
template <class Tree, class F>
void for_each_leaf(Tree& tree, F&& f) {
  static_assert(std::is_same_v<std::remove_const_t<Tree>, UnifiedSearchCondition>);
  using Kind = UnifiedSearchCondition::Kind;
  std::vector<Tree*> pending{&tree};
  while (!pending.empty()) {
    Tree* node = pending.back();
    pending.pop_back();
    switch (node->kind) {
      case Kind::All: break;
      case Kind::And:
      case Kind::Or:
        for (auto child = node->children.rbegin(); child != node->children.rend(); ++child) pending.push_back(&*child);
        break;
      case Kind::Not:
        if (node->child) pending.push_back(node->child.get());
        break;
      default:
        if constexpr (std::is_same_v<std::invoke_result_t<F&, Tree&>, bool>) {
          if (!f(*node)) return;
        } else {
          f(*node);
        }
    }
  }
}

// Calls f(value) on every literal a leaf compares with: the value of a
// comparison, the low then the high bound of a Range, each value of an In or
// NotIn list. The patterns and texts of Like to Contains are no literals.
template <class Tree, class F>
void for_each_literal(Tree& tree, F&& f) {
  using Kind = UnifiedSearchCondition::Kind;
  for_each_leaf(tree, [&f](Tree& leaf) {
    switch (leaf.kind) {
      case Kind::Equal:
      case Kind::NotEqual:
      case Kind::Greater:
      case Kind::Less:
      case Kind::GreaterEqual:
      case Kind::LessEqual: f(leaf.value); break;
      case Kind::Range:
        f(leaf.value);
        f(leaf.high);
        break;
      case Kind::In:
      case Kind::NotIn:
        for (auto& value : leaf.values) f(value);
        break;
      default: break;
    }
  });
}

// Replaces each leaf of `tree` by what `rewrite(leaf)` gives (the leaf is
// handed over by value); the first error ends the walk and is returned.
// And, Or, Not and All are kept as they are.
template <class E, class F>
std::expected<UnifiedSearchCondition, E> rewrite_leaves(UnifiedSearchCondition tree, F&& rewrite) {
  std::optional<E> failure;
  for_each_leaf(tree, [&](UnifiedSearchCondition& leaf) {
    std::expected<UnifiedSearchCondition, E> rewritten = rewrite(std::move(leaf));
    if (!rewritten) {
      failure = std::move(rewritten.error());
      return false;
    }
    leaf = std::move(*rewritten);
    return true;
  });
  if (failure) return std::unexpected(std::move(*failure));
  return tree;
}

}  // namespace vv
