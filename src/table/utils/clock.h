#pragma once
// The UTC wall clock in whole seconds. Tests may pin it process-wide (the
// virtual row-id generations switch by it, and they are shared by all threads).

#include <cstdint>
#include <optional>

namespace vv::clock {

int64_t utc_seconds();

// Pins the clock at the given second; nullopt returns it to the system clock.
void set_utc_seconds_for_tests(std::optional<int64_t> seconds);

}  // namespace vv::clock
