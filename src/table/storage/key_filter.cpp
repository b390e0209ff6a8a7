#include "table/storage/key_filter.h"

#include <algorithm>

#include "table/utils/flat_hash.h"

namespace vv {

namespace {

// The word of a hashed key: the high half of hash x words, so that any
// number of words spreads the keys evenly.
size_t word_of(uint64_t hash, size_t words) {
  return static_cast<size_t>((static_cast<unsigned __int128>(hash) * words) >> 64);
}

// Three bits of the word, from the hash's low bits (the word takes the
// high ones).
uint64_t bits_of(uint64_t hash) {
  return (uint64_t{1} << (hash & 63)) | (uint64_t{1} << ((hash >> 6) & 63)) | (uint64_t{1} << ((hash >> 12) & 63));
}

}  // namespace

void KeyFilter::reset(size_t keys) {
  const size_t words = std::max<size_t>(1, (keys + kKeysPerWord - 1) / kKeysPerWord);
  words_.assign(words, 0);
  words_.shrink_to_fit();
  added_ = 0;
  capacity_ = words * kKeysPerWord;
}

void KeyFilter::add(uint64_t key) {
  const uint64_t hash = flat_hash_detail::mix(key);
  words_[word_of(hash, words_.size())] |= bits_of(hash);
  ++added_;
}

bool KeyFilter::may_hold(uint64_t key) const {
  if (words_.empty()) return true;
  const uint64_t hash = flat_hash_detail::mix(key);
  const uint64_t bits = bits_of(hash);
  return (words_[word_of(hash, words_.size())] & bits) == bits;
}

}  // namespace vv
