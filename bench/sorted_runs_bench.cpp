// Pairs added one at a time, as rows inserted one by one fill a table's
// sorted runs: eight sets side by side (a four-column table's cells and value
// indexes), each row adding one pair to each set in turn. Seven sets take
// random keys (row ids, hashes, spread values); one takes ascending keys (a
// counter column's value index). Each fill starts from empty sets; the
// figure is the median of five fills, with the fastest and slowest beside,
// in ns per pair. Then each held key of one random-key set is looked up
// (SortedRuns::find) in random order, since the runs an insertion leaves
// behind are what a lookup pays for.
//
//   build/release/bench/sorted_runs_bench [rows...]   (default 100000 1000000)

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <span>
#include <vector>

#include "bench_support.h"
#include "table/storage/sorted_runs.h"

using namespace vv;
using namespace vv::bench;

namespace {

constexpr size_t kSets = 8;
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
  std::vector<uint64_t> keys(rows * kSets);
  for (uint64_t& key : keys) key = rng();
  for (size_t r = 0; r < rows; ++r) keys[r * kSets] = r;

  std::vector<SortedRuns> sets;
  const Figures fill = five_rounds(rows * kSets, [&] {
    sets = std::vector<SortedRuns>(kSets);
    for (size_t r = 0; r < rows; ++r)
      for (size_t s = 0; s < kSets; ++s) sets[s].add({keys[r * kSets + s], r});
  });
  std::span<const KeyPair> arrays[SortedRuns::kMaxArrays];
  const size_t count = sets[1].arrays(arrays);
  std::printf("%zu rows x %zu sets: a random-key set ends in %zu arrays (", rows, kSets, count);
  for (size_t a = 0; a < count; ++a) std::printf("%s%zu", a ? " " : "", arrays[a].size());
  std::printf(")\n");
  print("SortedRuns::add", fill);

  std::vector<uint64_t> wanted(rows);
  for (size_t r = 0; r < rows; ++r) wanted[r] = keys[r * kSets + 1];
  std::shuffle(wanted.begin(), wanted.end(), rng);
  print("SortedRuns::find of a held key", five_rounds(rows, [&] {
          for (uint64_t key : wanted) sink += sets[1].find(key)->item;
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
