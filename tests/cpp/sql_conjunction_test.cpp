// WHERE conjunctions through SQL with the conjunction found from its most
// selective condition (the default) and by every condition's lookup alone
// (view/operations/conjunction_rows.h): literals meet their columns by type
// on the way (fractional and exponent literals against integer columns,
// unsigned literals past the signed range, text comparisons rewritten into
// lists of hashes), duplicate rows stay, and both ways give the same rows,
// columns and errors.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sql_test_engine.h"
#include "view/operations/conjunction_rows.h"

namespace vv {
namespace {

using testing::F;
using testing::I;
using testing::N;
using testing::Rows;
using testing::S;
using testing::U;

const char* const kConditions[] = {
    "i > 2",
    "i >= 2.5",
    "i < 2.5",
    "i <= -1",
    "i = 2",
    "i = 2.5",
    "i BETWEEN 1 AND 3",
    "i BETWEEN 0.5 AND 2.5",
    "i > 1e2",
    "i < 9223372036854775808",
    "u > 1",
    "u <= 18446744073709551615",
    "u BETWEEN 2 AND 7",
    "u = 7",
    "f > 0.0",
    "f >= 0",
    "f = 0",
    "f BETWEEN -1.5 AND 2",
    "f < 1e300",
    "s > 'b'",
    "s BETWEEN 'a' AND 'p'",
    "s = 'pear'",
    "nosuch > 1",
    "i > 'text'",
};

class SqlConjunctionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937_64 random(9);
    const std::vector<ColumnValue> ints = {N, I(-3), I(-1), I(0), I(1), I(2), I(3), I(5)};
    const std::vector<ColumnValue> uints = {N, U(0), U(1), U(2), U(7), U(18446744073709551615u)};
    const std::vector<ColumnValue> floats = {N, F(-1.5), F(-0.0), F(0.0), F(1.5), F(2.0), F(1e300)};
    const std::vector<ColumnValue> texts = {N, S("a"), S("b"), S("pear"), S("zebra")};
    Rows rows;
    for (int r = 0; r < 300; ++r) {
      const auto pick = [&](const std::vector<ColumnValue>& values) { return values[random() % values.size()]; };
      rows.push_back({pick(ints), pick(uints), pick(floats), pick(texts)});
    }
    // Exact duplicates: each must come back as often as it is stored.
    for (int r = 0; r < 20; ++r) rows.push_back(rows[r]);
    data.table("t", {{"i", "INT64"}, {"u", "UINT64"}, {"f", "FLOAT64"}, {"s", "STRING"}}, rows);
  }
  void TearDown() override { set_conjunction_rows_for_tests(true); }

  // The rows or the error text of a query.
  std::string answer(const std::string& sql) const {
    auto result = testing::query(engine, sql);
    if (!result) return "error " + result.error().text();
    std::string text;
    for (const std::string& column : result->columns()) text += column + "|";
    for (const auto& row : testing::sorted(result->rows())) {
      text += "\n";
      for (const ColumnValue& value : row) text += value.variant_form() + " ";
    }
    return text;
  }

  testing::TestDb data;
  SqlEngine engine{data.db};
};

TEST_F(SqlConjunctionTest, EveryPairAndTripleAnswersAsTheLookupsDo) {
  std::mt19937_64 random(17);
  const size_t count = std::size(kConditions);
  size_t answered = 0;
  for (size_t n = 0; n < 400; ++n) {
    std::string where = kConditions[random() % count];
    const size_t more = 1 + random() % 2;
    for (size_t k = 0; k < more; ++k) where += std::string(" AND ") + kConditions[random() % count];
    const std::string sql = "SELECT i, u, f, s FROM t WHERE " + where;
    set_conjunction_rows_for_tests(false);
    const std::string by_lookups = answer(sql);
    set_conjunction_rows_for_tests(true);
    EXPECT_EQ(answer(sql), by_lookups) << sql;
    if (by_lookups.find('\n') != std::string::npos) ++answered;
  }
  // Most conjunctions find rows: the comparison is not one of empty answers.
  EXPECT_GT(answered, 100u);
}

}  // namespace
}  // namespace vv
