/*
 * Stores a query's rows under its column names and renders them as a text table, using the shared
 * header, separator and cell helpers of the text-table code for layout.
 */
#include "sql/result/result.h"

#include "table/utils/internal_stop.h"

namespace vv {
namespace {

std::string cell_text(const ColumnValue& value) {
  switch (value.kind()) {
    case ColumnValue::Kind::Int64: return std::to_string(std::get<int64_t>(value));
    case ColumnValue::Kind::Float64: return two_decimal_text(std::get<double>(value));
    case ColumnValue::Kind::String: return std::get<std::string>(value);
    case ColumnValue::Kind::Null: return "NULL";
    case ColumnValue::Kind::UInt64: return std::to_string(std::get<uint64_t>(value));
  }
  // Reached only for a kind outside the listed enumerators, which shows as an empty cell.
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

std::string ResultSet::text() const {
  // With no rows, not even the header is written.
  if (rows_.empty()) return std::string(kEmptyResultSetText);
  std::string out;
  append_header_and_rule(out, columns_);
  for (const Row& row : rows_) {
    for (size_t i = 0; i < row.size(); ++i) {
      // Each cell takes the same separator rule as the header; only a row's first cell takes no
      // separator.
      append_cell_separator(out, i);
      append_text_cell(out, cell_text(row[i]));
    }
    out += '\n';
  }
  return out;
}

}  // namespace vv
