#include "table/utils/row_id.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "table/utils/internal_stop.h"
#include "table/utils/random.h"
#include "table/utils/work_limits.h"

namespace vv {
namespace {

// Scripts the thread's draws; restores the generator on scope exit.
struct ScriptedDraws {
  explicit ScriptedDraws(std::function<uint64_t()> source) { random::set_source_for_tests(std::move(source)); }
  ~ScriptedDraws() { random::set_source_for_tests(nullptr); }
};

TEST(RowIdTest, FreshIdsLieInRangeAndAreUnique) {
  std::set<uint64_t> seen;
  for (int i = 0; i < 10000; ++i) {
    const uint64_t id = RowId::new_id().value;
    EXPECT_GE(id, 1u);
    EXPECT_LT(id, uint64_t{1} << 63);
    EXPECT_TRUE(seen.insert(id).second);
  }
}

TEST(RowIdTest, FromU64RegistersExceptZero) {
  EXPECT_EQ(RowId::from_u64(0).value, 0u);
  EXPECT_EQ(RowId::from_u64(123456789).value, 123456789u);
  EXPECT_EQ(RowId::from_u64(123456789).value, 123456789u);
  // A draw of a registered id is redrawn: the script offers 123456789 first
  // (the draw x gives the id x + 1), then a fresh one.
  std::vector<uint64_t> draws = {123456788, 987654320};
  size_t next = 0;
  ScriptedDraws scripted([&] { return draws[next++]; });
  EXPECT_EQ(RowId::new_id().value, 987654321u);
  EXPECT_EQ(next, 2u);
}

TEST(RowIdTest, DisplayForm) { EXPECT_EQ(RowId{7}.display(), "RowId(7)"); }

TEST(RowIdTest, WarnsFromTheSeventhAttempt) {
  const uint64_t taken = RowId::new_id().value;
  for (int hits : {5, 6}) {
    int calls = 0;
    const uint64_t fresh = 4000000000000000000ULL + static_cast<uint64_t>(hits);
    ScriptedDraws scripted([&] { return ++calls <= hits ? taken - 1 : fresh - 1; });
    testing::internal::CaptureStderr();
    EXPECT_EQ(RowId::new_id().value, fresh);
    const std::string printed = testing::internal::GetCapturedStderr();
    if (hits == 5) {
      EXPECT_EQ(printed, "");  // succeeded at the sixth attempt
    } else {
      EXPECT_EQ(printed, "RowId::new() took 7 attempts\n");
    }
  }
}

TEST(RowIdTest, StopsAfterAThousandCollisions) {
  const uint64_t taken = RowId::new_id().value;
  int calls = 0;
  ScriptedDraws scripted([&] {
    ++calls;
    return taken - 1;
  });
  try {
    RowId::new_id();
    FAIL() << "expected an internal stop";
  } catch (const InternalStop& stop) {
    EXPECT_EQ(stop.message(), "Failed to generate unique ID after 1000 attempts. Random bits: 63, Window: 0");
  }
  EXPECT_EQ(calls, 1000);
}

TEST(RowIdTest, AnIdDrawnAheadTakesTheDrawsOfASingleCall) {
  const uint64_t taken = RowId::new_id().value;
  const uint64_t fresh = (random::next_u64() >> 2) + 1;
  struct Case {
    int taken_draws;  // draws meeting the taken id, the one drawn ahead first
    std::string warning;
  };
  for (const Case& c : {Case{0, ""}, Case{1, ""}, Case{6, "RowId::new() took 7 attempts\n"}}) {
    int calls = 0;
    ScriptedDraws scripted([&] { return ++calls <= c.taken_draws ? taken - 1 : fresh + calls - 2; });
    const RowId::Ahead ahead = RowId::draw_ahead();
    EXPECT_EQ(calls, 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(RowId::new_id(ahead).value, fresh + c.taken_draws) << c.taken_draws;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
    EXPECT_EQ(calls, c.taken_draws + 1);
  }
}

TEST(RowIdTest, ManyIdsTakeTheDrawsOfSingleCallsAndNoMore) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{5}, size_t{16}, size_t{17}, size_t{100}}) {
    const uint64_t base = random::next_u64() >> 2;
    uint64_t calls = 0;
    ScriptedDraws scripted([&] { return base + calls++; });
    const std::vector<uint64_t> ids = RowId::new_ids(n);
    std::vector<uint64_t> expected;
    for (uint64_t k = 1; k <= n; ++k) expected.push_back(base + k);
    EXPECT_EQ(ids, expected) << n;
    EXPECT_EQ(calls, n);
  }
}

TEST(RowIdTest, ManyIdsRedrawRegisteredOnes) {
  const uint64_t taken = RowId::new_id().value;
  const uint64_t base = random::next_u64() >> 2;
  // The second position meets the taken id twice, then the ids of a batch
  // itself are registered as it goes: the fourth draw repeats the first.
  std::vector<uint64_t> draws = {base, taken - 1, taken - 1, base + 1, base, base + 2};
  size_t next = 0;
  ScriptedDraws scripted([&] { return draws[next++]; });
  EXPECT_EQ(RowId::new_ids(3), (std::vector<uint64_t>{base + 1, base + 2, base + 3}));
  EXPECT_EQ(next, draws.size());
}

