#include "table/utils/row_id.h"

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

RowId RowId::new_id() {
  constexpr uint64_t kIdSpace = (uint64_t{1} << 63) - 1;
  for (int attempts = 1;; ++attempts) {
    const uint64_t candidate = random::below(kIdSpace) + 1;
    const bool is_new = row_id::used_id_tracker().lock()->insert(candidate);
    if (is_new) {
      if (attempts > 6) write_stderr_line("RowId::new() took " + std::to_string(attempts) + " attempts");
      return RowId{candidate};
    }
    if (attempts == 1000)
      internal_stop("Failed to generate unique ID after 1000 attempts. Random bits: 63, Window: 0");
  }
}

RowId RowId::from_u64(uint64_t id) {
  if (id != 0) row_id::used_id_tracker().lock()->insert(id);
  return RowId{id};
}

std::string RowId::display() const { return "RowId(" + std::to_string(value) + ")"; }

}  // namespace vv
