#include "manipulation/utils/string_dictionary.h"

#include <algorithm>
#include <cstring>

#include "table/utils/name_hash.h"

namespace vv {

namespace {

// A new chunk holds half of what the dictionary already holds, within the
// first and the largest size, and at least the text it is made for; a text of
// more than a quarter of the largest gets a chunk of its own, so little room
// is lost at chunk ends.
constexpr size_t kFirstChunkBytes = 256;
constexpr size_t kLargestChunkBytes = size_t{1} << 20;

size_t length_bytes(size_t length) {
  size_t bytes = 1;
  for (; length >= 0x80; length >>= 7) ++bytes;
  return bytes;
}

}  // namespace

uint64_t StringDictionary::get_or_register(std::string_view text) {
  const uint64_t key = name_hash(text);
  register_hashed(key, text);
  return key;
}

void StringDictionary::register_hashed(uint64_t hash, std::string_view text) {
  auto [place, added] = places_.try_emplace(hash, nullptr);
  if (added) *place = store(text);
}

void StringDictionary::replace_hashed(uint64_t hash, std::string_view text) { places_[hash] = store(text); }

std::string_view StringDictionary::text_at(const char* place) {
  size_t length = 0;
  for (unsigned shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(*place++);
    length |= static_cast<size_t>(byte & 0x7F) << shift;
    if (byte < 0x80) break;
  }
  return {place, length};
}

const char* StringDictionary::store(std::string_view text) {
  const size_t bytes = length_bytes(text.size()) + text.size();
  char* place;
  if (bytes > kLargestChunkBytes / 4) {
    chunks_.push_back(std::make_unique_for_overwrite<char[]>(bytes));
    chunk_bytes_ += bytes;
    place = chunks_.back().get();
  } else {
    if (bytes > left_) {
      const size_t size = std::max(bytes, std::min(std::max(kFirstChunkBytes, chunk_bytes_ / 2), kLargestChunkBytes));
      chunks_.push_back(std::make_unique_for_overwrite<char[]>(size));
      chunk_bytes_ += size;
      cursor_ = chunks_.back().get();
      left_ = size;
    }
    place = cursor_;
    cursor_ += bytes;
    left_ -= bytes;
  }
  char* at = place;
  size_t length = text.size();
  for (; length >= 0x80; length >>= 7) *at++ = static_cast<char>((length & 0x7F) | 0x80);
  *at++ = static_cast<char>(length);
  if (!text.empty()) std::memcpy(at, text.data(), text.size());
  return place;
}

size_t StringDictionary::allocated_bytes() const {
  return places_.allocated_bytes() + chunk_bytes_ + chunks_.capacity() * sizeof(std::unique_ptr<char[]>);
}

}  // namespace vv
