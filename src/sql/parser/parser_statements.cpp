// The parser's statements: the leading words that choose a statement, INSERT,
// CREATE TABLE with its columns and constraints, UPDATE, DELETE, DROP, and the
// statements that are only recognised and read to their end.

#include <string>
#include <string_view>
#include <utility>

#include "sql/parser/parser_internal.h"

namespace vv::sql::parsing {
namespace {

// Leading keywords of the statements that are recognised and not parsed.
bool starts_other_statement(Keyword k) {
  // Consulted by parse_statement only after its own switch, so the parsed statements (SELECT,
  // INSERT and the rest) never reach this list.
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

// Folds ASCII a to z only; other bytes, including UTF-8 sequences, are copied as they are, e.g.
// "view" gives "VIEW".
std::string to_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Object kinds named after CREATE (other than TABLE) and DROP.
constexpr std::string_view kObjectTypes[] = {"DATABASE",  "DOMAIN", "EXTENSION", "FUNCTION", "INDEX",
                                             "PROCEDURE", "ROLE",   "SCHEMA",    "SEQUENCE", "TABLE",
                                             "TRIGGER",   "TYPE",   "USER",      "VIEW"};

}  // namespace

// Only the first token chooses the statement, and it is not consumed here except for
// recognised-only statements. A quoted word fails even when its text spells a keyword, so a
// double-quoted select is not a statement.
Result<Statement> Parser::parse_statement() {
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
    std::string kind(keyword_text(token.keyword));
    advance();
    // ALTER also takes the next word, whatever it is, into the kind, so ALTER table t gives "ALTER
    // TABLE"; other keywords keep only their own text.
    if (token.keyword == Keyword::Alter && at(TokenKind::Word)) kind += " " + to_upper(advance().raw);
    return other_statement(std::move(kind));
  }
  return fail("an SQL statement");
}

Result<Statement> Parser::query_statement() {
  VV_TRY(query, parse_query());
  return Statement{std::move(query)};
}

// Reads the rest of a statement that is only recognised: up to a ';'
// outside parentheses, or the end of the text.
Result<Statement> Parser::other_statement(std::string kind) {
  // open counts unclosed '(', so a ';' inside parentheses does not end the statement; a ')' with
  // none open fails at once, and input ending with any still open fails asking for ')'. The ending
  // ';' is left unread.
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

// INTO is optional; DEFAULT VALUES ends the statement with no source, otherwise the rest must be a
// query.
Result<Statement> Parser::parse_insert() {
  advance();  // INSERT
  eat(Keyword::Into);
  Insert insert;
  VV_TRY(name, parse_object_name());
  insert.table_name = std::move(name);
  // A '(' is a column list unless SELECT, WITH or VALUES follows it, so in INSERT INTO t (SELECT
  // 1) the parenthesised query is the source.
  if (at(TokenKind::LParen) && !at(Keyword::Select, 1) && !at(Keyword::With, 1) && !at(Keyword::Values, 1)) {
    VV_TRY(columns, parse_parenthesized_idents(false));
    insert.columns = std::move(columns);
  }
  if (eat(Keyword::Default, Keyword::Values)) return Statement{std::move(insert)};
  VV_TRY(source, parse_query());
  insert.source = std::move(source);
  return Statement{std::move(insert)};
}

// Modifiers are read in a fixed order: OR REPLACE, then GLOBAL or LOCAL (not kept), then TEMPORARY
// or TEMP. Only CREATE TABLE keeps them; for other kinds they are dropped, so CREATE OR REPLACE
// VIEW v AS ... gives the kind "CREATE VIEW".
Result<Statement> Parser::parse_create() {
  advance();  // CREATE
  const bool or_replace = eat(Keyword::Or, Keyword::Replace);
  if (!eat_word("GLOBAL")) eat_word("LOCAL");
  const bool temporary = eat(Keyword::Temporary) || eat(Keyword::Temp);
  if (eat(Keyword::Table)) return parse_create_table(or_replace, temporary);
  std::string kind = "CREATE";
  // Modifiers of the object kinds that are only recognised.
  while (at(Keyword::Unique) || at(Keyword::Recursive) || at_word("MATERIALIZED") || at_word("EXTERNAL")) {
    kind += " " + to_upper(advance().raw);
  }
  // TABLE was taken above, so it is skipped here; a match reads the rest as recognised-only, e.g.
  // CREATE UNIQUE INDEX gives "CREATE UNIQUE INDEX".
  for (const std::string_view object : kObjectTypes) {
    if (object != "TABLE" && at_word(object)) {
      advance();
      return other_statement(kind + " " + std::string(object));
    }
  }
  return fail("TABLE, INDEX, VIEW or another object type after CREATE");
}

// IF must be followed by NOT EXISTS. The element list may be absent or empty, and AS query may
// follow either way, so CREATE TABLE t AS SELECT 1 gives no columns and a query.
Result<Statement> Parser::parse_create_table(bool or_replace, bool temporary) {
  CreateTable create;
  create.or_replace = or_replace;
  create.temporary = temporary;
  if (at(Keyword::If)) {
    advance();
    VV_CHECK(expect(Keyword::Not));
    VV_CHECK(expect(Keyword::Exists));
    create.if_not_exists = true;
  }
  VV_TRY(name, parse_object_name());
  create.name = std::move(name);
  if (eat(TokenKind::LParen)) {
    if (!eat(TokenKind::RParen)) {
      do {
        VV_CHECK(parse_table_element(create));
      } while (eat(TokenKind::Comma));
      VV_CHECK(expect(TokenKind::RParen, ", or )"));
    }
  }
  if (eat(Keyword::As)) {
    VV_TRY(query, parse_query());
    create.query = std::move(query);
  }
  return Statement{std::move(create)};
}

// A leading CONSTRAINT, PRIMARY, UNIQUE, FOREIGN or CHECK makes a table constraint, so a column
// whose unquoted name is one of these words is read as one. Otherwise the element is a name, a
// type, then options until none starts.
Status Parser::parse_table_element(CreateTable& create) {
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
  while (true) {
    std::optional<Ident> option_name;
    // CONSTRAINT c names the option right after it, as in a INT CONSTRAINT c NOT NULL; a name with
    // no option after it fails.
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
Result<std::optional<ColumnOption>> Parser::parse_column_option() {
  using Option = std::optional<ColumnOption>;
  // Consumes nothing and returns an empty optional when no option starts here, which ends the loop
  // in parse_table_element. PRIMARY KEY and UNIQUE both give UniqueOption, true only for PRIMARY
  // KEY; KEY after UNIQUE is optional.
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
    // The value is the tokenizer's, with '' already turned into one quote.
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
Result<ReferencesOption> Parser::parse_references() {
  // Used for both a column's REFERENCES and FOREIGN KEY. ON clauses may come in any order and
  // repeat; a later one of the same kind overwrites, so ON DELETE CASCADE ON DELETE RESTRICT keeps
  // Restrict.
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

// Tried in order; SET is matched with NULL first, then with DEFAULT.
Result<ReferentialAction> Parser::parse_referential_action() {
  if (eat(Keyword::Restrict)) return ReferentialAction::Restrict;
  if (eat(Keyword::Cascade)) return ReferentialAction::Cascade;
  if (eat(Keyword::Set, Keyword::Null)) return ReferentialAction::SetNull;
  if (eat(Keyword::Set, Keyword::Default)) return ReferentialAction::SetDefault;
  if (eat(Keyword::No, Keyword::Action)) return ReferentialAction::NoAction;
  return fail("RESTRICT, CASCADE, SET NULL, NO ACTION or SET DEFAULT");
}

// The optional name goes into each constraint kind, and PRIMARY KEY, UNIQUE and FOREIGN KEY each
// require a column list. FOREIGN KEY reuses parse_references and copies its table, columns and
// both actions.
Result<TableConstraint> Parser::parse_table_constraint() {
  std::optional<Ident> name;
  if (eat(Keyword::Constraint)) {
    VV_TRY(ident, parse_identifier());
    name = std::move(ident);
  }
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

// The table may carry joins. Each target is a dotted path such as t.a, read part by part while a
// '.' follows; at least one assignment is required, and FROM then WHERE are optional in that
// order.
Result<Statement> Parser::parse_update() {
  advance();  // UPDATE
  VV_TRY(table, parse_table_with_joins());
  Update update{std::move(table), {}, {}, {}};
  VV_CHECK(expect(Keyword::Set));
  do {
    std::vector<Ident> target;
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

// FROM is optional, and one or more comma-separated tables follow, so DELETE FROM a, b gives two
// entries in from.
Result<Statement> Parser::parse_delete() {
  advance();  // DELETE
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

// The stored kind is the spelling in kObjectTypes, not the input's; MATERIALIZED must be followed
// by VIEW. IF EXISTS covers every name that follows.
Result<Statement> Parser::parse_drop() {
  advance();  // DROP
  Drop drop;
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
    if (drop.object_type.empty()) return fail("TABLE, VIEW, INDEX or another object type after DROP");
  }
  if (at(Keyword::If)) {
    advance();
    VV_CHECK(expect(Keyword::Exists));
    drop.if_exists = true;
  }
  do {
    VV_TRY(name, parse_object_name());
    drop.names.push_back(std::move(name));
  } while (eat(TokenKind::Comma));
  // With neither CASCADE nor RESTRICT, behavior keeps Drop's default.
  if (eat(Keyword::Cascade)) {
    drop.behavior = DropBehavior::Cascade;
  } else if (eat(Keyword::Restrict)) {
    drop.behavior = DropBehavior::Restrict;
  }
  return Statement{std::move(drop)};
}

}  // namespace vv::sql::parsing
