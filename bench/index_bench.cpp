// Size and speed of the three trie indexes for 1M random 63-bit keys: a
// trie map (row id -> 8-byte cell), the row-id set and the trie value index.
// Columns keep their cells and value index in sorted runs instead
// (sorted_runs_bench.cpp).
// Bytes are what the heap handed out for the structure (malloc statistics,
// so allocator overhead included); times are per key on one core.
//
//   build/release/bench/index_bench [keys]

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "bench_support.h"
#include "table/index/range_split_sort.h"
#include "table/index/range_split_sort_atom.h"
#include "table/index/range_split_sort_multi.h"

using namespace vv;
using namespace vv::bench;

namespace {

// Each key is a 64-bit draw shifted right by one, so it lies below 2^63 (a draw of
// 0xFFFFFFFFFFFFFFFF becomes 0x7FFFFFFFFFFFFFFF). Keys are not deduplicated, and the same seed
// always yields the same list.
std::vector<uint64_t> random_ids(size_t count, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> ids(count);
  for (auto& id : ids) id = rng() >> 1;
  return ids;
}

// Every measured loop adds its results here, and main prints the total, so the compiler cannot
// drop the work being timed.
uint64_t sink = 0;

// Times the row-id map in two ways: first one insert per key followed by present and absent
// searches and an ascending walk, then a bulk build from an unsorted run and a build from a
// sorted, deduplicated run.
void row_index(const std::vector<uint64_t>& keys) {
  using RowIndex = RangeSplitSort<uint64_t, int64_t>;
  std::printf("row index (row id -> 8-byte value), %zu keys\n", keys.size());
  {
    const size_t before = heap_in_use();
    RowIndex index;
    Stopwatch watch;
    // The value is the key's position in the list. A repeated random key does not add an entry,
    // which is why the bytes below are divided by index.size() rather than by keys.size().
    for (size_t i = 0; i < keys.size(); ++i) index.insert_result(keys[i], static_cast<int64_t>(i));
    const double ns = watch.ns_per(keys.size());
    const double bytes = static_cast<double>(heap_in_use() - before) / static_cast<double>(index.size());
    std::printf("  insert one by one   %7.1f ns/key   %6.1f bytes/entry\n", ns, bytes);

    // A shuffled copy makes the probe order independent of the insertion order.
    std::vector<uint64_t> probes = keys;
    std::shuffle(probes.begin(), probes.end(), std::mt19937_64(9));
    Stopwatch search_watch;
    // Every probe key was inserted above, so search_result is dereferenced without a null check.
    for (uint64_t key : probes) sink += *index.search_result(key);
    std::printf("  search (present)    %7.1f ns/key   %6.1f M/s\n", search_watch.ns_per(probes.size()),
                1e3 / search_watch.ns_per(probes.size()));
    // These keys come from a different seed, so with 63-bit keys almost none of them are held;
    // each hit adds one to sink.
    const std::vector<uint64_t> absent = random_ids(keys.size(), 99);
    Stopwatch miss_watch;
    for (uint64_t key : absent) sink += index.search_result(key) != nullptr;
    std::printf("  search (absent)     %7.1f ns/key\n", miss_watch.ns_per(absent.size()));
    Stopwatch walk_watch;
    // next() returns a pointer to each entry in key order and null once the walk is done.
    auto walk = index.iter();
    while (const auto* entry = walk.next()) sink += entry->key;
    std::printf("  ascending walk      %7.1f ns/key\n", walk_watch.ns_per(index.size()));
  }
  {
    // The entry list is built before the heap baseline is taken, so its own storage is not counted
    // against the index.
    std::vector<RowIndex::Entry> entries;
    entries.reserve(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) entries.push_back({keys[i], static_cast<int64_t>(i)});
    const size_t before = heap_in_use();
    RowIndex index;
    Stopwatch watch;
    index.insert_batch(entries);
    const double ns = watch.ns_per(keys.size());
    const double bytes = static_cast<double>(heap_in_use() - before) / static_cast<double>(index.size());
    std::printf("  bulk, unsorted run  %7.1f ns/key   %6.1f bytes/entry   %5.1f M keys/s\n", ns, bytes, 1e3 / ns);
    // from_sorted expects keys in ascending order without repeats, so the run is sorted by key and
    // std::unique keeps the first entry of each key.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    entries.erase(
        std::unique(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.key == b.key; }),
        entries.end());
    Stopwatch sorted_watch;
    const RowIndex sorted = RowIndex::from_sorted(entries);
    const double sorted_ns = sorted_watch.ns_per(entries.size());
    std::printf("  bulk, sorted run    %7.1f ns/key                       %5.1f M keys/s\n", sorted_ns,
                1e3 / sorted_ns);
    sink += sorted.size();
  }
}

