#include "table/utils/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "expected_failures.h"

namespace vv {
namespace {

using testing::stop_message;

TEST(SyncTest, StopUnderMutexPoisonsIt) {
  Mutex<int> mutex(1);
  EXPECT_EQ(*mutex.lock(), 1);
  EXPECT_EQ(stop_message([&] {
              auto guard = mutex.lock();
              *guard = 2;
              internal_stop("boom");
            }),
            "boom");
  EXPECT_TRUE(mutex.is_poisoned());
  EXPECT_EQ(stop_message([&] { mutex.lock(); }), kPoisonedMessage);
  EXPECT_FALSE(mutex.lock_checked().has_value());
}

TEST(SyncTest, MonitorMutexNeverPoisons) {
  Mutex<int, Poisoning::Never> mutex(1);
  EXPECT_EQ(stop_message([&] {
              auto guard = mutex.lock();
              internal_stop("boom");
            }),
            "boom");
  EXPECT_FALSE(mutex.is_poisoned());
  EXPECT_EQ(*mutex.lock(), 1);
}

TEST(SyncTest, RwLockPoisonsOnlyUnderWrite) {
  RwLock<int> lock(5);
  EXPECT_EQ(stop_message([&] {
              auto guard = lock.read();
              internal_stop("read stop");
            }),
            "read stop");
  EXPECT_FALSE(lock.is_poisoned());
  EXPECT_EQ(*lock.read(), 5);

  EXPECT_EQ(stop_message([&] {
              auto guard = lock.write();
              *guard = 6;
              internal_stop("write stop");
            }),
            "write stop");
  EXPECT_TRUE(lock.is_poisoned());
  EXPECT_EQ(stop_message([&] { lock.read(); }), kPoisonedMessage);
  EXPECT_EQ(stop_message([&] { lock.write(); }), kPoisonedMessage);
  // The non-throwing read reports the poisoning as a value, every time.
  EXPECT_FALSE(lock.read_checked().has_value());
  EXPECT_FALSE(lock.read_checked().has_value());
}

TEST(SyncTest, GuardsReleaseOnNormalExit) {
  RwLock<int> lock(0);
  {
    auto guard = lock.write();
    *guard = 2;
  }
  {
    auto guard = lock.write();
    *guard += 1;
  }
  {
    auto a = lock.read();
    auto b = lock.read();  // readers share
    EXPECT_EQ(*a + *b, 6);
  }
  EXPECT_FALSE(lock.is_poisoned());
}

// A write group holds its locks until it ends and then frees them all; a
// stop unwinding through it poisons every lock it took and no other, and a
// group that lives and ends inside a destructor run by that unwinding
// poisons nothing.
TEST(SyncTest, WriteGroupsReleaseTogetherAndPoisonTogether) {
  RwLock<int> first(1), second(2), third(3), spare(4);
  {
    RwLock<int>::WriteGroup<2> group;
    int* a = group.take(first);
    int* b = group.take(second);
    ASSERT_TRUE(a && b);
    *a += 10;
    *b += 10;
  }
  EXPECT_EQ(*first.read() + *second.read(), 23);
  EXPECT_FALSE(first.is_poisoned() || second.is_poisoned());

  struct WritesSpareWhenUnwound {
    RwLock<int>& lock;
    ~WritesSpareWhenUnwound() {
      RwLock<int>::WriteGroup<1> group;
      if (int* value = group.take(lock)) *value = 5;
    }
  };
  EXPECT_EQ(stop_message([&] {
              RwLock<int>::WriteGroup<2> group;
              group.take(first);
              group.take(third);
              WritesSpareWhenUnwound later{spare};
              internal_stop("group stop");
            }),
            "group stop");
  EXPECT_TRUE(first.is_poisoned());
  EXPECT_TRUE(third.is_poisoned());
  EXPECT_FALSE(second.is_poisoned());
  EXPECT_FALSE(spare.is_poisoned());
  EXPECT_EQ(*spare.read(), 5);
  // A poisoned lock is refused and not held: the group ends without it.
  RwLock<int>::WriteGroup<2> group;
  EXPECT_EQ(group.take(first), nullptr);
  EXPECT_NE(group.take(second), nullptr);
}

// Long enough for a thread that is going to block to have blocked.
void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

TEST(SyncTest, WriterWaitsUntilTheLastReaderLeaves) {
  RwLock<int> lock(0);
  std::atomic<bool> written{false};
  auto first = std::make_optional(lock.read());
  auto second = std::make_optional(lock.read());
  std::thread writer([&] {
    *lock.write() = 1;
    written = true;
  });
  pause();
  EXPECT_FALSE(written);
  first.reset();
  pause();
  EXPECT_FALSE(written);
  second.reset();
  writer.join();
  EXPECT_TRUE(written);
  EXPECT_EQ(*lock.read(), 1);
}

TEST(SyncTest, ReadersWaitForTheWriterAndSeeItsWrite) {
  RwLock<int> lock(0);
  std::vector<int> seen(3, -1);
  std::vector<std::thread> readers;
  {
    auto guard = lock.write();
    for (size_t r = 0; r < seen.size(); ++r) readers.emplace_back([&, r] { seen[r] = *lock.read(); });
    pause();
    *guard = 7;
  }
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(seen, std::vector<int>(3, 7));
}

// Readers are preferred: a thread that reads can read again while a writer
// waits, instead of waiting behind it for itself.
TEST(SyncTest, ReaderReadsAgainWhileAWriterWaits) {
  RwLock<int> lock(0);
  auto outer = std::make_optional(lock.read());
  std::thread writer([&] { *lock.write() = 2; });
  pause();
  EXPECT_EQ(*lock.read(), 0);
  outer.reset();
  writer.join();
  EXPECT_EQ(*lock.read(), 2);
}

// A writer that stops while others wait for it wakes them into the
// poisoning: the checked forms report it, the others stop again.
TEST(SyncTest, WaitersOfAStoppingWriterSeeThePoisoning) {
  RwLock<int> lock(0);
  std::atomic<int> poisoned_reads{0};
  std::atomic<int> stopped_writes{0};
  std::vector<std::thread> waiters;
  EXPECT_EQ(
      stop_message([&] {
        auto guard = lock.write();
        for (int t = 0; t < 2; ++t) {
          waiters.emplace_back([&] { poisoned_reads += !lock.read_checked().has_value(); });
          waiters.emplace_back([&] { stopped_writes += stop_message([&] { lock.write(); }) == kPoisonedMessage; });
        }
        pause();
        internal_stop("writer stop");
      }),
      "writer stop");
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(poisoned_reads, 2);
  EXPECT_EQ(stopped_writes, 2);
}

// Threads that read and write at random: a writer is always alone, readers
// see only whole writes, and no write is lost.
TEST(SyncTest, WritersAreAloneUnderContention) {
  struct Pair {
    uint64_t a = 0;
    uint64_t b = 0;
  };
  RwLock<Pair> lock;
  std::atomic<int> readers_inside{0};
  std::atomic<int> faults{0};
  constexpr int kThreads = 6;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if ((i + t) % 5 == 0) {
          auto pair = lock.write();
          faults += readers_inside.load() != 0;
          ++pair->a;
          std::this_thread::yield();
          ++pair->b;
        } else {
          auto pair = lock.read();
          ++readers_inside;
          faults += pair->a != pair->b;
          --readers_inside;
        }
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(faults, 0);
  EXPECT_EQ(lock.read()->a, uint64_t{kThreads * kRounds / 5});
  EXPECT_FALSE(lock.is_poisoned());
}

}  // namespace
}  // namespace vv
