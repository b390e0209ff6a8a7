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
// table of its own, taken before that copy: the rows are chosen but the
// cells still sit in the input's table, and no virtual ids are drawn for
// them (nothing reads them as a table). Reading it gives what reading the
// copy would, in ascending order of the input's row ids (rows without ORDER
// BY come in no defined order).
//
// rows: ascending, distinct rows of input.table. columns: per output column,
// in output order, the id of the input.table column read for it (every one
// a column of input.table). The names are those the copy's result would
// carry (ExecutionResult). The input is owned and kept alive.
struct DeferredRows {
  ExecutionResult input;
  std::vector<uint64_t> rows;
  std::vector<uint64_t> columns;
  std::vector<std::string> column_names;
  std::vector<std::string> source_names;
  std::vector<std::string> display_names;
};

// What the last node of a plan gives its reader: a materialised result, or
// rows whose copy was left out.
using FinalResult = std::variant<ExecutionResult, DeferredRows>;

}  // namespace vv::node
