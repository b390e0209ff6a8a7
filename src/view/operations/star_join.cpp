#include "view/operations/star_join.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "table/utils/error_propagation.h"
#include "table/utils/work_limits.h"
#include "view/operations/join_keys.h"
#include "view/operations/join_partners.h"
#include "view/operations/selected_rows.h"

namespace vv {
namespace {

// The widest key range a dimension's bitmap of present keys spans (8 MB).
constexpr uint64_t kMostBitmapKeys = uint64_t{1} << 26;

// The rows of a fact segment whose keys are tested together, each
// dimension's in a pass of its own: the candidates stay in the cache.
constexpr size_t kBatchRows = 4096;

// The keys a dimension holds, as a bitmap over their range, which a fact key
// is tested against before its partners are looked up: most misses then
// cost one bit in the cache. Keys spanning too wide a range get no bitmap
// and are always looked up.
struct PresentKeys {
  uint64_t low = 0;
  uint64_t high = 0;
  std::vector<uint64_t> words;  // empty: no bitmap
  double density = 1.0;         // the share of the range present

  bool may_hold(uint64_t key) const {
    if (words.empty()) return true;
    if (key < low || key > high) return false;
    const uint64_t at = key - low;
    return words[at / 64] >> (at % 64) & 1;
  }

  // Narrows the candidate positions (ascending, `count` of them) to those
  // whose key, read from the stored bits of a column of `Type`, may be
  // present; their new number. Every position is written and the count
  // moves on when it passes, with no branch on the outcome. A Null cell
  // may pass (its marker's key may be present): the caller tests it.
  template <ColumnType Type>
  size_t narrow(const uint64_t* bits, uint32_t* candidates, size_t count) const {
    const uint64_t span = high - low;
    const uint64_t* bitmap = words.data();
    size_t kept = 0;
    for (size_t j = 0; j < count; ++j) {
      const uint32_t i = candidates[j];
      uint64_t key = bits[i];
      bool pass = true;
      if constexpr (Type == ColumnType::Int64) {
        key ^= uint64_t{1} << 63;
      } else if constexpr (Type == ColumnType::Float64) {
        const std::optional<uint64_t> of = numeric_key(Type, key);
        pass = of.has_value();
        key = of.value_or(low);
      }
      const uint64_t at = key - low;
      const bool inside = at <= span;
      pass = pass && inside && (bitmap[inside ? at / 64 : 0] >> (at % 64) & 1) != 0;
      candidates[kept] = i;
      kept += pass;
    }
    return kept;
  }
};

// The key filter of a dimension's key column at its selected rows: none when
// the work limits stop the read.
std::optional<PresentKeys> key_filter(ColumnType type, const StarDimension& dimension) {
  std::optional<SelectedRows> selected;
  if (dimension.selection) {
    if (!work_continues(0, SelectedRows::bytes(*dimension.selection))) return std::nullopt;
    selected.emplace(*dimension.selection);
  }
  std::vector<uint64_t> keys;
  std::vector<uint8_t> kept;
  const Column* scanned[] = {dimension.key};
  const bool aligned = Column::scan_aligned(scanned, [&](const AlignedSegment& segment) {
    if (!work_continues(segment.count, segment.count * sizeof(uint64_t))) return;
    if (selected) {
      kept.resize(segment.count);
      selected->mark({segment.row_ids, segment.count}, kept.data());
    }
    for (size_t i = 0; i < segment.count; ++i) {
      if (selected && !kept[i]) continue;
      if (segment.nulls[0].is_null(segment.row_ids[i], segment.bits[0][i])) continue;
      if (const std::optional<uint64_t> key = numeric_key(type, segment.bits[0][i])) keys.push_back(*key);
    }
  });
  if (stopped_work()) return std::nullopt;
  PresentKeys filter;
  if (!aligned || keys.empty()) return filter;
  const auto [low, high] = std::minmax_element(keys.begin(), keys.end());
  if (*high - *low >= kMostBitmapKeys) return filter;
  filter.low = *low;
  filter.high = *high;
  const size_t range = static_cast<size_t>(*high - *low) + 1;
  if (!work_continues(0, (range + 63) / 64 * sizeof(uint64_t))) return std::nullopt;
  filter.words.assign((range + 63) / 64, 0);
  size_t present = 0;
  for (const uint64_t key : keys) {
    uint64_t& word = filter.words[(key - *low) / 64];
    const uint64_t bit = uint64_t{1} << ((key - *low) % 64);
    present += (word & bit) == 0;
    word |= bit;
  }
  filter.density = static_cast<double>(present) / static_cast<double>(range);
  return filter;
}

// The output lists, grown ahead of the rows written into them, each growth
// announced to the work limits before it is taken.
class RowLists {
 public:
  explicit RowLists(size_t width) : lists_(width) {}

