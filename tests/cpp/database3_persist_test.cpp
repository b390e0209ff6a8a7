// Saving and restoring a whole database: the directory's layout, round trips,
// the atomic replacement of a previous save (with a failure injected at every
// step), and the refusals of both directions.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "database3_test_access.h"
#include "manipulation/utils/parquet_native.h"
#include "manipulation/utils/saved_directory.h"
#include "parquet_forge.h"
#include "sql/engine.h"
#include "table/utils/internal_stop.h"
#include "table/utils/name_hash.h"
#include "table/utils/work_limits.h"

namespace vv {
namespace {

using namespace forge;
using Tree = std::map<std::string, std::string>;  // relative path -> bytes ("<dir>" for folders)

// Turns a result into one string, "succeeded" or the error's variant form, so tests compare and
// print a single value.
template <class T>
std::string error_of(const std::expected<T, Database3Error>& result) {
  return result ? "succeeded" : result.error().variant_form();
}

// A config with only the path set; every other option keeps its default.
DatabaseSaveConfig config_for(const std::string& path) {
  DatabaseSaveConfig config;
  config.path = path;
  return config;
}

// Two schemas; tables of every type with nulls and the internal null markers
// as values; a table without columns; an empty table.
std::shared_ptr<Database3> sample_database() {
  auto db = Database3::new_database();
  EXPECT_TRUE(db->create_schema("s").has_value());
  EXPECT_TRUE(db->create_schema("other").has_value());
  // Table t has one column of each type: INT64, UINT64, FLOAT64 and STRING.
  EXPECT_TRUE(
      db->create_table("s", "t", {{"z", "INT64"}, {"a", "UINT64"}, {"m", "FLOAT64"}, {"txt", "STRING"}}).has_value());
  EXPECT_TRUE(db->create_table("s", "bare", {}).has_value());
  // A table in the second schema that has a column but never gets a row.
  EXPECT_TRUE(db->create_table("other", "empty", {{"x", "STRING"}}).has_value());
  // The extreme integer values are stored as ordinary values, -0.0 checks the sign of zero, and
  // the empty row makes a row of all nulls.
  const std::vector<std::vector<NamedValue>> rows = {
      {{"z", int64_t{1}}, {"a", uint64_t{2}}, {"m", 0.5}, {"txt", std::string("one")}},
      {{"z", std::numeric_limits<int64_t>::min()}, {"a", std::numeric_limits<uint64_t>::max()}},
      {{"m", -0.0}, {"txt", std::string("two")}},
      {},
  };
  for (const auto& row : rows) EXPECT_TRUE(db->insert_into_table("s", "t", row).has_value());
  return db;
}

// Every cell of every data table by table, column and row id.
std::map<uint64_t, std::map<uint64_t, std::map<uint64_t, std::string>>> data_cells(const Database3& db) {
  // Doubles are compared by their bit patterns through bit_cast, so -0.0 and 0.0 count as
  // different; every other value is compared by its variant_form.
  std::map<uint64_t, std::map<uint64_t, std::map<uint64_t, std::string>>> out;
  // The storage read lock is held for the whole walk over the tables.
  auto storage = Database3TestAccess::storage(db).read();
  for (const uint64_t id : storage->keys()) {
    auto& table = out[id];
    storage->get(id)->columns().for_each([&](uint64_t column_id, const std::shared_ptr<Column>& column) {
      auto& cells = table[column_id];
      column->for_each_cell([&](uint64_t row, const CellView& cell) {
        const ColumnValue value = to_value(cell);
        cells[row] = std::holds_alternative<double>(value)
                         ? std::to_string(std::bit_cast<uint64_t>(std::get<double>(value)))
                         : value.variant_form();
      });
    });
  }
  return out;
}

// A missing root gives an empty tree. Folders are recorded as "<dir>" and files as their bytes,
// with paths relative to the root, so two trees compare equal only if they hold the same entries
// byte for byte.
Tree tree_of(const fs::path& root) {
  Tree out;
  if (!fs::exists(root)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string relative = fs::relative(entry.path(), root).string();
    out[relative] = entry.is_directory() ? "<dir>" : read_bytes(entry.path().string());
  }
  return out;
}

// The tree a save reports: the bytes of the files it lists, and the four
// folders.
Tree reported_tree(const DatabaseSaveResult& saved, const std::string& target) {
  // The save lists files only, so the four folders are added by hand; comparing the result with
  // tree_of shows the target holds nothing beyond what the save reports.
  Tree out;
  for (const std::string& file : saved.files) out[fs::relative(file, target).string()] = read_bytes(file);
  for (const auto& folder : saved_directory::kFolders) out[folder.name] = "<dir>";
  return out;
}

// Only the entries directly inside the directory, sorted by name, so the comparisons do not depend
// on listing order.
std::vector<std::string> names_in(const fs::path& directory) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(directory)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The lines of a query's text table, sorted: rows without ORDER BY come in
// no defined order.
std::vector<std::string> sql_lines(const std::shared_ptr<Database3>& db, const std::string& sql) {
  // A failed query gives the single line "error". The text is split at each '\n', and a trailing
  // newline adds no empty last line: "a\nb\n" gives "a" and "b".
  auto result = SqlEngine(db).execute_sql(sql);
  std::vector<std::string> lines;
  std::string text = result ? result->text() : "error";
  for (size_t start = 0, end; start < text.size(); start = end + 1) {
    end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
  }
  // Lines are sorted even for ORDER BY queries, header included, so only the set of lines is
  // compared.
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST(DatabaseSaveTest, LayoutFilesAndCounts) {
  TempDir dir;
  auto db = sample_database();
  DatabaseSaveConfig config = config_for(dir / "saved");
  // Both options are set away from their defaults so the facts file can be checked against them.
  config.compress = false;
  config.row_group_size = 5;
  auto saved = db->save_database(config);
  ASSERT_TRUE(saved.has_value()) << error_of(saved);
  EXPECT_EQ(saved->path, dir / "saved");
  // 15 files: five top-level files, two per schema (schema table and unique constraints) for 2
  // schemas, and two per table (data and definitions) for 3 tables.
  EXPECT_EQ(saved->files.size(), 5u + 2 * 2 + 2 * 3);
  EXPECT_EQ(saved->schemas, 2u);
  EXPECT_EQ(saved->tables, 3u);
  // All four rows are in s.t, including the row of nulls; bare and empty add none.
  EXPECT_EQ(saved->total_rows, 4u);
  for (const std::string& file : saved->files) EXPECT_TRUE(fs::is_regular_file(file)) << file;
  // The metadata dictionary is the first file listed.
  EXPECT_EQ(saved->files.front(), dir / "saved/metadata_dictionary.parquet");
  EXPECT_EQ(names_in(dir / "saved"),
            (std::vector<std::string>{"column_definitions", "column_hash_mappings.parquet", "data_dictionary.parquet",
                                      "data_tables", "database_metadata.parquet", "grand_table.parquet",
                                      "metadata_dictionary.parquet", "schema_tables", "unique_constraints"}));
  // Nothing else beside the target: no stage left.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"saved"}));

  // The footer's key-value entries must appear in this order, and entries_count must equal the
  // number of entries actually loaded.
  auto metadata = load_u64_string_hashmap(dir / "saved/metadata_dictionary.parquet");
  ASSERT_TRUE(metadata.has_value());
  EXPECT_EQ(*metadata->second, (std::vector<KeyValueEntry>{{"file_type", "metadata_dictionary"},
                                                           {"entries_count", std::to_string(metadata->first.size())},
                                                           {"database_version", "1.0"}}));
  // A data table's fields are named by its columns' names.
  auto table_id = db->find_table("s", "t");
  ASSERT_TRUE(table_id.has_value());
  // Data files are named by table id, not by table name.
  const std::string data_file = dir / ("saved/data_tables/table_" + std::to_string(table_id->second) + ".parquet");
  auto footer = footer_of(data_file);
  EXPECT_EQ(footer[0], (std::pair<std::string, std::string>{"schema_id", "0"}));
  EXPECT_EQ(footer[1], (std::pair<std::string, std::string>{"table_id", std::to_string(table_id->second)}));
  // The second part of the result maps each field name to a column id; the ids are the name hashes
  // of the column names.
  auto read = Table2::read_parquet_with_ids(data_file);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(
      read->second,
      (ColumnNameMap{{"z", name_hash("z")}, {"a", name_hash("a")}, {"m", name_hash("m")}, {"txt", name_hash("txt")}}));

  // The recorded facts, whatever the options say.
  auto facts = Table2::read_parquet_with_ids(dir / "saved/database_metadata.parquet");
  ASSERT_TRUE(facts.has_value());
  std::map<std::string, std::string> rows;
  auto keys = *facts->first->get_column(name_hash("key"));
  auto values = *facts->first->get_column(name_hash("value"));
  for (uint64_t row : keys->row_ids())
    rows[std::get<std::string>(*keys->get(row))] = std::get<std::string>(*values->get(row));
  // Exactly eight facts are recorded, keyed by their text.
  EXPECT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows["compress"], "false");
  EXPECT_EQ(rows["row_group_size"], "5");
  EXPECT_EQ(rows["preserve_row_ids"], "true");
  EXPECT_EQ(rows["tables_count"], "3");
  EXPECT_EQ(rows["total_data_rows"], "4");
  // The timestamp is written with a +00:00 offset.
  EXPECT_TRUE(rows["save_timestamp"].ends_with("+00:00"));
  // Every table data file uses Snappy whatever `compress` says.
  EXPECT_EQ(chunk_facts(data_file, 0, 1).first, parquet::Compression::SNAPPY);

  // Both edge values of row_group_size, 0 and the largest uint64, are accepted by the save.
  for (const uint64_t size : {uint64_t{0}, std::numeric_limits<uint64_t>::max()}) {
    config.row_group_size = size;
    ASSERT_TRUE(db->save_database(config).has_value()) << size;
  }
}

TEST(DatabaseSaveTest, RoundTripKeepsEverything) {
  TempDir dir;
  auto db = sample_database();
  // The trailing slash on the target is accepted; the restore below uses the path without it.
  ASSERT_TRUE(db->save_database(config_for(dir / "saved/")).has_value());
  auto restored = Database3::restore_database(dir / "saved");
  ASSERT_TRUE(restored.has_value()) << error_of(restored);
  Database3& back = **restored;

  EXPECT_EQ(back.list_schemas(), db->list_schemas());
  EXPECT_EQ(*back.get_database_restore_stats(), *db->get_database_restore_stats());
  // Cells are compared by table, column and row id, so row ids and the bits of every double must
  // survive the round trip.
  EXPECT_EQ(data_cells(back), data_cells(*db));
  auto ids = db->find_table("s", "t");
  auto restored_ids = back.find_table("s", "t");
  ASSERT_TRUE(restored_ids.has_value());
  // The schema and table ids are the same after the restore, not reassigned.
  EXPECT_EQ(*restored_ids, *ids);
  EXPECT_EQ(*back.get_table_column_info(ids->second), *db->get_table_column_info(ids->second));
  // The same queries give the same sorted output from the original and from the restored database.
  for (const char* sql :
       {"SELECT * FROM s.t ORDER BY z", "SELECT txt, COUNT(*) FROM s.t GROUP BY txt", "SELECT a FROM s.t WHERE a > 1"})
    EXPECT_EQ(sql_lines(*restored, sql), sql_lines(db, sql)) << sql;

  // A table without columns still takes rows, and the restored database
  // goes on like the original.
  auto bare = back.find_table("s", "bare");
  ASSERT_TRUE(bare.has_value());
  // An insert with no values into the table without columns succeeds.
  EXPECT_TRUE(back.insert_by_names(bare->second, {}).has_value());
  EXPECT_TRUE(back.insert_into_table("s", "t", {{"txt", std::string("three")}}).has_value());
  EXPECT_EQ(back.get_database_restore_stats()->total_rows, 5u);
  // The restored catalog still accepts new tables in a restored schema.
  EXPECT_TRUE(back.create_table("s", "new", {{"c", "INT64"}}).has_value());
}

TEST(DatabaseSaveTest, SavingOverAPreviousSaveReplacesItWhole) {
  TempDir dir;
  const std::string target = dir / "saved";
  ASSERT_TRUE(sample_database()->save_database(config_for(target)).has_value());
  auto second = Database3::new_database();
  ASSERT_TRUE(second->create_schema("only").has_value());
  // The second database has one schema and no tables, so almost every file of the first save would
  // be left over if not removed.
  auto saved = second->save_database(config_for(target));
  ASSERT_TRUE(saved.has_value()) << error_of(saved);
  // The target holds exactly what the second save reports, so nothing of the first save remains.
  EXPECT_EQ(tree_of(target), reported_tree(*saved, target));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"saved"}));

  // An empty directory is taken; a link to a directory is saved where it
  // points and stays a link.
  fs::create_directory(dir / "empty");
  // An existing empty directory is accepted as a target and filled.
  EXPECT_TRUE(second->save_database(config_for(dir / "empty")).has_value());
  EXPECT_TRUE(fs::exists(dir / "empty/grand_table.parquet"));
  fs::create_directory_symlink(dir / "empty", dir / "link");
  // The trailing slash makes the path go through the link; the checks below show the link is still
  // a link and the files sit in the directory it points to.
  EXPECT_TRUE(second->save_database(config_for(dir / "link/")).has_value());
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_TRUE(fs::exists(dir / "empty/grand_table.parquet"));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"empty", "link", "saved"}));
}

