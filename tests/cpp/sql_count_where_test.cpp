// SELECT COUNT(*) ... WHERE over one table, which counts the rows a column's
// value index holds for the condition where it can, against COUNT of a
// column without nulls, which lists the rows the filter keeps: the same
// answer and the same error for random conditions over cells that include
// nulls, NaNs, both zeros and the bits of the columns' null markers.

#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "sql/engine.h"
#include "sql_test_engine.h"

namespace vv {
namespace {

using testing::F;
using testing::I;
using testing::N;
using testing::Rows;
using testing::S;

class Draw {
 public:
  explicit Draw(uint64_t seed) : rng_(seed) {}
  uint64_t below(uint64_t bound) { return std::uniform_int_distribution<uint64_t>(0, bound - 1)(rng_); }
  template <class T>
  const T& pick(const std::vector<T>& items) {
    return items[below(items.size())];
  }

 private:
  std::mt19937_64 rng_;
};

const std::vector<std::string> kColumns = {"i", "u", "f", "s"};

// Literals as SQL writes them, of each column's type and of others.
const std::vector<std::string> kLiterals = {"-7",
                                            "0",
                                            "1",
                                            "3",
                                            "8",
                                            "2.5",
                                            "-0.0",
                                            "0.0",
                                            "-2.5",
                                            "1e300",
                                            "'a'",
                                            "'b'",
                                            "''",
                                            "'zz'",
                                            "NULL",
                                            "9223372036854775807",
                                            "18446744073709551615"};

std::string comparison(Draw& draw, const std::string& column) {
  static const std::vector<std::string> ops = {"=", "<", "<=", ">", ">=", "<>"};
  if (draw.below(5) == 0) return column + " BETWEEN " + draw.pick(kLiterals) + " AND " + draw.pick(kLiterals);
  return column + " " + draw.pick(ops) + " " + draw.pick(kLiterals);
}

// One comparison, or an AND of a few of one column, now and then of two.
std::string where(Draw& draw) {
  const std::string column = draw.pick(kColumns);
  std::string condition = comparison(draw, column);
  for (uint64_t more = draw.below(4); more > 0; --more)
    condition += " AND " + comparison(draw, draw.below(6) == 0 ? draw.pick(kColumns) : column);
  return condition;
}

TEST(SqlCountWhereTest, CountsAgreeWithTheRowsTheFilterKeeps) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double marker = std::bit_cast<double>(uint64_t{0x7FF8000000000001});
  const std::vector<ColumnValue> ints = {N,    I(std::numeric_limits<int64_t>::min()), I(-7), I(0), I(1), I(3),
                                         I(8), I(std::numeric_limits<int64_t>::max())};
  const std::vector<ColumnValue> uints = {N, ColumnValue(uint64_t{0}), ColumnValue(uint64_t{1}),
                                          ColumnValue(uint64_t{8}), ColumnValue(~uint64_t{0})};
  const std::vector<ColumnValue> floats = {
      N, F(nan), F(marker), F(-0.0), F(0.0), F(2.5), F(-2.5), F(1e300), F(-std::numeric_limits<double>::infinity())};
  const std::vector<ColumnValue> texts = {N, S(""), S("a"), S("b"), S("zz")};
  for (uint64_t seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Draw draw(seed);
    testing::TestDb data;
    Rows rows;
    for (int64_t k = 0; k < 300; ++k)
      rows.push_back({I(k), draw.pick(ints), draw.pick(uints), draw.pick(floats), draw.pick(texts)});
    data.table("t", {{"k", "INT64"}, {"i", "INT64"}, {"u", "UINT64"}, {"f", "FLOAT64"}, {"s", "STRING"}}, rows);
    SqlEngine engine{data.db};
    for (int probe = 0; probe < 150; ++probe) {
      const std::string condition = where(draw);
      const auto counted = testing::query(engine, "SELECT COUNT(*) FROM t WHERE " + condition);
      const auto listed = testing::query(engine, "SELECT COUNT(k) FROM t WHERE " + condition);
      ASSERT_EQ(counted.has_value(), listed.has_value()) << condition;
      if (!counted) {
        EXPECT_EQ(counted.error().text(), listed.error().text()) << condition;
        continue;
      }
      EXPECT_EQ(counted->rows(), listed->rows()) << condition;
    }
  }
}

}  // namespace
}  // namespace vv
