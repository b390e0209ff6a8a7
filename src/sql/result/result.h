#pragma once
// ResultSet: a query's answer as rows of cell values under named columns,
// and its fixed-width text table.
//
// Every row has exactly one value per column; add_row enforces it. The
// result set owns its names and rows; it is plain data otherwise and is
// moved to the caller with the statement's outcome.

#include <cstddef>
#include <string>
#include <vector>

#include "sql/result/text_table.h"
#include "table/utils/datatypes.h"

namespace vv {

using Row = std::vector<ColumnValue>;

class ResultSet {
 public:
  explicit ResultSet(std::vector<std::string> columns) : columns_(std::move(columns)) {}

  // Appends a row. A row whose length is not the number of columns is an
  // internal stop: "Row length mismatch: expected {columns}, got {row}".
  void add_row(Row row);
  // Room for that many rows in all, so that adding them moves none.
  void reserve(size_t rows) { rows_.reserve(rows); }

  const std::vector<std::string>& columns() const { return columns_; }
  const std::vector<Row>& rows() const { return rows_; }

  // The text table: "Empty result set\n" when there are no rows; otherwise a
  // header line of the column names, a rule line and one line per row, each
  // ended by '\n'. Cells are left-aligned in 12 characters (counted in
  // Unicode scalar values; longer texts are written whole) and separated by
  // " | "; rule segments are 12 dashes joined by "-+-" (sql/result/text_table.h). A
  // cell shows Int64 and UInt64 in decimal, Float64 with two decimals
  // (two_decimal_text), a text as it is and Null as "NULL".
  std::string text() const;

 private:
  std::vector<std::string> columns_;
  std::vector<Row> rows_;
};

}  // namespace vv
