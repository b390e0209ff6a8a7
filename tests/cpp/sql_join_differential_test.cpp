// Random join queries through SqlEngine, planned with the optimiser under
// several seeds and without it: every plan must give the same multiset of
// rows, or the same error. The tables hold nulls in every column, duplicate
// rows and keys that match several rows, so that a condition moved into the
// wrong scan, or bound differently from the join's own test, shows up as a
// changed row count or a changed NULL-extension.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sql/engine.h"
#include "sql/planner/planner.h"
#include "sql_test_db.h"
#include "table/utils/random.h"

namespace vv {
namespace {

using testing::F;
using testing::I;
using testing::N;
using testing::Rows;
using testing::S;
using testing::sorted;
using testing::U;

// A cell drawn from `values`, NULL one time in ten.
ColumnValue drawn(std::mt19937& rng, const std::vector<ColumnValue>& values) {
  if (rng() % 10 == 0) return N;
  return values[rng() % values.size()];
}

std::vector<ColumnValue> numbers(int64_t below) {
  std::vector<ColumnValue> out;
  for (int64_t v = 0; v < below; ++v) out.push_back(I(v));
  return out;
}

// Tables of a few dozen rows over small domains: keys match several rows,
// and a test of one value holds on about a tenth of a table, few enough for
// the optimiser to push it (a table of eight rows has no such test). Every
// fifth row is written twice.
struct Fixture {
  testing::TestDb data;
  SqlEngine engine{data.db};

  Fixture() {
    std::mt19937 rng(11);
    const std::vector<ColumnValue> texts = {S("x"), S("y"), S("zz"), S(""), S("w"), S("q"), S("v"), S("xy")};
    const std::vector<ColumnValue> floats = {F(1.5), F(-2.0), F(0.0), F(7.0), F(3.5), F(2.5), F(3.25), F(9.0)};
    const std::vector<ColumnValue> unsigneds = {U(0), U(7), U(10), U(20), U(30), U(40), U(50), U(60)};
    const auto rows = [&](size_t count, const std::vector<std::vector<ColumnValue>>& domains) {
      Rows out;
      for (size_t i = 0; i < count; ++i) {
        std::vector<ColumnValue> row;
        for (const auto& domain : domains) row.push_back(drawn(rng, domain));
        if (i % 5 == 0) out.push_back(row);
        out.push_back(std::move(row));
      }
      return out;
    };
    data.table("a", {{"id", "INT64"}, {"k", "INT64"}, {"s", "STRING"}, {"f", "FLOAT64"}},
               rows(40, {numbers(12), numbers(10), texts, floats}));
    data.table("b", {{"a_id", "INT64"}, {"k", "INT64"}, {"v", "UINT64"}, {"s", "STRING"}},
               rows(40, {numbers(12), numbers(10), unsigneds, texts}));
    data.table("c", {{"x", "INT64"}, {"s", "STRING"}, {"f", "FLOAT64"}}, rows(30, {numbers(10), texts, floats}));
  }

  // Sorted rows, or the error text.
  std::string outcome(const std::string& sql) const {
    auto result = engine.execute_sql(sql);
    if (!result) return "error: " + result.error().text();
    const auto* select = result->as<engine::Select>();
    if (select == nullptr) return "not a SELECT";
    std::string out;
    for (const auto& row : sorted(select->result_set.rows())) {
      out += "\n";
      for (const ColumnValue& value : row) out += value.variant_form() + " ";
    }
    return out;
  }
};

// A random text of SQL built from the pieces offered.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  bool chance(uint32_t in) { return rng_() % in == 0; }
  template <class T>
  const T& one_of(const std::vector<T>& choices) {
    return choices[rng_() % choices.size()];
  }