// Removing a tree: folders of many files (split among threads) and of few,
// nested folders, an empty one; links are removed, never followed; a single
// file or link is removed as well, and a missing path is no error.
TEST(DatabaseSaveTest, RemovingATreeTakesEverythingAndFollowsNoLink) {
  // Files outside the tree are the targets of links inside it; they must still be there after the
  // removal.
  TempDir dir;
  const fs::path outside = dir / "outside";
  fs::create_directories(outside / "inner");
  write_bytes(outside / "kept", "kept");
  write_bytes(outside / "inner/kept", "kept");

  const fs::path tree = dir / "tree";
  fs::create_directories(tree / "many");
  fs::create_directories(tree / "few/deeper/empty");
  // 1000 files, so the folder counts among the "many" of the test's own comment.
  for (int i = 0; i < 1000; ++i) write_bytes(tree / "many" / ("f" + std::to_string(i)), "x");
  write_bytes(tree / "few/a", "a");
  write_bytes(tree / "few/deeper/b", "b");
  // Three links: one to a directory, one to a file, and one that points nowhere.
  fs::create_directory_symlink(outside, tree / "many/link_to_dir");
  fs::create_symlink(outside / "kept", tree / "few/link_to_file");
  fs::create_symlink(dir / "nowhere", tree / "dangling");
  saved_directory::remove_tree(tree);
  // Only outside is left, so the tree itself, links and empty folders included, is gone.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"outside"}));
  // Outside is unchanged, which shows the links were removed and not followed.
  EXPECT_EQ(tree_of(outside), (Tree{{"inner", "<dir>"}, {"inner/kept", "kept"}, {"kept", "kept"}}));

  write_bytes(dir / "file", "x");
  fs::create_directory_symlink(outside, dir / "link");
  // A plain file, a link to a directory and a path that does not exist are each handled without
  // error.
  saved_directory::remove_tree(dir / "file");
  saved_directory::remove_tree(dir / "link");
  saved_directory::remove_tree(dir / "missing");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"outside"}));
  EXPECT_EQ(tree_of(outside).size(), 3u);
}

