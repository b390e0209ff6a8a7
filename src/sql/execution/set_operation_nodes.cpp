// The executor's Union, Intersect and Except nodes: the two inputs paired
// column by column by position and combined by the view layer's set
// operations (through the database), the outcome wrapped as a new result.
// A chain of them (the parser nests a chain to the left) is walked with a
// list and folded into one running result, built once at the end (as a
// table, or as cells for the writer); the chain reads each input's selected
// rows in place, so no input is copied into a table of its own first.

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

// What the database makes of a failed set operation, wrapped for the node.
SqlError operation_failed(const char* name, const Database3Error& error) {
  return SqlError::database_error(std::string(name) + " operation failed: " + error.variant_form());
}

SqlError operation_failed(const char* name, const SetOpError& error) {
  return operation_failed(name, Database3Error::internal_error("Set operation failed: " + error.variant_form()));
}

// The name of a column's type in a type mismatch with a column of type
// `other`: its storage type's name, as the view layer names the types it
// compares, except that a text column met by a column of its own storage
// type is "String".
std::string_view type_name(CatalogType type, CatalogType other) {
  const std::optional<ColumnType> storage = storage_type(type);
  if (!storage) return catalog_type_name(type);
  if (holds_text(type) && storage == storage_type(other)) return column_type_name(ColumnType::String);
  return column_type_name(*storage);
}

// Paired columns must be of one type: the view layer compares storage types
// only, so a text column (stored as UInt64 hashes) met by a UInt64 one would
// mix hashes with numbers. The first pair, by position, whose catalog types
// differ fails as the view layer fails a pair of storage types.
std::optional<SqlError> type_mismatch(const node::ExecutionResult& left, const node::ExecutionResult& right,
                                      const char* name) {
  const size_t width = std::min(left.columns.size(), right.columns.size());
  for (size_t i = 0; i < width; ++i) {
    const CatalogType left_type = left.columns[i].type, right_type = right.columns[i].type;
    if (left_type == right_type) continue;
    return operation_failed(
        name, SetOpError::schema_mismatch("Type mismatch between columns " + std::to_string(i) + " and " +
                                          std::to_string(i) + ": " + std::string(type_name(left_type, right_type)) +
                                          " vs " + std::string(type_name(right_type, left_type)) +
                                          " (enable type_coercion to allow conversion)"));
  }
  return std::nullopt;
}

// A set operation's output columns: the left input's names and types under
// the result's ids, read from no table occurrence.
std::vector<node::OutputColumn> result_columns(const std::vector<node::OutputColumn>& left,
                                               const std::vector<uint64_t>& ids) {
  std::vector<node::OutputColumn> columns;
  columns.reserve(left.size());
  for (size_t i = 0; i < left.size() && i < ids.size(); ++i) {
    node::OutputColumn& column = columns.emplace_back();
    column.name = left[i].name;
    column.id = ids[i];
    column.type = left[i].type;
  }
  return columns;
}

// The set operation of two results, paired column by column by position.
Result set_operation(node::ExecutionResult left_rows, node::ExecutionResult right_rows, SetOpKind kind,
                     const char* name) {
  if (left_rows.columns.size() != right_rows.columns.size())
    return std::unexpected(SqlError::database_error(std::string(name) + " requires same number of columns: left has " +
                                                    std::to_string(left_rows.columns.size()) + ", right has " +
                                                    std::to_string(right_rows.columns.size())));
  if (std::optional<SqlError> refused = type_mismatch(left_rows, right_rows, name))
    return std::unexpected(std::move(*refused));
  VV_TRY(left, node::numbered_by_position(std::move(left_rows)));
  VV_TRY(right, node::numbered_by_position(std::move(right_rows)));
  SetOpSpec spec;
  spec.operation = kind;
  for (size_t i = 0; i < left.columns.size(); ++i) spec.column_map[{left.columns[i].id, right.columns[i].id}] = i;
  auto combined = Database3::unified_set_op_vtable(left.table, right.table, std::move(spec));
  if (!combined) return std::unexpected(operation_failed(name, combined.error()));
  node::ExecutionResult result;
  result.table = std::move(combined->table);
  result.columns = result_columns(left.columns, combined->column_ids);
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
  if (const auto* n = plan.as<PlanNode::Union>())
    return Step{n->left.get(), n->right.get(), SetOpKind::Union, n->all, "UNION"};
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

Result QueryExecutor::execute_set_operations(const PlanNode& plan, Reader reader) const {
  const PlanNode* leftmost = nullptr;
  const std::vector<Step> spine = left_spine(plan, leftmost);
  // The running result: `result` itself while no step ran in the chain;
  // then the chain holds the rows and `result` the columns.
  VV_TRY(result, execute_node(*leftmost));
  std::optional<SetOpChain> chain;
  const char* chain_name = nullptr;  // the last step the chain ran

  for (size_t level = spine.size(); level-- > 0;) {
    const Step& step = spine[level];
    VV_TRY(right, execute_node(*step.right));
    if (std::optional<SqlError> refused = all_refusal(step)) return std::unexpected(std::move(*refused));
    if (result.columns.size() != right.columns.size())
      return set_operation(std::move(result), std::move(right), step.kind, step.name);
    if (std::optional<SqlError> refused = type_mismatch(result, right, step.name))
      return std::unexpected(std::move(*refused));

    std::optional<SetOpChain> started;
    if (!chain) {
      auto begun = start_set_op_chain(result.table, node::rows_of(result), node::ids_of(result.columns));
      if (!begun) return std::unexpected(operation_failed(step.name, begun.error()));
      started = std::move(*begun);
    }
    SetOpChain* running = chain ? &*chain : started ? &*started : nullptr;
    if (running) {
      auto taken =
          apply_set_op_step(*running, right.table, node::rows_of(right), node::ids_of(right.columns), chain_kind(step));
      if (!taken) return std::unexpected(operation_failed(step.name, taken.error()));
      if (*taken) {
        if (started) {
          chain = std::move(*started);
          result.table = VirtualTable2();
          result.selection.reset();
          result.form = node::TableRows{};
        }
        chain_name = step.name;
        continue;
      }
    }
    // A step the chain does not take runs pairwise over the result so far.
    if (chain) {
      auto built = finish_set_op_chain(std::move(*chain), false);
      chain.reset();
      if (!built) return std::unexpected(operation_failed(chain_name, built.error()));
      result.table = std::move(built->table);
      result.columns = result_columns(result.columns, built->column_ids);
    }
    VV_ASSIGN(result, set_operation(std::move(result), std::move(right), step.kind, step.name));
  }
  if (!chain) return std::move(result);
  auto built = finish_set_op_chain(std::move(*chain), reader == Reader::Writer);
  if (!built) return std::unexpected(operation_failed(chain_name, built.error()));
  node::ExecutionResult out;
  out.columns = result_columns(result.columns, built->column_ids);
  if (built->cells.empty()) {
    out.table = std::move(built->table);
    return out;
  }
  out.form = node::InPlaceRows{node::cells_in_place(*built)};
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
