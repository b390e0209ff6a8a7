#include "view/operations/row_ordering.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <string_view>
#include <utility>

#include "table/utils/flat_hash.h"
#include "table/utils/position_sort.h"
#include "table/utils/radix_sort.h"
#include "table/utils/scratch_vector.h"
#include "table/utils/work_limits.h"
#include "view/operations/indexed_ordering.h"

namespace vv {
namespace {

constexpr uint64_t kSign = uint64_t{1} << 63;

// One key's order over the candidate rows: row i sorts by (rank[i],
// code[i]), both ascending. rank separates what the code cannot: 0 for Null,
// 1 for a value, 2 for a NaN; a descending key has both flipped.
struct KeyCodes {
  ScratchVector<uint64_t> code;
  ScratchVector<uint8_t> rank;
};

// The sort value of each text id of a String column: its place in text order.
std::vector<uint64_t> text_id_ranks(const Column& column) {
  const std::vector<std::string_view> texts = column.texts();
  std::vector<uint32_t> ids(texts.size());
  std::iota(ids.begin(), ids.end(), 0);
  std::sort(ids.begin(), ids.end(), [&texts](uint32_t x, uint32_t y) { return texts[x] < texts[y]; });
  std::vector<uint64_t> ranks(texts.size());
  for (size_t r = 0; r < ids.size(); ++r) ranks[ids[r]] = r;
  return ranks;
}

// Codes handled between two polls of the work limits.
constexpr size_t kCodeStretch = size_t{1} << 18;

// The codes of a UInt64 column's values replaced by their ranks, in
// stretches the work limits are polled between: false when they stopped it.
bool rank_values(const RankValues& ranks_of, ScratchVector<uint64_t>& code, const ScratchVector<uint8_t>& rank) {
  std::vector<uint64_t> distinct;
  if (!for_each_batch(code.size(), kCodeStretch, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i)
          if (rank[i] == 1) distinct.push_back(code[i]);
      }))
    return false;
  if (!radix_sort_by(distinct, [](uint64_t value) { return value; }, poll_work)) return false;
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  const std::vector<uint64_t> ranks = ranks_of(distinct);
  return for_each_batch(code.size(), kCodeStretch, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      if (rank[i] != 1) continue;
      const size_t at =
          static_cast<size_t>(std::lower_bound(distinct.begin(), distinct.end(), code[i]) - distinct.begin());
      code[i] = ranks[at];
    }
  });
}

// Turns a key's stored bits (codes.code) and presence (codes.rank: 1 for a
// value, 0 for Null or no cell) into its codes: false when the work limits
// stopped it.
bool finish_codes(const RowOrderKey& key, KeyCodes& codes) {
  const size_t n = codes.code.size();
  if (key.column) {
    switch (key.column->type()) {
      case ColumnType::Int64:
        for (uint64_t& code : codes.code) code ^= kSign;
        break;
      case ColumnType::UInt64:
        if (key.ranks && !rank_values(key.ranks, codes.code, codes.rank)) return false;
        break;
      case ColumnType::Float64:
        for (size_t i = 0; i < n; ++i) {
          uint64_t& code = codes.code[i];
          if (std::isnan(std::bit_cast<double>(code))) {
            if (codes.rank[i] == 1) codes.rank[i] = 2;
          } else {
            code = code & kSign ? ~code : code | kSign;
          }
        }
        break;
      case ColumnType::String: {
        const std::vector<uint64_t> ranks = text_id_ranks(*key.column);
        for (size_t i = 0; i < n; ++i)
          if (codes.rank[i] == 1 && codes.code[i] < ranks.size()) codes.code[i] = ranks[codes.code[i]];
        break;
      }
    }
    // Each pass over the rows is a stretch of its own between polls.
    if (!poll_work()) return false;
    for (size_t i = 0; i < n; ++i)
      if (codes.rank[i] == 0) codes.code[i] = 0;
  }
  if (!key.ascending) {
    if (!poll_work()) return false;
    for (uint64_t& code : codes.code) code = ~code;
    for (uint8_t& rank : codes.rank) rank = static_cast<uint8_t>(2 - rank);
  }
  return poll_work();
}

