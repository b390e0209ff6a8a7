// Restoring a database from a saved directory, and the counts it reports.
//
// A restore gives exactly one whole save or refuses. Every file is opened
// relative to one descriptor of the directory, so that a save swapped in
// meanwhile cannot mix two saves; every top-level file and folder is opened
// before anything is read, so that an incomplete save is refused early; and
// the path must still name the directory read when the restore ends, since
// a save removes the tree it replaced (which may already be losing entries
// while this restore lists them). Entries are opened without blocking, so
// that a FIFO under a saved name cannot hang the call; whatever is not a
// regular file is refused.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "manipulation/interface/database3.h"
#include "manipulation/utils/parquet_native.h"
#include "manipulation/utils/saved_directory.h"
#include "table/utils/debug_text.h"
#include "table/utils/error_propagation.h"
#include "table/utils/row_id.h"
#include "table/utils/system_error.h"
#include "table/utils/unsigned_decimal.h"
#include "table/utils/work_limits.h"

namespace vv {
namespace {

namespace sd = saved_directory;

Database3Error failed(std::string text) { return Database3Error::internal_error(std::move(text)); }

// Why an entry could not be opened for reading: it is missing, or the
// system's text of the failure ("Not a regular file" for a FIFO, a socket
// or a device).
struct OpenFailure {
  bool missing = false;
  std::string text;
};

// Opens an entry of the directory for reading, refusing anything but a
// regular file.
std::expected<UniqueFd, OpenFailure> open_regular(int dir_fd, const std::string& name) {
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::unexpected(OpenFailure{errno == ENOENT, system_error_text(errno)});
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(OpenFailure{false, system_error_text(errno)});
  if (S_ISDIR(st.st_mode)) return std::unexpected(OpenFailure{false, system_error_text(EISDIR)});
  if (!S_ISREG(st.st_mode)) return std::unexpected(OpenFailure{false, "Not a regular file"});
  return fd;
}

// A top-level file: its name, and how a failure to read it is told: the
// text's start, and whether the file is a table data file (whose errors
// show in their variant form) or a map file (shown by their display).
struct TopFile {
  const char* name;
  const char* failure;
  bool table_file;
};
// In the order of sd::kTopFiles.
constexpr std::array<TopFile, 5> kTopFiles = {{
    {sd::kMetadataDictionary, "Failed to restore metadata dictionary: ", false},
    {sd::kDataDictionary, "Failed to restore data dictionary: ", false},
    {sd::kGrandTable, "Failed to restore grand table: ", true},
    {sd::kColumnHashMappings, "Failed to restore column hash mappings: ", false},
    {sd::kDatabaseMetadata, "Failed to restore database metadata: ", true},
}};

std::string io_failure(const TopFile& file, std::string text) {
  return file.failure + (file.table_file ? ParquetError::io(std::move(text)).variant_form()
                                         : ParquetNativeError::io(std::move(text)).display());
}

// Whether the footer carries exactly these "schema_id" and "table_id".
bool footer_ids_match(const std::vector<std::pair<std::string, std::string>>& footer, uint64_t schema_id,
                      uint64_t table_id) {
  std::optional<uint64_t> schema, table;
  for (const auto& [key, value] : footer) {
    if (key == "schema_id" && !schema) schema = parse_unsigned_decimal(value);
    if (key == "table_id" && !table) table = parse_unsigned_decimal(value);
  }
  return schema == schema_id && table == table_id;
}

// "folder/name", or the name alone at the top.
std::string shown_name(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

// Reads a table data file and checks its footer ids.
std::expected<std::shared_ptr<Table2>, Database3Error> read_table(UniqueFd fd, const std::string& folder,
                                                                  const std::string& name, uint64_t schema_id,
                                                                  uint64_t table_id, const std::string& failure) {
  auto file = Table2::read_parquet_file(std::move(fd));
  if (!file) return std::unexpected(failed(failure + file.error().variant_form()));
  if (!footer_ids_match(file->footer, schema_id, table_id))
    return std::unexpected(failed("Footer ids do not match the file name: " + shown_name(folder, name)));
  return std::move(file->table);
}

// The recognised entries of an open folder as (id, name), by name.
std::expected<std::vector<std::pair<uint64_t, std::string>>, Database3Error> list_folder(int folder_fd,
                                                                                         const sd::Folder& folder) {
  const std::string failure = std::string("Failed to read ") + folder.name + " directory: ";
  const int own = ::dup(folder_fd);
  if (own < 0) return std::unexpected(failed(failure + system_error_text(errno)));
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(own), ::closedir);
  if (!dir) {
    const int error = errno;
    ::close(own);
    return std::unexpected(failed(failure + system_error_text(error)));
  }
  std::vector<std::pair<uint64_t, std::string>> files;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return std::unexpected(failed("Directory entry error: " + system_error_text(errno)));
      break;
    }
    if (auto id = sd::file_id(entry->d_name, folder.prefix)) files.emplace_back(*id, entry->d_name);
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  // Two names of one id (schema_7 and schema_007) would make the result
  // depend on which is read last.
  std::vector<std::pair<uint64_t, const std::string*>> by_id;
  for (const auto& [id, name] : files) by_id.emplace_back(id, &name);
  std::stable_sort(by_id.begin(), by_id.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 1; i < by_id.size(); ++i)
    if (by_id[i].first == by_id[i - 1].first)
      return std::unexpected(failed(std::string("Clashing ids in ") + folder.name + ": " + *by_id[i - 1].second +
                                    " and " + *by_id[i].second));
  return files;
}

// Reads every table of an open folder; failure(id) starts the text of a
// table that does not read, and put(id, table) keeps each.
template <class Ids, class Failure, class Put>
std::expected<void, Database3Error> read_folder(int folder_fd, const sd::Folder& folder, Ids ids, Failure failure,
                                                Put put) {
  VV_TRY(files, list_folder(folder_fd, folder));
  for (const auto& [id, name] : files) {
    RowId::from_u64(id);
    auto fd = open_regular(folder_fd, name);
    if (!fd) return std::unexpected(failed(failure(id) + ParquetError::io(std::move(fd.error().text)).variant_form()));
    const auto [schema_id, table_id] = ids(id);
    VV_TRY(table, read_table(std::move(*fd), folder.name, name, schema_id, table_id, failure(id)));
    put(id, std::move(table));
  }
  return {};
}

// A save's directory with every top-level file and folder open. The
// directory's descriptor stays open with them, so that its inode (identity)
// cannot be reused while the restore runs.
struct OpenSave {
  UniqueFd dir;
  struct stat identity = {};
  std::array<UniqueFd, kTopFiles.size()> top;
  std::array<UniqueFd, sd::kFolders.size()> folders;
};

// Opens the directory at `path`, then each of its top-level files and
// folders. Every save writes all of them, so a missing one is an
// incomplete save.
std::expected<OpenSave, Database3Error> open_save(const std::string& path) {
  const std::string missing = "Database directory does not exist: " + vv::quoted(path);
  if (path.find('\0') != std::string::npos) return std::unexpected(failed(missing));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(failed(missing));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(failed("Not a directory: " + vv::quoted(path)));
  OpenSave save;
  save.dir = UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!save.dir || ::fstat(save.dir.get(), &save.identity) != 0)
    return std::unexpected(failed("Failed to open directory: " + system_error_text(errno)));

