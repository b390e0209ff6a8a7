// Queries through SqlEngine against a plain reference evaluation of the same
// conditions over the fixture's rows.

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "sql/engine.h"
#include "sql/planner/planner.h"
#include "sql_test_engine.h"
#include "view/utils/execution_context.h"

namespace vv {
namespace {

using testing::Rows;
using testing::sorted;
using namespace std::string_literals;

// One fixture row; an absent field is a NULL cell.
struct Ref {
  // Each field feeds one column of table t in the order SetUp writes them: i INT64, u UINT64, f
  // FLOAT64, s STRING. An empty optional becomes a Null cell through cell().
  std::optional<int64_t> i;
  std::optional<uint64_t> u;
  std::optional<double> f;
  std::optional<std::string> s;
};

// Stored as u in the row whose i is 7, so comparisons at the top of the unsigned range, such as u
// > 1.0e19 and the 18446744073709551615.0 literal, have a row to keep or reject.
constexpr uint64_t kMaxU = std::numeric_limits<uint64_t>::max();

// Duplicate rows, nulls in every column, a text beyond ASCII, the largest
// unsigned value.
const std::vector<Ref> kRows = {
    {1, 10, 1.5, "apple"},          {1, 10, 1.5, "apple"},
    {2, 20, 2.0, "banana"},         {2, 20, 2.0, "banana"},
    {3, 30, 2.5, "cherry"},         {3, 30, 2.5, "cherry"},
    {3, 30, -1.0, "melon"},         {-4, 40, 0.0, "mango"},
    {5, std::nullopt, 3.25, "Zed"}, {std::nullopt, 50, std::nullopt, std::nullopt},
    {6, 60, 6.0, "\xC3\xA1pple"},   {7, kMaxU, 1e10, "m"},
};

// One overload per Ref field type, picked by the optional's element type, so SetUp, expect_where
// and the projection checks all build the same cells from the same Ref.
ColumnValue cell(const std::optional<int64_t>& v) { return v ? ColumnValue(*v) : ColumnValue(Null{}); }
ColumnValue cell(const std::optional<uint64_t>& v) { return v ? ColumnValue(*v) : ColumnValue(Null{}); }
ColumnValue cell(const std::optional<double>& v) { return v ? ColumnValue(*v) : ColumnValue(Null{}); }
ColumnValue cell(const std::optional<std::string>& v) { return v ? ColumnValue(*v) : ColumnValue(Null{}); }

// The comparisons as the engine means them: a NULL cell equals only NULL, is
// unequal to every value and is neither below nor above anything; numbers
// by value; texts by their bytes.
template <class T, class L>
std::optional<std::partial_ordering> order(const std::optional<T>& v, const L& literal) {
  // A NULL cell gives no ordering, so eq, lt, le, gt, ge and between all return false for it. ne
  // negates eq, so it returns true for a NULL cell against any literal.
  if (!v) return std::nullopt;
  // partial_cmp takes both sides as ColumnValues, so the literal may have a different type from
  // the cell, for example an int64 cell against a double 2.5 or an unsigned cell against an int.
  return partial_cmp(ColumnValue(*v), ColumnValue(literal));
}
template <class T, class L>
bool eq(const std::optional<T>& v, const L& l) {
  auto o = order(v, l);
  // Only an ordering equivalent to zero counts as equal. An unordered result compares false with
  // 0, so it counts as unequal.
  return o && *o == 0;
}
template <class T, class L>
bool ne(const std::optional<T>& v, const L& l) {
  return !eq(v, l);
}
template <class T, class L>
bool lt(const std::optional<T>& v, const L& l) {
  auto o = order(v, l);
  return o && *o < 0;
}
template <class T, class L>
bool le(const std::optional<T>& v, const L& l) {
  auto o = order(v, l);
  return o && *o <= 0;
}
template <class T, class L>
bool gt(const std::optional<T>& v, const L& l) {
  auto o = order(v, l);
  return o && *o > 0;
}
template <class T, class L>
bool ge(const std::optional<T>& v, const L& l) {
  auto o = order(v, l);
  return o && *o >= 0;
}
template <class T, class L, class H>
bool between(const std::optional<T>& v, const L& low, const H& high) {
  // Both bounds are inclusive, so between(3, 2, 3) is true. A range whose low is above its high,
  // such as the i BETWEEN 1 AND 0 that random_leaf can build, keeps no row.
  return ge(v, low) && le(v, high);
}
// Membership in the sub-query `SELECT x FROM k` (x: 2, 10, 30, -4, NULL).
template <class T>
bool in_k(const std::optional<T>& v) {
  // A NULL cell counts as a member because k holds a NULL and a NULL equals only NULL under the
  // rule above. So the row whose i is NULL passes every IN (SELECT x FROM k).
  if (!v) return true;
  // These are k's non-null values as SetUp writes them, and the two lists must change together.
  // Because eq compares across types, an unsigned u of 10 or 30 and a float f of 2.0 match these
  // signed entries.
  for (int64_t x : {2, 10, 30, -4})
    if (eq(v, x)) return true;
  return false;
}

// Each test gets a fresh TestDb holding t (the kRows fixture), k (the sub-query source) and a
// table with no rows. engine is declared after data, so it is constructed from data.db after data
// exists.
class SqlQueryTest : public ::testing::Test {
 protected:
  testing::TestDb data;
  SqlEngine engine{data.db};

