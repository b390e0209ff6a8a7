/*
 * Tests unified_set_op, create_row_key and convert_value_to_type by building small VirtualTable2
 * inputs and comparing the rendered rows, counts, ids and error forms of the results. table_of and
 * int_table build tables whose column ids start at 100, spec_of pairs the same id on both sides
 * into a SetOpSpec with result ids counted from 0, and positions gives the row_ids expected of a
 * result. The cases cover the four set kinds, Null, NaN and signed-zero equality, empty and
 * missing inputs, type coercion, the order in which the spec is checked, and the order of result
 * columns.
 */
#include "view/operations/unified_set_ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "result_lines.h"
#include "view/utils/execution_context.h"

namespace vv {
namespace {

using testing::lines_of;
using Lines = std::vector<std::string>;

// A table whose column ids are 100, 101, ... with the given types and rows
// (one value per column; nullopt leaves the cell out of that column).
VirtualTable2 table_of(const std::vector<std::string>& types, const std::vector<std::vector<ColumnValue>>& rows) {
  VirtualTable2 table;
  // Each failed step is only recorded with EXPECT_TRUE and the helper goes on, since gtest's
  // ASSERT_* macros cannot be used in a function that returns a value.
  for (size_t c = 0; c < types.size(); ++c)
    EXPECT_TRUE(table.add_column(100 + c, create_empty_column(types[c]).value()));
  for (const auto& row : rows) {
    VirtualTable2::RowValues values;
    // Cell c of a row goes to column 100 + c, so a row shorter than the type list leaves the later
    // columns without a cell.
    for (size_t c = 0; c < row.size(); ++c) values[100 + c] = row[c];
    EXPECT_TRUE(table.insert_row(std::move(values)));
  }
  return table;
}

VirtualTable2 int_table(const std::vector<ColumnValue>& values) {
  std::vector<std::vector<ColumnValue>> rows;
  for (const ColumnValue& value : values) rows.push_back({value});
  return table_of({"Int64"}, rows);
}

// Pairs column 100 + i of both sides under result id i, as the SQL layer does.
SetOpSpec spec_of(SetOpKind kind, size_t columns = 1, bool coercion = false) {
  // With columns = 2 the map holds {100,100} -> 0 and {101,101} -> 1, keyed by the (left id, right
  // id) pair.
  SetOpSpec spec;
  for (size_t i = 0; i < columns; ++i) spec.column_map[{100 + i, 100 + i}] = i;
  spec.operation = kind;
  spec.type_coercion = coercion;
  return spec;
}

// positions(3) is {0, 1, 2}, the row_ids a result of three rows is expected to carry.
std::vector<uint64_t> positions(size_t n) {
  std::vector<uint64_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = i;
  return out;
}

// Left holds 1, 1, 2 and right holds 2, 3. Union drops the repeated 1 and 2, UnionAll keeps all
// five values, Intersect keeps only 2, and Except keeps a single 1 because the two left 1s
// collapse into one.
TEST(SetOpsTest, TheFourOperations) {
  const VirtualTable2 left = int_table({int64_t{1}, int64_t{1}, int64_t{2}});
  const VirtualTable2 right = int_table({int64_t{2}, int64_t{3}});
  struct Case {
    SetOpKind kind;
    Lines lines;
  };
  const std::vector<Case> cases = {
      {SetOpKind::Union, {"Int64(1)", "Int64(2)", "Int64(3)"}},
      {SetOpKind::UnionAll, {"Int64(1)", "Int64(1)", "Int64(2)", "Int64(2)", "Int64(3)"}},
      {SetOpKind::Intersect, {"Int64(2)"}},
      {SetOpKind::Except, {"Int64(1)"}},
  };
  for (const Case& each : cases) {
    auto result = unified_set_op(left, right, spec_of(each.kind));
    ASSERT_TRUE(result) << result.error().variant_form();
    EXPECT_EQ(lines_of(*result), each.lines);
    // The count, the row ids 0..n-1 and the single result column id 0 from spec_of must all agree
    // with the rendered lines, while the result table's row_order stays empty.
    EXPECT_EQ(result->count, each.lines.size());
    EXPECT_EQ(result->row_ids, positions(each.lines.size()));
    EXPECT_EQ(result->column_ids, std::vector<uint64_t>{0});
    EXPECT_TRUE(result->table.row_order.empty());
    EXPECT_GE(result->elapsed_ms, 0.0);
  }
}

TEST(SetOpsTest, RowsKeyOnEveryColumnAndDrawIdsFromTheContext) {
  // Installing the context in scope makes every id drawn during the test land in
  // context->used_ids, which is what the count below checks.
  const auto context = ExecutionContext::new_context();
  ExecutionContextScope scope(context);
  const VirtualTable2 left =
      table_of({"Int64", "String"}, {{int64_t{1}, std::string("a")}, {int64_t{1}, std::string("b")}});
  const VirtualTable2 right =
      table_of({"Int64", "String"}, {{int64_t{1}, std::string("a")}, {int64_t{2}, std::string("b")}});
  auto result = unified_set_op(left, right, spec_of(SetOpKind::Union, 2));
  ASSERT_TRUE(result);
  // Rows match only when both columns are equal, so (1,"a") appears once although both sides hold
  // it, while (1,"b") and (2,"b") stay apart.
  EXPECT_EQ(lines_of(*result), (Lines{"Int64(1) String(\"a\")", "Int64(1) String(\"b\")", "Int64(2) String(\"b\")"}));
  // Tables, then the result: 4 + 3 ids, all from the context.
  EXPECT_EQ(context->used_ids.lock()->size(), 7u);
  for (const uint64_t row_id : result->table.all_row_ids()) EXPECT_TRUE(context->used_ids.lock()->contains(row_id));
}

// Left holds two Nulls, two NaNs and 0.0, and right holds one Null, one NaN and -0.0. The Nulls
// merge into one, but no NaN ever matches another, so all three NaNs survive a Union and none of
// them survives an Intersect.
TEST(SetOpsTest, NullsAreEqualAndNaNIsNot) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const VirtualTable2 left = table_of({"Float64"}, {{Null{}}, {Null{}}, {nan}, {nan}, {0.0}});
  const VirtualTable2 right = table_of({"Float64"}, {{Null{}}, {nan}, {-0.0}});
  auto unioned = unified_set_op(left, right, spec_of(SetOpKind::Union));
  ASSERT_TRUE(unioned);
  // 0.0 and -0.0 are equal values: the left 0.0 is kept.
  EXPECT_EQ(lines_of(*unioned), (Lines{"Float64(0.0)", "Float64(NaN)", "Float64(NaN)", "Float64(NaN)", "Null"}));
  auto intersected = unified_set_op(left, right, spec_of(SetOpKind::Intersect));
  ASSERT_TRUE(intersected);
  EXPECT_EQ(lines_of(*intersected), (Lines{"Float64(0.0)", "Null"}));
  auto excepted = unified_set_op(left, right, spec_of(SetOpKind::Except));
  ASSERT_TRUE(excepted);
  // Except keeps both left NaNs because neither finds its equal on the right, while the left Null
  // and 0.0 are removed by their right counterparts.
  EXPECT_EQ(lines_of(*excepted), (Lines{"Float64(NaN)", "Float64(NaN)"}));
}

TEST(SetOpsTest, AnEmptyRightSide) {
  const VirtualTable2 left = int_table({int64_t{1}, int64_t{1}, Null{}});
  const VirtualTable2 right = int_table({});
  auto excepted = unified_set_op(left, right, spec_of(SetOpKind::Except));
  ASSERT_TRUE(excepted);
  // Even against an empty right side, Except removes duplicates from the left, so 1, 1, Null
  // becomes 1, Null.
  EXPECT_EQ(lines_of(*excepted), (Lines{"Int64(1)", "Null"}));
  auto intersected = unified_set_op(left, right, spec_of(SetOpKind::Intersect));
  ASSERT_TRUE(intersected);
  EXPECT_EQ(intersected->count, 0u);
  // An empty result still carries its one mapped column.
  EXPECT_EQ(intersected->table.columns().size(), 1u);
  // A right table without the paired column.
  auto missing = unified_set_op(left, VirtualTable2(), spec_of(SetOpKind::Except));
  ASSERT_FALSE(missing);
  // The error names id 100, the id the right table lacks, even though the left table holds it.
  EXPECT_EQ(missing.error().variant_form(), "ColumnNotFound(100)");
}

TEST(SetOpsTest, MissingCellsLeaveTheirEntryOutOfAUnionKey) {
  // A left row held by the column that lists the rows and missing (not Null)
  // in the other: a UNION leaves that entry out of the row's key, INTERSECT
  // and EXCEPT read it as Null.
  VirtualTable2 left;
  ASSERT_TRUE(left.add_column(100, Column::new_int64()));
  ASSERT_TRUE(left.add_column(101, Column::new_int64()));
  // Whichever column first_column() reports is taken as the one that lists the rows, so the test
  // holds under either column order.
  const uint64_t listing = left.first_column() == left.get_column(100).value().get() ? 100 : 101;
  // The cell is written straight into one column under a hand-built row id, skipping insert_row,
  // so the row has no cell at all in the other column.
  ASSERT_TRUE(left.get_column(listing).value()->insert(uint64_t{1} << 63 | 1, int64_t{5}));
  VirtualTable2 right;
  ASSERT_TRUE(right.add_column(100, Column::new_int64()));
  ASSERT_TRUE(right.add_column(101, Column::new_int64()));
  VirtualTable2::RowValues row;
  row[listing] = int64_t{5};
  // This row goes through insert_row with only the listing column set.
  ASSERT_TRUE(right.insert_row(std::move(row)));  // (5, Null)

  auto unioned = unified_set_op(left, right, spec_of(SetOpKind::Union, 2));
  ASSERT_TRUE(unioned);
  EXPECT_EQ(unioned->count, 2u);  // keys [5] and [5, Null]
  auto intersected = unified_set_op(left, right, spec_of(SetOpKind::Intersect, 2));
  ASSERT_TRUE(intersected);
  // Intersect reads the left row's missing cell as Null, so it matches the right (5, Null) and
  // yields exactly one row.
  EXPECT_EQ(intersected->count, 1u);
  // Result ids 0 and 1 come from columns 100 and 101, so the rendered order of 5 and Null depends
  // on which column lists the rows.
  EXPECT_EQ(lines_of(*intersected), (Lines{listing == 100 ? "Int64(5) Null" : "Null Int64(5)"}));
}

TEST(SetOpsTest, TypesAndCoercion) {
  const VirtualTable2 ints = table_of({"Int64"}, {{int64_t{3}}, {int64_t{-1}}});
  const VirtualTable2 unsigned_ints = table_of({"UInt64"}, {{std::numeric_limits<uint64_t>::max()}});
  const VirtualTable2 floats = table_of({"Float64"}, {{1.5}, {2.0}});
  const VirtualTable2 texts = table_of({"String"}, {{std::string("x")}});

  // Without type_coercion an Int64 column paired with a UInt64 one is refused with SchemaMismatch.
  auto refused = unified_set_op(ints, unsigned_ints, spec_of(SetOpKind::UnionAll));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().variant_form(),
            "SchemaMismatch(\"Type mismatch between columns 100 and 100: Int64 vs UInt64 (enable type_coercion to "
            "allow conversion)\")");

