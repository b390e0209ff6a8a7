/*
 * Exercises SqlEngine::execute_sql end to end on a fresh Database3 per test. It covers how
 * statements are dispatched or refused, the text of each outcome, CREATE TABLE type mapping,
 * schemas, names and NOT NULL recording, and INSERT's literal coercion, refusals and per-row
 * failure. It also covers the optional check an engine runs before each INSERT, and the free
 * functions literal_value, number_for_column and catalog_table_reference. The fixture's run
 * flattens success and failure into one string, so most tests are tables of SQL and expected text.
 * rows_of and columns_of read back through the database itself, confirming what a statement stored
 * rather than what it reported.
 */
#include "sql/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "database3_test_access.h"
#include "manipulation/interface/catalog_columns.h"
#include "sql/execution/catalog_statements.h"
#include "view/utils/execution_context.h"

namespace vv {
namespace {

using Columns = std::vector<std::pair<std::string, std::string>>;
using Cases = std::vector<std::pair<std::string, std::string>>;

// The fixture gives each test a new database and an engine bound to it.
class SqlEngineTest : public ::testing::Test {
 protected:
  std::shared_ptr<Database3> db_ = Database3::new_database();
  // engine_ follows db_ in declaration order, so it is constructed over the initialized database.
  SqlEngine engine_{db_};

  // The outcome's text, or "error: " and the error's text.
  std::string run(std::string_view sql) {
    auto result = engine_.execute_sql(sql);
    // Success and failure both become a string, with failures prefixed by "error: ", so one
    // expectation string can describe either.
    return result ? result->text() : "error: " + result.error().text();
  }

  void run_ok(std::string_view sql) {
    auto result = engine_.execute_sql(sql);
    ASSERT_TRUE(result.has_value()) << sql << ": " << result.error().text();
  }

  uint64_t table_id(std::string_view schema, std::string_view table) {
    auto ids = db_->find_table(schema, table);
    EXPECT_TRUE(ids.has_value()) << schema << "." << table;
    // Returns 0 when the table is missing, after recording a failed expectation.
    return ids ? ids->second : 0;
  }

  Columns columns_of(std::string_view schema, std::string_view table) {
    auto columns = db_->get_table_column_info(table_id(schema, table));
    EXPECT_TRUE(columns.has_value());
    // Pairs are column name and catalog type name. Expectations list them in the order the columns
    // were declared.
    return columns ? *columns : Columns{};
  }

  // Every row of the table, cells in the order of `names`, rows sorted by
  // their variant forms (stored rows come in random row-id order).
  std::vector<std::vector<std::string>> rows_of(std::string_view table, const std::vector<std::string>& names) {
    auto rows = db_->select_by_names(table_id("default", table), names, std::nullopt, std::nullopt);
    EXPECT_TRUE(rows.has_value());
    std::vector<std::vector<std::string>> out;
    if (!rows) return out;
    for (const auto& row : *rows) {
      std::vector<std::string> cells;
      for (const ColumnValue& value : row) cells.push_back(value.variant_form());
      out.push_back(std::move(cells));
    }
    // Sorting makes the result independent of row-id order. Cells sort as text, so for example
    // "Int64(2)" comes before "Int64(7)", and both come before "Null" because 'I' < 'N'.
    std::sort(out.begin(), out.end());
    return out;
  }

