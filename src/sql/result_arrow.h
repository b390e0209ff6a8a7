#pragma once
// ResultSetArrow: a query's answer as one Arrow record batch, built from the
// virtual table that holds the final rows. Names and stored texts come back
// from the database's two dictionaries. Immutable once built; it writes
// itself as an Arrow IPC stream and prints as the fixed-width text table.
//
// Arrow types that occur: null, 64-bit signed and unsigned integer, 64-bit
// float, UTF-8 text (32-bit offsets); every field nullable, no metadata, no
// dictionary encoding. Arrow headers stay in the .cpp files; callers reach
// the batch through this header only.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sql/error.h"
#include "table/utils/flat_hash.h"
#include "view/virtual_table/rows_in_place.h"
#include "view/virtual_table/virtual_table2.h"

namespace arrow {
class RecordBatch;
}

namespace vv {

class Database3;

enum class ArrowType : uint8_t { Null, Int64, UInt64, Float64, Utf8 };

class ResultSetArrow {
 public:
  // Builds the batch (the builder reads the table and the dictionaries and
  // changes nothing):
  //  - rows: the table's row_order when non-empty, else its first column's
  //    rows in no defined order (when the output columns and the first are
  //    laid out alike they are read side by side, in the order of their
  //    arrays, with no row list; else by ascending row id); a column or row
  //    the table lacks reads as null;
  //  - each output column id has a computed name: the metadata text under
  //    its key (its entry in name_hashes, else the id itself) or
  //    "col_<key>", replaced by its display name when output names and
  //    display names pair one to one;
  //  - column order: when the names to match (display names if any, else
  //    output names) and the computed names correspond one to one, the
  //    columns follow the names; otherwise the ids stay in their given
  //    order, so that every column is kept;
  //  - types: the type map's entry for the key, else determine_column_type;
  //  - field i: display name i when present and non-empty, else output
  //    name i; as many fields as the smaller of columns and output names.
  // Errors (UnsupportedOperation): "Failed to create Arrow RecordBatch:
  // Invalid argument error: ..." for no column, or fewer fields than
  // columns.
  static std::expected<ResultSetArrow, SqlError> from_virtual_table2_sorted_with_mapping_typed(
      const VirtualTable2& table, const Database3& database, const std::vector<uint64_t>& column_ids,
      const FlatHashMap64<uint64_t>& name_hashes, const std::optional<FlatHashMap64<ArrowType>>& types,
      const std::vector<std::string>& output_names, const std::vector<std::string>& display_names);

  // The same batch over the given rows of the table, in list order (a row
  // the table lacks reads as null): column types are decided over these
  // rows only.
  static std::expected<ResultSetArrow, SqlError> from_rows(
      const VirtualTable2& table, const std::vector<uint64_t>& rows, const Database3& database,
      const std::vector<uint64_t>& column_ids, const FlatHashMap64<uint64_t>& name_hashes,
      const std::optional<FlatHashMap64<ArrowType>>& types, const std::vector<std::string>& output_names,
      const std::vector<std::string>& display_names);

  // The same batch over rows read in place (rows_in_place.h): each output
  // column read from its source column at its list's rows, a kNoRow entry
  // or a column the map lacks as null; no type map.
  static std::expected<ResultSetArrow, SqlError> from_rows_in_place(
      const RowsInPlace& in_place, const Database3& database, const std::vector<uint64_t>& column_ids,
      const FlatHashMap64<uint64_t>& name_hashes, const std::vector<std::string>& output_names,
      const std::vector<std::string>& display_names);

  // The Arrow type of an output column: null when the table lacks it; by
  // storage type otherwise, where a UInt64 column is text when its smallest
  // non-null value is a key of the data dictionary, else unsigned.
  static ArrowType determine_column_type(const VirtualTable2& table, uint64_t column_id, const Database3& database);

  // The Arrow IPC stream: schema message, one record batch, end-of-stream
  // marker; metadata V5, 64-byte alignment, no compression; byte for byte
  // what Arrow's stream writer writes with those options. Error
  // (UnsupportedOperation): "Failed to create Arrow writer: ..." when the
  // schema cannot be encoded.
  std::expected<std::vector<uint8_t>, SqlError> to_arrow_bytes() const;

  // The same stream encoded once, for callers that own the memory it goes
  // to: its exact size is known before a byte is written, and writing
  // copies the encoded messages and the batch's buffers. It shares the
  // batch's buffers, so it outlives this result set.
  class Stream {
   public:
    size_t size() const { return size_; }
    // Writes the whole stream into `out`, which holds exactly size() bytes
    // (else an internal stop); it does not fail otherwise.
    std::expected<void, SqlError> write(std::span<uint8_t> out) const;

   private:
    friend class ResultSetArrow;
    struct Messages;
    Stream(std::shared_ptr<const Messages> messages, size_t size) : messages_(std::move(messages)), size_(size) {}

    std::shared_ptr<const Messages> messages_;
    size_t size_ = 0;
  };
  std::expected<Stream, SqlError> arrow_stream() const;

  // The fixed-width text table (text_table.h): a null cell shows "NULL", a
  // float two decimals, each cell of a null-type column "[Unknown]".
  std::string text() const;

  uint64_t row_count() const;
  std::vector<std::string> field_names() const;
  std::vector<ArrowType> field_types() const;
  const std::shared_ptr<arrow::RecordBatch>& batch() const { return batch_; }

 private:
  explicit ResultSetArrow(std::shared_ptr<arrow::RecordBatch> batch) : batch_(std::move(batch)) {}

  std::shared_ptr<arrow::RecordBatch> batch_;
};

}  // namespace vv