// Saving over a save of many tables removes the old tree whole, folders of
// hundreds of files included.
TEST(DatabaseSaveTest, SavingOverASaveOfManyTablesRemovesItWhole) {
  TempDir dir;
  const std::string target = dir / "saved";
  auto many = Database3::new_database();
  ASSERT_TRUE(many->create_schema("s").has_value());
  // Each of the 300 tables adds a data file and a definitions file, which is why the tree has at
  // least 600 entries.
  for (int t = 0; t < 300; ++t)
    ASSERT_TRUE(many->create_table("s", "t" + std::to_string(t), {{"x", "INT64"}}).has_value());
  ASSERT_TRUE(many->save_database(config_for(target)).has_value());
  ASSERT_GE(tree_of(target).size(), 600u);

  auto saved = sample_database()->save_database(config_for(target));
  ASSERT_TRUE(saved.has_value()) << error_of(saved);
  // The target holds exactly what the new save reports, so every old file is gone.
  EXPECT_EQ(tree_of(target), reported_tree(*saved, target));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"saved"}));
}

// The stage beside the target must fit the file system's name limit
// whatever the target's name: names up to the limit save, over a previous
// save too.
TEST(DatabaseSaveTest, TargetNamesUpToTheLimitSave) {
  TempDir dir;
  auto db = sample_database();
  // Target name lengths go up to 255, the file system's name limit per the comment above; the
  // stage beside the target must also fit that limit.
  for (const size_t length : {size_t{1}, size_t{232}, size_t{233}, size_t{255}}) {
    const std::string name(length, 'n');
    // The second round saves over the first, which creates a stage and replaces the previous save.
    for (int round = 0; round < 2; ++round) {
      auto saved = db->save_database(config_for(dir / name));
      ASSERT_TRUE(saved.has_value()) << length << ": " << error_of(saved);
    }
    auto restored = Database3::restore_database(dir / name);
    ASSERT_TRUE(restored.has_value()) << length << ": " << error_of(restored);
    EXPECT_EQ(data_cells(**restored), data_cells(*db));
    // Only the target is left in the directory, so no stage survives the save.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{name});
    fs::remove_all(dir / name);
  }
}