// Times the row-id set: one insert per id, a bulk build, membership tests, union, intersection and
// difference against a half-overlapping set, an ascending walk, the heap cost of a one-id set, and
// bytes per id as the id count grows.
void row_id_set(const std::vector<uint64_t>& keys) {
  std::printf("row-id set, %zu ids\n", keys.size());
  {
    const size_t before = heap_in_use();
    RangeSplitSortAtom set;
    Stopwatch watch;
    for (uint64_t id : keys) set.insert_u64(id);
    const double ns = watch.ns_per(keys.size());
    const double bytes = static_cast<double>(heap_in_use() - before) / static_cast<double>(set.size());
    std::printf("  insert one by one   %7.1f ns/id    %6.1f bytes/id\n", ns, bytes);
  }
  // The list is made inside the measured window because the build frees it.
  const size_t before = heap_in_use();
  std::vector<uint64_t> copy = keys;
  Stopwatch watch;
  const RangeSplitSortAtom a = RangeSplitSortAtom::from_vec(std::move(copy));
  const double ns = watch.ns_per(keys.size());
  // Bytes are divided by a.size(), the number of distinct ids the set holds.
  const double bytes = static_cast<double>(heap_in_use() - before) / static_cast<double>(a.size());
  std::printf("  bulk, unsorted list %7.1f ns/id    %6.1f bytes/id     %5.1f M ids/s\n", ns, bytes, 1e3 / ns);

  std::vector<uint64_t> probes = keys;
  std::shuffle(probes.begin(), probes.end(), std::mt19937_64(3));
  Stopwatch contains_watch;
  for (uint64_t id : probes) sink += a.contains(id);
  std::printf("  contains (present)  %7.1f ns/id\n", contains_watch.ns_per(probes.size()));

  // A second set sharing half of the first one's ids.
  std::vector<uint64_t> other = random_ids(keys.size() / 2, 77);
  // For 1M keys, b gets 500,000 fresh ids from seed 77 plus the first 500,000 ids of the list, so
  // about half of b is also in a.
  other.insert(other.end(), keys.begin(), keys.begin() + keys.size() / 2);
  const RangeSplitSortAtom b = RangeSplitSortAtom::from_vec(other);
  // The set operations are timed per element of both inputs together.
  const size_t elements = a.size() + b.size();
  Stopwatch union_watch;
  sink += RangeSplitSortAtom::union_set(a, b).size();
  std::printf("  union               %7.1f ns/element\n", union_watch.ns_per(elements));
  Stopwatch intersect_watch;
  sink += RangeSplitSortAtom::intersect(a, b).size();
  std::printf("  intersection        %7.1f ns/element\n", intersect_watch.ns_per(elements));
  Stopwatch difference_watch;
  sink += RangeSplitSortAtom::difference(a, b).size();
  std::printf("  difference          %7.1f ns/element\n", difference_watch.ns_per(elements));
  Stopwatch walk_watch;
  auto walk = a.iter();
  while (auto id = walk.next()) sink += *id;
  std::printf("  ascending walk      %7.1f ns/id\n", walk_watch.ns_per(a.size()));

  // A set of exactly one id, whose heap bytes are printed beside the size of the object itself.
  const uint64_t one[1] = {keys[0]};
  const size_t single_before = heap_in_use();
  const RangeSplitSortAtom single = RangeSplitSortAtom::from_sorted(one);
  std::printf("  single-id set       %zu bytes on the heap (object %zu bytes)\n", heap_in_use() - single_before,
              sizeof(RangeSplitSortAtom));
  sink += single.size();

  std::printf("  bytes/id by id count, bulk / one by one:");
  // With the default 1M keys the counts are 1,000, 4,000, 16,000, 64,000, 256,000, 1,024,000 and
  // 4,096,000; the next step, 16,384,000, exceeds four times the key count and ends the loop. Each
  // count is also its own seed.
  for (size_t count = 1000; count <= keys.size() * 4; count *= 4) {
    const std::vector<uint64_t> ids = random_ids(count, count);
    const size_t at = heap_in_use();
    // The lambda gives from_sorted a sorted, deduplicated copy. That temporary is freed at the end
    // of the statement, before the heap is read again.
    const RangeSplitSortAtom bulk = RangeSplitSortAtom::from_sorted([&] {
      std::vector<uint64_t> sorted = ids;
      std::sort(sorted.begin(), sorted.end());
      sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
      return sorted;
    }());
    const double bulk_bytes = static_cast<double>(heap_in_use() - at) / static_cast<double>(bulk.size());
    // The baseline is taken after bulk is built and while it is still alive, so grown's figure
    // covers only grown.
    const size_t grown_at = heap_in_use();
    RangeSplitSortAtom grown;
    for (uint64_t id : ids) grown.insert_u64(id);
    const double grown_bytes = static_cast<double>(heap_in_use() - grown_at) / static_cast<double>(grown.size());
    std::printf(" %zu: %.1f / %.1f;", count, bulk_bytes, grown_bytes);
  }
  std::printf("\n");
}

