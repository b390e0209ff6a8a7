// Tables of many columns cost work in proportion to their columns. Time is
// no measure in a test, so the work is counted instead: the heap blocks each
// step asks for and their bytes, counted by this program's own operator new.
// A step that builds something per column for every column (a text per pair
// of columns, a name list copied or a map rebuilt for each column) asks for
// blocks or bytes in proportion to the square of the columns, and so for
// about a hundred times as many at ten times the columns.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <variant>
#include <vector>

#include "manipulation/interface/database3.h"
#include "parquet_forge.h"
#include "sql/engine.h"
#include "sql/result/result_arrow.h"

namespace {

std::atomic<bool> counting{false};
std::atomic<uint64_t> blocks{0};
std::atomic<uint64_t> bytes{0};

void* counted(std::size_t size, std::size_t alignment = 0) {
  if (counting.load(std::memory_order_relaxed)) {
    blocks.fetch_add(1, std::memory_order_relaxed);
    bytes.fetch_add(size, std::memory_order_relaxed);
  }
  if (size == 0) size = 1;
  void* block = alignment > alignof(std::max_align_t)
                    ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
                    : std::malloc(size);
  return block;
}

void* counted_or_throw(std::size_t size, std::size_t alignment = 0) {
  if (void* block = counted(size, alignment)) return block;
  throw std::bad_alloc();
}

}  // namespace

// The replacements hand out malloc's blocks and give them back to free,
// which the compiler cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) { return counted_or_throw(size); }
void* operator new[](std::size_t size) { return counted_or_throw(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return counted_or_throw(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return counted_or_throw(size, static_cast<std::size_t>(alignment));
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }

namespace vv {
namespace {

// What a step asks of the heap.
struct Asked {
  uint64_t blocks = 0;
  uint64_t bytes = 0;
};

Asked asked_by(const std::function<void()>& step) {
  blocks.store(0);
  bytes.store(0);
  counting.store(true);
  step();
  counting.store(false);
  return {blocks.load(), bytes.load()};
}

// What each step over a table of `width` int64 columns and 2 rows asks of
// the heap, in the order of kSteps.
constexpr const char* kSteps[] = {"load", "SELECT * as text", "SELECT * as Arrow", "save", "restore"};

std::vector<Asked> asked_per_step(size_t width) {
  std::vector<Asked> out;
  auto db = Database3::new_database();
  EXPECT_TRUE(db->create_schema("s").has_value());
  std::vector<std::string> names;
  for (size_t c = 0; c < width; ++c) names.push_back("c" + std::to_string(c));

  // As a DataFrame is loaded: the table made aside, filled, then published.
  out.push_back(asked_by([&] {
    std::vector<ColumnDefinition> definitions;
    for (const std::string& name : names) definitions.push_back({name, "INT64"});
    auto pending = db->prepare_table("s", "w", std::move(definitions));
    ASSERT_TRUE(pending.has_value());
    Database3::InsertBatch batch;
    batch.rows = 2;
    for (size_t c = 0; c < width; ++c) {
      Database3::BatchColumn& column = batch.columns.emplace_back();
      column.name = names[c];
      column.bits = {c, width + c};
    }
    ASSERT_TRUE(db->insert_batch(*pending, std::move(batch)).has_value());
    ASSERT_TRUE(db->publish_table(std::move(*pending)).has_value());
  }));

  const SqlEngine engine(db);
  std::string text;
  out.push_back(asked_by([&] {
    auto run = engine.execute_sql_arrow("SELECT * FROM s.w");
    ASSERT_TRUE(run.has_value());
    text = std::get<ResultSetArrow>(*run).text();
  }));
  EXPECT_EQ(text.substr(0, text.find('|')).find("c0"), 0u) << "the text answer starts with its first column";

  std::vector<uint8_t> stream;
  out.push_back(asked_by([&] {
    auto run = engine.execute_sql_arrow("SELECT * FROM s.w");
    ASSERT_TRUE(run.has_value());
    auto written = std::get<ResultSetArrow>(*run).to_arrow_bytes();
    ASSERT_TRUE(written.has_value());
    stream = std::move(*written);
  }));
  EXPECT_GT(stream.size(), width * 8) << "every column's two values are in the stream";

  forge::TempDir dir;
  DatabaseSaveConfig config;
  config.path = dir / "saved";
  out.push_back(asked_by([&] { ASSERT_TRUE(db->save_database(config).has_value()); }));

  std::shared_ptr<Database3> restored;
  out.push_back(asked_by([&] {
    auto loaded = Database3::restore_database(config.path);
    ASSERT_TRUE(loaded.has_value());
    restored = std::move(*loaded);
  }));
  auto again = SqlEngine(restored).execute_sql_arrow("SELECT * FROM s.w");
  EXPECT_TRUE(again.has_value() && std::get<ResultSetArrow>(*again).text() == text)
      << "the restored table answers as the saved one";
  return out;
}

TEST(WideTableCostTest, TenTimesTheColumnsAskForAtMostElevenTimesTheBlocksAndBytes) {
  constexpr size_t kNarrow = 300;
  const std::vector<Asked> narrow = asked_per_step(kNarrow);
  const std::vector<Asked> wide = asked_per_step(10 * kNarrow);
  ASSERT_EQ(narrow.size(), std::size(kSteps));
  ASSERT_EQ(wide.size(), std::size(kSteps));
  for (size_t s = 0; s < std::size(kSteps); ++s) {
    const std::string figures = std::string(kSteps[s]) + ": " + std::to_string(narrow[s].blocks) + " blocks of " +
                                std::to_string(narrow[s].bytes) + " bytes at " + std::to_string(kNarrow) +
                                " columns, " + std::to_string(wide[s].blocks) + " of " + std::to_string(wide[s].bytes) +
                                " at " + std::to_string(10 * kNarrow);
    // Each step asks for a block per column at least: otherwise the count
    // shows nothing about its columns.
    EXPECT_GE(narrow[s].blocks, kNarrow) << figures;
    EXPECT_LE(wide[s].blocks, 11 * narrow[s].blocks) << figures;
    EXPECT_LE(wide[s].bytes, 11 * narrow[s].bytes) << figures;
  }
}

}  // namespace
}  // namespace vv
