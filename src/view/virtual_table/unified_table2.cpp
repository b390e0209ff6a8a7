/*
 * The Table2 side of the unified read interface: thin wrappers that turn the table's and columns'
 * typed errors into "Table2 <operation> error: " texts, a first column that stands for the table's
 * rows, and extraction. Extraction resolves the mapped columns and sets up an empty result column
 * for each before any row is read, then draws one virtual id per selected row and copies the rows
 * in bulk with copy_rows.
 */
#include "view/virtual_table/unified_table2.h"

#include <string_view>
#include <utility>

#include "table/utils/error_propagation.h"
#include "table/utils/work_limits.h"
#include "view/utils/execution_context.h"
#include "view/utils/vrow_id.h"
#include "view/virtual_table/row_copy.h"

namespace vv::unified {
namespace {

// The column's answer, or "Table2 <operation> error: " and the TableError
// variant form (ColumnNotFound(id), or the column's refusal as ColumnError).
template <class Query>
Found find_in_table(const Table2& table, uint64_t column_id, std::string_view operation, Query&& query) {
  // A missing column is reported as the table's own error (ColumnNotFound), and the query never
  // runs.
  auto column = table.get_column(column_id);
  if (!column) return std::unexpected("Table2 " + std::string(operation) + " error: " + column.error().variant_form());
  // A refusal by the column is wrapped with TableError::from_column, so its text reads as the
  // ColumnError variant inside the TableError form.
  auto found = query(**column);
  if (!found)
    return std::unexpected("Table2 " + std::string(operation) +
                           " error: " + TableError::from_column(std::move(found.error())).variant_form());
  return std::move(*found);
}

}  // namespace

std::expected<std::shared_ptr<Column>, std::string> get_column(const Table2& table, uint64_t column_id) {
  auto column = table.get_column(column_id);
  if (!column) return std::unexpected("Table2 get_column error: " + column.error().variant_form());
  return std::move(*column);
}

const Column* first_column(const Table2& table) {
  const Column* first = nullptr;
  // The walk visits every column, but only the first one met in the map's order is kept; a table
  // without columns gives null.
  table.columns().for_each([&](uint64_t, const std::shared_ptr<Column>& column) {
    if (!first) first = column.get();
  });
  return first;
}

std::vector<uint64_t> all_row_ids(const Table2& table) {
  const Column* first = first_column(table);
  // The rows come from that one column alone, so a table without columns has no rows here.
  return first ? first->row_ids() : std::vector<uint64_t>{};
}

std::optional<ColumnValue> get_value(const Table2& table, uint64_t row_id, uint64_t column_id) {
  // A direct map lookup: a missing column gives no value rather than an error text.
  const std::shared_ptr<Column>* column = table.columns().find(column_id);
  if (!column) return std::nullopt;
  return (*column)->get(row_id);
}

RangeSplitSortAtom all_row_ids_rss(const Table2& table) { return table.get_all_row_ids_rss(); }

Found find_rows_rss(const Table2& table, uint64_t column_id, const ColumnValue& value) {
  return find_in_table(table, column_id, "find_rows_rss",
                       [&](const Column& column) { return column.find_rows_rss(value); });
}

Found find_equal_or_greater_rss(const Table2& table, uint64_t column_id, const ColumnValue& bound) {
  return find_in_table(table, column_id, "find_equal_or_greater_rss",
                       [&](const Column& column) { return column.find_equal_or_greater_rss(bound); });
}

Found find_equal_or_less_rss(const Table2& table, uint64_t column_id, const ColumnValue& bound) {
  return find_in_table(table, column_id, "find_equal_or_less_rss",
                       [&](const Column& column) { return column.find_equal_or_less_rss(bound); });
}

Found find_greater_rss(const Table2& table, uint64_t column_id, const ColumnValue& bound) {
  return find_in_table(table, column_id, "find_greater_rss",
                       [&](const Column& column) { return column.find_greater_rss(bound); });
}

Found find_less_rss(const Table2& table, uint64_t column_id, const ColumnValue& bound) {
  return find_in_table(table, column_id, "find_less_rss",
                       [&](const Column& column) { return column.find_less_rss(bound); });
}

Found find_between_rss(const Table2& table, uint64_t column_id, const ColumnValue& low, const ColumnValue& high) {
  return find_in_table(table, column_id, "find_between_rss",
                       [&](const Column& column) { return column.find_between_rss(low, high); });
}

std::expected<VirtualTable2, std::string> extract_rows_rss(const Table2& table, const RangeSplitSortAtom& row_ids,
                                                           const SourceToResult& source_to_result) {
  VirtualTable2 result;
  std::vector<std::shared_ptr<Column>> sources;  // kept alive while they are read
  std::vector<CopiedColumn> copied;
  copied.reserve(source_to_result.size());
  std::optional<std::string> failed;
  // for_each cannot be broken off, so after the first failure the remaining entries return at once
  // and failed keeps that first text.
  source_to_result.for_each([&](uint64_t source_id, uint64_t result_id) {
    if (failed) return;
    auto column = table.get_column(source_id);
    if (!column) {
      failed = "Column " + std::to_string(source_id) + " not found: " + column.error().variant_form();
      return;
    }
    // A text from add_copy_column ends the walk in the same way as a missing column.
    failed = add_copy_column(result, result_id, **column, copied);
    if (failed) return;
    // The shared reference is kept only for columns added to copied, so the raw source pointers
    // there stay valid until the copy is done.
    sources.push_back(std::move(*column));
  });
  if (failed) return std::unexpected(std::move(*failed));

  const std::vector<uint64_t> rows = row_ids.to_vec();
  // No rows selected: the result has its columns but no rows, and no ids are drawn and no work is
  // charged.
  if (rows.empty()) return result;
  // Charged before the draw: one unit per row and the bytes of the drawn ids.
  if (!work_continues(rows.size(), rows.size() * vrow_id::kDrawnIdBytes)) return std::unexpected(stopped_work_text());
  // The ids that one insertion per row, in ascending row order, would draw.
  const std::vector<uint64_t> new_ids = draw_virtual_row_ids(rows.size());
  // rows is ascending, as copy_rows needs, so the k-th smallest row takes new_ids[k]; on failure
  // the partly filled result is dropped.
  VV_CHECK(copy_rows(copied, rows, new_ids));
  return result;
}

}  // namespace vv::unified
