#pragma once
// Counting the rows that satisfy a condition without listing them, where one
// column's value index holds the answer: a COUNT(*) with a WHERE over a
// table needs the number of matching rows, not the rows.

#include <cstdint>
#include <optional>

#include "view/operations/search_condition.h"
#include "view/virtual_table/unified_table2.h"

namespace vv {

// The number of rows in the set evaluate_unified_condition_rss gives for the
// condition over the table, when a column's value index can count it: a
// comparison (Equal, Greater, Less, GreaterEqual, LessEqual, Range) of a
// column of the table with values of the column's own variant, or an And of
// one or more such comparisons of one column. None for any other condition,
// and wherever the evaluation could fail or matches by another rule (a
// column the table lacks, an operand of another variant or Null, an Equal
// to a NaN, which matches its own bit pattern), for the caller to evaluate
// it. Reads the column under its own lock; only reads.
template <UnifiedTable2 T>
std::optional<uint64_t> count_by_value_index(const T& table, const UnifiedSearchCondition& condition);

}  // namespace vv
