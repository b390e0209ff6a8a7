// Work limits: when a poll measures, what it passes on, how a stop is kept,
// and how scopes nest and stay with their thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "table/utils/work_limits.h"

namespace vv {
namespace {

// Limits whose measurements are recorded (the planned bytes and the
// reference of each) and refused from the `refuse_from`-th on (counting
// from 1; 0: never). Each measurement finds `resident` bytes.
struct Recorded {
  explicit Recorded(size_t refuse_from = 0) : refuse_from(refuse_from) {}

  std::vector<uint64_t> planned;
  std::vector<std::optional<uint64_t>> references;
  size_t refuse_from = 0;
  uint64_t resident = 0;

  WorkLimits limits(bool interruptible = false) {
    WorkLimits limits;
    limits.interruptible = interruptible;
    limits.measure = [this](const MemoryAsk& ask) -> MemoryVerdict {
      planned.push_back(ask.planned);
      references.push_back(ask.reference);
      if (refuse_from != 0 && planned.size() >= refuse_from)
        return {resident, "Memory limit exceeded: measured " + std::to_string(planned.size())};
      return {resident, std::nullopt};
    };
    return limits;
  }
};

constexpr uint64_t kMiB = uint64_t{1} << 20;

TEST(WorkLimitsTest, TheCapRefusesOnlyWhatTheWorkItselfAsksFor) {
  struct Case {
    const char* what;
    uint64_t resident_mb;
    uint64_t planned_mb;
    std::optional<uint64_t> reference_mb;
    bool refused;
  };
  // A cap of 100 MB throughout.
  const Case cases[] = {
      {"under the cap, nothing planned", 90, 0, 10, false},
      {"a block that fits exactly", 84, 16, 84, false},
      {"a block that would pass the cap", 85, 16, 85, true},
      {"a large block at the first measurement", 95, 200, std::nullopt, true},
      {"at the cap, a small block and little growth", 101, 1, 100, false},
      {"over the cap at the first measurement", 140, 0, std::nullopt, false},
      {"over the cap, grown by less than the block size", 115, 0, 100, false},
      {"over the cap, grown by the block size", 116, 0, 100, true},
      {"over the cap, growth and planned bytes make the block size", 110, 6, 100, true},
      {"over the cap, having shrunk since the reference", 105, 0, 130, false},
      {"grown far, but under the cap", 99, 0, 10, false},
  };
  for (const Case& c : cases) {
    const MemoryAsk ask{c.planned_mb * kMiB,
                        c.reference_mb ? std::optional<uint64_t>(*c.reference_mb * kMiB) : std::nullopt};
    EXPECT_EQ(memory_refuses(c.resident_mb * kMiB, 100 * kMiB, ask), c.refused) << c.what;
  }
  // Sizes near the ends of the range do not wrap.
  EXPECT_TRUE(memory_refuses(UINT64_MAX, 100 * kMiB, {UINT64_MAX, 0}));
  EXPECT_FALSE(memory_refuses(0, UINT64_MAX, {UINT64_MAX, 0}));
}

TEST(WorkLimitsTest, GrowthCountsFromTheScopesFirstMeasurement) {
  Recorded recorded;
  recorded.resident = 500 * kMiB;
  {
    WorkLimitsScope scope(recorded.limits());
    ASSERT_TRUE(work_continues(kMeasureRows));
    recorded.resident = 530 * kMiB;
    ASSERT_TRUE(work_continues(0, kMeasureBytes));
    ASSERT_TRUE(work_continues(kMeasureRows));
  }
  // A new scope starts over.
  WorkLimitsScope scope(recorded.limits());
  ASSERT_TRUE(work_continues(kMeasureRows));
  const uint64_t first = 500 * kMiB;
  EXPECT_EQ(recorded.references, (std::vector<std::optional<uint64_t>>{std::nullopt, first, first, std::nullopt}));
}

// A process that sits over its cap when the work begins: the work's polls
// go on until it has grown by a block's size, and a step that announces a
// block is refused at once.
TEST(WorkLimitsTest, WorkInAProcessOverItsCapRunsUntilItGrows) {
  constexpr uint64_t kCap = 100 * kMiB;
  uint64_t resident = kCap + 5 * kMiB;
  std::vector<std::string> refusals;
  WorkLimits limits;
  limits.measure = [&](const MemoryAsk& ask) -> MemoryVerdict {
    if (!memory_refuses(resident, kCap, ask)) return {resident, std::nullopt};
    refusals.push_back("refused at " + std::to_string(resident / kMiB));
    return {resident, refusals.back()};
  };
  {
    WorkLimitsScope scope(limits);
    for (int block = 0; block < 15; ++block) {
      resident += kMiB;
      ASSERT_TRUE(work_continues(kMeasureRows)) << block;
    }
    // 14 MB grown and 1 MB planned: still less than a block.
    EXPECT_TRUE(work_continues(kMeasureRows, kMiB));
    resident += 2 * kMiB;  // 16 MB above the first measurement
    EXPECT_FALSE(work_continues(kMeasureRows));
    EXPECT_EQ(scope.stop_text(), "refused at 122");
  }
  WorkLimitsScope scope(limits);
  EXPECT_TRUE(work_continues(kMeasureRows));
  EXPECT_FALSE(work_continues(0, kMeasureBytes));
  EXPECT_EQ(refusals.size(), 2u);
}

TEST(WorkLimitsTest, WithoutAScopeEveryPollGoesOn) {
  note_interrupt();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(work_continues(UINT64_MAX - 1, UINT64_MAX));
  EXPECT_EQ(stopped_work(), nullptr);
  EXPECT_EQ(stopped_work_text(), "Work stopped");
}

TEST(WorkLimitsTest, MemoryIsMeasuredOncePerBlockOfRowsAndForLargeBlocks) {
  Recorded recorded;
  WorkLimitsScope scope(recorded.limits());
  // Rows one at a time, and in runs that straddle a block's end.
  for (uint64_t i = 0; i < 3 * kMeasureRows; ++i) ASSERT_TRUE(work_continues(1));
  EXPECT_EQ(recorded.planned, (std::vector<uint64_t>{0, 0, 0}));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(work_continues(kMeasureRows / 4 + 1));
  EXPECT_EQ(recorded.planned.size(), 5u);
  // A block of memory announced before it is filled is measured for at once,
  // counted as used; a smaller one waits for the rows.
  recorded.planned.clear();
  EXPECT_TRUE(work_continues(1, kMeasureBytes - 1));
  EXPECT_TRUE(recorded.planned.empty());
  EXPECT_TRUE(work_continues(1, kMeasureBytes));
  EXPECT_TRUE(work_continues(0, 5 * kMeasureBytes));
  EXPECT_EQ(recorded.planned, (std::vector<uint64_t>{kMeasureBytes, 5 * kMeasureBytes}));
  EXPECT_EQ(scope.stop(), WorkStop::None);
  EXPECT_EQ(stopped_work(), nullptr);
}

TEST(WorkLimitsTest, AMemoryStopIsKeptUntilTheScopeEnds) {
  Recorded recorded(2);
  {
    WorkLimitsScope scope(recorded.limits());
    EXPECT_TRUE(work_continues(kMeasureRows));
    EXPECT_FALSE(work_continues(kMeasureRows));
    EXPECT_EQ(scope.stop(), WorkStop::Memory);
    EXPECT_EQ(scope.stop_text(), "Memory limit exceeded: measured 2");
    EXPECT_EQ(stopped_work(), &scope);
    EXPECT_EQ(stopped_work_text(), "Memory limit exceeded: measured 2");
    // Every later poll says no, also for no rows, without measuring again.
    for (const uint64_t rows : {uint64_t{0}, uint64_t{1}, kMeasureRows}) EXPECT_FALSE(work_continues(rows));
    EXPECT_EQ(recorded.planned.size(), 2u);
  }
  EXPECT_TRUE(work_continues(10 * kMeasureRows, 10 * kMeasureBytes));
  EXPECT_EQ(stopped_work(), nullptr);
}

TEST(WorkLimitsTest, InterruptsStopOnlyScopesThatWatchThem) {
  struct Case {
    bool interruptible;
    bool interrupt_inside;
    WorkStop expected;
  };
  for (const Case& c :
       {Case{true, true, WorkStop::Interrupt}, Case{false, true, WorkStop::None}, Case{true, false, WorkStop::None}}) {
    note_interrupt();  // before the scope: never counts
    Recorded recorded;
    WorkLimitsScope scope(recorded.limits(c.interruptible));
    EXPECT_TRUE(work_continues(1));
    if (c.interrupt_inside) note_interrupt();
    // The first poll after the interrupt notices it, however few its rows.
    EXPECT_EQ(work_continues(0), c.expected == WorkStop::None) << c.interruptible << c.interrupt_inside;
    EXPECT_EQ(scope.stop(), c.expected);
    EXPECT_EQ(scope.stop_text(), c.expected == WorkStop::Interrupt ? kInterruptedText : "");
    EXPECT_TRUE(recorded.planned.empty());
  }
}

// Interruptible limits whose decisions are recorded and answered from a
// script (the last answer repeats).
struct Decisions {
  std::vector<bool> answers;
  int asked = 0;
  // Runs inside each decision, before it answers.
  std::function<void()> meanwhile = nullptr;

