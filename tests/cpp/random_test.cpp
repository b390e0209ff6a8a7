#include "table/utils/random.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace vv {
namespace {

// Filling an array draws exactly what single calls of below draw, the
// redrawn ones included, and leaves the generator where they leave it: with
// a bound just above a power of two nearly half of the masked draws are
// redrawn, with a power of two none, with 1 every draw is 0.
TEST(RandomTest, FillingTakesTheDrawsOfSingleCalls) {
  const uint64_t bounds[] = {5, (uint64_t{1} << 62) + 1, (uint64_t{1} << 63) - 1, uint64_t{1} << 40, 1};
  for (const uint64_t bound : bounds) {
    random::seed_for_tests(bound * 7 + 3);
    std::vector<uint64_t> expected(1000);
    for (uint64_t& draw : expected) draw = random::below(bound);
    const uint64_t after = random::next_u64();

    random::seed_for_tests(bound * 7 + 3);
    std::vector<uint64_t> filled(1000);
    random::fill_below(filled, bound);
    EXPECT_EQ(filled, expected) << bound;
    EXPECT_EQ(random::next_u64(), after) << bound;
  }
}

// Filling with whole draws takes those of single calls of next_u64.
TEST(RandomTest, FillingWithWholeDrawsTakesThoseOfSingleCalls) {
  random::seed_for_tests(99);
  std::vector<uint64_t> expected(300);
  for (uint64_t& draw : expected) draw = random::next_u64();
  const uint64_t after = random::next_u64();
  random::seed_for_tests(99);
  std::vector<uint64_t> filled(300);
  random::fill(filled);
  EXPECT_EQ(filled, expected);
  EXPECT_EQ(random::next_u64(), after);
}

// A scripted source is followed draw by draw, as single calls follow it.
TEST(RandomTest, FillingFollowsAScriptedSource) {
  uint64_t next = 0;
  const uint64_t script[] = {9, 2, 15, 4, 8, 3};
  random::set_source_for_tests([&] { return script[next++]; });
  std::vector<uint64_t> filled(3);
  random::fill_below(filled, 5);
  std::vector<uint64_t> whole(2);
  random::fill(whole);
  random::set_source_for_tests(nullptr);
  // Masked by 7: 1, 2, 7 (redrawn), 4.
  EXPECT_EQ(filled, (std::vector<uint64_t>{1, 2, 4}));
  EXPECT_EQ(whole, (std::vector<uint64_t>{8, 3}));
  EXPECT_EQ(next, 6u);
}

}  // namespace
}  // namespace vv
