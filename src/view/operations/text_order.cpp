/*
 * Orders text cells by their dictionary text, falling back to the hash value, and ranks a list of
 * hashes under that order.
 */
#include "view/operations/text_order.h"

#include <algorithm>
#include <numeric>

#include "table/utils/internal_stop.h"

namespace vv {

std::strong_ordering text_cell_cmp(uint64_t left, std::optional<std::string_view> left_text, uint64_t right,
                                   std::optional<std::string_view> right_text) {
  // Exactly one side lacks its text: that side orders first.
  if (left_text.has_value() != right_text.has_value())
    return left_text ? std::strong_ordering::greater : std::strong_ordering::less;
  if (left_text) {
    // string_view compares its characters as unsigned bytes.
    const int by_text = left_text->compare(*right_text);
    if (by_text != 0) return by_text < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  // Equal texts, or both lacking text, fall back to the hash so the order stays total.
  return left <=> right;
}

std::vector<uint64_t> text_cell_ranks(std::span<const uint64_t> hashes,
                                      std::span<const std::optional<std::string_view>> texts) {
  if (hashes.size() != texts.size()) internal_stop("text_cell_ranks: one text per hash");
  std::vector<size_t> order(hashes.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(),
            [&](size_t x, size_t y) { return text_cell_cmp(hashes[x], texts[x], hashes[y], texts[y]) < 0; });
  std::vector<uint64_t> ranks(hashes.size());
  // order[r] is the index of the r-th smallest cell; ranks inverts that, so order {2,0,1} gives
  // ranks {1,2,0}.
  for (size_t r = 0; r < order.size(); ++r) ranks[order[r]] = r;
  return ranks;
}

}  // namespace vv
