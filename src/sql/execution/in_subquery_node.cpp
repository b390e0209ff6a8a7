// The executor's IN sub-query node: the sub-query's first column read into
// a set of values, the input narrowed to the rows whose tested cell is in it.

#include <bit>
#include <cmath>
#include <string>
#include <string_view>
#include <unordered_set>

#include "sql/execution/query_executor.h"
#include "table/utils/error_propagation.h"
#include "table/utils/flat_hash.h"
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

}  // namespace

std::expected<RangeSplitSortAtom, SqlError> QueryExecutor::in_subquery_rows(const node::ExecutionResult& input,
                                                                            const std::string& column,
                                                                            node::ExecutionResult subquery) const {
  if (subquery.columns.empty()) return std::unexpected(SqlError::database_error("Subquery has no columns"));
  ValueSet values;
  if (auto source = subquery.table.get_column(subquery.columns.front().id)) {
    const std::vector<uint64_t> rows = node::rows_of(subquery);
    gather_cells(**source, rows, [&values](size_t, const CellView* cell) {
      if (cell) values.add(*cell);
    });
  }

  const std::optional<size_t> at = node::find_column(input.columns, column);
  if (!at) return std::unexpected(SqlError::column_not_found(column));
  std::vector<uint64_t> kept;
  if (auto tested = input.table.get_column(input.columns[*at].id)) {
    (*tested)->for_each_cell([&](uint64_t row_id, const CellView& cell) {
      if (values.contains(cell)) kept.push_back(row_id);
    });
  }
  return RangeSplitSortAtom::from_sorted(kept);
}

std::expected<node::ExecutionResult, SqlError> QueryExecutor::execute_in_subquery(
    node::ExecutionResult input, const std::string& column, node::ExecutionResult subquery) const {
  VV_TRY(kept, in_subquery_rows(input, column, std::move(subquery)));
  node::narrow(input, kept);
  node::forget_asked_names(input);
  return input;
}

}  // namespace vv
