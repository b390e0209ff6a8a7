/*
 * Tests the plain-text table formatting helpers. two_decimals prints a double with two decimals by
 * rounding its exact binary value, with ties going to the even digit. append_text_cell pads a cell
 * to twelve scalar values and leaves longer text whole. append_header_and_rule builds the header
 * line and the dashed rule beneath it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sql/text_table.h"

namespace vv {
namespace {

TEST(TextTableTest, TwoDecimalsRoundsTheExactValueTiesToEven) {
  const std::vector<std::pair<double, std::string>> cases = {
      {2.5, "2.50"},
      {2.675, "2.67"},  // the double lies below 2.675
      {0.125, "0.12"},  // an exact tie goes to the even digit
      {0.375, "0.38"},
      {-0.001, "-0.00"},
      {-0.0, "-0.00"},
      {0.0, "0.00"},
      {-2.5, "-2.50"},
      {1e20, "100000000000000000000.00"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(two_decimals(value), text) << value;
  // The largest double has 309 integer digits, so its text is those digits, a point and two
  // decimals, with no exponent form.
  EXPECT_EQ(two_decimals(std::numeric_limits<double>::max()).size(), 309u + 3u);
}

TEST(TextTableTest, CellsPadToTwelveScalarValuesAndLongTextsStayWhole) {
  std::string out;
  append_text_cell(out, "id");
  EXPECT_EQ(out, "id          ");
  out.clear();
  append_text_cell(out, "héllo wörld");  // 11 scalar values, 13 bytes
  EXPECT_EQ(out, "héllo wörld ");
  out.clear();
  append_text_cell(out, "a_rather_long_name");
  EXPECT_EQ(out, "a_rather_long_name");
}

TEST(TextTableTest, HeaderAndRule) {
  std::string out;
  append_header_and_rule(out, {"id", "name"});
  const std::string dashes(12, '-');
  // Each column is a twelve-wide cell. Columns are joined by " | " in the header and by "-+-" in
  // the rule, so the rule lines up with the separators.
  EXPECT_EQ(out, "id           | name        \n" + dashes + "-+-" + dashes + "\n");
  out.clear();
  append_header_and_rule(out, {"only"});
  EXPECT_EQ(out, "only        \n" + dashes + "\n");
}

}  // namespace
}  // namespace vv
