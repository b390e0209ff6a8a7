// The per-query catalog memo: answers equal the database's, each table read
// once while one is installed, failures never kept, databases kept apart,
// nothing kept once the last install ends.

#include <gtest/gtest.h>

#include "sql/statement_catalog.h"
#include "sql_test_db.h"

namespace vv {
namespace {

using testing::TestDb;

TEST(StatementCatalog, AnswersAsTheDatabaseWithOrWithoutAnInstall) {
  TestDb t;
  const uint64_t id = t.table("t", {{"id", "INT64"}, {"s", "STRING"}});
  for (const bool installed : {false, true}) {
    std::optional<StatementCatalog> catalog;
    if (installed) catalog.emplace();
    for (int round = 0; round < 2; ++round) {
      const auto found = StatementCatalog::find_table(*t.db, "default", "t");
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(*found, t.db->find_table("default", "t").value());
      EXPECT_EQ(found->second, id);
      const auto columns = StatementCatalog::columns(*t.db, id);
      ASSERT_TRUE(columns.has_value());
      EXPECT_EQ(**columns, t.db->get_table_column_info(id).value());
    }
  }
}

TEST(StatementCatalog, ReadsEachTableOnceWhileInstalled) {
  TestDb t;
  const uint64_t id = t.table("t", {{"id", "INT64"}});
  {
    const StatementCatalog catalog;
    const auto first = StatementCatalog::columns(*t.db, id).value();
    EXPECT_EQ(StatementCatalog::columns(*t.db, id).value(), first);
  }
  // Without an install every call reads the database.
  const auto first = StatementCatalog::columns(*t.db, id).value();
  EXPECT_NE(StatementCatalog::columns(*t.db, id).value(), first);
}

TEST(StatementCatalog, FailuresAreAskedAgainWithTheDatabasesErrors) {
  TestDb t;
  const StatementCatalog catalog;
  const auto missing = StatementCatalog::find_table(*t.db, "default", "late");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), t.db->find_table("default", "late").error().display());
  const auto no_columns = StatementCatalog::columns(*t.db, 12345);
  ASSERT_FALSE(no_columns.has_value());
  EXPECT_EQ(no_columns.error().display(), t.db->get_table_column_info(12345).error().display());

  const uint64_t id = t.table("late", {{"x", "FLOAT64"}});
  const auto found = StatementCatalog::find_table(*t.db, "default", "late");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->second, id);
}

TEST(StatementCatalog, KeepsDatabasesAndNamesApart) {
  TestDb one;
  TestDb two;
  const uint64_t a = one.table("t", {{"a", "INT64"}});
  const uint64_t b = two.table("t", {{"b", "STRING"}, {"c", "FLOAT64"}});
  const uint64_t u = one.table("u", {{"d", "INT64"}});
  const StatementCatalog catalog;
  EXPECT_EQ(StatementCatalog::find_table(*one.db, "default", "t")->second, a);
  EXPECT_EQ(StatementCatalog::find_table(*two.db, "default", "t")->second, b);
  EXPECT_EQ(StatementCatalog::find_table(*one.db, "default", "u")->second, u);
  EXPECT_FALSE(StatementCatalog::find_table(*two.db, "default", "u").has_value());
  EXPECT_FALSE(StatementCatalog::find_table(*one.db, "other", "t").has_value());
  EXPECT_EQ((*StatementCatalog::columns(*one.db, a))->size(), 1u);
  EXPECT_EQ((*StatementCatalog::columns(*two.db, b))->size(), 2u);
}

TEST(StatementCatalog, NestedInstallsServeInTurn) {
  TestDb t;
  const uint64_t id = t.table("t", {{"id", "INT64"}});
  const StatementCatalog outer;
  const auto kept = StatementCatalog::columns(*t.db, id).value();
  {
    const StatementCatalog inner;
    const auto own = StatementCatalog::columns(*t.db, id).value();
    EXPECT_NE(own, kept);
    EXPECT_EQ(StatementCatalog::columns(*t.db, id).value(), own);
  }
  EXPECT_EQ(StatementCatalog::columns(*t.db, id).value(), kept);
}

}  // namespace
}  // namespace vv
