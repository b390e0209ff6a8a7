#pragma once
// The string id table of a String column, in two halves that the column
// guards with one reader-writer lock each:
//   - TextList: the distinct texts in order of first insertion; a text's id is
//     its position (0, 1, ...).
//   - TextMap: from text to id.
// A text is stored once, in the list's character chunks, which never move and
// are freed only with the list; every view the list hands out (and every view
// the map keeps) stays valid for the list's life, however much it grows.
// Neither half is thread-safe on its own.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace vv {

class TextList {
 public:
  // Ids run below 0xFFFFFFFF, the null sentinel of a String column.
  static constexpr uint32_t kMaxTexts = 0xFFFFFFFF;

  uint32_t size() const { return static_cast<uint32_t>(texts_.size()); }
  // The text of an id below size().
  std::string_view at(uint32_t id) const { return texts_[id]; }
  // Copies the text in as the next id (size() before the call); returns the
  // stored copy. Stops the call when the ids are exhausted.
  std::string_view append(std::string_view text);

  size_t allocated_bytes() const;

 private:
  std::vector<std::string_view> texts_;
  std::vector<std::unique_ptr<char[]>> chunks_;
  size_t chunk_bytes_ = 0;  // bytes reserved in chunks
  char* cursor_ = nullptr;  // free tail of the last regular chunk
  size_t left_ = 0;
};

class TextMap {
 public:
  // The id of the text, if entered.
  std::optional<uint32_t> find(std::string_view text) const;
  // Enters an absent text under its id. The view must stay valid for the
  // map's life (a view of the column's TextList).
  void insert(std::string_view text, uint32_t id);

  size_t allocated_bytes() const { return capacity_ * sizeof(Slot); }

 private:
  static constexpr uint32_t kEmpty = 0xFFFFFFFF;
  struct Slot {
    std::string_view text;
    uint32_t tag = 0;  // high half of the text's hash, checked before the bytes
    uint32_t id = kEmpty;
  };
  static uint64_t hash_of(std::string_view text);
  void grow();

  std::unique_ptr<Slot[]> slots_;
  size_t capacity_ = 0;  // a power of two, or 0
  size_t size_ = 0;
};

}  // namespace vv
