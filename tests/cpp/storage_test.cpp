/*
 * Tests how Database3 sets up storage, plus the StorageManager map and the error texts. A memory
 * configuration ignores its path. A disk configuration creates missing directories, sets the file
 * to exactly the requested length, writes a 24-byte mark at the start, and prints one creation
 * line with the size rounded down to whole GiB. An existing file is reused only if it is empty or
 * already holds the mark. Any other file, a NUL in the path, a size too small for the mark, or a
 * symbolic link as the last component is refused and left untouched. Failures name the failed step
 * and the system error, remove what they made and leave no descriptor open.
 */
#include "manipulation/utils/storage.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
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
    // Combining the process id with a fresh row id keeps the directories of parallel test
    // processes and of successive tests apart.
    path_ = fs::temp_directory_path() /
            ("vv_storage_" + std::to_string(::getpid()) + "_" + std::to_string(RowId::new_id().value));
    fs::create_directories(path_);
  }
  // The destructor runs even when an ASSERT ends the test early, so files from failing cases are
  // removed as well.
  ~ScratchDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The fields are path, size in bytes, a further count of 100 and disk set to true, matching what
// StorageConfig::for_disk is shown to build.
StorageConfig disk_config(const fs::path& path, uint64_t size) { return {path.string(), size, 100, true}; }

// Makes a disk database and returns what it printed to file descriptor 1.
struct DiskOutcome {
  // The result is kept whether it succeeded or not, so a test can compare the error text together
  // with whatever was printed.
  std::expected<std::shared_ptr<Database3>, Database3Error> database;
  std::string printed;
};

DiskOutcome make_disk_database(const fs::path& path, uint64_t size) {
  // Capture has to start before with_config, because the creation line is printed while the
  // database is being made.
  testing::internal::CaptureStdout();
  auto database = Database3::with_config(disk_config(path, size));
  return {std::move(database), testing::internal::GetCapturedStdout()};
}

