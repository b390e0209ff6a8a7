#include "view/operations/search_result.h"

#include "table/utils/flat_hash.h"
#include "table/utils/random.h"

namespace vv {

ColumnMapping generate_column_mapping(std::vector<uint64_t> source_ids) {
  ColumnMapping mapping;
  mapping.source_to_result.reserve(source_ids.size());
  mapping.result_ids.reserve(source_ids.size());
  FlatHashSet64 drawn;
  for (const uint64_t source_id : source_ids) {
    uint64_t result_id = 0;
    do {
      result_id = random::below((uint64_t{1} << 63) - 1) + 1;
    } while (!drawn.insert(result_id));
    mapping.source_to_result[source_id] = result_id;
    mapping.result_ids.push_back(result_id);
  }
  return mapping;
}

}  // namespace vv