  bool has_schema(std::string_view schema) {
    const auto schemas = db_->list_schemas();
    // A linear search over the schema names the database lists.
    return std::find(schemas.begin(), schemas.end(), schema) != schemas.end();
  }
};

// ---------------------------------------------------------------- dispatch

TEST_F(SqlEngineTest, ParserFrontErrorsComeBackUnchanged) {
  // Whitespace, comments and bare semicolons all count as empty. The parse error keeps the
  // parser's position text.
  const Cases cases = {
      {"", "error: Empty query"},
      {"   \n\t", "error: Empty query"},
      {"-- only a comment", "error: Empty query"},
      {"/* block */ ;", "error: Empty query"},
      {";;", "error: Empty query"},
      {"SELECT 1; SELECT 2", "error: Multiple statements not supported"},
      {"SELECT 'open", "error: Parse error: sql parser error: Unterminated string literal at Line: 1, Column 8"},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(run(sql), expected) << sql;
}

TEST_F(SqlEngineTest, TwoValidStatementsRunNeither) {
  // The multi-statement check comes before anything runs.
  EXPECT_EQ(run("CREATE TABLE t (a INT); INSERT INTO t VALUES (1)"), "error: Multiple statements not supported");
  EXPECT_FALSE(db_->find_table("default", "t").has_value());
  // Even the "default" schema, which CREATE TABLE makes when missing, does not exist, showing the
  // first statement never ran.
  EXPECT_FALSE(has_schema("default"));
}

// Refusals depend only on the statement's kind, so the text is the same whether the named table
// exists or not.
TEST_F(SqlEngineTest, RefusalsByStatementKindWhetherOrNotTheTableExists) {
  const std::vector<std::string> prefixes = {"", "existing"};
  run_ok("CREATE TABLE existing (a INT)");
  const Cases cases = {
      {"UPDATE {} SET a = 1 WHERE a = 2", "UPDATE not implemented yet"},
      {"DELETE FROM {} WHERE a = 1", "DELETE not implemented yet"},
      {"DELETE FROM {}", "DELETE not implemented yet"},
      {"DROP TABLE {}", "DROP not implemented yet"},
      {"DROP TABLE IF EXISTS {} CASCADE", "DROP not implemented yet"},
      {"DROP VIEW {}", "DROP not implemented yet"},
      {"DROP INDEX {}", "DROP not implemented yet"},
      {"ALTER TABLE {} ADD COLUMN b INT", "Statement type not supported yet"},
      {"CREATE INDEX i ON {} (a)", "Statement type not supported yet"},
      {"TRUNCATE TABLE {}", "Statement type not supported yet"},
  };
  for (const char* table : {"missing", "existing"}) {
    for (const auto& [pattern, text] : cases) {
      std::string sql = pattern;
      // Swaps the one "{}" in the pattern for the table name.
      sql.replace(sql.find("{}"), 2, table);
      EXPECT_EQ(run(sql), "error: Unsupported operation: " + text) << sql;
    }
  }
  const std::vector<std::string> others = {"CREATE SCHEMA s",
                                           "DROP SCHEMA default",
                                           "SHOW TABLES",
                                           "EXPLAIN SELECT a FROM existing",
                                           "BEGIN",
                                           "START TRANSACTION",
                                           "COMMIT",
                                           "ROLLBACK",
                                           "CREATE VIEW v AS SELECT 1"};
  for (const std::string& sql : others) {
    // Every DROP, of a schema included, shares one text. The other statement kinds share the
    // generic one.
    const std::string expected =
        sql.starts_with("DROP") ? "DROP not implemented yet" : "Statement type not supported yet";
    EXPECT_EQ(run(sql), "error: Unsupported operation: " + expected) << sql;
  }
  // Nothing was changed: the table is still there and the schema "s" was not made.
  EXPECT_EQ(columns_of("default", "existing"), (Columns{{"a", "INT64"}}));
  EXPECT_FALSE(has_schema("s"));
}

// Reading an empty table renders as "Empty result set\n". A parenthesized SELECT is accepted,
// while a SELECT without FROM and the VALUES, TABLE and WITH forms are refused.
TEST_F(SqlEngineTest, QueriesArePlannedAndExecuted) {
  run_ok("CREATE TABLE t (a INT)");
  const Cases cases = {
      {"SELECT a FROM t", "Empty result set\n"},
      {"(SELECT a FROM t)", "Empty result set\n"},
      {"SELECT 1", "error: Parse error: No FROM clause"},
      {"VALUES (1, 2)", "error: Unsupported operation: VALUES clause not supported in SELECT"},
      {"TABLE t", "error: Unsupported operation: Query type not supported"},
      {"WITH w AS (SELECT a FROM t) SELECT a FROM w", "error: Unsupported operation: WITH not supported"},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(run(sql), expected) << sql;
}

TEST_F(SqlEngineTest, EveryStatementLeavesTheCallersContextInPlace) {
  run_ok("CREATE TABLE t (a INT)");
  const auto callers = ExecutionContext::new_context();
  // The scope makes the caller's context current for the rest of the test.
  ExecutionContextScope scope(callers);
  for (const char* sql :
       {"SELECT a FROM t", "INSERT INTO t VALUES (1)", "INSERT INTO t VALUES (1, 2)", "INSERT INTO t VALUES (TRUE)",
        "INSERT INTO missing VALUES (1)", "INSERT INTO t SELECT 1", "INSERT INTO t DEFAULT VALUES",
        "UPDATE t SET a = 1", "DELETE FROM t", "DROP TABLE t", "CREATE TABLE u (a INT)", "SHOW TABLES", "garbage"}) {
    (void)engine_.execute_sql(sql);
    // The caller's context stays current after every statement, whether it succeeded, failed or
    // could not be parsed.
    EXPECT_EQ(current_execution_context(), callers) << sql;
  }
  // Statements draw no id from the caller's context.
  EXPECT_TRUE(callers->used_ids.lock()->empty());
}

// With no context installed beforehand, none is left behind after each statement, failed ones
// included.
TEST_F(SqlEngineTest, WithoutACallersContextTheSlotEndsEmpty) {
  run_ok("CREATE TABLE t (a INT)");
  for (const char* sql : {"SELECT a FROM t", "INSERT INTO t VALUES (1)", "INSERT INTO t VALUES ('x', 2)",
                          "UPDATE t SET a = 1", "DELETE FROM t"}) {
    (void)engine_.execute_sql(sql);
    EXPECT_EQ(current_execution_context(), nullptr) << sql;
  }
}

// ---------------------------------------------------------------- outcomes

TEST(ExecutionResultTest, TextOfEveryOutcome) {
  // A one-row set whose own text is the expected text of its Select outcome.
  ResultSet rows({"id", "name"});
  rows.add_row({ColumnValue(int64_t{1}), ColumnValue(std::string("alice"))});
  // The largest uint64 count prints in full, with no sign or wrap.
  const std::vector<std::pair<engine::ExecutionResult, std::string>> cases = {
      {{engine::Insert{2}}, "INSERT: 2 rows affected"},
      {{engine::Insert{0}}, "INSERT: 0 rows affected"},
      {{engine::Update{18446744073709551615u}}, "UPDATE: 18446744073709551615 rows affected"},
      {{engine::Delete{7}}, "DELETE: 7 rows affected"},
      {{engine::CreateTable{}}, "CREATE TABLE: success"},
      {{engine::Drop{}}, "DROP: success"},
      {{engine::Select{ResultSet({"a"})}}, "Empty result set\n"},
      {{engine::Select{rows}}, rows.text()},
  };
  for (const auto& [result, text] : cases) EXPECT_EQ(result.text(), text);
}

// ---------------------------------------------------------------- CREATE TABLE

TEST_F(SqlEngineTest, CreateTableMapsEveryAcceptedTypeName) {
  // Names are matched without regard to case, and sizes and precisions are ignored. UNSIGNED
  // integer names become UINT64, BOOLEAN becomes UINT64, and all other accepted integer names
  // become INT64.
  const Cases cases = {
      {"CHAR", "STRING"},
      {"CHAR(10)", "STRING"},
      {"CHAR VARYING(10)", "STRING"},
      {"VARCHAR", "STRING"},
      {"VARCHAR(255)", "STRING"},
      {"TEXT", "STRING"},
      {"STRING", "STRING"},
      {"NUMERIC", "FLOAT64"},
      {"NUMERIC(10, 2)", "FLOAT64"},
      {"DECIMAL(5)", "FLOAT64"},
      {"FLOAT", "FLOAT64"},
      {"FLOAT(24)", "FLOAT64"},
      {"REAL", "FLOAT64"},
      {"DOUBLE", "FLOAT64"},
      {"DOUBLE PRECISION", "FLOAT64"},
      {"TINYINT", "INT64"},
      {"SMALLINT", "INT64"},
      {"INT", "INT64"},
      {"INTEGER", "INT64"},
      {"BIGINT", "INT64"},
      {"INT(11)", "INT64"},
      {"TINYINT UNSIGNED", "UINT64"},
      {"SMALLINT UNSIGNED", "UINT64"},
      {"INT UNSIGNED", "UINT64"},
      {"BIGINT UNSIGNED", "UINT64"},
      {"BOOLEAN", "UINT64"},
      {"varchar", "STRING"},
      {"bigint unsigned", "UINT64"},
  };
  // Each case gets its own table t0, t1 and so on, because a table name can be created only once.
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string table = "t" + std::to_string(i);
    EXPECT_EQ(run("CREATE TABLE " + table + " (c " + cases[i].first + ")"), "CREATE TABLE: success") << cases[i].first;
    EXPECT_EQ(columns_of("default", table), (Columns{{"c", cases[i].second}})) << cases[i].first;
  }
}

TEST_F(SqlEngineTest, CreateTableRefusesEveryOtherTypeName) {
  // The second element of each pair is the type as the error text shows it.
  const Cases cases = {
      {"CHARACTER", "Character"},
      {"CHARACTER(10)", "Character(10)"},
      {"CHARACTER VARYING(10)", "CharacterVarying(10)"},
      {"NVARCHAR(10)", "Nvarchar(10)"},
      {"UUID", "Uuid"},
      {"CLOB", "Clob"},
      {"BLOB", "Blob"},
      {"BINARY(4)", "Binary(4)"},
      {"VARBINARY", "Varbinary"},
      {"BYTES", "Bytes"},
      {"BIGNUMERIC", "BigNumeric"},
      {"BIGDECIMAL", "BigDecimal"},
      {"DEC", "Dec"},
      {"MEDIUMINT", "MediumInt"},
      {"INT2", "Int2"},
      {"INT4", "Int4"},
      {"INT8", "Int8"},
      {"INT64", "Int64"},
      {"INTEGER UNSIGNED", "UnsignedInteger"},
      {"MEDIUMINT UNSIGNED", "UnsignedMediumInt"},
      {"INT2 UNSIGNED", "UnsignedInt2"},
      {"INT4 UNSIGNED", "UnsignedInt4"},
      {"INT8 UNSIGNED", "UnsignedInt8"},
      {"FLOAT4", "Float4"},
      {"FLOAT8", "Float8"},
      {"FLOAT64", "Float64"},
      {"BOOL", "Bool"},
      {"DATE", "Date"},
      {"TIME", "Time"},
      {"DATETIME", "Datetime"},
      {"TIMESTAMP(3) WITH TIME ZONE", "Timestamp(3, WithTimeZone)"},
      {"INTERVAL", "Interval"},
      {"JSON", "Json"},
      {"REGCLASS", "Regclass"},
      {"BYTEA", "Bytea"},
      {"INT[]", "Array(Int)"},
      {"ENUM('a', 'b')", "Enum(\"a\", \"b\")"},
      {"SET('x')", "Set(\"x\")"},
      {"STRUCT<a INT, b TEXT>", "Struct(a Int, b Text)"},
      {"geometry", "Custom(\"geometry\")"},
      {"geo(4326)", "Custom(\"geo\", \"4326\")"},
  };
  for (const auto& [type, debug] : cases) {
    // A valid column comes first, so a refusal of the second column must still leave no table
    // behind.
    EXPECT_EQ(run("CREATE TABLE t (ok INT, c " + type + ")"),
              "error: Unsupported operation: Unsupported data type: " + debug)
        << type;
    EXPECT_FALSE(db_->find_table("default", "t").has_value()) << type;
  }
}

TEST_F(SqlEngineTest, CreateTableSchemasAndNames) {
  // No schema: "default". Two points: the schema before the first one.
  run_ok("CREATE TABLE plain (a INT)");
  // With three parts, "a" is the schema and "b.c" the table name.
  run_ok("CREATE TABLE a.b.c (x TEXT)");
  EXPECT_EQ(columns_of("default", "plain"), (Columns{{"a", "INT64"}}));
  EXPECT_EQ(columns_of("a", "b.c"), (Columns{{"x", "STRING"}}));
  // Delimited table names keep their delimiters; column names do not.
  run_ok("CREATE TABLE \"My T\" (\"Col A\" INT, `b` TEXT)");
  EXPECT_EQ(columns_of("default", "\"My T\""), (Columns{{"Col A", "INT64"}, {"b", "STRING"}}));
  // A missing schema is created even when the statement then fails.
  EXPECT_EQ(run("CREATE TABLE s.t (a DATE)"), "error: Unsupported operation: Unsupported data type: Date");
  EXPECT_TRUE(has_schema("s"));
  EXPECT_FALSE(db_->find_table("s", "t").has_value());
  run_ok("CREATE TABLE s.t (a INT)");
  // No columns at all.
  run_ok("CREATE TABLE empty_one ()");
  run_ok("CREATE TABLE empty_two");
  EXPECT_EQ(columns_of("default", "empty_two"), Columns{});
}

TEST_F(SqlEngineTest, CreateTableDuplicatesAndAsQuery) {
  run_ok("CREATE TABLE t (a INT)");
  // IF NOT EXISTS does not turn an existing table into success.
  EXPECT_EQ(run("CREATE TABLE t (b INT)"), "error: Database error: Table 'default.t' already exists");
  EXPECT_EQ(run("CREATE TABLE IF NOT EXISTS t (a INT)"), "error: Database error: Table 'default.t' already exists");
  // A repeated column name fails when the column is added, and no table t2 is checked for
  // afterwards.
  EXPECT_EQ(run("CREATE TABLE t2 (a INT, a TEXT)"),
            "error: Database error: Internal error: Failed to add column 'a' to data table");
  EXPECT_EQ(columns_of("default", "t"), (Columns{{"a", "INT64"}}));
  // CREATE TABLE ... AS is refused before anything is done.
  EXPECT_EQ(run("CREATE TABLE fresh.t AS SELECT 1"), "error: Unsupported operation: CREATE TABLE AS not supported");
  EXPECT_EQ(run("CREATE TABLE u (a INT) AS SELECT a FROM t"),
            "error: Unsupported operation: CREATE TABLE AS not supported");
  EXPECT_FALSE(has_schema("fresh"));
  EXPECT_FALSE(db_->find_table("default", "u").has_value());
}

TEST_F(SqlEngineTest, CreateTableRecordsNotNullAndIgnoresOtherOptions) {
  // Covers NOT NULL with PRIMARY KEY, an explicit NULL, CHECK, COMMENT, DEFAULT, UNIQUE, a
  // REFERENCES to a table that does not exist, a named NOT NULL constraint, and table-level
  // constraints.
  run_ok(
      "CREATE TABLE t (id BIGINT NOT NULL PRIMARY KEY, name TEXT NULL DEFAULT 'x' UNIQUE, "
      "price DOUBLE CHECK (price > 0) COMMENT 'p', ref INT REFERENCES other (id) ON DELETE CASCADE, "
      "n INT CONSTRAINT nn NOT NULL, CONSTRAINT pk PRIMARY KEY (id), UNIQUE (name), "
      "FOREIGN KEY (ref) REFERENCES other (id), CHECK (id > 0))");
  // Table-level constraints add no columns, and the five columns keep their order.
  EXPECT_EQ(columns_of("default", "t"),
            (Columns{{"id", "INT64"}, {"name", "STRING"}, {"price", "FLOAT64"}, {"ref", "INT64"}, {"n", "INT64"}}));
  // The nullable flag of each column-definition row, by column name hash.
  const uint64_t id = table_id("default", "t");
  // Reads the catalog's column-definitions table for this table id through the test access helper.
  std::shared_ptr<Table2> definitions = *Database3TestAccess::column_definitions_tables(*db_).read()->find(id);
  std::map<uint64_t, ColumnValue> nullable;
  // Walks the row ids of the definitions table's row-id column, keying each row's nullable cell by
  // its column-name hash.
  for (uint64_t row : (*definitions->get_column(catalog::kColumnRowId))->row_ids()) {
    auto cells = definitions->get_row(row);
    nullable.emplace(std::get<uint64_t>(*cells.find(catalog::kColumnNameHash)), *cells.find(catalog::kNullable));
  }
  // Only the two columns declared NOT NULL hold 0. PRIMARY KEY and the other options leave
  // nullable at 1.
  const std::map<uint64_t, ColumnValue> expected = {
      {Database3::hash_static("id"), ColumnValue(uint64_t{0})},
      {Database3::hash_static("name"), ColumnValue(uint64_t{1})},
      {Database3::hash_static("price"), ColumnValue(uint64_t{1})},
      {Database3::hash_static("ref"), ColumnValue(uint64_t{1})},
      {Database3::hash_static("n"), ColumnValue(uint64_t{0})},
  };
  EXPECT_EQ(nullable, expected);
}

// ---------------------------------------------------------------- INSERT

TEST_F(SqlEngineTest, InsertWithoutColumnListFollowsDeclarationOrder) {
  // Twelve columns of four types, declared in an order unrelated to their
  // names: the values land in the declared columns.
  run_ok(
      "CREATE TABLE t (z INT, a TEXT, m DOUBLE, b BIGINT UNSIGNED, y BIGINT, c VARCHAR(5), "
      "l REAL, d BOOLEAN, x SMALLINT, e STRING, k FLOAT, f INT UNSIGNED)");
  // Literals are coerced per declared position. The integer 2 in DOUBLE m becomes Float64(2.0), 1
  // in BOOLEAN d becomes UInt64(1), and 1e3 in FLOAT k becomes Float64(1000.0).
  EXPECT_EQ(run("INSERT INTO t VALUES (1, 'a', 2, 3, 4, 'c', 5, 1, 6, 'e', 7.5, 8), "
                "(0, 'A', 0.25, 0, NULL, NULL, 0, 0, 9, 'E', 1e3, 18)"),
            "INSERT: 2 rows affected");
  const std::vector<std::string> names = {"z", "a", "m", "b", "y", "c", "l", "d", "x", "e", "k", "f"};
  // After sorting, the row beginning with Int64(0) comes first.
  EXPECT_EQ(rows_of("t", names),
            (std::vector<std::vector<std::string>>{
                {"Int64(0)", "String(\"A\")", "Float64(0.25)", "UInt64(0)", "Null", "Null", "Float64(0.0)", "UInt64(0)",
                 "Int64(9)", "String(\"E\")", "Float64(1000.0)", "UInt64(18)"},
                {"Int64(1)", "String(\"a\")", "Float64(2.0)", "UInt64(3)", "Int64(4)", "String(\"c\")", "Float64(5.0)",
                 "UInt64(1)", "Int64(6)", "String(\"e\")", "Float64(7.5)", "UInt64(8)"},
            }));
}

TEST_F(SqlEngineTest, InsertWithColumnListInAnyOrderLeavesTheRestNull) {
  run_ok("CREATE TABLE t (a INT, b TEXT, c DOUBLE)");
  // Unlisted columns are stored as Null.
  EXPECT_EQ(run("INSERT INTO t (c, a) VALUES (1.5, 7)"), "INSERT: 1 rows affected");
  // A delimited column name in the list matches the plain column b.
  EXPECT_EQ(run("INSERT INTO t (\"b\") VALUES ('q')"), "INSERT: 1 rows affected");
  // A column named twice keeps its last value.
  EXPECT_EQ(run("INSERT INTO t (a, a) VALUES (1, 2)"), "INSERT: 1 rows affected");
  // Sorted, the row with a null a comes last.
  EXPECT_EQ(rows_of("t", {"a", "b", "c"}), (std::vector<std::vector<std::string>>{
                                               {"Int64(2)", "Null", "Null"},
                                               {"Int64(7)", "Null", "Float64(1.5)"},
                                               {"Null", "String(\"q\")", "Null"},
                                           }));
}

// The integer column refuses fractions, texts and 9223372036854775808, one past the int64 maximum.
// The float column rounds 9007199254740993 to the nearest double, 9007199254740992, and flushes
// 1e-999 to 0.0.
TEST_F(SqlEngineTest, InsertCoercesLiteralsByColumnType) {
  // (column, literal) -> the stored cell, or the statement's error; one
  // table per case.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"i 5", "Int64(5)"},
      {"i 9223372036854775807", "Int64(9223372036854775807)"},
      {"i NULL", "Null"},
      {"i 1.5", "error: Database error: Internal error: Table operation failed: ColumnError(TypeMismatch)"},
      {"i 9223372036854775808",
       "error: Database error: Internal error: Table operation failed: ColumnError(TypeMismatch)"},
      {"i 'text'", "error: Database error: Internal error: Table operation failed: ColumnError(TypeMismatch)"},
      {"u 5", "UInt64(5)"},
      {"u 0", "UInt64(0)"},
      {"u 'abc'", "String(\"abc\")"},  // stored as the text's hash, read back as the text
      {"u 2.5", "error: Database error: Internal error: Table operation failed: ColumnError(TypeMismatch)"},
      {"f 1", "Float64(1.0)"},
      {"f 9007199254740993", "Float64(9007199254740992.0)"},
      {"f .5", "Float64(0.5)"},
      {"f 5.", "Float64(5.0)"},
      // A finite number past the double range has no nearest double.
      {"f 1e999", "error: Database error: Internal error: Table operation failed: ColumnError(TypeMismatch)"},
      {"f 1e-999", "Float64(0.0)"},
      {"s 'it''s'", "String(\"it's\")"},
      {"s ''", "String(\"\")"},
      {"s 12", "error: Database error: Internal error: Table operation failed: ColumnError(TypeMismatch)"},
      {"b 1", "UInt64(1)"},
      {"b 0", "UInt64(0)"},
  };
  // A fresh table per case means each read-back sees only that case's insertion.
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& [column_and_literal, expected] = cases[i];
    // The first character is the column and the rest after the space is the literal, so "u 'abc'"
    // gives column "u" and literal "'abc'".
    const std::string column = column_and_literal.substr(0, 1);
    const std::string literal = column_and_literal.substr(2);
    run_ok("CREATE TABLE c" + std::to_string(i) + " (i BIGINT, u BIGINT UNSIGNED, f DOUBLE, s TEXT, b BOOLEAN)");
    const std::string table = "c" + std::to_string(i);
    const std::string outcome = run("INSERT INTO " + table + " (" + column + ") VALUES (" + literal + ")");
    if (expected.starts_with("error: ")) {
      EXPECT_EQ(outcome, expected) << column_and_literal;
      // A refused literal leaves its table without any row.
      EXPECT_TRUE(rows_of(table, {column}).empty()) << column_and_literal;
    } else {
      EXPECT_EQ(outcome, "INSERT: 1 rows affected") << column_and_literal;
      EXPECT_EQ(rows_of(table, {column}), (std::vector<std::vector<std::string>>{{expected}})) << column_and_literal;
    }
  }
}

TEST_F(SqlEngineTest, InsertRefusalsHaveTheirTexts) {
  run_ok("CREATE TABLE t (a INT, b TEXT)");
  // Signs, parentheses, arithmetic, double-quoted text and function calls all count as expressions
  // that are not plain literals. Booleans, prefixed string literals and placeholders are refused
  // by value type. Column names are matched by case.
  const Cases cases = {
      {"INSERT INTO t VALUES (1, 'x', 3)", "Parse error: Column count mismatch: expected 2 columns, got 3 values"},
      {"INSERT INTO t (a) VALUES (1, 2)", "Parse error: Column count mismatch: expected 1 columns, got 2 values"},
      {"INSERT INTO t VALUES (1)", "Parse error: Column count mismatch: expected 2 columns, got 1 values"},
      {"INSERT INTO t VALUES (-5, 'x')", "Unsupported operation: Complex expressions in VALUES not supported yet"},
      {"INSERT INTO t VALUES (+5, 'x')", "Unsupported operation: Complex expressions in VALUES not supported yet"},
      {"INSERT INTO t VALUES ((5), 'x')", "Unsupported operation: Complex expressions in VALUES not supported yet"},
      {"INSERT INTO t VALUES (1 + 2, 'x')", "Unsupported operation: Complex expressions in VALUES not supported yet"},
      {"INSERT INTO t VALUES (1, \"x\")", "Unsupported operation: Complex expressions in VALUES not supported yet"},
      {"INSERT INTO t VALUES (1, upper('x'))",
       "Unsupported operation: Complex expressions in VALUES not supported yet"},
      {"INSERT INTO t VALUES (TRUE, 'x')", "Unsupported operation: Unsupported value type: Boolean(true)"},
      {"INSERT INTO t VALUES (FALSE, 'x')", "Unsupported operation: Unsupported value type: Boolean(false)"},
      {"INSERT INTO t VALUES (1, N'x')", "Unsupported operation: Unsupported value type: NationalStringLiteral(\"x\")"},
      {"INSERT INTO t VALUES (X'ff', 'x')", "Unsupported operation: Unsupported value type: HexStringLiteral(\"ff\")"},
      {"INSERT INTO t VALUES (1, E'a\\nb')",
       "Unsupported operation: Unsupported value type: EscapedStringLiteral(\"a\\nb\")"},
      {"INSERT INTO t VALUES (?, 'x')", "Unsupported operation: Unsupported value type: Placeholder(\"?\")"},
      {"INSERT INTO t (a, nope) VALUES (1, 2)", "Column 'nope' not found"},
      {"INSERT INTO t (A) VALUES (1)", "Column 'A' not found"},
      // One value's checks run in order: literal, conversion, column.
      {"INSERT INTO t (nope) VALUES (-1)", "Unsupported operation: Complex expressions in VALUES not supported yet"},
      {"INSERT INTO t (nope) VALUES (TRUE)", "Unsupported operation: Unsupported value type: Boolean(true)"},
      {"INSERT INTO missing VALUES (1)", "Database error: Table 'default.missing' not found"},
      {"INSERT INTO nos.t VALUES (1)", "Database error: Schema 'nos' not found"},
      {"INSERT INTO t SELECT 1, 'x'", "Unsupported operation: Only VALUES clause supported for INSERT"},
      {"INSERT INTO t (VALUES (1, 'x'))", "Unsupported operation: Only VALUES clause supported for INSERT"},
      {"INSERT INTO t DEFAULT VALUES", "Parse error: INSERT statement missing source"},
      {"INSERT INTO missing DEFAULT VALUES", "Parse error: INSERT statement missing source"},
      {"INSERT INTO t VALUES (1, 'x'), (2, 'y') LIMIT 1", "Unsupported operation: LIMIT not supported for INSERT"},
      {"INSERT INTO t VALUES (1, 'x') OFFSET 1", "Unsupported operation: OFFSET not supported for INSERT"},
      {"INSERT INTO t VALUES (1, 'x') FETCH FIRST 1 ROWS ONLY",
       "Unsupported operation: FETCH not supported for INSERT"},
  };
  // Every case must fail, and each text gets the "error: " prefix to match what run gives.
  for (const auto& [sql, text] : cases) EXPECT_EQ(run(sql), "error: " + text) << sql;
  // None of the refused statements stored a row.
  EXPECT_TRUE(rows_of("t", {"a", "b"}).empty());
  // ORDER BY does not change which rows go in.
  EXPECT_EQ(run("INSERT INTO t VALUES (2, 'y'), (1, 'x') ORDER BY 1"), "INSERT: 2 rows affected");
  // LIMIT ALL is accepted where LIMIT 1 is refused.
  EXPECT_EQ(run("INSERT INTO t VALUES (3, 'z') LIMIT ALL"), "INSERT: 1 rows affected");
}

TEST_F(SqlEngineTest, AFailingRowKeepsTheRowsBeforeIt) {
  run_ok("CREATE TABLE t (a INT, b TEXT)");
  // Rows 1 and 2 are stored, row 3 fails its count check, and row 4 is never reached.
  EXPECT_EQ(run("INSERT INTO t VALUES (1, 'x'), (2, 'y'), (3, 'z', 0), (4, 'w')"),
            "error: Parse error: Column count mismatch: expected 2 columns, got 3 values");
  // Row 5 is stored, 6.5 fails to fit the INT column, and row 7 is never reached.
  EXPECT_EQ(run("INSERT INTO t VALUES (5, 'v'), (6.5, 'u'), (7, 't')"),
            "error: Database error: Internal error: Table operation failed: ColumnError(TypeMismatch)");
  EXPECT_EQ(run("INSERT INTO t VALUES (8, 's'), (TRUE, 'r')"),
            "error: Unsupported operation: Unsupported value type: Boolean(true)");
  // The four stored rows are exactly those before each statement's failing row.
  EXPECT_EQ(rows_of("t", {"a", "b"}), (std::vector<std::vector<std::string>>{
                                          {"Int64(1)", "String(\"x\")"},
                                          {"Int64(2)", "String(\"y\")"},
                                          {"Int64(5)", "String(\"v\")"},
                                          {"Int64(8)", "String(\"s\")"},
                                      }));
}

TEST_F(SqlEngineTest, InsertIntoQualifiedAndDelimitedTables) {
  run_ok("CREATE TABLE s.t (a INT)");
  run_ok("CREATE TABLE \"Mixed Case\" (a INT)");
  EXPECT_EQ(run("INSERT INTO s.t VALUES (1), (2), (3)"), "INSERT: 3 rows affected");
  EXPECT_EQ(run("INSERT INTO \"Mixed Case\" VALUES (1)"), "INSERT: 1 rows affected");
  // The unquoted name Mixed matches neither the delimited table nor any other.
  EXPECT_EQ(run("INSERT INTO Mixed VALUES (1)"), "error: Database error: Table 'default.Mixed' not found");
  auto rows = db_->select_by_names(table_id("s", "t"), {"a"}, std::nullopt, std::nullopt);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->size(), 3u);
}

