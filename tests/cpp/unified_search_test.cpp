/*
 * Checks that the unified condition search gives the same row sets, errors and result tables over
 * a stored Table2 and over a VirtualTable2. A typed fixture builds an identical eight-row table of
 * each kind, with a k column holding each row's number. Each typed test runs a list of cases
 * through evaluate_unified_condition_rss or one of the search functions and compares sorted keys,
 * error prefixes or rendered result lines. Searches copy the matching rows into a new
 * VirtualTable2 whose column ids come from generate_column_mapping and whose row ids are freshly
 * drawn. Untyped tests pin each kind's error texts, column reference resolution and how a virtual
 * table's search picks its columns.
 */
#include "view/operations/unified_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "table/storage/table2.h"
#include "table/utils/name_hash.h"
#include "view/utils/execution_context.h"
#include "view/utils/vrow_id.h"

namespace vv {
namespace {

using Cond = UnifiedSearchCondition;
using Keys = std::vector<int64_t>;

// Lower bound for row ids drawn for result tables: every copied or ordered row's id is checked to
// be at least kBit63 + 1.
constexpr uint64_t kBit63 = uint64_t{1} << 63;
// A column id that neither fixture table has. Conditions on it fail, except Like, which selects
// nothing; an ordered search turns it into a String column of Nulls.
constexpr uint64_t kMissing = 12345;
// Stored in row 3's f. Equality and In find it by its bits, and ordering puts it after every other
// float.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The columns, keyed by the name hash of their names as in a stored table:
// k identifies each row (its value is the row's number), i Int64, f Float64,
// s String, u UInt64.
const uint64_t K = name_hash("k");
// Each id is name_hash of the name, so ColumnRef::name("i") resolves to I.
const uint64_t I = name_hash("i");
const uint64_t F = name_hash("f");
const uint64_t S = name_hash("s");
const uint64_t U = name_hash("u");

// A reference by raw id, which resolve_column_ref returns unchanged.
ColumnRef ref(uint64_t id) { return ColumnRef::id(id); }

// One fixture row's i, f, s and u cells. A Null{} cell is a real null, kept apart from the
// marker-valued cells in row 4.
struct Row {
  ColumnValue i, f, s, u;
};

// INT64_MIN and UINT64_MAX in row 4 are the bits of the columns' internal
// null markers: ordinary values all the same.
std::vector<Row> rows() {
  // Row n gets k = n, and every expected key list below is worked from this table. For example,
  // row 2 has null i and u, row 4 null f, and row 5 null s, which is why IsNotNull(s) selects all
  // rows but 5.
  return {
      {int64_t{1}, 1.5, std::string("abc"), uint64_t{10}},
      {int64_t{2}, -0.0, std::string("abcd"), uint64_t{20}},
      {Null{}, 0.0, std::string("aéc"), Null{}},
      {int64_t{3}, kNaN, std::string("σας"), uint64_t{30}},
      {std::numeric_limits<int64_t>::min(), Null{}, std::string("ΟΔΟΣ"), std::numeric_limits<uint64_t>::max()},
      {int64_t{2}, 2.5, Null{}, uint64_t{20}},
      {int64_t{-7}, 1.5, std::string(""), uint64_t{40}},
      {int64_t{5}, -1.0, std::string("xabcx"), uint64_t{50}},
  };
}

// Fills any map-like Values indexed by column id, so the same code serves both table kinds'
// RowValues.
template <class Values>
Values row_values(int64_t k, const Row& row) {
  Values values;
  values[K] = ColumnValue(k);
  values[I] = row.i;
  values[F] = row.f;
  values[S] = row.s;
  values[U] = row.u;
  return values;
}

// Only the two specialisations below are defined, one per table kind, so the fixture can build its
// T.
template <class T>
T make_table();

// The EXPECT_TRUE checks report a failed column add or insert without aborting, so later
// assertions still run and show what the failure caused.
template <>
Table2 make_table<Table2>() {
  Table2 table;
  EXPECT_TRUE(table.add_column(K, Column::new_int64()));
  EXPECT_TRUE(table.add_column(I, Column::new_int64()));
  EXPECT_TRUE(table.add_column(F, Column::new_float64()));
  EXPECT_TRUE(table.add_column(S, Column::new_string()));
  EXPECT_TRUE(table.add_column(U, Column::new_uint64()));
  // Counting from 0 ties each row's k to its position in rows().
  int64_t k = 0;
  for (const Row& row : rows()) EXPECT_TRUE(table.insert_row(row_values<Table2::RowValues>(k++, row)));
  return table;
}

// The same columns and rows as the Table2 version, so both kinds must give identical answers to
// every case.
template <>
VirtualTable2 make_table<VirtualTable2>() {
  VirtualTable2 table;
  EXPECT_TRUE(table.add_column(K, Column::new_int64()));
  EXPECT_TRUE(table.add_column(I, Column::new_int64()));
  EXPECT_TRUE(table.add_column(F, Column::new_float64()));
  EXPECT_TRUE(table.add_column(S, Column::new_string()));
  EXPECT_TRUE(table.add_column(U, Column::new_uint64()));
  int64_t k = 0;
  for (const Row& row : rows()) EXPECT_TRUE(table.insert_row(row_values<VirtualTable2::RowValues>(k++, row)));
  return table;
}

// The k of each row of a set of the table's row ids, ascending.
template <class T>
Keys keys_of(const T& table, const RangeSplitSortAtom& rows) {
  Keys keys;
  // Reads k through unified::get_value and unwraps it as Int64, which assumes every selected row
  // has a k cell. Sorting afterwards makes the comparison independent of the order in which
  // for_each visits the ids.
  rows.for_each([&](uint64_t row_id) { keys.push_back(std::get<int64_t>(*unified::get_value(table, row_id, K))); });
  std::sort(keys.begin(), keys.end());
  return keys;
}

// The cells of a result table in output order (row_order when set, else
// ascending row ids), one line per row of the given columns' variant forms.
std::vector<std::string> lines_of(const VirtualTable2& table, const std::vector<uint64_t>& column_ids) {
  std::vector<uint64_t> order = table.row_order.empty() ? table.all_row_ids() : table.row_order;
  std::vector<std::string> lines;
  for (const uint64_t row_id : order) {
    std::string line;
    for (const uint64_t column_id : column_ids) {
      const std::optional<ColumnValue> value = table.get_value(row_id, column_id);
      // A missing cell prints as "-", so each row still yields one token per requested column.
      line += (line.empty() ? "" : " ") + (value ? value->variant_form() : "-");
    }
    lines.push_back(line);
  }
  return lines;
}

// Each typed test gets its own freshly built table, once for each kind in TableKinds.
template <class T>
class UnifiedSearchTest : public ::testing::Test {
 protected:
  T table = make_table<T>();
};

using TableKinds = ::testing::Types<Table2, VirtualTable2>;
// Every TYPED_TEST below runs twice, once over Table2 and once over VirtualTable2.
TYPED_TEST_SUITE(UnifiedSearchTest, TableKinds);

// A named condition and the ascending k values it must select.
struct Selects {
  std::string name;
  Cond condition;
  Keys keys;
};

std::vector<Selects> selecting_cases() {
  const Keys all = {0, 1, 2, 3, 4, 5, 6, 7};
  // Every row but 5, whose s is Null.
  const Keys strings = {0, 1, 2, 3, 4, 6, 7};
  std::vector<Selects> cases;
  auto add = [&](std::string name, Cond condition, Keys keys) {
    cases.push_back({std::move(name), std::move(condition), std::move(keys)});
  };
  add("All", Cond::all(), all);
  add("Equal", Cond::equal(ref(I), int64_t{2}), {1, 5});
  // Row 4's INT64_MIN is stored as an ordinary value, so equality finds it rather than treating it
  // as null.
  add("Equal finds a marker value", Cond::equal(ref(I), std::numeric_limits<int64_t>::min()), {4});
  // The column's lookup matches exact bits; a condition's equality holds
  // 0.0 and -0.0 equal, as its comparisons do. A NaN finds its own bits.
  add("Equal 0.0 finds both zeros", Cond::equal(ref(F), 0.0), {1, 2});
  add("Equal -0.0 finds both zeros", Cond::equal(ref(F), -0.0), {1, 2});
  add("NotEqual 0.0 drops both zeros", Cond::not_equal(ref(F), 0.0), {0, 3, 4, 5, 6, 7});
  add("NotEqual -0.0 drops both zeros", Cond::not_equal(ref(F), -0.0), {0, 3, 4, 5, 6, 7});
  add("In a zero", Cond::in(ref(F), {-0.0, 2.5}), {1, 2, 5});
  add("In both zeros", Cond::in(ref(F), {0.0, -0.0}), {1, 2});
  add("NotIn a zero", Cond::not_in(ref(F), {0.0}), {0, 3, 4, 5, 6, 7});
  add("Not of Equal 0.0", Cond::not_of(Cond::equal(ref(F), 0.0)), {0, 3, 4, 5, 6, 7});
  add("Equal NaN bits", Cond::equal(ref(F), kNaN), {3});
  add("In NaN bits", Cond::in(ref(F), {kNaN}), {3});
  // Row 4, whose f is Null, is kept, just as NotEqual on i keeps its Null row 2.
  add("NotEqual NaN bits", Cond::not_equal(ref(F), kNaN), {0, 1, 2, 4, 5, 6, 7});
  add("Equal Null", Cond::equal(ref(I), Null{}), {2});
  add("Equal text", Cond::equal(ref(S), std::string("σας")), {3});
  add("NotEqual keeps Null rows", Cond::not_equal(ref(I), int64_t{2}), {0, 2, 3, 4, 6, 7});
  // f values 1.5, 2.5 and 1.5 in rows 0, 5 and 6. Row 2's 0.0 is not strictly greater, and neither
  // row 3's NaN nor row 4's Null is selected.
  add("Greater", Cond::greater(ref(F), 0.0), {0, 5, 6});
  // Row 4's INT64_MIN and row 6's -7. The Null in row 2 is not less than anything.
  add("Less", Cond::less(ref(I), int64_t{0}), {4, 6});
  // u values 30, UINT64_MAX, 40 and 50 in rows 3, 4, 6 and 7. The marker value compares as the
  // largest UInt64.
  add("GreaterEqual", Cond::greater_equal(ref(U), uint64_t{30}), {3, 4, 6, 7});
  // Rows 1 (-0.0), 2 (0.0) and 7 (-1.0).
  add("LessEqual", Cond::less_equal(ref(F), 0.0), {1, 2, 7});
  // Both bounds are inclusive: i values 1, 2, 3 and 2 in rows 0, 1, 3 and 5.
  add("Range", Cond::range(ref(I), int64_t{1}, int64_t{3}), {0, 1, 3, 5});
  add("Range of floats, both ends in", Cond::range(ref(F), -0.0, 1.5), {0, 1, 2, 6});
  add("IsNull", Cond::is_null(ref(F)), {4});
  // Only the real null in row 2. Row 4's UINT64_MAX does not count as null.
  add("IsNull of a marker column", Cond::is_null(ref(U)), {2});
  add("IsNotNull", Cond::is_not_null(ref(S)), strings);
  add("Like a%c", Cond::like(ref(S), "a%c"), {0, 2});
  // The underscore takes "é" as one character even though it is two bytes in UTF-8.
  add("Like a_c: one code point", Cond::like(ref(S), "a_c"), {0, 2});
  add("Like %", Cond::like(ref(S), "%"), strings);
  // An empty pattern matches only the empty string in row 6.
  add("Like empty", Cond::like(ref(S), ""), {6});
  add("Like is whole text", Cond::like(ref(S), "abc"), {0});
  // Like over a non-string column, or over a missing column, selects nothing rather than failing.
  add("Like over UInt64 cells", Cond::like(ref(U), "%"), {});
  add("Like on a missing column", Cond::like(ref(kMissing), "%"), {});
  // Row 3's "σας" matches even though its last letter is the final-form sigma.
  add("ILike folds sigmas", Cond::ilike(ref(S), "ΣΑΣ"), {3});
  // Row 3's "σας" and row 4's "ΟΔΟΣ" both hold a letter that folds to Σ.
  add("ILike %Σ%", Cond::ilike(ref(S), "%Σ%"), {3, 4});
  add("ILike is whole text", Cond::ilike(ref(S), "ABC"), {0});
  add("StartsWith", Cond::starts_with(ref(S), "ab"), {0, 1});
  add("StartsWith empty", Cond::starts_with(ref(S), ""), strings);
  add("EndsWith", Cond::ends_with(ref(S), "c"), {0, 2});
  // A suffix longer than every cell matches nothing rather than reading past a cell.
  add("EndsWith longer than the cell", Cond::ends_with(ref(S), "xxabc"), {});
  add("Contains", Cond::contains(ref(S), "abc"), {0, 1, 7});
  // Contains treats % as a plain character, and no cell holds "a%".
  add("Contains takes % literally", Cond::contains(ref(S), "a%"), {});
  // A Null in the list selects the Null row 2 along with rows 0 and 3.
  add("In", Cond::in(ref(I), {int64_t{1}, int64_t{3}, Null{}}), {0, 2, 3});
  add("In markers", Cond::in(ref(U), {uint64_t{20}, std::numeric_limits<uint64_t>::max()}), {1, 4, 5});
  add("In empty", Cond::in(ref(I), {}), {});
  add("NotIn", Cond::not_in(ref(I), {int64_t{2}}), {0, 2, 3, 4, 6, 7});
  add("NotIn empty", Cond::not_in(ref(I), {}), all);
  // i >= 1 gives rows 0, 1, 3, 5 and 7; f <= 1.5 gives rows 0, 1, 2, 6 and 7; their intersection
  // is 0, 1 and 7.
  add("And", Cond::and_of([] {
        std::vector<Cond> children;
        children.push_back(Cond::greater_equal(ref(I), int64_t{1}));
        children.push_back(Cond::less_equal(ref(F), 1.5));
        return children;
      }()),
      {0, 1, 7});
  // An And of no children selects nothing rather than every row.
  add("And empty", Cond::and_of({}), {});
  add("Or", Cond::or_of([] {
        std::vector<Cond> children;
        children.push_back(Cond::equal(ref(I), int64_t{1}));
        children.push_back(Cond::equal(ref(I), int64_t{5}));
        return children;
      }()),
      {0, 7});
  add("Or empty", Cond::or_of({}), {});
  // The complement of the Null row 2.
  add("Not", Cond::not_of(Cond::is_null(ref(I))), {0, 1, 3, 4, 5, 6, 7});
  add("Name", Cond::equal(ColumnRef::name("i"), int64_t{3}), {3});
  // The qualifier's table name plays no part; only the column name's hash is used.
  add("Qualified ignores its table", Cond::equal(ColumnRef::qualified("whatever", "i"), int64_t{3}), {3});
  // The first child matches nothing: the second is still evaluated, and
  // its failure is reported (below). Here the empty intersection after the
  // second child stops the evaluation before the failing third.
  add("And stops at the first empty intersection", Cond::and_of([] {
        std::vector<Cond> children;
        // Selects rows 0, 1 and 5, while the next child selects only row 3.
        children.push_back(Cond::in(ref(I), {int64_t{1}, int64_t{2}}));
        children.push_back(Cond::equal(ref(I), int64_t{3}));
        children.push_back(Cond::equal(ref(kMissing), int64_t{1}));
        return children;
      }()),
      {});
  return cases;
}

// Each case must succeed on both kinds. ASSERT_TRUE stops the test at the first failing case and
// prints that case's error in variant form.
TYPED_TEST(UnifiedSearchTest, EveryVariantSelectsTheSameRows) {
  for (const Selects& each : selecting_cases()) {
    auto rows = evaluate_unified_condition_rss(this->table, each.condition);
    ASSERT_TRUE(rows) << each.name << ": " << rows.error().variant_form();
    EXPECT_EQ(keys_of(this->table, *rows), each.keys) << each.name;
  }
}

// Only the text's start is fixed for both kinds; what follows it differs by table kind, as
// UnifiedSearchTextsTest pins.
struct Fails {
  std::string name;
  Cond condition;
  std::string prefix;
};

std::vector<Fails> failing_cases() {
  std::vector<Fails> cases;
  auto add = [&](std::string name, Cond condition, std::string prefix) {
    cases.push_back({std::move(name), std::move(condition), std::move(prefix)});
  };
  add("Equal on a missing column", Cond::equal(ref(kMissing), int64_t{1}), "Find rows failed: ");
  // The value's type must match the column's type: an Int64 value on the Float64 column fails.
  add("Equal of another type", Cond::equal(ref(F), int64_t{1}), "Find rows failed: ");
  // The special handling of zeros applies only to float columns; 0.0 on an Int64 column fails like
  // any other mismatch.
  add("Equal of a zero on an Int64 column", Cond::equal(ref(I), 0.0), "Find rows failed: ");
  add("NotEqual of a zero on a missing column", Cond::not_equal(ref(kMissing), -0.0), "Find rows failed: ");
  add("NotEqual", Cond::not_equal(ref(kMissing), int64_t{1}), "Find rows failed: ");
  add("Greater", Cond::greater(ref(F), int64_t{1}), "Find greater failed: ");
  add("Less", Cond::less(ref(kMissing), int64_t{1}), "Find less failed: ");
  add("GreaterEqual", Cond::greater_equal(ref(S), int64_t{1}), "Find equal_or_greater failed: ");
  // A UInt64 value on an Int64 column is not converted; it fails.
  add("LessEqual", Cond::less_equal(ref(I), uint64_t{1}), "Find equal_or_less failed: ");
  add("Range", Cond::range(ref(kMissing), int64_t{1}, int64_t{2}), "Find between failed: ");
  // Range bounds of two different types fail even though each would suit some column.
  add("Range of mixed bounds", Cond::range(ref(I), int64_t{1}, 2.0), "Find between failed: ");
  add("IsNull", Cond::is_null(ref(kMissing)), "Find rows failed: ");
  add("IsNotNull", Cond::is_not_null(ref(kMissing)), "Find rows failed: ");
  // The first value would match, but the Float64 value after it makes the whole In fail.
  add("In stops at the failing value", Cond::in(ref(I), {int64_t{1}, 2.0}), "Find rows failed: ");
  add("NotIn", Cond::not_in(ref(kMissing), {int64_t{1}}), "Find rows failed: ");
  add("And tests its first set only with the second child", Cond::and_of([] {
        std::vector<Cond> children;
        children.push_back(Cond::equal(ref(I), int64_t{99}));
        children.push_back(Cond::equal(ref(kMissing), int64_t{1}));
        return children;
      }()),
      "Find rows failed: ");
  // Although the first child already selects every row, the second child is still evaluated, and
  // its failure fails the Or.
  add("Or evaluates every child", Cond::or_of([] {
        std::vector<Cond> children;
        children.push_back(Cond::all());
        children.push_back(Cond::less(ref(F), int64_t{1}));
        return children;
      }()),
      "Find less failed: ");
  // A child's failure passes through Not unchanged.
  add("Not", Cond::not_of(Cond::greater(ref(kMissing), int64_t{1})), "Find greater failed: ");
  return cases;
}

TYPED_TEST(UnifiedSearchTest, FailuresHaveTheSameVariantAndPrefix) {
  for (const Fails& each : failing_cases()) {
    auto rows = evaluate_unified_condition_rss(this->table, each.condition);
    ASSERT_FALSE(rows) << each.name;
    EXPECT_EQ(rows.error().kind, UnifiedSearchError::Kind::InvalidOperation) << each.name;
    // rfind with position 0 only looks for the prefix at the start, so a result of 0 means the
    // text starts with the prefix.
    EXPECT_EQ(rows.error().text.rfind(each.prefix, 0), 0u) << each.name << ": " << rows.error().text;
  }
}

TYPED_TEST(UnifiedSearchTest, ATableWithoutColumnsHasNoRows) {
  // A default-constructed table of either kind has no columns. All, NotIn of nothing and Like over
  // a missing column all give an empty set rather than failing.
  const TypeParam empty;
  for (const Cond& condition : {Cond::all(), Cond::not_in(ref(I), {}), Cond::like(ref(S), "%")}) {
    auto rows = evaluate_unified_condition_rss(empty, condition);
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->empty());
  }
}

// Not and And levels in turn over an Equal leaf, `levels` deep in all.
Cond nested(size_t levels) {
  // Level 1 wraps a Not, level 2 an And with All, level 3 a Not, and so on. For example, nested(3)
  // is Not(And(Not(Equal), All)). An And with All keeps its child's rows and each pair of Nots
  // cancels, so an odd count of Not levels, as in nested(1000), selects the leaf's rows.
  Cond tree = Cond::equal(ref(I), int64_t{2});
  for (size_t level = 1; level < levels; ++level) {
    if (level % 4 == 1 || level % 4 == 3) {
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

TYPED_TEST(UnifiedSearchTest, DeepTrees) {
  // 1,000 levels are copied, printed and evaluated: 500 Nots and 499 Ands
  // over the leaf leave its rows.
  const Cond deep = nested(kMaxConditionDepth);
  // condition_depth counts the leaf as a level, so a tree built with `levels` levels has exactly
  // that depth.
  const Cond copy = deep.clone();
  ASSERT_EQ(condition_depth(copy), kMaxConditionDepth);
  EXPECT_EQ(copy.variant_form(), deep.variant_form());
  auto rows = evaluate_unified_condition_rss(this->table, copy);
  ASSERT_TRUE(rows) << rows.error().variant_form();
  EXPECT_EQ(keys_of(this->table, *rows), (Keys{1, 5}));

  // One level more is refused whole, as are 100,000, which are then freed
  // without recursion.
  for (const size_t levels : {kMaxConditionDepth + 1, size_t{100000}}) {
    const Cond tree = nested(levels);
    auto refused = evaluate_unified_condition_rss(this->table, tree);
    ASSERT_FALSE(refused) << levels;
    EXPECT_EQ(refused.error().variant_form(), "InvalidOperation(\"Condition nested too deeply\")");
  }
}

// generate_column_mapping pairs result_ids[n] with columns[n] and draws new ids on every call. A
// limit of 0 or none means no limit.
SearchConfig config_of(std::vector<uint64_t> columns, std::optional<uint64_t> limit = std::nullopt,
                       std::optional<std::vector<OrderByPair>> order_by = std::nullopt) {
  return SearchConfig{limit, generate_column_mapping(std::move(columns)), std::move(order_by)};
}

TYPED_TEST(UnifiedSearchTest, UnorderedSearchCopiesTheMatchesUnderFreshIds) {
  // Selects rows 1, 3, 5 and 7 (i = 2, 3, 2, 5). Row 4's INT64_MIN and row 2's Null fail the test.
  const Cond condition = Cond::greater_equal(ref(I), int64_t{2});
  auto rows = evaluate_unified_condition_rss(this->table, condition);
  ASSERT_TRUE(rows);
  SearchConfig config = config_of({K, S});
  // Copied before the config is moved into the search.
  const std::vector<uint64_t> result_ids = config.column_mapping.result_ids;
  auto result = unified_search_direct_with_table_config_rss(this->table, condition, std::move(config));
  ASSERT_TRUE(result) << result.error().variant_form();
  // The row ids are the searched table's own, ascending; the table's are new.
  EXPECT_EQ(result->row_ids, rows->to_vec());
  EXPECT_EQ(result->count, 4u);
  EXPECT_EQ(result->column_ids, result_ids);
  EXPECT_GE(result->elapsed_ms, 0.0);
  const VirtualTable2& copy = result->table;
  EXPECT_EQ(copy.columns().size(), 2u);
  EXPECT_TRUE(copy.row_order.empty());
  EXPECT_TRUE(copy.column_order.empty());
  // result_ids[1] is paired with S, so the copy's column keeps the String type.
  EXPECT_EQ(copy.get_column(result_ids[1]).value()->type_name(), "String");
  for (const uint64_t row_id : copy.all_row_ids()) {
    // None of the copy's row ids is an id of the searched table's matching rows.
    EXPECT_GE(row_id, kBit63 + 1);
    EXPECT_FALSE(rows->contains(row_id));
  }
  std::vector<std::string> lines = lines_of(copy, result_ids);
  // Sorted so the check does not depend on the order in which the new ids were drawn.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"Int64(1) String(\"abcd\")", "Int64(3) String(\"σας\")", "Int64(5) Null",
                                             "Int64(7) String(\"xabcx\")"}));

  // Every search draws fresh result column ids.
  auto again = unified_search_direct_with_table_config_rss(this->table, condition, config_of({K, S}));
  ASSERT_TRUE(again);
  // The second call draws new result ids, so they cannot equal the first call's.
  EXPECT_NE(again->column_ids, result_ids);
}

TYPED_TEST(UnifiedSearchTest, ACopyKeepsNullsAndMarkerValuesApart) {
  auto result = unified_search_direct_with_table_config_rss(this->table, Cond::all(), config_of({K, I, F, U}));
  ASSERT_TRUE(result);
  const std::vector<uint64_t>& ids = result->column_ids;
  std::vector<std::string> lines = lines_of(result->table, ids);
  // Every k is a single digit, so sorting the lines orders them by k and lines[n] is row n.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines[2], "Int64(2) Null Float64(0.0) Null");
  EXPECT_EQ(lines[4], "Int64(4) Int64(-9223372036854775808) Null UInt64(18446744073709551615)");
  EXPECT_EQ(lines[3], "Int64(3) Int64(3) Float64(NaN) UInt64(30)");
  // The copy answers lookups as its source does.
  auto nulls = result->table.find_rows_rss(ids[1], Null{});
  ASSERT_TRUE(nulls);
  EXPECT_EQ(nulls->size(), 1u);
  auto marker = result->table.find_rows_rss(ids[3], std::numeric_limits<uint64_t>::max());
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->size(), 1u);
}