  for (size_t i = 0; i < kTopFiles.size(); ++i) {
    auto fd = open_regular(save.dir.get(), kTopFiles[i].name);
    if (!fd && fd.error().missing) return std::unexpected(failed(std::string("Missing file: ") + kTopFiles[i].name));
    if (!fd) return std::unexpected(failed(io_failure(kTopFiles[i], std::move(fd.error().text))));
    save.top[i] = std::move(*fd);
  }
  for (size_t i = 0; i < sd::kFolders.size(); ++i) {
    const char* name = sd::kFolders[i].name;
    save.folders[i] = UniqueFd(::openat(save.dir.get(), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!save.folders[i] && errno == ENOENT)
      return std::unexpected(failed(std::string("Failed to restore: missing folder ") + name));
    if (!save.folders[i])
      return std::unexpected(failed(std::string("Failed to read ") + name + " directory: " + system_error_text(errno)));
  }
  return save;
}

// The metadata dictionary from its map file, whose footer, when it has one,
// must name the file's type.
std::expected<StringDictionary, Database3Error> read_metadata_dictionary(UniqueFd fd) {
  auto metadata = load_string_dictionary(std::move(fd));
  if (!metadata) return std::unexpected(failed(kTopFiles[0].failure + metadata.error().display()));
  if (metadata->second) {
    const auto& entries = *metadata->second;
    const auto type = std::find_if(entries.begin(), entries.end(), [](const auto& e) { return e.key == "file_type"; });
    if (type == entries.end() || type->value != "metadata_dictionary")
      return std::unexpected(failed("Invalid metadata dictionary file"));
  }
  return std::move(metadata->first);
}

// The data dictionary from its map file.
std::expected<StringDictionary, Database3Error> read_data_dictionary(UniqueFd fd) {
  auto data = load_string_dictionary(std::move(fd));
  if (!data) return std::unexpected(failed(kTopFiles[1].failure + data.error().display()));
  return std::move(data->first);
}

}  // namespace

