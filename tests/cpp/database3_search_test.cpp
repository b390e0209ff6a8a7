/*
 * Tests the search path of Database3. normalize_search_condition rewrites text literals in a
 * condition tree into their name hashes and registers them in the data dictionary. select_advanced
 * and select_advanced_orderby run such conditions against one table and return a result table plus
 * its column ids. unified_set_op_vtable combines two such results. A shared Fixture builds one
 * small table with gaps in its rows, and cells_of flattens any result into rows of cells so
 * expected output can be written literally.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "database3_test_access.h"
#include "table/utils/name_hash.h"
#include "test_rows.h"

namespace vv {
namespace {

using Cond = UnifiedSearchCondition;
using testing::Rows;
using testing::sorted;
using namespace std::string_literals;

// The tests pass these name hashes wherever column ids are expected, in select lists and in
// ColumnRef::id, and the queries find the columns that way.
const uint64_t A = name_hash("a");
const uint64_t S = name_hash("s");
const uint64_t F = name_hash("f");

// s.t with a: INT64, s: STRING, f: FLOAT64 and five rows.
struct Fixture {
  // Each Fixture owns a fresh database, so no test sees rows or dictionary entries made by
  // another.
  std::shared_ptr<Database3> database = Database3::new_database();
  uint64_t table_id = 0;

  Fixture() {
    EXPECT_TRUE(database->create_schema("s").has_value());
    table_id = database
                   ->create_table("s", "t",
                                  {{"a", "INT64", std::nullopt, true},
                                   {"s", "STRING", std::nullopt, true},
                                   {"f", "FLOAT64", std::nullopt, true}})
                   .value()
                   .table_id;
    // Row three lacks f, row four lacks s and row five lacks a, so every column has one Null. Row
    // three holds the smallest int64, which the tests call a marker.
    const std::vector<std::vector<NamedValue>> rows = {
        {{"a", int64_t{3}}, {"s", "x"s}, {"f", 1.5}},
        {{"a", int64_t{1}}, {"s", "y"s}, {"f", -2.0}},
        {{"a", std::numeric_limits<int64_t>::min()}, {"s", "x"s}},
        {{"a", int64_t{2}}, {"f", 0.25}},
        {{"s", "z"s}, {"f", 9.0}},
    };
    // Cells are matched by column name, and a column left out of a row reads back as Null.
    for (const auto& row : rows) EXPECT_TRUE(database->insert_by_names(table_id, row).has_value());
  }
};

// The result's cells: rows in output order (row_order, else ascending row
// ids), cells in the order of the result's column ids.
Rows cells_of(const SearchResultWithTable& result) {
  // ORDER BY results carry row_order, while plain searches leave it empty and are read in
  // ascending row id order.
  const std::vector<uint64_t> rows =
      result.table.row_order.empty() ? result.table.all_row_ids() : result.table.row_order;
  Rows cells;
  for (uint64_t row : rows) {
    std::vector<ColumnValue> row_cells;
    // A cell with no value, including one in a column the table lacks, shows as Null.
    for (uint64_t column : result.column_ids) row_cells.push_back(result.table.get_value(row, column).value_or(Null{}));
    cells.push_back(std::move(row_cells));
  }
  return cells;
}

TEST(Database3SearchTest, NormalizeReplacesTextLiteralsByTheirHashes) {
  auto database = Database3::new_database();
  const ColumnRef c = ColumnRef::id(1);
  // Text literals sit at several depths, inside in, not and or, so the rewrite must reach every
  // node.
  Cond tree = Cond::and_of({
      Cond::equal(c, "x"s),
      Cond::range(c, "a"s, "b"s),
      Cond::or_of({Cond::in(c, {"c"s, int64_t{1}, Null{}}), Cond::not_of(Cond::not_equal(c, "d"s))}),
      Cond::greater(c, 2.5),
      Cond::like(c, "%x%"),
      Cond::starts_with(c, "pre"),
      Cond::is_null(c),
      Cond::all(),
  });
  // Only the text operands of equal, range, in and not_equal become hashes. Ints, floats and Null
  // keep their values, and like and starts_with patterns stay text.
  const Cond expected = Cond::and_of({
      Cond::equal(c, name_hash("x")),
      Cond::range(c, name_hash("a"), name_hash("b")),
      Cond::or_of(
          {Cond::in(c, {name_hash("c"), int64_t{1}, Null{}}), Cond::not_of(Cond::not_equal(c, name_hash("d")))}),
      Cond::greater(c, 2.5),
      Cond::like(c, "%x%"),
      Cond::starts_with(c, "pre"),
      Cond::is_null(c),
      Cond::all(),
  });
  EXPECT_EQ(database->normalize_search_condition(std::move(tree)).variant_form(), expected.variant_form());
  for (const char* text : {"x", "a", "b", "c", "d"}) EXPECT_EQ(database->get_data_string(name_hash(text)), text);
  // Patterns stay text and are not registered.
  EXPECT_EQ(database->get_data_string(name_hash("%x%")), std::nullopt);
  EXPECT_EQ(database->get_data_string(name_hash("pre")), std::nullopt);
  // Five entries means exactly x, a, b, c and d: neither the patterns nor the non-text values
  // added any.
  EXPECT_EQ(Database3TestAccess::data_dictionary(*database).read()->size(), 5u);
}

TEST(Database3SearchTest, NormalizeWalksDeepTreesWithoutRecursion) {
  auto database = Database3::new_database();
  Cond tree = Cond::equal(ColumnRef::name("n"), "deep"s);
  // 100000 nested Not nodes is deep enough that a recursive walk could exhaust the stack.
  for (int i = 0; i < 100000; ++i) tree = Cond::not_of(std::move(tree));
  Cond normalized = database->normalize_search_condition(std::move(tree));
  const Cond* leaf = &normalized;
  while (leaf->kind == Cond::Kind::Not) leaf = leaf->child.get();
  EXPECT_EQ(leaf->value, ColumnValue(name_hash("deep")));
}

TEST(Database3SearchTest, SelectAdvanced) {
  Fixture f;
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  // No columns asked: every column of the table; no condition: every row.
  const auto everything = f.database->select_advanced(f.table_id, {}, std::nullopt);
  ASSERT_TRUE(everything.has_value());
  EXPECT_EQ(everything->column_ids.size(), 3u);
  EXPECT_EQ(everything->table.row_count(), 5u);
  EXPECT_EQ(everything->count, 5u);

  // A text literal is compared as the hash a "STRING" cell holds.
  const auto xs = f.database->select_advanced(f.table_id, {A, S}, Cond::equal(ColumnRef::name("s"), "x"s));
  ASSERT_TRUE(xs.has_value());
  // Rows one and three hold "x", giving a=3 and a=kMin. sorted removes any dependence on result
  // order.
  EXPECT_EQ(sorted(cells_of(*xs)), (Rows{{kMin, name_hash("x")}, {int64_t{3}, name_hash("x")}}));
  // Markers are values to a search too.
  const auto marker = f.database->select_advanced(f.table_id, {A}, Cond::equal(ColumnRef::id(A), kMin));
  EXPECT_EQ(cells_of(marker.value()), (Rows{{kMin}}));
  const auto nulls = f.database->select_advanced(f.table_id, {S}, Cond::is_null(ColumnRef::id(A)));
  EXPECT_EQ(cells_of(nulls.value()), (Rows{{name_hash("z")}}));
  // A text test never matches the hashes of a "STRING" column.
  const auto like = f.database->select_advanced(f.table_id, {A}, Cond::like(ColumnRef::id(S), "%"));
  EXPECT_EQ(like.value().table.row_count(), 0u);
  // A literal that the data dictionary never held is registered.
  EXPECT_EQ(f.database->select_advanced(f.table_id, {A}, Cond::equal(ColumnRef::id(S), "new"s)).value().count, 0u);
  EXPECT_EQ(f.database->get_data_string(name_hash("new")), "new");

  // Column 12345 is not in the table, so plain select fails, whereas select_advanced_orderby below
  // reads it as Null.
  const auto missing = f.database->select_advanced(f.table_id, {A, 12345}, std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, Database3Error::Kind::InternalError);
  EXPECT_TRUE(missing.error().text.starts_with("Search failed: ")) << missing.error().text;
  // An INT64 column compared with a float fails with InvalidOperation instead of matching nothing.
  const auto mismatch = f.database->select_advanced(f.table_id, {A}, Cond::equal(ColumnRef::id(A), 1.5));
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_TRUE(mismatch.error().text.starts_with("Search failed: InvalidOperation(")) << mismatch.error().text;
  EXPECT_EQ(f.database->select_advanced(42, {}, std::nullopt).error(),
            Database3Error::internal_error("Data table not found"));
}

TEST(Database3SearchTest, SelectAdvancedOrderBy) {
  Fixture f;
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  // Limit 0: every matching row, in ORDER BY order (Null first ascending).
  const auto all = f.database->select_advanced_orderby(f.table_id, {A, F}, std::nullopt, {{A, true}}, 0);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(cells_of(*all),
            (Rows{{Null{}, 9.0}, {kMin, Null{}}, {int64_t{1}, -2.0}, {int64_t{2}, 0.25}, {int64_t{3}, 1.5}}));
  // A limit keeps the first rows of the order; the condition is normalized.
  const auto top =
      f.database->select_advanced_orderby(f.table_id, {F}, Cond::not_equal(ColumnRef::id(S), "x"s), {{F, false}}, 2);
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(cells_of(*top), (Rows{{9.0}, {0.25}}));
  // A column the table lacks reads as Null under an ORDER BY.
  const auto lacking = f.database->select_advanced_orderby(f.table_id, {A, 12345},
                                                           Cond::equal(ColumnRef::id(A), int64_t{3}), {{A, true}}, 0);
  ASSERT_TRUE(lacking.has_value());
  EXPECT_EQ(cells_of(*lacking), (Rows{{int64_t{3}, Null{}}}));
  EXPECT_EQ(f.database->select_advanced_orderby(42, {}, std::nullopt, {{A, true}}, 0).error(),
            Database3Error::internal_error("Data table not found"));
}

TEST(Database3SearchTest, SetOperationOverResults) {
  Fixture f;
  // left holds a=3 and a=2. right holds at least 1, 2 and kMin. Their intersection is a=2 alone.
  auto left = f.database->select_advanced(f.table_id, {A}, Cond::greater(ColumnRef::id(A), int64_t{1}));
  auto right = f.database->select_advanced(f.table_id, {A}, Cond::less(ColumnRef::id(A), int64_t{3}));
  ASSERT_TRUE(left.has_value() && right.has_value());
  SetOpSpec spec;
  // The map pairs a left column id with a right column id and names the output column, here 77.
  spec.column_map[{left->column_ids[0], right->column_ids[0]}] = 77;
  spec.operation = SetOpKind::Intersect;
  const auto both = Database3::unified_set_op_vtable(left->table, right->table, spec);
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->column_ids, std::vector<uint64_t>{77});
  EXPECT_EQ(sorted(cells_of(*both)), (Rows{{int64_t{2}}}));

  // With an empty SetOpSpec there is no column mapping, and the error text wraps the inner error's
  // form.
  const auto unmapped = Database3::unified_set_op_vtable(left->table, right->table, SetOpSpec{});
  EXPECT_EQ(unmapped.error(), Database3Error::internal_error(
                                  "Set operation failed: MissingColumnMapping(\"No column mapping specified\")"));
}

}  // namespace
}  // namespace vv
