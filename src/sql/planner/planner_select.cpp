/*
 * Turns a parsed SELECT into a plan tree. plan_select first checks the refused clauses and the
 * GROUP BY list. It then binds the FROM table and each joined table into parallel scans and
 * contexts (select_tables), and builds a left-deep chain of Join nodes over the scans. The WHERE
 * plan goes over that, topped by either an Aggregate node (under a Having node when there is
 * HAVING) or a Projection. The contexts gathered from FROM are the shared state: GROUP BY
 * checking, join conditions, WHERE and projection all resolve column names against them, and the
 * caller can take them through plan_select's out parameter. populate_wildcard_columns and
 * output_names walk the same node kinds to fill and list the columns that `*` stands for.
 */
#include <algorithm>
#include <unordered_map>

#include "manipulation/interface/database3.h"
#include "sql/planner/planner.h"
#include "sql/planner/planner_support.h"
#include "table/utils/error_propagation.h"

namespace vv {
namespace {

using planning::ascii_upper;
using planning::parse_error;
using planning::unsupported;

// Whether a select-list item calls one of the five aggregate functions.
bool has_aggregate_call(const std::vector<sql::SelectItem>& projection) {
  // Only bare and aliased expressions are looked at, so a wildcard never counts. An aggregate
  // nested inside another expression, as in `SUM(v) + 1`, is not found either, since
  // is_aggregate_call tests only the top node.
  for (const sql::SelectItem& item : projection) {
    if (const auto* unnamed = std::get_if<sql::UnnamedExpr>(&item);
        unnamed && planning::is_aggregate_call(unnamed->expr))
      return true;
    if (const auto* aliased = std::get_if<sql::ExprWithAlias>(&item);
        aliased && planning::is_aggregate_call(aliased->expr))
      return true;
  }
  return false;
}

// Clauses of a SELECT that the engine does not carry out.
std::optional<SqlError> refused_clause(const sql::Select& select) {
  // Checked in this order, so a query with several refused clauses reports only the first one met.
  // An empty ON list marks a plain DISTINCT.
  if (select.distinct) {
    return SqlError::unsupported(select.distinct->on.empty() ? "DISTINCT not supported" : "DISTINCT ON not supported");
  }
  if (select.top) return SqlError::unsupported("TOP not supported");
  if (select.into) return SqlError::unsupported("INTO not supported");
  if (!select.cluster_by.empty()) return SqlError::unsupported("CLUSTER BY not supported");
  if (!select.distribute_by.empty()) return SqlError::unsupported("DISTRIBUTE BY not supported");
  if (!select.sort_by.empty()) return SqlError::unsupported("SORT BY not supported");
  if (!select.named_windows.empty()) return SqlError::unsupported("WINDOW not supported");
  if (select.qualify) return SqlError::unsupported("QUALIFY not supported");
  return std::nullopt;
}

// The GROUP BY columns: plain names, and the column part of qualified ones.
std::expected<std::vector<std::string>, SqlError> group_by_columns(const sql::Select& select) {
  std::vector<std::string> columns;
  // No GROUP BY yields an empty list, which plan_select reads together with has_aggregate_call to
  // choose projection or aggregation.
  if (!select.group_by) return columns;
  if (select.group_by->all) return unsupported("GROUP BY ALL not supported");
  for (const sql::Expr& expression : select.group_by->exprs) {
    if (const auto* ident = expression.as<sql::Ident>()) {
      columns.push_back(ident->value);
    } else if (const auto* compound = expression.as<sql::CompoundIdentifier>(); compound && !compound->parts.empty()) {
      // `t.a` yields `a`; check_group_by later resolves the whole identifier and decides whether
      // the qualifier comes back. A compound with no parts falls to the expression refusal below.
      columns.push_back(compound->parts.back().value);
    } else if (const auto* value = expression.as<sql::Value>(); value && value->kind == sql::ValueKind::Number) {
      // A number such as `GROUP BY 1` is refused outright rather than read as a select-list
      // position.
      return unsupported("GROUP BY position not supported");
    } else {
      return unsupported("GROUP BY expression not supported");
    }
  }
  return columns;
}

// Every GROUP BY column must be a column of a FROM table; a qualified one a
// column of the table it names. A column named again (as `a, a` or `t.a, a`)
// groups once: its repeats leave `columns`, which holds one name per GROUP BY
// expression on entry. A bare name is the leftmost table's that has it; over
// a join, a qualified one keeps its qualifier where the bare name would
// denote another table's column.
std::optional<SqlError> check_group_by(const sql::Select& select, const std::vector<TableContext>& contexts,
                                       std::vector<std::string>& columns) {
  if (!select.group_by) return std::nullopt;
  // The key is the resolved table plus the bare column. So `t.a, a` collapses to one group when
  // `a` resolves to t, while `t.a, u.a` stays two groups.
  std::vector<std::pair<size_t, std::string>> seen;  // (table position, column)
  std::vector<std::string> distinct;
  for (size_t i = 0; i < select.group_by->exprs.size(); ++i) {
    const sql::Expr& expression = select.group_by->exprs[i];
    std::optional<size_t> table;
    if (const auto* compound = expression.as<sql::CompoundIdentifier>(); compound && compound->parts.size() >= 2) {
      // Only the part before the column can name a table of the query.
      const size_t n = compound->parts.size();
      // For `s.t.c` the text is `t.c`. resolve_column_context gives the table's position in
      // contexts as `first`, or an error for a qualifier or column it cannot place.
      const std::string text = compound->parts[n - 2].value + "." + compound->parts[n - 1].value;
      auto resolved = resolve_column_context(text, contexts);
      if (!resolved) return std::move(resolved.error());
      table = resolved->first;
    } else {
      // Here the expression is an Ident or a one-part compound, because group_by_columns refused
      // everything else. column_text therefore yields a name, and value() holds.
      const std::string name = *planning::column_text(expression, {}).value();
      // First match wins: with t(a) JOIN u(a), a bare `a` resolves to t, at position 0.
      for (size_t at = 0; at < contexts.size() && !table; ++at)
        if (contexts[at].has(name)) table = at;
      if (!table) return SqlError::column_not_found(name);
    }
    // columns[i] is the bare name group_by_columns read for the same expression, so the two lists
    // line up index by index.
    std::pair<size_t, std::string> key{*table, columns[i]};
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(std::move(key));
    // The kept name is whatever name_over_join gives for this table and column, the same rule
    // column_text_over applies to select-list items.
    distinct.push_back(name_over_join(*table, columns[i], contexts, contexts.size()));
  }
  // On success, columns shrinks to one entry per distinct group; on any error it is left as it was
  // on entry.
  columns = std::move(distinct);
  return std::nullopt;
}

// Maps the four join kinds that have a JoinType; every other parsed join kind is refused.
std::expected<JoinType, SqlError> join_type_of(sql::JoinKind kind) {
  switch (kind) {
    case sql::JoinKind::Inner: return JoinType::Inner;
    case sql::JoinKind::LeftOuter: return JoinType::LeftOuter;
    case sql::JoinKind::RightOuter: return JoinType::RightOuter;
    case sql::JoinKind::FullOuter: return JoinType::FullOuter;
    default: return unsupported("JOIN type not supported");
  }
}

// The column a HAVING comparison tests: a plain name, or the output name of
// an aggregate call.
std::expected<std::string, SqlError> having_column(const sql::Expr& operand) {
  // A bare name is used as is, so an aliased aggregate is found by its alias: `SUM(v) AS s ...
  // HAVING s > 3` tests column `s`.
  if (const auto* ident = operand.as<sql::Ident>()) return ident->value;
  const auto* function = operand.as<sql::Function>();
  if (!function) return unsupported("Complex HAVING expressions not supported");
  // `SUM(v)` yields "SUM(v)" and `count(*)` yields "COUNT(*)", the same names
  // expr_to_aggregate_spec gives aggregates without an alias.
  const std::string name = ascii_upper(sql::to_string(function->name));
  if (auto refused = planning::refused_call_part(*function, name)) return std::unexpected(std::move(*refused));
  const planning::AggregateArgument argument = planning::aggregate_argument(*function);
  if (argument.complex) return unsupported("Complex aggregate in HAVING not supported");
  return planning::aggregate_column_name(name, argument.column);
}

// HAVING: one comparison of a column or an aggregate with a literal.
std::expected<FilterCondition, SqlError> having_condition(const sql::Expr& expression) {
  // The column or aggregate must be on the left and a literal on the right: `SUM(v) > 10` plans,
  // but `10 < SUM(v)` is refused. An AND of two tests is also a BinaryOp, but its left side is
  // neither a name nor a call, so having_column refuses it.
  const auto* having = expression.as<sql::BinaryOp>();
  if (!having) return unsupported("Complex HAVING expressions not supported");
  VV_TRY(column, having_column(*having->left));
  const auto* literal = having->right->as<sql::Value>();
  if (!literal) return unsupported("Complex HAVING expressions not supported");
  VV_TRY(value, QueryPlanner::sql_value_to_column_value(*literal));
  // The operator is checked last, so a wrong operand shape is reported before an unsupported
  // operator.
  const std::optional<FilterOperator> op = planning::comparison_operator(having->op);
  if (!op) return unsupported("Operator not supported in HAVING");
  return FilterCondition::simple(std::move(column), std::move(value), *op);
}

// GROUP BY and aggregates: an Aggregate node of the select list's aggregate
// calls over the input, under a Having node when there is a HAVING clause.
std::expected<PlanNode, SqlError> aggregation_plan(PlanNode input, const sql::Select& select,
                                                   std::vector<std::string> group_by) {
  std::vector<AggregateSpec> aggregates;
  for (const sql::SelectItem& item : select.projection) {
    // Starts as "no aggregate", so a select item of none of the kinds tested below contributes
    // nothing.
    std::expected<std::optional<AggregateSpec>, SqlError> spec = std::nullopt;
    if (const auto* unnamed = std::get_if<sql::UnnamedExpr>(&item)) {
      spec = QueryPlanner::expr_to_aggregate_spec(unnamed->expr, std::nullopt);
    } else if (const auto* aliased = std::get_if<sql::ExprWithAlias>(&item)) {
      spec = QueryPlanner::expr_to_aggregate_spec(aliased->expr, aliased->alias.value);
    } else if (std::holds_alternative<sql::Wildcard>(item)) {
      return unsupported("Cannot use * with aggregate functions");
    }
    VV_TRY(aggregate, std::move(spec));
    // Items that are not aggregate calls, plain columns included, yield none and stay out of the
    // aggregate list. The grouping columns come from group_by instead.
    if (aggregate) aggregates.push_back(std::move(*aggregate));
  }
  // With GROUP BY but no aggregate calls, the aggregate list is empty and the node only groups.
  PlanNode plan = PlanNode::Aggregate{std::move(group_by), std::move(aggregates), boxed(std::move(input))};
  if (!select.having) return plan;
  VV_TRY(condition, having_condition(*select.having));
  // Having wraps the Aggregate node, so its condition tests the aggregate's output names.
  return PlanNode(PlanNode::Having{std::move(condition), boxed(std::move(plan))});
}

// The names a node passes on as its output columns, as the executor names
// them: a join lists its left names, then its right names, a repeated name
// getting "_2", "_3", ... by how often it was seen before.
std::vector<std::string> output_names(const PlanNode& plan) {
  // A scan lists whatever its columns vector holds, so `*` must be expanded by
  // populate_wildcard_columns first for all table columns to appear.
  if (const auto* scan = plan.as<PlanNode::TableScan>()) return scan->columns;
  if (const auto* filter = plan.as<PlanNode::Filter>()) return output_names(*filter->input);
  if (const auto* in = plan.as<PlanNode::InSubquery>()) return output_names(*in->input);
  // And and Or report their left side's names; both of their sides are planned over copies of the
  // same input.
  if (const auto* both = plan.as<PlanNode::And>()) return output_names(*both->left);
  if (const auto* either = plan.as<PlanNode::Or>()) return output_names(*either->left);
  if (const auto* join = plan.as<PlanNode::Join>()) {
    std::vector<std::string> names = output_names(*join->left);
    std::vector<std::string> right = output_names(*join->right);
    names.insert(names.end(), std::make_move_iterator(right.begin()), std::make_move_iterator(right.end()));
    // Counts run over the merged list. Left a, b with right a, c gives a, b, a_2, c, and a third
    // `a` would become a_3.
    std::unordered_map<std::string, size_t> seen;
    for (std::string& name : names) {
      size_t& count = seen[name];
      if (count > 0) name.append("_").append(std::to_string(count + 1));
      ++count;
    }
    return names;
  }
  // Any other node kind yields no names.
  return {};
}

}  // namespace

// Splits only when there is exactly one dot: `s.t` gives schema s and table t. Both `t` and the
// two-dot `a.b.c` give no schema, with the whole text as the table.
std::pair<std::optional<std::string>, std::string> QueryPlanner::parse_table_reference(std::string_view name) {
  const size_t dot = name.find('.');
  if (dot != std::string_view::npos && name.find('.', dot + 1) == std::string_view::npos)
    return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
  return {std::nullopt, std::string(name)};
}

std::expected<TableContext, SqlError> QueryPlanner::table_context(const sql::ObjectName& name,
                                                                  const std::optional<sql::TableAlias>& alias) const {
  auto [schema, table] = parse_table_reference(sql::to_string(name));
  // A reference without a schema binds in the schema named "default".
  return table_context(schema ? *schema : "default", std::move(table), alias);
}

std::expected<TableContext, SqlError> QueryPlanner::table_context(std::string_view schema, std::string table,
                                                                  const std::optional<sql::TableAlias>& alias) const {
  // A binding failure, such as an unknown table, becomes a SqlError. On success the context owns
  // the bound table, plus the alias when one is written.
  auto bound = bind_table(*db, schema, table);
  if (!bound) return std::unexpected(SqlError::from(bound.error()));
  TableContext context;
  context.table_name = std::move(table);
  if (alias) context.alias = alias->name.value;
  context.table = std::move(*bound);
  return context;
}

std::expected<std::optional<AggregateSpec>, SqlError> QueryPlanner::expr_to_aggregate_spec(
    const sql::Expr& expression, std::optional<std::string> alias) {
  const auto* function = expression.as<sql::Function>();
  // Returns none rather than an error for non-aggregate expressions, so callers can walk a whole
  // select list and keep only the aggregates.
  if (!function) return std::nullopt;
  const std::string name = ascii_upper(sql::to_string(function->name));
  const std::optional<AggregateFunction> kind = planning::aggregate_function(name);
  if (!kind) return std::nullopt;
  // Refused call parts are reported before the argument checks, so `SUM(DISTINCT a, b)` fails on
  // DISTINCT.
  if (auto refused = planning::refused_call_part(*function, name)) return std::unexpected(std::move(*refused));
  const size_t count = function->args.size();
  // Only COUNT may be called with no argument; like COUNT(*), COUNT() then reads no column. SUM()
  // and any two-argument call are refused.
  if (count > 1 || (count == 0 && kind != AggregateFunction::Count))
    return unsupported("Multiple aggregate arguments not supported");
  const planning::AggregateArgument argument = planning::aggregate_argument(*function);
  if (argument.complex) return unsupported("Complex aggregate arguments not supported");

  AggregateSpec spec;
  spec.function = *kind;
  spec.column = argument.column;
  // Without an alias, `AVG(price)` is named "AVG(price)", the name having_column builds for it.
  spec.name = alias ? std::move(*alias) : planning::aggregate_column_name(name, argument.column);
  return spec;
}

std::optional<SqlError> QueryPlanner::populate_wildcard_columns(PlanNode& plan) const {
  // A scan's column list is replaced by every bound column of its table, in table order, whatever
  // it held before.
  if (auto* scan = plan.as<PlanNode::TableScan>()) {
    auto table = table_of(*scan, *db);
    if (!table) return SqlError::from(table.error());
    scan->columns.clear();
    scan->columns.reserve((*table)->columns.size());
    for (const BoundColumn& column : (*table)->columns) scan->columns.emplace_back(column.name);
    return std::nullopt;
  }
  // The inputs whose columns the node passes on.
  PlanPtr* inputs[2] = {nullptr, nullptr};
  if (auto* filter = plan.as<PlanNode::Filter>()) inputs[0] = &filter->input;
  if (auto* in = plan.as<PlanNode::InSubquery>()) inputs[0] = &in->input;
  if (auto* both = plan.as<PlanNode::And>()) inputs[0] = &both->left, inputs[1] = &both->right;
  if (auto* either = plan.as<PlanNode::Or>()) inputs[0] = &either->left, inputs[1] = &either->right;
  // Any other node kind leaves both slots null, so the walk stops there.
  if (auto* join = plan.as<PlanNode::Join>()) inputs[0] = &join->left, inputs[1] = &join->right;
  for (PlanPtr* input : inputs)
    if (input)
      if (auto error = populate_wildcard_columns(**input)) return error;
  return std::nullopt;
}

std::expected<QueryPlanner::SelectTables, SqlError> QueryPlanner::select_tables(const sql::TableWithJoins& from) const {
  SelectTables tables;
  // Each relation becomes a scan and a context pushed at the same index: the FROM table at 0 and
  // the i-th join's table at i + 1. join_plan and check_group_by rely on this pairing.
  const auto add_table = [&](const sql::TableFactor& relation, std::string_view refusal) -> std::optional<SqlError> {
    const auto* table = std::get_if<sql::NamedTable>(&relation);
    // Anything other than a plain named table without arguments is refused, with the message the
    // caller gives.
    if (!table || table->args) return SqlError::unsupported(std::string(refusal));
    auto [schema, name] = parse_table_reference(sql::to_string(table->name));
    PlanNode::TableScan scan;
    scan.schema = schema ? std::move(*schema) : "default";
    // Binding goes through table_context, so the scan and its context share the same bound table
    // and alias.
    auto context = table_context(scan.schema, name, table->alias);
    if (!context) return std::move(context.error());
    scan.table = std::move(name);
    scan.alias = context->alias;
    scan.bound = context->table;
    tables.scans.push_back(std::move(scan));
    tables.contexts.push_back(std::move(*context));
    return std::nullopt;
  };
  // The first failure ends the walk; the tables bound before it are dropped along with `tables`.
  if (auto error = add_table(from.relation, "Complex FROM clauses not supported")) return std::unexpected(*error);
  for (const sql::Join& join : from.joins)
    if (auto error = add_table(join.relation, "Complex JOIN relations not supported")) return std::unexpected(*error);
  return tables;
}

std::expected<PlanNode, SqlError> QueryPlanner::join_plan(const sql::TableWithJoins& from,
                                                          std::vector<PlanNode::TableScan> scans,
                                                          const std::vector<TableContext>& contexts) const {
  // Builds a left-deep tree: `t JOIN u JOIN v` becomes Join(Join(t, u), v), with each join's right
  // side the scan of the table it names. scans must hold one entry per relation, as select_tables
  // makes them.
  PlanNode plan = std::move(scans[0]);
  for (size_t i = 0; i < from.joins.size(); ++i) {
    const sql::Join& join = from.joins[i];
    VV_TRY(type, join_type_of(join.kind));
    VV_TRY(condition, std::visit(
                          [&](const auto& constraint) -> std::expected<JoinCondition, SqlError> {
                            using T = std::remove_cvref_t<decltype(constraint)>;
                            if constexpr (std::is_same_v<T, sql::JoinOn>) {
                              // i + 1 is the index of this join's own table in contexts.
                              return extract_join_condition_from_expr_with_all_contexts(constraint.expr, contexts,
                                                                                        i + 1);
                            } else if constexpr (std::is_same_v<T, sql::JoinUsing>) {
                              if (constraint.columns.empty())
                                return parse_error("USING clause requires at least one column");
                              // The join matches one key column; further columns could not be
                              // enforced.
                              if (constraint.columns.size() > 1)
                                return unsupported("USING with more than one column not supported");
                              const std::string& column = constraint.columns.front().value;
                              // `USING (k)` compares k on the left with k on the right for
                              // equality.
                              return JoinCondition::simple(column, column, FilterOperator::Equal);
                            } else {
                              return unsupported("Complex JOIN constraints not supported");
                            }
                          },
                          join.constraint));
    // The plan built so far becomes the left input and the newly joined table the right.
    plan = PlanNode::Join{std::move(condition), boxed(std::move(plan)), boxed(std::move(scans[i + 1])), type};
  }
  return plan;
}

std::expected<PlanNode, SqlError> QueryPlanner::projection_plan(PlanNode plan, const sql::Select& select,
                                                                const std::vector<TableContext>& contexts) const {
  // HAVING without aggregation has nothing to filter; refused for `*` too,
  // rather than returning every row as if the clause were absent.
  if (select.projection.size() == 1 && std::holds_alternative<sql::Wildcard>(select.projection.front())) {
    if (select.having) return unsupported("HAVING clause requires GROUP BY or aggregate functions");
    if (auto error = populate_wildcard_columns(plan)) return std::unexpected(std::move(*error));
    return plan;
  }

  std::vector<std::string> columns;
  std::vector<std::optional<std::string>> aliases;
  // Several `*` items expand the scans only once, but each one adds all the names again at its own
  // place.
  bool expanded = false;
  for (const sql::SelectItem& item : select.projection) {
    if (const auto* unnamed = std::get_if<sql::UnnamedExpr>(&item)) {
      // Over a join, `t.a` may keep its qualifier or fail as ColumnNotFound (column_text_over). A
      // non-column expression yields none and is refused.
      VV_TRY(text, planning::column_text_over(unnamed->expr, "Invalid compound identifier", contexts));
      if (!text) return unsupported("Complex SELECT expressions not supported");
      aliases.emplace_back();
      columns.push_back(std::move(*text));
    } else if (const auto* aliased = std::get_if<sql::ExprWithAlias>(&item)) {
      VV_TRY(text, planning::column_text_over(aliased->expr, "Invalid compound identifier in alias", contexts));
      if (!text) return unsupported("Complex aliased expressions not supported");
      columns.push_back(std::move(*text));
      aliases.emplace_back(aliased->alias.value);
    } else if (std::holds_alternative<sql::QualifiedWildcard>(item)) {
      return unsupported("Complex projections not supported");
    } else {
      // `*` beside other items: every column the FROM tables give, in their
      // output order, at the wildcard's place.
      if (!expanded) {
        if (auto error = populate_wildcard_columns(plan)) return std::unexpected(std::move(*error));
        expanded = true;
      }
      for (std::string& name : output_names(plan)) {
        columns.push_back(std::move(name));
        aliases.emplace_back();
      }
    }
  }
  // columns is empty only for an empty select list, which leaves the input unprojected.
  if (!columns.empty()) plan = PlanNode::Projection{std::move(columns), std::move(aliases), boxed(std::move(plan))};
  // HAVING is refused only after the select items are read, so an invalid item is reported first.
  if (select.having) return unsupported("HAVING clause requires GROUP BY or aggregate functions");
  return plan;
}

std::expected<PlanNode, SqlError> QueryPlanner::plan_select(const sql::Select& select,
                                                            std::vector<TableContext>* contexts) const {
  if (auto refused = refused_clause(select)) return std::unexpected(std::move(*refused));
  // GROUP BY is read before the FROM checks, so its refusals come before "No FROM clause".
  VV_TRY(group_by, group_by_columns(select));
  if (select.from.empty()) return parse_error("No FROM clause");
  // Comma-separated FROM items are refused; joins live inside the single TableWithJoins.
  if (select.from.size() > 1) return unsupported("Multiple tables in FROM not yet supported");
  const sql::TableWithJoins& from = select.from.front();

  VV_TRY(tables, select_tables(from));
  // Needs the bound contexts, so it runs after select_tables and before join_plan takes the scans
  // by move.
  if (auto error = check_group_by(select, tables.contexts, group_by)) return std::unexpected(std::move(*error));
  VV_TRY(plan, join_plan(from, std::move(tables.scans), tables.contexts));
  // WHERE filters the joined rows, below any aggregation or projection.
  if (select.selection) VV_ASSIGN(plan, plan_where_clause(std::move(plan), *select.selection, tables.contexts));
  // An aggregate call at the top of any select item, or any GROUP BY column, chooses the Aggregate
  // path; otherwise the plan is projected.
  if (has_aggregate_call(select.projection) || !group_by.empty())
    VV_ASSIGN(plan, aggregation_plan(std::move(plan), select, std::move(group_by)));
  else
    VV_ASSIGN(plan, projection_plan(std::move(plan), select, tables.contexts));
  // Contexts are handed out only on success; on any earlier error, *contexts is left untouched.
  if (contexts) *contexts = std::move(tables.contexts);
  return std::move(plan);
}

}  // namespace vv
