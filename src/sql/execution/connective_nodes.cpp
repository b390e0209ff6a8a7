// The executor's And and Or nodes.
//
// A WHERE chain of n conditions plans as n And or Or nodes whose leaves are
// filters (or IN sub-queries) over copies of one input. Combining the
// leaves' results pair by pair copies and re-keys every row once per
// condition; instead, when every leaf starts from the same input, the input
// is evaluated once and the chain narrows one list of its rows: a conjunct
// tests only the rows the conditions before it kept, a disjunct only the
// rows not yet accepted. Since every leaf reads the same rows, the rows kept
// by both or by either side are exactly the rows whose ids both or either
// kept, each once: the multiset of rows matches the pairwise combination.
//
// A leaf whose test cannot fail (a comparison, range, null test or value
// list over a numeric column whose literals are of the column's own type) is
// tested row by row on the column's cells, read once per column. Any other
// leaf runs its lookup over the whole input as a filter would, so that it
// fails exactly where and how the filter fails; its rows then narrow the
// list. Leaves run in the order the pairwise evaluation runs them (the
// leftmost first, then each right side), so the first error is the same.

#include <algorithm>
#include <bit>
#include <cmath>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "sql/execution/literal_binding.h"
#include "sql/execution/query_executor.h"
#include "sql/planner/connective_tree.h"
#include "table/utils/error_propagation.h"
#include "table/utils/flat_hash.h"
#include "view/operations/unified_search.h"

