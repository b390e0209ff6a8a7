// Saving a database: every part written into a stage directory under its
// own read lock, then the stage flushed and swapped in for the target.

#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "manipulation/interface/catalog_columns.h"
#include "manipulation/interface/database3.h"
#include "manipulation/utils/parquet_native.h"
#include "manipulation/utils/saved_directory.h"
#include "table/utils/debug_text.h"
#include "table/utils/error_propagation.h"
#include "table/utils/name_hash.h"
#include "table/utils/system_error.h"
#include "table/utils/work_limits.h"

namespace vv {
namespace {

namespace sd = saved_directory;

// Wraps the text as an internal error. Stops and table-building errors take other paths
// (work_stopped, from_table), but every other failure in the save is reported through here.
Database3Error failed(std::string text) { return Database3Error::internal_error(std::move(text)); }

// Used when a read lock reports poisoned. For example, poisoned("data tables") gives "Failed to
// read data tables: " followed by kPoisonedMessage.
Database3Error poisoned(const std::string& what) { return failed("Failed to read " + what + ": " + kPoisonedMessage); }

// The display names of a catalog table: each name under its own hash.
FlatHashMap64<std::string> own_names(std::initializer_list<std::pair<uint64_t, const char*>> names) {
  FlatHashMap64<std::string> out;
  // A repeated id keeps the last name given.
  for (const auto& [id, name] : names) out[id] = name;
  return out;
}

// Each of these builds a fresh map per call. table_file takes the names by value and moves them
// into the Parquet save, so catalog_folder calls its names function once for every table.
FlatHashMap64<std::string> grand_table_names() {
  return own_names({{catalog::kSchemaRowId, "schema_row_id"},
                    {catalog::kSchemaNameHash, "schema_name_hash"},
                    {catalog::kSchemaTableRef, "schema_table_ref"}});
}
FlatHashMap64<std::string> schema_table_names() {
  return own_names({{catalog::kTableRowId, "table_row_id"},
                    {catalog::kTableNameHash, "table_name_hash"},
                    {catalog::kMotherTableRef, "mother_table_ref"}});
}
FlatHashMap64<std::string> column_definitions_names() {
  return own_names({{catalog::kColumnRowId, "column_row_id"},
                    {catalog::kColumnNameHash, "column_name_hash"},
                    {catalog::kColumnTypeHash, "column_type_hash"},
                    {catalog::kNullable, "nullable"},
                    {catalog::kDefaultValue, "default_value"}});
}
FlatHashMap64<std::string> unique_constraints_names() {
  return own_names({{catalog::kConstraintId, "constraint_id"}, {catalog::kColumnRowId, "column_row_id"}});
}

// The current UTC time as RFC 3339 with the +00:00 offset.
std::string utc_timestamp() {
  const auto now = std::chrono::system_clock::now();
  // Takes the fraction of the second from the same instant as the seconds below, so the two parts
  // agree. For example, 1700000000123456789 ns since the epoch gives 123456789.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() % 1000000000;
  const time_t seconds = std::chrono::system_clock::to_time_t(now);
  tm parts{};
  // gmtime_r is the reentrant form: it fills the caller's own tm with the UTC fields instead of a
  // shared static buffer.
  gmtime_r(&seconds, &parts);
  // The formatted text is 35 characters, so 64 leaves room for the terminator.
  char text[64];
  // tm_year counts from 1900 and tm_mon from 0, hence the additions. %09lld pads the nanoseconds
  // to nine digits, so 5 ns prints as 000000005.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%09lld+00:00", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<long long>(nanos));
  return text;
}

}  // namespace

// Writes the parts of the database into the stage, noting every file.
class Database3::StageWriter {
 public:
  // Holds the database and config by reference, so the writer must not outlive either. stage is
  // the directory that every file and folder is created under.
  StageWriter(const Database3& database, const DatabaseSaveConfig& config, std::string stage)
      : database_(database), config_(config), stage_(std::move(stage)) {}

