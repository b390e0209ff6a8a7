// Queries through SqlEngine where literals meet columns by their values:
// the two zeros in equality tests, integers beyond the Int64 range,
// exponent forms and integers no double holds; and repeated GROUP BY columns.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "sql/engine.h"
#include "sql_test_engine.h"

namespace vv {
namespace {

using testing::F;
using testing::I;
using testing::N;
using testing::Rows;
using testing::sorted;
using testing::U;
using Ids = std::vector<int64_t>;

constexpr uint64_t kBit63 = uint64_t{1} << 63;
constexpr double kTwo53 = 9007199254740992.0;

class SqlLiteralValuesTest : public ::testing::Test {
 protected:
  testing::TestDb data;
  SqlEngine engine{data.db};

  void SetUp() override {
    // Both zeros, the Int64 and UInt64 extremes, 2^63 and 2^63 + 1 unsigned,
    // 1e19 and 2^53 as doubles, and a row of NULLs.
    data.table("z", {{"id", "INT64"}, {"i", "INT64"}, {"u", "UINT64"}, {"f", "FLOAT64"}},
               {{I(1), I(0), U(0), F(0.0)},
                {I(2), I(100), U(100), F(-0.0)},
                {I(3), I(-5), U(kBit63), F(100.0)},
                {I(4), I(std::numeric_limits<int64_t>::max()), U(std::numeric_limits<uint64_t>::max()), F(1e19)},
                {I(5), N, N, N},
                {I(6), I(7), U(kBit63 + 1), F(kTwo53)}});
    data.table("neg", {{"f", "FLOAT64"}}, {{F(-0.0)}, {F(-0.0)}, {F(1.0)}});
    data.table("g", {{"a", "INT64"}, {"b", "INT64"}}, {{I(1), I(1)}, {I(1), I(2)}, {I(2), I(2)}, {N, I(1)}});
  }

  Rows rows(const std::string& sql) const { return testing::query_rows(engine, sql); }

