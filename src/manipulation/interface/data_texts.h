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
// thread would leave it waiting for itself.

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

 private:
  RwLock<StringDictionary>::ReadGuard dictionary_;
};

}  // namespace vv
