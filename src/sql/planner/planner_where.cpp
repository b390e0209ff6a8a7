/*
 * Turns a WHERE expression into plan nodes over an input plan. parse_condition reads one predicate
 * (a comparison, BETWEEN or LIKE, through any parentheses) into a FilterCondition, converting
 * literals with sql_value_to_column_value. filter_to_unified rewrites a simple condition into the
 * unified form. plan_where_clause splits each AND/OR whose sides are not both single predicates
 * into And/Or nodes, with each side planned over its own copy of the input. It hands every
 * remaining leaf to plan_where_condition, which builds an InSubquery node, one Filter for an
 * AND/OR of two predicates, or one Filter for a single predicate.
 */
#include <charconv>
#include <cstdlib>
#include <string>

#include "sql/planner/planner.h"
#include "sql/planner/planner_support.h"
#include "table/utils/error_propagation.h"

namespace vv {
namespace {

using planning::parse_error;
using planning::unsupported;

// A non-column expression yields none, which each caller refuses with its own message. Over a
// join, a qualified operand can fail as ColumnNotFound.
std::expected<std::optional<std::string>, SqlError> column_of(const sql::Expr& expression,
                                                              const std::vector<TableContext>& contexts) {
  return planning::column_text_over(expression, "Invalid compound identifier", contexts);
}

std::expected<FilterOperator, SqlError> comparison_of(sql::BinaryOperator op) {
  if (const std::optional<FilterOperator> comparison = planning::comparison_operator(op)) return *comparison;
  // An AND or OR reaching here makes parse_condition fail, which is how combining tells a compound
  // side from a single predicate.
  if (op == sql::BinaryOperator::And || op == sql::BinaryOperator::Or)
    return unsupported("Use plan_where_clause for AND/OR");
  return unsupported("Operator not supported");
}

// A number literal keeps its value; binding then reads it for the column it
// meets. An integer is Int64 when it fits, else UInt64 up to 2^64-1, else the
// nearest double; a text with a point or an exponent is the nearest double
// (an infinity or a zero beyond the double range).
std::expected<ColumnValue, SqlError> number_value(const std::string& text) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  // Any '.', 'e' or 'E' sends the text straight to double parsing.
  const bool integer = text.find_first_of(".eE") == std::string::npos;
  if (integer) {
    int64_t signed_number = 0;
    const std::from_chars_result as_signed = std::from_chars(begin, end, signed_number);
    // "42" and "-7" become Int64. "9223372036854775808" (2^63) overflows Int64 and becomes UInt64.
    // "18446744073709551616" (2^64) overflows both and falls through to the double path.
    if (!text.empty() && as_signed.ec == std::errc() && as_signed.ptr == end) return ColumnValue(signed_number);
    uint64_t unsigned_number = 0;
    const std::from_chars_result as_unsigned = std::from_chars(begin, end, unsigned_number);
    if (!text.empty() && as_unsigned.ec == std::errc() && as_unsigned.ptr == end) return ColumnValue(unsigned_number);
    // Only an overflowing but fully read number falls through; empty text or trailing characters,
    // as in "12x", are an invalid integer.
    if (text.empty() || as_unsigned.ec != std::errc::result_out_of_range || as_unsigned.ptr != end)
      return parse_error("Invalid integer");
  }
  double number = 0;
  auto [ptr, ec] = std::from_chars(begin, end, number);
  // Trailing characters after the number, or text from_chars cannot read at all, are an error.
  if (ptr != end || (ec != std::errc() && ec != std::errc::result_out_of_range))
    return parse_error(integer ? "Invalid integer" : "Invalid float");
  // Out of range, from_chars leaves the value alone; strtod gives the
  // infinity or the zero.
  if (ec == std::errc::result_out_of_range) number = std::strtod(text.c_str(), nullptr);
  return ColumnValue(number);
}

}  // namespace

std::expected<ColumnValue, SqlError> QueryPlanner::sql_value_to_column_value(const sql::Value& literal) {
  switch (literal.kind) {
    case sql::ValueKind::Number: return number_value(literal.text);
    case sql::ValueKind::SingleQuotedString: return ColumnValue(literal.text);
    // TRUE and FALSE become unsigned 1 and 0.
    case sql::ValueKind::Boolean: return ColumnValue(uint64_t{literal.boolean ? 1u : 0u});
    case sql::ValueKind::Null: return ColumnValue(Null{});
    default: return unsupported("Value type not supported");
  }
}

