// Hash aggregation over a table (k, v) of Int64 columns, 1M rows by default:
//   unified_aggregate of k, COUNT(*), SUM(v) GROUP BY k over an already built
//   virtual table, with 1,000 groups and with one group per row; each run
//   inside a fresh execution context, as the SQL engine runs a query, and
//   including the materialised result table;
//   the same through SqlEngine end to end (parse, plan, scan, aggregation
//   and the ResultSet) over a stored table: SELECT k, COUNT(*), SUM(v) FROM
//   t GROUP BY k, and SELECT COUNT(*) FROM t;
//   over the 1,000-group table, which also holds b DOUBLE (random) and
//   s VARCHAR (5,000 texts): MIN, MAX and AVG of b by k, MIN and MAX of s by
//   k, and GROUP BY b (about one group per row) and GROUP BY s.
// Each figure is the best and the median of several runs on one core. A
// second argument runs only the figures whose label contains it (the tables
// are loaded all the same), for a profile of one of them.
//
//   build/release/bench/aggregation_bench [rows [label part]]

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "manipulation/interface/database3.h"
#include "sql/engine.h"
#include "table/storage/column.h"
#include "table/utils/random.h"
#include "view/operations/unified_aggregation.h"
#include "view/utils/execution_context.h"
#include "view/virtual_table/virtual_table2.h"

using namespace vv;
using namespace vv::bench;