// The key's codes for the rows; none when the work limits stopped them.
std::optional<KeyCodes> encode(const RowOrderKey& key, const std::vector<uint64_t>& rows) {
  const size_t n = rows.size();
  KeyCodes codes;
  codes.code.assign(n, 0);
  codes.rank.assign(n, 0);
  if (key.column) {
    std::vector<uint8_t> state(n);
    if (!key.column->read_bits(rows, codes.code.data(), state.data())) return std::nullopt;
    for (size_t i = 0; i < n; ++i) codes.rank[i] = state[i] == 0 ? 1 : 0;
  }
  if (!finish_codes(key, codes)) return std::nullopt;
  return codes;
}

// The same from the key column's bits and presence read beforehand (none:
// the key's column is missing, every row Null).
std::optional<KeyCodes> encode_read(const RowOrderKey& key, std::optional<KeyCodes> read, size_t n) {
  KeyCodes codes;
  if (read) {
    codes = std::move(*read);
  } else {
    codes.code.assign(n, 0);
    codes.rank.assign(n, 0);
  }
  if (!finish_codes(key, codes)) return std::nullopt;
  return codes;
}

// The keys folded into one 64-bit code per row when they fit: each key's
// values as their distance from its smallest value, one above the rows of
// rank 0 and one below those of rank 2 (which must all share a code: nulls
// do, NaNs need not) when there are such rows, the first key in the
// highest bits, written to packed[0, n), which may be the first key's
// codes. False, with nothing written, when the widths add up to more than
// 64 bits.
bool pack_codes(const std::vector<KeyCodes>& keys, size_t n, uint64_t* packed) {
  struct Field {
    uint64_t low;
    uint64_t below;  // 1 when some row has rank 0
    uint64_t top;    // the packed value of rank 2
    int width;
  };
  std::vector<Field> fields;
  int total = 0;
  for (const KeyCodes& key : keys) {
    uint64_t low = ~uint64_t{0}, high = 0;
    std::optional<uint64_t> outer[3];
    for (size_t i = 0; i < n; ++i) {
      const uint8_t rank = key.rank[i];
      if (rank == 1) {
        low = std::min(low, key.code[i]);
        high = std::max(high, key.code[i]);
      } else if (!outer[rank]) {
        outer[rank] = key.code[i];
      } else if (*outer[rank] != key.code[i]) {
        return false;
      }
    }
    if (low > high) low = high = 0;
    const uint64_t below = outer[0] ? 1 : 0;
    const uint64_t above = outer[2] ? 1 : 0;
    if (high - low > ~uint64_t{0} - below - above) return false;
    const uint64_t top = high - low + below + above;
    const int width = std::bit_width(top);
    total += width;
    if (total > 64) return false;
    fields.push_back({low, below, top, width});
  }
  for (size_t k = 0; k < keys.size(); ++k) {
    const Field& field = fields[k];
    const KeyCodes& key = keys[k];
    for (size_t i = 0; i < n; ++i) {
      const uint8_t rank = key.rank[i];
      const uint64_t value = rank == 1 ? key.code[i] - field.low + field.below : rank == 0 ? 0 : field.top;
      packed[i] = (k == 0 || field.width == 64 ? 0 : packed[i] << field.width) | value;
    }
  }
  return true;
}

// The same in an array of their own; none when they do not fit.
std::optional<ScratchVector<uint64_t>> packed_codes(const std::vector<KeyCodes>& keys, size_t n) {
  ScratchVector<uint64_t> packed;
  packed.resize(n);
  if (!pack_codes(keys, n, packed.data())) return std::nullopt;
  return packed;
}

// The positions 0..n-1 sorted stably by the keys: one sort of positions by
// code when the keys pack into one code, else the last key sorted first,
// each pass a radix sort by the key's code, then a stable split by its
// rank. Empty when the work limits stop the sort.
ScratchVector<uint32_t> sort_positions(const std::vector<KeyCodes>& keys, size_t n) {
  ScratchVector<uint32_t> order;
  order.resize(n);
  if (std::optional<ScratchVector<uint64_t>> packed = packed_codes(keys, n)) {
    ScratchVector<uint64_t> sorted;
    sorted.resize(n);
    if (!sort_keys_into(packed->data(), n, sorted.data(), order.data(), poll_work)) return {};
    return order;
  }
  std::vector<std::pair<uint64_t, uint32_t>> items(n);
  std::iota(order.begin(), order.end(), 0);
  for (size_t k = keys.size(); k-- > 0;) {
    if (!poll_work()) return {};
    const KeyCodes& key = keys[k];
    for (size_t i = 0; i < n; ++i) items[i] = {key.code[order[i]], order[i]};
    radix_sort_by(items, [](const std::pair<uint64_t, uint32_t>& item) { return item.first; });
    size_t count[3] = {0, 0, 0};
    for (const auto& item : items) ++count[key.rank[item.second]];
    if (count[1] == n) {
      for (size_t i = 0; i < n; ++i) order[i] = items[i].second;
      continue;
    }
    size_t next[3] = {0, count[0], count[0] + count[1]};
    for (const auto& item : items) order[next[key.rank[item.second]]++] = item.second;
  }
  return order;
}

