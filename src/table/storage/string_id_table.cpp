/*
 * Stores a String column's distinct texts and maps each text back to its id. TextList::append
 * copies every text into a character chunk and records a view of it; chunks are never moved or
 * freed while the list lives, so those views stay valid. TextMap keeps the same views in an
 * open-addressing table with linear probing. Each slot stores the high half of the hash, which is
 * compared before the bytes, and the table doubles before it passes three quarters full.
 */
#include "table/storage/string_id_table.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "table/utils/internal_stop.h"

namespace vv {

namespace {

// A new chunk holds half of what the list already holds, within the first and
// the largest size; a text of more than a quarter of the largest gets a chunk
// of its own, so little room is lost at chunk ends.
constexpr size_t kFirstChunkBytes = 256;
constexpr size_t kLargestChunkBytes = size_t{1} << 16;

}  // namespace

std::string_view TextList::append(std::string_view text) {
  if (texts_.size() >= kMaxTexts) internal_stop("String column: text ids exhausted");
  const size_t length = text.size();
  char* place;
  // A text over a quarter of the largest chunk (16384 bytes) gets an exact-size chunk. cursor_ and
  // left_ are left alone, so later short texts keep filling the current regular chunk.
  if (length > kLargestChunkBytes / 4) {
    chunks_.push_back(std::make_unique_for_overwrite<char[]>(length));
    chunk_bytes_ += length;
    place = chunks_.back().get();
  } else {
    if (length > left_) {
      // Example: the first chunk is 256 bytes; with 1000 bytes reserved, the next is 500; from
      // 131072 up it stays at 65536. Dedicated chunks count towards chunk_bytes_ too.
      const size_t bytes = std::min(std::max(kFirstChunkBytes, chunk_bytes_ / 2), kLargestChunkBytes);
      chunks_.push_back(std::make_unique_for_overwrite<char[]>(bytes));
      chunk_bytes_ += bytes;
      cursor_ = chunks_.back().get();
      left_ = bytes;
    }
    place = cursor_;
    cursor_ += length;
    left_ -= length;
  }
  // place can be null for an empty text before any chunk exists, and memcpy needs a valid pointer
  // even for zero bytes.
  if (length > 0) std::memcpy(place, text.data(), length);
  texts_.emplace_back(place, length);
  return texts_.back();
}

size_t TextList::allocated_bytes() const {
  return chunk_bytes_ + texts_.capacity() * sizeof(std::string_view) +
         chunks_.capacity() * sizeof(std::unique_ptr<char[]>);
}

uint64_t TextMap::hash_of(std::string_view text) { return std::hash<std::string_view>{}(text); }

std::optional<uint32_t> TextMap::find(std::string_view text) const {
  if (capacity_ == 0) return std::nullopt;
  const uint64_t hash = hash_of(text);
  const auto tag = static_cast<uint32_t>(hash >> 32);
  // Masking works because capacity_ is a power of two. insert keeps an empty slot free, so the
  // probe always ends.
  for (size_t i = hash & (capacity_ - 1);; i = (i + 1) & (capacity_ - 1)) {
    const Slot& slot = slots_[i];
    if (slot.id == kEmpty) return std::nullopt;
    if (slot.tag == tag && slot.text == text) return slot.id;
  }
}

void TextMap::insert(std::string_view text, uint32_t id) {
  // This also grows an empty map, where 4 > 0. Example: at capacity 16, the 13th insert sees 52 >
  // 48 and doubles first, so at most 12 of 16 slots are ever full.
  if ((size_ + 1) * 4 > capacity_ * 3) grow();
  const uint64_t hash = hash_of(text);
  size_t i = hash & (capacity_ - 1);
  while (slots_[i].id != kEmpty) i = (i + 1) & (capacity_ - 1);
  slots_[i] = Slot{text, static_cast<uint32_t>(hash >> 32), id};
  ++size_;
}

void TextMap::grow() {
  const size_t old_capacity = capacity_;
  std::unique_ptr<Slot[]> old = std::move(slots_);
  capacity_ = old_capacity == 0 ? 16 : old_capacity * 2;
  slots_ = std::make_unique<Slot[]>(capacity_);
  for (size_t j = 0; j < old_capacity; ++j) {
    if (old[j].id == kEmpty) continue;
    // The slot is copied whole, so its tag carries over without recomputing.
    size_t i = hash_of(old[j].text) & (capacity_ - 1);
    while (slots_[i].id != kEmpty) i = (i + 1) & (capacity_ - 1);
    slots_[i] = old[j];
  }
}

}  // namespace vv
