/*
 * Serves UTC seconds from the system clock unless a test has pinned a value in one process-wide
 * atomic.
 */
#include "table/utils/clock.h"

#include <atomic>
#include <chrono>
#include <limits>

namespace vv::clock {
namespace {

// The smallest int64 means "not pinned", so pinning that exact second returns to the system clock
// instead.
constexpr int64_t kSystemClock = std::numeric_limits<int64_t>::min();
std::atomic<int64_t> pinned_seconds{kSystemClock};

}  // namespace

int64_t utc_seconds() {
  const int64_t pinned = pinned_seconds.load(std::memory_order_relaxed);
  if (pinned != kSystemClock) return pinned;
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void set_utc_seconds_for_tests(std::optional<int64_t> seconds) {
  pinned_seconds.store(seconds.value_or(kSystemClock), std::memory_order_relaxed);
}

}  // namespace vv::clock
