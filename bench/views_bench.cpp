// Searches, copies, ordering and set operations over a stored table of 1M
// rows x 4 Int64 columns:
//   a  = row number mod 100        (an equality selects 1%)
//   b  = random in [0, 1M)         (a range of a tenth selects 10%)
//   c, d = random 63-bit values    (ORDER BY c)
// Each figure is the best and the median of several runs on one core, each
// run inside a fresh execution context, as the SQL engine runs a query, and
// includes materialising the result into a VirtualTable2.
//
//   build/release/bench/views_bench [rows]

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "table/storage/column.h"
#include "table/storage/table2.h"
#include "table/utils/random.h"
#include "table/utils/row_id.h"
#include "view/operations/unified_search.h"
#include "view/operations/unified_set_ops.h"
#include "view/utils/execution_context.h"

using namespace vv;
using namespace vv::bench;

namespace {

// Builds one stored table, then times each search, copy, ordering and set operation with
// timed_in_fresh_contexts and prints the figures through print_ms. stored_table fills four Int64
// columns whose cells share one row id per row. Each timed body checks its result and adds its
// count to `sink`, which is printed at the end. The set operations run over two virtual tables
// that `slice` cuts from the stored table once, before any timing.
constexpr uint64_t kA = 1;
constexpr uint64_t kB = 2;
constexpr uint64_t kC = 3;
constexpr uint64_t kD = 4;
// Runs per figure; with 7, print_ms takes the element at index 3 as the median.
constexpr int kRuns = 7;

// Reads the first element as the best time and the middle one as the median, so `times` must be
// non-empty and arrive in ascending order.
void print_ms(const char* what, const std::vector<double>& times, const char* target) {
  std::printf("  %-46s best %8.2f ms  median %8.2f ms   %s\n", what, times.front() * 1e3, times[times.size() / 2] * 1e3,
              target);
}

Table2 stored_table(size_t rows) {
  // One id per row, used by every column, so the four cells of a row carry the same id.
  std::vector<uint64_t> ids(rows);
  for (auto& id : ids) id = RowId::new_id().value;
  Table2 table;
  for (const uint64_t column_id : {kA, kB, kC, kD}) {
    std::vector<RowCell> cells(rows);
    for (size_t i = 0; i < rows; ++i) {
      int64_t value = 0;
      switch (column_id) {
        case kA: value = static_cast<int64_t>(i % 100); break;
        case kB: value = static_cast<int64_t>(random::below(1'000'000)); break;
        // kC and kD: shifting right by one clears the top bit, so the value is a non-negative
        // 63-bit number that fits int64_t.
        default: value = static_cast<int64_t>(random::next_u64() >> 1); break;
      }
      cells[i] = {ids[i], value};
    }
    auto column = Column::new_int64();
    check(column->insert_many(cells).has_value(), "insert_many");
    check(table.add_column(column_id, std::move(column)).has_value(), "add_column");
  }
  return table;
}

// Every search maps all four column ids; `limit` and `order_by` stay unset unless a caller gives
// them.
SearchConfig all_columns(std::optional<uint64_t> limit = std::nullopt,
                         std::optional<std::vector<OrderByPair>> order_by = std::nullopt) {
  return SearchConfig{limit, generate_column_mapping({kA, kB, kC, kD}), std::move(order_by)};
}

// A virtual table of the stored rows whose b lies in [low, low + width), with
// its columns a, b, c, d under the ids listed in that order.
SearchResultWithTable slice(const Table2& table, int64_t low, int64_t width) {
  // The range is inclusive at both ends, hence `low + width - 1`: low 0 and width 100,000 cover b
  // from 0 to 99,999.
  auto result = unified_search_direct_with_table_config_rss(
      table, UnifiedSearchCondition::range(ColumnRef::id(kB), low, low + width - 1), all_columns());
  check(result.has_value(), "slice");
  return std::move(*result);
}

}  // namespace

