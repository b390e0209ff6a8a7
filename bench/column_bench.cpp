// Size and speed of stored columns: a table of 1M rows x 3 numeric columns
// (Int64, Float64, UInt64) of distinct random values, and separately one
// String column of 1M distinct random texts.
//
// Bytes per cell are resident memory (/proc/self/statm) grown while the
// columns were filled (and, for the columns filled one by one, first
// queried), over the cells they hold: every part of the columns and, for the
// columns filled one by one, the process-wide row-id tracker's share of the
// freshly drawn row ids. Heap bytes (malloc
// statistics) are printed beside them. Rates are on one core.
//
//   build/release/bench/column_bench [rows]

#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "table/storage/column.h"
#include "table/storage/table2.h"
#include "table/utils/row_id.h"

using namespace vv;
using namespace vv::bench;

namespace {

struct Usage {
  size_t resident = resident_bytes();
  size_t heap = heap_in_use();
};

void print_bytes(const char* what, const Usage& before, size_t cells) {
  const Usage after;
  std::printf("  %-34s %7.1f bytes/cell resident  %7.1f bytes/cell heap\n", what,
              static_cast<double>(after.resident - before.resident) / static_cast<double>(cells),
              static_cast<double>(after.heap - before.heap) / static_cast<double>(cells));
}

void print_rate(const char* what, size_t count, double seconds) {
  std::printf("  %-34s %8.2f M/s   %7.1f ns each\n", what, static_cast<double>(count) / seconds / 1e6,
              seconds * 1e9 / static_cast<double>(count));
}

uint64_t sink = 0;

// Distinct values drawn at random, in random order.
template <class T, class Draw>
std::vector<T> distinct(size_t count, std::mt19937_64& rng, Draw draw) {
  std::vector<T> values;
  while (values.size() < count) {
    while (values.size() < count) values.push_back(draw(rng));
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
  }
  std::shuffle(values.begin(), values.end(), rng);
  return values;
}

std::vector<ColumnValue> numeric_values(ColumnType type, size_t rows, std::mt19937_64& rng) {
  std::vector<ColumnValue> values;
  values.reserve(rows);
  switch (type) {
    case ColumnType::Int64:
      for (int64_t v : distinct<int64_t>(rows, rng, [](auto& r) { return static_cast<int64_t>(r()); }))
        values.emplace_back(v);
      break;
    case ColumnType::Float64: {
      std::uniform_real_distribution<double> uniform(-1e9, 1e9);
      for (double v : distinct<double>(rows, rng, [&](auto& r) { return uniform(r); })) values.emplace_back(v);
      break;
    }
    case ColumnType::UInt64:
      for (uint64_t v : distinct<uint64_t>(rows, rng, [](auto& r) { return r(); })) values.emplace_back(v);
      break;
    case ColumnType::String: break;
  }
  return values;
}

std::vector<ColumnValue> text_values(size_t rows, std::mt19937_64& rng) {
  std::uniform_int_distribution<int> letter('a', 'z');
  std::uniform_int_distribution<int> length(8, 24);
  auto draw = [&](auto& r) {
    std::string text(static_cast<size_t>(length(r)), ' ');
    for (char& c : text) c = static_cast<char>(letter(r));
    return text;
  };
  std::vector<ColumnValue> values;
  values.reserve(rows);
  for (std::string& text : distinct<std::string>(rows, rng, draw)) values.emplace_back(std::move(text));
  return values;
}

// One 1% range query and one equality query per column, timed right after
// the load (the first reads of the columns) and then again.
void first_and_warm_queries(const std::vector<std::shared_ptr<Column>>& columns,
                            const std::vector<std::vector<ColumnValue>>& values) {
  std::vector<std::pair<ColumnValue, ColumnValue>> windows;
  // Kept until the queries are timed: freeing a million texts just before
  // would charge the allocator's tidying of them to the first query.
  std::vector<std::vector<ColumnValue>> sorted(columns.size());
  for (size_t c = 0; c < columns.size(); ++c) {
    sorted[c] = values[c];
    std::sort(sorted[c].begin(), sorted[c].end(), [](const auto& a, const auto& b) { return total_cmp(a, b) < 0; });
    const size_t width = std::max<size_t>(1, sorted[c].size() / 100);
    windows.emplace_back(sorted[c][sorted[c].size() / 2], sorted[c][sorted[c].size() / 2 + width - 1]);
  }
  for (const char* round : {"first", "warm"}) {
    Stopwatch between_watch;
    for (size_t c = 0; c < columns.size(); ++c)
      sink += columns[c]->find_between_rss(windows[c].first, windows[c].second)->size();
    const double between_seconds = between_watch.seconds();
    Stopwatch equal_watch;
    for (size_t c = 0; c < columns.size(); ++c) sink += columns[c]->find_rows_rss(values[c][1])->size();
    const double equal_seconds = equal_watch.seconds();
    std::printf("  %-5s find_between_rss (1%%)       %8.3f ms per column\n", round,
                between_seconds * 1e3 / static_cast<double>(columns.size()));
    std::printf("  %-5s find_rows_rss               %8.3f ms per column\n", round,
                equal_seconds * 1e3 / static_cast<double>(columns.size()));
  }
}

// In-order reads of every column: for_each_cell (a CellView per cell),
// for_each_bits, and read_bits of every row id (ascending, in batches of
// 4096, as a bulk reader of several columns would).
void scans(const std::vector<std::shared_ptr<Column>>& columns) {
  size_t cells = 0;
  for (const auto& column : columns) cells += column->row_count();
  auto best_of_3 = [&](const char* what, auto&& scan) {
    double best = 1e9;
    for (int run = 0; run < 3; ++run) {
      Stopwatch watch;
      for (const auto& column : columns) scan(*column);
      best = std::min(best, watch.seconds());
    }
    print_rate(what, cells, best);
  };
  best_of_3("for_each_cell scan (best of 3)", [](const Column& column) {
    column.for_each_cell([&](uint64_t row_id, const CellView& cell) { sink += row_id + cell.index(); });
  });
  best_of_3("for_each_bits scan (best of 3)", [](const Column& column) {
    column.for_each_bits([&](uint64_t row_id, uint64_t bits, bool is_null) { sink += row_id ^ bits ^ is_null; });
  });
  const std::vector<uint64_t> ids = columns.front()->row_ids();
  std::vector<uint64_t> bits(4096);
  std::vector<uint8_t> state(4096);
  best_of_3("read_bits of every row (best of 3)", [&](const Column& column) {
    for (size_t first = 0; first < ids.size(); first += bits.size()) {
      const size_t count = std::min(bits.size(), ids.size() - first);
      if (!column.read_bits(std::span<const uint64_t>(ids).subspan(first, count), bits.data(), state.data()))
        std::abort();
      sink += bits[count - 1] + state[0];
    }
  });
}

// Lookups of every row by id in random order: column by column through get
// and get_view, and row by row across the columns.
void point_lookups(const std::vector<std::shared_ptr<Column>>& columns, std::vector<uint64_t> row_ids,
                   std::mt19937_64& rng) {
  std::shuffle(row_ids.begin(), row_ids.end(), rng);
  const size_t lookups = row_ids.size() * columns.size();
  {
    Stopwatch watch;
    for (const auto& column : columns)
      for (uint64_t row_id : row_ids) sink += column->get(row_id)->index();
    print_rate("get by row id", lookups, watch.seconds());
  }
  {
    Stopwatch watch;
    for (const auto& column : columns)
      for (uint64_t row_id : row_ids) sink += column->get_view(row_id)->index();
    print_rate("get_view by row id (no copy)", lookups, watch.seconds());
  }
  if (columns.size() > 1) {
    Stopwatch watch;
    for (uint64_t row_id : row_ids)
      for (const auto& column : columns) sink += column->get(row_id)->index();
    print_rate("get by row id, a row at a time", lookups, watch.seconds());
  }
}

// Lookups of every value, in random order, as row-id sets.
void value_lookups(const std::vector<std::shared_ptr<Column>>& columns,
                   const std::vector<std::vector<ColumnValue>>& values, std::mt19937_64& rng) {
  size_t lookups = 0;
  double seconds = 0;
  for (size_t c = 0; c < columns.size(); ++c) {
    std::vector<const ColumnValue*> probes;
    for (const ColumnValue& value : values[c]) probes.push_back(&value);
    std::shuffle(probes.begin(), probes.end(), rng);
    Stopwatch watch;
    for (const ColumnValue* value : probes) sink += columns[c]->find_rows_rss(*value)->size();
    seconds += watch.seconds();
    lookups += probes.size();
  }
  print_rate("find_rows_rss by value", lookups, seconds);
}

// find_between_rss over windows of 1% of the distinct values.
void range_queries(const std::vector<std::shared_ptr<Column>>& columns,
                   const std::vector<std::vector<ColumnValue>>& values, std::mt19937_64& rng) {
  constexpr int kQueries = 20;
  for (size_t c = 0; c < columns.size(); ++c) {
    std::vector<ColumnValue> sorted = values[c];
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return total_cmp(a, b) < 0; });
    const size_t width = std::max<size_t>(1, sorted.size() / 100);
    std::uniform_int_distribution<size_t> start(0, sorted.size() - width);
    double seconds = 0;
    for (int q = 0; q < kQueries; ++q) {
      const size_t first = start(rng);
      Stopwatch watch;
      const auto rows = columns[c]->find_between_rss(sorted[first], sorted[first + width - 1]);
      seconds += watch.seconds();
      check(rows && rows->size() == width, "range query selected the wrong rows");
    }
    std::printf("  1%% range query, %-7s column      %8.2f ms (%zu rows)\n",
                std::string(columns[c]->type_name()).c_str(), seconds * 1e3 / kQueries, width);
  }
}

