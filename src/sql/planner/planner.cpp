/*
 * Turns a parsed query into a plan tree. The body is planned by its kind, ORDER BY keys become an
 * OrderBy node over it, LIMIT and OFFSET become a Limit node above that, and the result goes
 * through optimize_plan. A plain SELECT body is planned with plan_select, which leaves its table
 * contexts behind so that ORDER BY can resolve qualified keys. Other bodies go through
 * plan_set_expr, which recurses into set operations and re-enters plan_query for a parenthesised
 * query.
 */
#include "sql/planner/planner.h"

#include <charconv>

#include "sql/planner/planner_support.h"
#include "table/utils/error_propagation.h"

namespace vv {
namespace {

using planning::parse_error;
using planning::unsupported;

// `contexts`: the tables of the query's SELECT when it joins several, so
// that a qualified key names the column of the table it qualifies.
std::expected<OrderByItem, SqlError> order_by_item(const sql::OrderByExpr& entry,
                                                   const std::vector<TableContext>& contexts) {
  OrderByItem item;
  // A column key is named as column_text_over gives it for these contexts; a numeric literal such
  // as ORDER BY 2 becomes the positional text "$2".
  if (planning::is_identifier(entry.expr)) {
    VV_TRY(text, planning::column_text_over(entry.expr, "Invalid compound identifier in ORDER BY", contexts));
    item.column = std::move(*text);
  } else if (const auto* value = entry.expr.as<sql::Value>(); value && value->kind == sql::ValueKind::Number) {
    item.column = "$" + value->text;
  } else {
    return unsupported("Complex ORDER BY expressions not supported");
  }
  // Without ASC or DESC the key sorts ascending; the nulls ordering is passed on as written.
  item.ascending = entry.asc.value_or(true);
  item.nulls_first = entry.nulls_first;
  return item;
}

// A LIMIT or OFFSET value: an integer literal (digits only) of at most
// 2^64 - 1. Any other value (a fraction, an exponent, a sign, a text, NULL,
// an expression) is refused with "<clause> must be a non-negative integer",
// never planned as no bound.
std::expected<std::optional<uint64_t>, SqlError> count_of(const sql::Expr* expression, std::string_view clause) {
  // An absent clause means no bound, not an error.
  if (!expression) return std::nullopt;
  const auto refused = [&] { return unsupported(std::string(clause) + " must be a non-negative integer"); };
  const auto* value = expression->as<sql::Value>();
  if (!value || value->kind != sql::ValueKind::Number || value->text.empty()) return refused();
  uint64_t count = 0;
  const char* begin = value->text.data();
  const char* end = begin + value->text.size();
  // The first-character check refuses a leading sign. from_chars must then consume every character
  // without overflow: "10" gives 10, "1e3" stops at 'e', and "18446744073709551616" overflows;
  // both of the last two are refused.
  if (*begin < '0' || *begin > '9') return refused();
  auto [ptr, ec] = std::from_chars(begin, end, count);
  if (ec != std::errc() || ptr != end) return refused();
  return count;
}

}  // namespace

std::expected<PlanNode, SqlError> QueryPlanner::plan_query(const sql::Query& query) const {
  if (query.with) return unsupported("WITH not supported");
  if (!query.limit_by.empty()) return unsupported("LIMIT BY not supported");
  if (query.fetch) return unsupported("FETCH not supported");
  // Both counts are checked before the body is planned, so a bad LIMIT is reported even when the
  // body would also fail.
  VV_TRY(limit, count_of(query.limit ? &*query.limit : nullptr, "LIMIT"));
  VV_TRY(offset, count_of(query.offset ? &query.offset->value : nullptr, "OFFSET"));

  // A SELECT's tables, by which ORDER BY over its joins reads qualified keys.
  std::vector<TableContext> contexts;
  // Only a plain SELECT body fills contexts; for a set operation or a parenthesised query they are
  // still empty when the ORDER BY keys are read.
  const auto* select = std::get_if<sql::Select>(&query.body->node);
  VV_TRY(plan, select ? plan_select(*select, &contexts) : plan_set_expr(*query.body, false));

  if (!query.order_by.empty()) {
    std::vector<OrderByItem> items;
    items.reserve(query.order_by.size());
    for (const sql::OrderByExpr& entry : query.order_by) {
      VV_TRY(item, order_by_item(entry, contexts));
      items.push_back(std::move(item));
    }
    plan = PlanNode::OrderBy{std::move(items), boxed(std::move(plan))};
  }

  // The Limit sits above the OrderBy, so rows are counted after sorting; with only OFFSET given,
  // the limit stays none.
  if (query.limit || query.offset) plan = PlanNode::Limit{limit, offset, boxed(std::move(plan))};
  return optimize_plan(std::move(plan));
}

std::expected<PlanNode, SqlError> QueryPlanner::plan_set_expr(const sql::SetExpr& body, bool nested) const {
  return std::visit(
      [this, nested](const auto& node) -> std::expected<PlanNode, SqlError> {
        using T = std::remove_cvref_t<decltype(node)>;
        if constexpr (std::is_same_v<T, sql::Select>) {
          return plan_select(node);
        } else if constexpr (std::is_same_v<T, sql::Box<sql::Query>>) {
          // The inner query is planned in full, with its own ORDER BY, LIMIT and optimisation, and
          // becomes this side's subtree.
          return plan_query(*node);
        } else if constexpr (std::is_same_v<T, sql::SetOperation>) {
          // Both sides are planned as nested, so an ALL quantifier on EXCEPT or INTERSECT below
          // this level is refused there.
          VV_TRY(left, plan_set_expr(*node.left, true));
          VV_TRY(right, plan_set_expr(*node.right, true));
          const bool all = node.quantifier == sql::SetQuantifier::All;
          PlanPtr l = boxed(std::move(left)), r = boxed(std::move(right));
          switch (node.op) {
            case sql::SetOperator::Union: return PlanNode(PlanNode::Union{std::move(l), std::move(r), all});
            case sql::SetOperator::Except:
              if (all && nested) return unsupported("EXCEPT ALL is not supported");
              return PlanNode(PlanNode::Except{std::move(l), std::move(r), all});
            case sql::SetOperator::Intersect:
              if (all && nested) return unsupported("INTERSECT ALL is not supported");
              return PlanNode(PlanNode::Intersect{std::move(l), std::move(r), all});
          }
          // Reached only for an operator value the switch does not name.
          return unsupported(nested ? "Set expression type not supported" : "Query type not supported");
        } else if constexpr (std::is_same_v<T, sql::Values>) {
          return unsupported(nested ? "VALUES not supported" : "VALUES clause not supported in SELECT");
        } else {
          return unsupported(nested ? "Set expression type not supported" : "Query type not supported");
        }
      },
      body.node);
}

}  // namespace vv