  void SetUp() override {
    // Cells are pushed in Ref field order so that their positions match the column list given to
    // data.table for t.
    Rows rows;
    for (const Ref& r : kRows) rows.push_back({cell(r.i), cell(r.u), cell(r.f), cell(r.s)});
    data.table("t", {{"i", "INT64"}, {"u", "UINT64"}, {"f", "FLOAT64"}, {"s", "STRING"}}, rows);
    // These rows are what in_k mirrors. The NULL gives the IN sub-query a null member.
    data.table("k", {{"x", "INT64"}},
               {{ColumnValue(int64_t{2})},
                {ColumnValue(int64_t{10})},
                {ColumnValue(int64_t{30})},
                {ColumnValue(int64_t{-4})},
                {ColumnValue(Null{})}});
    // A table with columns and no rows, so a query over it can be checked for its column names and
    // an empty result.
    data.table("empty", {{"e", "INT64"}, {"w", "STRING"}});
  }

  // Wrappers that let each test pass only SQL. The test below treats the text "no error" from
  // error() as success.
  std::expected<ResultSet, SqlError> query(const std::string& sql) const { return testing::query(engine, sql); }

  std::string error(const std::string& sql) const { return testing::error_text(engine, sql); }

  // The engine's rows for `SELECT * FROM t WHERE <where>` against the
  // fixture's rows that satisfy `keep`.
  void expect_where(const std::string& where, const std::function<bool(const Ref&)>& keep) const {
    // The expected rows come from kRows through the same cell() overloads. Both sides are compared
    // after sorting, so row order is ignored but each duplicate must appear as often as it does in
    // kRows.
    Rows expected;
    for (const Ref& r : kRows)
      if (keep(r)) expected.push_back({cell(r.i), cell(r.u), cell(r.f), cell(r.s)});
    // The condition is appended verbatim, so callers must pass it without the outer parentheses
    // that random_chain adds.
    auto result = query("SELECT * FROM t WHERE " + where);
    // ASSERT returns from this void helper on failure, so the row comparison is skipped when the
    // query itself failed.
    ASSERT_TRUE(result.has_value()) << where << ": " << result.error().text();
    EXPECT_EQ(sorted(result->rows()), sorted(expected)) << where;
  }
};

TEST_F(SqlQueryTest, SelectAllAndProjections) {
  auto all = query("SELECT * FROM t");
  ASSERT_TRUE(all.has_value());
  // Star expands to t's columns in schema order.
  EXPECT_EQ(all->columns(), (std::vector<std::string>{"i", "u", "f", "s"}));
  Rows expected;
  for (const Ref& r : kRows) expected.push_back({cell(r.i), cell(r.u), cell(r.f), cell(r.s)});
  EXPECT_EQ(sorted(all->rows()), sorted(expected));

  // A column may appear twice and be renamed. Each result column is named by its AS label, or else
  // by its bare name, as the second s shows.
  auto projected = query("SELECT s AS name, i, t.i AS again, s FROM t");
  ASSERT_TRUE(projected.has_value());
  EXPECT_EQ(projected->columns(), (std::vector<std::string>{"name", "i", "again", "s"}));
  expected.clear();
  for (const Ref& r : kRows) expected.push_back({cell(r.s), cell(r.i), cell(r.i), cell(r.s)});
  EXPECT_EQ(sorted(projected->rows()), sorted(expected));

  // Star's columns come first and the extra i is appended after them. The filter picks the one row
  // holding kMaxU and 1e10, so the extreme values must come back unchanged.
  auto star_then = query("SELECT *, i FROM t WHERE i = 7");
  ASSERT_TRUE(star_then.has_value());
  EXPECT_EQ(star_then->columns(), (std::vector<std::string>{"i", "u", "f", "s", "i"}));
  EXPECT_EQ(star_then->rows(), (Rows{{ColumnValue(int64_t{7}), ColumnValue(kMaxU), ColumnValue(1e10), ColumnValue("m"s),
                                      ColumnValue(int64_t{7})}}));

  // Column names follow the select list, not the table's schema order, even when there are no
  // rows.
  auto empty = query("SELECT w, e FROM empty");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->columns(), (std::vector<std::string>{"w", "e"}));
  EXPECT_TRUE(empty->rows().empty());
}

TEST_F(SqlQueryTest, EachComparisonOnEachType) {
  expect_where("i = 3", [](const Ref& r) { return eq(r.i, 3); });
  expect_where("i <> 3", [](const Ref& r) { return ne(r.i, 3); });
  expect_where("i < 3", [](const Ref& r) { return lt(r.i, 3); });
  expect_where("i <= 3", [](const Ref& r) { return le(r.i, 3); });
  expect_where("i > 3", [](const Ref& r) { return gt(r.i, 3); });
  expect_where("i >= 3", [](const Ref& r) { return ge(r.i, 3); });
  // A literal NULL keeps the rows whose i is NULL, and <> NULL keeps every other row. The
  // reference tests has_value directly, since eq with a NULL literal would never be true.
  expect_where("i = NULL", [](const Ref& r) { return !r.i; });
  expect_where("i <> NULL", [](const Ref& r) { return r.i.has_value(); });
  expect_where("u = 30", [](const Ref& r) { return eq(r.u, 30); });
  expect_where("u <> 30", [](const Ref& r) { return ne(r.u, 30); });
  expect_where("u < 30", [](const Ref& r) { return lt(r.u, 30); });
  // 1.0e19 lies between 2^63 and 2^64, so of the stored u values only kMaxU passes.
  expect_where("u > 1.0e19", [](const Ref& r) { return gt(r.u, 1e19); });
  // The literal reads as 2^64, above every unsigned value (the largest included).
  expect_where("u >= 18446744073709551615.0", [](const Ref&) { return false; });
  // A fractional literal against the unsigned column: every non-null u passes, from 10 up to
  // kMaxU, and the row with a NULL u drops out.
  expect_where("u > 2.5", [](const Ref& r) { return gt(r.u, 2.5); });
  // An integer literal against the float column compares by value, so 2 matches the two rows
  // holding 2.0.
  expect_where("f = 2", [](const Ref& r) { return eq(r.f, 2.0); });
  expect_where("f <> 2.5", [](const Ref& r) { return ne(r.f, 2.5); });
  expect_where("f < 0", [](const Ref& r) { return lt(r.f, 0.0); });
  expect_where("f <= 2.5", [](const Ref& r) { return le(r.f, 2.5); });
  expect_where("f > 1.5", [](const Ref& r) { return gt(r.f, 1.5); });
  expect_where("f >= 0", [](const Ref& r) { return ge(r.f, 0.0); });
  expect_where("s = 'cherry'", [](const Ref& r) { return eq(r.s, "cherry"s); });
  expect_where("s <> 'cherry'", [](const Ref& r) { return ne(r.s, "cherry"s); });
  // Texts compare by their bytes. So "Zed" (uppercase Z is below lowercase b) counts as below
  // "banana", and the text starting with byte 0xC3 sorts after every ASCII text.
  expect_where("s < 'banana'", [](const Ref& r) { return lt(r.s, "banana"s); });
  expect_where("s <= 'banana'", [](const Ref& r) { return le(r.s, "banana"s); });
  // "melon" and "mango" pass as longer texts with "m" as their start. "m" itself fails > but
  // passes >=, and "Zed" fails both.
  expect_where("s > 'm'", [](const Ref& r) { return gt(r.s, "m"s); });
  expect_where("s >= 'm'", [](const Ref& r) { return ge(r.s, "m"s); });
}

TEST_F(SqlQueryTest, FractionalLiteralsAgainstIntegers) {
  expect_where("i >= 2.5", [](const Ref& r) { return ge(r.i, 2.5); });
  expect_where("i > 2.5", [](const Ref& r) { return gt(r.i, 2.5); });
  expect_where("i < 2.5", [](const Ref& r) { return lt(r.i, 2.5); });
  expect_where("i <= 2.5", [](const Ref& r) { return le(r.i, 2.5); });
  // No integer equals 2.5, so = keeps nothing. <> keeps every row, the NULL i included, because ne
  // negates eq.
  expect_where("i = 2.5", [](const Ref&) { return false; });
  expect_where("i <> 2.5", [](const Ref&) { return true; });
  // 3 is kept and 2 is not.
  auto rows = query("SELECT i FROM t WHERE i >= 2.5 AND i <= 3");
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->rows(), (Rows(3, {ColumnValue(int64_t{3})})));
}

