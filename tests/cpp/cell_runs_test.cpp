// CellRuns against a std::map of the same cells, grown by single cells,
// batches and sets alike, with row ids spread evenly, clustered, at the ends
// of the 64-bit range (where a directory's slices are uneven or empty) and
// ascending (each new row after every other, as a counter's), and keys of
// every spread, repeated or not; the value order read back against the map.

#include "table/storage/cell_runs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <vector>

namespace vv {
namespace {

struct ModelCell {
  uint64_t bits;
  bool null;
};
using Model = std::map<uint64_t, ModelCell>;

enum class Spread { Even, Clustered, Extremes, Ascending };

class Rows {
 public:
  Rows(Spread spread, uint64_t seed) : spread_(spread), rng_(seed) {}
  // A row id no earlier call gave.
  uint64_t fresh() {
    for (;;) {
      const uint64_t id = draw();
      if (used_.insert(id).second) return id;
    }
  }
  std::mt19937_64& rng() { return rng_; }

 private:
  uint64_t draw() {
    switch (spread_) {
      case Spread::Even: return rng_();
      case Spread::Clustered: return (rng_() % 3) * (uint64_t{1} << 62) + rng_() % 400000;
      case Spread::Extremes:
        return rng_() % 2 ? rng_() % 400000 : std::numeric_limits<uint64_t>::max() - rng_() % 400000;
      case Spread::Ascending: return next_ += 1 + rng_() % 3;
    }
    return 0;
  }
  Spread spread_;
  std::mt19937_64 rng_;
  std::set<uint64_t> used_;
  uint64_t next_ = 0;
};

// Bits of a few kinds: repeated keys, keys near the ends of the range, and
// spread ones; a few cells Null (their bits a marker, as a column stores).
ModelCell draw_cell(std::mt19937_64& rng, uint64_t marker) {
  switch (rng() % 8) {
    case 0: return {marker, true};
    case 1: return {rng() % 5, false};
    case 2: return {std::numeric_limits<uint64_t>::max() - rng() % 3, false};
    case 3: return {marker, false};  // a value with the marker's bits
    default: return {rng(), false};
  }
}

std::vector<std::pair<uint64_t, uint64_t>> listed(const CellRuns& runs) {
  std::vector<std::pair<uint64_t, uint64_t>> cells;
  runs.for_each([&](uint64_t row, uint64_t bits) {
    cells.emplace_back(row, bits);
    return true;
  });
  return cells;
}

// (key, row) of the model's cells that are not Null, ascending.
std::vector<std::pair<uint64_t, uint64_t>> value_order(const Model& model, uint64_t flip) {
  std::vector<std::pair<uint64_t, uint64_t>> order;
  for (const auto& [row, cell] : model)
    if (!cell.null) order.emplace_back(cell.bits ^ flip, row);
  std::sort(order.begin(), order.end());
  return order;
}

// Every cell in row-id order and in value order both ways, then probes of
// single rows and keys and of narrow ranges of rows and keys (a few dozen
// cells each, with the first and last cells among their ends).
void compare(const CellRuns& runs, const Model& model, std::mt19937_64& rng) {
  ASSERT_EQ(runs.size(), model.size());
  std::vector<std::pair<uint64_t, uint64_t>> want;
  for (const auto& [row, cell] : model) want.emplace_back(row, cell.bits);
  ASSERT_EQ(listed(runs), want);
  std::vector<uint64_t> held;
  for (const auto& [row, cell] : model) held.push_back(row);
  const auto order = value_order(model, runs.flip());
  const auto walk = [&](uint64_t low_key, uint64_t high_key, bool descending) {
    std::vector<std::pair<uint64_t, uint64_t>> walked;
    EXPECT_TRUE(runs.for_each_value_in_order(low_key, high_key, descending, [&](uint64_t k, uint64_t r) {
      walked.emplace_back(k, r);
      return true;
    }));
    if (descending) std::reverse(walked.begin(), walked.end());
    return walked;
  };
  ASSERT_EQ(walk(0, std::numeric_limits<uint64_t>::max(), false), order);
  ASSERT_EQ(walk(0, std::numeric_limits<uint64_t>::max(), true), order);
  std::vector<uint64_t> distinct;
  for (const auto& [key, row] : order)
    if (distinct.empty() || distinct.back() != key) distinct.push_back(key);
  ASSERT_EQ(runs.distinct_keys(), distinct);
  if (held.empty()) return;

  constexpr size_t kSpan = 40;
  for (int probe = 0; probe < 60; ++probe) {
    const uint64_t row = probe % 2 ? held[rng() % held.size()] : rng();
    const auto in_model = model.find(row);
    const uint64_t* found = runs.find(row);
    ASSERT_EQ(found != nullptr, in_model != model.end()) << row;
    if (found) {
      EXPECT_EQ(*found, in_model->second.bits);
    }
    // The place given with the cell leads back to it.
    CellRuns::Place place{CellRuns::kMaxArrays, 0};
    EXPECT_EQ(runs.find(row, place), found) << row;
    if (found) {
      EXPECT_EQ(runs.bits_at(place), found);
      EXPECT_EQ(runs.at_place(place, row), found);
    }

    const size_t first = probe == 0 ? 0 : rng() % held.size();
    const size_t last = probe == 1 ? held.size() - 1 : std::min(held.size() - 1, first + rng() % kSpan);
    const uint64_t low = probe % 3 == 0 ? held[first] + 1 : held[first];
    const uint64_t high = held[last];
    std::vector<std::pair<uint64_t, uint64_t>> between;
    for (auto at = model.lower_bound(low); at != model.end() && at->first <= high; ++at)
      between.emplace_back(at->first, at->second.bits);
    EXPECT_EQ(runs.count_between(low, high), between.size()) << low << ".." << high;
    // The sources hold the same cells, each ascending.
    std::vector<std::pair<uint64_t, uint64_t>> sourced;
    runs.for_each_source(low, high, [&](const uint64_t* ids, const uint64_t* bits, size_t count) {
      EXPECT_GT(count, 0u);
      EXPECT_TRUE(std::is_sorted(ids, ids + count));
      for (size_t i = 0; i < count; ++i) sourced.emplace_back(ids[i], bits[i]);
    });
    std::sort(sourced.begin(), sourced.end());
    EXPECT_EQ(sourced, between) << low << ".." << high;

    // By value: one key's rows, and a narrow range of keys walked both ways.
    if (order.empty()) continue;
    const size_t at = rng() % order.size();
    const uint64_t key = probe % 4 == 0 ? rng() % 7 : order[at].first;
    std::vector<uint64_t> rows_of = {7};  // rows_of_key appends
    runs.rows_of_key(key, rows_of);
    rows_of.erase(rows_of.begin());
    std::vector<uint64_t> want_rows;
    for (auto it = std::lower_bound(order.begin(), order.end(), std::pair<uint64_t, uint64_t>{key, 0});
         it != order.end() && it->first == key; ++it)
      want_rows.push_back(it->second);
    EXPECT_EQ(rows_of, want_rows) << "key " << key;

    const uint64_t low_key = order[at].first + (probe % 5 == 0);
    const uint64_t high_key = order[std::min(order.size() - 1, at + rng() % kSpan)].first;
    std::vector<std::pair<uint64_t, uint64_t>> in_range;
    for (auto it = std::lower_bound(order.begin(), order.end(), std::pair<uint64_t, uint64_t>{low_key, 0});
         it != order.end() && it->first <= high_key; ++it)
      in_range.push_back(*it);
    EXPECT_EQ(walk(low_key, high_key, false), in_range) << low_key << ".." << high_key;
    EXPECT_EQ(walk(low_key, high_key, true), in_range) << "descending " << low_key << ".." << high_key;
    std::vector<uint64_t> keyed_rows;
    runs.for_each_key_between(low_key, high_key, [&](uint64_t r) { keyed_rows.push_back(r); });
    std::sort(keyed_rows.begin(), keyed_rows.end());
    std::vector<uint64_t> want_keyed;
    for (const auto& [k, r] : in_range) want_keyed.push_back(r);
    std::sort(want_keyed.begin(), want_keyed.end());
    EXPECT_EQ(keyed_rows, want_keyed);
  }
  // Ranks follow row-id order, whatever the runs.
  for (size_t rank = 0; rank < held.size(); rank += std::max<size_t>(1, held.size() / 37)) {
    const auto [row, bits] = runs.nth(rank);
    EXPECT_EQ(row, held[rank]) << rank;
    EXPECT_EQ(bits, model.at(row).bits);
  }
  EXPECT_EQ(runs.nth(held.size() - 1).first, held.back());
  // A walk that stops early sees the first cells.
  size_t seen = 0;
  const bool finished = runs.for_each([&](uint64_t, uint64_t) { return ++seen < 3; });
  EXPECT_EQ(finished, model.size() < 3);
  EXPECT_EQ(seen, std::min<size_t>(3, model.size()));
}

// A batch of cells entering `sets` together: every set the same rows, each
// its own cells, noted in its model.
void add_batch(std::span<CellRuns* const> sets, std::vector<Model*> models, Rows& rows, size_t count, uint64_t marker) {
  std::vector<uint64_t> ids;
  for (size_t i = 0; i < count; ++i) ids.push_back(rows.fresh());
  std::sort(ids.begin(), ids.end());
  std::vector<CellRuns::NewRun> runs(sets.size());
  for (size_t s = 0; s < sets.size(); ++s) {
    std::vector<uint32_t> nulls;
    for (size_t i = 0; i < count; ++i) {
      const ModelCell cell = draw_cell(rows.rng(), marker);
      runs[s].bits.push_back(cell.bits);
      if (cell.null) nulls.push_back(static_cast<uint32_t>(i));
      (*models[s])[ids[i]] = cell;
    }
    ScratchVector<uint64_t> keys;
    runs[s].values = ValueOrder::build(runs[s].bits.data(), count, nulls, sets[s]->flip(), keys);
  }
  CellRuns::add_batch(sets, std::make_shared<RowIdRun>(RunArray<uint64_t>(ids.begin(), ids.end())), runs);
}

TEST(CellRunsTest, MatchesAMapWhileGrowing) {
  constexpr uint64_t kMarker = uint64_t{1} << 63;
  for (Spread spread : {Spread::Even, Spread::Clustered, Spread::Extremes, Spread::Ascending}) {
    for (const uint64_t flip : {uint64_t{0}, uint64_t{1} << 63}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(spread)) + " flip " + std::to_string(flip));
      Rows rows(spread, 17 + static_cast<int>(spread));
      CellRuns runs(flip);
      CellRuns* const set = &runs;
      Model model;
      for (int round = 0; round < 10; ++round) {
        // Single cells, then sometimes a batch, so that runs of every size meet.
        const int singles = static_cast<int>(rows.rng()() % 900);
        for (int i = 0; i < singles; ++i) {
          const uint64_t row = rows.fresh();
          const ModelCell cell = draw_cell(rows.rng(), kMarker);
          runs.add(row, cell.bits, cell.null);
          model[row] = cell;
        }
        if (round % 3 == 1)
          add_batch(std::span(&set, 1), {&model}, rows, round == 4 ? 6000 : rows.rng()() % 700, kMarker);
        compare(runs, model, rows.rng());
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

// Runs large enough to be mapped with room to spare: later runs merge into
// their arrays from the back, and a batch larger than the last run merges
// that run into its own; the bytes in use stay near the cells' own.
TEST(CellRunsTest, LargeRunsMergeInPlaceWithoutLosingCells) {
  for (Spread spread : {Spread::Even, Spread::Clustered}) {
    SCOPED_TRACE(static_cast<int>(spread));
    Rows rows(spread, 41);
    CellRuns runs(0);
    CellRuns* const set = &runs;
    Model model;
    for (const size_t count : {150000, 30000, 40000, 0, 100000, 400000, 60000}) {
      if (count == 0) {
        for (int i = 0; i < 5000; ++i) {
          const uint64_t row = rows.fresh();
          runs.add(row, row ^ 3, false);
          model[row] = {row ^ 3, false};
        }
      } else {
        add_batch(std::span(&set, 1), {&model}, rows, count, 0);
      }
      ASSERT_EQ(runs.size(), model.size());
      auto at = model.begin();
      bool same = true;
      runs.for_each([&](uint64_t row, uint64_t bits) {
        same = at != model.end() && row == at->first && bits == at->second.bits;
        ++at;
        return same;
      });
      ASSERT_TRUE(same);
      CellRuns::Array arrays[CellRuns::kMaxArrays];
      const size_t array_count = runs.arrays(arrays);
      for (int probe = 0; probe < 200; ++probe) {
        const CellRuns::Array& array = arrays[rows.rng()() % array_count];
        const uint64_t row = array.ids[rows.rng()() % array.size];
        const uint64_t* found = runs.find(row);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(*found, model.at(row).bits);
      }
      // Row ids, bits and value-order positions, and a little for the
      // directories and samples.
      EXPECT_LE(runs.allocated_bytes(), model.size() * 21);
    }
    compare(runs, model, rows.rng());
  }
}

// Sets that take one new row each at a time through add_alike and batches
// through add_batch, each with cells of its own, against sets that take the
// same cells alone: the same cells in arrays of the same sizes, the sets
// alike sharing each array's row ids. Later one set takes a cell of its own,
// after which it shares no new array with the others.
TEST(CellRunsTest, SetsAddedAlikeShareTheirRowIds) {
  constexpr size_t kSets = 4;
  constexpr uint64_t kMarker = 0xFFFFFFFF;
  for (Spread spread : {Spread::Even, Spread::Clustered, Spread::Extremes, Spread::Ascending}) {
    SCOPED_TRACE(static_cast<int>(spread));
    Rows rows(spread, 29 + static_cast<int>(spread));
    std::vector<std::unique_ptr<CellRuns>> alike, alone;
    std::vector<Model> models(kSets);
    CellRuns* sets[kSets];
    for (size_t s = 0; s < kSets; ++s) {
      alike.push_back(std::make_unique<CellRuns>(s == 1 ? uint64_t{1} << 63 : 0));
      alone.push_back(std::make_unique<CellRuns>(alike.back()->flip()));
      sets[s] = alike.back().get();
    }
    const auto expect_same = [&](bool sharing) {
      for (size_t s = 0; s < kSets; ++s) {
        SCOPED_TRACE(s);
        ASSERT_EQ(listed(*alike[s]), listed(*alone[s]));
        CellRuns::Array got[CellRuns::kMaxArrays], lead[CellRuns::kMaxArrays];
        const size_t count = alike[s]->arrays(got);
        ASSERT_EQ(count, alike[0]->arrays(lead));
        for (size_t a = 0; a < count; ++a) {
          ASSERT_EQ(got[a].size, lead[a].size) << "array " << a;
          if (sharing && got[a].rows) {
            EXPECT_EQ(got[a].rows, lead[a].rows) << "array " << a;
          }
        }
        compare(*alike[s], models[s], rows.rng());
      }
    };
    size_t added = 0;
    for (const size_t until : {size_t{1}, size_t{33}, size_t{5000}, size_t{90000}, size_t{140000}}) {
      for (; added < until; ++added) {
        const uint64_t row = rows.fresh();
        uint64_t bits[kSets];
        bool nulls[kSets];
        for (size_t s = 0; s < kSets; ++s) {
          const ModelCell cell = draw_cell(rows.rng(), kMarker);
          bits[s] = cell.bits;
          nulls[s] = cell.null;
          models[s][row] = cell;
          alone[s]->add(row, cell.bits, cell.null);
        }
        CellRuns::add_alike(sets, row, bits, nulls);
      }
      if (until == 5000 || until == 90000) {
        std::vector<Model*> model_of;
        for (Model& model : models) model_of.push_back(&model);
        const size_t before = models[0].size();
        add_batch(sets, model_of, rows, until == 5000 ? 3000 : 20000, kMarker);
        // The same cells alone, one set at a time.
        for (size_t s = 0; s < kSets; ++s) {
          size_t i = 0;
          for (const auto& [row, cell] : models[s])
            if (!alone[s]->contains(row)) {
              alone[s]->add(row, cell.bits, cell.null);
              ++i;
            }
          ASSERT_EQ(i, models[s].size() - before);
        }
        added = models[0].size();
      }
      expect_same(true);
      if (::testing::Test::HasFailure()) return;
    }
    // One set takes a cell of its own: it is no longer alike, and what it
    // takes from then on it takes alone.
    const uint64_t row = rows.fresh();
    alike[3]->add(row, 1, false);
    alone[3]->add(row, 1, false);
    models[3][row] = {1, false};
    for (int i = 0; i < 70; ++i) {
      const uint64_t next = rows.fresh();
      const uint64_t bits[kSets] = {1, 2, 3, 4};
      const bool nulls[kSets] = {false, false, false, false};
      CellRuns::add_alike(sets, next, bits, nulls);
      for (size_t s = 0; s < kSets; ++s) {
        alone[s]->add(next, bits[s], false);
        models[s][next] = {bits[s], false};
      }
    }
    for (size_t s = 0; s < kSets; ++s) {
      ASSERT_EQ(listed(*alike[s]), listed(*alone[s]));
      compare(*alike[s], models[s], rows.rng());
    }
  }
}

// A run of row ids that leave some slices of its directory full and others
// empty (squares: dense at the start, sparse at the end, and a block of
// consecutive ids), moved up by a base: every held id is found, and counts
// around each of them (an id below, at and above) agree with a model.
TEST(CellRunsTest, DirectoryOfUnevenRowIdsFindsEveryRow) {
  std::vector<uint64_t> ids;
  for (uint64_t i = 0; i < RowIdRun::kDirectoryIds; ++i) ids.push_back(i * i * 16);
  for (uint64_t i = 0; i < 1000; ++i) ids.push_back(uint64_t{700000000} + i);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (const uint64_t base : {uint64_t{0}, uint64_t{12345}, uint64_t{1} << 63}) {
    SCOPED_TRACE(base);
    std::vector<uint64_t> held;
    CellRuns::NewRun run;
    for (uint64_t id : ids) {
      held.push_back(id + base);
      run.bits.push_back((id + base) ^ 5);
    }
    ScratchVector<uint64_t> keys;
    run.values = ValueOrder::build(run.bits.data(), run.bits.size(), {}, 0, keys);
    CellRuns runs(0);
    CellRuns* const set = &runs;
    CellRuns::add_batch(std::span(&set, 1), std::make_shared<RowIdRun>(RunArray<uint64_t>(held.begin(), held.end())),
                        std::span(&run, 1));
    for (uint64_t id : held) {
      const uint64_t* found = runs.find(id);
      ASSERT_NE(found, nullptr) << id;
      EXPECT_EQ(*found, id ^ 5);
      for (const uint64_t probe : {id - 1, id, id + 1}) {
        const size_t below = static_cast<size_t>(std::lower_bound(held.begin(), held.end(), probe) - held.begin());
        const size_t at_or_below =
            static_cast<size_t>(std::upper_bound(held.begin(), held.end(), probe) - held.begin());
        ASSERT_EQ(runs.count_between(0, probe), at_or_below) << probe;
        ASSERT_EQ(runs.count_between(probe, std::numeric_limits<uint64_t>::max()), held.size() - below) << probe;
        EXPECT_EQ(runs.contains(probe), at_or_below > below) << probe;
      }
    }
  }
}

// A place is a hint: another set that took the same additions holds its own
// cell of the row there; a set that took them another way, or other rows,
// gives the row's cell or nothing, never another row's.
TEST(CellRunsTest, PlacesCarryOverToSetsLaidOutAlike) {
  Rows rows(Spread::Even, 29);
  CellRuns first(0), alike(0), batched(0), other(0);
  CellRuns* pair[] = {&first, &alike};
  std::vector<uint64_t> ids;
  const auto add_everywhere = [&](uint64_t row) {
    ids.push_back(row);
    const uint64_t bits[] = {1, 2};
    const bool nulls[] = {false, false};
    CellRuns::add_alike(pair, row, bits, nulls);
    other.add(row + 1, 3, false);
  };
  for (int i = 0; i < 5000; ++i) add_everywhere(rows.fresh());
  Model first_model, alike_model;
  add_batch(pair, {&first_model, &alike_model}, rows, 3000, 0);
  for (const auto& [row, cell] : first_model) ids.push_back(row);
  for (int i = 0; i < 420; ++i) add_everywhere(rows.fresh());  // a small run, and some left in the tail
  std::vector<uint64_t> sorted_ids = ids;
  std::sort(sorted_ids.begin(), sorted_ids.end());
  for (const uint64_t row : sorted_ids) batched.add(row, 4, false);

  CellRuns::Array arrays[CellRuns::kMaxArrays];
  const size_t array_count = first.arrays(arrays);
  ASSERT_GE(array_count, 3u);
  bool tail_met = false;
  size_t batched_hits = 0;
  for (const uint64_t row : ids) {
    CellRuns::Place place;
    const uint64_t* found = first.find(row, place);
    ASSERT_NE(found, nullptr);
    ASSERT_EQ(found, arrays[place.array].bits + place.position);
    tail_met |= arrays[place.array].rows == nullptr;
    const uint64_t* there = alike.at_place(place, row);
    ASSERT_NE(there, nullptr) << row;
    EXPECT_EQ(*there, *alike.find(row));
    if (const uint64_t* hint = batched.at_place(place, row)) {
      EXPECT_EQ(*hint, 4u);
      ++batched_hits;
    }
    EXPECT_EQ(other.at_place(place, row), nullptr) << row;
  }
  EXPECT_TRUE(tail_met);
  EXPECT_LT(batched_hits, ids.size());
  // Places beyond a set's arrays or positions lead nowhere.
  EXPECT_EQ(first.bits_at({array_count, 0}), nullptr);
  EXPECT_EQ(first.bits_at({0, arrays[0].size}), nullptr);
  EXPECT_EQ(CellRuns(0).bits_at({0, 0}), nullptr);
  EXPECT_EQ(CellRuns(0).at_place({0, 0}, ids.front()), nullptr);
}

// Run arrays of every size class freed and taken again, some held at once:
// each gives room for the bytes asked for (the sanitizer tree would catch a
// write past its end) and keeps what was written while it is held.
TEST(CellRunsTest, RunArraysGiveTheRoomAskedForWhenReused) {
  std::vector<size_t> sizes = {1, 16, 4095, 4096, 4097, 5119, 5120, 5121, 6144, 7169, 8192, 8193, 65536, 98304, 98305};
  for (size_t bytes = 4096; bytes < (size_t{2} << 20); bytes = bytes * 5 / 4 + 3) sizes.push_back(bytes);
  sizes.push_back((size_t{2} << 20) - 1);
  sizes.push_back(size_t{2} << 20);
  for (int round = 0; round < 3; ++round) {
    std::vector<std::pair<unsigned char*, size_t>> held;
    for (size_t bytes : sizes) {
      for (int copy = 0; copy < 3; ++copy) {
        auto* array = static_cast<unsigned char*>(run_allocate(bytes));
        std::fill(array, array + bytes, static_cast<unsigned char>(bytes + copy));
        held.emplace_back(array, bytes);
      }
    }
    for (size_t i = 0; i < held.size(); ++i) {
      const auto [array, bytes] = held[i];
      const auto expected = static_cast<unsigned char>(bytes + i % 3);
      EXPECT_TRUE(std::all_of(array, array + bytes, [&](unsigned char c) { return c == expected; })) << bytes;
      run_free(array, bytes);
    }
  }
}

}  // namespace
}  // namespace vv
