#pragma once
// The one source of randomness: a 64-bit generator per thread, seeded from the
// operating system on first use. Every random draw of the engine goes through
// here, so tests can make draws repeatable or scripted with the hooks below.

#include <cstdint>
#include <functional>
#include <span>

namespace vv::random {

// A uniform 64-bit draw.
uint64_t next_u64();

// A uniform draw in [0, bound), without bias; bound must be positive. Draws
// are masked to the next power of two and redrawn when they reach bound, so a
// scripted source maps draw x to x & mask.
uint64_t below(uint64_t bound);

// The draws of out.size() calls in a row of next_u64 (fill) or of
// below(bound) (fill_below), with the thread's generator fetched once for
// them all rather than per draw.
void fill(std::span<uint64_t> out);
void fill_below(std::span<uint64_t> out, uint64_t bound);

// What the test hooks below have done to the calling thread's draws: how
// many times they re-seeded or (un)scripted them, and whether they script
// them now. Code that keeps draws made ahead checks it, so that a test's
// seed or script governs every draw made after the hook.
struct HookState {
  uint64_t changes = 0;
  bool scripted = false;
};
HookState hook_state();

// Test hooks, for the calling thread only.
void seed_for_tests(uint64_t seed);
// Replaces the generator's output with the given source; an empty function
// restores the generator.
void set_source_for_tests(std::function<uint64_t()> source);

}  // namespace vv::random
