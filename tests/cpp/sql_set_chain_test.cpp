// Chains of UNION, UNION ALL, INTERSECT and EXCEPT: the executor folds a
// chain into one running result, and must give what the step-by-step
// evaluation gives (execute_set_operations_pairwise): the same rows as
// multisets, names, ids and text flags, and the same first error. Random
// chains over tables with duplicates, NULLs, NaN, both zeros, "STRING"
// columns and members of other column types, and a table of failing chains
// with their texts.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "result_columns.h"
#include "sql/engine.h"
#include "sql/execution/query_executor.h"
#include "sql/parser/parser.h"
#include "sql/planner/planner.h"
#include "sql_test_db.h"
#include "view/utils/execution_context.h"

namespace vv {
namespace {

using testing::F;
using testing::I;
using testing::N;
using testing::Rows;
using testing::S;
using testing::U;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const std::vector<std::string> kTexts = {"a", "b", "pear", "\xC3\xA1rbol"};

// Rows in a fixed order, with -0.0 read as 0.0: the two are one key, and
// which of them a set operation keeps depends on the order rows meet in,
// which is no contract.
Rows canonical(Rows rows) {
  for (auto& row : rows)
    for (auto& value : row)
      if (value.kind() == ColumnValue::Kind::Float64 && std::get<double>(value) == 0.0) value = F(0.0);
  return testing::sorted(std::move(rows));
}

bool same_rows(const Rows& x, const Rows& y) {
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i) {
    if (x[i].size() != y[i].size()) return false;
    for (size_t c = 0; c < x[i].size(); ++c)
      if (total_cmp(x[i][c], y[i][c]) != 0) return false;
  }
  return true;
}

std::string show(const Rows& rows) {
  std::string text;
  for (const auto& row : rows) {
    text += "(";
    for (const auto& value : row) text += value.variant_form() + " ";
    text += ")";
  }
  return text;
}

class SqlSetChainTest : public ::testing::Test {
 protected:
  testing::TestDb data;
  SqlEngine engine{data.db};
  QueryPlanner planner{data.db};
  QueryExecutor executor{data.db};

  void SetUp() override {
    // Small domains, so that members overlap and repeat rows.
    std::mt19937_64 random(7);
    auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
    const std::vector<ColumnValue> ints = {N, I(0), I(1), I(2), I(3), I(4), I(5)};
    const std::vector<ColumnValue> reals = {N, F(0.0), F(-0.0), F(kNaN), F(1.5), F(2.5)};
    std::vector<ColumnValue> texts = {N};
    for (const std::string& text : kTexts) texts.push_back(S(text));
    const std::vector<ColumnValue> unsigned_values = {N, U(1), U(7), U(Database3::hash_static("a"))};
    for (const char* name : {"p", "q"}) {
      Rows rows;
      for (int i = 0; i < 40; ++i)
        rows.push_back({ints[pick(ints.size())], reals[pick(reals.size())], texts[pick(texts.size())],
                        unsigned_values[pick(unsigned_values.size())]});
      rows.push_back(rows.front());  // an exact duplicate
      data.table(name, {{"x", "INT64"}, {"y", "FLOAT64"}, {"s", "STRING"}, {"u", "UINT64"}}, rows);
    }
    data.table("e", {{"x", "INT64"}, {"y", "FLOAT64"}, {"s", "STRING"}, {"u", "UINT64"}});
  }

  struct Outcome {
    std::optional<std::string> error;
    std::vector<std::string> names;
    std::vector<uint64_t> ids;
    std::vector<bool> text;
    Rows rows;  // canonical
  };

  std::optional<std::string> error_of(const std::string& sql) const {
    auto result = engine.execute_sql(sql);
    if (result) return std::nullopt;
    return result.error().text();
  }