std::string file_text(const fs::path& path) {
  // Binary mode returns NUL bytes and the exact length, which the mark and truncation checks
  // depend on.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

size_t open_descriptors() {
  size_t count = 0;
  // This counts entries in /proc/self/fd, which exists on Linux only. The iterator's own
  // descriptor is present in every count, so only differences between two counts are meaningful.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

TEST(StorageErrorTest, VariantForms) {
  // Double quotes inside the message come out backslash-escaped.
  EXPECT_EQ(StorageError::io_error("Failed to open file: x \"y\"").variant_form(),
            "IoError(\"Failed to open file: x \\\"y\\\"\")");
  EXPECT_EQ((StorageError{StorageError::Kind::SerializationError, "s"}).variant_form(), "SerializationError(\"s\")");
  // With an empty message, CapacityExceeded prints as its bare name.
  EXPECT_EQ((StorageError{StorageError::Kind::CapacityExceeded, ""}).variant_form(), "CapacityExceeded");
}

TEST(StorageManagerTest, InsertReplacesAndHandsBackTheOldTable) {
  StorageManager manager{MemoryBackend{}};
  auto first = std::make_shared<Table2>();
  auto second = std::make_shared<Table2>();
  // insert returns the table it replaced, or nullptr for a new key.
  EXPECT_EQ(manager.insert(7, first), nullptr);
  EXPECT_EQ(manager.insert(9, std::make_shared<Table2>()), nullptr);
  EXPECT_EQ(manager.get(7), first);
  EXPECT_EQ(manager.insert(7, second), first);
  EXPECT_EQ(manager.get(7), second);
  EXPECT_EQ(manager.get(8), nullptr);
  auto keys = manager.keys();
  // The keys are sorted first, so the test does not depend on the order keys() returns them in.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<uint64_t>{7, 9}));
  // Replacing key 7 adds no entry, so two tables remain.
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
  // The space and double quotes in the name check how the path is quoted in the printed texts.
  const fs::path path = dir.path() / "missing" / "deeper" / "db3 \"tables\".dat";
  const uint64_t size = uint64_t{2} << 30;
  const DiskOutcome made = make_disk_database(path, size);
  ASSERT_TRUE(made.database.has_value()) << made.database.error().display();
  EXPECT_TRUE(fs::is_directory(path.parent_path()));
  EXPECT_EQ(fs::file_size(path), size);
  // The path is printed in double quotes, with its own quotes backslash-escaped.
  const std::string quoted_path = "\"" + dir.path().string() + "/missing/deeper/db3 \\\"tables\\\".dat\"";
  EXPECT_EQ(made.printed, "Created disk storage file: " + quoted_path + " (2GB)\n");
  EXPECT_EQ((*made.database)->storage_info(), "Disk storage: 0 tables, 2GB at " + quoted_path);
  ASSERT_TRUE((*made.database)->create_schema("s").has_value());
  ASSERT_TRUE((*made.database)->create_table("s", "t", {}).has_value());
  EXPECT_EQ((*made.database)->storage_info(), "Disk storage: 1 tables, 2GB at " + quoted_path);
}

TEST(StorageTest, SizesAreShownInWholeGigabytesRoundedDown) {
  const ScratchDir dir;
  // Sizes are truncated, not rounded: 1.5 GiB shows as 1GB, and one byte under 1 GiB shows as 0GB.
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

TEST(StorageTest, NewFilesCarryTheMarkWithoutChangingTheirLength) {
  const ScratchDir dir;
  const fs::path path = dir.path() / "new.dat";
  const DiskOutcome made = make_disk_database(path, 4096);
  ASSERT_TRUE(made.database.has_value()) << made.database.error().display();
  EXPECT_EQ(fs::file_size(path), 4096u);
  // The mark counts inside the requested size; NUL bytes fill the rest up to exactly 4096.
  EXPECT_EQ(file_text(path), std::string(kStorageFileMark) + std::string(4096 - kStorageFileMark.size(), '\0'));
  // A size of 0 has no room for the mark: the file is empty.
  const DiskOutcome empty = make_disk_database(dir.path() / "zero.dat", 0);
  ASSERT_TRUE(empty.database.has_value());
  EXPECT_EQ(fs::file_size(dir.path() / "zero.dat"), 0u);
}

TEST(StorageTest, OwnStorageFileKeepsItsContentUpToTheNewLength) {
  const ScratchDir dir;
  const fs::path path = dir.path() / "own.dat";
  ASSERT_TRUE(make_disk_database(path, 4096).database.has_value());
  {
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    // "hello world" is written at byte 100, past the mark, to see which bytes survive later size
    // changes.
    out.seekp(100);
    out << "hello world";
  }
  const std::string mark(kStorageFileMark);
  // NUL bytes fill the space between the end of the mark and byte 100.
  const std::string gap(100 - mark.size(), '\0');
  {
    // At 105 bytes only bytes 100–104, "hello", survive.
    const DiskOutcome shrunk = make_disk_database(path, 105);
    ASSERT_TRUE(shrunk.database.has_value()) << shrunk.database.error().display();
    EXPECT_EQ(file_text(path), mark + gap + "hello");
  }
  {
    // Growing after the shrink pads with NUL bytes; the cut " world" does not come back.
    const DiskOutcome grown = make_disk_database(path, 108);
    ASSERT_TRUE(grown.database.has_value());
    EXPECT_EQ(file_text(path), mark + gap + std::string("hello\0\0\0", 8));
  }
  // Cut to 0 it is an empty file, which serves again and is marked again.
  ASSERT_TRUE(make_disk_database(path, 0).database.has_value());
  EXPECT_EQ(fs::file_size(path), 0u);
  // The emptied file is taken as new, so it gets the mark again.
  ASSERT_TRUE(make_disk_database(path, 64).database.has_value());
  EXPECT_EQ(file_text(path), mark + std::string(64 - mark.size(), '\0'));
}

TEST(StorageTest, ExistingEmptyFileIsUsedAndMarked) {
  const ScratchDir dir;
  const fs::path path = dir.path() / "empty.dat";
  // This creates a zero-length file.
  std::ofstream(path, std::ios::binary).close();
  const DiskOutcome made = make_disk_database(path, 1000);
  ASSERT_TRUE(made.database.has_value()) << made.database.error().display();
  EXPECT_EQ(fs::file_size(path), 1000u);
  EXPECT_TRUE(file_text(path).starts_with(kStorageFileMark));
}

TEST(StorageTest, OtherExistingFilesAreRefusedAndLeftAsTheyWere) {
  const ScratchDir dir;
  const std::string refused =
      "Failed to create storage: IoError(\"Refusing existing file: neither empty nor a storage file of this system\")";
  const std::string contents[] = {
      "my thesis",                                        // shorter than the mark
      std::string(kStorageFileMark.substr(0, 10)),        // a prefix of the mark is not the mark
      "x" + std::string(kStorageFileMark),                // the mark, but not at the start
      std::string(kStorageFileMark.substr(0, 23)) + "?",  // as long as the mark, one byte off
      std::string(5000, 'a'),
  };
  for (const std::string& content : contents) {
    const fs::path path = dir.path() / "thesis.txt";
    // trunc makes each content fully replace the previous one.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    // The refusal is checked at sizes 0, 4096 and 1 GiB, and the file is never resized.
    for (const uint64_t size : {uint64_t{0}, uint64_t{4096}, uint64_t{1} << 30}) {
      const DiskOutcome made = make_disk_database(path, size);
      ASSERT_FALSE(made.database.has_value()) << content << " " << size;
      EXPECT_EQ(made.database.error().text, refused);
      EXPECT_EQ(made.printed, "");
      EXPECT_EQ(file_text(path), content) << "byte-identical, same length";
    }
  }
  // Not a regular file: a named pipe is refused without being read or written.
  const fs::path pipe = dir.path() / "pipe";
  // 0600 gives the owner read and write permission.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const DiskOutcome made = make_disk_database(pipe, 4096);
  ASSERT_FALSE(made.database.has_value());
  EXPECT_EQ(made.database.error().text,
            "Failed to create storage: IoError(\"Refusing existing file: not a regular file\")");
  EXPECT_TRUE(fs::is_fifo(pipe));
}

TEST(StorageTest, PathWithNulIsRefusedBeforeAnythingIsTouched) {
  const ScratchDir dir;
  const fs::path victim = dir.path() / "victim.txt";
  std::ofstream(victim, std::ios::binary) << "precious";
  // The length argument keeps the embedded NUL, which a plain C-string literal would cut off.
  const std::string nul_path = victim.string() + std::string("\0.dat", 5);
  const std::string nul_in_directory = (dir.path() / "newdir").string() + std::string("\0x/db.dat", 10);
  for (const std::string& path : {nul_path, nul_in_directory}) {
    for (const uint64_t size : {uint64_t{0}, uint64_t{4096}}) {
      testing::internal::CaptureStdout();
      const auto made = Database3::with_config({path, size, 100, true});
      EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
      ASSERT_FALSE(made.has_value());
      EXPECT_EQ(made.error().text, "Failed to create storage: IoError(\"Invalid path: it holds a NUL character\")");
    }
  }
  // The part of each path before the NUL names a real file or directory, so these checks show that
  // nothing was opened or created through it.
  EXPECT_EQ(file_text(victim), "precious");
  EXPECT_FALSE(fs::exists(dir.path() / "newdir"));
}

TEST(StorageTest, SizesWithoutRoomForTheMarkAreRefused) {
  const ScratchDir dir;
  // All three sizes are below the 24-byte mark, so each is refused before any directory is made.
  for (const uint64_t size : {uint64_t{1}, uint64_t{5}, uint64_t{23}}) {
    const fs::path path = dir.path() / "sub" / "small.dat";
    const DiskOutcome made = make_disk_database(path, size);
    ASSERT_FALSE(made.database.has_value());
    EXPECT_EQ(made.database.error().text,
              "Failed to create storage: IoError(\"Failed to set file size: " + std::to_string(size) +
                  " bytes leave no room for the 24-byte storage mark\")");
    EXPECT_FALSE(fs::exists(dir.path() / "sub")) << "nothing is created";
  }
  ASSERT_TRUE(make_disk_database(dir.path() / "fits.dat", 24).database.has_value());
  // At exactly 24 bytes the file holds the mark and nothing else.
  EXPECT_EQ(file_text(dir.path() / "fits.dat"), kStorageFileMark);
}

// While it lives, the process may write no file beyond `bytes` (setting a
// longer length fails with EFBIG instead of raising SIGXFSZ): a creation that
// fails after it made its file, on any file system.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // SIGXFSZ is ignored before the limit is lowered, so an oversized write never kills the test
    // process.
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    // Only the soft limit is lowered, so the hard limit still allows the destructor to raise it
    // back.
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_handler_);
  }

 private:
  rlimit saved_{};
  void (*previous_handler_)(int) = nullptr;
};