TEST(SqlEngineInsertCheckTest, RunsOncePerInsertStatementBeforeAnyRowIsStored) {
  auto db = Database3::new_database();
  // The refusal text is returned by the check unchanged and becomes the error's text.
  const std::string refusal = "Memory limit exceeded: Memory limit exceeded: using 9MB of 0MB cap";
  int calls = 0;
  bool refuse = false;
  // The check captures calls and refuse by reference, so the test can count calls and switch
  // refusal on later.
  SqlEngine engine(db, [&]() -> std::expected<void, std::string> {
    ++calls;
    if (refuse) return std::unexpected(refusal);
    return {};
  });
  ASSERT_TRUE(engine.execute_sql("CREATE TABLE t (a INT)").has_value());
  // Only INSERT consults the check.
  EXPECT_EQ(calls, 0) << "CREATE TABLE is not checked";
  auto inserted = engine.execute_sql("INSERT INTO t VALUES (1), (2), (3)");
  ASSERT_TRUE(inserted.has_value());
  EXPECT_EQ(inserted->text(), "INSERT: 3 rows affected");
  EXPECT_EQ(calls, 1) << "once per statement, not per row";
  ASSERT_TRUE(engine.execute_sql("SELECT a FROM t").has_value());
  ASSERT_TRUE(engine.execute_sql_arrow("SELECT a FROM t").has_value());
  EXPECT_EQ(calls, 1) << "queries are not checked";

  refuse = true;
  // The missing table is refused by the check too, so the check runs before the table lookup.
  for (const char* sql : {"INSERT INTO t VALUES (4), (5)", "INSERT INTO missing VALUES (1)"}) {
    auto refused = engine.execute_sql(sql);
    ASSERT_FALSE(refused.has_value()) << sql;
    EXPECT_EQ(refused.error().kind, SqlError::Kind::ResourceLimit);
    EXPECT_EQ(refused.error().text(), refusal);
    auto arrow = engine.execute_sql_arrow(sql);
    ASSERT_FALSE(arrow.has_value()) << sql;
    EXPECT_EQ(arrow.error().kind, SqlError::Kind::ResourceLimit);
  }
  // One accepted INSERT plus two refused statements, each run through execute_sql and
  // execute_sql_arrow, makes 1 + 2 × 2 = 5 calls.
  EXPECT_EQ(calls, 5);
  auto rows = db->select_by_names(db->find_table("default", "t")->second, {"a"}, std::nullopt, std::nullopt);
  ASSERT_TRUE(rows.has_value());
  // Still only the first statement's three rows.
  EXPECT_EQ(rows->size(), 3u) << "a refused INSERT stores no row";
}

