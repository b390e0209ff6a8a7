#include "manipulation/utils/storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "manipulation/interface/database3.h"
#include "table/utils/row_id.h"

namespace vv {
namespace {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory, removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    path_ = fs::temp_directory_path() / ("vv_storage_" + std::to_string(::getpid()) + "_" +
                                         std::to_string(RowId::new_id().value));
    fs::create_directories(path_);
  }
  ~ScratchDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

StorageConfig disk_config(const fs::path& path, uint64_t size) { return {path.string(), size, 100, true}; }

// Makes a disk database and returns what it printed to file descriptor 1.
struct DiskOutcome {
  std::expected<std::shared_ptr<Database3>, Database3Error> database;
  std::string printed;
};

DiskOutcome make_disk_database(const fs::path& path, uint64_t size) {
  testing::internal::CaptureStdout();
  auto database = Database3::with_config(disk_config(path, size));
  return {std::move(database), testing::internal::GetCapturedStdout()};
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

size_t open_descriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

TEST(StorageErrorTest, VariantForms) {
  EXPECT_EQ(StorageError::io_error("Failed to open file: x \"y\"").variant_form(),
            "IoError(\"Failed to open file: x \\\"y\\\"\")");
  EXPECT_EQ((StorageError{StorageError::Kind::SerializationError, "s"}).variant_form(), "SerializationError(\"s\")");
  EXPECT_EQ((StorageError{StorageError::Kind::CapacityExceeded, ""}).variant_form(), "CapacityExceeded");
}

TEST(StorageManagerTest, InsertReplacesAndHandsBackTheOldTable) {
  StorageManager manager{MemoryBackend{}};
  auto first = std::make_shared<Table2>();
  auto second = std::make_shared<Table2>();
  EXPECT_EQ(manager.insert(7, first), nullptr);
  EXPECT_EQ(manager.insert(9, std::make_shared<Table2>()), nullptr);
  EXPECT_EQ(manager.get(7), first);
  EXPECT_EQ(manager.insert(7, second), first);
  EXPECT_EQ(manager.get(7), second);
  EXPECT_EQ(manager.get(8), nullptr);
  auto keys = manager.keys();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<uint64_t>{7, 9}));
  EXPECT_EQ(manager.info(), "Memory storage: 2 tables");
}

TEST(StorageTest, MemoryDatabaseCountsItsTables) {
  const ScratchDir dir;
  // The path of a memory configuration is ignored: no file appears.
  auto database = Database3::with_config({(dir.path() / "unused.dat").string(), 1 << 20, 0, false});
  ASSERT_TRUE(database.has_value());
  EXPECT_FALSE(fs::exists(dir.path() / "unused.dat"));
  EXPECT_EQ((*database)->storage_info(), "Memory storage: 0 tables");
  ASSERT_TRUE((*database)->create_schema("s").has_value());
  ASSERT_TRUE((*database)->create_table("s", "t", {{"a", "INT64", std::nullopt, true}}).has_value());
  EXPECT_EQ((*database)->storage_info(), "Memory storage: 1 tables");
  EXPECT_EQ(Database3::new_database()->storage_info(), "Memory storage: 0 tables");
}

TEST(StorageTest, DiskDatabaseUnderMissingDirectories) {
  const ScratchDir dir;
  const fs::path path = dir.path() / "missing" / "deeper" / "db3 \"tables\".dat";
  const uint64_t size = uint64_t{2} << 30;
  const DiskOutcome made = make_disk_database(path, size);
  ASSERT_TRUE(made.database.has_value()) << made.database.error().display();
  EXPECT_TRUE(fs::is_directory(path.parent_path()));
  EXPECT_EQ(fs::file_size(path), size);
  const std::string quoted_path = "\"" + dir.path().string() + "/missing/deeper/db3 \\\"tables\\\".dat\"";
  EXPECT_EQ(made.printed, "Created disk storage file: " + quoted_path + " (2GB)\n");
  EXPECT_EQ((*made.database)->storage_info(), "Disk storage: 0 tables, 2GB at " + quoted_path);
  ASSERT_TRUE((*made.database)->create_schema("s").has_value());
  ASSERT_TRUE((*made.database)->create_table("s", "t", {}).has_value());
  EXPECT_EQ((*made.database)->storage_info(), "Disk storage: 1 tables, 2GB at " + quoted_path);
}

TEST(StorageTest, SizesAreShownInWholeGigabytesRoundedDown) {
  const ScratchDir dir;
  const struct {
    uint64_t size;
    const char* shown;
  } cases[] = {
      {(uint64_t{3} << 29), "1GB"},  // 1.5 GiB
      {(uint64_t{1} << 30) - 1, "0GB"},
      {1000, "0GB"},
      {0, "0GB"},
  };
  for (const auto& c : cases) {
    const fs::path path = dir.path() / ("size_" + std::to_string(c.size));
    const DiskOutcome made = make_disk_database(path, c.size);
    ASSERT_TRUE(made.database.has_value()) << c.size;
    EXPECT_EQ(fs::file_size(path), c.size);
    EXPECT_TRUE(made.printed.ends_with(std::string(" (") + c.shown + ")\n")) << made.printed;
    EXPECT_TRUE(
        (*made.database)->storage_info().starts_with(std::string("Disk storage: 0 tables, ") + c.shown + " at "));
  }
}

