/*
 * Implements the shared Parquet file plumbing: opening paths as descriptors, handing a descriptor
 * to an Arrow read stream or a buffered write stream, checking a row group's declared count,
 * wording format errors and mending ill-formed UTF-8. A descriptor passes from open_file to
 * open_reader or OutputFile::open. Those release it only after the Arrow stream has opened, so on
 * failure the UniqueFd still holds it.
 */
#include "table/utils/parquet_io.h"

#include <fcntl.h>

#include <cerrno>
#include <string>

#include <arrow/io/buffered.h>
#include <arrow/memory_pool.h>
#include <unicode/utf8.h>

namespace vv::parquet_io {
namespace {

// Larger than a small table's whole file; a large table's data pages, bigger
// still, bypass it.
constexpr int64_t kWriteBuffer = 64 * 1024;

}  // namespace

std::expected<UniqueFd, int> open_file(const std::filesystem::path& path, int flags, mode_t mode) {
  // The check comes first, since c_str would end the path at the first NUL.
  if (path.native().find('\0') != std::string::npos) return std::unexpected(EINVAL);
  int fd;
  // An open interrupted by a signal is retried; any other failure returns its errno.
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno);
  return UniqueFd(fd);
}

std::expected<std::unique_ptr<parquet::ParquetFileReader>, OpenError> open_reader(UniqueFd fd) {
  std::shared_ptr<arrow::io::ReadableFile> source;
  if (auto opened = arrow::io::ReadableFile::Open(fd.get()); opened.ok()) {
    fd.release();  // the stream closes it now
    source = std::move(opened).ValueUnsafe();
  } else {
    return std::unexpected(OpenError{OpenError::Kind::Library, opened.status().ToString()});
  }
  std::unique_ptr<parquet::ParquetFileReader> reader;
  if (auto done = library_call([&] { reader = parquet::ParquetFileReader::Open(source); }); !done)
    return std::unexpected(OpenError{OpenError::Kind::Library, std::move(done.error())});
  return reader;
}

std::expected<OutputFile, std::string> OutputFile::open(UniqueFd fd) {
  auto opened = arrow::io::FileOutputStream::Open(fd.get());
  if (!opened.ok()) return std::unexpected(opened.status().ToString());
  fd.release();  // the stream closes it now
  auto buffered = arrow::io::BufferedOutputStream::Create(kWriteBuffer, arrow::default_memory_pool(),
                                                          std::move(opened).ValueUnsafe());
  if (!buffered.ok()) return std::unexpected(buffered.status().ToString());
  return OutputFile(std::move(buffered).ValueUnsafe());
}

OutputFile::~OutputFile() {
  // Abort rather than Close: the buffered bytes of a stream its owner never closed are dropped
  // unwritten. The status is ignored because a destructor cannot report it.
  if (stream_ && !stream_->closed()) (void)stream_->Abort();
}

std::expected<int64_t, ReadError> row_count(parquet::RowGroupReader& row_group, int index) {
  const int64_t rows = row_group.metadata()->num_rows();
  if (rows < 0)
    return std::unexpected(
        ReadError{ReadError::Kind::Format, "Row group " + std::to_string(index) + " declares a negative row count"});
  return rows;
}

ReadError format_error(const ColumnSpot& spot, std::string_view what) {
  return {ReadError::Kind::Format, std::string(what) + " column for " + std::string(spot.role) + " in row group " +
                                       std::to_string(spot.row_group)};
}

std::string_view lossy_utf8_view(const uint8_t* bytes, int64_t length, std::string& room) {
  const char* text = reinterpret_cast<const char*>(bytes);
  int64_t pos = 0;
  while (pos < length) {
    UChar32 c;
    U8_NEXT(bytes, pos, length, c);
    // The first ill-formed sequence sends the whole text to be mended into room, so a well-formed
    // text costs only this scan.
    if (c < 0) {
      room = lossy_utf8(bytes, length);
      return room;
    }
  }
  return {text, static_cast<size_t>(length)};
}

std::string lossy_utf8(const uint8_t* bytes, int64_t length) {
  if (length == 0) return {};
  const char* text = reinterpret_cast<const char*>(bytes);
  std::string out;
  out.reserve(static_cast<size_t>(length));
  int64_t run = 0;  // start of the well-formed bytes not yet copied
  int64_t pos = 0;
  while (pos < length) {
    const int64_t start = pos;
    UChar32 c;
    U8_NEXT(bytes, pos, length, c);
    // U8_NEXT has already moved pos past the bad sequence, so the well-formed run before it is
    // copied, then one U+FFFD. For example, the bytes 'a', 0xFF, 'b' become 'a', U+FFFD, 'b'.
    if (c < 0) {
      out.append(text + run, static_cast<size_t>(start - run));
      out += "\xEF\xBF\xBD";
      run = pos;
    }
  }
  // Appends the tail after the last bad sequence.
  out.append(text + run, static_cast<size_t>(length - run));
  return out;
}

}  // namespace vv::parquet_io
