#include "lib/decimal_text.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace vv::py {

std::string shortest_decimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest round-trip digits come from the scientific form
  // ("-d.ddde+XX"); positional to_chars would print a large double's exact
  // integer value (99999999999999991611392 for 1e23) instead.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view form(buffer, static_cast<size_t>(result.ptr - buffer));
  const size_t e = form.find('e');
  const bool negative = form.front() == '-';
  std::string digits;
  for (char c : form.substr(negative ? 1 : 0, e - (negative ? 1 : 0)))
    if (c != '.') digits.push_back(c);
  // The exponent: a sign, then at least two digits.
  int exponent = 0;
  std::from_chars(form.data() + e + 2, form.data() + form.size(), exponent);
  if (form[e + 1] == '-') exponent = -exponent;
  // The value is 0.DIGITS x 10^(exponent + 1): `point` digits stand before
  // the decimal point.
  const long point = static_cast<long>(exponent) + 1;
  std::string text = negative ? "-" : "";
  if (point <= 0) {
    text += "0.";
    text.append(static_cast<size_t>(-point), '0');
    text += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    text += digits;
    text.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    text.append(digits, 0, static_cast<size_t>(point));
    text += '.';
    text.append(digits, static_cast<size_t>(point));
  }
  return text;
}

}  // namespace vv::py
