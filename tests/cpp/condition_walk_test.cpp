/*
 * Tests the condition-tree walks: for_each_leaf and for_each_literal visit comparisons left to
 * right through And, Or and Not, and a callback that returns false ends the walk. rewrite_leaves
 * replaces each leaf with whatever the callback returns, and stops at the first error. The last
 * test runs the walks over a very deep tree and edits a literal in place.
 */
#include "view/operations/condition_walk.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vv {
namespace {

using Cond = UnifiedSearchCondition;
using namespace std::string_literals;

// An IsNull leaf has a column but no literal, so it adds to the leaf walk and not to the literal
// walk.
Cond name(const std::string& column) { return Cond::is_null(ColumnRef::name(column)); }

// a AND (b OR NOT c) AND All AND NOT (no child) AND (d IN (1, 2)) AND e BETWEEN 3 AND 4
Cond mixed_tree() {
  // A Not built by hand with no child; the walks must step past it without finding a leaf.
  Cond childless_not;
  childless_not.kind = Cond::Kind::Not;
  return Cond::and_of({
      Cond::equal(ColumnRef::name("a"), int64_t{0}),
      Cond::or_of({name("b"), Cond::not_of(Cond::like(ColumnRef::name("c"), "%x"))}),
      Cond::all(),
      std::move(childless_not),
      Cond::in(ColumnRef::name("d"), {int64_t{1}, int64_t{2}}),
      Cond::range(ColumnRef::name("e"), int64_t{3}, int64_t{4}),
  });
}

TEST(ConditionWalkTest, LeavesAndLiteralsLeftToRight) {
  const Cond tree = mixed_tree();
  std::vector<std::string> leaves;
  // All and the childless Not give no leaf, and IN and BETWEEN each count as one leaf.
  for_each_leaf(tree, [&](const Cond& leaf) { leaves.push_back(leaf.column.column); });
  EXPECT_EQ(leaves, (std::vector<std::string>{"a", "b", "c", "d", "e"}));

  std::vector<ColumnValue> literals;
  for_each_literal(tree, [&](const ColumnValue& value) { literals.push_back(value); });
  EXPECT_EQ(literals, (std::vector<ColumnValue>{int64_t{0}, int64_t{1}, int64_t{2}, int64_t{3}, int64_t{4}}));
}

TEST(ConditionWalkTest, FalseEndsTheWalk) {
  const Cond tree = mixed_tree();
  std::vector<std::string> leaves;
  for_each_leaf(tree, [&](const Cond& leaf) {
    leaves.push_back(leaf.column.column);
    // Returning false at b ends the whole walk, so c is not visited even though it sits in the
    // same Or.
    return leaf.column.column != "b";
  });
  EXPECT_EQ(leaves, (std::vector<std::string>{"a", "b"}));
}

TEST(ConditionWalkTest, RewriteReplacesLeavesOrStopsAtTheFirstError) {
  const auto doubled = [](Cond leaf) -> std::expected<Cond, std::string> {
    if (leaf.column.column == "d") return std::unexpected("no d"s);
    leaf.column.column += leaf.column.column;
    return leaf;
  };
  std::vector<std::string> seen;
  auto failed = rewrite_leaves<std::string>(mixed_tree(), [&](Cond leaf) {
    seen.push_back(leaf.column.column);
    return doubled(std::move(leaf));
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "no d");
  // Leaf d fails and e is never offered; failed holds only the error.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "d"}));

  // A leaf may become a connective; it is not walked again.
  auto rewritten = rewrite_leaves<std::string>(Cond::not_of(Cond::or_of({name("x"), name("y")})), [](Cond leaf) {
    // The expected form keeps the Not/Or shape and shows each And of copies as it was returned.
    return std::expected<Cond, std::string>(Cond::and_of({leaf, leaf}));
  });
  ASSERT_TRUE(rewritten.has_value());
  EXPECT_EQ(
      rewritten->variant_form(),
      "Not(Or([And([IsNull(Name(\"x\")), IsNull(Name(\"x\"))]), And([IsNull(Name(\"y\")), IsNull(Name(\"y\"))])]))");
}

TEST(ConditionWalkTest, DeepTreesInBoundedStack) {
  Cond tree = Cond::equal(ColumnRef::name("n"), int64_t{7});
  // Alternating one-child And and Not, 100,000 levels deep, so a walk that uses a call frame per
  // level could run out of stack.
  for (int i = 0; i < 100000; ++i) {
    if (i % 2) {
      tree = Cond::not_of(std::move(tree));
    } else {
      std::vector<Cond> only;
      only.push_back(std::move(tree));
      tree = Cond::and_of(std::move(only));
    }
  }
  size_t literals = 0;
  // The callback takes a non-const reference, so the assignment changes the tree's own literal.
  for_each_literal(tree, [&](ColumnValue& value) {
    value = int64_t{8};
    ++literals;
  });
  EXPECT_EQ(literals, 1u);
  // Descend by hand: a Not holds its operand in child, and an And holds it in children[0].
  const Cond* leaf = &tree;
  while (leaf->kind != Cond::Kind::Equal) leaf = leaf->kind == Cond::Kind::Not ? leaf->child.get() : &leaf->children[0];
  EXPECT_EQ(leaf->value, ColumnValue(int64_t{8}));
}

}  // namespace
}  // namespace vv
