#include "sql/result.h"

#include <charconv>
#include <cmath>
#include <string_view>

#include "table/utils/internal_stop.h"

namespace vv {
namespace {

constexpr size_t kCellWidth = 12;

// The number of Unicode scalar values of UTF-8 text: every byte that does not
// continue a sequence starts one.
size_t scalar_count(std::string_view text) {
  size_t count = 0;
  for (unsigned char byte : text) count += (byte & 0xC0) != 0x80;
  return count;
}

// Appends `text` left-aligned in a cell of kCellWidth scalar values: blanks
// fill a shorter text, a longer one is written whole.
void append_cell(std::string& out, std::string_view text) {
  out += text;
  const size_t width = scalar_count(text);
  if (width < kCellWidth) out.append(kCellWidth - width, ' ');
}

std::string cell_text(const ColumnValue& value) {
  switch (value.kind()) {
    case ColumnValue::Kind::Int64: return std::to_string(std::get<int64_t>(value));
    case ColumnValue::Kind::Float64: return two_decimal_text(std::get<double>(value));
    case ColumnValue::Kind::String: return std::get<std::string>(value);
    case ColumnValue::Kind::Null: return "NULL";
    case ColumnValue::Kind::UInt64: return std::to_string(std::get<uint64_t>(value));
  }
  return {};
}

}  // namespace

void ResultSet::add_row(Row row) {
  if (row.size() != columns_.size()) {
    internal_stop("Row length mismatch: expected " + std::to_string(columns_.size()) + ", got " +
                  std::to_string(row.size()));
  }
  rows_.push_back(std::move(row));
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

std::string ResultSet::text() const {
  if (rows_.empty()) return "Empty result set\n";
  std::string out;
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (i > 0) out += " | ";
    append_cell(out, columns_[i]);
  }
  out += '\n';
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (i > 0) out += "-+-";
    out.append(kCellWidth, '-');
  }
  out += '\n';
  for (const Row& row : rows_) {
    for (size_t i = 0; i < row.size(); ++i) {
      if (i > 0) out += " | ";
      append_cell(out, cell_text(row[i]));
    }
    out += '\n';
  }
  return out;
}

}  // namespace vv
