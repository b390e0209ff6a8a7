// Column::rows_passing: the rows on which a test of each of several columns'
// cells holds, listed from one column's value index and read on the others
// at the candidates' places, so that only the candidates' cells are read;
// or, when many rows are candidates, found by a walk of every row that
// tests the columns side by side, which Column::cells_passing also uses to
// gather the shown columns' cells at the rows it keeps.

#include <algorithm>
#include <vector>

#include "table/storage/aligned_cells.h"
#include "table/storage/column.h"
#include "table/storage/column_cells_read_locks.h"
#include "table/storage/column_keys.h"
#include "table/utils/work_limits.h"

namespace vv {

namespace {

// The share of a table's rows (one in so many) from which the candidates
// of a conjunction are read by a walk of every row rather than by the
// value index.
constexpr size_t kScanShare = 8;
// The rows of a walk of every row tested together, condition by condition.
constexpr size_t kScanBlock = 4096;

// Whether the key lies in one of the intervals (ascending and disjoint):
// a look at each of a few, a binary search among many (a text test's).
bool admitted(const Column::KeyIntervals& keys, uint64_t key) {
  constexpr size_t kFewIntervals = 4;
  if (keys.size() <= kFewIntervals) {
    for (const auto& [first, last] : keys)
      if (first <= key && key <= last) return true;
    return false;
  }
  const auto after = std::upper_bound(keys.begin(), keys.end(), key,
                                      [](uint64_t wanted, const auto& interval) { return wanted < interval.first; });
  return after != keys.begin() && key <= std::prev(after)->second;
}

// How many cells of the column's value index lie in the intervals.
size_t cells_between(const CellRuns& rows, const Column::KeyIntervals& keys) {
  size_t count = 0;
  for (const auto& [first, last] : keys) count += rows.count_keys_between(first, last);
  return count;
}

}  // namespace

// Clears keep[j] for each of the n cells (row ids[j], stored bits[j]) of the
// column on which the test fails. One interval is tested on every cell
// without a branch; a cell holding the null marker is settled by the null
// set only when its key passed.
void Column::keep_admitted(const Column& column, const Cells& cells, const KeyIntervals& keys, const uint64_t* ids,
                           const uint64_t* bits, size_t n, uint8_t* keep) {
  const uint64_t flip = column_keys::key_of(column.type_, 0);
  if (keys.size() == 1) {
    const uint64_t low = keys.front().first;
    const uint64_t width = keys.front().second - low;
    for (size_t j = 0; j < n; ++j) keep[j] &= ((bits[j] ^ flip) - low <= width) ? 1 : 0;
  } else {
    for (size_t j = 0; j < n; ++j) keep[j] &= admitted(keys, bits[j] ^ flip) ? 1 : 0;
  }
  for (size_t j = 0; j < n; ++j)
    if (bits[j] == column.sentinel_ && keep[j] && column.is_null(cells, ids[j], bits[j])) keep[j] = 0;
}

template <class F>
Column::Walk Column::walk_admitted(const CellsReadLocks& locks, std::span<const KeyTest> tests,
                                   std::span<const Column* const> shown, uint64_t bytes_per_row, F&& f) {
  std::vector<const Column*> columns;
  columns.reserve(tests.size() + shown.size());
  for (const KeyTest& test : tests) columns.push_back(test.column);
  columns.insert(columns.end(), shown.begin(), shown.end());

  // Each column's arrays, when they hold the same row ids at the same
  // places as the first column's: runs alike share their row ids, a tail's
  // few are compared. The set-up polls per column, for wide lists.
  std::vector<std::vector<CellRuns::Array>> arrays;
  arrays.reserve(columns.size());
  CellRuns::Array found[CellRuns::kMaxArrays];
  PollEvery setup(1);
  for (const Column* column : columns) {
    if (!setup.step()) return Walk::Stopped;
    const size_t count = locks.cells_of(column).rows.arrays(found);
    arrays.emplace_back(found, found + count);
    const std::vector<CellRuns::Array>& first = arrays.front();
    if (count != first.size()) return Walk::Unaligned;
    for (size_t a = 0; a < count; ++a) {
      const CellRuns::Array& mine = arrays.back()[a];
      if (mine.size != first[a].size || mine.rows != first[a].rows ||
          (!mine.rows && !std::equal(mine.ids, mine.ids + mine.size, first[a].ids)))
        return Walk::Unaligned;
    }
  }

  const size_t block = std::clamp<size_t>(kScanBlock * 8 / columns.size(), 1, kScanBlock);
  PollEvery polls(block, bytes_per_row);
  std::vector<const Cells*> tested;
  tested.reserve(tests.size());
  for (const KeyTest& test : tests) tested.push_back(&locks.cells_of(test.column));
  std::vector<uint8_t> keep(block);
  std::vector<const uint64_t*> bits(shown.size());
  for (size_t a = 0; a < arrays.front().size(); ++a) {
    const CellRuns::Array& first = arrays.front()[a];
    for (size_t begin = 0; begin < first.size; begin += block) {
      const size_t n = std::min(block, first.size - begin);
      if (!polls.steps(n)) return Walk::Stopped;
      std::fill_n(keep.begin(), n, uint8_t{1});
      for (size_t t = 0; t < tests.size(); ++t)
        keep_admitted(*tests[t].column, *tested[t], tests[t].keys, first.ids + begin, arrays[t][a].bits + begin, n,
                      keep.data());
      for (size_t s = 0; s < shown.size(); ++s) bits[s] = arrays[tests.size() + s][a].bits + begin;
      f(first.ids + begin, std::span<const uint64_t* const>(bits), n, keep.data());
    }
  }
  return Walk::Done;
}

std::expected<std::vector<uint64_t>, ColumnError> Column::rows_passing(std::span<const KeyTest> tests) {
  std::vector<uint64_t> rows;
  if (tests.empty()) return rows;
  std::vector<const Column*> columns;
  columns.reserve(tests.size());
  for (const KeyTest& test : tests) columns.push_back(test.column);
  const CellsReadLocks locks(columns);

  // Many candidates: their places lie all over the arrays, so when the
  // columns lie alike every row is read in array order instead, each
  // column's cell at the same position.
  const Cells& listed = locks.cells_of(tests[0].column);
  const size_t candidates = cells_between(listed.rows, tests[0].keys);
  if (candidates * kScanShare >= listed.rows.size()) {
    // The first test's candidates bound the rows kept; a block's worth
    // more lets each block write all its rows before dropping some.
    rows.reserve(candidates + kScanBlock);
    // The kept rows appended without a branch per row: each is written,
    // and the end moves past it only when it is kept.
    const auto append = [&](const uint64_t* ids, std::span<const uint64_t* const>, size_t n, const uint8_t* keep) {
      size_t end = rows.size();
      rows.resize(end + n);
      for (size_t at = 0; at < n; ++at) {
        rows[end] = ids[at];
        end += keep[at];
      }
      rows.resize(end);
    };
    const Walk walk = walk_admitted(locks, tests, {}, sizeof(uint64_t), append);
    if (walk == Walk::Stopped) return std::unexpected(ColumnError::work_stopped());
    if (walk == Walk::Done) return rows;
    rows.clear();
  }

  struct Other {
    const Column* column;
    const Cells* cells;
    const KeyIntervals* keys;
  };
  std::vector<Other> others;
  others.reserve(tests.size() - 1);
  for (size_t t = 1; t < tests.size(); ++t)
    others.push_back({tests[t].column, &locks.cells_of(tests[t].column), &tests[t].keys});
  const auto passes = [&](uint64_t row_id, CellRuns::Place place) {
    for (const Other& other : others) {
      const uint64_t* bits = other.cells->rows.at_place(place, row_id);
      if (!bits) bits = other.cells->rows.find(row_id);
      if (!bits || other.column->is_null(*other.cells, row_id, *bits) ||
          !admitted(*other.keys, column_keys::key_of(other.column->type_, *bits)))
        return false;
    }
    return true;
  };

  PollEvery polls(kItemsPerPoll, sizeof(uint64_t));
  bool stopped = false;
  for (const auto& [first, last] : tests[0].keys) {
    listed.rows.for_each_place_between(first, last, [&](uint64_t row_id, CellRuns::Place place) {
      if (!polls.step()) {
        stopped = true;
        return false;
      }
      if (passes(row_id, place)) rows.push_back(row_id);
      return true;
    });
    if (stopped) return std::unexpected(ColumnError::work_stopped());
  }
  return rows;
}

std::expected<std::optional<AlignedCells>, ColumnError> Column::cells_passing(std::span<const KeyTest> tests,
                                                                              std::span<const Column* const> shown) {
  if (tests.empty()) return std::nullopt;
  std::vector<const Column*> columns;
  columns.reserve(tests.size() + shown.size());
  for (const KeyTest& test : tests) columns.push_back(test.column);
  columns.insert(columns.end(), shown.begin(), shown.end());
  const CellsReadLocks locks(columns);

  const Cells& listed = locks.cells_of(tests[0].column);
  const size_t candidates = cells_between(listed.rows, tests[0].keys);
  if (candidates * kScanShare < listed.rows.size()) return std::nullopt;
  std::vector<ScanNulls> nulls;
  nulls.reserve(shown.size());
  for (const Column* column : shown) nulls.push_back(column->scan_nulls(locks.cells_of(column)));

  // Room for every candidate (no more rows pass), a block's worth more as
  // rows_passing keeps; the memory is announced before it is taken.
  const uint64_t bytes_per_row = shown.size() * (sizeof(uint64_t) + sizeof(uint8_t));
  if (!work_continues(0, candidates * bytes_per_row)) return std::unexpected(ColumnError::work_stopped());
  AlignedCells out;
  out.cells.resize(shown.size());
  for (ColumnCells& cells : out.cells) {
    cells.bits.reserve(candidates + kScanBlock);
    cells.state.reserve(candidates + kScanBlock);
  }
  std::vector<uint32_t> picked(kScanBlock);
  const Walk walk =
      walk_admitted(locks, tests, shown, bytes_per_row,
                    [&](const uint64_t* ids, std::span<const uint64_t* const> bits, size_t n, const uint8_t* keep) {
                      // The kept places listed once without a branch per row, then each
                      // shown column's cells gathered from them.
                      size_t kept = 0;
                      for (size_t j = 0; j < n; ++j) {
                        picked[kept] = static_cast<uint32_t>(j);
                        kept += keep[j];
                      }
                      for (size_t s = 0; s < bits.size(); ++s) {
                        ColumnCells& cells = out.cells[s];
                        cells.bits.resize(out.count + kept);
                        cells.state.resize(out.count + kept);
                        uint64_t* to = cells.bits.data() + out.count;
                        uint8_t* state = cells.state.data() + out.count;
                        const uint64_t* from = bits[s];
                        for (size_t i = 0; i < kept; ++i) to[i] = from[picked[i]];
                        for (size_t i = 0; i < kept; ++i)
                          state[i] = to[i] == nulls[s].marker && nulls[s].is_null(ids[picked[i]], to[i]);
                      }
                      out.count += kept;
                    });
  if (walk == Walk::Stopped) return std::unexpected(ColumnError::work_stopped());
  if (walk == Walk::Unaligned) return std::nullopt;
  return out;
}

}  // namespace vv
