#pragma once
// RangeSplitSort<K, V>: an ordered map, a 64-way radix trie over 64-bit digit
// keys, at most eleven levels deep. A large row-id set keeps its ids in one
// (RangeSplitSortAtom, V = void: keys only); RangeSplitSortMulti is made of
// two (its ordered key set, and its row sets by key). Columns keep their
// cells and value index in sorted runs instead (table/storage/column.h).
//
// Digit keys: an unsigned key is its own digit key (a 32-bit key widened with
// zeros); a signed key has bit 63 inverted, so that the unsigned order of
// digit keys is the signed order of the keys. Entries always hold the key
// itself. The digit of depth d (the root is depth 0) is bits 58-6d .. 63-6d of
// the digit key for d = 0..9 and bits 0..5 for d = 10; the last digit overlaps
// the one before it on bits 4 and 5. Internal nodes sit at depths 0..10.
//
// Shape: an entry sits directly below the shallowest node whose prefix no
// other entry shares, so the trie of a key set is the same whatever the order
// of insertion. Layout: a node is one arena block holding two 64-bit maps
// (which digits are present, and which of those are entries) followed by one
// slot per present digit in digit order, found by popcount; a slot holds
// either the entry itself or the link to a child node. A block has room for a
// few more slots than its node holds (range_split_sort::capacity), so that a
// node mostly gains a child in place; no node has room for all 64.
//
// The trie owns its arena; nothing is removed before the trie is dropped.
// Not thread-safe: the owner guards it (whoever holds the row-id set, the
// value index's locks on its two parts). An insertion may move every node
// (see compact_if_wasteful), so walks and entry pointers must not be kept
// across one, nor outlive the trie.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "table/index/node_arena.h"
#include "table/utils/internal_stop.h"
#include "table/utils/random.h"

namespace vv {

// The outcome of one insertion.
enum class InsertStatus : uint8_t {
  // The key is present (its entry sits at depth 10 or above); nothing changed.
  Duplicate = 2,
  // The key is present and its entry sits below a depth-10 node, because
  // another key agrees with it on bits 4..63; nothing changed.
  DepthExhausted = 3,
  // A broken trie; the operations here never build one.
  StructureError = 4,
  // The entry was added.
  Inserted = 5,
};

// The digit key of an index key; the key types are exactly these three.
constexpr uint64_t digit_key(uint64_t key) { return key; }
constexpr uint64_t digit_key(uint32_t key) { return key; }
constexpr uint64_t digit_key(int64_t key) { return static_cast<uint64_t>(key) ^ (uint64_t{1} << 63); }

namespace range_split_sort {

inline constexpr int kLastDepth = 10;

constexpr unsigned digit_at(uint64_t key, int depth) {
  return static_cast<unsigned>((depth < kLastDepth ? key >> (58 - 6 * depth) : key) & 63);
}

// The number of bits set in a node's map. Kept inline on every target:
// without the POPCNT instruction std::popcount is a library call, and every
// step down the trie counts bits once.
constexpr unsigned bit_count(uint64_t map) {
#ifdef __POPCNT__
  return static_cast<unsigned>(std::popcount(map));
#else
  map -= (map >> 1) & 0x5555555555555555;
  map = (map & 0x3333333333333333) + ((map >> 2) & 0x3333333333333333);
  map = (map + (map >> 4)) & 0x0F0F0F0F0F0F0F0F;
  return static_cast<unsigned>((map * 0x0101010101010101) >> 56);
#endif
}

// The depth of the first digit in which two distinct digit keys differ: the
// depth of the node where their paths part.
constexpr int split_depth(uint64_t a, uint64_t b) {
  const int high = 63 - std::countl_zero(a ^ b);
  return high >= 4 ? (63 - high) / 6 : kLastDepth;
}

// The slots a node of `count` present digits has room for: the count rounded
// up to the next of a few sizes, so that a node growing one child at a time
// mostly grows in place and moves to a bigger block only now and then. The
// sizes are fine-grained where most nodes of a large trie end up (a handful of
// children below the levels that fill up), coarser beyond. A node's capacity
// follows from its count alone, so blocks need no size field.
inline constexpr unsigned kCapacities[65] = {0,  1,  2,  3,  4,  6,  6,  8,  8,  12, 12, 12, 12, 16, 16, 16, 16,
                                             24, 24, 24, 24, 24, 24, 24, 24, 32, 32, 32, 32, 32, 32, 32, 32, 48,
                                             48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 48, 64, 64,
                                             64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64};
constexpr unsigned capacity(unsigned count) { return kCapacities[count]; }

// A map's entry; a key set's entry is the key itself.
template <class K, class V>
struct MapEntry {
  K key;
  V value;
};
template <class K, class V>
using Entry = std::conditional_t<std::is_void_v<V>, K, MapEntry<K, V>>;

}  // namespace range_split_sort

template <class K, class V = void>
class RangeSplitSort {
  static_assert(std::is_same_v<K, uint64_t> || std::is_same_v<K, int64_t> || std::is_same_v<K, uint32_t>);

