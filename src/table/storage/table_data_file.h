#pragma once
// What a table data file is written with and what reading one gives, beside
// the Table2 operations that write and read it (table2.h). The file format
// itself lives in table_data_file.cpp, the only file of this layer that
// includes the Parquet headers.
//
// The file: a root group "schema" with the REQUIRED INT64 `__row_id__`, then
// one OPTIONAL field "column_<id>" per column in ascending unsigned id order
// (Int64: INT64; UInt64: INT64 annotated Integer(64, unsigned), same bits;
// Float64: DOUBLE; String: BYTE_ARRAY annotated String). Rows in ascending
// row-id order, cut into row groups of the options' size (none without
// rows). A cell holding a value has definition level 1; a null cell, or a
// row the column lacks, level 0. The footer's key-value entries, in order:
// "schema_id", "table_id" (with an identity), "table_name", "schema_name"
// (when the identity names them), "original_column_name_<id>" per display
// name, "column_ids" (map order, joined by ","), "has_row_ids" = "true",
// "column_count", "row_count".

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "table/storage/column_type.h"
#include "table/utils/flat_hash.h"

namespace vv {

// The identity written into a file's footer.
struct TableIdentifier {
  std::optional<std::string> table_name;
  std::optional<std::string> schema_name;
  uint64_t schema_id = 0;
  uint64_t table_id = 0;
};

// The Parquet compression codecs a file can be written with.
enum class ParquetCompression : uint8_t { Uncompressed, Snappy, Gzip, Lz4, Zstd };

// How much statistics the writer keeps: none, per column chunk, or per page
// as well (page headers and the page index).
enum class StatisticsLevel : uint8_t { None, Chunk, Page };

struct ParquetWriteOptions {
  std::optional<TableIdentifier> identity;
  // Absent: the library's default codec.
  std::optional<ParquetCompression> compression;
  // Column id -> display name; only feeds the "original_column_name_"
  // entries and need not match the table's columns.
  FlatHashMap64<std::string> column_names;
  // Column id -> the type its owner declares for it (a catalog's type name);
  // only feeds the "column_type_" entries, which the reader hands back in
  // the footer without looking at them.
  FlatHashMap64<std::string> column_types;
  // Rows per row group; 0 is a caller error that stops the call.
  uint64_t row_group_size = 100000;
  StatisticsLevel statistics = StatisticsLevel::Page;
};

// Display name -> column id, one entry per data field of a file read; a
// field without a display name is named "column_<id>". Of two fields with
// one name the later wins.
using ColumnNameMap = std::unordered_map<std::string, uint64_t>;

// A data field of a file: its column id, and the column type it reads as;
// none for a physical type that no column type holds, which `physical` then
// names as Parquet does ("INT32", "BOOLEAN").
struct DataFieldType {
  uint64_t id = 0;
  std::optional<ColumnType> type;
  std::string physical;
};

// A table data file whose footer and fields have been read and checked,
// and whose rows have not (Table2::open_parquet_file): a caller looks at the
// fields before it pays for the rows. Owns the open file and the reader.
class OpenedDataFile {
 public:
  OpenedDataFile(OpenedDataFile&&) noexcept;
  OpenedDataFile& operator=(OpenedDataFile&&) noexcept;
  ~OpenedDataFile();

  // The footer's key-value entries in file order.
  const std::vector<std::pair<std::string, std::string>>& footer() const;
  // The data fields (all but __row_id__) in file order.
  const std::vector<DataFieldType>& fields() const;

 private:
  friend class Table2;
  struct State;
  explicit OpenedDataFile(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vv
