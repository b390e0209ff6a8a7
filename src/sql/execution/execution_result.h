#pragma once
// node::ExecutionResult: what the executor makes of one plan node: a table,
// the rows of it that belong to the result, and one record per output
// column (node::OutputColumn).
//
// The columns are read position by position: the column at position i is
// the table's column columns[i].id (one column may stand at several
// positions). A name looked up in a result takes the first position whose
// name equals it byte for byte.
//
// Types: each output column carries its type from the catalog, set where a
// table is scanned and passed on by every node with the column (an
// aggregate's type follows from its input's), so that a "STRING" column is
// text in every answer, also one with no rows or only nulls, and a "UINT64"
// column is numbers whatever values it holds. No reader decides a type from
// cells.
//
// Rows: the table's rows, or, when `selection` is set, only the selected
// ones. Nodes that only narrow their input's rows (filters, HAVING, IN
// sub-queries, AND, OR) keep the input's table and narrow the selection, and
// a projection keeps both and picks columns, so no rows are copied on the
// way; aggregation and set operations read the selected rows in place (a
// set-operation step that the chain cannot take copies them first). A table
// scan's table may share the stored table's columns: its rows then carry
// stored row ids. Rows come in no defined order; readers take them in
// ascending row-id order unless the table fixes a row order.
//
// A result that only the final writer reads (a join under the top
// projection, a grouping or a set operation at the top) may instead hold no
// table rows and carry its rows in place (InPlaceRows): its output columns
// are read from the inputs' columns at the listed rows, or from cells read
// already (rows_in_place.h); only projections pass such a result on.
//
// The result owns its table (and through it, shares the columns it reads);
// a consuming operation drops it once its own output is built.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "manipulation/interface/catalog_type.h"
#include "sql/error.h"
#include "table/index/range_split_sort_atom.h"
#include "view/operations/search_result.h"
#include "view/virtual_table/rows_in_place.h"
#include "view/virtual_table/virtual_table2.h"

namespace vv::node {

// Where an output column was read from: the stored table as the query names
// it (without schema), the query's alias for it (empty: none) and the
// column's own name; all empty for a column no scan read (an aggregate, a
// set operation's). Table scans fill it and filters, projections and joins
// pass it on, so that a qualified name over a join finds the column of the
// table occurrence it names whatever name the join gave that column.
struct ColumnOrigin {
  std::string table;
  std::string alias;
  std::string column;
};

// One output column of a result.
struct OutputColumn {
  // The name the nodes above look the column up by.
  std::string name;
  // The column's id in the result's table (or among the columns read in
  // place).
  uint64_t id = 0;
  // The name a table scan or projection was asked for, as written; empty
  // when none was.
  std::string source_name;
  // The name a projection shows the column under; empty when none was set.
  std::string display_name;
  // The column's catalog type. A "STRING" column holds UInt64 name hashes of
  // texts kept in the data dictionary, so that later nodes compare, order
  // and show it as text.
  CatalogType type = CatalogType::Other;
  ColumnOrigin origin;

  bool is_text() const { return holds_text(type); }
};

// How a result holds its rows, which the writer of the answer dispatches on:
// the table's rows (or its selection) in no defined order;
struct TableRows {};
// an ORDER BY result, whose rows are exactly table.row_order, in that order
// (the selection holds the same rows);
struct OrderedRows {};
// rows read in place from other columns; `table` and `selection` then hold
// none.
struct InPlaceRows {
  std::shared_ptr<const RowsInPlace> rows;
};
using RowsForm = std::variant<TableRows, OrderedRows, InPlaceRows>;

struct ExecutionResult {
  VirtualTable2 table;
  // The rows of `table` in the result; none: all of them.
  std::optional<RangeSplitSortAtom> selection;
  std::vector<OutputColumn> columns;
  RowsForm form;

  bool ordered() const { return std::holds_alternative<OrderedRows>(form); }
  // The rows read in place; null unless the form is InPlaceRows.
  const RowsInPlace* in_place() const {
    const auto* rows = std::get_if<InPlaceRows>(&form);
    return rows ? rows->rows.get() : nullptr;
  }
};

// The position a name denotes: the first column of that name; else, for a
// name "x.c", find_qualified(x, c).
std::optional<size_t> find_column(std::span<const OutputColumn> columns, std::string_view name);
// The position of the column read from column `column` of the table
// occurrence that `table` names (sql/planner/qualifier_match.h) among the columns'
// origins.
std::optional<size_t> find_qualified(std::span<const OutputColumn> columns, std::string_view table,
                                     std::string_view column);
// The same over the columns of a join's two inputs read as one list, the
// left ones first (a position past the left ones is on the right), so that
// an occurrence labelled by the qualifier on the right wins over one on the
// left that only has the qualifier's table name.
std::optional<size_t> find_qualified(std::span<const OutputColumn> left, std::span<const OutputColumn> right,
                                     std::string_view table, std::string_view column);
// The ids of the columns, in output order.
std::vector<uint64_t> ids_of(std::span<const OutputColumn> columns);
// Forgets the names a scan or projection was asked for and shows the
// columns under their own names: for nodes whose output no select list
// names.
void forget_asked_names(ExecutionResult& result);

// An operation's rows handed over as cells (SearchResultWithTable::cells),
// as rows read in place whose columns are the operation's empty result
// columns, which give their types; `built` gives up its cells.
std::shared_ptr<const RowsInPlace> cells_in_place(SearchResultWithTable& built);

// The result's rows, ascending (the table's row order is not consulted).
std::vector<uint64_t> rows_of(const ExecutionResult& result);
// Narrows the result to the rows of `kept` that it holds.
void narrow(ExecutionResult& result, RangeSplitSortAtom kept);

// The result with its selected rows copied into a table of its own (same
// column ids, no selection); a result without selection as it is.
std::expected<ExecutionResult, SqlError> materialised(ExecutionResult input);
// The result's rows copied into a table whose columns are numbered 0, 1, 2,
// ... by output position, a column listed twice copied twice, as operations
// that pair columns by position and key them by id need.
std::expected<ExecutionResult, SqlError> numbered_by_position(ExecutionResult input);

}  // namespace vv::node
