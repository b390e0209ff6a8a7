// The executor's Filter node: a simple comparison or a unified condition
// over the input's columns, its column names resolved to ids and its
// literals bound to the columns' types, answered by the view layer's
// lookups as a list of row ids that narrows the input.

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "sql/execution/literal_binding.h"
#include "sql/execution/query_executor.h"
#include "table/utils/error_propagation.h"
#include "view/operations/condition_walk.h"
#include "view/operations/conjunction_rows.h"
#include "view/operations/unified_search.h"

namespace vv {
namespace {

using Result = std::expected<node::ExecutionResult, SqlError>;
using Cond = UnifiedSearchCondition;
using Kind = UnifiedSearchCondition::Kind;

// The first position of the name among the result's names that has an id.
std::optional<size_t> position_of(const node::ExecutionResult& result, std::string_view name) {
  // Exact name first, then a qualified "table.column" reading against the origins.
  return node::find_column(result.columns, name);
}

// What binding needs of the result's column with that id; none when the
// table lacks it.
std::optional<BindingTarget> target_in(const node::ExecutionResult& result, uint64_t id) {
  // An id the table lacks gives no target, and callers then leave that leaf unbound.
  auto column = result.table.get_column(id);
  if (!column) return std::nullopt;
  // Text-ness comes from the first output column with this id; an id with no output column counts
  // as not text.
  const auto output = std::find_if(result.columns.begin(), result.columns.end(),
                                   [id](const node::OutputColumn& each) { return each.id == id; });
  const bool text = output != result.columns.end() && output->is_text();
  return BindingTarget{(*column)->type(), text, column->get()};
}

// The default case covers GreaterEqual and any other operator; Like never reaches here because
// callers refuse it first.
std::string_view lookup_prefix(FilterOperator op) {
  switch (op) {
    case FilterOperator::Equal: return "Find rows failed: ";
    case FilterOperator::NotEqual: return "Find rows for NE failed: ";
    case FilterOperator::Less: return "Find less failed: ";
    case FilterOperator::LessEqual: return "Find equal or less failed: ";
    case FilterOperator::Greater: return "Find greater failed: ";
    default: return "Find equal or greater failed: ";
  }
}

// The rows of the table that satisfy a bound comparison of the simple
// filter, or the lookup's error text.
std::expected<RangeSplitSortAtom, std::string> simple_rows(const VirtualTable2& table, const Cond& bound) {
  // bound.column must already hold an id, since only column_id is read.
  const uint64_t id = bound.column.column_id;
  switch (bound.kind) {
    case Kind::Equal: return find_equal_rss(table, id, bound.value);
    case Kind::NotEqual: {
      // Not-equal is every row of the table's first column minus the equal rows, so rows are taken
      // from the first column rather than the tested one; a table with no columns gives an empty
      // set.
      VV_TRY(equal, find_equal_rss(table, id, bound.value));
      const Column* first = table.first_column();
      return RangeSplitSortAtom::difference(first ? first->row_ids_rss() : RangeSplitSortAtom{}, equal);
    }
    case Kind::Less: return table.find_less_rss(id, bound.value);
    case Kind::LessEqual: return table.find_equal_or_less_rss(id, bound.value);
    case Kind::Greater: return table.find_greater_rss(id, bound.value);
    case Kind::GreaterEqual: return table.find_equal_or_greater_rss(id, bound.value);
    default: {
      // What binding made of a comparison no lookup of the column's own type
      // can answer: All, IsNotNull, or an IN or NOT IN list.
      auto rows = evaluate_unified_condition_rss(table, bound);
      // The evaluator's error is turned into text so it matches the string errors the lookups
      // give.
      if (!rows) return std::unexpected(rows.error().variant_form());
      return std::move(*rows);
    }
  }
}

}  // namespace

std::expected<uint64_t, SqlError> QueryExecutor::resolve_column_ref(const ColumnRef& column,
                                                                    const node::ExecutionResult& input) {
  // An id reference is returned as is, without checking it against the input.
  if (column.kind == ColumnRef::Kind::Id) return column.column_id;
  // A qualified reference tries the columns' origins first, then its bare column name; only when
  // both fail is the full qualified name reported.
  if (column.kind == ColumnRef::Kind::Qualified)
    if (auto at = node::find_qualified(input.columns, column.table, column.column)) return input.columns[*at].id;
  if (auto at = position_of(input, column.column)) return input.columns[*at].id;
  if (column.kind == ColumnRef::Kind::Qualified)
    return std::unexpected(SqlError::column_not_found(column.table + "." + column.column));
  return std::unexpected(SqlError::column_not_found(column.column));
}

std::expected<UnifiedSearchCondition, SqlError> QueryExecutor::convert_column_names_in_condition(
    const UnifiedSearchCondition& condition, const node::ExecutionResult& input) const {
  // Each leaf is resolved to an id, then bound to its column's type when the table has that
  // column; the first failing leaf's error ends the rewrite.
  return rewrite_leaves<SqlError>(condition, [&](Cond leaf) -> std::expected<Cond, SqlError> {
    VV_TRY(id, resolve_column_ref(leaf.column, input));
    leaf.column = ColumnRef::id(id);
    const std::optional<BindingTarget> target = target_in(input, id);
    if (!target) return leaf;
    return bind_leaf(std::move(leaf), *target, *db);
  });
}

std::optional<UnifiedSearchCondition> QueryExecutor::bound_simple_condition(const node::ExecutionResult& input,
                                                                            const std::string& column,
                                                                            FilterOperator op,
                                                                            const ColumnValue& value) const {
  const std::optional<size_t> at = position_of(input, column);
  // Gives nothing for an unknown column or for LIKE, which this path does not answer.
  if (!at || op == FilterOperator::Like) return std::nullopt;
  const uint64_t id = input.columns[*at].id;
  Cond bound = comparison_builder(op)(ColumnRef::id(id), value);
  // Binding may turn the comparison into another kind, which simple_rows' default case evaluates.
  if (const std::optional<BindingTarget> target = target_in(input, id))
    bound = bind_leaf(std::move(bound), *target, *db);
  return bound;
}

std::expected<RangeSplitSortAtom, SqlError> QueryExecutor::simple_filter_rows(const node::ExecutionResult& input,
                                                                              const std::string& column,
                                                                              FilterOperator op,
                                                                              const ColumnValue& value) const {
  // These two checks mirror bound_simple_condition's refusals, so the dereference below always
  // sees a value.
  if (!position_of(input, column)) return std::unexpected(SqlError::column_not_found(column));
  if (op == FilterOperator::Like) return std::unexpected(SqlError::unsupported("LIKE operator needs special handling"));
  auto rows = simple_rows(input.table, *bound_simple_condition(input, column, op, value));
  // The prefix names the operator whose lookup failed.
  if (!rows) return std::unexpected(SqlError::database_error(std::string(lookup_prefix(op)) + rows.error()));
  return std::move(*rows);
}

std::expected<RangeSplitSortAtom, SqlError> QueryExecutor::unified_filter_rows(
    const node::ExecutionResult& input, const UnifiedSearchCondition& condition) const {
  VV_TRY(converted, convert_column_names_in_condition(condition, input));
  auto rows = evaluate_unified_condition_rss(input.table, converted);
  if (!rows) return std::unexpected(SqlError::database_error("Unified filter failed: " + rows.error().variant_form()));
  return std::move(*rows);
}

std::expected<node::ExecutionResult, SqlError> QueryExecutor::execute_simple_filter(node::ExecutionResult input,
                                                                                    const std::string& column,
                                                                                    FilterOperator op,
                                                                                    const ColumnValue& value) const {
  VV_TRY(rows, simple_filter_rows(input, column, op, value));
  // narrow intersects with any existing selection, so the input's table is kept and no rows are
  // copied.
  node::narrow(input, std::move(rows));
  return input;
}

std::expected<node::ExecutionResult, SqlError> QueryExecutor::execute_unified_filter(
    node::ExecutionResult input, const UnifiedSearchCondition& condition) const {
  VV_TRY(rows, unified_filter_rows(input, condition));
  node::narrow(input, std::move(rows));
  return input;
}

std::optional<std::expected<node::ExecutionResult, SqlError>> QueryExecutor::filter_cells(
    const node::ExecutionResult& input, const UnifiedSearchCondition& condition,
    const std::vector<std::string>& columns, const std::vector<std::optional<std::string>>& aliases) const {
  // The cells path applies only to a whole table (no selection) in table form under a top-level
  // AND; nullopt lets the caller take the ordinary path.
  if (input.selection || !std::holds_alternative<node::TableRows>(input.form) || condition.kind != Kind::And)
    return std::nullopt;
  auto converted = convert_column_names_in_condition(condition, input);
  auto positions = projected_positions(input, columns, aliases);
  // A failure to resolve names or shown positions also declines with nullopt instead of an error.
  if (!converted || !positions) return std::nullopt;
  // Each shown column once, by its input position.
  std::sort(positions->begin(), positions->end());
  positions->erase(std::unique(positions->begin(), positions->end()), positions->end());
  std::vector<uint64_t> shown;
  shown.reserve(positions->size());
  for (const size_t at : *positions) shown.push_back(input.columns[at].id);
  auto cells = conjunction_cells(input.table, converted->children, shown);
  // An empty outer value means conjunction_cells declined; an inner error is a real failure and is
  // reported.
  if (!cells) return std::nullopt;
  if (!*cells)
    return std::unexpected(SqlError::database_error("Unified filter failed: " + cells->error().variant_form()));
  auto in_place = std::make_shared<RowsInPlace>();
  in_place->read_count = (*cells)->count;
  for (size_t k = 0; k < shown.size(); ++k) {
    auto column = input.table.get_column(shown[k]);
    // A shown column missing from the table makes the path decline instead of erroring.
    if (!column) return std::nullopt;
    in_place->columns.try_emplace(
        shown[k], ColumnInPlace{0, std::move(*column), std::make_shared<ColumnCells>(std::move((*cells)->cells[k]))});
  }
  // The result holds no table rows or selection; every output column is kept, but only the shown
  // ids have cells in the in-place rows.
  node::ExecutionResult result;
  result.columns = input.columns;
  result.form = node::InPlaceRows{std::move(in_place)};
  return result;
}

}  // namespace vv