  // A literal fitting (or deliberately not fitting) a column of `kind`.
  std::string literal(char kind) {
    if (chance(9)) return "NULL";
    switch (kind) {
      case 's': return one_of<std::string>({"'x'", "'y'", "'zz'", "''", "'q'", "7"});
      case 'f': return one_of<std::string>({"1.5", "0", "7", "2", "3.25", "'x'"});
      case 'u': return one_of<std::string>({"10", "0", "7", "20", "30", "2.5"});
      default: return one_of<std::string>({"7", "3", "0", "2", "4", "2.5", "'7'", "9"});
    }
  }

  // One test of a column `ref` of `kind`; the engine takes IS NULL, IS NOT
  // NULL, IN and NOT LIKE over a join only in ON.
  std::string leaf(const std::string& ref, char kind, bool in_on) {
    const uint32_t pick = rng_() % 10;
    switch (in_on || pick == 2 || pick == 4 ? pick : 9) {
      case 0: return ref + " IS NULL";
      case 1: return ref + " IS NOT NULL";
      case 2: return ref + " BETWEEN " + literal(kind) + " AND " + literal(kind);
      case 3: return ref + " IN (" + literal(kind) + ", " + literal(kind) + ")";
      case 4:
        if (kind == 's')
          return ref + (in_on ? one_of<std::string>({" LIKE 'x%'", " LIKE '%z%'", " LIKE '_'", " NOT LIKE 'y'"})
                              : one_of<std::string>({" LIKE 'x%'", " LIKE '%z%'", " LIKE '_'"}));
        [[fallthrough]];
      default: return ref + " " + one_of<std::string>({"=", "<>", "<", "<=", ">", ">="}) + " " + literal(kind);
    }
  }

  // Conjuncts over the given columns (qualified references with kinds),
  // now and then an OR, rarely a NOT (which the engine refuses, as the same
  // error with or without the optimiser).
  std::string conjuncts(const std::vector<std::pair<std::string, char>>& columns, int most, bool in_on) {
    std::string out;
    const int count = 1 + static_cast<int>(rng_() % most);
    for (int i = 0; i < count; ++i) {
      const auto& [ref, kind] = one_of(columns);
      std::string term = leaf(ref, kind, in_on);
      if (chance(6)) {
        const auto& [other, other_kind] = one_of(columns);
        term = "(" + term + " OR " + leaf(other, other_kind, in_on) + ")";
      } else if (chance(40)) {
        term = "NOT (" + term + ")";
      }
      out += (i ? " AND " : "") + term;
    }
    return out;
  }

  std::mt19937& rng() { return rng_; }

