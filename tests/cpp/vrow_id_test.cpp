#include "view/utils/vrow_id.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "table/utils/clock.h"
#include "table/utils/internal_stop.h"
#include "table/utils/random.h"

namespace vv {
namespace {

constexpr uint64_t kBit63 = uint64_t{1} << 63;
constexpr int64_t kStart = 1'700'000'000;

// Scripts the thread's draws from a list (the last entry repeats); restores
// the generator on scope exit. random::below maps draw x to x for the id
// space, so draw x gives the virtual id (x + 1) | bit 63.
class ScriptedDraws {
 public:
  explicit ScriptedDraws(std::vector<uint64_t> draws) : draws_(std::move(draws)) {
    random::set_source_for_tests([this] { return draws_[std::min(next_++, draws_.size() - 1)]; });
  }
  ~ScriptedDraws() { random::set_source_for_tests(nullptr); }
  size_t used() const { return next_; }

 private:
  std::vector<uint64_t> draws_;
  size_t next_ = 0;
};

uint64_t draw_for(uint64_t virtual_id) { return (virtual_id & ~kBit63) - 1; }

// Pins the clock and gives the process-wide tracker a fresh start at kStart.
class VRowIdTest : public testing::Test {
 protected:
  void SetUp() override {
    clock::set_utc_seconds_for_tests(kStart);
    *vrow_id::used_id_tracker().lock() = vrow_id::UsedIdTracker::new_tracker();
  }
  void TearDown() override { clock::set_utc_seconds_for_tests(std::nullopt); }

  static bool recorded(uint64_t id) { return vrow_id::used_id_tracker().lock()->contains(id); }
  static size_t current_generation() { return vrow_id::used_id_tracker().lock()->current; }
};

TEST_F(VRowIdTest, IdsHaveBit63Set) {
  std::set<uint64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    const uint64_t id = VRowId::new_id();
    EXPECT_GE(id, kBit63 + 1);
    EXPECT_TRUE(seen.insert(id).second);
  }
  TrackedIds held;
  for (const uint64_t id : VRowId::bulk_generate(2000, held)) {
    EXPECT_GE(id, kBit63 + 1);
    EXPECT_TRUE(seen.insert(id).second);
  }
  // The extremes of the draw: the smallest and the largest virtual ids.
  ScriptedDraws scripted({0, kBit63 - 2});
  EXPECT_EQ(VRowId::new_id(), kBit63 + 1);
  EXPECT_EQ(VRowId::new_id(), ~uint64_t{0});
}

TEST_F(VRowIdTest, SwitchesAfter1800SecondsNot1799) {
  vrow_id::UsedIdTracker tracker = vrow_id::UsedIdTracker::new_tracker();
  EXPECT_EQ(tracker.last_switch, kStart);
  EXPECT_EQ(tracker.current, 0u);
  tracker.generations[0].insert(kBit63 + 10);
  tracker.generations[1].insert(kBit63 + 11);

  clock::set_utc_seconds_for_tests(kStart + 1799);
  tracker.maybe_switch();
  EXPECT_EQ(tracker.current, 0u);
  EXPECT_EQ(tracker.last_switch, kStart);
  EXPECT_TRUE(tracker.contains(kBit63 + 11));

  clock::set_utc_seconds_for_tests(kStart + 1800);
  tracker.maybe_switch();
  EXPECT_EQ(tracker.current, 1u);
  EXPECT_EQ(tracker.last_switch, kStart + 1800);
  EXPECT_TRUE(tracker.generations[1].empty());
  EXPECT_TRUE(tracker.contains(kBit63 + 10));

  // However long the pause, one call switches once.
  clock::set_utc_seconds_for_tests(kStart + 1800 + 10 * 1800);
  tracker.maybe_switch();
  EXPECT_EQ(tracker.current, 0u);
  EXPECT_EQ(tracker.last_switch, kStart + 11 * 1800);
  EXPECT_FALSE(tracker.contains(kBit63 + 10));

  // A clock that went back switches nothing.
  clock::set_utc_seconds_for_tests(kStart);
  tracker.maybe_switch();
  EXPECT_EQ(tracker.current, 0u);
}

TEST_F(VRowIdTest, AnIdIsDrawableAgainAfterTwoSwitches) {
  const uint64_t id = kBit63 + 4242;
  {
    ScriptedDraws scripted({draw_for(id)});
    EXPECT_EQ(VRowId::new_id(), id);
  }
  // Refused before the first switch, and after it, where it sits in the other generation.
  uint64_t fresh = kBit63 + 7000;
  for (const int64_t at : {kStart + 1799, kStart + 1800}) {
    clock::set_utc_seconds_for_tests(at);
    ++fresh;
    ScriptedDraws scripted({draw_for(id), draw_for(fresh)});
    EXPECT_EQ(VRowId::new_id(), fresh);
    EXPECT_EQ(scripted.used(), 2u);
  }
  EXPECT_EQ(current_generation(), 1u);
  // The second switch clears the generation that held it.
  clock::set_utc_seconds_for_tests(kStart + 3600);
  ScriptedDraws scripted({draw_for(id)});
  EXPECT_EQ(VRowId::new_id(), id);
  EXPECT_EQ(current_generation(), 0u);
  EXPECT_FALSE(recorded(fresh - 1));
  EXPECT_TRUE(recorded(fresh));
}

TEST_F(VRowIdTest, BulkIdsAreDistinctAndRecorded) {
  ScriptedDraws scripted({10, 10, 20, 30});
  TrackedIds held;
  const std::vector<uint64_t> ids = VRowId::bulk_generate(3, held);
  EXPECT_EQ(ids, (std::vector<uint64_t>{kBit63 + 11, kBit63 + 21, kBit63 + 31}));
  auto tracker = vrow_id::used_id_tracker().lock();
  for (const uint64_t id : ids) EXPECT_TRUE(tracker->generations[tracker->current].contains(id));
}

TEST_F(VRowIdTest, ABatchMeetingARecordedIdIsRedrawnWhole) {
  const uint64_t taken = kBit63 + 500;
  {
    ScriptedDraws scripted({draw_for(taken)});
    VRowId::new_id();
  }
  ScriptedDraws scripted({100, 200, draw_for(taken), 300, 400, 600});
  testing::internal::CaptureStderr();
  TrackedIds held;
  const std::vector<uint64_t> ids = VRowId::bulk_generate(3, held);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "VRowId::bulk_generate(3) took 2 attempts\n");
  EXPECT_EQ(ids, (std::vector<uint64_t>{kBit63 + 301, kBit63 + 401, kBit63 + 601}));
  // The discarded batch left nothing behind.
  EXPECT_FALSE(recorded(kBit63 + 101));
  EXPECT_FALSE(recorded(kBit63 + 201));
}

