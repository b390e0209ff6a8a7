#include "manipulation/utils/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "table/utils/console.h"
#include "table/utils/debug_text.h"
#include "table/utils/error_propagation.h"
#include "table/utils/system_error.h"

namespace vv {
namespace {

// The path without its last component and the separators before it: "" for
// a bare name (nothing to create), "/" for a name right under the root, and
// none for the root itself or an empty path.
std::optional<std::string> parent_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty() || path == "/") return std::nullopt;
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty()) return std::string("/");
  return std::string(parent);
}

bool is_directory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Creates the directory and every missing ancestor, 0777 less the umask; an
// existing directory is fine. Each directory it makes is appended to `made`,
// ancestors first. Returns the errno of the failure, or 0.
int create_directories(const std::string& directory, std::vector<std::string>& made) {
  struct Pending {
    std::string path;
    bool parent_made;
  };
  std::vector<Pending> pending{{directory, false}};
  while (!pending.empty()) {
    Pending& top = pending.back();
    if (top.path.empty()) {
      pending.pop_back();
      continue;
    }
    if (::mkdir(top.path.c_str(), 0777) == 0) {
      made.push_back(std::move(top.path));
      pending.pop_back();
      continue;
    }
    const int error = errno;
    if (error == ENOENT && !top.parent_made) {
      top.parent_made = true;
      std::optional<std::string> parent = parent_of(top.path);
      if (!parent) return error;
      pending.push_back({std::move(*parent), false});
      continue;
    }
    if (!is_directory(top.path)) return error;
    pending.pop_back();
  }
  return 0;
}

bool fits_file_length(uint64_t size) { return size <= static_cast<uint64_t>(std::numeric_limits<off_t>::max()); }

