#pragma once
// StringDictionary: name hash -> text. Entries are only added; a hash already
// present keeps its first text, and texts are never compared, so two texts of
// one hash stand for the same key everywhere. The owner guards it (the
// database keeps each dictionary behind its own reader-writer lock).

#include <cstdint>
#include <string>
#include <string_view>

#include "table/utils/flat_hash.h"

namespace vv {

struct StringDictionary {
  FlatHashMap64<std::string> map;

  // Registers the text under its name hash unless the hash is present;
  // returns the hash.
  uint64_t get_or_register(std::string_view text);
  // Starts loading the place of the text's hash in the map, changing
  // nothing: a caller about to register several texts announces them all
  // first, so that their cache misses overlap instead of following one
  // another.
  void prefetch(std::string_view text) const;
};

}  // namespace vv
