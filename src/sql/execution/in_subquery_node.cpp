// The executor's IN sub-query node: the sub-query's first column read into
// a set of values, the input narrowed to the rows whose tested cell is in it.
// A number column is probed by its cells' stored bits: the set is first
// turned into the bits of the column's cells that equal one of its values,
// so that each cell costs one probe of a bitmap or of a hash set.

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "sql/execution/query_executor.h"
#include "table/utils/error_propagation.h"
#include "table/utils/flat_hash.h"
#include "table/utils/work_limits.h"
#include "view/operations/cell_bits_set.h"
#include "view/virtual_table/row_copy.h"

namespace vv {
namespace {

// Values by what they mean: numbers by mathematical value whatever their
// type, texts by their bytes, Null as itself. A NaN equals nothing.
class ValueSet {
 public:
  template <class Cell>
  void add(const Cell& cell) {
    visit(cell, [this](Bucket bucket, uint64_t key, std::string_view text) {
      switch (bucket) {
        case Bucket::NonNegative: non_negative_.insert(key); break;
        case Bucket::Negative: negative_.insert(key); break;
        case Bucket::Other: other_numbers_.insert(key); break;
        case Bucket::Text: texts_.emplace(text); break;
        case Bucket::Null: null_ = true; break;
        case Bucket::None: break;
      }
    });
  }

  bool holds_null() const { return null_; }

  // The bits of every cell of a number column of `type` that equals one of
  // the set's numbers, as contains() would find it (each value once).
  std::vector<uint64_t> cell_bits(ColumnType type) const {
    constexpr double kTwo63 = 9223372036854775808.0;
    constexpr double kTwo64 = 18446744073709551616.0;
    std::vector<uint64_t> bits;
    non_negative_.for_each([&](uint64_t n) {
      if (type == ColumnType::UInt64) bits.push_back(n);
      if (type == ColumnType::Int64 && n <= uint64_t{std::numeric_limits<int64_t>::max()}) bits.push_back(n);
      if (type == ColumnType::Float64) {
        // The doubles whose value is n: n itself when a double holds it
        // exactly, and -0.0 beside 0.0.
        const double d = static_cast<double>(n);
        if (d < kTwo64 && static_cast<uint64_t>(d) == n) bits.push_back(std::bit_cast<uint64_t>(d));
        if (n == 0) bits.push_back(std::bit_cast<uint64_t>(-0.0));
      }
    });
    negative_.for_each([&](uint64_t n) {
      const auto v = static_cast<int64_t>(n);
      if (type == ColumnType::Int64) bits.push_back(n);
      if (type == ColumnType::Float64) {
        const double d = static_cast<double>(v);
        if (d >= -kTwo63 && static_cast<int64_t>(d) == v) bits.push_back(std::bit_cast<uint64_t>(d));
      }
    });
    // Doubles that are no integer of the two ranges meet only themselves.
    if (type == ColumnType::Float64) other_numbers_.for_each([&](uint64_t pattern) { bits.push_back(pattern); });
    return bits;
  }

  template <class Cell>
  bool contains(const Cell& cell) const {
    bool found = false;
    visit(cell, [this, &found](Bucket bucket, uint64_t key, std::string_view text) {
      switch (bucket) {
        case Bucket::NonNegative: found = non_negative_.contains(key); break;
        case Bucket::Negative: found = negative_.contains(key); break;
        case Bucket::Other: found = other_numbers_.contains(key); break;
        case Bucket::Text: found = texts_.contains(std::string(text)); break;
        case Bucket::Null: found = null_; break;
        case Bucket::None: found = false; break;
      }
    });
    return found;
  }

 private:
  enum class Bucket { NonNegative, Negative, Other, Text, Null, None };

  // Cell is ColumnValue or CellView: the same alternatives in the same order.
  template <class Cell, class F>
  static void visit(const Cell& cell, F&& f) {
    switch (cell.index()) {
      case 0: {  // Int64
        const int64_t v = std::get<0>(cell);
        if (v >= 0)
          f(Bucket::NonNegative, static_cast<uint64_t>(v), {});
        else
          f(Bucket::Negative, static_cast<uint64_t>(v), {});
        return;
      }
      case 1: {  // Float64: an integral value in range meets the integers
        const double d = std::get<1>(cell);
        if (std::isnan(d)) return f(Bucket::None, 0, {});
        if (d == std::floor(d)) {
          if (d >= 0 && d < 18446744073709551616.0) return f(Bucket::NonNegative, static_cast<uint64_t>(d), {});
          if (d < 0 && d >= -9223372036854775808.0)
            return f(Bucket::Negative, static_cast<uint64_t>(static_cast<int64_t>(d)), {});
        }
        return f(Bucket::Other, std::bit_cast<uint64_t>(d), {});
      }
      case 2: return f(Bucket::Text, 0, std::string_view(std::get<2>(cell)));
      case 3: return f(Bucket::Null, 0, {});
      default: return f(Bucket::NonNegative, std::get<4>(cell), {});
    }
  }

