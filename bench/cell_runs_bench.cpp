// Cells added one row at a time, as rows inserted one by one fill a table's
// columns: four sets alike (a four-column table's cells with their value
// indexes), each row adding one cell to every set at once
// (CellRuns::add_alike). Three sets take random bits (hashes, spread
// values); one takes ascending bits (a counter column). Each fill starts
// from empty sets; the figure is the median of five fills, with the fastest
// and slowest beside, in ns per cell. Then each held row of the sets is
// looked up (CellRuns::find) in random order, since the runs an insertion
// leaves behind are what a lookup pays for.
//
//   build/release/bench/cell_runs_bench [rows...]   (default 100000 1000000)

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

using namespace vv;
using namespace vv::bench;

namespace {

constexpr size_t kSets = 4;
uint64_t sink = 0;

struct Figures {
  double median = 0;
  double fastest = 0;
  double slowest = 0;
};

template <class Round>
Figures five_rounds(size_t count, Round&& round) {
  std::vector<double> ns;
  for (int r = 0; r < 5; ++r) {
    const Stopwatch watch;
    round();
    ns.push_back(watch.ns_per(count));
  }
  std::sort(ns.begin(), ns.end());
  return {ns[2], ns.front(), ns.back()};
}

void print(const char* what, const Figures& figures) {
  std::printf("  %-36s %7.1f ns each (fastest %.1f, slowest %.1f)\n", what, figures.median, figures.fastest,
              figures.slowest);
}

void run(size_t rows) {
  std::mt19937_64 rng(7);
  std::vector<uint64_t> row_ids(rows);
  for (uint64_t& id : row_ids) id = rng();
  std::vector<uint64_t> bits(rows * kSets);
  for (uint64_t& cell : bits) cell = rng();
  for (size_t r = 0; r < rows; ++r) bits[r * kSets] = r;

  std::vector<std::unique_ptr<CellRuns>> sets;
  const bool nulls[kSets] = {};
  const Figures fill = five_rounds(rows * kSets, [&] {
    sets.clear();
    CellRuns* listed[kSets];
    for (size_t s = 0; s < kSets; ++s) {
      sets.push_back(std::make_unique<CellRuns>(0));
      listed[s] = sets.back().get();
    }
    for (size_t r = 0; r < rows; ++r)
      CellRuns::add_alike(listed, row_ids[r], std::span<const uint64_t>(&bits[r * kSets], kSets), nulls);
  });
  CellRuns::Array arrays[CellRuns::kMaxArrays];
  const size_t count = sets[1]->arrays(arrays);
  std::printf("%zu rows x %zu sets: each set ends in %zu arrays (", rows, kSets, count);
  for (size_t a = 0; a < count; ++a) std::printf("%s%zu", a ? " " : "", arrays[a].size);
  std::printf("), %.1f bytes per cell\n", static_cast<double>(sets[1]->allocated_bytes()) / static_cast<double>(rows));
  print("CellRuns::add_alike", fill);

  std::vector<uint64_t> wanted = row_ids;
  std::shuffle(wanted.begin(), wanted.end(), rng);
  print("CellRuns::find of a held row", five_rounds(rows, [&] {
          for (uint64_t row : wanted) sink += *sets[1]->find(row);
        }));
  std::vector<uint64_t> keys(bits.begin(), bits.end());
  std::shuffle(keys.begin(), keys.end(), rng);
  keys.resize(rows);
  std::vector<uint64_t> found;
  print("CellRuns::rows_of_key", five_rounds(rows, [&] {
          for (uint64_t key : keys) {
            found.clear();
            sets[1]->rows_of_key(key, found);
            sink += found.size();
          }
        }));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {100000, 1000000};
  for (size_t rows : sizes) run(rows);
  std::printf("(checksum %llu)\n", static_cast<unsigned long long>(sink));
  return 0;
}
