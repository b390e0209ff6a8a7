/*
 * Implements the plan tree's operations. same_plan walks two trees in lockstep with a pending
 * list: same_fields checks each node's own fields, and the children are paired as the walk goes.
 * clone copies recursively through clone_child. The destructor and move assignment free or replace
 * subtrees without deep recursion. Simple filter conditions become UnifiedSearchCondition values
 * through column_ref_of and to_condition, which merge_filter_condition folds into a join.
 * Operators, join types and kind codes map to their names.
 */
#include "sql/planner/plan.h"

#include <algorithm>
#include <utility>

#include "sql/planner/bound_table.h"

namespace vv {
namespace {

// Calls f on every child slot of the node, in field order.
template <class F>
void for_each_child(PlanNode::Node& node, F&& f) {
  // Each requires-clause compiles only for alternatives that have that member, so children always
  // come in the order input, subquery, left, right.
  std::visit(
      [&f](auto& n) {
        if constexpr (requires { n.input; }) f(n.input);
        if constexpr (requires { n.subquery; }) f(n.subquery);
        if constexpr (requires { n.left; }) f(n.left);
        if constexpr (requires { n.right; }) f(n.right);
      },
      node);
}

// A null child stays null; a present one is cloned and boxed onto the heap, recursing through its
// subtree.
PlanPtr clone_child(const PlanPtr& child) { return child ? boxed(child->clone()) : nullptr; }

// The reference a simple filter's column text stands for: an id when it is
// an unsigned decimal number (one leading '+' allowed), table.column when it
// splits at '.' into exactly two parts, else the name as it is.
ColumnRef column_ref_of(const std::string& text) {
  std::string_view digits = text;
  // "+42" drops its sign and reads as id 42; a lone "+" leaves digits empty, skips the number test
  // and, having no dot, becomes the name "+".
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (!digits.empty()) {
    uint64_t id = 0;
    bool fits = true;
    for (char c : digits) {
      if (c < '0' || c > '9') {
        fits = false;
        break;
      }
      const uint64_t digit = static_cast<uint64_t>(c - '0');
      // The test runs before multiplying, since id*10+digit fits only when id ≤ (UINT64_MAX −
      // digit)/10. "18446744073709551615" fits, but "18446744073709551616" fails at its last digit
      // and is read as a name.
      if (id > (UINT64_MAX - digit) / 10) {
        fits = false;
        break;
      }
      id = id * 10 + digit;
    }
    if (fits) return ColumnRef::id(id);
  }
  const size_t dot = text.find('.');
  // Exactly one dot: "t.c" becomes qualified (t, c), while "s.t.c" keeps its dots and becomes a
  // name.
  if (dot != std::string::npos && text.find('.', dot + 1) == std::string::npos)
    return ColumnRef::qualified(text.substr(0, dot), text.substr(dot + 1));
  return ColumnRef::name(text);
}

UnifiedSearchCondition to_condition(FilterCondition filter) {
  // A unified condition is returned unchanged, moved out of the filter.
  if (auto* unified = std::get_if<FilterCondition::Unified>(&filter.form)) return std::move(unified->condition);
  auto& simple = std::get<FilterCondition::Simple>(filter.form);
  ColumnRef ref = column_ref_of(simple.column);
  ColumnValue& value = simple.value;
  // Every operator except Like has a builder; Like falls through to the pattern case.
  if (const ComparisonBuilder build = comparison_builder(simple.op)) return build(std::move(ref), std::move(value));
  // Like with a text value becomes a LIKE on that pattern; Like with a value of any other type
  // becomes an equality.
  if (auto* pattern = std::get_if<std::string>(&value))
    return UnifiedSearchCondition::like(std::move(ref), std::move(*pattern));
  return UnifiedSearchCondition::equal(std::move(ref), std::move(value));
}

// Two values are the same when total_cmp orders neither before the other.
bool same_value(const ColumnValue& left, const ColumnValue& right) { return total_cmp(left, right) == 0; }

bool same_filter(const FilterCondition& left, const FilterCondition& right) {
  // A Simple and a Unified condition never compare the same, even when they would test the same
  // thing.
  if (left.form.index() != right.form.index()) return false;
  if (const auto* a = std::get_if<FilterCondition::Simple>(&left.form)) {
    const auto& b = std::get<FilterCondition::Simple>(right.form);
    return a->column == b.column && a->op == b.op && same_value(a->value, b.value);
  }
  return std::get<FilterCondition::Unified>(left.form).condition ==
         std::get<FilterCondition::Unified>(right.form).condition;
}

bool same_join(const JoinCondition& left, const JoinCondition& right) {
  if (left.form.index() != right.form.index()) return false;
  if (const auto* a = std::get_if<JoinCondition::Simple>(&left.form)) {
    const auto& b = std::get<JoinCondition::Simple>(right.form);
    return a->left_column == b.left_column && a->right_column == b.right_column && a->op == b.op;
  }
  const auto& a = std::get<JoinCondition::Advanced>(left.form);
  const auto& b = std::get<JoinCondition::Advanced>(right.form);
  // The advanced form also compares the optional filter; two absent filters are equal.
  return a.left_column == b.left_column && a.right_column == b.right_column && a.op == b.op && a.filter == b.filter;
}

bool same_aggregates(const std::vector<AggregateSpec>& left, const std::vector<AggregateSpec>& right) {
  // The four-iterator std::equal returns false when the lists differ in length, before comparing
  // elements.
  return std::equal(left.begin(), left.end(), right.begin(), right.end(), [](const auto& a, const auto& b) {
    return a.name == b.name && a.column == b.column && a.function == b.function;
  });
}

bool same_items(const std::vector<OrderByItem>& left, const std::vector<OrderByItem>& right) {
  return std::equal(left.begin(), left.end(), right.begin(), right.end(), [](const auto& a, const auto& b) {
    return a.column == b.column && a.ascending == b.ascending && a.nulls_first == b.nulls_first;
  });
}

// The fields of two nodes of one kind, their children aside.
template <class T>
bool same_fields(const T& a, const T& b, PushedConditions pushed) {
  using P = PlanNode;
  // Two unbound scans can match, since both ids are nullopt; the pushed condition counts unless
  // the caller passes Ignored.
  if constexpr (std::is_same_v<T, P::TableScan>) {
    const auto bound_id = [](const P::TableScan& scan) {
      return scan.bound ? std::optional<uint64_t>(scan.bound->table_id) : std::nullopt;
    };
    return a.schema == b.schema && a.table == b.table && a.columns == b.columns && a.alias == b.alias &&
           bound_id(a) == bound_id(b) &&
           (pushed == PushedConditions::Ignored || a.pushed_condition == b.pushed_condition);
  } else if constexpr (std::is_same_v<T, P::Filter> || std::is_same_v<T, P::Having>) {
    return same_filter(a.condition, b.condition);
  } else if constexpr (std::is_same_v<T, P::Projection>) {
    return a.columns == b.columns && a.aliases == b.aliases;
  } else if constexpr (std::is_same_v<T, P::Limit>) {
    return a.limit == b.limit && a.offset == b.offset;
  } else if constexpr (std::is_same_v<T, P::InSubquery>) {
    return a.column == b.column;
  } else if constexpr (std::is_same_v<T, P::Join>) {
    return a.join_type == b.join_type && same_join(a.condition, b.condition);
  } else if constexpr (std::is_same_v<T, P::Union> || std::is_same_v<T, P::Intersect> || std::is_same_v<T, P::Except>) {
    return a.all == b.all;
  } else if constexpr (std::is_same_v<T, P::Aggregate>) {
    return a.group_by == b.group_by && same_aggregates(a.aggregates, b.aggregates);
  } else if constexpr (std::is_same_v<T, P::OrderBy>) {
    return same_items(a.items, b.items);
  } else {
    // And and Or carry only children, so their fields always match; the assertion stops
    // compilation when Node gains an alternative with no branch here.
    static_assert(std::is_same_v<T, P::And> || std::is_same_v<T, P::Or>);
    return true;
  }
}

}  // namespace

bool same_plan(const PlanNode& left, const PlanNode& right, PushedConditions pushed) {
  // Pairs of corresponding nodes wait on the list. The first mismatch in kind, fields or child
  // presence returns false at once, and an emptied list means every pair matched.
  std::vector<std::pair<const PlanNode*, const PlanNode*>> pending{{&left, &right}};
  while (!pending.empty()) {
    const auto [a, b] = pending.back();
    pending.pop_back();
    // Equal indices mean the same alternative, so std::get<T> on b below cannot throw.
    if (a->node.index() != b->node.index()) return false;
    const bool same = std::visit(
        [&](const auto& n) {
          using T = std::remove_cvref_t<decltype(n)>;
          const T& other = std::get<T>(b->node);
          if (!same_fields(n, other, pushed)) return false;
          bool children = true;
          const auto pair = [&](const PlanPtr& x, const PlanPtr& y) {
            // A child present on one side and absent on the other makes the nodes differ; both
            // absent is a match, and both present defers the pair.
            if (!x || !y)
              children = children && !x && !y;
            else
              pending.emplace_back(x.get(), y.get());
          };
          if constexpr (requires { n.input; }) pair(n.input, other.input);
          if constexpr (requires { n.subquery; }) pair(n.subquery, other.subquery);
          if constexpr (requires { n.left; }) pair(n.left, other.left);
          if constexpr (requires { n.right; }) pair(n.right, other.right);
          return children;
        },
        a->node);
    if (!same) return false;
  }
  return true;
}

std::string_view operator_symbol(FilterOperator op) {
  switch (op) {
    case FilterOperator::Equal: return "=";
    case FilterOperator::NotEqual: return "<>";
    case FilterOperator::Less: return "<";
    case FilterOperator::LessEqual: return "<=";
    case FilterOperator::Greater: return ">";
    case FilterOperator::GreaterEqual: return ">=";
    case FilterOperator::Like: return "LIKE";
  }
  // Reached only for a value outside the enumerators, which the uint8_t underlying type can hold.
  return "?";
}

ComparisonBuilder comparison_builder(FilterOperator op) {
  switch (op) {
    case FilterOperator::Equal: return &UnifiedSearchCondition::equal;
    case FilterOperator::NotEqual: return &UnifiedSearchCondition::not_equal;
    case FilterOperator::Less: return &UnifiedSearchCondition::less;
    case FilterOperator::LessEqual: return &UnifiedSearchCondition::less_equal;
    case FilterOperator::Greater: return &UnifiedSearchCondition::greater;
    case FilterOperator::GreaterEqual: return &UnifiedSearchCondition::greater_equal;
    // Like has no comparison constructor; to_condition builds its LIKE condition from the pattern
    // text instead.
    case FilterOperator::Like: return nullptr;
  }
  return nullptr;
}

std::string_view join_type_name(JoinType type) {
  switch (type) {
    case JoinType::Inner: return "Inner";
    case JoinType::LeftOuter: return "LeftOuter";
    case JoinType::RightOuter: return "RightOuter";
    case JoinType::FullOuter: return "FullOuter";
  }
  return "?";
}

std::string_view plan_kind_name(uint8_t code) {
  static constexpr std::string_view names[] = {"TableScan", "Filter",    "Projection", "Limit",  "InSubquery",
                                               "And",       "Or",        "Join",       "Union",  "Intersect",
                                               "Except",    "Aggregate", "Having",     "OrderBy"};
  // The code is the Node variant's index, so this list follows the alternatives' order; any code
  // past its end gives "?".
  return code < std::size(names) ? names[code] : "?";
}

void JoinCondition::merge_filter_condition(FilterCondition filter) {
  UnifiedSearchCondition condition = to_condition(std::move(filter));
  // A simple join becomes advanced and keeps its column pair and operator, with the new condition
  // as its filter.
  if (auto* simple = std::get_if<Simple>(&form)) {
    form = Advanced{std::move(simple->left_column), std::move(simple->right_column), std::move(condition), simple->op};
    return;
  }
  auto& advanced = std::get<Advanced>(form);
  // The first merged condition becomes the filter as it is, with no AND around it.
  if (!advanced.filter) {
    advanced.filter = std::move(condition);
    return;
  }
  // With a filter already there, the result is the AND of the old filter and the new condition, in
  // that order; merging a, b, then c gives and_of(and_of(a, b), c).
  std::vector<UnifiedSearchCondition> both;
  both.push_back(std::move(*advanced.filter));
  both.push_back(std::move(condition));
  advanced.filter = UnifiedSearchCondition::and_of(std::move(both));
}

PlanNode& PlanNode::operator=(PlanNode&& other) noexcept {
  // Take `other` out first: it may be owned by the node being replaced.
  PlanNode taken(std::move(other));
  // The swap leaves the old alternative in taken, which is freed when taken leaves scope, through
  // the same non-recursive destructor.
  std::swap(node, taken.node);
  return *this;
}

PlanNode::~PlanNode() {
  // Detach the children that have children of their own onto a work list,
  // so that no destructor recurses into a subtree deeper than one level; a
  // childless child dies with its parent's variant.
  std::vector<PlanPtr> pending;
  const auto detach = [&pending](PlanPtr& child) {
    if (!child) return;
    bool parent = false;
    // In a chain Filter → Filter → Scan, the second Filter has a child, so it goes onto the list;
    // a childless Scan would just be freed with its parent's variant.
    for_each_child(child->node, [&parent](PlanPtr& grandchild) { parent = parent || grandchild != nullptr; });
    if (parent) pending.push_back(std::move(child));
  };
  for_each_child(node, detach);
  while (!pending.empty()) {
    // current dies at the end of this pass, after detach has moved its own parents-of-children
    // out, so its destructor meets only childless or already-emptied slots.
    PlanPtr current = std::move(pending.back());
    pending.pop_back();
    for_each_child(current->node, detach);
  }
}

PlanNode PlanNode::clone() const {
  // Each alternative is rebuilt field by field; conditions copy through their clone(), and
  // children through clone_child, so recursion goes as deep as the tree.
  return std::visit(
      [](const auto& n) -> PlanNode {
        using T = std::remove_cvref_t<decltype(n)>;
        if constexpr (std::is_same_v<T, TableScan>) {
          // The bound pointer is copied as a shared_ptr, so the source scan and the copy point to
          // one BoundTable.
          return TableScan{n.schema, n.table, n.columns, n.alias, n.pushed_condition, n.bound};
        } else if constexpr (std::is_same_v<T, Filter>) {
          return Filter{n.condition.clone(), clone_child(n.input)};
        } else if constexpr (std::is_same_v<T, Projection>) {
          return Projection{n.columns, n.aliases, clone_child(n.input)};
        } else if constexpr (std::is_same_v<T, Limit>) {
          return Limit{n.limit, n.offset, clone_child(n.input)};
        } else if constexpr (std::is_same_v<T, InSubquery>) {
          return InSubquery{n.column, clone_child(n.input), clone_child(n.subquery)};
        } else if constexpr (std::is_same_v<T, And> || std::is_same_v<T, Or>) {
          return T{clone_child(n.left), clone_child(n.right)};
        } else if constexpr (std::is_same_v<T, Join>) {
          return Join{n.condition.clone(), clone_child(n.left), clone_child(n.right), n.join_type};
        } else if constexpr (std::is_same_v<T, Union> || std::is_same_v<T, Intersect> || std::is_same_v<T, Except>) {
          return T{clone_child(n.left), clone_child(n.right), n.all};
        } else if constexpr (std::is_same_v<T, Aggregate>) {
          return Aggregate{n.group_by, n.aggregates, clone_child(n.input)};
        } else if constexpr (std::is_same_v<T, Having>) {
          return Having{n.condition.clone(), clone_child(n.input)};
        } else {
          static_assert(std::is_same_v<T, OrderBy>);
          return OrderBy{n.items, clone_child(n.input)};
        }
      },
      node);
}

}  // namespace vv
