#pragma once
// StringDictionary: name hash -> text. Entries are only added; a hash already
// present keeps its first text (only a load from a saved map replaces one),
// and texts are never compared, so two texts of one hash stand for the same
// key everywhere. The owner guards it (the
// database keeps each dictionary behind its own reader-writer lock).
//
// A dictionary may hold millions of texts (every distinct text of every
// "STRING" column), so an entry is kept small: the hash table maps a hash
// to the place of its text in the dictionary's own character chunks, where
// each text is stored once behind its length. Chunks never move and are
// freed only with the dictionary, so a view that find hands out stays valid
// while the dictionary lives.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "table/utils/flat_hash.h"

namespace vv {

class StringDictionary {
 public:
  // Registers the text under its name hash unless the hash is present;
  // returns the hash.
  uint64_t get_or_register(std::string_view text);
  // Registers the text under `hash`, which the caller computed as the
  // text's name hash, unless the hash is present.
  void register_hashed(uint64_t hash, std::string_view text);
  // Puts the text under `hash` in place of any text there: for loading a
  // saved map, in which a key met again replaces the earlier entry. The
  // replaced text keeps its room, and views of it stay valid.
  void replace_hashed(uint64_t hash, std::string_view text);
  // Starts loading the place of a hash in the map, changing nothing: a
  // caller about to register several texts announces them all first, so
  // that their cache misses overlap instead of following one another.
  void prefetch(uint64_t hash) const { places_.prefetch(hash); }
  // Room for `count` entries in all without growing the map.
  void reserve(size_t count) { places_.reserve(count); }

  // The text registered under the hash, if any.
  std::optional<std::string_view> find(uint64_t hash) const {
    const char* const* place = places_.find(hash);
    if (!place) return std::nullopt;
    return text_at(*place);
  }
  bool contains(uint64_t hash) const { return places_.contains(hash); }
  size_t size() const { return places_.size(); }
  // Calls f(hash, text) for every entry, in no particular order.
  template <class F>
  void for_each(F&& f) const {
    places_.for_each([&](uint64_t hash, const char* place) { f(hash, text_at(place)); });
  }

  // Bytes held, for memory accounting.
  size_t allocated_bytes() const;

 private:
  // A stored text: its length as a base-128 number (low groups first), then
  // its bytes.
  static std::string_view text_at(const char* place);
  const char* store(std::string_view text);

  FlatHashMap64<const char*> places_;
  std::vector<std::unique_ptr<char[]>> chunks_;
  size_t chunk_bytes_ = 0;  // bytes reserved in chunks
  char* cursor_ = nullptr;  // free tail of the last regular chunk
  size_t left_ = 0;
};

}  // namespace vv