void run(const char* title, const std::vector<ColumnType>& types, size_t rows) {
  std::printf("%s: %zu rows x %zu column(s)\n", title, rows, types.size());
  std::mt19937_64 rng(42);
  std::vector<std::vector<ColumnValue>> values;
  for (ColumnType type : types)
    values.push_back(type == ColumnType::String ? text_values(rows, rng) : numeric_values(type, rows, rng));
  const size_t cells = rows * types.size();
  std::vector<uint64_t> row_ids(rows, 0);  // touched here, so its pages are not counted below

  // One by one: a fresh row id per row, then one insert per cell.
  std::vector<std::shared_ptr<Column>> columns;
  {
    const Usage before;
    for (ColumnType type : types) columns.push_back(std::make_shared<Column>(type));
    Stopwatch watch;
    for (size_t r = 0; r < rows; ++r) row_ids[r] = RowId::new_id().value;
    const double draw_seconds = watch.seconds();
    Stopwatch insert_watch;
    for (size_t r = 0; r < rows; ++r)
      for (size_t c = 0; c < columns.size(); ++c)
        check(columns[c]->insert(row_ids[r], values[c][r]).has_value(), "insert");
    const double insert_seconds = insert_watch.seconds();
    print_rate("insert one by one", cells, insert_seconds);
    print_rate("  with the row-id draws", cells, insert_seconds + draw_seconds);
    // The same queries right after the load and again: a query must not
    // pay for the insertions before it.
    first_and_warm_queries(columns, values);
    print_bytes("filled one by one (+ row-id tracker)", before, cells);
  }

  // In bulk: the same cells, one insert_many per column.
  {
    std::vector<std::vector<RowCell>> batches(types.size());
    for (size_t c = 0; c < types.size(); ++c) {
      batches[c].reserve(rows);
      for (size_t r = 0; r < rows; ++r) batches[c].emplace_back(row_ids[r], values[c][r]);
    }
    const Usage before;
    std::vector<std::shared_ptr<Column>> bulk;
    for (ColumnType type : types) bulk.push_back(std::make_shared<Column>(type));
    Stopwatch watch;
    for (size_t c = 0; c < types.size(); ++c) check(bulk[c]->insert_many(batches[c]).has_value(), "insert_many");
    const double seconds = watch.seconds();
    print_bytes("filled in bulk", before, cells);
    print_rate("insert_many", cells, seconds);
  }

  // Whole rows through the table (row-id draw, row map, whole-row check, inserts).
  {
    Table2 table;
    for (size_t c = 0; c < types.size(); ++c)
      check(table.add_column(c + 1, std::make_shared<Column>(types[c])).has_value(), "add_column");
    const size_t table_rows = std::min<size_t>(rows, 200000);
    Stopwatch watch;
    for (size_t r = 0; r < table_rows; ++r) {
      Table2::RowValues row;
      for (size_t c = 0; c < types.size(); ++c) row.try_emplace(c + 1, values[c][r]);
      check(table.insert_row(std::move(row)).has_value(), "insert_row");
    }
    const double seconds = watch.seconds();
    print_rate("Table2::insert_row (cells)", table_rows * types.size(), seconds);
    check(table.row_count() == table_rows, "row_count");
  }

  // Whole rows in batches of 1,000, each column taking its cells at once, as
  // a bulk load of many statements stores them: a batch must cost about the
  // same at the end of the load as at its start.
  {
    Table2 table;
    for (size_t c = 0; c < types.size(); ++c)
      check(table.add_column(c + 1, std::make_shared<Column>(types[c])).has_value(), "add_column");
    constexpr size_t kBatch = 1000;
    std::vector<double> batch_seconds;
    std::vector<std::vector<RowCell>> cells(types.size());
    for (size_t first = 0; first + kBatch <= rows; first += kBatch) {
      const std::vector<uint64_t> ids = RowId::new_ids(kBatch);
      for (size_t c = 0; c < types.size(); ++c) {
        cells[c].clear();
        for (size_t i = 0; i < kBatch; ++i) cells[c].emplace_back(ids[i], values[c][first + i]);
      }
      Stopwatch watch;
      for (size_t c = 0; c < types.size(); ++c)
        check(table.get_column(c + 1).value()->insert_many(cells[c], true).has_value(), "insert_many");
      batch_seconds.push_back(watch.seconds());
    }
    if (!batch_seconds.empty()) {
      double total = 0;
      for (double seconds : batch_seconds) total += seconds;
      const size_t tenth = std::max<size_t>(1, batch_seconds.size() / 10);
      double last_tenth = 0;
      for (size_t b = batch_seconds.size() - tenth; b < batch_seconds.size(); ++b) last_tenth += batch_seconds[b];
      print_rate("insert_many, batches of 1000", batch_seconds.size() * kBatch * types.size(), total);
      print_rate("  the last tenth of the batches", tenth * kBatch * types.size(), last_tenth);
      std::printf("  slowest batch                      %8.2f ms\n",
                  *std::max_element(batch_seconds.begin(), batch_seconds.end()) * 1e3);
    }
  }

  scans(columns);
  point_lookups(columns, row_ids, rng);
  value_lookups(columns, values, rng);
  range_queries(columns, values, rng);
}

// Each part runs in a process of its own, so that neither measures memory
// the other freed.
int in_child(void (*part)(size_t), size_t rows) {
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    part(rows);
    std::printf("(checksum %llu)\n", static_cast<unsigned long long>(sink));
    std::fflush(stdout);
    std::_Exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  int status = in_child(
      [](size_t n) { run("numeric table", {ColumnType::Int64, ColumnType::Float64, ColumnType::UInt64}, n); }, rows);
  status |= in_child([](size_t n) { run("String column", {ColumnType::String}, n); }, rows);
  return status;
}
