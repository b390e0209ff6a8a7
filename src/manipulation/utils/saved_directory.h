#pragma once
// The saved database directory: the names of its entries, and the file
// system steps that make a save atomic.
//
// Layout: five files at the top ("metadata_dictionary.parquet",
// "data_dictionary.parquet", "grand_table.parquet",
// "column_hash_mappings.parquet", "database_metadata.parquet") and four
// folders of table data files named "<prefix><id>.parquet".
//
// A save is written into a hidden stage directory beside its target, flushed
// to disk in one go, and swapped in by one rename (an exchange when a
// previous save stands there); the old tree is removed afterwards, on the
// calling thread. Nothing here takes a lock; every step reports the
// system's errno.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "table/utils/file_descriptor.h"

namespace vv::saved_directory {

inline constexpr const char* kMetadataDictionary = "metadata_dictionary.parquet";
inline constexpr const char* kDataDictionary = "data_dictionary.parquet";
inline constexpr const char* kGrandTable = "grand_table.parquet";
inline constexpr const char* kColumnHashMappings = "column_hash_mappings.parquet";
inline constexpr const char* kDatabaseMetadata = "database_metadata.parquet";
// In the order a restore requires them.
inline constexpr std::array<const char*, 5> kTopFiles = {kMetadataDictionary, kDataDictionary, kGrandTable,
                                                         kColumnHashMappings, kDatabaseMetadata};

struct Folder {
  const char* name;
  const char* prefix;
};
inline constexpr Folder kSchemaTables{"schema_tables", "schema_"};
inline constexpr Folder kDataTables{"data_tables", "table_"};
inline constexpr Folder kColumnDefinitions{"column_definitions", "columns_"};
inline constexpr Folder kUniqueConstraints{"unique_constraints", "unique_"};
inline constexpr std::array<Folder, 4> kFolders = {kSchemaTables, kDataTables, kColumnDefinitions, kUniqueConstraints};

// "<prefix><id>.parquet".
std::string file_name(const Folder& folder, uint64_t id);
// The id of a folder entry named "<prefix><unsigned decimal>.parquet"
// (digits after an optional "+", at most 2^64 - 1, the extension exactly
// "parquet"); none for every other name.
std::optional<uint64_t> file_id(std::string_view name, std::string_view prefix);

// What stands at a save's target path.
enum class TargetKind { Missing, EmptyDirectory, PreviousSave };
struct Target {
  // The directory that receives the save: the path itself, or, when the
  // path is a link to a directory, the directory it resolves to (the link
  // stays).
  std::string parent;
  std::string name;
  TargetKind kind;
};
struct TargetRefusal {
  // NotSaved: a non-empty directory that is not a previous save (a previous
  // save holds nothing but the layout's entries, and its metadata dictionary
  // is a Parquet file whose footer says "file_type" = "metadata_dictionary");
  // Error: the errno in `error` (EEXIST for a file or a link that leads to
  // no directory, EINVAL for a NUL in the path).
  enum class Kind { NotSaved, Error };
  Kind kind;
  int error = 0;
};
// Looks at the target (trailing slashes ignored). A missing target's parent
// must exist already.
std::expected<Target, TargetRefusal> inspect_target(const std::string& path);

// The stage: a fresh hidden directory ".vovovivi-save-<16 random hex>"
// beside the target (31 bytes, whatever the target's name), mode 0777 less
// the umask, held open from its creation on.
struct Stage {
  std::string path;
  UniqueFd fd;
};
std::expected<Stage, int> create_stage(const Target& target);
// Flushes a written stage to disk: the file system it lies on, whole (one
// syncfs, which also waits for other dirty files there, and reports a
// write-back that failed since the stage was opened, of any file there),
// then each directory, innermost first.
std::expected<void, int> flush(const Stage& stage, const std::vector<std::string>& directories);
// Puts the stage in the target's place (an exchange over a previous save,
// a rename otherwise) and flushes the parent. On failure nothing has moved:
// a swap already made is undone. After success the stage path holds the old
// tree (or nothing).
std::expected<void, int> swap_in(const Target& target, const std::string& stage);
// Removes a tree (or a single file or link), not following links, on the
// calling thread; errors are ignored.
void remove_tree(const std::string& path);

// Test hook: fails (with EIO) the n-th file system step of saves from now on
// in this process (0 = the next step), counting every step a save takes in
// this module and every file it writes; nullopt switches failures off.
void fail_step_for_tests(std::optional<uint64_t> step);
// The hook's check, called by the save before each of its steps: EIO when
// this step is the one to fail.
std::expected<void, int> step();

}  // namespace vv::saved_directory
