// Query results keep no virtual row ids in the process-wide tracker once
// they are released: a loop of queries of every shape that copies rows (a
// filter, a projection, a filter under a projection, aggregation, set
// operations) leaves the tracker as it found it, whichever way the result
// is read.

#include <gtest/gtest.h>

#include <string>

#include "sql/engine.h"
#include "sql_test_db.h"
#include "table/utils/row_id.h"
#include "view/utils/vrow_id.h"
#include "view/virtual_table/virtual_table2.h"

namespace vv {
namespace {

using testing::I;
using testing::S;

size_t tracked_count() {
  auto tracker = vrow_id::used_id_tracker().lock();
  return tracker->generations[0].size() + tracker->generations[1].size();
}

TEST(QueryIdReleaseTest, QueriesLeaveTheTrackerAsTheyFoundIt) {
  testing::TestDb fixture;
  testing::Rows rows;
  for (int64_t i = 0; i < 300; ++i) rows.push_back({I(i), I(i % 7), S("t" + std::to_string(i % 5))});
  fixture.table("t", {{"i", "INT64"}, {"g", "INT64"}, {"s", "STRING"}}, rows);
  SqlEngine engine(fixture.db);
  const char* const queries[] = {
      "SELECT i FROM t",
      "SELECT * FROM t WHERE i > 10",
      "SELECT i, s FROM t WHERE i > 10 AND g = 3",
      "SELECT i FROM t WHERE g = 1 OR g = 2",
      "SELECT g, COUNT(*), SUM(i) FROM t GROUP BY g",
      "SELECT g FROM t WHERE i < 100 UNION SELECT g FROM t WHERE i > 200",
      "SELECT i FROM t WHERE g IN (SELECT g FROM t WHERE i < 3)",
  };
  // One round first: anything a first run sets up for good is not a leak.
  for (const char* query : queries) ASSERT_TRUE(engine.execute_sql(query).has_value()) << query;
  const size_t before = tracked_count();
  for (int round = 0; round < 20; ++round) {
    for (const char* query : queries) {
      ASSERT_TRUE(engine.execute_sql(query).has_value()) << query;
      ASSERT_TRUE(engine.execute_sql_arrow(query).has_value()) << query;
    }
  }
  EXPECT_EQ(tracked_count(), before);
}

TEST(QueryIdReleaseTest, QueriesRegisterNoIdsForTheProcessLife) {
  testing::TestDb fixture;
  testing::Rows rows;
  for (int64_t i = 0; i < 20; ++i) rows.push_back({I(i), I(i % 3), S("t")});
  fixture.table("t", {{"i", "INT64"}, {"g", "INT64"}, {"s", "STRING"}}, rows);
  SqlEngine engine(fixture.db);
  const size_t before = RowId::registered_count();
  for (int round = 0; round < 10000; ++round) {
    const char* query = round % 2 ? "SELECT i, s FROM t WHERE i > 5" : "SELECT g, COUNT(*) FROM t GROUP BY g";
    ASSERT_TRUE(engine.execute_sql(query).has_value()) << query;
  }
  EXPECT_EQ(RowId::registered_count(), before);
}

TEST(QueryIdReleaseTest, ADestroyedCopyForgetsItsIds) {
  VirtualTable2 source;
  ASSERT_TRUE(source.add_column(1, Column::new_int64()).has_value());
  for (int64_t i = 0; i < 50; ++i) {
    VirtualTable2::RowValues values;
    values[1] = ColumnValue(i);
    ASSERT_TRUE(source.insert_row(std::move(values)).has_value());
  }
  const size_t before = tracked_count();
  SourceToResult mapping;
  mapping[1] = 2;
  {
    auto copy = VirtualTable2::create_filtered_table(source, source.all_row_ids(), mapping);
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(tracked_count(), before + 50);
    VirtualTable2 moved = std::move(*copy);
    EXPECT_EQ(moved.row_count(), 50u);
    EXPECT_EQ(tracked_count(), before + 50);
  }
  EXPECT_EQ(tracked_count(), before);
}

}  // namespace
}  // namespace vv
