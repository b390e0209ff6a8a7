// Joins through SqlEngine against a nested-loop evaluation written here:
// INNER, LEFT, USING, self and three-table joins with residuals over
// integers, fractions, floats and texts, then ORDER BY, LIMIT and OFFSET
// over joins, and the exact texts of the refusals. Both fixture tables
// repeat their keys, hold null keys and null cells, and carry a "STRING"
// column, so that a pair lost or made up, a null key that matches, or a
// LEFT row extended twice changes the multiset of rows.

#include <gtest/gtest.h>

#include <algorithm>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sql/engine.h"
#include "sql_test_db.h"

namespace vv {
namespace {

using testing::F;
using testing::I;
using testing::N;
using testing::Rows;
using testing::S;
using testing::sorted;
using Row = std::vector<ColumnValue>;

// Columns of l and r.
constexpr size_t kId = 0, kK = 1, kF = 2, kS = 3;

const Rows kL = {
    {I(1), I(1), F(1.5), S("apple")},
    {I(2), I(1), N, S("b")},
    {I(3), N, F(2.5), N},
    {I(4), I(2), F(3.0), S("melon")},
    {I(5), I(2), F(-0.5), S("apricot")},
    {I(6), I(3), F(2.5), S("zest")},
    {I(7), I(5), F(0.0), S("banana")},
    {I(8), I(1), F(4.25), S("cherry")},
    {I(9), N, N, S("b")},
    {I(10), I(2), F(1.0), S("mango")},
};
const Rows kR = {
    {I(10), I(1), F(0.5), S("zest")},   {I(11), I(1), F(2.0), S("apricot")}, {I(12), I(2), N, N},
    {I(13), N, F(1.0), S("b")},         {I(14), I(2), F(2.5), S("banana")},  {I(15), I(4), F(3.5), S("melon")},
    {I(16), I(1), F(-1.0), S("mango")}, {I(17), N, N, S("apple")},           {I(18), I(3), F(7.0), S("b")},
};
// m(k, w): rows of r by id, one of them twice.
const Rows kM = {{I(10), I(1)}, {I(11), I(2)}, {I(11), I(3)}, {I(14), N}, {N, I(5)}, {I(18), I(7)}};

// ---- The reference ----

bool null(const ColumnValue& v) { return v.is_null(); }
double number(const ColumnValue& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  return std::get<double>(v);
}
const std::string& text(const ColumnValue& v) { return std::get<std::string>(v); }

// Orderings are false on a null cell; <> keeps one (NULL is a value).
bool less(const ColumnValue& v, double x) { return !null(v) && number(v) < x; }
bool greater(const ColumnValue& v, double x) { return !null(v) && number(v) > x; }
bool text_at_least(const ColumnValue& v, const std::string& x) { return !null(v) && text(v) >= x; }
bool text_below(const ColumnValue& v, const std::string& x) { return !null(v) && text(v) < x; }
bool starts(const ColumnValue& v, const std::string& prefix) { return !null(v) && text(v).starts_with(prefix); }
bool holds(const ColumnValue& v, const std::string& part) {
  return !null(v) && text(v).find(part) != std::string::npos;
}

using Pair = std::function<bool(const Row&, const Row&)>;

// Each left row with each right row of an equal, non-null key that `keep`
// accepts, as one row (left cells, then right ones); under `outer` a left
// row without such a partner comes once with null right cells.
Rows nested(const Rows& left, const Rows& right, size_t left_key, size_t right_key, bool outer, const Pair& keep = {}) {
  Rows out;
  const size_t width = right.front().size();
  for (const Row& l : left) {
    bool matched = false;
    for (const Row& r : right) {
      if (null(l[left_key]) || null(r[right_key]) || total_cmp(l[left_key], r[right_key]) != 0) continue;
      if (keep && !keep(l, r)) continue;
      Row row = l;
      row.insert(row.end(), r.begin(), r.end());
      out.push_back(std::move(row));
      matched = true;
    }
    if (!matched && outer) {
      Row row = l;
      row.resize(row.size() + width, N);
      out.push_back(std::move(row));
    }
  }
  return out;
}

Rows where(const Rows& rows, const std::function<bool(const Row&)>& keep) {
  Rows out;
  for (const Row& row : rows)
    if (keep(row)) out.push_back(row);
  return out;
}

Rows project(const Rows& rows, const std::vector<size_t>& columns) {
  Rows out;
  for (const Row& row : rows) {
    Row picked;
    for (size_t c : columns) picked.push_back(row[c]);
    out.push_back(std::move(picked));
  }
  return out;
}

// Rows by the given keys, nulls first ascending and last descending (ties
// keep their order); then the first `offset` dropped and at most `limit`
// kept.
struct Key {
  size_t column;
  bool ascending = true;
};
Rows ordered(Rows rows, const std::vector<Key>& keys, std::optional<uint64_t> limit = std::nullopt,
             uint64_t offset = 0) {
  std::stable_sort(rows.begin(), rows.end(), [&](const Row& x, const Row& y) {
    for (const Key& key : keys) {
      const auto order = total_cmp(x[key.column], y[key.column]);
      if (order != 0) return key.ascending ? order < 0 : order > 0;
    }
    return false;
  });
  rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(offset, rows.size())));
  if (limit && *limit < rows.size()) rows.resize(*limit);
  return rows;
}