TEST(DatabaseSaveTest, TargetsThatAreNoSaveAreRefusedUntouched) {
  TempDir dir;
  auto db = sample_database();
  write_bytes(dir / "file", "mine");
  // A regular file as target cannot become a directory, and its contents stay "mine".
  EXPECT_EQ(error_of(db->save_database(config_for(dir / "file"))),
            "InternalError(\"Failed to create directory: File exists (os error 17)\")");
  fs::create_directory(dir / "notes");
  write_bytes(dir / "notes/todo.txt", "mine");
  // A non-empty directory without the marks of a save is refused rather than replaced.
  EXPECT_EQ(error_of(db->save_database(config_for(dir / "notes"))),
            "InternalError(\"Not a saved database directory: \\\"" + (dir / "notes") + "\\\"\")");
  // A save's files beside a stranger are no save either.
  ASSERT_TRUE(db->save_database(config_for(dir / "mixed")).has_value());
  write_bytes(dir / "mixed/data_tables/notes.txt", "mine");
  const Tree mixed = tree_of(dir / "mixed");
  EXPECT_TRUE(error_of(db->save_database(config_for(dir / "mixed"))).starts_with("InternalError(\"Not a saved"));
  EXPECT_EQ(tree_of(dir / "mixed"), mixed);
  // A file that only bears the metadata dictionary's name makes no save.
  const std::string text_file = dir / "text/metadata_dictionary.parquet";
  const std::string no_footer = dir / "no_footer/metadata_dictionary.parquet";
  const std::string other_type = dir / "other_type/metadata_dictionary.parquet";
  for (const char* name : {"text", "no_footer", "other_type"}) fs::create_directory(dir / name);
  write_bytes(text_file, "mine");
  ASSERT_TRUE(save_u64_string_hashmap(no_footer, {}, std::nullopt));
  ASSERT_TRUE(save_u64_string_hashmap(other_type, {}, std::vector<KeyValueEntry>{{"file_type", "data_dictionary"}}));
  // Each fake is refused, and its lone file is left byte for byte as it was.
  for (const std::string& file : {text_file, no_footer, other_type}) {
    const std::string bytes = read_bytes(file);
    const fs::path target = fs::path(file).parent_path();
    EXPECT_EQ(error_of(db->save_database(config_for(target))),
              "InternalError(\"Not a saved database directory: \\\"" + target.string() + "\\\"\")");
    EXPECT_EQ(names_in(target), std::vector<std::string>{"metadata_dictionary.parquet"});
    EXPECT_EQ(read_bytes(file), bytes);
    fs::remove_all(target);
  }
  EXPECT_EQ(read_bytes(dir / "notes/todo.txt"), "mine");
  EXPECT_EQ(read_bytes(dir / "file"), "mine");
  // A missing parent is not created: the save fails with the OS error ENOENT.
  EXPECT_EQ(error_of(db->save_database(config_for(dir / "no/parent"))),
            "InternalError(\"Failed to create directory: No such file or directory (os error 2)\")");
  // A path holding a NUL byte fails with the OS error EINVAL.
  EXPECT_EQ(error_of(db->save_database(config_for(std::string("a\0b", 3)))),
            "InternalError(\"Failed to create directory: Invalid argument (os error 22)\")");
  // None of the refused saves left anything new beside the target.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"file", "mixed", "notes"}));
}

// A failure at any step of a save leaves the previous save byte for byte and
// no stage behind.
TEST(DatabaseSaveTest, FailureAtEveryStepLeavesThePreviousSave) {
  TempDir dir;
  const std::string target = dir / "saved";
  auto previous = Database3::new_database();
  ASSERT_TRUE(previous->create_schema("old").has_value());
  ASSERT_TRUE(previous->save_database(config_for(target)).has_value());
  const Tree before = tree_of(target);
  auto db = sample_database();
  // Step `step` of the save is made to fail; the loop ends at the first step count at which the
  // save succeeds, meaning every step before it has been failed once.
  uint64_t step = 0;
  for (;; ++step) {
    saved_directory::fail_step_for_tests(step);
    auto saved = db->save_database(config_for(target));
    // The injection is cleared before the checks, so only the save above is affected.
    saved_directory::fail_step_for_tests(std::nullopt);
    if (saved) break;
    EXPECT_TRUE(saved.error().text.starts_with("Failed to ")) << saved.error().text;
    // After each failed save the previous save must still be there, byte for byte.
    EXPECT_EQ(tree_of(target), before) << "step " << step;
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"saved"})) << "step " << step;
    // Stops the loop if the save never succeeds.
    ASSERT_LT(step, 200u);
  }
  EXPECT_GT(step, 15u);  // every file, folder, flush and the swap
  // The save that finally succeeded restores to the full sample.
  auto restored = Database3::restore_database(target);
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(data_cells(**restored), data_cells(*db));

  // Into a missing target too: nothing is left behind.
  saved_directory::fail_step_for_tests(3);
  EXPECT_FALSE(db->save_database(config_for(dir / "fresh")).has_value());
  saved_directory::fail_step_for_tests(std::nullopt);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"saved"}));
}

