#pragma once
// Rows of cells for the tests: the row list, shorthands for cells in row
// literals, and a fixed order for results that have none.

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "table/utils/datatypes.h"

namespace vv::testing {

using Rows = std::vector<std::vector<ColumnValue>>;

// Cell shorthands for row literals.
inline const ColumnValue N = Null{};
inline ColumnValue I(int64_t v) { return ColumnValue(v); }
inline ColumnValue U(uint64_t v) { return ColumnValue(v); }
inline ColumnValue F(double v) { return ColumnValue(v); }
inline ColumnValue S(std::string v) { return ColumnValue(std::move(v)); }

// Rows in a fixed order, for comparing results without a defined order.
inline Rows sorted(Rows rows) {
  std::sort(rows.begin(), rows.end(), [](const auto& x, const auto& y) {
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end(),
                                        [](const ColumnValue& l, const ColumnValue& r) { return total_cmp(l, r) < 0; });
  });
  return rows;
}

}  // namespace vv::testing
