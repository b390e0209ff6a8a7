// Rows by column names through the database object: a table of 1M rows x 5
// columns (INT64, UINT64, FLOAT64 and two "STRING") of distinct random
// values, inserted one row at a time with insert_by_names and read back with
// select_by_names.
//
// Bytes per cell are resident memory (/proc/self/statm) grown while the
// table was filled, over its cells: the data table's columns, the data
// dictionary's entries for the texts of the "STRING" columns, and the
// process-wide row-id tracker's share of the row ids. The input values are
// drawn before the baseline; each row's texts are built inside the timed
// loop, as a caller would. Rates are on one core; the table is filled three
// times, each in a fresh database, for the best and median insertion rates.
//
//   build/release/bench/database_bench [rows]

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "database3_test_access.h"

using namespace vv;
using namespace vv::bench;

namespace {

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

// A text of 14 to 24 lower-case letters; distinct seeds give distinct texts
// (the first 14 letters spell the seed in base 26).
std::string text_of(uint64_t seed) {
  std::string text;
  text.reserve(24);
  uint64_t rest = seed;
  for (int i = 0; i < 14; ++i) {
    text.push_back(static_cast<char>('a' + rest % 26));
    rest /= 26;
  }
  uint64_t mixed = seed * 0x9e3779b97f4a7c15ULL;
  const int extra = static_cast<int>((mixed >> 59) % 11);
  for (int i = 0; i < extra; ++i) {
    mixed = mixed * 6364136223846793005ULL + 1442695040888963407ULL;
    text.push_back(static_cast<char>('a' + (mixed >> 33) % 26));
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  constexpr size_t kColumns = 5;
  std::mt19937_64 rng(20240601);

  const auto ints = distinct<int64_t>(rows, rng, [](auto& r) { return static_cast<int64_t>(r()); });
  const auto uints = distinct<uint64_t>(rows, rng, [](auto& r) { return r(); });
  std::uniform_real_distribution<double> uniform(-1e9, 1e9);
  const auto floats = distinct<double>(rows, rng, [&](auto& r) { return uniform(r); });
  const auto seeds = distinct<uint64_t>(2 * rows, rng, [](auto& r) { return r(); });

  // A fresh database with the table filled one row at a time; returns the
  // seconds the insertions took.
  const auto fill = [&](Database3& database) {
    check(database.create_schema("bench").has_value(), "create_schema");
    const auto created = database.create_table("bench", "t",
                                               {{"i", "INT64", std::nullopt, true},
                                                {"u", "UINT64", std::nullopt, true},
                                                {"f", "FLOAT64", std::nullopt, true},
                                                {"s1", "STRING", std::nullopt, true},
                                                {"s2", "STRING", std::nullopt, true}});
    check(created.has_value(), "create_table");
    Stopwatch watch;
    for (size_t r = 0; r < rows; ++r) {
      std::vector<NamedValue> values;
      values.reserve(kColumns);
      values.emplace_back("i", ints[r]);
      values.emplace_back("u", uints[r]);
      values.emplace_back("f", floats[r]);
      values.emplace_back("s1", text_of(seeds[2 * r]));
      values.emplace_back("s2", text_of(seeds[2 * r + 1]));
      check(database.insert_by_names(created->table_id, std::move(values)).has_value(), "insert_by_names");
    }
    return std::pair{watch.seconds(), created->table_id};
  };

  std::printf("table: %zu rows x %zu columns (INT64, UINT64, FLOAT64, STRING, STRING)\n", rows, kColumns);
  // The first fill is kept for the memory figures and the selections; two
  // more, each in a database of its own dropped afterwards, give the best and
  // median insertion times.
  const size_t resident_before = resident_bytes();
  const size_t heap_before = heap_in_use();
  auto database = Database3::new_database();
  const auto [first_seconds, table_id] = fill(*database);
  std::vector<double> fill_seconds = {first_seconds};
  const double cells = static_cast<double>(rows * kColumns);
  std::printf("  resident               %10.1f bytes/cell (heap %.1f)\n",
              static_cast<double>(resident_bytes() - resident_before) / cells,
              static_cast<double>(heap_in_use() - heap_before) / cells);
  {
    auto dictionary = Database3TestAccess::data_dictionary(*database).read();
    std::printf("    of which data dictionary: %zu entries, %.1f bytes/entry\n", dictionary->size(),
                static_cast<double>(dictionary->allocated_bytes()) / static_cast<double>(dictionary->size()));
  }

  const std::vector<std::string> all = {"i", "u", "f", "s1", "s2"};
  for (int run = 0; run < 2; ++run) {
    Stopwatch watch;
    auto selected = database->select_by_names(table_id, all, std::nullopt, std::nullopt);
    const double seconds = watch.seconds();
    check(selected.has_value() && selected->size() == rows, "select_by_names");
    check(selected->front().size() == kColumns && selected->front()[3].index() == 2, "text restored");
    std::printf("  select_by_names (5)    %10.0f cells/s  %7.1f ns per cell\n", cells / seconds, seconds * 1e9 / cells);
  }
  {
    Stopwatch watch;
    auto selected = database->select_by_names(table_id, {"i"}, std::nullopt, std::nullopt);
    const double seconds = watch.seconds();
    check(selected.has_value() && selected->size() == rows, "select_by_names");
    std::printf("  select_by_names (i)    %10.0f cells/s  %7.1f ns per cell\n", static_cast<double>(rows) / seconds,
                seconds * 1e9 / static_cast<double>(rows));
  }
  {
    // Equality filters on a "STRING" column: one row each.
    const size_t lookups = std::min<size_t>(rows, 20000);
    Stopwatch watch;
    for (size_t r = 0; r < lookups; ++r) {
      auto selected = database->select_by_names(table_id, all, std::string("s1"), ColumnValue(text_of(seeds[2 * r])));
      check(selected.has_value() && selected->size() == 1, "filtered select_by_names");
    }
    const double seconds = watch.seconds();
    std::printf("  select_by_names, filter %9.0f selections/s\n", static_cast<double>(lookups) / seconds);
  }
  for (int trial = 0; trial < 2; ++trial) {
    auto fresh = Database3::new_database();
    fill_seconds.push_back(fill(*fresh).first);
  }
  std::sort(fill_seconds.begin(), fill_seconds.end());
  std::printf("  insert_by_names        best %8.0f rows/s, median %8.0f rows/s (%zu fills)\n",
              static_cast<double>(rows) / fill_seconds.front(),
              static_cast<double>(rows) / fill_seconds[fill_seconds.size() / 2], fill_seconds.size());
  return 0;
}