namespace vv {
namespace {

using Cond = UnifiedSearchCondition;
using Kind = UnifiedSearchCondition::Kind;
// Ascending positions into ChainInput::rows.
using Positions = std::vector<uint32_t>;

// The positions of `all` that are not in `taken` (both ascending).
Positions without(const Positions& all, const Positions& taken) {
  Positions rest;
  rest.reserve(all.size() - std::min(all.size(), taken.size()));
  std::set_difference(all.begin(), all.end(), taken.begin(), taken.end(), std::back_inserter(rest));
  return rest;
}

Positions merged(const Positions& a, const Positions& b) {
  Positions both;
  both.reserve(a.size() + b.size());
  std::merge(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(both));
  return both;
}

// One numeric column's cells by input position: the stored bits and whether
// the cell is a value, Null, or absent.
struct NumericCells {
  enum State : uint8_t { Absent, IsNull, Value };
  ColumnType type = ColumnType::Int64;
  std::vector<uint64_t> bits;
  std::vector<State> state;
};

// A bound condition compiled into a row test over numeric cells.
struct RowTest {
  Kind kind = Kind::All;
  const NumericCells* cells = nullptr;
  uint64_t value = 0;
  uint64_t high = 0;
  bool null_operand = false;  // Equal, NotEqual, In, NotIn: Null is among the operands
  FlatHashSet64 values;       // In, NotIn
  std::vector<RowTest> children;
};

// Whether the literal is a value of the column's own type, as a lookup of
// the column requires.
bool own_type(const ColumnValue& value, ColumnType type) {
  switch (type) {
    case ColumnType::Int64: return value.kind() == ColumnValue::Kind::Int64;
    case ColumnType::UInt64: return value.kind() == ColumnValue::Kind::UInt64;
    case ColumnType::Float64: return value.kind() == ColumnValue::Kind::Float64;
    case ColumnType::String: return false;
  }
  return false;
}

uint64_t bits_of(const ColumnValue& value) {
  switch (value.kind()) {
    case ColumnValue::Kind::Int64: return std::bit_cast<uint64_t>(std::get<int64_t>(value));
    case ColumnValue::Kind::Float64: return std::bit_cast<uint64_t>(std::get<double>(value));
    default: return std::get<uint64_t>(value);
  }
}

// The order of a stored number against an operand of the same type: <0, 0,
// >0, or 2 when either is NaN (no comparison holds).
int compare(ColumnType type, uint64_t cell, uint64_t operand) {
  switch (type) {
    case ColumnType::Int64: {
      const int64_t a = std::bit_cast<int64_t>(cell), b = std::bit_cast<int64_t>(operand);
      return a < b ? -1 : a > b ? 1 : 0;
    }
    case ColumnType::Float64: {
      const double a = std::bit_cast<double>(cell), b = std::bit_cast<double>(operand);
      if (std::isnan(a) || std::isnan(b)) return 2;
      return a < b ? -1 : a > b ? 1 : 0;
    }
    default: return cell < operand ? -1 : cell > operand ? 1 : 0;
  }
}

bool holds(const RowTest& test, uint32_t at) {
  const NumericCells& cells = *test.cells;
  const NumericCells::State state = cells.state[at];
  const uint64_t cell = cells.bits[at];
  switch (test.kind) {
    case Kind::Equal:
      return test.null_operand ? state == NumericCells::IsNull : state == NumericCells::Value && cell == test.value;
    case Kind::NotEqual:
      return test.null_operand ? state != NumericCells::IsNull : !(state == NumericCells::Value && cell == test.value);
    case Kind::IsNull: return state == NumericCells::IsNull;
    case Kind::IsNotNull: return state != NumericCells::IsNull;
    case Kind::In:
    case Kind::NotIn: {
      const bool in = state == NumericCells::Value    ? test.values.contains(cell)
                      : state == NumericCells::IsNull ? test.null_operand
                                                      : false;
      return (test.kind == Kind::In) == in;
    }
    default: break;
  }
  if (state != NumericCells::Value) return false;
  const int order = compare(cells.type, cell, test.value);
  switch (test.kind) {
    case Kind::Greater: return order == 1;
    case Kind::Less: return order == -1;
    case Kind::GreaterEqual: return order == 0 || order == 1;
    case Kind::LessEqual: return order == 0 || order == -1;
    case Kind::Range: {
      if (order != 0 && order != 1) return false;
      const int top = compare(cells.type, cell, test.high);
      return top == 0 || top == -1;
    }
    default: return false;
  }
}

template <class Holds>
Positions kept_if(const Positions& candidates, Holds&& holds_at) {
  Positions kept;
  kept.reserve(candidates.size());
  for (const uint32_t at : candidates)
    if (holds_at(at)) kept.push_back(at);
  return kept;
}

// A leaf's candidates: the common comparisons of integers by a loop of their
// own, any other leaf through holds().
Positions kept_where(const RowTest& test, const Positions& candidates) {
  const NumericCells& cells = *test.cells;
  const uint64_t* bits = cells.bits.data();
  const NumericCells::State* state = cells.state.data();
  const uint64_t operand = test.value;
  if (cells.type == ColumnType::Int64 && !test.null_operand) {
    const int64_t v = std::bit_cast<int64_t>(operand);
    const auto value_at = [&](uint32_t at) { return std::bit_cast<int64_t>(bits[at]); };
    switch (test.kind) {
      case Kind::Equal:
        return kept_if(candidates,
                       [&](uint32_t at) { return state[at] == NumericCells::Value && bits[at] == operand; });
      case Kind::NotEqual:
        return kept_if(candidates,
                       [&](uint32_t at) { return !(state[at] == NumericCells::Value && bits[at] == operand); });
      case Kind::Less:
        return kept_if(candidates, [&](uint32_t at) { return state[at] == NumericCells::Value && value_at(at) < v; });
      case Kind::LessEqual:
        return kept_if(candidates, [&](uint32_t at) { return state[at] == NumericCells::Value && value_at(at) <= v; });
      case Kind::Greater:
        return kept_if(candidates, [&](uint32_t at) { return state[at] == NumericCells::Value && value_at(at) > v; });
      case Kind::GreaterEqual:
        return kept_if(candidates, [&](uint32_t at) { return state[at] == NumericCells::Value && value_at(at) >= v; });
      default: break;
    }
  }
  return kept_if(candidates, [&](uint32_t at) { return holds(test, at); });
}

// The candidates that satisfy the test, in order.
Positions kept_by(const RowTest& test, const Positions& candidates) {
  switch (test.kind) {
    case Kind::All: return candidates;
    case Kind::And: {
      if (test.children.empty()) return {};
      Positions kept = candidates;
      for (const RowTest& child : test.children) {
        if (kept.empty()) break;
        kept = kept_by(child, kept);
      }
      return kept;
    }
    case Kind::Or: {
      Positions kept;
      Positions rest = candidates;
      for (const RowTest& child : test.children) {
        if (rest.empty()) break;
        Positions accepted = kept_by(child, rest);
        if (accepted.empty()) continue;
        rest = without(rest, accepted);
        kept = merged(kept, accepted);
      }
      return kept;
    }
    case Kind::Not: return without(candidates, kept_by(test.children.front(), candidates));
    default: return kept_where(test, candidates);
  }
}

// The shared input of a chain, its rows and the numeric cells read so far.
class ChainInput {
 public:
  explicit ChainInput(node::ExecutionResult input) : input_(std::move(input)), rows_(node::rows_of(input_)) {}