  // Stops at the first part that fails, leaving later parts unwritten. The order matters: the
  // schema folder sets result.schemas and data_tables sets tables and total_rows before
  // database_metadata records all three.
  std::expected<DatabaseSaveResult, Database3Error> write_all() {
    DatabaseSaveResult result;
    result.path = config_.path;
    VV_CHECK(dictionaries());
    // The grand table goes at the stage root with schema and table ids both 0.
    VV_CHECK(table_file("", sd::kGrandTable, *database_.grand_table_, 0, 0, grand_table_names(),
                        "Failed to save grand table: "));
    // Each schema table carries its own map key as its schema id and 0 as its table id. The
    // column-definition and unique-constraint folders below do the reverse, carrying 0 and the key
    // as table id.
    VV_ASSIGN(result.schemas,
              catalog_folder(
                  sd::kSchemaTables, database_.schema_tables_, "schema tables",
                  [](uint64_t id) { return std::pair<uint64_t, uint64_t>{id, 0}; }, schema_table_names,
                  [](uint64_t id) { return "Failed to save schema table " + std::to_string(id) + ": "; }));
    VV_CHECK(data_tables(result));
    VV_CHECK(catalog_folder(
        sd::kColumnDefinitions, database_.column_definitions_tables_, "column def tables",
        [](uint64_t id) { return std::pair<uint64_t, uint64_t>{0, id}; }, column_definitions_names,
        [](uint64_t id) { return "Failed to save column definitions for table " + std::to_string(id) + ": "; }));
    VV_CHECK(catalog_folder(
        sd::kUniqueConstraints, database_.unique_constraints_tables_, "unique constraints",
        [](uint64_t id) { return std::pair<uint64_t, uint64_t>{0, id}; }, unique_constraints_names,
        [](uint64_t id) { return "Failed to save unique constraints for table RowId(" + std::to_string(id) + "): "; }));
    VV_CHECK(column_hash_mappings());
    // Written last because its rows copy the counts gathered by the parts before it.
    VV_CHECK(database_metadata(result));
    // Moved out, so the writer's list is empty afterwards; folders_ is kept for save_database's
    // flush.
    result.files = std::move(reported_);
    return result;
  }

  // The subdirectories created inside the stage, in creation order. save_database flushes them
  // together with the stage itself.
  const std::vector<std::string>& folders() const { return folders_; }

 private:
  // An empty folder puts the file at the stage root. For example, stage "/s", folder "d" and name
  // "x" give "/s/d/x", while folder "" gives "/s/x".
  std::string stage_path(const std::string& folder, const std::string& name) const {
    return folder.empty() ? stage_ + "/" + name : stage_ + "/" + folder + "/" + name;
  }
  // Records the path under config_.path, where the file will sit once the stage is swapped in, not
  // its path in the stage. It is called only after a file has been written.
  void note(const std::string& folder, const std::string& name) {
    std::filesystem::path shown(config_.path);
    if (!folder.empty()) shown /= folder;
    reported_.push_back((shown / name).string());
  }

  std::expected<void, Database3Error> map_file(const char* name, const StringDictionary& dictionary,
                                               std::vector<KeyValueEntry> footer, const std::string& failure) {
    // When sd::step() reports failure, the file is abandoned with an EIO text before anything is
    // written.
    if (auto hook = sd::step(); !hook) return std::unexpected(failed(failure + "IO error: " + system_error_text(EIO)));
    std::vector<std::pair<uint64_t, std::string_view>> entries;
    entries.reserve(dictionary.size());
    // The entries are views into the dictionary. They stay valid because the caller holds the
    // dictionary's read lock for the whole call.
    dictionary.for_each([&](uint64_t key, std::string_view text) { entries.emplace_back(key, text); });
    if (auto saved = save_u64_string_entries(stage_path("", name), std::move(entries), std::move(footer)); !saved)
      return std::unexpected(failed(failure + saved.error().display()));
    note("", name);
    return {};
  }

