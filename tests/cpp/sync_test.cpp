#include "table/utils/sync.h"

#include <gtest/gtest.h>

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
  // The non-throwing forms report the poisoning as a value and leave the lock usable.
  EXPECT_FALSE(lock.read_checked().has_value());
  EXPECT_FALSE(lock.read_checked().has_value());
  EXPECT_FALSE(lock.write_checked().has_value());
  EXPECT_FALSE(lock.write_checked().has_value());
  EXPECT_FALSE(lock.read_checked().has_value());
}

TEST(SyncTest, GuardsReleaseOnNormalExit) {
  RwLock<int> lock(0);
  {
    auto guard = lock.write_checked();
    ASSERT_TRUE(guard.has_value());
    **guard = 2;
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

}  // namespace
}  // namespace vv