// The best `limit` positions, in order.
ScratchVector<uint32_t> select_positions(const std::vector<KeyCodes>& keys, size_t n, size_t limit) {
  const auto less = [&keys](uint32_t x, uint32_t y) {
    for (const KeyCodes& key : keys) {
      if (key.rank[x] != key.rank[y]) return key.rank[x] < key.rank[y];
      if (key.code[x] != key.code[y]) return key.code[x] < key.code[y];
    }
    return false;
  };
  ScratchVector<uint32_t> order;
  order.resize(n);
  std::iota(order.begin(), order.end(), 0);
  std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(limit), order.end(), less);
  order.resize(limit);
  std::sort(order.begin(), order.end(), less);
  return order;
}

// Items of a part whose keys and cells the caches hold while it is sorted
// and its cells placed.
constexpr size_t kCarriedPart = size_t{1} << 15;
// Rows of a segment the dense read copies between two polls.
constexpr size_t kDenseReadRows = size_t{1} << 18;

// Room for sort_carried_part: a part's keys, places and cells.
// The room for splitting a range (its places, and its cells before they
// are copied back) is kept for the next range, as large as the largest yet.
struct CarryScratch {
  position_sort_detail::Scratch sort;
  ScratchVector<uint32_t> local;
  ScratchVector<uint64_t> bits;
  ScratchVector<uint8_t> state;
  ScratchVector<uint32_t> place;
  ScratchVector<uint64_t> split_bits;
  ScratchVector<uint8_t> split_state;
};

// Sorts keys[first, first + m) by (key, position), m at most kCarriedPart,
// and places the cells' same range alike.
bool sort_carried_part(uint64_t* keys, std::vector<ColumnCells>& cells, size_t first, size_t m, CarryScratch& scratch) {
  uint32_t* local = scratch.local.data();
  std::iota(local, local + m, 0);
  if (!position_sort_detail::sort_part(keys + first, local, m, scratch.sort, poll_work)) return false;
  if (std::is_sorted(local, local + m)) return true;
  for (ColumnCells& column : cells) {
    uint64_t* bits = column.bits.data() + first;
    std::copy(bits, bits + m, scratch.bits.data());
    for (size_t j = 0; j < m; ++j) bits[j] = scratch.bits[local[j]];
    if (column.state.empty()) continue;
    uint8_t* state = column.state.data() + first;
    std::copy(state, state + m, scratch.state.data());
    for (size_t j = 0; j < m; ++j) state[j] = scratch.state[local[j]];
  }
  return true;
}

