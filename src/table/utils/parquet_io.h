#pragma once
// Column-level Parquet plumbing shared by every Parquet file of ours (the
// table data file, the string map and nested map files): opening files,
// guarding library calls, reading a column chunk in bounded batches and
// repairing invalid UTF-8. Only source files that read or write Parquet
// include this header.
//
// Honest reads: a column chunk must deliver exactly the row group's declared
// number of levels (REQUIRED columns: values), no more and no fewer, and
// exactly one value per defined level; a missing, repeated or nested column is
// refused. Batches hold at most kReadBatch entries, so a forged row count
// allocates nothing by itself.

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <arrow/io/file.h>
#include <parquet/column_reader.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>

#include "table/utils/file_descriptor.h"

namespace vv::parquet_io {

// Entries per ReadBatch call.
inline constexpr int64_t kReadBatch = 64 * 1024;

// Runs library code. Every Parquet and Arrow failure (ParquetException, a
// failed Status thrown as ParquetStatusException, std::bad_alloc inside the
// library) derives from std::exception and comes back as its text; an
// InternalStop does not derive from it and passes through.
template <class F>
std::expected<void, std::string> library_call(F&& f) {
  try {
    std::forward<F>(f)();
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Opens the path with O_CLOEXEC added (retrying on EINTR); the errno on
// failure. A NUL inside the path, which would silently name a shorter path,
// is EINVAL.
std::expected<UniqueFd, int> open_file(const std::filesystem::path& path, int flags, mode_t mode = 0666);

struct OpenError {
  enum class Kind { Io, Library };
  Kind kind;
  std::string text;
};
// A Parquet reader over the open file, which it takes over.
std::expected<std::unique_ptr<parquet::ParquetFileReader>, OpenError> open_reader(UniqueFd fd);
// An output stream over an open file, which it takes over, buffered: the
// writer's many small writes and position queries (a few dozen for each small
// file) reach the system as a few large writes, while a write of a buffer or
// more goes straight through. The bytes written are the same. A stream still
// open when its owner drops it (a write that failed midway) is aborted: what
// it holds is dropped unwritten and nothing is reported.
class OutputFile {
 public:
  // The library's text on failure.
  static std::expected<OutputFile, std::string> open(UniqueFd fd);
  OutputFile(OutputFile&&) = default;
  OutputFile& operator=(OutputFile&&) = delete;
  ~OutputFile();

  const std::shared_ptr<arrow::io::OutputStream>& stream() const { return stream_; }

 private:
  explicit OutputFile(std::shared_ptr<arrow::io::OutputStream> stream) : stream_(std::move(stream)) {}
  std::shared_ptr<arrow::io::OutputStream> stream_;
};

struct ReadError {
  // Library: the library failed (its text); WrongType: the column has
  // another physical type (no text, the caller words it); Format: the file
  // breaks the rules above (our text).
  enum class Kind { Library, WrongType, Format };
  Kind kind;
  std::string text;
};

// A row group's declared row count; a negative one is a Format error.
std::expected<int64_t, ReadError> row_count(parquet::RowGroupReader& row_group, int index);

// The text of a byte array; each maximal ill-formed UTF-8 subsequence
// becomes one U+FFFD.
std::string lossy_utf8(const uint8_t* bytes, int64_t length);
// The same text as a view: of the bytes themselves when they are
// well-formed, else of `room`, which then holds the mended copy. The view
// lives as long as the bytes and `room` stay unchanged.
std::string_view lossy_utf8_view(const uint8_t* bytes, int64_t length, std::string& room);

// Where a column read stands, for messages: "column for <role> in row group
// <row_group>".
struct ColumnSpot {
  int row_group;
  int column;
  std::string_view role;
};

ReadError format_error(const ColumnSpot& spot, std::string_view what);

// Reads a column chunk of `rows` rows in batches and hands each batch to
// sink(values, value_count, def_levels, level_count) before the next is read
// (byte arrays point into the reader's page buffers until then). def_levels
// is null for a REQUIRED column, whose every row holds a value; otherwise an
// entry of 1 marks a row holding the next value and 0 a null. With
// allow_nulls false a null is refused. Given `into` (room for `rows`
// values), each batch's values are decoded straight to `into` from the
// batch's first row on, and the sink gets them there, so that a caller
// keeping the values needs no copy of its own.
template <class DType, class Sink>
std::expected<void, ReadError> read_column(parquet::RowGroupReader& row_group, const ColumnSpot& spot, int64_t rows,
                                           bool allow_nulls, Sink&& sink, typename DType::c_type* into = nullptr) {
  using Value = typename DType::c_type;
  const parquet::RowGroupMetaData* metadata = row_group.metadata();
  if (spot.column >= metadata->num_columns() || spot.column >= metadata->schema()->num_columns())
    return std::unexpected(format_error(spot, "Missing"));

  std::shared_ptr<parquet::ColumnReader> column;
  if (auto done = library_call([&] { column = row_group.Column(spot.column); }); !done)
    return std::unexpected(ReadError{ReadError::Kind::Library, std::move(done.error())});
  if (column->type() != DType::type_num) return std::unexpected(ReadError{ReadError::Kind::WrongType, {}});
  const parquet::ColumnDescriptor* descr = column->descr();
  if (descr->max_repetition_level() > 0) return std::unexpected(format_error(spot, "Repeated"));
  if (descr->max_definition_level() > 1) return std::unexpected(format_error(spot, "Nested"));
  const bool has_levels = descr->max_definition_level() > 0;

  auto* typed = static_cast<parquet::TypedColumnReader<DType>*>(column.get());
  const size_t buffer_size = static_cast<size_t>(std::min(rows, kReadBatch));
  std::vector<Value> values(into ? 0 : buffer_size);
  std::vector<int16_t> def_levels(has_levels ? buffer_size : 0);
  int64_t read = 0;
  while (read < rows) {
    const int64_t wanted = std::min(kReadBatch, rows - read);
    int64_t levels = 0;
    int64_t values_read = 0;
    Value* const batch = into ? into + read : values.data();
    if (auto done = library_call([&] {
          levels = typed->ReadBatch(wanted, has_levels ? def_levels.data() : nullptr, nullptr, batch, &values_read);
        });
        !done)
      return std::unexpected(ReadError{ReadError::Kind::Library, std::move(done.error())});
    if (levels == 0) break;
    if (has_levels) {
      const int64_t defined = std::count(def_levels.begin(), def_levels.begin() + levels, int16_t{1});
      if (defined != values_read) return std::unexpected(format_error(spot, "Values missing in"));
    } else if (values_read != levels) {
      return std::unexpected(format_error(spot, "Values missing in"));
    }
    if (!allow_nulls && values_read != levels) return std::unexpected(format_error(spot, "Null in"));
    sink(batch, values_read, has_levels ? def_levels.data() : nullptr, levels);
    read += levels;
  }
  if (read < rows)
    return std::unexpected(
        ReadError{ReadError::Kind::Format, "Column for " + std::string(spot.role) + " in row group " +
                                               std::to_string(spot.row_group) + " holds " + std::to_string(read) +
                                               " values, the row group declares " + std::to_string(rows) + " rows"});
  bool more = false;
  if (auto done = library_call([&] { more = typed->HasNext(); }); !done)
    return std::unexpected(ReadError{ReadError::Kind::Library, std::move(done.error())});
  if (more)
    return std::unexpected(
        ReadError{ReadError::Kind::Format, "Column for " + std::string(spot.role) + " in row group " +
                                               std::to_string(spot.row_group) + " holds more values than the " +
                                               std::to_string(rows) + " rows the row group declares"});
  return {};
}

}  // namespace vv::parquet_io
