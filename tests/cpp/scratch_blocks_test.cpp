// Scratch blocks: which freed blocks a thread keeps and hands out again, the
// bound on what it keeps, and the ways kept blocks go back to the system.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "table/utils/scratch_blocks.h"
#include "table/utils/scratch_vector.h"
#include "table/utils/work_limits.h"

namespace vv {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

// The process's resident size in bytes.
uint64_t resident_bytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  unsigned long long size = 0, resident = 0;
  EXPECT_EQ(std::fscanf(statm, "%llu %llu", &size, &resident), 2);
  std::fclose(statm);
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Each test starts with nothing kept by its thread.
class ScratchBlocksTest : public ::testing::Test {
 protected:
  void SetUp() override { release_kept_scratch(false); }
  void TearDown() override { release_kept_scratch(false); }
};

TEST_F(ScratchBlocksTest, AFreedBlockServesTheNextRequestOfItsSizeClassAndIsGivenBackOnAnyOther) {
  struct Case {
    size_t first;
    size_t second;
    bool same_block;
  };
  const Case cases[] = {
      {3 * kMiB, 3 * kMiB, true},
      {3 * kMiB, 3 * kMiB - 4096, true},                    // one class: rounded up alike
      {3 * kMiB, 5 * kMiB, false},                          // a larger class
      {5 * kMiB, 3 * kMiB, false},                          // a smaller class: not a larger block
      {kScratchSmallest - 8, kScratchSmallest - 8, false},  // small: the C library's, never kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
    void* first = scratch_allocate(c.first);
    std::memset(first, 7, c.first);
    scratch_free(first, c.first);
    EXPECT_EQ(kept_scratch_bytes() > 0, c.first >= kScratchSmallest);
    void* second = scratch_allocate(c.second);
    std::memset(second, 9, c.second);
    if (c.same_block) {
      EXPECT_EQ(second, first);
    }
    // Taken again, or given back before fresh memory was mapped: a kept
    // block never sits beside a fresh one.
    EXPECT_EQ(kept_scratch_bytes(), 0u);
    scratch_free(second, c.second);
    release_kept_scratch(false);
    EXPECT_EQ(kept_scratch_bytes(), 0u);
  }
}

TEST_F(ScratchBlocksTest, AThreadKeepsAtMostItsBoundAndTheNewestBlocks) {
  // More blocks than may be kept, then more bytes than may be kept.
  std::vector<void*> blocks;
  for (size_t i = 0; i < kScratchKept + 4; ++i) blocks.push_back(scratch_allocate(kMiB));
  for (void* block : blocks) scratch_free(block, kMiB);
  EXPECT_EQ(kept_scratch_bytes(), kScratchKept * kMiB);
  // The oldest were dropped: the last freed is handed out first.
  void* again = scratch_allocate(kMiB);
  EXPECT_EQ(again, blocks.back());
  scratch_free(again, kMiB);

  const size_t large = kScratchKeptBytes / 2;
  void* a = scratch_allocate(large);
  void* b = scratch_allocate(large);
  void* c = scratch_allocate(large);
  scratch_free(a, large);
  scratch_free(b, large);
  scratch_free(c, large);
  EXPECT_LE(kept_scratch_bytes(), kScratchKeptBytes);
  // A block larger than the whole bound is never kept.
  void* huge = scratch_allocate(kScratchKeptBytes + kMiB);
  release_kept_scratch(false);
  scratch_free(huge, kScratchKeptBytes + kMiB);
  EXPECT_EQ(kept_scratch_bytes(), 0u);
}

TEST_F(ScratchBlocksTest, TheArraysOfATenMillionRowAnswerOfThreeColumnsAreAllKeptForTheNextQuery) {
  // Per column 8 bytes of cell bits and a state byte per row, allocated
  // column by column and freed in that order, then asked for again: every
  // array is a kept block, none fresh memory.
  const size_t rows = 10'000'000;
  std::vector<std::pair<void*, size_t>> arrays;
  for (size_t column = 0; column < 3; ++column)
    for (const size_t bytes : {rows * sizeof(uint64_t), rows}) arrays.emplace_back(scratch_allocate(bytes), bytes);
  std::vector<void*> first;
  for (const auto& [block, bytes] : arrays) {
    first.push_back(block);
    scratch_free(block, bytes);
  }
  for (auto& [block, bytes] : arrays) block = scratch_allocate(bytes);
  for (const auto& [block, bytes] : arrays) {
    EXPECT_NE(std::find(first.begin(), first.end(), block), first.end()) << bytes << " bytes from fresh memory";
    scratch_free(block, bytes);
  }
}

TEST_F(ScratchBlocksTest, KeptBlocksGoBackToTheSystemAndNeverRaiseThePeak) {
  const size_t bytes = 64 * kMiB;
  const uint64_t before = resident_bytes();
  void* block = scratch_allocate(bytes);
  std::memset(block, 1, bytes);
  scratch_free(block, bytes);
  EXPECT_EQ(kept_scratch_bytes(), bytes);  // 64 MiB is a class of its own
  EXPECT_GE(resident_bytes(), before + bytes - 4 * kMiB);
  EXPECT_EQ(release_kept_scratch(false), bytes);
  EXPECT_LE(resident_bytes(), before + 4 * kMiB);

  // Kept, then a request of another size: the kept block goes back before
  // the fresh one is touched, so the two are never resident together.
  block = scratch_allocate(bytes);
  std::memset(block, 1, bytes);
  scratch_free(block, bytes);
  void* other = scratch_allocate(bytes / 2);
  std::memset(other, 1, bytes / 2);
  EXPECT_LE(resident_bytes(), before + bytes / 2 + 4 * kMiB);
  scratch_free(other, bytes / 2);
}

TEST_F(ScratchBlocksTest, KeptBlocksBelongToTheFreeingThreadAndAnyThreadMayReleaseAll) {
  const size_t bytes = 8 * kMiB;
  void* block = scratch_allocate(bytes);
  size_t kept_there = 0;
  std::thread([&] {
    // A block this thread took and freed is kept.
    scratch_free(scratch_allocate(bytes), bytes);
    EXPECT_EQ(kept_scratch_bytes(), bytes);
    void* own = scratch_allocate(bytes);
    scratch_free(block, bytes);
    kept_there = kept_scratch_bytes();
    scratch_free(own, bytes);
    // Another thread's release takes what this one keeps.
    std::thread([&] { EXPECT_EQ(release_kept_scratch(true), 2 * bytes); }).join();
    EXPECT_EQ(kept_scratch_bytes(), 0u);
  }).join();
  EXPECT_EQ(kept_there, bytes);
  EXPECT_EQ(kept_scratch_bytes(), 0u);
  std::thread([&] { scratch_free(scratch_allocate(kMiB), kMiB); }).join();
  // A thread that ended gave back what it kept; so did one that only freed.
  void* freed_elsewhere = scratch_allocate(bytes);
  std::thread([&] { scratch_free(freed_elsewhere, bytes); }).join();
  EXPECT_EQ(release_kept_scratch(true), 0u);
}

TEST_F(ScratchBlocksTest, AStoppedScopeGivesItsThreadsBlocksBackAndAFinishedOneKeepsThem) {
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped" : "finished");
    {
      WorkLimits limits;
      limits.measure = [stopped](const MemoryAsk&) -> MemoryVerdict {
        if (stopped) return {0, "Memory limit exceeded"};
        return {};
      };
      WorkLimitsScope scope(std::move(limits));
      ScratchVector<uint64_t> cells(kMiB);
      EXPECT_EQ(work_continues(0, kMeasureBytes), !stopped);
    }
    EXPECT_EQ(kept_scratch_bytes() > 0, !stopped);
    release_kept_scratch(false);
  }
}

}  // namespace
}  // namespace vv
