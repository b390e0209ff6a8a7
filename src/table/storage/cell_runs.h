#pragma once
// CellRuns: the cells of one column, (row id, cell bits) with distinct row
// ids, each entered as Null or not, readable at any moment in row-id order
// and, for the cells that are not Null, in value-index order (key, then row
// id; a cell's key is its bits XOR the column's flip), without sorting
// anything at read time.
//
// The cells live in a tail and in runs:
//   - the tail: the newest cells, at most kTailCells, kept sorted by row id
//     as they come;
//   - the runs: largest first, each more than kRatio times the size of the
//     next. A full tail becomes the smallest run, a batch a run of its own;
//     whenever a run is not more than kRatio times the next, the two are
//     merged into one. A cell thus moves O(log n) times over its life, and
//     a million cells lie in three to five runs.
// A run is its row ids (RowIdRun), its cells' bits in the same order (one
// dense array), and the value order of its cells that are not Null
// (ValueOrder: 4 bytes per cell). A merged run's arrays get room for as many
// cells again (for a large array, address space only: a page costs memory
// once written), so that the smaller runs merged into it next are merged in
// place, without fresh arrays whose pages the system would first clear. A
// run's arrays are offered for huge pages as it is entered (run_array.h).
//
// Alike: sets that took the same row ids through the same additions (the
// columns of a table, through add_alike and add_batch) share each run's
// RowIdRun and merge together: the row ids are merged once, each set's bits
// and value order beside them, so that each row id is stored once for all
// of them. A lineage token tells which sets are alike; any other change
// leaves a set alike with no other.
//
// Not thread-safe: a column's cells lock guards its CellRuns; sets alike are
// changed together only while all their locks are held. Pointers handed out
// are valid until the next change.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "table/storage/row_id_run.h"
#include "table/storage/run_array.h"
#include "table/storage/value_order.h"

namespace vv {

class CellRuns {
 public:
  static constexpr size_t kTailCells = 32;
  static constexpr size_t kRatio = 8;
  static constexpr size_t kMaxAlike = 16;
  static constexpr size_t kMaxArrays = 40;  // runs of a 2^64 set, and the tail

  // An empty set whose keys are the bits XOR `flip`.
  explicit CellRuns(uint64_t flip) : flip_(flip) {}
  CellRuns(const CellRuns&) = delete;
  CellRuns& operator=(const CellRuns&) = delete;

