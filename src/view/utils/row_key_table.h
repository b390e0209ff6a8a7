#pragma once
// RowKeyTable: the distinct row keys met so far, each numbered 0, 1, 2, ...
// in the order it was first inserted. A key is a fixed number of cells (the
// table's width); the one place where the view layer finds equal rows:
// GROUP BY's groups, the keys of set operations, the rows that AND and OR
// pair up.
//
// Two equalities, chosen per table:
//   - ByValue, ColumnValue's eq: Null equals Null; an Int64 never equals a
//     UInt64; Float64 by IEEE ==, so 0.0 equals -0.0 and a key holding a NaN
//     equals no key, not even itself (every insertion of one makes a new
//     key, and find never finds it); texts by their bytes.
//   - ByBits, the identity of stored cells: same type and the same bits
//     (-0.0 and 0.0 differ, a NaN equals a NaN of the same bits), texts by
//     their bytes.
// In both, the tag Absent (a row without a cell there) equals only Absent.
//
// Keys are stored compactly: per cell its tag and 64 bits (a text as its
// copy in the table's own arena), so a lookup builds no ColumnValue. Cells
// hold the bits of the key first inserted, so a key reads back as the row
// that made it (with ByValue, a key first met as -0.0 reads back -0.0).
// Lookups go through flat open addressing, linear probing, with a mixing
// hash keyed per process (texts by a hash of their bytes).
//
// Not thread-safe: the owner guards it. Text views handed out by cell()
// stay valid while the table lives.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "table/storage/column.h"
#include "table/utils/datatypes.h"

namespace vv {

enum class KeyEquality : uint8_t { ByValue, ByBits };

// The first five in ColumnValue's variant order.
enum class KeyTag : uint8_t { Int64 = 0, Float64 = 1, Text = 2, Null = 3, UInt64 = 4, Absent = 5 };

// One cell of a key: a number by its bits (the two's-complement bits of an
// Int64, the IEEE bits of a Float64, the UInt64 itself), a text by a view of
// its bytes (kept only for the call), or Null or Absent alone.
struct KeyCell {
  KeyTag tag = KeyTag::Null;
  uint64_t bits = 0;
  std::string_view text;

  // The cell of a value (a text viewed in place: the value must outlive the
  // cell).
  static KeyCell of(const ColumnValue& value);
};

class RowKeyTable {
 public:
  static constexpr uint32_t kNone = 0xFFFFFFFF;

  RowKeyTable(size_t width, KeyEquality equality);
  RowKeyTable(RowKeyTable&&) noexcept = default;
  RowKeyTable& operator=(RowKeyTable&&) noexcept = default;

  size_t width() const { return width_; }
  KeyEquality equality() const { return equality_; }
  // The number of keys held.
  size_t size() const { return hashes_.size(); }

  // The number of the key equal to `key` (width() cells), adding it when
  // there is none; and whether it was added.
  std::pair<uint32_t, bool> insert(std::span<const KeyCell> key);
  // The bytes the table's arrays would take at their grown sizes, should
  // `more` keys be added: the arrays too small for them, each as it will
  // grow (0 when all have room). A caller measures for it before adding
  // them; the copies of texts are not counted.
  size_t growth_bytes(size_t more) const;
  // Grows the lookup slots now, as adding `more` keys would grow them, so
  // that those keys go in without a rehash of every key held; the thread's
  // work limits are polled as the keys are placed again: false when they
  // stop it, the table as it was.
  [[nodiscard]] bool make_room(size_t more);

  // The number of the key equal to `key`, or kNone.
  uint32_t find(std::span<const KeyCell> key) const;
  // Whether the key equals no key, not even itself (ByValue, holding a NaN).
  bool matches_nothing(std::span<const KeyCell> key) const;

  // Cell `position` of key `number` as stored.
  KeyCell cell(uint32_t number, size_t position) const;
  // The same as a value; Absent reads as Null.
  ColumnValue value(uint32_t number, size_t position) const;

  // One-column keys of many rows at once: for each row i, the cell of type
  // `tag` with bits[i] when state[i] is 0, and Null otherwise (state as
  // Column::read_bits gives it: 1 for a null cell, 2 for none). numbers[i]
  // gets the key's number, added when new (numbered as one insert per row
  // would number them). Width 1, a numeric tag. The thread's work limits
  // (table/utils/work_limits.h) are polled for each stretch of rows,
  // announcing what the table may grow by for it (growth_bytes): false when
  // they stop the numbering, the rows from the stretch on unnumbered.
  [[nodiscard]] bool insert_numbers(KeyTag tag, const uint64_t* bits, const uint8_t* state, size_t count,
                                    uint32_t* numbers);

 private:
  struct TextRef {
    const char* data;
    size_t size;
  };

  uint64_t cell_word(const KeyCell& cell) const;
  uint64_t hash_of(std::span<const KeyCell> key) const;
  bool same(std::span<const KeyCell> key, uint32_t number) const;
  // The slot holding a key equal to `key`, or the empty slot where it goes.
  size_t probe(std::span<const KeyCell> key, uint64_t hash) const;
  uint32_t add(std::span<const KeyCell> key, uint64_t hash, bool indexed);
  void place(uint32_t number);
  void grow();
  // Numbers rows [0, count) in polled stretches, each measured for and given
  // room first: a null row (state != 0) takes the Null key, any other
  // number_of(i); false when the work limits stop it.
  template <class NumberOf>
  bool number_rows(const uint8_t* state, size_t count, uint32_t* numbers, NumberOf&& number_of);
  // insert_numbers through an array indexed by each integer's offset from
  // the smallest; none, with nothing done, when the values span too wide a
  // range; else whether the work limits let it finish.
  std::optional<bool> insert_dense(KeyTag tag, const uint64_t* bits, const uint8_t* state, size_t count,
                                   uint32_t* numbers);
  std::string_view keep_text(std::string_view text);

  size_t width_;
  KeyEquality equality_;
  uint64_t seed_;
  // Key k holds cells [k * width_, (k + 1) * width_) of tags_ and words_; a
  // text cell's word is its index in texts_.
  std::vector<uint8_t> tags_;
  std::vector<uint64_t> words_;
  std::vector<uint64_t> hashes_;  // per key
  std::vector<TextRef> texts_;
  // The text arena: chunks that never move.
  std::vector<std::unique_ptr<char[]>> chunks_;
  char* cursor_ = nullptr;
  size_t left_ = 0;
  // 0 for an empty slot, else (hash >> 32) << 32 | (key number + 1). At most
  // half full.
  std::vector<uint64_t> slots_;
  size_t indexed_ = 0;
  uint32_t null_key_ = kNone;  // insert_numbers' Null key
};

// The cells of the columns at the rows (strictly ascending row ids), row by
// row: cell j of row i, at i * columns.size() + j, is column j's cell there,
// Null for a null cell and Absent where the column lacks the row (or the
// column pointer is null). Text views point into the columns' own texts,
// valid while the columns live. The thread's work limits are polled as the
// cells are laid out: none when they stop it.
std::optional<std::vector<KeyCell>> read_key_cells(std::span<const Column* const> columns,
                                                   std::span<const uint64_t> rows);

}  // namespace vv