// l's columns are 0..3 in a joined row, r's 4..7 and m's after them.
constexpr size_t R = 4;

class SqlJoinReferenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_.table("l", {{"id", "INT64"}, {"k", "INT64"}, {"f", "FLOAT64"}, {"s", "STRING"}}, kL);
    data_.table("r", {{"id", "INT64"}, {"k", "INT64"}, {"f", "FLOAT64"}, {"s", "STRING"}}, kR);
    data_.table("m", {{"k", "INT64"}, {"w", "INT64"}}, kM);
  }

  // The rows in the engine's order, or the error text.
  std::expected<Rows, std::string> rows(const std::string& sql) const {
    auto result = engine_.execute_sql(sql);
    if (!result) return std::unexpected(result.error().text());
    const auto* select = result->as<engine::Select>();
    if (select == nullptr) return std::unexpected(std::string("not a SELECT"));
    return select->result_set.rows();
  }

  testing::TestDb data_;
  SqlEngine engine_{data_.db};
};

TEST_F(SqlJoinReferenceTest, JoinsGiveTheReferenceRowsAsMultisets) {
  const Rows inner = nested(kL, kR, kK, kK, false);
  const Rows left = nested(kL, kR, kK, kK, true);
  const auto on = [](bool outer, const Pair& keep) { return nested(kL, kR, kK, kK, outer, keep); };
  struct Case {
    std::string sql;
    Rows expected;
  };
  const std::vector<Case> cases = {
      {"SELECT l.id, r.id FROM l JOIN r ON l.k = r.k", project(inner, {kId, R + kId})},
      {"SELECT l.id, r.id, r.s FROM l LEFT JOIN r ON l.k = r.k", project(left, {kId, R + kId, R + kS})},
      {"SELECT l.id, r.id FROM l JOIN r ON r.k = l.k", project(inner, {kId, R + kId})},
      {"SELECT l.id, r.id FROM l JOIN r USING (k)", project(inner, {kId, R + kId})},
      {"SELECT l.id, r.id FROM l LEFT JOIN r USING (k)", project(left, {kId, R + kId})},
      // A fraction against an Int64 column compares by value.
      {"SELECT l.id, r.id FROM l LEFT JOIN r ON l.k = r.k AND r.k > 1.5",
       project(on(true, [](const Row&, const Row& r) { return greater(r[kK], 1.5); }), {kId, R + kId})},
      {"SELECT l.id, r.id FROM l JOIN r ON l.k = r.k AND l.k <= 1.5",
       project(on(false, [](const Row& l, const Row&) { return !null(l[kK]) && number(l[kK]) <= 1.5; }),
               {kId, R + kId})},
      {"SELECT l.id, r.id FROM l LEFT JOIN r ON l.k = r.k AND r.k = 1.5",
       project(on(true, [](const Row&, const Row&) { return false; }), {kId, R + kId})},
      {"SELECT l.id, r.id FROM l JOIN r ON l.k = r.k AND r.k <> 1.5", project(inner, {kId, R + kId})},
      // Floats; an ordering is false on a null cell.
      {"SELECT l.id, r.f FROM l LEFT JOIN r ON l.k = r.k AND r.f < 2.5",
       project(on(true, [](const Row&, const Row& r) { return less(r[kF], 2.5); }), {kId, R + kF})},
      {"SELECT l.f, r.id FROM l JOIN r ON l.k = r.k AND l.f BETWEEN 1 AND 3",
       project(
           on(false, [](const Row& l, const Row&) { return !null(l[kF]) && number(l[kF]) >= 1 && number(l[kF]) <= 3; }),
           {kF, R + kId})},
      // Texts by their bytes, and LIKE.
      {"SELECT l.id, r.s FROM l LEFT JOIN r ON l.k = r.k AND r.s >= 'b'",
       project(on(true, [](const Row&, const Row& r) { return text_at_least(r[kS], "b"); }), {kId, R + kS})},
      {"SELECT l.s, r.s FROM l JOIN r ON l.k = r.k AND r.s < 'b'",
       project(on(false, [](const Row&, const Row& r) { return text_below(r[kS], "b"); }), {kS, R + kS})},
      {"SELECT l.id, r.id FROM l LEFT JOIN r ON l.k = r.k AND r.s LIKE 'a%'",
       project(on(true, [](const Row&, const Row& r) { return starts(r[kS], "a"); }), {kId, R + kId})},
      {"SELECT l.id, r.id FROM l JOIN r ON l.k = r.k AND l.s LIKE '%an%' AND r.f > 0",
       project(on(false, [](const Row& l, const Row& r) { return holds(l[kS], "an") && greater(r[kF], 0); }),
               {kId, R + kId})},
      {"SELECT l.id, r.s FROM l JOIN r ON l.k = r.k AND r.s BETWEEN 'apricot' AND 'mango'",
       project(on(false,
                  [](const Row&, const Row& r) { return text_at_least(r[kS], "apricot") && text(r[kS]) <= "mango"; }),
               {kId, R + kS})},
      // A WHERE over the join.
      {"SELECT l.id, r.id FROM l JOIN r ON l.k = r.k WHERE r.f > 1 AND l.f < 4",
       project(where(inner, [](const Row& row) { return greater(row[R + kF], 1) && less(row[kF], 4); }),
               {kId, R + kId})},
      // Self joins: each side its own occurrence.
      {"SELECT x.id, y.id FROM l x JOIN l y ON x.k = y.k AND y.s LIKE 'm%'",
       project(nested(kL, kL, kK, kK, false, [](const Row&, const Row& y) { return starts(y[kS], "m"); }),
               {kId, R + kId})},
      {"SELECT x.id, y.f FROM l x LEFT JOIN l y ON x.id = y.k AND y.f > 1",
       project(nested(kL, kL, kId, kK, true, [](const Row&, const Row& y) { return greater(y[kF], 1); }),
               {kId, R + kF})},
      // Three tables: m's key is r's id.
      {"SELECT l.id, r.id, m.w FROM l JOIN r ON l.k = r.k JOIN m ON r.id = m.k",
       project(nested(inner, kM, R + kId, 0, false), {kId, R + kId, 2 * R + 1})},
      {"SELECT l.id, r.id, m.w FROM l LEFT JOIN r ON l.k = r.k LEFT JOIN m ON r.id = m.k AND m.w > 1",
       project(nested(left, kM, R + kId, 0, true, [](const Row&, const Row& m) { return greater(m[1], 1); }),
               {kId, R + kId, 2 * R + 1})},
      {"SELECT l.id, m.w FROM l JOIN r ON l.k = r.k LEFT JOIN m ON m.k = r.id WHERE l.f > 1",
       project(where(nested(inner, kM, R + kId, 0, true), [](const Row& row) { return greater(row[kF], 1); }),
               {kId, 2 * R + 1})},
  };
  for (const Case& c : cases) {
    auto got = rows(c.sql);
    ASSERT_TRUE(got.has_value()) << c.sql << ": " << got.error();
    EXPECT_EQ(sorted(*got), sorted(c.expected)) << c.sql;
  }
}

