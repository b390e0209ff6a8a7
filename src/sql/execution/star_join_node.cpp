// The executor's star join: a left-deep chain of INNER equi-joins of one
// fact table scan to dimension table scans, each joined on a column of the
// fact table, computed by one scan of the fact table's keys
// (view/operations/star_join.h) and handed over as rows read in place.

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "sql/execution/query_executor.h"
#include "table/utils/error_propagation.h"
#include "view/operations/search_result.h"
#include "view/operations/star_join.h"
#include "view/virtual_table/rows_in_place.h"

namespace vv {
namespace {

// The key names of an equality join without residual; none for any other
// condition.
std::optional<std::pair<std::string_view, std::string_view>> equality_keys(const JoinCondition& condition) {
  return std::visit(
      [](const auto& form) -> std::optional<std::pair<std::string_view, std::string_view>> {
        if (form.op != FilterOperator::Equal) return std::nullopt;
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(form)>, JoinCondition::Advanced>)
          if (form.filter) return std::nullopt;
        return std::pair<std::string_view, std::string_view>{form.left_column, form.right_column};
      },
      condition.form);
}

// An output column of the chain and where it is read: input `input`'s
// column at `position`.
struct Source {
  size_t input;
  size_t position;
};

}  // namespace

std::optional<std::expected<node::ExecutionResult, SqlError>> QueryExecutor::star_join_in_place(
    const PlanNode& input) const {
  const auto* filter = input.as<PlanNode::Filter>();
  if (filter && !filter->held_by_scans) return std::nullopt;
  // The joins from the fact table up; each right input a table scan.
  std::vector<const PlanNode::Join*> joins;
  const PlanNode* node = filter ? filter->input.get() : &input;
  while (const auto* join = node->as<PlanNode::Join>()) {
    if (join->join_type != JoinType::Inner || !join->right->as<PlanNode::TableScan>() ||
        !equality_keys(join->condition))
      return std::nullopt;
    joins.push_back(join);
    node = join->left.get();
  }
  const auto* fact_scan = node->as<PlanNode::TableScan>();
  if (!fact_scan || joins.size() < 2) return std::nullopt;
  std::reverse(joins.begin(), joins.end());

  // The inputs as the joins read them; one that fails is left to the
  // joins, which report it in their order.
  std::vector<node::ExecutionResult> inputs;
  auto fact = execute_join_side(*fact_scan);
  if (!fact) return std::nullopt;
  inputs.push_back(std::move(*fact));
  for (const PlanNode::Join* join : joins) {
    auto dimension = execute_join_side(*join->right);
    if (!dimension) return std::nullopt;
    inputs.push_back(std::move(*dimension));
  }

  // The chain's output columns under the names each join gives them, and
  // each join's keys: the left one a column of the fact table.
  std::vector<node::OutputColumn> columns = inputs[0].columns;
  std::vector<Source> sources;
  for (size_t p = 0; p < columns.size(); ++p) sources.push_back({0, p});
  std::vector<const Column*> fact_keys;
  std::vector<StarDimension> dimensions;
  for (size_t d = 0; d < joins.size(); ++d) {
    const node::ExecutionResult& dimension = inputs[1 + d];
    const auto [left_name, right_name] = *equality_keys(joins[d]->condition);
    const std::optional<size_t> left_key = node::find_column(columns, left_name);
    const std::optional<size_t> right_key = node::find_column(dimension.columns, right_name);
    if (!left_key || !right_key || sources[*left_key].input != 0) return std::nullopt;
    auto fact_column = inputs[0].table.get_column(columns[*left_key].id);
    auto dimension_column = dimension.table.get_column(dimension.columns[*right_key].id);
    if (!fact_column || !dimension_column) return std::nullopt;
    fact_keys.push_back(fact_column->get());
    dimensions.push_back({dimension_column->get(), dimension.selection ? &*dimension.selection : nullptr});

    const std::vector<std::string> names = join_output_names(columns, dimension.columns);
    for (size_t p = 0; p < dimension.columns.size(); ++p) {
      columns.push_back(dimension.columns[p]);
      sources.push_back({1 + d, p});
    }
    for (size_t p = 0; p < columns.size(); ++p) columns[p].name = names[p];
  }

  auto joined = star_join_rows(fact_keys, inputs[0].selection ? &*inputs[0].selection : nullptr, dimensions);
  if (!joined) return std::nullopt;
  if (!*joined) return std::unexpected(SqlError::work_stopped());

  // Every output column read in place from its input's column at its
  // input's row list, under a fresh id.
  auto rows = std::make_shared<RowsInPlace>();
  const std::vector<uint64_t> ids = draw_result_ids(columns.size());
  for (size_t p = 0; p < columns.size(); ++p) {
    const node::ExecutionResult& source = inputs[sources[p].input];
    auto column = source.table.get_column(source.columns[sources[p].position].id);
    if (!column) return std::nullopt;
    rows->columns[ids[p]] = ColumnInPlace{sources[p].input, std::move(*column), nullptr};
    columns[p].id = ids[p];
  }
  rows->rows = std::move(**joined);
  node::ExecutionResult result;
  result.columns = std::move(columns);
  result.form = node::InPlaceRows{std::move(rows)};
  return result;
}

}  // namespace vv