 public:
  using Entry = range_split_sort::Entry<K, V>;
  static_assert(std::is_trivially_copyable_v<Entry>);

  static K key_of(const Entry& entry) {
    if constexpr (std::is_void_v<V>)
      return entry;
    else
      return entry.key;
  }

 private:
  struct Node {
    uint64_t children;  // bit d: digit d is present
    uint64_t leaves;    // bit d: the slot of digit d holds an entry
  };
  union Slot {
    Entry entry;
    Node* child;
  };
  static_assert(sizeof(Slot) % sizeof(uint64_t) == 0 && std::is_trivially_copyable_v<Slot>);
  static constexpr size_t kSlotWords = sizeof(Slot) / sizeof(uint64_t);
  static constexpr size_t kHeadWords = sizeof(Node) / sizeof(uint64_t);

 public:
  // An ascending (or descending) walk: entries in the order of their digit
  // keys. Holds a path of at most eleven nodes; no allocation.
  template <bool Ascending>
  class Walk {
   public:
    // A walk over nothing.
    Walk() = default;
    // The next entry, or nullptr once the walk has ended.
    const Entry* next() {
      while (depth_ > 0) {
        Frame& frame = stack_[depth_ - 1];
        if (frame.pending == 0) {
          --depth_;
          continue;
        }
        const unsigned digit = Ascending ? std::countr_zero(frame.pending) : 63 - std::countl_zero(frame.pending);
        frame.pending &= ~(uint64_t{1} << digit);
        const Slot& slot = slot_of(frame.node, digit);
        if (frame.node->leaves >> digit & 1) return &slot.entry;
        stack_[depth_++] = Frame{slot.child, slot.child->children};
      }
      return nullptr;
    }

   private:
    friend class RangeSplitSort;
    struct Frame {
      const Node* node;
      uint64_t pending;  // digits of the node not yet visited
    };

    explicit Walk(const Node* root) {
      if (root) stack_[depth_++] = Frame{root, root->children};
    }
    // Ascending: positioned before the first entry whose digit key is >= bound;
    // descending: before the first whose digit key is <= bound.
    Walk(const Node* root, uint64_t bound) {
      for (int d = 0; root; ++d) {
        const unsigned digit = range_split_sort::digit_at(bound, d);
        const uint64_t bit = uint64_t{1} << digit;
        const uint64_t beyond = Ascending ? root->children & ~(bit | (bit - 1)) : root->children & (bit - 1);
        if (!(root->children & bit)) {
          stack_[depth_++] = Frame{root, beyond};
          return;
        }
        const Slot& slot = slot_of(root, digit);
        if (root->leaves & bit) {
          const uint64_t key = digit_key(key_of(slot.entry));
          const bool take = Ascending ? key >= bound : key <= bound;
          stack_[depth_++] = Frame{root, beyond | (take ? bit : 0)};
          return;
        }
        stack_[depth_++] = Frame{root, beyond};
        root = slot.child;
      }
    }

    Frame stack_[range_split_sort::kLastDepth + 1];
    int depth_ = 0;
  };
  using Iter = Walk<true>;
  using ReverseIter = Walk<false>;

