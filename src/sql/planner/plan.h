#pragma once
// The plan of one query: a tree of PlanNodes that the planner builds from the
// syntax tree and the executor walks bottom-up, with the records its nodes
// carry (filter and join conditions, aggregates, ORDER BY items).
//
// Plain data. Every node owns its texts, lists, conditions and children (a
// child is a uniquely owned heap node); a tree has no cycles, and shares
// nothing but the scans' bound tables, which never change.
// Dropping a node drops its whole subtree, without recursion, so no depth of
// tree overflows the stack when freed. clone() copies recursively; the
// planner never builds a tree deeper than SQL's own nesting bounds allow.
//
// Column names inside nodes are bare names, except in conditions built from
// ON clauses, whose column references carry a table label (see planner.h).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "table/utils/datatypes.h"
#include "view/operations/search_condition.h"

namespace vv {

// A comparison of a column with a literal. The codes are part of the model.
enum class FilterOperator : uint8_t {
  Equal = 0,         // =
  NotEqual = 1,      // <> and !=
  Less = 2,          // <
  LessEqual = 3,     // <=
  Greater = 4,       // >
  GreaterEqual = 5,  // >=
  Like = 6,          // LIKE with a quoted pattern; the value is the pattern text
};

// "=", "<>", "<", "<=", ">", ">=", "LIKE".
std::string_view operator_symbol(FilterOperator op);

// The constructor of the condition a comparison operator makes of a column
// and a literal (UnifiedSearchCondition::equal for Equal, ...); null for
// Like, whose operand is a pattern and whose condition each caller builds.
using ComparisonBuilder = UnifiedSearchCondition (*)(ColumnRef, ColumnValue);
ComparisonBuilder comparison_builder(FilterOperator op);

// The condition of a Filter or Having node.
struct FilterCondition {
  // The row qualifies when its value in `column` compares to `value` by `op`.
  // `column` is a bare column name, or for Having an aggregate output name.
  struct Simple {
    std::string column;
    ColumnValue value;
    FilterOperator op = FilterOperator::Equal;
  };
  // BETWEEN, and the AND or OR of two simple comparisons.
  struct Unified {
    UnifiedSearchCondition condition;
  };

  std::variant<Simple, Unified> form;

  static FilterCondition simple(std::string column, ColumnValue value, FilterOperator op) {
    return {Simple{std::move(column), std::move(value), op}};
  }
  static FilterCondition unified(UnifiedSearchCondition condition) { return {Unified{std::move(condition)}}; }

  // Deep copy.
  FilterCondition clone() const { return *this; }
};

// How a join matches rows: the primary pair (one column of each side whose
// values must be equal) and, in the advanced form, a further condition that
// every joined pair must satisfy.
struct JoinCondition {
  struct Simple {
    std::string left_column;
    std::string right_column;
    FilterOperator op = FilterOperator::Equal;
  };
  struct Advanced {
    std::string left_column;
    std::string right_column;
    std::optional<UnifiedSearchCondition> filter;
    FilterOperator op = FilterOperator::Equal;
  };

  std::variant<Simple, Advanced> form;

  static JoinCondition simple(std::string left_column, std::string right_column, FilterOperator op) {
    return {Simple{std::move(left_column), std::move(right_column), op}};
  }
  static JoinCondition advanced(std::string left_column, std::string right_column,
                                std::optional<UnifiedSearchCondition> filter, FilterOperator op) {
    return {Advanced{std::move(left_column), std::move(right_column), std::move(filter), op}};
  }

  // Deep copy.
  JoinCondition clone() const { return *this; }