TEST_F(SqlQueryTest, BetweenAndInSubqueries) {
  expect_where("i BETWEEN 2 AND 5", [](const Ref& r) { return between(r.i, 2, 5); });
  // Fractional bounds on an integer column: 1.5 to 3.5 keeps exactly the rows with i of 2 and 3.
  expect_where("i BETWEEN 1.5 AND 3.5", [](const Ref& r) { return between(r.i, 1.5, 3.5); });
  expect_where("u BETWEEN 15 AND 45", [](const Ref& r) { return between(r.u, 15, 45); });
  expect_where("f BETWEEN 0 AND 2", [](const Ref& r) { return between(r.f, 0, 2); });
  expect_where("s BETWEEN 'b' AND 'm'", [](const Ref& r) { return between(r.s, "b"s, "m"s); });
  // The row with a NULL i is kept, since k has a NULL and in_k counts NULL as a member.
  expect_where("i IN (SELECT x FROM k)", [](const Ref& r) { return in_k(r.i); });
  // An unsigned column against a signed one, and a float column.
  expect_where("u IN (SELECT x FROM k)", [](const Ref& r) { return in_k(r.u); });
  expect_where("f IN (SELECT x FROM k)", [](const Ref& r) { return in_k(r.f); });
  // The sub-query reads t itself: its rows with i = 3 have s "cherry" or "melon", so every row
  // holding either text is kept.
  expect_where("s IN (SELECT s FROM t WHERE i = 3)",
               [](const Ref& r) { return eq(r.s, "cherry"s) || eq(r.s, "melon"s); });
  // An empty sub-query result keeps no row, including the one with a NULL i.
  expect_where("i IN (SELECT x FROM k WHERE x > 100)", [](const Ref&) { return false; });
}

