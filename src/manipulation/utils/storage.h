#pragma once
// The registry of a database's data tables (StorageManager) and its two
// modes. In both modes the data tables live in memory, in a map from table id
// to shared table; a disk-backed database also holds open the storage file it
// created (or reused), sized and marked when it was made. That file is never
// read or written afterwards and stays on disk when the database goes.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "table/storage/table2.h"
#include "table/utils/flat_hash.h"
#include "table/utils/sync.h"

namespace vv {

// Only IoError is ever produced; the other two exist as variants.
struct StorageError {
  // The declaration order is the variant index.
  enum class Kind : uint8_t { IoError, SerializationError, CapacityExceeded };

  Kind kind;
  std::string text;  // IoError, SerializationError

  static StorageError io_error(std::string text) { return {Kind::IoError, std::move(text)}; }

  // IoError("..."), SerializationError("..."), CapacityExceeded.
  std::string variant_form() const;

  friend bool operator==(const StorageError&, const StorageError&) = default;
};

// How a database keeps its tables. With `disk` false the other fields are
// ignored.
struct StorageConfig {
  std::string path;            // the storage file
  uint64_t size_bytes = 0;     // the storage file's length
  uint64_t further_count = 0;  // kept with the disk configuration; nothing reads it
  bool disk = false;

  static StorageConfig memory() { return {}; }
  // A disk configuration of the given whole gigabytes (units of 2^30 bytes),
  // with the further count 100. A size beyond 2^64 - 1 bytes saturates there
  // rather than wrapping, so that making the file fails instead of sizing it
  // by the wrapped remainder.
  static StorageConfig for_disk(std::string path, uint64_t gigabytes);
};

using DataTables = FlatHashMap64<std::shared_ptr<Table2>>;

// An open file descriptor, closed when dropped.
class StorageFile {
 public:
  explicit StorageFile(int fd) : fd_(fd) {}
  StorageFile(StorageFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  StorageFile& operator=(StorageFile&& other) noexcept;
  StorageFile(const StorageFile&) = delete;
  StorageFile& operator=(const StorageFile&) = delete;
  ~StorageFile();

 private:
  int fd_;
};

struct MemoryBackend {
  DataTables tables;
};

struct DiskBackend {
  StorageConfig config;
  DataTables tables;
  StorageFile file;
};

using StorageBackend = std::variant<MemoryBackend, DiskBackend>;

// The mark at the start of every non-empty storage file this system makes:
// 24 bytes, written over the first bytes of the (sparse) file without
// changing its length. It is how a later creation at the same path knows
// the file as its own.
inline constexpr std::string_view kStorageFileMark = "VovoviVI storage file 1\n";

// Makes the disk backend. Refused before anything on disk is touched:
//   - a path holding a NUL character ("Invalid path: it holds a NUL
//     character"), which the system's calls would cut short;
//   - a size beyond what a file length can hold ("Failed to set file size:
//     Invalid argument (os error 22)");
//   - a size of 1 to 23 bytes, which leaves no room for the mark ("Failed to
//     set file size: {n} bytes leave no room for the 24-byte storage mark").
//     A size of 0 makes an empty file without a mark; the Python module's
//     sizes are whole gigabytes, so only direct callers meet this refusal.
// Then it creates the file's missing parent directories (0777 less the
// umask) and opens the file for reading and writing, never following a
// symbolic link as its last component. A file that does not exist is
// created (0666 less the umask). An existing file is used only when it is a
// regular file that is empty or starts with the mark (a storage file made
// before); any other is refused and left exactly as it was ("Refusing
// existing file: not a regular file", "Refusing existing file: neither
// empty nor a storage file of this system"). The file's length is then set
// to config.size_bytes (extending it sparsely or cutting it; an existing
// storage file keeps its bytes up to the new length), a non-empty file gets
// the mark, and the line
//   Created disk storage file: "<path>" (<size / 2^30>GB)
// goes to file descriptor 1 (dropped if it cannot be written).
// Other failures are IoError with "Failed to create directory: ", "Failed to
// open file: ", "Failed to set file size: " or "Failed to write storage
// mark: " followed by the system's text. A failed creation removes what it
// created (the file, then the directories it made, deepest first, as far as
// they are empty); an existing empty file it had lengthened is cut back to
// empty.
std::expected<DiskBackend, StorageError> create_disk_backend(StorageConfig config);

// The data tables by table id. Its own lock guards the backend; callers reach
// the manager only through the database's lock on it (taken first, then this
// one). A lock poisoned by an internal stop stops every later call.
class StorageManager {
 public:
  explicit StorageManager(StorageBackend backend) : backend_(std::move(backend)) {}

  // Registers the table under the id and hands back the table it replaces,
  // or null.
  std::shared_ptr<Table2> insert(uint64_t table_id, std::shared_ptr<Table2> table);
  // A new reference to the table under the id, or null.
  std::shared_ptr<Table2> get(uint64_t table_id) const;
  // The registered ids, in no particular order.
  std::vector<uint64_t> keys() const;
  // "Memory storage: <n> tables", or
  // "Disk storage: <n> tables, <size / 2^30>GB at "<path>"".
  std::string info() const;

 private:
  RwLock<StorageBackend> backend_;
};

}  // namespace vv