// A file system that refuses to grow files midway through a save (a file
// size limit in a child process, since root ignores permission bits; every
// table file of the sample is larger than the limits) fails
// the save the same way.
TEST(DatabaseSaveTest, AFileSizeLimitMidwayLeavesThePreviousSave) {
  TempDir dir;
  const std::string target = dir / "saved";
  ASSERT_TRUE(Database3::new_database()->save_database(config_for(target)).has_value());
  const Tree before = tree_of(target);
  auto db = sample_database();
  // Each limit runs in a forked child, so the file size limit never reaches the test process.
  for (const rlim_t limit : {rlim_t{0}, rlim_t{600}, rlim_t{1200}}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit bound{limit, limit};
      ::setrlimit(RLIMIT_FSIZE, &bound);
      auto saved = db->save_database(config_for(target));
      ::_exit(saved ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child must have exited normally rather than died from a signal, so its exit code can be
    // read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the save succeeded under a limit of " << limit << " bytes";
    EXPECT_EQ(tree_of(target), before) << limit;
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"saved"})) << limit;
  }
}

TEST(DatabaseSaveTest, PoisonedLocksAreReportedNotStopped) {
  TempDir dir;
  auto db = sample_database();
  try {
    // internal_stop throws while the write guard is held, so the data dictionary lock ends up
    // poisoned.
    auto guard = Database3TestAccess::data_dictionary(*db).write();
    internal_stop("inside");
  } catch (const InternalStop&) {
  }
  // The save reports the poisoned lock as an error instead of stopping.
  EXPECT_EQ(error_of(db->save_database(config_for(dir / "saved"))),
            "InternalError(\"Failed to read data dictionary: poisoned lock: another task failed inside\")");
  EXPECT_EQ(error_of(db->get_database_restore_stats()),
            "InternalError(\"Failed to read data dictionary: poisoned lock: another task failed inside\")");
  // The save fails before it creates the target, so the directory stays empty.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
}

// Each test gets a fresh save of the sample in saved_, and the id and data file of s.t.
class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = sample_database();
    ASSERT_TRUE(db_->save_database(config_for(saved_)).has_value());
    auto ids = db_->find_table("s", "t");
    table_id_ = ids->second;
    data_file_ = saved_ + "/data_tables/table_" + std::to_string(table_id_) + ".parquet";
  }
  std::string restore_error() { return error_of(Database3::restore_database(saved_)); }

  // dir_ is declared before saved_ because members are initialized in declaration order and saved_
  // is built from dir_.
  TempDir dir_;
  const std::string saved_ = dir_ / "saved";
  std::shared_ptr<Database3> db_;
  uint64_t table_id_ = 0;
  std::string data_file_;
};

TEST_F(RestoreTest, PathsThatAreNoSavedDirectory) {
  // A missing directory, a regular file, and a path holding a NUL byte are refused with their own
  // messages.
  EXPECT_EQ(error_of(Database3::restore_database(dir_ / "missing")),
            "InternalError(\"Database directory does not exist: \\\"" + (dir_ / "missing") + "\\\"\")");
  EXPECT_EQ(error_of(Database3::restore_database(data_file_)),
            "InternalError(\"Not a directory: \\\"" + data_file_ + "\\\"\")");
  EXPECT_TRUE(error_of(Database3::restore_database(saved_ + std::string("\0x", 2)))
                  .starts_with("InternalError(\"Database directory does not exist: "));
  // Each top-level file is removed and then written back, so each check sees only one file
  // missing.
  for (const char* name : saved_directory::kTopFiles) {
    const std::string path = saved_ + "/" + name;
    const std::string bytes = read_bytes(path);
    fs::remove(path);
    EXPECT_EQ(restore_error(), "InternalError(\"Missing file: " + std::string(name) + "\")");
    write_bytes(path, bytes);
  }
  // After the loop the save restores again, which shows every file was put back intact.
  EXPECT_EQ(restore_error(), "succeeded");
}

