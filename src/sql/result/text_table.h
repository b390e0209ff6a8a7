#pragma once
// The fixed-width text table that every query result prints as. Cells are
// left-aligned in 12 characters (Unicode scalar values; a longer text is
// written whole), " | " between cells, a rule of twelve dashes per column
// joined by "-+-", a line feed after every line. A result without rows is
// exactly "Empty result set\n". Names and texts are written as they are.

#include <string>
#include <string_view>
#include <vector>

namespace vv {

inline constexpr std::string_view kEmptyResultSetText = "Empty result set\n";

// Appends one cell, padded with spaces to 12 scalar values.
void append_text_cell(std::string& out, std::string_view text);
// Appends " | " before every cell but the first of a line (column > 0).
inline void append_cell_separator(std::string& out, size_t column) {
  if (column > 0) out += " | ";
}
// Appends the header line and the rule line for the column names.
void append_header_and_rule(std::string& out, const std::vector<std::string>& names);

// A double rounded to two decimals from its exact binary value, ties to even,
// without exponent: 2.5 -> "2.50", 0.125 -> "0.12", 1e20 ->
// "100000000000000000000.00". Every negative value, negative zero and values
// rounding to zero included, keeps its "-"; NaN is "NaN", infinities "inf"
// and "-inf".
std::string two_decimal_text(double value);

}  // namespace vv
