#include "manipulation/utils/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <string_view>

#include "table/utils/console.h"
#include "table/utils/debug_text.h"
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
// existing directory is fine. Returns the errno of the failure, or 0.
int create_directories(const std::string& directory) {
  struct Pending {
    std::string path;
    bool parent_made;
  };
  std::vector<Pending> pending{{directory, false}};
  while (!pending.empty()) {
    Pending& top = pending.back();
    if (top.path.empty() || ::mkdir(top.path.c_str(), 0777) == 0) {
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

int set_length(int fd, uint64_t size) {
  if (size > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return EINVAL;
  while (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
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
  if (const std::optional<std::string> parent = parent_of(config.path)) {
    if (const int error = create_directories(*parent); error != 0)
      return std::unexpected(StorageError::io_error("Failed to create directory: " + system_error_text(error)));
  }
  const int fd = ::open(config.path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(StorageError::io_error("Failed to open file: " + system_error_text(errno)));
  StorageFile file(fd);
  if (const int error = set_length(fd, config.size_bytes); error != 0)
    return std::unexpected(StorageError::io_error("Failed to set file size: " + system_error_text(error)));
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