TEST_F(VRowIdTest, BulkGenerateOfNothingIsEmpty) {
  TrackedIds held;
  EXPECT_TRUE(VRowId::bulk_generate(0, held).empty());
  EXPECT_EQ(held.size(), 0u);
}

TEST_F(VRowIdTest, ReleasedBulkIdsAreForgotten) {
  std::vector<uint64_t> ids;
  {
    ScriptedDraws scripted({10, 20, 30});
    TrackedIds held;
    ids = VRowId::bulk_generate(3, held);
    TrackedIds moved = std::move(held);
    EXPECT_EQ(held.size(), 0u);
    EXPECT_EQ(moved.size(), 3u);
    for (const uint64_t id : ids) EXPECT_TRUE(recorded(id));
  }
  for (const uint64_t id : ids) EXPECT_FALSE(recorded(id));
  // Forgotten ids may be drawn again at once.
  ScriptedDraws scripted({10});
  EXPECT_EQ(VRowId::new_id(), ids[0]);
}

TEST_F(VRowIdTest, AReleaseAfterItsGenerationWasEmptiedLeavesNewRecordsAlone) {
  TrackedIds held;
  uint64_t id = 0;
  {
    ScriptedDraws scripted({40});
    id = VRowId::bulk_generate(1, held)[0];
  }
  // Two switches empty the generation that held the id; a new draw records
  // the same id for someone else, which the old holder must not forget.
  clock::set_utc_seconds_for_tests(kStart + 1800);
  {
    ScriptedDraws scripted({50});
    VRowId::new_id();
  }
  clock::set_utc_seconds_for_tests(kStart + 3600);
  ScriptedDraws scripted({40});
  EXPECT_EQ(VRowId::new_id(), id);
  held.release();
  EXPECT_TRUE(recorded(id));
}

TEST_F(VRowIdTest, WarnsAfterAHundredAttempts) {
  const uint64_t taken = kBit63 + 900;
  {
    ScriptedDraws scripted({draw_for(taken)});
    VRowId::new_id();
  }
  for (const size_t hits : {99u, 100u}) {
    std::vector<uint64_t> draws(hits, draw_for(taken));
    draws.push_back(1000 + hits);
    ScriptedDraws scripted(draws);
    testing::internal::CaptureStderr();
    EXPECT_EQ(VRowId::new_id(), kBit63 + 1001 + hits);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed, hits == 99 ? "" : "VRowId::new() took 101 attempts\n");
  }
}