int main(int argc, char** argv) {
  // strtoull gives 0 for text that is not a number, which builds an empty table.
  const size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  std::printf("views_bench: stored table of %zu rows x 4 Int64 columns\n", rows);
  const Table2 table = stored_table(rows);
  uint64_t sink = 0;

  const auto equal = UnifiedSearchCondition::equal(ColumnRef::id(kA), int64_t{42});
  print_ms("equality search, 1% of rows",
           timed_in_fresh_contexts(kRuns,
                                   [&] {
                                     auto result =
                                         unified_search_direct_with_table_config_rss(table, equal, all_columns());
                                     check(result.has_value(), "equality search");
                                     sink += result->count;
                                   }),
           "(target < 20 ms)");

  const auto range = UnifiedSearchCondition::range(ColumnRef::id(kB), int64_t{0}, int64_t{99'999});
  print_ms("range search, 10% of rows",
           timed_in_fresh_contexts(kRuns,
                                   [&] {
                                     auto result =
                                         unified_search_direct_with_table_config_rss(table, range, all_columns());
                                     check(result.has_value(), "range search");
                                     sink += result->count;
                                   }),
           "");

  const std::vector<double> copy = timed_in_fresh_contexts(kRuns, [&] {
    auto result = unified_search_direct_with_table_config_rss(table, UnifiedSearchCondition::all(), all_columns());
    // A copy of every row must return all `rows` rows.
    check(result.has_value() && result->table.row_count() == rows, "copy");
    sink += result->count;
  });
  print_ms("copy of every row (All)", copy, "");
  // The rate uses the best time: 1,000,000 rows copied in 250 ms gives 4.00 M rows/s.
  std::printf("  %-46s best %8.2f M rows/s (4 columns)         (target >= 1 M rows/s)\n", "",
              rows / copy.front() / 1e6);

  // The source virtual table is built once, outside the timing, so each run times only the copy
  // from a virtual table.
  const std::vector<double> virtual_copy = [&] {
    auto source = unified_search_direct_with_table_config_rss(table, UnifiedSearchCondition::all(), all_columns());
    check(source.has_value(), "virtual source");
    const VirtualTable2 virtual_table = std::move(source->table);
    return timed_in_fresh_contexts(kRuns, [&] {
      auto result = unified_search_direct_with_table_rss(virtual_table, UnifiedSearchCondition::all(), {});
      check(result.has_value() && result->table.row_count() == rows, "virtual copy");
      sink += result->count;
    });
  }();
  print_ms("copy of every row of a virtual table", virtual_copy, "");

  print_ms("ordered search, ORDER BY c LIMIT 10",
           timed_in_fresh_contexts(
               kRuns,
               [&] {
                 auto result = unified_search_direct_with_table_config_rss_orderby(
                     table, UnifiedSearchCondition::all(), all_columns(10, std::vector<OrderByPair>{{kC, true}}));
                 // With a limit of 10 the count is 10, or `rows` when the table is smaller.
                 check(result.has_value() && result->count == std::min<size_t>(10, rows), "ordered search");
                 sink += result->count;
               }),
           "(target < 300 ms)");

  print_ms("ordered search, 1% ORDER BY d DESC, no limit",
           timed_in_fresh_contexts(kRuns,
                                   [&] {
                                     // The bool in each OrderByPair follows the labels: true with
                                     // ORDER BY c, false with DESC.
                                     auto result = unified_search_direct_with_table_config_rss_orderby(
                                         table, equal, all_columns(0, std::vector<OrderByPair>{{kD, false}}));
                                     check(result.has_value(), "ordered 1% search");
                                     sink += result->count;
                                   }),
           "");

  // Two 100k-row slices overlapping by half.
  const int64_t width = static_cast<int64_t>(uint64_t{100'000} * 1'000'000 / std::max<size_t>(rows, 1));
  const SearchResultWithTable left = slice(table, 0, width);
  // Starting at width / 2, the right slice shares the upper half of the left slice's b range.
  const SearchResultWithTable right = slice(table, width / 2, width);
  std::printf("  (set operations: %llu and %llu rows, 4 columns)\n", static_cast<unsigned long long>(left.count),
              static_cast<unsigned long long>(right.count));
  // Result column i pairs the i-th column of each side, as the SQL layer does.
  SetOpSpec spec;
  // Each key pairs the i-th column id of both sides with result position i; both slices come from
  // all_columns, so they list the same number of columns in the same order.
  for (size_t i = 0; i < left.column_ids.size(); ++i) spec.column_map[{left.column_ids[i], right.column_ids[i]}] = i;
  for (const auto& [name, kind] :
       std::vector<std::pair<const char*, SetOpKind>>{{"UNION of two 100k-row tables", SetOpKind::Union},
                                                      {"UNION ALL", SetOpKind::UnionAll},
                                                      {"INTERSECT", SetOpKind::Intersect},
                                                      {"EXCEPT", SetOpKind::Except}}) {
    print_ms(name,
             timed_in_fresh_contexts(kRuns,
                                     [&] {
                                       // Each run takes its own copy of `spec`, because the copy
                                       // is moved into unified_set_op.
                                       SetOpSpec each = spec;
                                       each.operation = kind;
                                       auto result = unified_set_op(left.table, right.table, std::move(each));
                                       check(result.has_value(), "set operation");
                                       sink += result->count;
                                     }),
             "");
  }
  // Printing the checksum keeps the work of every timed run observable.
  std::printf("  (checksum %llu)\n", static_cast<unsigned long long>(sink));
  return 0;
}