  auto as_int = unified_set_op(ints, unsigned_ints, spec_of(SetOpKind::UnionAll, 1, true));
  ASSERT_TRUE(as_int);
  // In each coerced case here the result column takes the left table's type. The UInt64 maximum
  // becomes Int64(-1), matching the ValueConversion case below.
  EXPECT_EQ(as_int->table.get_column(0).value()->type_name(), "Int64");
  EXPECT_EQ(lines_of(*as_int), (Lines{"Int64(-1)", "Int64(-1)", "Int64(3)"}));
  // The two -1s are one value now.
  auto distinct = unified_set_op(ints, unsigned_ints, spec_of(SetOpKind::Union, 1, true));
  ASSERT_TRUE(distinct);
  EXPECT_EQ(distinct->count, 2u);

  // Right's Int64 values 3 and -1 become Float64(3.0) and Float64(-1.0) beside the left's 1.5 and
  // 2.0.
  auto as_float = unified_set_op(floats, ints, spec_of(SetOpKind::UnionAll, 1, true));
  ASSERT_TRUE(as_float);
  EXPECT_EQ(lines_of(*as_float), (Lines{"Float64(-1.0)", "Float64(1.5)", "Float64(2.0)", "Float64(3.0)"}));

  auto as_text = unified_set_op(texts, floats, spec_of(SetOpKind::UnionAll, 1, true));
  ASSERT_TRUE(as_text);
  EXPECT_EQ(as_text->table.get_column(0).value()->type_name(), "String");
  // Converted to String, 2.0 prints as "2", the same form as 1.0 -> "1" in ValueConversion.
  EXPECT_EQ(lines_of(*as_text), (Lines{"String(\"1.5\")", "String(\"2\")", "String(\"x\")"}));
}