  RangeSplitSort() = default;
  RangeSplitSort(RangeSplitSort&& other) noexcept
      : arena_(std::move(other.arena_)),
        root_(std::exchange(other.root_, nullptr)),
        size_(std::exchange(other.size_, 0)) {}
  RangeSplitSort& operator=(RangeSplitSort&& other) noexcept {
    RangeSplitSort taken(std::move(other));
    std::swap(arena_, taken.arena_);
    std::swap(root_, taken.root_);
    std::swap(size_, taken.size_);
    return *this;
  }
  RangeSplitSort(const RangeSplitSort&) = delete;
  RangeSplitSort& operator=(const RangeSplitSort&) = delete;

  // A trie holding the given entries, which must be strictly ascending by
  // digit key (checked: a violation stops the call).
  static RangeSplitSort from_sorted(std::span<const Entry> entries) {
    RangeSplitSort trie;
    trie.build_root(entries);
    return trie;
  }

  // A full copy with its own arena.
  RangeSplitSort clone() const {
    RangeSplitSort copy;
    if (root_) {
      copy.arena_.reserve(arena_.live_words());
      copy.root_ = copy.copy_node(root_);
      copy.size_ = size_;
    }
    return copy;
  }

  // Adds one entry; never replaces the value of a present key.
  template <class U = V>
    requires(!std::is_void_v<U>)
  InsertStatus insert_result(K key, U value) {
    return insert_entry(Entry{key, value});
  }
  InsertStatus insert_result(K key)
    requires std::is_void_v<V>
  {
    return insert_entry(key);
  }

  // Adds a run of entries strictly ascending by digit key (checked: a
  // violation stops the call). Keys already present keep their entries, as
  // with insert_result. Returns the number of entries added. One pass over
  // the run, touching only the nodes it lands in.
  uint64_t insert_sorted(std::span<const Entry> entries) {
    if (entries.empty()) return 0;
    if (!root_) {
      build_root(entries);
      return entries.size();
    }
    check_strictly_ascending(entries);
    const uint64_t added = merge(&root_, entries.data(), entries.data() + entries.size(), 0);
    size_ += added;
    compact_if_wasteful();
    return added;
  }