  Outcome outcome_of(const std::expected<node::ExecutionResult, SqlError>& result) const {
    Outcome out;
    if (!result) {
      out.error = result.error().text();
      return out;
    }
    out.names = testing::names_of(*result);
    out.ids = testing::ids_of(*result);
    out.text = testing::text_flags_of(*result);
    for (const uint64_t row_id : result->table.all_row_ids()) {
      std::vector<ColumnValue> row;
      for (const node::OutputColumn& column : result->columns)
        row.push_back(result->table.get_value(row_id, column.id).value_or(N));
      out.rows.push_back(std::move(row));
    }
    out.rows = canonical(std::move(out.rows));
    return out;
  }

  // The plan run by the executor's chain and step by step; fails the test
  // where they differ. Returns the step-by-step outcome.
  Outcome check_plan(const PlanNode& plan, const std::string& label) const {
    Outcome chained, pairwise;
    {
      ExecutionContextScope scope(ExecutionContext::new_context());
      chained = outcome_of(executor.execute_node(plan));
    }
    {
      ExecutionContextScope scope(ExecutionContext::new_context());
      pairwise = outcome_of(executor.execute_set_operations_pairwise(plan));
    }
    EXPECT_EQ(chained.error, pairwise.error) << label;
    EXPECT_EQ(chained.names, pairwise.names) << label;
    EXPECT_EQ(chained.ids, pairwise.ids) << label;
    EXPECT_EQ(chained.text, pairwise.text) << label;
    EXPECT_TRUE(same_rows(chained.rows, pairwise.rows))
        << label << "\nchain:    " << show(chained.rows) << "\npairwise: " << show(pairwise.rows);
    return pairwise;
  }

