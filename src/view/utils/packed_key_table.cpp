#include "view/utils/packed_key_table.h"

#include <algorithm>
#include <bit>

#include "table/utils/flat_hash.h"
#include "table/utils/internal_stop.h"
#include "table/utils/work_limits.h"

namespace vv {
namespace {

// Keys hashed ahead of the one probed: far enough for its slot to arrive
// from memory, near enough to stay in the first cache level.
constexpr size_t kPrefetchDistance = 16;
// Keys (or slots, or rows) handled between two polls.
constexpr size_t kKeysPerPoll = 4096;
constexpr size_t kSlotsPerPoll = size_t{1} << 16;

inline uint64_t hash_of(uint64_t key, uint64_t seed) { return mix_bits(key ^ seed); }

// Probes the slots for `keys` in polled batches: each batch's hashes (and
// those of the keys a prefetch distance past it) are made first, and the
// slot of the key that far ahead is prefetched, for writing when
// `kForWrite`. settle(i, at) gets the slot where key i's probe stopped: its
// own, or the empty one where it belongs. False when the work limits stop it.
template <bool kForWrite, class Slot, class Settle>
bool probe_batches(std::span<const uint64_t> keys, const Slot* slots, size_t mask, uint64_t seed, uint64_t empty,
                   Settle&& settle) {
  uint64_t hashes[kKeysPerPoll + kPrefetchDistance];
  return for_each_batch(keys.size(), kKeysPerPoll, [&](size_t from, size_t to) {
    const size_t ahead = std::min(keys.size(), to + kPrefetchDistance);
    for (size_t i = from; i < ahead; ++i) hashes[i - from] = hash_of(keys[i], seed);
    for (size_t i = from; i < to; ++i) {
      if (i + kPrefetchDistance < ahead)
        __builtin_prefetch(&slots[hashes[i + kPrefetchDistance - from] & mask], kForWrite);
      size_t at = hashes[i - from] & mask;
      while (slots[at].key != empty && slots[at].key != keys[i]) at = (at + 1) & mask;
      settle(i, at);
    }
  });
}

uint64_t flip_of(KeyTag tag) { return tag == KeyTag::Int64 ? uint64_t{1} << 63 : 0; }

// The bits a field needs to hold Null (0) and every offset of `span` (1 up
// to its length), or 64 and more when it cannot be packed.
size_t field_bits(const KeySpan& span) {
  if (!span.any) return 0;
  const uint64_t length = span.high - span.low;
  if (length >= uint64_t{1} << 62) return 64;
  return std::bit_width(length + 1);
}

KeySpan merged(const KeySpan& a, const KeySpan& b) {
  if (!a.any) return b;
  if (!b.any) return a;
  return {true, std::min(a.low, b.low), std::max(a.high, b.high)};
}

}  // namespace

PackedKeyTable::PackedKeyTable(std::span<const KeyTag> tags)
    : seed_(flat_hash_detail::process_key()), slots_(16, Slot{kEmpty, 0}) {
  for (const KeyTag tag : tags) {
    if (tag != KeyTag::Int64 && tag != KeyTag::UInt64) internal_stop("packed key table: a position not an integer");
    layout_.push_back({tag, flip_of(tag), {}, 0, 0});
  }
}

std::optional<std::vector<KeySpan>> PackedKeyTable::key_spans(std::span<const KeyColumn> columns, size_t count) {
  std::vector<KeySpan> spans(columns.size());
  for (size_t j = 0; j < columns.size(); ++j) {
    const KeyColumn& column = columns[j];
    const uint64_t flip = flip_of(column.tag);
    uint64_t low = UINT64_MAX, high = 0;
    bool any = false;
    if (!for_each_batch(count, kSlotsPerPoll, [&](size_t from, size_t to) {
          for (size_t i = from; i < to; ++i) {
            if (column.state[i] != 0) continue;
            const uint64_t ordered = column.bits[i] ^ flip;
            low = std::min(low, ordered);
            high = std::max(high, ordered);
            any = true;
          }
        }))
      return std::nullopt;
    if (any) spans[j] = {true, low, high};
  }
  return spans;
}

bool PackedKeyTable::can_cover(std::span<const KeySpan> spans) const {
  if (spans.size() != layout_.size()) return false;
  size_t bits = 0;
  for (size_t j = 0; j < spans.size(); ++j) bits += field_bits(merged(layout_[j].span, spans[j]));
  return bits <= 63;
}

bool PackedKeyTable::widen(std::span<const KeySpan> spans) {
  std::vector<Field> wider = layout_;
  uint8_t shift = 0;
  bool changed = false;
  for (size_t j = 0; j < wider.size(); ++j) {
    const KeySpan span = merged(wider[j].span, spans[j]);
    changed =
        changed || span.any != wider[j].span.any || span.low != wider[j].span.low || span.high != wider[j].span.high;
    wider[j].span = span;
    wider[j].shift = shift;
    wider[j].bits = static_cast<uint8_t>(field_bits(span));
    shift = static_cast<uint8_t>(shift + wider[j].bits);
  }
  if (shift > 63) internal_stop("packed key table: widened past one word");
  if (!changed) return true;
  // Every held key packed again under the wider layout: unpacked cell by
  // cell, so that each keeps its bits and its number.
  const std::vector<Field> narrow = std::move(layout_);
  if (!for_each_batch(keys_.size(), kKeysPerPoll, [&](size_t from, size_t to) {
        for (size_t k = from; k < to; ++k) {
          uint64_t key = 0;
          for (size_t j = 0; j < wider.size(); ++j) {
            const uint64_t mask = narrow[j].bits == 0 ? 0 : ~uint64_t{0} >> (64 - narrow[j].bits);
            const uint64_t field = (keys_[k] >> narrow[j].shift) & mask;
            if (field != 0) key |= (field - 1 + narrow[j].span.low - wider[j].span.low + 1) << wider[j].shift;
          }
          keys_[k] = key;
        }
      })) {
    layout_ = std::move(wider);
    return false;
  }
  layout_ = std::move(wider);
  // The slots hold the old words: emptied, and placed again from the keys.
  if (!for_each_batch(slots_.size(), kSlotsPerPoll, [&](size_t from, size_t to) {
        std::fill(slots_.begin() + from, slots_.begin() + to, Slot{kEmpty, 0});
      }))
    return false;
  const size_t mask = slots_.size() - 1;
  return for_each_batch(keys_.size(), kSlotsPerPoll, [&](size_t from, size_t to) {
    for (size_t k = from; k < to; ++k) {
      size_t at = hash_of(keys_[k], seed_) & mask;
      while (slots_[at].key != kEmpty) at = (at + 1) & mask;
      slots_[at] = {keys_[k], static_cast<uint32_t>(k)};
    }
  });
}

std::optional<ScratchVector<uint64_t>> PackedKeyTable::pack(std::span<const KeyColumn> columns, size_t count) const {
  if (!work_continues(0, count * sizeof(uint64_t))) return std::nullopt;
  ScratchVector<uint64_t> keys(count);
  if (!for_each_batch(count, kSlotsPerPoll, [&](size_t from, size_t to) {
        std::fill(keys.begin() + from, keys.begin() + to, 0);
        for (size_t j = 0; j < columns.size(); ++j) {
          const KeyColumn& column = columns[j];
          const Field& field = layout_[j];
          // Offset 1 for the smallest covered value: 0 is Null.
          const uint64_t base = field.span.low - 1;
          for (size_t i = from; i < to; ++i)
            if (column.state[i] == 0) keys[i] |= ((column.bits[i] ^ field.flip) - base) << field.shift;
        }
      }))
    return std::nullopt;
  return keys;
}

size_t PackedKeyTable::slot_count_for(size_t keys) const {
  size_t slots = slots_.size();
  while (keys * 4 > slots * 3) slots *= 2;
  return slots;
}

size_t PackedKeyTable::growth_bytes(size_t more) const {
  size_t bytes = 0;
  const size_t slots = slot_count_for(size() + more);
  if (slots != slots_.size()) bytes += slots * sizeof(Slot);
  if (size() + more > keys_.capacity()) bytes += (size() + more) * sizeof(uint64_t);
  return bytes;
}

bool PackedKeyTable::resize_slots(size_t slots) {
  if (slots == slots_.size()) return true;
  ScratchVector<Slot> old = std::move(slots_);
  // Filled in polled stretches: the first touch of the slots for millions
  // of keys takes a tenth of a second and more.
  slots_ = ScratchVector<Slot>(slots);
  const bool placed = for_each_batch(slots, kSlotsPerPoll,
                                     [&](size_t from, size_t to) {
                                       std::fill(slots_.begin() + from, slots_.begin() + to, Slot{kEmpty, 0});
                                     }) &&
                      for_each_batch(old.size(), kSlotsPerPoll, [&](size_t from, size_t to) {
                        const size_t mask = slots_.size() - 1;
                        for (size_t at = from; at < to; ++at) {
                          if (old[at].key == kEmpty) continue;
                          size_t to_at = hash_of(old[at].key, seed_) & mask;
                          while (slots_[to_at].key != kEmpty) to_at = (to_at + 1) & mask;
                          slots_[to_at] = old[at];
                        }
                      });
  if (!placed) slots_ = std::move(old);
  return placed;
}

bool PackedKeyTable::insert(std::span<const uint64_t> keys, uint32_t* numbers) {
  if (!work_continues(0, growth_bytes(keys.size()))) return false;
  if (!resize_slots(slot_count_for(size() + keys.size()))) return false;
  if (size() + keys.size() >= kNone) internal_stop("packed key table: too many keys");
  keys_.reserve(size() + keys.size());
  const size_t mask = slots_.size() - 1;
  Slot* const slots = slots_.data();
  return probe_batches<true>(keys, slots, mask, seed_, kEmpty, [&](size_t i, size_t at) {
    if (slots[at].key == kEmpty) {
      slots[at] = {keys[i], static_cast<uint32_t>(keys_.size())};
      keys_.push_back(keys[i]);
    }
    numbers[i] = slots[at].number;
  });
}

bool PackedKeyTable::find(std::span<const uint64_t> keys, uint32_t* numbers) const {
  const Slot* const slots = slots_.data();
  return probe_batches<false>(keys, slots, slots_.size() - 1, seed_, kEmpty, [&](size_t i, size_t at) {
    numbers[i] = slots[at].key == kEmpty ? kNone : slots[at].number;
  });
}

KeyCell PackedKeyTable::cell(uint32_t number, size_t position) const {
  const Field& field = layout_[position];
  const uint64_t mask = field.bits == 0 ? 0 : ~uint64_t{0} >> (64 - field.bits);
  const uint64_t offset = (keys_[number] >> field.shift) & mask;
  if (offset == 0) return {KeyTag::Null, 0, {}};
  return {field.tag, (offset - 1 + field.span.low) ^ field.flip, {}};
}

}  // namespace vv