TEST_F(SqlJoinReferenceTest, OrderedJoinsGiveTheReferenceListOrTheirRefusal) {
  const Rows inner = nested(kL, kR, kK, kK, false);
  const Rows left = nested(kL, kR, kK, kK, true);
  const Rows ids = project(inner, {kId, R + kId});
  const std::string by_ids = "SELECT l.id, r.id FROM l JOIN r ON l.k = r.k ORDER BY l.id, r.id";
  const std::vector<Key> id_keys = {{0}, {1}};
  ASSERT_EQ(ids.size(), 16u);
  struct Case {
    std::string sql;
    std::expected<Rows, std::string> expected;
  };
  const std::string in_memory =
      "Unsupported operation: apply_orderby_limit_in_memory ORDER BY could not be pushed to storage layer and "
      "in-memory sorting is not yet implemented.";
  const std::vector<Case> cases = {
      {by_ids, ordered(ids, id_keys)},
      {by_ids + " LIMIT 3 OFFSET 2", ordered(ids, id_keys, 3, 2)},
      {by_ids + " OFFSET 12", ordered(ids, id_keys, std::nullopt, 12)},
      {by_ids + " OFFSET 16", Rows{}},
      {by_ids + " LIMIT 0", Rows{}},
      {by_ids + " OFFSET 2", ordered(ids, id_keys, std::nullopt, 2)},
      {by_ids + " LIMIT 18446744073709551615 OFFSET 2", ordered(ids, id_keys, std::nullopt, 2)},
      // Nulls first ascending, last descending (the LEFT rows without partner).
      {"SELECT l.id, r.f, r.id FROM l LEFT JOIN r ON l.k = r.k ORDER BY r.f, l.id, r.id LIMIT 6",
       ordered(project(left, {kId, R + kF, R + kId}), {{1}, {0}, {2}}, 6)},
      {"SELECT l.id, r.f, r.id FROM l LEFT JOIN r ON l.k = r.k ORDER BY r.f DESC, l.id, r.id LIMIT 8 OFFSET 9",
       ordered(project(left, {kId, R + kF, R + kId}), {{1, false}, {0}, {2}}, 8, 9)},
      {"SELECT l.id, r.f, r.id FROM l LEFT JOIN r ON l.k = r.k ORDER BY r.f NULLS FIRST, l.id, r.id LIMIT 3",
       ordered(project(left, {kId, R + kF, R + kId}), {{1}, {0}, {2}}, 3)},
      // Texts by their bytes; an alias orders by its column.
      {"SELECT l.s, l.id, r.id FROM l JOIN r ON l.k = r.k ORDER BY l.s DESC, l.id, r.id LIMIT 5",
       ordered(project(inner, {kS, kId, R + kId}), {{0, false}, {1}, {2}}, 5)},
      {"SELECT r.s AS t, r.id, l.id FROM l JOIN r ON l.k = r.k ORDER BY t, r.id, l.id",
       ordered(project(inner, {R + kS, R + kId, kId}), {{0}, {1}, {2}})},
      // A WHERE over INNER and LEFT joins holds before the cut.
      {"SELECT l.id, r.id FROM l JOIN r ON l.k = r.k WHERE r.s >= 'b' AND l.f > 0 ORDER BY r.id DESC, l.id LIMIT 4",
       ordered(
           project(where(inner, [](const Row& row) { return text_at_least(row[R + kS], "b") && greater(row[kF], 0); }),
                   {kId, R + kId}),
           {{1, false}, {0}}, 4)},
      {"SELECT l.id, r.id FROM l LEFT JOIN r ON l.k = r.k AND r.f > 0 WHERE l.f < 3 OR r.id > 14 ORDER BY l.id, r.id "
       "LIMIT 5 OFFSET 1",
       ordered(project(where(nested(kL, kR, kK, kK, true, [](const Row&, const Row& r) { return greater(r[kF], 0); }),
                             [](const Row& row) { return less(row[kF], 3) || greater(row[R + kId], 14); }),
                       {kId, R + kId}),
               id_keys, 5, 1)},
      // Refusals, exactly.
      {"SELECT * FROM l JOIN r ON l.k = r.k ORDER BY l.id LIMIT 2", std::unexpected(in_memory)},
      {"SELECT l.id FROM l JOIN r ON l.k = r.k ORDER BY r.id",
       std::unexpected("Unsupported operation: Unsuported query.")},
      {by_ids + " NULLS LAST", std::unexpected("Unsupported operation: NULLS LAST not supported")},
      {"SELECT l.id, r.id FROM l JOIN r ON l.k = r.k ORDER BY l.id DESC NULLS FIRST",
       std::unexpected("Unsupported operation: NULLS FIRST not supported")},
      {"SELECT l.id, r.id FROM l JOIN r ON l.k = r.k ORDER BY zz.id", std::unexpected("Column 'zz.id' not found")},
      {"SELECT l.id, r.id FROM l RIGHT JOIN r ON l.k = r.k ORDER BY l.id LIMIT 1",
       std::unexpected("Database error: Advanced join failed: InvalidOperation(\"Unsupported join type. Use LEFT JOIN "
                       "or INNER JOIN instead.\")")},
      {"SELECT l.id FROM l FULL JOIN r ON l.k = r.k",
       std::unexpected("Database error: Advanced join failed: InvalidOperation(\"Unsupported join type. Use LEFT JOIN "
                       "or INNER JOIN instead.\")")},
      {"SELECT l.id FROM l JOIN r ON l.k = r.f",
       std::unexpected("Database error: Advanced join failed: InternalError(\"Advanced join with orderby failed: "
                       "SchemaError(\\\"Join columns have incompatible types: Int64 vs Float64\\\")\")")},
  };
  for (const Case& c : cases) EXPECT_EQ(rows(c.sql), c.expected) << c.sql;
}

}  // namespace
}  // namespace vv
