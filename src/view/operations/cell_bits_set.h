#pragma once
// Which cells of one number column a row test keeps, by their stored bits:
// the cells whose bits are in a set (a bitmap over the set's span when that
// is dense enough, else a hash set), and the Null cells when the test says
// so. The caller turns the values it wants into the bits of the column's
// cells that equal them; the test then costs one probe per cell.
//
// Plain data, built once and then only read.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "table/storage/column.h"
#include "table/utils/flat_hash.h"
#include "table/utils/work_limits.h"

namespace vv {

class CellBitsSet {
 public:
  // The set of `bits`, each entered under `polls`; none when they stop it.
  // `nulls`: whether a Null cell passes the test.
  static std::optional<CellBitsSet> of(std::span<const uint64_t> bits, bool nulls, PollEvery& polls);

  bool contains(uint64_t bits) const {
    if (!words_.empty()) {
      const uint64_t at = bits - low_;
      return at / 64 < words_.size() && (words_[at / 64] >> (at % 64) & 1) != 0;
    }
    return set_.contains(bits);
  }
  bool keeps_nulls() const { return nulls_; }

  // The positions among n cells (bits[i], Null when is_null(i)) that pass
  // the test, ascending, written to `kept`; their number. is_null is asked
  // only of cells whose bits equal `marker`, the column's null marker.
  template <class IsNull>
  size_t select(const uint64_t* bits, size_t n, uint64_t marker, IsNull&& is_null, uint32_t* kept) const {
    size_t count = 0;
    if (!words_.empty()) {
      // Every position is written and the count moves on when it passes:
      // no branch on the outcome, which is as good as random.
      const uint64_t* words = words_.data();
      const uint64_t span = words_.size() * 64;
      for (size_t i = 0; i < n; ++i) {
        const uint64_t at = bits[i] - low_;
        const bool inside = at < span;
        bool pass = inside && (words[inside ? at / 64 : 0] >> (at % 64) & 1) != 0;
        if (bits[i] == marker) [[unlikely]]
          pass = is_null(i) ? nulls_ : pass;
        kept[count] = static_cast<uint32_t>(i);
        count += pass;
      }
      return count;
    }
    for (size_t i = 0; i < n; ++i) {
      bool pass = set_.contains(bits[i]);
      if (bits[i] == marker) [[unlikely]]
        pass = is_null(i) ? nulls_ : pass;
      kept[count] = static_cast<uint32_t>(i);
      count += pass;
    }
    return count;
  }

 private:
  uint64_t low_ = 0;
  std::vector<uint64_t> words_;  // empty: the hash set holds the bits
  FlatHashSet64 set_;
  bool nulls_ = false;
};

// A test a row must pass: its cell in `column`, a number column, kept by
// `cells`. Both stay alive while the test is used.
struct RowTest {
  const Column* column = nullptr;
  const CellBitsSet* cells = nullptr;
};

}  // namespace vv
