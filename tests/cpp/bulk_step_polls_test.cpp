// The long steps of a bulk load (drawing row ids, entering them into the
// used-id set, sorting keys and value indexes) poll the work limits as they
// go, so that an interrupt stops them within a fraction of a second: each
// calls its poll many times over millions of items, answers as it does
// without a poll while the poll lets it go on, and reports a stop wherever
// the poll says no.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "table/utils/flat_hash.h"
#include "table/utils/position_sort.h"
#include "table/utils/random.h"
#include "table/utils/row_id.h"
#include "table/utils/scratch_vector.h"
#include "table/utils/work_limits.h"

namespace vv {
namespace {

constexpr size_t kItems = size_t{3} << 20;

// The poll's calls so far, and the call that says no (0: none does).
thread_local size_t polls = 0;
thread_local size_t stop_at = 0;
bool counting_poll() { return ++polls != stop_at; }

std::vector<uint64_t> random_keys(size_t n, uint64_t mask) {
  std::vector<uint64_t> keys(n);
  for (uint64_t& key : keys) key = random::next_u64() & mask;
  return keys;
}

// One step run with a poll (true: it went to its end) and the output to
// compare with the same step run without one.
struct Step {
  std::string name;
  std::function<bool(WorkPoll, std::vector<uint64_t>&)> run;
};

std::vector<Step> steps() {
  std::vector<Step> out;
  // Keys of any bits, of few values, and keys below 2^32 but one: the first
  // split then leaves one part of nearly every key, split further within.
  std::vector<std::pair<std::string, std::vector<uint64_t>>> key_sets = {
      {"any", random_keys(kItems, ~uint64_t{0})},
      {"few", random_keys(kItems, 1023)},
      {"skewed", random_keys(kItems, 0xFFFFFFFF)},
  };
  key_sets.back().second[kItems / 2] = uint64_t{1} << 63;
  for (const auto& [kind, keys] : key_sets) {
    out.push_back({"sort_keys_into " + kind, [keys](WorkPoll poll, std::vector<uint64_t>& result) {
                     std::vector<uint64_t> sorted(keys.size());
                     std::vector<uint32_t> positions(keys.size());
                     const bool done = sort_keys_into(keys.data(), keys.size(), sorted.data(), positions.data(), poll);
                     result.assign(positions.begin(), positions.end());
                     return done;
                   }});
    out.push_back({"sort_keys_alone_into " + kind, [keys](WorkPoll poll, std::vector<uint64_t>& result) {
                     result.resize(keys.size());
                     return sort_keys_alone_into(keys.data(), keys.size(), result.data(), poll);
                   }});
    out.push_back({"sort_positions_by_key " + kind, [keys](WorkPoll poll, std::vector<uint64_t>& result) {
                     const std::vector<uint32_t> skipped = {0, 5, 17, 1000};
                     std::vector<uint32_t> positions(keys.size() - skipped.size());
                     ScratchVector<uint64_t> scratch;
                     const bool done = sort_positions_by_key(
                         keys.size(), skipped, [&](uint32_t p) { return keys[p]; }, positions.data(), scratch, poll);
                     result.assign(positions.begin(), positions.end());
                     return done;
                   }});
  }
  const std::vector<uint64_t> keys = random_keys(kItems, ~uint64_t{0} >> 1);
  out.push_back({"insert_all", [keys](WorkPoll poll, std::vector<uint64_t>& result) {
                   FlatHashSet64 set;
                   set.insert(keys[7]);
                   std::vector<uint64_t> scratch(keys.size());
                   std::vector<uint64_t> refused;
                   const bool done = set.insert_all(keys, scratch, refused, poll);
                   result = {set.size(), refused.size()};
                   return done;
                 }});
  return out;
}

TEST(BulkStepPollsTest, StepsPollOftenAnswerAsWithoutAPollAndStopWhereTold) {
  for (const Step& step : steps()) {
    SCOPED_TRACE(step.name);
    std::vector<uint64_t> unpolled;
    ASSERT_TRUE(step.run(nullptr, unpolled));
    polls = 0;
    stop_at = 0;
    std::vector<uint64_t> polled;
    ASSERT_TRUE(step.run(counting_poll, polled));
    EXPECT_EQ(polled, unpolled);
    // A poll every half million items or more often.
    const size_t calls = polls;
    EXPECT_GE(calls, kItems >> 19);
    for (const size_t stop : {size_t{1}, calls / 2 + 1, calls}) {
      polls = 0;
      stop_at = stop;
      std::vector<uint64_t> stopped;
      EXPECT_FALSE(step.run(counting_poll, stopped)) << "stop at poll " << stop << " of " << calls;
      EXPECT_EQ(polls, stop);
    }
  }
  stop_at = 0;
}

TEST(BulkStepPollsTest, DrawingManyIdsStopsWhereTheWorkLimitsSayAndKeepsWhatItEntered) {
  std::vector<uint64_t> ids(kItems);
  std::vector<uint64_t> scratch(kItems);
  polls = 0;
  stop_at = 0;
  const size_t before = RowId::registered_count();
  ASSERT_TRUE(RowId::new_ids(ids, scratch, counting_poll));
  EXPECT_EQ(RowId::registered_count(), before + kItems);
  const size_t calls = polls;
  EXPECT_GE(calls, kItems >> 19);
  for (const size_t stop : {size_t{1}, calls - 1, calls}) {
    polls = 0;
    stop_at = stop;
    const size_t held = RowId::registered_count();
    EXPECT_FALSE(RowId::new_ids(ids, scratch, counting_poll)) << "stop at poll " << stop << " of " << calls;
    EXPECT_EQ(polls, stop);
    // The ids entered before the stop stay used; none beyond the batch.
    EXPECT_LE(RowId::registered_count(), held + kItems);
  }
  stop_at = 0;
}

}  // namespace
}  // namespace vv
