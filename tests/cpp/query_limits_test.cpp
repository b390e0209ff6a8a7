// Queries under work limits: wherever a query's rows or buffers grow (join
// pairs, result and intermediate columns, sort and group buffers, set
// operations, the final rows), the limits are polled; a stopped query ends
// with the resource-limit error and the stop's text and leaves the database
// as it was, and limits that let the work through change no answer.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "manipulation/interface/database3.h"
#include "sql/engine.h"
#include "sql_test_engine.h"
#include "table/utils/work_limits.h"

namespace vv {
namespace {

using testing::Rows;

// More rows than one block of polled rows: every growth below passes it.
constexpr uint64_t kRows = kMeasureRows + 5000;
constexpr const char* kRefusal = "Memory limit exceeded: test cap";

// big(id, k, s): id = i, k = i % 10, s = "text <i % 100>"; tens(k, v): 100
// rows, k = j % 10, v = j; ten(k, v): k = v = 0..9.
std::shared_ptr<Database3> make_database() {
  auto db = Database3::new_database();
  const SqlEngine engine(db);
  for (const char* create : {"CREATE TABLE big (id BIGINT, k BIGINT, s VARCHAR)",
                             "CREATE TABLE tens (k BIGINT, v BIGINT)", "CREATE TABLE ten (k BIGINT, v BIGINT)"})
    EXPECT_TRUE(engine.execute_sql(create).has_value());
  for (uint64_t first = 0; first < kRows; first += 1000) {
    std::string insert = "INSERT INTO big (id, k, s) VALUES ";
    for (uint64_t i = first; i < std::min(first + 1000, kRows); ++i)
      insert += (i > first ? ", (" : "(") + std::to_string(i) + ", " + std::to_string(i % 10) + ", 'text " +
                std::to_string(i % 100) + "')";
    EXPECT_TRUE(engine.execute_sql(insert).has_value());
  }
  std::string tens = "INSERT INTO tens (k, v) VALUES (0, 0)";
  for (int j = 1; j < 100; ++j) tens += ", (" + std::to_string(j % 10) + ", " + std::to_string(j) + ")";
  EXPECT_TRUE(engine.execute_sql(tens).has_value());
  EXPECT_TRUE(engine
                  .execute_sql("INSERT INTO ten (k, v) VALUES (0, 0), (1, 1), (2, 2), (3, 3), (4, 4), (5, 5), "
                               "(6, 6), (7, 7), (8, 8), (9, 9)")
                  .has_value());
  return db;
}

class QueryLimitsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db_ = new std::shared_ptr<Database3>(make_database()); }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }

  // Limits that count their measurements and refuse each when `refuse`.
  WorkLimits limits(bool refuse, bool interruptible = false) {
    WorkLimits limits;
    limits.interruptible = interruptible;
    limits.measure = [this, refuse](const MemoryAsk&) -> MemoryVerdict {
      ++measured_;
      if (refuse) return {0, kRefusal};
      return {};
    };
    return limits;
  }
  uint64_t big_rows() const {
    return (*db_)->get_table((*db_)->find_table("default", "big")->second).value()->row_count();
  }

  static std::shared_ptr<Database3>* db_;
  SqlEngine engine_{*db_};
  size_t measured_ = 0;
};

std::shared_ptr<Database3>* QueryLimitsTest::db_ = nullptr;

// Queries that grow past one block of rows, each in a different place.
struct GrowingQuery {
  const char* grows;
  const char* sql;
  bool ordered;
};
const GrowingQuery kGrowing[] = {
    {"join pairs and result columns", "SELECT a.id, x.v FROM big a JOIN ten x ON a.k = x.k WHERE x.v >= 0", false},
    {"join rows read in place", "SELECT a.id, x.v FROM big a JOIN tens x ON a.k = x.k", false},
    {"the ordered join's buffer", "SELECT a.id, x.v FROM big a JOIN ten x ON a.k = x.k ORDER BY a.id DESC LIMIT 3",
     true},
    {"group buffers", "SELECT k, COUNT(*), SUM(id) FROM big GROUP BY k", false},
    {"a set operation's copies", "SELECT id FROM big UNION ALL SELECT id FROM big", false},
    {"the sort buffer", "SELECT id, k FROM big ORDER BY k, id", true},
    {"the final rows", "SELECT id, s FROM big", false},
};