  std::expected<void, Database3Error> dictionaries() {
    {
      auto dictionary = database_.metadata_dictionary_.read_checked();
      if (!dictionary) return std::unexpected(poisoned("metadata dictionary"));
      const StringDictionary& map = **dictionary;
      // Only the metadata dictionary's footer carries database_version.
      VV_CHECK(map_file(sd::kMetadataDictionary, map,
                        {{"file_type", "metadata_dictionary"},
                         {"entries_count", std::to_string(map.size())},
                         {"database_version", "1.0"}},
                        "Failed to save metadata dictionary: "));
    }
    auto dictionary = database_.data_dictionary_.read_checked();
    if (!dictionary) return std::unexpected(poisoned("data dictionary"));
    const StringDictionary& map = **dictionary;
    return map_file(sd::kDataDictionary, map,
                    {{"file_type", "data_dictionary"}, {"entries_count", std::to_string(map.size())}},
                    "Failed to save data dictionary: ");
  }

  std::expected<void, Database3Error> table_file(const std::string& folder, const std::string& name,
                                                 const Table2& table, uint64_t schema_id, uint64_t table_id,
                                                 FlatHashMap64<std::string> names, const std::string& failure,
                                                 FlatHashMap64<std::string> types = {}) {
    // Checks run in a fixed order: the step hook, then one unit of the work limits, then the
    // Parquet write. A stop reported by the poll becomes work_stopped, not an internal error.
    if (auto hook = sd::step(); !hook)
      return std::unexpected(failed(failure + ParquetError::io(system_error_text(EIO)).variant_form()));
    if (!work_continues(1)) return std::unexpected(Database3Error::work_stopped());
    // types is left empty for catalog tables; only data tables pass one.
    if (auto saved = table.save_parquet_with_ids(stage_path(folder, name), schema_id, table_id, std::move(names),
                                                 std::move(types));
        !saved)
      return std::unexpected(failed(failure + saved.error().variant_form()));
    note(folder, name);
    return {};
  }

  std::expected<void, Database3Error> make_folder(const sd::Folder& folder) {
    const std::string path = stage_ + "/" + folder.name;
    const std::string failure = std::string("Failed to create ") + folder.name + " directory: ";
    if (auto hook = sd::step(); !hook) return std::unexpected(failed(failure + system_error_text(hook.error())));
    // mkdir fails with EEXIST if the folder is already there; the umask trims the 0777 mode.
    if (::mkdir(path.c_str(), 0777) != 0) return std::unexpected(failed(failure + system_error_text(errno)));
    // Recorded only after mkdir succeeds, so the flush is given only directories that exist.
    folders_.push_back(path);
    return {};
  }

  // A folder of catalog tables, written under the map's read lock; the
  // number of tables written.
  template <class Ids, class Names, class Failure>
  std::expected<uint64_t, Database3Error> catalog_folder(const sd::Folder& folder,
                                                         const RwLock<Database3::TableMap>& tables,
                                                         const std::string& part, Ids ids, Names names,
                                                         Failure failure) {
    // The folder is created before the map's lock is taken, so an empty map still leaves an empty
    // folder.
    VV_CHECK(make_folder(folder));
    auto map = tables.read_checked();
    if (!map) return std::unexpected(poisoned(part));
    std::expected<void, Database3Error> status;
    (*map)->for_each([&](uint64_t id, const Database3::SharedTable& table) {
      // for_each cannot be broken out of, so after the first failure every later table is skipped
      // and that failure is kept.
      if (!status) return;
      const auto [schema_id, table_id] = ids(id);
      // names() is called once per table because table_file consumes the map it is given.
      status = table_file(folder.name, sd::file_name(folder, id), *table, schema_id, table_id, names(), failure(id));
    });
    VV_CHECK(std::move(status));
    // Reached only when no write failed, so the map's size equals the number of files written.
    return (*map)->size();
  }

  // The display names of a data table's columns: the text of each column's
  // name hash, or "column_<id>" when the mapping or the text is missing (or
  // its lock is poisoned).
  FlatHashMap64<std::string> data_table_names(uint64_t table_id, const Table2& table) {
    FlatHashMap64<std::string> names;
    table.columns().for_each(
        [&](uint64_t id, const std::shared_ptr<Column>&) { names[id] = "column_" + std::to_string(id); });
    auto mappings = database_.column_hash_mappings_.read_checked();
    if (!mappings) return names;
    const ColumnHashMapping* mapping = (*mappings)->find(table_id);
    if (!mapping) return names;
    FlatHashMap64<uint64_t> hash_of;
    // Inverts the mapping from hash-to-column into column-to-hash. For example, {h: 7} gives
    // hash_of {7: h}, and column 7 is then named by the dictionary's text for h.
    mapping->for_each([&](uint64_t hash, uint64_t column_id) { hash_of[column_id] = hash; });
    // The column hash mappings' read lock is still held while this one is taken.
    auto dictionary = database_.metadata_dictionary_.read_checked();
    if (!dictionary) return names;
    names.for_each_mut([&](uint64_t id, std::string& name) {
      const uint64_t* hash = hash_of.find(id);
      if (!hash) return;
      if (const auto text = (*dictionary)->find(*hash)) name = *text;
    });
    return names;
  }

