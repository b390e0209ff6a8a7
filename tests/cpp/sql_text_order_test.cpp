// The cells of a "STRING" column in one order on every road that orders
// them: ORDER BY over a scan, a filtered scan and joins, and MIN and MAX.
// Texts order by their bytes; a hash whose text the data dictionary lacks
// comes before every text, such hashes by their value.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "sql/engine.h"
#include "sql_test_db.h"
#include "sql_test_engine.h"
#include "table/utils/name_hash.h"

namespace vv {
namespace {

using testing::I;
using testing::N;
using testing::Rows;
using testing::S;
using testing::U;

// Two hashes without text, one below and one above the empty text's hash,
// so that an order placing them among the texts by their value shows.
constexpr uint64_t kLow = 5;
constexpr uint64_t kHigh = 0xFFFF'FFFF'FFFF'FF00;

// t(id, g, s): groups of two rows mixing texts (the empty text, upper and
// lower case, a multi-byte character) with hashes without text and a null;
// u(k) holds every id of t, so that joining on it keeps every row.
class SqlTextOrderTest : public ::testing::Test {
 protected:
  SqlTextOrderTest() {
    db.table("t", {{"id", "INT64"}, {"g", "INT64"}, {"s", "STRING"}},
             {{I(1), I(1), S("a")},
              {I(2), I(1), U(kHigh)},
              {I(3), I(2), S("")},
              {I(4), I(2), U(kLow)},
              {I(5), I(3), S("é")},
              {I(6), I(3), S("B")},
              {I(7), I(4), U(kHigh)},
              {I(8), I(4), U(kLow)},
              {I(9), I(5), S("ab")},
              {I(10), I(5), N},
              {I(11), I(6), S("a")},
              {I(12), I(6), S("")}});
    Rows keys;
    for (int64_t k = 12; k >= 1; --k) keys.push_back({I(k)});
    db.table("u", {{"k", "INT64"}}, keys);
  }

  // The first column of each row, in result order, in variant form.
  std::vector<std::string> first_cells(const std::string& sql) const {
    auto result = testing::query(engine, sql);
    EXPECT_TRUE(result.has_value()) << sql << ": " << (result ? "" : result.error().text());
    std::vector<std::string> cells;
    if (result)
      for (const Row& row : result->rows()) cells.push_back(row.at(0).variant_form());
    return cells;
  }

  testing::TestDb db;
  SqlEngine engine{db.db};
};

std::vector<std::string> ids(const std::vector<int64_t>& values) {
  std::vector<std::string> cells;
  for (const int64_t value : values) cells.push_back(I(value).variant_form());
  return cells;
}

TEST_F(SqlTextOrderTest, EveryOrderedRoadOrdersTextsAlike) {
  ASSERT_LT(kLow, name_hash(""));
  ASSERT_GT(kHigh, name_hash(""));
  // Nulls first ascending and last descending; ties by id.
  const std::vector<std::string> ascending = ids({10, 4, 8, 2, 7, 3, 12, 6, 1, 11, 9, 5});
  const std::vector<std::string> descending = ids({5, 9, 1, 11, 6, 3, 12, 2, 7, 4, 8, 10});
  const std::vector<std::string> roads = {
      "SELECT id, s FROM t ORDER BY s @, id",
      "SELECT id, s FROM t WHERE id BETWEEN 1 AND 12 ORDER BY s @, id",
      "SELECT t.id, t.s FROM t JOIN u ON t.id = u.k ORDER BY s @, id",
      "SELECT t.id, t.s FROM t LEFT JOIN u ON t.id = u.k ORDER BY s @, id LIMIT 12",
      "SELECT t.id, t.s FROM u JOIN t ON u.k = t.id ORDER BY t.s @, t.id",
  };
  for (const std::string& road : roads) {
    for (const bool up : {true, false}) {
      std::string sql = road;
      sql.replace(sql.find('@'), 1, up ? "ASC" : "DESC");
      EXPECT_EQ(first_cells(sql), up ? ascending : descending) << sql;
    }
  }
}

TEST_F(SqlTextOrderTest, MinAndMaxAreTheEndsOfTheOrder) {
  // Each group's extremes, read off the ordered scan: its first and last
  // non-null cell.
  auto ordered = testing::query(engine, "SELECT g, s, id FROM t ORDER BY s, id");
  ASSERT_TRUE(ordered.has_value());
  std::map<int64_t, std::pair<ColumnValue, ColumnValue>> ends;
  for (const Row& row : ordered->rows()) {
    if (row[1].is_null()) continue;
    const auto [at, fresh] = ends.try_emplace(std::get<int64_t>(row[0]), row[1], row[1]);
    if (!fresh) at->second.second = row[1];
  }
  Rows expected;
  for (const auto& [group, extremes] : ends) expected.push_back({I(group), extremes.first, extremes.second});
  ASSERT_EQ(expected.size(), 6u);
  // The extremes as the order above defines them.
  EXPECT_EQ(expected, (Rows{{I(1), U(kHigh), S("a")},
                            {I(2), U(kLow), S("")},
                            {I(3), S("B"), S("é")},
                            {I(4), U(kLow), U(kHigh)},
                            {I(5), S("ab"), S("ab")},
                            {I(6), S(""), S("a")}}));
  for (const char* sql : {"SELECT g, MIN(s), MAX(s) FROM t GROUP BY g",
                          "SELECT g, MIN(s), MAX(s) FROM t JOIN u ON t.id = u.k GROUP BY g"})
    EXPECT_EQ(testing::query_rows(engine, sql), expected) << sql;
  EXPECT_EQ(testing::query_rows(engine, "SELECT MIN(s), MAX(s) FROM t"), (Rows{{U(kLow), S("é")}}));
}

}  // namespace
}  // namespace vv
