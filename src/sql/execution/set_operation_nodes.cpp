// The executor's Union, Intersect and Except nodes: the two inputs paired
// column by column by position and combined by the view layer's set
// operations (through the database), the outcome wrapped as a new result.

#include <algorithm>
#include <string>
#include <utility>

#include "manipulation/interface/database3.h"
#include "sql/execution/query_executor.h"
#include "view/operations/unified_set_ops.h"

namespace vv {
namespace {

using Result = std::expected<node::ExecutionResult, SqlError>;

bool is_text(const node::ExecutionResult& input, size_t position) {
  return position < input.text_columns.size() && input.text_columns[position];
}

// The set operation of two results, paired column by column by position.
Result set_operation(node::ExecutionResult left_rows, node::ExecutionResult right_rows, SetOpKind kind,
                     const char* name) {
  auto left_copy = node::numbered_by_position(std::move(left_rows));
  if (!left_copy) return left_copy;
  auto right_copy = node::numbered_by_position(std::move(right_rows));
  if (!right_copy) return right_copy;
  node::ExecutionResult& left = *left_copy;
  node::ExecutionResult& right = *right_copy;
  if (left.column_names.size() != right.column_names.size())
    return std::unexpected(SqlError::database_error(std::string(name) + " requires same number of columns: left has " +
                                                    std::to_string(left.column_names.size()) + ", right has " +
                                                    std::to_string(right.column_names.size())));
  SetOpSpec spec;
  spec.operation = kind;
  const size_t width = std::min(left.column_ids.size(), right.column_ids.size());
  for (size_t i = 0; i < width; ++i) spec.column_map[{left.column_ids[i], right.column_ids[i]}] = i;
  auto combined = Database3::unified_set_op_vtable(left.table, right.table, std::move(spec));
  if (!combined)
    return std::unexpected(
        SqlError::database_error(std::string(name) + " operation failed: " + combined.error().variant_form()));
  node::ExecutionResult result;
  result.table = std::move(combined->table);
  result.column_ids = std::move(combined->column_ids);
  result.column_names = std::move(left.column_names);
  // A result column holds texts when both of its inputs do.
  for (size_t i = 0; i < result.column_names.size(); ++i)
    result.text_columns.push_back(is_text(left, i) && is_text(right, i));
  return result;
}

}  // namespace

Result QueryExecutor::execute_union(node::ExecutionResult left, node::ExecutionResult right, bool all) const {
  return set_operation(std::move(left), std::move(right), all ? SetOpKind::UnionAll : SetOpKind::Union, "UNION");
}

Result QueryExecutor::execute_intersect(node::ExecutionResult left, node::ExecutionResult right, bool all) const {
  if (all) return std::unexpected(SqlError::unsupported("INTERSECT ALL is not supported"));
  return set_operation(std::move(left), std::move(right), SetOpKind::Intersect, "INTERSECT");
}

Result QueryExecutor::execute_except(node::ExecutionResult left, node::ExecutionResult right, bool all) const {
  if (all) return std::unexpected(SqlError::unsupported("EXCEPT ALL is not supported"));
  return set_operation(std::move(left), std::move(right), SetOpKind::Except, "EXCEPT");
}

}  // namespace vv