TEST_F(SqlQueryTest, AndOrAndNesting) {
  expect_where("i = 1 AND u = 10 AND s = 'apple'",
               [](const Ref& r) { return eq(r.i, 1) && eq(r.u, 10) && eq(r.s, "apple"s); });
  // The parentheses put the OR under the AND, and the reference mirrors that grouping with C++ &&
  // and ||.
  expect_where("i > 1 AND (u < 30 OR s = 'melon')",
               [](const Ref& r) { return gt(r.i, 1) && (lt(r.u, 30) || eq(r.s, "melon"s)); });
  expect_where("(i = 1 OR i = 3) AND f > 0", [](const Ref& r) { return (eq(r.i, 1) || eq(r.i, 3)) && gt(r.f, 0); });
  expect_where("i = 2 OR u = 30 OR s = 'Zed'",
               [](const Ref& r) { return eq(r.i, 2) || eq(r.u, 30) || eq(r.s, "Zed"s); });
  expect_where("i IN (SELECT x FROM k) OR s >= 'm'", [](const Ref& r) { return in_k(r.i) || ge(r.s, "m"s); });
  expect_where("u IN (SELECT x FROM k) AND f BETWEEN 1 AND 3",
               [](const Ref& r) { return in_k(r.u) && between(r.f, 1, 3); });
  expect_where("((i >= 1 AND i <= 3) OR (u > 45 AND f > 0)) AND s <> 'banana'", [](const Ref& r) {
    return ((ge(r.i, 1) && le(r.i, 3)) || (gt(r.u, 45) && gt(r.f, 0))) && ne(r.s, "banana"s);
  });
  // LIKE is accepted beside another condition here, though a lone LIKE is refused (see
  // RefusalsAndTheirExactTexts). The reference reads 'a%' as a byte prefix, so the text starting
  // with 0xC3 does not match.
  expect_where("s LIKE 'a%' AND i > 0", [](const Ref& r) { return r.s && r.s->starts_with("a") && gt(r.i, 0); });
  // '%an%' matches "banana" and "mango" as a substring. f = 0 matches the same "mango" row, whose
  // f is 0.0, so it adds no further row.
  expect_where("s LIKE '%an%' OR f = 0",
               [](const Ref& r) { return (r.s && r.s->find("an") != std::string::npos) || eq(r.f, 0.0); });
}

TEST_F(SqlQueryTest, LongestConditionChainsRun) {
  // About as many operands as one chain may have: the plan nests an And or Or node
  // per operand, each over its own copy of the scan.
  for (const char* op : {" AND ", " OR "}) {
    // The loop appends 998 operands to the first, 999 in all, alternating u < 45 for odd n and f >
    // 1 for even n. Repeating an operand changes nothing logically, so each reference tests each
    // distinct condition once.
    std::string where = "i >= 1";
    for (int n = 1; n < 999; ++n) where += op + std::string(n % 2 ? "u < 45" : "f > 1");
    if (std::string(op) == " AND ")
      expect_where(where, [](const Ref& r) { return ge(r.i, 1) && lt(r.u, 45) && gt(r.f, 1); });
    else
      expect_where(where, [](const Ref& r) { return ge(r.i, 1) || lt(r.u, 45) || gt(r.f, 1); });
  }
}

TEST_F(SqlQueryTest, RefusalsAndTheirExactTexts) {
  // The texts must match byte for byte, so any change to an engine message means updating this
  // table. Negative literals and lone LIKEs are among the refused forms, which is why random_leaf
  // never produces them.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SELECT * FROM t WHERE i IN (1, 2)", "Unsupported operation: Complex WHERE expressions not supported"},
      {"SELECT * FROM t WHERE i IS NULL", "Unsupported operation: Complex WHERE expressions not supported"},
      {"SELECT * FROM t WHERE s LIKE 'a%'", "Unsupported operation: LIKE operator needs special handling"},
      {"SELECT * FROM t WHERE i = -1", "Unsupported operation: Complex expressions not supported"},
      {"SELECT * FROM t LIMIT 3", "Unsupported operation: Unsuported query."},
      {"SELECT * FROM nosuch", "Database error: Table 'default.nosuch' not found"},
      {"SELECT * FROM nope.t", "Database error: Schema 'nope' not found"},
      {"SELECT * FROM t WHERE i = 'x'", "Database error: Find rows failed: TypeMismatch"},
      {"SELECT * FROM t WHERE f BETWEEN 'a' AND 'b'",
       "Database error: Unified filter failed: InvalidOperation(\"Find between failed: TypeMismatch\")"},
      {"SELECT nosuch FROM t", "Column 'nosuch' not found"},
  };
  for (const auto& [sql, text] : cases) EXPECT_EQ(error(sql), text) << sql;
}

// The query runs inside the caller's ExecutionContextScope. Afterwards that context must be
// current again and its used_ids set must still be empty after both a successful query and a
// failing one.
TEST_F(SqlQueryTest, ContextIsFreshPerQueryAndRestored) {
  const auto callers = ExecutionContext::new_context();
  ExecutionContextScope scope(callers);
  // An OR holding an IN sub-query runs on the success path, and the next query runs on the error
  // path, before the context is checked.
  ASSERT_TRUE(query("SELECT * FROM t WHERE i = 1 OR u IN (SELECT x FROM k)").has_value());
  EXPECT_EQ(error("SELECT * FROM t WHERE nosuch = 1"), "Column 'nosuch' not found");
  EXPECT_EQ(current_execution_context(), callers);
  EXPECT_TRUE(callers->used_ids.lock()->empty());
}