  WorkLimits limits() {
    WorkLimits limits;
    limits.interruptible = true;
    limits.interrupt_stops = [this] {
      if (meanwhile) meanwhile();
      const bool stop = answers[std::min<size_t>(asked, answers.size() - 1)];
      ++asked;
      return stop;
    };
    return limits;
  }
};

TEST(WorkLimitsTest, TheDecisionOnAnInterruptStopsTheWorkOrLetsItGoOn) {
  for (const bool stop : {true, false}) {
    Decisions decisions{{stop}};
    WorkLimitsScope scope(decisions.limits());
    EXPECT_TRUE(work_continues(1));
    EXPECT_EQ(decisions.asked, 0);
    note_interrupt();
    EXPECT_EQ(work_continues(0), !stop);
    EXPECT_EQ(decisions.asked, 1);
    EXPECT_EQ(scope.stop(), stop ? WorkStop::Interrupt : WorkStop::None);
    EXPECT_EQ(scope.stop_text(), stop ? kInterruptedText : "");
    // A decided interrupt is not asked about again: a stop is kept, and work
    // that goes on polls as before.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(work_continues(kMeasureRows), !stop);
    EXPECT_EQ(decisions.asked, 1);
  }
}

TEST(WorkLimitsTest, EachNewInterruptIsDecidedAgain) {
  Decisions decisions{{false, false, true}};
  WorkLimitsScope scope(decisions.limits());
  // Two signals before one poll make one decision.
  note_interrupt();
  note_interrupt();
  EXPECT_TRUE(work_continues(0));
  EXPECT_EQ(decisions.asked, 1);
  // An interrupt that comes while a decision is made is left to the next
  // poll rather than taken as decided.
  decisions.meanwhile = [&] {
    if (decisions.asked == 1) note_interrupt();
  };
  note_interrupt();
  EXPECT_TRUE(work_continues(0));
  EXPECT_EQ(decisions.asked, 2);
  EXPECT_FALSE(work_continues(0));
  EXPECT_EQ(decisions.asked, 3);
  EXPECT_EQ(scope.stop(), WorkStop::Interrupt);
}

TEST(WorkLimitsTest, DeferredDecisionsWaitForTheFirstPollOutside) {
  Recorded recorded;
  Decisions decisions{{true}};
  WorkLimits limits = decisions.limits();
  limits.measure = recorded.limits().measure;
  WorkLimitsScope scope(std::move(limits));
  {
    const InterruptDecisionsDeferred deferred;
    note_interrupt();
    {
      const InterruptDecisionsDeferred nested;
      EXPECT_TRUE(work_continues(1));
    }
    // Deferred, a poll still measures memory when its rows are due.
    for (uint64_t i = 0; i < kMeasureRows; ++i) ASSERT_TRUE(work_continues(1));
    EXPECT_EQ(recorded.planned.size(), 1u);
    EXPECT_EQ(decisions.asked, 0);
    EXPECT_EQ(scope.stop(), WorkStop::None);
  }
  EXPECT_FALSE(work_continues(0));
  EXPECT_EQ(decisions.asked, 1);
  EXPECT_EQ(scope.stop(), WorkStop::Interrupt);
}

TEST(WorkLimitsTest, AnInnerScopeHidesTheOuterOneUntilItEnds) {
  Recorded outer_record;
  WorkLimitsScope outer(outer_record.limits());
  for (uint64_t i = 0; i < kMeasureRows - 10; ++i) ASSERT_TRUE(work_continues(1));
  {
    WorkLimits inner_limits;
    inner_limits.interruptible = true;
    WorkLimitsScope inner(inner_limits);
    // No memory watched inside: many rows measure nothing.
    EXPECT_TRUE(work_continues(100 * kMeasureRows, 100 * kMeasureBytes));
    note_interrupt();
    EXPECT_FALSE(work_continues(1));
    EXPECT_EQ(stopped_work(), &inner);
  }
  // The outer scope ignores interrupts, keeps no stop of the inner one, and
  // goes on counting its own rows where it left off.
  EXPECT_EQ(stopped_work(), nullptr);
  EXPECT_TRUE(work_continues(9));
  EXPECT_TRUE(outer_record.planned.empty());
  EXPECT_TRUE(work_continues(1));
  EXPECT_EQ(outer_record.planned.size(), 1u);
}

TEST(WorkLimitsTest, ScopesBelongToTheirThread) {
  Recorded recorded(1);
  WorkLimitsScope scope(recorded.limits(true));
  EXPECT_FALSE(work_continues(kMeasureRows));
  bool other_went_on = false;
  std::thread other([&] { other_went_on = work_continues(10 * kMeasureRows) && stopped_work() == nullptr; });
  other.join();
  EXPECT_TRUE(other_went_on);
  EXPECT_EQ(scope.stop(), WorkStop::Memory);
}

TEST(WorkLimitsTest, PollEveryPollsOnceAStretchAnnouncingTheNextStretchsBytes) {
  Recorded recorded;
  WorkLimitsScope scope(recorded.limits());
  // Each stretch's bytes reach a measurement on their own, so that every
  // poll shows in the record.
  constexpr uint64_t kEvery = 128;
  PollEvery poll(kEvery, kMeasureBytes / kEvery);
  for (uint64_t i = 0; i < 10 * kEvery; ++i) ASSERT_TRUE(poll.step());
  EXPECT_EQ(recorded.planned.size(), 10u);
  // Counted in runs: one poll for a run that ends one stretch or more, none
  // for a run inside a stretch.
  ASSERT_TRUE(poll.steps(kEvery - 1));
  EXPECT_EQ(recorded.planned.size(), 10u);
  ASSERT_TRUE(poll.steps(250));
  EXPECT_EQ(recorded.planned.size(), 11u);
  ASSERT_TRUE(poll.steps(kEvery));
  EXPECT_EQ(recorded.planned, std::vector<uint64_t>(12, kEvery * (kMeasureBytes / kEvery)));
  // The items polled count as rows: a block of them is measured once.
  recorded.planned.clear();
  PollEvery rows;
  for (uint64_t i = 0; i + 1 < kMeasureRows; ++i) ASSERT_TRUE(rows.step());
  EXPECT_TRUE(recorded.planned.empty());
  ASSERT_TRUE(rows.step());
  EXPECT_EQ(recorded.planned, std::vector<uint64_t>{0});
}

TEST(WorkLimitsTest, WhenEveryPollMeasuresTheKthPollStopsTheWork) {
  // Each kind of poll, refused at its k-th measurement: it says no there,
  // and every later poll says no too.
  for (size_t k = 1; k <= 4; ++k) {
    Recorded recorded(k);
    WorkLimits limits = recorded.limits();
    limits.every_poll_measures = true;
    WorkLimitsScope scope(limits);
    PollEvery poll(kItemsPerPoll, 3);
    size_t went_on = 0;
    while (poll.step()) ++went_on;
    EXPECT_EQ(went_on, k - 1);
    EXPECT_EQ(recorded.planned.back(), 3u) << "a stretch of one item is announced";
    EXPECT_FALSE(work_continues(0));
    EXPECT_FALSE(poll.step());
    EXPECT_EQ(scope.stop(), WorkStop::Memory);
    EXPECT_EQ(stopped_work_text(), "Memory limit exceeded: measured " + std::to_string(k));
  }
  Recorded recorded(3);
  WorkLimits limits = recorded.limits();
  limits.every_poll_measures = true;
  WorkLimitsScope scope(limits);
  EXPECT_TRUE(work_continues(0));
  EXPECT_TRUE(work_continues(1));
  EXPECT_FALSE(work_continues(0));
  EXPECT_EQ(recorded.planned.size(), 3u);
}

TEST(WorkLimitsTest, ForEachBatchCoversTheRangeAndStopsBetweenBatches) {
  // Each poll between two batches announces a block of memory an item of
  // the next, so that every poll measures; with every_poll_measures the
  // batches hold one item each.
  constexpr uint64_t kBlock = kMeasureBytes;
  struct Case {
    uint64_t n, batch;
    bool every_poll_measures;
    size_t refuse_from;
    std::vector<std::pair<uint64_t, uint64_t>> batches;
    std::vector<uint64_t> planned;
    bool done;
  };
  const Case cases[] = {
      {0, 4, false, 0, {}, {}, true},
      {10, 4, false, 0, {{0, 4}, {4, 8}, {8, 10}}, {4 * kBlock, 2 * kBlock}, true},
      {8, 4, false, 0, {{0, 4}, {4, 8}}, {4 * kBlock}, true},
      {3, 4, false, 1, {{0, 3}}, {}, true},
      {10, 4, false, 1, {{0, 4}}, {4 * kBlock}, false},
      {10, 4, false, 2, {{0, 4}, {4, 8}}, {4 * kBlock, 2 * kBlock}, false},
      {3, 4, true, 0, {{0, 1}, {1, 2}, {2, 3}}, {kBlock, kBlock}, true},
      {3, 4, true, 2, {{0, 1}, {1, 2}}, {kBlock, kBlock}, false},
  };
  for (const Case& c : cases) {
    Recorded recorded(c.refuse_from);
    WorkLimits limits = recorded.limits();
    limits.every_poll_measures = c.every_poll_measures;
    WorkLimitsScope scope(limits);
    std::vector<std::pair<uint64_t, uint64_t>> seen;
    const bool done =
        for_each_batch(c.n, c.batch, [&](uint64_t begin, uint64_t end) { seen.emplace_back(begin, end); }, kBlock);
    const std::string name = std::to_string(c.n) + "/" + std::to_string(c.batch) + (c.every_poll_measures ? "*" : "");
    EXPECT_EQ(done, c.done) << name;
    EXPECT_EQ(seen, c.batches) << name;
    EXPECT_EQ(recorded.planned, c.planned) << name;
  }
}

}  // namespace
}  // namespace vv
