#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "manipulation/interface/database3.h"
#include "table/utils/name_hash.h"

namespace vv {
namespace {

using Cond = UnifiedSearchCondition;
using namespace std::string_literals;

TEST(Database3SearchTest, NormalizeReplacesTextLiteralsByTheirHashes) {
  auto database = Database3::new_database();
  const ColumnRef c = ColumnRef::id(1);
  Cond tree = Cond::and_of({
      Cond::equal(c, "x"s),
      Cond::range(c, "a"s, "b"s),
      Cond::or_of({Cond::in(c, {"c"s, int64_t{1}, Null{}}), Cond::not_of(Cond::not_equal(c, "d"s))}),
      Cond::greater(c, 2.5),
      Cond::like(c, "%x%"),
      Cond::starts_with(c, "pre"),
      Cond::is_null(c),
      Cond::all(),
  });
  const Cond expected = Cond::and_of({
      Cond::equal(c, name_hash("x")),
      Cond::range(c, name_hash("a"), name_hash("b")),
      Cond::or_of({Cond::in(c, {name_hash("c"), int64_t{1}, Null{}}), Cond::not_of(Cond::not_equal(c, name_hash("d")))}),
      Cond::greater(c, 2.5),
      Cond::like(c, "%x%"),
      Cond::starts_with(c, "pre"),
      Cond::is_null(c),
      Cond::all(),
  });
  EXPECT_EQ(database->normalize_search_condition(std::move(tree)).variant_form(), expected.variant_form());
  for (const char* text : {"x", "a", "b", "c", "d"}) EXPECT_EQ(database->get_data_string(name_hash(text)), text);
  // Patterns stay text and are not registered.
  EXPECT_EQ(database->get_data_string(name_hash("%x%")), std::nullopt);
  EXPECT_EQ(database->get_data_string(name_hash("pre")), std::nullopt);
  EXPECT_EQ(database->data_dictionary().read()->map.size(), 5u);
}

TEST(Database3SearchTest, NormalizeWalksDeepTreesWithoutRecursion) {
  auto database = Database3::new_database();
  Cond tree = Cond::equal(ColumnRef::name("n"), "deep"s);
  for (int i = 0; i < 100000; ++i) tree = Cond::not_of(std::move(tree));
  Cond normalized = database->normalize_search_condition(std::move(tree));
  const Cond* leaf = &normalized;
  while (leaf->kind == Cond::Kind::Not) leaf = leaf->child.get();
  EXPECT_EQ(leaf->value, ColumnValue(name_hash("deep")));
}

}  // namespace
}  // namespace vv