// Sorts keys[first, first + m) by (key, position), carrying the cells'
// same range along: a range the caches hold is sorted as one part; a larger
// one is split stably by its keys' top digit, reading every array in
// sequence, and each of its parts sorted the same way. A split writes
// through room kept in scratch, and copies back but for a whole array. False
// when the work limits stop it.
bool sort_carried_range(ScratchVector<uint64_t>& keys, std::vector<ColumnCells>& cells, size_t first, size_t m,
                        CarryScratch& scratch) {
  namespace ps = position_sort_detail;
  if (m < 2) return true;
  if (m <= kCarriedPart) return sort_carried_part(keys.data(), cells, first, m, scratch);
  uint64_t any = 0;
  uint64_t every = ~uint64_t{0};
  for (size_t i = first; i < first + m; ++i) {
    any |= keys[i];
    every &= keys[i];
  }
  int shift = 0;
  if (!ps::top_digit(any, every, ps::kMaxDigitBits, shift)) return true;
  if (!poll_work()) return false;
  constexpr size_t kBuckets = size_t{1} << ps::kMaxDigitBits;
  std::vector<size_t> begin(kBuckets + 1, 0);
  for (size_t i = first; i < first + m; ++i) ++begin[((keys[i] >> shift) & (kBuckets - 1)) + 1];
  for (size_t b = 0; b < kBuckets; ++b) begin[b + 1] += begin[b];
  const bool whole = first == 0 && m == keys.size();
  // Where each item goes within the range, so that each array is then
  // split on its own.
  uint32_t* place = room_for(scratch.place, m);
  {
    std::vector<size_t> next(begin.begin(), begin.end() - 1);
    for (size_t i = 0; i < m; ++i)
      place[i] = static_cast<uint32_t>(next[(keys[first + i] >> shift) & (kBuckets - 1)]++);
  }
  // A whole array is split into the room, which then takes the array's
  // place, and the array's memory becomes the room for the next one.
  const auto split = [&]<class T>(ScratchVector<T>& array, ScratchVector<T>& room) {
    const T* from = array.data() + first;
    T* to = room_for(room, m);
    for (size_t i = 0; i < m; ++i) to[place[i]] = from[i];
    if (whole && room.size() == m) {
      std::swap(array, room);
    } else {
      std::copy(to, to + m, array.begin() + static_cast<std::ptrdiff_t>(first));
    }
  };
  split(keys, scratch.split_bits);
  for (ColumnCells& column : cells) {
    if (!poll_work()) return false;
    split(column.bits, scratch.split_bits);
    if (!column.state.empty()) split(column.state, scratch.split_state);
  }
  size_t since_poll = 0;
  for (size_t b = 0; b < kBuckets; ++b) {
    const size_t count = begin[b + 1] - begin[b];
    if (since_poll >= ps::kPollItems) {
      if (!poll_work()) return false;
      since_poll = 0;
    }
    since_poll += count;
    if (!sort_carried_range(keys, cells, first + begin[b], count, scratch)) return false;
  }
  return true;
}

// Sorts the keys ascending, equal keys by position, carrying the cells
// along, in place: afterwards cells[c]'s i-th cell is the one that stood
// beside the i-th key in order (a column with no states carries bits only),
// and no cell was fetched from a random place of a large array. False when
// the work limits stop it.
bool sort_carrying(ScratchVector<uint64_t>& keys, std::vector<ColumnCells>& cells) {
  const size_t part = std::min(keys.size(), kCarriedPart);
  CarryScratch scratch;
  scratch.sort.keys.resize(part);
  scratch.sort.positions.resize(part);
  scratch.sort.begin.resize((size_t{1} << position_sort_detail::kPartDigitBits) + 1);
  scratch.sort.next.resize(size_t{1} << position_sort_detail::kPartDigitBits);
  scratch.local.resize(part);
  scratch.bits.resize(part);
  scratch.state.resize(part);
  return sort_carried_range(keys, cells, 0, keys.size(), scratch);
}

// The cells (each with its states, or bits only) put in the keys' order, in
// place: carried through the sort when the keys pack into one code, else
// gathered by the sorted positions. The keys' codes are spent. False when
// the work limits stop it.
bool carried_order(std::vector<KeyCodes>& keys, std::vector<ColumnCells>& cells, size_t n) {
  if (!keys.empty() && pack_codes(keys, n, keys.front().code.data())) {
    ScratchVector<uint64_t> packed = std::move(keys.front().code);
    keys.clear();
    return poll_work() && sort_carrying(packed, cells);
  }
  const ScratchVector<uint32_t> order = sort_positions(keys, n);
  if (order.size() < n) return false;
  keys.clear();
  for (ColumnCells& column : cells) {
    ColumnCells to;
    to.bits.resize(n);
    for (size_t i = 0; i < n; ++i) to.bits[i] = column.bits[order[i]];
    to.state.resize(column.state.size());
    for (size_t i = 0; i < to.state.size(); ++i) to.state[i] = column.state[order[i]];
    column = std::move(to);
  }
  return true;
}

