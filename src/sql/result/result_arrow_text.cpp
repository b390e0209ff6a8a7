// The text table of a ResultSetArrow.

#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include "sql/result/result_arrow.h"
#include "sql/result/text_table.h"
#include "table/utils/work_limits.h"

namespace vv {
namespace {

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

}  // namespace

std::string ResultSetArrow::text() const {
  if (batch_->num_rows() == 0) return std::string(kEmptyResultSetText);
  std::string out;
  append_header_and_rule(out, field_names());
  const arrow::ArrayVector columns = batch_->columns();
  PollEvery poll;
  for (int64_t row = 0; row < batch_->num_rows() && poll.step(); ++row) {
    for (size_t i = 0; i < columns.size(); ++i) {
      append_cell_separator(out, i);
      append_text_cell(out, cell_text(*columns[i], row));
    }
    out += '\n';
  }
  return out;
}

}  // namespace vv