 private:
  std::mt19937 rng_;
};

using Columns = std::vector<std::pair<std::string, char>>;

Columns columns_of(const std::string& table, const std::string& name) {
  if (table == "a") return {{name + ".id", 'i'}, {name + ".k", 'i'}, {name + ".s", 's'}, {name + ".f", 'f'}};
  if (table == "b") return {{name + ".a_id", 'i'}, {name + ".k", 'i'}, {name + ".v", 'u'}, {name + ".s", 's'}};
  return {{name + ".x", 'i'}, {name + ".s", 's'}, {name + ".f", 'f'}};
}

Columns joined(const Columns& x, const Columns& y) {
  Columns out = x;
  out.insert(out.end(), y.begin(), y.end());
  return out;
}

// One query: a FROM clause of two or three tables (self-joins among them),
// random ON conjuncts after the key equality, maybe a WHERE, and a select
// list of columns, *, or aggregates; now and then wrapped as an IN
// sub-query.
std::string random_query(Generator& g) {
  struct Source {
    std::string table;
    std::string name;
  };
  const std::vector<std::vector<Source>> froms = {
      {{"a", "a"}, {"b", "b"}},
      {{"a", "a"}, {"b", "b"}, {"c", "c"}},
      {{"a", "p"}, {"a", "q"}},
      {{"b", "b"}, {"a", "a"}, {"c", "c"}},
      {{"a", "p"}, {"b", "b"}, {"a", "q"}},
      {{"c", "c"}, {"a", "a"}},
      // One table bare and under an alias: two occurrences.
      {{"a", "a"}, {"b", "x"}, {"b", "b"}},
      {{"b", "b"}, {"a", "a"}, {"b", "y"}},
  };
  // Key columns each table may join on.
  auto keys = [](const Source& s) -> std::vector<std::string> {
    if (s.table == "a") return {s.name + ".id", s.name + ".k"};
    if (s.table == "b") return {s.name + ".a_id", s.name + ".k"};
    return {s.name + ".x"};
  };
  const auto& from = g.one_of(froms);
  auto source_text = [](const Source& s) { return s.table == s.name ? s.table : s.table + " " + s.name; };

  std::string sql_from = " FROM " + source_text(from[0]);
  Columns seen = columns_of(from[0].table, from[0].name);
  for (size_t i = 1; i < from.size(); ++i) {
    const Source& right = from[i];
    const Source& left = from[g.rng()() % i];
    const Columns right_columns = columns_of(right.table, right.name);
    sql_from += g.chance(2) ? " LEFT JOIN " : " JOIN ";
    sql_from += source_text(right) + " ON ";
    const std::string left_key = g.one_of(keys(left));
    const std::string right_key = g.one_of(keys(right));
    sql_from += g.chance(2) ? left_key + " = " + right_key : right_key + " = " + left_key;
    seen = joined(seen, right_columns);
    // Conjuncts mostly over the joined table, sometimes over earlier ones
    // (an IS NULL over a NULL-extended table among them).
    if (!g.chance(4)) sql_from += " AND " + g.conjuncts(g.chance(3) ? seen : right_columns, 3, true);
    // A test that holds on a null cell, of a table joined before: when that
    // table was NULL-extended by a LEFT join, it must stay above that join.
    if (i == 2 && g.chance(2)) {
      const Columns earlier = columns_of(from[1].table, from[1].name);
      sql_from += " AND " + g.one_of(earlier).first + g.one_of<std::string>({" IS NULL", " = NULL", " IN (NULL, 3)"});
    }
  }

  std::string select;
  switch (g.rng()() % 6) {
    case 0: select = "SELECT *"; break;
    case 1: select = "SELECT COUNT(*)"; break;
    case 2: {
      // Aggregates take bare names; a name two tables share is refused.
      const std::string ref = g.one_of(seen).first;
      const std::string name = ref.substr(ref.find('.') + 1);
      select = "SELECT COUNT(" + name + "), MIN(" + name + "), MAX(" + name + ")";
      break;
    }
    default: {
      select = "SELECT ";
      const int count = 1 + static_cast<int>(g.rng()() % 3);
      for (int i = 0; i < count; ++i) select += (i ? ", " : "") + g.one_of(seen).first;
    }
  }
  std::string where;
  if (g.chance(2)) where = " WHERE " + g.conjuncts(seen, 2, false);
  std::string sql = select + sql_from + where;
  if (g.chance(8)) {
    // The same join as a sub-query of one column.
    sql = "SELECT x, s FROM c WHERE x IN (SELECT " + g.one_of(seen).first + sql_from + where + ")";
  }
  return sql;
}

TEST(SqlJoinDifferentialTest, OptimiserKeepsRowsAndErrors) {
  const Fixture f;
  Generator g(20261213);
  int with_rows = 0;
  int errors = 0;
  for (int round = 0; round < 300; ++round) {
    const std::string sql = random_query(g);
    set_plan_optimizer_for_tests(false);
    const std::string plain = f.outcome(sql);
    set_plan_optimizer_for_tests(true);
    for (const uint64_t seed : {1u, 2u, 3u, 977u}) {
      random::seed_for_tests(seed);
      EXPECT_EQ(f.outcome(sql), plain) << sql << "\nseed " << seed;
    }
    if (HasNonfatalFailure()) break;
    plain.starts_with("error: ") ? ++errors : ++with_rows;
  }
  // The generator must mostly produce queries that run, or the comparison
  // says little.
  EXPECT_GT(with_rows, 200) << errors << " errors";
}

}  // namespace
}  // namespace vv
