#include "sql/result/text_table.h"

#include <charconv>
#include <cmath>

namespace vv {
namespace {

constexpr size_t kCellWidth = 12;

// Scalar values of UTF-8 text: every byte that does not continue a sequence.
size_t scalar_count(std::string_view text) {
  size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

}  // namespace

void append_text_cell(std::string& out, std::string_view text) {
  out += text;
  const size_t length = scalar_count(text);
  if (length < kCellWidth) out.append(kCellWidth - length, ' ');
}

void append_header_and_rule(std::string& out, const std::vector<std::string>& names) {
  for (size_t i = 0; i < names.size(); ++i) {
    append_cell_separator(out, i);
    append_text_cell(out, names[i]);
  }
  out += '\n';
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += "-+-";
    out.append(kCellWidth, '-');
  }
  out += '\n';
}

std::string two_decimal_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Fixed notation with a precision rounds the exact binary value, ties to
  // even, and keeps the sign of negative values that round to zero and of
  // negative zero. The largest double has 309 integer digits.
  char buffer[320];
  char* end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2).ptr;
  return std::string(buffer, end);
}

}  // namespace vv
