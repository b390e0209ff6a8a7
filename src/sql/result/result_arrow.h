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
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "sql/error.h"
#include "table/utils/flat_hash.h"
#include "view/virtual_table/rows_in_place.h"
#include "view/virtual_table/virtual_table2.h"

namespace arrow {
class RecordBatch;
class Schema;
}  // namespace arrow

namespace vv {

class Database3;

enum class ArrowType : uint8_t { Null, Int64, UInt64, Float64, Utf8 };

class ResultSetArrow {
 public:
  // The most bytes one text array holds (its offsets are 32-bit), as
  // Arrow's builder allows.
  static constexpr int64_t kMaxTextBytes = std::numeric_limits<int32_t>::max() - 1;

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
  //  - types: types[i] for column_ids[i], given by the caller (the
  //    column's type in the query, never decided from its cells); a
  //    UInt64 column given Utf8 shows the data-dictionary texts of its
  //    values (null for a value without text), a column given a type its
  //    storage does not hold shows nulls; one type per output column id
  //    (an internal stop otherwise);
  //  - field i: display name i when present and non-empty, else output
  //    name i; as many fields as the smaller of columns and output names.
  // Errors (UnsupportedOperation): "Failed to create Arrow RecordBatch:
  // Invalid argument error: ..." for no column, or fewer fields than
  // columns.
  static std::expected<ResultSetArrow, SqlError> from_virtual_table2_sorted_with_mapping_typed(
      const VirtualTable2& table, const Database3& database, const std::vector<uint64_t>& column_ids,
      const FlatHashMap64<uint64_t>& name_hashes, const std::vector<ArrowType>& types,
      const std::vector<std::string>& output_names, const std::vector<std::string>& display_names);

  // The same batch over the given rows of the table, in list order (a row
  // the table lacks reads as null).
  static std::expected<ResultSetArrow, SqlError> from_rows(const VirtualTable2& table,
                                                           const std::vector<uint64_t>& rows, const Database3& database,
                                                           const std::vector<uint64_t>& column_ids,
                                                           const FlatHashMap64<uint64_t>& name_hashes,
                                                           const std::vector<ArrowType>& types,
                                                           const std::vector<std::string>& output_names,
                                                           const std::vector<std::string>& display_names);

  // The same batch over rows read in place (rows_in_place.h): each output
  // column read from its source column at its list's rows, a kNoRow entry
  // or a column the map lacks as null.
  static std::expected<ResultSetArrow, SqlError> from_rows_in_place(
      const RowsInPlace& in_place, const Database3& database, const std::vector<uint64_t>& column_ids,
      const FlatHashMap64<uint64_t>& name_hashes, const std::vector<ArrowType>& types,
      const std::vector<std::string>& output_names, const std::vector<std::string>& display_names);

  // The Arrow IPC stream: schema message, one record batch, end-of-stream
  // marker; metadata V5, 64-byte alignment, no compression. Errors
  // (UnsupportedOperation): "Failed to create Arrow writer: ...", "Failed to
  // write Arrow batch: ...", "Failed to finish Arrow stream: ...".
  std::expected<std::vector<uint8_t>, SqlError> to_arrow_bytes() const;

  // The stream, for callers that own the memory it goes to: its exact size
  // is known before a byte is written. Two forms:
  //  - encoded from a built batch (its record batch message encoded here,
  //    byte for byte as Arrow's stream writer encodes it): writing copies
  //    the encoded messages and the batch's buffers; it shares those
  //    buffers, so it outlives the result set;
  //  - planned over a whole table (stream_of_table): writing reads the
  //    columns' cells straight into their places in the stream, so that
  //    each cell is written once. It keeps the columns alive; the database
  //    the answer came from must outlive it.
  class Stream {
   public:
    size_t size() const { return size_; }
    // Writes the whole stream into `out`, which holds exactly size() bytes.
    // A planned stream reads its columns by one aligned scan (their cells
    // locks held for reading, as Column::scan_aligned takes them); one that
    // finds while reading that its columns are not laid out alike (or no
    // longer hold what its plan counted) leaves `out` meaningless and
    // returns the answer's stream built the other way, of its own size, for
    // the caller to write into new memory. Same errors as to_arrow_bytes;
    // the stop when the thread's work limits stop the read (polled once a
    // segment of rows).
    std::expected<std::optional<Stream>, SqlError> write(std::span<uint8_t> out) const;

   private:
    friend class ResultSetArrow;
    struct Messages;
    struct Planned;
    // What a planned stream reads: the columns, scanned side by side (the
    // first `checked` only take part in the test that they hold the same
    // rows); per field, its column's position among them and its type; and
    // how to build the batch by row lists instead.
    struct Reading {
      std::vector<std::shared_ptr<const Column>> columns;
      size_t checked = 0;
      std::vector<std::pair<size_t, ArrowType>> fields;
      std::shared_ptr<arrow::Schema> schema;
      // Gives the texts of a UInt64 column's keys.
      const Database3* database = nullptr;
      std::function<std::expected<std::shared_ptr<arrow::RecordBatch>, SqlError>()> rebuild;
    };
    // The planned stream of the reading, counted by one scan of each column
    // read alone; none when the columns hold different numbers of rows, the
    // table is empty, a text column holds more than one array's texts, or
    // Arrow fails to encode the schema or a batch of its shape.
    static std::optional<Stream> plan(Reading reading);
    Stream(std::shared_ptr<const Messages> messages, size_t size) : messages_(std::move(messages)), size_(size) {}
    Stream(std::shared_ptr<const Planned> planned, size_t size) : planned_(std::move(planned)), size_(size) {}
    std::expected<std::optional<Stream>, SqlError> write_planned(std::span<uint8_t> out) const;

    std::shared_ptr<const Messages> messages_;
    std::shared_ptr<const Planned> planned_;
    size_t size_ = 0;
  };
  std::expected<Stream, SqlError> arrow_stream() const;

  // The answer from_virtual_table2_sorted_with_mapping_typed would give,
  // headed for a stream: a planned stream (see Stream) when the table has
  // no row order, every output column is one of the table's, given its
  // storage type (or Utf8 for a UInt64 column of texts' keys), and there
  // are at least kPlannedRows rows (small answers, such as point queries',
  // keep the built road); else the result set itself. Same errors as the
  // builder.
  static constexpr uint64_t kPlannedRows = 8192;
  static std::expected<std::variant<ResultSetArrow, Stream>, SqlError> stream_of_table(
      const VirtualTable2& table, const Database3& database, const std::vector<uint64_t>& column_ids,
      const FlatHashMap64<uint64_t>& name_hashes, const std::vector<ArrowType>& types,
      const std::vector<std::string>& output_names, const std::vector<std::string>& display_names);

  // The fixed-width text table (text_table.h): a null cell shows "NULL", a
  // float two decimals, each cell of a null-type column "[Unknown]". Its
  // lines count against the thread's work limits: when they stop it, the
  // text ends early and the caller reports the stop (table/utils/work_limits.h).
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
