#include "lib/decimal_text.h"

#include <charconv>
#include <cmath>

namespace vv::py {

std::string shortest_decimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The longest positional form of a double: 309 integer digits, or 324
  // fractional ones after "-0.".
  char buffer[400];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return std::string(buffer, result.ptr);
}

}  // namespace vv::py