TEST_F(SqlQueryTest, ValuesShowAsTheirColumnsCatalogTypeSays) {
  // A "STRING" column's hashes read as their texts; a UINT64 column's values
  // stay numbers, also one that equals a key of the data dictionary, in the
  // rows, the Arrow answer and its text table.
  testing::TestDb other;
  // Registers the text "five" in the data dictionary and keeps its hash. That hash is then stored
  // as a plain number in the UINT64 column v, where it must still read as a number.
  const uint64_t key = other.db->hash_and_register_data("five");
  other.table("n", {{"v", "UINT64"}, {"s", "STRING"}},
              {{ColumnValue(uint64_t{5}), ColumnValue("five"s)}, {ColumnValue(key), ColumnValue(Null{})}});
  const SqlEngine engine_n{other.db};
  auto result = engine_n.execute_sql("SELECT v, s FROM n");
  ASSERT_TRUE(result.has_value());
  // Both rows come back as written: the STRING column shows "five" as text, while v keeps 5 and
  // key as numbers.
  EXPECT_EQ(sorted(result->as<engine::Select>()->result_set.rows()),
            sorted({{ColumnValue(uint64_t{5}), ColumnValue("five"s)}, {ColumnValue(key), ColumnValue(Null{})}}));
  // v = key selects the row whose s is NULL. The Arrow text must show key's digits and never the
  // word "five".
  auto arrow = engine_n.execute_sql_arrow("SELECT v, s FROM n WHERE v = " + std::to_string(key));
  ASSERT_TRUE(arrow.has_value()) << arrow.error().text();
  const auto& answer = std::get<ResultSetArrow>(*arrow);
  EXPECT_EQ(answer.field_types(), (std::vector<ArrowType>{ArrowType::UInt64, ArrowType::Utf8}));
  EXPECT_NE(answer.text().find(std::to_string(key)), std::string::npos) << answer.text();
  EXPECT_EQ(answer.text().find("five"), std::string::npos) << answer.text();
  // No row, or only a null: the text column is text all the same.
  for (const std::string& where : {"v = 6"s, "v = " + std::to_string(key)}) {
    auto texts = engine_n.execute_sql_arrow("SELECT s FROM n WHERE " + where);
    ASSERT_TRUE(texts.has_value()) << texts.error().text();
    EXPECT_EQ(std::get<ResultSetArrow>(*texts).field_types(), std::vector<ArrowType>{ArrowType::Utf8}) << where;
  }
}

// A random WHERE clause and the reference evaluation of it.
struct RandomWhere {
  // sql is the clause text the engine reads and keep is the reference predicate over one fixture
  // row. Both are built side by side so that they describe the same condition.
  std::string sql;
  std::function<bool(const Ref&)> keep;
};

// One condition the planner takes as a chain leaf (a comparison, BETWEEN, an
// IN sub-query, or a parenthesised pair of two comparisons, which may be a
// LIKE); texts, floats (whose equality goes by the column's lookup) and
// integers of both signs.
RandomWhere random_leaf(std::mt19937& rng) {
  using P = std::function<bool(const Ref&)>;
  // n runs from -4 to 4, and m takes the multiples of ten from 0 to 60. These are the tens stored
  // in u, so m = 30 can hit the three rows with u = 30.
  const int64_t n = static_cast<int64_t>(rng() % 9) - 4;
  const uint64_t m = rng() % 7 * 10;
  // A negative n is written as "0", and nn follows it, so no negative literal reaches the SQL
  // while the reference uses the same value. For example n = -3 gives "i = 0" with nn = 0.
  const std::string ns = n < 0 ? "0" : std::to_string(n), ms = std::to_string(m);
  const int64_t nn = n < 0 ? 0 : n;
  // Eighteen single conditions, the two IN sub-queries last. The reference for "i > 2.5" uses gt
  // with 2, which keeps the same integers.
  const std::vector<std::pair<std::string, P>> singles = {
      {"i = " + ns, [=](const Ref& r) { return eq(r.i, nn); }},
      {"i <> " + ns, [=](const Ref& r) { return ne(r.i, nn); }},
      {"i < " + ns, [=](const Ref& r) { return lt(r.i, nn); }},
      {"i >= " + ns, [=](const Ref& r) { return ge(r.i, nn); }},
      {"u > " + ms, [=](const Ref& r) { return gt(r.u, m); }},
      {"u <= " + ms, [=](const Ref& r) { return le(r.u, m); }},
      {"u <> " + ms, [=](const Ref& r) { return ne(r.u, m); }},
      {"f = 2.0", [](const Ref& r) { return eq(r.f, 2.0); }},
      {"f <> 1.5", [](const Ref& r) { return ne(r.f, 1.5); }},
      {"f > " + ns, [=](const Ref& r) { return gt(r.f, static_cast<double>(nn)); }},
      {"f BETWEEN 0 AND " + ns, [=](const Ref& r) { return between(r.f, 0.0, static_cast<double>(nn)); }},
      {"i BETWEEN 1 AND " + ns, [=](const Ref& r) { return between(r.i, 1, nn); }},
      {"i > 2.5", [](const Ref& r) { return gt(r.i, 2); }},
      {"s = 'apple'", [](const Ref& r) { return eq(r.s, "apple"s); }},
      {"s <> 'banana'", [](const Ref& r) { return ne(r.s, "banana"s); }},
      {"s >= 'm'", [](const Ref& r) { return ge(r.s, "m"s); }},
      {"i IN (SELECT x FROM k)", [](const Ref& r) { return in_k(r.i); }},
      {"u IN (SELECT x FROM k)", [](const Ref& r) { return in_k(r.u); }},
  };
  // The reference reads % as any run of bytes and _ as exactly one byte, so '_' keeps only "m".
  const std::vector<std::pair<std::string, P>> texts = {
      {"s LIKE 'a%'", [](const Ref& r) { return r.s && r.s->starts_with("a"); }},
      {"s LIKE '%an%'", [](const Ref& r) { return r.s && r.s->find("an") != std::string::npos; }},
      {"s LIKE '_'", [](const Ref& r) { return r.s && r.s->size() == 1; }},
  };
  // Three draws in four give a single condition; the rest build a pair.
  if (rng() % 4 != 0) {
    const auto& [sql, keep] = singles[rng() % singles.size()];
    return {sql, keep};
  }
  // A pair: one filter of two comparisons, a LIKE beside another condition.
  const auto& [a_sql, a_keep] = texts[rng() % texts.size()];
  // Only the first sixteen singles are paired with a LIKE, which leaves out the two IN sub-queries
  // at the end of the list.
  const auto& [b_sql, b_keep] = singles[rng() % 16];
  // AND pairs put the LIKE first and OR pairs put it second. Each pair's reference combines copies
  // of the two predicates with the same operator.
  if (rng() % 2) return {"(" + a_sql + " AND " + b_sql + ")", [=](const Ref& r) { return a_keep(r) && b_keep(r); }};
  return {"(" + b_sql + " OR " + a_sql + ")", [=](const Ref& r) { return b_keep(r) || a_keep(r); }};
}

