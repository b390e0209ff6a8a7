/*
 * Reads whole texts of statements and holds the shared helpers of the recursive-descent parser.
 * parse_all loops over statements separated by semicolons and rejects any statement whose tree
 * exceeds the depth limit. The helpers read identifiers, dotted names, aliases and qualified
 * wildcards; the two reserved-word tables decide where an unquoted word stops being a name.
 * parse_statements tokenizes, parses and turns a failure into a SyntaxError, adding a position
 * suffix unless the failure is fatal. SqlParser::parse_sql wraps it to demand exactly one
 * statement.
 */
#include "sql/parser/parser.h"

#include <utility>

#include "sql/parser/parser_internal.h"
#include "sql/parser/tokenizer.h"

namespace vv::sql {
namespace parsing {

// Unquoted keywords that cannot begin a name or an expression operand, so that reading stops at
// them. at_name_start and parse_word_prefix rely on this set.
bool reserved_in_expression(Keyword k) {
  switch (k) {
    case Keyword::All:
    case Keyword::And:
    case Keyword::As:
    case Keyword::Between:
    case Keyword::By:
    case Keyword::Case:
    case Keyword::Cast:
    case Keyword::Cross:
    case Keyword::Distinct:
    case Keyword::Else:
    case Keyword::End:
    case Keyword::Except:
    case Keyword::Exists:
    case Keyword::False:
    case Keyword::Fetch:
    case Keyword::For:
    case Keyword::From:
    case Keyword::Full:
    case Keyword::Group:
    case Keyword::Having:
    case Keyword::Ilike:
    case Keyword::In:
    case Keyword::Inner:
    case Keyword::Intersect:
    case Keyword::Into:
    case Keyword::Is:
    case Keyword::Join:
    case Keyword::Lateral:
    case Keyword::Left:
    case Keyword::Like:
    case Keyword::Limit:
    case Keyword::Natural:
    case Keyword::Not:
    case Keyword::Null:
    case Keyword::Offset:
    case Keyword::On:
    case Keyword::Or:
    case Keyword::Order:
    case Keyword::Outer:
    case Keyword::Qualify:
    case Keyword::Right:
    case Keyword::Select:
    case Keyword::Then:
    case Keyword::True:
    case Keyword::Union:
    case Keyword::Using:
    case Keyword::When:
    case Keyword::Where:
    case Keyword::Window:
    case Keyword::With: return true;
    default: return false;
  }
}

// A superset of the expression set. For example, after an expression a bare VALUES is not read as
// its alias.
bool reserved_for_alias(Keyword k) {
  if (reserved_in_expression(k)) return true;
  switch (k) {
    case Keyword::Anti:
    case Keyword::Apply:
    case Keyword::Cluster:
    case Keyword::Distribute:
    case Keyword::Semi:
    case Keyword::Set:
    case Keyword::Sort:
    case Keyword::Top:
    case Keyword::Values: return true;
    default: return false;
  }
}

// Only `text` is upper-cased, so `upper` must already be upper case: ("select", "SELECT") matches,
// but ("SELECT", "select") does not.
bool equals_upper(std::string_view text, std::string_view upper) {
  if (text.size() != upper.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

Result<std::vector<Statement>> Parser::parse_all() {
  std::vector<Statement> statements;
  statements.reserve(1);
  while (true) {
    // Skips any run of semicolons, so ";;SELECT 1;;" yields one statement and an empty text yields
    // none.
    while (eat(TokenKind::Semicolon)) {
    }
    if (at(TokenKind::Eof)) break;
    VV_TRY(statement, parse_statement());
    // Only the end or a semicolon may follow a statement; "SELECT 1 SELECT 2" fails here.
    if (!at(TokenKind::Eof) && !at(TokenKind::Semicolon)) return fail("end of statement");
    // Going down a chain of boxes, each box holds fewer tokens than the one
    // above it, except a query's body, which may hold all of the query's:
    // a tree is at most twice as deep as it has tokens.
    if (tokens_.size() * 2 > kDepthLimit && tree_depth(statement) > kDepthLimit) {
      return std::unexpected(limit_failure());
    }
    statements.push_back(std::move(statement));
  }
  return statements;
}

// Any word, keywords included: after AS, after a '.', in column lists.
Result<Ident> Parser::parse_identifier() {
  const Token& token = peek();
  if (token.kind != TokenKind::Word) return fail("identifier");
  advance();
  // The quote is kept, so later code can treat a delimited word as a name even when it spells a
  // keyword.
  return Ident{std::string(token.value), token.quote};
}

// A word that may start a name where a reserved keyword would mean a clause.
bool Parser::at_name_start() const {
  const Token& token = peek();
  // A quoted word is always a name start; an unquoted one is a name start only if it is not
  // reserved in expressions.
  return token.kind == TokenKind::Word && (token.quote != 0 || !reserved_in_expression(token.keyword));
}

Result<ObjectName> Parser::parse_object_name() {
  // Only the first part is checked against the reserved set. Parts after a '.' go through
  // parse_identifier and may be any word, as in s.select.
  if (!at_name_start()) return fail("identifier");
  ObjectName name;
  VV_TRY(first, parse_identifier());
  name.parts.reserve(2);
  name.parts.push_back(std::move(first));
  // A period not followed by a word is left unread, so in t.* the name stops at t.
  while (at(TokenKind::Period) && at(TokenKind::Word, 1)) {
    advance();
    VV_TRY(part, parse_identifier());
    name.parts.push_back(std::move(part));
  }
  return name;
}

// ( a, b, ... ); `allow_empty` admits ().
Result<std::vector<Ident>> Parser::parse_parenthesized_idents(bool allow_empty) {
  VV_CHECK(expect(TokenKind::LParen, "("));
  std::vector<Ident> idents;
  // With allow_empty false, "()" fails inside parse_identifier with "identifier".
  if (allow_empty && eat(TokenKind::RParen)) return idents;
  idents.reserve(4);
  do {
    VV_TRY(ident, parse_identifier());
    idents.push_back(std::move(ident));
  } while (eat(TokenKind::Comma));
  VV_CHECK(expect(TokenKind::RParen, ")"));
  return idents;
}

// An alias after an expression or a FROM item: AS name, or a name that is
// not a reserved keyword.
Result<std::optional<Ident>> Parser::parse_optional_alias() {
  if (eat(Keyword::As)) {
    VV_TRY(alias, parse_identifier());
    return std::optional<Ident>(std::move(alias));
  }
  const Token& token = peek();
  // This is the same quote rule as at_name_start, but checked against the larger alias set.
  if (token.kind == TokenKind::Word && (token.quote != 0 || !reserved_for_alias(token.keyword))) {
    VV_TRY(alias, parse_identifier());
    return std::optional<Ident>(std::move(alias));
  }
  return std::optional<Ident>();
}

Result<std::optional<TableAlias>> Parser::parse_optional_table_alias() {
  VV_TRY(name, parse_optional_alias());
  if (!name) return std::optional<TableAlias>();
  TableAlias alias{std::move(*name), {}};
  // A column list is read only after a name, as in t AS x (a, b).
  if (at(TokenKind::LParen)) {
    VV_TRY(columns, parse_parenthesized_idents(false));
    alias.columns = std::move(columns);
  }
  return std::optional<TableAlias>(std::move(alias));
}

// word(.word)*.* starting at the current token: the number of words, or 0.
size_t Parser::qualified_wildcard_words() const {
  // Scans ahead without consuming, stepping i over word-period pairs. For a.b.*: at i=0 the word
  // a, a '.' and then b, not '*', so i becomes 2; the word b, a '.' and then '*' at 4 return 2.
  // For a.b followed by anything else it returns 0.
  size_t i = 0;
  size_t words = 0;
  while (at(TokenKind::Word, i)) {
    ++words;
    if (!at(TokenKind::Period, i + 1)) return 0;
    if (at(TokenKind::Mul, i + 2)) return words;
    i += 2;
  }
  return 0;
}

Result<QualifiedWildcard> Parser::parse_qualified_wildcard(size_t words) {
  QualifiedWildcard wildcard;
  // Relies on the scan just made: every identifier here is followed by a '.', so advance skips it
  // unchecked.
  for (size_t i = 0; i < words; ++i) {
    VV_TRY(part, parse_identifier());
    wildcard.name.parts.push_back(std::move(part));
    advance();  // the '.'
  }
  advance();  // the '*'
  return wildcard;
}

}  // namespace parsing

std::expected<std::vector<Statement>, SyntaxError> parse_statements(std::string_view sql) {
  auto tokens = tokenize(sql);
  // A tokenizer message already ends with its own position.
  if (!tokens) return std::unexpected(SyntaxError{tokens.error().text()});
  const std::vector<Token>& list = tokens->tokens;
  auto statements = parsing::Parser(list).parse_all();
  if (!statements) {
    parsing::Failure& failure = statements.error();
    // A fatal failure is reported as is, without a position suffix.
    if (failure.fatal) return std::unexpected(SyntaxError{std::move(failure.message)});
    // failure.at indexes the token list, and each token's raw view points into `sql`, so the
    // pointer difference is the byte offset of the failing token.
    const size_t offset = static_cast<size_t>(list[failure.at].raw.data() - sql.data());
    return std::unexpected(SyntaxError{std::move(failure.message) + position_suffix(position_at(sql, offset))});
  }
  return std::move(*statements);
}

}  // namespace vv::sql

namespace vv {

std::expected<sql::Statement, SqlError> SqlParser::parse_sql(std::string_view sql) const {
  auto statements = sql::parse_statements(sql);
  if (!statements) return std::unexpected(SqlError::parse_error("sql parser error: " + statements.error().message));
  // The empty case is checked before the count, so a text of only semicolons gives EmptyQuery.
  if (statements->empty()) return std::unexpected(SqlError::empty_query());
  if (statements->size() > 1) return std::unexpected(SqlError::multiple_statements());
  return std::move(statements->front());
}

std::pair<std::optional<std::string>, std::string> SqlParser::parse_table_reference(std::string_view name) {
  // Splits at the first '.': "a.b.c" gives schema "a" and table "b.c", while ".t" gives an empty
  // schema string, not std::nullopt.
  const size_t dot = name.find('.');
  if (dot == std::string_view::npos) return {std::nullopt, std::string(name)};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

}  // namespace vv