// The rows of the first key's walk (only the members' when given), in its
// order, up to and including the row that makes `limit` and every row tied
// with it; none when the first key cannot be walked (no column, a String
// column, or one that lacks some of the table's rows).
std::optional<std::vector<uint64_t>> walk_first_key(const RowOrderKey& key, uint64_t table_rows, uint64_t limit,
                                                    const FlatHashSet64* members = nullptr) {
  const Column* column = key.column.get();
  if (!column || column->type() == ColumnType::String || column->row_count() != table_rows) return std::nullopt;
  const bool descending = !key.ascending;
  std::vector<uint64_t> nulls = column->find_nulls();
  if (members) std::erase_if(nulls, [members](uint64_t row) { return !members->contains(row); });
  std::vector<uint64_t> picked;
  if (!descending) {
    picked = nulls;
    if (picked.size() >= limit) return picked;
  }
  if (key.ranks && column->type() == ColumnType::UInt64) {
    // Values in rank order, each with its rows; ties between equal ranks
    // are one group.
    const std::vector<uint64_t> distinct = column->distinct_keys();
    const std::vector<uint64_t> ranks = key.ranks(distinct);
    std::vector<uint32_t> order(distinct.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&ranks](uint32_t x, uint32_t y) { return ranks[x] < ranks[y]; });
    if (descending) std::reverse(order.begin(), order.end());
    for (size_t at = 0; at < order.size();) {
      const uint64_t group = ranks[order[at]];
      for (; at < order.size() && ranks[order[at]] == group; ++at) {
        auto rows = column->find_rows(ColumnValue(distinct[order[at]]));
        if (!rows) continue;
        for (const uint64_t row : *rows)
          if (!members || members->contains(row)) picked.push_back(row);
      }
      if (picked.size() >= limit) return picked;
    }
  } else {
    uint64_t last_key = 0;
    column->for_each_in_value_order(descending, [&](uint64_t row_id, uint64_t key_bits) {
      if (picked.size() >= limit && key_bits != last_key) return false;
      if (members && !members->contains(row_id)) return true;
      picked.push_back(row_id);
      last_key = key_bits;
      return true;
    });
    if (picked.size() >= limit) return picked;
  }
  if (descending) picked.insert(picked.end(), nulls.begin(), nulls.end());
  return picked;
}

// Where the segments of an aligned scan lay: their row ids and counts,
// so that a later scan can tell it met the same cells.
struct SegmentShape {
  const uint64_t* row_ids;
  size_t count;
  bool operator==(const SegmentShape&) const = default;
};

// Adds a segment to the shape, as part of the last stretch when its row
// ids follow that stretch's in memory (a scan cuts each array in pieces).
void add_to_shape(std::vector<SegmentShape>& shape, const uint64_t* row_ids, size_t count) {
  if (!shape.empty() && shape.back().row_ids + shape.back().count == row_ids) {
    shape.back().count += count;
    return;
  }
  shape.push_back({row_ids, count});
}

// The cells of columns[1], columns[2], ... read by one aligned scan (the
// first column only takes part in the test that they hold the same rows),
// in the scan's row order, as a key's codes before finish_codes (bits, and
// rank 1 for a value, 0 for Null), and its segments, with the rows' ids
// when asked for; none when they are not laid out alike, or when the work
// limits, polled as the rows are read, stop the read (stopped_work() tells).
struct DenseCells {
  size_t count = 0;
  std::vector<SegmentShape> shape;
  std::vector<KeyCodes> cells;
  ScratchVector<uint64_t> row_ids;
};

std::optional<DenseCells> read_dense(std::span<const Column* const> columns, bool row_ids = false) {
  DenseCells out;
  bool stopped = false;
  out.cells.resize(columns.size() - 1);
  const bool aligned = Column::scan_aligned(columns, [&](const AlignedSegment& segment) {
    if (out.count == 0) {
      for (KeyCodes& cells : out.cells) {
        cells.code.resize(segment.total);
        cells.rank.resize(segment.total);
      }
      if (row_ids) out.row_ids.resize(segment.total);
    }
    if (stopped) return;
    add_to_shape(out.shape, segment.row_ids, segment.count);
    if (row_ids) std::copy(segment.row_ids, segment.row_ids + segment.count, out.row_ids.data() + out.count);
    // A segment may hold the whole table: it is read a stretch at a time,
    // the work limits polled between two.
    stopped = !for_each_batch(segment.count, kDenseReadRows, [&](size_t from, size_t to) {
      for (size_t c = 1; c < columns.size(); ++c) {
        const uint64_t* bits = segment.bits[c];
        const ScanNulls& nulls = segment.nulls[c];
        std::copy(bits + from, bits + to, out.cells[c - 1].code.data() + out.count + from);
        uint8_t* rank = out.cells[c - 1].rank.data() + out.count;
        for (size_t i = from; i < to; ++i)
          rank[i] = !(bits[i] == nulls.marker && nulls.is_null(segment.row_ids[i], bits[i]));
      }
    });
    out.count += segment.count;
  });
  if (!aligned || stopped) return std::nullopt;
  return out;
}

