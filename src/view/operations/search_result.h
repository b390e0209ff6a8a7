#pragma once
// The records that every search, join, aggregation and set operation shares:
// the fresh column ids of a result (ColumnMapping) and the result itself
// (SearchResultWithTable).

#include <cstdint>
#include <memory>
#include <vector>

#include "table/storage/aligned_cells.h"
#include "view/virtual_table/virtual_table2.h"

namespace vv {

// The columns of a result and their fresh ids. Made for one operation and
// dropped with it.
struct ColumnMapping {
  // From a source column id to the id of its copy in the result.
  SourceToResult source_to_result;
  // The result ids in the order of the source ids the mapping was made from.
  std::vector<uint64_t> result_ids;
};

// One fresh result id per source id, in list order: random ids in
// [1, 2^63 - 1], distinct within the mapping. They name the columns of one
// result table only, so they are not registered in the process-wide id set
// (which would otherwise grow with every query). A source id given twice
// maps to the id drawn last, and result_ids holds both.
ColumnMapping generate_column_mapping(std::vector<uint64_t> source_ids);
// The result ids alone, drawn as generate_column_mapping draws them, for a
// caller that needs no map from the sources.
std::vector<uint64_t> draw_result_ids(size_t count);

// What an operation returns.
struct SearchResultWithTable {
  VirtualTable2 table;               // the materialised result
  std::vector<uint64_t> row_ids;     // the rows reported, as each operation defines them
  std::vector<uint64_t> column_ids;  // the result's column ids, in output order
  uint64_t count = 0;                // the number of rows reported
  double elapsed_ms = 0;             // the time the operation measured; 0 when none
  // When an operation hands its result over as cells rather than rows: per
  // column, in column_ids order, its cells at the count rows (as
  // Column::read_bits gives them); the table's columns then stay empty and
  // row_ids holds no id.
  std::vector<std::shared_ptr<const ColumnCells>> cells;
};

}  // namespace vv