std::expected<UnifiedSearchCondition, SqlError> QueryPlanner::filter_to_unified(FilterCondition condition) {
  // An already unified condition, such as a BETWEEN range or a combined AND/OR, passes through
  // unchanged.
  if (auto* unified = std::get_if<FilterCondition::Unified>(&condition.form)) return std::move(unified->condition);
  auto& simple = std::get<FilterCondition::Simple>(condition.form);
  ColumnRef ref = ColumnRef::name(std::move(simple.column));
  // An operator with a comparison builder becomes that comparison. Any other operator is taken as
  // LIKE, whose value must then be a string pattern.
  if (const ComparisonBuilder build = comparison_builder(simple.op))
    return build(std::move(ref), std::move(simple.value));
  if (auto* pattern = std::get_if<std::string>(&simple.value))
    return UnifiedSearchCondition::like(std::move(ref), std::move(*pattern));
  return parse_error("LIKE requires string pattern");
}

std::expected<FilterCondition, SqlError> QueryPlanner::parse_condition(const sql::Expr& expression,
                                                                       const std::vector<TableContext>& contexts) {
  // Parentheses at any depth are peeled, so `((a = 1))` is read as `a = 1`.
  const sql::Expr* e = &expression;
  while (const auto* nested = e->as<sql::Nested>()) e = nested->expr.get();

  // An IN subquery is never a single condition. This error makes combining treat its AND/OR as
  // separate plan sides, and plan_where_condition then builds the InSubquery node.
  if (e->as<sql::InSubquery>()) return unsupported("IN_SUBQUERY_MARKER");

  if (const auto* between = e->as<sql::Between>()) {
    if (between->negated) return unsupported("NOT BETWEEN not supported");
    VV_TRY(column, column_of(*between->expr, contexts));
    if (!column) return unsupported("Complex BETWEEN expressions not supported");
    // Both bounds must be literals: `a BETWEEN 1 AND 5` becomes a range on column a with bounds 1
    // and 5.
    ColumnValue bounds[2];
    const sql::Expr* bound_exprs[2] = {between->low.get(), between->high.get()};
    for (int i = 0; i < 2; ++i) {
      const auto* literal = bound_exprs[i]->as<sql::Value>();
      if (!literal) return unsupported("Complex BETWEEN bounds not supported");
      VV_TRY(value, sql_value_to_column_value(*literal));
      bounds[i] = std::move(value);
    }
    return FilterCondition::unified(
        UnifiedSearchCondition::range(ColumnRef::name(std::move(*column)), std::move(bounds[0]), std::move(bounds[1])));
  }

  // The column must be on the left and a literal on the right: `a > 3` plans, but `3 < a` is
  // refused. Literal errors are reported before operator errors.
  if (const auto* binary = e->as<sql::BinaryOp>()) {
    VV_TRY(column, column_of(*binary->left, contexts));
    if (!column) return unsupported("Complex expressions not supported");
    const auto* literal = binary->right->as<sql::Value>();
    if (!literal) return unsupported("Complex expressions not supported");
    VV_TRY(value, sql_value_to_column_value(*literal));
    VV_TRY(op, comparison_of(binary->op));
    return FilterCondition::simple(std::move(*column), std::move(value), op);
  }

  if (const auto* like = e->as<sql::Like>()) {
    VV_TRY(column, column_of(*like->expr, contexts));
    if (!column) return unsupported("Complex LIKE expressions not supported");
    // The pattern is checked before the NOT and ESCAPE refusals, so a non-string pattern is
    // reported first.
    const auto* pattern = like->pattern->as<sql::Value>();
    if (!pattern || pattern->kind != sql::ValueKind::SingleQuotedString)
      return unsupported("LIKE pattern must be a string");
    if (like->negated) return unsupported("NOT LIKE not yet supported");
    if (like->escape_char) return unsupported("LIKE ESCAPE not supported");
    return FilterCondition::simple(std::move(*column), ColumnValue(pattern->text), FilterOperator::Like);
  }

  return unsupported("Complex WHERE expressions not supported");
}

