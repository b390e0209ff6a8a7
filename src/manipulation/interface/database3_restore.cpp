// Restoring a database from a saved directory, and the counts it reports.
//
// A restore gives exactly one whole save or refuses. Every file is opened
// relative to one descriptor of the directory, so that a save swapped in
// meanwhile cannot mix two saves; every top-level file and folder is opened
// before anything is read, so that an incomplete save is refused early; and
// the path must still name the directory read when the restore ends, since
// a save removes the tree it replaced (which may already be losing entries
// while this restore lists them). A file or folder that changes while it is
// read is refused too. Entries are opened without following links and
// without blocking, so that neither a link to a file elsewhere nor a FIFO
// under a saved name is read; whatever is not a regular file is refused.
//
// What is read must be one save: each file of the role its name gives it,
// the catalog whole before any data file is read (catalog_check.h), each
// data file's fields those of its table's definitions before its rows are
// read, and the data tables, the mappings and the counts the save recorded
// in database_metadata.parquet agreeing with the catalog at the end.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "manipulation/interface/catalog_check.h"
#include "manipulation/interface/database3.h"
#include "manipulation/utils/parquet_native.h"
#include "manipulation/utils/saved_directory.h"
#include "table/utils/debug_text.h"
#include "table/utils/error_propagation.h"
#include "table/utils/name_hash.h"
#include "table/utils/row_id.h"
#include "table/utils/system_error.h"
#include "table/utils/unsigned_decimal.h"
#include "table/utils/work_limits.h"

