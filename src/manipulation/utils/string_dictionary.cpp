#include "manipulation/utils/string_dictionary.h"

#include "table/utils/name_hash.h"

namespace vv {

uint64_t StringDictionary::get_or_register(std::string_view text) {
  const uint64_t key = name_hash(text);
  map.try_emplace(key, text);
  return key;
}

void StringDictionary::prefetch(std::string_view text) const { map.prefetch(name_hash(text)); }

}  // namespace vv
