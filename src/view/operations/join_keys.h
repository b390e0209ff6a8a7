#pragma once
// The keys an equi-join matches on, as unsigned order keys: equal order keys
// are exactly equal values of one type, and Null and NaN, which match
// nothing, have none. A listing of one side's keys, and a table of the runs
// of equal keys in such a listing that a probe of the other side looks its
// keys up in.
//
// Plain data and free functions; the listings read their column under its
// own read lock.

#include <bit>
#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "table/index/range_split_sort_atom.h"
#include "table/storage/column.h"
#include "table/utils/flat_hash.h"
#include "table/utils/key_pair.h"
#include "view/utils/view_error.h"

namespace vv {

// One side's keys as (order key, row id), ascending by order key: equal
// order keys are exactly equal values. Rows whose key can match nothing
// (Null, NaN) are listed apart.
struct SideKeys {
  std::vector<KeyPair> keys;
  std::vector<uint64_t> unmatched;
};

// A Float64's order key: -0.0 as 0.0, then the bits arranged so that
// unsigned order is numeric order.
inline uint64_t float_key(double value) {
  constexpr uint64_t kSign = uint64_t{1} << 63;
  if (value == 0) value = 0.0;
  const uint64_t bits = std::bit_cast<uint64_t>(value);
  return (bits & kSign) ? ~bits : bits | kSign;
}

// The order key of a numeric cell of the type from its stored bits; none for
// a NaN. The caller leaves Null cells out.
inline std::optional<uint64_t> numeric_key(ColumnType type, uint64_t bits) {
  if (type == ColumnType::Int64) return bits ^ (uint64_t{1} << 63);
  if (type == ColumnType::Float64) {
    const double value = std::bit_cast<double>(bits);
    if (std::isnan(value)) return std::nullopt;
    return float_key(value);
  }
  return bits;
}

// The keys of a numeric key column, read from its value index; only the
// selection's rows when one is given (null: every row). The stop when the
// thread's work limits stopped the read.
std::expected<SideKeys, ViewError> numeric_keys(const Column& column, const RangeSplitSortAtom* selection);

// The run of equal keys of each key of a key list (ascending by key), as
// positions [first, end) in the list. Keys outside the list's range are
// answered without a lookup; a range not much wider than the list (dense
// ids) is held as an array indexed by key, any other as a hash table.
class RunTable {
 public:
  // Whether the keys span a range held as an array.
  static bool dense(const std::vector<KeyPair>& keys) {
    return keys.empty() || keys.back().key - keys.front().key < 4 * keys.size() + 64;
  }
  // Whether a probe of such a table beats listing and merging the other
  // side's keys and sorting the pairs: its lookups stay in the cache, being
  // an array or a hash table of a few hundred thousand keys.
  static bool pays(const std::vector<KeyPair>& keys) { return dense(keys) || keys.size() <= (size_t{1} << 18); }

  explicit RunTable(const std::vector<KeyPair>& keys);

  // Starts loading what find(key) reads.
  void prefetch(uint64_t key) const {
    if (!slots_.empty() && key >= low_ && key <= high_) __builtin_prefetch(slots_.data() + (key - low_));
  }

  // The run of the key; [0, 0) when the list lacks it.
  std::pair<size_t, size_t> find(uint64_t key) const {
    if (key < low_ || key > high_) return {0, 0};
    uint64_t run = 0;
    if (!slots_.empty()) {
      run = slots_[static_cast<size_t>(key - low_)];
    } else if (const uint64_t* found = runs_.find(key)) {
      run = *found;
    }
    if (run == 0) return {0, 0};
    const size_t first = static_cast<size_t>((run >> 32) - 1);
    return {first, first + static_cast<size_t>(run & 0xFFFFFFFF)};
  }

 private:
  uint64_t low_ = 1;
  uint64_t high_ = 0;
  // first + 1 in the high half (0: no run), the length in the low half.
  std::vector<uint64_t> slots_;
  FlatHashMap64<uint64_t> runs_;
};

}  // namespace vv