void expect_stop(const std::function<void()>& call, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "expected an internal stop: " << message;
  } catch (const InternalStop& stop) {
    EXPECT_EQ(stop.message(), message);
  }
}

TEST_F(VRowIdTest, ExhaustionStopsAndLeavesTheTrackerUsable) {
  const uint64_t taken = kBit63 + 1234;
  {
    ScriptedDraws scripted({draw_for(taken)});
    VRowId::new_id();
  }
  {
    ScriptedDraws scripted({draw_for(taken)});
    expect_stop([] { VRowId::new_id(); }, "Failed to generate unique ID after 10000 attempts");
    EXPECT_EQ(scripted.used(), 10000u);
    expect_stop(
        [] {
          TrackedIds held;
          VRowId::bulk_generate(1, held);
        },
        "Failed to generate 1 unique IDs after 100 attempts");
    EXPECT_EQ(scripted.used(), 10100u);
    // Two positions, every candidate the same: the second position never finds a new one.
    expect_stop(
        [] {
          TrackedIds held;
          VRowId::bulk_generate(2, held);
        },
        "Failed to generate unique ID within batch after 1000 attempts");
    EXPECT_EQ(scripted.used(), 10100u + 1001u);
  }
  EXPECT_FALSE(vrow_id::used_id_tracker().is_poisoned());
  EXPECT_GE(VRowId::new_id(), kBit63 + 1);
}

TEST_F(VRowIdTest, NewIdsDrawEachIdAsNewIdDoes) {
  EXPECT_TRUE(VRowId::new_ids(0).empty());
  const uint64_t taken = kBit63 + 700;
  {
    ScriptedDraws scripted({draw_for(taken)});
    VRowId::new_id();
  }
  // The first id meets the taken one 100 times (a warning), the second one
  // repeats the first once, the third is drawn at once.
  std::vector<uint64_t> draws(100, draw_for(taken));
  draws.insert(draws.end(), {10, 10, 20, 30});
  ScriptedDraws scripted(draws);
  testing::internal::CaptureStderr();
  const std::vector<uint64_t> ids = VRowId::new_ids(3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "VRowId::new() took 101 attempts\n");
  EXPECT_EQ(ids, (std::vector<uint64_t>{kBit63 + 11, kBit63 + 21, kBit63 + 31}));
  for (const uint64_t id : ids) EXPECT_TRUE(recorded(id));
}

TEST_F(VRowIdTest, NewIdsStopWhenAnIdIsExhausted) {
  const uint64_t taken = kBit63 + 4321;
  {
    ScriptedDraws scripted({draw_for(taken)});
    VRowId::new_id();
  }
  {
    ScriptedDraws scripted({5, draw_for(taken)});
    expect_stop([] { VRowId::new_ids(2); }, "Failed to generate unique ID after 10000 attempts");
    EXPECT_EQ(scripted.used(), 10001u);
  }
  EXPECT_FALSE(vrow_id::used_id_tracker().is_poisoned());
  // The id drawn before the stop stays recorded.
  EXPECT_TRUE(recorded(kBit63 + 6));
}

TEST_F(VRowIdTest, NewIdsSwitchGenerationsByTheClock) {
  const std::vector<uint64_t> before = VRowId::new_ids(2);
  clock::set_utc_seconds_for_tests(kStart + 1800);
  const std::vector<uint64_t> after = VRowId::new_ids(2);
  const auto tracker = vrow_id::used_id_tracker().lock();
  EXPECT_EQ(tracker->current, 1u);
  for (const uint64_t id : before) EXPECT_TRUE(tracker->generations[0].contains(id));
  for (const uint64_t id : after) EXPECT_TRUE(tracker->generations[1].contains(id));
}

// n distinct scripted draws from `first` on: ids (first + 1 + k) | bit 63.
std::vector<uint64_t> distinct_draws(size_t n, uint64_t first) {
  std::vector<uint64_t> draws(n);
  for (size_t k = 0; k < n; ++k) draws[k] = first + k;
  return draws;
}

size_t in_generations() {
  const auto tracker = vrow_id::used_id_tracker().lock();
  return tracker->generations[0].size() + tracker->generations[1].size();
}

size_t tracked() { return vrow_id::used_id_tracker().lock()->size(); }

