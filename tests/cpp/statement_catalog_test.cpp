// The per-query catalog memo: answers equal the database's, column lists
// shared rather than copied, failures never kept, databases kept apart,
// installs that nest hand back to each other.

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

// A table's column list is one shared object: the database hands out the
// same list at every call, installed or not, and it stays as it was when
// other tables come.
TEST(StatementCatalog, ColumnListsAreSharedNotCopied) {
  TestDb t;
  const uint64_t id = t.table("t", {{"id", "INT64"}, {"s", "STRING"}});
  const auto list = t.db->table_columns(id).value();
  EXPECT_EQ(t.db->table_columns(id).value(), list);
  EXPECT_EQ(StatementCatalog::columns(*t.db, id).value(), list);
  {
    const StatementCatalog catalog;
    EXPECT_EQ(StatementCatalog::columns(*t.db, id).value(), list);
    EXPECT_EQ(StatementCatalog::columns(*t.db, id).value(), list);
  }
  const uint64_t other = t.table("u", {{"x", "FLOAT64"}});
  EXPECT_EQ(t.db->table_columns(id).value(), list);
  EXPECT_EQ(*list, (CatalogColumns{{"id", "INT64"}, {"s", "STRING"}}));
  EXPECT_EQ(*t.db->table_columns(other).value(), (CatalogColumns{{"x", "FLOAT64"}}));
  EXPECT_EQ(t.db->get_table_column_info(id).value(), *list);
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

// An inner install serves while it lives and hands back to the outer one
// when it ends (a dangling install would be read after its scope, which
// the sanitizer build reports); answers stay the database's throughout.
TEST(StatementCatalog, NestedInstallsServeInTurn) {
  TestDb t;
  const uint64_t id = t.table("t", {{"id", "INT64"}});
  const StatementCatalog outer;
  EXPECT_FALSE(StatementCatalog::find_table(*t.db, "default", "late").has_value());
  uint64_t late = 0;
  {
    const StatementCatalog inner;
    late = t.table("late", {{"x", "FLOAT64"}});
    EXPECT_EQ(StatementCatalog::find_table(*t.db, "default", "late")->second, late);
    EXPECT_EQ(StatementCatalog::columns(*t.db, id).value(), t.db->table_columns(id).value());
  }
  EXPECT_EQ(StatementCatalog::find_table(*t.db, "default", "late")->second, late);
  EXPECT_EQ(StatementCatalog::find_table(*t.db, "default", "t")->second, id);
  EXPECT_EQ(StatementCatalog::columns(*t.db, late).value(), t.db->table_columns(late).value());
}

}  // namespace
}  // namespace vv