  uint64_t flip() const { return flip_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // ---- Adding ----

  // Adds a cell whose row id the set lacks.
  void add(uint64_t row_id, uint64_t bits, bool is_null);
  // Adds (row_id, bits[i], nulls[i]) to *sets[i] for each i (at most
  // kMaxAlike sets, none of which holds the row id), with the result of
  // adding them one by one. Sets alike stay alike; a set that later takes a
  // cell of its own is no longer alike with any other.
  static void add_alike(std::span<CellRuns* const> sets, uint64_t row_id, std::span<const uint64_t> bits,
                        std::span<const bool> nulls);
  // The cells of a batch for one set: bits aligned with the batch's row ids,
  // and the value order of those that are not Null.
  struct NewRun {
    RunArray<uint64_t> bits;
    ValueOrder values;
  };
  // Adds the batch's rows (strictly ascending, none held by any of the
  // sets) to every set, runs[i] to *sets[i], with the result of adding the
  // cells one by one. The sets share `rows`; sets alike (all of them empty,
  // for one) stay alike.
  static void add_batch(std::span<CellRuns* const> sets, std::shared_ptr<RowIdRun> rows, std::span<NewRun> runs);

  // ---- Reading by row id ----

  // Where a cell lies: its array, numbered as arrays() numbers them, and its
  // position there. Plain data, meaningful only until the set changes; sets
  // alike hold their own cell of a row at the same place.
  struct Place {
    size_t array = 0;
    size_t position = 0;
  };
  // The bits of the row's cell, or null.
  const uint64_t* find(uint64_t row_id) const;
  // find, also telling where the cell lies (place is left alone when none).
  const uint64_t* find(uint64_t row_id, Place& place) const;
  // The bits at the place (one this set or another gave) when the cell
  // there is the row's; else null, for the caller to find it.
  const uint64_t* at_place(Place place, uint64_t row_id) const;
  // The address of the bits at_place reads, null when there is no such
  // place: for a caller that loads the cells of several sets first.
  const uint64_t* bits_at(Place place) const;
  bool contains(uint64_t row_id) const { return find(row_id) != nullptr; }
  // Starts loading what a search reads first.
  void prefetch() const {
    if (runs_.empty()) return;
    const char* run = reinterpret_cast<const char*>(runs_.data());
    __builtin_prefetch(run);
    runs_.front().rows->prefetch();
  }
  // How many cells have low <= row id <= high.
  size_t count_between(uint64_t low, uint64_t high) const;
  // Calls f(const uint64_t* ids, const uint64_t* bits, size_t count) for each
  // run and the tail with the stretch of its cells whose row ids lie in
  // [low, high] (ascending, never empty), in no order across them.
  template <class F>
  void for_each_source(uint64_t low, uint64_t high, F&& f) const;
  // Calls f(row id, bits) for every cell in ascending row-id order until f
  // returns false; returns whether the walk went to the end.
  template <class F>
  bool for_each(F&& f) const;
  // The cell (row id, bits) of the given rank (below size()) in row-id
  // order, whatever the runs: the same cell from every set of the same rows.
  std::pair<uint64_t, uint64_t> nth(size_t rank) const;

  // The arrays that hold the cells: the runs, largest first, then the tail
  // when it holds any. `rows` is the run's shared row ids (null for the
  // tail): sets whose arrays have the same rows hold the same row ids there.
  // `values` is a run's value order (null for the tail).
  struct Array {
    const RowIdRun* rows;
    const uint64_t* ids;
    const uint64_t* bits;
    size_t size;
    const ValueOrder* values;
  };
  // Writes them to out (room for kMaxArrays); returns their number.
  size_t arrays(Array* out) const;

  // ---- Reading by value (cells that are not Null) ----

  // Appends the row ids of the cells with the key, ascending.
  void rows_of_key(uint64_t key, std::vector<uint64_t>& out) const;
  // How many cells have low <= key <= high: a binary search at each end of
  // every array's value order, no cell read beyond those.
  size_t count_keys_between(uint64_t low, uint64_t high) const;
  // Calls f(row id) for every cell with low <= key <= high: ascending row id
  // among those of one key in one array, in no order otherwise.
  template <class F>
  void for_each_key_between(uint64_t low, uint64_t high, F&& f) const;
  // Calls f(row id, place) for every cell with low <= key <= high, with the
  // place where it lies (as find gives it), in the order of
  // for_each_key_between, until f returns false; returns whether the walk
  // went to the end.
  template <class F>
  bool for_each_place_between(uint64_t low, uint64_t high, F&& f) const;
  // Calls f(key, row id) for every cell with low <= key <= high, in
  // ascending order of (key, row id), or descending with `descending`,
  // until f returns false; returns whether the walk went to the end.
  template <class F>
  bool for_each_value_in_order(uint64_t low, uint64_t high, bool descending, F&& f) const;

  // The distinct keys of the cells that are not Null, ascending. Reads the
  // keys alone, and passes over a stretch of a run's value order whose
  // sampled ends hold one key without reading it.
  std::vector<uint64_t> distinct_keys() const;

  // Bytes in use: the row ids of runs shared with other sets count once per
  // set (an array's spare room, which costs no memory until written, is not
  // counted).
  size_t allocated_bytes() const;

 private:
  struct Run {
    std::shared_ptr<RowIdRun> rows;
    RunArray<uint64_t> bits;
    ValueOrder values;
    size_t size() const { return bits.size(); }
    // Offers the run's arrays, now written, for huge pages; its row ids too
    // with `rows_too` (the runs sharing them offer them once).
    void offer_huge_pages(bool rows_too) {
      if (rows_too) rows->offer_huge_pages();
      vv::offer_huge_pages(bits);
      values.offer_huge_pages();
    }
  };
  struct Tail {
    uint64_t ids[kTailCells];
    uint64_t bits[kTailCells];
    bool nulls[kTailCells];
    size_t count = 0;
  };
  // How far ahead of the cell at hand a walk in value order fetches.
  static constexpr ptrdiff_t kAhead = 16;
  // A walk over one array's cells in value order: positions [at, end) of
  // its value order, read through its ids and bits; `array` numbers the
  // array as arrays() does.
  struct ValueCursor {
    const uint32_t* at;
    const uint32_t* end;
    const uint64_t* ids;
    const uint64_t* bits;
    size_t array;
  };
  // The tail's cells that are not Null, as indexes into it in value order.
  struct TailOrder {
    uint32_t positions[kTailCells];
    size_t count = 0;
  };

  // The position in the tail of the first row id >= row_id.
  size_t tail_rank(uint64_t row_id) const;
  // The run of the full tail, entered (merged as push_run does).
  void push_tail();
  // Enters a run, merged first with the last runs while a run is not more
  // than kRatio times the next.
  void push_run(Run run);
  Run merged(Run larger, Run smaller, size_t holders) const;
  // push_tail and push_run for sets alike, taken by all at once.
  static void push_tails_alike(std::span<CellRuns* const> sets);
  static void push_runs_alike(std::span<CellRuns* const> sets, std::span<Run> runs);
  // Whether the sets are alike: all empty, or all of one lineage.
  static bool alike(std::span<CellRuns* const> sets);
  static uint64_t next_lineage();
  TailOrder tail_order() const;
  // Cursors over the cells with low <= key <= high of every array.
  size_t value_cursors(uint64_t low, uint64_t high, const TailOrder& tail, ValueCursor* out) const;

  uint64_t flip_;
  std::vector<Run> runs_;
  Tail tail_;
  size_t size_ = 0;
  // Sets whose tokens are equal and not zero are alike.
  uint64_t lineage_ = 0;
};

template <class F>
void CellRuns::for_each_source(uint64_t low, uint64_t high, F&& f) const {
  if (low > high) return;
  for (const Run& run : runs_) {
    const RowIdRun& rows = *run.rows;
    const size_t begin = low == 0 ? 0 : rows.lower_bound(low);
    const size_t end = high == std::numeric_limits<uint64_t>::max() ? rows.size() : rows.lower_bound(high + 1);
    if (begin < end) f(rows.data() + begin, run.bits.data() + begin, end - begin);
  }
  const uint64_t* ids = tail_.ids;
  const size_t begin = static_cast<size_t>(std::lower_bound(ids, ids + tail_.count, low) - ids);
  const size_t end = static_cast<size_t>(std::upper_bound(ids + begin, ids + tail_.count, high) - ids);
  if (begin < end) f(ids + begin, tail_.bits + begin, end - begin);
}

template <class F>
bool CellRuns::for_each(F&& f) const {
  struct Cursor {
    const uint64_t* ids;
    const uint64_t* bits;
    size_t at;
    size_t end;
  };
  Cursor sources[kMaxArrays];
  size_t count = 0;
  for (const Run& run : runs_)
    if (run.size() > 0) sources[count++] = {run.rows->data(), run.bits.data(), 0, run.size()};
  if (tail_.count > 0) sources[count++] = {tail_.ids, tail_.bits, 0, tail_.count};
  // Each round finds the source with the smallest head and emits from it up
  // to the next source's head: most cells are in the largest run, which
  // thus streams in stretches.
  while (count > 1) {
    size_t first = 0;
    for (size_t s = 1; s < count; ++s)
      if (sources[s].ids[sources[s].at] < sources[first].ids[sources[first].at]) first = s;
    uint64_t limit = std::numeric_limits<uint64_t>::max();
    for (size_t s = 0; s < count; ++s)
      if (s != first) limit = std::min(limit, sources[s].ids[sources[s].at]);
    Cursor& source = sources[first];
    do {
      if (!f(source.ids[source.at], source.bits[source.at])) return false;
      ++source.at;
    } while (source.at != source.end && source.ids[source.at] < limit);
    if (source.at == source.end) source = sources[--count];
  }
  if (count == 1)
    for (size_t at = sources[0].at; at != sources[0].end; ++at)
      if (!f(sources[0].ids[at], sources[0].bits[at])) return false;
  return true;
}

template <class F>
void CellRuns::for_each_key_between(uint64_t low, uint64_t high, F&& f) const {
  for_each_place_between(low, high, [&](auto id, Place) {
    f(id);
    return true;
  });
}

template <class F>
bool CellRuns::for_each_place_between(uint64_t low, uint64_t high, F&& f) const {
  if (low > high) return true;
  const TailOrder tail = tail_order();
  ValueCursor sources[kMaxArrays];
  const size_t count = value_cursors(low, high, tail, sources);
  for (size_t s = 0; s < count; ++s) {
    const ValueCursor& source = sources[s];
    // The row ids lie in row order, the positions in value order: each is
    // fetched a few cells ahead.
    for (const uint32_t* at = source.at; at != source.end; ++at) {
      if (source.end - at > kAhead) __builtin_prefetch(source.ids + at[kAhead]);
      if (!f(source.ids[*at], Place{source.array, *at})) return false;
    }
  }
  return true;
}

template <class F>
bool CellRuns::for_each_value_in_order(uint64_t low, uint64_t high, bool descending, F&& f) const {
  if (low > high) return true;
  const TailOrder tail = tail_order();
  ValueCursor sources[kMaxArrays];
  size_t count = value_cursors(low, high, tail, sources);
  const uint64_t flip = flip_;
  // (key, row id) of a position of a source, as one 128-bit number.
  const auto entry = [flip](const ValueCursor& source, const uint32_t* at) {
    return static_cast<unsigned __int128>(source.bits[*at] ^ flip) << 64 | source.ids[*at];
  };
  // A cell's key and row id lie in row order, the positions in value order:
  // both are fetched a few cells ahead of the walk, either way.
  const auto emit = [&](const ValueCursor& source, const uint32_t* at) {
    const ptrdiff_t ahead = descending ? -kAhead : kAhead;
    if (at + ahead >= source.at && at + ahead < source.end) {
      __builtin_prefetch(source.bits + at[ahead]);
      __builtin_prefetch(source.ids + at[ahead]);
    }
    return static_cast<bool>(f(source.bits[*at] ^ flip, source.ids[*at]));
  };
  // Each round finds the source with the smallest head (the largest last
  // entry, descending) and emits from it up to the next source's.
  if (!descending) {
    while (count > 1) {
      size_t first = 0;
      for (size_t s = 1; s < count; ++s)
        if (entry(sources[s], sources[s].at) < entry(sources[first], sources[first].at)) first = s;
      unsigned __int128 limit = ~static_cast<unsigned __int128>(0);
      for (size_t s = 0; s < count; ++s)
        if (s != first) limit = std::min(limit, entry(sources[s], sources[s].at));
      ValueCursor& source = sources[first];
      do {
        if (!emit(source, source.at)) return false;
        ++source.at;
      } while (source.at != source.end && entry(source, source.at) < limit);
      if (source.at == source.end) source = sources[--count];
    }
    if (count == 1)
      for (const uint32_t* at = sources[0].at; at != sources[0].end; ++at)
        if (!emit(sources[0], at)) return false;
    return true;
  }
  while (count > 1) {
    size_t first = 0;
    for (size_t s = 1; s < count; ++s)
      if (entry(sources[first], sources[first].end - 1) < entry(sources[s], sources[s].end - 1)) first = s;
    unsigned __int128 limit = 0;
    for (size_t s = 0; s < count; ++s)
      if (s != first) limit = std::max(limit, entry(sources[s], sources[s].end - 1));
    ValueCursor& source = sources[first];
    do {
      --source.end;
      if (!emit(source, source.end)) return false;
    } while (source.end != source.at && limit < entry(source, source.end - 1));
    if (source.at == source.end) source = sources[--count];
  }
  if (count == 1)
    for (const uint32_t* at = sources[0].end; at != sources[0].at;)
      if (!emit(sources[0], --at)) return false;
  return true;
}

}  // namespace vv