TEST_F(RestoreTest, EntriesThatCannotBeTrusted) {
  // Two names of one id.
  const std::string schema_file = names_in(saved_ + "/schema_tables").front();
  // The id is taken from between "schema_" (7 characters) and ".parquet" (8): "schema_12.parquet"
  // has 17 characters, and substr(7, 2) gives "12".
  const std::string id = schema_file.substr(7, schema_file.size() - 15);
  // "schema_+<id>" carries the same id as the original file, so two files claim one schema.
  fs::copy_file(saved_ + "/schema_tables/" + schema_file, saved_ + "/schema_tables/schema_+" + id + ".parquet");
  EXPECT_EQ(restore_error(),
            "InternalError(\"Clashing ids in schema_tables: schema_+" + id + ".parquet and " + schema_file + "\")");
  fs::remove(saved_ + "/schema_tables/schema_+" + id + ".parquet");

  // A table's file under another table's name.
  const std::string other = saved_ + "/data_tables/table_12345.parquet";
  // The footer still names the table's own id, which differs from the 12345 in the file name.
  fs::copy_file(data_file_, other);
  EXPECT_EQ(restore_error(),
            "InternalError(\"Footer ids do not match the file name: data_tables/table_12345.parquet\")");
  fs::remove(other);

  // A FIFO under a table's name neither hangs nor is read.
  ASSERT_EQ(::mkfifo(other.c_str(), 0600), 0);
  EXPECT_EQ(restore_error(), "InternalError(\"Failed to restore data table 12345: Io(\\\"Not a regular file\\\")\")");
  fs::remove(other);

  // Links are not followed, even to a file of the save itself.
  const std::string outside = dir_ / "outside.parquet";
  fs::copy_file(data_file_, outside);
  fs::remove(data_file_);
  // The link points to an exact copy of the table's own file and is still refused.
  fs::create_symlink(outside, data_file_);
  EXPECT_EQ(restore_error(), "InternalError(\"Failed to restore data table " + std::to_string(table_id_) +
                                 ": Io(\\\"Is a symbolic link\\\")\")");
  fs::remove(data_file_);
  fs::rename(outside, data_file_);
  const std::string grand = saved_ + "/grand_table.parquet";
  fs::rename(grand, dir_ / "grand.parquet");
  fs::create_symlink(dir_ / "grand.parquet", grand);
  EXPECT_EQ(restore_error(), "InternalError(\"Failed to restore grand table: Io(\\\"Is a symbolic link\\\")\")");
  fs::remove(grand);
  fs::rename(dir_ / "grand.parquet", grand);
  // A link to a folder is refused in the same way as a link to a file.
  fs::rename(saved_ + "/unique_constraints", dir_ / "unique");
  fs::create_directory_symlink(dir_ / "unique", saved_ + "/unique_constraints");
  EXPECT_EQ(restore_error(), "InternalError(\"Failed to read unique_constraints directory: Is a symbolic link\")");
  fs::remove(saved_ + "/unique_constraints");
  fs::rename(dir_ / "unique", saved_ + "/unique_constraints");

  // A damaged table file, and a metadata dictionary that says it is another.
  const std::string bytes = read_bytes(data_file_);
  write_bytes(data_file_, "damaged");
  EXPECT_TRUE(restore_error().starts_with("InternalError(\"Failed to restore data table " + std::to_string(table_id_) +
                                          ": Parquet("))
      << restore_error();
  write_bytes(data_file_, bytes);
  const std::string dictionary = saved_ + "/metadata_dictionary.parquet";
  const std::string dictionary_bytes = read_bytes(dictionary);
  // The dictionary file is replaced by a valid hash map whose footer names the wrong file type.
  ASSERT_TRUE(save_u64_string_hashmap(dictionary, {}, std::vector<KeyValueEntry>{{"file_type", "data_dictionary"}}));
  EXPECT_EQ(restore_error(), "InternalError(\"Invalid metadata dictionary file\")");
  write_bytes(dictionary, dictionary_bytes);

  // Names outside the layout are passed over.
  write_bytes(saved_ + "/schema_tables/notes.txt", "x");
  write_bytes(saved_ + "/schema_tables/schema_7.PARQUET", "x");
  write_bytes(saved_ + "/schema_tables/schema_99999999999999999999.parquet", "x");
  EXPECT_EQ(restore_error(), "succeeded");
}

// A data table file whose footer declares a column its schema lacks is
// refused like any other broken table file, not restored without it.
TEST_F(RestoreTest, ATableFileLackingADeclaredColumnIsRefused) {
  const auto metadata = open_file(data_file_)->metadata();
  const parquet::SchemaDescriptor* schema = metadata->schema();
  const auto footer = footer_of(data_file_);
  ASSERT_GE(schema->num_columns(), 3);
  // The rewritten file keeps the row id field and every column field except the one at index 2,
  // with no rows and the original footer, so the footer still declares the dropped column.
  parquet::schema::NodeVector fields = {row_id_node()};
  const std::string dropped = schema->Column(2)->name();
  for (int i = 1; i < schema->num_columns(); ++i)
    if (i != 2) fields.push_back(forge::node(schema->Column(i)->name(), schema->Column(i)->physical_type()));
  write_raw(data_file_, fields, {}, footer);
  EXPECT_EQ(restore_error(), "InternalError(\"Failed to restore data table " + std::to_string(table_id_) +
                                 ": Parquet(\\\"Missing field for column " + dropped.substr(7) +
                                 " declared in the footer's column_ids\\\")\")");
}

