#include "view/operations/condition_count.h"

#include <cmath>
#include <span>
#include <vector>

#include "table/storage/column.h"
#include "view/operations/unified_search.h"

namespace vv {
namespace {

using Kind = UnifiedSearchCondition::Kind;

// The values a comparison admits, as the column's range queries take them;
// none for a leaf those cannot count alike.
std::optional<Column::ValueRange> range_of(const UnifiedSearchCondition& leaf) {
  Column::ValueRange range;
  switch (leaf.kind) {
    case Kind::Equal:
      // Equality goes by numeric order, so a zero finds both zeros, as a
      // range of one value does; a NaN finds its own bit pattern, which no
      // range admits.
      if (const double* number = std::get_if<double>(&leaf.value); number && std::isnan(*number)) return std::nullopt;
      range.low = leaf.value;
      range.high = leaf.value;
      return range;
    case Kind::Greater:
      range.low = leaf.value;
      range.low_inclusive = false;
      return range;
    case Kind::GreaterEqual: range.low = leaf.value; return range;
    case Kind::Less:
      range.high = leaf.value;
      range.high_inclusive = false;
      return range;
    case Kind::LessEqual: range.high = leaf.value; return range;
    case Kind::Range:
      // Both ends in; the column takes a high of the low's variant only.
      if (leaf.high.kind() != leaf.value.kind()) return std::nullopt;
      range.low = leaf.value;
      range.high = leaf.high;
      return range;
    default: return std::nullopt;
  }
}

}  // namespace

template <UnifiedTable2 T>
std::optional<uint64_t> count_by_value_index(const T& table, const UnifiedSearchCondition& condition) {
  std::span<const UnifiedSearchCondition> leaves(&condition, 1);
  if (condition.kind == Kind::And) {
    if (condition.children.empty()) return std::nullopt;
    leaves = condition.children;
  }
  const uint64_t column_id = resolve_column_ref(leaves.front().column);
  std::vector<Column::ValueRange> ranges;
  ranges.reserve(leaves.size());
  for (const UnifiedSearchCondition& leaf : leaves) {
    if (resolve_column_ref(leaf.column) != column_id) return std::nullopt;
    std::optional<Column::ValueRange> range = range_of(leaf);
    if (!range) return std::nullopt;
    ranges.push_back(std::move(*range));
  }
  auto column = unified::get_column(table, column_id);
  if (!column) return std::nullopt;
  // A refused operand (another variant, Null) is the evaluation's error to
  // report.
  auto counted = (*column)->count_in_ranges(ranges);
  if (!counted) return std::nullopt;
  return *counted;
}

template std::optional<uint64_t> count_by_value_index(const Table2&, const UnifiedSearchCondition&);
template std::optional<uint64_t> count_by_value_index(const VirtualTable2&, const UnifiedSearchCondition&);

}  // namespace vv
