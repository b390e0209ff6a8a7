#include "view/virtual_table/row_copy.h"

#include <utility>
#include <vector>

#include "table/utils/error_propagation.h"
#include "table/utils/radix_sort.h"
#include "table/utils/work_limits.h"

namespace vv {
namespace {

// About the new memory a copied cell costs: the value read, the cell handed
// to the column, and the column's cells and value index.
constexpr uint64_t kCopiedBytesPerRow = 96;
// Cells a fill lays out between two polls.
constexpr uint64_t kCellsPerPoll = uint64_t{1} << 16;

}  // namespace

std::string insert_failure_text(uint64_t column_id, const ColumnError& error) {
  return "Failed to insert into column " + std::to_string(column_id) + ": " + error.variant_form();
}

std::expected<void, std::string> ColumnFiller::fill(Column& column, uint64_t column_id, std::span<ColumnValue> values) {
  const size_t n = ids_.size();
  const bool text = column.type() == ColumnType::String;
  if (!text && sorted_.empty() && n > 0) {
    if (!work_continues(n)) return std::unexpected(stopped_work_text());
    sorted_.reserve(n);
    PollEvery listed(kCellsPerPoll);
    for (size_t i = 0; i < n; ++i) {
      sorted_.emplace_back(ids_[i], i);
      if (!listed.step()) return std::unexpected(stopped_work_text());
    }
    if (!radix_sort_by(sorted_, [](const auto& entry) { return entry.first; }, poll_work))
      return std::unexpected(stopped_work_text());
  }
  // The cells are laid out as they are made: room taken at once would be
  // cleared all in one stretch.
  cells_.clear();
  cells_.reserve(n);
  PollEvery poll(kCellsPerPoll);
  for (size_t k = 0; k < n; ++k) {
    cells_.push_back(text ? RowCell{ids_[k], std::move(values[k])}
                          : RowCell{sorted_[k].first, std::move(values[sorted_[k].second])});
    if (!poll.step()) return std::unexpected(stopped_work_text());
  }
  if (auto stored = column.insert_many(cells_, false, poll_work); !stored) {
    if (stopped_work()) return std::unexpected(stopped_work_text());
    return std::unexpected(insert_failure_text(column_id, stored.error()));
  }
  return {};
}

std::expected<void, std::string> copy_rows(std::span<const CopiedColumn> columns, std::span<const uint64_t> source_rows,
                                           std::span<const uint64_t> new_ids) {
  ColumnFiller filler(new_ids);
  std::vector<ColumnValue> values(source_rows.size());
  for (const CopiedColumn& column : columns) {
    if (!work_continues(source_rows.size(), source_rows.size() * kCopiedBytesPerRow))
      return std::unexpected(stopped_work_text());
    gather_cells(*column.source, source_rows,
                 [&](size_t i, const CellView* cell) { values[i] = cell ? to_value(*cell) : ColumnValue(Null{}); });
    VV_CHECK(filler.fill(*column.result, column.result_id, values));
  }
  return {};
}

}  // namespace vv