std::expected<std::shared_ptr<Database3>, Database3Error> Database3::restore_database(const std::string& path) {
  auto restored = [&]() -> std::expected<std::shared_ptr<Database3>, Database3Error> {
    VV_TRY(save, open_save(path));
    std::shared_ptr<Database3> database = new_database();

    VV_ASSIGN(*database->metadata_dictionary_.write(), read_metadata_dictionary(std::move(save.top[0])));
    VV_ASSIGN(*database->data_dictionary_.write(), read_data_dictionary(std::move(save.top[1])));
    VV_ASSIGN(database->grand_table_,
              read_table(std::move(save.top[2]), "", sd::kGrandTable, 0, 0, kTopFiles[2].failure));

    auto schema_ids = [](uint64_t id) { return std::pair<uint64_t, uint64_t>{id, 0}; };
    auto table_ids = [](uint64_t id) { return std::pair<uint64_t, uint64_t>{0, id}; };
    {
      auto tables = database->schema_tables_.write();
      VV_CHECK(read_folder(
          save.folders[0].get(), sd::kSchemaTables, schema_ids,
          [](uint64_t id) { return "Failed to restore schema table " + std::to_string(id) + ": "; },
          [&](uint64_t id, SharedTable table) { (*tables)[id] = std::move(table); }));
    }
    {
      auto storage = database->storage_.write();
      VV_CHECK(read_folder(
          save.folders[1].get(), sd::kDataTables, table_ids,
          [](uint64_t id) { return "Failed to restore data table " + std::to_string(id) + ": "; },
          [&](uint64_t id, SharedTable table) { storage->insert(id, std::move(table)); }));
    }
    {
      auto tables = database->column_definitions_tables_.write();
      VV_CHECK(read_folder(
          save.folders[2].get(), sd::kColumnDefinitions, table_ids,
          [](uint64_t id) { return "Failed to restore column definitions for table " + std::to_string(id) + ": "; },
          [&](uint64_t id, SharedTable table) { (*tables)[id] = std::move(table); }));
    }
    {
      auto tables = database->unique_constraints_tables_.write();
      VV_CHECK(read_folder(
          save.folders[3].get(), sd::kUniqueConstraints, table_ids,
          [](uint64_t id) { return "Failed to restore unique constraints for table " + std::to_string(id) + ": "; },
          [&](uint64_t id, SharedTable table) { (*tables)[id] = std::move(table); }));
    }

    auto mappings = load_nested_u64_hashmap(std::move(save.top[3]));
    if (!mappings) return std::unexpected(failed(kTopFiles[3].failure + mappings.error().display()));
    // The map file cannot hold an empty mapping; a data table without columns
    // had one, and needs it to take rows again.
    std::vector<uint64_t> without_columns;
    {
      auto storage = database->storage_.read();
      for (const uint64_t id : storage->keys()) {
        const std::shared_ptr<Table2> table = storage->get(id);
        if (table && table->columns().empty()) without_columns.push_back(id);
      }
    }
    {
      auto target = database->column_hash_mappings_.write();
      mappings->first.for_each([](uint64_t table_id, const FlatHashMap64<uint64_t>&) { RowId::from_u64(table_id); });
      *target = std::move(mappings->first);
      for (const uint64_t id : without_columns)
        if (!target->contains(id)) (*target)[id] = ColumnHashMapping{};
    }

    // A save replaces the directory by a rename and only then removes the old
    // tree; while the path still names the directory opened, nothing of it
    // was removed (the open descriptor keeps its inode from being reused).
    struct stat now;
    if (::stat(path.c_str(), &now) != 0 || now.st_dev != save.identity.st_dev || now.st_ino != save.identity.st_ino)
      return std::unexpected(failed("Failed to restore: the directory was removed or replaced while it was read"));

    // Cells that would read back wrong: a column of another type than its
    // definition's (every cell unreadable, no row insertable), a text hash
    // without its text (the column would show numbers).
    VV_TRY(issues, database->column_issues());
    if (!issues.empty()) return std::unexpected(failed("Failed to restore: " + issues.front()));
    return database;
  }();
  // A stop inside a file's read fails as that read: the stop it is.
  if (!restored && stopped_work()) return std::unexpected(Database3Error::work_stopped());
  return restored;
}

std::expected<DatabaseRestoreStats, Database3Error> Database3::get_database_restore_stats() const {
  auto poisoned = [](const char* part) {
    return failed(std::string("Failed to read ") + part + ": " + kPoisonedMessage);
  };
  DatabaseRestoreStats stats;
  {
    auto dictionary = metadata_dictionary_.read_checked();
    if (!dictionary) return std::unexpected(poisoned("metadata dictionary"));
    stats.metadata_entries = (*dictionary)->size();
  }
  {
    auto dictionary = data_dictionary_.read_checked();
    if (!dictionary) return std::unexpected(poisoned("data dictionary"));
    stats.data_entries = (*dictionary)->size();
  }
  stats.grand_table_rows = grand_table_->row_count();
  {
    auto tables = schema_tables_.read_checked();
    if (!tables) return std::unexpected(poisoned("schema tables"));
    stats.schema_tables = (*tables)->size();
  }
  {
    auto storage = storage_.read_checked();
    if (!storage) return std::unexpected(poisoned("data tables"));
    const std::vector<uint64_t> ids = (*storage)->keys();
    stats.data_tables = ids.size();
    for (const uint64_t id : ids)
      if (const std::shared_ptr<Table2> table = (*storage)->get(id)) stats.total_rows += table->row_count();
  }
  {
    auto mappings = column_hash_mappings_.read_checked();
    if (!mappings) return std::unexpected(poisoned("column mappings"));
    stats.mapped_tables = (*mappings)->size();
  }
  return stats;
}

}  // namespace vv
