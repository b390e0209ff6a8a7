#pragma once
// The right side of an equi-join on numeric keys of one type, read once so
// that each left key finds its partners and their cells: by key when the
// right keys are distinct and dense (two aligned scans of the key and the
// columns), else as the runs of its key list (numeric_keys) with the
// columns read at the list's positions. Null and NaN keys, and rows outside
// the selection, are no partners.
//
// Built on the caller's thread from columns that must stay alive and
// unchanged during the call; the columns take their own read locks. The
// builder polls the work limits and announces the memory it takes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "table/index/range_split_sort_atom.h"
#include "table/storage/column.h"
#include "view/operations/join_keys.h"
#include "view/utils/view_error.h"

namespace vv {

// The partner of a left row without one.
inline constexpr uint32_t kNoPartner = std::numeric_limits<uint32_t>::max();

// The right cells of each partner: per right column an array of the cells
// bits by partner and a bitmap of the partners whose cell is Null (none
// while there is no such partner), and, for partners by key, a bitmap of
// those that exist. A left row thus reads one random place per right
// column; the bitmaps stay in the cache.
class RightCells {
 public:
  RightCells(size_t width, size_t count, bool keyed) : count_(count), bits_(width), nulls_(width) {
    for (std::vector<uint64_t>& bits : bits_) bits.resize(count);
    if (keyed) present_.assign(words(count), 0);
  }

  // The memory they take.
  static uint64_t bytes(size_t width, size_t count) { return count * width * sizeof(uint64_t) + count / 4; }

  size_t width() const { return bits_.size(); }
  bool exists(size_t partner) const { return present_[partner / 64] >> (partner % 64) & 1; }
  // The bitmap exists reads (empty unless the partners are by key).
  const uint64_t* present() const { return present_.data(); }
  // Marks the partner as existing; false when it already was.
  bool enter(size_t partner) {
    uint64_t& word = present_[partner / 64];
    const uint64_t bit = uint64_t{1} << (partner % 64);
    if (word & bit) return false;
    word |= bit;
    return true;
  }
  void set(size_t partner, size_t column, uint64_t bits, bool is_null) {
    bits_[column][partner] = bits;
    if (!is_null) return;
    if (nulls_[column].empty()) nulls_[column].assign(words(count_), 0);
    nulls_[column][partner / 64] |= uint64_t{1} << (partner % 64);
  }
  const uint64_t* bits(size_t column) const { return bits_[column].data(); }
  // The Null bitmap of the column; null when no cell is Null.
  const uint64_t* nulls(size_t column) const { return nulls_[column].empty() ? nullptr : nulls_[column].data(); }

 private:
  static size_t words(size_t count) { return (count + 63) / 64; }

  size_t count_;
  // Not scratch memory: a thread keeps its freed scratch blocks for arrays
  // of their size, and these, asked for before the output's, would find
  // none and have the output's blocks given back.
  std::vector<std::vector<uint64_t>> bits_;
  std::vector<std::vector<uint64_t>> nulls_;
  std::vector<uint64_t> present_;
};

// The look-up of partners by key as plain values, which a loop over many
// left keys keeps at hand instead of reading them through the Partners.
struct KeyedProbe {
  uint64_t low;
  uint64_t high;
  const uint64_t* present;  // RightCells::present()

  std::pair<size_t, size_t> find(uint64_t key) const {
    if (key < low || key > high) return {0, 0};
    const size_t partner = static_cast<size_t>(key - low);
    return present[partner / 64] >> (partner % 64) & 1 ? std::pair{partner, partner + 1}
                                                       : std::pair<size_t, size_t>{0, 0};
  }
};

// How a left key finds its partners: by key, when the right
// keys are distinct and span a narrow range (partner = key - low), or as
// runs of equal keys in the right key list (partner = position there).
// Plain data, read only once built.
struct Partners {
  uint64_t low = 1;
  uint64_t high = 0;
  std::optional<RunTable> runs;  // none: by key
  std::optional<RightCells> cells;
  // Each partner's row id, when asked for (kNoRow where none is).
  std::vector<uint64_t> rows;

  void prefetch(uint64_t key) const {
    if (runs) runs->prefetch(key);
  }
  // The key's partners [first, end).
  std::pair<size_t, size_t> find(uint64_t key) const {
    if (runs) return runs->find(key);
    return keyed().find(key);
  }
  // The look-up by key (only when runs is none).
  KeyedProbe keyed() const { return {low, high, cells->present()}; }
};

// The partners of the right key column `key` (of `type`, not String) with
// the cells of `columns`, and with `with_rows` each partner's row id: by key
// when the keys are distinct and span a narrow range and the columns are
// laid out alike, else by the runs of the key list when a table of them
// pays (RunTable::pays); none when neither fits; the stop when the work
// limits stop the read.
std::expected<std::optional<Partners>, ViewError> right_partners(ColumnType type, const Column& key,
                                                                 std::span<const Column* const> columns,
                                                                 const RangeSplitSortAtom* selection, bool with_rows);

}  // namespace vv
