// Writes sample map files with the engine's writers, for tests that read them
// back with an independent Parquet reader:
//   string_map.parquet        five entries (keys 0, 1, 5, 2^63, 2^64-1), footer list
//   empty_string_map.parquet  no entries, footer list
//   nested_map.parquet        {1: {5: 5}, 2: {9: 1, 3: 4}, 7: {}, 2^64-1: {0: 0, 2^63: 2^64-1}}, footer list
//   nested_map_no_footer.parquet  {3: {4: 5}}, no footer list
// Usage: write_map_files DIRECTORY

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>

#include "manipulation/utils/parquet_native.h"

namespace {

// The highest key and the top bit alone, so the files hold keys at both ends of the unsigned range
// and keys that would be negative if read as signed.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kTop = uint64_t{1} << 63;

// Prints the writer's error under the file's name and returns whether the write succeeded.
bool report(const char* name, const std::expected<void, vv::ParquetNativeError>& result) {
  if (result) return true;
  std::fprintf(stderr, "%s: %s\n", name, result.error().display().c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];

  vv::U64StringMap strings;
  // The entries include an empty string at key 0 and multibyte UTF-8 text, so a reader must get
  // strings back byte for byte.
  strings[5] = "fünf";
  strings[1] = "one";
  strings[kTop] = "Grüße, 世界 ✓";
  strings[kMax] = "max";
  strings[0] = "";
  const std::vector<vv::KeyValueEntry> string_footer = {
      {"file_type", "metadata_dictionary"}, {"entries_count", "5"}, {"database_version", "1.0"}};

  vv::NestedU64Map nested;
  nested[2][9] = 1;
  nested[2][3] = 4;
  nested[1][5] = 5;
  // Indexing key 7 without assigning creates an empty inner map, so the file holds an outer key
  // with no entries.
  nested[7];
  nested[kMax][kTop] = kMax;
  nested[kMax][0] = 0;
  const std::vector<vv::KeyValueEntry> nested_footer = {{"file_type", "column_hash_mappings"}, {"table_count", "4"}};

  vv::NestedU64Map small;
  small[3][4] = 5;

  // report is evaluated before "&& ok", so every file is written even after an earlier write
  // fails; ok only records whether all of them succeeded.
  bool ok = report("string_map", vv::save_u64_string_hashmap(dir / "string_map.parquet", strings, string_footer));
  ok = report("empty_string_map",
              vv::save_u64_string_hashmap(
                  dir / "empty_string_map.parquet", vv::U64StringMap{},
                  std::vector<vv::KeyValueEntry>{{"file_type", "data_dictionary"}, {"entries_count", "0"}})) &&
       ok;
  ok = report("nested_map", vv::save_nested_u64_hashmap(dir / "nested_map.parquet", nested, nested_footer)) && ok;
  ok = report("nested_map_no_footer",
              vv::save_nested_u64_hashmap(dir / "nested_map_no_footer.parquet", small, std::nullopt)) &&
       ok;
  // Exit code 1 when any write failed, 2 for wrong usage.
  return ok ? 0 : 1;
}
