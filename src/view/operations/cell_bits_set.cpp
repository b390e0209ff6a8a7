#include "view/operations/cell_bits_set.h"

#include <algorithm>

namespace vv {

std::optional<CellBitsSet> CellBitsSet::of(std::span<const uint64_t> bits, bool nulls, PollEvery& polls) {
  CellBitsSet set;
  set.nulls_ = nulls;
  if (bits.empty()) return set;
  const auto [low, high] = std::minmax_element(bits.begin(), bits.end());
  set.low_ = *low;
  const uint64_t span = *high - *low;
  // One bit per value of the span, when that takes no more room than the
  // hash set would (four words per wanted value): a probe is then a shift
  // and a load.
  if (span / 64 < bits.size() * 4) {
    set.words_.assign(span / 64 + 1, 0);
    for (const uint64_t b : bits) {
      if (!polls.step()) return std::nullopt;
      set.words_[(b - set.low_) / 64] |= uint64_t{1} << ((b - set.low_) % 64);
    }
    return set;
  }
  set.set_.reserve(bits.size());
  for (const uint64_t b : bits) {
    if (!polls.step()) return std::nullopt;
    set.set_.insert(b);
  }
  return set;
}

}  // namespace vv