TEST(StorageTest, FailedCreationRemovesWhatItMade) {
  const ScratchDir dir;
  const fs::path empty = dir.path() / "empty.dat";
  std::ofstream(empty, std::ios::binary).close();
  const fs::path path = dir.path() / "made" / "deeper" / "huge.dat";
  const FileSizeLimit limit(1 << 20);
  // Asking for 2 MiB under a 1 MiB limit makes the set-size step fail after the directories and
  // the file already exist.
  const DiskOutcome made = make_disk_database(path, 2 << 20);
  ASSERT_FALSE(made.database.has_value());
  EXPECT_EQ(made.database.error().text,
            "Failed to create storage: IoError(\"Failed to set file size: File too large (os error 27)\")");
  EXPECT_FALSE(fs::exists(dir.path() / "made")) << "the file and both directories it made are gone";
  EXPECT_TRUE(fs::is_directory(dir.path())) << "a directory that was there stays";

  // An existing empty file is not removed, and stays empty.
  ASSERT_FALSE(make_disk_database(empty, 2 << 20).database.has_value());
  EXPECT_TRUE(fs::exists(empty));
  EXPECT_EQ(fs::file_size(empty), 0u);
}

TEST(StorageTest, DanglingSymbolicLinkIsNotFollowed) {
  const ScratchDir dir;
  const fs::path link = dir.path() / "link.dat";
  // The target does not exist, so the link dangles.
  fs::create_symlink(dir.path() / "target.dat", link);
  const DiskOutcome made = make_disk_database(link, 4096);
  ASSERT_FALSE(made.database.has_value());
  EXPECT_EQ(made.database.error().text,
            "Failed to create storage: IoError(\"Failed to open file: Too many levels of symbolic links (os error "
            "40)\")");
  // The target was not created through the link, and the link itself remains.
  EXPECT_FALSE(fs::exists(dir.path() / "target.dat"));
  EXPECT_TRUE(fs::is_symlink(link));
}

