/*
 * Builds, copies, moves, frees, prints and compares trees of search conditions, walking each tree
 * through an explicit work list, so a tree's depth costs heap entries rather than stack frames.
 * The static constructors go through a few local helpers that set the kind and only the fields
 * that kind reads. The destructor moves children onto a vector so each node is destroyed
 * childless. The copy constructor walks pairs of copy and source nodes, printing walks nodes and
 * pending punctuation, and equality walks pairs of nodes from both trees.
 */
#include "view/operations/search_condition.h"

#include <algorithm>
#include <utility>

#include "table/utils/debug_text.h"

namespace vv {
namespace {

using Cond = UnifiedSearchCondition;
using Kind = UnifiedSearchCondition::Kind;

// Moves the node's children onto the work list, leaving the node childless so
// that its own destructor has nothing left to walk.
void take_children(Cond& node, std::vector<Cond>& pending) {
  for (Cond& child : node.children) pending.push_back(std::move(child));
  // Clearing leaves this node with no children, so when it is destroyed its own destructor returns
  // at its first test.
  node.children.clear();
  if (node.child) {
    pending.push_back(std::move(*node.child));
    node.child.reset();
  }
}

// Fields the kind does not use keep their defaults, and same_node compares every field, so two
// conditions built by the same factory from equal arguments compare equal.
Cond leaf(Kind kind, ColumnRef column) {
  Cond condition;
  condition.kind = kind;
  condition.column = std::move(column);
  return condition;
}

Cond compare(Kind kind, ColumnRef column, ColumnValue value) {
  Cond condition = leaf(kind, std::move(column));
  condition.value = std::move(value);
  return condition;
}

Cond text_test(Kind kind, ColumnRef column, std::string text) {
  Cond condition = leaf(kind, std::move(column));
  condition.text = std::move(text);
  return condition;
}

Cond value_list(Kind kind, ColumnRef column, std::vector<ColumnValue> values) {
  Cond condition = leaf(kind, std::move(column));
  condition.values = std::move(values);
  return condition;
}

// An empty children list is kept as is: such an And prints as And([]) and counts as one level in
// condition_depth.
Cond connective(Kind kind, std::vector<Cond> children) {
  Cond condition;
  condition.kind = kind;
  condition.children = std::move(children);
  return condition;
}

// The same value of the same type, bit for bit: ties of the total order are
// broken by type and bit pattern.
bool same_value(const ColumnValue& left, const ColumnValue& right) { return total_cmp(left, right) == 0; }

// The fields of one node, its children aside.
bool same_node(const Cond& left, const Cond& right) {
  // Children are only counted here, not compared; operator== pushes each pair of children and
  // compares them later, and these equal counts keep that pairing within range.
  return left.kind == right.kind && left.column == right.column && same_value(left.value, right.value) &&
         same_value(left.high, right.high) && left.text == right.text &&
         std::equal(left.values.begin(), left.values.end(), right.values.begin(), right.values.end(), same_value) &&
         left.children.size() == right.children.size() && (left.child == nullptr) == (right.child == nullptr);
}

// An empty list prints as []; otherwise the values are separated by ", ", as in [Int64(1), Null].
void append_values(std::string& out, const std::vector<ColumnValue>& values) {
  out += '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += values[i].variant_form();
  }
  out += ']';
}

}  // namespace

void ColumnRef::append_variant_form(std::string& out) const {
  // Each case returns; a kind outside the three appends nothing.
  switch (kind) {
    case Kind::Id:
      out += "Id(";
      out += std::to_string(column_id);
      out += ')';
      return;
    case Kind::Name:
      out += "Name(";
      append_quoted(out, column);
      out += ')';
      return;
    case Kind::Qualified:
      out += "Qualified(";
      append_quoted(out, table);
      out += ", ";
      append_quoted(out, column);
      out += ')';
      return;
  }
}

std::string ColumnRef::variant_form() const {
  std::string out;
  append_variant_form(out);
  return out;
}

UnifiedSearchCondition::UnifiedSearchCondition(const UnifiedSearchCondition& other) {
  // Copies node by node from a work list of (copy, source) pairs. A node's
  // children vector is sized before its elements' addresses are listed, and
  // never resized afterwards, so the listed addresses stay valid.
  std::vector<std::pair<Cond*, const Cond*>> pending{{this, &other}};
  while (!pending.empty()) {
    // The pair is copied out before pop_back, because popping invalidates a reference to the back
    // element.
    auto [copy, source] = pending.back();
    pending.pop_back();
    copy->kind = source->kind;
    copy->column = source->column;
    copy->value = source->value;
    copy->high = source->high;
    copy->text = source->text;
    copy->values = source->values;
    if (!source->children.empty()) {
      // resize default-constructs each child slot; each slot's fields are filled in when its pair
      // is popped.
      copy->children.resize(source->children.size());
      for (size_t i = 0; i < source->children.size(); ++i)
        pending.emplace_back(&copy->children[i], &source->children[i]);
    }
    if (source->child) {
      // An empty node is allocated first, so the pointer pushed below stays fixed while its fields
      // are copied later.
      copy->child = std::make_unique<Cond>();
      pending.emplace_back(copy->child.get(), source->child.get());
    }
  }
}

