// Saving and restoring under work limits: a restore that the limits stop
// (the memory cap, an interrupt) is refused and builds no database, and a
// stopped save fails with the stop's text, leaving the previous save as it was and
// no stage behind.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "manipulation/interface/database3.h"
#include "parquet_forge.h"
#include "sql/engine.h"
#include "table/utils/work_limits.h"

namespace vv {
namespace {

using forge::TempDir;
namespace fs = std::filesystem;

// A table of more rows than one block of polled rows.
constexpr uint64_t kRows = (kMeasureRows / 1000 + 1) * 1000;

// Inserts kRows rows in 1000-row statements. kRows is the next multiple of 1000 above kMeasureRows
// (were kMeasureRows 4096, it would be 5000), so every batch is full and the table exceeds one
// polled block.
std::shared_ptr<Database3> large_database() {
  auto db = Database3::new_database();
  const SqlEngine engine(db);
  EXPECT_TRUE(engine.execute_sql("CREATE TABLE big (id BIGINT, s VARCHAR)").has_value());
  for (uint64_t first = 0; first < kRows; first += 1000) {
    std::string insert = "INSERT INTO big (id, s) VALUES ";
    for (uint64_t i = first; i < first + 1000; ++i)
      insert += (i > first ? ", (" : "(") + std::to_string(i) + ", 'text " + std::to_string(i % 50) + "')";
    EXPECT_TRUE(engine.execute_sql(insert).has_value());
  }
  return db;
}

DatabaseSaveConfig config_for(const std::string& path) {
  DatabaseSaveConfig config;
  config.path = path;
  return config;
}

// Every file under a directory with its size.
std::map<std::string, uintmax_t> files_of(const fs::path& root) {
  // Paths are made relative to the root so two snapshots can be compared; directories are recorded
  // with size 0, so only regular files contribute sizes.
  std::map<std::string, uintmax_t> out;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    out[fs::relative(entry.path(), root).string()] = entry.is_regular_file() ? entry.file_size() : 0;
  return out;
}

WorkLimits refusing_memory(size_t& measured) {
  WorkLimits limits;
  // Every memory request is refused, with the given text as the stop reason. `measured` is
  // captured by reference, so it must outlive the limits and shows how many times the cap was
  // consulted.
  limits.measure = [&measured](const MemoryAsk&) -> MemoryVerdict {
    ++measured;
    return {0, "Memory limit exceeded: test cap"};
  };
  return limits;
}

WorkLimits interrupted() {
  WorkLimits limits;
  // Marking the work interruptible does not stop it by itself; a test must also call
  // note_interrupt inside the scope.
  limits.interruptible = true;
  return limits;
}

TEST(PersistLimitsTest, AStoppedRestoreIsRefused) {
  TempDir dir;
  const std::string saved = dir / "saved";
  ASSERT_TRUE(large_database()->save_database(config_for(saved)).has_value());
  size_t measured = 0;
  {
    WorkLimitsScope scope(refusing_memory(measured));
    auto restored = Database3::restore_database(saved);
    ASSERT_FALSE(restored.has_value());
    EXPECT_EQ(restored.error().text, "Memory limit exceeded: test cap") << restored.error().variant_form();
    EXPECT_EQ(scope.stop(), WorkStop::Memory);
  }
  // A single measurement shows that the restore stops at the first refusal rather than asking
  // again.
  EXPECT_EQ(measured, 1u);
  {
    WorkLimitsScope scope(interrupted());
    note_interrupt();
    EXPECT_FALSE(Database3::restore_database(saved).has_value());
    EXPECT_EQ(scope.stop(), WorkStop::Interrupt);
  }
  // Outside any scope the same save restores in full, so the refused restores changed nothing on
  // disk.
  auto restored = Database3::restore_database(saved);
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ((*restored)->get_database_restore_stats()->total_rows, kRows);
}

TEST(PersistLimitsTest, AStoppedSaveLeavesThePreviousSave) {
  TempDir dir;
  const std::string target = dir / "saved";
  auto previous = Database3::new_database();
  ASSERT_TRUE(previous->create_schema("old").has_value());
  ASSERT_TRUE(previous->save_database(config_for(target)).has_value());
  // Snapshot of the small previous save, with its file names and sizes.
  const auto before = files_of(target);
  auto db = large_database();
  {
    WorkLimitsScope scope(interrupted());
    note_interrupt();
    auto saved = db->save_database(config_for(target));
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().text, kInterruptedText);
  }
  // The stopped save must leave the earlier files exactly as they were, and the listing of `dir`
  // must show no staging directory left beside "saved".
  EXPECT_EQ(files_of(target), before);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"saved"});
  // Once the interrupt scope is gone, a save to the same target succeeds and replaces the old
  // contents with all kRows rows.
  ASSERT_TRUE(db->save_database(config_for(target)).has_value());
  EXPECT_EQ(Database3::restore_database(target).value()->get_database_restore_stats()->total_rows, kRows);
}

}  // namespace
}  // namespace vv
