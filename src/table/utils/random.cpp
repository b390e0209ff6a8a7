#include "table/utils/random.h"

#include <bit>
#include <random>

namespace vv::random {
namespace {

uint64_t splitmix64(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// xoshiro256**: small, fast and statistically strong for non-cryptographic use.
struct Generator {
  uint64_t s[4];

  void reseed(uint64_t seed) {
    for (auto& word : s) word = splitmix64(seed);
  }

  uint64_t next() {
    const uint64_t result = std::rotl(s[1] * 5, 7) * 9;
    const uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = std::rotl(s[3], 45);
    return result;
  }
};

uint64_t os_seed() {
  std::random_device device;
  return (static_cast<uint64_t>(device()) << 32) ^ device();
}

// The thread's generator, seeded at its first draw, and whether a test has
// scripted the draws: plain data without a constructor or destructor, so a
// draw finds it with one thread-local look-up and no guard.
struct ThreadState {
  Generator generator;
  bool seeded;
  bool scripted;
  uint64_t hook_changes;
};
constinit thread_local ThreadState state{};

Generator& generator(ThreadState& own = state) {
  if (!own.seeded) [[unlikely]] {
    own.generator.reseed(os_seed());
    own.seeded = true;
  }
  return own.generator;
}

std::function<uint64_t()>& scripted_source() {
  thread_local std::function<uint64_t()> source;
  return source;
}

// The bits a draw below `bound` keeps before it is tried against the bound.
uint64_t mask_below(uint64_t bound) { return bound <= 1 ? 0 : (~uint64_t{0} >> std::countl_zero(bound - 1)); }

}  // namespace

uint64_t next_u64() {
  ThreadState& own = state;
  if (own.scripted) [[unlikely]]
    return scripted_source()();
  return generator(own).next();
}

uint64_t below(uint64_t bound) {
  const uint64_t mask = mask_below(bound);
  while (true) {
    const uint64_t draw = next_u64() & mask;
    if (draw < bound) return draw;
  }
}

void fill(std::span<uint64_t> out) {
  ThreadState& own = state;
  if (own.scripted) [[unlikely]] {
    for (uint64_t& draw : out) draw = scripted_source()();
    return;
  }
  Generator local = generator(own);
  for (uint64_t& draw : out) draw = local.next();
  own.generator = local;
}

void fill_below(std::span<uint64_t> out, uint64_t bound) {
  ThreadState& own = state;
  if (own.scripted) [[unlikely]] {
    for (uint64_t& draw : out) draw = below(bound);
    return;
  }
  const uint64_t mask = mask_below(bound);
  Generator local = generator(own);
  for (uint64_t& draw : out) {
    do draw = local.next() & mask;
    while (draw >= bound);
  }
  own.generator = local;
}

HookState hook_state() {
  const ThreadState& own = state;
  return {own.hook_changes, own.scripted};
}

void seed_for_tests(uint64_t seed) {
  generator().reseed(seed);
  ++state.hook_changes;
}

void set_source_for_tests(std::function<uint64_t()> source) {
  state.scripted = static_cast<bool>(source);
  scripted_source() = std::move(source);
  ++state.hook_changes;
}

}  // namespace vv::random