// A folder under a file's name cannot be read as that file, and says which
// part of the save failed.
TEST_F(RestoreTest, AFolderUnderAFileNameIsRefusedAsThatFile) {
  // Files read as tables fail with an Io error, while the dictionaries and the hash mappings fail
  // with the native reader's "IO error" text.
  const std::string directory = "Io(\\\"Is a directory (os error 21)\\\")";
  const std::string native = "IO error: Is a directory (os error 21)";
  const std::pair<std::string, std::string> cases[] = {
      {"schema_tables/schema_3.parquet", "Failed to restore schema table 3: " + directory},
      {"data_tables/table_4.parquet", "Failed to restore data table 4: " + directory},
      {"column_definitions/columns_5.parquet", "Failed to restore column definitions for table 5: " + directory},
      {"unique_constraints/unique_6.parquet", "Failed to restore unique constraints for table 6: " + directory},
  };
  for (const auto& [entry, text] : cases) {
    // The folder sits where the restore looks for that table's file.
    fs::create_directory(saved_ + "/" + entry);
    EXPECT_EQ(restore_error(), "InternalError(\"" + text + "\")") << entry;
    fs::remove(saved_ + "/" + entry);
  }
  const std::pair<std::string, std::string> top[] = {
      {"metadata_dictionary.parquet", "Failed to restore metadata dictionary: " + native},
      {"data_dictionary.parquet", "Failed to restore data dictionary: " + native},
      {"grand_table.parquet", "Failed to restore grand table: " + directory},
      {"column_hash_mappings.parquet", "Failed to restore column hash mappings: " + native},
      {"database_metadata.parquet", "Failed to restore database metadata: " + directory},
  };
  // Each top-level file is swapped for a folder in turn and then written back.
  for (const auto& [name, text] : top) {
    const std::string path = saved_ + "/" + name;
    const std::string bytes = read_bytes(path);
    fs::remove(path);
    fs::create_directory(path);
    EXPECT_EQ(restore_error(), "InternalError(\"" + text + "\")") << name;
    fs::remove(path);
    write_bytes(path, bytes);
  }
  EXPECT_EQ(restore_error(), "succeeded");
}

// Every save writes the four folders: a directory without one is an
// incomplete save, not a save without that part.
TEST_F(RestoreTest, AMissingFolderIsRefused) {
  for (const auto& folder : saved_directory::kFolders) {
    const std::string path = saved_ + "/" + folder.name;
    // A missing folder is reported as missing, while a file in its place fails with ENOTDIR.
    fs::rename(path, dir_ / "aside");
    EXPECT_EQ(restore_error(), "InternalError(\"Failed to restore: missing folder " + std::string(folder.name) + "\")");
    write_bytes(path, "not a folder");
    EXPECT_EQ(restore_error(), "InternalError(\"Failed to read " + std::string(folder.name) +
                                   " directory: Not a directory (os error 20)\")");
    fs::remove(path);
    fs::rename(dir_ / "aside", path);
  }
  EXPECT_EQ(restore_error(), "succeeded");
}

// A file or folder that changes while the restore reads: each poll of the
// work limits (the restore polls while it reads a file) touches one.
TEST_F(RestoreTest, WhatChangesWhileItIsReadIsRefused) {
  // every_poll_measures makes each poll of the work limits call measure. measure runs `touch` and
  // returns a default verdict. The scope keeps these limits in force for the restore it wraps.
  const auto restore_touching = [&](const std::function<void()>& touch) {
    WorkLimits limits;
    limits.every_poll_measures = true;
    limits.measure = [&](const MemoryAsk&) -> MemoryVerdict {
      touch();
      return {};
    };
    WorkLimitsScope scope(std::move(limits));
    return restore_error();
  };
  int64_t second = 1000;
  const std::string data_name = "data_tables/table_" + std::to_string(table_id_) + ".parquet";
  EXPECT_EQ(restore_touching([&] {
              // Each poll gives the data file a later time than the poll before, so the file looks
              // changed between polls.
              const struct timespec times[2] = {{second, 0}, {++second, 0}};
              ASSERT_EQ(::utimensat(AT_FDCWD, data_file_.c_str(), times, 0), 0);
            }),
            "InternalError(\"Failed to restore: " + data_name + " changed while it was read\")");
  int stray = 0;
  // Each poll adds a new file to column_definitions, so the folder's listing changes while it is
  // read.
  EXPECT_EQ(restore_touching([&] { write_bytes(saved_ + "/column_definitions/note" + std::to_string(++stray), "x"); }),
            "InternalError(\"Failed to restore: column_definitions changed while it was read\")");
  for (int i = 1; i <= stray; ++i) fs::remove(saved_ + "/column_definitions/note" + std::to_string(i));
  // A poll that touches nothing lets the restore succeed, so the refusals above come from the
  // changes alone.
  EXPECT_EQ(restore_touching([] {}), "succeeded");
}

TEST_F(RestoreTest, AMissingTableFileIsRefused) {
  // With only the data file gone, the catalog refers to a table that is not in storage, and the
  // refusal names that file.
  fs::remove(data_file_);
  EXPECT_EQ(restore_error(), "InternalError(\"Failed to restore: Schema references table " + std::to_string(table_id_) +
                                 " which doesn't exist in storage (data_tables/table_" + std::to_string(table_id_) +
                                 ".parquet)\")");
}

// Everything a user can read of a database, as one text: the counts, and
// every schema's tables with their columns and rows (sorted); an error met
// on the way is part of the text.
std::string contents_of(Database3& db) {
  std::string out;
  auto stats = db.get_database_restore_stats();
  // A failure ends the text at the point where it happened, so a failed read still yields text
  // that is compared like any other.
  if (!stats) return "stats: " + stats.error().variant_form();
  out += std::to_string(stats->schema_tables) + " " + std::to_string(stats->data_tables) + " " +
         std::to_string(stats->total_rows) + "\n";
  std::vector<std::string> schemas = db.list_schemas();
  // Schemas are sorted; tables follow the order of list_tables.
  std::sort(schemas.begin(), schemas.end());
  for (const std::string& schema : schemas) {
    auto tables = db.list_tables(schema);
    if (!tables) return out + "tables of " + schema + ": " + tables.error().variant_form();
    for (const std::string& table : *tables) {
      out += schema + "." + table + ":";
      auto ids = db.find_table(schema, table);
      if (!ids) return out + ids.error().variant_form();
      auto columns = db.get_table_column_info(ids->second);
      if (!columns) return out + columns.error().variant_form();
      std::vector<std::string> names;
      for (const auto& [name, type] : *columns) {
        names.push_back(name);
        out += " " + name + " " + type;
      }
      out += "\n";
      // A table without columns gets only its header line, because there is nothing to select.
      if (names.empty()) continue;
      auto rows = db.select_by_names(ids->second, names, std::nullopt, std::nullopt);
      if (!rows) return out + rows.error().variant_form();
      std::vector<std::string> lines;
      for (const auto& row : *rows) {
        std::string line;
        for (const ColumnValue& cell : row) line += cell.variant_form() + " ";
        lines.push_back(line);
      }
      // Row lines are sorted because rows come in no defined order.
      std::sort(lines.begin(), lines.end());
      for (const std::string& line : lines) out += "  " + line + "\n";
    }
  }
  return out;
}

