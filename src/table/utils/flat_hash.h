#pragma once
// Flat open-addressing hash containers keyed by 64-bit ids: one array of
// slots, linear probing, a randomly keyed mixing hash (the raw id must never
// pick the slot of a power-of-two table). The key 0 marks an empty slot, so an
// entry for key 0 lives beside the array. erase() removes one entry by
// shifting later entries of its probe run back (no tombstones); clear()
// empties the whole table and frees its slots. Not thread-safe: the owner
// guards it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "table/utils/work_limits.h"

namespace vv {

// The finaliser of a 64-bit mixer: every input bit reaches every output
// bit, so the low bits (which pick a slot) and the high ones are both usable.
inline uint64_t mix_bits(uint64_t key) {
  key ^= key >> 33;
  key *= 0xff51afd7ed558ccdULL;
  key ^= key >> 33;
  key *= 0xc4ceb9fe1a85ec53ULL;
  key ^= key >> 33;
  return key;
}

namespace flat_hash_detail {

// A per-process random key; set once, before the first table hashes.
uint64_t process_key();

inline uint64_t mix(uint64_t key, uint64_t process) { return mix_bits(key ^ process); }
inline uint64_t mix(uint64_t key) { return mix(key, process_key()); }

struct NoValue {};

}  // namespace flat_hash_detail

template <class V>
class FlatHashMap64 {
 public:
  struct Slot {
    uint64_t key = 0;
    [[no_unique_address]] V value{};
  };

