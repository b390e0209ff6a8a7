#include "view/operations/indexed_ordering.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <memory>
#include <vector>

#include "table/utils/scratch_vector.h"
#include "table/utils/work_limits.h"

namespace vv {
namespace {

constexpr uint64_t kSign = uint64_t{1} << 63;
constexpr uint64_t kInfinity = 0x7FF0000000000000;

// Rows gathered between two polls of the work limits.
constexpr size_t kGatherBlock = size_t{1} << 20;
// How far ahead of the row at hand a walk fetches the cells it reads.
constexpr size_t kAhead = 64;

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

// Writes the positions of a stretch's cells to out, in its order; returns
// the end of what it wrote, or null when the work limits stop it.
uint32_t* write_stretch(const IndexedCells& cells, const uint64_t* keys, const KeyStretch& stretch, uint32_t* out) {
  const ValueOrder& order = *cells.order;
  const size_t begin = stretch.low == 0 ? 0 : order.lower_bound(stretch.low, keys, cells.flip);
  const size_t end =
      stretch.high == ~uint64_t{0} ? order.size() : order.lower_bound(stretch.high + 1, keys, cells.flip);
  if (begin >= end) return out;
  const uint32_t* from = order.positions();
  if (!stretch.reversed) return std::copy(from + begin, from + end, out);
  uint32_t* const first = out;
  uint32_t* const last = std::reverse_copy(from + begin, from + end, out);
  // The rows of one key now stand in descending position: each such group
  // is turned back.
  const size_t count = static_cast<size_t>(last - first);
  size_t at = 0;
  size_t polled = 0;
  while (at < count) {
    if (at - polled >= kGatherBlock) {
      if (!poll_work()) return nullptr;
      polled = at;
    }
    const uint64_t key = keys[first[at]];
    size_t next = at + 1;
    for (; next < count && keys[first[next]] == key; ++next)
      if (next + kAhead < count) __builtin_prefetch(keys + first[next + kAhead]);
    std::reverse(first + at, first + next);
    if (next + kAhead < count) __builtin_prefetch(keys + first[next + kAhead]);
    at = next;
  }
  return last;
}

// The positions of every cell in the answer's order. None when the index
// and the null set of the key column (cells' column `key`) do not account
// for every row, or, with `stopped` set, when the work limits stop it.
std::optional<ScratchVector<uint32_t>> index_order(const IndexedCells& cells, size_t key, ColumnType type,
                                                   bool ascending, bool& stopped) {
  const uint64_t* keys = cells.bits[key];
  const ScanNulls& nulls = cells.nulls[key];
  if (cells.order->size() + nulls.count() != cells.count) return std::nullopt;
  ScratchVector<uint32_t> positions;
  positions.resize(cells.count);
  uint32_t* out = positions.data();
  // Null is below every value: all its rows tie, in ascending position.
  const auto write_nulls = [&] {
    if (nulls.count() == 0) return true;
    for (size_t at = 0; at < cells.count; at += kGatherBlock) {
      if (at > 0 && !poll_work()) return false;
      for (size_t p = at; p < std::min(cells.count, at + kGatherBlock); ++p)
        if (keys[p] == nulls.marker && nulls.is_null(cells.row_ids[p], keys[p])) *out++ = static_cast<uint32_t>(p);
    }
    return true;
  };
  std::vector<KeyStretch> stretches = ascending_stretches(type);
  if (!ascending) {
    std::reverse(stretches.begin(), stretches.end());
    for (KeyStretch& stretch : stretches) stretch.reversed = !stretch.reversed;
  }
  stopped = ascending && !write_nulls();
  for (size_t s = 0; s < stretches.size() && !stopped; ++s) {
    out = write_stretch(cells, keys, stretches[s], out);
    stopped = out == nullptr;
  }
  stopped = stopped || (!ascending && !write_nulls());
  if (stopped || out != positions.data() + cells.count) return std::nullopt;
  return positions;
}

OrderedCells no_rows(size_t shown) {
  OrderedCells out;
  out.cells.assign(shown, std::make_shared<const ColumnCells>());
  return out;
}

}  // namespace

std::optional<OrderedCells> order_table_by_index(const Column& rows, std::span<const Column* const> shown,
                                                 const RowOrderKey& key, uint64_t offset, std::optional<uint64_t> limit,
                                                 bool row_ids) {
  const Column* key_column = key.column.get();
  if (!key_column) return std::nullopt;
  const ColumnType type = key_column->type();
  if (type == ColumnType::String || (type == ColumnType::UInt64 && key.ranks)) return std::nullopt;
  const uint64_t table_rows = rows.row_count();
  if (table_rows > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  // The positions in order, and the answer's arrays.
  const uint64_t per_row = sizeof(uint32_t) + shown.size() * (sizeof(uint64_t) + 1) + (row_ids ? sizeof(uint64_t) : 0);
  if (!work_continues(table_rows, table_rows * per_row)) return no_rows(shown.size());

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
    bool stopped = false;
    const std::optional<ScratchVector<uint32_t>> order = index_order(cells, key_at, type, key.ascending, stopped);
    if (stopped) answer = no_rows(shown.size());
    if (!order) return;
    const size_t n = cells.count;
    const uint64_t wanted = limit && offset <= std::numeric_limits<uint64_t>::max() - *limit ? offset + *limit : n;
    const size_t bound = static_cast<size_t>(std::min<uint64_t>(n, wanted));
    const size_t first = static_cast<size_t>(std::min<uint64_t>(offset, bound));
    const size_t kept = bound - first;
    OrderedCells out;
    out.count = kept;
    if (row_ids) out.rows.resize(kept);
    std::vector<std::shared_ptr<ColumnCells>> gathered(shown.size());
    for (std::shared_ptr<ColumnCells>& each : gathered) {
      each = std::make_shared<ColumnCells>();
      each->bits.resize(kept);
      each->state.resize(kept);
    }
    const uint32_t* positions = order->data() + first;
    // Column by column: each pass reads one array at random, fetched ahead.
    for (size_t at = 0; at < kept; at += kGatherBlock) {
      if (at > 0 && !poll_work()) {
        answer = no_rows(shown.size());
        return;
      }
      const size_t end = std::min(kept, at + kGatherBlock);
      if (row_ids) {
        uint64_t* to = out.rows.data();
        for (size_t i = at; i < end; ++i) {
          if (i + kAhead < kept) __builtin_prefetch(cells.row_ids + positions[i + kAhead]);
          to[i] = cells.row_ids[positions[i]];
        }
      }
      for (size_t s = 0; s < shown_at.size(); ++s) {
        const uint64_t* from = cells.bits[shown_at[s]];
        const ScanNulls& nulls = cells.nulls[shown_at[s]];
        uint64_t* bits = gathered[s]->bits.data();
        uint8_t* state = gathered[s]->state.data();
        for (size_t i = at; i < end; ++i) {
          if (i + kAhead < kept) __builtin_prefetch(from + positions[i + kAhead]);
          const size_t p = positions[i];
          const uint64_t cell = from[p];
          bits[i] = cell;
          // The null set is asked, by row id, only for a marker.
          state[i] = cell == nulls.marker && nulls.is_null(cells.row_ids[p], cell);
        }
      }
    }
    out.cells.assign(gathered.begin(), gathered.end());
    answer = std::move(out);
  });
  if (!indexed) return std::nullopt;
  return answer;
}

}  // namespace vv
