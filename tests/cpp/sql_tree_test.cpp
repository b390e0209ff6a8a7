#include <gtest/gtest.h>

#include <string>

#include "sql/parser/parser.h"
#include "support/tree_dump.h"

namespace vv::sql {
namespace {

Expr name(std::string text) { return Expr(Ident{std::move(text), 0}); }

// a + a + ... with `operands` operands, grouped to the left: as deep as it is long.
Expr left_chain(size_t operands) {
  Expr expr = name("first");
  for (size_t i = 1; i < operands; ++i) {
    expr = Expr(BinaryOp{Box<Expr>(std::move(expr)), BinaryOperator::Plus, Box<Expr>(name("a"))});
  }
  return expr;
}

// One level of every boxed kind: an expression holding a sub-query whose
// WHERE holds a window function and whose FROM holds a parenthesised join
// over a derived table that holds the next level.
Expr mixed_level(Expr inner) {
  Query derived;
  Select derived_select;
  derived_select.projection.push_back(UnnamedExpr{std::move(inner)});
  derived.body = Box<SetExpr>(SetExpr{std::move(derived_select)});

  TableWithJoins nested{DerivedTable{false, Box<Query>(std::move(derived)), std::nullopt}, {}};
  Select select;
  select.from.push_back(TableWithJoins{NestedJoin{Box<TableWithJoins>(std::move(nested)), std::nullopt}, {}});
  WindowSpec spec;
  spec.partition_by.push_back(name("p"));
  Function function{ObjectName{{Ident{"rank", 0}}}, {}, false, std::nullopt, Box<WindowSpec>(std::move(spec))};
  select.selection = Expr(std::move(function));
  Query query;
  query.body = Box<SetExpr>(SetExpr{std::move(select)});
  return Expr(Subquery{Box<Query>(std::move(query))});
}

Statement as_statement(Expr expr) {
  Select select;
  select.projection.push_back(UnnamedExpr{std::move(expr)});
  Query query;
  query.body = Box<SetExpr>(SetExpr{std::move(select)});
  return Statement{std::move(query)};
}

// The leftmost leaf's name, found without recursion.
std::string leftmost_name(const Expr& root) {
  const Expr* expr = &root;
  while (const auto* op = expr->as<BinaryOp>()) expr = op->left.get();
  const auto* ident = expr->as<Ident>();
  return ident != nullptr ? ident->value : "";
}

// A tree far deeper than the parser ever builds: a destructor or a copy
// that recursed along it would overflow the stack (under AddressSanitizer
// with a few hundred thousand frames).
TEST(SqlTreeTest, DeepChainsAreCopiedAndFreedWithoutRecursion) {
  constexpr size_t kOperands = 300'000;
  {
    // An expression on its own: its boxes copy and free the chain.
    Expr chain = left_chain(kOperands);
    Expr copy = chain;
    EXPECT_EQ(leftmost_name(copy), "first");
    chain = name("replaced");
    EXPECT_EQ(leftmost_name(copy), "first");
  }
  // Inside a statement: the query body's box carries the chain.
  Statement statement = as_statement(left_chain(kOperands));
  EXPECT_EQ(tree_depth(statement), kOperands);

  Statement copy = statement;
  EXPECT_EQ(tree_depth(copy), kOperands);
  const Expr& copied = std::get<UnnamedExpr>(std::get<Select>(copy.as<Query>()->body->node).projection[0]).expr;
  EXPECT_EQ(leftmost_name(copied), "first");

  // The copy shares nothing: freeing the source leaves it whole.
  statement = Statement{OtherStatement{"gone"}};
  EXPECT_EQ(tree_depth(copy), kOperands);
  EXPECT_EQ(leftmost_name(copied), "first");
}

TEST(SqlTreeTest, DeepTreesOfEveryBoxedKindAreCopiedAndFreed) {
  constexpr size_t kLevels = 20'000;
  Expr expr = name("bottom");
  for (size_t i = 0; i < kLevels; ++i) expr = mixed_level(std::move(expr));
  Statement statement = as_statement(std::move(expr));
  // The outer body, then per level: the sub-query, its body, the
  // parenthesised join, the derived query and its body; the window sits
  // beside the chain.
  EXPECT_EQ(tree_depth(statement), 1 + 5 * kLevels);
  Statement copy = statement;
  EXPECT_EQ(tree_depth(copy), 1 + 5 * kLevels);
}

TEST(SqlTreeTest, CopiesAreEqualAndIndependent) {
  auto parsed = parse_statements(
      "WITH c AS (SELECT 1) SELECT DISTINCT a, COUNT(x) FILTER (WHERE x > 0) OVER (PARTITION BY b ORDER BY c "
      "ROWS 2 PRECEDING) FROM (SELECT * FROM c) AS d JOIN (e JOIN f ON e.k = f.k) ON d.a = e.a "
      "WHERE a IN (SELECT a FROM g) AND CAST(b AS INT[]) IS NOT NULL GROUP BY a ORDER BY a LIMIT 3");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  Statement original = std::move(parsed->front());
  const std::string text = dump(original);

  Statement copy = original;
  EXPECT_EQ(dump(copy), text);
  Statement assigned = Statement{OtherStatement{"x"}};
  assigned = copy;
  EXPECT_EQ(dump(assigned), text);

  // Changing the original does not reach the copies.
  std::get<Select>(std::get<Query>(original.node).body->node).projection.clear();
  EXPECT_NE(dump(original), text);
  EXPECT_EQ(dump(copy), text);
  EXPECT_EQ(dump(assigned), text);
}

TEST(SqlTreeTest, MovedFromBoxesAreEmptyAndHarmless) {
  Box<Expr> box(name("a"));
  Box<Expr> taken = std::move(box);
  EXPECT_FALSE(static_cast<bool>(box));
  ASSERT_TRUE(static_cast<bool>(taken));
  EXPECT_EQ(taken->as<Ident>()->value, "a");
  Box<Expr> copy_of_empty = box;
  EXPECT_FALSE(static_cast<bool>(copy_of_empty));
}

TEST(SqlTreeTest, DepthCountsBoxesOnTheLongestChain) {
  const std::vector<std::pair<std::string, size_t>> cases = {
      {"SELECT 1", 1},            // the query body
      {"SELECT a + b", 2},        // and the operands
      {"SELECT (a + b) * c", 4},  // Nested, then the sum's operands
      {"SELECT a FROM t WHERE b IN (SELECT c FROM u)", 3},
      {"INSERT INTO t VALUES (1, 2), (3, -4)", 2},
      {"CREATE TABLE t (a INT DEFAULT -1)", 1},
      {"DROP TABLE t", 0},
  };
  for (const auto& [sql, depth] : cases) {
    auto parsed = parse_statements(sql);
    ASSERT_TRUE(parsed.has_value()) << sql;
    EXPECT_EQ(tree_depth(parsed->front()), depth) << sql;
  }
}

}  // namespace
}  // namespace vv::sql
