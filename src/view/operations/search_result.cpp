#include "view/operations/search_result.h"

#include "table/utils/row_id.h"

namespace vv {

ColumnMapping generate_column_mapping(std::vector<uint64_t> source_ids) {
  ColumnMapping mapping;
  mapping.source_to_result.reserve(source_ids.size());
  mapping.result_ids.reserve(source_ids.size());
  for (const uint64_t source_id : source_ids) {
    const uint64_t result_id = RowId::new_id().value;
    mapping.source_to_result[source_id] = result_id;
    mapping.result_ids.push_back(result_id);
  }
  return mapping;
}

}  // namespace vv
