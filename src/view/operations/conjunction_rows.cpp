#include "view/operations/conjunction_rows.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "table/storage/table2.h"
#include "table/utils/radix_sort.h"
#include "table/utils/work_limits.h"
#include "view/operations/unified_search.h"

namespace vv {
namespace {

using Kind = UnifiedSearchCondition::Kind;

bool& conjunction_rows_enabled() {
  thread_local bool enabled = true;
  return enabled;
}

// The values a comparison admits, as a column's range queries take them;
// none for a condition a lookup might answer otherwise (or refuse).
std::optional<Column::ValueRange> range_of(const UnifiedSearchCondition& condition, ColumnType type) {
  Column::ValueRange range;
  switch (condition.kind) {
    case Kind::Greater:
    case Kind::GreaterEqual:
      range.low = condition.value;
      range.low_inclusive = condition.kind == Kind::GreaterEqual;
      return range;
    case Kind::Less:
    case Kind::LessEqual:
      range.high = condition.value;
      range.high_inclusive = condition.kind == Kind::LessEqual;
      return range;
    case Kind::Range:
      // BETWEEN's bounds must be of one variant; both ends are in.
      if (condition.value.kind() != condition.high.kind()) return std::nullopt;
      range.low = condition.value;
      range.high = condition.high;
      return range;
    case Kind::Equal: {
      // A number's equality is the range of that one value: a Float64 zero
      // then admits both zeros, as an equality means; a NaN finds its own
      // bits, which no range admits.
      if (type == ColumnType::String || condition.value.is_null()) return std::nullopt;
      if (const double* number = std::get_if<double>(&condition.value); number && std::isnan(*number))
        return std::nullopt;
      range.low = condition.value;
      range.high = condition.value;
      return range;
    }
    default: return std::nullopt;
  }
}

// The conjunction's tests of its columns' cells, the one that admits the
// fewest cells first, with the columns held in `held`; none when the
// conjunction is not one conjunction_rows takes.
template <UnifiedTable2 T>
std::optional<std::vector<Column::KeyTest>> key_tests(const T& table,
                                                      std::span<const UnifiedSearchCondition> conditions,
                                                      std::vector<std::shared_ptr<Column>>& held) {
  if (!conjunction_rows_enabled() || conditions.size() < 2) return std::nullopt;
  std::vector<Column::KeyTest> tests;
  held.reserve(held.size() + conditions.size());
  tests.reserve(conditions.size());
  size_t fewest = 0;
  uint64_t fewest_cells = 0;
  for (const UnifiedSearchCondition& condition : conditions) {
    auto column = unified::get_column(table, resolve_column_ref(condition.column));
    if (!column) return std::nullopt;
    const std::optional<Column::ValueRange> range = range_of(condition, (*column)->type());
    if (!range) return std::nullopt;
    auto keys = (*column)->keys_in_ranges({&*range, 1});
    auto cells = (*column)->count_in_ranges({&*range, 1});
    if (!keys || !cells) return std::nullopt;
    if (tests.empty() || *cells < fewest_cells) {
      fewest = tests.size();
      fewest_cells = *cells;
    }
    tests.push_back({column->get(), std::move(*keys)});
    held.push_back(std::move(*column));
  }
  std::swap(tests.front(), tests[fewest]);
  return tests;
}

}  // namespace

void set_conjunction_rows_for_tests(bool enabled) { conjunction_rows_enabled() = enabled; }

template <UnifiedTable2 T>
std::optional<std::expected<RangeSplitSortAtom, UnifiedSearchError>> conjunction_rows(
    const T& table, std::span<const UnifiedSearchCondition> conditions) {
  std::vector<std::shared_ptr<Column>> held;
  std::optional<std::vector<Column::KeyTest>> tests = key_tests(table, conditions, held);
  if (!tests) return std::nullopt;
  auto rows = Column::rows_passing(*tests);
  if (!rows) return std::unexpected(UnifiedSearchError::invalid_operation(stopped_work_text()));
  // A walk of every row of a table read in one run comes out in order.
  if (!std::is_sorted(rows->begin(), rows->end())) radix_sort_by(*rows, [](uint64_t row_id) { return row_id; });
  return RangeSplitSortAtom::from_sorted(*rows);
}

template <UnifiedTable2 T>
std::optional<std::expected<AlignedCells, UnifiedSearchError>> conjunction_cells(
    const T& table, std::span<const UnifiedSearchCondition> conditions, std::span<const uint64_t> shown) {
  std::vector<std::shared_ptr<Column>> held;
  std::optional<std::vector<Column::KeyTest>> tests = key_tests(table, conditions, held);
  if (!tests) return std::nullopt;
  std::vector<const Column*> columns;
  columns.reserve(shown.size());
  held.reserve(held.size() + shown.size());
  PollEvery polls(kItemsPerPoll);
  for (const uint64_t id : shown) {
    if (!polls.step()) return std::unexpected(UnifiedSearchError::invalid_operation(stopped_work_text()));
    auto column = unified::get_column(table, id);
    if (!column) return std::nullopt;
    columns.push_back(column->get());
    held.push_back(std::move(*column));
  }
  auto cells = Column::cells_passing(*tests, columns);
  if (!cells) return std::unexpected(UnifiedSearchError::invalid_operation(stopped_work_text()));
  if (!*cells) return std::nullopt;
  return std::move(**cells);
}

template std::optional<std::expected<RangeSplitSortAtom, UnifiedSearchError>> conjunction_rows(
    const Table2&, std::span<const UnifiedSearchCondition>);
template std::optional<std::expected<RangeSplitSortAtom, UnifiedSearchError>> conjunction_rows(
    const VirtualTable2&, std::span<const UnifiedSearchCondition>);

template std::optional<std::expected<AlignedCells, UnifiedSearchError>> conjunction_cells(
    const Table2&, std::span<const UnifiedSearchCondition>, std::span<const uint64_t>);
template std::optional<std::expected<AlignedCells, UnifiedSearchError>> conjunction_cells(
    const VirtualTable2&, std::span<const UnifiedSearchCondition>, std::span<const uint64_t>);

}  // namespace vv