  // The query run by the executor's chain (as SqlEngine runs it) and step by
  // step; fails the test where they differ. Returns the step-by-step outcome.
  Outcome check_chain(const std::string& sql) const {
    auto statement = SqlParser().parse_sql(sql);
    EXPECT_TRUE(statement.has_value()) << sql;
    auto plan = planner.plan_query(*statement.value().as<sql::Query>());
    if (!plan) {
      // Refused while planning: nothing of the chain ran.
      Outcome refused;
      refused.error = plan.error().text();
      EXPECT_EQ(error_of(sql), refused.error) << sql;
      return refused;
    }
    const Outcome pairwise = check_plan(*plan, sql);

    // Through the engine: the same error, or the same rows as its result set
    // shows them.
    auto through_engine = engine.execute_sql(sql);
    if (!through_engine) {
      EXPECT_EQ(std::optional<std::string>(through_engine.error().text()), pairwise.error) << sql;
    } else {
      EXPECT_FALSE(pairwise.error.has_value()) << sql;
      const auto* select = through_engine->as<engine::Select>();
      EXPECT_NE(select, nullptr) << sql;
      if (select) {
        EXPECT_EQ(select->result_set.columns(), pairwise.names) << sql;
        // The result set shows a stored text's hash as the text.
        Rows shown = select->result_set.rows();
        for (auto& row : shown)
          for (auto& value : row)
            if (value.kind() == ColumnValue::Kind::String)
              value = U(Database3::hash_static(std::get<std::string>(value)));
        EXPECT_TRUE(same_rows(canonical(shown), pairwise.rows))
            << sql << "\nengine:   " << show(canonical(shown)) << "\npairwise: " << show(pairwise.rows);
      }
    }
    return pairwise;
  }
};

// A member of a chain: three columns (Int64, Float64, and `third`: the
// chain's "STRING" or plain UInt64 column) of p, q or the empty table, with a
// filter; now and then one that fails: other column types (the other third
// column among them), another column count, an unknown column.
std::string random_member(std::mt19937_64& random, bool faults, const std::string& third) {
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  if (faults) {
    switch (pick(60)) {
      case 0: return "SELECT y, x, s FROM p";
      case 1: return "SELECT x, y FROM q";
      case 2: return "SELECT x, nosuch, s FROM p";
      case 3: return "SELECT x, y, s FROM nosuch";
      case 4: return third == "s" ? "SELECT x, y, u FROM q" : "SELECT x, y, s FROM q";
      default: break;
    }
  }
  const char* tables[] = {"p", "q", "p", "q", "e"};
  const std::string filters[] = {"",
                                 " WHERE x < " + std::to_string(pick(6)),
                                 " WHERE x > " + std::to_string(pick(6)),
                                 " WHERE x = " + std::to_string(pick(6)),
                                 " WHERE y = 0",
                                 " WHERE y > 1",
                                 " WHERE s = '" + kTexts[pick(kTexts.size())] + "'"};
  return "SELECT x, y, " + third + " FROM " + tables[pick(5)] + filters[pick(7)];
}

std::string random_chain(std::mt19937_64& random, bool faults) {
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  const size_t members = 2 + pick(39);
  const std::string third = pick(4) == 3 ? "u" : "s";
  std::string sql = random_member(random, faults, third);
  for (size_t m = 1; m < members; ++m) {
    const size_t op = pick(100);
    const char* text = op < 35 ? " UNION " : op < 60 ? " UNION ALL " : op < 78 ? " INTERSECT " : " EXCEPT ";
    if (faults && op >= 60 && pick(40) == 0) text = op < 78 ? " INTERSECT ALL " : " EXCEPT ALL ";
    sql += text + random_member(random, faults, third);
  }
  return sql;
}

TEST_F(SqlSetChainTest, RandomChainsAgreeWithTheStepByStepEvaluation) {
  std::mt19937_64 random(2024);
  size_t nonempty = 0;
  for (int trial = 0; trial < 250; ++trial) {
    const Outcome outcome = check_chain(random_chain(random, false));
    EXPECT_FALSE(outcome.error.has_value()) << *outcome.error;
    if (!outcome.rows.empty()) ++nonempty;
  }
  // The chains must exercise the operations on rows, not only on nothing.
  EXPECT_GT(nonempty, 100u);
}

TEST_F(SqlSetChainTest, RandomChainsWithFaultsAgreeWithTheStepByStepEvaluation) {
  std::mt19937_64 random(99);
  size_t failed = 0;
  for (int trial = 0; trial < 250; ++trial)
    if (check_chain(random_chain(random, true)).error) ++failed;
  EXPECT_GT(failed, 20u);
  EXPECT_LT(failed, 240u);
}

// Chains whose columns are all integers, over members that repeat rows and
// hold NULLs, whose values span a few integers in some members and the
// whole Int64 or UInt64 range in others (members met later widening what
// the chain held before), and empty members.
TEST_F(SqlSetChainTest, RandomIntegerChainsAgreeWithTheStepByStepEvaluation) {
  std::mt19937_64 random(4242);
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  const int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
  const uint64_t kTop = std::numeric_limits<uint64_t>::max();
  for (const char* name : {"ia", "ib"}) {
    Rows rows;
    for (int i = 0; i < 60; ++i) {
      // Extreme values only in rows with b = 9, so a member's span depends
      // on its filter.
      const bool extreme = pick(6) == 0;
      const int64_t a = extreme ? std::vector<int64_t>{kMin, kMax, -1, 0}[pick(4)] : static_cast<int64_t>(pick(5)) - 2;
      const uint64_t c = extreme ? std::vector<uint64_t>{kTop, 0, uint64_t{1} << 63}[pick(3)] : pick(4);
      rows.push_back(
          {pick(7) == 0 ? N : I(a), extreme ? I(9) : I(static_cast<int64_t>(pick(4))), pick(9) == 0 ? N : U(c)});
    }
    rows.push_back(rows.front());  // an exact duplicate
    data.table(name, {{"a", "INT64"}, {"b", "INT64"}, {"c", "UINT64"}}, rows);
  }
  data.table("ie", {{"a", "INT64"}, {"b", "INT64"}, {"c", "UINT64"}});
  const std::vector<std::string> projections = {"a", "b", "c", "a, b", "b, a", "b, c", "a, b, c", "c, a"};
  const std::vector<std::string> filters = {
      "", " WHERE b < 9", " WHERE b = 9", " WHERE b = 1", " WHERE b > 0", " WHERE b < 2"};
  size_t nonempty = 0;
  for (int trial = 0; trial < 300; ++trial) {
    const std::string& projection = projections[pick(projections.size())];
    auto member = [&] {
      const char* tables[] = {"ia", "ib", "ia", "ib", "ie"};
      return "SELECT " + projection + " FROM " + tables[pick(5)] + filters[pick(filters.size())];
    };
    std::string sql = member();
    for (size_t m = 1 + pick(4); m > 0; --m) {
      const char* ops[] = {" UNION ", " UNION ALL ", " INTERSECT ", " EXCEPT "};
      sql += ops[pick(4)] + member();
    }
    const Outcome outcome = check_chain(sql);
    EXPECT_FALSE(outcome.error.has_value()) << sql << ": " << *outcome.error;
    if (!outcome.rows.empty()) ++nonempty;
  }
  EXPECT_GT(nonempty, 150u);
}

TEST_F(SqlSetChainTest, ChainsGiveTheValuesOfTheirMembers) {
  // A hand-checked chain: rows of p with x = 1, then those of q with x = 2,
  // less those with y = 0; every step removes duplicates.
  const Outcome outcome = check_chain(
      "SELECT x, y, s FROM p WHERE x = 1 UNION SELECT x, y, s FROM q WHERE x = 2 EXCEPT SELECT x, y, s FROM p "
      "WHERE y = 0 EXCEPT SELECT x, y, s FROM q WHERE y = 0");
  ASSERT_FALSE(outcome.error.has_value());
  EXPECT_EQ(outcome.text, (std::vector<bool>{false, false, true}));
  EXPECT_EQ(outcome.ids, (std::vector<uint64_t>{0, 1, 2}));
  for (const auto& row : outcome.rows) {
    ASSERT_EQ(row.size(), 3u);
    EXPECT_TRUE(total_cmp(row[0], I(1)) == 0 || total_cmp(row[0], I(2)) == 0) << show(Rows{row});
    EXPECT_TRUE(total_cmp(row[1], F(0.0)) != 0) << show(Rows{row});
  }
  // A UNION ALL followed by a UNION removes the duplicates the UNION ALL
  // kept, except rows holding a NaN, which equal no row.
  const Outcome all_then_distinct =
      check_chain("SELECT x, s FROM p UNION ALL SELECT x, s FROM p UNION SELECT x, s FROM e");
  const Outcome distinct = check_chain("SELECT x, s FROM p UNION SELECT x, s FROM e");
  EXPECT_TRUE(same_rows(all_then_distinct.rows, distinct.rows));
  EXPECT_GT(distinct.rows.size(), 5u);
  const Outcome nan_rows =
      check_chain("SELECT y FROM p WHERE x > 0 UNION ALL SELECT y FROM p WHERE x > 0 UNION SELECT y FROM e");
  const size_t nans = std::count_if(nan_rows.rows.begin(), nan_rows.rows.end(), [](const auto& row) {
    return row[0].kind() == ColumnValue::Kind::Float64 && std::isnan(std::get<double>(row[0]));
  });
  const Outcome once = check_chain("SELECT y FROM p WHERE x > 0 UNION SELECT y FROM e");
  EXPECT_GT(nans, 0u);
  EXPECT_EQ(nan_rows.rows.size(), once.rows.size() + nans / 2);
  // The columns keep their members' types: texts stay texts along the chain.
  EXPECT_EQ(check_chain("SELECT s, u FROM p UNION SELECT s, u FROM q UNION ALL SELECT s, u FROM e").text,
            (std::vector<bool>{true, false}));
}

TEST_F(SqlSetChainTest, FailingChainsGiveTheErrorOfTheStepThatFails) {
  const std::string mismatch = "(enable type_coercion to allow conversion)\\\")\")";
  struct Case {
    std::string sql;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"SELECT x FROM p UNION SELECT x FROM q UNION SELECT x, y FROM q",
       "Database error: UNION requires same number of columns: left has 1, right has 2"},
      {"SELECT x, y FROM p UNION ALL SELECT x, y FROM q EXCEPT SELECT x FROM q UNION SELECT nosuch FROM p",
       "Database error: EXCEPT requires same number of columns: left has 2, right has 1"},
      // The planner refuses ALL before anything runs.
      {"SELECT x FROM p EXCEPT ALL SELECT x FROM q UNION SELECT nosuch FROM p",
       "Unsupported operation: EXCEPT ALL is not supported"},
      {"SELECT x FROM p UNION SELECT x FROM q EXCEPT ALL SELECT x FROM p",
       "Unsupported operation: EXCEPT ALL is not supported"},
      {"SELECT x FROM p UNION SELECT x FROM q INTERSECT ALL SELECT x FROM p UNION SELECT nosuch FROM p",
       "Unsupported operation: INTERSECT ALL is not supported"},
      // The member runs before the column counts are compared.
      {"SELECT x FROM p UNION SELECT x FROM q UNION SELECT x, nosuch FROM q", "Column 'nosuch' not found"},
      {"SELECT x FROM p UNION SELECT x FROM q UNION SELECT x FROM nosuch UNION SELECT x, y FROM p",
       "Database error: Table 'default.nosuch' not found"},
      {"SELECT x, y FROM p UNION SELECT x, y FROM q UNION SELECT x, s FROM q",
       "Database error: UNION operation failed: InternalError(\"Set operation failed: SchemaMismatch(\\\"Type "
       "mismatch between columns 1 and 1: Float64 vs UInt64 " +
           mismatch},
      // A "STRING" column and a plain UInt64 one share their storage type,
      // but would pair texts' hashes with numbers.
      {"SELECT s FROM p UNION SELECT s FROM q UNION SELECT u FROM q UNION SELECT s FROM p",
       "Database error: UNION operation failed: InternalError(\"Set operation failed: SchemaMismatch(\\\"Type "
       "mismatch between columns 0 and 0: String vs UInt64 " +
           mismatch},
      {"SELECT x, u FROM p INTERSECT SELECT x, s FROM q",
       "Database error: INTERSECT operation failed: InternalError(\"Set operation failed: SchemaMismatch(\\\"Type "
       "mismatch between columns 1 and 1: UInt64 vs String " +
           mismatch},
      {"SELECT x, u FROM p EXCEPT SELECT x, u FROM q EXCEPT SELECT x, s FROM e",
       "Database error: EXCEPT operation failed: InternalError(\"Set operation failed: SchemaMismatch(\\\"Type "
       "mismatch between columns 1 and 1: UInt64 vs String " +
           mismatch},
      // Of two mismatched pairs the first column's is reported.
      {"SELECT x, y FROM p UNION ALL SELECT x, y FROM q EXCEPT SELECT y, x FROM q",
       "Database error: EXCEPT operation failed: InternalError(\"Set operation failed: SchemaMismatch(\\\"Type "
       "mismatch between columns 0 and 0: Int64 vs Float64 " +
           mismatch},
      {"SELECT y FROM p INTERSECT SELECT y FROM q INTERSECT SELECT x FROM q UNION SELECT nosuch FROM q",
       "Database error: INTERSECT operation failed: InternalError(\"Set operation failed: SchemaMismatch(\\\"Type "
       "mismatch between columns 0 and 0: Float64 vs Int64 " +
           mismatch},
      // A mismatch after the running result became empty still counts.
      {"SELECT x FROM p EXCEPT SELECT x FROM p UNION SELECT y FROM q",
       "Database error: UNION operation failed: InternalError(\"Set operation failed: SchemaMismatch(\\\"Type "
       "mismatch between columns 0 and 0: Int64 vs Float64 " +
           mismatch},
  };
  for (const Case& c : cases) {
    const Outcome outcome = check_chain(c.sql);
    EXPECT_EQ(outcome.error, std::optional<std::string>(c.error)) << c.sql;
  }
}

