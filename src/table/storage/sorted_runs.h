#pragma once
// SortedRuns: a set of distinct (key, item) pairs of 64-bit numbers, ordered
// by key and then item, that grows one pair or one sorted batch at a time and
// can be read in order at any moment without sorting anything at read time.
// A column keeps two: its cells (row id, cell bits) and its value index
// (value key, row id).
//
// The pairs live in a few sorted arrays:
//   - the tail: the newest pairs, at most kTailPairs, kept sorted as they
//     come (a search without branches on the keys and a short move per
//     pair; a pair above every other is appended);
//   - the runs: sorted arrays, largest first, each more than kRatio times
//     the size of the next. A full tail becomes the smallest run, a batch a
//     run of its own; whenever a run is not more than kRatio times the next,
//     the two are merged into one. Sizes thus fall geometrically: a pair is
//     moved O(log n) times over its life (about twenty times on the way into
//     a million pairs), and a set of a million pairs has three to five runs,
//     of which only the largest is too big for the caches.
// A merged run's array gets room for as many pairs again (for a large
// array address space only: a page costs memory once written), so that the
// smaller runs merged into it next are merged in place from the back,
// without a fresh array whose pages the system would first have to clear:
// a fresh array per merge made most of an insertion's cost page faults.
// A merge moves the larger run's pairs in stretches, one between each two
// pairs of the smaller run. Arrays below 2 MiB freed by merges are kept by
// their thread (run_allocate) for its next arrays of the same size class.
// A run of at least kDirectoryPairs pairs carries a directory: the position
// of the first pair in each of about n / kPairsPerSlice equal slices of its
// key range. A key's place is then guessed from its offset within its slice
// and searched outward from the guess, first a step at a time, then in
// doubling steps. When the keys are spread evenly (random row ids, most
// value keys) the guess is off by a few pairs, so a lookup reads one
// directory entry and one or two neighbouring lines of pairs; when they are
// not, the search costs the logarithm of the guess's error, no worse than a
// binary search of the slice. The directory costs 4 / kPairsPerSlice bytes
// per pair: small enough for the directories of several large runs to stay
// in cache beside the pairs a lookup brings in. A smaller run (up to 1 MiB
// of pairs) has none: a key's place is guessed from where it lies between
// the run's first and last keys and searched outward the same way, so that
// the many merges into runs below the largest build no directory (one-row
// insertions spent a tenth of their pair additions rebuilding them).
//
// Not thread-safe: the owner guards a SortedRuns with its own lock. Pointers
// and references handed out are valid until the next change.

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "table/utils/scratch_vector.h"

namespace vv {

// Memory of RunAllocator, by size in bytes; run_free takes the size the
// array was asked for with. Arrays from 4 KiB up to 2 MiB are rounded up to
// one of four size classes per doubling, and freed ones are kept by the
// freeing thread (16 MiB at most, released when the thread ends) for its
// next arrays of their class, whose pages are then already in memory.
void* run_allocate(size_t bytes);
void run_free(void* array, size_t bytes) noexcept;

// The allocator of the pair arrays. Arrays of kHugeBytes and more are mapped
// on their own, on 2 MiB boundaries, and offered to the kernel for huge
// pages: random lookups in a large run then miss the TLB far less often, and
// a freed array goes straight back to the system. Elements are left
// uninitialised by resize, since every array is written in full before use.
template <class T>
struct RunAllocator : DefaultInitializingConstruct {
  using value_type = T;
  static constexpr size_t kHugeBytes = size_t{2} << 20;

  RunAllocator() = default;
  template <class U>
  RunAllocator(const RunAllocator<U>&) noexcept {}

  T* allocate(size_t count) { return static_cast<T*>(allocate_bytes(count * sizeof(T))); }
  void deallocate(T* array, size_t count) noexcept { free_bytes(array, count * sizeof(T)); }
  template <class U>
  bool operator==(const RunAllocator<U>&) const noexcept {
    return true;
  }

  static void* allocate_bytes(size_t bytes) { return run_allocate(bytes); }
  static void free_bytes(void* array, size_t bytes) noexcept { run_free(array, bytes); }
};

struct KeyPair {
  uint64_t key;
  uint64_t item;
};

// Where a pair of a SortedRuns lies: its array, numbered as arrays() numbers
// them, and its position there. Plain data, meaningful only until the set
// changes; a set that took the same pairs through the same sequence of
// additions holds its own pair of the key at the same place.
struct PairPlace {
  size_t array = 0;
  size_t position = 0;
};

inline bool operator<(const KeyPair& a, const KeyPair& b) {
  return a.key < b.key || (a.key == b.key && a.item < b.item);
}
inline bool operator==(const KeyPair& a, const KeyPair& b) { return a.key == b.key && a.item == b.item; }

class SortedRuns {
 public:
  using Pairs = std::vector<KeyPair, RunAllocator<KeyPair>>;

