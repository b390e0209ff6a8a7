// Work limits: when a poll measures, what it passes on, how a stop is kept,
// and how scopes nest and stay with their thread.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "table/utils/work_limits.h"

namespace vv {
namespace {

// Limits whose measurements are recorded (the planned bytes of each) and
// refused from the `refuse_from`-th on (counting from 1; 0: never).
struct Recorded {
  std::vector<uint64_t> planned;
  size_t refuse_from = 0;

  WorkLimits limits(bool interruptible = false) {
    WorkLimits limits;
    limits.interruptible = interruptible;
    limits.measure = [this](uint64_t bytes) -> std::optional<std::string> {
      planned.push_back(bytes);
      if (refuse_from != 0 && planned.size() >= refuse_from)
        return "Memory limit exceeded: measured " + std::to_string(planned.size());
      return std::nullopt;
    };
    return limits;
  }
};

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
  Recorded recorded{{}, 2};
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
  Recorded recorded{{}, 1};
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
    Recorded recorded{{}, k};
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
  Recorded recorded{{}, 3};
  WorkLimits limits = recorded.limits();
  limits.every_poll_measures = true;
  WorkLimitsScope scope(limits);
  EXPECT_TRUE(work_continues(0));
  EXPECT_TRUE(work_continues(1));
  EXPECT_FALSE(work_continues(0));
  EXPECT_EQ(recorded.planned.size(), 3u);
}

TEST(WorkLimitsTest, ForEachBatchCoversTheRangeAndStopsBetweenBatches) {
  // Each poll between two batches announces 5 bytes an item of the next.
  struct Case {
    uint64_t n, batch;
    size_t refuse_from;
    std::vector<std::pair<uint64_t, uint64_t>> batches;
    std::vector<uint64_t> planned;
    bool done;
  };
  const Case cases[] = {
      {0, 4, 0, {}, {}, true},
      {10, 4, 0, {{0, 4}, {4, 8}, {8, 10}}, {20, 10}, true},
      {8, 4, 0, {{0, 4}, {4, 8}}, {20}, true},
      {3, 4, 1, {{0, 3}}, {}, true},
      {10, 4, 1, {{0, 4}}, {20}, false},
      {10, 4, 2, {{0, 4}, {4, 8}}, {20, 10}, false},
  };
  for (const Case& c : cases) {
    Recorded recorded{{}, c.refuse_from};
    WorkLimits limits = recorded.limits();
    limits.every_poll_measures = true;
    WorkLimitsScope scope(limits);
    std::vector<std::pair<uint64_t, uint64_t>> seen;
    const bool done =
        for_each_batch(c.n, c.batch, [&](uint64_t begin, uint64_t end) { seen.emplace_back(begin, end); }, 5);
    EXPECT_EQ(done, c.done) << c.n << "/" << c.batch;
    EXPECT_EQ(seen, c.batches) << c.n << "/" << c.batch;
    EXPECT_EQ(recorded.planned, c.planned) << c.n << "/" << c.batch;
  }
}

}  // namespace
}  // namespace vv
