// A ResultSetArrow written as one Arrow IPC stream into memory. The schema
// message comes from the Arrow library, and each thread keeps its last one
// for the next answer of the same schema; the record batch message is
// encoded here (ipc_batch_message.h) from the batch's own buffers, which
// are not copied until the stream is written. Their sizes give the
// stream's exact length, and writing copies the messages, their padding
// and the buffers straight into the caller's memory.

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/ipc/dictionary.h>
#include <arrow/ipc/writer.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <arrow/util/bit_util.h>

#include <algorithm>
#include <cstring>

#include "sql/ipc_batch_message.h"
#include "sql/result_arrow.h"
#include "table/utils/error_propagation.h"
#include "table/utils/internal_stop.h"

namespace vv {
namespace {

// Each message's prefix and metadata together fill whole blocks of this
// many bytes; each body buffer is padded to a multiple of 8 bytes.
constexpr int64_t kAlignment = 64;
constexpr int64_t kPrefix = 8;  // the continuation marker and the metadata length

// Made once: IpcWriteOptions::Defaults() asks for Arrow's default memory
// pool at every call, which showed in the profile of point queries.
const arrow::ipc::IpcWriteOptions& write_options() {
  static const arrow::ipc::IpcWriteOptions options = [] {
    arrow::ipc::IpcWriteOptions made = arrow::ipc::IpcWriteOptions::Defaults();
    // The same allocator as the result's arrays (see result_arrow.cpp).
    made.memory_pool = arrow::system_memory_pool();
    made.alignment = kAlignment;
    made.metadata_version = arrow::ipc::MetadataVersion::V5;
    made.write_legacy_ipc_format = false;
    return made;
  }();
  return options;
}

int64_t padded8(int64_t size) { return arrow::bit_util::RoundUpToMultipleOf8(size); }

// A message's metadata length as its prefix gives it: padded so that prefix
// and metadata fill whole alignment blocks.
int64_t padded_metadata(int64_t size) {
  return arrow::bit_util::RoundUpToPowerOf2(size + kPrefix, kAlignment) - kPrefix;
}

// The continuation marker and a zero metadata length.
constexpr uint8_t kEndOfStream[] = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};

SqlError writer_error(const arrow::Status& status) {
  return SqlError::unsupported("Failed to create Arrow writer: " + status.ToString());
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

// A message's prefix and metadata, padded, at `out`; returns the place
// after them.
uint8_t* write_message_head(uint8_t* out, std::span<const uint8_t> metadata) {
  const auto length = static_cast<int32_t>(padded_metadata(static_cast<int64_t>(metadata.size())));
  std::memcpy(out, kEndOfStream, 4);
  std::memcpy(out + 4, &length, sizeof(length));
  std::memcpy(out + kPrefix, metadata.data(), metadata.size());
  std::memset(out + kPrefix + metadata.size(), 0, static_cast<size_t>(length) - metadata.size());
  return out + kPrefix + length;
}

}  // namespace

// The batch's body buffers in order, each with its written length: the
// bytes of its rows only, as Arrow's writer cuts them (a validity bitmap
// only when the column has nulls, none for a null-type column). The
// batch's arrays start at offset 0, as the builders of result_arrow.cpp
// make them.
struct ResultSetArrow::Stream::Messages {
  arrow::ipc::IpcPayload schema;
  std::vector<uint8_t> batch_metadata;
  std::vector<std::span<const uint8_t>> body;
  std::shared_ptr<arrow::RecordBatch> batch;  // holds the body's memory
};

namespace {

// The first `size` bytes of a body buffer; none of an absent one.
std::span<const uint8_t> first_bytes(const std::shared_ptr<arrow::Buffer>& buffer, int64_t size) {
  if (!buffer) return {};
  return {buffer->data(), static_cast<size_t>(std::min(buffer->size(), size))};
}

// Arrow's writer keeps a validity bitmap or a text buffer whole when it is
// no longer than what the rows use padded to 8 bytes (bitmap) or than what
// they use (texts); a longer one it cuts to the bitmap's bytes, or to the
// texts' bytes padded to 8.
std::span<const uint8_t> validity_bytes(const std::shared_ptr<arrow::Buffer>& bitmap, int64_t length) {
  const int64_t used = arrow::bit_util::BytesForBits(length);
  return first_bytes(bitmap, bitmap && bitmap->size() <= padded8(used) ? bitmap->size() : used);
}
std::span<const uint8_t> text_bytes(const std::shared_ptr<arrow::Buffer>& data, int64_t used) {
  return first_bytes(data, data && data->size() <= used ? data->size() : padded8(used));
}

// The column's field node and body buffers.
void add_column(const arrow::ArrayData& data, std::vector<IpcFieldNode>& nodes,
                std::vector<std::span<const uint8_t>>& body) {
  if (data.offset != 0) internal_stop("Arrow result: an array that does not start at its buffers' start");
  const int64_t length = data.length;
  const int64_t nulls = data.GetNullCount();
  nodes.push_back({length, nulls});
  const arrow::Type::type id = data.type->id();
  if (id == arrow::Type::NA) return;
  body.push_back(nulls > 0 ? validity_bytes(data.buffers[0], length) : std::span<const uint8_t>());
  if (id == arrow::Type::STRING) {
    body.push_back(first_bytes(data.buffers[1], (length + 1) * static_cast<int64_t>(sizeof(int32_t))));
    const int32_t* offsets = data.buffers[1] && length > 0 ? data.GetValues<int32_t>(1, 0) : nullptr;
    body.push_back(text_bytes(data.buffers[2], offsets ? offsets[length] - offsets[0] : 0));
    return;
  }
  body.push_back(first_bytes(data.buffers[1], length * static_cast<int64_t>(sizeof(uint64_t))));
}

}  // namespace

std::expected<ResultSetArrow::Stream, SqlError> ResultSetArrow::arrow_stream() const {
  auto messages = std::make_shared<Stream::Messages>();
  if (const arrow::Status status = encode_schema(batch_->schema(), write_options(), &messages->schema); !status.ok())
    return std::unexpected(writer_error(status));
  std::vector<IpcFieldNode> nodes;
  nodes.reserve(static_cast<size_t>(batch_->num_columns()));
  messages->body.reserve(static_cast<size_t>(batch_->num_columns()) * 3);
  for (const auto& column : batch_->column_data()) add_column(*column, nodes, messages->body);
  std::vector<IpcBodyBuffer> buffers;
  buffers.reserve(messages->body.size());
  int64_t body_length = 0;
  for (const std::span<const uint8_t> buffer : messages->body) {
    const auto size = static_cast<int64_t>(buffer.size());
    buffers.push_back({body_length, size});
    body_length += padded8(size);
  }
  messages->batch_metadata = record_batch_metadata(batch_->num_rows(), nodes, buffers, body_length);
  messages->batch = batch_;
  const int64_t size = kPrefix + padded_metadata(messages->schema.metadata->size()) + kPrefix +
                       padded_metadata(static_cast<int64_t>(messages->batch_metadata.size())) + body_length +
                       static_cast<int64_t>(sizeof(kEndOfStream));
  return Stream(std::move(messages), static_cast<size_t>(size));
}

std::expected<void, SqlError> ResultSetArrow::Stream::write(std::span<uint8_t> out) const {
  if (out.size() != size_) internal_stop("Arrow stream: the memory given does not have the stream's size");
  const arrow::Buffer& schema = *messages_->schema.metadata;
  uint8_t* at = write_message_head(out.data(), {schema.data(), static_cast<size_t>(schema.size())});
  at = write_message_head(at, messages_->batch_metadata);
  for (const std::span<const uint8_t> buffer : messages_->body) {
    if (!buffer.empty()) std::memcpy(at, buffer.data(), buffer.size());
    const auto padding = static_cast<size_t>(padded8(static_cast<int64_t>(buffer.size()))) - buffer.size();
    std::memset(at + buffer.size(), 0, padding);
    at += buffer.size() + padding;
  }
  std::memcpy(at, kEndOfStream, sizeof(kEndOfStream));
  return {};
}

std::expected<std::vector<uint8_t>, SqlError> ResultSetArrow::to_arrow_bytes() const {
  VV_TRY(stream, arrow_stream());
  std::vector<uint8_t> bytes(stream.size());
  VV_CHECK(stream.write(bytes));
  return bytes;
}

}  // namespace vv
