// The executor's Union, Intersect and Except nodes: the two inputs paired
// column by column by position and combined by the view layer's set
// operations (through the database), the outcome wrapped as a new result.
// A chain of them (the parser nests a chain to the left) is walked with a
// list and folded into one running result, built as a table once at the end.

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "manipulation/interface/database3.h"
#include "sql/execution/query_executor.h"
#include "table/utils/error_propagation.h"
#include "view/operations/unified_set_ops.h"

namespace vv {
namespace {

using Result = std::expected<node::ExecutionResult, SqlError>;

bool is_text(const node::ExecutionResult& input, size_t position) {
  return position < input.text_columns.size() && input.text_columns[position];
}

// What the database makes of a failed set operation, wrapped for the node.
SqlError operation_failed(const char* name, const Database3Error& error) {
  return SqlError::database_error(std::string(name) + " operation failed: " + error.variant_form());
}

SqlError operation_failed(const char* name, const SetOpError& error) {
  return operation_failed(name, Database3Error::internal_error("Set operation failed: " + error.variant_form()));
}

// The set operation of two results, paired column by column by position.
Result set_operation(node::ExecutionResult left_rows, node::ExecutionResult right_rows, SetOpKind kind,
                     const char* name) {
  if (left_rows.column_names.size() != right_rows.column_names.size())
    return std::unexpected(SqlError::database_error(std::string(name) + " requires same number of columns: left has " +
                                                    std::to_string(left_rows.column_names.size()) + ", right has " +
                                                    std::to_string(right_rows.column_names.size())));
  VV_TRY(left, node::numbered_by_position(std::move(left_rows)));
  VV_TRY(right, node::numbered_by_position(std::move(right_rows)));
  SetOpSpec spec;
  spec.operation = kind;
  const size_t width = std::min(left.column_ids.size(), right.column_ids.size());
  for (size_t i = 0; i < width; ++i) spec.column_map[{left.column_ids[i], right.column_ids[i]}] = i;
  auto combined = Database3::unified_set_op_vtable(left.table, right.table, std::move(spec));
  if (!combined) return std::unexpected(operation_failed(name, combined.error()));
  node::ExecutionResult result;
  result.table = std::move(combined->table);
  result.column_ids = std::move(combined->column_ids);
  result.column_names = std::move(left.column_names);
  // A result column holds texts when both of its inputs do.
  for (size_t i = 0; i < result.column_names.size(); ++i)
    result.text_columns.push_back(is_text(left, i) && is_text(right, i));
  return result;
}

// One node of a chain's left spine.
struct Step {
  const PlanNode* left;
  const PlanNode* right;
  SetOpKind kind;  // Union, Intersect or Except
  bool all;
  const char* name;
};

std::optional<Step> step_of(const PlanNode& plan) {
  if (const auto* n = plan.as<PlanNode::Union>()) return Step{n->left.get(), n->right.get(), SetOpKind::Union, n->all, "UNION"};
  if (const auto* n = plan.as<PlanNode::Intersect>())
    return Step{n->left.get(), n->right.get(), SetOpKind::Intersect, n->all, "INTERSECT"};
  if (const auto* n = plan.as<PlanNode::Except>())
    return Step{n->left.get(), n->right.get(), SetOpKind::Except, n->all, "EXCEPT"};
  return std::nullopt;
}

// The spine of set-operation nodes from `plan` down its left inputs, top
// first, and the leftmost input below it.
std::vector<Step> left_spine(const PlanNode& plan, const PlanNode*& leftmost) {
  std::vector<Step> spine;
  leftmost = &plan;
  while (std::optional<Step> step = step_of(*leftmost)) {
    spine.push_back(*step);
    leftmost = step->left;
  }
  return spine;
}

// The refusal of a step's ALL, as execute_intersect and execute_except give it.
std::optional<SqlError> all_refusal(const Step& step) {
  if (!step.all || step.kind == SetOpKind::Union) return std::nullopt;
  return SqlError::unsupported(std::string(step.name) + " ALL is not supported");
}

SetOpKind chain_kind(const Step& step) {
  return step.kind == SetOpKind::Union && step.all ? SetOpKind::UnionAll : step.kind;
}

}  // namespace

Result QueryExecutor::execute_set_operations(const PlanNode& plan) const {
  const PlanNode* leftmost = nullptr;
  const std::vector<Step> spine = left_spine(plan, leftmost);
  VV_TRY(leftmost_rows, execute_node(*leftmost));
  VV_TRY(first, node::numbered_by_position(std::move(leftmost_rows)));
  // The running result: `result` itself while no step ran in the chain;
  // then the chain holds the rows and `result` the names and text flags.
  node::ExecutionResult result = std::move(first);
  std::vector<bool> text;
  for (size_t i = 0; i < result.column_names.size(); ++i) text.push_back(is_text(result, i));
  std::optional<SetOpChain> chain;
  const char* chain_name = nullptr;  // the last step the chain ran

  for (size_t level = spine.size(); level-- > 0;) {
    const Step& step = spine[level];
    VV_TRY(right_rows, execute_node(*step.right));
    VV_TRY(right, node::numbered_by_position(std::move(right_rows)));
    if (std::optional<SqlError> refused = all_refusal(step)) return std::unexpected(std::move(*refused));
    if (result.column_names.size() != right.column_names.size())
      return set_operation(std::move(result), std::move(right), step.kind, step.name);

    std::optional<SetOpChain> started;
    if (!chain && result.column_ids.size() == result.column_names.size())
      started = start_set_op_chain(result.table, result.column_ids);
    SetOpChain* running = chain ? &*chain : started ? &*started : nullptr;
    if (running) {
      auto taken = apply_set_op_step(*running, right.table, right.column_ids, chain_kind(step));
      if (!taken) return std::unexpected(operation_failed(step.name, taken.error()));
      if (*taken) {
        if (started) {
          chain = std::move(*started);
          result.table = VirtualTable2();
        }
        chain_name = step.name;
        for (size_t i = 0; i < text.size(); ++i) text[i] = text[i] && is_text(right, i);
        continue;
      }
    }
    // A step the chain does not take runs pairwise over the result so far.
    if (chain) {
      auto built = finish_set_op_chain(std::move(*chain));
      chain.reset();
      if (!built) return std::unexpected(operation_failed(chain_name, built.error()));
      result.table = std::move(built->table);
      result.column_ids = std::move(built->column_ids);
      result.text_columns = text;
    }
    VV_ASSIGN(result, set_operation(std::move(result), std::move(right), step.kind, step.name));
    text = result.text_columns;
  }
  if (!chain) return result;
  auto built = finish_set_op_chain(std::move(*chain));
  if (!built) return std::unexpected(operation_failed(chain_name, built.error()));
  node::ExecutionResult out;
  out.table = std::move(built->table);
  out.column_ids = std::move(built->column_ids);
  out.column_names = std::move(result.column_names);
  out.text_columns = std::move(text);
  return out;
}

Result QueryExecutor::execute_set_operations_pairwise(const PlanNode& plan) const {
  const PlanNode* leftmost = nullptr;
  const std::vector<Step> spine = left_spine(plan, leftmost);
  VV_TRY(result, execute_node(*leftmost));
  for (size_t level = spine.size(); level-- > 0;) {
    const Step& step = spine[level];
    VV_TRY(right, step_of(*step.right) ? execute_set_operations_pairwise(*step.right) : execute_node(*step.right));
    switch (step.kind) {
      case SetOpKind::Union: VV_ASSIGN(result, execute_union(std::move(result), std::move(right), step.all)); break;
      case SetOpKind::Intersect:
        VV_ASSIGN(result, execute_intersect(std::move(result), std::move(right), step.all));
        break;
      default: VV_ASSIGN(result, execute_except(std::move(result), std::move(right), step.all)); break;
    }
  }
  return std::move(result);
}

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
