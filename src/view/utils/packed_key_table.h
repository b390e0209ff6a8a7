#pragma once
// PackedKeyTable: the distinct row keys of integer cells (each position an
// Int64 or a UInt64, or Null) met so far, each numbered 0, 1, 2, ... in the
// order it was first inserted, with every key packed into one 64-bit word.
// Equality is the identity of the cells: same bits, Null equal to Null (as
// RowKeyTable's ByBits and ByValue agree on integers).
//
// A position's cells are packed as their offset from the smallest value the
// table's layout covers there (plus one; 0 is Null), in as many bits as the
// covered span needs. The layout covers what the keys inserted so far need;
// cells outside it are made room for by widen(), which packs every held key
// again, as long as all positions together fit 63 bits. A lookup probes one
// flat array of (word, number) slots, so a key is found with one cache line
// read, and batches of keys are hashed ahead and their slots prefetched.
//
// Not thread-safe: the owner guards it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "table/utils/scratch_vector.h"
#include "view/utils/row_key_table.h"

namespace vv {

// The span of each position's cells among some rows, in the integers' own
// order (an Int64's bits with the sign bit flipped), found by key_spans.
struct KeySpan {
  bool any = false;  // whether a cell that is not Null was met
  uint64_t low = 0, high = 0;
};

// Cells of one position for many rows, as Column::read_bits gives them
// (state 0 a value, 1 Null).
struct KeyColumn {
  KeyTag tag;  // Int64 or UInt64
  const uint64_t* bits;
  const uint8_t* state;
};

class PackedKeyTable {
 public:
  static constexpr uint32_t kNone = RowKeyTable::kNone;

  // An empty table for keys of these position tags (each Int64 or UInt64).
  explicit PackedKeyTable(std::span<const KeyTag> tags);
  PackedKeyTable(PackedKeyTable&&) noexcept = default;
  PackedKeyTable& operator=(PackedKeyTable&&) noexcept = default;

  size_t width() const { return layout_.size(); }
  size_t size() const { return keys_.size(); }

  // The spans of the columns' cells over rows [0, count), polled per
  // stretch of rows: none when the work limits stop it.
  static std::optional<std::vector<KeySpan>> key_spans(std::span<const KeyColumn> columns, size_t count);
  // Whether the layout covers keys whose cells lie in `spans`, or could be
  // widened to: false when the positions would need more than 63 bits.
  bool can_cover(std::span<const KeySpan> spans) const;
  // Widens the layout to cover `spans` as well (can_cover holds), packing
  // every held key again and placing it anew, the numbers kept; polled:
  // false when the work limits stop it, the table fit only to be dropped.
  [[nodiscard]] bool widen(std::span<const KeySpan> spans);

  // The keys of rows [0, count), packed in polled stretches (every cell
  // inside the layout): none when the work limits stop it.
  std::optional<ScratchVector<uint64_t>> pack(std::span<const KeyColumn> columns, size_t count) const;

  // For each packed key, its number, added when new (numbered as one insert
  // per key would number them). Measures for the table's growth and makes
  // room for every key first; polled per stretch of keys: false when the
  // work limits stop it, the keys from the stretch on unnumbered.
  [[nodiscard]] bool insert(std::span<const uint64_t> keys, uint32_t* numbers);
  // For each packed key, its number or kNone; polled per stretch: false
  // when the work limits stop it.
  [[nodiscard]] bool find(std::span<const uint64_t> keys, uint32_t* numbers) const;

  // Cell `position` of key `number`, as RowKeyTable::cell gives a held one.
  KeyCell cell(uint32_t number, size_t position) const;

  // The bytes the table would take more to hold `more` more keys.
  size_t growth_bytes(size_t more) const;

 private:
  struct Field {
    KeyTag tag;
    uint64_t flip;  // turns the cell's bits into the integers' order
    KeySpan span;   // the covered values
    uint8_t shift, bits;
  };
  struct Slot {
    uint64_t key;  // kEmpty when free
    uint32_t number;
  };
  static constexpr uint64_t kEmpty = UINT64_MAX;

  size_t slot_count_for(size_t keys) const;
  // Sizes the slots for `keys` keys, placing every held key again (polled):
  // false when stopped, the slots then fit only to be rebuilt.
  bool resize_slots(size_t slots);

  std::vector<Field> layout_;
  uint64_t seed_;
  ScratchVector<uint64_t> keys_;  // by number
  ScratchVector<Slot> slots_;     // at most three quarters full
};

}  // namespace vv
