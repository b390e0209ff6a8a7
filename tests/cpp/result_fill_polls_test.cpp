// The steps that fill a result's columns and draw its row ids poll the work
// limits as they go, so that an interrupt stops them within a fraction of a
// second: a batch insertion given a poll answers as without one, and stops
// with nothing stored wherever the poll says no; a fill of result columns and
// a batched draw of virtual ids end with the stop when the limits stop them.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "table/storage/column.h"
#include "table/utils/flat_hash.h"
#include "table/utils/work_limits.h"
#include "view/utils/execution_context.h"
#include "view/virtual_table/row_copy.h"

namespace vv {
namespace {

constexpr size_t kRows = size_t{1} << 20;

// The poll's calls so far, and the call that says no (0: none does).
thread_local size_t polls = 0;
thread_local size_t stop_at = 0;
bool counting_poll() { return ++polls != stop_at; }

// kRows cells in descending row-id order (so the insertion must sort them),
// every 7th one Null; texts of a few values or numbers.
std::vector<RowCell> cells_of(ColumnType type) {
  std::vector<RowCell> cells;
  cells.reserve(kRows);
  for (size_t i = 0; i < kRows; ++i) {
    const uint64_t row_id = (kRows - i) * 3;
    if (i % 7 == 0)
      cells.emplace_back(row_id, ColumnValue(Null{}));
    else if (type == ColumnType::String)
      cells.emplace_back(row_id, ColumnValue("t" + std::to_string(i % 97)));
    else
      cells.emplace_back(row_id, ColumnValue(static_cast<int64_t>(i * 2654435761u % 1000003)));
  }
  return cells;
}

// The column's cells at a spread of the rows, to compare two insertions by.
std::vector<std::optional<ColumnValue>> sample(const Column& column) {
  std::vector<std::optional<ColumnValue>> cells;
  for (size_t i = 0; i < kRows; i += 4099) cells.push_back(column.get((kRows - i) * 3));
  return cells;
}

TEST(ResultFillPollsTest, BatchInsertionAnswersAsWithoutAPollAndStopsWithNothingStored) {
  for (const ColumnType type : {ColumnType::Int64, ColumnType::String}) {
    SCOPED_TRACE(std::string(column_type_name(type)));
    const std::vector<RowCell> cells = cells_of(type);
    Column unpolled(type);
    ASSERT_TRUE(unpolled.insert_many(cells).has_value());
    polls = 0;
    stop_at = 0;
    Column polled(type);
    ASSERT_TRUE(polled.insert_many(cells, false, counting_poll).has_value());
    EXPECT_EQ(polled.row_count(), kRows);
    EXPECT_EQ(sample(polled), sample(unpolled));
    const size_t calls = polls;
    // A poll at least every quarter million cells.
    EXPECT_GE(calls, kRows >> 18);
    for (const size_t stop : {size_t{1}, calls / 2 + 1, calls}) {
      polls = 0;
      stop_at = stop;
      Column stopped(type);
      const auto inserted = stopped.insert_many(cells, false, counting_poll);
      ASSERT_FALSE(inserted.has_value()) << "stop at poll " << stop << " of " << calls;
      EXPECT_EQ(inserted.error(), ColumnError::invalid_operation(stopped_work_text()));
      EXPECT_EQ(polls, stop);
      EXPECT_EQ(stopped.row_count(), 0u);
      EXPECT_FALSE(stopped.get(cells.front().first).has_value());
    }
  }
  stop_at = 0;
}

// Limits that only watch interrupts.
WorkLimits interruptible() {
  WorkLimits limits;
  limits.interruptible = true;
  return limits;
}

// Work limits that refuse at the k-th measurement (0: never), counting them.
struct CountedLimits {
  size_t measured = 0;
  size_t refuse_at = 0;
  WorkLimits limits() {
    WorkLimits limits;
    limits.measure = [this](const MemoryAsk&) -> MemoryVerdict {
      if (++measured == refuse_at) return {0, "refused at " + std::to_string(measured)};
      return {0, std::nullopt};
    };
    limits.interruptible = true;
    return limits;
  }
};

TEST(ResultFillPollsTest, AFillOfResultColumnsEndsWithTheStopAndKeepsNoCell) {
  std::vector<uint64_t> ids(kRows);
  for (size_t i = 0; i < kRows; ++i) ids[i] = (uint64_t{1} << 63) | (i * 7919 % kRows + 1);
  const auto values_of = [](ColumnType type) {
    std::vector<ColumnValue> values;
    for (RowCell& cell : cells_of(type)) values.push_back(std::move(cell.second));
    return values;
  };
  for (const ColumnType type : {ColumnType::Int64, ColumnType::String}) {
    SCOPED_TRACE(std::string(column_type_name(type)));
    CountedLimits counted;
    {
      WorkLimitsScope scope(counted.limits());
      Column column(type);
      std::vector<ColumnValue> values = values_of(type);
      ASSERT_TRUE(ColumnFiller(ids).fill(column, 4, values).has_value());
      EXPECT_EQ(column.row_count(), kRows);
    }
    const size_t measurements = counted.measured;
    ASSERT_GE(measurements, 4u);
    for (const size_t refuse : {size_t{1}, measurements / 2, measurements}) {
      CountedLimits refusing{0, refuse};
      WorkLimitsScope scope(refusing.limits());
      Column column(type);
      std::vector<ColumnValue> values = values_of(type);
      const auto filled = ColumnFiller(ids).fill(column, 4, values);
      ASSERT_FALSE(filled.has_value()) << "refused at measurement " << refuse << " of " << measurements;
      EXPECT_EQ(filled.error(), "refused at " + std::to_string(refuse));
      EXPECT_EQ(scope.stop(), WorkStop::Memory);
      EXPECT_EQ(column.row_count(), 0u);
    }
  }
}

TEST(ResultFillPollsTest, BatchedDrawsAreDistinctAndStopOnAnInterrupt) {
  for (const bool in_context : {false, true}) {
    SCOPED_TRACE(in_context ? "in a context" : "without a context");
    ExecutionContextScope context(in_context ? ExecutionContext::new_context() : nullptr);
    const size_t n = 3 * kVirtualDrawBatch + 5;
    {
      WorkLimitsScope scope(interruptible());
      const std::optional<std::vector<uint64_t>> ids = draw_virtual_row_ids_in_batches(n);
      ASSERT_TRUE(ids.has_value());
      ASSERT_EQ(ids->size(), n);
      FlatHashSet64 distinct;
      for (const uint64_t id : *ids) {
        EXPECT_NE(id >> 63, 0u);
        EXPECT_TRUE(distinct.insert(id));
      }
    }
    WorkLimitsScope scope(interruptible());
    note_interrupt();
    EXPECT_FALSE(draw_virtual_row_ids_in_batches(n).has_value());
    EXPECT_EQ(scope.stop(), WorkStop::Interrupt);
    EXPECT_EQ(stopped_work_text(), kInterruptedText);
  }
}

}  // namespace
}  // namespace vv
