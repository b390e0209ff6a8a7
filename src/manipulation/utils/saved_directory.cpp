#include "manipulation/utils/saved_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "manipulation/utils/parquet_native.h"
#include "table/utils/error_propagation.h"
#include "table/utils/file_descriptor.h"
#include "table/utils/random.h"
#include "table/utils/unsigned_decimal.h"

namespace vv::saved_directory {
namespace {

constexpr std::string_view kExtension = ".parquet";

std::atomic<int64_t> failing_step{-1};

// The names in a directory (without "." and ".."), or the errno.
std::expected<std::vector<std::string>, int> entries_of(int dir_fd) {
  const int own = ::dup(dir_fd);
  if (own < 0) return std::unexpected(errno);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(own), ::closedir);
  if (!dir) {
    const int error = errno;
    ::close(own);
    return std::unexpected(error);
  }
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return std::unexpected(errno);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

bool is_kind(int dir_fd, const std::string& name, mode_t kind) {
  struct stat st;
  return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && (st.st_mode & S_IFMT) == kind;
}

// Whether the entry is a Parquet file whose footer's first "file_type" is
// "metadata_dictionary": a file that only bears the name is someone else's.
bool is_metadata_dictionary(int dir_fd) {
  UniqueFd fd(::openat(dir_fd, kMetadataDictionary, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto footer = read_footer(std::move(fd));
  if (!footer || !*footer) return false;
  for (const KeyValueEntry& entry : **footer)
    if (entry.key == "file_type") return entry.value == "metadata_dictionary";
  return false;
}

// Whether every entry of the directory belongs to the layout, with a real
// metadata dictionary among them.
bool holds_only_a_save(int dir_fd, const std::vector<std::string>& names) {
  bool has_dictionary = false;
  for (const std::string& name : names) {
    bool known = false;
    for (const char* file : kTopFiles) {
      if (name != file) continue;
      if (!is_kind(dir_fd, name, S_IFREG)) return false;
      known = true;
      has_dictionary |= name == kMetadataDictionary;
    }
    for (const Folder& folder : kFolders) {
      if (name != folder.name) continue;
      if (!is_kind(dir_fd, name, S_IFDIR)) return false;
      UniqueFd folder_fd(::openat(dir_fd, folder.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!folder_fd) return false;
      auto inside = entries_of(folder_fd.get());
      if (!inside) return false;
      for (const std::string& entry : *inside)
        if (!file_id(entry, folder.prefix) || !is_kind(folder_fd.get(), entry, S_IFREG)) return false;
      known = true;
    }
    if (!known) return false;
  }
  return has_dictionary && is_metadata_dictionary(dir_fd);
}

std::expected<void, int> sync_path(const std::string& path, int flags) {
  VV_CHECK(step());
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags));
  if (!fd) return std::unexpected(errno);
  if (::fsync(fd.get()) != 0) return std::unexpected(errno);
  return {};
}

// Removes everything inside a directory, not following links; errors are
// ignored. One file after another on the calling thread, since the system
// starts no threads of its own: on a file system that discards a file's
// blocks as it goes, each unlink waits for the device, and the caller waits
// with it.
void empty_directory(int dir_fd) {
  auto names = entries_of(dir_fd);
  if (!names) return;
  for (const std::string& name : *names) {
    if (!is_kind(dir_fd, name, S_IFDIR)) {
      ::unlinkat(dir_fd, name.c_str(), 0);
      continue;
    }
    UniqueFd inner(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (inner) empty_directory(inner.get());
    ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
  }
}

std::string join(const std::string& parent, const std::string& name) {
  if (parent.empty() || parent.back() == '/') return parent + name;
  return parent + "/" + name;
}

}  // namespace

std::string file_name(const Folder& folder, uint64_t id) {
  return folder.prefix + std::to_string(id) + std::string(kExtension);
}

std::optional<uint64_t> file_id(std::string_view name, std::string_view prefix) {
  if (!name.ends_with(kExtension) || !name.starts_with(prefix) || name.size() < prefix.size() + kExtension.size())
    return std::nullopt;
  return parse_unsigned_decimal(name.substr(prefix.size(), name.size() - prefix.size() - kExtension.size()));
}

std::expected<Target, TargetRefusal> inspect_target(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::unexpected(TargetRefusal{TargetRefusal::Kind::Error, EINVAL});
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  if (trimmed.empty()) return std::unexpected(TargetRefusal{TargetRefusal::Kind::Error, ENOENT});

  struct stat st;
  if (::lstat(trimmed.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(TargetRefusal{TargetRefusal::Kind::Error, errno});
    const std::filesystem::path target(trimmed);
    const std::string parent = target.parent_path().string();
    return Target{parent.empty() ? "." : parent, target.filename().string(), TargetKind::Missing};
  }
  std::string directory = trimmed;
  if (S_ISLNK(st.st_mode)) {
    // A link to a directory: the save goes where it points.
    if (::stat(trimmed.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return std::unexpected(TargetRefusal{TargetRefusal::Kind::Error, EEXIST});
    char resolved[PATH_MAX];
    if (!::realpath(trimmed.c_str(), resolved))
      return std::unexpected(TargetRefusal{TargetRefusal::Kind::Error, errno});
    directory = resolved;
  } else if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(TargetRefusal{TargetRefusal::Kind::Error, EEXIST});
  }

  const std::filesystem::path target(directory);
  const std::string name = target.filename().string();
  if (name.empty() || name == "." || name == "..")
    return std::unexpected(TargetRefusal{TargetRefusal::Kind::Error, EBUSY});
  const std::string parent = target.parent_path().string();

  UniqueFd dir_fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return std::unexpected(TargetRefusal{TargetRefusal::Kind::Error, errno});
  auto names = entries_of(dir_fd.get());
  if (!names) return std::unexpected(TargetRefusal{TargetRefusal::Kind::Error, names.error()});
  Target out{parent.empty() ? "." : parent, name, TargetKind::EmptyDirectory};
  if (names->empty()) return out;
  if (!holds_only_a_save(dir_fd.get(), *names)) return std::unexpected(TargetRefusal{TargetRefusal::Kind::NotSaved});
  out.kind = TargetKind::PreviousSave;
  return out;
}

std::expected<Stage, int> create_stage(const Target& target) {
  VV_CHECK(step());
  static constexpr char kHex[] = "0123456789abcdef";
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint64_t bits = random::next_u64();
    std::string suffix(16, '0');
    for (char& c : suffix) {
      c = kHex[bits & 15];
      bits >>= 4;
    }
    // Not named after the target: the name must fit the file system's limit
    // however long the target's name is.
    const std::string stage = join(target.parent, ".vovovivi-save-" + suffix);
    if (::mkdir(stage.c_str(), 0777) != 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(errno);
    }
    UniqueFd fd(::open(stage.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      const int error = errno;
      ::rmdir(stage.c_str());
      return std::unexpected(error);
    }
    return Stage{stage, std::move(fd)};
  }
  return std::unexpected(EEXIST);
}

std::expected<void, int> flush(const Stage& stage, const std::vector<std::string>& directories) {
  // One flush of the whole file system instead of one per file: on ext4 each
  // file's flush costs a journal commit and a flush of the device's cache,
  // which a save of thousands of small files cannot afford.
  VV_CHECK(step());
  if (::syncfs(stage.fd.get()) != 0) return std::unexpected(errno);
  for (const std::string& directory : directories) VV_CHECK(sync_path(directory, O_DIRECTORY));
  return {};
}

std::expected<void, int> swap_in(const Target& target, const std::string& stage) {
  const std::string destination = join(target.parent, target.name);
  const bool exchange = target.kind == TargetKind::PreviousSave;
  VV_CHECK(step());
  const int swapped = exchange ? ::renameat2(AT_FDCWD, stage.c_str(), AT_FDCWD, destination.c_str(), RENAME_EXCHANGE)
                               : ::rename(stage.c_str(), destination.c_str());
  if (swapped != 0) return std::unexpected(errno);
  if (auto synced = sync_path(target.parent, O_DIRECTORY); !synced) {
    // Put the previous state back, so that a failed save changes nothing.
    if (exchange)
      ::renameat2(AT_FDCWD, stage.c_str(), AT_FDCWD, destination.c_str(), RENAME_EXCHANGE);
    else
      ::rename(destination.c_str(), stage.c_str());
    return synced;
  }
  return {};
}

void remove_tree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlink(path.c_str());
    return;
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd) empty_directory(fd.get());
  ::rmdir(path.c_str());
}

void fail_step_for_tests(std::optional<uint64_t> step) { failing_step.store(step ? static_cast<int64_t>(*step) : -1); }

std::expected<void, int> step() {
  if (failing_step.load() < 0) return {};
  if (failing_step.fetch_sub(1) == 0) return std::unexpected(EIO);
  return {};
}

}  // namespace vv::saved_directory