// A chain of one operator whose operands are leaves or, while depth
// remains, parenthesised chains.
RandomWhere random_chain(std::mt19937& rng, int depth) {
  // One operator for the whole chain, and 2 to 9 operands.
  const bool conjunction = rng() % 2;
  const size_t length = 2 + rng() % 8;
  RandomWhere chain;
  std::vector<std::function<bool(const Ref&)>> operands;
  for (size_t k = 0; k < length; ++k) {
    // While depth remains, one operand in four becomes a nested chain, so random_chain(rng, 3)
    // nests at most three levels below the top. At depth 0 the && skips the draw, so the draw
    // sequence depends on depth.
    RandomWhere operand = depth > 0 && rng() % 4 == 0 ? random_chain(rng, depth - 1) : random_leaf(rng);
    if (k > 0) chain.sql += conjunction ? " AND " : " OR ";
    chain.sql += operand.sql;
    operands.push_back(std::move(operand.keep));
  }
  // Every chain, the top one included, gets parentheses. Callers strip the outer pair when the
  // chain is the whole WHERE.
  chain.sql = "(" + chain.sql + ")";
  // The first operand that differs from the operator's identity decides the result. For OR over
  // false, true, false, the second operand returns true; if all operands equal the identity, the
  // identity is returned.
  chain.keep = [=](const Ref& r) {
    for (const auto& operand : operands)
      if (operand(r) != conjunction) return !conjunction;
    return conjunction;
  };
  return chain;
}

TEST_F(SqlQueryTest, RandomChainsMatchTheReference) {
  // Duplicate rows stay as often as they occur; nulls, texts, floats and
  // IN sub-queries meet in one chain.
  std::mt19937 rng(20240611);
  // A fixed seed gives the same 300 clauses on every run, so a failure reproduces.
  for (int round = 0; round < 300; ++round) {
    const RandomWhere where = random_chain(rng, 3);
    // substr drops the outer parentheses, because expect_where adds the WHERE itself.
    expect_where(where.sql.substr(1, where.sql.size() - 2), where.keep);
    // Stops at the first mismatch, so one wrong clause does not repeat its failure for every later
    // round.
    if (HasFatalFailure() || HasNonfatalFailure()) break;
  }
}

TEST_F(SqlQueryTest, FirstFailingLeafOfAChainGivesItsError) {
  // Every leaf of a chain runs whatever the rows the others keep, leftmost
  // first, so the error is that of the first leaf that fails on its own.
  const std::string type_mismatch = "i = 'x'";
  const std::string no_column = "nosuch = 1";
  const std::string lone_like = "s LIKE 'a%'";
  const std::string bad_subquery = "i IN (SELECT nosuch FROM k)";
  const std::string bad_between = "(i > 0 AND f BETWEEN 'a' AND 'b')";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"i > 0 AND u > 0 AND " + type_mismatch + " AND " + no_column, type_mismatch},
      {"i > 0 AND u > 0 AND " + no_column + " AND " + type_mismatch, no_column},
      {"i > 100 AND u > 100 AND " + type_mismatch, type_mismatch},
      {"i > 0 OR u > 0 OR " + bad_between + " OR " + type_mismatch, bad_between},
      {"i > 0 AND u > 0 AND " + lone_like + " AND " + no_column, lone_like},
      {"(i > 0 OR " + bad_subquery + ") AND " + type_mismatch, bad_subquery},
      {"i > 0 AND (u < 5 OR (f > 1 AND " + no_column + ")) AND " + type_mismatch, no_column},
  };
  // Each failing leaf first runs alone to learn its error text. The whole chain must then report
  // that exact text, even where the leaves before it keep no row, as with i > 100.
  for (const auto& [chain, failing] : cases) {
    const std::string alone = error("SELECT * FROM t WHERE " + failing);
    // Rejects a case whose leaf succeeds alone, since comparing two success texts would check
    // nothing.
    ASSERT_NE(alone, "no error") << failing;
    EXPECT_EQ(error("SELECT * FROM t WHERE " + chain), alone) << chain;
  }
  // The first two operands of a chain are one filter, whose error reads so.
  EXPECT_EQ(error("SELECT * FROM t WHERE i > 0 AND " + type_mismatch + " AND " + no_column),
            "Database error: Unified filter failed: InvalidOperation(\"Find rows failed: TypeMismatch\")");
}

