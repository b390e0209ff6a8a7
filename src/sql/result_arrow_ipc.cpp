// A ResultSetArrow written as one Arrow IPC stream into memory. The stream
// is written twice when its size must be known first: once into a counting
// sink, which copies nothing, then straight into memory of that exact size.

#include <arrow/buffer.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/writer.h>
#include <arrow/record_batch.h>

#include "sql/result_arrow.h"

namespace vv {
namespace {

// Writes the batch as a stream into the sink.
std::expected<void, SqlError> write_stream(const arrow::RecordBatch& batch,
                                           const std::shared_ptr<arrow::io::OutputStream>& sink) {
  arrow::ipc::IpcWriteOptions options = arrow::ipc::IpcWriteOptions::Defaults();
  options.alignment = 64;
  options.metadata_version = arrow::ipc::MetadataVersion::V5;
  options.write_legacy_ipc_format = false;
  auto writer = arrow::ipc::MakeStreamWriter(sink, batch.schema(), options);
  if (!writer.ok()) {
    return std::unexpected(SqlError::unsupported("Failed to create Arrow writer: " + writer.status().ToString()));
  }
  if (const arrow::Status status = (*writer)->WriteRecordBatch(batch); !status.ok()) {
    return std::unexpected(SqlError::unsupported("Failed to write Arrow batch: " + status.ToString()));
  }
  if (const arrow::Status status = (*writer)->Close(); !status.ok()) {
    return std::unexpected(SqlError::unsupported("Failed to finish Arrow stream: " + status.ToString()));
  }
  return {};
}

}  // namespace

std::expected<size_t, SqlError> ResultSetArrow::arrow_stream_size() const {
  auto counter = std::make_shared<arrow::io::MockOutputStream>();
  if (auto written = write_stream(*batch_, counter); !written) return std::unexpected(std::move(written.error()));
  return static_cast<size_t>(counter->GetExtentBytesWritten());
}

std::expected<void, SqlError> ResultSetArrow::write_arrow_stream(std::span<uint8_t> out) const {
  auto buffer = std::make_shared<arrow::MutableBuffer>(out.data(), static_cast<int64_t>(out.size()));
  auto sink = std::make_shared<arrow::io::FixedSizeBufferWriter>(std::move(buffer));
  return write_stream(*batch_, sink);
}

std::expected<std::vector<uint8_t>, SqlError> ResultSetArrow::to_arrow_bytes() const {
  auto size = arrow_stream_size();
  if (!size) return std::unexpected(std::move(size.error()));
  std::vector<uint8_t> bytes(*size);
  if (auto written = write_arrow_stream(bytes); !written) return std::unexpected(std::move(written.error()));
  return bytes;
}

}  // namespace vv
