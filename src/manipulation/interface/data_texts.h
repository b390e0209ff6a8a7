#pragma once
// DataTexts: a read of a database's data dictionary (name hash -> text of a
// "STRING" value) under one hold of its read lock, for readers that look up
// the texts of many hashes at once: a result's text columns, an ordering by
// text, an aggregation over texts. Obtained from Database3::read_data_texts.
//
// The read lock is held from the reader's creation until it goes, and the
// views that find hands out stay valid as long as the reader lives. While a
// reader lives, its thread takes no lock of a column and no other lock of
// the database (read the columns first, then the texts), registers no text
// and makes no second reader: a writer waiting between two holds of one
// thread would leave it waiting for itself. A reader may be made while the
// thread holds cells locks of columns for reading (a MIN or MAX by text
// compares texts as it scans): the dictionary's lock nests inside them, and
// no thread takes a cells lock while it holds the dictionary's.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "manipulation/utils/string_dictionary.h"
#include "table/utils/sync.h"

namespace vv {

class DataTexts {
 public:
  explicit DataTexts(RwLock<StringDictionary>::ReadGuard dictionary) : dictionary_(std::move(dictionary)) {}

  // The text registered under the hash, if any.
  std::optional<std::string_view> find(uint64_t hash) const { return dictionary_->find(hash); }
  bool contains(uint64_t hash) const { return dictionary_->contains(hash); }
  // Starts loading the hash's slot, so that lookups of many hashes overlap
  // their cache misses; changes nothing.
  void prefetch(uint64_t hash) const { dictionary_->prefetch(hash); }

 private:
  RwLock<StringDictionary>::ReadGuard dictionary_;
};

}  // namespace vv