TEST(StorageTest, ExistingFileKeepsItsContentUpToTheNewLength) {
  const ScratchDir dir;
  const fs::path path = dir.path() / "existing.dat";
  std::ofstream(path, std::ios::binary) << "hello world";
  {
    const DiskOutcome shrunk = make_disk_database(path, 5);
    ASSERT_TRUE(shrunk.database.has_value());
    EXPECT_EQ(file_text(path), "hello");
  }
  const DiskOutcome grown = make_disk_database(path, 8);
  ASSERT_TRUE(grown.database.has_value());
  EXPECT_EQ(file_text(path), std::string("hello\0\0\0", 8));
}

TEST(StorageTest, FailuresNameTheStepAndTheSystemError) {
  const ScratchDir dir;
  const fs::path plain_file = dir.path() / "plain";
  std::ofstream(plain_file) << "x";
  const fs::path target = dir.path() / "target";
  std::ofstream(target) << "keep";
  const fs::path link = dir.path() / "link.dat";
  fs::create_symlink(target, link);
  const uint64_t beyond_file_length = uint64_t{1} << 63;

  const struct {
    fs::path path;
    uint64_t size;
    std::string text;
  } cases[] = {
      {plain_file / "sub" / "db.dat", 1,
       "Failed to create storage: IoError(\"Failed to create directory: Not a directory (os error 20)\")"},
      {dir.path(), 1, "Failed to create storage: IoError(\"Failed to open file: Is a directory (os error 21)\")"},
      // A symbolic link as the last component is not followed.
      {link, 1,
       "Failed to create storage: IoError(\"Failed to open file: Too many levels of symbolic links (os error "
       "40)\")"},
      // Sizes that no file length can hold fail; nothing wraps around.
      {dir.path() / "huge1.dat", beyond_file_length,
       "Failed to create storage: IoError(\"Failed to set file size: Invalid argument (os error 22)\")"},
      {dir.path() / "huge2.dat", std::numeric_limits<uint64_t>::max(),
       "Failed to create storage: IoError(\"Failed to set file size: Invalid argument (os error 22)\")"},
  };
  for (const auto& c : cases) {
    const size_t descriptors = open_descriptors();
    const DiskOutcome made = make_disk_database(c.path, c.size);
    ASSERT_FALSE(made.database.has_value()) << c.path;
    EXPECT_EQ(made.database.error().kind, Database3Error::Kind::InternalError);
    EXPECT_EQ(made.database.error().text, c.text);
    EXPECT_EQ(made.printed, "");
    EXPECT_EQ(open_descriptors(), descriptors) << "a failed creation leaves no file open";
  }
  EXPECT_EQ(file_text(target), "keep");
  // The file whose length could not be set stays, empty.
  EXPECT_EQ(fs::file_size(dir.path() / "huge1.dat"), 0u);
}

TEST(StorageTest, DiskSizesInGigabytesSaturate) {
  const StorageConfig two = StorageConfig::for_disk("/p", 2);
  EXPECT_EQ(two.path, "/p");
  EXPECT_EQ(two.size_bytes, uint64_t{2} << 30);
  EXPECT_EQ(two.further_count, 100u);
  EXPECT_TRUE(two.disk);
  EXPECT_EQ(StorageConfig::for_disk("/p", (uint64_t{1} << 34) - 1).size_bytes, ((uint64_t{1} << 34) - 1) << 30);
  for (uint64_t gigabytes : {uint64_t{1} << 34, (uint64_t{1} << 34) + 1, std::numeric_limits<uint64_t>::max()})
    EXPECT_EQ(StorageConfig::for_disk("/p", gigabytes).size_bytes, std::numeric_limits<uint64_t>::max()) << gigabytes;
  // 2^34 GB would wrap to 0 bytes; saturated, making the file fails.
  const ScratchDir dir;
  testing::internal::CaptureStdout();
  const auto made =
      Database3::with_config(StorageConfig::for_disk((dir.path() / "big.dat").string(), uint64_t{1} << 34));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().text,
            "Failed to create storage: IoError(\"Failed to set file size: Invalid argument (os error 22)\")");
}

TEST(StorageTest, SymbolicLinksBeforeTheLastComponentAreFollowed) {
  const ScratchDir dir;
  fs::create_directory(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "alias");
  const DiskOutcome made = make_disk_database(dir.path() / "alias" / "db.dat", 4096);
  ASSERT_TRUE(made.database.has_value());
  EXPECT_EQ(fs::file_size(dir.path() / "real" / "db.dat"), 4096u);
}

TEST(StorageTest, StorageFileClosesWithTheDatabase) {
  const ScratchDir dir;
  const size_t before = open_descriptors();
  {
    const DiskOutcome made = make_disk_database(dir.path() / "db.dat", 1);
    ASSERT_TRUE(made.database.has_value());
    EXPECT_EQ(open_descriptors(), before + 1);
  }
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(fs::file_size(dir.path() / "db.dat"), 1u);
}

}  // namespace
}  // namespace vv
