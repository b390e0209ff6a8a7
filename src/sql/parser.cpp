/*
 * Turns SQL text into statement trees. parse_statements tokenizes the text, hands the tokens to a
 * recursive-descent Parser, and turns any Failure into a SyntaxError. Parser walks the token list
 * with one cursor, pos_. Expressions and set operations are parsed by precedence climbing, and
 * every step returns a std::expected that VV_TRY and VV_CHECK pass upward unchanged. depth_,
 * NestingScope and kNestingLimit bound recursion, and kChainLimit bounds operator chains.
 * failed_derived_ remembers where a parenthesised FROM item could not be read as a sub-query.
 * SqlParser::parse_sql accepts exactly one statement.
 */
#include "sql/parser.h"

#include <charconv>
#include <unordered_set>

#include "sql/tokenizer.h"

namespace vv::sql {
namespace {

// A parse failure at the token with index `at`. `fatal` marks the limits: a
// failure that no other reading of the text could avoid, so no alternative
// is tried; their message carries no position. The position of the others
// is added once, when the failure leaves the parser.
struct Failure {
  // The text handed to the caller. For non-fatal failures it has the form "Expected: X, found: Y";
  // for limits it is a fixed text.
  std::string message;
  bool fatal = false;
  // A token index, not a byte offset. parse_statements turns it into a text position through that
  // token's raw view.
  size_t at = 0;
};

// Result carries a parsed value and Status carries only success; a Failure is their error side.
template <class T>
using Result = std::expected<T, Failure>;
using Status = std::expected<void, Failure>;

// Binds `name` to the value inside the result (a reference: pass it on with
// std::move, and return it with std::move, or it is copied).
#define VV_TRY(name, expression)                                                    \
  auto name##_result = (expression);                                               \
  if (!name##_result) return std::unexpected(std::move(name##_result.error()));   \
  auto& name = *name##_result

// For expressions whose value is not needed, such as Status results or expect calls. The
// do/while(0) makes it one statement, so it is safe after an unbraced if. VV_TRY, by contrast,
// declares name##_result in the enclosing scope, so two VV_TRY calls in one scope need distinct
// names.
#define VV_CHECK(expression)                                                         \
  do {                                                                               \
    auto vv_check_result = (expression);                                             \
    if (!vv_check_result) return std::unexpected(std::move(vv_check_result.error())); \
  } while (0)

// One level of nesting, released when the parsing function returns.
class NestingScope {
 public:
  // Takes the parser's depth_ by reference and raises it. The destructor lowers it again on every
  // way out, including the early returns hidden in VV_TRY and VV_CHECK, so depth_ always matches
  // the live nesting.
  explicit NestingScope(int& depth) : depth_(depth) { ++depth_; }
  ~NestingScope() { --depth_; }
  // Copying is deleted: a copy would lower depth_ a second time when destroyed.
  NestingScope(const NestingScope&) = delete;
  NestingScope& operator=(const NestingScope&) = delete;

 private:
  // Refers to Parser::depth_, so a scope must not outlive the parser that made it.
  int& depth_;
};

// Tests the limit before raising the depth, so depth_ never goes past kNestingLimit. The failure
// is fatal, so parse_table_factor does not retry another reading. The macro declares
// nesting_scope, which allows only one use per block.
#define VV_NEST()                                                              \
  if (depth_ >= kNestingLimit) return std::unexpected(limit_failure());        \
  NestingScope nesting_scope(depth_)

// Keywords that cannot stand as a name where an expression or a table name
// starts.
bool reserved_in_expression(Keyword k) {
  // Only the enum value is tested. Callers first let quoted words through (quote != 0), so a
  // quoted "select" can still be a name. Every keyword not listed here returns false.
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

// Keywords that cannot be an alias written without AS, since a clause or a
// join may start with them.
bool reserved_for_alias(Keyword k) {
  // A superset of reserved_in_expression. For example, in "UPDATE t SET a = 1" the table factor t
  // would otherwise take SET as its alias. Once SET is rejected here, the alias stays empty and
  // parse_update finds SET where it expects it.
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

// Leading keywords of the statements that are recognised and not parsed.
bool starts_other_statement(Keyword k) {
  // Consulted only after parse_statement's own switch has found no statement it fully parses. SET
  // also appears in reserved_for_alias; the two lists serve different places.
  switch (k) {
    case Keyword::Alter:
    case Keyword::Analyze:
    case Keyword::Begin:
    case Keyword::Call:
    case Keyword::Comment:
    case Keyword::Commit:
    case Keyword::Copy:
    case Keyword::Deallocate:
    case Keyword::Declare:
    case Keyword::Desc:
    case Keyword::Describe:
    case Keyword::Execute:
    case Keyword::Explain:
    case Keyword::Grant:
    case Keyword::Kill:
    case Keyword::Merge:
    case Keyword::Prepare:
    case Keyword::Release:
    case Keyword::Revoke:
    case Keyword::Rollback:
    case Keyword::Savepoint:
    case Keyword::Set:
    case Keyword::Show:
    case Keyword::Start:
    case Keyword::Truncate:
    case Keyword::Use: return true;
    default: return false;
  }
}

// Folds only ASCII a-z in `text` and compares byte by byte with `upper`. `upper` must already be
// upper case, or it never matches. The size check comes first, so "INT" never matches "INTEGER".
bool equals_upper(std::string_view text, std::string_view upper) {
  if (text.size() != upper.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

// ASCII-only upper casing; every other byte, including the bytes of multi-byte UTF-8 characters,
// is copied unchanged.
std::string to_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Object kinds named after CREATE (other than TABLE) and DROP.
constexpr std::string_view kObjectTypes[] = {"DATABASE", "DOMAIN",    "EXTENSION", "FUNCTION", "INDEX",
                                             "PROCEDURE", "ROLE",     "SCHEMA",    "SEQUENCE", "TABLE",
                                             "TRIGGER",  "TYPE",      "USER",      "VIEW"};

// Maps one single-word type name, compared against the token's raw text without regard to case, to
// the kinds parse_base_data_type assigns.
struct TypeName {
  std::string_view text;
  DataTypeKind kind;
  DataTypeKind unsigned_kind;  // the kind with UNSIGNED after it; the same kind when UNSIGNED does not apply
};

// Scanned in order by parse_base_data_type. Matching is on the whole word, so order does not
// change the result: "INT8" matches only its own entry. Names that take extra words or brackets
// (CHARACTER, CHAR, DOUBLE, ARRAY, ENUM, SET, STRUCT) are handled before this table is reached.
// Entries whose two kinds are equal, such as INT64, never consume a following UNSIGNED.
constexpr TypeName kTypeNames[] = {
    {"VARCHAR", DataTypeKind::Varchar, DataTypeKind::Varchar},
    {"NVARCHAR", DataTypeKind::Nvarchar, DataTypeKind::Nvarchar},
    {"TEXT", DataTypeKind::Text, DataTypeKind::Text},
    {"STRING", DataTypeKind::String, DataTypeKind::String},
    {"UUID", DataTypeKind::Uuid, DataTypeKind::Uuid},
    {"CLOB", DataTypeKind::Clob, DataTypeKind::Clob},
    {"BINARY", DataTypeKind::Binary, DataTypeKind::Binary},
    {"VARBINARY", DataTypeKind::Varbinary, DataTypeKind::Varbinary},
    {"BLOB", DataTypeKind::Blob, DataTypeKind::Blob},
    {"BYTES", DataTypeKind::Bytes, DataTypeKind::Bytes},
    {"BYTEA", DataTypeKind::Bytea, DataTypeKind::Bytea},
    {"NUMERIC", DataTypeKind::Numeric, DataTypeKind::Numeric},
    {"DECIMAL", DataTypeKind::Decimal, DataTypeKind::Decimal},
    {"BIGNUMERIC", DataTypeKind::BigNumeric, DataTypeKind::BigNumeric},
    {"BIGDECIMAL", DataTypeKind::BigDecimal, DataTypeKind::BigDecimal},
    {"DEC", DataTypeKind::Dec, DataTypeKind::Dec},
    {"FLOAT", DataTypeKind::Float, DataTypeKind::Float},
    {"REAL", DataTypeKind::Real, DataTypeKind::Real},
    {"FLOAT4", DataTypeKind::Float4, DataTypeKind::Float4},
    {"FLOAT8", DataTypeKind::Float8, DataTypeKind::Float8},
    {"FLOAT64", DataTypeKind::Float64, DataTypeKind::Float64},
    {"TINYINT", DataTypeKind::TinyInt, DataTypeKind::UnsignedTinyInt},
    {"SMALLINT", DataTypeKind::SmallInt, DataTypeKind::UnsignedSmallInt},
    {"MEDIUMINT", DataTypeKind::MediumInt, DataTypeKind::UnsignedMediumInt},
    {"INT", DataTypeKind::Int, DataTypeKind::UnsignedInt},
    {"INTEGER", DataTypeKind::Integer, DataTypeKind::UnsignedInteger},
    {"BIGINT", DataTypeKind::BigInt, DataTypeKind::UnsignedBigInt},
    {"INT2", DataTypeKind::Int2, DataTypeKind::UnsignedInt2},
    {"INT4", DataTypeKind::Int4, DataTypeKind::UnsignedInt4},
    {"INT8", DataTypeKind::Int8, DataTypeKind::UnsignedInt8},
    {"INT64", DataTypeKind::Int64, DataTypeKind::Int64},
    {"BOOL", DataTypeKind::Bool, DataTypeKind::Bool},
    {"BOOLEAN", DataTypeKind::Boolean, DataTypeKind::Boolean},
    {"DATE", DataTypeKind::Date, DataTypeKind::Date},
    {"TIME", DataTypeKind::Time, DataTypeKind::Time},
    {"DATETIME", DataTypeKind::Datetime, DataTypeKind::Datetime},
    {"TIMESTAMP", DataTypeKind::Timestamp, DataTypeKind::Timestamp},
    {"INTERVAL", DataTypeKind::Interval, DataTypeKind::Interval},
    {"JSON", DataTypeKind::Json, DataTypeKind::Json},
    {"JSONB", DataTypeKind::Jsonb, DataTypeKind::Jsonb},
    {"REGCLASS", DataTypeKind::Regclass, DataTypeKind::Regclass},
};

// Holds a reference to the token vector, which must outlive the parser and must not be empty. peek
// past the end and advance at the last token both stay on the last token, which parse_all treats
// as the Eof mark. Token references returned by peek and advance stay valid after the cursor
// moves, because the vector is never changed.
class Parser {
 public:
  explicit Parser(const std::vector<Token>& tokens) : tokens_(tokens) {}

  // Reads statements until Eof. Runs of ';' between them are skipped, so ";;SELECT 1;" gives one
  // statement and ";" alone gives an empty vector. reserve(1) fits the usual single statement.
  Result<std::vector<Statement>> parse_all() {
    std::vector<Statement> statements;
    statements.reserve(1);
    while (true) {
      while (eat(TokenKind::Semicolon)) {
      }
      if (at(TokenKind::Eof)) break;
      VV_TRY(statement, parse_statement());
      // Each statement must stop exactly at ';' or Eof. For example, "SELECT 1 2" leaves 2 unread
      // and fails with "Expected: end of statement, found: 2".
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

 private:
  // ------------------------------------------------------------ tokens

  const Token& peek(size_t ahead = 0) const {
    // Out-of-range lookahead returns the last token, so lookahead several tokens ahead near the
    // end never reads past the vector.
    const size_t i = pos_ + ahead;
    return i < tokens_.size() ? tokens_[i] : tokens_.back();
  }
  // Returns the current token and then moves on, except at the last token, where the cursor stays
  // put. Blind advance calls elsewhere rely on a lookahead that has already confirmed what they
  // skip.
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
    // quote == 0 keeps a quoted 'TIES' or "ZONE" from being read as the word.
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
  // Consumes both keywords or neither. For example, ORDER not followed by BY is left in place, and
  // "SET NULL" can be tried and then "SET DEFAULT" at the same spot.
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

  // The reported position is pos_, the token that did not match. At Eof the found part reads
  // "EOF", because the Eof token's raw text would say nothing useful.
  Failure failure(std::string_view expected) const {
    const Token& token = peek();
    const std::string_view found = token.kind == TokenKind::Eof ? std::string_view("EOF") : token.raw;
    return Failure{"Expected: " + std::string(expected) + ", found: " + std::string(found), false, pos_};
  }
  std::unexpected<Failure> fail(std::string_view expected) const { return std::unexpected(failure(expected)); }
  // Fatal, with no position. Besides the message, the fatal flag stops parse_table_factor from
  // falling back to a nested join, and parse_statements from adding a position.
  Failure limit_failure() const { return Failure{"recursion limit exceeded", true, pos_}; }

  // `what` is the text put after "Expected:". For example, ", or )" is used where either a comma
  // or a closing parenthesis may follow.
  Status expect(TokenKind kind, std::string_view what) {
    if (eat(kind)) return {};
    return fail(what);
  }
  Status expect(Keyword keyword) {
    if (eat(keyword)) return {};
    // keyword_text supplies the expected text, so a missing AS reports the keyword itself.
    return fail(keyword_text(keyword));
  }

  // ------------------------------------------------------------ names

  // Any word, keywords included: after AS, after a '.', in column lists.
  Result<Ident> parse_identifier() {
    // Stores the token's value, not its raw text, together with its quote. Any word is accepted,
    // reserved keywords included, so callers that must refuse clause words check at_name_start or
    // reserved_for_alias first.
    const Token& token = peek();
    if (token.kind != TokenKind::Word) return fail("identifier");
    advance();
    return Ident{std::string(token.value), token.quote};
  }

  // A word that may start a name where a reserved keyword would mean a clause.
  bool at_name_start() const {
    // A quoted word may always start a name, so "from" written in quotes can name a table; an
    // unquoted FROM cannot.
    const Token& token = peek();
    return token.kind == TokenKind::Word && (token.quote != 0 || !reserved_in_expression(token.keyword));
  }

  // Only the first part has to pass at_name_start; later parts may be any word. For example,
  // "db.schema.t" gives three parts. A '.' not followed by a word is left unread, as in "t.*".
  Result<ObjectName> parse_object_name() {
    if (!at_name_start()) return fail("identifier");
    ObjectName name;
    VV_TRY(first, parse_identifier());
    name.parts.reserve(2);
    name.parts.push_back(std::move(first));
    while (at(TokenKind::Period) && at(TokenKind::Word, 1)) {
      advance();
      VV_TRY(part, parse_identifier());
      name.parts.push_back(std::move(part));
    }
    return name;
  }

  // ( a, b, ... ); `allow_empty` admits ().
  Result<std::vector<Ident>> parse_parenthesized_idents(bool allow_empty) {
    // At least one name is required unless `allow_empty`. A trailing comma fails, because
    // parse_identifier then meets ')'.
    VV_CHECK(expect(TokenKind::LParen, "("));
    std::vector<Ident> idents;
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
  Result<std::optional<Ident>> parse_optional_alias() {
    // After AS any word serves, even "AS select". Without AS, "SELECT a b" makes b the alias,
    // while in "SELECT a FROM t" FROM is reserved and the result is empty. An empty result
    // consumes nothing.
    if (eat(Keyword::As)) {
      VV_TRY(alias, parse_identifier());
      return std::optional<Ident>(std::move(alias));
    }
    const Token& token = peek();
    if (token.kind == TokenKind::Word && (token.quote != 0 || !reserved_for_alias(token.keyword))) {
      VV_TRY(alias, parse_identifier());
      return std::optional<Ident>(std::move(alias));
    }
    return std::optional<Ident>();
  }

  // Adds an optional column list to the alias, as in "t AS x(a, b)". The list is read only when an
  // alias was found.
  Result<std::optional<TableAlias>> parse_optional_table_alias() {
    VV_TRY(name, parse_optional_alias());
    if (!name) return std::optional<TableAlias>();
    TableAlias alias{std::move(*name), {}};
    if (at(TokenKind::LParen)) {
      VV_TRY(columns, parse_parenthesized_idents(false));
      alias.columns = std::move(columns);
    }
    return std::optional<TableAlias>(std::move(alias));
  }

  // word(.word)*.* starting at the current token: the number of words, or 0.
  size_t qualified_wildcard_words() const {
    // Pure lookahead; nothing is consumed. Trace of "a.b.*": i=0 is a word, words=1, '.' at 1, 'b'
    // at 2 is not '*', i=2; 'b' is a word, words=2, '.' at 3, '*' at 4, so it returns 2. "a.b"
    // returns 0, because no '.' follows b.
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

  // Relies on qualified_wildcard_words having checked the exact shape, so the blind advances over
  // each '.' and the final '*' skip only those tokens.
  Result<QualifiedWildcard> parse_qualified_wildcard(size_t words) {
    QualifiedWildcard wildcard;
    for (size_t i = 0; i < words; ++i) {
      VV_TRY(part, parse_identifier());
      wildcard.name.parts.push_back(std::move(part));
      advance();  // the '.'
    }
    advance();  // the '*'
    return wildcard;
  }

  // ------------------------------------------------------------ statements

  Result<Statement> parse_statement() {
    // Nesting is counted here because statements reach parse_query, which can hold further
    // statements and queries. A quoted word cannot start a statement, even if it spells SELECT.
    VV_NEST();
    const Token& token = peek();
    if (token.kind == TokenKind::LParen) return query_statement();
    if (token.kind != TokenKind::Word || token.quote != 0) return fail("an SQL statement");
    switch (token.keyword) {
      case Keyword::Select:
      case Keyword::With:
      case Keyword::Values:
      case Keyword::Table: return query_statement();
      case Keyword::Insert: return parse_insert();
      case Keyword::Create: return parse_create();
      case Keyword::Update: return parse_update();
      case Keyword::Delete: return parse_delete();
      case Keyword::Drop: return parse_drop();
      default: break;
    }
    if (starts_other_statement(token.keyword)) {
      // `token` still refers to the leading keyword after advance(), because the vector does not
      // move. The ALTER test on the next step reads the keyword, not the word after it.
      std::string kind(keyword_text(token.keyword));
      advance();
      // Only ALTER gets a second word in its kind. For example, "alter table t add c int" yields
      // "ALTER TABLE".
      if (token.keyword == Keyword::Alter && at(TokenKind::Word)) kind += " " + to_upper(advance().raw);
      return other_statement(std::move(kind));
    }
    return fail("an SQL statement");
  }

  // Wraps a parsed query as a statement; used for SELECT, WITH, VALUES, TABLE and a leading '('.
  Result<Statement> query_statement() {
    VV_TRY(query, parse_query());
    return Statement{std::move(query)};
  }

  // Reads the rest of a statement that is only recognised: up to a ';'
  // outside parentheses, or the end of the text.
  Result<Statement> other_statement(std::string kind) {
    // `open` counts unclosed '(' so that a ';' inside parentheses does not end the statement. A
    // ')' with none open fails at once. For example, "CALL p(1; 2)" runs to Eof as one statement,
    // while "CALL p(1" fails expecting ")".
    size_t open = 0;
    while (!at(TokenKind::Eof)) {
      if (at(TokenKind::Semicolon) && open == 0) break;
      if (at(TokenKind::LParen)) ++open;
      if (at(TokenKind::RParen)) {
        if (open == 0) return fail("end of statement");
        --open;
      }
      advance();
    }
    if (open > 0) return fail(")");
    return Statement{OtherStatement{std::move(kind)}};
  }

  Result<Statement> parse_insert() {
    // INTO is optional, so "INSERT t VALUES (1)" is accepted as well.
    advance();  // INSERT
    eat(Keyword::Into);
    Insert insert;
    VV_TRY(name, parse_object_name());
    insert.table_name = std::move(name);
    // A '(' that opens the source query, as in "INSERT INTO t (SELECT 1)", must not be read as a
    // column list. One token of lookahead after '(' tells them apart.
    if (at(TokenKind::LParen) && !at(Keyword::Select, 1) && !at(Keyword::With, 1) && !at(Keyword::Values, 1)) {
      VV_TRY(columns, parse_parenthesized_idents(false));
      insert.columns = std::move(columns);
    }
    // DEFAULT VALUES leaves source empty; every other form needs a query, VALUES rows included.
    if (eat(Keyword::Default, Keyword::Values)) return Statement{std::move(insert)};
    VV_TRY(source, parse_query());
    insert.source = std::move(source);
    return Statement{std::move(insert)};
  }

  Result<Statement> parse_create() {
    advance();  // CREATE
    // OR REPLACE, GLOBAL or LOCAL, and TEMPORARY or TEMP are read for every object kind, but only
    // CREATE TABLE keeps OR REPLACE and TEMPORARY; GLOBAL and LOCAL are consumed and not kept.
    const bool or_replace = eat(Keyword::Or, Keyword::Replace);
    if (!eat_word("GLOBAL")) eat_word("LOCAL");
    const bool temporary = eat(Keyword::Temporary) || eat(Keyword::Temp);
    if (eat(Keyword::Table)) return parse_create_table(or_replace, temporary);
    std::string kind = "CREATE";
    // Modifiers of the object kinds that are only recognised.
    while (at(Keyword::Unique) || at(Keyword::Recursive) || at_word("MATERIALIZED") || at_word("EXTERNAL")) {
      // Each modifier is upper cased and appended. For example, "create unique index i on t (a)"
      // gets the kind "CREATE UNIQUE INDEX", and other_statement skips the rest.
      kind += " " + to_upper(advance().raw);
    }
    for (const std::string_view object : kObjectTypes) {
      // TABLE is skipped because it was already handled. A TABLE after a modifier, as in "CREATE
      // UNIQUE TABLE", therefore falls through to the failure below.
      if (object != "TABLE" && at_word(object)) {
        advance();
        return other_statement(kind + " " + std::string(object));
      }
    }
    return fail("TABLE, INDEX, VIEW or another object type after CREATE");
  }

  Result<Statement> parse_create_table(bool or_replace, bool temporary) {
    CreateTable create;
    create.or_replace = or_replace;
    create.temporary = temporary;
    // IF must be followed by NOT EXISTS; a bare IF fails at the expect.
    if (at(Keyword::If)) {
      advance();
      VV_CHECK(expect(Keyword::Not));
      VV_CHECK(expect(Keyword::Exists));
      create.if_not_exists = true;
    }
    VV_TRY(name, parse_object_name());
    create.name = std::move(name);
    // The element list is optional, so "CREATE TABLE t AS SELECT 1" works, and "()" gives a table
    // with no columns.
    if (eat(TokenKind::LParen)) {
      if (!eat(TokenKind::RParen)) {
        do {
          VV_CHECK(parse_table_element(create));
        } while (eat(TokenKind::Comma));
        // After each element only a comma or ')' may follow, hence the combined expectation text.
        VV_CHECK(expect(TokenKind::RParen, ", or )"));
      }
    }
    if (eat(Keyword::As)) {
      VV_TRY(query, parse_query());
      create.query = std::move(query);
    }
    return Statement{std::move(create)};
  }

  Status parse_table_element(CreateTable& create) {
    // A leading CONSTRAINT, PRIMARY, UNIQUE, FOREIGN or CHECK makes the element a table
    // constraint; any other word starts a column definition.
    const bool constraint = at(Keyword::Constraint) || at(Keyword::Primary) || at(Keyword::Unique) ||
                            at(Keyword::Foreign) || at(Keyword::Check);
    if (constraint) {
      VV_TRY(table_constraint, parse_table_constraint());
      create.constraints.push_back(std::move(table_constraint));
      return {};
    }
    ColumnDef column;
    VV_TRY(column_name, parse_identifier());
    column.name = std::move(column_name);
    VV_TRY(type, parse_data_type());
    column.data_type = std::move(type);
    // Collects options until parse_column_option finds none. A CONSTRAINT name must be followed by
    // an option, so "a INT CONSTRAINT c" fails instead of dropping the name.
    while (true) {
      std::optional<Ident> option_name;
      if (eat(Keyword::Constraint)) {
        VV_TRY(ident, parse_identifier());
        option_name = std::move(ident);
      }
      VV_TRY(option, parse_column_option());
      if (!option) {
        if (option_name) return fail("a column option after CONSTRAINT");
        break;
      }
      column.options.push_back(ColumnOptionDef{std::move(option_name), std::move(*option)});
    }
    create.columns.push_back(std::move(column));
    return {};
  }

  // One column option, or nothing when none starts here.
  Result<std::optional<ColumnOption>> parse_column_option() {
    using Option = std::optional<ColumnOption>;
    // Returns an empty optional without consuming anything when no option starts here. A DEFAULT
    // value is a full expression, but "DEFAULT 1 NOT NULL" still ends at 1: infix_strength gives
    // NOT a strength only before IN, LIKE, ILIKE or BETWEEN, so NOT NULL is left for the next
    // loop.
    if (eat(Keyword::Null)) return Option(NullOption{});
    if (eat(Keyword::Not)) {
      VV_CHECK(expect(Keyword::Null));
      return Option(NotNullOption{});
    }
    if (eat(Keyword::Default)) {
      VV_TRY(value, parse_expr());
      return Option(DefaultOption{std::move(value)});
    }
    if (eat(Keyword::Primary)) {
      VV_CHECK(expect(Keyword::Key));
      // PRIMARY KEY and UNIQUE share UniqueOption; the flag is true only for PRIMARY KEY. KEY is
      // required after PRIMARY and optional after UNIQUE.
      return Option(UniqueOption{true});
    }
    if (eat(Keyword::Unique)) {
      eat(Keyword::Key);
      return Option(UniqueOption{false});
    }
    if (eat(Keyword::References)) {
      VV_TRY(references, parse_references());
      return Option(std::move(references));
    }
    if (eat(Keyword::Check)) {
      VV_TRY(check, parse_parenthesized_expr());
      return Option(CheckOption{std::move(check)});
    }
    if (eat(Keyword::Comment)) {
      if (!at(TokenKind::SingleQuotedString)) return fail("a quoted comment");
      return Option(CommentOption{std::string(advance().value)});
    }
    if (eat(Keyword::AutoIncrement) || eat(Keyword::Autoincrement)) return Option(AutoIncrementOption{});
    if (eat(Keyword::Collate)) {
      VV_TRY(collation, parse_object_name());
      return Option(CollateOption{std::move(collation)});
    }
    return Option();
  }

  // After REFERENCES: table [(columns)] [ON DELETE action] [ON UPDATE action].
  Result<ReferencesOption> parse_references() {
    // ON clauses may come in any order and may repeat; a later clause of the same kind overwrites
    // the earlier one. For example, "ON DELETE CASCADE ON UPDATE SET NULL" fills both fields.
    ReferencesOption references;
    VV_TRY(table, parse_object_name());
    references.table = std::move(table);
    if (at(TokenKind::LParen)) {
      VV_TRY(columns, parse_parenthesized_idents(false));
      references.columns = std::move(columns);
    }
    while (at(Keyword::On)) {
      advance();
      const bool on_delete = eat(Keyword::Delete);
      if (!on_delete && !eat(Keyword::Update)) return fail("DELETE or UPDATE");
      VV_TRY(action, parse_referential_action());
      (on_delete ? references.on_delete : references.on_update) = action;
    }
    return references;
  }

  Result<ReferentialAction> parse_referential_action() {
    // Two-word actions use the pairwise eat, so a failed SET NULL consumes nothing before SET
    // DEFAULT is tried.
    if (eat(Keyword::Restrict)) return ReferentialAction::Restrict;
    if (eat(Keyword::Cascade)) return ReferentialAction::Cascade;
    if (eat(Keyword::Set, Keyword::Null)) return ReferentialAction::SetNull;
    if (eat(Keyword::Set, Keyword::Default)) return ReferentialAction::SetDefault;
    if (eat(Keyword::No, Keyword::Action)) return ReferentialAction::NoAction;
    return fail("RESTRICT, CASCADE, SET NULL, NO ACTION or SET DEFAULT");
  }

  Result<TableConstraint> parse_table_constraint() {
    std::optional<Ident> name;
    if (eat(Keyword::Constraint)) {
      VV_TRY(ident, parse_identifier());
      name = std::move(ident);
    }
    // PRIMARY KEY and UNIQUE need a non-empty column list here, unlike the column options of the
    // same name.
    if (eat(Keyword::Primary)) {
      VV_CHECK(expect(Keyword::Key));
      VV_TRY(columns, parse_parenthesized_idents(false));
      return TableConstraint(UniqueConstraint{std::move(name), std::move(columns), true});
    }
    if (eat(Keyword::Unique)) {
      eat(Keyword::Key);
      VV_TRY(columns, parse_parenthesized_idents(false));
      return TableConstraint(UniqueConstraint{std::move(name), std::move(columns), false});
    }
    if (eat(Keyword::Foreign)) {
      VV_CHECK(expect(Keyword::Key));
      VV_TRY(columns, parse_parenthesized_idents(false));
      VV_CHECK(expect(Keyword::References));
      VV_TRY(references, parse_references());
      // The FOREIGN KEY clause reuses parse_references and copies its fields out into the
      // constraint.
      return TableConstraint(ForeignKeyConstraint{std::move(name), std::move(columns), std::move(references.table),
                                                  std::move(references.columns), references.on_delete,
                                                  references.on_update});
    }
    if (eat(Keyword::Check)) {
      VV_TRY(check, parse_parenthesized_expr());
      return TableConstraint(CheckConstraint{std::move(name), std::move(check)});
    }
    return fail("PRIMARY KEY, UNIQUE, FOREIGN KEY or CHECK");
  }

  Result<Statement> parse_update() {
    advance();  // UPDATE
    // The target is a full table with joins, so an alias is allowed, as in "UPDATE t AS x SET
    // ...". SET is kept out of the alias by reserved_for_alias.
    VV_TRY(table, parse_table_with_joins());
    Update update{std::move(table), {}, {}, {}};
    VV_CHECK(expect(Keyword::Set));
    do {
      std::vector<Ident> target;
      // Targets may be dotted, as in "t.a = 1". Each part goes through parse_identifier, so a
      // column named by a keyword works.
      do {
        VV_TRY(part, parse_identifier());
        target.push_back(std::move(part));
      } while (eat(TokenKind::Period));
      VV_CHECK(expect(TokenKind::Eq, "="));
      VV_TRY(value, parse_expr());
      update.assignments.push_back(Assignment{std::move(target), std::move(value)});
    } while (eat(TokenKind::Comma));
    if (eat(Keyword::From)) {
      VV_TRY(from, parse_table_with_joins());
      update.from = std::move(from);
    }
    if (eat(Keyword::Where)) {
      VV_TRY(selection, parse_expr());
      update.selection = std::move(selection);
    }
    return Statement{std::move(update)};
  }

  Result<Statement> parse_delete() {
    advance();  // DELETE
    // FROM is optional, and several comma-separated tables are accepted; WHERE ends each table,
    // since it is reserved.
    eat(Keyword::From);
    Delete del;
    do {
      VV_TRY(table, parse_table_with_joins());
      del.from.push_back(std::move(table));
    } while (eat(TokenKind::Comma));
    if (eat(Keyword::Where)) {
      VV_TRY(selection, parse_expr());
      del.selection = std::move(selection);
    }
    return Statement{std::move(del)};
  }

  Result<Statement> parse_drop() {
    advance();  // DROP
    Drop drop;
    // MATERIALIZED must be followed by VIEW. Otherwise the first word in kObjectTypes that
    // matches, TABLE included, names the kind.
    if (eat_word("MATERIALIZED")) {
      if (!eat_word("VIEW")) return fail("VIEW");
      drop.object_type = "MATERIALIZED VIEW";
    } else {
      for (const std::string_view object : kObjectTypes) {
        if (at_word(object)) {
          advance();
          drop.object_type = object;
          break;
        }
      }
      // object_type stays empty only when no listed word matched, which is taken as a missing
      // object type.
      if (drop.object_type.empty()) return fail("TABLE, VIEW, INDEX or another object type after DROP");
    }
    if (at(Keyword::If)) {
      advance();
      VV_CHECK(expect(Keyword::Exists));
      drop.if_exists = true;
    }
    // At least one name is required, and several may follow separated by commas. CASCADE or
    // RESTRICT is optional; without either, behavior keeps its default.
    do {
      VV_TRY(name, parse_object_name());
      drop.names.push_back(std::move(name));
    } while (eat(TokenKind::Comma));
    if (eat(Keyword::Cascade)) {
      drop.behavior = DropBehavior::Cascade;
    } else if (eat(Keyword::Restrict)) {
      drop.behavior = DropBehavior::Restrict;
    }
    return Statement{std::move(drop)};
  }

  // ------------------------------------------------------------ queries

  // Whether a query starts here: SELECT, WITH or VALUES.
  bool at_query_start(size_t ahead = 0) const {
    // TABLE is not included; parentheses_hold_query and parse_statement test it separately.
    return at(Keyword::Select, ahead) || at(Keyword::With, ahead) || at(Keyword::Values, ahead);
  }

  Result<Query> parse_query() {
    // Nesting is counted here because queries nest through CTEs, sub-queries, IN, EXISTS and
    // derived tables.
    VV_NEST();
    Query query;
    if (eat(Keyword::With)) {
      With with;
      with.recursive = eat(Keyword::Recursive);
      // Each CTE is "name [(columns)] AS ( query )". The parentheses are required, and the inner
      // query gets its own nesting level through the recursive call.
      do {
        VV_TRY(name, parse_identifier());
        TableAlias alias{std::move(name), {}};
        if (at(TokenKind::LParen)) {
          VV_TRY(columns, parse_parenthesized_idents(false));
          alias.columns = std::move(columns);
        }
        VV_CHECK(expect(Keyword::As));
        VV_CHECK(expect(TokenKind::LParen, "("));
        VV_TRY(cte_query, parse_query());
        VV_CHECK(expect(TokenKind::RParen, ")"));
        with.ctes.push_back(Cte{std::move(alias), Box<Query>(std::move(cte_query))});
      } while (eat(TokenKind::Comma));
      query.with = std::move(with);
    }
    VV_TRY(body, parse_set_expr(0));
    query.body = std::move(body);
    if (eat(Keyword::Order, Keyword::By)) {
      VV_TRY(order_by, parse_order_by_list());
      query.order_by = std::move(order_by);
    }
    bool limit_seen = false;
    // LIMIT and OFFSET may come in either order, each at most once. For example, in "LIMIT 1 LIMIT
    // 2" the loop stops at the second LIMIT, and parse_all then fails with "end of statement".
    // LIMIT ALL leaves limit empty.
    while (true) {
      if (!limit_seen && eat(Keyword::Limit)) {
        limit_seen = true;
        if (!eat(Keyword::All)) {
          VV_TRY(limit, parse_expr());
          query.limit = std::move(limit);
          if (eat(Keyword::By)) {
            VV_TRY(limit_by, parse_expr_list());
            query.limit_by = std::move(limit_by);
          }
        }
      } else if (!query.offset && eat(Keyword::Offset)) {
        VV_TRY(value, parse_expr());
        Offset offset{std::move(value), Offset::Rows::None};
        if (eat(Keyword::Row)) {
          offset.rows = Offset::Rows::Row;
        } else if (eat(Keyword::Rows)) {
          offset.rows = Offset::Rows::Rows;
        }
        query.offset = std::move(offset);
      } else {
        break;
      }
    }
    if (eat(Keyword::Fetch)) {
      VV_TRY(fetch, parse_fetch());
      query.fetch = std::move(fetch);
    }
    while (eat(Keyword::For)) {
      VV_TRY(lock, parse_lock());
      query.locks.push_back(std::move(lock));
    }
    return query;
  }

  // Reads "FIRST|NEXT [n [PERCENT]] ROW|ROWS ONLY|WITH TIES". The quantity is skipped when ROW or
  // ROWS comes next, as in "FETCH FIRST ROW ONLY".
  Result<Fetch> parse_fetch() {
    if (!eat(Keyword::First) && !eat(Keyword::Next)) return fail("FIRST or NEXT");
    Fetch fetch;
    if (!at(Keyword::Row) && !at(Keyword::Rows)) {
      VV_TRY(quantity, parse_expr());
      fetch.quantity = std::move(quantity);
      fetch.percent = eat(Keyword::Percent);
    }
    if (!eat(Keyword::Row) && !eat(Keyword::Rows)) return fail("ROW or ROWS");
    if (eat(Keyword::With)) {
      VV_CHECK(expect(Keyword::Ties));
      fetch.with_ties = true;
    } else {
      VV_CHECK(expect(Keyword::Only));
    }
    return fetch;
  }

  // Reads "UPDATE|SHARE [OF names] [NOWAIT | SKIP LOCKED]"; parse_query calls it once per FOR.
  Result<LockClause> parse_lock() {
    LockClause lock;
    if (eat(Keyword::Update)) {
      lock.type = LockType::Update;
    } else if (eat(Keyword::Share)) {
      lock.type = LockType::Share;
    } else {
      return fail("UPDATE or SHARE");
    }
    if (eat(Keyword::Of)) {
      do {
        VV_TRY(name, parse_object_name());
        lock.of.push_back(std::move(name));
      } while (eat(TokenKind::Comma));
    }
    if (eat(Keyword::Nowait)) {
      lock.nonblock = NonBlock::Nowait;
    } else if (eat(Keyword::Skip, Keyword::Locked)) {
      lock.nonblock = NonBlock::SkipLocked;
    }
    return lock;
  }

  // Set operations by strength: a right operand takes the operators that
  // bind tighter than the one before it, so INTERSECT groups first and equal
  // operators group to the left.
  Result<Box<SetExpr>> parse_set_expr(int min_strength) {
    // For "A UNION B INTERSECT C", left=A and UNION (10) > 0, so the right side is
    // parse_set_expr(10). It reads B, takes INTERSECT (20 > 10) and C, giving A UNION (B INTERSECT
    // C). For "A UNION B UNION C" the inner call stops at the second UNION (10 <= 10), giving (A
    // UNION B) UNION C. A call at strength 20 can take no operator, so this recursion stays
    // shallow.
    VV_TRY(left, parse_set_operand());
    size_t operands = 1;
    while (true) {
      SetOperator op;
      if (at(Keyword::Union)) {
        op = SetOperator::Union;
      } else if (at(Keyword::Except)) {
        op = SetOperator::Except;
      } else if (at(Keyword::Intersect)) {
        op = SetOperator::Intersect;
      } else {
        break;
      }
      const int strength = op == SetOperator::Intersect ? 20 : 10;
      if (strength <= min_strength) break;
      // `operands` counts per call, so a long flat chain such as A UNION B UNION C ... stops at
      // kChainLimit with the fatal limit failure.
      if (++operands > kChainLimit) return std::unexpected(limit_failure());
      advance();
      SetQuantifier quantifier = SetQuantifier::None;
      if (eat(Keyword::All)) {
        quantifier = SetQuantifier::All;
      } else if (eat(Keyword::Distinct)) {
        quantifier = SetQuantifier::Distinct;
      }
      VV_TRY(right, parse_set_expr(strength));
      left = Box<SetExpr>(SetExpr{SetOperation{op, quantifier, std::move(left), std::move(right)}});
    }
    return std::move(left);
  }

  Result<Box<SetExpr>> parse_set_operand() {
    if (at(Keyword::Select)) {
      // A SELECT is large: it is built where it stays.
      auto operand = Box<SetExpr>::adopt(new SetExpr{decltype(SetExpr::node)(std::in_place_type<Select>)});
      // parse_select fills the Select inside the heap node; on failure the node is dropped with
      // the returned error.
      VV_CHECK(parse_select(std::get<Select>(operand->node)));
      return operand;
    }
    // A parenthesised query may be an operand, as in "(SELECT 1) UNION (SELECT 2)". It carries its
    // own ORDER BY and LIMIT, read by parse_query.
    if (eat(TokenKind::LParen)) {
      VV_TRY(query, parse_query());
      VV_CHECK(expect(TokenKind::RParen, ")"));
      return Box<SetExpr>(SetExpr{Box<Query>(std::move(query))});
    }
    if (at(Keyword::Values)) {
      VV_TRY(values, parse_values());
      return Box<SetExpr>(SetExpr{std::move(values)});
    }
    if (eat(Keyword::Table)) {
      VV_TRY(name, parse_object_name());
      return Box<SetExpr>(SetExpr{TableQuery{std::move(name)}});
    }
    return fail("SELECT, VALUES, or a subquery in the query body");
  }

  Result<Values> parse_values() {
    advance();  // VALUES
    Values values;
    // Each row's width becomes the reservation for the next row. For example, after (1, 2, 3) the
    // next row reserves 3; the first row reserves 4.
    size_t width = 4;
    do {
      VV_CHECK(expect(TokenKind::LParen, "("));
      std::vector<Expr> row;
      row.reserve(width);
      do {
        VV_TRY(value, parse_expr());
        row.push_back(std::move(value));
      } while (eat(TokenKind::Comma));
      VV_CHECK(expect(TokenKind::RParen, ", or )"));
      width = row.size();
      values.rows.push_back(std::move(row));
    } while (eat(TokenKind::Comma));
    return values;
  }

  Result<std::vector<OrderByExpr>> parse_order_by_list() {
    std::vector<OrderByExpr> items;
    items.reserve(2);
    do {
      VV_TRY(expr, parse_expr());
      // asc and nulls_first stay at their value-initialised state when ASC, DESC or NULLS is not
      // written. NULLS must be followed by FIRST or LAST.
      OrderByExpr item{std::move(expr), {}, {}};
      if (eat(Keyword::Asc)) {
        item.asc = true;
      } else if (eat(Keyword::Desc)) {
        item.asc = false;
      }
      if (eat(Keyword::Nulls)) {
        if (eat(Keyword::First)) {
          item.nulls_first = true;
        } else if (eat(Keyword::Last)) {
          item.nulls_first = false;
        } else {
          return fail("FIRST or LAST");
        }
      }
      items.push_back(std::move(item));
    } while (eat(TokenKind::Comma));
    return items;
  }

  Status parse_select(Select& select) {
    advance();  // SELECT
    // TOP may come before or after DISTINCT, but it is read only once. The second test is skipped
    // when TOP was already read.
    if (at(Keyword::Top)) {
      VV_TRY(top, parse_top());
      select.top = std::move(top);
    }
    // ALL is consumed first, and short-circuiting then skips DISTINCT, so "SELECT ALL DISTINCT a"
    // leaves DISTINCT to be read as a projection item, where it fails as reserved.
    if (!eat(Keyword::All) && eat(Keyword::Distinct)) {
      Distinct distinct;
      if (eat(Keyword::On)) {
        VV_CHECK(expect(TokenKind::LParen, "("));
        VV_TRY(on, parse_expr_list());
        VV_CHECK(expect(TokenKind::RParen, ")"));
        distinct.on = std::move(on);
      }
      select.distinct = std::move(distinct);
    }
    if (!select.top && at(Keyword::Top)) {
      VV_TRY(top, parse_top());
      select.top = std::move(top);
    }
    select.projection.reserve(8);
    // At least one projection item is required.
    do {
      VV_TRY(item, parse_select_item());
      select.projection.push_back(std::move(item));
    } while (eat(TokenKind::Comma));
    // Reads "INTO [TEMPORARY|TEMP] [UNLOGGED] [TABLE] name"; each flag records whether its word
    // was present.
    if (eat(Keyword::Into)) {
      SelectInto into;
      into.temporary = eat(Keyword::Temporary) || eat(Keyword::Temp);
      into.unlogged = eat(Keyword::Unlogged);
      into.table = eat(Keyword::Table);
      VV_TRY(name, parse_object_name());
      into.name = std::move(name);
      select.into = std::move(into);
    }
    if (eat(Keyword::From)) {
      do {
        VV_TRY(table, parse_table_with_joins());
        select.from.push_back(std::move(table));
      } while (eat(TokenKind::Comma));
    }
    if (eat(Keyword::Where)) {
      VV_TRY(selection, parse_expr());
      select.selection = std::move(selection);
    }
    // Clauses are tried in a fixed order. A clause written out of order, such as HAVING before
    // GROUP BY, leaves its keyword unread, and the statement then fails at parse_all's
    // end-of-statement check.
    if (eat(Keyword::Group, Keyword::By)) {
      GroupBy group_by;
      if (eat(Keyword::All)) {
        group_by.all = true;
      } else {
        VV_TRY(exprs, parse_expr_list());
        group_by.exprs = std::move(exprs);
      }
      select.group_by = std::move(group_by);
    }
    if (eat(Keyword::Cluster, Keyword::By)) {
      VV_TRY(exprs, parse_expr_list());
      select.cluster_by = std::move(exprs);
    }
    if (eat(Keyword::Distribute, Keyword::By)) {
      VV_TRY(exprs, parse_expr_list());
      select.distribute_by = std::move(exprs);
    }
    if (eat(Keyword::Sort, Keyword::By)) {
      VV_TRY(exprs, parse_expr_list());
      select.sort_by = std::move(exprs);
    }
    if (eat(Keyword::Having)) {
      VV_TRY(having, parse_expr());
      select.having = std::move(having);
    }
    // WINDOW and QUALIFY come in either order.
    bool window_seen = false;
    while (true) {
      // Each clause is read at most once: window_seen and the filled qualify field stop a second
      // WINDOW or QUALIFY, which then ends the loop unread.
      if (!window_seen && eat(Keyword::Window)) {
        window_seen = true;
        do {
          VV_TRY(name, parse_identifier());
          VV_CHECK(expect(Keyword::As));
          VV_TRY(spec, parse_window_spec());
          select.named_windows.push_back(NamedWindow{std::move(name), std::move(spec)});
        } while (eat(TokenKind::Comma));
      } else if (!select.qualify && eat(Keyword::Qualify)) {
        VV_TRY(qualify, parse_expr());
        select.qualify = std::move(qualify);
      } else {
        break;
      }
    }
    return {};
  }

  // TOP n, TOP (expr), then PERCENT and WITH TIES.
  Result<Top> parse_top() {
    advance();  // TOP
    Top top;
    // The parenthesised form takes any expression; the bare form takes only a number token, kept
    // as a Number value with its text.
    if (eat(TokenKind::LParen)) {
      VV_TRY(quantity, parse_expr());
      VV_CHECK(expect(TokenKind::RParen, ")"));
      top.quantity = std::move(quantity);
    } else if (at(TokenKind::Number)) {
      top.quantity = Expr(Value{ValueKind::Number, std::string(advance().value), false});
    } else {
      return fail("a number or a parenthesized expression after TOP");
    }
    top.percent = eat(Keyword::Percent);
    // TIES is checked before anything is consumed, so a WITH not followed by TIES stays for the
    // caller.
    if (at(Keyword::With) && at_word("TIES", 1)) {
      advance();
      advance();
      top.with_ties = true;
    }
    return top;
  }

  Result<SelectItem> parse_select_item() {
    // Tried in order: a bare '*', then "name.*" found by lookahead, and only then an expression
    // with an optional alias. For example, "t.*" becomes a qualified wildcard with one name part.
    if (eat(TokenKind::Mul)) return SelectItem(Wildcard{});
    if (const size_t words = qualified_wildcard_words(); words > 0) {
      VV_TRY(wildcard, parse_qualified_wildcard(words));
      return SelectItem(std::move(wildcard));
    }
    VV_TRY(expr, parse_expr());
    VV_TRY(alias, parse_optional_alias());
    if (alias) return SelectItem(ExprWithAlias{std::move(expr), std::move(*alias)});
    return SelectItem(UnnamedExpr{std::move(expr)});
  }

  // ------------------------------------------------------------ FROM

  Result<TableWithJoins> parse_table_with_joins() {
    // Reads one table factor and then joins until no join word follows. Comma-separated FROM items
    // are left to the callers.
    VV_TRY(relation, parse_table_factor());
    TableWithJoins table{std::move(relation), {}};
    while (true) {
      JoinKind kind;
      bool natural = false;
      // CROSS JOIN, CROSS APPLY and OUTER APPLY are detected with two-token lookahead and consumed
      // after this chain. Every other kind consumes its own words inside the else branch and
      // continues the loop there.
      if (at(Keyword::Cross) && at(Keyword::Join, 1)) {
        kind = JoinKind::Cross;
      } else if (at(Keyword::Cross) && at(Keyword::Apply, 1)) {
        kind = JoinKind::CrossApply;
      } else if (at(Keyword::Outer) && at(Keyword::Apply, 1)) {
        kind = JoinKind::OuterApply;
      } else {
        // NATURAL is consumed first. If no join type follows, the call fails instead of treating
        // NATURAL as a table word.
        natural = eat(Keyword::Natural);
        if (eat(Keyword::Inner)) {
          kind = JoinKind::Inner;
          if (!at(Keyword::Join)) return fail("JOIN");
        } else if (at(Keyword::Join)) {
          kind = JoinKind::Inner;
        } else if (at(Keyword::Left) || at(Keyword::Right)) {
          // LEFT or RIGHT may be followed by SEMI, ANTI or an optional OUTER. Each form must then
          // reach JOIN.
          const bool left = advance().keyword == Keyword::Left;
          if (eat(Keyword::Semi)) {
            kind = left ? JoinKind::LeftSemi : JoinKind::RightSemi;
          } else if (eat(Keyword::Anti)) {
            kind = left ? JoinKind::LeftAnti : JoinKind::RightAnti;
          } else {
            eat(Keyword::Outer);
            kind = left ? JoinKind::LeftOuter : JoinKind::RightOuter;
          }
          if (!at(Keyword::Join)) return fail("JOIN");
        } else if (eat(Keyword::Full)) {
          eat(Keyword::Outer);
          kind = JoinKind::FullOuter;
          if (!at(Keyword::Join)) return fail("JOIN");
        } else if (natural) {
          return fail("a join type after NATURAL");
        } else {
          break;
        }
        // Every branch that gets here has checked that JOIN is the current token.
        advance();  // JOIN
        VV_TRY(joined, parse_table_factor());
        JoinConstraint constraint;
        if (natural) {
          constraint = JoinNatural{};
        } else {
          // A written constraint is optional: parse_join_constraint returns NoJoinConstraint when
          // neither ON nor USING follows, so "a JOIN b" is accepted. NATURAL joins never read ON
          // or USING.
          VV_TRY(written, parse_join_constraint());
          constraint = std::move(written);
        }
        table.joins.push_back(Join{std::move(joined), kind, std::move(constraint)});
        continue;
      }
      // CROSS JOIN, CROSS APPLY and OUTER APPLY: two words, no constraint.
      advance();
      // These kinds were detected by lookahead, so both words are consumed together here.
      advance();
      VV_TRY(joined, parse_table_factor());
      table.joins.push_back(Join{std::move(joined), kind, NoJoinConstraint{}});
    }
    return table;
  }

  Result<JoinConstraint> parse_join_constraint() {
    // USING admits an empty list, as in "USING ()".
    if (eat(Keyword::On)) {
      VV_TRY(on, parse_expr());
      return JoinConstraint(JoinOn{std::move(on)});
    }
    if (eat(Keyword::Using)) {
      VV_TRY(columns, parse_parenthesized_idents(true));
      return JoinConstraint(JoinUsing{std::move(columns)});
    }
    return JoinConstraint(NoJoinConstraint{});
  }

  // Whether the parentheses opening here enclose a query: the first token
  // after the run of '(' starts one.
  bool parentheses_hold_query() const {
    // Skips the whole run of '('. For example, "((SELECT" gives i=2, and the token at that offset
    // is tested.
    size_t i = 0;
    while (at(TokenKind::LParen, i)) ++i;
    return at_query_start(i) || at(Keyword::Table, i);
  }

  Result<TableFactor> parse_table_factor() {
    VV_NEST();
    // LATERAL applies only to a parenthesised sub-query.
    if (eat(Keyword::Lateral)) {
      if (!at(TokenKind::LParen)) return fail("( after LATERAL");
      return parse_derived(true);
    }
    if (at(TokenKind::LParen)) {
      // (SELECT ...) is a sub-query, but ((SELECT ...) AS s JOIN t ON ...)
      // is a parenthesised join: try the sub-query first. A position where
      // it failed once is not tried again, which keeps nested parentheses
      // from multiplying the work.
      std::optional<Failure> derived_failure;
      const size_t start = pos_;
      if (parentheses_hold_query() && !failed_derived_.contains(start)) {
        auto derived = parse_derived(false);
        // A success or a fatal failure is returned directly. Only an ordinary failure leads to
        // rewinding pos_ and reading the same text as a parenthesised join.
        if (derived || derived.error().fatal) return derived;
        derived_failure = std::move(derived.error());
        failed_derived_.insert(start);
        pos_ = start;
      }
      auto nested = parse_nested_join();
      // The failure that got further is reported. For example, in "FROM (SELECT 1 FROM) x" the
      // sub-query fails at ')', while the nested join fails on SELECT just after '(' because
      // SELECT is reserved. The sub-query's failure is further along, so it is reported.
      if (!nested && derived_failure && !nested.error().fatal && derived_failure->at >= nested.error().at) {
        return std::unexpected(std::move(*derived_failure));
      }
      return nested;
    }
    // A plain name may be followed by '(' arguments, read as a table function, and then by an
    // alias.
    VV_TRY(name, parse_object_name());
    NamedTable table{std::move(name), {}, {}};
    if (at(TokenKind::LParen)) {
      advance();
      VV_TRY(args, parse_function_args());
      table.args = std::move(args);
    }
    VV_TRY(alias, parse_optional_table_alias());
    table.alias = std::move(alias);
    return TableFactor(std::move(table));
  }

  Result<TableFactor> parse_derived(bool lateral) {
    // Both callers have checked that the current token is '('.
    advance();  // (
    VV_TRY(subquery, parse_query());
    VV_CHECK(expect(TokenKind::RParen, ")"));
    VV_TRY(alias, parse_optional_table_alias());
    return TableFactor(DerivedTable{lateral, Box<Query>(std::move(subquery)), std::move(alias)});
  }

  Result<TableFactor> parse_nested_join() {
    advance();  // (
    // A parenthesised join such as "(a JOIN b ON x) AS j" may carry its own alias after the ')'.
    VV_TRY(inner, parse_table_with_joins());
    VV_CHECK(expect(TokenKind::RParen, ")"));
    VV_TRY(alias, parse_optional_table_alias());
    return TableFactor(NestedJoin{Box<TableWithJoins>(std::move(inner)), std::move(alias)});
  }

  // ------------------------------------------------------------ expressions

  Result<Expr> parse_expr() { return parse_subexpr(0); }

  // At least one expression; a trailing comma fails in parse_prefix.
  Result<std::vector<Expr>> parse_expr_list() {
    std::vector<Expr> exprs;
    exprs.reserve(4);
    do {
      VV_TRY(expr, parse_expr());
      exprs.push_back(std::move(expr));
    } while (eat(TokenKind::Comma));
    return exprs;
  }

  Result<Expr> parse_parenthesized_expr() {
    VV_CHECK(expect(TokenKind::LParen, "("));
    VV_TRY(expr, parse_expr());
    VV_CHECK(expect(TokenKind::RParen, ")"));
    return std::move(expr);
  }

  // A larger number binds tighter. NOT (15) sits between AND (10) and IS (17). So "NOT a = b" is
  // NOT (a = b), and "NOT a AND b" is (NOT a) AND b. IS below comparison makes "a = b IS NULL"
  // read as (a = b) IS NULL.
  static constexpr int kOrStrength = 5;
  static constexpr int kAndStrength = 10;
  static constexpr int kNotStrength = 15;
  static constexpr int kIsStrength = 17;
  static constexpr int kCompareStrength = 20;
  static constexpr int kAddStrength = 30;
  static constexpr int kMultiplyStrength = 40;
  static constexpr int kUnaryStrength = 50;

  // The strength of the operator at the current token; 0 when none is there.
  int infix_strength() const {
    // NOT counts as an infix operator only before IN, LIKE, ILIKE or BETWEEN. Any other following
    // word gives 0, which ends the expression at NOT.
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
            const bool negates = next == Keyword::In || next == Keyword::Like || next == Keyword::Ilike ||
                                 next == Keyword::Between;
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
  Result<Expr> parse_subexpr(int min_strength) {
    // The right side of an operator is parsed with that operator's own strength, so an equal
    // operator stops there and chains group to the left. For "1 - 2 - 3", the right side of the
    // first '-' stops at the second '-' (30 <= 30), giving (1 - 2) - 3.
    VV_NEST();
    VV_TRY(expr, parse_prefix());
    size_t operands = 1;
    while (true) {
      const int strength = infix_strength();
      if (strength <= min_strength) break;
      // Counts the operands of one loop, so a flat chain like a + b + c ... is capped at
      // kChainLimit even though it adds no nesting.
      if (++operands > kChainLimit) return std::unexpected(limit_failure());
      VV_TRY(combined, parse_infix(std::move(expr), strength));
      expr = std::move(combined);
    }
    return std::move(expr);
  }

  Result<Expr> binary(Expr left, BinaryOperator op, int strength) {
    VV_TRY(right, parse_subexpr(strength));
    return Expr(BinaryOp{Box<Expr>(std::move(left)), op, Box<Expr>(std::move(right))});
  }

  Result<Expr> parse_infix(Expr left, int strength) {
    // `token` is the operator just consumed. Symbol tokens are matched by kind first, then words
    // by keyword. Only keywords that infix_strength gave a strength can reach the second switch.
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
        const bool negated = eat(Keyword::Not);
        VV_CHECK(expect(Keyword::Null));
        if (negated) return Expr(IsNotNull{Box<Expr>(std::move(left))});
        return Expr(IsNull{Box<Expr>(std::move(left))});
      }
      // The NOT is already consumed. The keyword after it, which infix_strength checked is IN,
      // LIKE, ILIKE or BETWEEN, is consumed here and passed on as negated.
      case Keyword::Not: return parse_negatable(std::move(left), advance().keyword, true);
      default: return parse_negatable(std::move(left), token.keyword, false);
    }
  }

  // IN, BETWEEN, LIKE and ILIKE, the keyword already read.
  Result<Expr> parse_negatable(Expr left, Keyword keyword, bool negated) {
    switch (keyword) {
      case Keyword::In: return parse_in(std::move(left), negated);
      case Keyword::Between: {
        // Both bounds are read at comparison strength, so AND is the separator. In "x BETWEEN 1
        // AND 2 AND y", low stops at the first AND and high at the second, and the outer loop then
        // takes "AND y".
        VV_TRY(low, parse_subexpr(kCompareStrength));
        VV_CHECK(expect(Keyword::And));
        VV_TRY(high, parse_subexpr(kCompareStrength));
        return Expr(Between{Box<Expr>(std::move(left)), negated, Box<Expr>(std::move(low)), Box<Expr>(std::move(high))});
      }
      case Keyword::Like:
      case Keyword::Ilike: {
        VV_TRY(pattern, parse_subexpr(kCompareStrength));
        std::optional<std::string> escape_char;
        if (eat(Keyword::Escape)) {
          // ESCAPE must be followed by a single-quoted string, whose value is kept as written.
          if (!at(TokenKind::SingleQuotedString)) return fail("a quoted escape character");
          escape_char = std::string(advance().value);
        }
        LikeParts parts{negated, Box<Expr>(std::move(left)), Box<Expr>(std::move(pattern)), std::move(escape_char)};
        if (keyword == Keyword::Like) return Expr(Like{std::move(parts)});
        return Expr(ILike{std::move(parts)});
      }
      default: return fail("IN, BETWEEN, LIKE or ILIKE");
    }
  }

  Result<Expr> parse_in(Expr left, bool negated) {
    VV_CHECK(expect(TokenKind::LParen, "("));
    // SELECT, WITH or VALUES right after '(' makes an IN sub-query. Otherwise at least one
    // expression is needed, so "IN ()" fails.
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

  Result<Expr> parse_prefix() {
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
        // The operand is read at unary strength, so "-2 * 3" is (-2) * 3, while "-a.b" still
        // applies to the whole dotted name.
        const UnaryOperator op = advance().kind == TokenKind::Minus ? UnaryOperator::Minus : UnaryOperator::Plus;
        VV_TRY(operand, parse_subexpr(kUnaryStrength));
        return Expr(UnaryOp{op, Box<Expr>(std::move(operand))});
      }
      case TokenKind::LParen: return parse_parenthesized_prefix();
      case TokenKind::Word: return parse_word_prefix();
      default: return fail("an expression");
    }
  }

  Result<Expr> literal(ValueKind kind) {
    const Token& token = advance();
    // Keeps the token's value as text, whatever its kind; the boolean field is unused for these
    // kinds.
    return Expr(Value{kind, std::string(token.value), false});
  }

  // (query), (expr) or (expr, expr, ...).
  Result<Expr> parse_parenthesized_prefix() {
    // A single expression becomes Nested and a comma makes a Tuple. For example, "(1)" is Nested
    // and "(1, 2)" is a Tuple. "((SELECT 1))" is a Subquery inside a Nested, since the first '('
    // is not followed by SELECT.
    advance();  // (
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

  Result<Expr> parse_word_prefix() {
    const Token& token = peek();
    // Only unquoted words are tested as keywords. A quoted word goes straight to the identifier
    // path even if it spells NULL or CASE.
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
          // NOT EXISTS ( ... ) becomes a negated Exists. Any other operand is read at NOT strength
          // and wrapped in a unary NOT.
          if (at(Keyword::Exists) && at(TokenKind::LParen, 1)) {
            advance();
            return parse_exists(true);
          }
          VV_TRY(operand, parse_subexpr(kNotStrength));
          return Expr(UnaryOp{UnaryOperator::Not, Box<Expr>(std::move(operand))});
        }
        case Keyword::Exists:
          // EXISTS or CAST without '(' falls through to the reserved check below and fails as "an
          // expression".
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
            // The function name is taken from the keyword token's value before advancing past it;
            // parse_function then consumes the '('.
            Ident name{std::string(token.value), 0};
            advance();
            return parse_function(ObjectName{{std::move(name)}});
          }
          break;
        default: break;
      }
      if (reserved_in_expression(token.keyword)) return fail("an expression");
    }
    VV_TRY(first, parse_identifier());
    // A '.' counts only when a word follows, so "t.*" is not read here; in select items and
    // function arguments it is caught earlier by qualified_wildcard_words.
    const bool compound = at(TokenKind::Period) && at(TokenKind::Word, 1);
    // Returns a plain identifier, a dotted CompoundIdentifier, or a Function call when '('
    // follows. For example, "a", "t.a" and "count(*)" take those three paths.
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

  Result<Expr> parse_exists(bool negated) {
    // Called with the cursor on the '(' that the caller checked.
    advance();  // (
    VV_TRY(query, parse_query());
    VV_CHECK(expect(TokenKind::RParen, ")"));
    return Expr(Exists{Box<Query>(std::move(query)), negated});
  }

  Result<Expr> parse_case() {
    advance();  // CASE
    Case result;
    // With an operand ("CASE x WHEN 1 THEN ...") or without one ("CASE WHEN x = 1 THEN ..."). At
    // least one WHEN is required, ELSE is optional, and END must close it.
    if (!at(Keyword::When)) {
      VV_TRY(operand, parse_expr());
      result.operand = Box<Expr>(std::move(operand));
    }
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

  Result<Expr> parse_cast() {
    // parse_word_prefix checked that '(' follows CAST before calling.
    advance();  // CAST
    advance();  // (
    VV_TRY(expr, parse_expr());
    VV_CHECK(expect(Keyword::As));
    VV_TRY(type, parse_data_type());
    VV_CHECK(expect(TokenKind::RParen, ")"));
    return Expr(Cast{Box<Expr>(std::move(expr)), Box<DataType>(std::move(type))});
  }

  // After the name: ( [DISTINCT | ALL] args ) [FILTER (WHERE expr)] [OVER ...].
  Result<Expr> parse_function(ObjectName name) {
    advance();  // (
    Function function;
    function.name = std::move(name);
    // DISTINCT is recorded; ALL is consumed and not kept.
    if (eat(Keyword::Distinct)) {
      function.distinct = true;
    } else {
      eat(Keyword::All);
    }
    VV_TRY(args, parse_function_args());
    function.args = std::move(args);
    // FILTER counts only when '(' follows, and the inside must start with WHERE.
    if (at(Keyword::Filter) && at(TokenKind::LParen, 1)) {
      advance();
      advance();
      VV_CHECK(expect(Keyword::Where));
      VV_TRY(filter, parse_expr());
      VV_CHECK(expect(TokenKind::RParen, ")"));
      function.filter = Box<Expr>(std::move(filter));
    }
    // OVER takes a parenthesised spec or a bare window name. The name is stored as a spec holding
    // only window_name.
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
  Result<std::vector<FunctionArg>> parse_function_args() {
    std::vector<FunctionArg> args;
    // The '(' is already consumed by the caller. "()" gives an empty list; a trailing comma fails.
    if (eat(TokenKind::RParen)) return args;
    args.reserve(2);
    do {
      VV_TRY(arg, parse_function_arg());
      args.push_back(std::move(arg));
    } while (eat(TokenKind::Comma));
    VV_CHECK(expect(TokenKind::RParen, ", or )"));
    return args;
  }

  Result<FunctionArg> parse_function_arg() {
    // Besides '*' and "t.*", a word followed by "=>" makes a named argument, as in "f(x => 1)".
    if (eat(TokenKind::Mul)) return FunctionArg{{}, Wildcard{}};
    if (const size_t words = qualified_wildcard_words(); words > 0) {
      VV_TRY(wildcard, parse_qualified_wildcard(words));
      return FunctionArg{{}, std::move(wildcard)};
    }
    std::optional<Ident> name;
    if (at(TokenKind::Word) && at(TokenKind::Arrow, 1)) {
      VV_TRY(ident, parse_identifier());
      name = std::move(ident);
      advance();  // =>
    }
    VV_TRY(value, parse_expr());
    return FunctionArg{std::move(name), Box<Expr>(std::move(value))};
  }

  Result<WindowSpec> parse_window_spec() {
    VV_CHECK(expect(TokenKind::LParen, "("));
    WindowSpec spec;
    // Each part is optional and their order is fixed: PARTITION BY, ORDER BY, then the frame.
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
      // With BETWEEN both bounds are read. Each bound's expression stops at PRECEDING or
      // FOLLOWING, which have no infix strength. For example, "ROWS BETWEEN 1 PRECEDING AND
      // CURRENT ROW" reads 1 PRECEDING, AND, then CURRENT ROW.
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

  Result<WindowFrameBound> parse_frame_bound() {
    WindowFrameBound bound;
    if (eat(Keyword::Current)) {
      VV_CHECK(expect(Keyword::Row));
      // CURRENT ROW is represented by a bound left as default-constructed, with no offset.
      return bound;
    }
    // UNBOUNDED leaves offset empty; otherwise an expression gives the offset. PRECEDING or
    // FOLLOWING must follow in both cases.
    if (!eat(Keyword::Unbounded)) {
      VV_TRY(offset, parse_expr());
      bound.offset = std::move(offset);
    }
    if (eat(Keyword::Preceding)) {
      bound.kind = WindowFrameBound::Kind::Preceding;
    } else if (eat(Keyword::Following)) {
      bound.kind = WindowFrameBound::Kind::Following;
    } else {
      return fail("PRECEDING or FOLLOWING");
    }
    return bound;
  }

  // ------------------------------------------------------------ data types

  Result<DataType> parse_data_type() {
    VV_NEST();
    VV_TRY(type, parse_base_data_type());
    // t[] wraps t in an array, once per pair of brackets; each wrap counts
    // as one more level of nesting.
    int wraps = 0;
    while (at(TokenKind::LBracket) && at(TokenKind::RBracket, 1)) {
      // depth_ already counts this call's own scope, and each "[]" adds one more. For example,
      // "INT[][]" raises wraps to 2 and is checked as depth_ + 2.
      if (depth_ + ++wraps > kNestingLimit) return std::unexpected(limit_failure());
      advance();
      advance();
      DataType array;
      array.kind = DataTypeKind::Array;
      array.element = Box<DataType>(std::move(type));
      type = std::move(array);
    }
    return std::move(type);
  }

  Result<DataType> parse_base_data_type() {
    const Token& token = peek();
    if (token.kind != TokenKind::Word) return fail("a data type");
    DataType type;
    // A quoted type name is always a custom type, even if it spells a known type.
    if (token.quote != 0) return custom_type();
    const std::string_view word = token.raw;
    if (equals_upper(word, "CHARACTER") || equals_upper(word, "CHAR")) {
      const bool character = equals_upper(word, "CHARACTER");
      advance();
      if (eat_word("VARYING")) {
        type.kind = character ? DataTypeKind::CharacterVarying : DataTypeKind::CharVarying;
      } else if (at_word("LARGE") && at_word("OBJECT", 1)) {
        advance();
        advance();
        type.kind = character ? DataTypeKind::CharacterLargeObject : DataTypeKind::CharLargeObject;
      } else {
        type.kind = character ? DataTypeKind::Character : DataTypeKind::Char;
      }
      VV_CHECK(parse_type_args(type));
      return type;
    }
    if (equals_upper(word, "DOUBLE")) {
      advance();
      type.kind = eat_word("PRECISION") ? DataTypeKind::DoublePrecision : DataTypeKind::Double;
      VV_CHECK(parse_type_args(type));
      return type;
    }
    if (equals_upper(word, "ARRAY")) {
      advance();
      type.kind = DataTypeKind::Array;
      // ARRAY may stand alone or take an element type in angle brackets, as in "ARRAY<INT>".
      if (eat(TokenKind::Lt)) {
        VV_TRY(element, parse_data_type());
        type.element = Box<DataType>(std::move(element));
        VV_CHECK(expect(TokenKind::Gt, ">"));
      }
      return type;
    }
    if (equals_upper(word, "ENUM") || equals_upper(word, "SET")) {
      type.kind = equals_upper(word, "ENUM") ? DataTypeKind::Enum : DataTypeKind::Set;
      advance();
      VV_CHECK(expect(TokenKind::LParen, "("));
      do {
        // Each ENUM or SET member must be a single-quoted string, and at least one is required.
        if (!at(TokenKind::SingleQuotedString)) return fail("a quoted value");
        type.values.emplace_back(advance().value);
      } while (eat(TokenKind::Comma));
      VV_CHECK(expect(TokenKind::RParen, ", or )"));
      return type;
    }
    if (equals_upper(word, "STRUCT")) {
      advance();
      type.kind = DataTypeKind::Struct;
      VV_CHECK(expect(TokenKind::Lt, "<"));
      do {
        StructField field;
        // Two words in a row make the first one the field name. For example, "STRUCT<a INT>" names
        // the field a, while "STRUCT<INT>" leaves it unnamed.
        if (at(TokenKind::Word) && at(TokenKind::Word, 1)) {
          VV_TRY(name, parse_identifier());
          field.name = std::move(name);
        }
        VV_TRY(field_type, parse_data_type());
        field.type = Box<DataType>(std::move(field_type));
        type.fields.push_back(std::move(field));
      } while (eat(TokenKind::Comma));
      VV_CHECK(expect(TokenKind::Gt, ", or >"));
      return type;
    }
    for (const TypeName& name : kTypeNames) {
      if (!equals_upper(word, name.text)) continue;
      advance();
      type.kind = name.kind;
      VV_CHECK(parse_type_args(type));
      // Type arguments come before UNSIGNED, as in "INT(11) UNSIGNED". UNSIGNED is consumed only
      // where the table gives a different kind.
      if (name.unsigned_kind != name.kind && eat_word("UNSIGNED")) type.kind = name.unsigned_kind;
      if (type.kind == DataTypeKind::Time || type.kind == DataTypeKind::Timestamp) {
        // All three words are checked before any is consumed, then skipped together. WITH is
        // matched as a keyword, the other words as plain words.
        if (at(Keyword::With) && at_word("TIME", 1) && at_word("ZONE", 2)) {
          type.time_zone = TimeZoneInfo::WithTimeZone;
        } else if (at_word("WITHOUT") && at_word("TIME", 1) && at_word("ZONE", 2)) {
          type.time_zone = TimeZoneInfo::WithoutTimeZone;
        }
        if (type.time_zone != TimeZoneInfo::None) {
          advance();
          advance();
          advance();
        }
      }
      return type;
    }
    // Any other word is taken as a custom type name.
    return custom_type();
  }

  // A name that is no known type, with its parenthesised arguments as written.
  Result<DataType> custom_type() {
    // Modifiers keep the values of number, word or single-quoted string tokens as written. For
    // example, "geometry(Point, 4326)" keeps Point and 4326.
    DataType type;
    type.kind = DataTypeKind::Custom;
    VV_TRY(name, parse_object_name());
    type.custom_name = std::move(name);
    if (eat(TokenKind::LParen)) {
      do {
        const Token& token = peek();
        if (token.kind != TokenKind::Number && token.kind != TokenKind::Word &&
            token.kind != TokenKind::SingleQuotedString) {
          return fail("a type argument");
        }
        type.modifiers.emplace_back(advance().value);
      } while (eat(TokenKind::Comma));
      VV_CHECK(expect(TokenKind::RParen, ", or )"));
    }
    return type;
  }

  // (n) or (n, m): lengths, precision and scale, display widths.
  Status parse_type_args(DataType& type) {
    // Without '(' the type has no arguments. Each argument must be a Number whose whole text
    // parses as uint64. "10.5" fails because parsing stops at '.', "-1" fails, and a value too
    // large for uint64 fails with a range error.
    if (!eat(TokenKind::LParen)) return {};
    do {
      const Token& token = peek();
      uint64_t number = 0;
      const char* begin = token.value.data();
      const char* end = begin + token.value.size();
      const auto [stop, error] = std::from_chars(begin, end, number);
      if (token.kind != TokenKind::Number || error != std::errc() || stop != end) return fail("an unsigned number");
      advance();
      type.args.push_back(number);
    } while (eat(TokenKind::Comma));
    VV_CHECK(expect(TokenKind::RParen, ", or )"));
    return {};
  }

  // Not owned; see the class comment for the lifetime rule.
  const std::vector<Token>& tokens_;
  // Index of the current token; it never goes past the last token.
  size_t pos_ = 0;
  // The current nesting level, raised and lowered only by NestingScope.
  int depth_ = 0;
  // Token indexes where reading '(' as a sub-query failed without a fatal failure. It is never
  // cleared, since one parser reads each position of one token list.
  std::unordered_set<size_t> failed_derived_;
};

#undef VV_NEST
#undef VV_CHECK
#undef VV_TRY

}  // namespace

std::expected<std::vector<Statement>, SyntaxError> parse_statements(std::string_view sql) {
  // Tokenizer errors are returned with their own text, before any parsing.
  auto tokens = tokenize(sql);
  if (!tokens) return std::unexpected(SyntaxError{tokens.error().text()});
  const std::vector<Token>& list = tokens->tokens;
  auto statements = Parser(list).parse_all();
  if (!statements) {
    Failure& failure = statements.error();
    if (failure.fatal) return std::unexpected(SyntaxError{std::move(failure.message)});
    // The byte offset comes from subtracting pointers, which relies on each token's raw view
    // pointing into `sql`. Fatal failures skip this and carry no position.
    const size_t offset = static_cast<size_t>(list[failure.at].raw.data() - sql.data());
    return std::unexpected(SyntaxError{std::move(failure.message) + position_suffix(position_at(sql, offset))});
  }
  return std::move(*statements);
}

}  // namespace vv::sql

namespace vv {

// Requires exactly one statement. Empty text or text of only ';' gives empty_query, and "SELECT 1;
// SELECT 2" gives multiple_statements. Parse errors are prefixed with "sql parser error: ".
std::expected<sql::Statement, SqlError> SqlParser::parse_sql(std::string_view sql) const {
  auto statements = sql::parse_statements(sql);
  if (!statements) return std::unexpected(SqlError::parse_error("sql parser error: " + statements.error().message));
  if (statements->empty()) return std::unexpected(SqlError::empty_query());
  if (statements->size() > 1) return std::unexpected(SqlError::multiple_statements());
  return std::move(statements->front());
}

std::pair<std::optional<std::string>, std::string> SqlParser::parse_table_reference(std::string_view name) {
  // Splits at the first '.' only and takes no account of quotes. For example, "a.b.c" gives {"a",
  // "b.c"}, ".t" gives {"", "t"}, and "t" gives {nullopt, "t"}.
  const size_t dot = name.find('.');
  if (dot == std::string_view::npos) return {std::nullopt, std::string(name)};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

}  // namespace vv