TYPED_TEST(UnifiedSearchTest, UnorderedSearchOfAMissingColumnFailsToMaterialise) {
  // The condition succeeds; copying the missing column fails. That failure is reported as a
  // VirtualTableError, not the InvalidOperation kind of condition failures.
  auto result = unified_search_direct_with_table_config_rss(this->table, Cond::all(), config_of({K, kMissing}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, UnifiedSearchError::Kind::VirtualTableError);
  EXPECT_EQ(result.error().text.rfind("Column 12345 not found", 0), 0u) << result.error().text;
}

// The k column of an ordered result, in output order.
Keys ordered_keys(const SearchResultWithTable& result, uint64_t k_result_id) {
  Keys keys;
  // row_order gives the output order of an ordered result.
  for (const uint64_t row_id : result.table.row_order)
    keys.push_back(std::get<int64_t>(*result.table.get_value(row_id, k_result_id)));
  return keys;
}

TYPED_TEST(UnifiedSearchTest, OrderedSearches) {
  struct Case {
    std::string name;
    std::vector<OrderByPair> order_by;
    uint64_t limit;
    Keys keys;
  };
  // i: row 2 Null, row 4 INT64_MIN, row 6 -7, row 0 1, rows 1 and 5 2 (a
  // tie), row 3 3, row 7 5. f: row 4 Null, 7 -1.0, 1 -0.0, 2 0.0, 0 and 6
  // 1.5, 5 2.5, 3 NaN.
  const std::vector<Case> cases = {
      {"ascending, nulls first", {{I, true}, {K, true}}, 0, {2, 4, 6, 0, 1, 5, 3, 7}},
      {"descending, nulls last", {{I, false}, {K, true}}, 0, {7, 3, 1, 5, 0, 6, 4, 2}},
      {"limit 2", {{I, true}, {K, false}}, 2, {2, 4}},
      {"a later key breaks ties", {{I, false}, {K, false}}, 3, {7, 3, 5}},
      {"floats in the total order", {{F, true}, {K, true}}, 0, {4, 7, 1, 2, 0, 6, 5, 3}},
      {"a column outside the result still orders", {{U, false}, {K, true}}, 0, {4, 7, 6, 3, 1, 5, 0, 2}},
  };
  for (const Case& each : cases) {
    SearchConfig config = config_of({K, I}, each.limit, each.order_by);
    // result_ids[0] is paired with K, the first source in config_of.
    const uint64_t k_result = config.column_mapping.result_ids[0];
    auto result = unified_search_direct_with_table_config_rss_orderby(this->table, Cond::all(), std::move(config));
    ASSERT_TRUE(result) << each.name << ": " << result.error().variant_form();
    EXPECT_EQ(ordered_keys(*result, k_result), each.keys) << each.name;
    EXPECT_EQ(result->count, each.keys.size()) << each.name;
    // row_ids are the source rows of the output rows, in output order.
    ASSERT_EQ(result->row_ids.size(), each.keys.size());
    // Maps each result row back through row_ids to the source row and compares its k.
    for (size_t n = 0; n < each.keys.size(); ++n)
      EXPECT_EQ(unified::get_value(this->table, result->row_ids[n], K), ColumnValue(each.keys[n])) << each.name;
  }
}

TYPED_TEST(UnifiedSearchTest, OrderedSearchBuildsItsTableFromTheRows) {
  // The result's columns come in ascending source-id order; a source column
  // the table lacks is a column of Nulls (typed String), not an error.
  std::vector<uint64_t> sources = {S, K, kMissing};
  SearchConfig config = config_of(sources, 3, std::vector<OrderByPair>{{K, false}});
  const std::vector<uint64_t> result_ids = config.column_mapping.result_ids;
  auto result = unified_search_direct_with_table_config_rss_orderby(
      this->table, Cond::range(ref(K), int64_t{1}, int64_t{6}), std::move(config));
  ASSERT_TRUE(result) << result.error().variant_form();
  EXPECT_EQ(result->column_ids, result_ids);
  std::vector<std::pair<uint64_t, uint64_t>> by_source = {
      {S, result_ids[0]}, {K, result_ids[1]}, {kMissing, result_ids[2]}};
  // Sorting the pairs by source id gives the column order the result table must use.
  std::sort(by_source.begin(), by_source.end());
  std::vector<uint64_t> expected_order;
  for (const auto& [source, result_id] : by_source) expected_order.push_back(result_id);
  EXPECT_EQ(result->table.column_order, expected_order);
  EXPECT_EQ(result->table.get_column(result_ids[2]).value()->type_name(), "String");
  EXPECT_EQ(
      lines_of(result->table, result_ids),
      (std::vector<std::string>{"String(\"\") Int64(6) Null", "Null Int64(5) Null", "String(\"ΟΔΟΣ\") Int64(4) Null"}));
  // Ordered rows, like copied ones, get ids of at least kBit63 + 1.
  for (const uint64_t row_id : result->table.row_order) EXPECT_GE(row_id, kBit63 + 1);
}

TYPED_TEST(UnifiedSearchTest, OrderedSearchWithoutOrderByIsTheUnorderedOne) {
  // Both an absent order_by and an empty one fall back to the unordered search.
  for (auto order_by : {std::optional<std::vector<OrderByPair>>(), std::optional(std::vector<OrderByPair>{})}) {
    // i > 1 selects rows 1, 3, 5 and 7, so the count stays 4 despite a limit of 1.
    auto result = unified_search_direct_with_table_config_rss_orderby(this->table, Cond::greater(ref(I), int64_t{1}),
                                                                      config_of({K}, 1, order_by));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->count, 4u);  // the limit is not applied
    EXPECT_TRUE(result->table.row_order.empty());
    EXPECT_EQ(result->table.row_count(), 4u);
  }
  // A failing condition fails the ordered search too.
  auto failed = unified_search_direct_with_table_config_rss_orderby(
      this->table, Cond::less(ref(F), int64_t{1}), config_of({K}, 0, std::vector<OrderByPair>{{K, true}}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text.rfind("Find less failed: ", 0), 0u);
}

TYPED_TEST(UnifiedSearchTest, RowsAddedInAQueryTakeTheirIdsFromItsContext) {
  const auto context = ExecutionContext::new_context();
  // While the scope is alive, ids drawn by the searches are recorded in the context's used_ids.
  ExecutionContextScope scope(context);
  auto ordered = unified_search_direct_with_table_config_rss_orderby(
      this->table, Cond::all(), config_of({K}, 0, std::vector<OrderByPair>{{K, true}}));
  ASSERT_TRUE(ordered);
  auto unordered = unified_search_direct_with_table_config_rss(this->table, Cond::all(), config_of({K}));
  ASSERT_TRUE(unordered);
  // Held under the lock while the membership checks below run.
  const auto used = context->used_ids.lock();
  // Ordered: eight buffer ids and eight result ids; then eight more for a
  // stored table's extraction, which adds rows one at a time, while a
  // virtual table's copies them in one batch from the process-wide tracker.
  const bool stored = std::is_same_v<TypeParam, Table2>;
  EXPECT_EQ(used->size(), stored ? 24u : 16u);
  for (const uint64_t row_id : ordered->table.row_order) EXPECT_TRUE(used->contains(row_id));
  // A virtual table's copy draws its ids outside the context, so none of them is recorded there. A
  // stored table's ids are all recorded.
  for (const uint64_t row_id : unordered->table.all_row_ids()) EXPECT_EQ(used->contains(row_id), stored);
}

// Both kinds use the same prefix. A stored table's text goes on to name the Table2 lookup and its
// error in debug form, while a virtual table's text gives only a short reason.
TEST(UnifiedSearchTextsTest, EachTableKindQuotesItsOwnLookup) {
  const Table2 stored = make_table<Table2>();
  const VirtualTable2 virtual_table = make_table<VirtualTable2>();
  const std::string missing = std::to_string(kMissing);
  struct Case {
    Cond condition;
    std::string stored_text;
    std::string virtual_text;
  };
  const std::vector<Case> cases = {
      {Cond::equal(ref(kMissing), int64_t{1}),
       "Find rows failed: Table2 find_rows_rss error: ColumnNotFound(" + missing + ")",
       "Find rows failed: Column " + missing + " not found"},
      {Cond::range(ref(kMissing), int64_t{1}, int64_t{2}),
       "Find between failed: Table2 find_between_rss error: ColumnNotFound(" + missing + ")",
       "Find between failed: Column " + missing + " not found"},
      {Cond::greater(ref(F), int64_t{1}),
       "Find greater failed: Table2 find_greater_rss error: ColumnError(TypeMismatch)",
       "Find greater failed: TypeMismatch"},
      {Cond::less(ref(F), int64_t{1}), "Find less failed: Table2 find_less_rss error: ColumnError(TypeMismatch)",
       "Find less failed: TypeMismatch"},
      {Cond::greater_equal(ref(F), int64_t{1}),
       "Find equal_or_greater failed: Table2 find_equal_or_greater_rss error: ColumnError(TypeMismatch)",
       "Find equal_or_greater failed: TypeMismatch"},
      {Cond::less_equal(ref(F), int64_t{1}),
       "Find equal_or_less failed: Table2 find_equal_or_less_rss error: ColumnError(TypeMismatch)",
       "Find equal_or_less failed: TypeMismatch"},
  };
  for (const Case& each : cases) {
    auto on_stored = evaluate_unified_condition_rss(stored, each.condition);
    auto on_virtual = evaluate_unified_condition_rss(virtual_table, each.condition);
    ASSERT_FALSE(on_stored);
    ASSERT_FALSE(on_virtual);
    EXPECT_EQ(on_stored.error().variant_form(), "InvalidOperation(\"" + each.stored_text + "\")");
    EXPECT_EQ(on_virtual.error().variant_form(), "InvalidOperation(\"" + each.virtual_text + "\")");
  }
  // A stored table's extraction error joins a short reason with the column error's debug form.
  auto extraction = unified_search_direct_with_table_config_rss(stored, Cond::all(), config_of({kMissing}));
  ASSERT_FALSE(extraction);
  EXPECT_EQ(extraction.error().text, "Column " + missing + " not found: ColumnNotFound(" + missing + ")");
}

TEST(UnifiedSearchTextsTest, ResolvingReferences) {
  EXPECT_EQ(resolve_column_ref(ColumnRef::id(17)), 17u);
  EXPECT_EQ(resolve_column_ref(ColumnRef::name("c")), name_hash("c"));
  EXPECT_EQ(resolve_column_ref(ColumnRef::qualified("t", "c")), name_hash("c"));
  // The qualifier is ignored: any table name gives the hash of the column name alone.
  EXPECT_EQ(resolve_column_ref(ColumnRef::qualified("other", "c")), name_hash("c"));
}

TEST(VirtualTableSearchTest, ColumnsComeFromTheListTheOrderOrTheMap) {
  VirtualTable2 table = make_table<VirtualTable2>();
  // With no list and no column_order, all five columns of the table's map are copied.
  auto by_map = unified_search_direct_with_table_rss(table, Cond::all(), {});
  ASSERT_TRUE(by_map);
  EXPECT_EQ(by_map->column_ids.size(), 5u);
  EXPECT_EQ(by_map->table.columns().size(), 5u);
  EXPECT_EQ(by_map->count, 8u);

  // Once column_order is set, it gives the copied columns and their order.
  table.column_order = {U, K};
  auto by_order = unified_search_direct_with_table_rss(table, Cond::equal(ref(K), int64_t{4}), {});
  ASSERT_TRUE(by_order);
  EXPECT_EQ(lines_of(by_order->table, by_order->column_ids),
            (std::vector<std::string>{"UInt64(18446744073709551615) Int64(4)"}));

  // An explicit column list overrides column_order.
  auto by_list = unified_search_direct_with_table_rss(table, Cond::equal(ref(K), int64_t{4}), {S});
  ASSERT_TRUE(by_list);
  EXPECT_EQ(lines_of(by_list->table, by_list->column_ids), (std::vector<std::string>{"String(\"ΟΔΟΣ\")"}));

  // Sorting by i descending with limit 2 keeps rows 7 (i = 5) and 3 (i = 3).
  auto ordered = unified_search_direct_with_table_rss_orderby(table, Cond::all(), {K}, {{I, false}}, 2);
  ASSERT_TRUE(ordered);
  EXPECT_EQ(lines_of(ordered->table, ordered->column_ids), (std::vector<std::string>{"Int64(7)", "Int64(3)"}));
  // A limit of 0 means no limit, so all eight rows are returned.
  auto unbounded = unified_search_direct_with_table_rss_orderby(table, Cond::all(), {K}, {{K, false}}, 0);
  ASSERT_TRUE(unbounded);
  EXPECT_EQ(unbounded->count, 8u);
}

}  // namespace
}  // namespace vv