namespace {

constexpr uint64_t kK = 1;
constexpr uint64_t kV = 2;
constexpr int kRuns = 7;

void print_rate(const char* what, const std::vector<double>& times, size_t rows, const char* target) {
  std::printf("  %-44s best %8.2f ms  median %8.2f ms  %6.2f M input rows/s  %s\n", what, times.front() * 1e3,
              times[times.size() / 2] * 1e3, rows / times.front() / 1e6, target);
}

// k = a random key below `groups` (every key present when rows >= groups
// by a wide margin; one key per row for groups == rows, as a permutation),
// v = a random value below 1M.
VirtualTable2 virtual_table(size_t rows, size_t groups) {
  const std::vector<uint64_t> ids = draw_virtual_row_ids(rows);
  std::vector<int64_t> keys(rows);
  for (size_t i = 0; i < rows; ++i) keys[i] = static_cast<int64_t>(groups == rows ? i : random::below(groups));
  if (groups == rows)
    for (size_t i = rows; i > 1; --i) std::swap(keys[i - 1], keys[random::below(i)]);
  VirtualTable2 table;
  for (const uint64_t column_id : {kK, kV}) {
    std::vector<RowCell> cells(rows);
    for (size_t i = 0; i < rows; ++i)
      cells[i] = {ids[i], column_id == kK ? keys[i] : static_cast<int64_t>(random::below(1'000'000))};
    auto column = Column::new_int64();
    check(column->insert_many(cells).has_value(), "insert_many");
    check(table.add_column(column_id, std::move(column)).has_value(), "add_column");
  }
  return table;
}

// The stored table t(k, v) with the same distribution, filled row by row;
// `wide` adds b (a random double) and s (one of 5,000 texts).
void load_stored_table(const std::shared_ptr<Database3>& db, const SqlEngine& engine, const std::string& name,
                       size_t rows, size_t groups, bool wide) {
  const std::string columns = wide ? "(k BIGINT, v BIGINT, b DOUBLE, s VARCHAR)" : "(k BIGINT, v BIGINT)";
  check(engine.execute_sql("CREATE TABLE " + name + " " + columns).has_value(), "CREATE TABLE");
  const uint64_t table_id = db->find_table("default", name)->second;
  std::vector<int64_t> keys(rows);
  for (size_t i = 0; i < rows; ++i) keys[i] = static_cast<int64_t>(groups == rows ? i : random::below(groups));
  for (size_t i = 0; i < rows; ++i) {
    std::vector<NamedValue> row = {{"k", ColumnValue(keys[i])},
                                   {"v", ColumnValue(static_cast<int64_t>(random::below(1'000'000)))}};
    if (wide) {
      row.emplace_back("b", ColumnValue(static_cast<double>(random::below(1'000'000)) / 100));
      row.emplace_back("s", ColumnValue("name_" + std::to_string(random::below(5000))));
    }
    check(db->insert_by_names(table_id, std::move(row)).has_value(), "insert_by_names");
  }
}

// The query's rows, from a run before the timed ones.
size_t row_count(const SqlEngine& engine, const std::string& sql) {
  auto result = engine.execute_sql(sql);
  check(result.has_value(), "query");
  return result->as<engine::Select>()->result_set.rows().size();
}

std::vector<double> timed_sql(const SqlEngine& engine, const std::string& sql, size_t expected_rows) {
  std::vector<double> times;
  for (int i = 0; i < kRuns; ++i)
    times.push_back(seconds_of([&] {
      auto result = engine.execute_sql(sql);
      check(result.has_value() && result->as<engine::Select>()->result_set.rows().size() == expected_rows, "query");
    }));
  std::sort(times.begin(), times.end());
  return times;
}

AggregationConfig group_by_k() {
  AggregationConfig config;
  config.group_by = {kK};
  config.aggregates = {{std::nullopt, AggregateKind::Count, {}}, {kV, AggregateKind::Sum, {}}};
  config.group_by_output_ids[kK] = 10000;
  config.aggregate_output_ids[0] = 10001;
  config.aggregate_output_ids[1] = 10002;
  return config;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const std::string only = argc > 2 ? argv[2] : "";
  const auto wanted = [&](const char* what) { return std::string(what).find(only) != std::string::npos; };
  std::printf("aggregation_bench: table (k, v) of %zu rows x 2 Int64 columns\n", rows);
  uint64_t sink = 0;

  for (const size_t groups : {size_t{1000}, rows}) {
    char what[96];
    std::snprintf(what, sizeof what, "unified_aggregate, %zu groups", groups);
    if (!wanted(what)) continue;
    const VirtualTable2 table = virtual_table(rows, groups);
    print_rate(what,
               timed_in_fresh_contexts(kRuns,
                                       [&] {
                                         auto result = unified_aggregate(table, group_by_k());
                                         check(result.has_value() && result->count <= groups, "unified_aggregate");
                                         sink += result->count;
                                       }),
               rows, groups == 1000 ? "(target >= 5 M rows/s)" : "");
  }

  const auto db = Database3::new_database();
  const SqlEngine engine(db);
  for (const size_t groups : {size_t{1000}, rows}) {
    std::string name = "t";
    name += std::to_string(groups);
    const bool wide = groups == 1000;
    char what[96];
    std::snprintf(what, sizeof what, "SQL GROUP BY k, %zu groups", groups);
    if (!wide && !wanted(what)) continue;
    load_stored_table(db, engine, name, rows, groups, wide);
    const size_t present = groups == rows ? rows : std::min(groups, rows);
    if (wanted(what))
      print_rate(what, timed_sql(engine, "SELECT k, COUNT(*), SUM(v) FROM " + name + " GROUP BY k", present), rows, "");
    if (!wide) continue;
    if (wanted("SQL SELECT COUNT(*)"))
      print_rate("SQL SELECT COUNT(*)", timed_sql(engine, "SELECT COUNT(*) FROM " + name, 1), rows, "");
    const std::pair<const char*, std::string> queries[] = {
        {"SQL MIN, MAX, AVG of b (DOUBLE) by k", "SELECT k, MIN(b), MAX(b), AVG(b) FROM " + name + " GROUP BY k"},
        {"SQL MIN, MAX of s (VARCHAR) by k", "SELECT k, MIN(s), MAX(s) FROM " + name + " GROUP BY k"},
        {"SQL GROUP BY b (DOUBLE), COUNT(*)", "SELECT b, COUNT(*) FROM " + name + " GROUP BY b"},
        {"SQL GROUP BY s (VARCHAR), COUNT(*), SUM(v)", "SELECT s, COUNT(*), SUM(v) FROM " + name + " GROUP BY s"},
    };
    for (const auto& [label, sql] : queries)
      if (wanted(label)) print_rate(label, timed_sql(engine, sql, row_count(engine, sql)), rows, "");
  }

  std::printf("  (checksum %llu)\n", static_cast<unsigned long long>(sink));
  return 0;
}