TEST(StorageTest, FailuresNameTheStepAndTheSystemError) {
  const ScratchDir dir;
  const fs::path plain_file = dir.path() / "plain";
  std::ofstream(plain_file) << "x";
  const fs::path target = dir.path() / "target";
  std::ofstream(target) << "keep";
  const fs::path link = dir.path() / "link.dat";
  fs::create_symlink(target, link);
  // This is 2^63 bytes; together with UINT64_MAX below, both cases must fail at the set-size step.
  const uint64_t beyond_file_length = uint64_t{1} << 63;

  const struct {
    fs::path path;
    uint64_t size;
    std::string text;
  } cases[] = {
      {plain_file / "sub" / "db.dat", 4096,
       "Failed to create storage: IoError(\"Failed to create directory: Not a directory (os error 20)\")"},
      {dir.path(), 4096, "Failed to create storage: IoError(\"Failed to open file: Is a directory (os error 21)\")"},
      // A symbolic link as the last component is not followed.
      {link, 4096,
       "Failed to create storage: IoError(\"Failed to open file: Too many levels of symbolic links (os error "
       "40)\")"},
      // Sizes that no file length can hold fail; nothing wraps around.
      {dir.path() / "huge1.dat", beyond_file_length,
       "Failed to create storage: IoError(\"Failed to set file size: Invalid argument (os error 22)\")"},
      {dir.path() / "huge2.dat", std::numeric_limits<uint64_t>::max(),
       "Failed to create storage: IoError(\"Failed to set file size: Invalid argument (os error 22)\")"},
  };
  for (const auto& c : cases) {
    // The descriptor count is taken before each case, so the comparison below covers that case
    // alone.
    const size_t descriptors = open_descriptors();
    const DiskOutcome made = make_disk_database(c.path, c.size);
    ASSERT_FALSE(made.database.has_value()) << c.path;
    // All of these storage failures come back as InternalError.
    EXPECT_EQ(made.database.error().kind, Database3Error::Kind::InternalError);
    EXPECT_EQ(made.database.error().text, c.text);
    EXPECT_EQ(made.printed, "");
    EXPECT_EQ(open_descriptors(), descriptors) << "a failed creation leaves no file open";
  }
  EXPECT_EQ(file_text(target), "keep");
  // A size no file length can hold is refused before the file is made.
  EXPECT_FALSE(fs::exists(dir.path() / "huge1.dat"));
  EXPECT_FALSE(fs::exists(dir.path() / "huge2.dat"));
}

