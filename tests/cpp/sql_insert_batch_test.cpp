// INSERT ... VALUES of plain literals stored as one batch: the scanner reads
// only what the parser reads the same way; the engine's batch path, its full
// path and row-by-row catalog insertions leave the same tables, dictionaries
// and errors; the catalog's batch entry refuses before storing anything; the
// insert check runs once per statement.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "database3_test_access.h"
#include "sql/engine.h"
#include "sql/execution/catalog_statements.h"
#include "sql/execution/insert_values_scan.h"
#include "sql/parser/parser.h"
#include "table/utils/name_hash.h"
#include "table/utils/random.h"
#include "table/utils/row_id.h"
#include "table/utils/work_limits.h"

namespace vv {
namespace {

// ---------------------------------------------------------------- scanner

TEST(InsertValuesScanTest, ReadsPlainStatements) {
  const auto scanned =
      scan_insert_values(" insert\tInTo s.t (a, b ,c)\nvalues (1, 'it''s', NULL),(2.5e-3 ,'',null) ; ;\n");
  ASSERT_TRUE(scanned.has_value());
  EXPECT_EQ(scanned->table_name, "s.t");
  EXPECT_EQ(scanned->columns, (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_EQ(scanned->rows, 2u);
  EXPECT_EQ(scanned->width, 3u);
  ASSERT_EQ(scanned->cells.size(), 6u);
  using Kind = ScannedLiteral::Kind;
  const std::vector<std::pair<Kind, std::string_view>> expected = {{Kind::Number, "1"}, {Kind::String, "it''s"},
                                                                   {Kind::Null, ""},    {Kind::Number, "2.5e-3"},
                                                                   {Kind::String, ""},  {Kind::Null, ""}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(scanned->cells[i].kind, expected[i].first) << i;
    EXPECT_EQ(scanned->cells[i].text, expected[i].second) << i;
  }
  EXPECT_TRUE(scanned->cells[1].doubled_quotes);
  EXPECT_EQ(undouble_quotes(scanned->cells[1].text), "it's");
  EXPECT_EQ(undouble_quotes("''''"), "''");
}

TEST(InsertValuesScanTest, LeavesEverythingElseToTheParser) {
  const std::vector<std::string> refused = {
      "INSERT t VALUES (1)",        // INTO left out
      "INSERT INTO t VALUES (-1)",  // a sign
      "INSERT INTO t VALUES (+1)",
      "INSERT INTO t VALUES ((1))",
      "INSERT INTO t VALUES (1 + 2)",
      "INSERT INTO t VALUES (TRUE)",
      "INSERT INTO t VALUES (0x1F)",
      "INSERT INTO t VALUES (X'1F')",
      "INSERT INTO t VALUES (N'a')",
      "INSERT INTO t VALUES (E'a')",
      "INSERT INTO t VALUES ($1)",
      "INSERT INTO t VALUES (\"a\")",
      "INSERT INTO t VALUES (1e)",  // the number 1 and the word e
      "INSERT INTO t VALUES (1.2.3)",
      "INSERT INTO t VALUES (1x)",
      "INSERT INTO t VALUES ('a' 'b')",
      "INSERT INTO t VALUES ('a)",
      "INSERT INTO t VALUES ()",
      "INSERT INTO t VALUES (1), (1, 2)",  // rows of different widths
      "INSERT INTO t VALUES (1,)",
      "INSERT INTO t VALUES (1) -- comment",
      "INSERT INTO t VALUES (/* c */ 1)",
      "INSERT INTO t VALUES (1); SELECT 1",
      "INSERT INTO t VALUES (1) ORDER BY 1",
      "INSERT INTO \"t\" VALUES (1)",
      "INSERT INTO t (\"a\") VALUES (1)",
      "INSERT INTO select VALUES (1)",  // a keyword as the table
      "INSERT INTO t (VALUES (1))",
      "INSERT INTO t (SELECT 1)",
      "INSERT INTO t . u VALUES (1)",
      "INSERT INTO t.5 VALUES (1)",
      "INSERT INTO t () VALUES (1)",
      "INSERT INTO t DEFAULT VALUES",
      "INSERT INTO t SELECT 1",
      "; INSERT INTO t VALUES (1)",
      "INSERT INTO t VALUES (NULLS)",
      "INSERT INTO t VALUES",
  };
  for (const std::string& sql : refused) EXPECT_FALSE(scan_insert_values(sql).has_value()) << sql;
}

// A random INSERT of plain literals, in varied spellings.
std::string plain_insert(std::mt19937_64& rng) {
  const auto pick = [&](const std::vector<std::string>& options) { return options[rng() % options.size()]; };
  const auto blank = [&] { return pick({"", " ", "  ", "\t", "\n", "\r\n", "\f", "\v"}); };
  const auto spaced = [&] { return pick({" ", "\n", "\t ", " \r "}); };
  std::string sql = blank() + pick({"INSERT", "insert", "InSeRt"}) + spaced() + pick({"INTO", "into"}) + spaced();
  sql += pick({"t", "s.t", "a.b.c", "_x$1", "t\xC3\xBC", "Tab"});
  const size_t width = 1 + rng() % 4;
  const bool column_list = rng() % 2;
  if (column_list) {
    sql += blank() + "(";
    for (size_t j = 0; j < width; ++j)
      sql += (j ? blank() + "," : "") + blank() + pick({"a", "B", "c_1", "name", "value", "order", "null"}) + blank();
    sql += ")";
  }
  sql += (column_list ? blank() : spaced()) + pick({"VALUES", "values"});
  const size_t rows = 1 + rng() % 4;
  for (size_t i = 0; i < rows; ++i) {
    sql += (i ? blank() + "," : "") + blank() + "(";
    for (size_t j = 0; j < width; ++j) {
      sql += (j ? blank() + "," : "") + blank();
      sql += pick({"0",
                   "7",
                   "007",
                   "1.",
                   ".5",
                   "1.25",
                   "1e5",
                   "1E+05",
                   "2.5e-3",
                   "9223372036854775807",
                   "9223372036854775808",
                   "18446744073709551615",
                   "1e400",
                   "NULL",
                   "null",
                   "Null",
                   "''",
                   "'a'",
                   "'it''s'",
                   "''''",
                   "'a b\nc'",
                   "'\xC3\xBC'",
                   "'--'",
                   "'/*'"});
      sql += blank();
    }
    sql += ")";
  }
  sql += blank() + pick({"", ";", ";;", "; ;"}) + blank();
  return sql;
}

// The text with one random change: a character removed, or a fragment put
// in at a random place.
std::string mutated(std::string sql, std::mt19937_64& rng) {
  static const std::vector<std::string> fragments = {
      "-", "+",        "/**/",   "--c\n", "'",  "\"",   "(",   ")",    ",", "x", "0x1F",        "e",  ".",
      ";", " SELECT ", " TRUE ", "N'a'",  "$1", "E'a'", " 1 ", "NULL", "`", "*", " ORDER BY 1", "\\", "\x80"};
  const size_t at = rng() % (sql.size() + 1);
  if (rng() % 3 == 0 && at < sql.size()) {
    sql.erase(at, 1);
  } else {
    sql.insert(at, fragments[rng() % fragments.size()]);
  }
  return sql;
}

// Whether the parser reads the text as the INSERT the scanner made of it:
// the same table name, column list and rows of the same literals, and no
// other clause.
::testing::AssertionResult parses_as_scanned(const std::string& sql, const ScannedInsert& scanned) {
  auto parsed = SqlParser().parse_sql(sql);
  if (!parsed) return ::testing::AssertionFailure() << "parser refuses: " << parsed.error().text();
  const sql::Insert* insert = parsed->as<sql::Insert>();
  if (!insert || !insert->source) return ::testing::AssertionFailure() << "not an INSERT with a source";
  if (sql::to_string(insert->table_name) != scanned.table_name)
    return ::testing::AssertionFailure() << "table " << sql::to_string(insert->table_name);
  if (insert->columns.size() != scanned.columns.size()) return ::testing::AssertionFailure() << "column count";
  for (size_t j = 0; j < scanned.columns.size(); ++j) {
    if (insert->columns[j].quote != 0 || insert->columns[j].value != scanned.columns[j])
      return ::testing::AssertionFailure() << "column " << j;
  }
  const sql::Query& source = *insert->source;
  if (source.with || !source.order_by.empty() || source.limit || !source.limit_by.empty() || source.offset ||
      source.fetch || !source.locks.empty())
    return ::testing::AssertionFailure() << "a clause beside VALUES";
  const sql::Values* values = std::get_if<sql::Values>(&source.body->node);
  if (!values || values->rows.size() != scanned.rows) return ::testing::AssertionFailure() << "rows";
  for (size_t i = 0; i < scanned.rows; ++i) {
    if (values->rows[i].size() != scanned.width) return ::testing::AssertionFailure() << "row " << i << " width";
    for (size_t j = 0; j < scanned.width; ++j) {
      const ScannedLiteral& cell = scanned.cells[i * scanned.width + j];
      const sql::Value* literal = values->rows[i][j].as<sql::Value>();
      if (!literal) return ::testing::AssertionFailure() << "cell " << i << "," << j << " is no literal";
      bool same = false;
      switch (cell.kind) {
        case ScannedLiteral::Kind::Null: same = literal->kind == sql::ValueKind::Null; break;
        case ScannedLiteral::Kind::Number:
          same = literal->kind == sql::ValueKind::Number && literal->text == cell.text;
          break;
        case ScannedLiteral::Kind::String:
          same = literal->kind == sql::ValueKind::SingleQuotedString && literal->text == undouble_quotes(cell.text);
          break;
      }
      if (!same) return ::testing::AssertionFailure() << "cell " << i << "," << j << ": " << debug_form(*literal);
    }
  }
  return ::testing::AssertionSuccess();
}

// Every text the scanner reads, the parser reads the same way: the plain
// statements (all of which the scanner must read) and thousands of
// corruptions of them, most of which it must leave alone.
TEST(InsertValuesScanTest, ReadsNothingTheParserReadsOtherwise) {
  std::mt19937_64 rng(20260101);
  size_t corrupted_read = 0, corrupted = 0;
  for (int n = 0; n < 3000; ++n) {
    const std::string sql = plain_insert(rng);
    const auto scanned = scan_insert_values(sql);
    ASSERT_TRUE(scanned.has_value()) << sql;
    ASSERT_TRUE(parses_as_scanned(sql, *scanned)) << sql;
    for (int m = 0; m < 4; ++m) {
      std::string changed = mutated(sql, rng);
      if (m % 2) changed = mutated(changed, rng);
      ++corrupted;
      if (const auto read = scan_insert_values(changed)) {
        ++corrupted_read;
        ASSERT_TRUE(parses_as_scanned(changed, *read)) << changed;
      }
    }
  }
  // Blanks, literals and commas put in keep many corruptions plain; most
  // are not.
  EXPECT_GT(corrupted_read, corrupted / 50);
  EXPECT_LT(corrupted_read, corrupted / 2);
}

// ---------------------------------------------------------------- numbers

// Number texts of every shape a token takes read as strtod reads them (bit
// for bit), integers of the Int64 range as integers.
TEST(NumberLiteralTest, ReadsAsStrtodDoes) {
  std::mt19937_64 rng(5);
  const auto digits = [&](size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += static_cast<char>('0' + rng() % 10);
    return out;
  };
  std::vector<std::string> texts = {"0.0",
                                    "0.",
                                    ".0",
                                    "1.",
                                    ".5",
                                    "000.000",
                                    "123456789012345.",
                                    ".123456789012345",
                                    "1234567890123456",
                                    "12345678901234.56",
                                    "0.1",
                                    "0.3",
                                    "2.675",
                                    "1e22",
                                    "1e23",
                                    "9007199254740993.0",
                                    "4.9e-324",
                                    "1e-400",
                                    "1e400",
                                    "179769313486231580793.0"};
  for (int n = 0; n < 20000; ++n) {
    std::string text = digits(rng() % 21);
    if (rng() % 4) text.insert(rng() % (text.size() + 1), ".");
    if (text.empty() || text == ".") text += "1";
    if (rng() % 5 == 0) text += (rng() % 2 ? "e" : "E") + std::string(rng() % 2 ? "-" : "") + digits(1 + rng() % 3);
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    const auto read = number_literal(text);
    ASSERT_TRUE(read.has_value()) << text;
    if (const int64_t* integer = std::get_if<int64_t>(&*read)) {
      EXPECT_EQ(std::to_string(*integer), std::to_string(std::stoll(text))) << text;
      EXPECT_EQ(text.find_first_of(".eE"), std::string::npos) << text;
      continue;
    }
    EXPECT_EQ(std::bit_cast<uint64_t>(std::get<double>(*read)),
              std::bit_cast<uint64_t>(std::strtod(text.c_str(), nullptr)))
        << text;
  }
}

// ---------------------------------------------------------------- differential

constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
constexpr uint64_t kUInt64Max = std::numeric_limits<uint64_t>::max();
const double kMarkerNan = std::bit_cast<double>(uint64_t{0x7FF8000000000001});

const char* const kCreate = "CREATE TABLE t (i BIGINT, u INT UNSIGNED, f DOUBLE, s VARCHAR, b BOOLEAN)";
const std::vector<std::pair<std::string, std::string>> kColumns = {
    {"i", "INT64"}, {"u", "UINT64"}, {"f", "FLOAT64"}, {"s", "STRING"}, {"b", "UINT64"}};
const std::vector<std::string> kNames = {"i", "u", "f", "s", "b"};

// A literal as written and what the row-by-row path makes of it: a number
// is read for the column it meets, any other literal has its value, and a
// refused one gives the error a row holding it ends with.
struct Literal {
  std::string text;
  std::optional<ColumnValue> value;
  std::string refusal;
  bool number = false;
};

Literal number(std::string text) { return {std::move(text), std::nullopt, {}, true}; }
Literal refused(std::string text, std::string error) { return {std::move(text), std::nullopt, std::move(error)}; }
Literal text(const std::string& content) {
  std::string quoted = "'";
  for (const char c : content) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  return {quoted + "'", ColumnValue(content), {}};
}

const std::string kComplex = "Unsupported operation: Complex expressions in VALUES not supported yet";

struct Pools {
  std::vector<Literal> integers = {number("0"), number("7"), number("007"), number("1"), number("9223372036854775807")};
  // Whole numbers written with a point or an exponent.
  std::vector<Literal> wholes = {number("7."), number("1e3"), number("0.0"), number("2.50E1"), number("1234500e-2")};
  // Integers past the signed range that an unsigned column holds.
  std::vector<Literal> unsigned_only = {number("9223372036854775808"), number("18446744073709551615")};
  // Numbers only a double column holds.
  std::vector<Literal> reals = {number("1.5"), number(".5"), number("2.5E-3"), number("1e-400"),
                                number("18446744073709551616")};
  // Numbers no column holds: their nearest double is an infinity.
  std::vector<Literal> beyond = {number("1e400"), number("1.8e308")};
  std::vector<Literal> texts = {text("it's"), text(""),         text("a b"),  text("dup"), text("dup"),
                                text("x\ny"), text("\xC3\xBC"), text("NULL"), text("''"),  text("-- not a comment")};
  std::vector<Literal> nulls = {{"NULL", ColumnValue(Null{}), {}}, {"null", ColumnValue(Null{}), {}}};
  std::vector<Literal> odd = {refused("-5", kComplex),
                              refused("+5", kComplex),
                              refused("(5)", kComplex),
                              refused("1 + 2", kComplex),
                              refused("\"i\"", kComplex),
                              refused("TRUE", "Unsupported operation: Unsupported value type: Boolean(true)"),
                              refused("-9223372036854775808", kComplex),
                              refused("-0", kComplex)};
};

// A literal that fits the column of that catalog type.
Literal fitting(const Pools& pools, const std::string& type, std::mt19937_64& rng) {
  std::vector<const std::vector<Literal>*> kinds = {&pools.nulls};
  if (type == "INT64" || type == "UINT64" || type == "FLOAT64") {
    kinds.push_back(&pools.integers);
    kinds.push_back(&pools.wholes);
  }
  if (type == "UINT64" || type == "FLOAT64") kinds.push_back(&pools.unsigned_only);
  if (type == "FLOAT64") kinds.push_back(&pools.reals);
  if (type == "UINT64" || type == "STRING") kinds.push_back(&pools.texts);
  const std::vector<Literal>& kind = *kinds[rng() % kinds.size()];
  return kind[rng() % kind.size()];
}

// Any literal at all.
Literal any(const Pools& pools, std::mt19937_64& rng) {
  const std::vector<const std::vector<Literal>*> kinds = {&pools.integers, &pools.wholes, &pools.unsigned_only,
                                                          &pools.reals,    &pools.beyond, &pools.texts,
                                                          &pools.nulls,    &pools.odd};
  const std::vector<Literal>& kind = *kinds[rng() % kinds.size()];
  return kind[rng() % kind.size()];
}

// One statement: its targets and rows of literals.
struct Statement {
  bool column_list = false;
  std::vector<std::string> targets;
  std::vector<std::vector<Literal>> rows;

  std::string sql() const {
    std::string out = "INSERT INTO t ";
    if (column_list) {
      out += "(";
      for (size_t j = 0; j < targets.size(); ++j) out += (j ? ", " : "") + targets[j];
      out += ") ";
    }
    out += "VALUES ";
    for (size_t i = 0; i < rows.size(); ++i) {
      out += i ? ", (" : "(";
      for (size_t j = 0; j < rows[i].size(); ++j) out += (j ? ", " : "") + rows[i][j].text;
      out += ")";
    }
    return out;
  }
};

Statement random_statement(const Pools& pools, std::mt19937_64& rng) {
  Statement statement;
  const uint64_t shape = rng() % 20;
  if (shape < 9) {
    statement.targets = kNames;
  } else {
    statement.column_list = true;
    std::vector<std::string> names = kNames;
    std::shuffle(names.begin(), names.end(), rng);
    names.resize(1 + rng() % names.size());
    if (shape == 18) names.insert(names.begin() + static_cast<ptrdiff_t>(rng() % names.size()), "nope");
    if (shape == 19) names.push_back(names[rng() % names.size()]);
    statement.targets = names;
  }
  const auto type_of = [](const std::string& name) -> std::string {
    for (const auto& [column, type] : kColumns)
      if (column == name) return type;
    return "INT64";
  };
  // Half the statements are clean; in the others a few cells are anything
  // and a row may have the wrong width.
  const bool clean = rng() % 2 == 0;
  const size_t rows = 1 + rng() % 40;
  for (size_t i = 0; i < rows; ++i) {
    std::vector<Literal> row;
    for (const std::string& name : statement.targets)
      row.push_back(!clean && rng() % 25 == 0 ? any(pools, rng) : fitting(pools, type_of(name), rng));
    if (!clean && rng() % 40 == 0) {
      if (rng() % 2 && row.size() > 1)
        row.pop_back();
      else
        row.push_back(fitting(pools, "INT64", rng));
    }
    statement.rows.push_back(std::move(row));
  }
  return statement;
}

// The statement's outcome text as the engine shows it.
std::string outcome(const std::expected<engine::ExecutionResult, SqlError>& result) {
  return result ? result->text() : "error: " + result.error().text();
}

// The statement as one insert_into_table call per row, each row built and
// checked as the full INSERT does, up to the first failure.
std::string insert_row_by_row(Database3& db, const Statement& statement) {
  uint64_t inserted = 0;
  for (const std::vector<Literal>& row : statement.rows) {
    if (row.size() != statement.targets.size())
      return "error: Parse error: Column count mismatch: expected " + std::to_string(statement.targets.size()) +
             " columns, got " + std::to_string(row.size()) + " values";
    std::vector<NamedValue> pairs;
    // Per name: whether its last value so far is a number its column cannot
    // hold, which refuses the row once its other values are checked.
    std::map<std::string, bool> unheld;
    for (size_t j = 0; j < row.size(); ++j) {
      if (!row[j].number && !row[j].value) return "error: " + row[j].refusal;
      const std::string& name = statement.targets[j];
      const auto column =
          std::find_if(kColumns.begin(), kColumns.end(), [&](const auto& c) { return c.first == name; });
      if (column == kColumns.end()) return "error: Column '" + name + "' not found";
      std::optional<ColumnValue> value =
          row[j].number ? number_for_column(row[j].text, parse_catalog_type(column->second)) : row[j].value;
      unheld[name] = !value;
      if (value) pairs.emplace_back(name, std::move(*value));
    }
    for (const auto& [name, refused] : unheld)
      if (refused) return "error: Database error: Internal error: Table operation failed: ColumnError(TypeMismatch)";
    if (auto stored = db.insert_into_table("default", "t", std::move(pairs)); !stored)
      return "error: " + SqlError::from(stored.error()).text();
    ++inserted;
  }
  return "INSERT: " + std::to_string(inserted) + " rows affected";
}

// What a database holds: its rows (sorted, as variant forms with a Float64's
// bits), its null rows per column, and both dictionaries.
struct Contents {
  std::vector<std::string> rows;
  std::vector<size_t> nulls;
  std::vector<std::pair<uint64_t, std::string>> data;
  std::vector<std::pair<uint64_t, std::string>> metadata;

  friend bool operator==(const Contents&, const Contents&) = default;
};

std::vector<std::pair<uint64_t, std::string>> entries(const RwLock<StringDictionary>& dictionary) {
  std::vector<std::pair<uint64_t, std::string>> all;
  dictionary.read()->for_each([&](uint64_t key, std::string_view text) { all.emplace_back(key, text); });
  std::sort(all.begin(), all.end());
  return all;
}

Contents contents(Database3& db) {
  Contents out;
  const uint64_t table = db.find_table("default", "t").value().second;
  const auto rows = db.select_by_names(table, kNames, std::nullopt, std::nullopt).value();
  for (const auto& row : rows) {
    std::string line;
    for (const ColumnValue& cell : row) {
      line += cell.variant_form();
      if (const double* real = std::get_if<double>(&cell)) line += "#" + std::to_string(std::bit_cast<uint64_t>(*real));
      line += " ";
    }
    out.rows.push_back(line);
  }
  std::sort(out.rows.begin(), out.rows.end());
  for (const std::string& name : kNames)
    out.nulls.push_back(db.select_by_names(table, {"i"}, name, ColumnValue(Null{})).value().size());
  out.data = entries(Database3TestAccess::data_dictionary(db));
  out.metadata = entries(Database3TestAccess::metadata_dictionary(db));
  return out;
}

// Three databases with the table t, each holding two rows stored through the
// catalog: one of the null markers as values, one of Nulls and a text.
struct Three {
  std::shared_ptr<Database3> batch = Database3::new_database();
  std::shared_ptr<Database3> full = Database3::new_database();
  std::shared_ptr<Database3> rows = Database3::new_database();

  Three() {
    for (const auto& db : {batch, full, rows}) {
      EXPECT_TRUE(SqlEngine(db).execute_sql(kCreate).has_value());
      const uint64_t table = db->find_table("default", "t").value().second;
      EXPECT_TRUE(db->insert_by_names(table, {{"i", kInt64Min}, {"u", kUInt64Max}, {"f", kMarkerNan}}).has_value());
      EXPECT_TRUE(db->insert_by_names(table, {{"s", std::string("dup")}, {"b", uint64_t{1}}}).has_value());
    }
  }
};

TEST(InsertBatchDifferentialTest, BatchFullPathAndRowByRowAgree) {
  const Pools pools;
  size_t batch_statements = 0, failed_statements = 0;
  for (uint64_t seed = 1; seed <= 12; ++seed) {
    std::mt19937_64 rng(seed);
    Three dbs;
    const SqlEngine batch(dbs.batch), full(dbs.full);
    for (int n = 0; n < 40; ++n) {
      const Statement statement = random_statement(pools, rng);
      const std::string sql = statement.sql();
      const std::string by_batch = outcome(batch.execute_sql(sql));
      // A trailing comment sends the same statement down the full parser.
      const std::string by_full = outcome(full.execute_sql(sql + " -- the full path"));
      const std::string by_rows = insert_row_by_row(*dbs.rows, statement);
      ASSERT_EQ(by_batch, by_full) << sql;
      ASSERT_EQ(by_batch, by_rows) << sql;
      if (scan_insert_values(sql)) ++batch_statements;
      if (by_batch.starts_with("error")) ++failed_statements;
    }
    const Contents expected = contents(*dbs.rows);
    ASSERT_EQ(contents(*dbs.batch), expected) << "seed " << seed;
    ASSERT_EQ(contents(*dbs.full), expected) << "seed " << seed;
    // The marker values stay values; the Nulls are found as Nulls.
    EXPECT_EQ(expected.nulls[0],
              static_cast<size_t>(std::count_if(expected.rows.begin(), expected.rows.end(),
                                                [](const std::string& row) { return row.starts_with("Null "); })));
  }
  // Both kinds of statement were met in numbers.
  EXPECT_GT(failed_statements, 60u);
  EXPECT_GT(batch_statements, 300u);
}

TEST(InsertBatchDifferentialTest, LargeStatementsAgree) {
  const Pools pools;
  std::mt19937_64 rng(99);
  Three dbs;
  Statement statement;
  statement.targets = kNames;
  for (size_t i = 0; i < 5000; ++i) {
    std::vector<Literal> row;
    for (const auto& [name, type] : kColumns) row.push_back(fitting(pools, type, rng));
    statement.rows.push_back(std::move(row));
  }
  const std::string sql = statement.sql();
  EXPECT_EQ(outcome(SqlEngine(dbs.batch).execute_sql(sql)), "INSERT: 5000 rows affected");
  EXPECT_EQ(outcome(SqlEngine(dbs.full).execute_sql(sql + " -- the full path")), "INSERT: 5000 rows affected");
  EXPECT_EQ(insert_row_by_row(*dbs.rows, statement), "INSERT: 5000 rows affected");
  const Contents expected = contents(*dbs.rows);
  EXPECT_EQ(expected.rows.size(), 5002u);
  EXPECT_EQ(contents(*dbs.batch), expected);
  EXPECT_EQ(contents(*dbs.full), expected);
}

// A restored table (its columns built by the data file reader) takes
// batches as it takes rows one by one.
TEST(InsertBatchDifferentialTest, ARestoredTableTakesBatchesAsRowsDo) {
  const Pools pools;
  std::mt19937_64 rng(123);
  const auto statement_of = [&](size_t rows) {
    Statement statement;
    statement.targets = kNames;
    for (size_t i = 0; i < rows; ++i) {
      std::vector<Literal> row;
      for (const auto& [name, type] : kColumns) row.push_back(fitting(pools, type, rng));
      statement.rows.push_back(std::move(row));
    }
    return statement.sql();
  };
  const auto original = Database3::new_database();
  ASSERT_TRUE(SqlEngine(original).execute_sql(kCreate).has_value());
  ASSERT_EQ(outcome(SqlEngine(original).execute_sql(statement_of(200))), "INSERT: 200 rows affected");
  std::string directory = (std::filesystem::temp_directory_path() / "vv_insert_batch_XXXXXX").string();
  ASSERT_NE(mkdtemp(directory.data()), nullptr);
  DatabaseSaveConfig config;
  config.path = directory + "/saved";
  ASSERT_TRUE(original->save_database(config).has_value());
  auto batch = Database3::restore_database(config.path);
  auto full = Database3::restore_database(config.path);
  std::filesystem::remove_all(directory);
  ASSERT_TRUE(batch.has_value() && full.has_value());

  for (int n = 0; n < 3; ++n) {
    const std::string sql = statement_of(300);
    EXPECT_EQ(outcome(SqlEngine(*batch).execute_sql(sql)), "INSERT: 300 rows affected");
    EXPECT_EQ(outcome(SqlEngine(*full).execute_sql(sql + " -- the full path")), "INSERT: 300 rows affected");
  }
  const Contents expected = contents(**full);
  EXPECT_EQ(expected.rows.size(), 1100u);
  EXPECT_EQ(contents(**batch), expected);
}

// ---------------------------------------------------------------- literals for their column

// Each literal into each kind of column, through the batch and through the
// full parser: the one cell stored (its variant form) or the statement's
// error. Whole numbers reach integer columns however they are written, up
// to 2^64 - 1 for an unsigned one; what a column cannot hold exactly is
// refused as any other mismatch is.
TEST(InsertLiteralForColumnTest, NumbersAreReadForTheirColumn) {
  const std::string mismatch =
      "error: Database error: Internal error: Table operation failed: ColumnError(TypeMismatch)";
  const std::string complex = "error: Unsupported operation: Complex expressions in VALUES not supported yet";
  struct Case {
    std::string literal;
    std::string column;
    std::string stored;
  };
  const std::vector<Case> cases = {
      // The unsigned range, past the signed one.
      {"9223372036854775808", "u", "UInt64(9223372036854775808)"},
      {"18446744073709551615", "u", "UInt64(18446744073709551615)"},
      {"018446744073709551615", "u", "UInt64(18446744073709551615)"},
      {"18446744073709551616", "u", mismatch},
      {"99999999999999999999999", "u", mismatch},
      {"1.8446744073709551615e19", "u", "UInt64(18446744073709551615)"},
      {"1.8446744073709551616e19", "u", mismatch},
      {"-1", "u", complex},
      {"-0", "u", complex},
      {"1", "b", "UInt64(1)"},
      // The signed range.
      {"9223372036854775807", "i", "Int64(9223372036854775807)"},
      {"9223372036854775808", "i", mismatch},
      {"9.223372036854775807e18", "i", "Int64(9223372036854775807)"},
      {"-0", "i", complex},
      // Whole numbers in other spellings; fractions, however close.
      {"1e2", "i", "Int64(100)"},
      {"1E+2", "u", "UInt64(100)"},
      {"7.", "i", "Int64(7)"},
      {"2.50e1", "u", "UInt64(25)"},
      {"0.0", "i", "Int64(0)"},
      {"000.000e999", "u", "UInt64(0)"},
      {"1234500e-2", "i", "Int64(12345)"},
      {"2.5", "i", mismatch},
      {"2.5", "u", mismatch},
      {"25e-1", "u", mismatch},
      {"1.00000000000000001", "i", mismatch},
      {"1e-400", "i", mismatch},
      {"1e400", "i", mismatch},
      {"1e400", "u", mismatch},
      {"1e99999999999999999999", "u", mismatch},
      // A double column takes every number by its value, the nearest double,
      // unless that would be an infinity.
      {"1e2", "f", "Float64(100.0)"},
      {"2.5", "f", "Float64(2.5)"},
      {"9007199254740993", "f", "Float64(9007199254740992.0)"},
      {"18446744073709551615", "f", "Float64(1.8446744073709552e19)"},
      {"18446744073709551617", "f", "Float64(1.8446744073709552e19)"},
      {"1e400", "f", mismatch},
      {"1.7976931348623158e308", "f", "Float64(1.7976931348623157e308)"},
      {"1.8e308", "f", mismatch},
      {"1e-400", "f", "Float64(0.0)"},
      {"-0", "f", complex},
      // A text column takes no number; NULL fits every column.
      {"5", "s", mismatch},
      {"1e2", "s", mismatch},
      {"18446744073709551615", "s", mismatch},
      {"NULL", "i", "Null"},
      {"NULL", "u", "Null"},
      {"NULL", "f", "Null"},
      {"NULL", "s", "Null"},
      {"'7'", "i", mismatch},
  };
  for (const Case& c : cases) {
    for (const char* suffix : {"", " -- the full path"}) {
      const auto db = Database3::new_database();
      const SqlEngine engine(db);
      ASSERT_TRUE(engine.execute_sql(kCreate).has_value());
      const std::string sql = "INSERT INTO t (" + c.column + ") VALUES (" + c.literal + ")" + suffix;
      const auto inserted = engine.execute_sql(sql);
      std::string stored;
      if (!inserted) {
        stored = "error: " + inserted.error().text();
      } else {
        const uint64_t table = db->find_table("default", "t").value().second;
        const auto rows = db->select_by_names(table, {c.column}, std::nullopt, std::nullopt).value();
        EXPECT_EQ(rows.size(), 1u) << sql;
        stored = rows.empty() ? "no row" : rows[0][0].variant_form();
      }
      EXPECT_EQ(stored, c.stored) << sql;
    }
  }
}

// ---------------------------------------------------------------- the catalog's batch entry

struct BatchFixture {
  std::shared_ptr<Database3> db = Database3::new_database();
  uint64_t table = 0;

  BatchFixture() {
    EXPECT_TRUE(SqlEngine(db).execute_sql(kCreate).has_value());
    table = db->find_table("default", "t").value().second;
  }
  uint64_t rows() const { return db->get_table(table).value()->row_count(); }
};

// Rows i = 10 * k, s = "text k" (k < n), the other columns left out.
Database3::InsertBatch numbered_batch(size_t n, std::vector<std::string>& texts) {
  Database3::InsertBatch batch;
  batch.rows = n;
  batch.columns.resize(2);
  batch.columns[0].name = "i";
  batch.columns[0].type = ColumnType::Int64;
  batch.columns[1].name = "s";
  batch.columns[1].type = ColumnType::UInt64;
  texts.clear();
  for (size_t k = 0; k < n; ++k) texts.push_back("text " + std::to_string(k));
  for (size_t k = 0; k < n; ++k) {
    batch.columns[0].bits.push_back(static_cast<uint64_t>(10 * k));
    batch.columns[1].bits.push_back(name_hash(texts[k]));
    batch.texts.emplace_back(name_hash(texts[k]), texts[k]);
  }
  return batch;
}

TEST(Database3InsertBatchTest, RowIdsComeBackInRowOrder) {
  BatchFixture f;
  std::vector<std::string> texts;
  Database3::InsertBatch batch = numbered_batch(300, texts);
  batch.columns[0].null_rows = {0, 7, 299};
  std::vector<uint64_t> row_ids;
  ASSERT_TRUE(f.db->insert_batch(f.table, batch, &row_ids).has_value());
  const std::vector<uint64_t>* ids = &row_ids;
  ASSERT_EQ(ids->size(), 300u);
  // The fresh ids go to the rows in ascending order, so a scan meets the
  // rows in the order they were given.
  EXPECT_TRUE(std::ranges::adjacent_find(*ids, std::greater_equal<>{}) == ids->end());
  const std::shared_ptr<Table2> table = f.db->get_table(f.table).value();
  for (size_t k = 0; k < ids->size(); ++k) {
    EXPECT_TRUE(RowId::is_registered((*ids)[k]));
    const Table2::RowValues row = table->get_row((*ids)[k]);
    const bool null = k == 0 || k == 7 || k == 299;
    EXPECT_EQ(*row.find(name_hash("i")), null ? ColumnValue(Null{}) : ColumnValue(static_cast<int64_t>(10 * k)));
    EXPECT_EQ(*row.find(name_hash("s")), ColumnValue(name_hash(texts[k])));
    EXPECT_EQ(*row.find(name_hash("f")), ColumnValue(Null{}));
    EXPECT_EQ(f.db->get_data_string(name_hash(texts[k])), texts[k]);
  }
  // Every index is complete: lookups by value and by Null find the rows.
  EXPECT_EQ(table->find_rows(name_hash("i"), ColumnValue(int64_t{20})).value(), std::vector<uint64_t>{(*ids)[2]});
  EXPECT_EQ(table->find_rows(name_hash("i"), ColumnValue(Null{})).value().size(), 3u);
  EXPECT_EQ(table->find_rows(name_hash("u"), ColumnValue(Null{})).value().size(), 300u);
}

// The display text of the batch's refusal, or "stored" when it stored.
std::string refusal(const std::expected<void, Database3Error>& stored) {
  return stored ? std::string("stored") : stored.error().display();
}

TEST(Database3InsertBatchTest, RefusesBeforeStoringAnything) {
  BatchFixture f;
  std::vector<std::string> texts;
  Database3::InsertBatch unknown = numbered_batch(5, texts);
  unknown.columns.emplace_back();
  unknown.columns.back().name = "nope";
  unknown.columns.back().bits.assign(5, 0);
  EXPECT_EQ(refusal(f.db->insert_batch(f.table, unknown)),
            Database3Error::column_not_found("Column hash: " + std::to_string(name_hash("nope"))).display());

  Database3::InsertBatch mistyped = numbered_batch(5, texts);
  mistyped.columns[0].type = ColumnType::Float64;
  EXPECT_EQ(refusal(f.db->insert_batch(f.table, mistyped)),
            "Internal error: Table operation failed: ColumnError(TypeMismatch)");

  EXPECT_EQ(refusal(f.db->insert_batch(f.table + 1, numbered_batch(5, texts))),
            Database3Error::internal_error("Data table not found").display());
  EXPECT_EQ(f.rows(), 0u);
  EXPECT_EQ(f.db->get_data_string(name_hash("text 0")), std::nullopt);

  // No rows: nothing at all happens.
  std::vector<uint64_t> ids = {1};
  EXPECT_TRUE(f.db->insert_batch(f.table, numbered_batch(0, texts), &ids).has_value());
  EXPECT_TRUE(ids.empty());
  EXPECT_EQ(f.rows(), 0u);
}

// An interrupt noticed by the work limits ends the batch before any column
// takes a cell; the texts stay registered, as a refused batch's would not.
TEST(Database3InsertBatchTest, StoppedWorkStoresNoCell) {
  BatchFixture f;
  std::vector<std::string> texts;
  {
    WorkLimits limits;
    limits.interruptible = true;
    WorkLimitsScope scope(limits);
    note_interrupt();
    EXPECT_EQ(refusal(f.db->insert_batch(f.table, numbered_batch(50, texts))),
              Database3Error::internal_error(kInterruptedText).display());
  }
  EXPECT_EQ(f.rows(), 0u);
  const std::shared_ptr<Table2> table = f.db->get_table(f.table).value();
  table->columns().for_each(
      [](uint64_t, const std::shared_ptr<Column>& column) { EXPECT_EQ(column->row_count(), 0u); });
  EXPECT_EQ(f.db->get_data_string(name_hash(texts[0])), texts[0]);
  EXPECT_TRUE(f.db->insert_batch(f.table, numbered_batch(50, texts)).has_value());
  EXPECT_EQ(f.rows(), 50u);
}

// A pending table takes its rows out of everyone's sight: dropped, it leaves
// the catalog as it was and its name free; published, it appears with every
// row; a table made under its name meanwhile refuses the publication.
TEST(Database3InsertBatchTest, PendingTablesAppearWholeOrNotAtAll) {
  const auto db = Database3::new_database();
  ASSERT_TRUE(db->create_schema("s").has_value());
  const std::vector<ColumnDefinition> definitions = {{"i", "INT64"}, {"s", "STRING"}};
  const auto tables = [&] { return db->list_tables("s").value(); };
  std::vector<std::string> texts;
  {
    auto pending = db->prepare_table("s", "p", definitions);
    ASSERT_TRUE(pending.has_value());
    ASSERT_TRUE(db->insert_batch(*pending, numbered_batch(40, texts)).has_value());
    EXPECT_EQ(tables(), std::vector<std::string>{});
    EXPECT_FALSE(db->find_table("s", "p").has_value());
    EXPECT_FALSE(db->get_table(pending->table_id()).has_value());
  }
  EXPECT_EQ(tables(), std::vector<std::string>{});
  EXPECT_EQ(db->integrity_issues().value(), std::vector<std::string>{});

  auto pending = db->prepare_table("s", "p", definitions);
  ASSERT_TRUE(pending.has_value());
  std::vector<uint64_t> row_ids;
  ASSERT_TRUE(db->insert_batch(*pending, numbered_batch(40, texts), &row_ids).has_value());
  EXPECT_EQ(row_ids.size(), 40u);
  std::vector<std::string> unknown_texts;
  Database3::InsertBatch unknown = numbered_batch(2, unknown_texts);
  unknown.columns[0].name = "nope";
  EXPECT_EQ(refusal(db->insert_batch(*pending, unknown)),
            Database3Error::column_not_found("Column hash: " + std::to_string(name_hash("nope"))).display());
  const uint64_t id = pending->table_id();
  const auto published = db->publish_table(std::move(*pending));
  ASSERT_TRUE(published.has_value());
  EXPECT_EQ(published->table_id, id);
  EXPECT_EQ(db->find_table("s", "p").value().second, id);
  EXPECT_EQ(db->get_table(id).value()->row_count(), 40u);
  EXPECT_EQ(db->get_table_column_info(id).value(),
            (std::vector<std::pair<std::string, std::string>>{{"i", "INT64"}, {"s", "STRING"}}));
  EXPECT_EQ(tables(), std::vector<std::string>{"p"});
  EXPECT_EQ(db->integrity_issues().value(), std::vector<std::string>{});

  auto late = db->prepare_table("s", "q", definitions);
  ASSERT_TRUE(late.has_value());
  ASSERT_TRUE(db->create_table("s", "q", definitions).has_value());
  EXPECT_EQ(refusal([&]() -> std::expected<void, Database3Error> {
              auto refused = db->publish_table(std::move(*late));
              if (!refused) return std::unexpected(refused.error());
              return {};
            }()),
            Database3Error::table_already_exists("s.q").display());
  EXPECT_EQ(db->get_table(db->find_table("s", "q").value().second).value()->row_count(), 0u);
  EXPECT_EQ(db->prepare_table("s", "p", definitions).error().display(),
            Database3Error::table_already_exists("s.p").display());
}

// Scripts the generator so that the next fresh id is `held` (a draw x gives
// the candidate x + 1), and the ones after it count up from a place no other
// test draws; the generator comes back when the value goes.
class NextIdIs {
 public:
  explicit NextIdIs(uint64_t held) {
    random::set_source_for_tests([this, held] { return first_ ? (first_ = false, held - 1) : next_++; });
  }
  ~NextIdIs() { random::set_source_for_tests(nullptr); }

 private:
  bool first_ = true;
  uint64_t next_ = 0x3C3C3C3C3C3C3C3Cull;
};

// A row stored under an id the generator does not know, as a restored
// table's rows are; the next fresh id is made to meet it.
TEST(Database3InsertBatchTest, AnIdClashStoresNothingAndTheStatementStillRuns) {
  BatchFixture f;
  const std::shared_ptr<Table2> table = f.db->get_table(f.table).value();
  const auto hold = [&](uint64_t id) {
    ASSERT_FALSE(RowId::is_registered(id));
    Table2::RowValues row;
    row[name_hash("i")] = int64_t{-1};
    ASSERT_TRUE(table->insert_row_with_id(id, std::move(row)).has_value());
  };
  const uint64_t held = 0x5A5A5A5A5A5A5A5Bull;
  hold(held);
  std::vector<std::string> texts;
  {
    const NextIdIs script(held);
    EXPECT_EQ(refusal(f.db->insert_batch(f.table, numbered_batch(4, texts))),
              "Internal error: Table operation failed: ColumnError(DuplicateRowId)");
  }
  EXPECT_EQ(f.rows(), 1u);
  EXPECT_EQ(f.db->get_data_string(name_hash("text 0")), std::nullopt);

  // Through SQL the batch is refused the same way, and the full path stores
  // the rows under other ids.
  const uint64_t held_too = 0x6B6B6B6B6B6B6B6Bull;
  hold(held_too);
  {
    const NextIdIs script(held_too);
    EXPECT_EQ(outcome(SqlEngine(f.db).execute_sql("INSERT INTO t (i) VALUES (1), (2), (3)")),
              "INSERT: 3 rows affected");
  }
  EXPECT_EQ(f.rows(), 5u);
  EXPECT_EQ(f.db->select_by_names(f.table, {"i"}, "i", ColumnValue(int64_t{2})).value().size(), 1u);
}

// ---------------------------------------------------------------- the insert check

TEST(InsertCheckTest, RunsOncePerStatementBeforeAnythingIsStored) {
  std::shared_ptr<Database3> db = Database3::new_database();
  ASSERT_TRUE(SqlEngine(db).execute_sql(kCreate).has_value());
  size_t calls = 0;
  bool refuse = false;
  const SqlEngine engine(db, [&]() -> std::expected<void, std::string> {
    ++calls;
    if (refuse) return std::unexpected(std::string("Memory limit exceeded: using 9MB of 1MB cap"));
    return {};
  });
  const uint64_t table = db->find_table("default", "t").value().second;
  const auto count = [&] { return db->get_table(table).value()->row_count(); };

  struct Case {
    std::string sql;
    std::string outcome;
    size_t calls;
  };
  const std::vector<Case> passing = {
      {"INSERT INTO t (i, s) VALUES (1, 'a'), (2, 'b')", "INSERT: 2 rows affected", 1},  // the batch
      {"INSERT INTO t (i) VALUES (3), ('x')",
       "error: Database error: Internal error: Table operation failed: "
       "ColumnError(TypeMismatch)",
       1},                                                                  // refused by the batch
      {"INSERT INTO t (i) VALUES (4) -- c", "INSERT: 1 rows affected", 1},  // not scanned
      {"INSERT INTO t (i) VALUES (5",
       "error: Parse error: sql parser error: Expected: , or ), found: EOF at Line: 1, "
       "Column 28",
       0},  // no statement
      {"INSERT INTO missing VALUES (1)", "error: Database error: Table 'default.missing' not found", 1},
  };
  for (const Case& c : passing) {
    calls = 0;
    EXPECT_EQ(outcome(engine.execute_sql(c.sql)), c.outcome) << c.sql;
    EXPECT_EQ(calls, c.calls) << c.sql;
  }
  EXPECT_EQ(count(), 4u);

  refuse = true;
  for (const std::string sql : {"INSERT INTO t (i) VALUES (6)", "INSERT INTO t (i) VALUES (6), ('x')",
                                "INSERT INTO t (i) VALUES (6) -- c", "INSERT INTO missing VALUES (1)"}) {
    calls = 0;
    EXPECT_EQ(outcome(engine.execute_sql(sql)), "error: Memory limit exceeded: using 9MB of 1MB cap") << sql;
    EXPECT_EQ(calls, 1u) << sql;
    const auto arrow = engine.execute_sql_arrow(sql);
    ASSERT_FALSE(arrow.has_value());
    EXPECT_EQ(arrow.error().kind, SqlError::Kind::ResourceLimit);
  }
  EXPECT_EQ(count(), 4u);
}

}  // namespace
}  // namespace vv