  FlatHashMap64() = default;
  // A moved-from table is empty.
  FlatHashMap64(FlatHashMap64&& other) noexcept
      : slots_(std::move(other.slots_)),
        zero_(std::move(other.zero_)),
        capacity_(std::exchange(other.capacity_, 0)),
        size_(std::exchange(other.size_, 0)) {}
  FlatHashMap64& operator=(FlatHashMap64&& other) noexcept {
    slots_ = std::move(other.slots_);
    zero_ = std::move(other.zero_);
    capacity_ = std::exchange(other.capacity_, 0);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }
  FlatHashMap64(const FlatHashMap64& other) { *this = other; }
  FlatHashMap64& operator=(const FlatHashMap64& other) {
    if (this == &other) return *this;
    clear();
    reserve(other.size());
    other.for_each([&](uint64_t key, const V& value) { try_emplace(key, value); });
    return *this;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Bytes held by the table itself, for memory accounting.
  size_t allocated_bytes() const { return capacity_ * sizeof(Slot) + (zero_ ? sizeof(Slot) : 0); }
  // Bytes the tables that inserting up to `more` new keys would grow into
  // take (each growth allocates the doubled table before it frees the old);
  // 0 while the table has room for them.
  size_t growth_bytes(size_t more) const {
    size_t bytes = 0;
    for (size_t slots = capacity_; (size_ + more) * 4 > slots * 3; slots = slots == 0 ? 16 : 2 * slots)
      bytes += (slots == 0 ? 16 : 2 * slots) * sizeof(Slot);
    return bytes;
  }

  void clear() {
    slots_.reset();
    zero_.reset();
    capacity_ = 0;
    size_ = 0;
  }

  void reserve(size_t count) {
    size_t wanted = 16;
    while (wanted * 3 / 4 < count) wanted *= 2;
    if (wanted > capacity_) rehash(wanted);
  }

  // Gives back the slots of a table that has shrunk to an eighth of its
  // capacity or less: its entries move into the least table that holds
  // them (none when it is empty). A table that stays fuller keeps its slots.
  void shrink_if_sparse() {
    if (capacity_ <= 16 || size_ * 8 > capacity_) return;
    const size_t in_slots = size_ - (zero_ ? 1 : 0);
    if (in_slots == 0) {
      slots_.reset();
      capacity_ = 0;
      return;
    }
    size_t wanted = 16;
    while (wanted * 3 / 4 < in_slots) wanted *= 2;
    if (wanted < capacity_) rehash(wanted);
  }

  V* find(uint64_t key) { return const_cast<V*>(std::as_const(*this).find(key)); }
  const V* find(uint64_t key) const {
    if (key == 0) return zero_ ? &zero_->value : nullptr;
    if (capacity_ == 0) return nullptr;
    for (size_t i = flat_hash_detail::mix(key) & (capacity_ - 1);; i = (i + 1) & (capacity_ - 1)) {
      if (slots_[i].key == key) return &slots_[i].value;
      if (slots_[i].key == 0) return nullptr;
    }
  }
  bool contains(uint64_t key) const { return find(key) != nullptr; }

  // Starts loading the key's first slot into the cache, so that a batch of
  // lookups can overlap their memory accesses. Changes nothing.
  void prefetch(uint64_t key) const {
    if (capacity_ != 0) __builtin_prefetch(&slots_[flat_hash_detail::mix(key) & (capacity_ - 1)]);
  }

  // Inserts key with a value built from args unless the key is present.
  // Returns the stored value and whether it was inserted.
  template <class... Args>
  std::pair<V*, bool> try_emplace(uint64_t key, Args&&... args) {
    if (key == 0) {
      if (zero_) return {&zero_->value, false};
      zero_ = std::make_unique<Slot>(Slot{0, V(std::forward<Args>(args)...)});
      ++size_;
      return {&zero_->value, true};
    }
    if ((size_ + 1) * 4 > capacity_ * 3) rehash(capacity_ == 0 ? 16 : capacity_ * 2);
    return emplace_from(home_slot(key), key, std::forward<Args>(args)...);
  }

  V& operator[](uint64_t key) { return *try_emplace(key).first; }

  // The slot a key's probe starts at, for callers that order many keys by
  // it; meaningful until the table grows. Needs a table with slots.
  size_t home_slot(uint64_t key) const { return flat_hash_detail::mix(key) & (capacity_ - 1); }
  // The same with the process's key (flat_hash_detail::process_key) fetched
  // once by a caller that places many keys.
  size_t home_slot(uint64_t key, uint64_t process) const {
    return flat_hash_detail::mix(key, process) & (capacity_ - 1);
  }
  // Inserts a non-zero key (its value default) whose home slot the caller
  // computed, into a table whose room it reserved; true when it was new.
  bool insert_at_home(uint64_t key, size_t home) { return emplace_from(home, key).second; }
  size_t capacity() const { return capacity_; }
  // Starts loading the slots [first, first + count) into the cache for
  // writing, changing nothing; the range must lie within the table.
  void prefetch_slots(size_t first, size_t count) const {
    const char* at = reinterpret_cast<const char*>(slots_.get() + first);
    const char* end = reinterpret_cast<const char*>(slots_.get() + first + count);
    for (; at < end; at += 64) __builtin_prefetch(at, 1);
  }

  // Removes the key's entry; returns whether there was one. The capacity
  // stays: a table that shrinks keeps its slots until clear().
  bool erase(uint64_t key) {
    if (key == 0) {
      if (!zero_) return false;
      zero_.reset();
      --size_;
      return true;
    }
    if (capacity_ == 0) return false;
    const size_t mask = capacity_ - 1;
    size_t hole = flat_hash_detail::mix(key) & mask;
    for (;; hole = (hole + 1) & mask) {
      if (slots_[hole].key == key) break;
      if (slots_[hole].key == 0) return false;
    }
    // Every later entry of the run whose home slot does not lie between the
    // hole and itself would become unreachable across the hole: move it in.
    for (size_t next = (hole + 1) & mask; slots_[next].key != 0; next = (next + 1) & mask) {
      const size_t home = flat_hash_detail::mix(slots_[next].key) & mask;
      if (((next - home) & mask) >= ((next - hole) & mask)) {
        slots_[hole] = std::move(slots_[next]);
        hole = next;
      }
    }
    slots_[hole] = Slot{};
    --size_;
    return true;
  }

  // The value of the entry that for_each meets first; null when empty.
  const V* first_value() const {
    if (zero_) return &zero_->value;
    for (size_t i = 0; i < capacity_; ++i)
      if (slots_[i].key != 0) return &slots_[i].value;
    return nullptr;
  }

  // Calls f(key, value) for every entry, in no particular order.
  template <class F>
  void for_each(F&& f) const {
    if (zero_) f(uint64_t{0}, std::as_const(zero_->value));
    for (size_t i = 0; i < capacity_; ++i)
      if (slots_[i].key != 0) f(slots_[i].key, std::as_const(slots_[i].value));
  }
  template <class F>
  void for_each_mut(F&& f) {
    if (zero_) f(uint64_t{0}, zero_->value);
    for (size_t i = 0; i < capacity_; ++i)
      if (slots_[i].key != 0) f(slots_[i].key, slots_[i].value);
  }

 private:
  // The probe for a non-zero key from its home slot, in a table with room
  // for one more key: the key's stored value, or the empty slot met first
  // taking the key with a value built from args; second tells which.
  template <class... Args>
  std::pair<V*, bool> emplace_from(size_t home, uint64_t key, Args&&... args) {
    for (size_t i = home;; i = (i + 1) & (capacity_ - 1)) {
      Slot& slot = slots_[i];
      if (slot.key == key) return {&slot.value, false};
      if (slot.key == 0) {
        slot.key = key;
        slot.value = V(std::forward<Args>(args)...);
        ++size_;
        return {&slot.value, true};
      }
    }
  }

  void rehash(size_t new_capacity) {
    std::unique_ptr<Slot[]> old = std::move(slots_);
    const size_t old_capacity = capacity_;
    slots_ = std::make_unique<Slot[]>(new_capacity);
    capacity_ = new_capacity;
    for (size_t j = 0; j < old_capacity; ++j) {
      if (old[j].key == 0) continue;
      size_t i = flat_hash_detail::mix(old[j].key) & (capacity_ - 1);
      while (slots_[i].key != 0) i = (i + 1) & (capacity_ - 1);
      slots_[i] = std::move(old[j]);
    }
  }

  std::unique_ptr<Slot[]> slots_;
  std::unique_ptr<Slot> zero_;
  size_t capacity_ = 0;
  size_t size_ = 0;
};

class FlatHashSet64 {
 public:
  // Inserts every key of the list. The keys the set held already, and those
  // the list repeats (every occurrence after the first inserted), are
  // appended to `refused`, in no particular order. The keys are entered in
  // the order of their slots, through `scratch` (room for keys.size()), so
  // that a large table is written one region after another instead of at
  // random: a random write per key into a table larger than the caches
  // waits on memory, and on the translation of its page, every time. The
  // poll (work_limits.h) is called between passes and between regions:
  // false when it stopped the insertion, part of the keys entered.
  bool insert_all(std::span<const uint64_t> keys, std::span<uint64_t> scratch, std::vector<uint64_t>& refused,
                  WorkPoll poll = nullptr);

  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  size_t allocated_bytes() const { return map_.allocated_bytes(); }
  void clear() { map_.clear(); }
  void reserve(size_t count) { map_.reserve(count); }
  bool contains(uint64_t key) const { return map_.contains(key); }
  // Returns true when the key was new.
  bool insert(uint64_t key) { return map_.try_emplace(key).second; }
  // Returns true when the key was there.
  bool erase(uint64_t key) { return map_.erase(key); }
  // Starts loading the key's slot, changing nothing.
  void prefetch(uint64_t key) const { map_.prefetch(key); }
  template <class F>
  void for_each(F&& f) const {
    map_.for_each([&](uint64_t key, const flat_hash_detail::NoValue&) { f(key); });
  }

 private:
  FlatHashMap64<flat_hash_detail::NoValue> map_;
};

}  // namespace vv