  // The ids of the rows a query's first column gives, ascending.
  Ids ids(const std::string& sql) const {
    Ids out;
    for (const auto& row : rows(sql)) out.push_back(std::get<int64_t>(row.at(0)));
    return out;
  }
};

struct Case {
  std::string where;
  Ids ids;
};

TEST_F(SqlLiteralValuesTest, ZerosAreEqualInEveryTest) {
  // <> keeps the NULL row, as every <> of the engine does.
  const std::vector<Case> cases = {
      {"f = 0.0", {1, 2}},
      {"f = 0", {1, 2}},
      {"f <> 0.0", {3, 4, 5, 6}},
      {"f <> 0", {3, 4, 5, 6}},
      {"f = 0.0 AND id > 0", {1, 2}},
      {"f <> 0.0 AND id < 5", {3, 4}},
      {"f = 0.0 OR id = 3", {1, 2, 3}},
      {"id > 1 AND f = 0e0", {2}},
      {"f BETWEEN 0 AND 0", {1, 2}},
      {"f >= 0.0 AND f <= 0.0", {1, 2}},
  };
  for (const Case& c : cases) EXPECT_EQ(ids("SELECT id FROM z WHERE " + c.where), c.ids) << c.where;
}

TEST_F(SqlLiteralValuesTest, NumbersMeetEachColumnByValue) {
  const Ids non_null = {1, 2, 3, 4, 6};
  const Ids every = {1, 2, 3, 4, 5, 6};
  const std::vector<Case> cases = {
      // Int64: exponent forms and integers beyond its range.
      {"i = 1e2", {2}},
      {"i = 1E+2", {2}},
      {"i < 1e19", non_null},
      {"i > 1e999", {}},
      {"i < 1e999", non_null},
      {"i > 9223372036854775808", {}},
      {"i <= 9223372036854775808", non_null},
      {"i = 18446744073709551615", {}},
      {"i <> 9223372036854775808", every},
      {"i >= 9223372036854775807", {4}},
      {"i BETWEEN 1e1 AND 1E2", {2}},
      {"i BETWEEN 0 AND 99999999999999999999", {1, 2, 4, 6}},
      {"i > 1e2 AND id > 0", {4}},
      // UInt64: every value up to 2^64 - 1 reads as itself.
      {"u = 9223372036854775808", {3}},
      {"u > 9223372036854775808", {4, 6}},
      {"u = 18446744073709551615", {4}},
      {"u >= 18446744073709551616", {}},
      {"u < 18446744073709551616", non_null},
      {"u BETWEEN 9223372036854775808 AND 9223372036854775809", {3, 6}},
      {"u <> 9223372036854775809", {1, 2, 3, 4, 5}},
      {"u = 9223372036854775808 OR u = 18446744073709551615", {3, 4}},
      {"u = 1e2", {2}},
      {"u > 1e19", {4}},
      // Float64: integers by value, also those no double holds (2^53 + 1).
      {"f = 1e2", {3}},
      {"f = 10000000000000000000", {4}},
      {"f = 9007199254740993", {}},
      {"f <> 9007199254740993", every},
      {"f >= 9007199254740993", {4}},
      {"f > 9007199254740993", {4}},
      {"f < 9007199254740993", {1, 2, 3, 6}},
      {"f <= 9007199254740993", {1, 2, 3, 6}},
      {"f BETWEEN 9007199254740993 AND 1e19", {4}},
      {"f BETWEEN 9007199254740991 AND 9007199254740993", {6}},
      {"f > 18446744073709551615", {}},
      {"f < 18446744073709551615", non_null},
  };
  for (const Case& c : cases) EXPECT_EQ(ids("SELECT id FROM z WHERE " + c.where), c.ids) << c.where;
}

TEST_F(SqlLiteralValuesTest, HavingComparesByValue) {
  // The group of the two -0.0 cells keeps -0.0 as its key; = 0.0 finds it.
  const Rows zero = rows("SELECT f, COUNT(*) FROM neg GROUP BY f HAVING f = 0.0");
  ASSERT_EQ(zero.size(), 1u);
  EXPECT_EQ(zero[0][0].variant_form(), "Float64(-0.0)");
  EXPECT_EQ(zero[0][1], I(2));
  EXPECT_EQ(rows("SELECT f, COUNT(*) FROM neg GROUP BY f HAVING f <> 0"), (Rows{{F(1.0), I(1)}}));
  EXPECT_EQ(rows("SELECT f, COUNT(*) FROM z WHERE f = 0 GROUP BY f").size(), 1u);

  EXPECT_EQ(rows("SELECT COUNT(*) FROM z HAVING COUNT(*) = 6e0"), (Rows{{I(6)}}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM z HAVING COUNT(*) < 1e1"), (Rows{{I(6)}}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM z HAVING COUNT(*) > 9223372036854775808"), (Rows{}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM z HAVING COUNT(*) < 18446744073709551616"), (Rows{{I(6)}}));
}

TEST_F(SqlLiteralValuesTest, ARepeatedGroupByColumnGroupsOnce) {
  const Rows by_a = {{N, I(1)}, {I(1), I(2)}, {I(2), I(1)}};
  EXPECT_EQ(rows("SELECT a, COUNT(*) FROM g GROUP BY a"), by_a);
  const std::vector<std::string> same_as_by_a = {
      "SELECT a, COUNT(*) FROM g GROUP BY a, a",
      "SELECT a, COUNT(*) FROM g GROUP BY g.a, a",
      "SELECT a, COUNT(*) FROM g GROUP BY a, g.a, a",
  };
  for (const std::string& sql : same_as_by_a) EXPECT_EQ(rows(sql), by_a) << sql;

  const Rows by_a_b = {{N, I(1), I(1)}, {I(1), I(1), I(1)}, {I(1), I(2), I(1)}, {I(2), I(2), I(1)}};
  EXPECT_EQ(rows("SELECT a, b, COUNT(*) FROM g GROUP BY a, b"), by_a_b);
  EXPECT_EQ(rows("SELECT a, b, COUNT(*) FROM g GROUP BY a, b, a, g.b"), by_a_b);
}

}  // namespace
}  // namespace vv