// Rows gathered between two polls of the work limits.
constexpr size_t kGatherBlock = size_t{1} << 20;
// How far ahead of the row at hand a gather fetches.
constexpr size_t kGatherAhead = 48;

}  // namespace

std::vector<uint64_t> order_rows(const std::vector<uint64_t>& candidates, const std::vector<RowOrderKey>& keys,
                                 std::optional<uint64_t> limit) {
  const size_t n = candidates.size();
  const size_t kept = limit ? static_cast<size_t>(std::min<uint64_t>(*limit, n)) : n;
  if (keys.empty())
    return std::vector<uint64_t>(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(kept));
  // A few of many candidates: walking the first key's index, skipping rows
  // that are no candidates, meets the answer sooner than reading every
  // candidate's keys (about limit x rows / candidates index entries).
  if (kept < n && keys.front().column) {
    const uint64_t table_rows = keys.front().column->row_count();
    if (kept * (table_rows / n) <= 4 * n) {
      FlatHashSet64 members;
      for (const uint64_t row : candidates) members.insert(row);
      if (std::optional<std::vector<uint64_t>> picked = walk_first_key(keys.front(), table_rows, kept, &members)) {
        if (picked->size() < n) {
          if (keys.size() == 1) {
            picked->resize(std::min(kept, picked->size()));
            return std::move(*picked);
          }
          radix_sort_by(*picked, [](uint64_t row_id) { return row_id; });
          return order_rows(*picked, keys, kept);
        }
      }
    }
  }
  // The sort buffers grow with the candidates: each key's codes and ranks,
  // the positions and the sorted pairs.
  if (!work_continues(n, n * (keys.size() * (sizeof(uint64_t) + 1) + 3 * sizeof(uint64_t)))) return {};
  std::vector<KeyCodes> codes;
  codes.reserve(keys.size());
  for (const RowOrderKey& key : keys) {
    std::optional<KeyCodes> encoded = encode(key, candidates);
    if (!encoded) return {};
    codes.push_back(std::move(*encoded));
  }
  const ScratchVector<uint32_t> order = kept < n ? select_positions(codes, n, kept) : sort_positions(codes, n);
  if (order.size() < kept) return {};
  std::vector<uint64_t> rows(kept);
  for (size_t i = 0; i < kept; ++i) rows[i] = candidates[order[i]];
  return rows;
}

std::vector<uint64_t> order_all_rows(const Column& rows, const std::vector<RowOrderKey>& keys,
                                     std::optional<uint64_t> limit) {
  const uint64_t table_rows = rows.row_count();
  if (limit && *limit < table_rows && !keys.empty()) {
    if (std::optional<std::vector<uint64_t>> picked = walk_first_key(keys.front(), table_rows, *limit)) {
      if (keys.size() == 1) {
        picked->resize(static_cast<size_t>(std::min<uint64_t>(*limit, picked->size())));
        return std::move(*picked);
      }
      // The walk's rows hold the answer; the other keys order them.
      radix_sort_by(*picked, [](uint64_t row_id) { return row_id; });
      return order_rows(*picked, keys, limit);
    }
  }
  return order_rows(rows.row_ids(), keys, limit);
}