  // Room for one more row: false once the work limits stop the join.
  bool room() {
    if (count_ < capacity_) return true;
    const size_t wanted = std::max<size_t>(2 * capacity_, kItemsPerPoll);
    // The new arrays, and the old ones until they are copied.
    if (!work_continues(0, (wanted + count_) * lists_.size() * sizeof(uint64_t))) return false;
    for (std::vector<uint64_t>& list : lists_) list.reserve(wanted);
    capacity_ = wanted;
    return true;
  }
  void add(size_t list, uint64_t row) { lists_[list].push_back(row); }
  void added() { ++count_; }
  std::vector<std::vector<uint64_t>> finish() { return std::move(lists_); }

 private:
  std::vector<std::vector<uint64_t>> lists_;
  size_t count_ = 0;
  size_t capacity_ = 0;
};

// The fact rows walked segment by segment of the aligned scan of their key
// columns, each row's keys looked up dimension by dimension (the one that
// misses most often first), and every row that finds partners in all of
// them written once per combination of its partners.
class FactWalk {
 public:
  FactWalk(std::span<const ColumnType> types, std::span<const Partners> partners, std::span<const PresentKeys> filters,
           const SelectedRows* selected)
      : types_(types),
        partners_(partners),
        filters_(filters),
        selected_(selected),
        order_(partners.size()),
        from_(partners.size()),
        to_(partners.size()),
        at_(partners.size()),
        out_(1 + partners.size()) {
    std::iota(order_.begin(), order_.end(), size_t{0});
    std::stable_sort(order_.begin(), order_.end(),
                     [&](size_t a, size_t b) { return filters[a].density < filters[b].density; });
  }

  // False once the work limits stop the join (a stop is sticky: a later
  // segment writes nothing). The segment is taken a batch of rows at a
  // time: each dimension's bitmap, the sparsest first, narrows the batch's
  // candidates in a pass of its own, reading a key column only at the
  // candidates left, and only the rows that pass every bitmap are looked
  // up.
  bool segment(const AlignedSegment& segment) {
    if (stopped_work()) return false;
    candidates_.resize(std::min(kBatchRows, segment.count));
    for (size_t from = 0; from < segment.count; from += kBatchRows) {
      const size_t n = std::min(kBatchRows, segment.count - from);
      if (!poll_.steps(n)) return false;
      uint32_t* candidates = candidates_.data();
      size_t count = 0;
      if (selected_) {
        kept_.resize(n);
        selected_->mark({segment.row_ids + from, n}, kept_.data());
        for (size_t i = 0; i < n; ++i) {
          candidates[count] = static_cast<uint32_t>(i);
          count += kept_[i];
        }
      } else {
        std::iota(candidates, candidates + n, uint32_t{0});
        count = n;
      }
      for (const size_t d : order_) {
        if (filters_[d].words.empty()) continue;
        const uint64_t* bits = segment.bits[d] + from;
        switch (types_[d]) {
          case ColumnType::Int64: count = filters_[d].narrow<ColumnType::Int64>(bits, candidates, count); break;
          case ColumnType::UInt64: count = filters_[d].narrow<ColumnType::UInt64>(bits, candidates, count); break;
          default: count = filters_[d].narrow<ColumnType::Float64>(bits, candidates, count); break;
        }
      }
      for (size_t j = 0; j < count; ++j) {
        const size_t i = from + candidates[j];
        if (!find_partners(segment, i)) continue;
        if (!write(segment.row_ids[i])) return false;
      }
    }
    return true;
  }