// Enough ids to be drawn all at once: the candidates the set refuses (ids
// registered before, repeats of candidates before and after them in the
// draws, a stretch long enough to warn) leave exactly the ids, draws and
// warnings of single calls, which a plain set models.
TEST(RowIdTest, ManyIdsAtOnceTakeTheDrawsOfSingleCalls) {
  const size_t n = RowId::kBatchIds + 1000;
  const uint64_t base = random::next_u64() >> 2;
  std::vector<uint64_t> held;
  for (uint64_t h = 0; h < 8; ++h) held.push_back(RowId::from_u64(base + (uint64_t{1} << 40) + h).value);
  std::vector<uint64_t> candidates;
  for (uint64_t k = 0; candidates.size() < n + 200; ++k) {
    if (k % 5000 == 17) {
      candidates.push_back(held[k % held.size()]);
    } else if (k % 7000 == 23) {
      candidates.push_back(base + k - 3);
    } else if (k % 9000 == 41) {
      candidates.push_back(base + k + 5);
    } else if (k == 30000) {
      for (int i = 0; i < 7; ++i) candidates.push_back(held[i]);
    } else {
      candidates.push_back(base + k);
    }
  }
  std::set<uint64_t> used(held.begin(), held.end());
  std::vector<uint64_t> expected;
  std::string warnings;
  size_t draws = 0;
  while (expected.size() < n) {
    for (int attempts = 1;; ++attempts) {
      const uint64_t candidate = candidates.at(draws++);
      if (!used.insert(candidate).second) continue;
      if (attempts > 6) warnings += "RowId::new() took " + std::to_string(attempts) + " attempts\n";
      expected.push_back(candidate);
      break;
    }
  }
  ASSERT_EQ(warnings, "RowId::new() took 8 attempts\n");

  size_t next = 0;
  ScriptedDraws scripted([&] { return candidates.at(next++) - 1; });
  testing::internal::CaptureStderr();
  const std::vector<uint64_t> ids = RowId::new_ids(n);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), warnings);
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(next, draws);
  for (const uint64_t id : ids) ASSERT_TRUE(RowId::is_registered(id));
}

TEST(RowIdTest, ManyIdsAtOnceLeaveInterruptDecisionsUntilTheSetIsReleased) {
  // A decision may wait for a lock whose holder waits for the set: none is
  // made by the polls of a draw, only by the first poll after it.
  int asked = 0;
  WorkLimits limits;
  limits.interruptible = true;
  limits.interrupt_stops = [&] {
    ++asked;
    return false;
  };
  WorkLimitsScope scope(std::move(limits));
  note_interrupt();
  std::vector<uint64_t> out(RowId::kBatchIds), scratch(RowId::kBatchIds);
  ASSERT_TRUE(RowId::new_ids(out, scratch, poll_work));
  EXPECT_EQ(asked, 0);
  for (const uint64_t id : out) ASSERT_TRUE(RowId::is_registered(id));
  EXPECT_TRUE(work_continues(0));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(scope.stop(), WorkStop::None);
}

TEST(RowIdTest, ManyIdsWarnAndStopLikeSingleCalls) {
  const uint64_t taken = RowId::new_id().value;
  const uint64_t fresh = (random::next_u64() >> 2) + 1;
  int calls = 0;
  {
    ScriptedDraws scripted([&] { return ++calls <= 6 ? taken - 1 : fresh - 1; });
    testing::internal::CaptureStderr();
    EXPECT_EQ(RowId::new_ids(1), (std::vector<uint64_t>{fresh}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "RowId::new() took 7 attempts\n");
  }
  calls = 0;
  {
    ScriptedDraws scripted([&] {
      ++calls;
      return taken - 1;
    });
    try {
      RowId::new_ids(1);
      FAIL() << "expected an internal stop";
    } catch (const InternalStop& stop) {
      EXPECT_EQ(stop.message(), "Failed to generate unique ID after 1000 attempts. Random bits: 63, Window: 0");
    }
    EXPECT_EQ(calls, 1000);
  }
  // The set of used ids is not left poisoned.
  EXPECT_NE(RowId::new_id().value, taken);
}

// Ids from the reserve, across several fills and beside single draws and
// another thread's reserve: each registered, none handed out twice. A new
// thread's reserve grows with what it takes: at any time it holds at most
// four ids more than it has handed out (nothing else registers ids here).
TEST(RowIdTest, ReservedIdsAreRegisteredAndNeverRepeat) {
  const size_t n = 3 * RowId::kReserveIds + 5;
  std::vector<uint64_t> ids;
  std::thread other([&] {
    const size_t before = RowId::registered_count();
    for (size_t i = 0; i < n; ++i) {
      ids.push_back(RowId::reserved_id().value);
      EXPECT_LE(RowId::registered_count() - before, 2 * ids.size() + 4) << i;
    }
  });
  other.join();
  for (size_t i = 0; i < n; ++i) {
    ids.push_back(RowId::reserved_id().value);
    if (i % 7 == 0) ids.push_back(RowId::new_id().value);
  }
  const std::set<uint64_t> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), ids.size());
  for (const uint64_t id : ids) {
    EXPECT_GE(id, 1u);
    EXPECT_LT(id, uint64_t{1} << 63);
    EXPECT_TRUE(RowId::is_registered(id));
  }
}

// A test hook drops the ids left in the reserve: after a seed the next id is
// the seeded generator's first draw, and scripted draws give one id each.
TEST(RowIdTest, ReservedIdsFollowTheTestHooks) {
  RowId::reserved_id();
  random::seed_for_tests(4242);
  const uint64_t first = random::below((uint64_t{1} << 63) - 1) + 1;
  random::seed_for_tests(4242);
  EXPECT_EQ(RowId::reserved_id().value, first);

  const uint64_t base = (random::next_u64() >> 2) + 1;
  std::vector<uint64_t> draws = {base, base + 7};
  size_t next = 0;
  {
    ScriptedDraws scripted([&] { return draws.at(next++); });
    EXPECT_EQ(RowId::reserved_id().value, base + 1);
    EXPECT_EQ(RowId::reserved_id().value, base + 8);
    EXPECT_EQ(next, 2u);
  }
}

}  // namespace
}  // namespace vv
