#pragma once
// node::ExecutionResult: what the executor makes of one plan node, the rows
// in a VirtualTable2 with the names and ids of its output columns.
//
// column_names, column_ids and text_columns have one entry per output column
// and are read position by position: the column named column_names[i] is the
// table's column column_ids[i]. A name looked up in a result takes the first
// position whose name equals it byte for byte.
//
// The result owns its table; a consuming operation drops it once its own
// output is built.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "view/virtual_table/virtual_table2.h"
#include "view/utils/vrow_id.h"

namespace vv::node {

struct ExecutionResult {
  VirtualTable2 table;
  std::vector<std::string> column_names;
  std::vector<uint64_t> column_ids;
  // The column names a table scan or projection was asked for, as written.
  std::vector<std::string> source_names;
  // Names under which columns are shown: a scan's table alias, a
  // projection's output names.
  std::vector<std::string> display_names;
  // Whether the column holds "STRING" values (UInt64 name hashes of texts
  // kept in the data dictionary), so that later nodes compare, order and
  // show it as text.
  std::vector<bool> text_columns;
};

// The output of a node whose last step would copy rows of its input into a
// table of its own, taken before that copy: the rows are chosen and their
// virtual ids drawn exactly as the copy draws them, but the cells still sit
// in the input's table. Reading it gives what reading the copy would: the
// rows in ascending order of their ids, and per output column the cells of
// the input column it copies.
//
// rows, ids: the same length; rows ascending and distinct rows of
// input.table, ids[k] the virtual row id rows[k] takes. columns: per output
// column, in output order, the id of the input.table column read for it
// (every one a column of input.table). The input is owned and kept alive.
// tracked: the ids among `ids` recorded in the process-wide tracker,
// forgotten there when the rows are released.
struct DeferredRows {
  ExecutionResult input;
  std::vector<uint64_t> rows;
  std::vector<uint64_t> ids;
  std::vector<uint64_t> columns;
  std::vector<std::string> column_names;
  TrackedIds tracked;
};

// What the last node of a plan gives its reader: a materialised result, or
// rows whose copy was left out.
using FinalResult = std::variant<ExecutionResult, DeferredRows>;

}  // namespace vv::node
