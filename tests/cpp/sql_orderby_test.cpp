/*
 * Tests ORDER BY, LIMIT and OFFSET through the SQL engine against a ten-row table t and an empty
 * table e. SetUp builds both tables. rows() runs one statement and flattens either its result or
 * its error into a single string, and expect_rows compares that string case by case. The tests
 * cover several things: which query shapes get ordered and which are refused with which text, how
 * offsets and limits cut the rows (including values at the top of the unsigned 64-bit range),
 * where nulls go, byte order for texts and value order for doubles, and the Arrow column types of
 * empty results. The last test runs a hand-built plan through QueryExecutor in which the sort key
 * is not among the scanned columns.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "manipulation/interface/database3.h"
#include "sql/engine.h"
#include "sql/execution/query_executor.h"
#include "sql/result/result_arrow.h"
#include "view/utils/execution_context.h"

namespace vv {
namespace {

using Cases = std::vector<std::pair<std::string, std::string>>;

// Expected error when ordering cannot be pushed to storage, as for a single-comparison WHERE,
// GROUP BY or UNION input. The cases show that such inputs are evaluated before they are refused,
// so an error from the input itself, such as a missing table, is reported instead.
const std::string kInMemory =
    "Unsupported operation: apply_orderby_limit_in_memory ORDER BY could not be pushed to storage layer and "
    "in-memory sorting is not yet implemented.";
// General refusal expected for ORDER BY by position, a sort key outside the select list, a missing
// key on a select-list scan, and LIMIT without ORDER BY.
const std::string kUnsupported = "Unsupported operation: Unsuported query.";

// t(id, a, s, f): ten rows with nulls in every column but id, repeated
// values, texts whose byte order differs from their hash order, and both
// zeros.
class SqlOrderByTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each TEST_F, so every test starts from its own database holding
  // just the rows inserted in SetUp.
  std::shared_ptr<Database3> db_ = Database3::new_database();
  // engine_ is declared after db_, so db_ is already initialised when the engine is constructed
  // from it; swapping the two declarations would hand the engine an empty pointer.
  SqlEngine engine_{db_};

  void SetUp() override {
    // Only the schema is created with SQL; the rows go in through the catalog below.
    run_ok("CREATE TABLE t (id BIGINT, a BIGINT, s VARCHAR, f DOUBLE)");
    // Through the catalog: SQL's VALUES takes no negative numbers.
    const ColumnValue null = Null{};
    // These helpers pick the ColumnValue alternative from the C++ type: int64_t for BIGINT,
    // std::string for VARCHAR, double for DOUBLE. This keeps the table literal readable.
    const auto i = [](int64_t v) { return ColumnValue(v); };
    const auto s = [](const char* v) { return ColumnValue(std::string(v)); };
    const auto f = [](double v) { return ColumnValue(v); };
    // Ids run 1 to 10 in insertion order. a is null for ids 3 and 8, s is null for id 4, and f is
    // null for id 2. The rows also hold both -0.0 and 0.0, the large value 1e10, "apple" twice,
    // and capitalised texts that sort before lowercase ones by bytes.
    const std::vector<std::vector<ColumnValue>> rows = {
        {i(1), i(3), s("pear"), f(2.5)},   {i(2), i(1), s("Apple"), null},     {i(3), null, s("apple"), f(-1.0)},
        {i(4), i(2), null, f(0.0)},        {i(5), i(3), s("banana"), f(-0.0)}, {i(6), i(1), s("cherry"), f(10.0)},
        {i(7), i(2), s("apple"), f(3.25)}, {i(8), null, s("zebra"), f(-7.5)},  {i(9), i(5), s("Zulu"), f(1e10)},
        {i(10), i(4), s("mango"), f(7.0)}};
    // Looks up the id of the table just created; the inserts below address the table by this id,
    // not by name.
    const uint64_t table = db_->find_table("default", "t").value().second;
    for (const auto& row : rows) {
      std::vector<NamedValue> values;
      // The names follow the CREATE TABLE column order, so cell c of each four-cell row goes to
      // column c. A longer row would index past this array.
      const char* names[] = {"id", "a", "s", "f"};
      for (size_t c = 0; c < row.size(); ++c) values.emplace_back(names[c], row[c]);
      // A fatal assertion in SetUp ends SetUp at the first failed insert, and gtest then skips the
      // test body.
      ASSERT_TRUE(db_->insert_by_names(table, std::move(values)).has_value());
    }
    // e stays empty. It serves the UNION case and the case that expects an empty ordered result.
    run_ok("CREATE TABLE e (x BIGINT, y VARCHAR)");
  }

  // A fatal assertion inside this void helper returns only from the helper, but gtest still marks
  // the test as failed.
  void run_ok(std::string_view sql) {
    auto result = engine_.execute_sql(sql);
    // gtest evaluates the streamed message only when the assertion fails, so error() is read only
    // when there is no value.
    ASSERT_TRUE(result.has_value()) << sql << ": " << result.error().text();
  }

  // The rows in result order, cells joined by ',' and rows by ' '; or the
  // error's text.
  std::string rows(std::string_view sql) {
    // An error becomes the returned string itself, so an expected refusal text is compared the
    // same way as a result.
    auto result = engine_.execute_sql(sql);
    if (!result) return result.error().text();
    // Statements without a Select result, such as DDL, give "not a query" rather than an empty
    // string.
    const auto* select = result->as<engine::Select>();
    if (!select) return "not a query";
    std::string out;
    for (const Row& row : select->result_set.rows()) {
      // Rows are separated by spaces and cells by commas, so a query returning no rows yields ""
      // (the expected value in several cases).
      if (!out.empty()) out += ' ';
      for (size_t c = 0; c < row.size(); ++c) {
        if (c > 0) out += ',';
        const ColumnValue& cell = row[c];
        // Null is tested before the variant alternatives, so a null cell prints as NULL whatever
        // its column type.
        if (cell.is_null()) {
          out += "NULL";
        } else if (const auto* text = std::get_if<std::string>(&cell)) {
          out += *text;
        } else if (const auto* number = std::get_if<double>(&cell)) {
          // Doubles go through float_text. The expected strings show that it keeps the sign of
          // -0.0 and prints 1e10 as 10000000000.0.
          out += float_text(*number);
        } else {
          // Any other kind, such as a BIGINT, prints in its variant form, for example Int64(3).
          out += cell.variant_form();
        }
      }
    }
    return out;
  }

  void expect_rows(const Cases& cases) {
    // EXPECT keeps going after a mismatch, so one run reports every failing statement, each tagged
    // with its SQL.
    for (const auto& [sql, expected] : cases) EXPECT_EQ(rows(sql), expected) << sql;
  }
};

TEST_F(SqlOrderByTest, ShapesOrderOrAreRefusedWithTheirTexts) {
  // The alias cases order by the alias's source column: in "id AS a, a AS id ... ORDER BY a", key
  // a is id, so ids 1 and 2 come first with a values 3 and 1. In the sub-query case, f DESC LIMIT
  // 1 keeps id 9 (f 1e10), and the outer IN then matches only id 9.
  expect_rows({
      // Ordered table scans, with and without a select list.
      {"SELECT id FROM t ORDER BY id DESC LIMIT 3", "Int64(10) Int64(9) Int64(8)"},
      {"SELECT * FROM t ORDER BY id LIMIT 2", "Int64(1),Int64(3),pear,2.5 Int64(2),Int64(1),Apple,NULL"},
      {"SELECT id FROM t ORDER BY 1", kUnsupported},
      {"SELECT * FROM t ORDER BY 1", "Column '$1' not found"},
      {"SELECT * FROM t ORDER BY nosuch", "Column 'nosuch' not found"},
      // A key outside the select list; an alias stands for its column.
      {"SELECT id FROM t ORDER BY a", kUnsupported},
      {"SELECT id AS k, a FROM t ORDER BY k DESC LIMIT 2", "Int64(10),Int64(4) Int64(9),Int64(5)"},
      {"SELECT id AS a, a AS id FROM t ORDER BY a LIMIT 2", "Int64(1),Int64(3) Int64(2),Int64(1)"},
      // A select-list name the table lacks, as without ORDER BY.
      {"SELECT id, nosuch FROM t ORDER BY id", "Column 'nosuch' not found"},
      {"SELECT id, nosuch FROM t", "Column 'nosuch' not found"},
      // Filtered scans: BETWEEN, AND and OR are searched in order; a single
      // comparison is evaluated and then refused.
      {"SELECT id, a FROM t WHERE id BETWEEN 2 AND 8 ORDER BY a DESC, id",
       "Int64(5),Int64(3) Int64(4),Int64(2) Int64(7),Int64(2) Int64(2),Int64(1) Int64(6),Int64(1) Int64(3),NULL "
       "Int64(8),NULL"},
      {"SELECT * FROM t WHERE a > 1 AND a < 4 ORDER BY id DESC",
       "Int64(7),Int64(2),apple,3.25 Int64(5),Int64(3),banana,-0.0 Int64(4),Int64(2),NULL,0.0 "
       "Int64(1),Int64(3),pear,2.5"},
      {"SELECT id, s FROM t WHERE s >= 'b' OR a = 5 ORDER BY s LIMIT 4",
       "Int64(9),Zulu Int64(5),banana Int64(6),cherry Int64(10),mango"},
      {"SELECT id FROM t WHERE id BETWEEN 2 AND 8 ORDER BY nosuch", kUnsupported},
      {"SELECT * FROM t WHERE id BETWEEN 2 AND 8 ORDER BY nosuch", "Column 'nosuch' not found"},
      {"SELECT * FROM t WHERE nosuch BETWEEN 2 AND 8 ORDER BY id", "Column 'nosuch' not found"},
      {"SELECT * FROM t WHERE a = 1 ORDER BY id", kInMemory},
      {"SELECT id FROM t WHERE a = 1 ORDER BY id LIMIT 1", kInMemory},
      {"SELECT id FROM t WHERE nosuch = 1 ORDER BY id", "Column 'nosuch' not found"},
      // Other inputs are evaluated, then refused; their errors come first.
      {"SELECT a, COUNT(*) FROM t GROUP BY a ORDER BY a", kInMemory},
      {"SELECT id FROM t UNION SELECT x FROM e ORDER BY id", kInMemory},
      {"SELECT id FROM t UNION SELECT x FROM nosuch ORDER BY id", "Database error: Table 'default.nosuch' not found"},
      {"SELECT id FROM nosuch ORDER BY id", "Database error: Table 'default.nosuch' not found"},
      // LIMIT needs ORDER BY.
      {"SELECT id FROM t LIMIT 3", kUnsupported},
      // An ordered sub-query hands on exactly its rows.
      {"SELECT id FROM t WHERE id IN (SELECT id, f FROM t ORDER BY f DESC LIMIT 1)", "Int64(9)"},
      {"SELECT x FROM e ORDER BY x LIMIT 5", ""},
  });
}

TEST_F(SqlOrderByTest, LimitAndOffsetCutTheOrderedRows) {
  // On ids 1 to 10, OFFSET 2 LIMIT 3 skips 1 and 2 and keeps 3, 4 and 5. An offset of 10 or more
  // leaves nothing. LIMIT 18446744073709551615 (2^64−1) keeps everything after the offset, and the
  // same value as OFFSET yields no rows rather than wrapping around.
  expect_rows({
      {"SELECT id FROM t ORDER BY id LIMIT 3 OFFSET 2", "Int64(3) Int64(4) Int64(5)"},
      {"SELECT id FROM t ORDER BY id OFFSET 12", ""},
      {"SELECT id FROM t ORDER BY id OFFSET 10", ""},
      {"SELECT id FROM t ORDER BY id LIMIT 0", ""},
      {"SELECT id FROM t ORDER BY id LIMIT 0 OFFSET 3", ""},
      {"SELECT id FROM t ORDER BY id OFFSET 2",
       "Int64(3) Int64(4) Int64(5) Int64(6) Int64(7) Int64(8) Int64(9) Int64(10)"},
      {"SELECT id FROM t ORDER BY id LIMIT 18446744073709551615 OFFSET 2",
       "Int64(3) Int64(4) Int64(5) Int64(6) Int64(7) Int64(8) Int64(9) Int64(10)"},
      {"SELECT id FROM t ORDER BY id DESC LIMIT 2 OFFSET 18446744073709551615", ""},
      {"SELECT id FROM t WHERE id BETWEEN 1 AND 10 ORDER BY id DESC LIMIT 3 OFFSET 2", "Int64(8) Int64(7) Int64(6)"},
      {"SELECT id FROM t WHERE id BETWEEN 1 AND 10 ORDER BY id OFFSET 9", "Int64(10)"},
      {"SELECT * FROM t ORDER BY id LIMIT 1 OFFSET 9", "Int64(10),Int64(4),mango,7.0"},
  });
  // No rows, still the query's columns.
  auto empty = engine_.execute_sql("SELECT id, s AS name FROM t ORDER BY id LIMIT 0");
  // A LIMIT 0 query is still a successful query, not an error.
  ASSERT_TRUE(empty);
  // Zero rows render as this fixed text, with no header line.
  EXPECT_EQ(empty->text(), "Empty result set\n");
  // The expected column list is the table's column names id and s, even though there are no rows
  // to show them.
  EXPECT_EQ(empty->as<engine::Select>()->result_set.columns(), (std::vector<std::string>{"id", "s"}));
}

TEST_F(SqlOrderByTest, NullsComeFirstAscendingAndLastDescending) {
  // Ascending puts the null a values (ids 3 and 8) first, then a from 1 to 5, with ties broken by
  // id. Descending is the exact reverse of the a order, with nulls last. The cases show that
  // stating these default placements explicitly is accepted, while the opposite placement is
  // refused, even when it appears only on a later key.
  const std::string ascending =
      "Int64(3),NULL Int64(8),NULL Int64(2),Int64(1) Int64(6),Int64(1) Int64(4),Int64(2) Int64(7),Int64(2) "
      "Int64(1),Int64(3) Int64(5),Int64(3) Int64(10),Int64(4) Int64(9),Int64(5)";
  const std::string descending =
      "Int64(9),Int64(5) Int64(10),Int64(4) Int64(1),Int64(3) Int64(5),Int64(3) Int64(4),Int64(2) Int64(7),Int64(2) "
      "Int64(2),Int64(1) Int64(6),Int64(1) Int64(3),NULL Int64(8),NULL";
  expect_rows({
      {"SELECT id, a FROM t ORDER BY a, id", ascending},
      {"SELECT id, a FROM t ORDER BY a ASC NULLS FIRST, id", ascending},
      {"SELECT id, a FROM t ORDER BY a DESC, id", descending},
      {"SELECT id, a FROM t ORDER BY a DESC NULLS LAST, id", descending},
      {"SELECT id, a FROM t ORDER BY a NULLS LAST", "Unsupported operation: NULLS LAST not supported"},
      {"SELECT id, a FROM t ORDER BY a DESC NULLS FIRST LIMIT 2", "Unsupported operation: NULLS FIRST not supported"},
      {"SELECT id, a FROM t ORDER BY id, a DESC NULLS FIRST", "Unsupported operation: NULLS FIRST not supported"},
      {"SELECT id, a FROM t ORDER BY a, id LIMIT 3", "Int64(3),NULL Int64(8),NULL Int64(2),Int64(1)"},
      {"SELECT id, a FROM t ORDER BY a DESC, id LIMIT 1 OFFSET 9", "Int64(8),NULL"},
      {"SELECT id, f FROM t ORDER BY f LIMIT 3", "Int64(2),NULL Int64(8),-7.5 Int64(3),-1.0"},
      {"SELECT id, f FROM t WHERE id BETWEEN 2 AND 9 ORDER BY f DESC LIMIT 2 OFFSET 6", "Int64(8),-7.5 Int64(2),NULL"},
  });
}

TEST_F(SqlOrderByTest, TextsOrderByTheirBytesAndNumbersByValue) {
  const std::string by_text =
      "Int64(4),NULL Int64(2),Apple Int64(9),Zulu Int64(3),apple Int64(7),apple Int64(5),banana Int64(6),cherry "
      "Int64(10),mango Int64(1),pear Int64(8),zebra";
  // The BETWEEN 1 AND 10 case covers the same rows through the filtered-scan path, and it must
  // give the same order as the plain scan.
  expect_rows({
      {"SELECT id, s FROM t ORDER BY s, id", by_text},
      {"SELECT id, s FROM t WHERE id BETWEEN 1 AND 10 ORDER BY s, id", by_text},
      {"SELECT id, s FROM t ORDER BY s DESC, id LIMIT 3", "Int64(8),zebra Int64(1),pear Int64(10),mango"},
      {"SELECT id, s FROM t ORDER BY s LIMIT 2", "Int64(4),NULL Int64(2),Apple"},
      {"SELECT s, id FROM t ORDER BY s DESC, id DESC LIMIT 3 OFFSET 6", "apple,Int64(3) Zulu,Int64(9) Apple,Int64(2)"},
      {"SELECT id, f FROM t ORDER BY f, id",
       "Int64(2),NULL Int64(8),-7.5 Int64(3),-1.0 Int64(5),-0.0 Int64(4),0.0 Int64(1),2.5 Int64(7),3.25 "
       "Int64(10),7.0 Int64(6),10.0 Int64(9),10000000000.0"},
      {"SELECT id, f FROM t ORDER BY f DESC LIMIT 4",
       "Int64(9),10000000000.0 Int64(6),10.0 Int64(10),7.0 Int64(7),3.25"},
  });
}

TEST_F(SqlOrderByTest, OrderedResultsKeepTheirColumnTypesWhenEmptyOrNull) {
  // Each of these four queries yields either no row or the single row for id 4, whose s is null.
  // The field names and Arrow types must still come from the table, so an all-null or empty column
  // keeps Utf8 or Float64.
  for (const char* sql : {"SELECT id, s, f FROM t ORDER BY id LIMIT 0", "SELECT id, s, f FROM t ORDER BY id OFFSET 40",
                          "SELECT id, s, f FROM t WHERE id BETWEEN 4 AND 4 ORDER BY id",
                          "SELECT id, s, f FROM t WHERE id BETWEEN 50 AND 60 ORDER BY id LIMIT 3"}) {
    auto run = engine_.execute_sql_arrow(sql);
    ASSERT_TRUE(run.has_value()) << sql << ": " << run.error().text();
    const auto& batch = std::get<ResultSetArrow>(*run);
    EXPECT_EQ(batch.field_names(), (std::vector<std::string>{"id", "s", "f"})) << sql;
    EXPECT_EQ(batch.field_types(), (std::vector<ArrowType>{ArrowType::Int64, ArrowType::Utf8, ArrowType::Float64}))
        << sql;
  }
  // s DESC gives zebra, pear, mango and so on; OFFSET 1 drops zebra, and LIMIT 2 keeps pear (id 1)
  // and mango (id 10), which is the table text expected below.
  auto ordered = engine_.execute_sql_arrow("SELECT s, id FROM t ORDER BY s DESC, id LIMIT 2 OFFSET 1");
  ASSERT_TRUE(ordered.has_value());
  EXPECT_EQ(std::get<ResultSetArrow>(*ordered).text(),
            "s            | id          \n-------------+-------------\npear         | 1           \n"
            "mango        | 10          \n");
}

// Sorting t by f descending gives ids 9, 6, 10, 7 and onward. The expected ids 6, 10, 7 therefore
// show three things: Limit's first field is the row count and its second is the offset, false in
// OrderByItem selects descending order, and the executor sorts by f even though the scan lists
// only id.
TEST_F(SqlOrderByTest, AKeyOutsideTheScannedColumnsStillOrdersTheRows) {
  // The plan the engine would make if the scan were narrowed to id alone.
  PlanNode::TableScan scan;
  scan.schema = "default";
  scan.table = "t";
  scan.columns = {"id"};
  const PlanNode plan =
      PlanNode::Limit{3, 1, boxed(PlanNode::OrderBy{{OrderByItem{"f", false, std::nullopt}}, boxed(std::move(scan))})};
  // The execution context is kept open for the rest of the test, which includes the executor calls
  // below.
  ExecutionContextScope context(ExecutionContext::new_context());
  const QueryExecutor executor{db_};
  auto result = executor.execute_node(plan);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  // Only the scanned column id comes back; the sort key f does not appear in the result columns.
  ASSERT_EQ(result->columns.size(), 1u);
  std::vector<ColumnValue> ids;
  // row_order lists table rows in result order, and each id is read by row and column id. A
  // missing cell becomes Null, so it would show up as a mismatch instead of being skipped.
  for (const uint64_t row : result->table.row_order)
    ids.push_back(result->table.get_value(row, result->columns[0].id).value_or(Null{}));
  EXPECT_EQ(ids,
            (std::vector<ColumnValue>{ColumnValue(int64_t{6}), ColumnValue(int64_t{10}), ColumnValue(int64_t{7})}));

  // A Limit wrapping an empty Limit has no TableScan under it; execute_table_scan_with_orderby
  // must refuse it with the error text checked below.
  const PlanNode not_a_scan = PlanNode::Limit{std::nullopt, std::nullopt, boxed(PlanNode::Limit{})};
  EXPECT_EQ(executor.execute_table_scan_with_orderby(not_a_scan, {}, std::nullopt).error().text(),
            "Database error: Expected TableScan node");
}

}  // namespace
}  // namespace vv