TEST_F(SqlQueryTest, OptimisedPlansKeepRowsAndErrors) {
  // Scans read only the columns the nodes above them name once optimised;
  // every query keeps its columns, rows and errors.
  const std::vector<std::pair<std::string, std::string>> shapes = {
      {"SELECT * FROM t", ""},
      {"SELECT i FROM t", ""},
      {"SELECT s, f FROM t", ""},
      {"SELECT u AS x, i FROM t", ""},
      {"SELECT *, s FROM t", ""},
      {"SELECT COUNT(*) FROM t", ""},
      {"SELECT i, SUM(u), COUNT(*) FROM t", " GROUP BY i"},
      {"SELECT s, MIN(f) FROM t", " GROUP BY s HAVING MIN(f) > 0"},
      {"SELECT f FROM t", " UNION ALL SELECT x FROM k"},
      {"SELECT i FROM t", " ORDER BY f DESC"},
      {"SELECT s, u FROM t", " ORDER BY i LIMIT 4 OFFSET 1"},
      {"SELECT nosuch FROM t", ""},
  };
  // Turns a result into one string: the error text, or the column names followed by the sorted
  // rows in variant form. Columns, rows and errors are all compared, but row order is not.
  const auto outcome = [this](const std::string& sql) -> std::string {
    auto result = query(sql);
    if (!result) return "error " + result.error().text();
    std::string out;
    for (const std::string& name : result->columns()) out += name + ",";
    for (const auto& row : sorted(result->rows())) {
      out += "\n";
      for (const ColumnValue& value : row) out += value.variant_form() + " ";
    }
    return out;
  };
  std::mt19937 rng(20261212);
  for (int round = 0; round < 300; ++round) {
    const auto& [head, tail] = shapes[rng() % shapes.size()];
    // One round in five has no WHERE. Otherwise a depth-2 random chain is used with its
    // parentheses kept.
    const std::string where = rng() % 5 == 0 ? "" : " WHERE " + random_chain(rng, 2).sql;
    const std::string sql = head + where + tail;
    // The same SQL runs first with the optimiser off and then with it on. Each round ends with the
    // optimiser on.
    set_plan_optimizer_for_tests(false);
    const std::string plain = outcome(sql);
    set_plan_optimizer_for_tests(true);
    EXPECT_EQ(outcome(sql), plain) << sql;
    if (HasNonfatalFailure()) break;
  }
}

}  // namespace
}  // namespace vv

namespace vv {
namespace {

using testing::I;

TEST_F(SqlQueryTest, QualifiedNamesOverJoinsWithAndWithoutTheOptimiser) {
  // p, q and r all have id and v: a qualified name that fell back to its
  // bare name would read p's column (the leftmost), and a chain's second key
  // would join on p's id instead of q's.
  data.table("p", {{"id", "INT64"}, {"v", "INT64"}}, {{I(1), I(10)}, {I(2), I(20)}, {I(3), I(30)}});
  data.table("q", {{"id", "INT64"}, {"v", "INT64"}, {"p_id", "INT64"}},
             {{I(2), I(5), I(1)}, {I(3), I(20), I(1)}, {I(1), I(7), I(3)}, {I(4), I(8), I(9)}});
  data.table("r", {{"id", "INT64"}, {"v", "INT64"}, {"q_id", "INT64"}},
             {{I(1), I(100), I(1)}, {I(2), I(200), I(3)}, {I(3), I(300), I(2)}});
  struct Case {
    std::string sql;
    Rows expected;
    bool ordered;
  };
  const std::string pq = " FROM p JOIN q ON p.id = q.p_id";
  // p.id = q.p_id pairs q rows 2 and 3 with p 1, and q row 1 with p 3; q row 4 has p_id 9 and no
  // partner. So q.v > 6 keeps q 3 (v 20) and q 1 (v 7), giving the rows (1, 3) and (3, 1).
  const std::vector<Case> cases = {
      {"SELECT p.id, q.id" + pq + " WHERE q.v > 6", {{I(1), I(3)}, {I(3), I(1)}}, false},
      {"SELECT p.id, q.id" + pq + " WHERE q.id = 1", {{I(3), I(1)}}, false},
      {"SELECT p.id, q.id" + pq + " WHERE q.id > 1 AND q.v < 10", {{I(1), I(2)}}, false},
      {"SELECT p.id, q.id" + pq + " WHERE q.id = 1 OR q.v = 5 OR p.v = 99", {{I(1), I(2)}, {I(3), I(1)}}, false},
      {"SELECT p.id, q.id" + pq + " WHERE q.id IN (SELECT q_id FROM r WHERE v > 150)",
       {{I(1), I(3)}, {I(1), I(2)}},
       false},
      {"SELECT COUNT(*)" + pq + " GROUP BY q.id", {{I(1), I(1)}, {I(2), I(1)}, {I(3), I(1)}}, false},
      {"SELECT COUNT(*)" + pq + " GROUP BY p.id", {{I(1), I(2)}, {I(3), I(1)}}, false},
      {"SELECT p.id, q.id" + pq + " ORDER BY q.id LIMIT 2", {{I(3), I(1)}, {I(1), I(2)}}, true},
      {"SELECT p.id, q.id" + pq + " WHERE q.v > 6 ORDER BY q.id DESC", {{I(1), I(3)}, {I(3), I(1)}}, true},
      // A bare name is the leftmost table's, though the select list shows
      // q's id under the same name.
      {"SELECT p.id, q.id" + pq + " ORDER BY id DESC, q.id", {{I(3), I(1)}, {I(1), I(2)}, {I(1), I(3)}}, true},
      {"SELECT p.id, q.id, r.id" + pq + " JOIN r ON q.id = r.q_id",
       {{I(3), I(1), I(1)}, {I(1), I(3), I(2)}, {I(1), I(2), I(3)}},
       false},
      {"SELECT r.id, r.v" + pq + " JOIN r ON r.q_id = q.id AND r.v > 150 WHERE q.v < 10", {{I(3), I(300)}}, false},
      {"SELECT p.id, q.v FROM p LEFT JOIN q ON p.id = q.p_id WHERE q.v > 6", {{I(1), I(20)}, {I(3), I(7)}}, false},
  };
  // Every case runs without and then with the optimiser. Cases marked ordered also compare row
  // order.
  for (const bool optimised : {false, true}) {
    set_plan_optimizer_for_tests(optimised);
    for (const Case& c : cases) {
      auto result = query(c.sql);
      ASSERT_TRUE(result.has_value()) << c.sql << ": " << result.error().text();
      EXPECT_EQ(c.ordered ? result->rows() : sorted(result->rows()), c.ordered ? c.expected : sorted(c.expected))
          << c.sql << (optimised ? " (optimised)" : "");
    }
  }
  // Puts the optimiser back on after both passes.
  set_plan_optimizer_for_tests(true);
}

}  // namespace
}  // namespace vv

