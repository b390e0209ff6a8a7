/*
 * Helpers on node::ExecutionResult that look up output columns by name, extract column ids and row
 * ids, narrow the selection and copy rows. A name is first matched exactly; failing that, a dotted
 * name is matched against the columns' origins. materialised copies only the selected rows under
 * the same ids. numbered_by_position copies them into a table whose ids equal output positions,
 * giving each repeated column its own copy. cells_in_place takes over cells an operation has
 * already read and serves them as rows read in place.
 */
#include "sql/execution/execution_result.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "sql/planner/qualifier_match.h"
#include "table/utils/internal_stop.h"
#include "table/utils/work_limits.h"

namespace vv::node {

std::optional<size_t> find_column(std::span<const OutputColumn> columns, std::string_view name) {
  for (size_t i = 0; i < columns.size(); ++i)
    if (columns[i].name == name) return i;
  // Only the first dot splits: for "a.b.c" the table part is "a" and the column part is "b.c".
  const size_t point = name.find('.');
  if (point == std::string_view::npos) return std::nullopt;
  return find_qualified(columns, name.substr(0, point), name.substr(point + 1));
}

std::optional<size_t> find_qualified(std::span<const OutputColumn> columns, std::string_view table,
                                     std::string_view column) {
  // An empty right list makes every position index `columns` directly.
  return find_qualified(columns, {}, table, column);
}

std::optional<size_t> find_qualified(std::span<const OutputColumn> left, std::span<const OutputColumn> right,
                                     std::string_view table, std::string_view column) {
  // Positions below left.size() index the left list and the rest the right, so with 3 left columns
  // position 4 is right[1]. A column whose origin column differs always reports None.
  return qualified_position(left.size() + right.size(), [&](size_t i) {
    const ColumnOrigin& origin = i < left.size() ? left[i].origin : right[i - left.size()].origin;
    return origin.column == column ? qualifier_match(table, origin.table, origin.alias) : QualifierMatch::None;
  });
}

std::vector<uint64_t> ids_of(std::span<const OutputColumn> columns) {
  std::vector<uint64_t> ids;
  ids.reserve(columns.size());
  for (const OutputColumn& column : columns) ids.push_back(column.id);
  return ids;
}

void forget_asked_names(ExecutionResult& result) {
  // Only the asked names are cleared; name, id, type and origin stay.
  for (OutputColumn& column : result.columns) {
    column.source_name.clear();
    column.display_name.clear();
  }
}

std::shared_ptr<const RowsInPlace> cells_in_place(SearchResultWithTable& built) {
  auto in_place = std::make_shared<RowsInPlace>();
  in_place->read_count = built.count;
  for (size_t c = 0; c < built.column_ids.size(); ++c) {
    auto column = built.table.get_column(built.column_ids[c]);
    // A column id the table lacks is an internal failure, not an error result, so every id in
    // column_ids must be in the table.
    if (!column) internal_stop("a result handed over as cells lacks one of its columns");
    // The cells are moved out of built.cells[c], so cells must be at least as long as column_ids;
    // if an id repeats, try_emplace keeps the first entry.
    in_place->columns.try_emplace(built.column_ids[c], ColumnInPlace{0, std::move(*column), std::move(built.cells[c])});
  }
  return in_place;
}

std::vector<uint64_t> rows_of(const ExecutionResult& result) {
  if (result.selection) return result.selection->to_vec();
  return result.table.all_row_ids();
}

void narrow(ExecutionResult& result, RangeSplitSortAtom kept) {
  // With a selection already set, only rows present in both are kept.
  result.selection = result.selection ? RangeSplitSortAtom::intersect(*result.selection, kept) : std::move(kept);
}

std::expected<ExecutionResult, SqlError> materialised(ExecutionResult input) {
  // Without a selection every table row already belongs to the result, so nothing is copied.
  if (!input.selection) return input;
  SourceToResult same;
  for (const OutputColumn& column : input.columns) same[column.id] = column.id;
  auto table = VirtualTable2::create_filtered_table(input.table, input.selection->to_vec(), same);
  if (!table) return std::unexpected(SqlError::database_error(std::move(table.error())));
  input.table = std::move(*table);
  input.selection.reset();
  return input;
}

std::expected<ExecutionResult, SqlError> numbered_by_position(ExecutionResult input) {
  SourceToResult mapping;
  // (position, position of the same input column's first use)
  std::vector<std::pair<uint64_t, uint64_t>> repeats;
  // The first occurrence of an id claims its position and later ones are recorded as repeats: ids
  // [7, 3, 7] map 7->0 and 3->1 and give the repeat (2, 0).
  for (uint64_t i = 0; i < input.columns.size(); ++i) {
    if (const uint64_t* first = mapping.find(input.columns[i].id))
      repeats.emplace_back(i, *first);
    else
      mapping[input.columns[i].id] = i;
  }
  auto table = VirtualTable2::create_filtered_table(input.table, rows_of(input), mapping);
  if (!table) return std::unexpected(SqlError::database_error(std::move(table.error())));
  // A column listed again gets a copy of its own, so that no two ids of the
  // table share one column.
  for (const auto& [position, first] : repeats) {
    // The first use is looked up by its new id, which equals its position.
    auto original = table->get_column(first);
    if (!original) return std::unexpected(SqlError::database_error(std::move(original.error())));
    const uint64_t rows = (*original)->row_count();
    // Asks the work budget first, estimating two RowCells of bytes per row; a refusal ends the
    // call with a work-stopped error.
    if (!work_continues(rows, rows * 2 * sizeof(RowCell))) return std::unexpected(SqlError::work_stopped());
    auto copy = std::make_shared<Column>((*original)->type());
    std::vector<RowCell> cells;
    (*original)->for_each_cell(
        [&cells](uint64_t row_id, const CellView& cell) { cells.emplace_back(row_id, to_value(cell)); });
    if (auto inserted = copy->insert_many(cells); !inserted)
      return std::unexpected(SqlError::database_error(inserted.error().variant_form()));
    if (auto added = table->add_column(position, std::move(copy)); !added)
      return std::unexpected(SqlError::database_error(std::move(added.error())));
  }
  input.table = std::move(*table);
  input.selection.reset();
  // The copy numbers columns by position, so every output id is reset to match.
  for (uint64_t i = 0; i < input.columns.size(); ++i) input.columns[i].id = i;
  return input;
}

}  // namespace vv::node
