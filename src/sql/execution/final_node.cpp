// The last node of a plan for a reader of its rows: when that node would
// copy rows of its input into a table of its own only for the reader to
// read them back, the rows are chosen and the copy itself is left out.
//
// Why the reader sees the same thing: a copy holds the chosen rows' cells
// as they are in the input (a row the input column lacks as Null, which a
// reader of the input meets as Null too). Only the order differs, and rows
// without ORDER BY come in no defined order: the reader takes them in
// ascending order of the input's row ids.

#include <algorithm>
#include <utility>

#include "sql/execution/query_executor.h"
#include "table/utils/flat_hash.h"

namespace vv {
namespace {

using Final = std::expected<node::FinalResult, SqlError>;

Final materialised(std::expected<node::ExecutionResult, SqlError> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return node::FinalResult(std::move(*result));
}

// Whether every column of the input can be read in place: listed once and a
// column of its table. Otherwise the copy is made, and its own error or
// missing column decides what the reader gets.
bool readable_in_place(const node::ExecutionResult& input) {
  if (input.column_ids.empty()) return false;
  FlatHashSet64 seen;
  for (const uint64_t id : input.column_ids)
    if (!seen.insert(id) || !input.table.columns().find(id)) return false;
  return true;
}

// The rows of a copy that VirtualTable2::create_filtered_table would make:
// the ascending, distinct rows of the list.
node::DeferredRows deferred_copy(node::ExecutionResult input, std::vector<uint64_t> rows,
                                 std::vector<uint64_t> columns, std::vector<std::string> names,
                                 std::vector<std::string> source_names, std::vector<std::string> display_names) {
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return {std::move(input),        std::move(rows),         std::move(columns),
          std::move(names),        std::move(source_names), std::move(display_names)};
}

}  // namespace

std::expected<node::FinalResult, SqlError> QueryExecutor::execute_final(const PlanNode& plan) const {
  if (const auto* scan = plan.as<PlanNode::TableScan>()) {
    auto in_place = scan_in_place(*scan);
    if (!in_place) return materialised(execute_node(plan));
    std::vector<uint64_t> rows = in_place->table.all_row_ids();
    std::vector<uint64_t> columns = in_place->column_ids;
    std::vector<std::string> names = in_place->column_names;
    std::vector<std::string> source_names = in_place->source_names;
    std::vector<std::string> display_names = in_place->display_names;
    return node::DeferredRows{std::move(*in_place), std::move(rows),         std::move(columns),
                              std::move(names),     std::move(source_names), std::move(display_names)};
  }
  if (const auto* projection = plan.as<PlanNode::Projection>()) {
    auto input = execute_copied_input(*projection->input);
    if (!input) return std::unexpected(std::move(input.error()));
    if (!readable_in_place(*input))
      return materialised(execute_projection(std::move(*input), projection->columns, projection->aliases));
    auto positions = projected_positions(*input, projection->columns, projection->aliases);
    if (!positions) return std::unexpected(std::move(positions.error()));
    std::vector<uint64_t> columns;
    std::vector<std::string> names;
    for (size_t i = 0; i < positions->size(); ++i) {
      columns.push_back(input->column_ids[(*positions)[i]]);
      names.push_back(projection->aliases[i] ? *projection->aliases[i] : projection->columns[i]);
    }
    std::vector<uint64_t> rows = input->table.all_row_ids();
    // As the projection's copy names its columns.
    const size_t count = std::min(projection->columns.size(), projection->aliases.size());
    std::vector<std::string> source_names(projection->columns.begin(),
                                          projection->columns.begin() + static_cast<std::ptrdiff_t>(count));
    std::vector<std::string> display_names = names;
    return deferred_copy(std::move(*input), std::move(rows), std::move(columns), std::move(names),
                         std::move(source_names), std::move(display_names));
  }
  if (const auto* filter = plan.as<PlanNode::Filter>()) return filter_final(filter->condition, *filter->input);
  if (const auto* having = plan.as<PlanNode::Having>()) return filter_final(having->condition, *having->input);
  return materialised(execute_node(plan));
}

std::expected<node::FinalResult, SqlError> QueryExecutor::filter_final(const FilterCondition& condition,
                                                                       const PlanNode& input_plan) const {
  auto input = execute_copied_input(input_plan);
  if (!input) return std::unexpected(std::move(input.error()));
  const auto* simple = std::get_if<FilterCondition::Simple>(&condition.form);
  const UnifiedSearchCondition* unified =
      simple ? nullptr : &std::get<FilterCondition::Unified>(condition.form).condition;
  if (!readable_in_place(*input)) {
    return materialised(simple ? execute_simple_filter(std::move(*input), simple->column, simple->op, simple->value)
                               : execute_unified_filter(std::move(*input), *unified));
  }
  auto kept = simple ? simple_filter_rows(*input, simple->column, simple->op, simple->value)
                     : unified_filter_rows(*input, *unified);
  if (!kept) return std::unexpected(std::move(kept.error()));
  std::vector<uint64_t> columns = input->column_ids;
  std::vector<std::string> names = input->column_names;
  std::vector<std::string> source_names = input->source_names;
  std::vector<std::string> display_names = input->display_names;
  return deferred_copy(std::move(*input), kept->to_vec(), std::move(columns), std::move(names),
                       std::move(source_names), std::move(display_names));
}

}  // namespace vv
