/*
 * Reads an optional plus and decimal digits as a 64-bit value; an empty text, including a lone
 * plus, or any other character gives none.
 */
#include "table/utils/unsigned_decimal.h"

namespace vv {

std::optional<uint64_t> parse_unsigned_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Multiplying or adding past 2^64 - 1 rejects the text instead of wrapping.
    if (__builtin_mul_overflow(value, uint64_t{10}, &value) || __builtin_add_overflow(value, digit, &value))
      return std::nullopt;
  }
  return value;
}

}  // namespace vv
