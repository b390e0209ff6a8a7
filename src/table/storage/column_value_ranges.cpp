// A column's queries by ranges of values (column.h): the row-id sets of
// comparisons and ranges, and counts of the cells in ranges. Both turn the
// bounds into intervals of value-index keys first; a set lists the rows of
// those keys, a count adds up how many keys each array of cells holds there
// without reading a row.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "table/storage/column.h"
#include "table/storage/column_keys.h"
#include "table/utils/error_propagation.h"
#include "table/utils/radix_sort.h"
#include "table/utils/work_limits.h"

namespace vv {

namespace {

using namespace column_keys;

// The first pattern in [low, high] where pred holds, for a pred that holds
// from some pattern on; high + 1 when it holds nowhere.
template <class P>
uint64_t first_holding(uint64_t low, uint64_t high, P pred) {
  uint64_t begin = low;
  uint64_t end = high + 1;
  while (begin < end) {
    const uint64_t mid = begin + (end - begin) / 2;
    if (pred(mid))
      end = mid;
    else
      begin = mid + 1;
  }
  return begin;
}

// The inclusive range [low, high] of integers the bounds admit, if any.
template <class T>
std::optional<std::pair<T, T>> integer_range(std::optional<T> low, bool low_inclusive, std::optional<T> high,
                                             bool high_inclusive) {
  T first = std::numeric_limits<T>::min();
  T last = std::numeric_limits<T>::max();
  if (low) {
    if (!low_inclusive && *low == std::numeric_limits<T>::max()) return std::nullopt;
    first = low_inclusive ? *low : *low + 1;
  }
  if (high) {
    if (!high_inclusive && *high == std::numeric_limits<T>::min()) return std::nullopt;
    last = high_inclusive ? *high : *high - 1;
  }
  if (first > last) return std::nullopt;
  return std::pair{first, last};
}

// The first eight bytes of a text, zero-padded, as a big-endian number. When
// the prefixes of two texts differ they order the texts as the bytes do; when
// they are equal only the whole texts can tell.
uint64_t text_prefix(std::string_view text) {
  uint64_t word = 0;
  if (!text.empty()) std::memcpy(&word, text.data(), std::min<size_t>(text.size(), sizeof word));
  return std::byteswap(word);
}

int text_order(std::string_view text, uint64_t prefix, std::string_view bound, uint64_t bound_prefix) {
  if (prefix != bound_prefix) return prefix < bound_prefix ? -1 : 1;
  const int order = text.compare(bound);
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

// Inclusive intervals of keys, ascending and disjoint.
using Intervals = std::vector<std::pair<uint64_t, uint64_t>>;

// Appends [first, last] to parts, halved until each part holds at most
// `most` cells or a single key.
void split_by_cells(const CellRuns& rows, uint64_t first, uint64_t last, size_t most, Intervals& parts) {
  if (first == last || rows.count_keys_between(first, last) <= most) {
    parts.emplace_back(first, last);
    return;
  }
  const uint64_t middle = first + (last - first) / 2;
  split_by_cells(rows, first, middle, most, parts);
  split_by_cells(rows, middle + 1, last, most, parts);
}

// The keys in both lists.
Intervals intersected(const Intervals& a, const Intervals& b) {
  Intervals both;
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const uint64_t first = std::max(a[i].first, b[j].first);
    const uint64_t last = std::min(a[i].second, b[j].second);
    if (first <= last) both.emplace_back(first, last);
    if (a[i].second < b[j].second)
      ++i;
    else
      ++j;
  }
  return both;
}

}  // namespace

// One end of a scan: the bound's value, and whether a value equal to it is in.
struct Column::Bound {
  const ColumnValue* value;
  bool inclusive;
};

struct Column::Bounds {
  std::optional<Bound> low;
  std::optional<Bound> high;
};

// ---- Row-id set queries ----

std::expected<RangeSplitSortAtom, ColumnError> Column::find_rows_rss(const ColumnValue& value) const {
  VV_TRY(ids, find_rows(value));
  return RangeSplitSortAtom::from_sorted(ids);
}

std::expected<RangeSplitSortAtom, ColumnError> Column::find_equal_or_greater_rss(const ColumnValue& bound) const {
  return find_in(Bounds{Bound{&bound, true}, std::nullopt});
}

std::expected<RangeSplitSortAtom, ColumnError> Column::find_equal_or_less_rss(const ColumnValue& bound) const {
  return find_in(Bounds{std::nullopt, Bound{&bound, true}});
}

std::expected<RangeSplitSortAtom, ColumnError> Column::find_greater_rss(const ColumnValue& bound) const {
  return find_in(Bounds{Bound{&bound, false}, std::nullopt});
}

std::expected<RangeSplitSortAtom, ColumnError> Column::find_less_rss(const ColumnValue& bound) const {
  return find_in(Bounds{std::nullopt, Bound{&bound, false}});
}

std::expected<RangeSplitSortAtom, ColumnError> Column::find_range_rss(const ColumnValue& low,
                                                                      const ColumnValue& high) const {
  return find_in(Bounds{Bound{&low, true}, Bound{&high, false}});
}

std::expected<RangeSplitSortAtom, ColumnError> Column::find_between_rss(const ColumnValue& low,
                                                                        const ColumnValue& high) const {
  switch (low.kind()) {
    case ColumnValue::Kind::Int64: {
      if (high.kind() != ColumnValue::Kind::Int64) return std::unexpected(ColumnError::type_mismatch());
      const int64_t top = std::get<int64_t>(high);
      if (top == std::numeric_limits<int64_t>::max()) return find_equal_or_greater_rss(low);
      return find_range_rss(low, ColumnValue(top + 1));
    }
    case ColumnValue::Kind::UInt64: {
      if (high.kind() != ColumnValue::Kind::UInt64) return std::unexpected(ColumnError::type_mismatch());
      const uint64_t top = std::get<uint64_t>(high);
      if (top == std::numeric_limits<uint64_t>::max()) return find_equal_or_greater_rss(low);
      return find_range_rss(low, ColumnValue(top + 1));
    }
    case ColumnValue::Kind::Float64: {
      if (high.kind() != ColumnValue::Kind::Float64) return std::unexpected(ColumnError::type_mismatch());
      const double bottom = std::get<double>(low);
      const double top = std::get<double>(high);
      if (std::isnan(bottom) || std::isnan(top)) return RangeSplitSortAtom{};
      if (top == std::numeric_limits<double>::infinity()) return find_equal_or_greater_rss(low);
      return find_range_rss(low, ColumnValue(std::nextafter(top, std::numeric_limits<double>::infinity())));
    }
    case ColumnValue::Kind::String: {
      if (high.kind() != ColumnValue::Kind::String) return std::unexpected(ColumnError::type_mismatch());
      std::string past = std::get<std::string>(high);
      past.push_back('\0');
      return find_range_rss(low, ColumnValue(std::move(past)));
    }
    case ColumnValue::Kind::Null: break;
  }
  return std::unexpected(ColumnError::type_mismatch());
}

RangeSplitSortAtom Column::row_ids_rss() const {
  const std::vector<uint64_t> ids = row_ids();
  return RangeSplitSortAtom::from_sorted(ids);
}

std::expected<RangeSplitSortAtom, ColumnError> Column::find_in(const Bounds& bounds) const {
  for (const auto& bound : {bounds.low, bounds.high})
    if (bound && !holds_own_type(*bound->value)) return std::unexpected(ColumnError::type_mismatch());
  const Intervals parts = key_stretches(key_intervals(bounds));
  // Only this thread changes the database's columns, so the parts read
  // under separate holds are those of one state.
  std::vector<uint64_t> ids;
  for (size_t part = 0; part < parts.size(); ++part) {
    if (part > 0 && !work_continues(0)) return std::unexpected(ColumnError::work_stopped());
    auto cells = cells_.read();
    cells->rows.for_each_key_between(parts[part].first, parts[part].second,
                                     [&](uint64_t row_id) { ids.push_back(row_id); });
  }
  // A column holds each row once: the ids are distinct.
  if (!radix_sort_by(ids, [](uint64_t id) { return id; }, poll_work))
    return std::unexpected(ColumnError::work_stopped());
  std::optional<RangeSplitSortAtom> set = RangeSplitSortAtom::from_sorted(ids, poll_work);
  if (!set) return std::unexpected(ColumnError::work_stopped());
  return std::move(*set);
}

Column::KeyIntervals Column::key_stretches(const KeyIntervals& intervals) const {
  Intervals parts;
  const size_t most = poll_rhythm(kReadStretch);
  auto cells = cells_.read();
  for (const auto& [first, last] : intervals) split_by_cells(cells->rows, first, last, most, parts);
  return parts;
}

std::expected<Column::KeyIntervals, ColumnError> Column::keys_in_ranges(std::span<const ValueRange> ranges) const {
  for (const ValueRange& range : ranges)
    for (const auto& end : {range.low, range.high})
      if (end && !holds_own_type(*end)) return std::unexpected(ColumnError::type_mismatch());
  const auto bounds_of = [](const ValueRange& range) {
    Bounds bounds;
    if (range.low) bounds.low = Bound{&*range.low, range.low_inclusive};
    if (range.high) bounds.high = Bound{&*range.high, range.high_inclusive};
    return bounds;
  };
  KeyIntervals admitted = key_intervals(ranges.empty() ? Bounds{} : bounds_of(ranges.front()));
  for (size_t r = 1; r < ranges.size() && !admitted.empty(); ++r)
    admitted = intersected(admitted, key_intervals(bounds_of(ranges[r])));
  return admitted;
}

std::expected<uint64_t, ColumnError> Column::count_in_ranges(std::span<const ValueRange> ranges) const {
  auto cells = cells_.read();
  VV_TRY(admitted, keys_in_ranges(ranges));
  uint64_t count = 0;
  for (const auto& [first, last] : admitted) count += cells->rows.count_keys_between(first, last);
  return count;
}

Column::KeyIntervals Column::key_intervals(const Bounds& bounds) const {
  switch (type_) {
    case ColumnType::Int64:
    case ColumnType::UInt64: return number_intervals(bounds);
    case ColumnType::Float64: return float_intervals(bounds);
    case ColumnType::String: return text_intervals(bounds);
  }
  return {};
}

Column::KeyIntervals Column::number_intervals(const Bounds& bounds) const {
  auto range_of = [&]<class T>(std::type_identity<T>) {
    auto number = [](const std::optional<Bound>& bound) -> std::optional<T> {
      if (!bound) return std::nullopt;
      return std::get<T>(*bound->value);
    };
    return integer_range<T>(number(bounds.low), bounds.low && bounds.low->inclusive, number(bounds.high),
                            bounds.high && bounds.high->inclusive);
  };
  if (type_ == ColumnType::Int64) {
    if (const auto range = range_of(std::type_identity<int64_t>{}))
      return {{key_of(type_, std::bit_cast<uint64_t>(range->first)),
               key_of(type_, std::bit_cast<uint64_t>(range->second))}};
  } else if (const auto range = range_of(std::type_identity<uint64_t>{})) {
    return {{range->first, range->second}};
  }
  return {};
}

Column::KeyIntervals Column::float_intervals(const Bounds& bounds) const {
  for (const auto& bound : {bounds.low, bounds.high})
    if (bound && std::isnan(std::get<double>(*bound->value))) return {};
  // Each test holds on a run of patterns: the non-negative patterns ascend in
  // value and the negative ones descend, so the admitted values are one run
  // of patterns in each half.
  auto above_low = [&](uint64_t pattern) {
    if (!bounds.low) return true;
    const double value = std::bit_cast<double>(pattern);
    const double low = std::get<double>(*bounds.low->value);
    return bounds.low->inclusive ? value >= low : value > low;
  };
  auto below_high = [&](uint64_t pattern) {
    if (!bounds.high) return true;
    const double value = std::bit_cast<double>(pattern);
    const double high = std::get<double>(*bounds.high->value);
    return bounds.high->inclusive ? value <= high : value < high;
  };
  KeyIntervals intervals;
  const uint64_t positive_begin = first_holding(kPositiveZero, kPositiveInfinity, above_low);
  const uint64_t positive_end =
      first_holding(kPositiveZero, kPositiveInfinity, [&](uint64_t pattern) { return !below_high(pattern); });
  if (positive_begin < positive_end) intervals.emplace_back(positive_begin, positive_end - 1);
  const uint64_t negative_begin = first_holding(kNegativeZero, kNegativeInfinity, below_high);
  const uint64_t negative_end =
      first_holding(kNegativeZero, kNegativeInfinity, [&](uint64_t pattern) { return !above_low(pattern); });
  if (negative_begin < negative_end) intervals.emplace_back(negative_begin, negative_end - 1);
  return intervals;
}

Column::KeyIntervals Column::text_intervals(const Bounds& bounds) const {
  auto text_of = [](const std::optional<Bound>& bound) -> std::string_view {
    return bound ? std::string_view(std::get<std::string>(*bound->value)) : std::string_view();
  };
  const std::string_view low = text_of(bounds.low);
  const std::string_view high = text_of(bounds.high);
  const uint64_t low_prefix = text_prefix(low);
  const uint64_t high_prefix = text_prefix(high);
  auto admits = [&](std::string_view text) {
    const uint64_t prefix = text_prefix(text);
    if (bounds.low) {
      const int order = text_order(text, prefix, low, low_prefix);
      if (bounds.low->inclusive ? order < 0 : order <= 0) return false;
    }
    if (bounds.high) {
      const int order = text_order(text, prefix, high, high_prefix);
      if (bounds.high->inclusive ? order > 0 : order >= 0) return false;
    }
    return true;
  };
  // Text ids follow insertion, not text order: the admitted ids are joined
  // into an interval only where they follow one another.
  KeyIntervals intervals;
  auto list = texts_.read();
  for (uint32_t id = 0; id < list->size(); ++id) {
    if (!admits(list->at(id))) continue;
    if (!intervals.empty() && intervals.back().second + 1 == id)
      intervals.back().second = id;
    else
      intervals.emplace_back(id, id);
  }
  return intervals;
}

}  // namespace vv
