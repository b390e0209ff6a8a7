#pragma once
// The SQL parser: a recursive-descent parser of a generic SQL dialect over
// the tokens of sql/parser/tokenizer.h, building the syntax tree of sql/parser/ast.h, and
// SqlParser, the front that the SQL engine calls: exactly one statement per
// text, every failure a SqlError.
//
// What it reads: queries (WITH, SELECT with every clause of sql/parser/ast.h's
// Select, set operations, VALUES, TABLE t, ORDER BY, LIMIT, OFFSET, FETCH,
// FOR UPDATE), INSERT, CREATE TABLE (every data type name; unknown names are
// Custom), UPDATE, DELETE and DROP. Other statements (ALTER, CREATE INDEX,
// SHOW, EXPLAIN, transactions, ...) are recognised by their leading words and
// read up to their end, so that the engine can refuse them by kind.
//
// Operator precedence, loosest first: OR; AND; NOT; IS; comparisons, IN,
// BETWEEN, LIKE, ILIKE; + and -; *, /, % and ||; unary + and -. Operators of
// one strength group to the left. INTERSECT binds tighter than UNION and
// EXCEPT.
//
// Limits, each failing with the message "recursion limit exceeded":
// - nesting: more than kNestingLimit statements, queries, expressions, FROM
//   items and data types nested inside one another;
// - chains: more than kChainLimit operands joined by operators at one level
//   (a + b + ... or a UNION b UNION ...);
// - depth: a finished statement whose tree is deeper than kDepthLimit boxes
//   (tree_depth, sql/parser/ast.h), which long chains stacked inside one another
//   would otherwise reach. Every tree the parser returns can thus be walked
//   recursively by its readers.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/error.h"
#include "sql/parser/ast.h"

namespace vv::sql {

inline constexpr int kNestingLimit = 50;
inline constexpr size_t kChainLimit = 1000;
inline constexpr size_t kDepthLimit = 2000;

// A tokenizer or parser failure. Tokenizer messages end with
// " at Line: {line}, Column {column}"; syntax errors read
// "Expected: {what}, found: {token}" and end the same way; the limits give
// "recursion limit exceeded".
struct SyntaxError {
  std::string message;
};

// Every statement of the text, in order. Statements are separated by
// semicolons; empty statements (a lone semicolon) are skipped, so a text of
// blanks, comments and semicolons gives an empty list.
std::expected<std::vector<Statement>, SyntaxError> parse_statements(std::string_view sql);

}  // namespace vv::sql

namespace vv {

// The parser front. Stateless; any number of calls may share one instance.
class SqlParser {
 public:
  // The one statement of `sql`: ParseError "sql parser error: {message}" for
  // a tokenizer or parser failure, EmptyQuery when the text holds no
  // statement, MultipleStatements when it holds more than one.
  std::expected<sql::Statement, SqlError> parse_sql(std::string_view sql) const;

  // Splits a table name as the parser prints it at its first '.': the schema
  // before it, the table (further points included) after it; without a '.'
  // there is no schema. Never fails.
  static std::pair<std::optional<std::string>, std::string> parse_table_reference(std::string_view name);
};

}  // namespace vv
