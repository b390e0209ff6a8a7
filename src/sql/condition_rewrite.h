#pragma once
// Rewriting the leaves of a condition tree (every variant that names a
// column) without recursion: a tree of any depth is walked with a list.

#include <expected>
#include <utility>
#include <vector>

#include "view/operations/search_condition.h"

namespace vv {

// Replaces each leaf of `tree` by what `rewrite(leaf)` gives (the leaf is
// handed over by value), left to right; the first error ends the walk and is
// returned. And, Or, Not and All are kept as they are.
template <class E, class F>
std::expected<UnifiedSearchCondition, E> rewrite_leaves(UnifiedSearchCondition tree, F&& rewrite) {
  using Kind = UnifiedSearchCondition::Kind;
  std::vector<UnifiedSearchCondition*> pending{&tree};
  while (!pending.empty()) {
    UnifiedSearchCondition* node = pending.back();
    pending.pop_back();
    switch (node->kind) {
      case Kind::All: break;
      case Kind::And:
      case Kind::Or:
        for (auto child = node->children.rbegin(); child != node->children.rend(); ++child) pending.push_back(&*child);
        break;
      case Kind::Not: pending.push_back(node->child.get()); break;
      default: {
        std::expected<UnifiedSearchCondition, E> rewritten = rewrite(std::move(*node));
        if (!rewritten) return std::unexpected(std::move(rewritten.error()));
        *node = std::move(*rewritten);
      }
    }
  }
  return tree;
}

}  // namespace vv