  // The types a data table's columns are defined with, by column id: the
  // metadata dictionary's text of each definition's type hash. A column
  // without one (a damaged catalog, which a restore refuses) gets none.
  FlatHashMap64<std::string> data_table_types(uint64_t table_id) {
    FlatHashMap64<std::string> types;
    SharedTable definitions;
    {
      auto tables = database_.column_definitions_tables_.read_checked();
      if (!tables) return types;
      if (const SharedTable* found = (*tables)->find(table_id)) definitions = *found;
    }
    if (!definitions) return types;
    auto names = definitions->get_column(catalog::kColumnNameHash);
    auto type_hashes = definitions->get_column(catalog::kColumnTypeHash);
    if (!names || !type_hashes) return types;
    // A stop leaves the types short; the save stops at its next poll.
    PollEvery polls;
    FlatHashMap64<uint64_t> type_of_row;
    (*type_hashes)->for_each_cell([&](uint64_t row, const CellView& cell) {
      if (const uint64_t* hash = std::get_if<uint64_t>(&cell)) type_of_row[row] = *hash;
      return polls.step();
    });
    auto dictionary = database_.metadata_dictionary_.read_checked();
    if (!dictionary) return types;
    (*names)->for_each_cell([&](uint64_t row, const CellView& cell) {
      const uint64_t* column = std::get_if<uint64_t>(&cell);
      const uint64_t* type = type_of_row.find(row);
      if (column && type)
        if (const auto text = (*dictionary)->find(*type)) types[*column] = *text;
      return polls.step();
    });
    return types;
  }

  std::expected<void, Database3Error> data_tables(DatabaseSaveResult& result) {
    VV_CHECK(make_folder(sd::kDataTables));
    // The storage lock stays held across the whole loop, including each file write and the locks
    // taken by the name and type lookups.
    auto storage = database_.storage_.read_checked();
    if (!storage) return std::unexpected(poisoned("data tables"));
    for (const uint64_t id : (*storage)->keys()) {
      const std::shared_ptr<Table2> table = (*storage)->get(id);
      // A key without a table is skipped and not counted.
      if (!table) continue;
      const uint64_t rows = table->row_count();
      VV_CHECK(table_file(sd::kDataTables.name, sd::file_name(sd::kDataTables, id), *table, 0, id,
                          data_table_names(id, *table), "Failed to save data table " + std::to_string(id) + ": ",
                          data_table_types(id)));
      // Counted only after the file was written, so the totals match the files in the stage.
      ++result.tables;
      result.total_rows += rows;
    }
    return {};
  }

  std::expected<void, Database3Error> column_hash_mappings() {
    auto mappings = database_.column_hash_mappings_.read_checked();
    if (!mappings) return std::unexpected(poisoned("column hash mappings"));
    const std::string failure = "Failed to save column hash mappings: ";
    if (auto hook = sd::step(); !hook) return std::unexpected(failed(failure + "IO error: " + system_error_text(EIO)));
    // Copies each table's mapping under the lock into the nested form save_nested_u64_hashmap
    // writes.
    NestedU64Map nested;
    (*mappings)->for_each([&](uint64_t table_id, const ColumnHashMapping& mapping) { nested[table_id] = mapping; });
    if (auto saved =
            save_nested_u64_hashmap(stage_path("", sd::kColumnHashMappings), nested,
                                    std::vector<KeyValueEntry>{{"file_type", "column_hash_mappings"},
                                                               {"table_count", std::to_string(nested.size())}});
        !saved)
      return std::unexpected(failed(failure + saved.error().display()));
    note("", sd::kColumnHashMappings);
    return {};
  }

