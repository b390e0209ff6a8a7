// The parser's expressions: operators by strength, prefixes, literals,
// CASE, CAST, EXISTS, IN, function calls and window specifications.

#include <utility>

#include "sql/parser/parser_internal.h"

namespace vv::sql::parsing {

// At least one expression is read; a trailing comma fails in the parse_expr that follows it.
Result<std::vector<Expr>> Parser::parse_expr_list() {
  std::vector<Expr> exprs;
  exprs.reserve(4);
  do {
    VV_TRY(expr, parse_expr());
    exprs.push_back(std::move(expr));
  } while (eat(TokenKind::Comma));
  return exprs;
}

Result<Expr> Parser::parse_parenthesized_expr() {
  VV_CHECK(expect(TokenKind::LParen, "("));
  VV_TRY(expr, parse_expr());
  VV_CHECK(expect(TokenKind::RParen, ")"));
  return std::move(expr);
}

// The strength of the operator at the current token; 0 when none is there.
int Parser::infix_strength() const {
  const Token& token = peek();
  switch (token.kind) {
    case TokenKind::Word:
      switch (token.keyword) {
        case Keyword::Or: return kOrStrength;
        case Keyword::And: return kAndStrength;
        case Keyword::Is: return kIsStrength;
        case Keyword::In:
        case Keyword::Like:
        case Keyword::Ilike:
        case Keyword::Between: return kCompareStrength;
        case Keyword::Not: {
          const Keyword next = peek(1).keyword;
          const bool negates =
              next == Keyword::In || next == Keyword::Like || next == Keyword::Ilike || next == Keyword::Between;
          return negates ? kCompareStrength : 0;
        }
        default: return 0;
      }
    case TokenKind::Eq:
    case TokenKind::Neq:
    case TokenKind::Lt:
    case TokenKind::LtEq:
    case TokenKind::Gt:
    case TokenKind::GtEq: return kCompareStrength;
    case TokenKind::Plus:
    case TokenKind::Minus: return kAddStrength;
    case TokenKind::Mul:
    case TokenKind::Div:
    case TokenKind::Mod:
    case TokenKind::Concat: return kMultiplyStrength;
    default: return 0;
  }
}

// Precedence climbing: operators stronger than `min_strength` are taken
// here, each chain of them grouping to the left.
Result<Expr> Parser::parse_subexpr(int min_strength) {
  VV_NEST();
  VV_TRY(expr, parse_prefix());
  size_t operands = 1;
  while (true) {
    const int strength = infix_strength();
    // The strict comparison makes operators of one strength group to the left. For a - b - c, the
    // right operand of the first '-' is parsed at kAddStrength and stops at the second '-', whose
    // strength is not greater. This loop then builds (a - b) - c.
    if (strength <= min_strength) break;
    // The count is per call, so operands inside parentheses or inside a right operand start their
    // own count; the 1001st operand at one level fails.
    if (++operands > kChainLimit) return std::unexpected(limit_failure());
    VV_TRY(combined, parse_infix(std::move(expr), strength));
    expr = std::move(combined);
  }
  return std::move(expr);
}

// The right side takes only operators stronger than `op`, so a + b * c puts b * c on the right.
Result<Expr> Parser::binary(Expr left, BinaryOperator op, int strength) {
  VV_TRY(right, parse_subexpr(strength));
  return Expr(BinaryOp{Box<Expr>(std::move(left)), op, Box<Expr>(std::move(right))});
}

Result<Expr> Parser::parse_infix(Expr left, int strength) {
  // Symbol operators are decided first. Word tokens fall through to the keyword switch.
  const Token& token = advance();
  switch (token.kind) {
    case TokenKind::Eq: return binary(std::move(left), BinaryOperator::Eq, strength);
    case TokenKind::Neq: return binary(std::move(left), BinaryOperator::NotEq, strength);
    case TokenKind::Lt: return binary(std::move(left), BinaryOperator::Lt, strength);
    case TokenKind::LtEq: return binary(std::move(left), BinaryOperator::LtEq, strength);
    case TokenKind::Gt: return binary(std::move(left), BinaryOperator::Gt, strength);
    case TokenKind::GtEq: return binary(std::move(left), BinaryOperator::GtEq, strength);
    case TokenKind::Plus: return binary(std::move(left), BinaryOperator::Plus, strength);
    case TokenKind::Minus: return binary(std::move(left), BinaryOperator::Minus, strength);
    case TokenKind::Mul: return binary(std::move(left), BinaryOperator::Multiply, strength);
    case TokenKind::Div: return binary(std::move(left), BinaryOperator::Divide, strength);
    case TokenKind::Mod: return binary(std::move(left), BinaryOperator::Modulo, strength);
    case TokenKind::Concat: return binary(std::move(left), BinaryOperator::StringConcat, strength);
    default: break;
  }
  switch (token.keyword) {
    case Keyword::Or: return binary(std::move(left), BinaryOperator::Or, strength);
    case Keyword::And: return binary(std::move(left), BinaryOperator::And, strength);
    case Keyword::Is: {
      // Only IS [NOT] NULL is read; "a IS TRUE" fails expecting NULL.
      const bool negated = eat(Keyword::Not);
      VV_CHECK(expect(Keyword::Null));
      if (negated) return Expr(IsNotNull{Box<Expr>(std::move(left))});
      return Expr(IsNull{Box<Expr>(std::move(left))});
    }
    // NOT is consumed here, and the keyword after it, already checked by infix_strength, is read
    // and passed on.
    case Keyword::Not: return parse_negatable(std::move(left), advance().keyword, true);
    // The remaining keywords that infix_strength accepts are IN, LIKE, ILIKE and BETWEEN.
    default: return parse_negatable(std::move(left), token.keyword, false);
  }
}

// IN, BETWEEN, LIKE and ILIKE, the keyword already read.
Result<Expr> Parser::parse_negatable(Expr left, Keyword keyword, bool negated) {
  switch (keyword) {
    case Keyword::In: return parse_in(std::move(left), negated);
    case Keyword::Between: {
      // Both bounds stop before AND, which is weaker. So "x BETWEEN 1 AND 2 AND y" takes the first
      // AND here, and the outer loop joins the result to y with a boolean AND.
      VV_TRY(low, parse_subexpr(kCompareStrength));
      VV_CHECK(expect(Keyword::And));
      VV_TRY(high, parse_subexpr(kCompareStrength));
      return Expr(Between{Box<Expr>(std::move(left)), negated, Box<Expr>(std::move(low)), Box<Expr>(std::move(high))});
    }
    case Keyword::Like:
    case Keyword::Ilike: {
      // The pattern takes stronger operators, so in a LIKE 'x' || 'y' the concatenation belongs to
      // the pattern, while a following AND ends it.
      VV_TRY(pattern, parse_subexpr(kCompareStrength));
      std::optional<std::string> escape_char;
      if (eat(Keyword::Escape)) {
        if (!at(TokenKind::SingleQuotedString)) return fail("a quoted escape character");
        // The escape text is stored as the token's value; its length is not checked here.
        escape_char = std::string(advance().value);
      }
      LikeParts parts{negated, Box<Expr>(std::move(left)), Box<Expr>(std::move(pattern)), std::move(escape_char)};
      if (keyword == Keyword::Like) return Expr(Like{std::move(parts)});
      return Expr(ILike{std::move(parts)});
    }
    default: return fail("IN, BETWEEN, LIKE or ILIKE");
  }
}

Result<Expr> Parser::parse_in(Expr left, bool negated) {
  VV_CHECK(expect(TokenKind::LParen, "("));
  // '(' has been consumed. A query start makes an IN subquery; anything else is an expression
  // list.
  if (at_query_start()) {
    VV_TRY(subquery, parse_query());
    VV_CHECK(expect(TokenKind::RParen, ")"));
    return Expr(InSubquery{Box<Expr>(std::move(left)), Box<Query>(std::move(subquery)), negated});
  }
  InList in{Box<Expr>(std::move(left)), {}, negated};
  in.list.reserve(4);
  do {
    VV_TRY(item, parse_expr());
    in.list.emplace_back(std::move(item));
  } while (eat(TokenKind::Comma));
  VV_CHECK(expect(TokenKind::RParen, ", or )"));
  return Expr(std::move(in));
}

Result<Expr> Parser::parse_prefix() {
  const Token& token = peek();
  switch (token.kind) {
    case TokenKind::Number: return literal(ValueKind::Number);
    case TokenKind::SingleQuotedString: return literal(ValueKind::SingleQuotedString);
    case TokenKind::NationalString: return literal(ValueKind::NationalString);
    case TokenKind::HexString: return literal(ValueKind::HexString);
    case TokenKind::EscapedString: return literal(ValueKind::EscapedString);
    case TokenKind::DollarQuotedString: return literal(ValueKind::DollarQuotedString);
    case TokenKind::Placeholder: return literal(ValueKind::Placeholder);
    case TokenKind::Minus:
    case TokenKind::Plus: {
      const UnaryOperator op = advance().kind == TokenKind::Minus ? UnaryOperator::Minus : UnaryOperator::Plus;
      // The operand is parsed at kUnaryStrength, so -a * b stops before '*' and becomes (-a) * b
      // through the outer loop.
      VV_TRY(operand, parse_subexpr(kUnaryStrength));
      return Expr(UnaryOp{op, Box<Expr>(std::move(operand))});
    }
    case TokenKind::LParen: return parse_parenthesized_prefix();
    case TokenKind::Word: return parse_word_prefix();
    default: return fail("an expression");
  }
}

Result<Expr> Parser::literal(ValueKind kind) {
  const Token& token = advance();
  // The flag is meaningful only for Boolean values, so other literals set it false and keep the
  // token text.
  return Expr(Value{kind, std::string(token.value), false});
}

// (query), (expr) or (expr, expr, ...).
Result<Expr> Parser::parse_parenthesized_prefix() {
  advance();  // (
  // "(query)" becomes Subquery, "(a)" becomes Nested, which keeps the parentheses in the tree, and
  // "(a, b)" becomes a two-item Tuple. "(a,)" fails in parse_expr.
  if (at_query_start()) {
    VV_TRY(query, parse_query());
    VV_CHECK(expect(TokenKind::RParen, ")"));
    return Expr(Subquery{Box<Query>(std::move(query))});
  }
  VV_TRY(first, parse_expr());
  if (!at(TokenKind::Comma)) {
    VV_CHECK(expect(TokenKind::RParen, ")"));
    return Expr(Nested{Box<Expr>(std::move(first))});
  }
  Tuple tuple;
  tuple.items.emplace_back(std::move(first));
  while (eat(TokenKind::Comma)) {
    VV_TRY(item, parse_expr());
    tuple.items.emplace_back(std::move(item));
  }
  VV_CHECK(expect(TokenKind::RParen, ", or )"));
  return Expr(std::move(tuple));
}

Result<Expr> Parser::parse_word_prefix() {
  const Token& token = peek();
  // Only unquoted words are treated as keywords; a quoted "true" goes down the identifier path.
  if (token.quote == 0) {
    switch (token.keyword) {
      case Keyword::True:
      case Keyword::False: {
        const bool value = advance().keyword == Keyword::True;
        return Expr(Value{ValueKind::Boolean, {}, value});
      }
      case Keyword::Null: advance(); return Expr(Value{ValueKind::Null, {}, false});
      case Keyword::Not: {
        advance();
        // NOT EXISTS ( becomes a negated Exists node instead of Not over Exists. Any other NOT
        // takes an operand at kNotStrength, so NOT a = b means NOT (a = b).
        if (at(Keyword::Exists) && at(TokenKind::LParen, 1)) {
          advance();
          return parse_exists(true);
        }
        VV_TRY(operand, parse_subexpr(kNotStrength));
        return Expr(UnaryOp{UnaryOperator::Not, Box<Expr>(std::move(operand))});
      }
      // EXISTS without '(' breaks out, and being reserved, it fails at the check below; CAST
      // without '(' ends the same way.
      case Keyword::Exists:
        if (at(TokenKind::LParen, 1)) {
          advance();
          return parse_exists(false);
        }
        break;
      case Keyword::Case: return parse_case();
      case Keyword::Cast:
        if (at(TokenKind::LParen, 1)) return parse_cast();
        break;
      case Keyword::Left:
      case Keyword::Right:
        // LEFT(s, n) and RIGHT(s, n) are functions.
        if (at(TokenKind::LParen, 1)) {
          // The name is copied before advance, with quote 0 because only unquoted words reach this
          // switch.
          Ident name{std::string(token.value), 0};
          advance();
          return parse_function(ObjectName{{std::move(name)}});
        }
        break;
      default: break;
    }
    // A reserved keyword not handled above cannot begin an expression.
    if (reserved_in_expression(token.keyword)) return fail("an expression");
  }
  VV_TRY(first, parse_identifier());
  const bool compound = at(TokenKind::Period) && at(TokenKind::Word, 1);
  // A single word becomes a plain identifier: a gives an Ident, a.b gives a CompoundIdentifier,
  // and a.b(1) gives a function named a.b.
  if (!compound && !at(TokenKind::LParen)) return Expr(std::move(first));
  std::vector<Ident> parts;
  parts.reserve(2);
  parts.push_back(std::move(first));
  while (at(TokenKind::Period) && at(TokenKind::Word, 1)) {
    advance();
    VV_TRY(part, parse_identifier());
    parts.push_back(std::move(part));
  }
  if (at(TokenKind::LParen)) return parse_function(ObjectName{std::move(parts)});
  return Expr(CompoundIdentifier{std::move(parts)});
}

Result<Expr> Parser::parse_exists(bool negated) {
  // The caller has consumed EXISTS; this consumes the '('.
  advance();  // (
  VV_TRY(query, parse_query());
  VV_CHECK(expect(TokenKind::RParen, ")"));
  return Expr(Exists{Box<Query>(std::move(query)), negated});
}

Result<Expr> Parser::parse_case() {
  advance();  // CASE
  Case result;
  // An operand is read unless WHEN follows CASE, which separates CASE x WHEN 1 THEN ... from CASE
  // WHEN x = 1 THEN ....
  if (!at(Keyword::When)) {
    VV_TRY(operand, parse_expr());
    result.operand = Box<Expr>(std::move(operand));
  }
  // At least one WHEN branch is required.
  VV_CHECK(expect(Keyword::When));
  do {
    VV_TRY(condition, parse_expr());
    VV_CHECK(expect(Keyword::Then));
    VV_TRY(value, parse_expr());
    result.whens.push_back(CaseWhen{Box<Expr>(std::move(condition)), Box<Expr>(std::move(value))});
  } while (eat(Keyword::When));
  if (eat(Keyword::Else)) {
    VV_TRY(else_result, parse_expr());
    result.else_result = Box<Expr>(std::move(else_result));
  }
  VV_CHECK(expect(Keyword::End));
  return Expr(std::move(result));
}

Result<Expr> Parser::parse_cast() {
  advance();  // CAST
  // parse_word_prefix has already seen '(' after CAST, so both tokens are skipped unchecked.
  advance();  // (
  VV_TRY(expr, parse_expr());
  VV_CHECK(expect(Keyword::As));
  VV_TRY(type, parse_data_type());
  VV_CHECK(expect(TokenKind::RParen, ")"));
  return Expr(Cast{Box<Expr>(std::move(expr)), Box<DataType>(std::move(type))});
}

// After the name: ( [DISTINCT | ALL] args ) [FILTER (WHERE expr)] [OVER ...].
Result<Expr> Parser::parse_function(ObjectName name) {
  advance();  // (
  Function function;
  function.name = std::move(name);
  // DISTINCT sets the flag, while ALL is read and dropped, so f(ALL x) and f(x) give the same
  // tree.
  if (eat(Keyword::Distinct)) {
    function.distinct = true;
  } else {
    eat(Keyword::All);
  }
  VV_TRY(args, parse_function_args());
  function.args = std::move(args);
  // FILTER is taken only when '(' follows; otherwise it is left unread.
  if (at(Keyword::Filter) && at(TokenKind::LParen, 1)) {
    advance();
    advance();
    VV_CHECK(expect(Keyword::Where));
    VV_TRY(filter, parse_expr());
    VV_CHECK(expect(TokenKind::RParen, ")"));
    function.filter = Box<Expr>(std::move(filter));
  }
  if (eat(Keyword::Over)) {
    if (at(TokenKind::LParen)) {
      VV_TRY(spec, parse_window_spec());
      function.over = Box<WindowSpec>(std::move(spec));
    } else {
      VV_TRY(window_name, parse_identifier());
      WindowSpec spec;
      spec.window_name = std::move(window_name);
      function.over = Box<WindowSpec>(std::move(spec));
    }
  }
  return Expr(std::move(function));
}

// The arguments after '(' up to and including ')'.
Result<std::vector<FunctionArg>> Parser::parse_function_args() {
  std::vector<FunctionArg> args;
  // An empty argument list such as f() is allowed.
  if (eat(TokenKind::RParen)) return args;
  args.reserve(2);
  do {
    VV_TRY(arg, parse_function_arg());
    args.push_back(std::move(arg));
  } while (eat(TokenKind::Comma));
  VV_CHECK(expect(TokenKind::RParen, ", or )"));
  return args;
}

Result<FunctionArg> Parser::parse_function_arg() {
  // A lone '*', as in count(*), is a Wildcard argument.
  if (eat(TokenKind::Mul)) return FunctionArg{{}, Wildcard{}};
  if (const size_t words = qualified_wildcard_words(); words > 0) {
    VV_TRY(wildcard, parse_qualified_wildcard(words));
    return FunctionArg{{}, std::move(wildcard)};
  }
  std::optional<Ident> name;
  // A word directly followed by => makes a named argument, as in f(x => 1).
  if (at(TokenKind::Word) && at(TokenKind::Arrow, 1)) {
    VV_TRY(ident, parse_identifier());
    name = std::move(ident);
    advance();  // =>
  }
  VV_TRY(value, parse_expr());
  return FunctionArg{std::move(name), Box<Expr>(std::move(value))};
}

Result<WindowSpec> Parser::parse_window_spec() {
  VV_CHECK(expect(TokenKind::LParen, "("));
  WindowSpec spec;
  if (eat(Keyword::Partition, Keyword::By)) {
    VV_TRY(partition_by, parse_expr_list());
    spec.partition_by = std::move(partition_by);
  }
  if (eat(Keyword::Order, Keyword::By)) {
    VV_TRY(order_by, parse_order_by_list());
    spec.order_by = std::move(order_by);
  }
  if (at(Keyword::Rows) || at(Keyword::Range) || at(Keyword::Groups)) {
    const Keyword units = advance().keyword;
    WindowFrame frame;
    frame.units = units == Keyword::Rows    ? WindowFrameUnits::Rows
                  : units == Keyword::Range ? WindowFrameUnits::Range
                                            : WindowFrameUnits::Groups;
    // With BETWEEN both bounds are read; otherwise only start is set and end stays empty.
    if (eat(Keyword::Between)) {
      VV_TRY(start, parse_frame_bound());
      VV_CHECK(expect(Keyword::And));
      VV_TRY(end, parse_frame_bound());
      frame.start = std::move(start);
      frame.end = std::move(end);
    } else {
      VV_TRY(start, parse_frame_bound());
      frame.start = std::move(start);
    }
    spec.frame = std::move(frame);
  }
  VV_CHECK(expect(TokenKind::RParen, ")"));
  return spec;
}

Result<WindowFrameBound> Parser::parse_frame_bound() {
  WindowFrameBound bound;
  // CURRENT ROW returns the bound with its default kind and no offset.
  if (eat(Keyword::Current)) {
    VV_CHECK(expect(Keyword::Row));
    return bound;
  }
  // UNBOUNDED leaves the offset empty; otherwise the expression becomes the offset, as with 3
  // PRECEDING.
  if (!eat(Keyword::Unbounded)) {
    VV_TRY(offset, parse_expr());
    bound.offset = std::move(offset);
  }
  if (eat(Keyword::Preceding)) {
    bound.kind = WindowFrameBound::Kind::Preceding;
  } else if (eat(Keyword::Following)) {
    bound.kind = WindowFrameBound::Kind::Following;
  } else {
    // Any bound other than CURRENT ROW must end with PRECEDING or FOLLOWING.
    return fail("PRECEDING or FOLLOWING");
  }
  return bound;
}

}  // namespace vv::sql::parsing
