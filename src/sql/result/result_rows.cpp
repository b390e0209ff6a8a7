#include "sql/result/result_rows.h"

#include <algorithm>
#include <bit>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "manipulation/interface/database3.h"
#include "table/utils/work_limits.h"
#include "view/virtual_table/row_copy.h"
#include "view/virtual_table/rows_in_place.h"

namespace vv {
namespace {

// The cells of the ascending rows, row after row: cells[k * width + c] is
// the cell of rows[k] in columns[c]; Null for a column the table lacks or a
// row the column lacks. Texts are views of the columns' own copies, which
// the table keeps alive. Each column is read in one pass.
struct CellGrid {
  size_t width = 0;
  std::vector<CellView> cells;
  // Whether column c holds texts as name hashes (a "STRING" column stored
  // as UInt64), whose values are read as their dictionary texts.
  std::vector<bool> keyed;
};

// Whether an output column's UInt64 cells are texts' hashes.
bool keyed(const node::OutputColumn& output, const Column& column) {
  return output.is_text() && column.type() == ColumnType::UInt64;
}

// The output names, in order.
std::vector<std::string> names_of(const node::ExecutionResult& result) {
  std::vector<std::string> names;
  names.reserve(result.columns.size());
  for (const node::OutputColumn& column : result.columns) names.push_back(column.name);
  return names;
}

CellGrid read_cells(const VirtualTable2& table, std::span<const uint64_t> rows,
                    const std::vector<node::OutputColumn>& columns) {
  CellGrid grid;
  grid.width = columns.size();
  grid.cells.assign(rows.size() * grid.width, CellView(Null{}));
  grid.keyed.assign(grid.width, false);
  for (size_t c = 0; c < grid.width; ++c) {
    const std::shared_ptr<Column>* column = table.columns().find(columns[c].id);
    if (!column) continue;
    grid.keyed[c] = keyed(columns[c], **column);
    gather_cells(**column, rows, [&](size_t k, const CellView* cell) {
      if (cell) grid.cells[k * grid.width + c] = *cell;
    });
  }
  return grid;
}

// The rows of the grid in grid order, each cell of a keyed column that is a
// key of the data dictionary as its text. The texts are read from the first such
// cell on, after every column has been read, under one hold for the rest of
// the pass.
ResultSet grid_rows(std::vector<std::string> names, const CellGrid& grid, size_t count, const Database3& db) {
  ResultSet result(std::move(names));
  result.reserve(count);
  std::optional<DataTexts> dictionary;
  PollEvery poll;
  for (size_t p = 0; p < count && poll.step(); ++p) {
    const CellView* cells = grid.cells.data() + p * grid.width;
    Row row;
    row.reserve(grid.width);
    for (size_t c = 0; c < grid.width; ++c) {
      if (grid.keyed[c]) {
        if (const auto* key = std::get_if<uint64_t>(&cells[c])) {
          if (!dictionary) dictionary.emplace(db.read_data_texts());
          if (const auto text = dictionary->find(*key)) {
            row.emplace_back(std::string(*text));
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
  const size_t width = result.columns.size();
  std::vector<Row> out(rows.size(), Row(width, ColumnValue(Null{})));
  std::vector<bool> texts(width, false);
  for (size_t c = 0; c < width; ++c) {
    const std::shared_ptr<Column>* column = table.columns().find(result.columns[c].id);
    if (!column) continue;
    texts[c] = keyed(result.columns[c], **column);
    for (size_t r = 0; r < rows.size(); ++r)
      if (std::optional<ColumnValue> value = (*column)->get(rows[r])) out[r][c] = std::move(*value);
  }
  ResultSet set(names_of(result));
  set.reserve(out.size());
  for (Row& row : out) {
    for (size_t c = 0; c < width; ++c)
      if (const auto* key = std::get_if<uint64_t>(&row[c]); key && texts[c])
        if (std::optional<std::string> text = db.get_data_string(*key)) row[c] = ColumnValue(std::move(*text));
    set.add_row(std::move(row));
  }
  return set;
}

// Column c of the grid from the column's cells read already (state 0 a
// value, anything else Null); a String cell's text id as a view of the
// column's text.
void read_cells_in_place(const Column& column, const ColumnCells& cells, CellGrid& grid, size_t c) {
  const std::vector<std::string_view> texts =
      column.type() == ColumnType::String ? column.texts() : std::vector<std::string_view>{};
  for (size_t k = 0; k < cells.bits.size(); ++k) {
    if (cells.state[k] != 0) continue;
    const uint64_t bits = cells.bits[k];
    CellView& cell = grid.cells[k * grid.width + c];
    switch (column.type()) {
      case ColumnType::Int64: cell = static_cast<int64_t>(bits); break;
      case ColumnType::Float64: cell = std::bit_cast<double>(bits); break;
      case ColumnType::UInt64: cell = bits; break;
      case ColumnType::String:
        if (bits < texts.size()) cell = texts[bits];
        break;
    }
  }
}

// Rows read in place: each column read from its source column at its
// list's rows (kNoRow, or a row the column lacks, as Null).
ResultSet read_in_place(const node::ExecutionResult& result, const RowsInPlace& in_place, const Database3& db) {
  const size_t count = in_place.count();
  CellGrid grid;
  grid.width = result.columns.size();
  grid.cells.assign(count * grid.width, CellView(Null{}));
  grid.keyed.assign(grid.width, false);
  for (size_t c = 0; c < grid.width; ++c) {
    const ColumnInPlace* source = in_place.columns.find(result.columns[c].id);
    if (!source) continue;
    const Column& column = *source->column;
    grid.keyed[c] = keyed(result.columns[c], column);
    if (source->cells) {
      read_cells_in_place(column, *source->cells, grid, c);
      continue;
    }
    const std::vector<uint64_t>& rows = in_place.rows[source->list];
    for (size_t k = 0; k < count; ++k)
      if (rows[k] != kNoRow)
        if (std::optional<CellView> cell = column.get_view(rows[k])) grid.cells[k * grid.width + c] = *cell;
  }
  return grid_rows(names_of(result), grid, count, db);
}

ResultSet read_table(const node::ExecutionResult& result, const Database3& db) {
  if (const RowsInPlace* in_place = result.in_place()) return read_in_place(result, *in_place, db);
  if (!result.table.row_order.empty()) return read_in_row_order(result, db);
  const std::vector<uint64_t> rows = node::rows_of(result);
  const CellGrid grid = read_cells(result.table, rows, result.columns);
  return grid_rows(names_of(result), grid, rows.size(), db);
}

}  // namespace

ResultSet read_result_set(const node::ExecutionResult& result, const Database3& db) { return read_table(result, db); }

}  // namespace vv