PlanNode scan(std::string table, std::vector<std::string> columns) {
  PlanNode::TableScan node;
  node.schema = "default";
  node.table = std::move(table);
  node.columns = std::move(columns);
  return node;
}

PlanNode step(const std::string& op, bool all, PlanNode left, PlanNode right) {
  PlanPtr l = boxed(std::move(left)), r = boxed(std::move(right));
  if (op == "UNION") return PlanNode::Union{std::move(l), std::move(r), all};
  if (op == "INTERSECT") return PlanNode::Intersect{std::move(l), std::move(r), all};
  return PlanNode::Except{std::move(l), std::move(r), all};
}

TEST_F(SqlSetChainTest, TheExecutorRefusesAllWhereItsStepComes) {
  // Plans the planner would refuse: the executor's refusal of a step's ALL
  // comes after the step's right input ran, before its column counts are
  // compared, and before the next member runs.
  const PlanNode x_of_p = scan("p", {"x"}), x_of_q = scan("q", {"x"}), xy_of_q = scan("q", {"x", "y"});
  const PlanNode missing_table = scan("nosuch", {"x"}), missing_column = scan("p", {"nosuch"});
  struct Case {
    std::string label;
    PlanNode plan;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"(p EXCEPT ALL q) UNION nosuch",
                   step("UNION", false, step("EXCEPT", true, x_of_p.clone(), x_of_q.clone()), missing_table.clone()),
                   "Unsupported operation: EXCEPT ALL is not supported"});
  cases.push_back({"(p UNION ALL q) INTERSECT ALL nosuch",
                   step("INTERSECT", true, step("UNION", true, x_of_p.clone(), x_of_q.clone()), missing_table.clone()),
                   "Database error: Table 'default.nosuch' not found"});
  cases.push_back({"(p UNION q) EXCEPT ALL p.nosuch",
                   step("EXCEPT", true, step("UNION", false, x_of_p.clone(), x_of_q.clone()), missing_column.clone()),
                   "Database error: Internal error: Search failed: VirtualTableError(\"Column 11525719386621696112 "
                   "not found: ColumnNotFound(11525719386621696112)\")"});
  cases.push_back({"(p UNION q) INTERSECT ALL q(x, y)",
                   step("INTERSECT", true, step("UNION", false, x_of_p.clone(), x_of_q.clone()), xy_of_q.clone()),
                   "Unsupported operation: INTERSECT ALL is not supported"});
  cases.push_back({"((p UNION q) EXCEPT q(x, y)) INTERSECT ALL nosuch",
                   step("INTERSECT", true,
                        step("EXCEPT", false, step("UNION", false, x_of_p.clone(), x_of_q.clone()), xy_of_q.clone()),
                        missing_table.clone()),
                   "Database error: EXCEPT requires same number of columns: left has 1, right has 2"});
  cases.push_back({"p UNION ALL q UNION ALL p, scans with ids of their own",
                   step("UNION", true, step("UNION", true, x_of_p.clone(), x_of_q.clone()), x_of_p.clone()), ""});
  for (const Case& c : cases) {
    const Outcome outcome = check_plan(c.plan, c.label);
    EXPECT_EQ(outcome.error.value_or(""), c.error) << c.label;
    if (c.error.empty()) {
      EXPECT_EQ(outcome.rows.size(), 41u + 41u + 41u) << c.label;
    }
  }
}

}  // namespace
}  // namespace vv