  std::vector<std::vector<uint64_t>> finish() { return out_.finish(); }

 private:
  // Whether row i has partners in every dimension; their ranges in from_
  // and to_.
  bool find_partners(const AlignedSegment& segment, size_t i) {
    for (const size_t d : order_) {
      const uint64_t bits = segment.bits[d][i];
      if (segment.nulls[d].is_null(segment.row_ids[i], bits)) return false;
      const std::optional<uint64_t> key = numeric_key(types_[d], bits);
      if (!key || !filters_[d].may_hold(*key)) return false;
      const auto [from, to] = partners_[d].find(*key);
      if (from == to) return false;
      from_[d] = from;
      to_[d] = to;
    }
    return true;
  }

  // The fact row once per combination of its partners, the first
  // dimension's changing slowest.
  bool write(uint64_t fact_row) {
    const size_t width = partners_.size();
    for (size_t d = 0; d < width; ++d) at_[d] = from_[d];
    while (true) {
      if (!out_.room()) return false;
      out_.add(0, fact_row);
      for (size_t d = 0; d < width; ++d) out_.add(1 + d, partners_[d].rows[at_[d]]);
      out_.added();
      size_t d = width;
      while (d > 0 && ++at_[d - 1] == to_[d - 1]) {
        at_[d - 1] = from_[d - 1];
        --d;
      }
      if (d == 0) return true;
    }
  }

  std::span<const ColumnType> types_;
  std::span<const Partners> partners_;
  std::span<const PresentKeys> filters_;
  const SelectedRows* selected_;
  std::vector<size_t> order_;
  std::vector<size_t> from_, to_, at_;
  std::vector<uint8_t> kept_;
  std::vector<uint32_t> candidates_;
  PollEvery poll_;
  RowLists out_;
};

}  // namespace

std::optional<std::expected<std::vector<std::vector<uint64_t>>, ViewError>> star_join_rows(
    std::span<const Column* const> fact_keys, const RangeSplitSortAtom* fact_selection,
    std::span<const StarDimension> dimensions) {
  if (dimensions.empty() || fact_keys.size() != dimensions.size()) return std::nullopt;
  std::vector<ColumnType> types;
  for (size_t d = 0; d < dimensions.size(); ++d) {
    const ColumnType type = fact_keys[d]->type();
    if (type == ColumnType::String || dimensions[d].key->type() != type) return std::nullopt;
    types.push_back(type);
  }
  std::vector<Partners> partners;
  std::vector<PresentKeys> filters;
  for (size_t d = 0; d < dimensions.size(); ++d) {
    std::optional<PresentKeys> filter = key_filter(types[d], dimensions[d]);
    if (!filter) return std::unexpected(ViewError::work_stopped());
    filters.push_back(std::move(*filter));
    VV_TRY(found, right_partners(types[d], *dimensions[d].key, {}, dimensions[d].selection, true));
    if (!found) return std::nullopt;
    partners.push_back(std::move(*found));
  }
  std::optional<SelectedRows> selected;
  if (fact_selection) {
    if (!work_continues(0, SelectedRows::bytes(*fact_selection))) return std::unexpected(ViewError::work_stopped());
    selected.emplace(*fact_selection);
  }
  FactWalk walk(types, partners, filters, selected ? &*selected : nullptr);
  const bool aligned = Column::scan_aligned(fact_keys, [&](const AlignedSegment& segment) { walk.segment(segment); });
  if (stopped_work()) return std::unexpected(ViewError::work_stopped());
  if (!aligned) return std::nullopt;
  return walk.finish();
}

}  // namespace vv
