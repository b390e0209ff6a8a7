/*
 * Unit tests for the SQL parser and its SqlParser front. Most cases parse text, render the tree
 * with tree_dump's one-line form, and compare it with the expected text. This covers expressions
 * with their precedence, query clauses, statement kinds, the debug forms of data types and
 * literals, tree shapes, keyword and name case, the texts and positions of syntax errors, and the
 * nesting and chain limits. The helpers parsed, statement_of, select_of and first_item turn a
 * statement into text or extract the part under test. The front tests then check how parse_sql
 * maps zero or several statements and failures to error kinds, and how parse_table_reference
 * splits a name.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "sql/parser/parser.h"
#include "support/tree_dump.h"

namespace vv::sql {
namespace {

using Cases = std::vector<std::pair<std::string, std::string>>;

// The dump of every statement of `sql`, joined by " ; ", or the error text.
std::string parsed(std::string_view sql) {
  // An error becomes "error: " plus its message, so it can never equal a dump, and several
  // statements are joined with " ; ".
  auto statements = parse_statements(sql);
  if (!statements) return "error: " + statements.error().message;
  std::string out;
  for (const Statement& statement : *statements) {
    if (!out.empty()) out += " ; ";
    out += dump(statement);
  }
  return out;
}

// The one statement of `sql`, which must parse.
Statement statement_of(std::string_view sql) {
  // A parse failure is recorded as a non-fatal failure. A parse that yields zero or several
  // statements records nothing here. In both cases a placeholder OtherStatement is returned, so
  // the caller's own checks fail without crashing.
  auto statements = parse_statements(sql);
  // The ternary reads error() only when parsing failed.
  EXPECT_TRUE(statements.has_value()) << sql << ": " << (statements ? "" : statements.error().message);
  if (!statements || statements->size() != 1) return Statement{OtherStatement{"none"}};
  return std::move(statements->front());
}

// A statement that is not a query, or a query whose body is not a plain Select (a set operation or
// VALUES), gives a static empty Select. Callers then read empty fields instead of following a null
// pointer.
const Select& select_of(const Statement& statement) {
  static const Select empty;
  const Query* query = statement.as<Query>();
  if (query == nullptr) return empty;
  const Select* select = std::get_if<Select>(&query->body->node);
  return select != nullptr ? *select : empty;
}

// The first select item of SELECT <expr> as an expression.
const Expr* first_item(const Statement& statement) {
  // Returns nullptr when the select list is empty or its first item is not a bare expression, as
  // with an aliased item or a star.
  const Select& select = select_of(statement);
  if (select.projection.empty()) return nullptr;
  const auto* item = std::get_if<UnnamedExpr>(&select.projection.front());
  return item != nullptr ? &item->expr : nullptr;
}

// The returned pointer points into the local statement, so the dump is taken here, before the
// statement is destroyed.
std::string expr_dump(const std::string& expr) {
  const Statement statement = statement_of("SELECT " + expr);
  const Expr* item = first_item(statement);
  return item != nullptr ? dump(*item) : "no expression";
}

// The dumps fix precedence and grouping. AND binds tighter than OR, NOT wraps a whole comparison
// but not an AND, and unary minus binds tighter than multiplication. Chains of one operator group
// to the left. Numbers keep their written text, as in ".5" and "1.5e3", and a doubled quote in a
// string becomes one quote.
TEST(SqlParserTest, Expressions) {
  const Cases cases = {
      {"a", "Identifier(a)"},
      {"\"My Col\"", "Identifier(\"My Col\")"},
      {"`x`", "Identifier(`x`)"},
      {"t.a", "CompoundIdentifier(t.a)"},
      {"s.\"T\".a", "CompoundIdentifier(s.\"T\".a)"},
      {"5", "Number(\"5\")"},
      {"1.5e3", "Number(\"1.5e3\")"},
      {".5", "Number(\".5\")"},
      {"'it''s'", "SingleQuotedString(\"it's\")"},
      {"TRUE", "Boolean(true)"},
      {"false", "Boolean(false)"},
      {"NULL", "Null"},
      {"-5", "UnaryOp(Minus, Number(\"5\"))"},
      {"- - 5", "UnaryOp(Minus, UnaryOp(Minus, Number(\"5\")))"},
      {"+a", "UnaryOp(Plus, Identifier(a))"},
      {"(x)", "Nested(Identifier(x))"},
      {"((x))", "Nested(Nested(Identifier(x)))"},
      {"(1, 'a')", "Tuple([Number(\"1\"), SingleQuotedString(\"a\")])"},
      {"a AND b AND c", "BinaryOp(BinaryOp(Identifier(a), And, Identifier(b)), And, Identifier(c))"},
      {"a OR b OR c", "BinaryOp(BinaryOp(Identifier(a), Or, Identifier(b)), Or, Identifier(c))"},
      {"a OR b AND c", "BinaryOp(Identifier(a), Or, BinaryOp(Identifier(b), And, Identifier(c)))"},
      {"a AND b OR c", "BinaryOp(BinaryOp(Identifier(a), And, Identifier(b)), Or, Identifier(c))"},
      {"NOT a = b", "UnaryOp(Not, BinaryOp(Identifier(a), Eq, Identifier(b)))"},
      {"NOT a AND b", "BinaryOp(UnaryOp(Not, Identifier(a)), And, Identifier(b))"},
      {"-a * b + c", "BinaryOp(BinaryOp(UnaryOp(Minus, Identifier(a)), Multiply, Identifier(b)), Plus, Identifier(c))"},
      {"a + b * c", "BinaryOp(Identifier(a), Plus, BinaryOp(Identifier(b), Multiply, Identifier(c)))"},
      {"a - b - c", "BinaryOp(BinaryOp(Identifier(a), Minus, Identifier(b)), Minus, Identifier(c))"},
      {"a / b % c", "BinaryOp(BinaryOp(Identifier(a), Divide, Identifier(b)), Modulo, Identifier(c))"},
      {"a || 'x'", "BinaryOp(Identifier(a), StringConcat, SingleQuotedString(\"x\"))"},
      {"a + 1 = 2", "BinaryOp(BinaryOp(Identifier(a), Plus, Number(\"1\")), Eq, Number(\"2\"))"},
      {"a <> b", "BinaryOp(Identifier(a), NotEq, Identifier(b))"},
      {"a != b", "BinaryOp(Identifier(a), NotEq, Identifier(b))"},
      {"a <= b", "BinaryOp(Identifier(a), LtEq, Identifier(b))"},
      {"a >= b", "BinaryOp(Identifier(a), GtEq, Identifier(b))"},
      {"a < b", "BinaryOp(Identifier(a), Lt, Identifier(b))"},
      {"a > b", "BinaryOp(Identifier(a), Gt, Identifier(b))"},
      {"a = 1 AND b < 2",
       "BinaryOp(BinaryOp(Identifier(a), Eq, Number(\"1\")), And, BinaryOp(Identifier(b), Lt, Number(\"2\")))"},
      {"a IS NULL", "IsNull(Identifier(a))"},
      {"a IS NOT NULL", "IsNotNull(Identifier(a))"},
      {"x = 1 IS NULL", "IsNull(BinaryOp(Identifier(x), Eq, Number(\"1\")))"},
      {"a IN (1, 2, NULL)", "InList(Identifier(a), [Number(\"1\"), Number(\"2\"), Null])"},
      {"a NOT IN (1)", "NotInList(Identifier(a), [Number(\"1\")])"},
      {"a IN (SELECT b FROM u)",
       "InSubquery(Identifier(a), Query(body=Select(projection=[Identifier(b)], from=[Table(u)])))"},
      {"a NOT IN (SELECT b FROM u)",
       "NotInSubquery(Identifier(a), Query(body=Select(projection=[Identifier(b)], from=[Table(u)])))"},
      {"a BETWEEN 1 AND 10", "Between(Identifier(a), Number(\"1\"), Number(\"10\"))"},
      {"a NOT BETWEEN -1 AND 10", "NotBetween(Identifier(a), UnaryOp(Minus, Number(\"1\")), Number(\"10\"))"},
      {"a BETWEEN 1 AND 2 AND b", "BinaryOp(Between(Identifier(a), Number(\"1\"), Number(\"2\")), And, Identifier(b))"},
      {"name LIKE 'ab%'", "Like(Identifier(name), SingleQuotedString(\"ab%\"))"},
      {"name NOT LIKE 'a%'", "NotLike(Identifier(name), SingleQuotedString(\"a%\"))"},
      {"name LIKE 'a!%' ESCAPE '!'", "Like(Identifier(name), SingleQuotedString(\"a!%\"), ESCAPE \"!\")"},
      {"name ILIKE 'x'", "ILike(Identifier(name), SingleQuotedString(\"x\"))"},
      {"name NOT ILIKE 'x'", "NotILike(Identifier(name), SingleQuotedString(\"x\"))"},
      {"name LIKE 5", "Like(Identifier(name), Number(\"5\"))"},
      {"COUNT(*)", "Function(COUNT, [*])"},
      {"COUNT()", "Function(COUNT, [])"},
      {"count(DISTINCT x)", "Function(count, DISTINCT, [Identifier(x)])"},
      {"COUNT(ALL x)", "Function(COUNT, [Identifier(x)])"},
      {"sum(a, b)", "Function(sum, [Identifier(a), Identifier(b)])"},
      {"MAX(t.a)", "Function(MAX, [CompoundIdentifier(t.a)])"},
      {"COUNT(t.*)", "Function(COUNT, [t.*])"},
      {"f(a => 1)", "Function(f, [a => Number(\"1\")])"},
      {"\"count\"(x)", "Function(\"count\", [Identifier(x)])"},
      {"s.f(1)", "Function(s.f, [Number(\"1\")])"},
      {"LEFT(s, 2)", "Function(LEFT, [Identifier(s), Number(\"2\")])"},
      {"SUM(x) FILTER (WHERE x > 1)",
       "Function(SUM, [Identifier(x)], FILTER(BinaryOp(Identifier(x), Gt, Number(\"1\"))))"},
      {"rank() OVER w", "Function(rank, [], OVER(w))"},
      {"SUM(x) OVER (PARTITION BY y ORDER BY z DESC ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)",
       "Function(SUM, [Identifier(x)], OVER(WindowSpec(partition_by=[Identifier(y)], order_by=[OrderBy(Identifier(z), "
       "DESC)], frame=Rows(UnboundedPreceding, CurrentRow))))"},
      {"SUM(x) OVER (RANGE 3 PRECEDING)",
       "Function(SUM, [Identifier(x)], OVER(WindowSpec(frame=Range(Preceding(Number(\"3\"))))))"},
      {"SUM(x) OVER (GROUPS BETWEEN 1 PRECEDING AND 2 FOLLOWING)",
       "Function(SUM, [Identifier(x)], OVER(WindowSpec(frame=Groups(Preceding(Number(\"1\")), "
       "Following(Number(\"2\"))))))"},
      {"EXISTS (SELECT 1)", "Exists(Query(body=Select(projection=[Number(\"1\")])))"},
      {"NOT EXISTS (SELECT 1)", "NotExists(Query(body=Select(projection=[Number(\"1\")])))"},
      {"(SELECT 1)", "Subquery(Query(body=Select(projection=[Number(\"1\")])))"},
      {"CASE WHEN a THEN 1 ELSE 2 END", "Case([When(Identifier(a), Number(\"1\"))], ELSE Number(\"2\"))"},
      {"CASE a WHEN 1 THEN 'x' WHEN 2 THEN 'y' END",
       "Case(Identifier(a), [When(Number(\"1\"), SingleQuotedString(\"x\")), When(Number(\"2\"), "
       "SingleQuotedString(\"y\"))])"},
      {"CAST(a AS VARCHAR(10))", "Cast(Identifier(a), Varchar(10))"},
      {"CAST(b AS DECIMAL(10, 2))", "Cast(Identifier(b), Decimal(10, 2))"},
      {"N'nat'", "NationalStringLiteral(\"nat\")"},
      {"X'ff'", "HexStringLiteral(\"ff\")"},
      {"0xAB", "HexStringLiteral(\"AB\")"},
      {"E'a\\nb'", "EscapedStringLiteral(\"a\\nb\")"},
      {"$$dollar$$", "DollarQuotedString(\"dollar\")"},
      {"$tag$x$tag$", "DollarQuotedString(\"x\")"},
      {"?", "Placeholder(\"?\")"},
      {"$1", "Placeholder(\"$1\")"},
  };
  // Each case is checked independently, and the SQL is printed with any mismatch.
  for (const auto& [sql, expected] : cases) EXPECT_EQ(expr_dump(sql), expected) << sql;
}

// These dumps place ORDER BY, LIMIT, OFFSET, FETCH and locks on the Query, not on its Select.
// LIMIT ALL leaves no limit at all. INTERSECT groups before UNION in either written order. A
// parenthesised query stays a nested Query body, so its LIMIT and the outer ORDER BY stay apart.
TEST(SqlParserTest, Queries) {
  const Cases cases = {
      {"SELECT a FROM t WHERE a = -5",
       "Query(body=Select(projection=[Identifier(a)], from=[Table(t)], selection=BinaryOp(Identifier(a), Eq, "
       "UnaryOp(Minus, Number(\"5\")))))"},
      {"SELECT ALL a FROM t", "Query(body=Select(projection=[Identifier(a)], from=[Table(t)]))"},
      {"SELECT DISTINCT a FROM t",
       "Query(body=Select(distinct=Distinct, projection=[Identifier(a)], from=[Table(t)]))"},
      {"SELECT DISTINCT ON (a, b) a FROM t",
       "Query(body=Select(distinct=DistinctOn([Identifier(a), Identifier(b)]), projection=[Identifier(a)], "
       "from=[Table(t)]))"},
      {"SELECT TOP (5) WITH TIES a FROM t",
       "Query(body=Select(top=Top(Number(\"5\"), WITH TIES), projection=[Identifier(a)], from=[Table(t)]))"},
      {"SELECT DISTINCT TOP 3 PERCENT a FROM t",
       "Query(body=Select(distinct=Distinct, top=Top(Number(\"3\"), PERCENT), projection=[Identifier(a)], "
       "from=[Table(t)]))"},
      {"SELECT a b, c AS \"D\", t.*, *, s.t.* FROM t",
       "Query(body=Select(projection=[Identifier(a) AS b, Identifier(c) AS \"D\", t.*, *, s.t.*], from=[Table(t)]))"},
      {"SELECT *, a FROM t", "Query(body=Select(projection=[*, Identifier(a)], from=[Table(t)]))"},
      {"SELECT 1", "Query(body=Select(projection=[Number(\"1\")]))"},
      {"SELECT a INTO TEMP UNLOGGED TABLE x FROM t",
       "Query(body=Select(projection=[Identifier(a)], into=Into(TEMPORARY, UNLOGGED, TABLE, x), from=[Table(t)]))"},
      {"SELECT * FROM s.\"T\" AS u", "Query(body=Select(projection=[*], from=[Table(s.\"T\" AS u)]))"},
      {"SELECT * FROM a, b c (x, y)", "Query(body=Select(projection=[*], from=[Table(a), Table(b AS c(x, y))]))"},
      {"SELECT * FROM (a)", "Query(body=Select(projection=[*], from=[NestedJoin(Table(a))]))"},
      {"SELECT * FROM (SELECT 1) AS s",
       "Query(body=Select(projection=[*], from=[Derived(Query(body=Select(projection=[Number(\"1\")])) AS s)]))"},
      {"SELECT * FROM LATERAL (SELECT 1) l",
       "Query(body=Select(projection=[*], from=[Derived(LATERAL, Query(body=Select(projection=[Number(\"1\")])) AS "
       "l)]))"},
      {"SELECT * FROM ((SELECT 1) AS x JOIN b ON c)",
       "Query(body=Select(projection=[*], from=[NestedJoin(Derived(Query(body=Select(projection=[Number(\"1\")])) AS "
       "x) "
       "Inner(Table(b), On(Identifier(c))))]))"},
      {"SELECT * FROM f(1, 2) AS x",
       "Query(body=Select(projection=[*], from=[Table(f[Number(\"1\"), Number(\"2\")] AS x)]))"},
      {"SELECT * FROM a JOIN b ON a.id = b.a_id",
       "Query(body=Select(projection=[*], from=[Table(a) Inner(Table(b), On(BinaryOp(CompoundIdentifier(a.id), Eq, "
       "CompoundIdentifier(b.a_id))))]))"},
      {"SELECT * FROM a INNER JOIN b ON TRUE LEFT JOIN c ON x LEFT OUTER JOIN d ON y RIGHT JOIN e ON z "
       "RIGHT OUTER JOIN f ON w FULL JOIN g ON v FULL OUTER JOIN h ON u",
       "Query(body=Select(projection=[*], from=[Table(a) Inner(Table(b), On(Boolean(true))) LeftOuter(Table(c), "
       "On(Identifier(x))) LeftOuter(Table(d), On(Identifier(y))) RightOuter(Table(e), On(Identifier(z))) "
       "RightOuter(Table(f), On(Identifier(w))) FullOuter(Table(g), On(Identifier(v))) FullOuter(Table(h), "
       "On(Identifier(u)))]))"},
      {"SELECT * FROM a JOIN b USING (id, x) JOIN c USING ()",
       "Query(body=Select(projection=[*], from=[Table(a) Inner(Table(b), Using([id, x])) Inner(Table(c), "
       "Using([]))]))"},
      {"SELECT * FROM a NATURAL JOIN b NATURAL LEFT JOIN c CROSS JOIN d JOIN e",
       "Query(body=Select(projection=[*], from=[Table(a) Inner(Table(b), Natural) LeftOuter(Table(c), Natural) "
       "Cross(Table(d)) Inner(Table(e))]))"},
      {"SELECT * FROM a LEFT SEMI JOIN b ON x RIGHT ANTI JOIN c ON y CROSS APPLY f(1) OUTER APPLY g(2)",
       "Query(body=Select(projection=[*], from=[Table(a) LeftSemi(Table(b), On(Identifier(x))) RightAnti(Table(c), "
       "On(Identifier(y))) CrossApply(Table(f[Number(\"1\")])) OuterApply(Table(g[Number(\"2\")]))]))"},
      {"SELECT a FROM t GROUP BY a, t.b, 1 HAVING COUNT(*) > 5",
       "Query(body=Select(projection=[Identifier(a)], from=[Table(t)], group_by=[Identifier(a), "
       "CompoundIdentifier(t.b), Number(\"1\")], having=BinaryOp(Function(COUNT, [*]), Gt, Number(\"5\"))))"},
      {"SELECT x FROM t GROUP BY ALL CLUSTER BY a DISTRIBUTE BY b SORT BY c",
       "Query(body=Select(projection=[Identifier(x)], from=[Table(t)], group_by=ALL, cluster_by=[Identifier(a)], "
       "distribute_by=[Identifier(b)], sort_by=[Identifier(c)]))"},
      {"SELECT a FROM t WINDOW w AS (PARTITION BY a) QUALIFY x > 1",
       "Query(body=Select(projection=[Identifier(a)], from=[Table(t)], named_windows=[w AS "
       "WindowSpec(partition_by=[Identifier(a)])], qualify=BinaryOp(Identifier(x), Gt, Number(\"1\"))))"},
      {"SELECT a FROM t QUALIFY x WINDOW w AS (ORDER BY a)",
       "Query(body=Select(projection=[Identifier(a)], from=[Table(t)], named_windows=[w AS "
       "WindowSpec(order_by=[OrderBy(Identifier(a))])], qualify=Identifier(x)))"},
      {"SELECT a FROM t ORDER BY 1, t.b ASC NULLS FIRST, c DESC NULLS LAST LIMIT 10 OFFSET 2",
       "Query(body=Select(projection=[Identifier(a)], from=[Table(t)]), order_by=[OrderBy(Number(\"1\")), "
       "OrderBy(CompoundIdentifier(t.b), ASC, NULLS FIRST), OrderBy(Identifier(c), DESC, NULLS LAST)], "
       "limit=Number(\"10\"), offset=Offset(Number(\"2\")))"},
      {"SELECT a FROM t LIMIT ALL", "Query(body=Select(projection=[Identifier(a)], from=[Table(t)]))"},
      {"SELECT a FROM t LIMIT ALL OFFSET 3",
       "Query(body=Select(projection=[Identifier(a)], from=[Table(t)]), offset=Offset(Number(\"3\")))"},
      {"SELECT a FROM t LIMIT -1",
       "Query(body=Select(projection=[Identifier(a)], from=[Table(t)]), limit=UnaryOp(Minus, Number(\"1\")))"},
      {"SELECT a FROM t OFFSET 5 ROWS LIMIT 2",
       "Query(body=Select(projection=[Identifier(a)], from=[Table(t)]), limit=Number(\"2\"), "
       "offset=Offset(Number(\"5\"), "
       "ROWS))"},
      {"SELECT a FROM t LIMIT 3 BY d",
       "Query(body=Select(projection=[Identifier(a)], from=[Table(t)]), limit=Number(\"3\"), "
       "limit_by=[Identifier(d)])"},
      {"SELECT a FROM t FETCH FIRST 10 PERCENT ROWS ONLY",
       "Query(body=Select(projection=[Identifier(a)], from=[Table(t)]), fetch=Fetch(Number(\"10\"), PERCENT, ONLY))"},
      {"SELECT a FROM t FETCH NEXT ROW WITH TIES",
       "Query(body=Select(projection=[Identifier(a)], from=[Table(t)]), fetch=Fetch(WITH TIES))"},
      {"SELECT a FROM t FOR UPDATE OF t SKIP LOCKED FOR SHARE NOWAIT",
       "Query(body=Select(projection=[Identifier(a)], from=[Table(t)]), locks=[ForUpdate([t], SKIP LOCKED), "
       "ForShare([], NOWAIT)])"},
      {"WITH RECURSIVE r(a) AS (SELECT 1), s AS (SELECT 2) SELECT * FROM r",
       "Query(with=With(RECURSIVE, [Cte(r(a), Query(body=Select(projection=[Number(\"1\")]))), Cte(s, "
       "Query(body=Select(projection=[Number(\"2\")])))]), body=Select(projection=[*], from=[Table(r)]))"},
      {"SELECT 1 UNION SELECT 2 INTERSECT SELECT 3",
       "Query(body=Union(Select(projection=[Number(\"1\")]), Intersect(Select(projection=[Number(\"2\")]), "
       "Select(projection=[Number(\"3\")]))))"},
      {"SELECT 1 INTERSECT SELECT 2 UNION SELECT 3",
       "Query(body=Union(Intersect(Select(projection=[Number(\"1\")]), Select(projection=[Number(\"2\")])), "
       "Select(projection=[Number(\"3\")])))"},
      {"SELECT 1 EXCEPT ALL SELECT 2 UNION DISTINCT SELECT 3",
       "Query(body=Union(DISTINCT, Except(ALL, Select(projection=[Number(\"1\")]), "
       "Select(projection=[Number(\"2\")])), "
       "Select(projection=[Number(\"3\")])))"},
      {"(SELECT a FROM t LIMIT 1) ORDER BY a",
       "Query(body=Query(body=Select(projection=[Identifier(a)], from=[Table(t)]), limit=Number(\"1\")), "
       "order_by=[OrderBy(Identifier(a))])"},
      {"(SELECT 1) UNION (SELECT 2)",
       "Query(body=Union(Query(body=Select(projection=[Number(\"1\")])), "
       "Query(body=Select(projection=[Number(\"2\")]))))"},
      {"VALUES (1, 'a'), (2, 'b')",
       "Query(body=Values([[Number(\"1\"), SingleQuotedString(\"a\")], [Number(\"2\"), SingleQuotedString(\"b\")]]))"},
      {"SELECT 1 UNION VALUES (1)", "Query(body=Union(Select(projection=[Number(\"1\")]), Values([[Number(\"1\")]])))"},
      {"TABLE s.t", "Query(body=Table(s.t))"},
  };
  // Each case is checked independently, and the SQL is printed with any mismatch.
  for (const auto& [sql, expected] : cases) EXPECT_EQ(parsed(sql), expected) << sql;
}

// Statements without their own node dump as Statement(...) naming their leading words. CREATE
// TABLE AS keeps an empty column list beside its query. A column's REFERENCES dump lists ON DELETE
// before ON UPDATE, whatever order they were written in.
TEST(SqlParserTest, Statements) {
  const Cases cases = {
      {"INSERT INTO s.\"T\" (a, b) VALUES (1, 'x'), (-2, NULL)",
       "Insert(s.\"T\", columns=[a, b], source=Query(body=Values([[Number(\"1\"), SingleQuotedString(\"x\")], "
       "[UnaryOp(Minus, Number(\"2\")), Null]])))"},
      {"INSERT INTO t VALUES (TRUE)", "Insert(t, source=Query(body=Values([[Boolean(true)]])))"},
      {"INSERT INTO t DEFAULT VALUES", "Insert(t, DEFAULT VALUES)"},
      {"INSERT t SELECT * FROM u", "Insert(t, source=Query(body=Select(projection=[*], from=[Table(u)])))"},
      {"INSERT INTO t (a) (SELECT 1)",
       "Insert(t, columns=[a], source=Query(body=Query(body=Select(projection=[Number(\"1\")]))))"},
      {"INSERT INTO t VALUES (1) ORDER BY 1 LIMIT 1",
       "Insert(t, source=Query(body=Values([[Number(\"1\")]]), order_by=[OrderBy(Number(\"1\"))], "
       "limit=Number(\"1\")))"},
      {"CREATE TABLE IF NOT EXISTS s.t (a INT NOT NULL PRIMARY KEY, b VARCHAR(10) DEFAULT 'x' NOT NULL, "
       "CONSTRAINT pk PRIMARY KEY (a), UNIQUE (b), FOREIGN KEY (b) REFERENCES o (x) ON DELETE CASCADE, CHECK (a > 0))",
       "CreateTable(IF NOT EXISTS, s.t, columns=[ColumnDef(a, Int, [NotNull, PrimaryKey]), ColumnDef(b, Varchar(10), "
       "[Default(SingleQuotedString(\"x\")), NotNull])], constraints=[Constraint(pk, PrimaryKey([a])), Unique([b]), "
       "ForeignKey([b], o, [x], ON DELETE CASCADE), Check(BinaryOp(Identifier(a), Gt, Number(\"0\")))])"},
      {"CREATE OR REPLACE TEMPORARY TABLE t (a INT NULL UNIQUE, b TEXT COMMENT 'c' COLLATE \"C\" AUTO_INCREMENT "
       "CHECK (b > 0) REFERENCES o ON UPDATE SET NULL ON DELETE NO ACTION, c INT CONSTRAINT nn NOT NULL DEFAULT -1)",
       "CreateTable(OR REPLACE, TEMPORARY, t, columns=[ColumnDef(a, Int, [Null, Unique]), ColumnDef(b, Text, "
       "[Comment(\"c\"), Collate(\"C\"), AutoIncrement, Check(BinaryOp(Identifier(b), Gt, Number(\"0\"))), "
       "References(o, ON DELETE NO ACTION, ON UPDATE SET NULL)]), ColumnDef(c, Int, [Constraint(nn, NotNull), "
       "Default(UnaryOp(Minus, Number(\"1\")))])])"},
      {"CREATE TABLE \"My\".t (\"Col\" BIGINT)", "CreateTable(\"My\".t, columns=[ColumnDef(\"Col\", BigInt)])"},
      {"CREATE TABLE a.b.c (x INT)", "CreateTable(a.b.c, columns=[ColumnDef(x, Int)])"},
      {"CREATE TABLE t ()", "CreateTable(t, columns=[])"},
      {"CREATE TABLE t AS SELECT * FROM u",
       "CreateTable(t, columns=[], query=Query(body=Select(projection=[*], from=[Table(u)])))"},
      {"CREATE TABLE t (a INT) AS SELECT 1",
       "CreateTable(t, columns=[ColumnDef(a, Int)], query=Query(body=Select(projection=[Number(\"1\")])))"},
      {"UPDATE t AS x SET a.b = 1, c = d FROM u WHERE e",
       "Update(Table(t AS x), assignments=[a.b = Number(\"1\"), c = Identifier(d)], from=Table(u), "
       "selection=Identifier(e))"},
      {"DELETE FROM t WHERE x = 1", "Delete(from=[Table(t)], selection=BinaryOp(Identifier(x), Eq, Number(\"1\")))"},
      {"DELETE t", "Delete(from=[Table(t)])"},
      {"DROP TABLE IF EXISTS a, s.b CASCADE", "Drop(TABLE, IF EXISTS, [a, s.b], CASCADE)"},
      {"drop view v restrict", "Drop(VIEW, [v], RESTRICT)"},
      {"DROP MATERIALIZED VIEW v", "Drop(MATERIALIZED VIEW, [v])"},
      {"DROP INDEX i", "Drop(INDEX, [i])"},
      {"DROP SCHEMA s", "Drop(SCHEMA, [s])"},
      {"ALTER TABLE t ADD COLUMN x INT", "Statement(ALTER TABLE)"},
      {"CREATE UNIQUE INDEX i ON t (a)", "Statement(CREATE UNIQUE INDEX)"},
      {"CREATE INDEX i ON t (a)", "Statement(CREATE INDEX)"},
      {"CREATE SCHEMA s", "Statement(CREATE SCHEMA)"},
      {"CREATE OR REPLACE VIEW v AS SELECT 1", "Statement(CREATE VIEW)"},
      {"CREATE DATABASE d", "Statement(CREATE DATABASE)"},
      {"SHOW TABLES", "Statement(SHOW)"},
      {"EXPLAIN SELECT (1)", "Statement(EXPLAIN)"},
      {"DESCRIBE t", "Statement(DESCRIBE)"},
      {"BEGIN", "Statement(BEGIN)"},
      {"START TRANSACTION", "Statement(START)"},
      {"COMMIT", "Statement(COMMIT)"},
      {"ROLLBACK", "Statement(ROLLBACK)"},
      {"SET x = 1", "Statement(SET)"},
      {"USE db", "Statement(USE)"},
      {"TRUNCATE TABLE t", "Statement(TRUNCATE)"},
      {"GRANT SELECT ON t TO u", "Statement(GRANT)"},
      {"SHOW TABLES; SELECT 1", "Statement(SHOW) ; Query(body=Select(projection=[Number(\"1\")]))"},
  };
  // Each case is checked independently, and the SQL is printed with any mismatch.
  for (const auto& [sql, expected] : cases) EXPECT_EQ(parsed(sql), expected) << sql;
}

// Refusal texts embed these renderings ("Unsupported data type: {}").
TEST(SqlParserTest, DataTypesKeepTheirSpellingAndPrintTheirDebugForm) {
  // Each spelling keeps its own form, so INT and INTEGER, or DECIMAL and NUMERIC, stay apart.
  // INT[] and ARRAY<INT> print alike. Any name the parser does not know becomes Custom, with its
  // arguments as strings and any quotes of a quoted name kept and escaped.
  const Cases cases = {
      {"CHAR", "Char"},
      {"CHAR(3)", "Char(3)"},
      {"CHARACTER", "Character"},
      {"CHARACTER(10)", "Character(10)"},
      {"CHAR VARYING(5)", "CharVarying(5)"},
      {"CHARACTER VARYING(5)", "CharacterVarying(5)"},
      {"CHARACTER LARGE OBJECT", "CharacterLargeObject"},
      {"CHAR LARGE OBJECT(8)", "CharLargeObject(8)"},
      {"VARCHAR(255)", "Varchar(255)"},
      {"NVARCHAR(9)", "Nvarchar(9)"},
      {"text", "Text"},
      {"STRING", "String"},
      {"UUID", "Uuid"},
      {"CLOB", "Clob"},
      {"BINARY(4)", "Binary(4)"},
      {"VARBINARY", "Varbinary"},
      {"BLOB", "Blob"},
      {"BYTES", "Bytes"},
      {"BYTEA", "Bytea"},
      {"NUMERIC(10, 2)", "Numeric(10, 2)"},
      {"DECIMAL", "Decimal"},
      {"BIGNUMERIC", "BigNumeric"},
      {"BIGDECIMAL", "BigDecimal"},
      {"DEC(5)", "Dec(5)"},
      {"FLOAT(53)", "Float(53)"},
      {"REAL", "Real"},
      {"DOUBLE", "Double"},
      {"DOUBLE PRECISION", "DoublePrecision"},
      {"FLOAT4", "Float4"},
      {"FLOAT8", "Float8"},
      {"FLOAT64", "Float64"},
      {"TINYINT", "TinyInt"},
      {"SMALLINT", "SmallInt"},
      {"MEDIUMINT", "MediumInt"},
      {"INT", "Int"},
      {"INTEGER", "Integer"},
      {"BIGINT", "BigInt"},
      {"INT2", "Int2"},
      {"INT4", "Int4"},
      {"INT8", "Int8"},
      {"INT64", "Int64"},
      {"TINYINT UNSIGNED", "UnsignedTinyInt"},
      {"SMALLINT UNSIGNED", "UnsignedSmallInt"},
      {"MEDIUMINT UNSIGNED", "UnsignedMediumInt"},
      {"INT UNSIGNED", "UnsignedInt"},
      {"INT(11) UNSIGNED", "UnsignedInt(11)"},
      {"INTEGER UNSIGNED", "UnsignedInteger"},
      {"BIGINT UNSIGNED", "UnsignedBigInt"},
      {"INT2 UNSIGNED", "UnsignedInt2"},
      {"INT4 UNSIGNED", "UnsignedInt4"},
      {"INT8 UNSIGNED", "UnsignedInt8"},
      {"BOOL", "Bool"},
      {"BOOLEAN", "Boolean"},
      {"DATE", "Date"},
      {"TIME", "Time"},
      {"TIME WITHOUT TIME ZONE", "Time(WithoutTimeZone)"},
      {"DATETIME", "Datetime"},
      {"TIMESTAMP", "Timestamp"},
      {"TIMESTAMP(3) WITH TIME ZONE", "Timestamp(3, WithTimeZone)"},
      {"INTERVAL", "Interval"},
      {"JSON", "Json"},
      {"JSONB", "Jsonb"},
      {"REGCLASS", "Regclass"},
      {"ARRAY", "Array"},
      {"ARRAY<INT>", "Array(Int)"},
      {"ARRAY<ARRAY<TEXT>>", "Array(Array(Text))"},
      {"INT[]", "Array(Int)"},
      {"INT[][]", "Array(Array(Int))"},
      {"ENUM('a', 'b')", "Enum(\"a\", \"b\")"},
      {"SET('x')", "Set(\"x\")"},
      {"STRUCT<a INT, TEXT>", "Struct(a Int, Text)"},
      {"geo", "Custom(\"geo\")"},
      {"geo(4326, 'x')", "Custom(\"geo\", \"4326\", \"x\")"},
      {"s.my_type", "Custom(\"s.my_type\")"},
      {"\"My Type\"", "Custom(\"\\\"My Type\\\"\")"},
  };
  for (const auto& [type, expected] : cases) {
    // Each type text becomes the only column type of a CREATE TABLE. The ASSERTs end the test at
    // the first type that fails to give one column.
    const Statement statement = statement_of("CREATE TABLE t (c " + type + ")");
    const auto* create = statement.as<CreateTable>();
    ASSERT_NE(create, nullptr) << type;
    ASSERT_EQ(create->columns.size(), 1u) << type;
    EXPECT_EQ(debug_form(create->columns[0].data_type), expected) << type;
  }
}

// Refusal texts embed these renderings ("Unsupported value type: {}").
TEST(SqlParserTest, LiteralsPrintTheirDebugForm) {
  // 12.50 keeps its trailing zero because numbers are kept as text. Only unsigned literals appear
  // here because a sign makes a UnaryOp, and as<Value>() below would then give nullptr.
  const Cases cases = {
      {"TRUE", "Boolean(true)"},
      {"FALSE", "Boolean(false)"},
      {"NULL", "Null"},
      {"12.50", "Number(\"12.50\")"},
      {"'a\"b'", "SingleQuotedString(\"a\\\"b\")"},
      {"N'x'", "NationalStringLiteral(\"x\")"},
      {"X'0a'", "HexStringLiteral(\"0a\")"},
      {"E'tab\\t'", "EscapedStringLiteral(\"tab\\t\")"},
      {"$$a$$", "DollarQuotedString(\"a\")"},
      {"?", "Placeholder(\"?\")"},
      {"$2", "Placeholder(\"$2\")"},
  };
  for (const auto& [sql, expected] : cases) {
    // Each literal is the only cell of a one-row VALUES.
    const Statement statement = statement_of("INSERT INTO t VALUES (" + sql + ")");
    const auto* insert = statement.as<Insert>();
    // The && is evaluated left to right, so source is read only after insert is known to be
    // non-null.
    ASSERT_TRUE(insert != nullptr && insert->source) << sql;
    const auto* values = std::get_if<Values>(&insert->source->body->node);
    // Requires exactly one row holding exactly one cell before that cell is read.
    ASSERT_TRUE(values != nullptr && values->rows.size() == 1 && values->rows[0].size() == 1) << sql;
    const auto* value = values->rows[0][0].as<Value>();
    ASSERT_NE(value, nullptr) << sql;
    EXPECT_EQ(debug_form(*value), expected) << sql;
  }
}

// The shapes that later stages tell apart: a signed number is an operator
// applied to a literal, parentheses stay, chains group to the left,
// INTERSECT groups first, "x" is a name and never a string.
TEST(SqlParserTest, ShapesThatReadersRelyOn) {
  {
    const Statement statement = statement_of("INSERT INTO t VALUES (-5)");
    // std::get throws std::bad_variant_access if the body is not a Values node, which fails the
    // test with an exception.
    const auto& rows = std::get<Values>(statement.as<Insert>()->source->body->node).rows;
    // -5 is a Minus operator over the number 5, whose text is "5" without the sign.
    const auto* minus = rows[0][0].as<UnaryOp>();
    ASSERT_NE(minus, nullptr);
    EXPECT_EQ(minus->op, UnaryOperator::Minus);
    const auto* five = minus->expr->as<Value>();
    ASSERT_NE(five, nullptr);
    EXPECT_EQ(five->kind, ValueKind::Number);
    EXPECT_EQ(five->text, "5");
  }
  {
    const Statement statement = statement_of("SELECT * FROM t WHERE (x)");
    // The parentheses survive as a Nested node around the name instead of being dropped.
    const auto* nested = select_of(statement).selection->as<Nested>();
    ASSERT_NE(nested, nullptr);
    EXPECT_EQ(nested->expr->as<Ident>()->value, "x");
  }
  {
    const Statement statement = statement_of("SELECT * FROM t WHERE a AND b AND c");
    // Left grouping puts the last operand, c, on the right of the top node and (a AND b) on its
    // left.
    const auto* top = select_of(statement).selection->as<BinaryOp>();
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->op, BinaryOperator::And);
    EXPECT_EQ(top->right->as<Ident>()->value, "c");
    const auto* left = top->left->as<BinaryOp>();
    ASSERT_NE(left, nullptr);
    EXPECT_EQ(left->left->as<Ident>()->value, "a");
    EXPECT_EQ(left->right->as<Ident>()->value, "b");
  }
  {
    const Statement statement = statement_of("SELECT 1 UNION SELECT 2 INTERSECT SELECT 3");
    // UNION is at the top, with a plain Select on its left and the INTERSECT on its right, because
    // INTERSECT groups first.
    const auto* top = std::get_if<SetOperation>(&statement.as<Query>()->body->node);
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->op, SetOperator::Union);
    EXPECT_NE(std::get_if<Select>(&top->left->node), nullptr);
    const auto* right = std::get_if<SetOperation>(&top->right->node);
    ASSERT_NE(right, nullptr);
    EXPECT_EQ(right->op, SetOperator::Intersect);
  }
  {
    const Statement statement = statement_of("SELECT \"x\", `Y` FROM t WHERE a = \"b\"");
    // Both double quotes and backticks make identifiers; value holds the name without its quotes,
    // and quote records which quote character was used.
    const auto* x = first_item(statement)->as<Ident>();
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->value, "x");
    EXPECT_EQ(x->quote, '"');
    const auto* comparison = select_of(statement).selection->as<BinaryOp>();
    // A double-quoted "b" on the right of a comparison is still a name, not a string literal.
    ASSERT_NE(comparison->right->as<Ident>(), nullptr);
    EXPECT_EQ(comparison->right->as<Ident>()->value, "b");
  }
}

TEST(SqlParserTest, KeywordsIgnoreCaseAndNamesKeepIt) {
  // Lower-case keywords must give exactly the same dump as upper-case ones, and names such as
  // MyCol and MySchema keep their case.
  EXPECT_EQ(parsed("select MyCol from MySchema.MyTable where MyCol = 1"),
            parsed("SELECT MyCol FROM MySchema.MyTable WHERE MyCol = 1"));
  EXPECT_EQ(parsed("SeLeCt MyCol FrOm T"), "Query(body=Select(projection=[Identifier(MyCol)], from=[Table(T)]))");
  // Delimited words are names even when they spell keywords.
  EXPECT_EQ(parsed("SELECT \"select\" FROM \"from\""),
            "Query(body=Select(projection=[Identifier(\"select\")], from=[Table(\"from\")]))");
  // Keywords that mean no clause serve as names.
  EXPECT_EQ(
      parsed("SELECT key, first, comment FROM t"),
      "Query(body=Select(projection=[Identifier(key), Identifier(first), Identifier(comment)], from=[Table(t)]))");
}

// to_string prints a name as it was written, quotes and doubled quote characters included. The
// stored part value holds the name with its quotes removed and doubled quotes halved, as the last
// check shows.
TEST(SqlParserTest, NamesPrintAsWritten) {
  const Cases cases = {
      {"INSERT INTO t VALUES (1)", "t"},
      {"INSERT INTO s.t VALUES (1)", "s.t"},
      {"INSERT INTO \"My S\".\"T\" VALUES (1)", "\"My S\".\"T\""},
      {"INSERT INTO `a`.b VALUES (1)", "`a`.b"},
      {"INSERT INTO \"a\"\"b\" VALUES (1)", "\"a\"\"b\""},
      {"INSERT INTO a.b.c VALUES (1)", "a.b.c"},
  };
  for (const auto& [sql, expected] : cases) {
    const Statement statement = statement_of(sql);
    ASSERT_NE(statement.as<Insert>(), nullptr) << sql;
    // table_name is the Insert's target name, and to_string joins its parts with points.
    EXPECT_EQ(to_string(statement.as<Insert>()->table_name), expected) << sql;
  }
  const Statement quoted = statement_of("INSERT INTO \"a\"\"b\" VALUES (1)");
  // The stored value of "a""b" has a single quote character in the middle.
  EXPECT_EQ(quoted.as<Insert>()->table_name.parts[0].value, "a\"b");
}

TEST(SqlParserTest, SyntaxErrorsNameTheTokenAndItsPosition) {
  const Cases cases = {
      {"SELECT", "Expected: an expression, found: EOF at Line: 1, Column 7"},
      {"SELECT FROM t", "Expected: an expression, found: FROM at Line: 1, Column 8"},
      {"SELECT a FROM", "Expected: identifier, found: EOF at Line: 1, Column 14"},
      {"SELECT a,\n  b FROM t WHERE", "Expected: an expression, found: EOF at Line: 2, Column 17"},
      {"SELECT 1 SELECT 2", "Expected: end of statement, found: SELECT at Line: 1, Column 10"},
      {"SELECT a, FROM t", "Expected: an expression, found: FROM at Line: 1, Column 11"},
      {"FOO BAR", "Expected: an SQL statement, found: FOO at Line: 1, Column 1"},
      {"\"SELECT\" 1", "Expected: an SQL statement, found: \"SELECT\" at Line: 1, Column 1"},
      {"CREATE TABLE t (a INT,)", "Expected: identifier, found: ) at Line: 1, Column 23"},
      {"SELECT f(a,)", "Expected: an expression, found: ) at Line: 1, Column 12"},
      {"SELECT * FROM (SELECT a FRM t)", "Expected: ), found: t at Line: 1, Column 29"},
      {"SELECT a IS 5", "Expected: NULL, found: 5 at Line: 1, Column 13"},
      {"SELECT * FROM a NATURAL b", "Expected: a join type after NATURAL, found: b at Line: 1, Column 25"},
      {"SELECT a FROM t WHERE a IN ()", "Expected: an expression, found: ) at Line: 1, Column 29"},
      {"INSERT INTO t", "Expected: SELECT, VALUES, or a subquery in the query body, found: EOF at Line: 1, Column 14"},
      {"INSERT INTO t VALUES ()", "Expected: an expression, found: ) at Line: 1, Column 23"},
      {"CREATE FOO x",
       "Expected: TABLE, INDEX, VIEW or another object type after CREATE, found: FOO at Line: 1, Column 8"},
      {"DROP x", "Expected: TABLE, VIEW, INDEX or another object type after DROP, found: x at Line: 1, Column 6"},
      {"SHOW (", "Expected: ), found: EOF at Line: 1, Column 7"},
      // Columns count characters, not bytes.
      {"SELECT 'é', x y z", "Expected: end of statement, found: z at Line: 1, Column 17"},
      {"SELECT 1\r\nFROM\r\n", "Expected: identifier, found: EOF at Line: 3, Column 1"},
      {"SELECT 'abc", "Unterminated string literal at Line: 1, Column 8"},
      {"SELECT a\nFROM t WHERE @", "Unexpected character \"@\" at Line: 2, Column 14"},
  };
  // parsed adds "error: " to every error, so the expected text carries it too.
  for (const auto& [sql, expected] : cases) EXPECT_EQ(parsed(sql), "error: " + expected) << sql;
}

// Returns times copies of text, or "" when times is zero.
std::string repeat(std::string_view text, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

// operands copies of operand separated by op; an operands value of 0 or 1 gives operand alone.
std::string chain(std::string_view operand, std::string_view op, size_t operands) {
  std::string out(operand);
  for (size_t i = 1; i < operands; ++i) {
    out += op;
    out += operand;
  }
  return out;
}

TEST(SqlParserTest, NestingBeyondTheLimitFails) {
  // An expression fails at 100 parentheses. Every other kind of nesting tried here (parenthesised
  // FROM items, prefix operators, scalar sub-queries, CASE, array types and parenthesised queries)
  // already fails at 60 levels.
  const std::string limit = "error: recursion limit exceeded";
  EXPECT_EQ(parsed("SELECT " + repeat("(", 100) + "1" + repeat(")", 100)), limit);
  EXPECT_EQ(parsed("SELECT * FROM " + repeat("(", 60) + "t" + repeat(")", 60)), limit);
  EXPECT_EQ(parsed("SELECT " + repeat("- ", 60) + "1"), limit);
  EXPECT_EQ(parsed("SELECT " + repeat("NOT ", 60) + "a"), limit);
  EXPECT_EQ(parsed("SELECT " + repeat("(SELECT ", 60) + "1" + repeat(")", 60)), limit);
  EXPECT_EQ(parsed("SELECT " + repeat("CASE WHEN ", 60) + "1" + repeat(" THEN 1 END", 60)), limit);
  EXPECT_EQ(parsed("SELECT CAST(a AS " + repeat("ARRAY<", 60) + "INT" + repeat(">", 60) + ")"), limit);
  EXPECT_EQ(parsed("SELECT CAST(a AS INT" + repeat("[]", 60) + ")"), limit);
  EXPECT_EQ(parsed(repeat("(", 60) + "SELECT 1" + repeat(")", 60)), limit);

  // Twenty levels are within the limit and must keep all twenty Nested nodes.
  const std::string twenty = "SELECT " + repeat("(", 20) + "1" + repeat(")", 20);
  const Statement statement = statement_of(twenty);
  const Expr* expr = first_item(statement);
  int levels = 0;
  // Unwraps Nested nodes one at a time and counts them until the first node of another kind.
  while (expr != nullptr && expr->as<Nested>() != nullptr) {
    expr = expr->as<Nested>()->expr.get();
    ++levels;
  }
  EXPECT_EQ(levels, 20);
  // Three levels of IN sub-queries parse and nest in the dump, one inside the next.
  EXPECT_EQ(parsed("SELECT a FROM t WHERE a IN (SELECT b FROM u WHERE b IN (SELECT c FROM v WHERE c IN "
                   "(SELECT d FROM w)))"),
            "Query(body=Select(projection=[Identifier(a)], from=[Table(t)], selection=InSubquery(Identifier(a), "
            "Query(body=Select(projection=[Identifier(b)], from=[Table(u)], selection=InSubquery(Identifier(b), "
            "Query(body=Select(projection=[Identifier(c)], from=[Table(v)], selection=InSubquery(Identifier(c), "
            "Query(body=Select(projection=[Identifier(d)], from=[Table(w)])))))))))))");
}

TEST(SqlParserTest, OperatorChainsAreCappedAtAThousandOperands) {
  const std::string limit = "error: recursion limit exceeded";
  // A chain of 1000 operands parses into a left-deep tree of depth exactly 1000 for each operator,
  // and adding one more operand fails.
  for (const std::string_view op : {" + ", " AND ", " OR ", " || ", " * "}) {
    const auto ok = parse_statements("SELECT " + chain("a", op, 1000));
    ASSERT_TRUE(ok.has_value()) << op;
    EXPECT_EQ(tree_depth(ok->front()), 1000u) << op;
    EXPECT_EQ(parsed("SELECT " + chain("a", op, 1001)), limit) << op;
  }
  // The same cap applies to set operations chained with UNION ALL.
  EXPECT_TRUE(parse_statements(chain("SELECT 1", " UNION ALL ", 1000)).has_value());
  EXPECT_EQ(parsed(chain("SELECT 1", " UNION ALL ", 1001)), limit);
  // repeat(..., 1) is just "a IS NULL", so the text applies IS NULL 1001 times in a row, one more
  // than the cap.
  EXPECT_EQ(parsed("SELECT " + repeat("a IS NULL", 1) + repeat(" IS NULL", 1000)), limit);
  // A long chain in every one of many values is fine: each is its own chain.
  EXPECT_TRUE(parse_statements("SELECT " + chain(chain("a", " + ", 900), ", ", 20)).has_value());
}

// Chains stacked inside one another would make a tree deeper than any
// reader walks recursively; such a statement is refused as well.
TEST(SqlParserTest, StackedChainsBeyondTheDepthLimitFail) {
  // A parenthesised 900-operand chain followed by one more operator and another 900-operand chain
  // must stay within kDepthLimit.
  const std::string inner = "(" + chain("a", " + ", 900) + ")";
  const std::string two = "SELECT " + inner + " + " + chain("b", " + ", 900);
  const auto shallow = parse_statements(two);
  ASSERT_TRUE(shallow.has_value());
  EXPECT_LE(tree_depth(shallow->front()), kDepthLimit);
  // Each parenthesised chain is the first operand of the next: the depths add.
  std::string deep = "a";
  // Three wrapped levels of 800 additions each fail, while two levels parse with a depth above
  // 1600. The limit therefore lies between these two totals.
  for (int level = 0; level < 3; ++level) deep = "(" + deep + repeat(" + a", 800) + ")";
  EXPECT_EQ(parsed("SELECT " + deep), "error: recursion limit exceeded");
  std::string fits = "a";
  for (int level = 0; level < 2; ++level) fits = "(" + fits + repeat(" + a", 800) + ")";
  const auto fitting = parse_statements("SELECT " + fits);
  ASSERT_TRUE(fitting.has_value());
  // Depth greater than 1600 shows that the two chains stack instead of being flattened.
  EXPECT_GT(tree_depth(fitting->front()), 1600u);
}

}  // namespace
}  // namespace vv::sql

namespace vv {
namespace {

TEST(SqlParserFrontTest, TextWithoutStatementsIsAnEmptyQuery) {
  const SqlParser parser;
  // Whitespace, comments and lone semicolons on their own count as no statement at all.
  for (const std::string_view sql :
       {"", "   \n\t", "-- only a comment", "/* block */", ";", " ; ;; ", "/* a */ ; -- b"}) {
    const auto result = parser.parse_sql(sql);
    ASSERT_FALSE(result.has_value()) << sql;
    // The error must equal the one built by SqlError::empty_query(), and its text is checked as
    // well.
    EXPECT_EQ(result.error(), SqlError::empty_query()) << sql;
    EXPECT_EQ(result.error().text(), "Empty query");
  }
}