TEST(SqlEngineInsertCheckTest, WithoutACheckInsertRunsUnchecked) {
  auto db = Database3::new_database();
  // Built with no check argument.
  SqlEngine engine(db);
  ASSERT_TRUE(engine.execute_sql("CREATE TABLE t (a INT)").has_value());
  auto inserted = engine.execute_sql("INSERT INTO t VALUES (1)");
  ASSERT_TRUE(inserted.has_value());
  EXPECT_EQ(inserted->text(), "INSERT: 1 rows affected");
}

// ---------------------------------------------------------------- literals

TEST(CatalogStatementsTest, NumberLiterals) {
  // Integers inside the int64 range read as Int64, with leading zeros and a plus sign accepted.
  // Anything past that range reads as Float64. Exponents read as Float64, so 1e999 becomes inf
  // here even though a float column refuses it on INSERT.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0", "Int64(0)"},
      {"007", "Int64(7)"},
      {"+7", "Int64(7)"},
      {"-7", "Int64(-7)"},
      {"9223372036854775807", "Int64(9223372036854775807)"},
      {"-9223372036854775808", "Int64(-9223372036854775808)"},
      {"9223372036854775808", "Float64(9.223372036854776e18)"},
      {"18446744073709551616", "Float64(1.8446744073709552e19)"},
      {"1.5", "Float64(1.5)"},
      {".5e3", "Float64(500.0)"},
      {"1E-2", "Float64(0.01)"},
      {"1e999", "Float64(inf)"},
      {"1e-999", "Float64(0.0)"},
      {"1.2.3", "error: Parse error: Invalid number: 1.2.3"},
      {"", "error: Parse error: Invalid number: "},
      {"abc", "error: Parse error: Invalid number: abc"},
  };
  for (const auto& [text, expected] : cases) {
    // Builds a number literal from the given text and reads it without a column type.
    auto value = literal_value(sql::Value{sql::ValueKind::Number, text, false});
    EXPECT_EQ(value ? value->variant_form() : "error: " + value.error().text(), expected) << text;
  }
}

