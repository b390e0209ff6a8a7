/*
 * Draws distinct random column ids for a result and maps source column ids onto them by position,
 * using a hash set to reject repeats within one call.
 */
#include "view/operations/search_result.h"

#include "table/utils/flat_hash.h"
#include "table/utils/random.h"

namespace vv {

std::vector<uint64_t> draw_result_ids(size_t count) {
  std::vector<uint64_t> ids;
  ids.reserve(count);
  FlatHashSet64 drawn;
  for (size_t i = 0; i < count; ++i) {
    uint64_t result_id = 0;
    do {
      result_id = random::below((uint64_t{1} << 63) - 1) + 1;
    } while (!drawn.insert(result_id));
    ids.push_back(result_id);
  }
  return ids;
}

ColumnMapping generate_column_mapping(std::vector<uint64_t> source_ids) {
  ColumnMapping mapping;
  mapping.result_ids = draw_result_ids(source_ids.size());
  mapping.source_to_result.reserve(source_ids.size());
  // The i-th source id maps to the i-th drawn id; a repeated source id keeps its later id.
  for (size_t i = 0; i < source_ids.size(); ++i) mapping.source_to_result[source_ids[i]] = mapping.result_ids[i];
  return mapping;
}

}  // namespace vv