TEST(SetOpsTest, ChecksComeInOrder) {
  const VirtualTable2 two = table_of({"Int64", "String"}, {{int64_t{1}, std::string("a")}});
  const VirtualTable2 other = table_of({"Int64", "Int64"}, {{int64_t{1}, int64_t{2}}});

  SetOpSpec empty;
  // The empty column_map is rejected before any table is consulted, so two empty tables are enough
  // to reach this error.
  auto no_map = unified_set_op(VirtualTable2(), VirtualTable2(), empty);
  ASSERT_FALSE(no_map);
  EXPECT_EQ(no_map.error().variant_form(), "MissingColumnMapping(\"No column mapping specified\")");

  // The left id is looked up before the right one.
  SetOpSpec both_missing;
  both_missing.column_map[{7, 8}] = 0;
  EXPECT_EQ(unified_set_op(two, other, both_missing).error().variant_form(), "ColumnNotFound(7)");
  SetOpSpec right_missing;
  right_missing.column_map[{100, 8}] = 0;
  // Once the left id 100 is found, the missing right id 8 is the one reported.
  EXPECT_EQ(unified_set_op(two, other, right_missing).error().variant_form(), "ColumnNotFound(8)");

  // Every type check comes before the duplicate check.
  SetOpSpec duplicate;
  duplicate.column_map[{100, 100}] = 5;
  // The pair {101,100} sets String against Int64, so a SchemaMismatch is reported even though
  // result id 5 is also used twice.
  duplicate.column_map[{101, 100}] = 5;
  EXPECT_EQ(unified_set_op(two, other, duplicate).error().kind, SetOpError::Kind::SchemaMismatch);
  duplicate.column_map.erase({101, 100});
  // With the String pair replaced by an Int64-to-Int64 pair every type check passes, and the
  // duplicate result id 5 is what gets reported.
  duplicate.column_map[{100, 101}] = 5;
  EXPECT_EQ(unified_set_op(two, other, duplicate).error().variant_form(),
            "InvalidOperation(\"Duplicate result column ID: 5\")");
}