// A database unlike the others of its family: state i has one or two
// schemas, one to four tables, and rows that carry i.
std::shared_ptr<Database3> numbered_state(int i) {
  auto db = Database3::new_database();
  EXPECT_TRUE(db->create_schema("s").has_value());
  if (i % 2) {
    EXPECT_TRUE(db->create_schema("x").has_value());
  }
  // For example i=3 gives schemas s and x and tables t0 to t3: t1 and t3 in x, t0 and t2 in s,
  // each with 4 rows whose n runs 300 to 303. i=4 gives only s, with t0 holding 5 rows.
  for (int t = 0; t <= i % 4; ++t) {
    const std::string schema = (t % 2 && i % 2) ? "x" : "s";
    const std::string table = "t" + std::to_string(t);
    EXPECT_TRUE(db->create_table(schema, table, {{"n", "INT64"}, {"text", "STRING"}}).has_value());
    for (int r = 0; r <= i; ++r)
      EXPECT_TRUE(db->insert_into_table(
                        schema, table,
                        {{"n", int64_t{i * 100 + r}}, {"text", "v" + std::to_string(i) + "_" + std::to_string(r)}})
                      .has_value());
  }
  return db;
}

// Saves of several states into one directory, one after another, while
// other threads restore it: every restore either refuses or gives one of the
// saved states whole. VV_RESTORE_RACE_ROUNDS sets how many restores to run
// (by hand, many more than here).
TEST(DatabaseRestoreRaceTest, RestoresDuringSavesGiveOneWholeSaveOrRefuse) {
  TempDir dir;
  const std::string target = dir / "saved";
  std::vector<std::shared_ptr<Database3>> states;
  std::set<std::string> expected;
  for (int i = 0; i < 6; ++i) {
    states.push_back(numbered_state(i));
    expected.insert(contents_of(*states.back()));
  }
  // The six contents are all different, so a restore matches at most one state and a mix of two
  // saves matches none.
  ASSERT_EQ(expected.size(), states.size());
  ASSERT_TRUE(states[0]->save_database(config_for(target)).has_value());

  const char* rounds_text = std::getenv("VV_RESTORE_RACE_ROUNDS");
  // Without the variable, 200 restores are run, split between the restorers.
  const int rounds = rounds_text ? std::atoi(rounds_text) : 200;
  std::atomic<bool> done{false};
  std::atomic<int> saves{0};
  std::thread saver([&] {
    // A fixed seed makes the order of saved states the same on every run.
    std::mt19937 draw(7);
    while (!done.load()) {
      auto saved = states[draw() % states.size()]->save_database(config_for(target));
      EXPECT_TRUE(saved.has_value()) << error_of(saved);
      ++saves;
    }
  });
  constexpr int kRestorers = 2;
  std::atomic<int> whole{0}, refused{0};
  std::vector<std::string> bad;
  std::mutex bad_lock;
  std::vector<std::thread> restorers;
  for (int r = 0; r < kRestorers; ++r)
    restorers.emplace_back([&] {
      for (int k = 0; k < rounds / kRestorers; ++k) {
        auto restored = Database3::restore_database(target);
        if (!restored) {
          ++refused;
          continue;
        }
        std::string contents = contents_of(**restored);
        // Contents that match no state mean the restore mixed parts of different saves.
        if (expected.contains(contents)) {
          ++whole;
        } else {
          std::lock_guard hold(bad_lock);
          bad.push_back(std::move(contents));
        }
      }
    });
  // The restorers are joined before the saver is stopped, so saves go on for the whole time
  // restores run.
  for (std::thread& restorer : restorers) restorer.join();
  done = true;
  saver.join();
  std::printf("restores: %d whole, %d refused, %zu bad; %d saves\n", whole.load(), refused.load(), bad.size(),
              saves.load());
  // The message, bad.front() included, is evaluated only if the expectation fails, that is when
  // bad is not empty.
  EXPECT_TRUE(bad.empty()) << bad.size() << " bad restores, the first:\n" << bad.front();
  // At least one restore must succeed, and the saver must save more than once while the restores
  // run.
  EXPECT_GT(whole.load(), 0);
  EXPECT_GT(saves.load(), 1);
}

TEST(DatabaseRestoreStatsTest, NewDatabaseCountsNothing) {
  // A new database counts nothing, and neither does a restore of its save.
  EXPECT_EQ(*Database3::new_database()->get_database_restore_stats(), DatabaseRestoreStats{});
  TempDir dir;
  ASSERT_TRUE(Database3::new_database()->save_database(config_for(dir / "saved")).has_value());
  auto restored = Database3::restore_database(dir / "saved");
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(*(*restored)->get_database_restore_stats(), DatabaseRestoreStats{});
  // The grand table keeps its three columns even when it has no rows.
  EXPECT_EQ(Database3TestAccess::grand_table(**restored)->columns().size(), 3u);
}

}  // namespace
}  // namespace vv
