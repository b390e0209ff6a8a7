/*
 * Turns a plan node into an execution result. execute_node and execute_for_output ask choose_road
 * for a road and execute_on_road carries it out; a shortcut that declines falls back to
 * execute_general. execute_general evaluates the node by its kind and evaluates each child through
 * execute_node, so every child picks its own road. Table scans build their output columns from the
 * bound catalog table and bind the pushed condition's literals to the columns' types before the
 * database selects. Projection renames the output columns and moves the input's table, selection
 * and form unchanged.
 */
#include "sql/execution/query_executor.h"

#include <type_traits>

#include "manipulation/interface/database3.h"
#include "sql/execution/literal_binding.h"
#include "sql/planner/bound_table.h"
#include "sql/planner/connective_tree.h"
#include "sql/planner/road.h"
#include "table/utils/column_polls.h"
#include "table/utils/error_propagation.h"
#include "table/utils/flat_hash.h"
#include "table/utils/name_hash.h"
#include "table/utils/work_limits.h"
#include "view/operations/condition_walk.h"
#include "view/operations/search_result.h"

namespace vv {
namespace {

using Result = std::expected<node::ExecutionResult, SqlError>;
using Cond = UnifiedSearchCondition;
using Kind = UnifiedSearchCondition::Kind;

// Merges several lambdas into one visitor, so execute_on_road can give std::visit one handler per
// road type.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

// Without asked names, every catalog column is listed in catalog order; with them, the asked names
// are listed in the asked order, repeats included.
std::vector<node::OutputColumn> QueryExecutor::scan_outputs(const std::string& table,
                                                            const std::optional<std::string>& alias,
                                                            const std::vector<std::string>& asked,
                                                            const BoundTable& bound) {
  std::vector<node::OutputColumn> outputs;
  // Reserves room for whichever list the loops below fill.
  outputs.reserve(asked.empty() ? bound.columns.size() : asked.size());
  const auto add = [&](std::string_view name, const BoundColumn* column) {
    node::OutputColumn& output = outputs.emplace_back();
    output.name = name;
    // The id is the name hash, the same id that convert_column_refs_in_condition gives a condition
    // leaf and that is passed as the requested ids to select_advanced and get_column.
    output.id = name_hash(name);
    // source_name is set only when columns were asked for by name.
    if (!asked.empty()) output.source_name = name;
    // A name the catalog does not find still gets an output, typed Other.
    output.type = column ? column->type : CatalogType::Other;
    output.origin = {table, alias.value_or(""), std::string(name)};
  };
  // When asked is empty, this loop fills the list and the loop below does nothing.
  if (asked.empty())
    for (const BoundColumn& column : bound.columns) add(column.name, &column);
  // The position i is passed to find along with the name, so a repeated name is looked up at each
  // of its places.
  for (size_t i = 0; i < asked.size(); ++i) add(asked[i], bound.find(asked[i], i));
  return outputs;
}

std::expected<UnifiedSearchCondition, SqlError> QueryExecutor::convert_column_refs_in_condition(
    const UnifiedSearchCondition& condition, const BoundTable& table) {
  // Only leaves are rewritten; rewrite_leaves returns the first error a leaf gives.
  return rewrite_leaves<SqlError>(condition, [&table](Cond leaf) -> std::expected<Cond, SqlError> {
    const ColumnRef& ref = leaf.column;
    // A leaf that is already an Id was resolved earlier and passes through without a catalog
    // check.
    if (ref.kind == ColumnRef::Kind::Id) return leaf;
    if (!table.find(ref.column)) {
      // The error names the column as it was written, with its table qualifier if it had one.
      return std::unexpected(SqlError::column_not_found(
          ref.kind == ColumnRef::Kind::Qualified ? ref.table + "." + ref.column : ref.column));
    }
    // Only the column part is hashed, so a qualified "t.c" and a bare "c" become the same id.
    leaf.column = ColumnRef::id(name_hash(ref.column));
    return leaf;
  });
}

UnifiedSearchCondition QueryExecutor::coerce_condition_types(const UnifiedSearchCondition& condition,
                                                             const BoundTable& bound, const Table2& table) const {
  // Maps a leaf's id back to its catalog column by rehashing each name, so every lookup is a
  // linear pass over the catalog. An id with no match gives none, and bind_literals leaves that
  // leaf unbound.
  const auto target_of = [&](uint64_t id) -> std::optional<BindingTarget> {
    for (const BoundColumn& column : bound.columns) {
      if (name_hash(column.name) != id) continue;
      std::optional<BindingTarget> target = target_of_catalog_type(column.type);
      // Only a text column needs the stored column, whose hashes bind_leaf reads for text tests
      // other than =, <>, IN and NOT IN.
      if (target && target->text) {
        auto column = table.get_column(id);
        // A stored column that is missing leaves column null.
        target->column = column ? column->get() : nullptr;
      }
      return target;
    }
    return std::nullopt;
  };
  return bind_literals(condition, target_of, *db);
}

std::expected<node::ExecutionResult, SqlError> QueryExecutor::execute_table_scan(
    const PlanNode::TableScan& scan) const {
  // Resolves the scan's table name to its catalog binding; a failure becomes the SQL error.
  auto bound = table_of(scan, *db);
  if (!bound) return std::unexpected(SqlError::from(bound.error()));
  const BoundTable& table = **bound;

  std::vector<node::OutputColumn> outputs = scan_outputs(scan.table, scan.alias, scan.columns, table);

  std::optional<UnifiedSearchCondition> condition;
  // The stored table is fetched only when there is a condition, because only literal binding reads
  // it.
  if (scan.pushed_condition) {
    VV_TRY(named, convert_column_refs_in_condition(*scan.pushed_condition, table));
    auto stored = db->get_table(table.table_id);
    if (!stored) return std::unexpected(SqlError::from(stored.error()));
    condition = coerce_condition_types(named, table, **stored);
  }

  // Passes the name-hash ids and gets back the table along with the ids its columns carry in that
  // table.
  auto selected = db->select_advanced(table.table_id, node::ids_of(outputs), std::move(condition));
  if (!selected) return std::unexpected(SqlError::from(selected.error()));

  node::ExecutionResult result;
  result.table = std::move(selected->table);
  // The returned ids replace the name hashes by position. The bound on both sizes keeps the
  // indexing in range if the two lists differ in length.
  for (size_t i = 0; i < outputs.size() && i < selected->column_ids.size(); ++i)
    outputs[i].id = selected->column_ids[i];
  result.columns = std::move(outputs);
  return result;
}

// Gathers the stored columns for an unfiltered scan; any doubt returns none, and the caller then
// takes the general scan.
std::optional<QueryExecutor::StoredScan> QueryExecutor::resolve_stored_scan(const PlanNode::TableScan& scan) const {
  // The shortcut reads whole columns, so a scan with a pushed condition cannot take it.
  if (scan.pushed_condition) return std::nullopt;
  auto bound = table_of(scan, *db);
  if (!bound) return std::nullopt;
  auto stored = db->get_table((*bound)->table_id);
  if (!stored) return std::nullopt;
  StoredScan resolved;
  resolved.table = std::move(*stored);
  resolved.outputs = scan_outputs(scan.table, scan.alias, scan.columns, **bound);
  resolved.columns.reserve(resolved.outputs.size());
  FlatHashSet64 seen;
  seen.reserve(resolved.outputs.size());
  // step() returns false once the work limits stop the query. The shortcut then gives up, and
  // execute_on_road reports the stop through stopped_work.
  PollEvery columns(kColumnsPerPoll);
  for (size_t i = 0; i < resolved.outputs.size(); ++i) {
    // A stopped set-up of a wide table's columns gives up the shortcut; the
    // caller finds the stop.
    if (!columns.step()) return std::nullopt;
    const node::OutputColumn& output = resolved.outputs[i];
    // A name the catalog does not know at that position gives up. So does a repeated id, such as
    // "SELECT a, a", which gives one name hash twice.
    if (!(*bound)->find(output.name, i) || !seen.insert(output.id)) return std::nullopt;
    auto column = resolved.table->get_column(output.id);
    if (!column) return std::nullopt;
    resolved.columns.push_back(std::move(*column));
  }
  return resolved;
}

std::optional<node::ExecutionResult> QueryExecutor::scan_in_place(const PlanNode::TableScan& scan) const {
  auto resolved = resolve_stored_scan(scan);
  // A scan with no output columns takes the general scan path instead.
  if (!resolved || resolved->outputs.empty()) return std::nullopt;
  // The copy holds the rows of the stored table's first column, each
  // requested column giving its cell. A row enters every column of its table
  // at once (a refused row leaves no cell), so a column with the first
  // column's row count holds exactly its rows.
  for (const auto& column : resolved->columns) column->prefetch();
  // The row count of the table, which the comment above ties to its first column, is the count
  // every shared column must match.
  const uint64_t rows = resolved->table->row_count();
  for (const auto& column : resolved->columns)
    if (column->row_count() != rows) return std::nullopt;
  node::ExecutionResult result;
  // The result ids are drawn as the scan's selection draws them.
  const std::vector<uint64_t> result_ids = draw_result_ids(resolved->columns.size());
  result.table.reserve_columns(resolved->columns.size());
  PollEvery columns(kColumnsPerPoll);
  for (size_t i = 0; i < resolved->columns.size(); ++i) {
    if (!columns.step()) return std::nullopt;
    // A refused column abandons the shortcut instead of returning a partial table.
    if (!result.table.add_column(result_ids[i], std::move(resolved->columns[i]))) return std::nullopt;
    resolved->outputs[i].id = result_ids[i];
  }
  result.columns = std::move(resolved->outputs);
  return result;
}

// Finds each projected name among the input's columns, in projection order; the first name not
// found ends the search with column_not_found.
std::expected<std::vector<size_t>, SqlError> QueryExecutor::projected_positions(
    const node::ExecutionResult& input, const std::vector<std::string>& columns,
    const std::vector<std::optional<std::string>>& aliases) {
  // Only the first min(columns, aliases) names get positions. execute_projection reads aliases[i]
  // only for i below the number of positions, so that index stays in range.
  const size_t count = std::min(columns.size(), aliases.size());
  std::vector<size_t> positions;
  positions.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const std::optional<size_t> j = node::find_column(input.columns, columns[i]);
    if (!j) return std::unexpected(SqlError::column_not_found(columns[i]));
    positions.push_back(*j);
  }
  return positions;
}

node::OutputColumn QueryExecutor::projected_column(const node::OutputColumn& input, const std::string& asked,
                                                   const std::optional<std::string>& alias) {
  // The copy keeps the input's id, type and origin, so the projected column still reads the same
  // cells.
  node::OutputColumn output = input;
  // A column found through its origin ("x.c") is shown under its own name.
  output.name = alias ? *alias : input.name != asked ? input.origin.column : asked;
  output.source_name = asked;
  output.display_name = output.name;
  return output;
}

std::expected<node::ExecutionResult, SqlError> QueryExecutor::execute_projection(
    node::ExecutionResult input, const std::vector<std::string>& columns,
    const std::vector<std::optional<std::string>>& aliases) const {
  VV_TRY(positions, projected_positions(input, columns, aliases));
  node::ExecutionResult result;
  result.columns.reserve(positions.size());
  for (size_t i = 0; i < positions.size(); ++i) {
    const node::OutputColumn& chosen = input.columns[positions[i]];
    // The input lists a column its table lacks: there is nothing to read.
    if (!input.table.columns().find(chosen.id) && !(input.in_place() && input.in_place()->columns.find(chosen.id)))
      return std::unexpected(SqlError::database_error("Column " + std::to_string(chosen.id) + " not found"));
    result.columns.push_back(projected_column(chosen, columns[i], aliases[i]));
  }
  // The table, selection and form move over whole; only the column list changes, and no row is
  // copied.
  result.table = std::move(input.table);
  result.selection = std::move(input.selection);
  result.form = std::move(input.form);
  return result;
}

std::expected<node::ExecutionResult, SqlError> QueryExecutor::execute_connectives_pairwise(const PlanNode& plan) const {
  // A chain of n WHERE conditions nests n And or Or nodes to the left: the
  // spine is walked with a list, its leftmost input evaluated first and then
  // the right inputs from the bottom up.
  std::vector<const PlanNode*> spine;
  const PlanNode* base = &plan;
  // connective_left returns null at the first node that is not a connective, which becomes the
  // base evaluated first.
  while (const PlanNode* left = connective_left(*base)) {
    spine.push_back(base);
    base = left;
  }
  auto result = execute_node(*base);
  // level counts down from spine.size() - 1 to 0 and stops early on an error. For Or(And(a, b),
  // c), the spine is [Or, And] and the base is a: And combines a with b, then Or combines that
  // result with c.
  for (size_t level = spine.size(); result && level-- > 0;) {
    VV_TRY(right, execute_node(*connective_right(*spine[level])));
    result = spine[level]->as<PlanNode::And>() ? execute_and(std::move(*result), std::move(right))
                                               : execute_or(std::move(*result), std::move(right));
  }
  return result;
}

std::expected<node::ExecutionResult, SqlError> QueryExecutor::execute_for_output(const PlanNode& plan) const {
  // Writer and Node differ only in the reader passed to choose_road, so the writer may receive
  // in-place shapes that other nodes do not.
  return execute_on_road(plan, choose_road(plan, Reader::Writer));
}

std::expected<node::ExecutionResult, SqlError> QueryExecutor::execute_node(const PlanNode& plan) const {
  return execute_on_road(plan, choose_road(plan, Reader::Node));
}

std::expected<node::ExecutionResult, SqlError> QueryExecutor::execute_on_road(const PlanNode& plan,
                                                                              const Road& road) const {
  return std::visit(
      Overloaded{
          [&](const road::General&) { return execute_general(plan); },
          [&](const road::ScanInPlace& r) -> Result {
            // scan_in_place declines whenever its shortcut does not fit, so a decline alone is not
            // an error.
            if (auto in_place = scan_in_place(*r.scan)) return std::move(*in_place);
            // A decline may come from stopped work. That stop is reported instead of starting a
            // full scan.
            if (stopped_work()) return std::unexpected(SqlError::work_stopped());
            return execute_table_scan(*r.scan);
          },
          [&](const road::SearchScan& r) -> Result {
            if (stopped_work()) return std::unexpected(SqlError::work_stopped());
            return execute_table_scan(*r.scan);
          },
          [&](const road::StoredAggregate& r) -> Result {
            // Each aggregate shortcut returns none when it cannot handle the shape; the node is
            // then evaluated through execute_general.
            if (auto direct = aggregate_stored_table(*r.scan, r.aggregate->group_by, r.aggregate->aggregates,
                                                     r.reader == Reader::Writer))
              return std::move(*direct);
            return execute_general(plan);
          },
          [&](const road::CountOnly& r) -> Result {
            if (auto counted = count_rows_alone(*r.filter, *r.scan, r.aggregate->aggregates))
              return std::move(*counted);
            return execute_general(plan);
          },
          [&](const road::AggregateOverJoin& r) -> Result {
            if (auto direct = aggregate_over_join(*r.aggregate, r.reader)) return std::move(*direct);
            return execute_general(plan);
          },
          [&](const road::AggregateOverSemiJoin& r) -> Result {
            if (auto direct = aggregate_over_semi_join(*r.aggregate, *r.in, *r.scan, r.reader))
              return std::move(*direct);
            return execute_general(plan);
          },
          [&](const road::AggregateForWriter& r) -> Result {
            VV_TRY(input, execute_node(*r.aggregate->input));
            return execute_aggregate(std::move(input), r.aggregate->group_by, r.aggregate->aggregates, true);
          },
          [&](const road::JoinInPlace& r) -> Result {
            // The projection's input is evaluated knowing which columns the projection needs.
            VV_TRY(input, execute_with_needed_columns(*r.projection->input, r.projection->columns, true));
            return execute_projection(std::move(input), r.projection->columns, r.projection->aliases);
          },
          [&](const road::FilterForWriter& r) -> Result {
            VV_TRY(input, execute_node(*r.filter->input));
            const UnifiedSearchCondition& condition =
                std::get<FilterCondition::Unified>(r.filter->condition.form).condition;
            const std::vector<std::string>& columns = r.projection->columns;
            const std::vector<std::optional<std::string>>& aliases = r.projection->aliases;
            // None from filter_cells means the shape is not handled and the unified filter runs
            // instead; a present error is returned by VV_TRY.
            if (auto cells = filter_cells(input, condition, columns, aliases)) {
              VV_TRY(in_place, std::move(*cells));
              return execute_projection(std::move(in_place), columns, aliases);
            }
            VV_TRY(filtered, execute_unified_filter(std::move(input), condition));
            return execute_projection(std::move(filtered), columns, aliases);
          },
          [&](const road::SetOperationsForWriter&) -> Result { return execute_set_operations(plan, Reader::Writer); },
          [&](const auto&) -> Result { return execute_ordered(road); },
      },
      road);
}

std::expected<node::ExecutionResult, SqlError> QueryExecutor::execute_general(const PlanNode& plan) const {
  return std::visit(
      [this, &plan](const auto& n) -> Result {
        using T = std::remove_cvref_t<decltype(n)>;
        if constexpr (std::is_same_v<T, PlanNode::TableScan>) {
          return execute_table_scan(n);
        } else if constexpr (std::is_same_v<T, PlanNode::Filter> || std::is_same_v<T, PlanNode::Having>) {
          // Filter and Having share the same path: a simple condition goes to
          // execute_simple_filter, any other to execute_unified_filter.
          VV_TRY(input, execute_node(*n.input));
          if (const auto* simple = std::get_if<FilterCondition::Simple>(&n.condition.form))
            return execute_simple_filter(std::move(input), simple->column, simple->op, simple->value);
          return execute_unified_filter(std::move(input),
                                        std::get<FilterCondition::Unified>(n.condition.form).condition);
        } else if constexpr (std::is_same_v<T, PlanNode::Projection>) {
          VV_TRY(input, execute_with_needed_columns(*n.input, n.columns));
          return execute_projection(std::move(input), n.columns, n.aliases);
        } else if constexpr (std::is_same_v<T, PlanNode::InSubquery>) {
          VV_TRY(input, execute_node(*n.input));
          VV_TRY(subquery, execute_node(*n.subquery));
          return execute_in_subquery(std::move(input), n.column, std::move(subquery));
        } else if constexpr (std::is_same_v<T, PlanNode::And> || std::is_same_v<T, PlanNode::Or>) {
          // Here the connective goes to execute_connectives, not the pairwise path above.
          return execute_connectives(plan);
        } else if constexpr (std::is_same_v<T, PlanNode::Join>) {
          return execute_join(n, nullptr);
        } else if constexpr (std::is_same_v<T, PlanNode::Union> || std::is_same_v<T, PlanNode::Intersect> ||
                             std::is_same_v<T, PlanNode::Except>) {
          return execute_set_operations(plan);
        } else if constexpr (std::is_same_v<T, PlanNode::Aggregate>) {
          VV_TRY(input, execute_node(*n.input));
          return execute_aggregate(std::move(input), n.group_by, n.aggregates);
        } else if constexpr (std::is_same_v<T, PlanNode::OrderBy>) {
          // An OrderBy reached here chooses its road again, as a Node reader.
          return execute_ordered(choose_road(plan, Reader::Node));
        } else {
          // A LIMIT is carried out only by the ordered operation below it.
          static_assert(std::is_same_v<T, PlanNode::Limit>);
          // Limit is accepted only directly above an OrderBy, because execute_ordered applies
          // LIMIT and OFFSET while it orders.
          const auto* order = n.input ? n.input->template as<PlanNode::OrderBy>() : nullptr;
          if (!order) return std::unexpected(SqlError::unsupported("Unsuported query."));
          return execute_ordered(choose_road(plan, Reader::Node));
        }
      },
      plan.node);
}

}  // namespace vv