TEST(SetOpsTest, ColumnIdsAscendWhateverTheMapOrder) {
  const VirtualTable2 left = table_of({"Int64", "String"}, {{int64_t{1}, std::string("a")}});
  SetOpSpec spec;
  spec.column_map[{100, 100}] = 9;
  spec.column_map[{101, 101}] = 4;
  auto result = unified_set_op(left, left, spec);
  ASSERT_TRUE(result);
  // Result ids are sorted ascending, so id 4 (column 101, String) comes before id 9 (column 100,
  // Int64), and the rendered line shows the String first.
  EXPECT_EQ(result->column_ids, (std::vector<uint64_t>{4, 9}));
  EXPECT_EQ(lines_of(*result), (Lines{"String(\"a\") Int64(1)"}));
  // The result's column_order is left empty here.
  EXPECT_TRUE(result->table.column_order.empty());
}

TEST(SetOpsTest, RowKeys) {
  VirtualTable2::RowValues row;
  row[9] = int64_t{1};
  row[2] = std::string("b");
  row[5] = Null{};
  // The key lists values by ascending column id, 2, 5 and 9, whatever order they were set in,
  // giving String, Null and Int64.
  const std::vector<ColumnValue> key = create_row_key(row);
  ASSERT_EQ(key.size(), 3u);
  EXPECT_EQ(key[0].variant_form(), "String(\"b\")");
  EXPECT_EQ(key[1].variant_form(), "Null");
  EXPECT_EQ(key[2].variant_form(), "Int64(1)");
}