  // Adds entries in any order, with repeated keys allowed: the list is sorted
  // by digit key (stably, so the first of equal keys wins, as with one
  // insert_result after another) and merged in. Returns the number added.
  uint64_t insert_batch(std::vector<Entry> entries) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return digit_key(key_of(a)) < digit_key(key_of(b)); });
    auto same = [](const Entry& a, const Entry& b) { return key_of(a) == key_of(b); };
    entries.erase(std::unique(entries.begin(), entries.end(), same), entries.end());
    return insert_sorted(entries);
  }

  // The entry of a key, or nullptr. The mutable form lets the owner change
  // the value in place (never the key).
  Entry* find(K key) { return const_cast<Entry*>(std::as_const(*this).find(key)); }
  const Entry* find(K key) const {
    const uint64_t wanted = digit_key(key);
    const Node* node = root_;
    for (int d = 0; node && d <= range_split_sort::kLastDepth; ++d) {
      const unsigned digit = range_split_sort::digit_at(wanted, d);
      prefetch_slot(node, digit);
      if (!(node->children >> digit & 1)) return nullptr;
      const Slot& slot = slot_of(node, digit);
      if (node->leaves >> digit & 1) return digit_key(key_of(slot.entry)) == wanted ? &slot.entry : nullptr;
      node = slot.child;
    }
    return nullptr;
  }
  // The stored value of a key, or nullptr when absent.
  template <class U = V>
    requires(!std::is_void_v<U>)
  const U* search_result(K key) const {
    const Entry* entry = find(key);
    return entry ? &entry->value : nullptr;
  }
  bool contains(K key) const { return find(key) != nullptr; }
  // One entry drawn from the calling thread's generator: at every node a
  // uniform choice among its present children, so entries in sparse branches
  // are picked more often than others. One draw per level, the entry's own
  // level included. None when the trie is empty.
  std::optional<Entry> random_pick() const {
    const Node* node = root_;
    while (node) {
      const uint64_t count = range_split_sort::bit_count(node->children);
      if (count == 0) return std::nullopt;
      uint64_t remaining = node->children;
      for (uint64_t skip = random::below(count); skip > 0; --skip) remaining &= remaining - 1;
      const unsigned digit = std::countr_zero(remaining);
      const Slot& slot = slot_of(node, digit);
      if (node->leaves >> digit & 1) {
        // An entry is a bucket of one: its draw always picks it.
        random::below(1);
        return slot.entry;
      }
      node = slot.child;
    }
    return std::nullopt;
  }

  Iter iter() const { return Iter(root_); }
  // Ascending from the first key whose digit key is >= that of `lower`.
  Iter iter_from(K lower) const { return Iter(root_, digit_key(lower)); }
  ReverseIter reverse_iter() const { return ReverseIter(root_); }
  // Descending from the first key whose digit key is <= that of `upper`.
  ReverseIter reverse_iter_from(K upper) const { return ReverseIter(root_, digit_key(upper)); }

  // Calls f(entry) for every entry in ascending order.
  template <class F>
  void for_each(F&& f) const {
    if (root_) for_each_below(root_, f);
  }

  // Number of entries.
  uint64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Bytes this trie took from the system beyond the object itself.
  size_t allocated_bytes() const { return arena_.reserved_bytes(); }

 private:
  static size_t words_for(unsigned slots) { return kHeadWords + slots * kSlotWords; }
  static Slot* slots(Node* node) { return reinterpret_cast<Slot*>(node + 1); }
  static const Slot* slots(const Node* node) { return reinterpret_cast<const Slot*>(node + 1); }
  static unsigned rank(uint64_t map, unsigned digit) {
    return range_split_sort::bit_count(map & ((uint64_t{1} << digit) - 1));
  }
  static const Slot& slot_of(const Node* node, unsigned digit) { return slots(node)[rank(node->children, digit)]; }
  // Starts loading the slot where a full node keeps `digit`, while its maps
  // load: the upper levels of a large trie are full, and there the slot lies
  // far from the maps, so a step down costs one wait instead of two. For a
  // node with fewer children the hint is wasted, never wrong.
  static void prefetch_slot(const Node* node, unsigned digit) { __builtin_prefetch(slots(node) + digit); }

  static void check_strictly_ascending(std::span<const Entry> entries) {
    for (size_t i = 1; i < entries.size(); ++i)
      if (digit_key(key_of(entries[i - 1])) >= digit_key(key_of(entries[i])))
        internal_stop("index bulk build: entries not strictly ascending");
  }

  // A node with room for slot_count slots and, given its count, the slack
  // that capacity() grants.
  Node* new_node(unsigned slot_count, uint64_t children, uint64_t leaves) {
    const unsigned room = range_split_sort::capacity(slot_count);
    Node* node = reinterpret_cast<Node*>(arena_.allocate(words_for(room), room));
    node->children = children;
    node->leaves = leaves;
    return node;
  }
  void free_node(Node* node) {
    const unsigned room = range_split_sort::capacity(range_split_sort::bit_count(node->children));
    arena_.release(reinterpret_cast<uint64_t*>(node), words_for(room), room);
  }

  // Nodes that grow one child at a time tend to move through the sizes
  // together, so blocks freed at a size nobody reaches again pile up on the
  // free lists. Once they make up a fifth of the arena, the trie moves into
  // a fresh arena of exactly its size; the copying is paid for by the
  // insertions that made the waste.
  void compact_if_wasteful() {
    constexpr size_t kNegligibleWords = 64;
    const size_t waste = arena_.free_words();
    if (waste < kNegligibleWords || waste * 5 < arena_.reserved_words()) return;
    *this = clone();
  }

  InsertStatus insert_entry(const Entry& entry) {
    const uint64_t key = digit_key(key_of(entry));
    if (!root_) {
      const uint64_t bit = uint64_t{1} << range_split_sort::digit_at(key, 0);
      root_ = new_node(1, bit, bit);
      slots(root_)[0].entry = entry;
      size_ = 1;
      return InsertStatus::Inserted;
    }
    Node** link = &root_;
    for (int d = 0; d <= range_split_sort::kLastDepth; ++d) {
      Node* node = *link;
      const unsigned digit = range_split_sort::digit_at(key, d);
      const uint64_t bit = uint64_t{1} << digit;
      prefetch_slot(node, digit);
      if (!(node->children & bit)) {
        if (add_entry(link, digit, entry)) compact_if_wasteful();
        ++size_;
        return InsertStatus::Inserted;
      }
      Slot& slot = slots(node)[rank(node->children, digit)];
      if (!(node->leaves & bit)) {
        link = &slot.child;
        continue;
      }
      // Below a depth-10 node the digits leave no room for a second key.
      if (d == range_split_sort::kLastDepth) return InsertStatus::DepthExhausted;
      const Entry present = slot.entry;
      if (digit_key(key_of(present)) == key) return InsertStatus::Duplicate;
      slot.child = pair_node(present, entry, d + 1);
      node->leaves &= ~bit;
      ++size_;
      return InsertStatus::Inserted;
    }
    return InsertStatus::StructureError;
  }

  // Adds an entry at the absent `digit` of the node behind `link`: in place
  // when the node has room, else in a bigger block that replaces it (the old
  // one is freed). True when a block was freed.
  bool add_entry(Node** link, unsigned digit, const Entry& entry) {
    Node* node = *link;
    const unsigned count = range_split_sort::bit_count(node->children);
    const unsigned at = rank(node->children, digit);
    const uint64_t bit = uint64_t{1} << digit;
    if (count < range_split_sort::capacity(count)) {
      std::memmove(slots(node) + at + 1, slots(node) + at, (count - at) * sizeof(Slot));
      slots(node)[at].entry = entry;
      node->children |= bit;
      node->leaves |= bit;
      return false;
    }
    Node* grown = new_node(count + 1, node->children | bit, node->leaves | bit);
    std::memcpy(slots(grown), slots(node), at * sizeof(Slot));
    slots(grown)[at].entry = entry;
    std::memcpy(slots(grown) + at + 1, slots(node) + at, (count - at) * sizeof(Slot));
    free_node(node);
    *link = grown;
    return true;
  }

  // The node at `depth` holding two distinct entries that agree on every
  // digit above it: a chain of one-child nodes down to the depth where they
  // part, and there a node holding both.
  Node* pair_node(const Entry& a, const Entry& b, int depth) {
    const uint64_t ka = digit_key(key_of(a));
    const uint64_t kb = digit_key(key_of(b));
    int d = range_split_sort::split_depth(ka, kb);
    const uint64_t map =
        (uint64_t{1} << range_split_sort::digit_at(ka, d)) | (uint64_t{1} << range_split_sort::digit_at(kb, d));
    Node* node = new_node(2, map, map);
    slots(node)[ka < kb ? 0 : 1].entry = a;
    slots(node)[ka < kb ? 1 : 0].entry = b;
    while (d > depth) {
      --d;
      Node* above = new_node(1, uint64_t{1} << range_split_sort::digit_at(ka, d), 0);
      slots(above)[0].child = node;
      node = above;
    }
    return node;
  }

  // The runs of entries sharing one digit at `depth`. Entries are strictly
  // ascending and share every digit above `depth`, so each run is contiguous.
  struct Runs {
    unsigned count = 0;
    unsigned digit[64];
    const Entry* begin[65];
    uint64_t map = 0;
    uint64_t singles = 0;  // runs of one entry
  };
  static void split_runs(const Entry* begin, const Entry* end, int depth, Runs& runs) {
    const Entry* run = begin;
    unsigned digit = range_split_sort::digit_at(digit_key(key_of(*run)), depth);
    for (const Entry* it = begin + 1;; ++it) {
      const unsigned next = it == end ? 64 : range_split_sort::digit_at(digit_key(key_of(*it)), depth);
      if (next == digit) continue;
      runs.digit[runs.count] = digit;
      runs.begin[runs.count++] = run;
      runs.map |= uint64_t{1} << digit;
      if (it - run == 1) runs.singles |= uint64_t{1} << digit;
      if (it == end) break;
      run = it;
      digit = next;
    }
    runs.begin[runs.count] = end;
  }

  // The depth below which the entry at `it` and the next one part, or
  // `depth` after the last entry.
  static int next_split(const Entry* it, const Entry* end, int depth) {
    if (it + 1 == end) return depth;
    return range_split_sort::split_depth(digit_key(key_of(it[0])), digit_key(key_of(it[1])));
  }

  // Words of the subtree that build makes for these entries: the same walk
  // as build's, counting slots instead of filling them. Checks on the way
  // that the entries are strictly ascending (a violation stops the call).
  static size_t build_words(const Entry* begin, const Entry* end, int depth) {
    unsigned count[range_split_sort::kLastDepth + 1];
    size_t words = 0;
    int top = depth;
    count[top] = 0;
    for (const Entry* it = begin; it != end; ++it) {
      if (it + 1 != end && digit_key(key_of(it[0])) >= digit_key(key_of(it[1])))
        internal_stop("index bulk build: entries not strictly ascending");
      const int next = next_split(it, end, depth);
      while (top < next) count[++top] = 0;
      ++count[top];
      while (top > next) {
        words += words_for(range_split_sort::capacity(count[top]));
        ++count[--top];
      }
    }
    return words + words_for(range_split_sort::capacity(count[depth]));
  }

  // A node at `depth` holding the entries (strictly ascending, at least one,
  // sharing every digit above `depth`), built in one pass. Each entry sits
  // in the node at the depth where it parts from the nearer of its two
  // neighbours; the nodes on the current path stay open, one per depth, and
  // a node is made once the next entry has left it, so each block is
  // allocated at its final size. The result is the node that splitting
  // the entries into runs of one digit, level by level, would make.
  Node* build(const Entry* begin, const Entry* end, int depth) {
    struct Open {
      uint64_t children;
      uint64_t leaves;
      unsigned count;
      Slot slots[64];
    };
    Open open[range_split_sort::kLastDepth + 1];
    auto close = [&](const Open& o) {
      Node* node = new_node(o.count, o.children, o.leaves);
      std::memcpy(slots(node), o.slots, o.count * sizeof(Slot));
      return node;
    };
    int top = depth;
    open[top].children = open[top].leaves = 0;
    open[top].count = 0;
    for (const Entry* it = begin; it != end; ++it) {
      const uint64_t key = digit_key(key_of(*it));
      const int next = next_split(it, end, depth);
      while (top < next) {
        Open& o = open[++top];
        o.children = o.leaves = 0;
        o.count = 0;
      }
      {
        Open& o = open[top];
        const uint64_t bit = uint64_t{1} << range_split_sort::digit_at(key, top);
        o.children |= bit;
        o.leaves |= bit;
        o.slots[o.count++].entry = *it;
      }
      while (top > next) {
        Node* child = close(open[top]);
        Open& o = open[--top];
        o.children |= uint64_t{1} << range_split_sort::digit_at(key, top);
        o.slots[o.count++].child = child;
      }
    }
    return close(open[depth]);
  }

  // Builds the trie of entries that must be strictly ascending (checked
  // before anything is built).
  void build_root(std::span<const Entry> entries) {
    if (entries.empty()) return;
    const Entry* begin = entries.data();
    const Entry* end = begin + entries.size();
    arena_.reserve(build_words(begin, end, 0));
    root_ = build(begin, end, 0);
    size_ = entries.size();
  }

  // Merges entries (strictly ascending, sharing every digit above `depth`)
  // into the node behind `link`; returns the number of entries added.
  uint64_t merge(Node** link, const Entry* begin, const Entry* end, int depth) {
    Node* node = *link;
    Runs runs;
    split_runs(begin, end, depth, runs);
    uint64_t added = 0;
    for (unsigned r = 0; r < runs.count; ++r) {
      const uint64_t bit = uint64_t{1} << runs.digit[r];
      if (!(node->children & bit)) continue;
      Slot& slot = slots(node)[rank(node->children, runs.digit[r])];
      if (!(node->leaves & bit)) {
        added += merge(&slot.child, runs.begin[r], runs.begin[r + 1], depth + 1);
        continue;
      }
      // The run meets a lone entry: rebuild both together one level down,
      // the present entry winning over an equal key of the run.
      std::vector<Entry> both;
      both.reserve(runs.begin[r + 1] - runs.begin[r] + 1);
      const Entry present = slot.entry;
      const uint64_t present_key = digit_key(key_of(present));
      bool placed = false;
      for (const Entry* it = runs.begin[r]; it != runs.begin[r + 1]; ++it) {
        const uint64_t key = digit_key(key_of(*it));
        if (!placed && present_key <= key) {
          both.push_back(present);
          placed = true;
          if (present_key == key) continue;
        }
        both.push_back(*it);
      }
      if (!placed) both.push_back(present);
      if (both.size() == 1) continue;
      slot.child = build(both.data(), both.data() + both.size(), depth + 1);
      node->leaves &= ~bit;
      added += both.size() - 1;
    }
    const uint64_t fresh = runs.map & ~node->children;
    if (fresh == 0) return added;
    const uint64_t children = node->children | fresh;
    const uint64_t leaves = node->leaves | (fresh & runs.singles);
    const unsigned count = range_split_sort::bit_count(node->children);
    const unsigned grown_count = range_split_sort::bit_count(children);
    Slot merged[64];
    unsigned old_slot = 0;
    unsigned r = 0;
    uint64_t rest = children;
    for (unsigned at = 0; rest; ++at, rest &= rest - 1) {
      const unsigned digit = std::countr_zero(rest);
      const uint64_t bit = uint64_t{1} << digit;
      Slot& slot = merged[at];
      if (!(fresh & bit)) {
        slot = slots(node)[old_slot++];
      } else {
        while (runs.digit[r] != digit) ++r;
        const Entry* run_end = runs.begin[r + 1];
        added += run_end - runs.begin[r];
        if (runs.singles & bit)
          slot.entry = *runs.begin[r];
        else
          slot.child = build(runs.begin[r], run_end, depth + 1);
      }
    }
    if (grown_count > range_split_sort::capacity(count)) {
      Node* grown = new_node(grown_count, children, leaves);
      free_node(node);
      *link = node = grown;
    }
    node->children = children;
    node->leaves = leaves;
    std::memcpy(slots(node), merged, grown_count * sizeof(Slot));
    return added;
  }

  Node* copy_node(const Node* node) {
    const unsigned count = range_split_sort::bit_count(node->children);
    Node* copy = new_node(count, node->children, node->leaves);
    std::memcpy(slots(copy), slots(node), count * sizeof(Slot));
    uint64_t rest = node->children;
    for (unsigned i = 0; i < count; ++i, rest &= rest - 1)
      if (!(node->leaves >> std::countr_zero(rest) & 1)) slots(copy)[i].child = copy_node(slots(node)[i].child);
    return copy;
  }

  template <class F>
  static void for_each_below(const Node* node, F& f) {
    uint64_t rest = node->children;
    for (unsigned i = 0; rest; ++i, rest &= rest - 1) {
      const Slot& slot = slots(node)[i];
      if (node->leaves >> std::countr_zero(rest) & 1)
        f(std::as_const(slot.entry));
      else
        for_each_below(slot.child, f);
    }
  }

  NodeArena arena_;
  Node* root_ = nullptr;
  uint64_t size_ = 0;
};

// The instances the storage layer uses, compiled once in range_split_sort.cpp.
extern template class RangeSplitSort<uint64_t, int64_t>;
extern template class RangeSplitSort<uint64_t, uint32_t>;
extern template class RangeSplitSort<int64_t>;
extern template class RangeSplitSort<uint64_t>;
extern template class RangeSplitSort<uint32_t>;

}  // namespace vv
