#pragma once
// Small readers of the syntax tree shared by the planner's parts.

#include <cctype>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/ast.h"
#include "sql/error.h"
#include "sql/table_context.h"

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
inline std::expected<std::optional<std::string>, SqlError> column_text_over(
    const sql::Expr& expression, std::string_view empty_compound, const std::vector<TableContext>& contexts) {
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

}  // namespace vv::planning
