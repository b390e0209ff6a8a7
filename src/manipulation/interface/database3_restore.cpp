// Restoring a database from a saved directory, and the counts it reports.
//
// Every file is opened relative to one descriptor of the directory, so that a
// save swapped in meanwhile cannot mix two saves, and without blocking, so
// that a FIFO under a saved name cannot hang the call; whatever is not a
// regular file is refused.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

namespace vv {
namespace {

namespace sd = saved_directory;

Database3Error failed(std::string text) { return Database3Error::internal_error(std::move(text)); }

// "folder/name", or the name alone at the top.
std::string shown_name(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

// Opens an entry of the directory for reading, refusing anything but a
// regular file (a missing one: ENOENT).
std::expected<UniqueFd, Database3Error> open_entry(int dir_fd, const std::string& folder, const std::string& name) {
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT && folder.empty()) return std::unexpected(failed("Missing file: " + name));
    return std::unexpected(failed("Failed to open " + shown_name(folder, name) + ": " + system_error_text(errno)));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(failed("Not a regular file: " + shown_name(folder, name)));
  return fd;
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

// The recognised entries of a folder as (id, name), by name; none when the
// folder does not exist.
struct FolderEntries {
  UniqueFd fd;
  std::vector<std::pair<uint64_t, std::string>> files;
};

std::expected<std::optional<FolderEntries>, Database3Error> list_folder(int dir_fd, const sd::Folder& folder) {
  const std::string failure = std::string("Failed to read ") + folder.name + " directory: ";
  UniqueFd fd(::openat(dir_fd, folder.name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(failed(failure + system_error_text(errno)));
  }
  const int own = ::dup(fd.get());
  if (own < 0) return std::unexpected(failed(failure + system_error_text(errno)));
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(own), ::closedir);
  if (!dir) {
    const int error = errno;
    ::close(own);
    return std::unexpected(failed(failure + system_error_text(error)));
  }
  FolderEntries out{std::move(fd), {}};
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return std::unexpected(failed("Directory entry error: " + system_error_text(errno)));
      break;
    }
    if (auto id = sd::file_id(entry->d_name, folder.prefix)) out.files.emplace_back(*id, entry->d_name);
  }
  std::sort(out.files.begin(), out.files.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  // Two names of one id (schema_7 and schema_007) would make the result
  // depend on which is read last.
  std::vector<std::pair<uint64_t, const std::string*>> by_id;
  for (const auto& [id, name] : out.files) by_id.emplace_back(id, &name);
  std::stable_sort(by_id.begin(), by_id.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 1; i < by_id.size(); ++i)
    if (by_id[i].first == by_id[i - 1].first)
      return std::unexpected(failed(std::string("Clashing ids in ") + folder.name + ": " + *by_id[i - 1].second +
                                    " and " + *by_id[i].second));
  return out;
}

// Reads every table of a folder; put(id, table) keeps each.
template <class Ids, class Failure, class Put>
std::expected<void, Database3Error> read_folder(int dir_fd, const sd::Folder& folder, Ids ids, Failure failure,
                                                Put put) {
  VV_TRY(listed, list_folder(dir_fd, folder));
  if (!listed) return {};
  FolderEntries& entries = *listed;
  for (const auto& [id, name] : entries.files) {
    RowId::from_u64(id);
    VV_TRY(fd, open_entry(entries.fd.get(), folder.name, name));
    const auto [schema_id, table_id] = ids(id);
    VV_TRY(table, read_table(std::move(fd), folder.name, name, schema_id, table_id, failure(id)));
    put(id, std::move(table));
  }
  return {};
}

// A dictionary holding the entries of a map read from its file.
StringDictionary dictionary_of(const U64StringMap& map) {
  StringDictionary dictionary;
  dictionary.reserve(map.size());
  map.for_each([&](uint64_t key, const std::string& text) { dictionary.register_hashed(key, text); });
  return dictionary;
}

}  // namespace

std::expected<std::shared_ptr<Database3>, Database3Error> Database3::restore_database(const std::string& path) {
  const std::string missing = "Database directory does not exist: " + vv::quoted(path);
  if (path.find('\0') != std::string::npos) return std::unexpected(failed(missing));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(failed(missing));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(failed("Not a directory: " + vv::quoted(path)));
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(failed("Failed to open directory: " + system_error_text(errno)));

  // Every top-level file first, so that an incomplete save is refused before
  // anything is read.
  std::vector<UniqueFd> top;
  for (const char* name : sd::kTopFiles) {
    VV_TRY(fd, open_entry(dir.get(), "", name));
    top.push_back(std::move(fd));
  }

  std::shared_ptr<Database3> database = new_database();

  auto metadata = load_u64_string_hashmap(std::move(top[0]));
  if (!metadata) return std::unexpected(failed("Failed to restore metadata dictionary: " + metadata.error().display()));
  if (metadata->second) {
    const auto& entries = *metadata->second;
    const auto type = std::find_if(entries.begin(), entries.end(), [](const auto& e) { return e.key == "file_type"; });
    if (type == entries.end() || type->value != "metadata_dictionary")
      return std::unexpected(failed("Invalid metadata dictionary file"));
  }
  *database->metadata_dictionary_.write() = dictionary_of(metadata->first);

  auto data = load_u64_string_hashmap(std::move(top[1]));
  if (!data) return std::unexpected(failed("Failed to restore data dictionary: " + data.error().display()));
  *database->data_dictionary_.write() = dictionary_of(data->first);

  VV_ASSIGN(database->grand_table_,
            read_table(std::move(top[2]), "", sd::kGrandTable, 0, 0, "Failed to restore grand table: "));

  auto schema_ids = [](uint64_t id) { return std::pair<uint64_t, uint64_t>{id, 0}; };
  auto table_ids = [](uint64_t id) { return std::pair<uint64_t, uint64_t>{0, id}; };
  {
    auto tables = database->schema_tables_.write();
    VV_CHECK(read_folder(
        dir.get(), sd::kSchemaTables, schema_ids,
        [](uint64_t id) { return "Failed to restore schema table " + std::to_string(id) + ": "; },
        [&](uint64_t id, SharedTable table) { (*tables)[id] = std::move(table); }));
  }
  {
    auto storage = database->storage_.write();
    VV_CHECK(read_folder(
        dir.get(), sd::kDataTables, table_ids,
        [](uint64_t id) { return "Failed to restore data table " + std::to_string(id) + ": "; },
        [&](uint64_t id, SharedTable table) { storage->insert(id, std::move(table)); }));
  }
  {
    auto tables = database->column_definitions_tables_.write();
    VV_CHECK(read_folder(
        dir.get(), sd::kColumnDefinitions, table_ids,
        [](uint64_t id) { return "Failed to restore column definitions for table " + std::to_string(id) + ": "; },
        [&](uint64_t id, SharedTable table) { (*tables)[id] = std::move(table); }));
  }
  {
    auto tables = database->unique_constraints_tables_.write();
    VV_CHECK(read_folder(
        dir.get(), sd::kUniqueConstraints, table_ids,
        [](uint64_t id) { return "Failed to restore unique constraints for table " + std::to_string(id) + ": "; },
        [&](uint64_t id, SharedTable table) { (*tables)[id] = std::move(table); }));
  }

  auto mappings = load_nested_u64_hashmap(std::move(top[3]));
  if (!mappings) return std::unexpected(failed("Failed to restore column hash mappings: " + mappings.error().display()));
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
  return database;
}

std::expected<DatabaseRestoreStats, Database3Error> Database3::get_database_restore_stats() const {
  auto poisoned = [](const char* part) { return failed(std::string("Failed to read ") + part + ": " + kPoisonedMessage); };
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
