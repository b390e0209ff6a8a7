#include "view/utils/execution_context.h"

#include <gtest/gtest.h>

#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "table/utils/internal_stop.h"
#include "table/utils/random.h"
#include "view/utils/vrow_id.h"

namespace vv {
namespace {

constexpr uint64_t kBit63 = uint64_t{1} << 63;

struct ScriptedDraws {
  explicit ScriptedDraws(std::function<uint64_t()> source) { random::set_source_for_tests(std::move(source)); }
  ~ScriptedDraws() { random::set_source_for_tests(nullptr); }
};

bool in_tracker(uint64_t id) { return vrow_id::used_id_tracker().lock()->contains(id); }

TEST(ExecutionContextTest, WithoutAContextIdsComeFromTheTracker) {
  ASSERT_EQ(current_execution_context(), nullptr);
  EXPECT_EQ(try_generate_row_id(), std::nullopt);
  const uint64_t id = draw_virtual_row_id();
  EXPECT_GE(id, kBit63 + 1);
  EXPECT_TRUE(in_tracker(id));
}

TEST(ExecutionContextTest, ContextIdsAreDistinctAndNeverReachTheTracker) {
  const auto context = ExecutionContext::new_context();
  EXPECT_EQ(context->virtual_flag, 1);
  ExecutionContextScope scope(context);
  std::set<uint64_t> seen;
  for (int i = 0; i < 3000; ++i) {
    const uint64_t id = i % 2 == 0 ? *try_generate_row_id() : draw_virtual_row_id();
    EXPECT_GE(id, kBit63 + 1);
    EXPECT_TRUE(seen.insert(id).second);
    EXPECT_FALSE(in_tracker(id));
  }
  EXPECT_EQ(context->used_ids.lock()->size(), 3000u);
}

TEST(ExecutionContextTest, ARepeatedDrawIsRedrawnWithinTheContext) {
  ExecutionContextScope scope(ExecutionContext::new_context());
  std::vector<uint64_t> draws = {41, 41, 41, 52};
  size_t next = 0;
  ScriptedDraws scripted([&] { return draws[next++]; });
  EXPECT_EQ(try_generate_row_id(), kBit63 + 42);
  EXPECT_EQ(try_generate_row_id(), kBit63 + 53);
  EXPECT_EQ(next, 4u);
}

TEST(ExecutionContextTest, FlagZeroLeavesBit63Clear) {
  const auto context = ExecutionContext::new_context();
  context->virtual_flag = 0;
  ExecutionContextScope scope(context);
  ScriptedDraws scripted([] { return uint64_t{99}; });
  EXPECT_EQ(try_generate_row_id(), 100u);
}

TEST(ExecutionContextTest, ScopesRestoreThePreviousContext) {
  const auto outer = ExecutionContext::new_context();
  const auto inner = ExecutionContext::new_context();
  {
    ExecutionContextScope outer_scope(outer);
    {
      ExecutionContextScope inner_scope(inner);
      EXPECT_EQ(current_execution_context(), inner);
      {
        ExecutionContextScope none(nullptr);
        EXPECT_EQ(current_execution_context(), nullptr);
      }
      EXPECT_EQ(current_execution_context(), inner);
    }
    EXPECT_EQ(current_execution_context(), outer);
    try {
      ExecutionContextScope failing(inner);
      throw std::runtime_error("query failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(current_execution_context(), outer);
    try {
      ExecutionContextScope stopping(inner);
      internal_stop("stopped");
    } catch (const InternalStop&) {
    }
    EXPECT_EQ(current_execution_context(), outer);
  }
  EXPECT_EQ(current_execution_context(), nullptr);
  // Only the test's own references remain.
  EXPECT_EQ(outer.use_count(), 1);
  EXPECT_EQ(inner.use_count(), 1);
}

TEST(ExecutionContextTest, EachThreadHasItsOwnSlot) {
  const auto context = ExecutionContext::new_context();
  ExecutionContextScope scope(context);
  std::shared_ptr<ExecutionContext> seen_there = context;
  std::optional<uint64_t> drawn_there = 1;
  std::thread other([&] {
    seen_there = current_execution_context();
    drawn_there = try_generate_row_id();
  });
  other.join();
  EXPECT_EQ(seen_there, nullptr);
  EXPECT_EQ(drawn_there, std::nullopt);
  EXPECT_EQ(current_execution_context(), context);
}

// Draws once more while the thread tears down its thread-local objects, after
// the context slot is gone.
struct DrawsAtThreadExit {
  std::optional<uint64_t>* result;
  ~DrawsAtThreadExit() { *result = try_generate_row_id(); }
};

TEST(ExecutionContextTest, ASlotGoneAtThreadExitGivesNoContext) {
  const auto context = ExecutionContext::new_context();
  std::optional<uint64_t> at_exit = 1;
  std::thread other([&] {
    thread_local DrawsAtThreadExit late{&at_exit};  // made first, so torn down after the slot
    (void)late;
    // A scope that never ends leaves the context installed: the slot holds it
    // until the thread ends.
    alignas(ExecutionContextScope) static unsigned char storage[sizeof(ExecutionContextScope)];
    new (storage) ExecutionContextScope(context);
    EXPECT_TRUE(try_generate_row_id().has_value());
  });
  other.join();
  EXPECT_EQ(at_exit, std::nullopt);
  EXPECT_EQ(context.use_count(), 1);  // the slot released its reference
}

TEST(ExecutionContextTest, ExhaustionStopsAndPoisonsTheContext) {
  const auto context = ExecutionContext::new_context();
  ExecutionContextScope scope(context);
  int calls = 0;
  ScriptedDraws scripted([&] {
    ++calls;
    return uint64_t{7};
  });
  EXPECT_EQ(try_generate_row_id(), kBit63 + 8);
  calls = 0;
  try {
    try_generate_row_id();
    ADD_FAILURE() << "expected an internal stop";
  } catch (const InternalStop& stop) {
    EXPECT_EQ(stop.message(), "Failed to generate unique ID after 10000 attempts in execution context");
  }
  EXPECT_EQ(calls, 10000);
  try {
    try_generate_row_id();
    ADD_FAILURE() << "expected an internal stop";
  } catch (const InternalStop& stop) {
    EXPECT_EQ(stop.message(), kPoisonedMessage);
  }
}

TEST(ExecutionContextTest, RowsStoredTogetherDrawAsRowsAddedOneAtATime) {
  // No context: from the process-wide tracker, which records them.
  const std::vector<uint64_t> tracked = draw_virtual_row_ids(50);
  ASSERT_EQ(tracked.size(), 50u);
  for (const uint64_t id : tracked) {
    EXPECT_GE(id, kBit63 + 1);
    EXPECT_TRUE(in_tracker(id));
  }
  EXPECT_EQ(std::set<uint64_t>(tracked.begin(), tracked.end()).size(), 50u);
  // A context: from its set, and a repeat is redrawn within it.
  const auto context = ExecutionContext::new_context();
  ExecutionContextScope scope(context);
  const uint64_t first = draw_virtual_row_id();
  const uint64_t repeat = (first & ~kBit63) - 1;
  std::vector<uint64_t> draws = {repeat, 77, 88};
  size_t next = 0;
  ScriptedDraws scripted([&] { return draws.at(next++); });
  const std::vector<uint64_t> ids = draw_virtual_row_ids(2);
  EXPECT_EQ(ids, (std::vector<uint64_t>{kBit63 + 78, kBit63 + 89}));
  EXPECT_EQ(context->used_ids.lock()->size(), 3u);
  for (const uint64_t id : ids) EXPECT_FALSE(in_tracker(id));
}

}  // namespace
}  // namespace vv
