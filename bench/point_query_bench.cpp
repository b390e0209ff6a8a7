// Warm point queries as the Python module answers them: a table t (id
// BIGINT distinct, a BIGINT, b DOUBLE, s VARCHAR) of `rows` rows loaded by
// INSERT statements of 1,000 rows, then SELECT * FROM t WHERE id = c for
// random c, each run through the engine's Arrow path and written out as an
// IPC stream into a buffer of its exact size. Rounds of 1,000 queries; the
// median round is printed with the fastest and slowest, per query, first
// back to back and then with 4 MiB of other memory read between queries
// (as a caller decoding each answer would evict the engine's data).
//
//   build/release/bench/point_query_bench [rows]

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "bench_support.h"
#include "manipulation/interface/database3.h"
#include "sql/engine.h"
#include "sql/result/result_arrow.h"

using vv::bench::check;
using vv::bench::Stopwatch;

namespace {

uint64_t sink = 0;

// One query through the Arrow path into its stream bytes.
void answer(const vv::SqlEngine& engine, const std::string& sql, std::vector<uint8_t>& bytes) {
  auto run = engine.execute_sql_arrow(sql);
  check(run.has_value(), "point query failed");
  const auto* query = std::get_if<vv::ResultSetArrow>(&*run);
  check(query && query->row_count() == 1, "point query did not find its row");
  auto stream = query->arrow_stream();
  check(stream.has_value(), "stream");
  bytes.resize(stream->size());
  check(stream->write(bytes).has_value(), "stream write");
  sink += bytes.size();
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const auto db = vv::Database3::new_database();
  const vv::SqlEngine engine(db);
  check(engine.execute_sql("CREATE TABLE t (id BIGINT, a BIGINT, b DOUBLE, s VARCHAR)").has_value(), "create");
  std::mt19937_64 rng(7);
  std::vector<uint64_t> ids(rows);
  for (uint64_t i = 0; i < rows; ++i) ids[i] = i;
  std::shuffle(ids.begin(), ids.end(), rng);
  for (uint64_t first = 0; first < rows; first += 1000) {
    std::string sql = "INSERT INTO t (id, a, b, s) VALUES ";
    for (uint64_t i = first; i < std::min(rows, first + 1000); ++i) {
      if (i > first) sql += ", ";
      sql += '(';
      sql += std::to_string(ids[i]) + ", " + std::to_string(rng() % 1000) + ", " +
             std::to_string(static_cast<double>(rng() % 1000000) / 100) + ", 'name_" + std::to_string(ids[i] % 5000) +
             "')";
    }
    check(engine.execute_sql(sql).has_value(), "insert");
  }
  std::printf("point queries: %llu rows, SELECT * FROM t WHERE id = c through the Arrow stream\n",
              static_cast<unsigned long long>(rows));

  std::vector<uint8_t> bytes;
  std::vector<uint8_t> other(size_t{4} << 20, 1);
  for (const bool evict : {false, true}) {
    std::vector<double> us;
    for (int round = 0; round < 7; ++round) {
      std::vector<std::string> queries;
      for (int q = 0; q < 1000; ++q) queries.push_back("SELECT * FROM t WHERE id = " + std::to_string(rng() % rows));
      double seconds = 0;
      for (const std::string& sql : queries) {
        if (evict)
          for (size_t at = 0; at < other.size(); at += 64) sink += other[at];
        const Stopwatch watch;
        answer(engine, sql, bytes);
        seconds += watch.seconds();
      }
      us.push_back(seconds * 1e6 / static_cast<double>(queries.size()));
    }
    std::sort(us.begin(), us.end());
    std::printf("  %-36s %7.2f us per query (fastest %.2f, slowest %.2f)\n",
                evict ? "with 4 MiB read between queries" : "back to back", us[us.size() / 2], us.front(), us.back());
  }
  std::printf("(checksum %llu)\n", static_cast<unsigned long long>(sink));
  return 0;
}