// A number read for its column: the value the column holds, else none.
TEST(CatalogStatementsTest, NumbersReadForACatalogType) {
  struct Case {
    std::string text;
    CatalogType type;
    std::string expected;
  };
  // A value is given only when the number is exactly representable in the type. "-0" gives
  // UInt64(0), "7." gives 7, and "1e2" gives 100 as an integer. "2.5" and "1e-400" give none for
  // integers, and numbers over the double range give none for Float64. String and Other take no
  // number at all.
  const std::vector<Case> cases = {
      {"5", CatalogType::UInt64, "UInt64(5)"},
      {"+7", CatalogType::UInt64, "UInt64(7)"},
      {"-5", CatalogType::UInt64, "none"},
      {"-0", CatalogType::UInt64, "UInt64(0)"},
      {"18446744073709551615", CatalogType::UInt64, "UInt64(18446744073709551615)"},
      {"1.8446744073709551615e19", CatalogType::UInt64, "UInt64(18446744073709551615)"},
      {"18446744073709551616", CatalogType::UInt64, "none"},
      {"1e2", CatalogType::UInt64, "UInt64(100)"},
      {"7.", CatalogType::UInt64, "UInt64(7)"},
      {"5", CatalogType::Float64, "Float64(5.0)"},
      {"-5", CatalogType::Float64, "Float64(-5.0)"},
      {"18446744073709551616", CatalogType::Float64, "Float64(1.8446744073709552e19)"},
      {"9007199254740993", CatalogType::Float64, "Float64(9007199254740992.0)"},
      {"1e-400", CatalogType::Float64, "Float64(0.0)"},
      {"1e308", CatalogType::Float64, "Float64(1e308)"},
      // Finite numbers whose nearest double would be an infinity.
      {"1e400", CatalogType::Float64, "none"},
      {"1.8e308", CatalogType::Float64, "none"},
      {"5", CatalogType::Int64, "Int64(5)"},
      {"1e2", CatalogType::Int64, "Int64(100)"},
      {"-9223372036854775808", CatalogType::Int64, "Int64(-9223372036854775808)"},
      {"-9.223372036854775808e18", CatalogType::Int64, "Int64(-9223372036854775808)"},
      {"-9223372036854775809", CatalogType::Int64, "none"},
      {"9223372036854775808", CatalogType::Int64, "none"},
      {"-2.5e0", CatalogType::Int64, "none"},
      {"2.5", CatalogType::Int64, "none"},
      {"1e-400", CatalogType::Int64, "none"},
      {"2.5", CatalogType::UInt64, "none"},
      {"5", CatalogType::String, "none"},
      {"1e2", CatalogType::String, "none"},
      {"1e2", CatalogType::Other, "none"},
  };
  for (const Case& c : cases) {
    const std::optional<ColumnValue> value = number_for_column(c.text, c.type);
    // Each case's type name is added to the failure message.
    EXPECT_EQ(value ? value->variant_form() : "none", c.expected) << c.text << " " << catalog_type_name(c.type);
  }
  // Malformed numbers, including a bare exponent or a lone point, give none.
  for (const std::string text : {"", "abc", "1.2.3", "1e", "1e+", "."})
    EXPECT_EQ(number_for_column(text, CatalogType::Int64), std::nullopt) << text;
}

TEST(CatalogStatementsTest, TableReferenceSplitsAtTheFirstPoint) {
  // Each Ident is a name with its quote character, 0 for none. One part goes into schema
  // "default". With more parts, the first is the schema and the rest are joined with points. A
  // quoted part keeps its quotes in the result.
  const std::vector<std::pair<std::vector<sql::Ident>, std::pair<std::string, std::string>>> cases = {
      {{{"t", 0}}, {"default", "t"}},
      {{{"s", 0}, {"t", 0}}, {"s", "t"}},
      {{{"a", 0}, {"b", 0}, {"c", 0}}, {"a", "b.c"}},
      {{{"My T", '"'}}, {"default", "\"My T\""}},
      {{{"s", '"'}, {"t", '`'}}, {"\"s\"", "`t`"}},
  };
  for (const auto& [parts, expected] : cases) EXPECT_EQ(catalog_table_reference(sql::ObjectName{parts}), expected);
}

}  // namespace
}  // namespace vv
