#pragma once
// The recursive-descent parser behind parse_statements, private to the files
// that hold its parts: the entry and names (parser.cpp), statements
// (parser_statements.cpp), queries and FROM items (parser_queries.cpp),
// expressions (parser_expressions.cpp) and data types (parser_types.cpp).
//
// A Parser reads one token list, which must outlive it, once, on one thread.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "sql/parser/ast.h"
#include "sql/parser/parser.h"
#include "sql/parser/tokenizer.h"
#include "table/utils/error_propagation.h"

namespace vv::sql::parsing {

// A parse failure at the token with index `at`. `fatal` marks the limits: a
// failure that no other reading of the text could avoid, so no alternative
// is tried; their message carries no position. The position of the others
// is added once, when the failure leaves the parser.
struct Failure {
  std::string message;
  bool fatal = false;
  size_t at = 0;
};

template <class T>
using Result = std::expected<T, Failure>;
using Status = std::expected<void, Failure>;

// One level of nesting, released when the parsing function returns.
class NestingScope {
 public:
  explicit NestingScope(int& depth) : depth_(depth) { ++depth_; }
  ~NestingScope() { --depth_; }
  NestingScope(const NestingScope&) = delete;
  NestingScope& operator=(const NestingScope&) = delete;

 private:
  int& depth_;
};

#define VV_NEST()                                                       \
  if (depth_ >= kNestingLimit) return std::unexpected(limit_failure()); \
  NestingScope nesting_scope(depth_)

// Keywords that cannot stand as a name where an expression or a table name
// starts.
bool reserved_in_expression(Keyword k);
// Keywords that cannot be an alias written without AS, since a clause or a
// join may start with them.
bool reserved_for_alias(Keyword k);
// Whether `text` spells `upper` in any case (ASCII letters only).
bool equals_upper(std::string_view text, std::string_view upper);

class Parser {
 public:
  explicit Parser(const std::vector<Token>& tokens) : tokens_(tokens) {}

  Result<std::vector<Statement>> parse_all();

 private:
  // ------------------------------------------------------------ tokens

  const Token& peek(size_t ahead = 0) const {
    const size_t i = pos_ + ahead;
    return i < tokens_.size() ? tokens_[i] : tokens_.back();
  }
  const Token& advance() {
    const Token& token = tokens_[pos_];
    if (pos_ + 1 < tokens_.size()) ++pos_;
    return token;
  }
  bool at(TokenKind kind, size_t ahead = 0) const { return peek(ahead).kind == kind; }
  bool at(Keyword keyword, size_t ahead = 0) const { return peek(ahead).keyword == keyword; }
  // An unquoted word spelling `upper` in any case (for words that are not keywords).
  bool at_word(std::string_view upper, size_t ahead = 0) const {
    const Token& token = peek(ahead);
    return token.kind == TokenKind::Word && token.quote == 0 && equals_upper(token.raw, upper);
  }
  bool eat(TokenKind kind) {
    if (!at(kind)) return false;
    advance();
    return true;
  }
  bool eat(Keyword keyword) {
    if (!at(keyword)) return false;
    advance();
    return true;
  }
  bool eat(Keyword first, Keyword second) {
    if (!at(first) || !at(second, 1)) return false;
    advance();
    advance();
    return true;
  }
  bool eat_word(std::string_view upper) {
    if (!at_word(upper)) return false;
    advance();
    return true;
  }

  Failure failure(std::string_view expected) const {
    const Token& token = peek();
    const std::string_view found = token.kind == TokenKind::Eof ? std::string_view("EOF") : token.raw;
    return Failure{"Expected: " + std::string(expected) + ", found: " + std::string(found), false, pos_};
  }
  std::unexpected<Failure> fail(std::string_view expected) const { return std::unexpected(failure(expected)); }
  Failure limit_failure() const { return Failure{"recursion limit exceeded", true, pos_}; }

  Status expect(TokenKind kind, std::string_view what) {
    if (eat(kind)) return {};
    return fail(what);
  }
  Status expect(Keyword keyword) {
    if (eat(keyword)) return {};
    return fail(keyword_text(keyword));
  }

  // ------------------------------------------------------------ names

