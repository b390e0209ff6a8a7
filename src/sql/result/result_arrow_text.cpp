// The text table of a ResultSetArrow.

#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <cmath>
#include <cstdint>

#include "sql/result/result_arrow.h"
#include "sql/result/text_table.h"
#include "table/utils/work_limits.h"

namespace vv {
namespace {

constexpr uint64_t kCellWidth = 12;
// " | " between two cells of a line.
constexpr uint64_t kSeparatorBytes = 3;

std::string cell_text(const arrow::Array& column, int64_t row) {
  // A null-type column has no validity entries, so none of its cells is
  // reported null.
  if (column.type_id() == arrow::Type::NA) return "[Unknown]";
  if (column.IsNull(row)) return "NULL";
  switch (column.type_id()) {
    case arrow::Type::INT64: return std::to_string(static_cast<const arrow::Int64Array&>(column).Value(row));
    case arrow::Type::UINT64: return std::to_string(static_cast<const arrow::UInt64Array&>(column).Value(row));
    case arrow::Type::DOUBLE: return two_decimal_text(static_cast<const arrow::DoubleArray&>(column).Value(row));
    case arrow::Type::STRING: return std::string(static_cast<const arrow::StringArray&>(column).GetView(row));
    default: return "[Unknown]";
  }
}

uint64_t decimal_digits(uint64_t value) {
  uint64_t digits = 1;
  for (; value >= 10; value /= 10) ++digits;
  return digits;
}

// The bytes a text takes as a cell: the text and its padding.
uint64_t text_cell_bytes(std::string_view text) {
  uint64_t scalars = 0;
  for (const char c : text) scalars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return text.size() + (scalars < kCellWidth ? kCellWidth - scalars : 0);
}

// The bytes the cells of a column take beyond kCellWidth each: numbers of
// more than twelve characters and longer texts.
uint64_t bytes_past_width(const arrow::Array& column) {
  const int64_t rows = column.length();
  uint64_t extra = 0;
  const auto past = [](uint64_t bytes) { return bytes > kCellWidth ? bytes - kCellWidth : 0; };
  switch (column.type_id()) {
    case arrow::Type::INT64: {
      const auto& numbers = static_cast<const arrow::Int64Array&>(column);
      for (int64_t row = 0; row < rows; ++row) {
        const int64_t value = numbers.Value(row);
        // Twelve characters hold every value from -99999999999 up.
        if (value > -100'000'000'000 && value < 1'000'000'000'000) continue;
        if (numbers.IsNull(row)) continue;
        const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
        extra += past(decimal_digits(magnitude) + (value < 0));
      }
      return extra;
    }
    case arrow::Type::UINT64: {
      const auto& numbers = static_cast<const arrow::UInt64Array&>(column);
      for (int64_t row = 0; row < rows; ++row)
        if (numbers.Value(row) >= 1'000'000'000'000 && !numbers.IsNull(row))
          extra += past(decimal_digits(numbers.Value(row)));
      return extra;
    }
    case arrow::Type::DOUBLE: {
      const auto& numbers = static_cast<const arrow::DoubleArray&>(column);
      for (int64_t row = 0; row < rows; ++row) {
        // Below 10^7 in magnitude a text takes twelve characters at most
        // ("-9999999.999" rounds to "-10000000.00").
        if (!(std::fabs(numbers.Value(row)) >= 1e7) || numbers.IsNull(row)) continue;
        extra += past(two_decimal_text(numbers.Value(row)).size());
      }
      return extra;
    }
    case arrow::Type::STRING: {
      const auto& texts = static_cast<const arrow::StringArray&>(column);
      for (int64_t row = 0; row < rows; ++row)
        if (!texts.IsNull(row)) extra += text_cell_bytes(texts.GetView(row)) - kCellWidth;
      return extra;
    }
    default: return 0;
  }
}

}  // namespace

std::string ResultSetArrow::text() const {
  const uint64_t rows = static_cast<uint64_t>(batch_->num_rows());
  if (rows == 0) return std::string(kEmptyResultSetText);
  const arrow::ArrayVector columns = batch_->columns();
  const uint64_t width = columns.size();
  // Every cell takes at least its twelve characters: the lines' least size
  // is known at once, and a table far past the cap is refused before its
  // cells are read. The exact size, read from the cells a column at a time,
  // is measured for next and taken in one block.
  std::string out;
  append_header_and_rule(out, field_names());
  const uint64_t line_bytes = width * (kCellWidth + kSeparatorBytes) - kSeparatorBytes + 1;
  uint64_t size = out.size() + rows * line_bytes;
  if (!work_continues(0, size)) return out;
  for (const std::shared_ptr<arrow::Array>& column : columns) {
    if (!work_continues(rows)) return out;
    size += bytes_past_width(*column);
  }
  if (!work_continues(0, size)) return out;
  out.reserve(size);
  PollEvery poll;
  for (uint64_t row = 0; row < rows && poll.step(); ++row) {
    for (size_t i = 0; i < columns.size(); ++i) {
      append_cell_separator(out, i);
      append_text_cell(out, cell_text(*columns[i], static_cast<int64_t>(row)));
    }
    out += '\n';
  }
  return out;
}

}  // namespace vv
