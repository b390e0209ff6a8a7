// Time of large answers written as an Arrow IPC stream into fresh memory,
// as the module's execute_sql_to_arrow_bytes writes them into a new bytes
// object, over a table of 1,000,000 rows (id BIGINT distinct, a BIGINT in
// [0, 1000), b DOUBLE, s VARCHAR of 5,000 distinct texts) loaded through
// INSERT statements of 1,000 rows. Two roads per query, each the median of
// kTrials runs (query, stream, write) in alternation:
//   built    the result set is built (its arrays filled), its stream
//            encoded, then copied into the memory;
//   planned  the whole-table stream is planned and its cells read straight
//            into the memory (execute_sql_stream).
// The memory is taken fresh for every run and not cleared beforehand.

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "bench_support.h"
#include "manipulation/interface/database3.h"
#include "sql/engine.h"
#include "table/utils/random.h"

using vv::bench::Stopwatch;

namespace {

constexpr uint64_t kRows = 1'000'000;
constexpr uint64_t kBatch = 1000;
constexpr int kTrials = 9;

// Writes the stream into fresh memory of its size; false on a failure.
bool write_fresh(const vv::ResultSetArrow::Stream& stream, size_t& size) {
  size = stream.size();
  const std::unique_ptr<uint8_t[]> memory(new uint8_t[size]);
  auto written = stream.write({memory.get(), size});
  if (written && *written) return write_fresh(**written, size);
  return written.has_value();
}

bool built(const vv::SqlEngine& engine, const std::string& sql, size_t& size) {
  auto run = engine.execute_sql_arrow(sql);
  if (!run) return false;
  auto stream = std::get<vv::ResultSetArrow>(*run).arrow_stream();
  return stream && write_fresh(*stream, size);
}

bool planned(const vv::SqlEngine& engine, const std::string& sql, size_t& size) {
  auto run = engine.execute_sql_stream(sql);
  if (!run) return false;
  if (const auto* stream = std::get_if<vv::ResultSetArrow::Stream>(&*run)) return write_fresh(*stream, size);
  auto stream = std::get<vv::ResultSetArrow>(*run).arrow_stream();
  return stream && write_fresh(*stream, size);
}

double median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main() {
  const auto db = vv::Database3::new_database();
  const vv::SqlEngine engine(db);
  if (!engine.execute_sql("CREATE TABLE t (id BIGINT, a BIGINT, b DOUBLE, s VARCHAR)")) return 1;
  std::vector<uint64_t> ids(kRows);
  for (uint64_t i = 0; i < kRows; ++i) ids[i] = i;
  for (uint64_t i = kRows - 1; i > 0; --i) std::swap(ids[i], ids[vv::random::below(i + 1)]);
  const Stopwatch load_watch;
  for (uint64_t first = 0; first < kRows; first += kBatch) {
    std::string insert = "INSERT INTO t (id, a, b, s) VALUES ";
    for (uint64_t i = first; i < first + kBatch; ++i) {
      if (i > first) insert += ", ";
      insert += '(';
      insert += std::to_string(ids[i]) + ", " + std::to_string(vv::random::below(1000)) + ", " +
                std::to_string(vv::random::below(1'000'000)) + ".25, 'name_" + std::to_string(ids[i] % 5000) + "')";
    }
    if (!engine.execute_sql(insert)) return 1;
  }
  std::printf("table of %llu rows loaded in %.2f s\n", static_cast<unsigned long long>(kRows), load_watch.seconds());

  for (const std::string sql : {"SELECT a, b FROM t", "SELECT s FROM t", "SELECT id, a, b, s FROM t"}) {
    std::vector<double> built_times, planned_times;
    size_t built_size = 0, planned_size = 0;
    for (int trial = 0; trial < kTrials; ++trial) {
      const Stopwatch built_watch;
      if (!built(engine, sql, built_size)) return 1;
      built_times.push_back(built_watch.seconds());
      const Stopwatch planned_watch;
      if (!planned(engine, sql, planned_size)) return 1;
      planned_times.push_back(planned_watch.seconds());
    }
    std::printf("%-28s %9zu bytes  built %8.2f ms  planned %8.2f ms  (%zu bytes)  planned/built %.2f\n", sql.c_str(),
                built_size, median(built_times) * 1e3, median(planned_times) * 1e3, planned_size,
                median(planned_times) / median(built_times));
  }
  return 0;
}