TEST_F(VRowIdTest, ALargeHolderRecordsItsIdsInASetOfItsOwnUntilItGoes) {
  const size_t n = vrow_id::kOwnSetIds;
  std::vector<uint64_t> first, second;
  {
    TrackedIds held;
    held.expect(n + 3);
    {
      ScriptedDraws scripted(distinct_draws(n, 0));
      first = VRowId::bulk_generate(n, held);
    }
    {
      ScriptedDraws scripted(distinct_draws(3, n));
      second = VRowId::bulk_generate(3, held);
    }
    EXPECT_EQ(held.size(), n + 3);
    EXPECT_EQ(tracked(), n + 3);
    // Not one of them in the generations' shared tables.
    EXPECT_EQ(in_generations(), 0u);
    for (const uint64_t id : {first.front(), first.back(), second.front(), second.back()}) EXPECT_TRUE(recorded(id));
    // Another draw meets them as it meets any recorded id: a lone id is
    // drawn again, a batch redrawn whole.
    {
      ScriptedDraws scripted({draw_for(first[17]), draw_for(second[2]), 1'000'000});
      EXPECT_EQ(VRowId::new_id(), kBit63 + 1'000'001);
      EXPECT_EQ(scripted.used(), 3u);
    }
    {
      ScriptedDraws scripted({draw_for(first.back()), 2'000'000});
      testing::internal::CaptureStderr();
      TrackedIds other;
      EXPECT_EQ(VRowId::bulk_generate(1, other), std::vector<uint64_t>{kBit63 + 2'000'001});
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "VRowId::bulk_generate(1) took 2 attempts\n");
    }
  }
  // Gone with the holder: only the lone id drawn above stays.
  EXPECT_EQ(tracked(), 1u);
  EXPECT_TRUE(vrow_id::used_id_tracker().lock()->holder_sets[0].empty());
  for (const uint64_t id : {first.front(), first.back(), second.back()}) EXPECT_FALSE(recorded(id));
  ScriptedDraws scripted({draw_for(first[5])});
  EXPECT_EQ(VRowId::new_id(), first[5]);
}

TEST_F(VRowIdTest, OnlyHoldersOfManyIdsKeepSetsAndOnlyAFewOfThem) {
  const size_t n = vrow_id::kOwnSetIds;
  // Fewer ids than a set of its own pays for go to the generation.
  {
    TrackedIds small;
    small.expect(n - 1);
    VRowId::bulk_generate(n - 1, small);
    EXPECT_EQ(in_generations(), n - 1);
  }
  EXPECT_EQ(tracked(), 0u);
  std::vector<TrackedIds> holders(vrow_id::kMaxHolderSets + 1);
  for (TrackedIds& held : holders) {
    held.expect(n);
    VRowId::bulk_generate(n, held);
  }
  // The holder past the bound records in the generation's own table.
  EXPECT_EQ(vrow_id::used_id_tracker().lock()->holder_sets[0].size(), vrow_id::kMaxHolderSets);
  EXPECT_EQ(in_generations(), n);
  EXPECT_EQ(tracked(), holders.size() * n);
  // A set given back makes room for the next large holder.
  holders.front().release();
  TrackedIds next;
  next.expect(n);
  VRowId::bulk_generate(n, next);
  EXPECT_EQ(vrow_id::used_id_tracker().lock()->holder_sets[0].size(), vrow_id::kMaxHolderSets);
  EXPECT_EQ(in_generations(), n);
  holders.clear();
  next.release();
  EXPECT_EQ(tracked(), 0u);
}

TEST_F(VRowIdTest, TheSecondSwitchForgetsALargeHoldersIdsAndItsReleaseLeavesNewRecordsAlone) {
  const size_t n = vrow_id::kOwnSetIds;
  TrackedIds held;
  held.expect(n + 1);
  std::vector<uint64_t> ids;
  {
    ScriptedDraws scripted(distinct_draws(n, 0));
    ids = VRowId::bulk_generate(n, held);
  }
  clock::set_utc_seconds_for_tests(kStart + 1800);
  {
    ScriptedDraws scripted({draw_for(ids[0]), 5'000'000});
    EXPECT_EQ(VRowId::new_id(), kBit63 + 5'000'001);
  }
  // Its later draws, in another generation than its set's, go to that
  // generation's own table.
  uint64_t later = 0;
  {
    ScriptedDraws scripted({6'000'000});
    later = VRowId::bulk_generate(1, held)[0];
  }
  EXPECT_TRUE(vrow_id::used_id_tracker().lock()->generations[1].contains(later));
  clock::set_utc_seconds_for_tests(kStart + 3600);
  {
    ScriptedDraws scripted({draw_for(ids[0])});
    EXPECT_EQ(VRowId::new_id(), ids[0]);
  }
  EXPECT_TRUE(vrow_id::used_id_tracker().lock()->holder_sets[0].empty());
  held.release();
  EXPECT_TRUE(recorded(ids[0]));
  EXPECT_FALSE(recorded(later));
}

}  // namespace
}  // namespace vv
