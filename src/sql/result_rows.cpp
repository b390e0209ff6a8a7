#include "sql/result_rows.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "manipulation/interface/database3.h"
#include "table/utils/radix_sort.h"
#include "view/virtual_table/row_copy.h"

namespace vv {
namespace {

// The cells of the ascending rows, row after row: cells[k * width + c] is
// the cell of rows[k] in columns[c]; Null for a column the table lacks or a
// row the column lacks. Texts are views of the columns' own copies, which
// the table keeps alive. Each column is read in one pass.
struct CellGrid {
  size_t width = 0;
  std::vector<CellView> cells;
  // Whether column c is a UInt64 column, whose values may be dictionary keys.
  std::vector<bool> keyed;
};

CellGrid read_cells(const VirtualTable2& table, std::span<const uint64_t> rows, const std::vector<uint64_t>& columns) {
  CellGrid grid;
  grid.width = columns.size();
  grid.cells.assign(rows.size() * grid.width, CellView(Null{}));
  grid.keyed.assign(grid.width, false);
  for (size_t c = 0; c < grid.width; ++c) {
    const std::shared_ptr<Column>* column = table.columns().find(columns[c]);
    if (!column) continue;
    grid.keyed[c] = (*column)->type() == ColumnType::UInt64;
    gather_cells(**column, rows, [&](size_t k, const CellView* cell) {
      if (cell) grid.cells[k * grid.width + c] = *cell;
    });
  }
  return grid;
}

// The rows of the grid in the given order (grid row order[p] as output row
// p; none: grid order), each UInt64 cell of a UInt64 column that is a key
// of the data dictionary as its text. The dictionary's read lock is taken
// at the first such cell, after every column has been read, and held for
// the rest of the pass.
ResultSet rows_in_order(std::vector<std::string> names, const CellGrid& grid, size_t count,
                        const std::vector<size_t>* order, const Database3& db) {
  ResultSet result(std::move(names));
  result.reserve(count);
  std::optional<RwLock<StringDictionary>::ReadGuard> dictionary;
  // Grid rows taken out of order are fetched a few rows ahead, so that their
  // memory accesses overlap.
  constexpr size_t kAhead = 16;
  for (size_t p = 0; p < count; ++p) {
    if (order && p + kAhead < count) __builtin_prefetch(grid.cells.data() + (*order)[p + kAhead] * grid.width);
    const CellView* cells = grid.cells.data() + (order ? (*order)[p] : p) * grid.width;
    Row row;
    row.reserve(grid.width);
    for (size_t c = 0; c < grid.width; ++c) {
      if (grid.keyed[c]) {
        if (const auto* key = std::get_if<uint64_t>(&cells[c])) {
          if (!dictionary) dictionary.emplace(db.data_dictionary().read());
          if (const std::string* text = (*dictionary)->map.find(*key)) {
            row.emplace_back(*text);
            continue;
          }
        }
      }
      row.push_back(to_value(cells[c]));
    }
    result.add_row(std::move(row));
  }
  return result;
}

// A table with a row order: one lookup per cell, in that order.
ResultSet read_in_row_order(const node::ExecutionResult& result, const Database3& db) {
  const VirtualTable2& table = result.table;
  const std::vector<uint64_t>& rows = table.row_order;
  const size_t width = result.column_ids.size();
  std::vector<Row> out(rows.size(), Row(width, ColumnValue(Null{})));
  for (size_t c = 0; c < width; ++c) {
    const std::shared_ptr<Column>* column = table.columns().find(result.column_ids[c]);
    if (!column) continue;
    for (size_t r = 0; r < rows.size(); ++r)
      if (std::optional<ColumnValue> value = (*column)->get(rows[r])) out[r][c] = std::move(*value);
  }
  ResultSet set(result.column_names);
  set.reserve(out.size());
  for (Row& row : out) {
    for (ColumnValue& cell : row)
      if (const auto* key = std::get_if<uint64_t>(&cell))
        if (std::optional<std::string> text = db.get_data_string(*key)) cell = ColumnValue(std::move(*text));
    set.add_row(std::move(row));
  }
  return set;
}

ResultSet read_table(const node::ExecutionResult& result, const Database3& db) {
  if (!result.table.row_order.empty()) return read_in_row_order(result, db);
  const std::vector<uint64_t> rows = result.table.all_row_ids();
  const CellGrid grid = read_cells(result.table, rows, result.column_ids);
  return rows_in_order(result.column_names, grid, rows.size(), nullptr, db);
}

// The positions of the distinct ids in ascending order of their ids.
std::vector<size_t> ascending_order(const std::vector<uint64_t>& ids) {
  const size_t count = ids.size();
  std::vector<size_t> order(count);
  constexpr int kPositionBits = 31;
  if (count >= (size_t{1} << kPositionBits)) {
    std::vector<std::pair<uint64_t, size_t>> by_id(count);
    for (size_t k = 0; k < count; ++k) by_id[k] = {ids[k], k};
    radix_sort_by(by_id, [](const auto& entry) { return entry.first; });
    for (size_t p = 0; p < count; ++p) order[p] = by_id[p].second;
    return order;
  }
  // Sorted by the ids' 33 highest bits below bit 63 (which every virtual id
  // sets) with the position packed beneath them: three radix passes over
  // single words instead of six over pairs. Ids that share those bits (a few
  // among a million random ids) are then put in order among themselves.
  constexpr uint64_t kKeyMask = (uint64_t{1} << 33) - 1;
  std::vector<uint64_t> packed(count);
  for (size_t k = 0; k < count; ++k) packed[k] = ((ids[k] >> 30) & kKeyMask) << kPositionBits | k;
  radix_sort_by(packed, [](uint64_t entry) { return entry >> kPositionBits; });
  constexpr uint64_t kPositionMask = (uint64_t{1} << kPositionBits) - 1;
  for (size_t p = 0; p < count; ++p) order[p] = packed[p] & kPositionMask;
  for (size_t first = 0; first < count;) {
    size_t end = first + 1;
    while (end < count && packed[end] >> kPositionBits == packed[first] >> kPositionBits) ++end;
    if (end - first > 1)
      std::sort(order.begin() + first, order.begin() + end, [&ids](size_t a, size_t b) { return ids[a] < ids[b]; });
    first = end;
  }
  return order;
}

ResultSet read_deferred(const node::DeferredRows& deferred, const Database3& db) {
  // Output row p is the row with the p-th smallest id.
  const size_t count = deferred.rows.size();
  const std::vector<size_t> order = ascending_order(deferred.ids);
  const CellGrid grid = read_cells(deferred.input.table, deferred.rows, deferred.columns);
  return rows_in_order(deferred.column_names, grid, count, &order, db);
}

}  // namespace

ResultSet read_result_set(const node::FinalResult& result, const Database3& db) {
  if (const auto* deferred = std::get_if<node::DeferredRows>(&result)) return read_deferred(*deferred, db);
  return read_table(std::get<node::ExecutionResult>(result), db);
}

}  // namespace vv
