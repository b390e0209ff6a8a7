#pragma once
// Small readers of the syntax tree shared by the planner's parts.

#include <cctype>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "sql/ast.h"
#include "sql/error.h"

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
