// A ResultSetArrow written as one Arrow IPC stream into memory. The schema
// and the batch are encoded once into messages (metadata plus the batch's
// own buffers, not copied); their sizes give the stream's exact length, and
// writing copies them straight into the caller's memory. Each thread keeps
// its last schema message, which the next answer of the same schema reuses.

#include <arrow/buffer.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/dictionary.h>
#include <arrow/ipc/writer.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include "sql/result_arrow.h"
#include "table/utils/error_propagation.h"

namespace vv {
namespace {

// Made once: IpcWriteOptions::Defaults() asks for Arrow's default memory
// pool at every call, which showed in the profile of point queries.
const arrow::ipc::IpcWriteOptions& write_options() {
  static const arrow::ipc::IpcWriteOptions options = [] {
    arrow::ipc::IpcWriteOptions made = arrow::ipc::IpcWriteOptions::Defaults();
    // The same allocator as the result's arrays (see result_arrow.cpp).
    made.memory_pool = arrow::system_memory_pool();
    made.alignment = 64;
    made.metadata_version = arrow::ipc::MetadataVersion::V5;
    made.write_legacy_ipc_format = false;
    return made;
  }();
  return options;
}

// The continuation marker and a zero metadata length.
constexpr uint8_t kEndOfStream[] = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};

SqlError writer_error(const arrow::Status& status) {
  return SqlError::unsupported("Failed to create Arrow writer: " + status.ToString());
}
SqlError batch_error(const arrow::Status& status) {
  return SqlError::unsupported("Failed to write Arrow batch: " + status.ToString());
}
SqlError finish_error(const arrow::Status& status) {
  return SqlError::unsupported("Failed to finish Arrow stream: " + status.ToString());
}

// Whether two schemas of results encode to the same message, field by
// field. arrow::Schema::Equals would instead build and compare textual
// fingerprints of both schemas, which costs more than a point query's whole
// execution; the fields' types are shared instances, which compare at once.
bool same_schema(const arrow::Schema& a, const arrow::Schema& b) {
  if (a.num_fields() != b.num_fields() || a.metadata() || b.metadata()) return false;
  for (int i = 0; i < a.num_fields(); ++i) {
    const arrow::Field& x = *a.field(i);
    const arrow::Field& y = *b.field(i);
    if (x.metadata() || y.metadata() || x.nullable() != y.nullable() || x.name() != y.name() ||
        !x.type()->Equals(*y.type()))
      return false;
  }
  return true;
}

// The schema message of the schema, made once for a run of answers of one
// shape on this thread: equal schemas encode to the same message. Such a run
// usually shares one schema object, recognised without a comparison.
arrow::Status encode_schema(const std::shared_ptr<arrow::Schema>& schema, const arrow::ipc::IpcWriteOptions& options,
                            arrow::ipc::IpcPayload* out) {
  struct Last {
    std::shared_ptr<arrow::Schema> schema;
    arrow::ipc::IpcPayload message;
  };
  thread_local Last last;
  if (last.schema && (last.schema == schema || same_schema(*last.schema, *schema))) {
    *out = last.message;
    return arrow::Status::OK();
  }
  const arrow::ipc::DictionaryFieldMapper no_dictionaries;
  ARROW_RETURN_NOT_OK(arrow::ipc::GetSchemaPayload(*schema, options, no_dictionaries, out));
  last = {schema, *out};
  return arrow::Status::OK();
}

}  // namespace

struct ResultSetArrow::Stream::Messages {
  arrow::ipc::IpcPayload schema;
  arrow::ipc::IpcPayload batch;
};

std::expected<ResultSetArrow::Stream, SqlError> ResultSetArrow::arrow_stream() const {
  auto messages = std::make_shared<Stream::Messages>();
  if (const arrow::Status status = encode_schema(batch_->schema(), write_options(), &messages->schema); !status.ok())
    return std::unexpected(writer_error(status));
  if (const arrow::Status status = arrow::ipc::GetRecordBatchPayload(*batch_, write_options(), &messages->batch);
      !status.ok())
    return std::unexpected(batch_error(status));
  const int64_t size = arrow::ipc::GetPayloadSize(messages->schema, write_options()) +
                       arrow::ipc::GetPayloadSize(messages->batch, write_options()) +
                       static_cast<int64_t>(sizeof(kEndOfStream));
  return Stream(std::move(messages), static_cast<size_t>(size));
}

std::expected<void, SqlError> ResultSetArrow::Stream::write(std::span<uint8_t> out) const {
  auto buffer = std::make_shared<arrow::MutableBuffer>(out.data(), static_cast<int64_t>(out.size()));
  arrow::io::FixedSizeBufferWriter sink(std::move(buffer));
  int32_t metadata_length = 0;
  if (const arrow::Status status =
          arrow::ipc::WriteIpcPayload(messages_->schema, write_options(), &sink, &metadata_length);
      !status.ok())
    return std::unexpected(writer_error(status));
  if (const arrow::Status status =
          arrow::ipc::WriteIpcPayload(messages_->batch, write_options(), &sink, &metadata_length);
      !status.ok())
    return std::unexpected(batch_error(status));
  if (const arrow::Status status = sink.Write(kEndOfStream, sizeof(kEndOfStream)); !status.ok())
    return std::unexpected(finish_error(status));
  return {};
}

std::expected<std::vector<uint8_t>, SqlError> ResultSetArrow::to_arrow_bytes() const {
  VV_TRY(stream, arrow_stream());
  std::vector<uint8_t> bytes(stream.size());
  VV_CHECK(stream.write(bytes));
  return bytes;
}

}  // namespace vv
