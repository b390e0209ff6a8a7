/*
 * Keeps one column's cells in a small tail sorted by row id and a stack of runs, each more than
 * kRatio times the next, so cells can be read in row-id order or key order without sorting at read
 * time. add puts a cell into the tail; a full tail becomes a run through push_tail, and push_run
 * merges it into the last runs until the size ratio holds again. Sets with equal nonzero lineage
 * share each run's RowIdRun, and the *_alike functions merge those row ids once for all of them.
 * Lookups by row id probe the runs largest first and then the tail. Lookups by key use each run's
 * ValueOrder and a tail order built on each call.
 */
#include "table/storage/cell_runs.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <vector>

#include "table/utils/inline_array.h"
#include "table/utils/internal_stop.h"

namespace vv {

namespace {

// The source of lineage tokens for every CellRuns; relaxed order is enough because only the
// uniqueness of each token matters.
std::atomic<uint64_t> last_lineage{0};

}  // namespace

// Adding one to the old value makes the first token 1, so no token handed out equals the 0 that
// marks a set alike with none.
uint64_t CellRuns::next_lineage() { return last_lineage.fetch_add(1, std::memory_order_relaxed) + 1; }

// ---- Adding ----

size_t CellRuns::tail_rank(uint64_t row_id) const {
  // Only tail_.count cells of the arrays are valid; the slots past it hold stale data.
  const size_t count = tail_.count;
  // Ascending row ids (a counter's) append without a search.
  if (count == 0 || tail_.ids[count - 1] < row_id) return count;
  // This is the first position whose id is >= row_id; callers that need a match still compare the
  // id found there.
  return static_cast<size_t>(std::lower_bound(tail_.ids, tail_.ids + count, row_id) - tail_.ids);
}

void CellRuns::add(uint64_t row_id, uint64_t bits, bool is_null) {
  // A cell added to one set alone ends its alikeness with every other set.
  lineage_ = 0;
  const size_t at = tail_rank(row_id);
  const size_t moved = tail_.count - at;
  // This opens a slot at `at`. For example, with count 5 and at 2 the three cells at 2..4 move to
  // 3..5. There is always room, because the tail is pushed as soon as it is full.
  std::memmove(tail_.ids + at + 1, tail_.ids + at, moved * sizeof(uint64_t));
  std::memmove(tail_.bits + at + 1, tail_.bits + at, moved * sizeof(uint64_t));
  std::memmove(tail_.nulls + at + 1, tail_.nulls + at, moved * sizeof(bool));
  tail_.ids[at] = row_id;
  tail_.bits[at] = bits;
  tail_.nulls[at] = is_null;
  ++tail_.count;
  ++size_;
  // Pushing at exactly kTailCells keeps the tail below full between calls, which the shifts above
  // rely on.
  if (tail_.count == kTailCells) push_tail();
}

namespace {

// The tail's cells as the arrays of a run: its row ids, its bits, and the
// positions of its Null cells.
struct TailArrays {
  RunArray<uint64_t> ids;
  RunArray<uint64_t> bits;
  // Room for every tail cell, in case all of them are Null.
  uint32_t nulls[CellRuns::kTailCells];
  size_t null_count = 0;
};

// This copies the tail's valid cells and turns its per-cell Null flags into a list of positions,
// ascending.
template <class Tail>
TailArrays arrays_of(const Tail& tail) {
  TailArrays out;
  out.ids.assign(tail.ids, tail.ids + tail.count);
  out.bits.assign(tail.bits, tail.bits + tail.count);
  for (size_t i = 0; i < tail.count; ++i)
    if (tail.nulls[i]) out.nulls[out.null_count++] = static_cast<uint32_t>(i);
  return out;
}

}  // namespace

void CellRuns::push_tail() {
  TailArrays arrays = arrays_of(tail_);
  // The tail is emptied before the run is entered; its cells now live only in `arrays`.
  tail_.count = 0;
  ScratchVector<uint64_t> keys;
  ValueOrder values = ValueOrder::build(arrays.bits.data(), arrays.bits.size(),
                                        std::span(arrays.nulls, arrays.null_count), flip_, keys);
  // The new RowIdRun has this set as its only holder, so later merges may change it in place.
  push_run(Run{std::make_shared<RowIdRun>(std::move(arrays.ids)), std::move(arrays.bits), std::move(values)});
}

CellRuns::Run CellRuns::merged(Run larger, Run smaller, size_t holders) const {
  // The bigger run always receives the merge, so cells from the smaller side are the ones that
  // move.
  if (larger.size() < smaller.size()) std::swap(larger, smaller);
  // The row ids change in place only when no set outside the merge holds
  // them.
  const bool own = static_cast<size_t>(larger.rows.use_count()) == holders;
  // The merge yields maps from each side's old positions to merged positions; the maps place the
  // bits and merge the value orders below.
  const RowMerge merge = RowMerge::merge(larger.rows, *smaller.rows, own);
  merge.apply(larger.bits, smaller.bits);
  larger.values = ValueOrder::merge(std::move(larger.values), smaller.values, merge.larger_to.data(),
                                    merge.smaller_to.data(), larger.bits.data(), flip_);
  return larger;
}

void CellRuns::push_run(Run run) {
  // This keeps each run more than kRatio times the next. For example, runs 4096 and 256 with a new
  // run of 32: 256 <= 8*32, so they merge into 288; 4096 > 8*288 = 2304, so the loop stops with
  // runs 4096 and 288.
  while (!runs_.empty() && runs_.back().size() <= kRatio * run.size()) {
    Run last = std::move(runs_.back());
    runs_.pop_back();
    // A lone set's run is the only expected holder of its row ids, so holders is 1; a RowIdRun
    // still shared with other sets, as add_batch leaves it, is not changed in place.
    run = merged(std::move(last), std::move(run), 1);
  }
  // Huge pages are offered once, after the last merge, when the arrays are fully written.
  run.offer_huge_pages(true);
  runs_.push_back(std::move(run));
}

bool CellRuns::alike(std::span<CellRuns* const> sets) {
  // sets must not be empty.
  const CellRuns& lead = *sets[0];
  for (size_t i = 1; i < sets.size(); ++i) {
    const CellRuns& set = *sets[i];
    if (set.size_ != lead.size_) return false;
    // Empty sets of equal size are alike whatever their tokens; sets holding cells must carry one
    // equal token that is not zero.
    if (lead.size_ != 0 && (lead.lineage_ == 0 || set.lineage_ != lead.lineage_)) return false;
  }
  // A set listed twice would take two cells of one row. The few sets of a
  // row are compared pair by pair; the many of a wide table's batch sorted,
  // so that its cost stays n log n.
  if (sets.size() <= kMaxAlike) {
    for (size_t i = 1; i < sets.size(); ++i)
      for (size_t before = 0; before < i; ++before)
        if (sets[before] == sets[i]) return false;
    return true;
  }
  // A copy is sorted so the caller's order of sets is left untouched.
  std::vector<const CellRuns*> sorted(sets.begin(), sets.end());
  std::sort(sorted.begin(), sorted.end(), std::less<const CellRuns*>());
  return std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
}

void CellRuns::add_alike(std::span<CellRuns* const> sets, uint64_t row_id, std::span<const uint64_t> bits,
                         std::span<const bool> nulls) {
  const size_t count = sets.size();
  // If the group is too small, too big or not alike, each set takes the cell on its own, and add
  // resets every lineage.
  if (count < 2 || count > kMaxAlike || !alike(sets)) {
    for (size_t i = 0; i < count; ++i) sets[i]->add(row_id, bits[i], nulls[i]);
    return;
  }
  // The row id is new to every set, so its place in each tail is the same.
  const size_t at = sets[0]->tail_rank(row_id);
  // A fresh token means any set outside this group, even one that carried the old token, is no
  // longer alike with these.
  const uint64_t token = next_lineage();
  for (size_t i = 0; i < count; ++i) {
    Tail& tail = sets[i]->tail_;
    const size_t moved = tail.count - at;
    std::memmove(tail.ids + at + 1, tail.ids + at, moved * sizeof(uint64_t));
    std::memmove(tail.bits + at + 1, tail.bits + at, moved * sizeof(uint64_t));
    std::memmove(tail.nulls + at + 1, tail.nulls + at, moved * sizeof(bool));
    tail.ids[at] = row_id;
    tail.bits[at] = bits[i];
    tail.nulls[at] = nulls[i];
    ++tail.count;
    ++sets[i]->size_;
    sets[i]->lineage_ = token;
  }
  // Alike tails fill together, so checking the lead's count is enough for all of them.
  if (sets[0]->tail_.count == kTailCells) push_tails_alike(sets);
}

void CellRuns::push_tails_alike(std::span<CellRuns* const> sets) {
  const size_t count = sets.size();
  // There is room for kMaxAlike runs; add_alike only gets here with at most that many sets.
  InlineArray<Run, kMaxAlike> runs(count);
  std::shared_ptr<RowIdRun> rows;
  ScratchVector<uint64_t> keys;
  for (size_t i = 0; i < count; ++i) {
    CellRuns& set = *sets[i];
    TailArrays arrays = arrays_of(set.tail_);
    set.tail_.count = 0;
    // The row ids are the same in every tail: one run of them serves all.
    if (i == 0) rows = std::make_shared<RowIdRun>(std::move(arrays.ids));
    ValueOrder values = ValueOrder::build(arrays.bits.data(), arrays.bits.size(),
                                          std::span(arrays.nulls, arrays.null_count), set.flip_, keys);
    runs.emplace_back(Run{rows, std::move(arrays.bits), std::move(values)});
  }
  // Dropping the local reference leaves one holder per run, so in push_runs_alike the use count
  // can equal the set count and permit an in-place merge.
  rows.reset();
  push_runs_alike(sets, runs.span());
}

void CellRuns::push_runs_alike(std::span<CellRuns* const> sets, std::span<Run> runs) {
  const size_t count = sets.size();
  CellRuns& lead = *sets[0];
  // push_run's merges, taken by every set at once: the sets' runs have the
  // same row ids, so each set merges the same runs.
  while (!lead.runs_.empty() && lead.runs_.back().size() <= kRatio * runs[0].size()) {
    std::vector<Run> larger(count);
    for (size_t i = 0; i < count; ++i) {
      larger[i] = std::move(sets[i]->runs_.back());
      sets[i]->runs_.pop_back();
      // Equal sizes make every set take the same swap, so runs[i] stays the smaller side in each.
      if (larger[i].size() < runs[i].size()) std::swap(larger[i], runs[i]);
    }
    // The row ids are merged once, in place only when no set outside these
    // holds them.
    const bool own = static_cast<size_t>(larger[0].rows.use_count()) == count;
    // own is computed before this copy, so the copy does not count against it.
    std::shared_ptr<RowIdRun> rows = larger[0].rows;
    const RowMerge merge = RowMerge::merge(rows, *runs[0].rows, own);
    for (size_t i = 0; i < count; ++i) {
      Run& run = larger[i];
      // Every set's merged run points at the one merged RowIdRun.
      run.rows = rows;
      merge.apply(run.bits, runs[i].bits);
      run.values = ValueOrder::merge(std::move(run.values), runs[i].values, merge.larger_to.data(),
                                     merge.smaller_to.data(), run.bits.data(), sets[i]->flip_);
      // The merged run takes the entering run's place for the next round of the loop.
      runs[i] = std::move(run);
    }
  }
  for (size_t i = 0; i < count; ++i) {
    // The row ids are shared, so only the first set offers them for huge pages.
    runs[i].offer_huge_pages(i == 0);
    sets[i]->runs_.push_back(std::move(runs[i]));
  }
}

void CellRuns::add_batch(std::span<CellRuns* const> sets, std::shared_ptr<RowIdRun> rows, std::span<NewRun> runs) {
  const size_t count = sets.size();
  const size_t added = rows->size();
  // An empty batch changes nothing, lineages included.
  if (added == 0) return;
  for (size_t i = 0; i < count; ++i)
    if (runs[i].bits.size() != added) internal_stop("CellRuns::add_batch: bits for another number of rows");
  // A single set, or sets that are not alike, each push the run on their own but still share
  // `rows`, and each loses its lineage.
  if (count == 1 || !alike(sets)) {
    for (size_t i = 0; i < count; ++i) {
      CellRuns& set = *sets[i];
      set.lineage_ = 0;
      set.size_ += added;
      set.push_run(Run{rows, std::move(runs[i].bits), std::move(runs[i].values)});
    }
    return;
  }
  std::vector<Run> entering(count);
  const uint64_t token = next_lineage();
  for (size_t i = 0; i < count; ++i) {
    entering[i] = Run{rows, std::move(runs[i].bits), std::move(runs[i].values)};
    sets[i]->size_ += added;
    sets[i]->lineage_ = token;
  }
  // This drops the local reference so that only the entering runs hold the row ids, as in
  // push_tails_alike.
  rows.reset();
  push_runs_alike(sets, entering);
}

// ---- Reading by row id ----

const uint64_t* CellRuns::find(uint64_t row_id) const {
  // The largest run first: it holds most cells, so most lookups of a held
  // row end there without touching the other runs.
  for (const Run& run : runs_) {
    // RowIdRun::find gives a position at or beyond size() when the row is absent.
    const size_t at = run.rows->find(row_id);
    if (at < run.size()) return &run.bits[at];
  }
  // The tail is searched last; the tail_rank check above covers a row that lies in no run.
  const size_t at = tail_rank(row_id);
  return at < tail_.count && tail_.ids[at] == row_id ? &tail_.bits[at] : nullptr;
}

// Places number the runs 0..runs_.size()-1 and give the tail the number runs_.size(), as arrays()
// does.
const uint64_t* CellRuns::find(uint64_t row_id, Place& place) const {
  for (size_t r = 0; r < runs_.size(); ++r) {
    const size_t at = runs_[r].rows->find(row_id);
    if (at < runs_[r].size()) {
      place = {r, at};
      return &runs_[r].bits[at];
    }
  }
  const size_t at = tail_rank(row_id);
  if (at < tail_.count && tail_.ids[at] == row_id) {
    place = {runs_.size(), at};
    return &tail_.bits[at];
  }
  return nullptr;
}

// Unlike at_place, this checks only bounds and never the row id, so the bits returned may belong
// to another row.
const uint64_t* CellRuns::bits_at(Place place) const {
  if (place.array < runs_.size())
    return place.position < runs_[place.array].size() ? &runs_[place.array].bits[place.position] : nullptr;
  if (place.array == runs_.size() && place.position < tail_.count) return &tail_.bits[place.position];
  return nullptr;
}

// Because alike sets hold a row at the same place, a place from one of them can be checked here
// first, before the caller falls back to find.
const uint64_t* CellRuns::at_place(Place place, uint64_t row_id) const {
  if (place.array < runs_.size()) {
    const Run& run = runs_[place.array];
    return place.position < run.size() && (*run.rows)[place.position] == row_id ? &run.bits[place.position] : nullptr;
  }
  if (place.array == runs_.size() && place.position < tail_.count && tail_.ids[place.position] == row_id)
    return &tail_.bits[place.position];
  return nullptr;
}

size_t CellRuns::count_between(uint64_t low, uint64_t high) const {
  size_t total = 0;
  for_each_source(low, high, [&](const uint64_t*, const uint64_t*, size_t count) { total += count; });
  return total;
}

// rank must be below size().
std::pair<uint64_t, uint64_t> CellRuns::nth(size_t rank) const {
  Array arrays_of_cells[kMaxArrays];
  const size_t count = arrays(arrays_of_cells);
  // With a single array the cell of that rank is simply its entry at that index.
  if (count == 1) return {arrays_of_cells[0].ids[rank], arrays_of_cells[0].bits[rank]};
  // The smallest row id with more than `rank` row ids at or below it.
  const auto at_or_below = [&](uint64_t id) {
    // The largest id is special-cased because id + 1 would wrap to 0.
    if (id == std::numeric_limits<uint64_t>::max()) return size_;
    size_t below = 0;
    // lower_bound(id + 1) counts the ids <= id in each run.
    for (const Run& run : runs_) below += run.rows->lower_bound(id + 1);
    for (size_t i = 0; i < tail_.count; ++i) below += tail_.ids[i] <= id;
    return below;
  };
  uint64_t low = 0;
  uint64_t high = std::numeric_limits<uint64_t>::max();
  // This binary search over the whole id space takes at most 64 steps. For ids {3, 7, 9} and rank
  // 1, at_or_below(6) is 1, which is not > 1, while at_or_below(7) is 2, so low ends at 7.
  while (low < high) {
    const uint64_t middle = low + (high - low) / 2;
    if (at_or_below(middle) > rank)
      high = middle;
    else
      low = middle + 1;
  }
  return {low, *find(low)};
}

size_t CellRuns::arrays(Array* out) const {
  size_t count = 0;
  for (const Run& run : runs_)
    out[count++] = {run.rows.get(), run.rows->data(), run.bits.data(), run.size(), &run.values};
  // The tail has no RowIdRun or ValueOrder, so those fields are null for it.
  if (tail_.count > 0) out[count++] = {nullptr, tail_.ids, tail_.bits, tail_.count, nullptr};
  return count;
}

// ---- Reading by value ----

CellRuns::TailOrder CellRuns::tail_order() const {
  static_assert(kTailCells <= ValueOrder::kFewCells);
  uint64_t keys[kTailCells];
  uint32_t positions[kTailCells];
  size_t count = 0;
  for (size_t i = 0; i < tail_.count; ++i)
    if (!tail_.nulls[i]) {
      // Null cells are left out, so they never appear in any reading by value.
      keys[count] = tail_.bits[i] ^ flip_;
      positions[count++] = static_cast<uint32_t>(i);
    }
  // By key, then by position, which is row-id order.
  TailOrder order;
  uint64_t sorted_keys[kTailCells];
  // Equal keys keep their ascending positions, which are also ascending row ids.
  ValueOrder::order_few(keys, positions, count, sorted_keys, order.positions);
  order.count = count;
  return order;
}

size_t CellRuns::value_cursors(uint64_t low, uint64_t high, const TailOrder& tail, ValueCursor* out) const {
  size_t count = 0;
  for (size_t r = 0; r < runs_.size(); ++r) {
    const Run& run = runs_[r];
    const uint32_t* positions = run.values.positions();
    const uint64_t* bits = run.bits.data();
    // A low of 0 skips the search; a high at the maximum avoids high + 1 wrapping to 0.
    const size_t begin = low == 0 ? 0 : run.values.lower_bound(low, bits, flip_);
    const size_t end = high == std::numeric_limits<uint64_t>::max() ? run.values.size()
                                                                    : run.values.lower_bound(high + 1, bits, flip_);
    if (begin < end) out[count++] = {positions + begin, positions + end, run.rows->data(), bits, r};
  }
  const uint32_t* positions = tail.positions;
  const auto key_below = [&](uint32_t position, uint64_t key) { return (tail_.bits[position] ^ flip_) < key; };
  const uint32_t* begin = std::lower_bound(positions, positions + tail.count, low, key_below);
  const uint32_t* end = high == std::numeric_limits<uint64_t>::max()
                            ? positions + tail.count
                            : std::lower_bound(begin, positions + tail.count, high + 1, key_below);
  // The tail's cursor uses the array number runs_.size(), matching Place.
  if (begin < end) out[count++] = {begin, end, tail_.ids, tail_.bits, runs_.size()};
  return count;
}

size_t CellRuns::count_keys_between(uint64_t low, uint64_t high) const {
  if (low > high) return 0;
  const TailOrder tail = tail_order();
  ValueCursor sources[kMaxArrays];
  const size_t count = value_cursors(low, high, tail, sources);
  size_t cells = 0;
  // Each cursor's length is the number of its cells in range, so no cell is read.
  for (size_t s = 0; s < count; ++s) cells += static_cast<size_t>(sources[s].end - sources[s].at);
  return cells;
}

void CellRuns::rows_of_key(uint64_t key, std::vector<uint64_t>& out) const {
  // The earlier contents of out are kept; merges apply only from `begin` onward.
  const size_t begin = out.size();
  size_t contributed = 0;
  // Appends the row ids of the key from each array: each array's ascend, and
  // are merged with those of the arrays before.
  const auto take = [&](const uint32_t* at, const uint32_t* end, const uint64_t* ids, const uint64_t* bits) {
    const size_t before = out.size();
    // Within one array, positions with the same key come in ascending row-id order, and the walk
    // stops at the first other key.
    for (; at != end && (bits[*at] ^ flip_) == key; ++at) out.push_back(ids[*at]);
    // The first array to contribute needs no merge; each later one merges its ascending ids into
    // those already gathered.
    if (out.size() != before && contributed++ > 0)
      std::inplace_merge(out.begin() + static_cast<std::ptrdiff_t>(begin),
                         out.begin() + static_cast<std::ptrdiff_t>(before), out.end());
  };
  for (const Run& run : runs_) {
    const uint32_t* positions = run.values.positions();
    const uint64_t* bits = run.bits.data();
    take(positions + run.values.lower_bound(key, bits, flip_), positions + run.values.size(), run.rows->data(), bits);
  }
  const TailOrder tail = tail_order();
  const auto key_below = [&](uint32_t position, uint64_t wanted) { return (tail_.bits[position] ^ flip_) < wanted; };
  take(std::lower_bound(tail.positions, tail.positions + tail.count, key, key_below), tail.positions + tail.count,
       tail_.ids, tail_.bits);
}

std::vector<uint64_t> CellRuns::distinct_keys() const {
  // Each array's keys ascending, merged with those before.
  std::vector<uint64_t> keys;
  std::vector<uint64_t> more;
  const auto merge_in = [&] {
    std::vector<uint64_t> both;
    both.reserve(keys.size() + more.size());
    // set_union keeps one copy of a key found in both lists.
    std::set_union(keys.begin(), keys.end(), more.begin(), more.end(), std::back_inserter(both));
    keys = std::move(both);
    more.clear();
  };
  for (const Run& run : runs_) {
    // The first run's keys go straight into keys; later arrays gather in more and are unioned in.
    std::vector<uint64_t>& into = keys.empty() ? keys : more;
    run.values.append_distinct_keys(run.bits.data(), flip_, into);
    if (!more.empty()) merge_in();
  }
  const TailOrder tail = tail_order();
  for (size_t i = 0; i < tail.count; ++i) {
    const uint64_t key = tail_.bits[tail.positions[i]] ^ flip_;
    // The tail order is sorted by key, so a repeat can only be adjacent.
    if (more.empty() || more.back() != key) more.push_back(key);
  }
  if (!more.empty()) merge_in();
  return keys;
}

size_t CellRuns::allocated_bytes() const {
  // The runs vector's capacity is counted; shared row ids count in full for each set.
  size_t bytes = runs_.capacity() * sizeof(Run);
  for (const Run& run : runs_)
    bytes += run.rows->allocated_bytes() + run.bits.size() * sizeof(uint64_t) + run.values.allocated_bytes();
  return bytes;
}

}  // namespace vv
