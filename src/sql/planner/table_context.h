#pragma once
// How the planner sees the tables of a FROM clause, and the one rule that
// decides which of them a column name written in a query belongs to.
//
// A list of contexts is ordered: the FROM table first, then the joined
// tables in the order written. It is built by the step that needs it
// (planning one SELECT) and dropped when that step ends.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/error.h"
#include "sql/planner/bound_table.h"

namespace vv {

// One scanned table.
struct TableContext {
  std::string table_name;                   // as the query writes it, without schema
  std::optional<std::string> alias;         // the query's alias, if any
  std::shared_ptr<const BoundTable> table;  // as the planner bound it

  // Whether the table has a column of that name.
  bool has(std::string_view column) const { return table && table->find(column); }
};

// A column text resolved against a list of contexts.
struct ColumnReference {
  std::optional<uint64_t> table_id;      // the matched context's table id (always filled)
  std::string column_name;               // the text, or the part after its first '.'
  std::optional<std::string> qualifier;  // the part before the first '.', as written
};

// The same resolution, giving also the position of the matched context in
// the list: the planner tells two occurrences of one table apart by it.
std::expected<std::pair<size_t, ColumnReference>, SqlError> resolve_column_context(
    std::string_view text, const std::vector<TableContext>& contexts);

// The context a qualifier names (sql/planner/qualifier_match.h): the first labelled
// so, else the first of a table of that name.
std::optional<size_t> context_named(std::string_view qualifier, const std::vector<TableContext>& contexts);

// The label that names a context inside a condition: its alias, else its
// table name.
const std::string& context_label(const TableContext& context);

// The name under which a join's output shows column `column` of the context
// at `position`, the join combining the first `count` contexts: the bare
// name when the leftmost of them that has the column is that context (a bare
// name denotes that one), else "label.column", which the executor reads from
// the column whose origin is that table or alias.
std::string name_over_join(size_t position, const std::string& column, const std::vector<TableContext>& contexts,
                           size_t count);

}  // namespace vv