namespace vv {
namespace {

namespace sd = saved_directory;

Database3Error failed(std::string text) { return Database3Error::internal_error(std::move(text)); }

// A fault of the save: its text and the file that holds it.
Database3Error refused(const CatalogIssue& issue) {
  return failed("Failed to restore: " + issue.text + " (" + issue.file + ")");
}

// Why an entry could not be opened for reading: it is missing, or the
// system's text of the failure ("Not a regular file" for a FIFO, a socket
// or a device, "Is a symbolic link" for a link).
struct OpenFailure {
  bool missing = false;
  std::string text;
};

// A file opened for reading: the descriptor its reader takes over, a second
// one kept to look at the file after the read, and its state when opened.
struct OpenFile {
  UniqueFd fd;
  UniqueFd watch;
  struct stat opened = {};
};

// Opens an entry of the directory for reading, refusing anything but a
// regular file.
std::expected<OpenFile, OpenFailure> open_regular(int dir_fd, const std::string& name) {
  OpenFile file;
  file.fd = UniqueFd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!file.fd) {
    if (errno == ELOOP) return std::unexpected(OpenFailure{false, "Is a symbolic link"});
    return std::unexpected(OpenFailure{errno == ENOENT, system_error_text(errno)});
  }
  if (::fstat(file.fd.get(), &file.opened) != 0) return std::unexpected(OpenFailure{false, system_error_text(errno)});
  if (S_ISDIR(file.opened.st_mode)) return std::unexpected(OpenFailure{false, system_error_text(EISDIR)});
  if (!S_ISREG(file.opened.st_mode)) return std::unexpected(OpenFailure{false, "Not a regular file"});
  file.watch = UniqueFd(::fcntl(file.fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!file.watch) return std::unexpected(OpenFailure{false, system_error_text(errno)});
  return file;
}

// Whether an entry is as it was: the same inode, size and times of change.
bool same_state(const struct stat& before, const struct stat& now) {
  return before.st_dev == now.st_dev && before.st_ino == now.st_ino && before.st_size == now.st_size &&
         before.st_mtim.tv_sec == now.st_mtim.tv_sec && before.st_mtim.tv_nsec == now.st_mtim.tv_nsec &&
         before.st_ctim.tv_sec == now.st_ctim.tv_sec && before.st_ctim.tv_nsec == now.st_ctim.tv_nsec;
}

// Refuses an entry whose state moved since it was opened.
std::expected<void, Database3Error> unchanged(int fd, const struct stat& opened, const std::string& shown) {
  struct stat now;
  if (::fstat(fd, &now) != 0 || !same_state(opened, now))
    return std::unexpected(failed("Failed to restore: " + shown + " changed while it was read"));
  return {};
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

using Footer = std::vector<std::pair<std::string, std::string>>;

// The first value of a footer key.
const std::string* footer_value(const Footer& footer, std::string_view key) {
  for (const auto& [name, value] : footer)
    if (name == key) return &value;
  return nullptr;
}

// Whether the footer carries exactly these "schema_id" and "table_id".
bool footer_ids_match(const Footer& footer, uint64_t schema_id, uint64_t table_id) {
  const std::string* schema = footer_value(footer, "schema_id");
  const std::string* table = footer_value(footer, "table_id");
  return schema && table && parse_unsigned_decimal(*schema) == schema_id && parse_unsigned_decimal(*table) == table_id;
}

// "folder/name", or the name alone at the top.
std::string shown_name(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

// The footer's "row_count" against the rows read.
std::expected<void, Database3Error> check_row_count(const Footer& footer, const Table2& table,
                                                    const std::string& shown) {
  const std::string* declared = footer_value(footer, "row_count");
  const std::optional<uint64_t> count = declared ? parse_unsigned_decimal(*declared) : std::nullopt;
  if (!count) return std::unexpected(failed("Failed to restore: " + shown + " does not give its row count"));
  if (*count != table.row_count())
    return std::unexpected(failed("Failed to restore: " + shown + " holds " + std::to_string(table.row_count()) +
                                  (table.row_count() == 1 ? " row" : " rows") + " where its footer declares " +
                                  std::to_string(*count)));
  return {};
}

// A table file read whole: its footer ids those its name gives, its rows
// those its footer counts, the file unchanged meanwhile.
std::expected<std::shared_ptr<Table2>, Database3Error> read_table(OpenFile file, const std::string& folder,
                                                                  const std::string& name, uint64_t schema_id,
                                                                  uint64_t table_id, const std::string& failure) {
  const std::string shown = shown_name(folder, name);
  auto read = Table2::read_parquet_file(std::move(file.fd));
  if (!read) return std::unexpected(failed(failure + read.error().variant_form()));
  if (!footer_ids_match(read->footer, schema_id, table_id))
    return std::unexpected(failed("Footer ids do not match the file name: " + shown));
  VV_CHECK(check_row_count(read->footer, *read->table, shown));
  VV_CHECK(unchanged(file.watch.get(), file.opened, shown));
  return std::move(read->table);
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

// An entry of a folder opened, its id registered as used; failure(id)
// starts the text of a file that does not open.
template <class Failure>
std::expected<OpenFile, Database3Error> open_entry(int folder_fd, uint64_t id, const std::string& name,
                                                   Failure failure) {
  RowId::from_u64(id);
  auto file = open_regular(folder_fd, name);
  if (!file)
    return std::unexpected(failed(failure(id) + ParquetError::io(std::move(file.error().text)).variant_form()));
  return std::move(*file);
}

// Reads every table of an open catalog folder; failure(id) starts the text
// of a table that does not read, and put(id, table) keeps each.
template <class Ids, class Failure, class Put>
std::expected<void, Database3Error> read_folder(int folder_fd, const sd::Folder& folder, Ids ids, Failure failure,
                                                Put put) {
  VV_TRY(files, list_folder(folder_fd, folder));
  for (const auto& [id, name] : files) {
    VV_TRY(file, open_entry(folder_fd, id, name, failure));
    const auto [schema_id, table_id] = ids(id);
    VV_TRY(table, read_table(std::move(file), folder.name, name, schema_id, table_id, failure(id)));
    put(id, std::move(table));
  }
  return {};
}

// The types a data file declares for its columns ("column_type_<id>"): each
// defined column's must be its definition's. A file that declares none was
// written before saves recorded types and is read on its cells' checks
// alone, so that earlier saves still restore.
std::expected<void, Database3Error> check_declared_types(const CatalogTable& table, const Footer& footer,
                                                         const std::string& shown) {
  constexpr std::string_view kPrefix = "column_type_";
  FlatHashMap64<const std::string*> declared;
  PollEvery polls;
  for (const auto& [key, value] : footer) {
    if (!polls.step()) return std::unexpected(Database3Error::work_stopped());
    if (key.starts_with(kPrefix))
      if (auto id = parse_unsigned_decimal(std::string_view(key).substr(kPrefix.size())))
        declared.try_emplace(*id, &value);
  }
  if (declared.empty()) return {};
  for (const DefinedColumn& column : table.columns) {
    if (!polls.step()) return std::unexpected(Database3Error::work_stopped());
    const std::string text = "Column '" + column.name + "' of table " + table.label;
    const std::string* const* type = declared.find(column.id);
    if (!type) return std::unexpected(refused({text + " has no declared type in its data file", shown}));
    if (parse_catalog_type(**type) != column.type)
      return std::unexpected(
          refused({text + " is declared " + vv::quoted(**type) + " in its data file where its definition says " +
                       std::string(catalog_type_name(column.type)),
                   shown}));
  }
  return {};
}

// A data file whose table the catalog names and defines: its fields checked
// against the definitions before its rows are read.
std::expected<std::shared_ptr<Table2>, Database3Error> read_data_table(OpenFile file, uint64_t table_id,
                                                                       const std::string& name,
                                                                       const CatalogIndex& index,
                                                                       const StringDictionary& metadata) {
  const std::string failure = "Failed to restore data table " + std::to_string(table_id) + ": ";
  const std::string shown = shown_name(sd::kDataTables.name, name);
  auto opened = Table2::open_parquet_file(std::move(file.fd));
  if (!opened) return std::unexpected(failed(failure + opened.error().variant_form()));
  if (!footer_ids_match(opened->footer(), 0, table_id))
    return std::unexpected(failed("Footer ids do not match the file name: " + shown));
  const CatalogTable* table = index.find(table_id);
  if (!table) return std::unexpected(refused(unowned_data_table(table_id)));
  std::vector<CatalogIssue> issues;
  VV_TRY(sound, check_data_columns(*table, opened->fields(), metadata, issues));
  if (!sound) return std::unexpected(refused(issues.front()));
  VV_CHECK(check_declared_types(*table, opened->footer(), shown));

  auto read = Table2::read_parquet_rows(std::move(*opened));
  if (!read) return std::unexpected(failed(failure + read.error().variant_form()));
  VV_CHECK(check_row_count(read->footer, *read->table, shown));
  VV_CHECK(unchanged(file.watch.get(), file.opened, shown));
  return std::move(read->table);
}

// A save's directory with every top-level file and folder open. The
// directory's descriptor stays open with them, so that its inode (identity)
// cannot be reused while the restore runs; the states of the directory and
// the folders when opened show whether an entry came or went meanwhile.
struct OpenSave {
  UniqueFd dir;
  struct stat identity = {};
  std::array<OpenFile, kTopFiles.size()> top;
  std::array<UniqueFd, sd::kFolders.size()> folders;
  std::array<struct stat, sd::kFolders.size()> folder_states = {};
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
    auto file = open_regular(save.dir.get(), kTopFiles[i].name);
    if (!file && file.error().missing)
      return std::unexpected(failed(std::string("Missing file: ") + kTopFiles[i].name));
    if (!file) return std::unexpected(failed(io_failure(kTopFiles[i], std::move(file.error().text))));
    save.top[i] = std::move(*file);
  }
  for (size_t i = 0; i < sd::kFolders.size(); ++i) {
    const char* name = sd::kFolders[i].name;
    save.folders[i] = UniqueFd(::openat(save.dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!save.folders[i] && errno == ENOENT)
      return std::unexpected(failed(std::string("Failed to restore: missing folder ") + name));
    if (!save.folders[i]) {
      const int error = errno;
      // Refused as a link whatever the system says of it (ENOTDIR, ELOOP).
      struct stat entry;
      const bool link = ::fstatat(save.dir.get(), name, &entry, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(entry.st_mode);
      return std::unexpected(failed(std::string("Failed to read ") + name +
                                    " directory: " + (link ? "Is a symbolic link" : system_error_text(error))));
    }
    if (::fstat(save.folders[i].get(), &save.folder_states[i]) != 0)
      return std::unexpected(failed(std::string("Failed to read ") + name + " directory: " + system_error_text(errno)));
  }
  return save;
}

// A map file's footer must name the file's type.
bool has_file_type(const KeyValueMetadata& footer, std::string_view type) {
  if (!footer) return false;
  const auto entry =
      std::find_if(footer->begin(), footer->end(), [](const KeyValueEntry& e) { return e.key == "file_type"; });
  return entry != footer->end() && entry->value == type;
}

// A dictionary from its map file, whose footer must say it is one.
std::expected<StringDictionary, Database3Error> read_dictionary(OpenFile file, const TopFile& role,
                                                                std::string_view type, const char* invalid) {
  auto read = load_string_dictionary(std::move(file.fd));
  if (!read) return std::unexpected(failed(role.failure + read.error().display()));
  if (!has_file_type(read->second, type)) return std::unexpected(failed(invalid));
  VV_CHECK(unchanged(file.watch.get(), file.opened, role.name));
  return std::move(read->first);
}

// The counts a save records of itself in database_metadata.parquet.
struct SavedCounts {
  uint64_t schemas = 0;
  uint64_t tables = 0;
  uint64_t rows = 0;
};

// The counts from the save's table of facts: two "STRING" cells per row,
// its key and its value.
std::expected<SavedCounts, Database3Error> saved_counts(const Table2& facts) {
  const std::string invalid = "Invalid database metadata file: ";
  auto keys = facts.get_column(name_hash("key"));
  auto values = facts.get_column(name_hash("value"));
  if (!keys || !values || facts.columns().size() != 2 || (*keys)->type() != ColumnType::String ||
      (*values)->type() != ColumnType::String)
    return std::unexpected(failed(invalid + "it is not a table of the texts key and value"));
  std::map<uint64_t, std::string> key_of;
  (*keys)->for_each_cell([&](uint64_t row, const CellView& cell) {
    if (const std::string_view* text = std::get_if<std::string_view>(&cell)) key_of[row] = std::string(*text);
  });
  std::map<std::string, std::optional<uint64_t>> facts_by_key;
  (*values)->for_each_cell([&](uint64_t row, const CellView& cell) {
    const auto key = key_of.find(row);
    const std::string_view* text = std::get_if<std::string_view>(&cell);
    if (key != key_of.end() && text) facts_by_key[key->second] = parse_unsigned_decimal(*text);
  });
  SavedCounts counts;
  for (const auto& [key, count] :
       {std::pair{"schemas_count", &counts.schemas}, std::pair{"tables_count", &counts.tables},
        std::pair{"total_data_rows", &counts.rows}}) {
    const auto fact = facts_by_key.find(key);
    if (fact == facts_by_key.end() || !fact->second)
      return std::unexpected(failed(invalid + "it gives no count " + key));
    *count = *fact->second;
  }
  return counts;
}

}  // namespace

std::expected<std::shared_ptr<Database3>, Database3Error> Database3::restore_database(const std::string& path) {
  auto restored = [&]() -> std::expected<std::shared_ptr<Database3>, Database3Error> {
    VV_TRY(save, open_save(path));
    std::shared_ptr<Database3> database = new_database();

    VV_ASSIGN(*database->metadata_dictionary_.write(),
              read_dictionary(std::move(save.top[0]), kTopFiles[0], "metadata_dictionary",
                              "Invalid metadata dictionary file"));
    VV_ASSIGN(*database->data_dictionary_.write(),
              read_dictionary(std::move(save.top[1]), kTopFiles[1], "data_dictionary", "Invalid data dictionary file"));
    VV_ASSIGN(database->grand_table_,
              read_table(std::move(save.top[2]), "", sd::kGrandTable, 0, 0, kTopFiles[2].failure));
    OpenFile mappings_file = std::move(save.top[3]);
    auto mappings = load_nested_u64_hashmap(std::move(mappings_file.fd));
    if (!mappings) return std::unexpected(failed(kTopFiles[3].failure + mappings.error().display()));
    if (!has_file_type(mappings->second, "column_hash_mappings"))
      return std::unexpected(failed("Invalid column hash mappings file"));
    VV_CHECK(unchanged(mappings_file.watch.get(), mappings_file.opened, sd::kColumnHashMappings));
    VV_TRY(facts, read_table(std::move(save.top[4]), "", sd::kDatabaseMetadata, 0, 0, kTopFiles[4].failure));
    VV_TRY(counts, saved_counts(*facts));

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

    // The catalog whole before any data file is read: the data files are
    // read against it.
    VV_TRY(catalog, database->check_catalog());
    if (!catalog.issues.empty()) return std::unexpected(refused(catalog.issues.front()));
    {
      const int folder_fd = save.folders[1].get();
      VV_TRY(files, list_folder(folder_fd, sd::kDataTables));
      const auto failure = [](uint64_t id) { return "Failed to restore data table " + std::to_string(id) + ": "; };
      auto metadata = database->metadata_dictionary_.read();
      auto storage = database->storage_.write();
      for (const auto& [id, name] : files) {
        VV_TRY(file, open_entry(folder_fd, id, name, failure));
        VV_TRY(table, read_data_table(std::move(file), id, name, catalog.index, *metadata));
        storage->insert(id, std::move(table));
      }
    }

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
    VV_CHECK(unchanged(save.dir.get(), save.identity, "the directory"));
    for (size_t i = 0; i < sd::kFolders.size(); ++i)
      VV_CHECK(unchanged(save.folders[i].get(), save.folder_states[i], sd::kFolders[i].name));

    VV_TRY(issues, database->check_data(catalog.index));
    if (!issues.empty()) return std::unexpected(refused(issues.front()));
    VV_TRY(stats, database->get_database_restore_stats());
    const std::pair<const char*, std::pair<uint64_t, uint64_t>> recorded[] = {
        {"schemas", {counts.schemas, stats.schema_tables}},
        {"tables", {counts.tables, stats.data_tables}},
        {"rows", {counts.rows, stats.total_rows}},
    };
    for (const auto& [what, pair] : recorded)
      if (pair.first != pair.second)
        return std::unexpected(refused({"the save records " + std::to_string(pair.first) + " " + what +
                                            " where its files hold " + std::to_string(pair.second),
                                        sd::kDatabaseMetadata}));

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
