// A ResultSetArrow written as one Arrow IPC stream into memory.

#include <arrow/io/interfaces.h>
#include <arrow/ipc/writer.h>
#include <arrow/record_batch.h>

#include "sql/result_arrow.h"

namespace vv {
namespace {

// An output stream that appends to a byte vector, so the finished stream
// needs no copy out of an Arrow buffer.
class VectorOutputStream final : public arrow::io::OutputStream {
 public:
  explicit VectorOutputStream(std::vector<uint8_t>& bytes) : bytes_(bytes) {}

  arrow::Status Write(const void* data, int64_t size) override {
    const auto* begin = static_cast<const uint8_t*>(data);
    bytes_.insert(bytes_.end(), begin, begin + size);
    return arrow::Status::OK();
  }
  arrow::Result<int64_t> Tell() const override { return static_cast<int64_t>(bytes_.size()); }
  arrow::Status Close() override {
    closed_ = true;
    return arrow::Status::OK();
  }
  bool closed() const override { return closed_; }

 private:
  std::vector<uint8_t>& bytes_;
  bool closed_ = false;
};

}  // namespace

std::expected<std::vector<uint8_t>, SqlError> ResultSetArrow::to_arrow_bytes() const {
  std::vector<uint8_t> bytes;
  auto sink = std::make_shared<VectorOutputStream>(bytes);
  arrow::ipc::IpcWriteOptions options = arrow::ipc::IpcWriteOptions::Defaults();
  options.alignment = 64;
  options.metadata_version = arrow::ipc::MetadataVersion::V5;
  options.write_legacy_ipc_format = false;
  auto writer = arrow::ipc::MakeStreamWriter(sink, batch_->schema(), options);
  if (!writer.ok()) {
    return std::unexpected(SqlError::unsupported("Failed to create Arrow writer: " + writer.status().ToString()));
  }
  if (const arrow::Status status = (*writer)->WriteRecordBatch(*batch_); !status.ok()) {
    return std::unexpected(SqlError::unsupported("Failed to write Arrow batch: " + status.ToString()));
  }
  if (const arrow::Status status = (*writer)->Close(); !status.ok()) {
    return std::unexpected(SqlError::unsupported("Failed to finish Arrow stream: " + status.ToString()));
  }
  return bytes;
}

}  // namespace vv
