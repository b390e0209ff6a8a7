#pragma once
// Small readers of the syntax tree shared by the planner's parts.

#include <cctype>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/error.h"
#include "sql/parser/ast.h"
#include "sql/planner/plan.h"
#include "sql/planner/table_context.h"

namespace vv::planning {

inline std::unexpected<SqlError> unsupported(std::string text) {
  return std::unexpected(SqlError::unsupported(std::move(text)));
}
inline std::unexpected<SqlError> parse_error(std::string text) {
  return std::unexpected(SqlError::parse_error(std::move(text)));
}

inline std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The column text of a column operand: a plain identifier's name, or the last
// part of a compound identifier (the qualifier is dropped). None for any
// other expression; ParseError `empty_compound` for a compound identifier
// without parts.
inline std::expected<std::optional<std::string>, SqlError> column_text(const sql::Expr& expression,
                                                                       std::string_view empty_compound) {
  if (const auto* ident = expression.as<sql::Ident>()) return ident->value;
  if (const auto* compound = expression.as<sql::CompoundIdentifier>()) {
    if (compound->parts.empty()) return parse_error(std::string(empty_compound));
    return compound->parts.back().value;
  }
  return std::nullopt;
}

// The column text of a column operand over the tables of a SELECT: as
// column_text, except that over a join a qualified column "x.c" whose bare
// name would denote another table's column keeps the qualifier (see
// name_over_join). Over a join, a qualifier that names no table of the
// query, or a table without the column, is ColumnNotFound "x.c" (dropping
// it could show another table's column); with one table the qualifier is
// dropped.
inline std::expected<std::optional<std::string>, SqlError> column_text_over(const sql::Expr& expression,
                                                                            std::string_view empty_compound,
                                                                            const std::vector<TableContext>& contexts) {
  auto text = column_text(expression, empty_compound);
  const auto* compound = expression.as<sql::CompoundIdentifier>();
  if (!text || !*text || contexts.size() < 2 || !compound || compound->parts.size() != 2) return text;
  const std::string qualified = compound->parts[0].value + "." + **text;
  auto resolved = resolve_column_context(qualified, contexts);
  if (!resolved) return std::unexpected(SqlError::column_not_found(qualified));
  return name_over_join(resolved->first, **text, contexts, contexts.size());
}

inline bool is_identifier(const sql::Expr& expression) {
  return expression.as<sql::Ident>() || expression.as<sql::CompoundIdentifier>();
}

// The refusal of a function call's DISTINCT, FILTER or OVER part, whose
// effect the engine does not carry out.
inline std::optional<SqlError> refused_call_part(const sql::Function& function, std::string_view upper_name) {
  if (function.distinct) return SqlError::unsupported(std::string(upper_name) + "(DISTINCT) not supported");
  if (function.filter) return SqlError::unsupported("FILTER not supported");
  if (function.over) return SqlError::unsupported("OVER not supported");
  return std::nullopt;
}

// The comparison a binary operator writes: =, <> (and !=), <, <=, >, >=.
// None for any other operator.
inline std::optional<FilterOperator> comparison_operator(sql::BinaryOperator op) {
  switch (op) {
    case sql::BinaryOperator::Eq: return FilterOperator::Equal;
    case sql::BinaryOperator::NotEq: return FilterOperator::NotEqual;
    case sql::BinaryOperator::Lt: return FilterOperator::Less;
    case sql::BinaryOperator::LtEq: return FilterOperator::LessEqual;
    case sql::BinaryOperator::Gt: return FilterOperator::Greater;
    case sql::BinaryOperator::GtEq: return FilterOperator::GreaterEqual;
    default: return std::nullopt;
  }
}

// The aggregate function of a call by its upper-case name: COUNT, SUM, AVG,
// MIN or MAX. None for any other name.
inline std::optional<AggregateFunction> aggregate_function(std::string_view upper_name) {
  if (upper_name == "COUNT") return AggregateFunction::Count;
  if (upper_name == "SUM") return AggregateFunction::Sum;
  if (upper_name == "AVG") return AggregateFunction::Avg;
  if (upper_name == "MIN") return AggregateFunction::Min;
  if (upper_name == "MAX") return AggregateFunction::Max;
  return std::nullopt;
}

// Whether the expression is a call of one of the five aggregate functions.
inline bool is_aggregate_call(const sql::Expr& expression) {
  const auto* function = expression.as<sql::Function>();
  return function && aggregate_function(ascii_upper(sql::to_string(function->name)));
}

// What an aggregate call reads: no column for `*` and for a call without
// exactly one argument (COUNT(*), COUNT()), else the plain column name that
// is its argument. `complex` when the one argument is anything else (an
// expression, a named argument).
struct AggregateArgument {
  std::optional<std::string> column;
  bool complex = false;
};

inline AggregateArgument aggregate_argument(const sql::Function& function) {
  if (function.args.size() != 1 || std::holds_alternative<sql::Wildcard>(function.args[0].value)) return {};
  const sql::FunctionArg& arg = function.args[0];
  const auto* boxed_expr = std::get_if<sql::Box<sql::Expr>>(&arg.value);
  const sql::Ident* ident = (!arg.name && boxed_expr) ? (*boxed_expr)->as<sql::Ident>() : nullptr;
  if (!ident) return {std::nullopt, true};
  return {ident->value, false};
}

// The output column of an aggregate without alias, and the name HAVING
// finds it by: "SUM(v)", "COUNT(*)".
inline std::string aggregate_column_name(std::string_view upper_name, const std::optional<std::string>& column) {
  return std::string(upper_name) + "(" + column.value_or("*") + ")";
}

}  // namespace vv::planning