namespace {

// An AND or OR whose sides are not both single comparisons: it is planned as
// an And or Or node over two plans. None for anything else.
const sql::BinaryOp* combining(const sql::Expr& expression, const std::vector<TableContext>& contexts) {
  const auto* binary = expression.as<sql::BinaryOp>();
  if (!binary || (binary->op != sql::BinaryOperator::And && binary->op != sql::BinaryOperator::Or)) return nullptr;
  // When both sides parse as single predicates, one Filter can hold the AND/OR. `a = 1 AND b = 2`
  // returns none, while `a = 1 AND (b = 2 OR c = 3)` returns the AND, because its right side fails
  // to parse.
  if (QueryPlanner::parse_condition(*binary->left, contexts) && QueryPlanner::parse_condition(*binary->right, contexts))
    return nullptr;
  return binary;
}

}  // namespace

std::expected<PlanNode, SqlError> QueryPlanner::plan_where_clause(PlanNode input, const sql::Expr& expression,
                                                                  const std::vector<TableContext>& contexts) const {
  // A chain of n conditions nests n levels to the left: its spine is walked
  // with a list instead of the call stack. Each combining level plans its
  // left side over a copy of the input and its right side over the input, so
  // every side below the top works on a copy; the leftmost side is planned
  // first, then the right sides from the bottom up.
  std::vector<const sql::BinaryOp*> spine;
  const sql::Expr* base = &expression;
  while (true) {
    if (const auto* nested = base->as<sql::Nested>()) {
      base = nested->expr.get();
    } else if (const auto* binary = combining(*base, contexts)) {
      spine.push_back(binary);
      base = binary->left.get();
    } else {
      break;
    }
  }
  // For `(a = 1 AND b = 2) OR c = 3`, the spine holds the OR and base is the inner AND, planned as
  // one Filter over a copy of the input. `c = 3` is then planned over the original input, and the
  // two become an Or node.
  VV_TRY(plan, plan_where_condition(spine.empty() ? std::move(input) : input.clone(), *base, contexts));
  // Level 0 is the outermost operator and is planned last, so it alone takes the moved input.
  for (size_t level = spine.size(); level-- > 0;) {
    VV_TRY(right, plan_where_clause(level == 0 ? std::move(input) : input.clone(), *spine[level]->right, contexts));
    PlanPtr l = boxed(std::move(plan)), r = boxed(std::move(right));
    if (spine[level]->op == sql::BinaryOperator::And)
      plan = PlanNode(PlanNode::And{std::move(l), std::move(r)});
    else
      plan = PlanNode(PlanNode::Or{std::move(l), std::move(r)});
  }
  return std::move(plan);
}

std::expected<PlanNode, SqlError> QueryPlanner::plan_where_condition(PlanNode input, const sql::Expr& expression,
                                                                     const std::vector<TableContext>& contexts) const {
  if (const auto* in = expression.as<sql::InSubquery>()) {
    // The subquery is planned as a whole query of its own. The node holds the input and the
    // subquery plan side by side, with the tested column.
    if (in->negated) return unsupported("NOT IN subquery not supported yet");
    VV_TRY(column, column_of(*in->expr, contexts));
    if (!column) return unsupported("Complex IN expressions not supported");
    VV_TRY(subquery, plan_query(*in->subquery));
    return PlanNode(PlanNode::InSubquery{std::move(*column), boxed(std::move(input)), boxed(std::move(subquery))});
  }

  // An AND or OR of two single comparisons: one filter.
  if (const auto* binary = expression.as<sql::BinaryOp>();
      binary && (binary->op == sql::BinaryOperator::And || binary->op == sql::BinaryOperator::Or)) {
    // Reached only for an AND/OR that combining rejected, so both sides parse as single conditions
    // and value() holds.
    VV_TRY(a, filter_to_unified(parse_condition(*binary->left, contexts).value()));
    VV_TRY(b, filter_to_unified(parse_condition(*binary->right, contexts).value()));
    std::vector<UnifiedSearchCondition> both;
    both.push_back(std::move(a));
    both.push_back(std::move(b));
    return PlanNode(PlanNode::Filter{FilterCondition::unified(binary->op == sql::BinaryOperator::And
                                                                  ? UnifiedSearchCondition::and_of(std::move(both))
                                                                  : UnifiedSearchCondition::or_of(std::move(both))),
                                     boxed(std::move(input))});
  }

  // Any other leaf must be a single predicate; its parse error is returned as is.
  VV_TRY(condition, parse_condition(expression, contexts));
  return PlanNode(PlanNode::Filter{std::move(condition), boxed(std::move(input))});
}

}  // namespace vv
