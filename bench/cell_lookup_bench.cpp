// Single-cell reads by row id: the lookup behind cell reads and views. Three
// numeric columns (Int64, Float64, UInt64) of `rows` rows each, filled one
// cell at a time with freshly drawn row ids as SQL inserts fill them, so
// that each column's cells lie in several sorted runs. Then every row is
// read once per column in random order, through Column::get_view (the lock,
// the run search and the cell's view), through read_bits of one row per
// column and read_bits_across of a row's three cells, and through CellRuns
// alone (copies of the columns' cells, filled the same way); then every
// value of the Int64 column is looked up through its value index. Each
// figure is the median of five rounds, with the fastest and slowest beside.
//
//   build/release/bench/cell_lookup_bench [rows]

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <span>
#include <vector>

#include "bench_support.h"
#include "table/storage/cell_runs.h"
#include "table/storage/column.h"
#include "table/utils/row_id.h"

using namespace vv;
using namespace vv::bench;

namespace {

uint64_t sink = 0;

// Median, fastest and slowest of five rounds of `count` lookups, in ns each.
template <class Round>
void report(const char* what, size_t count, Round&& round) {
  std::vector<double> ns;
  for (int r = 0; r < 5; ++r) {
    const Stopwatch watch;
    round();
    ns.push_back(watch.seconds() * 1e9 / static_cast<double>(count));
  }
  std::sort(ns.begin(), ns.end());
  std::printf("  %-40s %7.1f ns each (fastest %.1f, slowest %.1f)\n", what, ns[2], ns.front(), ns.back());
}

}  // namespace

int main(int argc, char** argv) {
  const size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  std::mt19937_64 rng(42);
  std::vector<uint64_t> row_ids(rows);
  for (uint64_t& id : row_ids) id = RowId::new_id().value;

  const std::vector<std::shared_ptr<Column>> columns = {Column::new_int64(), Column::new_float64(),
                                                        Column::new_uint64()};
  std::vector<std::unique_ptr<CellRuns>> copies;
  for (size_t c = 0; c < columns.size(); ++c) copies.push_back(std::make_unique<CellRuns>(0));
  std::vector<int64_t> values;
  for (size_t r = 0; r < rows; ++r) {
    const uint64_t bits = rng();
    values.push_back(static_cast<int64_t>(bits));
    check(columns[0]->insert(row_ids[r], static_cast<int64_t>(bits)).has_value(), "insert");
    check(columns[1]->insert(row_ids[r], static_cast<double>(bits >> 11)).has_value(), "insert");
    check(columns[2]->insert(row_ids[r], bits).has_value(), "insert");
    for (const auto& cells : copies) cells->add(row_ids[r], bits, false);
  }
  std::printf("cell lookups by row id: %zu rows x %zu columns\n", rows, columns.size());

  std::shuffle(row_ids.begin(), row_ids.end(), rng);
  report("Column::get_view, column by column", rows * columns.size(), [&] {
    for (const auto& column : columns)
      for (uint64_t row_id : row_ids) sink += column->get_view(row_id)->index();
  });
  report("Column::get_view, a row at a time", rows * columns.size(), [&] {
    for (uint64_t row_id : row_ids)
      for (const auto& column : columns) sink += column->get_view(row_id)->index();
  });
  // A row's cells of every column, as a point query's answer reads them:
  // each column searched alone, then the row searched for in the first
  // column and read in the others at the same place.
  std::vector<const Column*> listed;
  for (const auto& column : columns) listed.push_back(column.get());
  report("Column::read_bits, a row at a time", rows * columns.size(), [&] {
    uint64_t bits = 0;
    uint8_t state = 0;
    for (uint64_t row_id : row_ids)
      for (const Column* column : listed) {
        if (!column->read_bits(std::span(&row_id, 1), &bits, &state)) std::abort();
        sink += bits;
      }
  });
  report("Column::read_bits_across, a row at a time", rows * columns.size(), [&] {
    std::vector<uint64_t> bits(listed.size());
    std::vector<uint8_t> state(listed.size());
    std::vector<uint64_t*> bits_of;
    std::vector<uint8_t*> state_of;
    for (size_t c = 0; c < listed.size(); ++c) {
      bits_of.push_back(&bits[c]);
      state_of.push_back(&state[c]);
    }
    for (uint64_t row_id : row_ids) {
      if (!Column::read_bits_across(listed, std::span(&row_id, 1), bits_of, state_of)) std::abort();
      sink += bits[0] + bits[listed.size() - 1];
    }
  });
  report("CellRuns::find, column by column", rows * copies.size(), [&] {
    for (const auto& cells : copies)
      for (uint64_t row_id : row_ids) sink += *cells->find(row_id);
  });
  std::shuffle(values.begin(), values.end(), rng);
  report("Column::find_rows by value (Int64)", rows, [&] {
    for (int64_t value : values) sink += columns[0]->find_rows(value)->front();
  });
  std::printf("(checksum %llu)\n", static_cast<unsigned long long>(sink));
  return 0;
}
