/*
 * Tests the search condition tree and its error type through their printed variant forms. The
 * tests cover every condition and column reference kind, the enum order of kinds, quoting and
 * escaping of texts, and deep copies that share nothing with the source. They also cover assigning
 * a subtree over its own root, depth counting, and equality that compares literals by type and
 * bits. The deep-tree tests build and free trees 100000 levels deep, and compare them, where
 * recursion over the nodes would exhaust the stack.
 */
#include "view/operations/search_condition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "view/operations/unified_search_error.h"

namespace vv {
namespace {

using Cond = UnifiedSearchCondition;

// These fix the integer alternative of a literal, so Int64 and UInt64 forms can be told apart.
ColumnValue i64(int64_t v) { return ColumnValue(v); }
ColumnValue u64(uint64_t v) { return ColumnValue(v); }

// Builds child lists by moving. An initializer list only allows copying its elements, which would
// clone whole subtrees.
std::vector<Cond> list(Cond a) {
  std::vector<Cond> out;
  out.push_back(std::move(a));
  return out;
}
std::vector<Cond> list(Cond a, Cond b) {
  std::vector<Cond> out = list(std::move(a));
  out.push_back(std::move(b));
  return out;
}

TEST(SearchConditionTest, ColumnRefForms) {
  EXPECT_EQ(ColumnRef::id(17).variant_form(), "Id(17)");
  // The largest uint64 prints in full, as an unsigned number.
  EXPECT_EQ(ColumnRef::id(18446744073709551615ULL).variant_form(), "Id(18446744073709551615)");
  EXPECT_EQ(ColumnRef::name("n").variant_form(), "Name(\"n\")");
  EXPECT_EQ(ColumnRef::qualified("t", "c").variant_form(), "Qualified(\"t\", \"c\")");
  // Empty names still print as a pair of quoted empty strings.
  EXPECT_EQ(ColumnRef::qualified("", "").variant_form(), "Qualified(\"\", \"\")");
}

TEST(SearchConditionTest, EveryVariantForm) {
  const ColumnRef c = ColumnRef::id(2);
  const std::vector<std::pair<Cond, std::string>> cases = [&] {
    std::vector<std::pair<Cond, std::string>> out;
    out.emplace_back(Cond::all(), "All");
    out.emplace_back(Cond::equal(c, Null{}), "Equal(Id(2), Null)");
    out.emplace_back(Cond::not_equal(c, i64(-5)), "NotEqual(Id(2), Int64(-5))");
    // A bare double becomes a Float64 literal and a std::string becomes a String literal.
    out.emplace_back(Cond::greater(c, 1.5), "Greater(Id(2), Float64(1.5))");
    out.emplace_back(Cond::less(c, u64(7)), "Less(Id(2), UInt64(7))");
    out.emplace_back(Cond::greater_equal(c, std::string("x")), "GreaterEqual(Id(2), String(\"x\"))");
    out.emplace_back(Cond::less_equal(c, i64(0)), "LessEqual(Id(2), Int64(0))");
    out.emplace_back(Cond::range(ColumnRef::id(7), i64(1), i64(5)), "Range(Id(7), Int64(1), Int64(5))");
    out.emplace_back(Cond::is_null(ColumnRef::id(1)), "IsNull(Id(1))");
    out.emplace_back(Cond::is_not_null(ColumnRef::name("n")), "IsNotNull(Name(\"n\"))");
    out.emplace_back(Cond::like(ColumnRef::name("n"), "a%"), "Like(Name(\"n\"), \"a%\")");
    out.emplace_back(Cond::ilike(c, "A_c"), "ILike(Id(2), \"A_c\")");
    // An empty pattern is kept and printed as an empty string.
    out.emplace_back(Cond::starts_with(c, ""), "StartsWith(Id(2), \"\")");
    out.emplace_back(Cond::ends_with(ColumnRef::qualified("t", "c"), "z"), "EndsWith(Qualified(\"t\", \"c\"), \"z\")");
    out.emplace_back(Cond::contains(c, "%"), "Contains(Id(2), \"%\")");
    out.emplace_back(Cond::in(ColumnRef::id(3), {i64(1), u64(2)}), "In(Id(3), [Int64(1), UInt64(2)])");
    // An empty value list prints as [], the same way as empty And and Or below.
    out.emplace_back(Cond::in(ColumnRef::id(3), {}), "In(Id(3), [])");
    out.emplace_back(Cond::not_in(c, {Null{}}), "NotIn(Id(2), [Null])");
    out.emplace_back(Cond::and_of({}), "And([])");
    out.emplace_back(Cond::or_of({}), "Or([])");
    out.emplace_back(Cond::or_of(list(Cond::equal(c, Null{}), Cond::all())), "Or([Equal(Id(2), Null), All])");
    out.emplace_back(Cond::and_of(list(Cond::all())), "And([All])");
    out.emplace_back(Cond::not_of(Cond::is_null(ColumnRef::id(1))), "Not(IsNull(Id(1)))");
    out.emplace_back(Cond::not_of(Cond::and_of(list(Cond::not_of(Cond::all()), Cond::or_of({})))),
                     "Not(And([Not(All), Or([])]))");
    return out;
  }();
  for (const auto& [condition, form] : cases) EXPECT_EQ(condition.variant_form(), form);
}

TEST(SearchConditionTest, KindsKeepTheirDeclarationOrder) {
  const std::vector<std::string> names = {"All",          "Equal",     "NotEqual",   "Greater",  "Less",
                                          "GreaterEqual", "LessEqual", "Range",      "IsNull",   "IsNotNull",
                                          "Like",         "ILike",     "StartsWith", "EndsWith", "Contains",
                                          "In",           "NotIn",     "And",        "Or",       "Not"};
  // Kind values 0 to 19 must map to these 20 names in this order, so the numbering of the enum
  // cannot be rearranged.
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(kind_name(static_cast<Cond::Kind>(i)), names[i]) << "index " << i;
  EXPECT_EQ(static_cast<int>(Cond::Kind::Not), 19);
  EXPECT_EQ(static_cast<int>(ColumnRef::Kind::Qualified), 2);
}

TEST(SearchConditionTest, TextsAreQuotedAndEscaped) {
  // Quotes and backslashes inside a name are escaped with a backslash.
  EXPECT_EQ(ColumnRef::name("a\"b\\c").variant_form(), "Name(\"a\\\"b\\\\c\")");
  EXPECT_EQ(ColumnRef::qualified("t\n", "c\t").variant_form(), "Qualified(\"t\\n\", \"c\\t\")");
  // The length is given so the string keeps its embedded NUL, which prints as \0.
  EXPECT_EQ(Cond::like(ColumnRef::id(1), std::string("x\0y\r", 4)).variant_form(), "Like(Id(1), \"x\\0y\\r\")");
  // A combining mark and a zero-width space are escaped; other text stands as it is.
  EXPECT_EQ(Cond::contains(ColumnRef::id(1), "e\xCC\x81 \xE2\x80\x8B\xCE\xA3").variant_form(),
            "Contains(Id(1), \"e\\u{301} \\u{200b}\xCE\xA3\")");
  // A String literal's text is escaped the same way as patterns and names.
  EXPECT_EQ(Cond::equal(ColumnRef::id(1), std::string("q\"")).variant_form(), "Equal(Id(1), String(\"q\\\"\"))");
}

TEST(SearchConditionTest, ErrorForms) {
  const std::vector<std::pair<UnifiedSearchError, std::string>> cases = {
      {UnifiedSearchError::column_not_found("c"), "ColumnNotFound(\"c\")"},
      {UnifiedSearchError::invalid_operation("Find rows failed: x"), "InvalidOperation(\"Find rows failed: x\")"},
      {UnifiedSearchError::type_mismatch("t"), "TypeMismatch(\"t\")"},
      {UnifiedSearchError::pattern_error("p\"q"), "PatternError(\"p\\\"q\")"},
      {UnifiedSearchError::from_table(TableError::column_not_found(5)), "TableError(ColumnNotFound(5))"},
      {UnifiedSearchError::from_table(TableError::from_column(ColumnError::type_mismatch())),
       "TableError(ColumnError(TypeMismatch))"},
      {UnifiedSearchError::virtual_table_error("Column 4 not found"), "VirtualTableError(\"Column 4 not found\")"},
  };
  for (const auto& [error, form] : cases) EXPECT_EQ(error.variant_form(), form);
  EXPECT_EQ(static_cast<int>(UnifiedSearchError::Kind::VirtualTableError), 5);
}

// A tree ten levels deep under Not and And, with every payload kind inside.
Cond ten_levels() {
  // The leaf at depth 1 holds an Int64, a String and a null. Each of the nine loop levels adds one
  // wrapper, for a depth of 10.
  Cond tree = Cond::in(ColumnRef::qualified("t", "c"), {i64(1), std::string("two"), Null{}});
  for (int level = 1; level < 10; ++level) {
    if (level % 2 == 0) {
      tree = Cond::not_of(std::move(tree));
    } else {
      // On odd levels the tree becomes the first child of an And, next to a Range whose bounds mix
      // an Int64 and a Float64.
      tree = Cond::and_of(list(std::move(tree), Cond::range(ColumnRef::name("r"), i64(level), 2.5 * level)));
    }
  }
  return tree;
}

TEST(SearchConditionTest, DeepCopyIsIndependent) {
  auto source = std::make_unique<Cond>(ten_levels());
  const std::string form = source->variant_form();
  EXPECT_EQ(condition_depth(*source), 10u);

  // clone makes the deep copy; the later checks show it shares no nodes with the source.
  Cond copy = source->clone();
  EXPECT_EQ(copy.variant_form(), form);

  // Changing the source's innermost leaf, then freeing it, leaves the copy as it was.
  Cond* node = source.get();
  while (node->kind != Cond::Kind::In) node = node->child ? node->child.get() : &node->children[0];
  node->values[1] = std::string("changed");
  node->column.table = "other";
  EXPECT_NE(source->variant_form(), form);
  // Freeing the source must leave the copy intact, which it can be only if no node is shared.
  source.reset();
  EXPECT_EQ(copy.variant_form(), form);

  // Copy assignment replaces a whole tree.
  Cond assigned = Cond::not_of(Cond::all());
  assigned = copy;
  EXPECT_EQ(assigned.variant_form(), form);
  // Reassigning the copy must not reach into the tree that was copied from it.
  copy = Cond::all();
  EXPECT_EQ(assigned.variant_form(), form);
  assigned = assigned;  // self-assignment keeps the tree
  EXPECT_EQ(assigned.variant_form(), form);
}

TEST(SearchConditionTest, AssigningASubtreeToItsRootKeepsTheSubtree) {
  Cond tree = Cond::not_of(Cond::or_of(list(Cond::is_null(ColumnRef::id(1)), Cond::all())));
  // The right side lives inside the tree being replaced. The expected form shows the subtree
  // survives, so assignment must take hold of it before freeing the old root.
  tree = std::move(*tree.child);
  EXPECT_EQ(tree.variant_form(), "Or([IsNull(Id(1)), All])");
  tree = std::move(tree.children[0]);
  EXPECT_EQ(tree.variant_form(), "IsNull(Id(1))");
}

// Alternates Not and single-child And above a leaf.
Cond nested(size_t levels) {
  // Level 1 wraps the leaf in an And, level 2 in a Not, and so on. The depth therefore equals
  // `levels`, and an odd top level leaves an And outermost.
  Cond tree = Cond::equal(ColumnRef::id(1), i64(1));
  for (size_t level = 1; level < levels; ++level) {
    if (level % 2 == 0) {
      tree = Cond::not_of(std::move(tree));
    } else {
      std::vector<Cond> children;
      children.push_back(std::move(tree));
      children.push_back(Cond::all());
      tree = Cond::and_of(std::move(children));
    }
  }
  return tree;
}

TEST(SearchConditionTest, AHundredThousandLevelsAreFreedWithoutRecursion) {
  {
    // Leaving this block destroys a 100000-level tree, which the test expects to finish without
    // running out of stack.
    Cond tree = nested(100000);
    EXPECT_EQ(condition_depth(tree), 100000u);
  }
  // Replacing a deep tree frees it the same way.
  Cond tree = nested(100000);
  // Assignment frees the old deep tree as well.
  tree = Cond::all();
  EXPECT_EQ(tree.variant_form(), "All");
  auto boxed = std::make_unique<Cond>(nested(100000));
  boxed.reset();
}

TEST(SearchConditionTest, AThousandLevelsCopyAndPrint) {
  // With the depth at kMaxConditionDepth, levels 1 to 999 give the 500 And and 499 Not wrappers
  // that the checks below count.
  const Cond tree = nested(kMaxConditionDepth);
  const Cond copy = tree.clone();
  EXPECT_EQ(condition_depth(copy), kMaxConditionDepth);
  const std::string form = copy.variant_form();
  EXPECT_EQ(form, tree.variant_form());
  // 500 And([ and 499 Not( wrappers around the leaf, an And outermost.
  EXPECT_EQ(form.rfind("And([Not(And([Not(", 0), 0u);
  // The innermost wrappers: level 1's And around the leaf, inside level 2's Not.
  EXPECT_NE(form.find("Not(And([Equal(Id(1), Int64(1)), All]))"), std::string::npos);
  // Each Not adds 5 characters and each And adds 12, around the 22-character leaf: 499 × 5 + 500 ×
  // 12 + 22 = 8517.
  EXPECT_EQ(form.size(), 499 * std::string("Not()").size() + 500 * std::string("And([, All])").size() +
                             std::string("Equal(Id(1), Int64(1))").size());
}

TEST(SearchConditionTest, DepthCountsLevels) {
  EXPECT_EQ(condition_depth(Cond::all()), 1u);
  // An And with no children counts as one level, like a leaf.
  EXPECT_EQ(condition_depth(Cond::and_of({})), 1u);
  EXPECT_EQ(condition_depth(Cond::not_of(Cond::all())), 2u);
  // The deepest branch counts, wherever it is.
  EXPECT_EQ(condition_depth(Cond::or_of(list(Cond::all(), Cond::not_of(Cond::not_of(Cond::all()))))), 4u);
}

TEST(SearchConditionTest, EqualTreesAreTheSameConditionAsWritten) {
  const Cond tree =
      Cond::and_of(list(Cond::range(ColumnRef::name("r"), i64(1), 2.5),
                        Cond::or_of(list(Cond::in(ColumnRef::id(3), {i64(1), Null{}}),
                                         Cond::not_of(Cond::like(ColumnRef::qualified("t", "c"), "a%"))))));
  EXPECT_TRUE(tree == tree.clone());
  // Two NaN literals are equal here although NaN != NaN, because literals are compared by bits.
  EXPECT_TRUE(Cond::equal(ColumnRef::id(1), std::nan("")) == Cond::equal(ColumnRef::id(1), std::nan("")));
  // Each pair differs in one field, or in a literal's type or bits.
  const std::vector<std::pair<Cond, Cond>> unlike = [] {
    std::vector<std::pair<Cond, Cond>> out;
    out.emplace_back(Cond::equal(ColumnRef::id(1), i64(1)), Cond::equal(ColumnRef::id(1), u64(1)));
    // 0.0 and -0.0 differ in their sign bit, so the conditions differ even though the values
    // compare equal as doubles.
    out.emplace_back(Cond::equal(ColumnRef::id(1), 0.0), Cond::equal(ColumnRef::id(1), -0.0));
    out.emplace_back(Cond::equal(ColumnRef::id(1), i64(1)), Cond::not_equal(ColumnRef::id(1), i64(1)));
    out.emplace_back(Cond::equal(ColumnRef::id(1), i64(1)), Cond::equal(ColumnRef::id(2), i64(1)));
    out.emplace_back(Cond::is_null(ColumnRef::name("a")), Cond::is_null(ColumnRef::qualified("t", "a")));
    out.emplace_back(Cond::is_null(ColumnRef::qualified("t", "a")), Cond::is_null(ColumnRef::qualified("u", "a")));
    out.emplace_back(Cond::range(ColumnRef::id(1), i64(1), i64(2)), Cond::range(ColumnRef::id(1), i64(1), i64(3)));
    out.emplace_back(Cond::like(ColumnRef::id(1), "a%"), Cond::like(ColumnRef::id(1), "a_"));
    // A repeated value makes the lists unlike; In lists are not treated as sets.
    out.emplace_back(Cond::in(ColumnRef::id(1), {i64(1)}), Cond::in(ColumnRef::id(1), {i64(1), i64(1)}));
    out.emplace_back(Cond::and_of(list(Cond::all())), Cond::or_of(list(Cond::all())));
    // Children compare in order, so swapped operands make a different And.
    out.emplace_back(Cond::and_of(list(Cond::all(), Cond::is_null(ColumnRef::id(1)))),
                     Cond::and_of(list(Cond::is_null(ColumnRef::id(1)), Cond::all())));
    out.emplace_back(Cond::not_of(Cond::is_null(ColumnRef::id(1))), Cond::not_of(Cond::is_null(ColumnRef::id(2))));
    return out;
  }();
  for (const auto& [a, b] : unlike) {
    EXPECT_FALSE(a == b) << a.variant_form() << " vs " << b.variant_form();
    // Both directions are checked, so equality must be symmetric.
    EXPECT_FALSE(b == a) << b.variant_form() << " vs " << a.variant_form();
  }
}

TEST(SearchConditionTest, DeepTreesCompareWithoutRecursion) {
  const Cond tree = nested(100000);
  EXPECT_TRUE(tree == nested(100000));
  // One level fewer must compare unequal, and this comparison too must not recurse 100000 deep.
  EXPECT_FALSE(tree == nested(99999));
}

}  // namespace
}  // namespace vv