TEST(SetOpsTest, ValueConversion) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    ColumnValue value;
    std::string type;
    std::string converted;
  };
  // Int64 -1 wraps to the UInt64 maximum, and UInt64 2^53+1 rounds down to the double 2^53.
  // Doubles going to integers are cut toward zero (-1.5 -> -1, 2.9 -> 2), turn negative values
  // into UInt64 0, clamp at the type's limits, and map NaN to 0. Doubles going to String print
  // without an exponent and keep -0, NaN and inf. Null stays Null for any target, even an unknown
  // type name.
  const std::vector<Case> cases = {
      {int64_t{-1}, "UInt64", "UInt64(18446744073709551615)"},
      {int64_t{-1}, "Float64", "Float64(-1.0)"},
      {int64_t{-12}, "String", "String(\"-12\")"},
      {int64_t{7}, "Int64", "Int64(7)"},
      {std::numeric_limits<uint64_t>::max(), "Int64", "Int64(-1)"},
      {uint64_t{9007199254740993}, "Float64", "Float64(9007199254740992.0)"},
      {uint64_t{42}, "String", "String(\"42\")"},
      {-1.5, "UInt64", "UInt64(0)"},
      {-1.5, "Int64", "Int64(-1)"},
      {1e300, "Int64", "Int64(9223372036854775807)"},
      {-1e300, "Int64", "Int64(-9223372036854775808)"},
      {1e300, "UInt64", "UInt64(18446744073709551615)"},
      {nan, "Int64", "Int64(0)"},
      {nan, "UInt64", "UInt64(0)"},
      {2.9, "UInt64", "UInt64(2)"},
      {1.0, "String", "String(\"1\")"},
      {1e21, "String", "String(\"1000000000000000000000\")"},
      {1e-7, "String", "String(\"0.0000001\")"},
      {0.1, "String", "String(\"0.1\")"},
      {-0.0, "String", "String(\"-0\")"},
      {nan, "String", "String(\"NaN\")"},
      {inf, "String", "String(\"inf\")"},
      {-inf, "String", "String(\"-inf\")"},
      {std::string("s"), "String", "String(\"s\")"},
      {Null{}, "Int64", "Null"},
      {Null{}, "no such type", "Null"},
  };
  for (const Case& each : cases) {
    auto converted = convert_value_to_type(each.value, each.type);
    ASSERT_TRUE(converted) << each.value.variant_form() << " to " << each.type;
    EXPECT_EQ(converted->variant_form(), each.converted) << each.value.variant_form() << " to " << each.type;
  }
  // No string is parsed into a number, and type names must match exactly, so "int64" and "Text"
  // are refused.
  const std::vector<std::pair<ColumnValue, std::string>> refused = {
      {std::string("12"), "Int64"},
      {std::string("a"), "Float64"},
      {std::string("a"), "UInt64"},
      {int64_t{1}, "int64"},
      {1.5, "Text"},
  };
  for (const auto& [value, type] : refused) {
    auto converted = convert_value_to_type(value, type);
    ASSERT_FALSE(converted);
    EXPECT_EQ(converted.error().kind, SetOpError::Kind::TypeConversionError);
    EXPECT_EQ(converted.error().text, "Cannot convert " + value.variant_form() + " to " + type);
  }
  // The full error form escapes the quotes inside the rendered value.
  EXPECT_EQ(convert_value_to_type(std::string("12"), "Int64").error().variant_form(),
            "TypeConversionError(\"Cannot convert String(\\\"12\\\") to Int64\")");
}

}  // namespace
}  // namespace vv