std::optional<OrderedCells> order_table_cells(const Column& rows, std::span<const Column* const> shown,
                                              const std::vector<RowOrderKey>& keys, uint64_t offset,
                                              std::optional<uint64_t> limit, bool row_ids) {
  // One number key over a bulk-loaded table: its value index is the order.
  if (keys.size() == 1)
    if (std::optional<OrderedCells> walked = order_table_by_index(rows, shown, keys.front(), offset, limit, row_ids))
      return walked;
  const uint64_t table_rows = rows.row_count();
  if (table_rows > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  OrderedCells out;
  // The keys' copies and codes, the sorted positions with their codes, and
  // the answer's arrays.
  // A sort of most rows carries the shown cells (and row ids) along with
  // the keys, read by the first scan: their copies, the split's places and
  // a part's room come on top.
  const uint64_t wanted =
      limit ? (offset > std::numeric_limits<uint64_t>::max() - *limit ? table_rows
                                                                      : std::min<uint64_t>(table_rows, offset + *limit))
            : table_rows;
  const bool carry = !keys.empty() && wanted > offset && wanted * 8 >= table_rows;
  const uint64_t per_row = keys.size() * 2 * (sizeof(uint64_t) + 1) + 2 * sizeof(uint64_t) + sizeof(uint32_t) +
                           shown.size() * (sizeof(uint64_t) + 1) +
                           (carry ? (shown.size() + (row_ids ? 1 : 0)) * 2 * (sizeof(uint64_t) + 1) : 0);
  if (!work_continues(table_rows, table_rows * per_row)) return OrderedCells::work_stopped(shown.size());

  // The key columns copied out by one scan with the rows' column, each
  // once, so that their codes are made and sorted with no lock held.
  std::vector<const Column*> key_columns{&rows};
  std::vector<std::optional<size_t>> key_at;
  for (const RowOrderKey& key : keys) {
    if (!key.column) {
      key_at.emplace_back();
      continue;
    }
    auto at = std::find(key_columns.begin() + 1, key_columns.end(), key.column.get());
    if (at == key_columns.end()) at = key_columns.insert(at, key.column.get());
    key_at.emplace_back(static_cast<size_t>(at - key_columns.begin()) - 1);
  }
  std::vector<size_t> shown_at;
  if (carry) {
    for (const Column* column : shown) {
      auto at = std::find(key_columns.begin() + 1, key_columns.end(), column);
      if (at == key_columns.end()) at = key_columns.insert(at, column);
      shown_at.push_back(static_cast<size_t>(at - key_columns.begin()) - 1);
    }
  }
  std::optional<DenseCells> dense = read_dense(key_columns, carry && row_ids);
  if (!dense && stopped_work()) return OrderedCells::work_stopped(shown.size());
  if (!dense) return std::nullopt;
  const size_t n = dense->count;

  const size_t bound = limit ? static_cast<size_t>(std::min<uint64_t>(
                                   n, offset > std::numeric_limits<uint64_t>::max() - *limit ? n : offset + *limit))
                             : n;
  const size_t first = static_cast<size_t>(std::min<uint64_t>(offset, bound));
  ScratchVector<uint32_t> order;
  if (bound > first) {
    std::vector<KeyCodes> codes;
    codes.reserve(keys.size());
    // A column is read once; a second key over it takes a copy.
    std::vector<size_t> uses(dense->cells.size(), 0);
    for (const std::optional<size_t>& at : key_at)
      if (at) ++uses[*at];
    for (const size_t at : shown_at) ++uses[at];
    for (size_t k = 0; k < keys.size(); ++k) {
      std::optional<KeyCodes> read;
      if (const std::optional<size_t> at = key_at[k]) {
        if (--uses[*at] == 0) {
          read = std::move(dense->cells[*at]);
        } else {
          read.emplace();
          read->code = dense->cells[*at].code;
          read->rank = dense->cells[*at].rank;
        }
      }
      std::optional<KeyCodes> encoded = encode_read(keys[k], std::move(read), n);
      if (!encoded) return OrderedCells::work_stopped(shown.size());
      codes.push_back(std::move(*encoded));
    }
    if (carry) {
      // The shown cells as the scan read them: presence turned to state.
      std::vector<ColumnCells> cells(shown.size());
      for (size_t c = 0; c < shown.size(); ++c) {
        KeyCodes& read = dense->cells[shown_at[c]];
        if (--uses[shown_at[c]] == 0) {
          cells[c].bits = std::move(read.code);
          cells[c].state = std::move(read.rank);
        } else {
          cells[c].bits = read.code;
          cells[c].state = read.rank;
        }
        for (uint8_t& state : cells[c].state) state ^= 1;
        if (!poll_work()) return OrderedCells::work_stopped(shown.size());
      }
      if (row_ids) cells.emplace_back().bits = std::move(dense->row_ids);
      if (!carried_order(codes, cells, n)) return OrderedCells::work_stopped(shown.size());
      const size_t kept = bound - first;
      out.count = kept;
      if (row_ids) {
        const ScratchVector<uint64_t>& ids = cells.back().bits;
        out.rows.assign(ids.begin() + static_cast<std::ptrdiff_t>(first),
                        ids.begin() + static_cast<std::ptrdiff_t>(bound));
        cells.pop_back();
      }
      for (ColumnCells& column : cells) {
        if (first > 0 || bound < n) {
          std::copy(column.bits.begin() + static_cast<std::ptrdiff_t>(first),
                    column.bits.begin() + static_cast<std::ptrdiff_t>(bound), column.bits.begin());
          std::copy(column.state.begin() + static_cast<std::ptrdiff_t>(first),
                    column.state.begin() + static_cast<std::ptrdiff_t>(bound), column.state.begin());
          column.bits.resize(kept);
          column.state.resize(kept);
        }
        out.cells.push_back(std::make_shared<const ColumnCells>(std::move(column)));
      }
      return out;
    }
    if (keys.empty()) {
      order.resize(bound);
      std::iota(order.begin(), order.end(), 0);
    } else if (bound * 8 < n) {
      order = select_positions(codes, n, bound);
    } else {
      order = sort_positions(codes, n);
    }
    if (order.size() < bound) return OrderedCells::work_stopped(shown.size());
  }
  const size_t kept = bound - first;
  std::vector<std::shared_ptr<ColumnCells>> gathered(shown.size());
  for (std::shared_ptr<ColumnCells>& cells : gathered) cells = std::make_shared<ColumnCells>();
  if (kept == 0) {
    out.cells.assign(gathered.begin(), gathered.end());
    return out;
  }
  out.count = kept;
  if (row_ids) out.rows.resize(kept);
  for (const std::shared_ptr<ColumnCells>& cells : gathered) {
    cells->bits.resize(kept);
    cells->state.resize(kept);
  }

  // The row ids and the shown cells gathered by position straight from
  // the stored arrays, in one pass under a second scan, which must meet the
  // cells the first one read (columns only grow: the same segments).
  std::vector<const Column*> scanned{&rows};
  scanned.insert(scanned.end(), shown.begin(), shown.end());
  struct Segment {
    size_t start;
    const uint64_t* row_ids;
    std::vector<const uint64_t*> bits;  // of each shown column
    std::vector<ScanNulls> nulls;
  };
  std::vector<Segment> segments;
  std::vector<SegmentShape> shape;
  size_t seen = 0;
  bool done = false;
  const bool aligned = Column::scan_aligned(scanned, [&](const AlignedSegment& segment) {
    // Pieces of one array make one stretch.
    const auto continues = [&](const Segment& last) {
      const size_t count = seen - last.start;
      if (last.row_ids + count != segment.row_ids) return false;
      for (size_t c = 0; c < last.bits.size(); ++c)
        if (last.bits[c] + count != segment.bits[c + 1]) return false;
      return true;
    };
    if (segments.empty() || !continues(segments.back()))
      segments.push_back({seen,
                          segment.row_ids,
                          {segment.bits.begin() + 1, segment.bits.end()},
                          {segment.nulls.begin() + 1, segment.nulls.end()}});
    add_to_shape(shape, segment.row_ids, segment.count);
    seen += segment.count;
    if (seen < segment.total || shape != dense->shape) return;
    // Positions past the first segment's are rare: most cells lie in the
    // largest run.
    const auto segment_of = [&segments](size_t p) {
      size_t at = 0;
      while (at + 1 < segments.size() && segments[at + 1].start <= p) ++at;
      return at;
    };
    const uint32_t* positions = order.data() + first;
    done = for_each_batch(kept, kGatherBlock, [&](size_t at, size_t end) {
      for (size_t i = at; i < end; ++i) {
        if (i + kGatherAhead < kept) {
          const size_t ahead = positions[i + kGatherAhead];
          const Segment& there = segments[segment_of(ahead)];
          if (row_ids) __builtin_prefetch(there.row_ids + (ahead - there.start));
          for (const uint64_t* bits : there.bits) __builtin_prefetch(bits + (ahead - there.start));
        }
        const size_t p = positions[i];
        const Segment& here = segments[segment_of(p)];
        const size_t q = p - here.start;
        if (row_ids) out.rows[i] = here.row_ids[q];
        for (size_t c = 0; c < gathered.size(); ++c) {
          const uint64_t bits = here.bits[c][q];
          gathered[c]->bits[i] = bits;
          // The null set is asked, by row id, only for a marker.
          gathered[c]->state[i] = bits == here.nulls[c].marker && here.nulls[c].is_null(here.row_ids[q], bits);
        }
      }
    });
  });
  if (stopped_work()) return OrderedCells::work_stopped(shown.size());
  if (!aligned || !done) return std::nullopt;
  out.cells.assign(gathered.begin(), gathered.end());
  return out;
}

}  // namespace vv
