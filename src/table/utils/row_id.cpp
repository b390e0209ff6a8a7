#include "table/utils/row_id.h"

#include <algorithm>
#include <array>

#include "table/utils/console.h"
#include "table/utils/flat_hash.h"
#include "table/utils/internal_stop.h"
#include "table/utils/random.h"
#include "table/utils/sync.h"

namespace vv {
namespace row_id {

// The process-wide set of used ids, created on first use.
using UsedIdTracker = FlatHashSet64;

Mutex<UsedIdTracker>& used_id_tracker() {
  static Mutex<UsedIdTracker> tracker;
  return tracker;
}

}  // namespace row_id

using row_id::UsedIdTracker;

namespace {

constexpr uint64_t kIdSpace = (uint64_t{1} << 63) - 1;

uint64_t draw_candidate() { return random::below(kIdSpace) + 1; }
// As many candidates as `out` holds, as draw_candidate gives them one by one.
void draw_candidates(std::span<uint64_t> out) {
  random::fill_below(out, kIdSpace);
  for (uint64_t& candidate : out) ++candidate;
}

}  // namespace

RowId RowId::new_id() { return new_id(Ahead{draw_candidate()}); }

RowId::Ahead RowId::draw_ahead() {
  const uint64_t candidate = draw_candidate();
  row_id::used_id_tracker().lock()->prefetch(candidate);
  return Ahead{candidate};
}

RowId RowId::new_id(Ahead ahead) {
  for (int attempts = 1;; ++attempts) {
    const uint64_t candidate = attempts == 1 ? ahead.candidate : draw_candidate();
    const bool is_new = row_id::used_id_tracker().lock()->insert(candidate);
    if (is_new) {
      if (attempts > 6) write_stderr_line("RowId::new() took " + std::to_string(attempts) + " attempts");
      return RowId{candidate};
    }
    if (attempts == 1000) internal_stop("Failed to generate unique ID after 1000 attempts. Random bits: 63, Window: 0");
  }
}

std::vector<uint64_t> RowId::new_ids(size_t n) {
  std::vector<uint64_t> ids(n);
  std::vector<uint64_t> scratch(n >= kBatchIds ? n : 0);
  new_ids(ids, scratch);
  return ids;
}

namespace {

// The ids of new_id calls in a row into out, drawn one by one under the held
// set; false when one call would have stopped (1000 attempts).
bool draw_one_by_one(UsedIdTracker& tracker, std::span<uint64_t> out) {
  constexpr size_t kLookahead = 16;
  const size_t n = out.size();
  size_t drawn = 0;
  // Candidates drawn ahead, oldest first; never more than the ids still
  // missing, so the generator draws exactly what n calls of new_id would.
  std::array<uint64_t, kLookahead> ahead;
  size_t first = 0, held = 0;
  tracker.reserve(tracker.size() + n);
  const auto next_candidate = [&] {
    while (held < std::min(kLookahead, n - drawn)) {
      const uint64_t candidate = draw_candidate();
      tracker.prefetch(candidate);
      ahead[(first + held++) % kLookahead] = candidate;
    }
    const uint64_t candidate = ahead[first];
    first = (first + 1) % kLookahead;
    --held;
    return candidate;
  };
  while (drawn < n) {
    for (int attempts = 1;; ++attempts) {
      const uint64_t candidate = next_candidate();
      if (tracker.insert(candidate)) {
        if (attempts > 6) write_stderr_line("RowId::new() took " + std::to_string(attempts) + " attempts");
        out[drawn++] = candidate;
        break;
      }
      if (attempts == 1000) return false;
    }
  }
  return true;
}

// The ids of new_id calls in a row into out, whose first candidates were
// drawn into it and entered into the set all at once, the set refusing those
// listed: each refused candidate (one the set held before the batch at every
// occurrence, one the batch repeats at every occurrence after its first) is
// an attempt that failed, as it was for the single call that met it. The
// ids it leaves missing are drawn one by one after the batch's candidates.
// False when one call would have stopped.
bool settle_refused(UsedIdTracker& tracker, std::span<uint64_t> out, std::vector<uint64_t> refused) {
  std::sort(refused.begin(), refused.end());
  // Per distinct refused value: refused at every occurrence (held before),
  // and whether its first occurrence has been met in the walk.
  struct Refused {
    uint64_t value;
    size_t times;
    bool held_before = false;
    bool met = false;
  };
  std::vector<Refused> values;
  for (const uint64_t value : refused) {
    if (values.empty() || values.back().value != value) values.push_back({value, 0});
    ++values.back().times;
  }
  for (Refused& entry : values)
    entry.held_before = entry.times == static_cast<size_t>(std::count(out.begin(), out.end(), entry.value));
  const auto refused_here = [&](uint64_t candidate) {
    const auto at = std::lower_bound(values.begin(), values.end(), candidate,
                                     [](const Refused& entry, uint64_t value) { return entry.value < value; });
    if (at == values.end() || at->value != candidate) return false;
    if (at->held_before || at->met) return true;
    at->met = true;
    return false;
  };
  size_t kept = 0;
  int attempts = 1;
  const auto take = [&](uint64_t candidate) {
    if (attempts > 6) write_stderr_line("RowId::new() took " + std::to_string(attempts) + " attempts");
    out[kept++] = candidate;
    attempts = 1;
  };
  for (size_t i = 0; i < out.size(); ++i) {
    const uint64_t candidate = out[i];
    if (!refused_here(candidate)) {
      take(candidate);
      continue;
    }
    if (attempts == 1000) return false;
    ++attempts;
  }
  while (kept < out.size()) {
    const uint64_t candidate = draw_candidate();
    if (tracker.insert(candidate)) {
      take(candidate);
      continue;
    }
    if (attempts == 1000) return false;
    ++attempts;
  }
  return true;
}

// new_ids of out under one hold of the process-wide set: false when `poll`
// stopped it; `drawn` false when one call would have stopped.
bool draw_held(std::span<uint64_t> out, std::span<uint64_t> scratch, WorkPoll poll, bool& drawn) {
  // The polls below run under the process-wide set.
  const InterruptDecisionsDeferred deferred;
  auto tracker = row_id::used_id_tracker().lock();
  if (out.size() < RowId::kBatchIds || scratch.size() < out.size()) {
    drawn = draw_one_by_one(*tracker, out);
    return true;
  }
  constexpr size_t kPollDraws = size_t{1} << 20;
  for (size_t i = 0; i < out.size(); i += kPollDraws) {
    if (poll && !poll()) return false;
    draw_candidates(out.subspan(i, std::min(kPollDraws, out.size() - i)));
  }
  std::vector<uint64_t> refused;
  if (!tracker->insert_all(out, scratch, refused, poll)) return false;
  if (!refused.empty()) drawn = settle_refused(*tracker, out, std::move(refused));
  return true;
}

}  // namespace

bool RowId::new_ids(std::span<uint64_t> out, std::span<uint64_t> scratch, WorkPoll poll) {
  // A polled batch is drawn a stretch of ids at a time, each under its own
  // hold of the set: the polls under the set decide no interrupt, so one is
  // decided between two stretches.
  constexpr size_t kHeldDraws = size_t{1} << 20;
  const bool stretched = poll && scratch.size() >= out.size();
  const size_t stretch = stretched ? poll_rhythm(kHeldDraws) : std::max<size_t>(out.size(), 1);
  if (out.size() > stretch) {
    // The set grows once for the whole batch, as under one hold: growing
    // stretch by stretch would keep an old table beside each new one.
    const InterruptDecisionsDeferred deferred;
    auto tracker = row_id::used_id_tracker().lock();
    tracker->reserve(tracker->size() + out.size());
  }
  bool drawn = true;
  for (size_t begin = 0; begin < out.size() && drawn; begin += stretch) {
    if (begin > 0 && !poll()) return false;
    const size_t n = std::min(stretch, out.size() - begin);
    if (!draw_held(out.subspan(begin, n), stretched ? scratch.subspan(begin, n) : scratch, poll, drawn)) return false;
  }
  // Stopped with the set released, so that it is not poisoned.
  if (!drawn) internal_stop("Failed to generate unique ID after 1000 attempts. Random bits: 63, Window: 0");
  return true;
}

namespace {

// The calling thread's reserve: ids[next..filled) are still to be handed
// out. Plain data, so that it needs no guard at first use or at thread exit.
struct Reserve {
  uint64_t ids[RowId::kReserveIds];
  size_t next;
  size_t filled;
  // random::hook_state().changes when the ids were drawn.
  uint64_t hook_changes;
};
constinit thread_local Reserve reserve{{}, 0, 0, 0};

// The first fill's size; each fill after it doubles the one before, up to
// kReserveIds.
constexpr size_t kFirstReserveIds = 4;

}  // namespace

RowId RowId::reserved_id() {
  const random::HookState hooks = random::hook_state();
  if (hooks.scripted) return new_id();
  Reserve& own = reserve;
  if (own.next == own.filled || own.hook_changes != hooks.changes) {
    const size_t size = own.filled == 0 ? kFirstReserveIds : std::min(2 * own.filled, kReserveIds);
    own.next = own.filled = 0;
    new_ids(std::span<uint64_t>(own.ids, size));
    own.filled = size;
    own.hook_changes = hooks.changes;
  }
  return RowId{own.ids[own.next++]};
}

RowId RowId::from_u64(uint64_t id) {
  if (id != 0) row_id::used_id_tracker().lock()->insert(id);
  return RowId{id};
}

std::string RowId::display() const { return "RowId(" + std::to_string(value) + ")"; }

bool RowId::is_registered(uint64_t id) { return row_id::used_id_tracker().lock()->contains(id); }

size_t RowId::registered_count() { return row_id::used_id_tracker().lock()->size(); }

}  // namespace vv
