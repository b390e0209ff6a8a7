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

namespace {

constexpr uint64_t kIdSpace = (uint64_t{1} << 63) - 1;

uint64_t draw_candidate() { return random::below(kIdSpace) + 1; }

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
    if (attempts == 1000)
      internal_stop("Failed to generate unique ID after 1000 attempts. Random bits: 63, Window: 0");
  }
}

std::vector<uint64_t> RowId::new_ids(size_t n) {
  std::vector<uint64_t> ids(n);
  new_ids(ids);
  return ids;
}

void RowId::new_ids(std::span<uint64_t> out) {
  constexpr size_t kLookahead = 16;
  const size_t n = out.size();
  size_t drawn = 0;
  bool exhausted = false;
  {
    // Candidates drawn ahead, oldest first; never more than the ids still
    // missing, so the generator draws exactly what n calls of new_id would.
    std::array<uint64_t, kLookahead> ahead;
    size_t first = 0, held = 0;
    auto tracker = row_id::used_id_tracker().lock();
    tracker->reserve(tracker->size() + n);
    const auto next_candidate = [&] {
      while (held < std::min(kLookahead, n - drawn)) {
        const uint64_t candidate = draw_candidate();
        tracker->prefetch(candidate);
        ahead[(first + held++) % kLookahead] = candidate;
      }
      const uint64_t candidate = ahead[first];
      first = (first + 1) % kLookahead;
      --held;
      return candidate;
    };
    while (drawn < n && !exhausted) {
      for (int attempts = 1;; ++attempts) {
        const uint64_t candidate = next_candidate();
        if (tracker->insert(candidate)) {
          if (attempts > 6) write_stderr_line("RowId::new() took " + std::to_string(attempts) + " attempts");
          out[drawn++] = candidate;
          break;
        }
        if (attempts == 1000) {
          exhausted = true;
          break;
        }
      }
    }
  }
  // Stopped with the set released, so that it is not poisoned.
  if (exhausted) internal_stop("Failed to generate unique ID after 1000 attempts. Random bits: 63, Window: 0");
}

RowId RowId::from_u64(uint64_t id) {
  if (id != 0) row_id::used_id_tracker().lock()->insert(id);
  return RowId{id};
}

std::string RowId::display() const { return "RowId(" + std::to_string(value) + ")"; }

bool RowId::is_registered(uint64_t id) { return row_id::used_id_tracker().lock()->contains(id); }

size_t RowId::registered_count() { return row_id::used_id_tracker().lock()->size(); }

}  // namespace vv