  const node::ExecutionResult& result() const { return input_; }
  node::ExecutionResult& result() { return input_; }
  const std::vector<uint64_t>& rows() const { return rows_; }

  Positions all_positions() const {
    Positions all(rows_.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint32_t>(i);
    return all;
  }

  // The candidates whose row is in the set.
  Positions kept_by(const RangeSplitSortAtom& set, const Positions& candidates) const {
    const std::vector<uint64_t> ids = set.to_vec();
    Positions kept;
    size_t j = 0;
    for (const uint32_t at : candidates) {
      const uint64_t row = rows_[at];
      while (j < ids.size() && ids[j] < row) ++j;
      if (j == ids.size()) break;
      if (ids[j] == row) kept.push_back(at);
    }
    return kept;
  }

  // The bound condition as a row test, or none when some leaf might fail
  // or is no numeric test (it then runs as a lookup).
  std::optional<RowTest> compile(const Cond& condition) {
    RowTest test;
    test.kind = condition.kind;
    switch (condition.kind) {
      case Kind::All: return test;
      case Kind::And:
      case Kind::Or:
        for (const Cond& child : condition.children) {
          auto compiled = compile(child);
          if (!compiled) return std::nullopt;
          test.children.push_back(std::move(*compiled));
        }
        return test;
      case Kind::Not: {
        auto compiled = compile(*condition.child);
        if (!compiled) return std::nullopt;
        test.children.push_back(std::move(*compiled));
        return test;
      }
      default: break;
    }
    if (condition.column.kind != ColumnRef::Kind::Id) return std::nullopt;
    test.cells = cells_of(condition.column.column_id);
    if (!test.cells) return std::nullopt;
    const ColumnType type = test.cells->type;
    switch (condition.kind) {
      case Kind::IsNull:
      case Kind::IsNotNull: return test;
      case Kind::Equal:
      case Kind::NotEqual:
        // Equality of floats goes by the column's lookup.
        if (condition.value.is_null()) {
          test.null_operand = true;
          return test;
        }
        if (type == ColumnType::Float64 || !own_type(condition.value, type)) return std::nullopt;
        test.value = bits_of(condition.value);
        return test;
      case Kind::Greater:
      case Kind::Less:
      case Kind::GreaterEqual:
      case Kind::LessEqual:
        if (!own_type(condition.value, type)) return std::nullopt;
        test.value = bits_of(condition.value);
        return test;
      case Kind::Range:
        if (!own_type(condition.value, type) || !own_type(condition.high, type)) return std::nullopt;
        test.value = bits_of(condition.value);
        test.high = bits_of(condition.high);
        return test;
      case Kind::In:
      case Kind::NotIn:
        if (type == ColumnType::Float64) return std::nullopt;
        for (const ColumnValue& value : condition.values) {
          if (value.is_null()) {
            test.null_operand = true;
          } else {
            if (!own_type(value, type)) return std::nullopt;
            test.values.insert(bits_of(value));
          }
        }
        return test;
      default: return std::nullopt;
    }
  }

 private:
  // The numeric column's cells by position, read once; none for a column
  // the table lacks or a String column.
  const NumericCells* cells_of(uint64_t column_id) {
    if (const size_t* at = gathered_.find(column_id)) return &cells_[*at];
    auto column = input_.table.get_column(column_id);
    if (!column || (*column)->type() == ColumnType::String) return nullptr;
    NumericCells cells;
    cells.type = (*column)->type();
    cells.bits.assign(rows_.size(), 0);
    cells.state.assign(rows_.size(), NumericCells::Absent);
    size_t at = 0;
    (*column)->for_each_cell([&](uint64_t row_id, const CellView& cell) {
      while (at < rows_.size() && rows_[at] < row_id) ++at;
      if (at == rows_.size() || rows_[at] != row_id) return;
      switch (cell.index()) {
        case 0: cells.bits[at] = std::bit_cast<uint64_t>(std::get<0>(cell)); break;
        case 1: cells.bits[at] = std::bit_cast<uint64_t>(std::get<1>(cell)); break;
        case 4: cells.bits[at] = std::get<4>(cell); break;
        default: break;
      }
      cells.state[at] = cell.index() == 3 ? NumericCells::IsNull : NumericCells::Value;
    });
    gathered_[column_id] = cells_.size();
    cells_.push_back(std::move(cells));
    return &cells_.back();
  }

  node::ExecutionResult input_;
  std::vector<uint64_t> rows_;
  FlatHashMap64<size_t> gathered_;
  std::deque<NumericCells> cells_;  // stable addresses for the compiled tests
};

}  // namespace

// Evaluates a chain whose leaves share one input, over that input.
class ChainEvaluator {
 public:
  ChainEvaluator(const QueryExecutor& executor, node::ExecutionResult input)
      : executor_(executor), chain_(std::move(input)) {}

