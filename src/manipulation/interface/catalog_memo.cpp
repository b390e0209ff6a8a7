#include "manipulation/interface/catalog_memo.h"

#include "table/utils/name_hash.h"

namespace vv {

uint64_t table_key(std::string_view schema, std::string_view table) {
  // Not symmetric, so that (a, b) and (b, a) differ.
  return name_hash(schema) * 0x9E3779B97F4A7C15ULL ^ name_hash(table);
}

}  // namespace vv
