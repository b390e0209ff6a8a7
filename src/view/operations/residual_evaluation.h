#pragma once
// A join's residual condition tested on one joined pair, or on one row of
// an input when the condition reads only that input's columns. A leaf names
// a column by ColumnRef::Id and meets the value the caller gives for it
// (null: the row lacks it); a leaf with any other reference is false.
//
// Equalities and IN go by value equality (a Null literal finds Null cells);
// the orderings and Range are false on a Null cell or bound, as the column
// lookups of a WHERE filter are; Like, ILike and the text tests match String
// cells only; IsNull and NotIn hold where the value is missing. And stops at
// its first false operand (empty: true), Or at its first true one (empty:
// false).
//
// The caller checks the tree's depth (kMaxConditionDepth) first: evaluation
// recurses once per level. Plain functions; nothing is shared.

#include <cstdint>

#include "table/utils/datatypes.h"
#include "view/operations/search_condition.h"

namespace vv {

// The test of one leaf against a row's value (null: the row lacks it).
bool test_residual_leaf(const UnifiedSearchCondition& leaf, const ColumnValue* value);

// The condition on one row; value_of(id) gives the row's value of a column
// id, or null.
template <class ValueOf>
bool evaluate_residual(const UnifiedSearchCondition& condition, const ValueOf& value_of) {
  using Kind = UnifiedSearchCondition::Kind;
  switch (condition.kind) {
    case Kind::And:
      for (const UnifiedSearchCondition& child : condition.children)
        if (!evaluate_residual(child, value_of)) return false;
      return true;
    case Kind::Or:
      for (const UnifiedSearchCondition& child : condition.children)
        if (evaluate_residual(child, value_of)) return true;
      return false;
    case Kind::Not: return !evaluate_residual(*condition.child, value_of);
    case Kind::All: return true;
    default:
      // Only a column named by id resolves; any other leaf is false.
      if (condition.column.kind != ColumnRef::Kind::Id) return false;
      return test_residual_leaf(condition, value_of(condition.column.column_id));
  }
}

}  // namespace vv