TEST(SqlParserFrontTest, ExactlyOneStatement) {
  const SqlParser parser;
  // Leading, trailing and repeated semicolons around a single statement are accepted.
  EXPECT_TRUE(parser.parse_sql("SELECT 1;").has_value());
  EXPECT_TRUE(parser.parse_sql("; SELECT 1 ;;").has_value());
  // Two statements give the MultipleStatements text, with or without a trailing semicolon.
  for (const std::string_view sql : {"SELECT 1; SELECT 2", "SELECT 1;SELECT 2;", "DROP TABLE a; DROP TABLE b"}) {
    const auto result = parser.parse_sql(sql);
    ASSERT_FALSE(result.has_value()) << sql;
    EXPECT_EQ(result.error().text(), "Multiple statements not supported") << sql;
  }
  // A second statement that does not parse is a syntax error.
  const auto broken = parser.parse_sql("SELECT 1; SELEC 2");
  ASSERT_FALSE(broken.has_value());
  // The kind is ParseError rather than MultipleStatements, so parse_sql reports a syntax error
  // anywhere in the text before it counts statements.
  EXPECT_EQ(broken.error().kind, SqlError::Kind::ParseError);
}

TEST(SqlParserFrontTest, FailuresBecomeParseErrors) {
  const SqlParser parser;
  // The front wraps parser messages in its own prefix. This applies to tokenizer errors, the
  // recursion limit and syntax errors alike. An unterminated quoted name is reported at the
  // position of its opening quote.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SELECT 'abc", "Parse error: sql parser error: Unterminated string literal at Line: 1, Column 8"},
      {"SELECT\n  \"abc",
       "Parse error: sql parser error: Expected close delimiter '\"' before EOF at Line: 2, Column 3"},
      {"SELECT " + std::string(100, '(') + "1" + std::string(100, ')'),
       "Parse error: sql parser error: recursion limit exceeded"},
      {"SELECT FROM", "Parse error: sql parser error: Expected: an expression, found: FROM at Line: 1, Column 8"},
  };
  for (const auto& [sql, expected] : cases) {
    const auto result = parser.parse_sql(sql);
    ASSERT_FALSE(result.has_value()) << sql;
    EXPECT_EQ(result.error().kind, SqlError::Kind::ParseError) << sql;
    EXPECT_EQ(result.error().text(), expected) << sql;
  }
}

