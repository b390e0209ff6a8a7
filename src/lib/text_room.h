#pragma once
// Room for a text column's distinct texts. Loading a DataFrame keeps, per
// distinct text of a column, what codes the rows (its hash, its text and
// first row, its slot in the table that finds its code), what notes it for
// the batch, and in the end its dictionary entry: costs that grow with the
// distinct texts, not with the rows that the load's sampled memory checks
// count. A column of a million distinct texts takes about 180 bytes per text
// at its peak beyond its rows, so each of those steps asks for room first.
//
// A reader of texts holds a TextRoom for its column and tells it each time
// its count of distinct texts grows; the room asks (through the caller's
// `ask`, which throws to refuse) at 2^16 texts and at each doubling after,
// for what the texts up to the next doubling take while they are read.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

namespace vv::py {

// Bytes per distinct text while a column is read: its hash, text view and
// first row (32), its slots in the coding table (32 to 64), and the copies
// both take while they grow before the old ones are freed.
inline constexpr uint64_t kReadTextBytes = 128;
// Bytes per distinct text noted for the batch (its place and text, 40 bytes
// in a list that grows by doubling, and its entry in the table of firsts).
inline constexpr uint64_t kNotedTextBytes = 100;
// Bytes per distinct text stored, beside its own bytes: its dictionary
// entry and the batch's (hash, text) pair.
inline constexpr uint64_t kStoredTextBytes = 80;

class TextRoom {
 public:
  explicit TextRoom(std::function<void(uint64_t bytes)> ask) : ask_(std::move(ask)) {}

  // The count of distinct texts, just grown by one.
  void grown_to(size_t distinct) {
    if (distinct < next_) return;
    ask_(distinct * kReadTextBytes);
    next_ = 2 * distinct;
  }

 private:
  std::function<void(uint64_t bytes)> ask_;
  size_t next_ = size_t{1} << 16;
};

}  // namespace vv::py
