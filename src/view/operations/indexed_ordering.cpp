#include "view/operations/indexed_ordering.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

#include "table/utils/scratch_vector.h"
#include "table/utils/work_limits.h"

namespace vv {
namespace {

constexpr uint64_t kSign = uint64_t{1} << 63;
constexpr uint64_t kInfinity = 0x7FF0000000000000;

// Rows walked or gathered between two polls of the work limits.
constexpr size_t kGatherBlock = size_t{1} << 20;
// How far ahead of the row at hand a walk fetches the cells it reads.
constexpr size_t kAhead = 256;

// Starts fetching the cell a walk reads kAhead rows later. Over a table much
// larger than the caches nearly every such read misses, and the core holds
// few misses into its first-level cache at once: fetched into the outer
// caches only, far ahead, more of them are in flight and the walk's own
// read then finds its line there.
inline void fetch_ahead(const uint64_t* cell) { __builtin_prefetch(cell, 0, 1); }

// The cells of the index with keys in [low, high], in ascending key order
// or, `reversed`, descending; the rows of one key ascend either way.
struct KeyStretch {
  uint64_t low;
  uint64_t high;
  bool reversed;
};

// The stretches of a key column's index in ascending value order. A Float64
// key is its bit pattern: the negative numbers lie above the positive ones
// in reverse (-0.0 lowest), and the NaNs of either sign above each half;
// the NaNs come last, by bit pattern.
std::vector<KeyStretch> ascending_stretches(ColumnType type) {
  if (type != ColumnType::Float64) return {{0, ~uint64_t{0}, false}};
  return {{kSign, kSign | kInfinity, true},
          {0, kInfinity, false},
          {kInfinity + 1, kSign - 1, false},
          {kSign | (kInfinity + 1), ~uint64_t{0}, false}};
}

// The answer's order: the position of each row, and with `keyed` the key
// column's cells in that order (its bits, and its state as
// Column::read_bits gives it), read as the order is made.
struct IndexWalk {
  ScratchVector<uint32_t> positions;
  ColumnCells keys;
  bool keyed = false;
};

// Positions whose keys a run of equal keys takes whole when the keys at its
// two ends are equal (the keys between them, ordered, are then equal too).
constexpr size_t kStride = 16;

// Calls f(begin, end, key) for each run [begin, end) of equal keys among
// positions[0, count), whose keys are ordered (either way), in turn. A key
// shared by many rows is read at one position in kStride of them. False
// when the work limits stop it.
template <class F>
bool for_each_key_run(const uint32_t* positions, size_t count, const uint64_t* keys, F&& f) {
  PollEvery poll(kGatherBlock);
  for (size_t at = 0; at < count;) {
    const uint64_t key = keys[positions[at]];
    size_t next = at + 1;
    while (next < count) {
      if (next + kAhead < count) fetch_ahead(keys + positions[next + kAhead]);
      if (next + kStride <= count && keys[positions[next + kStride - 1]] == key) {
        next += kStride;
      } else if (keys[positions[next]] == key) {
        ++next;
      } else {
        break;
      }
    }
    f(at, next, key);
    if (!poll.steps(next - at)) return false;
    at = next;
  }
  return true;
}

// Appends the positions of a stretch's cells to the walk, from `at` on, in
// the stretch's order; returns where it ended, or none when the work limits
// stop it.
std::optional<size_t> write_stretch(const IndexedCells& cells, const uint64_t* keys, const KeyStretch& stretch,
                                    IndexWalk& walk, size_t at) {
  const ValueOrder& order = *cells.order;
  const size_t begin = stretch.low == 0 ? 0 : order.lower_bound(stretch.low, keys, cells.flip);
  const size_t end =
      stretch.high == ~uint64_t{0} ? order.size() : order.lower_bound(stretch.high + 1, keys, cells.flip);
  if (begin >= end) return at;
  const uint32_t* from = order.positions() + begin;
  uint32_t* const first = walk.positions.data() + at;
  uint64_t* const key_out = walk.keyed ? walk.keys.bits.data() + at : nullptr;
  const size_t count = end - begin;
  if (!stretch.reversed) {
    std::copy(from, from + count, first);
    if (!key_out) return at + count;
    const bool done = for_each_key_run(first, count, keys, [key_out](size_t run, size_t run_end, uint64_t key) {
      std::fill(key_out + run, key_out + run_end, key);
    });
    if (!done) return std::nullopt;
    return at + count;
  }
  std::reverse_copy(from, from + count, first);
  // The rows of one key now stand in descending position: each such run is
  // turned back.
  const bool done = for_each_key_run(first, count, keys, [first, key_out](size_t run, size_t run_end, uint64_t key) {
    std::reverse(first + run, first + run_end);
    if (key_out) std::fill(key_out + run, key_out + run_end, key);
  });
  if (!done) return std::nullopt;
  return at + count;
}

// The walk of every cell in the answer's order. None when the index and the
// null set of the key column (cells' column `key`) do not account for every
// row, or when the work limits stop it.
std::optional<IndexWalk> index_order(const IndexedCells& cells, size_t key, ColumnType type, bool ascending,
                                     bool keyed) {
  const uint64_t* keys = cells.bits[key];
  const ScanNulls& nulls = cells.nulls[key];
  if (cells.order->size() + nulls.count() != cells.count) return std::nullopt;
  IndexWalk walk;
  walk.positions.resize(cells.count);
  walk.keyed = keyed;
  if (keyed) {
    walk.keys.bits.resize(cells.count);
    walk.keys.state.assign(cells.count, 0);
  }
  size_t at = 0;
  // Null is below every value: all its rows tie, in ascending position.
  const auto write_nulls = [&] {
    if (nulls.count() == 0) return true;
    return for_each_batch(cells.count, kGatherBlock, [&](size_t block, size_t block_end) {
      for (size_t p = block; p < block_end; ++p) {
        if (keys[p] != nulls.marker || !nulls.is_null(cells.row_ids[p], keys[p])) continue;
        if (keyed) {
          walk.keys.bits[at] = keys[p];
          walk.keys.state[at] = 1;
        }
        walk.positions[at++] = static_cast<uint32_t>(p);
      }
    });
  };
  std::vector<KeyStretch> stretches = ascending_stretches(type);
  if (!ascending) {
    std::reverse(stretches.begin(), stretches.end());
    for (KeyStretch& stretch : stretches) stretch.reversed = !stretch.reversed;
  }
  if (ascending && !write_nulls()) return std::nullopt;
  for (const KeyStretch& stretch : stretches) {
    const std::optional<size_t> end = write_stretch(cells, keys, stretch, walk, at);
    if (!end) return std::nullopt;
    at = *end;
  }
  if (!ascending && !write_nulls()) return std::nullopt;
  if (at != cells.count) return std::nullopt;
  return walk;
}

}  // namespace

std::optional<OrderedCells> order_table_by_index(const Column& rows, std::span<const Column* const> shown,
                                                 const RowOrderKey& key, uint64_t offset, std::optional<uint64_t> limit,
                                                 bool row_ids) {
  const Column* key_column = key.column.get();
  if (!key_column) return std::nullopt;
  const ColumnType type = key_column->type();
  if (type == ColumnType::String || (type == ColumnType::UInt64 && key.ranks)) return std::nullopt;

  // The rows' column, the shown ones and the key's, each listed once.
  std::vector<const Column*> columns{&rows};
  std::vector<size_t> shown_at;
  const auto listed = [&columns](const Column* column) {
    auto at = std::find(columns.begin(), columns.end(), column);
    if (at == columns.end()) at = columns.insert(at, column);
    return static_cast<size_t>(at - columns.begin());
  };
  for (const Column* column : shown) shown_at.push_back(listed(column));
  const size_t key_at = listed(key_column);

  std::optional<OrderedCells> answer;
  const bool indexed = Column::read_indexed(columns, key_at, [&](const IndexedCells& cells) {
    if (cells.count > std::numeric_limits<uint32_t>::max()) return;
    // The positions in order, and the answer's arrays, announced once the
    // walk is sure to go.
    const uint64_t per_row =
        sizeof(uint32_t) + shown.size() * (sizeof(uint64_t) + 1) + (row_ids ? sizeof(uint64_t) : 0);
    if (!work_continues(cells.count, cells.count * per_row)) {
      answer = OrderedCells::work_stopped(shown.size());
      return;
    }
    // The key column's cells, when shown, are read as the order is made.
    const bool keyed = std::find(shown_at.begin(), shown_at.end(), key_at) != shown_at.end();
    std::optional<IndexWalk> walk = index_order(cells, key_at, type, key.ascending, keyed);
    if (stopped_work()) answer = OrderedCells::work_stopped(shown.size());
    if (!walk) return;
    const size_t n = cells.count;
    const uint64_t wanted = limit && offset <= std::numeric_limits<uint64_t>::max() - *limit ? offset + *limit : n;
    const size_t bound = static_cast<size_t>(std::min<uint64_t>(n, wanted));
    const size_t first = static_cast<size_t>(std::min<uint64_t>(offset, bound));
    const size_t kept = bound - first;
    OrderedCells out;
    out.count = kept;
    if (row_ids) out.rows.resize(kept);
    if (keyed && kept < n) {
      ColumnCells cut;
      cut.bits.assign(walk->keys.bits.begin() + static_cast<std::ptrdiff_t>(first),
                      walk->keys.bits.begin() + static_cast<std::ptrdiff_t>(bound));
      cut.state.assign(walk->keys.state.begin() + static_cast<std::ptrdiff_t>(first),
                       walk->keys.state.begin() + static_cast<std::ptrdiff_t>(bound));
      walk->keys = std::move(cut);
    }
    std::shared_ptr<ColumnCells> key_cells = keyed ? std::make_shared<ColumnCells>(std::move(walk->keys)) : nullptr;
    std::vector<std::shared_ptr<ColumnCells>> gathered(shown.size());
    for (size_t s = 0; s < shown.size(); ++s) {
      if (shown_at[s] == key_at) {
        gathered[s] = key_cells;
        continue;
      }
      gathered[s] = std::make_shared<ColumnCells>();
      gathered[s]->bits.resize(kept);
      gathered[s]->state.resize(kept);
    }
    const uint32_t* positions = walk->positions.data() + first;
    // Column by column: each pass reads one array at random, fetched ahead.
    const bool gathered_all = for_each_batch(kept, kGatherBlock, [&](size_t at, size_t end) {
      if (row_ids) {
        uint64_t* to = out.rows.data();
        for (size_t i = at; i < end; ++i) {
          if (i + kAhead < kept) fetch_ahead(cells.row_ids + positions[i + kAhead]);
          to[i] = cells.row_ids[positions[i]];
        }
      }
      for (size_t s = 0; s < shown_at.size(); ++s) {
        if (shown_at[s] == key_at) continue;
        const uint64_t* from = cells.bits[shown_at[s]];
        const ScanNulls& nulls = cells.nulls[shown_at[s]];
        uint64_t* bits = gathered[s]->bits.data();
        uint8_t* state = gathered[s]->state.data();
        for (size_t i = at; i < end; ++i) {
          if (i + kAhead < kept) fetch_ahead(from + positions[i + kAhead]);
          const size_t p = positions[i];
          const uint64_t cell = from[p];
          bits[i] = cell;
          // The null set is asked, by row id, only for a marker.
          state[i] = cell == nulls.marker && nulls.is_null(cells.row_ids[p], cell);
        }
      }
    });
    if (!gathered_all) {
      answer = OrderedCells::work_stopped(shown.size());
      return;
    }
    out.cells.assign(gathered.begin(), gathered.end());
    answer = std::move(out);
  });
  if (!indexed) return std::nullopt;
  return answer;
}

}  // namespace vv
