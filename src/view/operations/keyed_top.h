#pragma once
// The first `limit` of a stream of candidates in the row buffer's order
// (virtual_rowtable.h) over numeric sort keys, each key's cell turned into a
// class and a code whose order is that order: Null first, then the numbers
// by value (a Float64 -0.0 just before 0.0), then the NaNs by their bits; a
// descending key reverses it. Candidates equal in every key keep the order
// they were offered in, one of the orders the row buffer's random tie-break
// can give. A bounded heap of the best `limit` candidates: a candidate worse
// than every kept one once `limit` are kept costs one comparison.
//
// Plain data, owned by one caller on one thread; the final sort polls that
// thread's work limits.

#include <bit>
#include <cmath>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "table/storage/column_type.h"
#include "table/utils/flat_hash.h"

namespace vv {

// One key's cell as its sort class (0 Null, 1 a number, 2 NaN) and code.
struct KeyCode {
  uint8_t order_class = 0;
  uint64_t code = 0;
};

// The code of a numeric column's cell in Column::read_bits' form (state 0 a
// value, else Null). Inline: an ordered join codes every pair it meets.
inline KeyCode key_code(ColumnType type, uint64_t bits, uint8_t state) {
  constexpr uint64_t kSign = uint64_t{1} << 63;
  if (state != 0) return {0, 0};
  switch (type) {
    case ColumnType::Int64: return {1, bits ^ kSign};
    case ColumnType::Float64:
      if (std::isnan(std::bit_cast<double>(bits))) return {2, bits};
      // Negative numbers reversed below the positive ones; -0.0 lands just
      // below 0.0.
      return {1, (bits & kSign) ? ~bits : bits | kSign};
    default: return {1, bits};
  }
}

// key_code of a column of texts held as hashes (UInt64 cells), given the
// rank of each hash in text order: a hash compares as its rank when it has
// one, as itself when not, an unsigned number either way.
inline KeyCode ranked_key_code(ColumnType type, uint64_t bits, uint8_t state, const FlatHashMap64<uint64_t>* ranks) {
  KeyCode code = key_code(type, bits, state);
  if (ranks && state == 0 && type == ColumnType::UInt64)
    if (const uint64_t* rank = ranks->find(bits)) code.code = *rank;
  return code;
}

class KeyedTop {
 public:
  // Per key, whether it is descending; at most `limit` candidates are kept.
  KeyedTop(std::vector<bool> descending, size_t limit);

  // A kept candidate: its index and the two rows the caller gave with it.
  struct Kept {
    uint64_t index;
    uint64_t left;
    uint64_t right;
  };

  // Offers candidate `index` with its keys' codes, one per key in key order,
  // and two rows it stands for.
  void offer(uint64_t index, const KeyCode* codes, uint64_t left = 0, uint64_t right = 0);

  // Whether every candidate offered from now on whose first `count` keys
  // (at most all) have these codes would be turned away: `limit` are kept
  // and the codes are worse than the worst kept one's on those keys, or,
  // when they are all the keys, equal to them (a later equal candidate
  // comes after it). A caller may skip the work of such a candidate's other
  // keys and rows; the kept ones only get better, so the answer stays.
  bool turns_away(const KeyCode* codes, size_t count) const {
    if (heap_.size() < limit_) return false;
    if (limit_ == 0) return true;
    const KeyCode* worst = codes_.data() + heap_.front() * descending_.size();
    for (size_t k = 0; k < count; ++k) {
      std::strong_ordering order = codes[k].order_class <=> worst[k].order_class;
      if (order == 0) order = codes[k].code <=> worst[k].code;
      if (order != 0) return descending_[k] ? order < 0 : order > 0;
    }
    return count == descending_.size();
  }

  // The kept candidates, best first; none when the work limits stop the
  // sort, which polls them every few thousand candidates.
  std::optional<std::vector<Kept>> take();

 private:
  // Whether the entry in slot a comes before the one in slot b.
  bool before(size_t a, size_t b) const;

  std::vector<bool> descending_;
  size_t limit_;
  // Per slot: the candidate and its codes (slot * width + key); the slot
  // past the kept ones stages a candidate.
  std::vector<Kept> kept_;
  std::vector<KeyCode> codes_;
  // The kept slots as a heap whose front is the worst kept candidate.
  std::vector<uint32_t> heap_;
};

}  // namespace vv
