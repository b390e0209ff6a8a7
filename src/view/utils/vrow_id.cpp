/*
 * Draws virtual row ids and records them in the process-wide tracker, so that no id is handed out
 * while either generation still holds it. new_id and new_ids check and record each candidate under
 * the tracker's lock, calling maybe_switch before each check. bulk_generate draws a batch that is
 * distinct within itself before taking the lock, then records the whole batch or none of it.
 * TrackedIds remembers each batch or own set with its generation and that generation's clear
 * count, so that release forgets only what no clear has already dropped.
 */
#include "view/utils/vrow_id.h"

#include <string>

#include "table/utils/clock.h"
#include "table/utils/console.h"
#include "table/utils/internal_stop.h"

namespace vv {
namespace vrow_id {

UsedIdTracker UsedIdTracker::new_tracker() {
  // The first switch therefore comes kGenerationSeconds after creation, not at the first draw.
  UsedIdTracker tracker;
  tracker.last_switch = clock::utc_seconds();
  return tracker;
}

void UsedIdTracker::maybe_switch() {
  const int64_t now = clock::utc_seconds();
  // With last_switch 1000, a call at 2799 does nothing, since 1799 < 1800; a call at 2800
  // switches.
  if (now - last_switch < kGenerationSeconds) return;
  // The generation that becomes current holds ids from two periods back; emptying it and raising
  // its clear count makes every Batch or OwnSet recorded under the old count stale, so release
  // skips them.
  current = 1 - current;
  generations[current].clear();
  // The holders still own these sets; only the tracker stops reading them.
  holder_sets[current].clear();
  ++clears[current];
  last_switch = now;
}

// Reads each generation's own set and every holder set listed in it, so each listed set adds a
// look-up to every draw.
bool UsedIdTracker::contains(uint64_t id) const {
  for (size_t g = 0; g < 2; ++g) {
    if (generations[g].contains(id)) return true;
    for (const IdSet* set : holder_sets[g])
      if (set->contains(id)) return true;
  }
  return false;
}

void UsedIdTracker::prefetch(uint64_t id) const {
  for (size_t g = 0; g < 2; ++g) {
    generations[g].prefetch(id);
    for (const IdSet* set : holder_sets[g]) set->prefetch(id);
  }
}

size_t UsedIdTracker::size() const {
  size_t count = 0;
  for (size_t g = 0; g < 2; ++g) {
    count += generations[g].size();
    for (const IdSet* set : holder_sets[g]) count += set->size();
  }
  return count;
}

// A function-local static, so it is built once, on first call, even with racing threads.
Mutex<UsedIdTracker>& used_id_tracker() {
  static Mutex<UsedIdTracker> tracker(UsedIdTracker::new_tracker());
  return tracker;
}

}  // namespace vrow_id

TrackedIds& TrackedIds::operator=(TrackedIds&& other) noexcept {
  // Without this check, a self-move would release the holder's own ids and leave it empty.
  if (this == &other) return *this;
  // Forgets the ids held now, which would otherwise stay recorded with no holder.
  release();
  batches_ = std::move(other.batches_);
  own_sets_ = std::move(other.own_sets_);
  // Leaves the source empty, so its destructor cannot forget the ids now held here.
  other.batches_.clear();
  other.own_sets_.clear();
  return *this;
}

void TrackedIds::release() {
  // How many ids ahead the tracker's slots are fetched.
  constexpr size_t kLookahead = 16;
  // Runs in destructors: a tracker poisoned by an earlier stop keeps the ids
  // rather than stopping again here. The lock is taken once per batch, so
  // that forgetting a large result does not keep other draws waiting for
  // all of it.
  for (const Batch& batch : batches_) {
    auto guard = vrow_id::used_id_tracker().lock_checked();
    // An empty guard means the tracker is poisoned; the remaining ids stay recorded.
    if (!guard) break;
    vrow_id::UsedIdTracker& tracker = **guard;
    // The generation was emptied after this batch was recorded, and the same ids may since belong
    // to someone else.
    if (tracker.clears[batch.generation] != batch.clears) continue;
    vrow_id::IdSet& generation = tracker.generations[batch.generation];
    const size_t n = batch.ids.size();
    for (size_t i = 0; i < n; ++i) {
      // Loads the slot 16 ids ahead, so memory waits overlap the erasures.
      if (i + kLookahead < n) generation.prefetch(batch.ids[i + kLookahead]);
      generation.erase(batch.ids[i]);
    }
    generation.shrink_if_sparse();
  }
  batches_.clear();
  // A poisoned tracker is never read again (every hold of its lock stops),
  // so a set still listed there may go all the same.
  for (const OwnSet& own : own_sets_) {
    // A set that was never listed was never read, so dropping it in the clear below suffices.
    if (!own.listed) continue;
    auto guard = vrow_id::used_id_tracker().lock_checked();
    if (!guard) break;
    vrow_id::UsedIdTracker& tracker = **guard;
    // After a clear the generation's list no longer holds this set.
    if (tracker.clears[own.generation] != own.clears) continue;
    std::vector<const vrow_id::IdSet*>& listed = tracker.holder_sets[own.generation];
    std::erase(listed, own.ids.get());
  }
  own_sets_.clear();
}

void TrackedIds::adopt(TrackedIds&& other) {
  for (Batch& batch : other.batches_) batches_.push_back(std::move(batch));
  for (OwnSet& own : other.own_sets_) own_sets_.push_back(std::move(own));
  other.batches_.clear();
  other.own_sets_.clear();
}

size_t TrackedIds::size() const {
  size_t count = 0;
  for (const Batch& batch : batches_) count += batch.ids.size();
  for (const OwnSet& own : own_sets_) count += own.ids->size();
  return count;
}

// Below kOwnSetIds nothing is set up. An unlisted set still waiting is kept as it was sized.
void TrackedIds::expect(size_t count) {
  if (count < vrow_id::kOwnSetIds) return;
  if (!own_sets_.empty() && !own_sets_.back().listed) return;
  OwnSet own;
  own.ids = std::make_unique<vrow_id::IdSet>();
  own.ids->reserve(count);
  own_sets_.push_back(std::move(own));
}

vrow_id::IdSet* TrackedIds::own_set_for(vrow_id::UsedIdTracker& tracker) {
  if (own_sets_.empty()) return nullptr;
  OwnSet& own = own_sets_.back();
  // A listed set takes ids only while it sits in the current generation under the same clear
  // count; one listed under generation 0, once current has switched to 1, gives null.
  if (own.listed)
    return own.generation == tracker.current && own.clears == tracker.clears[tracker.current] ? own.ids.get() : nullptr;
  std::vector<const vrow_id::IdSet*>& listed = tracker.holder_sets[tracker.current];
  // The cap bounds the extra look-ups each draw pays in contains.
  if (listed.size() >= vrow_id::kMaxHolderSets) return nullptr;
  listed.push_back(own.ids.get());
  own.generation = tracker.current;
  own.clears = tracker.clears[tracker.current];
  own.listed = true;
  return own.ids.get();
}

uint64_t VRowId::new_id() {
  constexpr int kMaxAttempts = 10000;
  for (int attempts = 1;; ++attempts) {
    // Bit 63 is set, and draw_id_value never gives 0.
    const uint64_t candidate = vrow_id::draw_id_value() | vrow_id::kVirtualBit;
    bool recorded = false;
    {
      // The lock is held for just one check and insert per attempt.
      auto tracker = vrow_id::used_id_tracker().lock();
      tracker->maybe_switch();
      if (!tracker->contains(candidate)) {
        tracker->generations[tracker->current].insert(candidate);
        recorded = true;
      }
    }
    // Warnings and stops come after the lock is released: a failing write to
    // standard error must not poison the process-wide tracker.
    if (recorded) {
      if (attempts > 100) write_stderr_line("VRowId::new() took " + std::to_string(attempts) + " attempts");
      return candidate;
    }
    if (attempts == kMaxAttempts) internal_stop("Failed to generate unique ID after 10000 attempts");
  }
}

std::vector<uint64_t> VRowId::new_ids(size_t n) {
  constexpr int kMaxAttempts = 10000;
  std::vector<uint64_t> ids;
  ids.reserve(n);
  std::vector<int> slow_attempts;  // attempt counts above 100, for the warnings
  bool exhausted = false;
  {
    auto tracker = vrow_id::used_id_tracker().lock();
    // Reserves once for all n, so the inserts below do not grow the set step by step.
    tracker->generations[tracker->current].reserve(tracker->generations[tracker->current].size() + n);
    for (size_t i = 0; i < n && !exhausted; ++i) {
      for (int attempts = 1;; ++attempts) {
        const uint64_t candidate = vrow_id::draw_id_value() | vrow_id::kVirtualBit;
        tracker->maybe_switch();
        if (!tracker->contains(candidate)) {
          tracker->generations[tracker->current].insert(candidate);
          ids.push_back(candidate);
          if (attempts > 100) slow_attempts.push_back(attempts);
          break;
        }
        // Ends the outer loop too. The ids drawn before stay recorded, and the stop comes after
        // the lock is released.
        if (attempts == kMaxAttempts) {
          exhausted = true;
          break;
        }
      }
    }
  }
  for (const int attempts : slow_attempts)
    write_stderr_line("VRowId::new() took " + std::to_string(attempts) + " attempts");
  if (exhausted) internal_stop("Failed to generate unique ID after 10000 attempts");
  return ids;
}

std::vector<uint64_t> VRowId::bulk_generate(size_t n, TrackedIds& holder) {
  constexpr int kMaxBatches = 100;
  constexpr int kMaxCandidatesPerPosition = 1000;
  // How many ids ahead the tracker's slots are fetched.
  constexpr size_t kLookahead = 16;
  std::vector<uint64_t> batch;
  batch.reserve(n);
  for (int batches = 1;; ++batches) {
    // A redraw starts a new batch, so a failed batch leaves nothing in the tracker.
    batch.clear();
    FlatHashSet64 in_batch;
    in_batch.reserve(n);
    for (size_t position = 0; position < n; ++position) {
      for (int candidates = 1;; ++candidates) {
        const uint64_t candidate = vrow_id::draw_id_value() | vrow_id::kVirtualBit;
        // Distinctness within the batch is settled before the lock is taken.
        if (in_batch.insert(candidate)) {
          batch.push_back(candidate);
          break;
        }
        if (candidates == kMaxCandidatesPerPosition)
          internal_stop("Failed to generate unique ID within batch after 1000 attempts");
      }
    }
    bool recorded = false;
    {
      auto tracker = vrow_id::used_id_tracker().lock();
      tracker->maybe_switch();
      bool clash = false;
      for (size_t i = 0; i < n; ++i) {
        if (i + kLookahead < n) tracker->prefetch(batch[i + kLookahead]);
        // A single recorded id rejects the whole batch, and nothing of it is recorded.
        if (tracker->contains(batch[i])) {
          clash = true;
          break;
        }
      }
      if (!clash) {
        // Null unless the holder expected its ids through expect and the current generation has
        // room for its set.
        vrow_id::IdSet* own = holder.own_set_for(*tracker);
        vrow_id::IdSet& receiving = own ? *own : tracker->generations[tracker->current];
        receiving.reserve(receiving.size() + n);
        for (size_t i = 0; i < n; ++i) {
          if (i + kLookahead < n) receiving.prefetch(batch[i + kLookahead]);
          receiving.insert(batch[i]);
        }
        // Ids in an own set are forgotten by unlisting that set, so only ids in the shared table
        // get a Batch. An empty batch is not kept.
        if (n > 0 && !own) holder.batches_.push_back({tracker->current, tracker->clears[tracker->current], batch});
        recorded = true;
      }
    }
    if (recorded) {
      // Warns only after the lock is released.
      if (batches > 1)
        write_stderr_line("VRowId::bulk_generate(" + std::to_string(n) + ") took " + std::to_string(batches) +
                          " attempts");
      return batch;
    }
    if (batches == kMaxBatches)
      internal_stop("Failed to generate " + std::to_string(n) + " unique IDs after 100 attempts");
  }
}

}  // namespace vv