int set_length(int fd, uint64_t size) {
  if (!fits_file_length(size)) return EINVAL;
  while (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Reads up to `size` bytes from the start of the file; the count read, or -1.
ssize_t read_start(int fd, char* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, buffer + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// Writes the mark over the start of the file; the errno of the failure, or 0.
int write_mark(int fd) {
  size_t done = 0;
  while (done < kStorageFileMark.size()) {
    const ssize_t n =
        ::pwrite(fd, kStorageFileMark.data() + done, kStorageFileMark.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

// What a failed creation has made so far, undone when it goes unless kept:
// the file (when this creation made it) and the directories it made.
class MadeSoFar {
 public:
  explicit MadeSoFar(std::string path) : path_(std::move(path)) {}
  MadeSoFar(const MadeSoFar&) = delete;
  MadeSoFar& operator=(const MadeSoFar&) = delete;
  ~MadeSoFar() {
    if (kept_) return;
    if (file_made_) {
      // Only the file this creation made: the path may name another one by now.
      struct stat named {};
      if (::lstat(path_.c_str(), &named) == 0 && named.st_dev == device_ && named.st_ino == inode_)
        ::unlink(path_.c_str());
    }
    for (auto directory = directories.rbegin(); directory != directories.rend(); ++directory)
      ::rmdir(directory->c_str());
  }
  std::vector<std::string> directories;
  void made_file(int fd) {
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) return;
    file_made_ = true;
    device_ = opened.st_dev;
    inode_ = opened.st_ino;
  }
  void keep() { kept_ = true; }

 private:
  std::string path_;
  bool file_made_ = false;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  bool kept_ = false;
};

// Opens the file at the path for reading and writing without following a
// symbolic link as its last component: a new file when none is there (then
// `created`), else the existing one, without blocking or taking a terminal.
// The fd, or -errno.
int open_storage(const std::string& path, bool& created) {
  // A file removed between the two attempts is tried again, a few times.
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      created = true;
      return fd;
    }
    if (errno != EEXIST) return -errno;
    fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) {
      created = false;
      return fd;
    }
    if (errno != ENOENT) return -errno;
  }
  return -ENOENT;
}

// Whether an existing file may serve as the storage file: a regular file,
// empty or starting with the mark (then `marked`). Reads only.
std::expected<void, StorageError> check_existing(int fd, bool& marked) {
  const auto fail = [](std::string text) { return std::unexpected(StorageError::io_error(std::move(text))); };
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail("Failed to open file: " + system_error_text(errno));
  if (!S_ISREG(info.st_mode)) return fail("Refusing existing file: not a regular file");
  marked = false;
  if (info.st_size == 0) return {};
  char start[kStorageFileMark.size()];
  const ssize_t n = read_start(fd, start, sizeof start);
  if (n < 0) return fail("Failed to open file: " + system_error_text(errno));
  if (static_cast<size_t>(n) == sizeof start && std::string_view(start, sizeof start) == kStorageFileMark) {
    marked = true;
    return {};
  }
  return fail("Refusing existing file: neither empty nor a storage file of this system");
}

std::string gigabytes(uint64_t size_bytes) { return std::to_string(size_bytes >> 30) + "GB"; }

}  // namespace

std::string StorageError::variant_form() const {
  switch (kind) {
    case Kind::IoError: return vv::variant_form("IoError", std::string_view(text));
    case Kind::SerializationError: return vv::variant_form("SerializationError", std::string_view(text));
    case Kind::CapacityExceeded: return vv::variant_form("CapacityExceeded");
  }
  return {};
}

StorageConfig StorageConfig::for_disk(std::string path, uint64_t gigabytes) {
  constexpr uint64_t kMaxGigabytes = std::numeric_limits<uint64_t>::max() >> 30;
  const uint64_t size = gigabytes > kMaxGigabytes ? std::numeric_limits<uint64_t>::max() : gigabytes << 30;
  return {std::move(path), size, 100, true};
}

StorageFile& StorageFile::operator=(StorageFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

StorageFile::~StorageFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<DiskBackend, StorageError> create_disk_backend(StorageConfig config) {
  const auto fail = [](std::string text) { return std::unexpected(StorageError::io_error(std::move(text))); };
  // Refusals that touch nothing on disk.
  if (config.path.find('\0') != std::string::npos) return fail("Invalid path: it holds a NUL character");
  if (!fits_file_length(config.size_bytes)) return fail("Failed to set file size: " + system_error_text(EINVAL));
  if (config.size_bytes > 0 && config.size_bytes < kStorageFileMark.size()) {
    return fail("Failed to set file size: " + std::to_string(config.size_bytes) + " bytes leave no room for the " +
                std::to_string(kStorageFileMark.size()) + "-byte storage mark");
  }

  MadeSoFar made(config.path);
  if (const std::optional<std::string> parent = parent_of(config.path)) {
    if (const int error = create_directories(*parent, made.directories); error != 0)
      return fail("Failed to create directory: " + system_error_text(error));
  }
  bool created = false;
  const int fd = open_storage(config.path, created);
  if (fd < 0) return fail("Failed to open file: " + system_error_text(-fd));
  StorageFile file(fd);
  bool marked = false;
  if (created) {
    made.made_file(fd);
  } else {
    VV_CHECK(check_existing(fd, marked));
    // Back to blocking writes; a regular file never blocks anyway.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
  if (const int error = set_length(fd, config.size_bytes); error != 0)
    return fail("Failed to set file size: " + system_error_text(error));
  // A storage file made before keeps its mark: its new length is 0 or holds it.
  if (config.size_bytes > 0 && !marked) {
    if (const int error = write_mark(fd); error != 0) {
      // An existing empty file goes back to empty; a new one is removed.
      if (!created) set_length(fd, 0);
      return fail("Failed to write storage mark: " + system_error_text(error));
    }
  }
  made.keep();
  write_stdout_line("Created disk storage file: " + quoted(config.path) + " (" + gigabytes(config.size_bytes) + ")");
  return DiskBackend{std::move(config), DataTables{}, std::move(file)};
}

std::shared_ptr<Table2> StorageManager::insert(uint64_t table_id, std::shared_ptr<Table2> table) {
  auto backend = backend_.write();
  DataTables& tables = std::visit([](auto& each) -> DataTables& { return each.tables; }, *backend);
  auto [slot, inserted] = tables.try_emplace(table_id, table);
  if (inserted) return nullptr;
  return std::exchange(*slot, std::move(table));
}

std::shared_ptr<Table2> StorageManager::get(uint64_t table_id) const {
  auto backend = backend_.read();
  const DataTables& tables = std::visit([](const auto& each) -> const DataTables& { return each.tables; }, *backend);
  const std::shared_ptr<Table2>* table = tables.find(table_id);
  return table ? *table : nullptr;
}

std::vector<uint64_t> StorageManager::keys() const {
  auto backend = backend_.read();
  const DataTables& tables = std::visit([](const auto& each) -> const DataTables& { return each.tables; }, *backend);
  std::vector<uint64_t> ids;
  ids.reserve(tables.size());
  tables.for_each([&](uint64_t id, const std::shared_ptr<Table2>&) { ids.push_back(id); });
  return ids;
}

std::string StorageManager::info() const {
  auto backend = backend_.read();
  if (const auto* disk = std::get_if<DiskBackend>(&*backend))
    return "Disk storage: " + std::to_string(disk->tables.size()) + " tables, " + gigabytes(disk->config.size_bytes) +
           " at " + quoted(disk->config.path);
  return "Memory storage: " + std::to_string(std::get<MemoryBackend>(*backend).tables.size()) + " tables";
}

}  // namespace vv