TEST(StorageTest, DiskSizesInGigabytesSaturate) {
  // for_disk takes gigabytes: 2 becomes 2 << 30 bytes, with further_count 100 and disk set to
  // true.
  const StorageConfig two = StorageConfig::for_disk("/p", 2);
  EXPECT_EQ(two.path, "/p");
  EXPECT_EQ(two.size_bytes, uint64_t{2} << 30);
  EXPECT_EQ(two.further_count, 100u);
  EXPECT_TRUE(two.disk);
  // 2^34 − 1 GB is the largest count whose byte size, shifted left by 30, still fits in 64 bits.
  EXPECT_EQ(StorageConfig::for_disk("/p", (uint64_t{1} << 34) - 1).size_bytes, ((uint64_t{1} << 34) - 1) << 30);
  // At 2^34 GB and above, the byte size saturates at UINT64_MAX instead of wrapping.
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
  // The directory link sits before the last component, where following it is allowed.
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "alias");
  const DiskOutcome made = make_disk_database(dir.path() / "alias" / "db.dat", 4096);
  ASSERT_TRUE(made.database.has_value());
  // The file was created in the real directory behind the alias.
  EXPECT_EQ(fs::file_size(dir.path() / "real" / "db.dat"), 4096u);
}

TEST(StorageTest, StorageFileClosesWithTheDatabase) {
  const ScratchDir dir;
  const size_t before = open_descriptors();
  {
    const DiskOutcome made = make_disk_database(dir.path() / "db.dat", 4096);
    ASSERT_TRUE(made.database.has_value());
    // While the database lives, it holds exactly one more descriptor: its storage file.
    EXPECT_EQ(open_descriptors(), before + 1);
  }
  EXPECT_EQ(open_descriptors(), before);
  // Closing the file leaves it on disk at its set length.
  EXPECT_EQ(fs::file_size(dir.path() / "db.dat"), 4096u);
}

}  // namespace
}  // namespace vv
