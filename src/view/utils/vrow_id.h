#pragma once
// Virtual row ids: the row ids of result tables. A virtual row id has bit 63
// set, so it never equals a stored row id (bit 63 always clear). Virtual ids
// are transient: the process-wide tracker remembers them in two generations
// that age out on an 1800-second cycle of the UTC clock, after which an id may
// be handed out again.
//
// One id per row added at a time comes from the thread's execution context
// when one is installed (execution_context.h); VRowId serves every other draw.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "table/utils/flat_hash.h"
#include "table/utils/random.h"
#include "table/utils/sync.h"

namespace vv {
namespace vrow_id {

inline constexpr uint64_t kVirtualBit = uint64_t{1} << 63;
// About the memory one drawn id costs while its result lives: the list of
// ids, its sorted copy, and its slot in the set that keeps it unique.
inline constexpr uint64_t kDrawnIdBytes = 48;
// Seconds between two generation switches.
inline constexpr int64_t kGenerationSeconds = 1800;

// A uniform draw in [1, 2^63 - 1] from the thread's generator; a virtual id is
// this value with kVirtualBit set.
inline uint64_t draw_id_value() { return random::below(kVirtualBit - 1) + 1; }

// One generation's ids: a flat hash set whose lookups can be started ahead
// of time (prefetch), so that checking and recording a batch of a million
// ids overlaps their memory accesses. Not thread-safe by itself.
class IdSet {
 public:
  size_t size() const { return ids_.size(); }
  bool empty() const { return ids_.size() == 0; }
  void clear() { ids_.clear(); }
  void reserve(size_t count) { ids_.reserve(count); }
  bool contains(uint64_t id) const { return ids_.contains(id); }
  // Returns true when the id was new.
  bool insert(uint64_t id) { return ids_.try_emplace(id).second; }
  void erase(uint64_t id) { ids_.erase(id); }
  // Gives back the slots of a set that erasures left sparse, so that the ids
  // of one large result, once forgotten, leave no memory behind.
  void shrink_if_sparse() { ids_.shrink_if_sparse(); }
  // Starts loading the id's slot into the cache; changes nothing.
  void prefetch(uint64_t id) const { ids_.prefetch(id); }

 private:
  struct Present {};
  FlatHashMap64<Present> ids_;
};

// A holder of at least this many ids keeps them in a set of its own
// (TrackedIds::expect).
inline constexpr size_t kOwnSetIds = size_t{1} << 16;
// The most sets of holders a generation reads beside its own: each costs
// every draw a look-up.
inline constexpr size_t kMaxHolderSets = 4;

// The ids handed out in the current period and in the previous one. A new id
// is refused while it is in either generation, so an id stays refused from
// its recording until the second switch after it. A generation holds its
// ids in its own set, and also reads the sets of the large holders that
// recorded their ids in it (owned by those holders, who take them out
// before they free them). Guarded by the lock of used_id_tracker(); not
// thread-safe by itself.
struct UsedIdTracker {
  std::array<IdSet, 2> generations;
  std::array<std::vector<const IdSet*>, 2> holder_sets;
  size_t current = 0;       // the generation that receives new ids
  int64_t last_switch = 0;  // UTC seconds of the last switch, or of creation
  // How often each generation has been emptied: an id recorded under one
  // count may be forgotten only while the count is unchanged (after a clear
  // the same id may have been recorded anew by someone else).
  std::array<uint64_t, 2> clears{};

  // Two empty generations, current 0, last_switch = now.
  static UsedIdTracker new_tracker();

  // When kGenerationSeconds or more have passed since the last switch: makes
  // the other generation current, empties it (forgetting its holders' sets)
  // and records now. At most one switch per call, however long the pause.
  // Called at every draw attempt.
  void maybe_switch();

  bool contains(uint64_t id) const;
  // Starts loading every slot contains(id) reads; changes nothing.
  void prefetch(uint64_t id) const;
  // Ids recorded in both generations, their holders' sets included.
  size_t size() const;
};

// The one process-wide tracker, created on first use (thread-safe). Its lock
// is never nested with another lock. Separate from the stored row ids' tracker.
// Threads that hold the interpreter lock wait for it: a poll of the work
// limits under it must hold an InterruptDecisionsDeferred (work_limits.h).
Mutex<UsedIdTracker>& used_id_tracker();

}  // namespace vrow_id

// The virtual ids that one holder (a result table, or the rows of a final
// result) recorded in the process-wide tracker. When the holder goes, the
// tracker forgets them, so query results keep no memory after they are
// released; ids whose generation was emptied since are left alone. Move-only;
// not thread-safe by itself (its owner's rules apply).
class TrackedIds {
 public:
  TrackedIds() = default;
  TrackedIds(TrackedIds&& other) noexcept : batches_(std::move(other.batches_)), own_sets_(std::move(other.own_sets_)) {
    other.batches_.clear();
    other.own_sets_.clear();
  }
  TrackedIds& operator=(TrackedIds&& other) noexcept;
  TrackedIds(const TrackedIds&) = delete;
  TrackedIds& operator=(const TrackedIds&) = delete;
  ~TrackedIds() { release(); }

  // Forgets every id held, one hold of the tracker's lock per batch. The ids
  // of a set of its own go with one look-up under the lock, and the set's
  // memory after it.
  void release();
  // Takes over the ids another holder recorded.
  void adopt(TrackedIds&& other);
  size_t size() const;

  // Gets ready to record about `count` ids drawn in bulk. With at least
  // kOwnSetIds, the holder keeps them in a set of its own, sized once here,
  // which the tracker reads beside its generation while the holder lives:
  // forgetting them is then taking that set out, where erasing each id from
  // the generation's shared table waits on memory for every id (about half
  // a second for six million). A generation that reads kMaxHolderSets sets
  // already takes the ids into its own table, as for fewer ids.
  void expect(size_t count);

 private:
  friend struct VRowId;
  struct Batch {
    size_t generation = 0;
    uint64_t clears = 0;
    std::vector<uint64_t> ids;
  };
  // A set of the holder's own; `listed` once a generation reads it.
  struct OwnSet {
    size_t generation = 0;
    uint64_t clears = 0;
    bool listed = false;
    std::unique_ptr<vrow_id::IdSet> ids;
  };
  // The set that receives the holder's next ids under the tracker's lock:
  // its set listed in the current generation (listed now when it has room),
  // or null when the ids go to the generation's own table.
  vrow_id::IdSet* own_set_for(vrow_id::UsedIdTracker& tracker);

  std::vector<Batch> batches_;
  std::vector<OwnSet> own_sets_;
};

struct VRowId {
  // One virtual id, unique against the process-wide tracker, which records
  // it. Warns on standard error when it took more than 100 attempts; stops the
  // call after 10000 attempts that all hit recorded ids.
  static uint64_t new_id();

  // n ids, each drawn exactly as new_id draws one (its own attempts, its own
  // warning, the same stop), for rows that are added one at a time but
  // stored together: the tracker's lock is taken once for all of them, and
  // warnings are written after it is released. n = 0 gives an empty list.
  static std::vector<uint64_t> new_ids(size_t n);

  // n distinct virtual ids in draw order, drawn as one batch and recorded
  // under one acquisition of the tracker's lock on behalf of `holder`, which
  // forgets them again when it is released. A batch that meets a recorded
  // id is redrawn whole (with a warning on standard error once it succeeds);
  // stops the call after 100 batches, or when 1000 candidates for one
  // position all repeat ids of the batch. n = 0 gives an empty list.
  static std::vector<uint64_t> bulk_generate(size_t n, TrackedIds& holder);
};

}  // namespace vv
