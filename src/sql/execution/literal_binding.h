#pragma once
// Binding of a condition's literals to the columns they meet. A literal is
// recast by the column's storage type, never by a sampled cell, so that the
// column's own value lookups give the answer the comparison means:
//
//   Int64 and UInt64 columns: a number compares by its mathematical value.
//     An integer literal in the column's range becomes the column's type; a
//     fractional one moves to the integer that gives the same rows
//     (a > 2.5 is a > 2, a >= 2.5 is a >= 3, a < 2.5 is a < 3, a <= 2.5 is
//     a <= 2); a value no cell can equal matches nothing under =, IN and
//     BETWEEN and everything under <> (null cells included, as <> keeps
//     them), and an ordering the whole range satisfies selects every
//     non-null cell. A NaN matches nothing but <>.
//     A text in =, <>, IN and NOT IN on a UInt64 column becomes its name
//     hash, which is how such a column holds a text.
//   Float64 columns: an integer literal compares by its value too. One that
//     a double holds becomes that double. One that no double holds matches
//     nothing under = and IN and every row under <>; an ordering or a
//     BETWEEN bound moves to the nearest double on the side that keeps the
//     same cells (x > v becomes x >= d for the double d just above v).
//   "STRING" columns (UInt64 cells holding the name hashes of texts): a text
//     in =, <>, IN and NOT IN becomes its name hash; every other test (the
//     orderings, BETWEEN, LIKE, ILIKE and the other text tests, and a number
//     compared with a text) becomes an IN list (for <> a NOT IN list) of the
//     column's hashes whose data-dictionary texts satisfy it, texts ordered
//     by their UTF-8 bytes.
// Null literals, and literals the column's type gives no meaning to (a text
// against an Int64 or Float64 column, or ordered against a UInt64 column
// that is not "STRING"), are left as they are: the column then decides
// (a type mismatch is its error). The text hashes made here are not
// registered in the data dictionary.

#include <cstdint>
#include <functional>
#include <optional>

#include "manipulation/interface/catalog_type.h"
#include "table/storage/column.h"
#include "table/storage/column_type.h"
#include "view/operations/search_condition.h"

namespace vv {

class Database3;

// What binding needs to know of one column.
struct BindingTarget {
  ColumnType type = ColumnType::Int64;  // the column's storage type
  bool text = false;                    // a "STRING" column
  // For a text column: the column whose distinct hashes the text tests read.
  const Column* column = nullptr;
};

// The storage type and text flag of a column of the catalog type; none for
// Other.
std::optional<BindingTarget> target_of_catalog_type(CatalogType type);

// Rewrites one leaf (a comparison, Range, In, NotIn or text test whose
// column is already an Id) as described above; other kinds come back as
// they are.
UnifiedSearchCondition bind_leaf(UnifiedSearchCondition leaf, const BindingTarget& target, const Database3& db);

// Rewrites every leaf of the tree whose column id `target_of` knows.
UnifiedSearchCondition bind_literals(UnifiedSearchCondition condition,
                                     const std::function<std::optional<BindingTarget>(uint64_t)>& target_of,
                                     const Database3& db);

}  // namespace vv