  FlatHashSet64 non_negative_;
  FlatHashSet64 negative_;
  FlatHashSet64 other_numbers_;
  std::unordered_set<std::string> texts_;
  bool null_ = false;
};

// The sub-query's first column as a set of values, gathered under `polls`.
std::expected<ValueSet, SqlError> subquery_values(const node::ExecutionResult& subquery, PollEvery& polls) {
  if (subquery.columns.empty()) return std::unexpected(SqlError::database_error("Subquery has no columns"));
  ValueSet values;
  bool stopped = false;
  if (auto source = subquery.table.get_column(subquery.columns.front().id)) {
    const std::vector<uint64_t> rows = node::rows_of(subquery);
    gather_cells(**source, rows, [&](size_t, const CellView* cell) {
      stopped = stopped || !polls.step();
      if (cell && !stopped) values.add(*cell);
    });
  }
  if (stopped) return std::unexpected(SqlError::work_stopped());
  return values;
}

}  // namespace

std::expected<RangeSplitSortAtom, SqlError> QueryExecutor::in_subquery_rows(const node::ExecutionResult& input,
                                                                            const std::string& column,
                                                                            node::ExecutionResult subquery) const {
  PollEvery polls(kItemsPerPoll, sizeof(uint64_t));
  VV_TRY(values, subquery_values(subquery, polls));

  const std::optional<size_t> at = node::find_column(input.columns, column);
  if (!at) return std::unexpected(SqlError::column_not_found(column));
  std::vector<uint64_t> kept;
  auto tested = input.table.get_column(input.columns[*at].id);
  if (!tested) return RangeSplitSortAtom{};
  bool stopped = false;
  if ((*tested)->type() == ColumnType::String) {
    (*tested)->for_each_cell([&](uint64_t row_id, const CellView& cell) {
      if (!polls.step()) return !(stopped = true);
      if (values.contains(cell)) kept.push_back(row_id);
      return true;
    });
  } else {
    const std::optional<CellBitsSet> probe =
        CellBitsSet::of(values.cell_bits((*tested)->type()), values.holds_null(), polls);
    if (!probe) return std::unexpected(SqlError::work_stopped());
    (*tested)->for_each_bits([&](uint64_t row_id, uint64_t bits, bool is_null) {
      if (!polls.step()) return !(stopped = true);
      if (is_null ? probe->keeps_nulls() : probe->contains(bits)) kept.push_back(row_id);
      return true;
    });
  }
  if (stopped) return std::unexpected(SqlError::work_stopped());
  return RangeSplitSortAtom::from_sorted(kept);
}

std::expected<std::optional<CellBitsSet>, SqlError> QueryExecutor::in_subquery_cell_test(
    std::span<const node::OutputColumn> input, std::span<const std::shared_ptr<Column>> stored,
    const std::string& column, const node::ExecutionResult& subquery) const {
  PollEvery polls(kItemsPerPoll, sizeof(uint64_t));
  VV_TRY(values, subquery_values(subquery, polls));
  const std::optional<size_t> at = node::find_column(input, column);
  if (!at) return std::unexpected(SqlError::column_not_found(column));
  const ColumnType type = stored[*at]->type();
  if (type == ColumnType::String) return std::nullopt;
  std::optional<CellBitsSet> test = CellBitsSet::of(values.cell_bits(type), values.holds_null(), polls);
  if (!test) return std::unexpected(SqlError::work_stopped());
  return test;
}

std::expected<node::ExecutionResult, SqlError> QueryExecutor::execute_in_subquery(
    node::ExecutionResult input, const std::string& column, node::ExecutionResult subquery) const {
  VV_TRY(kept, in_subquery_rows(input, column, std::move(subquery)));
  node::narrow(input, std::move(kept));
  node::forget_asked_names(input);
  return input;
}

}  // namespace vv
