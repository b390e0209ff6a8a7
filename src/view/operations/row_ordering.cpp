#include "view/operations/row_ordering.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>
#include <string_view>
#include <utility>

#include "table/utils/flat_hash.h"
#include "table/utils/radix_sort.h"
#include "table/utils/work_limits.h"

namespace vv {
namespace {

constexpr uint64_t kSign = uint64_t{1} << 63;

// One key's order over the candidate rows: row i sorts by (rank[i],
// code[i]), both ascending. rank separates what the code cannot: 0 for Null,
// 1 for a value, 2 for a NaN; a descending key has both flipped.
struct KeyCodes {
  std::vector<uint64_t> code;
  std::vector<uint8_t> rank;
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

// The codes of a UInt64 column's values replaced by their ranks.
void rank_values(const RankValues& ranks_of, std::vector<uint64_t>& code, const std::vector<uint8_t>& rank) {
  std::vector<uint64_t> distinct;
  for (size_t i = 0; i < code.size(); ++i)
    if (rank[i] == 1) distinct.push_back(code[i]);
  radix_sort_by(distinct, [](uint64_t value) { return value; });
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  const std::vector<uint64_t> ranks = ranks_of(distinct);
  for (size_t i = 0; i < code.size(); ++i) {
    if (rank[i] != 1) continue;
    const size_t at =
        static_cast<size_t>(std::lower_bound(distinct.begin(), distinct.end(), code[i]) - distinct.begin());
    code[i] = ranks[at];
  }
}

KeyCodes encode(const RowOrderKey& key, const std::vector<uint64_t>& rows) {
  const size_t n = rows.size();
  KeyCodes codes;
  codes.code.assign(n, 0);
  codes.rank.assign(n, 0);
  if (key.column) {
    std::vector<uint8_t> state(n);
    key.column->read_bits(rows, codes.code.data(), state.data());
    for (size_t i = 0; i < n; ++i) codes.rank[i] = state[i] == 0 ? 1 : 0;
    switch (key.column->type()) {
      case ColumnType::Int64:
        for (uint64_t& code : codes.code) code ^= kSign;
        break;
      case ColumnType::UInt64:
        if (key.ranks) rank_values(key.ranks, codes.code, codes.rank);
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
    for (size_t i = 0; i < n; ++i)
      if (codes.rank[i] == 0) codes.code[i] = 0;
  }
  if (!key.ascending) {
    for (uint64_t& code : codes.code) code = ~code;
    for (uint8_t& rank : codes.rank) rank = static_cast<uint8_t>(2 - rank);
  }
  return codes;
}

// The keys folded into one 64-bit code per row when they fit: each key's
// values as their distance from its smallest value, one above the rows of
// rank 0 and one below those of rank 2 (which must all share a code: nulls
// do, NaNs need not), the first key in the highest bits. None when the
// widths add up to more than 64 bits.
std::optional<std::vector<uint64_t>> packed_codes(const std::vector<KeyCodes>& keys, size_t n) {
  struct Field {
    uint64_t low;
    uint64_t top;  // the packed value of rank 2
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
        return std::nullopt;
      }
    }
    if (low > high) low = high = 0;
    if (high - low >= (uint64_t{1} << 62)) return std::nullopt;
    const uint64_t top = high - low + 2;
    const int width = std::bit_width(top);
    total += width;
    if (total > 64) return std::nullopt;
    fields.push_back({low, top, width});
  }
  std::vector<uint64_t> packed(n, 0);
  for (size_t k = 0; k < keys.size(); ++k) {
    const Field& field = fields[k];
    const KeyCodes& key = keys[k];
    for (size_t i = 0; i < n; ++i) {
      const uint8_t rank = key.rank[i];
      const uint64_t value = rank == 1 ? key.code[i] - field.low + 1 : rank == 0 ? 0 : field.top;
      packed[i] = (field.width == 64 ? 0 : packed[i] << field.width) | value;
    }
  }
  return packed;
}

// The positions 0..n-1 sorted stably by the keys: one radix sort when the
// keys pack into one code, else the last key sorted first, each pass a
// radix sort by the key's code, then a stable split by its rank.
std::vector<uint32_t> sort_positions(const std::vector<KeyCodes>& keys, size_t n) {
  std::vector<uint32_t> order(n);
  std::vector<std::pair<uint64_t, uint32_t>> items(n);
  if (std::optional<std::vector<uint64_t>> packed = packed_codes(keys, n)) {
    for (size_t i = 0; i < n; ++i) items[i] = {(*packed)[i], static_cast<uint32_t>(i)};
    radix_sort_by(items, [](const std::pair<uint64_t, uint32_t>& item) { return item.first; });
    for (size_t i = 0; i < n; ++i) order[i] = items[i].second;
    return order;
  }
  std::iota(order.begin(), order.end(), 0);
  for (size_t k = keys.size(); k-- > 0;) {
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
std::vector<uint32_t> select_positions(const std::vector<KeyCodes>& keys, size_t n, size_t limit) {
  const auto less = [&keys](uint32_t x, uint32_t y) {
    for (const KeyCodes& key : keys) {
      if (key.rank[x] != key.rank[y]) return key.rank[x] < key.rank[y];
      if (key.code[x] != key.code[y]) return key.code[x] < key.code[y];
    }
    return false;
  };
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(limit), order.end(), less);
  order.resize(limit);
  std::sort(order.begin(), order.end(), less);
  return order;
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
  for (const RowOrderKey& key : keys) codes.push_back(encode(key, candidates));
  const std::vector<uint32_t> order = kept < n ? select_positions(codes, n, kept) : sort_positions(codes, n);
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

}  // namespace vv
