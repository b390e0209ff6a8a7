#include "view/virtual_table/row_copy.h"

#include <utility>
#include <vector>

namespace vv {

std::string insert_failure_text(uint64_t column_id, const ColumnError& error) {
  return "Failed to insert into column " + std::to_string(column_id) + ": " + error.variant_form();
}

std::expected<void, std::string> copy_rows(std::span<const CopiedColumn> columns, std::span<const uint64_t> source_rows,
                                           std::span<const uint64_t> new_ids) {
  std::vector<RowCell> cells(source_rows.size());
  for (const CopiedColumn& column : columns) {
    for (size_t i = 0; i < source_rows.size(); ++i) cells[i] = {new_ids[i], Null{}};
    gather_cells(*column.source, source_rows, [&](size_t i, const CellView* cell) {
      if (cell) cells[i].second = to_value(*cell);
    });
    if (auto stored = column.result->insert_many(cells); !stored)
      return std::unexpected(insert_failure_text(column.result_id, stored.error()));
  }
  return {};
}

}  // namespace vv