namespace vv {
namespace {

using testing::I;

TEST_F(SqlQueryTest, ATableNamedBareAndAliasedIsTwoOccurrences) {
  // b joined twice, once as x and once bare: the qualifier b names the bare
  // occurrence, x the aliased one, in the select list, ON (with USING too),
  // WHERE, GROUP BY and ORDER BY. b has enough other rows for a test of one
  // value to be selective, so that the optimiser pushes it into the scan of
  // the occurrence it names.
  data.table("a", {{"k", "INT64"}}, {{I(1)}});
  // Two b rows share k = 1 with v 10 and 20. Each join against a's single row therefore matches
  // twice, and the two joins together give the four pairs in all.
  Rows b_rows = {{I(1), I(10)}, {I(1), I(20)}};
  // Rows with k from 2 to 39 never join with a, but they make a test on a single v value
  // selective.
  for (int64_t k = 2; k < 40; ++k) b_rows.push_back({I(k), I(100 + k)});
  data.table("b", {{"k", "INT64"}, {"v", "INT64"}}, b_rows);
  struct Case {
    std::string sql;
    Rows expected;
    bool ordered;
  };
  const Rows all = {{I(10), I(10)}, {I(10), I(20)}, {I(20), I(10)}, {I(20), I(20)}};
  // x is joined first and the bare b second. Appending " AND ..." to this string extends the
  // second ON clause.
  const std::string on = " FROM a JOIN b x ON a.k = x.k JOIN b ON a.k = b.k";
  const std::vector<Case> cases = {
      {"SELECT x.v, b.v FROM a JOIN b x ON a.k = x.k JOIN b USING (k)", all, false},
      {"SELECT x.v, b.v" + on, all, false},
      {"SELECT x.v, b.v FROM a JOIN b ON a.k = b.k JOIN b x ON a.k = x.k", all, false},
      {"SELECT x.v, b.v FROM a JOIN b x ON a.k = x.k JOIN b ON x.v = b.v", {{I(10), I(10)}, {I(20), I(20)}}, false},
      {"SELECT x.v, b.v" + on + " WHERE b.v = 10", {{I(10), I(10)}, {I(20), I(10)}}, false},
      {"SELECT x.v, b.v" + on + " WHERE x.v = 10", {{I(10), I(10)}, {I(10), I(20)}}, false},
      {"SELECT x.v, b.v FROM a JOIN b ON a.k = b.k JOIN b x ON a.k = x.k WHERE b.v = 10",
       {{I(10), I(10)}, {I(20), I(10)}},
       false},
      {"SELECT x.v, b.v" + on + " AND b.v > 15", {{I(10), I(20)}, {I(20), I(20)}}, false},
      {"SELECT x.v, b.v" + on + " AND x.v > 15", {{I(20), I(10)}, {I(20), I(20)}}, false},
      {"SELECT x.v, b.v FROM a LEFT JOIN b x ON a.k = x.k AND x.v = 10 LEFT JOIN b ON a.k = b.k AND b.v = 20",
       {{I(10), I(20)}},
       false},
      {"SELECT COUNT(*)" + on + " WHERE x.v = 10 GROUP BY b.v", {{I(10), I(1)}, {I(20), I(1)}}, false},
      {"SELECT x.v, b.v" + on + " ORDER BY b.v DESC, x.v LIMIT 3",
       {{I(10), I(20)}, {I(20), I(20)}, {I(10), I(10)}},
       true},
      {"SELECT x.v AS p, b.v AS q FROM a JOIN b x ON a.k = x.k JOIN b USING (k) ORDER BY q, p DESC",
       {{I(20), I(10)}, {I(10), I(10)}, {I(20), I(20)}, {I(10), I(20)}},
       true},
      // With no bare occurrence the table's name still reaches its aliased
      // one.
      {"SELECT v FROM b x WHERE b.v = 10", {{I(10)}}, false},
      {"SELECT x.v, b.v FROM a JOIN b x ON a.k = b.k", {{I(10), I(10)}, {I(20), I(20)}}, false},
  };
  // Both passes must give the same rows. Ordered cases also check order.
  for (const bool optimised : {false, true}) {
    set_plan_optimizer_for_tests(optimised);
    for (const Case& c : cases) {
      auto result = query(c.sql);
      ASSERT_TRUE(result.has_value()) << c.sql << ": " << result.error().text();
      EXPECT_EQ(c.ordered ? result->rows() : sorted(result->rows()), c.ordered ? c.expected : sorted(c.expected))
          << c.sql << (optimised ? " (optimised)" : "");
    }
  }
  // Puts the optimiser back on after both passes.
  set_plan_optimizer_for_tests(true);
}

}  // namespace
}  // namespace vv
