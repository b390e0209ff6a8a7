/*
 * Checks how ResultSet renders as text, that it rejects a row of the wrong length, and how
 * two_decimal_text rounds and prints special values. The expected strings show each cell padded to
 * 12 Unicode scalar values, cells joined by " | ", separator dashes joined by "-+-", and doubles
 * at two decimals.
 */
#include "sql/result/result.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "table/utils/internal_stop.h"

namespace vv {
namespace {

TEST(ResultSetTest, TextTable) {
  ResultSet two({"id", "name"});
  two.add_row({ColumnValue(int64_t{1}), ColumnValue(std::string("alice"))});
  two.add_row({ColumnValue(int64_t{2}), ColumnValue(Null{})});
  EXPECT_EQ(two.text(),
            "id           | name        \n"
            "-------------+-------------\n"
            "1            | alice       \n"
            "2            | NULL        \n");

  // A header or cell longer than 12 is printed whole and not cut, while that column's separator
  // stays at 12 dashes.
  ResultSet one({"a_very_long_name"});
  one.add_row({ColumnValue(uint64_t{18446744073709551615u})});
  one.add_row({ColumnValue(int64_t{-5})});
  one.add_row({ColumnValue(2.675)});
  EXPECT_EQ(one.text(),
            "a_very_long_name\n"
            "------------\n"
            "18446744073709551615\n"
            "-5          \n"
            "2.67        \n");

  // Widths count Unicode scalar values, not bytes; long cells shift the line.
  ResultSet wide({"ß", "x"});
  wide.add_row({ColumnValue(std::string("日本語")), ColumnValue(std::string("twelve chars"))});
  wide.add_row({ColumnValue(std::string("thirteen char")), ColumnValue(1.0)});
  // "日本語" counts as 3, so 9 spaces pad it to 12 before " | ". "thirteen char" is 13 long and
  // pushes its "|" one place right.
  EXPECT_EQ(wide.text(),
            "ß            | x           \n"
            "-------------+-------------\n"
            "日本語          | twelve chars\n"
            "thirteen char | 1.00        \n");

  // With no rows only the message is printed, whatever the columns are.
  EXPECT_EQ(ResultSet({"a", "b"}).text(), "Empty result set\n");
  ResultSet no_columns({});
  no_columns.add_row({});
  no_columns.add_row({});
  // Even with no columns there is an empty header line, an empty separator line and one empty line
  // per row: four newlines.
  EXPECT_EQ(no_columns.text(), "\n\n\n\n");
}

TEST(ResultSetTest, ARowOfTheWrongLengthStops) {
  ResultSet rows({"a", "b"});
  try {
    rows.add_row({ColumnValue(int64_t{1})});
    FAIL() << "no stop";
  } catch (const InternalStop& stop) {
    EXPECT_EQ(stop.message(), "Row length mismatch: expected 2, got 1");
  }
  // The rejected row is not kept.
  EXPECT_TRUE(rows.rows().empty());
}

TEST(ResultSetTest, TwoDecimalText) {
  const std::vector<std::pair<double, std::string>> cases = {
      {2.5, "2.50"},
      {2.675, "2.67"},  // its double lies below 2.675
      {0.125, "0.12"},  // an exact tie goes to the even digit
      {0.375, "0.38"},
      {-0.001, "-0.00"},
      {-0.0, "-0.00"},
      {0.0, "0.00"},
      {1e20, "100000000000000000000.00"},
      {-1234.5678, "-1234.57"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(two_decimal_text(value), text) << value;
  const std::string largest = two_decimal_text(std::numeric_limits<double>::max());
  // The largest double has 309 integer digits, followed by ".00".
  EXPECT_EQ(largest.size(), 309u + 3u);
  EXPECT_TRUE(largest.starts_with("17976931348623157") && largest.ends_with(".00"));
}

}  // namespace
}  // namespace vv