  Result<Ident> parse_identifier();
  bool at_name_start() const;
  Result<ObjectName> parse_object_name();
  Result<std::vector<Ident>> parse_parenthesized_idents(bool allow_empty);
  Result<std::optional<Ident>> parse_optional_alias();
  Result<std::optional<TableAlias>> parse_optional_table_alias();
  size_t qualified_wildcard_words() const;
  Result<QualifiedWildcard> parse_qualified_wildcard(size_t words);

  // ------------------------------------------------------------ statements

  Result<Statement> parse_statement();
  Result<Statement> query_statement();
  Result<Statement> other_statement(std::string kind);
  Result<Statement> parse_insert();
  Result<Statement> parse_create();
  Result<Statement> parse_create_table(bool or_replace, bool temporary);
  Status parse_table_element(CreateTable& create);
  Result<std::optional<ColumnOption>> parse_column_option();
  Result<ReferencesOption> parse_references();
  Result<ReferentialAction> parse_referential_action();
  Result<TableConstraint> parse_table_constraint();
  Result<Statement> parse_update();
  Result<Statement> parse_delete();
  Result<Statement> parse_drop();

  // ------------------------------------------------------------ queries

  bool at_query_start(size_t ahead = 0) const;
  Result<Query> parse_query();
  Result<Fetch> parse_fetch();
  Result<LockClause> parse_lock();
  Result<Box<SetExpr>> parse_set_expr(int min_strength);
  Result<Box<SetExpr>> parse_set_operand();
  Result<Values> parse_values();
  Result<std::vector<OrderByExpr>> parse_order_by_list();
  Status parse_select(Select& select);
  // TOP and DISTINCT [ON (...)], TOP before or after DISTINCT.
  Status parse_select_head(Select& select);
  // After INTO.
  Result<SelectInto> parse_select_into();
  // After GROUP BY: ALL or a list of expressions.
  Result<GroupBy> parse_group_by();
  // WINDOW and QUALIFY, in either order, each at most once.
  Status parse_window_and_qualify(Select& select);
  Result<Top> parse_top();
  Result<SelectItem> parse_select_item();

  // ------------------------------------------------------------ FROM

  Result<TableWithJoins> parse_table_with_joins();
  Result<JoinConstraint> parse_join_constraint();
  bool parentheses_hold_query() const;
  Result<TableFactor> parse_table_factor();
  Result<TableFactor> parse_derived(bool lateral);
  Result<TableFactor> parse_nested_join();

  // ------------------------------------------------------------ expressions

  Result<Expr> parse_expr() { return parse_subexpr(0); }

  Result<std::vector<Expr>> parse_expr_list();
  Result<Expr> parse_parenthesized_expr();

  static constexpr int kOrStrength = 5;
  static constexpr int kAndStrength = 10;
  static constexpr int kNotStrength = 15;
  static constexpr int kIsStrength = 17;
  static constexpr int kCompareStrength = 20;
  static constexpr int kAddStrength = 30;
  static constexpr int kMultiplyStrength = 40;
  static constexpr int kUnaryStrength = 50;

  int infix_strength() const;
  Result<Expr> parse_subexpr(int min_strength);
  Result<Expr> binary(Expr left, BinaryOperator op, int strength);
  Result<Expr> parse_infix(Expr left, int strength);
  Result<Expr> parse_negatable(Expr left, Keyword keyword, bool negated);
  Result<Expr> parse_in(Expr left, bool negated);
  Result<Expr> parse_prefix();
  Result<Expr> literal(ValueKind kind);
  Result<Expr> parse_parenthesized_prefix();
  Result<Expr> parse_word_prefix();
  Result<Expr> parse_exists(bool negated);
  Result<Expr> parse_case();
  Result<Expr> parse_cast();
  Result<Expr> parse_function(ObjectName name);
  Result<std::vector<FunctionArg>> parse_function_args();
  Result<FunctionArg> parse_function_arg();
  Result<WindowSpec> parse_window_spec();
  Result<WindowFrameBound> parse_frame_bound();

  // ------------------------------------------------------------ data types

  Result<DataType> parse_data_type();
  Result<DataType> parse_base_data_type();
  Result<DataType> custom_type();
  Status parse_type_args(DataType& type);

  const std::vector<Token>& tokens_;
  size_t pos_ = 0;
  int depth_ = 0;
  std::unordered_set<size_t> failed_derived_;
};

}  // namespace vv::sql::parsing
