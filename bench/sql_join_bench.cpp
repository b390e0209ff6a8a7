// Time of selective joins through the SQL engine on one core, planned with
// the optimiser and without it. Two tables:
//   big    1,000,000 rows: id INT64 distinct, sid INT64 uniform in
//          [0, 100,000), g = id % 100, pay FLOAT64, note STRING;
//   small  100,000 rows: id INT64 distinct, q INT64 uniform in [0, 1000),
//          label STRING.
// Queries:
//   (1) SELECT big.id, pay, q FROM big JOIN small ON big.sid = small.id
//       AND big.g = 7                        (1% of big joins)
//   (2) the same with small.q = 7 in place of big.g = 7 (0.1% of small)
//   (3) (1) with big.g = 7 in WHERE instead of ON.
// Each time covers parse, plan, execution and the ResultSet; the row counts
// of both plans are checked equal to the count the data gives.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "manipulation/interface/database3.h"
#include "sql/engine.h"
#include "sql/planner/planner.h"
#include "table/utils/random.h"

using vv::bench::Stopwatch;

namespace {

constexpr int64_t kBigRows = 1'000'000;
constexpr int64_t kSmallRows = 100'000;
constexpr int kTrials = 7;

bool run(const vv::SqlEngine& engine, const std::string& sql) {
  auto result = engine.execute_sql(sql);
  if (!result) std::printf("%.60s failed: %s\n", sql.c_str(), result.error().text().c_str());
  return result.has_value();
}

// Times `sql` `kTrials` times; prints best, median and spread, returns the
// median, and checks the row count.
double time_query(const vv::SqlEngine& engine, const char* label, const std::string& sql, size_t expected_rows) {
  std::vector<double> times;
  for (int trial = 0; trial < kTrials; ++trial) {
    const Stopwatch watch;
    auto result = engine.execute_sql(sql);
    times.push_back(watch.seconds());
    vv::bench::check(result.has_value(), "a join query failed");
    vv::bench::check(result->as<vv::engine::Select>()->result_set.rows().size() == expected_rows,
                     "a join query gave another row count");
  }
  std::sort(times.begin(), times.end());
  const double median = times[times.size() / 2];
  std::printf("%-34s %8zu rows  best %9.3f ms  median %9.3f ms  worst %9.3f ms\n", label, expected_rows,
              times.front() * 1e3, median * 1e3, times.back() * 1e3);
  return median;
}

}  // namespace

int main() {
  // The same tables on every run.
  vv::random::seed_for_tests(20261213);
  const auto db = vv::Database3::new_database();
  const vv::SqlEngine engine(db);
  if (!run(engine, "CREATE TABLE big (id BIGINT, sid BIGINT, g BIGINT, pay DOUBLE, note STRING)") ||
      !run(engine, "CREATE TABLE small (id BIGINT, q BIGINT, label STRING)"))
    return 1;
  const uint64_t big_id = db->find_table("default", "big")->second;
  const uint64_t small_id = db->find_table("default", "small")->second;

  const Stopwatch load_watch;
  std::vector<int64_t> q_of(kSmallRows);
  for (int64_t i = 0; i < kSmallRows; ++i) {
    q_of[i] = static_cast<int64_t>(vv::random::below(1000));
    std::vector<vv::NamedValue> row = {{"id", vv::ColumnValue(i)},
                                       {"q", vv::ColumnValue(q_of[i])},
                                       {"label", vv::ColumnValue("label_" + std::to_string(i % 5000))}};
    vv::bench::check(db->insert_by_names(small_id, std::move(row)).has_value(), "insertion into small failed");
  }
  size_t expected_g = 0;
  size_t expected_q = 0;
  for (int64_t i = 0; i < kBigRows; ++i) {
    const auto sid = static_cast<int64_t>(vv::random::below(kSmallRows));
    expected_g += i % 100 == 7;
    expected_q += q_of[sid] == 7;
    std::vector<vv::NamedValue> row = {{"id", vv::ColumnValue(i)},
                                       {"sid", vv::ColumnValue(sid)},
                                       {"g", vv::ColumnValue(i % 100)},
                                       {"pay", vv::ColumnValue(static_cast<double>(i % 10'000) * 0.25)},
                                       {"note", vv::ColumnValue("note_" + std::to_string(i % 1000))}};
    vv::bench::check(db->insert_by_names(big_id, std::move(row)).has_value(), "insertion into big failed");
  }
  std::printf("big (%lld rows) and small (%lld rows) loaded in %.2f s\n", static_cast<long long>(kBigRows),
              static_cast<long long>(kSmallRows), load_watch.seconds());

  struct Query {
    const char* label;
    std::string sql;
    size_t rows;
  };
  const std::vector<Query> queries = {
      {"(1) big.g = 7 in ON", "SELECT big.id, pay, q FROM big JOIN small ON big.sid = small.id AND big.g = 7",
       expected_g},
      {"(2) small.q = 7 in ON", "SELECT big.id, pay, q FROM big JOIN small ON big.sid = small.id AND small.q = 7",
       expected_q},
      {"(3) big.g = 7 in WHERE", "SELECT big.id, pay, q FROM big JOIN small ON big.sid = small.id WHERE big.g = 7",
       expected_g},
  };
  for (const Query& query : queries) {
    vv::set_plan_optimizer_for_tests(true);
    const double on = time_query(engine, (std::string(query.label) + ", optimiser on").c_str(), query.sql, query.rows);
    vv::set_plan_optimizer_for_tests(false);
    const double off =
        time_query(engine, (std::string(query.label) + ", optimiser off").c_str(), query.sql, query.rows);
    std::printf("%-34s off / on = %.1f\n", query.label, off / on);
  }
  return 0;
}