  // For a pair array that a bulk build writes in full right after taking
  // it: small pages while it is written (take_small_pages, before the first
  // write), then huge pages offered again (offer_huge_pages), which the
  // system assembles in the background. A huge page taken at the first write
  // must first be found, and on a fragmented system that means compacting
  // memory while the writer waits, several times the cost of writing small
  // pages. Both act on the array's whole allocation (its capacity) and leave
  // arrays below kHugeBytes, which are not mapped on their own, alone.
  static void take_small_pages(Pairs& pairs) noexcept;
  static void offer_huge_pages(Pairs& pairs) noexcept;

  static constexpr size_t kTailPairs = 32;
  static constexpr size_t kRatio = 8;
  static constexpr size_t kDirectoryPairs = 65536;
  static constexpr size_t kPairsPerSlice = 16;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Adds a pair the set does not hold.
  void add(KeyPair pair);
  // Adds (key, items[i]) to *sets[i] for each i (at most kMaxAlike sets),
  // none of which holds a pair with the key, with the result of adding them
  // one by one. Sets that took the same keys through the same additions
  // (the cells of a table's columns take the same row ids in the same
  // order) lay their keys out alike, in arrays of the same sizes: while
  // that is known, each place and each merge is found once, in the first
  // set, and the pairs of every set are moved together. Sets not known to
  // be alike take their pairs one by one; a set that later takes a pair of
  // its own (add, add_sorted) is no longer alike with any other.
  static constexpr size_t kMaxAlike = 16;
  static void add_alike(std::span<SortedRuns* const> sets, uint64_t key, std::span<const uint64_t> items);
  // Adds pairs strictly ascending, none of them held by the set.
  void add_sorted(Pairs pairs);

  // A pair with the key (the pair of the key when keys are unique),
  // or null.
  const KeyPair* find(uint64_t key) const;
  // find, also telling where the pair lies (place is left alone when there
  // is none).
  const KeyPair* find(uint64_t key, PairPlace& place) const;
  // The pair at the place (one this set or another gave) when its key is
  // the key; else null, for the caller to find it. Reads one pair: a place
  // of a set laid out alike saves the search.
  const KeyPair* at_place(PairPlace place, uint64_t key) const {
    const KeyPair* pair = pair_at(place);
    return pair && pair->key == key ? pair : nullptr;
  }
  // The address at_place reads, null when the set has no such place: for a
  // caller that loads the pairs of several sets before reading them.
  const KeyPair* pair_at(PairPlace place) const {
    const Pairs* array = place.array < runs_.size() ? &runs_[place.array].pairs
                         : place.array == runs_.size() ? &tail_
                                                       : nullptr;
    return array && place.position < array->size() ? array->data() + place.position : nullptr;
  }
  // Starts loading what a search reads first (the largest run's
  // description), for a caller about to search or read several sets.
  void prefetch() const {
    if (runs_.empty()) return;
    const char* run = reinterpret_cast<const char*>(runs_.data());
    __builtin_prefetch(run);
    __builtin_prefetch(run + sizeof(Run) - 1);
  }
  bool contains_key(uint64_t key) const { return find(key) != nullptr; }
  // How many pairs have low <= key <= high.
  size_t count_between(uint64_t low, uint64_t high) const;
  // Appends the items of every pair with the key, ascending.
  void items_of(uint64_t key, std::vector<uint64_t>& out) const;
  // Calls f(pair) for every pair with low <= key <= high: ascending within
  // each run, in no order across runs.
  template <class F>
  void for_each_between(uint64_t low, uint64_t high, F&& f) const;
  // Calls f(begin, end) for each run and the tail with the array of its
  // pairs with low <= key <= high (ascending, never empty), in no order
  // across them.
  template <class F>
  void for_each_source(uint64_t low, uint64_t high, F&& f) const;
  // Calls f(pair) for every pair in ascending order until f returns false;
  // returns whether the walk went to the end.
  template <class F>
  bool for_each(F&& f) const {
    return for_each_in_order(0, ~uint64_t{0}, false, std::forward<F>(f));
  }
  // Calls f(pair) for every pair with low <= key <= high, in ascending order
  // of (key, item), or descending with `descending`, until f returns false;
  // returns whether the walk went to the end.
  template <class F>
  bool for_each_in_order(uint64_t low, uint64_t high, bool descending, F&& f) const;
  // The pair of the given rank (below size()) in ascending order, for a set
  // whose keys are unique; whatever the runs, so that a draw of a rank picks
  // the same pair from every set of the same pairs.
  const KeyPair& nth(size_t rank) const;

  // The sorted arrays that hold the pairs, written to out (room for
  // kMaxArrays): the runs, largest first, then the tail when it holds any;
  // returns their number. Two sets that took the same pairs through the
  // same sequence of additions have arrays of the same sizes and keys.
  static constexpr size_t kMaxArrays = 40;  // runs of a 2^64 set, and the tail
  size_t arrays(std::span<const KeyPair>* out) const;

  // Bytes of the pairs in use (an array's spare room, which costs no memory
  // until written, is not counted).
  size_t allocated_bytes() const;

 private:
  struct Run {
    Pairs pairs;
    uint64_t low = 0;     // the first key
    unsigned shift = 0;   // slice of a key: (key - low) >> shift
    std::vector<uint32_t> starts;  // per slice, plus the end; empty without a directory