  // Folds a WHERE condition into the join: the filter's condition (a simple
  // one turned into a comparison, its column text read as a column id when it
  // is all digits, as table.column when it has exactly one point, else as a
  // name) becomes the advanced form's filter, or is ANDed after the filter
  // already there. Never fails.
  void merge_filter_condition(FilterCondition filter);
};

// The codes are part of the model. Right and full outer joins are planned;
// the executor refuses them.
enum class JoinType : uint8_t { Inner = 0, LeftOuter = 1, RightOuter = 2, FullOuter = 3 };

std::string_view join_type_name(JoinType type);

enum class AggregateFunction : uint8_t { Count = 0, Sum = 1, Avg = 2, Min = 3, Max = 4 };

// One aggregate of an Aggregate node.
struct AggregateSpec {
  // The output column name: the select-list alias, else e.g. SUM(v), COUNT(*).
  std::string name;
  // The input column; absent for COUNT(*) and COUNT().
  std::optional<std::string> column;
  AggregateFunction function = AggregateFunction::Count;
};

// One key of an OrderBy node.
struct OrderByItem {
  std::string column;
  bool ascending = true;
  // NULLS FIRST (true), NULLS LAST (false), or neither written; carried only.
  std::optional<bool> nulls_first;
};

struct PlanNode;
using PlanPtr = std::unique_ptr<PlanNode>;
struct BoundTable;

struct PlanNode {
  // Reads one stored table. `columns` empty means every column; the wildcard
  // expansion fills it. `pushed_condition` is set only by the optimiser.
  // `bound` is the table as the planner bound it (sql/planner/bound_table.h), which
  // every later reader takes; a scan built by hand may leave it empty.
  struct TableScan {
    std::string schema;  // "default" when the query names none
    std::string table;
    std::vector<std::string> columns;
    std::optional<std::string> alias;
    std::optional<UnifiedSearchCondition> pushed_condition;
    std::shared_ptr<const BoundTable> bound;
  };
  // `held_by_scans` is set only by the optimiser, over a join whose scans
  // it gave every conjunct of the condition: the scans' rows then already
  // satisfy it, and a road that joins them without testing it again keeps
  // the filter's rows.
  struct Filter {
    FilterCondition condition;
    PlanPtr input;
    bool held_by_scans = false;
  };
  // The named columns of the input in list order; one alias slot per column.
  struct Projection {
    std::vector<std::string> columns;
    std::vector<std::optional<std::string>> aliases;
    PlanPtr input;
  };
  // Either value may be absent; as planned the input is the OrderBy node when
  // the query has ORDER BY.
  struct Limit {
    std::optional<uint64_t> limit;
    std::optional<uint64_t> offset;
    PlanPtr input;
  };
  // The rows of `input` whose `column` value is among the values of the first
  // column of `subquery`'s result.
  struct InSubquery {
    std::string column;
    PlanPtr input;
    PlanPtr subquery;
  };
  // The rows kept by both (And) or either (Or) of two plans that start from
  // their own copies of one input.
  struct And {
    PlanPtr left;
    PlanPtr right;
  };
  struct Or {
    PlanPtr left;
    PlanPtr right;
  };
  struct Join {
    JoinCondition condition;
    PlanPtr left;
    PlanPtr right;
    JoinType join_type = JoinType::Inner;
  };
  struct Union {
    PlanPtr left;
    PlanPtr right;
    bool all = false;
  };
  struct Intersect {
    PlanPtr left;
    PlanPtr right;
    bool all = false;
  };
  struct Except {
    PlanPtr left;
    PlanPtr right;
    bool all = false;
  };
  struct Aggregate {
    std::vector<std::string> group_by;
    std::vector<AggregateSpec> aggregates;
    PlanPtr input;
  };
  // As planned: over the Aggregate node, with a simple condition on one of
  // its output names.
  struct Having {
    FilterCondition condition;
    PlanPtr input;
  };
  struct OrderBy {
    std::vector<OrderByItem> items;
    PlanPtr input;
  };

  // The alternative's index is the node kind's code.
  using Node = std::variant<TableScan, Filter, Projection, Limit, InSubquery, And, Or, Join, Union, Intersect, Except,
                            Aggregate, Having, OrderBy>;
  Node node;

  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, PlanNode> && std::is_constructible_v<Node, T &&>)
  PlanNode(T&& alternative) : node(std::forward<T>(alternative)) {}
  PlanNode(PlanNode&& other) noexcept = default;
  // Safe when `other` lies inside this tree (plan = std::move(*child)).
  PlanNode& operator=(PlanNode&& other) noexcept;
  PlanNode(const PlanNode&) = delete;
  PlanNode& operator=(const PlanNode&) = delete;
  ~PlanNode();

  // Deep copy: shares nothing with the source and keeps every field.
  PlanNode clone() const;

  uint8_t kind_code() const { return static_cast<uint8_t>(node.index()); }

  template <class T>
  const T* as() const {
    return std::get_if<T>(&node);
  }
  template <class T>
  T* as() {
    return std::get_if<T>(&node);
  }
};

// Whether `test` holds for every node of the plan, sub-queries included,
// stopping at the first that fails it. Walked without recursion (a WHERE
// chain nests as deep as it is long); a chain of one-child nodes is walked
// without allocating.
template <class Test>
bool every_node(const PlanNode& plan, Test&& test) {
  std::vector<const PlanNode*> pending;
  const PlanNode* node = &plan;
  while (true) {
    if (!test(*node)) return false;
    const PlanNode* next = nullptr;
    std::visit(
        [&](const auto& n) {
          const auto add = [&](const PlanPtr& child) {
            if (!child) return;
            if (next)
              pending.push_back(child.get());
            else
              next = child.get();
          };
          if constexpr (requires { n.input; }) add(n.input);
          if constexpr (requires { n.subquery; }) add(n.subquery);
          if constexpr (requires { n.left; }) add(n.left);
          if constexpr (requires { n.right; }) add(n.right);
        },
        node->node);
    if (!next) {
      if (pending.empty()) return true;
      next = pending.back();
      pending.pop_back();
    }
    node = next;
  }
}

// A node on the heap, as a parent holds its children.
inline PlanPtr boxed(PlanNode node) { return std::make_unique<PlanNode>(std::move(node)); }

// What a comparison of plans makes of the conditions the optimiser pushed
// into scans: compared like every other field, or passed over (two copies of
// one join whose scans were given different conditions are then the same).
enum class PushedConditions : uint8_t { Compared, Ignored };

// Whether two plans are the same tree: nodes of the same kinds with equal
// fields (conditions and literals as UnifiedSearchCondition's == compares
// them; scans' bound tables by their ids, an unbound scan unlike a bound
// one), the same children in the same places. Walked without recursion.
bool same_plan(const PlanNode& left, const PlanNode& right, PushedConditions pushed = PushedConditions::Compared);
inline bool operator==(const PlanNode& left, const PlanNode& right) { return same_plan(left, right); }

// "TableScan", "Filter", ... for a kind code.
std::string_view plan_kind_name(uint8_t code);

}  // namespace vv
