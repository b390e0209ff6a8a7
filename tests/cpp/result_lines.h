#pragma once
// A view operation's result as text for the tests: one line per row, the
// variant forms of the cells of its columns in column_ids order, the lines
// sorted (row ids are virtual, so the row order is no contract).

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "view/operations/search_result.h"

namespace vv::testing {

inline std::vector<std::string> lines_of(const SearchResultWithTable& result) {
  std::vector<std::string> lines;
  for (const uint64_t row_id : result.table.all_row_ids()) {
    std::string line;
    for (const uint64_t column_id : result.column_ids)
      line += (line.empty() ? "" : " ") + result.table.get_value(row_id, column_id).value().variant_form();
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

}  // namespace vv::testing