TEST_F(QueryLimitsTest, ARefusedMeasurementStopsTheQueryWithItsText) {
  std::vector<std::string> queries = {"SELECT a.id, b.id FROM big a JOIN big b ON a.k = b.k"};
  for (const GrowingQuery& query : kGrowing) queries.push_back(query.sql);
  for (const std::string& sql : queries) {
    for (const bool arrow : {false, true}) {
      measured_ = 0;
      std::optional<SqlError> error;
      {
        WorkLimitsScope scope(limits(true));
        if (arrow) {
          auto result = engine_.execute_sql_arrow(sql);
          if (!result) error = result.error();
        } else {
          auto result = engine_.execute_sql(sql);
          if (!result) error = result.error();
        }
        EXPECT_EQ(scope.stop(), WorkStop::Memory) << sql;
      }
      ASSERT_TRUE(error.has_value()) << sql << (arrow ? " (Arrow)" : "");
      EXPECT_EQ(error->kind, SqlError::Kind::ResourceLimit) << sql;
      EXPECT_EQ(error->text(), kRefusal) << sql;
      EXPECT_EQ(measured_, 1u) << sql;
    }
  }
  // Nothing changed, and the database answers.
  EXPECT_EQ(big_rows(), kRows);
  EXPECT_EQ(testing::query_rows(engine_, "SELECT COUNT(*) FROM ten"), (Rows{{testing::I(10)}}));
}

TEST_F(QueryLimitsTest, LimitsThatLetTheWorkThroughChangeNoAnswer) {
  for (const GrowingQuery& query : kGrowing) {
    auto free = testing::query(engine_, query.sql);
    ASSERT_TRUE(free.has_value()) << query.sql;
    measured_ = 0;
    WorkLimitsScope scope(limits(false));
    auto limited = testing::query(engine_, query.sql);
    ASSERT_TRUE(limited.has_value()) << query.sql;
    if (query.ordered) {
      EXPECT_EQ(limited->rows(), free->rows()) << query.sql;
    } else {
      EXPECT_EQ(testing::sorted(limited->rows()), testing::sorted(free->rows())) << query.sql;
    }
    EXPECT_GE(measured_, 1u) << query.grows;
    EXPECT_EQ(scope.stop(), WorkStop::None);
  }
}

TEST_F(QueryLimitsTest, AJoinMeasuresOncePerBlockOfPairs) {
  WorkLimitsScope scope(limits(false));
  // Each row of big meets ten rows of tens.
  auto arrow = engine_.execute_sql_arrow("SELECT a.id, x.v FROM big a JOIN tens x ON a.k = x.k");
  ASSERT_TRUE(arrow.has_value());
  EXPECT_EQ(std::get<ResultSetArrow>(*arrow).row_count(), 10 * kRows);
  EXPECT_GE(measured_, 10 * kRows / kMeasureRows);
}

TEST_F(QueryLimitsTest, AnInterruptStopsTheQueryAndTheNextOneRuns) {
  {
    WorkLimitsScope scope(limits(false, true));
    note_interrupt();
    auto stream = engine_.execute_sql_stream("SELECT a.id, b.id FROM big a JOIN big b ON a.k = b.k");
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error(), SqlError::resource_limit(kInterruptedText));
    EXPECT_EQ(scope.stop(), WorkStop::Interrupt);
  }
  EXPECT_EQ(testing::query_rows(engine_, "SELECT k, COUNT(*) FROM big WHERE id < 20 GROUP BY k").size(), 10u);
}

}  // namespace
}  // namespace vv
