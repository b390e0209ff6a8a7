// Time of queries through the SQL engine on one core, over a stored table of
// 1,000,000 rows x 4 columns (id INT64 distinct, v INT64 uniform in
// [0, 1,000,000), a INT64, b FLOAT64): a point query on id (1 row), a range
// of v holding about 1% of the rows, a projection of two columns of every
// row, and every column of every row. Each time covers parse, plan,
// execution and the ResultSet.
//
// Long chains, over a second table of 100,000 rows (id INT64 distinct, a
// INT64 in [0, 1000), b INT64 in [0, 100)): a WHERE of 999 conjuncts over
// two columns that every row satisfies, a WHERE of 999 equalities ORed
// (almost every row), and chains of set operations: a UNION of 500 SELECTs
// of 200 rows each, the same with UNION ALL, 500 members alternating UNION
// (a = k, 200 rows) and EXCEPT (b = k, about 1,000 rows), and an INTERSECT
// of 100 SELECTs of about 99% of the rows each.

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "manipulation/interface/database3.h"
#include "sql/engine.h"
#include "table/utils/random.h"

using vv::bench::Stopwatch;

namespace {

constexpr uint64_t kRows = 1'000'000;
constexpr int kTrials = 5;
constexpr uint64_t kChainRows = 100'000;
constexpr int kChainTrials = 3;

// Runs each query `trials` times and prints its row count, best and median.
bool time_queries(const vv::SqlEngine& engine, const std::vector<std::pair<const char*, std::string>>& queries,
                  int trials) {
  for (const auto& [label, sql] : queries) {
    std::vector<double> times;
    size_t rows = 0;
    for (int trial = 0; trial < trials; ++trial) {
      const Stopwatch watch;
      auto result = engine.execute_sql(sql);
      times.push_back(watch.seconds());
      if (!result) {
        std::printf("%.60s failed: %s\n", sql.c_str(), result.error().text().c_str());
        return false;
      }
      rows = result->as<vv::engine::Select>()->result_set.rows().size();
    }
    std::sort(times.begin(), times.end());
    std::printf("%-28s %-52.52s %8zu rows  best %9.3f ms  median %9.3f ms\n", label, sql.c_str(), rows,
                times.front() * 1e3, times[times.size() / 2] * 1e3);
  }
  return true;
}

// The chain table and the chain queries over it.
bool time_chains(const std::shared_ptr<vv::Database3>& db, const vv::SqlEngine& engine) {
  if (auto created = engine.execute_sql("CREATE TABLE c (id BIGINT, a BIGINT, b BIGINT)"); !created) {
    std::printf("CREATE TABLE failed: %s\n", created.error().text().c_str());
    return false;
  }
  const uint64_t table_id = db->find_table("default", "c")->second;
  for (uint64_t i = 0; i < kChainRows; ++i) {
    std::vector<vv::NamedValue> row = {
        {"id", vv::ColumnValue(static_cast<int64_t>(i))},
        {"a", vv::ColumnValue(static_cast<int64_t>(vv::random::below(1000)))},
        {"b", vv::ColumnValue(static_cast<int64_t>(vv::random::below(100)))},
    };
    if (!db->insert_by_names(table_id, std::move(row))) {
      std::printf("insertion failed\n");
      return false;
    }
  }
  std::string conjuncts = "SELECT * FROM c WHERE a < 1000";
  for (int k = 1; k < 999; ++k)
    conjuncts += k % 2 ? " AND b <> " + std::to_string(100 + k) : " AND a < " + std::to_string(1000 + k);
  std::string disjuncts = "SELECT * FROM c WHERE a = 0";
  for (int k = 1; k < 999; ++k) disjuncts += " OR a = " + std::to_string(k);
  std::string members = "SELECT id, a FROM c WHERE a = 0";
  for (int k = 1; k < 500; ++k) members += " UNION SELECT id, a FROM c WHERE a = " + std::to_string(k);
  std::string all_members = "SELECT id, a FROM c WHERE a = 0";
  for (int k = 1; k < 500; ++k) all_members += " UNION ALL SELECT id, a FROM c WHERE a = " + std::to_string(k);
  std::string alternating = "SELECT id, a FROM c WHERE a = 0";
  for (int k = 1; k < 500; ++k)
    alternating += k % 2 ? " EXCEPT SELECT id, a FROM c WHERE b = " + std::to_string(k % 100)
                         : " UNION SELECT id, a FROM c WHERE a = " + std::to_string(k);
  std::string intersected = "SELECT id, a FROM c WHERE a < 1000";
  for (int k = 1; k < 100; ++k) intersected += " INTERSECT SELECT id, a FROM c WHERE a <> " + std::to_string(k);
  return time_queries(engine,
                      {{"999 conjuncts, every row", conjuncts},
                       {"999 disjuncts, 99.9% of rows", disjuncts},
                       {"UNION of 500 SELECTs", members},
                       {"UNION ALL of 500 SELECTs", all_members},
                       {"UNION/EXCEPT, 500 members", alternating},
                       {"INTERSECT of 100 SELECTs", intersected}},
                      kChainTrials);
}

}  // namespace

int main() {
  const auto db = vv::Database3::new_database();
  const vv::SqlEngine engine(db);
  if (auto created = engine.execute_sql("CREATE TABLE t (id BIGINT, v BIGINT, a BIGINT, b DOUBLE)"); !created) {
    std::printf("CREATE TABLE failed: %s\n", created.error().text().c_str());
    return 1;
  }
  const uint64_t table_id = db->find_table("default", "t")->second;
  const Stopwatch load_watch;
  for (uint64_t i = 0; i < kRows; ++i) {
    std::vector<vv::NamedValue> row = {
        {"id", vv::ColumnValue(static_cast<int64_t>(i))},
        {"v", vv::ColumnValue(static_cast<int64_t>(vv::random::below(kRows)))},
        {"a", vv::ColumnValue(static_cast<int64_t>(i % 1000))},
        {"b", vv::ColumnValue(static_cast<double>(i) * 0.5)},
    };
    if (!db->insert_by_names(table_id, std::move(row))) {
      std::printf("insertion failed\n");
      return 1;
    }
  }
  std::printf("table of %llu rows x 4 columns loaded in %.2f s\n", static_cast<unsigned long long>(kRows),
              load_watch.seconds());

  const std::vector<std::pair<const char*, std::string>> queries = {
      {"point query (1 row)", "SELECT * FROM t WHERE id = 777777"},
      {"range of v, 1% of the rows", "SELECT * FROM t WHERE v BETWEEN 250000 AND 259999"},
      {"two columns of every row", "SELECT a, b FROM t"},
      {"every column of every row", "SELECT * FROM t"},
  };
  if (!time_queries(engine, queries, kTrials)) return 1;
  return time_chains(db, engine) ? 0 : 1;
}
