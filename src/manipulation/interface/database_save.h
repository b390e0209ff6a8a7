#pragma once
// What saving a database is told and gives back, and the counts that
// restoring reports (Database3::save_database, restore_database and
// get_database_restore_stats).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vv {

struct DatabaseSaveConfig {
  // The directory to write.
  std::string path;
  // Carried along and written nowhere.
  std::vector<std::pair<std::string, std::optional<std::string>>> key_value_metadata;
  // These three are recorded as rows of database_metadata.parquet and change
  // nothing else: every table data file is written with Snappy and
  // 100000-row groups.
  uint64_t row_group_size = 100000;
  bool compress = true;
  bool preserve_row_ids = true;
};

struct DatabaseSaveResult {
  std::string path;
  // Each file as the path joined with its folder and name, in writing order.
  std::vector<std::string> files;
  uint64_t schemas = 0;
  uint64_t tables = 0;
  uint64_t total_rows = 0;
};

struct DatabaseRestoreStats {
  uint64_t metadata_entries = 0;
  uint64_t data_entries = 0;
  uint64_t grand_table_rows = 0;
  uint64_t schema_tables = 0;
  uint64_t data_tables = 0;
  uint64_t total_rows = 0;
  uint64_t mapped_tables = 0;

  friend bool operator==(const DatabaseRestoreStats&, const DatabaseRestoreStats&) = default;
};

}  // namespace vv
