/*
 * Numbers the distinct row keys met so far (0, 1, 2, ... in order of first insertion) and hands
 * back a key's number or its cells. A key's cells live in flat per-cell arrays (tags_, words_),
 * texts are copied into chunks owned by the table, and each key's hash is kept so the slots can be
 * rebuilt without rehashing. The slot array is open-addressed with linear probing; a slot holds
 * the key hash's high half and the number plus one, so 0 marks a free slot. Batch numbering of one
 * column (insert_numbers) polls the work limits per stretch of rows and sizes the slots before
 * each stretch, so no growth happens unpolled.
 */
#include "view/utils/row_key_table.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include "table/utils/flat_hash.h"
#include "table/utils/internal_stop.h"
#include "table/utils/work_limits.h"

namespace vv {
namespace {

// Texts up to a quarter of this share a chunk; longer ones get a chunk of their own.
constexpr size_t kChunkBytes = 64 * 1024;
// Integer keys of many rows whose values span less than the row count (and
// at most kDenseSpan) are found through an array by offset, not by hash.
constexpr size_t kDenseRows = 4096;
// Example: 5000 Int64 rows holding 100..4999 span 4899, under both the row count and this cap, so
// they take the dense road.
constexpr uint64_t kDenseSpan = uint64_t{1} << 22;
// Rows insert_numbers numbers between two polls, each announcing what the
// table may grow by for the next stretch.
constexpr size_t kNumberedPerPoll = 4096;
// Slots make_room places again between two polls.
constexpr size_t kSlotsPerPoll = size_t{1} << 16;
// Rows whose key cells read_key_cells lays out between two polls.
constexpr size_t kKeyCellsPerPoll = size_t{1} << 16;

// Folds one cell into a running key hash; the tag is mixed in, so an Int64 and a UInt64 with equal
// bits hash apart.
inline uint64_t mix_cell(uint64_t hash, KeyTag tag, uint64_t word) {
  hash = (hash ^ word) * 0x9E3779B97F4A7C15ULL;
  return (std::rotl(hash, 29) ^ static_cast<uint64_t>(tag)) * 0xC2B2AE3D27D4EB4FULL;
}

// With the sign cleared, a NaN's bits lie above those of infinity, whatever its payload.
inline bool is_nan_bits(uint64_t bits) { return (bits & 0x7FFFFFFFFFFFFFFFULL) > 0x7FF0000000000000ULL; }

inline uint64_t text_hash(std::string_view text) {
  ValueHasher hasher;
  hasher.write_bytes(text);
  return hasher.finish();
}

}  // namespace

// Maps a value's kind to its tag; Int64 and Float64 keep their raw bits so that equality and
// hashing work on words alone.
KeyCell KeyCell::of(const ColumnValue& value) {
  switch (value.kind()) {
    case ColumnValue::Kind::Int64: return {KeyTag::Int64, std::bit_cast<uint64_t>(std::get<int64_t>(value)), {}};
    case ColumnValue::Kind::Float64: return {KeyTag::Float64, std::bit_cast<uint64_t>(std::get<double>(value)), {}};
    case ColumnValue::Kind::String: return {KeyTag::Text, 0, std::get<std::string>(value)};
    case ColumnValue::Kind::Null: return {KeyTag::Null, 0, {}};
    case ColumnValue::Kind::UInt64: return {KeyTag::UInt64, std::get<uint64_t>(value), {}};
  }
  return {};
}

RowKeyTable::RowKeyTable(size_t width, KeyEquality equality)
    : width_(width), equality_(equality), seed_(flat_hash_detail::process_key()), slots_(16, 0) {}

// The word hashed for a cell: a text contributes its content hash, so equal texts held in
// different places hash alike; Null and Absent contribute nothing beyond their tag.
uint64_t RowKeyTable::cell_word(const KeyCell& cell) const {
  switch (cell.tag) {
    case KeyTag::Int64:
    case KeyTag::UInt64: return cell.bits;
    case KeyTag::Float64:
      // 0.0 and -0.0 are equal by value, so they must hash alike.
      if (equality_ == KeyEquality::ByValue && (cell.bits << 1) == 0) return 0;
      return cell.bits;
    case KeyTag::Text: return text_hash(cell.text);
    case KeyTag::Null:
    case KeyTag::Absent: return 0;
  }
  return 0;
}

// Seeded per process, so slot positions differ between processes.
uint64_t RowKeyTable::hash_of(std::span<const KeyCell> key) const {
  uint64_t hash = seed_;
  for (const KeyCell& cell : key) hash = mix_cell(hash, cell.tag, cell_word(cell));
  return mix_bits(hash);
}

// Under ByValue a NaN equals nothing, not even itself, so a key holding one can never be found and
// is numbered anew each time.
bool RowKeyTable::matches_nothing(std::span<const KeyCell> key) const {
  if (equality_ != KeyEquality::ByValue) return false;
  return std::any_of(key.begin(), key.end(),
                     [](const KeyCell& cell) { return cell.tag == KeyTag::Float64 && is_nan_bits(cell.bits); });
}

// Tags must agree first, so a Null never equals an Absent. Under ByValue floats compare as doubles
// (0.0 equals -0.0); NaN never reaches here then, since such keys are never placed in the slots.
bool RowKeyTable::same(std::span<const KeyCell> key, uint32_t number) const {
  const size_t base = static_cast<size_t>(number) * width_;
  for (size_t j = 0; j < width_; ++j) {
    const KeyCell& cell = key[j];
    if (tags_[base + j] != static_cast<uint8_t>(cell.tag)) return false;
    const uint64_t word = words_[base + j];
    switch (cell.tag) {
      case KeyTag::Int64:
      case KeyTag::UInt64:
        if (word != cell.bits) return false;
        break;
      case KeyTag::Float64:
        if (equality_ == KeyEquality::ByValue ? std::bit_cast<double>(word) != std::bit_cast<double>(cell.bits)
                                              : word != cell.bits)
          return false;
        break;
      case KeyTag::Text: {
        const TextRef& text = texts_[word];
        if (std::string_view(text.data, text.size) != cell.text) return false;
        break;
      }
      case KeyTag::Null:
      case KeyTag::Absent: break;
    }
  }
  return true;
}

// Stops at the matching slot or at the first free one, where the key would go; this ends because
// the slots are kept at most half full. The stored high hash half screens out most slots before
// the cell-by-cell compare.
size_t RowKeyTable::probe(std::span<const KeyCell> key, uint64_t hash) const {
  const size_t mask = slots_.size() - 1;
  const uint64_t high = hash >> 32;
  for (size_t at = hash & mask;; at = (at + 1) & mask) {
    const uint64_t slot = slots_[at];
    if (slot == 0) return at;
    if ((slot >> 32) == high && same(key, static_cast<uint32_t>(slot) - 1)) return at;
  }
}

// Kept texts never move: chunks are only added, each held by its own pointer, so views handed out
// stay valid for the table's life. Room left in a chunk too small for the next text is abandoned.
std::string_view RowKeyTable::keep_text(std::string_view text) {
  if (text.size() > kChunkBytes / 4) {
    // A long text gets a chunk of its own, leaving the current one open.
    chunks_.push_back(std::make_unique<char[]>(text.size()));
    std::memcpy(chunks_.back().get(), text.data(), text.size());
    return {chunks_.back().get(), text.size()};
  }
  if (text.size() > left_) {
    chunks_.push_back(std::make_unique<char[]>(kChunkBytes));
    cursor_ = chunks_.back().get();
    left_ = kChunkBytes;
  }
  // An empty text copies nothing, so cursor_ may still be unset here.
  if (!text.empty()) std::memcpy(cursor_, text.data(), text.size());
  const std::string_view kept(cursor_, text.size());
  cursor_ += text.size();
  left_ -= text.size();
  return kept;
}

// The number is the count of keys held before this one; kNone is reserved for "absent", hence the
// stop. A text cell's word is the index of its TextRef in texts_, not its bits.
uint32_t RowKeyTable::add(std::span<const KeyCell> key, uint64_t hash, bool indexed) {
  if (hashes_.size() >= kNone) internal_stop("row key table: too many keys");
  const auto number = static_cast<uint32_t>(hashes_.size());
  for (const KeyCell& cell : key) {
    tags_.push_back(static_cast<uint8_t>(cell.tag));
    if (cell.tag == KeyTag::Text) {
      const std::string_view kept = keep_text(cell.text);
      words_.push_back(texts_.size());
      texts_.push_back({kept.data(), kept.size()});
    } else {
      words_.push_back(cell.tag == KeyTag::Null || cell.tag == KeyTag::Absent ? 0 : cell.bits);
    }
  }
  hashes_.push_back(hash);
  if (indexed) ++indexed_;
  return number;
}

// Only for keys known to be absent from the slots (rebuilds), so no comparison is made.
void RowKeyTable::place(uint32_t number) {
  const size_t mask = slots_.size() - 1;
  const uint64_t hash = hashes_[number];
  size_t at = hash & mask;
  while (slots_[at] != 0) at = (at + 1) & mask;
  slots_[at] = ((hash >> 32) << 32) | (static_cast<uint64_t>(number) + 1);
}

// Doubles the slots and places every indexed key again from its kept hash.
void RowKeyTable::grow() {
  std::vector<uint64_t> old = std::move(slots_);
  slots_.assign(old.size() * 2, 0);
  for (const uint64_t slot : old)
    if (slot != 0) place(static_cast<uint32_t>(slot) - 1);
}

// Sizes the slots so `more` new indexed keys keep them at most half full; the rebuild is polled
// and, when stopped, the old slots are put back unchanged, so the table stays usable. Example: 16
// slots, 5 indexed, 10 more: 30 > 16 and 30 > 32 is false, so 32 slots.
bool RowKeyTable::make_room(size_t more) {
  size_t size = slots_.size();
  while ((indexed_ + more) * 2 > size) size *= 2;
  if (size == slots_.size()) return true;
  std::vector<uint64_t> old = std::move(slots_);
  // Zeroed in polled stretches: the first touch of the slots for millions
  // of keys (over 100 MB) takes a tenth of a second and more.
  slots_.clear();
  slots_.reserve(size);
  if (!for_each_batch(size, kSlotsPerPoll, [&](size_t, size_t to) { slots_.resize(to, 0); })) {
    slots_ = std::move(old);
    return false;
  }
  if (!for_each_batch(old.size(), kSlotsPerPoll, [&](size_t from, size_t to) {
        for (size_t at = from; at < to; ++at)
          if (old[at] != 0) place(static_cast<uint32_t>(old[at]) - 1);
      })) {
    slots_ = std::move(old);
    return false;
  }
  return true;
}

size_t RowKeyTable::growth_bytes(size_t more) const {
  // A full vector doubles, but only the elements written take memory at
  // once: the old ones copied and the ones to come. The rest of its room
  // fills later, under the polls of the rows that fill it.
  const auto grown = [&]<class T>(const std::vector<T>& array, size_t per_key) -> size_t {
    const size_t needed = array.size() + more * per_key;
    if (needed <= array.capacity()) return 0;
    return needed * sizeof(T);
  };
  size_t text_cells = 0;
  // Counts the text cells of the first key held and assumes the keys to come have as many.
  for (size_t j = 0; j < width_ && j < tags_.size(); ++j) text_cells += tags_[j] == static_cast<uint8_t>(KeyTag::Text);
  size_t bytes = grown(tags_, width_) + grown(words_, width_) + grown(hashes_, 1) + grown(texts_, text_cells);
  // The slots double while more than half full.
  size_t slots = slots_.size();
  while ((indexed_ + more) * 2 > slots) slots *= 2;
  if (slots != slots_.size()) bytes += slots * sizeof(uint64_t);
  return bytes;
}

// Returns the key's number and whether it was new. A NaN key under ByValue is added unindexed and
// so always new.
std::pair<uint32_t, bool> RowKeyTable::insert(std::span<const KeyCell> key) {
  const uint64_t hash = hash_of(key);
  if (matches_nothing(key)) return {add(key, hash, false), true};
  const size_t at = probe(key, hash);
  if (slots_[at] != 0) return {static_cast<uint32_t>(slots_[at]) - 1, false};
  const uint32_t number = add(key, hash, true);
  slots_[at] = ((hash >> 32) << 32) | (static_cast<uint64_t>(number) + 1);
  // Grows once more than half full, keeping probe's free-slot guarantee.
  if (indexed_ * 2 > slots_.size()) grow();
  return {number, true};
}

uint32_t RowKeyTable::find(std::span<const KeyCell> key) const {
  if (matches_nothing(key)) return kNone;
  const size_t at = probe(key, hash_of(key));
  return slots_[at] == 0 ? kNone : static_cast<uint32_t>(slots_[at]) - 1;
}

// Row-major layout: key n's cells sit at n * width_ onwards.
KeyCell RowKeyTable::cell(uint32_t number, size_t position) const {
  const size_t at = static_cast<size_t>(number) * width_ + position;
  const auto tag = static_cast<KeyTag>(tags_[at]);
  if (tag == KeyTag::Text) {
    const TextRef& text = texts_[words_[at]];
    return {tag, 0, std::string_view(text.data, text.size)};
  }
  return {tag, words_[at], {}};
}

ColumnValue RowKeyTable::value(uint32_t number, size_t position) const {
  const KeyCell stored = cell(number, position);
  switch (stored.tag) {
    case KeyTag::Int64: return ColumnValue(std::bit_cast<int64_t>(stored.bits));
    case KeyTag::Float64: return ColumnValue(std::bit_cast<double>(stored.bits));
    case KeyTag::Text: return ColumnValue(std::string(stored.text));
    case KeyTag::UInt64: return ColumnValue(stored.bits);
    case KeyTag::Null:
    case KeyTag::Absent: break;
  }
  // Null and Absent both read back as a Null value.
  return ColumnValue(Null{});
}

// Before each stretch, announces the rows and the bytes the table may grow by, then sizes the
// slots for the whole stretch, so inserts within it never trigger an unpolled grow. Rows with a
// non-zero state are Null and share one key, inserted the first time a Null is met.
template <class NumberOf>
bool RowKeyTable::number_rows(const uint8_t* state, size_t count, uint32_t* numbers, NumberOf&& number_of) {
  const size_t stretch = poll_rhythm(kNumberedPerPoll);
  for (size_t from = 0; from < count; from += stretch) {
    const size_t to = std::min(count, from + stretch);
    if (!work_continues(to - from, growth_bytes(to - from)) || !make_room(to - from)) return false;
    for (size_t i = from; i < to; ++i) {
      if (state[i] != 0) {
        if (null_key_ == kNone) null_key_ = insert(std::array<KeyCell, 1>{KeyCell{KeyTag::Null, 0, {}}}).first;
        numbers[i] = null_key_;
      } else {
        numbers[i] = number_of(i);
      }
    }
  }
  return true;
}

// None when the values don't qualify (all Null, or their span reaches the row count or
// kDenseSpan); otherwise the answer of the numbering itself. The array maps each offset from the
// lowest value to its number, so most rows avoid hashing.
std::optional<bool> RowKeyTable::insert_dense(KeyTag tag, const uint64_t* bits, const uint8_t* state, size_t count,
                                              uint32_t* numbers) {
  // Integers in their own order as unsigned offsets: Int64 with the sign bit
  // flipped.
  const uint64_t flip = tag == KeyTag::Int64 ? uint64_t{1} << 63 : 0;
  uint64_t low = UINT64_MAX, high = 0;
  for (size_t i = 0; i < count; ++i) {
    if (state[i] != 0) continue;
    low = std::min(low, bits[i] ^ flip);
    high = std::max(high, bits[i] ^ flip);
  }
  if (low > high || high - low >= std::min<uint64_t>(count, kDenseSpan)) return std::nullopt;
  if (!work_continues(0, (high - low + 1) * sizeof(uint32_t))) return false;
  std::vector<uint32_t> direct(high - low + 1, kNone);
  // Keys already held with this tag inside the span are entered first, so a value seen before
  // keeps its number.
  for (size_t k = 0; k < size(); ++k) {
    const uint64_t ordered = words_[k] ^ flip;
    if (tags_[k] == static_cast<uint8_t>(tag) && ordered >= low && ordered <= high)
      direct[ordered - low] = static_cast<uint32_t>(k);
  }
  return number_rows(state, count, numbers, [&](size_t i) {
    uint32_t& number = direct[(bits[i] ^ flip) - low];
    if (number == kNone) number = insert(std::array<KeyCell, 1>{KeyCell{tag, bits[i], {}}}).first;
    return number;
  });
}

bool RowKeyTable::insert_numbers(KeyTag tag, const uint64_t* bits, const uint8_t* state, size_t count,
                                 uint32_t* numbers) {
  // Floats are left out: under ByValue equal values can differ in bits, which an array by bits
  // can't honour.
  if (tag != KeyTag::Float64 && count >= kDenseRows)
    if (const std::optional<bool> dense = insert_dense(tag, bits, state, count, numbers)) return *dense;
  const bool by_value_float = tag == KeyTag::Float64 && equality_ == KeyEquality::ByValue;
  const uint64_t seed = seed_;
  return number_rows(state, count, numbers, [&](size_t i) -> uint32_t {
    const uint64_t word = bits[i];
    if (by_value_float) {
      // Floats compare as doubles; NaNs (never equal) and zeros (two bit
      // patterns) take the general road.
      if (is_nan_bits(word) || (word << 1) == 0) {
        const KeyCell cell{tag, word, {}};
        return insert(std::span<const KeyCell>(&cell, 1)).first;
      }
    }
    // Integers, and floats other than NaN and zero, are equal exactly when
    // their bits are.
    const uint64_t hash = mix_bits(mix_cell(seed, tag, word));
    const uint64_t high = hash >> 32;
    const size_t mask = slots_.size() - 1;
    size_t at = hash & mask;
    for (;; at = (at + 1) & mask) {
      const uint64_t slot = slots_[at];
      if (slot == 0) break;
      if ((slot >> 32) != high) continue;
      const uint32_t held = static_cast<uint32_t>(slot) - 1;
      // Reads key `held`'s only cell, as this road is for one-column keys.
      if (words_[held] == word && tags_[held] == static_cast<uint8_t>(tag)) break;
    }
    if (slots_[at] != 0) return static_cast<uint32_t>(slots_[at]) - 1;
    const KeyCell cell{tag, word, {}};
    const uint32_t number = add(std::span<const KeyCell>(&cell, 1), hash, true);
    // The probe above already found the free slot, so the key goes straight in without a second
    // probe.
    slots_[at] = (high << 32) | (static_cast<uint64_t>(number) + 1);
    if (indexed_ * 2 > slots_.size()) grow();
    return number;
  });
}

// Gives each row's key cells row-major (row i, column j at i * width + j). A null column, or a row
// whose state is 2, leaves the cell Absent; state 1 makes it Null. None when the work limits or a
// column read stop it.
std::optional<std::vector<KeyCell>> read_key_cells(std::span<const Column* const> columns,
                                                   std::span<const uint64_t> rows) {
  const size_t width = columns.size();
  // Laid out a stretch of rows at a time: room cleared at once would be one
  // long stretch without a poll.
  std::vector<KeyCell> cells;
  cells.reserve(rows.size() * width);
  if (!for_each_batch(rows.size(), kKeyCellsPerPoll,
                      [&](size_t, size_t to) { cells.resize(to * width, KeyCell{KeyTag::Absent, 0, {}}); }))
    return std::nullopt;
  std::vector<uint64_t> bits(rows.size());
  std::vector<uint8_t> state(rows.size());
  for (size_t j = 0; j < width; ++j) {
    if (columns[j] == nullptr) continue;
    if (!work_continues(0)) return std::nullopt;
    const Column& column = *columns[j];
    if (!column.read_bits(rows, bits.data(), state.data())) return std::nullopt;
    const std::vector<std::string_view> texts =
        column.type() == ColumnType::String ? column.texts() : std::vector<std::string_view>{};
    if (!for_each_batch(rows.size(), kKeyCellsPerPoll, [&](size_t from, size_t to) {
          for (size_t i = from; i < to; ++i) {
            KeyCell& cell = cells[i * width + j];
            if (state[i] == 2) continue;
            if (state[i] == 1) {
              cell = KeyCell{KeyTag::Null, 0, {}};
              continue;
            }
            switch (column.type()) {
              case ColumnType::Int64: cell = KeyCell{KeyTag::Int64, bits[i], {}}; break;
              case ColumnType::Float64: cell = KeyCell{KeyTag::Float64, bits[i], {}}; break;
              case ColumnType::UInt64: cell = KeyCell{KeyTag::UInt64, bits[i], {}}; break;
              // For a text column the read bits are an index into the column's texts.
              case ColumnType::String: cell = KeyCell{KeyTag::Text, 0, texts[bits[i]]}; break;
            }
          }
        }))
      return std::nullopt;
  }
  return cells;
}

}  // namespace vv