UnifiedSearchCondition& UnifiedSearchCondition::operator=(const UnifiedSearchCondition& other) {
  // The deep copy is finished before this tree is touched, so self-assignment works, and so does a
  // source inside this tree; if the copy throws, this tree is left unchanged.
  Cond copy(other);
  *this = std::move(copy);
  return *this;
}

UnifiedSearchCondition& UnifiedSearchCondition::operator=(UnifiedSearchCondition&& other) noexcept {
  // Take `other` out first: it may be a node of this very tree, which the
  // swap below hands to `taken`, whose destructor frees it.
  Cond taken(std::move(other));
  // Swapping rather than assigning puts this node's old contents into taken, whose destructor
  // frees them iteratively when the function returns.
  std::swap(kind, taken.kind);
  std::swap(column, taken.column);
  std::swap(value, taken.value);
  std::swap(high, taken.high);
  std::swap(text, taken.text);
  std::swap(values, taken.values);
  std::swap(children, taken.children);
  std::swap(child, taken.child);
  return *this;
}

UnifiedSearchCondition::~UnifiedSearchCondition() {
  // Nodes taken off the work list below reach this point already emptied by take_children, so they
  // return here without recursing.
  if (children.empty() && !child) return;
  std::vector<Cond> pending;
  take_children(*this, pending);
  while (!pending.empty()) {
    // The node is moved into a local rather than referenced, because take_children pushes onto
    // pending, which may reallocate. The node's subtree goes onto the list before the node itself
    // is destroyed at the end of the iteration.
    Cond node = std::move(pending.back());
    pending.pop_back();
    take_children(node, pending);
  }
}

// Each comparison factory stores its operand in value; only range also fills high.
Cond Cond::equal(ColumnRef column, ColumnValue value) {
  return compare(Kind::Equal, std::move(column), std::move(value));
}
Cond Cond::not_equal(ColumnRef column, ColumnValue value) {
  return compare(Kind::NotEqual, std::move(column), std::move(value));
}
Cond Cond::greater(ColumnRef column, ColumnValue value) {
  return compare(Kind::Greater, std::move(column), std::move(value));
}
Cond Cond::less(ColumnRef column, ColumnValue value) {
  return compare(Kind::Less, std::move(column), std::move(value));
}
Cond Cond::greater_equal(ColumnRef column, ColumnValue value) {
  return compare(Kind::GreaterEqual, std::move(column), std::move(value));
}
Cond Cond::less_equal(ColumnRef column, ColumnValue value) {
  return compare(Kind::LessEqual, std::move(column), std::move(value));
}
Cond Cond::range(ColumnRef column, ColumnValue low, ColumnValue high) {
  // The low bound goes in value, so Range shares the comparison layout and prints as Range(column,
  // low, high); the order of the bounds is not checked.
  Cond condition = compare(Kind::Range, std::move(column), std::move(low));
  condition.high = std::move(high);
  return condition;
}
Cond Cond::is_null(ColumnRef column) { return leaf(Kind::IsNull, std::move(column)); }
Cond Cond::is_not_null(ColumnRef column) { return leaf(Kind::IsNotNull, std::move(column)); }
Cond Cond::like(ColumnRef column, std::string pattern) {
  return text_test(Kind::Like, std::move(column), std::move(pattern));
}
Cond Cond::ilike(ColumnRef column, std::string pattern) {
  return text_test(Kind::ILike, std::move(column), std::move(pattern));
}
Cond Cond::starts_with(ColumnRef column, std::string prefix) {
  return text_test(Kind::StartsWith, std::move(column), std::move(prefix));
}
Cond Cond::ends_with(ColumnRef column, std::string suffix) {
  return text_test(Kind::EndsWith, std::move(column), std::move(suffix));
}
Cond Cond::contains(ColumnRef column, std::string text) {
  return text_test(Kind::Contains, std::move(column), std::move(text));
}
Cond Cond::in(ColumnRef column, std::vector<ColumnValue> values) {
  return value_list(Kind::In, std::move(column), std::move(values));
}
Cond Cond::not_in(ColumnRef column, std::vector<ColumnValue> values) {
  return value_list(Kind::NotIn, std::move(column), std::move(values));
}
Cond Cond::and_of(std::vector<Cond> children) { return connective(Kind::And, std::move(children)); }
Cond Cond::or_of(std::vector<Cond> children) { return connective(Kind::Or, std::move(children)); }
Cond Cond::not_of(Cond child) {
  Cond condition;
  condition.kind = Kind::Not;
  // A Not made here always has a child; variant_form still checks for one before pushing it.
  condition.child = std::make_unique<Cond>(std::move(child));
  return condition;
}