    // The positions [begin, end) where a key's first pair may lie (the whole
    // run without a directory).
    void slice_of(uint64_t key, size_t& begin, size_t& end) const;
    // Where in [begin, end), the key's slice, its first pair likely lies.
    size_t guess(uint64_t key, size_t begin, size_t end) const;
    // The position of the first pair in [begin, end) whose key is >= key,
    // or end, searched from `from` in [begin, end]; for a slice of the key,
    // the first in the run.
    size_t search(uint64_t key, size_t begin, size_t end, size_t from) const;
    // The position of the first pair whose key is >= key.
    size_t lower_bound(uint64_t key) const;
    void build_directory();
  };
  struct Cursor {
    const KeyPair* at;
    const KeyPair* end;
  };

  static Run run_of(Pairs pairs);
  // find in the runs from the first-th on, then in the tail.
  [[gnu::noinline]] const KeyPair* find_from(uint64_t key, size_t first) const;
  // Enters a run, merged first with the last runs while a run is not more
  // than kRatio times the next.
  void push_run(Pairs pairs);
  // Cursors at the first pair with key >= low of every non-empty run and of
  // the tail.
  size_t cursors(uint64_t low, Cursor* out) const;
  // Cursors over the pairs with low <= key <= high of every run and of the
  // tail that holds some.
  size_t cursors(uint64_t low, uint64_t high, Cursor* out) const;

  // Which sets are alike: sets whose tokens are equal and not zero hold
  // the same keys in arrays of the same sizes. add_alike gives the sets it
  // changed together a token never handed out before; any other change
  // sets zero. A copy is alike with its source; a moved-from set, emptied,
  // is alike with none.
  struct Lineage {
    uint64_t token = 0;
    Lineage() = default;
    Lineage(const Lineage&) = default;
    Lineage& operator=(const Lineage&) = default;
    Lineage(Lineage&& other) noexcept : token(std::exchange(other.token, 0)) {}
    Lineage& operator=(Lineage&& other) noexcept {
      token = std::exchange(other.token, 0);
      return *this;
    }
  };
  // Whether the sets are alike: all empty, or all of one lineage.
  static bool alike(std::span<SortedRuns* const> sets);
  // push_run of every set's full tail, for sets that are alike.
  static void push_tails_alike(std::span<SortedRuns* const> sets);

  static constexpr size_t kMaxSources = kMaxArrays;
  std::vector<Run> runs_;
  Pairs tail_;
  size_t size_ = 0;
  Lineage lineage_;
};

template <class F>
void SortedRuns::for_each_between(uint64_t low, uint64_t high, F&& f) const {
  if (low > high) return;
  Cursor sources[kMaxSources];
  const size_t count = cursors(low, sources);
  for (size_t s = 0; s < count; ++s)
    for (const KeyPair* at = sources[s].at; at != sources[s].end && at->key <= high; ++at) f(*at);
}

template <class F>
void SortedRuns::for_each_source(uint64_t low, uint64_t high, F&& f) const {
  if (low > high) return;
  Cursor sources[kMaxSources];
  const size_t count = cursors(low, high, sources);
  for (size_t s = 0; s < count; ++s) f(sources[s].at, sources[s].end);
}

template <class F>
bool SortedRuns::for_each_in_order(uint64_t low, uint64_t high, bool descending, F&& f) const {
  if (low > high) return true;
  Cursor sources[kMaxSources];
  size_t count = cursors(low, high, sources);
  // Each round finds the source with the smallest head (the largest last
  // pair, descending) and emits from it up to the next source's: most pairs
  // are in the largest run, which thus streams in stretches.
  if (!descending) {
    while (count > 1) {
      size_t first = 0;
      for (size_t s = 1; s < count; ++s)
        if (*sources[s].at < *sources[first].at) first = s;
      const KeyPair* limit = nullptr;
      for (size_t s = 0; s < count; ++s)
        if (s != first && (!limit || *sources[s].at < *limit)) limit = sources[s].at;
      Cursor& source = sources[first];
      do {
        if (!f(*source.at)) return false;
        ++source.at;
      } while (source.at != source.end && *source.at < *limit);
      if (source.at == source.end) source = sources[--count];
    }
    if (count == 1)
      for (const KeyPair* at = sources[0].at; at != sources[0].end; ++at)
        if (!f(*at)) return false;
    return true;
  }
  while (count > 1) {
    size_t first = 0;
    for (size_t s = 1; s < count; ++s)
      if (*(sources[first].end - 1) < *(sources[s].end - 1)) first = s;
    const KeyPair* limit = nullptr;
    for (size_t s = 0; s < count; ++s)
      if (s != first && (!limit || *limit < *(sources[s].end - 1))) limit = sources[s].end - 1;
    Cursor& source = sources[first];
    do {
      --source.end;
      if (!f(*source.end)) return false;
    } while (source.end != source.at && *limit < *(source.end - 1));
    if (source.at == source.end) source = sources[--count];
  }
  if (count == 1)
    for (const KeyPair* at = sources[0].end; at != sources[0].at;)
      if (!f(*--at)) return false;
  return true;
}

}  // namespace vv