  std::expected<void, Database3Error> database_metadata(const DatabaseSaveResult& result) {
    // The two columns are identified by the name hashes of "key" and "value". The table is built
    // in memory and never enters the database.
    const uint64_t key = name_hash("key");
    const uint64_t value = name_hash("value");
    Table2 table;
    for (const uint64_t id : {key, value})
      if (auto added = table.add_column(id, Column::new_string()); !added)
        return std::unexpected(Database3Error::from_table(added.error()));
    // Every value is stored as a string, including the counts taken from result and the three
    // config flags.
    const std::pair<const char*, std::string> rows[] = {
        {"database_version", "1.0"},
        {"save_timestamp", utc_timestamp()},
        {"schemas_count", std::to_string(result.schemas)},
        {"tables_count", std::to_string(result.tables)},
        {"total_data_rows", std::to_string(result.total_rows)},
        {"preserve_row_ids", config_.preserve_row_ids ? "true" : "false"},
        {"compress", config_.compress ? "true" : "false"},
        {"row_group_size", std::to_string(config_.row_group_size)},
    };
    for (const auto& [name, text] : rows) {
      Table2::RowValues row;
      row[key] = std::string(name);
      row[value] = text;
      if (auto inserted = table.insert_row(std::move(row)); !inserted)
        return std::unexpected(Database3Error::from_table(inserted.error()));
    }
    FlatHashMap64<std::string> names;
    names[key] = "key";
    names[value] = "value";
    // Written with ids 0 and 0, like the grand table, at the stage root.
    return table_file("", sd::kDatabaseMetadata, table, 0, 0, std::move(names), "Failed to save database metadata: ");
  }

  // Borrowed from save_database, which outlives the writer.
  const Database3& database_;
  const DatabaseSaveConfig& config_;
  const std::string stage_;
  std::vector<std::string> reported_;  // paths under the target
  // Full stage paths of the created subdirectories.
  std::vector<std::string> folders_;
};

// Inspects the target, creates a stage for it, writes every part into the stage, flushes it, swaps
// it in, and then removes whatever is left under the stage's name. The flush runs only after the
// write succeeded, and the swap only after the flush did. The removal runs in every case past
// stage creation.
std::expected<DatabaseSaveResult, Database3Error> Database3::save_database(DatabaseSaveConfig config) const {
  auto target = sd::inspect_target(config.path);
  if (!target) {
    // NotSaved is the one refusal reported by name. Every other refusal is reported through its
    // system error.
    if (target.error().kind == sd::TargetRefusal::Kind::NotSaved)
      return std::unexpected(failed("Not a saved database directory: " + vv::quoted(config.path)));
    return std::unexpected(failed("Failed to create directory: " + system_error_text(target.error().error)));
  }
  auto stage = sd::create_stage(*target);
  if (!stage) return std::unexpected(failed("Failed to create directory: " + system_error_text(stage.error())));

  StageWriter writer(*this, config, stage->path);
  auto result = writer.write_all();
  if (result) {
    // A copy, with the stage itself appended after its subfolders, so the flush covers both.
    std::vector<std::string> directories = writer.folders();
    directories.push_back(stage->path);
    if (auto flushed = sd::flush(*stage, directories); !flushed)
      result = std::unexpected(failed("Failed to flush saved files: " + system_error_text(flushed.error())));
  }
  if (result) {
    if (auto swapped = sd::swap_in(*target, stage->path); !swapped)
      result = std::unexpected(failed("Failed to replace the saved directory: " + system_error_text(swapped.error())));
  }
  // After a swap the stage's name holds the previous save; after a failure,
  // the unfinished stage. The removal polls nothing: once swapped in, the
  // new save stands, and no stop may turn it into a failure.
  sd::remove_tree(stage->path);
  // A stop inside a table's file fails as that file's write: the stop it is.
  if (!result && stopped_work()) return std::unexpected(Database3Error::work_stopped());
  // Either the first failure, or the result whose files are listed under config.path.
  return result;
}

}  // namespace vv