std::string_view kind_name(UnifiedSearchCondition::Kind kind) {
  static constexpr std::string_view kNames[] = {
      "All",      "Equal",  "NotEqual",  "Greater", "Less",  "GreaterEqual", "LessEqual",
      "Range",    "IsNull", "IsNotNull", "Like",    "ILike", "StartsWith",   "EndsWith",
      "Contains", "In",     "NotIn",     "And",     "Or",    "Not",
  };
  // The array is indexed by the enum's numeric value, so its entries must keep the enum's
  // declaration order. For example, Range is the eighth enumerator, has value 7, and reads
  // kNames[7].
  return kNames[static_cast<size_t>(kind)];
}

std::string UnifiedSearchCondition::variant_form() const {
  // A work list of nodes still to print and punctuation still to write, so
  // that nesting costs list entries rather than stack frames.
  struct Item {
    const Cond* node;
    std::string_view literal;
  };
  std::string out;
  std::vector<Item> pending{{this, {}}};
  while (!pending.empty()) {
    // The item is copied, because the push_back calls further on may reallocate pending.
    const Item item = pending.back();
    pending.pop_back();
    // A null node marks a punctuation entry, whose literal is written out unchanged.
    if (!item.node) {
      out += item.literal;
      continue;
    }
    const Cond& node = *item.node;
    // Every kind writes its name first; All adds nothing after it and prints as All.
    out += kind_name(node.kind);
    switch (node.kind) {
      case Kind::All: break;
      case Kind::Equal:
      case Kind::NotEqual:
      case Kind::Greater:
      case Kind::Less:
      case Kind::GreaterEqual:
      case Kind::LessEqual:
        out += '(';
        node.column.append_variant_form(out);
        out += ", ";
        out += node.value.variant_form();
        out += ')';
        break;
      case Kind::Range:
        out += '(';
        node.column.append_variant_form(out);
        out += ", ";
        out += node.value.variant_form();
        out += ", ";
        out += node.high.variant_form();
        out += ')';
        break;
      case Kind::IsNull:
      case Kind::IsNotNull:
        out += '(';
        node.column.append_variant_form(out);
        out += ')';
        break;
      case Kind::Like:
      case Kind::ILike:
      case Kind::StartsWith:
      case Kind::EndsWith:
      case Kind::Contains:
        out += '(';
        node.column.append_variant_form(out);
        out += ", ";
        append_quoted(out, node.text);
        out += ')';
        break;
      case Kind::In:
      case Kind::NotIn:
        out += '(';
        node.column.append_variant_form(out);
        out += ", ";
        append_values(out, node.values);
        out += ')';
        break;
      case Kind::And:
      case Kind::Or:
        out += "([";
        // Entries are pushed in reverse because the list pops from the back. For And of A and B
        // the list holds "])", B, ", ", A, so the output reads And([A, B]).
        pending.push_back({nullptr, "])"});
        for (size_t i = node.children.size(); i-- > 0;) {
          pending.push_back({&node.children[i], {}});
          if (i > 0) pending.push_back({nullptr, ", "});
        }
        break;
      case Kind::Not:
        out += '(';
        // The closing parenthesis is pushed beneath the child, so it is written after the child's
        // whole subtree.
        pending.push_back({nullptr, ")"});
        if (node.child) pending.push_back({node.child.get(), {}});
        break;
    }
  }
  return out;
}

bool operator==(const UnifiedSearchCondition& left, const UnifiedSearchCondition& right) {
  std::vector<std::pair<const Cond*, const Cond*>> pending{{&left, &right}};
  while (!pending.empty()) {
    // The pair is copied out before pop_back, which would invalidate a reference to it.
    const auto [a, b] = pending.back();
    pending.pop_back();
    if (!same_node(*a, *b)) return false;
    // same_node has already matched the child counts and child presence of a and b, so b's
    // children and b->child can be indexed and followed here.
    for (size_t i = 0; i < a->children.size(); ++i) pending.emplace_back(&a->children[i], &b->children[i]);
    if (a->child) pending.emplace_back(a->child.get(), b->child.get());
  }
  return true;
}

size_t condition_depth(const UnifiedSearchCondition& condition) {
  size_t deepest = 0;
  // Each entry carries its own depth, starting at 1 for the root. For Not(And([Equal, IsNull])),
  // Not is at 1, And at 2 and both leaves at 3, so the result is 3.
  std::vector<std::pair<const Cond*, size_t>> pending{{&condition, 1}};
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    deepest = std::max(deepest, depth);
    for (const Cond& child : node->children) pending.emplace_back(&child, depth + 1);
    if (node->child) pending.emplace_back(node->child.get(), depth + 1);
  }
  return deepest;
}

}  // namespace vv