TEST(SqlParserFrontTest, StatementKinds) {
  const SqlParser parser;
  // as<T>() gives the node of the named kind, or nullptr. WITH, VALUES and parenthesised selects
  // all come back as a Query, and ALTER TABLE comes back as OtherStatement.
  EXPECT_NE(parser.parse_sql("SELECT 1")->as<sql::Query>(), nullptr);
  EXPECT_NE(parser.parse_sql("VALUES (1)")->as<sql::Query>(), nullptr);
  EXPECT_NE(parser.parse_sql("(SELECT 1)")->as<sql::Query>(), nullptr);
  EXPECT_NE(parser.parse_sql("WITH a AS (SELECT 1) SELECT * FROM a")->as<sql::Query>(), nullptr);
  EXPECT_NE(parser.parse_sql("INSERT INTO t VALUES (1)")->as<sql::Insert>(), nullptr);
  EXPECT_NE(parser.parse_sql("CREATE TABLE t (a INT)")->as<sql::CreateTable>(), nullptr);
  EXPECT_NE(parser.parse_sql("UPDATE t SET a = 1")->as<sql::Update>(), nullptr);
  EXPECT_NE(parser.parse_sql("DELETE FROM t")->as<sql::Delete>(), nullptr);
  EXPECT_NE(parser.parse_sql("DROP TABLE nowhere")->as<sql::Drop>(), nullptr);
  EXPECT_NE(parser.parse_sql("ALTER TABLE t RENAME TO u")->as<sql::OtherStatement>(), nullptr);
}

TEST(SqlParserFrontTest, TableReferenceSplitsAtTheFirstPoint) {
  // The split is at the first point, with no special treatment of quotes. "a.b.c" gives schema a
  // and table "b.c". A name without a point has no schema, while a leading point gives an empty
  // schema. Quotes are kept, and the empty name gives no schema and an empty table.
  const std::vector<std::tuple<std::string, std::optional<std::string>, std::string>> cases = {
      {"t", std::nullopt, "t"}, {"s.t", "s", "t"}, {"a.b.c", "a", "b.c"},
      {".t", "", "t"},          {"s.", "s", ""},   {"\"My S\".\"T\"", "\"My S\"", "\"T\""},
      {"", std::nullopt, ""},
  };
  for (const auto& [name, schema, table] : cases) {
    // Both parts are compared, so an empty schema and a missing schema count as different results.
    const auto [got_schema, got_table] = SqlParser::parse_table_reference(name);
    EXPECT_EQ(got_schema, schema) << name;
    EXPECT_EQ(got_table, table) << name;
  }
}

}  // namespace
}  // namespace vv