  std::expected<node::ExecutionResult, SqlError> evaluate(const PlanNode& plan) {
    VV_TRY(kept, rows_of(plan, chain_.all_positions()));
    std::vector<uint64_t> rows;
    rows.reserve(kept.size());
    for (const uint32_t at : kept) rows.push_back(chain_.rows()[at]);
    node::ExecutionResult& input = chain_.result();
    input.selection = RangeSplitSortAtom::from_sorted(rows);
    node::forget_asked_names(input);
    return std::move(input);
  }

 private:
  // The candidates the tree keeps: its leftmost leaf first, then each right
  // side bottom-up, as the pairwise evaluation runs them.
  std::expected<Positions, SqlError> rows_of(const PlanNode& plan, const Positions& candidates) {
    std::vector<const PlanNode*> spine;
    const PlanNode* base = &plan;
    while (const PlanNode* left = connective_left(*base)) {
      spine.push_back(base);
      base = left;
    }
    VV_TRY(kept, leaf_rows(*base, candidates));
    // Along a run of Or levels the rows not yet accepted shrink as each
    // disjunct accepts some; the accepted ones join the kept rows when the
    // run ends.
    std::optional<Positions> rest;
    std::vector<Positions> accepted_runs;
    const auto close_run = [&] {
      rest.reset();
      if (accepted_runs.empty()) return;
      for (const Positions& run : accepted_runs) kept.insert(kept.end(), run.begin(), run.end());
      std::sort(kept.begin(), kept.end());
      accepted_runs.clear();
    };
    for (size_t level = spine.size(); level-- > 0;) {
      const PlanNode& node = *spine[level];
      if (node.as<PlanNode::And>()) {
        close_run();
        VV_ASSIGN(kept, rows_of(*connective_right(node), kept));
        continue;
      }
      if (!rest) rest = without(candidates, kept);
      VV_TRY(accepted, rows_of(*connective_right(node), *rest));
      if (accepted.empty()) continue;
      rest = without(*rest, accepted);
      accepted_runs.push_back(std::move(accepted));
    }
    close_run();
    return std::move(kept);
  }

  std::expected<Positions, SqlError> leaf_rows(const PlanNode& leaf, const Positions& candidates) {
    const node::ExecutionResult& input = chain_.result();
    if (const auto* in = leaf.as<PlanNode::InSubquery>()) {
      VV_TRY(subquery, executor_.execute_node(*in->subquery));
      VV_TRY(rows, executor_.in_subquery_rows(input, in->column, std::move(subquery)));
      return chain_.kept_by(rows, candidates);
    }
    const FilterCondition& condition = leaf.as<PlanNode::Filter>()->condition;
    if (const auto* simple = std::get_if<FilterCondition::Simple>(&condition.form)) {
      if (auto bound = executor_.bound_simple_condition(input, simple->column, simple->op, simple->value))
        if (auto test = chain_.compile(*bound)) return kept_by(*test, candidates);
      VV_TRY(rows, executor_.simple_filter_rows(input, simple->column, simple->op, simple->value));
      return chain_.kept_by(rows, candidates);
    }
    const Cond& unified = std::get<FilterCondition::Unified>(condition.form).condition;
    VV_TRY(converted, executor_.convert_column_names_in_condition(unified, input));
    if (condition_depth(converted) <= kMaxConditionDepth)
      if (auto test = chain_.compile(converted)) return kept_by(*test, candidates);
    auto rows = evaluate_unified_condition_rss(input.table, converted);
    if (!rows)
      return std::unexpected(SqlError::database_error("Unified filter failed: " + rows.error().variant_form()));
    return chain_.kept_by(*rows, candidates);
  }

  const QueryExecutor& executor_;
  ChainInput chain_;
};

std::expected<node::ExecutionResult, SqlError> QueryExecutor::execute_connectives(const PlanNode& plan) const {
  const PlanNode* shared = shared_input(plan, PushedConditions::Compared);
  if (!shared) return execute_connectives_pairwise(plan);
  VV_TRY(input, execute_node(*shared));
  // Positions are 32-bit; a larger input is combined pair by pair.
  if (node::rows_of(input).size() > std::numeric_limits<uint32_t>::max()) return execute_connectives_pairwise(plan);
  return ChainEvaluator(*this, std::move(input)).evaluate(plan);
}

}  // namespace vv
