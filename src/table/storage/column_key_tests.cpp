// Column::rows_passing: the rows on which a test of each of several columns'
// cells holds, listed from one column's value index and read on the others
// at the candidates' places, so that only the candidates' cells are read.

#include <algorithm>
#include <vector>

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

std::expected<std::vector<uint64_t>, ColumnError> Column::rows_passing(std::span<const KeyTest> tests) {
  std::vector<uint64_t> rows;
  if (tests.empty()) return rows;
  std::vector<const Column*> columns;
  columns.reserve(tests.size());
  for (const KeyTest& test : tests) columns.push_back(test.column);
  const CellsReadLocks locks(columns);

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

  const Cells& listed = locks.cells_of(tests[0].column);
  PollEvery polls(kItemsPerPoll, sizeof(uint64_t));
  bool stopped = false;

  // Many candidates: their places lie all over the arrays, so when the
  // columns lie alike every row is read in array order instead, each
  // column's cell at the same position.
  size_t candidates = 0;
  for (const auto& [first, last] : tests[0].keys) candidates += listed.rows.count_keys_between(first, last);
  if (candidates * kScanShare >= listed.rows.size()) {
    // Each column's arrays, when they hold the same row ids at the same
    // places as the first column's: runs alike share their row ids, a
    // tail's few are compared.
    std::vector<std::vector<CellRuns::Array>> arrays;
    const auto lie_alike = [&] {
      CellRuns::Array found[CellRuns::kMaxArrays];
      for (const KeyTest& test : tests) {
        const size_t count = locks.cells_of(test.column).rows.arrays(found);
        arrays.emplace_back(found, found + count);
        const std::vector<CellRuns::Array>& first = arrays.front();
        if (count != first.size()) return false;
        for (size_t a = 0; a < count; ++a) {
          const CellRuns::Array& mine = arrays.back()[a];
          if (mine.size != first[a].size || mine.rows != first[a].rows ||
              (!mine.rows && !std::equal(mine.ids, mine.ids + mine.size, first[a].ids)))
            return false;
        }
      }
      return true;
    };
    if (lie_alike()) {
      std::vector<const Cells*> cells;
      for (const KeyTest& test : tests) cells.push_back(&locks.cells_of(test.column));
      std::vector<uint8_t> keep(kScanBlock);
      // The first test's candidates bound the rows kept; a block's worth
      // more lets each block write all its rows before dropping some.
      rows.reserve(candidates + kScanBlock);
      for (size_t a = 0; a < arrays.front().size(); ++a) {
        const CellRuns::Array& first = arrays.front()[a];
        for (size_t begin = 0; begin < first.size; begin += kScanBlock) {
          const size_t n = std::min(kScanBlock, first.size - begin);
          if (!polls.steps(n)) return std::unexpected(ColumnError::work_stopped());
          std::fill_n(keep.begin(), n, uint8_t{1});
          for (size_t t = 0; t < tests.size(); ++t)
            keep_admitted(*tests[t].column, *cells[t], tests[t].keys, first.ids + begin, arrays[t][a].bits + begin, n,
                          keep.data());
          // The kept rows appended without a branch per row: each is
          // written, and the end moves past it only when it is kept.
          size_t end = rows.size();
          rows.resize(end + n);
          for (size_t at = 0; at < n; ++at) {
            rows[end] = first.ids[begin + at];
            end += keep[at];
          }
          rows.resize(end);
        }
      }
      return rows;
    }
  }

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

}  // namespace vv
