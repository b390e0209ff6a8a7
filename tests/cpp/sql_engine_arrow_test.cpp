/*
 * Checks SqlEngine's Arrow paths against execute_sql on a fresh Database3 per test.
 * execute_sql_arrow hands back either an engine::ExecutionResult for a statement that is not a
 * query or a ResultSetArrow for a query, and its errors must equal execute_sql's errors.
 * execute_sql_stream also yields a ResultSetArrow::Stream for whole-table reads of tables holding
 * more than ResultSetArrow::kPlannedRows rows. Those planned streams are compared byte for byte
 * with the stream a built result set writes. The fixture's run_ok and row_count let each test set
 * up tables by SQL and confirm what was stored through the database itself.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "manipulation/interface/database3.h"
#include "sql/engine.h"
#include "sql/result/result_arrow.h"
#include "view/utils/execution_context.h"

namespace vv {
namespace {

class SqlEngineArrowTest : public ::testing::Test {
 protected:
  // Each test gets its own empty database, so tables and ids never carry over between tests.
  std::shared_ptr<Database3> db_ = Database3::new_database();
  // engine_ is declared after db_, so member initialization order hands the engine an already
  // created database.
  SqlEngine engine_{db_};

  void run_ok(std::string_view sql) {
    auto result = engine_.execute_sql(sql);
    ASSERT_TRUE(result.has_value()) << sql << ": " << result.error().text();
  }

  // Reads only column "a", so it works only for tables that have that column. It returns 0 when
  // the read fails, with the failed expectation recorded.
  uint64_t row_count(std::string_view table) {
    auto ids = db_->find_table("default", table);
    EXPECT_TRUE(ids);
    auto rows = db_->select_by_names(ids->second, {"a"}, std::nullopt, std::nullopt);
    EXPECT_TRUE(rows);
    return rows ? rows->size() : 0;
  }
};

// The lines of a text table with its data lines sorted (result rows come in
// the order of fresh virtual row ids).
std::vector<std::string> sorted_lines(const std::string& text) {
  // Splits the text at newlines, so a single-line text such as an empty-result message comes back
  // as one line.
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Only lines from the third on are sorted, so the first two keep their place as the table's
  // head. Texts of two lines or fewer come back unchanged.
  if (lines.size() > 2) std::sort(lines.begin() + 2, lines.end());
  return lines;
}

// CREATE and INSERT come back as the ExecutionResult alternative with the same text execute_sql
// gives.
TEST_F(SqlEngineArrowTest, StatementsThatAreNoQueriesRunOnceAndHandBackTheirOutcome) {
  auto created = engine_.execute_sql_arrow("CREATE TABLE t (a INT, b VARCHAR)");
  ASSERT_TRUE(created);
  ASSERT_TRUE(std::holds_alternative<engine::ExecutionResult>(*created));
  EXPECT_EQ(std::get<engine::ExecutionResult>(*created).text(), "CREATE TABLE: success");

  auto inserted = engine_.execute_sql_arrow("INSERT INTO t (a, b) VALUES (1, 'x'), (2, 'y')");
  ASSERT_TRUE(inserted);
  EXPECT_EQ(std::get<engine::ExecutionResult>(*inserted).text(), "INSERT: 2 rows affected");
  // Two rows, not four, shows the INSERT was carried out once by the Arrow call.
  EXPECT_EQ(row_count("t"), 2u);
}

TEST_F(SqlEngineArrowTest, ErrorsComeBackAsExecuteSqlGivesThem) {
  run_ok("CREATE TABLE t (a INT)");
  // Covers an empty text, two statements, a missing table and column, refused kinds, a duplicate
  // table and a column-count mismatch.
  for (const char* sql :
       {"", "SELECT a FROM t; SELECT a FROM t", "SELECT a FROM missing", "SELECT z FROM t", "DROP TABLE t",
        "UPDATE t SET a = 1", "CREATE TABLE t (a INT)", "INSERT INTO t VALUES (1, 2)"}) {
    auto arrow = engine_.execute_sql_arrow(sql);
    auto rows = engine_.execute_sql(sql);
    ASSERT_FALSE(arrow) << sql;
    ASSERT_FALSE(rows) << sql;
    // Each statement is run through both calls, and the whole error values must compare equal, not
    // only their texts.
    EXPECT_EQ(arrow.error(), rows.error()) << sql;
  }
  // The mismatched INSERT was tried twice here and stored nothing either time.
  EXPECT_EQ(row_count("t"), 0u);
}

TEST_F(SqlEngineArrowTest, QueriesGiveTheSameRowsAsExecuteSqlUnderTheirShownNames) {
  run_ok("CREATE TABLE t (a INT, b VARCHAR, c DOUBLE)");
  run_ok("INSERT INTO t (a, b, c) VALUES (1, 'x', 0.5), (2, 'y', 2.675), (3, NULL, 1.0)");
  for (const char* sql :
       {"SELECT * FROM t", "SELECT b, a FROM t WHERE a > 1", "SELECT c, c FROM t", "SELECT a FROM t WHERE a = 9"}) {
    auto arrow = engine_.execute_sql_arrow(sql);
    auto rows = engine_.execute_sql(sql);
    ASSERT_TRUE(arrow && rows) << sql;
    // Both texts are sorted past the head because row order follows fresh row ids and may differ
    // between the two runs.
    EXPECT_EQ(sorted_lines(std::get<ResultSetArrow>(*arrow).text()), sorted_lines(rows->text())) << sql;
  }
  auto aliased = engine_.execute_sql_arrow("SELECT a AS x, b FROM t");
  ASSERT_TRUE(aliased);
  const auto& result = std::get<ResultSetArrow>(*aliased);
  // The alias replaces the column name, and INT and VARCHAR map to Int64 and Utf8.
  EXPECT_EQ(result.field_names(), (std::vector<std::string>{"x", "b"}));
  EXPECT_EQ(result.field_types(), (std::vector<ArrowType>{ArrowType::Int64, ArrowType::Utf8}));
  // All three rows count, including the one whose b is NULL.
  EXPECT_EQ(result.row_count(), 3u);
}

TEST_F(SqlEngineArrowTest, EveryRunLeavesTheCallersContextInPlace) {
  run_ok("CREATE TABLE t (a INT)");
  const auto callers = ExecutionContext::new_context();
  // The scope installs the caller's context as current for the rest of the test.
  ExecutionContextScope scope(callers);
  for (const char* sql :
       {"SELECT a FROM t", "SELECT z FROM t", "INSERT INTO t VALUES (1)", "UPDATE t SET a = 1", "garbage"}) {
    (void)engine_.execute_sql_arrow(sql);
    // The check holds for successes and failures alike, including unparsable text.
    EXPECT_EQ(current_execution_context(), callers) << sql;
  }
  // No statement drew an id from the caller's context.
  EXPECT_TRUE(callers->used_ids.lock()->empty());
}

}  // namespace
}  // namespace vv

namespace vv {
namespace {

// The bytes a stream writes, and whether it handed back another.
std::vector<uint8_t> written_bytes(const ResultSetArrow::Stream& stream, bool& rebuilt) {
  // The buffer is sized by stream.size() and write fills it. The value write hands back is whether
  // another stream was produced, and it counts as false when the write failed.
  std::vector<uint8_t> bytes(stream.size());
  auto written = stream.write(bytes);
  EXPECT_TRUE(written) << written.error().text();
  rebuilt = written && *written;
  return bytes;
}

// A whole SQL table read for a stream comes back planned, and writes the
// bytes the result set's stream writes: integers, floats and texts (stored
// by their keys) with nulls; a WHERE, a small table and a statement that is
// no query keep their usual forms.
TEST_F(SqlEngineArrowTest, WholeTableStreamsArePlannedAndWriteTheResultSetsBytes) {
  run_ok("CREATE TABLE big (id BIGINT, x DOUBLE, s VARCHAR)");
  run_ok("CREATE TABLE small (a BIGINT)");
  run_ok("INSERT INTO small (a) VALUES (1), (2)");
  // Being 100 rows past kPlannedRows puts big over the planning threshold.
  const size_t rows = ResultSetArrow::kPlannedRows + 100;
  // Rows are inserted in statements of at most 1000 rows each.
  for (size_t first = 0; first < rows; first += 1000) {
    std::string insert = "INSERT INTO big (id, x, s) VALUES ";
    for (size_t i = first; i < std::min(rows, first + 1000); ++i) {
      if (i > first) insert += ", ";
      // x is NULL when i % 7 == 0 and s is NULL when i % 5 == 0, and s takes 33 distinct texts.
      // For example, i = 0 gives (0, NULL, NULL) and i = 1 gives (1, 1.5, 's1').
      insert += "(" + std::to_string(i) + ", " + (i % 7 ? std::to_string(i) + ".5" : "NULL") + ", " +
                (i % 5 ? "'s" + std::to_string(i % 33) + "'" : "NULL") + ")";
    }
    run_ok(insert);
  }
  // Covers all columns, a repeated text column, and a lone float column.
  for (const std::string sql : {"SELECT id, x, s FROM big", "SELECT s, s FROM big", "SELECT x FROM big"}) {
    SCOPED_TRACE(sql);
    auto built = engine_.execute_sql_arrow(sql);
    ASSERT_TRUE(built) << built.error().text();
    auto built_stream = std::get<ResultSetArrow>(*built).arrow_stream();
    ASSERT_TRUE(built_stream);
    auto run = engine_.execute_sql_stream(sql);
    ASSERT_TRUE(run) << run.error().text();
    const auto* planned = std::get_if<ResultSetArrow::Stream>(&*run);
    ASSERT_NE(planned, nullptr);
    // Starting at true means the later EXPECT_FALSE passes only if write really reported false.
    bool rebuilt = true;
    const std::vector<uint8_t> bytes = written_bytes(*planned, rebuilt);
    EXPECT_FALSE(rebuilt);
    bool built_rebuilt = true;
    // The built result set's stream must write exactly the planned stream's bytes.
    EXPECT_EQ(bytes, written_bytes(*built_stream, built_rebuilt));
  }
  // A WHERE clause, or a table below the threshold, keeps the full ResultSetArrow form.
  for (const std::string sql : {"SELECT id FROM big WHERE id = 3", "SELECT a FROM small"}) {
    auto run = engine_.execute_sql_stream(sql);
    ASSERT_TRUE(run) << run.error().text();
    EXPECT_TRUE(std::holds_alternative<ResultSetArrow>(*run)) << sql;
  }
  auto inserted = engine_.execute_sql_stream("INSERT INTO small (a) VALUES (3)");
  ASSERT_TRUE(inserted);
  // A statement that is not a query goes through the stream call and still stores its row, taking
  // small from 2 rows to 3.
  EXPECT_TRUE(std::holds_alternative<engine::ExecutionResult>(*inserted));
  EXPECT_EQ(row_count("small"), 3u);
}

// Each field has its column's catalog type whichever road writes the
// answer: a planned stream of a whole table, a result set built from a
// whole table, from a few rows or from none. Unsigned numbers that equal
// texts' keys stay numbers; an all-null text column stays text.
TEST_F(SqlEngineArrowTest, FieldsHaveTheirColumnsCatalogTypesOnEveryRoad) {
  run_ok("CREATE TABLE big (id BIGINT, u BIGINT UNSIGNED, n VARCHAR, s VARCHAR)");
  // n is never given a value in any row, so it stays all null. Only these two rows give s a value.
  run_ok("INSERT INTO big (id, s) VALUES (100000, 'gamma'), (100001, 'gamma')");
  // Texts of the data dictionary that no row of big holds.
  const std::vector<uint64_t> keys = {db_->hash_and_register_data("alpha"), db_->hash_and_register_data("beta")};
  const size_t rows = ResultSetArrow::kPlannedRows + 100;
  std::vector<NamedValue> row;
  const uint64_t table = db_->find_table("default", "big")->second;
  for (size_t i = 0; i < rows; ++i) {
    // Every unsigned value a key (its smallest one included) or null.
    const ColumnValue u = i % 3 == 2 ? ColumnValue(Null{}) : ColumnValue(keys[i % 3]);
    // The row is reassigned each time with only id and u, so n and s stay null in the loop's rows.
    row = {{"id", ColumnValue(static_cast<int64_t>(i))}, {"u", u}};
    ASSERT_TRUE(db_->insert_by_names(table, row));
  }
  // The types are in column order id, u, n, s.
  const std::vector<ArrowType> all = {ArrowType::Int64, ArrowType::UInt64, ArrowType::Utf8, ArrowType::Utf8};
  struct Case {
    std::string sql;
    std::vector<ArrowType> types;
    bool planned;
  };
  // Only the two plain whole-table reads are expected to be planned. Point and range filters, an
  // empty match and GROUP BY are built as result sets.
  const std::vector<Case> cases = {
      {"SELECT id, u, n, s FROM big", all, true},
      {"SELECT u, n FROM big", {ArrowType::UInt64, ArrowType::Utf8}, true},
      {"SELECT id, u, n, s FROM big WHERE id = 4", all, false},
      {"SELECT id, u, n, s FROM big WHERE id BETWEEN 0 AND 99", all, false},
      {"SELECT id, u, n, s FROM big WHERE id = 999999", all, false},
      {"SELECT u, COUNT(*) FROM big GROUP BY u", {ArrowType::UInt64, ArrowType::Int64}, false},
      {"SELECT n, MIN(u), MAX(n) FROM big GROUP BY n", {ArrowType::Utf8, ArrowType::UInt64, ArrowType::Utf8}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto built = engine_.execute_sql_arrow(c.sql);
    ASSERT_TRUE(built) << built.error().text();
    const auto& answer = std::get<ResultSetArrow>(*built);
    EXPECT_EQ(answer.field_types(), c.types);
    // The unsigned values show as numbers, never as the texts they key.
    const std::string text = answer.text();
    EXPECT_EQ(text.find("alpha"), std::string::npos);
    EXPECT_EQ(text.find("beta"), std::string::npos);
    auto run = engine_.execute_sql_stream(c.sql);
    ASSERT_TRUE(run) << run.error().text();
    const auto* planned = std::get_if<ResultSetArrow::Stream>(&*run);
    // Whether the stream call planned must match each case's flag exactly.
    EXPECT_EQ(planned != nullptr, c.planned);
    if (planned) {
      auto built_stream = answer.arrow_stream();
      ASSERT_TRUE(built_stream);
      bool rebuilt = true, built_rebuilt = true;
      EXPECT_EQ(written_bytes(*planned, rebuilt), written_bytes(*built_stream, built_rebuilt));
    } else {
      // An unplanned stream run must give the same field types as the built answer.
      EXPECT_EQ(std::get<ResultSetArrow>(*run).field_types(), c.types);
    }
  }
  auto point = engine_.execute_sql_arrow("SELECT u FROM big WHERE id = 0");
  ASSERT_TRUE(point);
  // Row 0's u is keys[0], so its decimal form must appear in the text.
  EXPECT_NE(std::get<ResultSetArrow>(*point).text().find(std::to_string(keys[0])), std::string::npos);
}

}  // namespace
}  // namespace vv