// Times the value index for key type K, where each key maps to one row id drawn from seed 1234.
template <class K>
void value_index(const char* name, const std::vector<uint64_t>& keys) {
  std::printf("value index (%s), %zu distinct values, one row each\n", name, keys.size());
  const std::vector<uint64_t> rows = random_ids(keys.size(), 1234);
  {
    const size_t before = heap_in_use();
    RangeSplitSortMulti<K> index;
    Stopwatch watch;
    for (size_t i = 0; i < keys.size(); ++i) index.insert(static_cast<K>(keys[i]), rows[i]);
    const double ns = watch.ns_per(keys.size());
    // Divided by the number of rows inserted; unlike the figures above, this is not the index's
    // own size.
    const double bytes = static_cast<double>(heap_in_use() - before) / static_cast<double>(keys.size());
    std::printf("  insert one by one   %7.1f ns/row   %6.1f bytes/row\n", ns, bytes);
    Stopwatch get_watch;
    for (size_t i = 0; i < keys.size(); ++i) sink += index.get_set(static_cast<K>(keys[i])).size();
    std::printf("  get_set             %7.1f ns/key\n", get_watch.ns_per(keys.size()));
    Stopwatch walk_watch;
    size_t walked = 0;
    // The range runs from 0 to 2^63 − 1, which covers every key random_ids can produce. The
    // callback returns true for every key and adds up the sizes of the row sets it is handed.
    index.walk(static_cast<K>(0), static_cast<K>(~uint64_t{0} >> 1), [&](K, const RangeSplitSortAtom& set) {
      walked += set.size();
      return true;
    });
    // The max with 1 prevents a division by zero if the walk visits nothing.
    std::printf("  walk (no copies)    %7.1f ns/key\n", walk_watch.ns_per(std::max<size_t>(walked, 1)));
    Stopwatch iter_watch;
    sink += index.iter().size();
    std::printf("  iter (copying)      %7.1f ns/key\n", iter_watch.ns_per(keys.size()));
  }
  {
    // The baseline comes before the pair list is built, so the bytes per row include whatever part
    // of the moved-in pairs the index still holds afterwards.
    const size_t before = heap_in_use();
    std::vector<std::pair<K, uint64_t>> pairs;
    pairs.reserve(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) pairs.emplace_back(static_cast<K>(keys[i]), rows[i]);
    RangeSplitSortMulti<K> index;
    Stopwatch watch;
    index.insert_many(std::move(pairs));
    const double ns = watch.ns_per(keys.size());
    const double bytes = static_cast<double>(heap_in_use() - before) / static_cast<double>(keys.size());
    std::printf("  bulk                %7.1f ns/row   %6.1f bytes/row\n", ns, bytes);
  }
}

}  // namespace

// All three structures are measured on the same key list, drawn with seed 42.
int main(int argc, char** argv) {
  const size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const std::vector<uint64_t> keys = random_ids(count, 42);
  row_index(keys);
  row_id_set(keys);
  value_index<int64_t>("Int64 keys", keys);
  std::vector<uint64_t> low_cardinality(keys.size());
  // Keys reduced modulo 1000 take at most 1,000 values; with 1M rows that is about 1,000 rows per
  // value.
  for (size_t i = 0; i < keys.size(); ++i) low_cardinality[i] = keys[i] % 1000;
  std::printf("value index (Int64 keys), %zu rows over 1000 values\n", count);
  {
    const std::vector<uint64_t> rows = random_ids(count, 4321);
    const size_t before = heap_in_use();
    RangeSplitSortMulti<int64_t> index;
    Stopwatch watch;
    for (size_t i = 0; i < count; ++i) index.insert(static_cast<int64_t>(low_cardinality[i]), rows[i]);
    const double ns = watch.ns_per(count);
    std::printf("  insert one by one   %7.1f ns/row   %6.1f bytes/row\n", ns,
                static_cast<double>(heap_in_use() - before) / static_cast<double>(count));
  }
  // Printing the checksum makes every result added to sink observable.
  std::printf("(checksum %llu)\n", static_cast<unsigned long long>(sink));
  return 0;
}
