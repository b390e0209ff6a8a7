// A ResultSetArrow written as one Arrow IPC stream into memory. The schema
// message comes from the Arrow library, and each thread keeps its last one
// for the next answer of the same schema; a built batch's record batch
// message is encoded here (ipc_batch_message.h) from the batch's own
// buffers, which are not copied until the stream is written. Their sizes
// give the stream's exact length, and writing copies the messages, their
// padding and the buffers straight into the caller's memory (a large
// stream's piece by piece, each piece's pages mapped just before it is
// written: fresh_copy.h).
//
// A whole table's answer is instead planned: its columns are counted first
// (rows, nulls, text bytes), which fixes every buffer's place, and writing
// reads the cells straight into those places, so that a large answer's
// cells are written once, into memory touched once. The batch's metadata is
// encoded last, over the body already written.

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/dictionary.h>
#include <arrow/ipc/writer.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <arrow/util/bit_util.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "manipulation/interface/database3.h"
#include "sql/result/ipc_batch_message.h"
#include "sql/result/result_arrow.h"
#include "table/storage/column.h"
#include "table/utils/error_propagation.h"
#include "table/utils/flat_hash.h"
#include "table/utils/fresh_copy.h"
#include "table/utils/internal_stop.h"
#include "table/utils/scratch_vector.h"
#include "table/utils/work_limits.h"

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

namespace {

// A stream this large is written into memory fresh from the system (the C
// library's allocator maps blocks over 32 MiB on their own), which its
// buffers are copied into by copy_into_fresh. A smaller one usually lands in
// memory already mapped, where mapping it ahead would only cost.
constexpr size_t kFreshStream = size_t{32} << 20;

// A message's prefix (the continuation marker and the metadata length)
// and its metadata padded so that both fill whole 64-byte blocks.
constexpr int64_t kPrefix = 8;
int64_t padded_metadata(int64_t size) { return arrow::bit_util::RoundUpToPowerOf2(size + kPrefix, 64) - kPrefix; }
int64_t padded8(int64_t size) { return (size + 7) & ~int64_t{7}; }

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

// A built batch's stream: the schema message, the batch's metadata, and its
// body buffers in order, each with its written length: the bytes of its
// rows only, as Arrow's writer cuts them (a validity bitmap only when the
// column has nulls, none for a null-type column). The batch's arrays start
// at offset 0, as the builders of result_arrow.cpp make them.
struct ResultSetArrow::Stream::Messages {
  arrow::ipc::IpcPayload schema;
  std::vector<uint8_t> batch_metadata;
  std::vector<std::span<const uint8_t>> body;
  std::shared_ptr<arrow::RecordBatch> batch;  // holds the body's memory
};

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

namespace {

// A column's cells as the plan counted them: the rows without a value (a
// String row also when its id names no text) and a text column's bytes.
struct ColumnCount {
  int64_t rows = 0;
  int64_t nulls = 0;
  int64_t text_bytes = 0;
};

// A String column's row holds a text when it is not Null and its id names
// one of the column's texts.
bool holds_text(uint64_t row_id, uint64_t bits, const ScanNulls& nulls, size_t text_count) {
  return !nulls.is_null(row_id, bits) && bits < text_count;
}

// One column read alone: its rows, its cells without a value, and the bytes
// of its texts (a String column, given its text list).
ColumnCount count_column(const Column& column, const std::vector<std::string_view>* texts) {
  ColumnCount count;
  const Column* const alone[] = {&column};
  Column::scan_aligned(alone, [&](const AlignedSegment& segment) {
    if (!work_continues(segment.count)) return;
    count.rows = static_cast<int64_t>(segment.total);
    const ScanNulls& nulls = segment.nulls[0];
    if (!texts) {
      count.nulls = static_cast<int64_t>(nulls.count());
      return;
    }
    const uint64_t* bits = segment.bits[0];
    for (size_t i = 0; i < segment.count; ++i) {
      if (holds_text(segment.row_ids[i], bits[i], nulls, texts->size())) {
        count.text_bytes += static_cast<int64_t>((*texts)[bits[i]].size());
      } else {
        ++count.nulls;
      }
    }
  });
  return count;
}

// How far ahead of the row at hand a key's slot is fetched.
constexpr size_t kAhead = 8;
// The distinct keys a keyed column's lookup table takes before it grows.
constexpr size_t kKeysReserved = size_t{1} << 14;

// A UInt64 column read as the texts of its keys: its distinct non-null
// keys in order of first meeting, each one's text copied out of the data
// dictionary into one run of characters (followed by kCopyWidth spare
// bytes, so that a short text is copied in one fixed-width move), and per
// row, in the order a scan of the column gives them, 1 + its key's
// position, 0 for a Null row.
struct KeyedTexts {
  static constexpr size_t kCopyWidth = 16;
  static constexpr uint64_t kNoText = ~uint64_t{0};
  std::vector<uint64_t> keys;
  // Per key: the text's start in chars << 32 | its size, kNoText when the
  // key has no text. Both fit in 32 bits whenever the plan stands: the
  // texts of one array stay below ResultSetArrow::kMaxTextBytes.
  std::vector<uint64_t> spans;
  std::string chars;
  ScratchVector<uint32_t> slot;
};

// The bytes that the lookup table and the per-key lists of a keyed column
// take when `more` keys may join the `keys` it holds: the tables and lists
// that growth would allocate, before the old ones are freed. Nothing while
// they still have room.
uint64_t key_growth_bytes(const FlatHashMap64<uint32_t>& position_of, size_t keys, size_t capacity, size_t more) {
  uint64_t bytes = position_of.growth_bytes(more);
  // The keys and their uses: 16 bytes per key, in lists that double.
  if (keys + more > capacity) bytes += std::max(2 * capacity, keys + more) * 2 * sizeof(uint64_t);
  return bytes;
}

// The keyed column counted: the keys met in one scan, then their texts
// looked up once each (the dictionary is not held while the column is).
// The keys of a column of many distinct texts take tens of bytes each: a
// stretch of rows that may grow their tables or lists asks the work limits
// for that growth first, and so does the run of texts.
ColumnCount count_keys(const Column& column, const Database3& database, KeyedTexts& keyed) {
  ColumnCount count;
  FlatHashMap64<uint32_t> position_of;
  std::vector<int64_t> uses;
  int64_t seen = 0;
  const Column* const alone[] = {&column};
  Column::scan_aligned(alone, [&](const AlignedSegment& segment) {
    if (stopped_work()) return;
    if (seen == 0) {
      keyed.slot.resize(segment.total);
      // Room for many keys at a low load, so that a lookup seldom probes
      // past its first slot.
      position_of.reserve(std::min<size_t>(segment.total, kKeysReserved));
    }
    count.rows = static_cast<int64_t>(segment.total);
    const uint64_t* bits = segment.bits[0];
    const uint64_t* row_ids = segment.row_ids;
    const ScanNulls& nulls = segment.nulls[0];
    uint32_t* slot = keyed.slot.data() + seen;
    for (size_t i = 0; i < segment.count; ++i) {
      if (i % kMeasureRows == 0) {
        const size_t more = std::min<size_t>(kMeasureRows, segment.count - i);
        if (!work_continues(more, key_growth_bytes(position_of, keyed.keys.size(), keyed.keys.capacity(), more)))
          return;
      }
      if (i + kAhead < segment.count) position_of.prefetch(bits[i + kAhead]);
      if (nulls.is_null(row_ids[i], bits[i])) {
        slot[i] = 0;
        ++count.nulls;
        continue;
      }
      const auto [position, fresh] = position_of.try_emplace(bits[i], 0);
      if (fresh) {
        keyed.keys.push_back(bits[i]);
        uses.push_back(0);
        *position = static_cast<uint32_t>(keyed.keys.size());
      }
      slot[i] = *position;
      ++uses[*position - 1];
    }
    seen += static_cast<int64_t>(segment.count);
  });
  if (stopped_work() || !work_continues(0, keyed.keys.size() * sizeof(uint64_t))) return count;
  keyed.spans.reserve(keyed.keys.size());
  const DataTexts dictionary = database.read_data_texts();
  for (size_t k = 0; k < keyed.keys.size(); ++k) {
    const std::optional<std::string_view> text = dictionary.find(keyed.keys[k]);
    if (!text || text->size() > std::numeric_limits<uint32_t>::max()) {
      // A text too long for a span is more than one array holds anyway.
      if (text) count.text_bytes = ResultSetArrow::kMaxTextBytes + 1;
      keyed.spans.push_back(KeyedTexts::kNoText);
      count.nulls += uses[k];
      continue;
    }
    keyed.spans.push_back(uint64_t{keyed.chars.size()} << 32 | text->size());
    if (keyed.chars.size() + text->size() > keyed.chars.capacity() &&
        !work_continues(0, std::max(2 * keyed.chars.capacity(), keyed.chars.size() + text->size())))
      return count;
    keyed.chars.append(*text);
    count.text_bytes += uses[k] * static_cast<int64_t>(text->size());
  }
  keyed.chars.append(KeyedTexts::kCopyWidth, '\0');
  return count;
}

// An array of the given shape over memory that stays where it is.
std::shared_ptr<arrow::Array> array_over(ArrowType type, int64_t rows, int64_t nulls, const uint8_t* validity,
                                         int64_t validity_size, const uint8_t* values, int64_t values_size,
                                         const uint8_t* data = nullptr, int64_t data_size = 0) {
  const auto over = [](const uint8_t* at, int64_t size) { return std::make_shared<arrow::Buffer>(at, size); };
  std::vector<std::shared_ptr<arrow::Buffer>> buffers{validity ? over(validity, validity_size) : nullptr,
                                                      over(values, values_size)};
  std::shared_ptr<arrow::DataType> arrow_type;
  switch (type) {
    case ArrowType::Int64: arrow_type = arrow::int64(); break;
    case ArrowType::UInt64: arrow_type = arrow::uint64(); break;
    case ArrowType::Float64: arrow_type = arrow::float64(); break;
    default:
      arrow_type = arrow::utf8();
      buffers.push_back(over(data, data_size));
      break;
  }
  return arrow::MakeArray(arrow::ArrayData::Make(std::move(arrow_type), rows, std::move(buffers), nulls));
}

// What a field's cells met while they were written, to be checked against
// what the plan counted.
struct FieldMet {
  int64_t nulls = 0;
  int64_t text_bytes = 0;
};

// One field's cells in one segment of the aligned scan, and where they go.
struct SegmentCells {
  const uint64_t* row_ids;
  const uint64_t* bits;
  const ScanNulls* nulls;
  int64_t row;  // the stream row of the first
  int64_t count;
  uint8_t* validity;  // null: the plan counted no Null cell
};

// A number column's cells: each value, and its validity bit.
void put_numbers(const SegmentCells& cells, uint64_t* values, FieldMet& met) {
  values += cells.row;
  const uint64_t* bits = cells.bits;
  if (!cells.validity) {
    // The plan counted no Null cell: the column's null set must still be
    // empty.
    std::memcpy(values, bits, static_cast<size_t>(cells.count) * sizeof(uint64_t));
    met.nulls = static_cast<int64_t>(cells.nulls->count());
    return;
  }
  for (int64_t i = 0; i < cells.count; ++i) {
    const bool null = cells.nulls->is_null(cells.row_ids[i], bits[i]);
    values[i] = bits[i];
    met.nulls += null;
    if (!null) arrow::bit_util::SetBit(cells.validity, cells.row + i);
  }
}

// A text column's texts, into `data`, which holds `capacity` bytes, and
// their offsets.
struct TextPlaces {
  int32_t* offsets;
  uint8_t* data;
  int64_t capacity;
};

// A String column's cells, each an id into its text list; false when the
// texts outgrow their buffer.
bool put_texts(const SegmentCells& cells, const std::vector<std::string_view>& texts, const TextPlaces& places,
               FieldMet& met) {
  int32_t* offsets = places.offsets + cells.row;
  for (int64_t i = 0; i < cells.count; ++i) {
    offsets[i] = static_cast<int32_t>(met.text_bytes);
    if (!holds_text(cells.row_ids[i], cells.bits[i], *cells.nulls, texts.size())) {
      ++met.nulls;
      continue;
    }
    const std::string_view text = texts[cells.bits[i]];
    if (met.text_bytes + static_cast<int64_t>(text.size()) > places.capacity) return false;
    if (!text.empty()) std::memcpy(places.data + met.text_bytes, text.data(), text.size());
    met.text_bytes += static_cast<int64_t>(text.size());
    if (cells.validity) arrow::bit_util::SetBit(cells.validity, cells.row + i);
  }
  return true;
}

// A UInt64 column read as the texts of its keys; false when a row's key is
// not the one the plan met there, or the texts outgrow their buffer. A
// text is moved kCopyWidth bytes at a time from the spare-padded run of
// texts while that stays inside the texts' buffer: the bytes past its end
// are overwritten by the texts after it.
bool put_keyed_texts(const SegmentCells& cells, const KeyedTexts& keyed, const TextPlaces& places, FieldMet& met) {
  int32_t* offsets = places.offsets + cells.row;
  const uint32_t* slot = keyed.slot.data() + cells.row;
  const char* chars = keyed.chars.data();
  for (int64_t i = 0; i < cells.count; ++i) {
    const uint32_t at = slot[i];
    offsets[i] = static_cast<int32_t>(met.text_bytes);
    const uint64_t span = at ? keyed.spans[at - 1] : KeyedTexts::kNoText;
    if (at ? keyed.keys[at - 1] != cells.bits[i] : !cells.nulls->is_null(cells.row_ids[i], cells.bits[i])) return false;
    if (span == KeyedTexts::kNoText) {
      ++met.nulls;
      continue;
    }
    const auto size = static_cast<int64_t>(span & 0xFFFFFFFF);
    const char* text = chars + (span >> 32);
    if (met.text_bytes + size > places.capacity) return false;
    constexpr auto kWidth = static_cast<int64_t>(KeyedTexts::kCopyWidth);
    if (size <= kWidth && met.text_bytes + kWidth <= places.capacity) {
      std::memcpy(places.data + met.text_bytes, text, KeyedTexts::kCopyWidth);
    } else if (size > 0) {
      std::memcpy(places.data + met.text_bytes, text, static_cast<size_t>(size));
    }
    met.text_bytes += size;
    if (cells.validity) arrow::bit_util::SetBit(cells.validity, cells.row + i);
  }
  return true;
}

}  // namespace

// The layout of a planned stream: the schema message, the batch's metadata
// (its size is the same for every batch of one schema and a non-zero row
// count, since its numbers are fixed-width), then the body, then the
// end-of-stream marker.
struct ResultSetArrow::Stream::Planned {
  struct Field {
    size_t column = 0;  // position among reading.columns
    ArrowType type = ArrowType::Null;
    int64_t nulls = 0;
    int64_t text_bytes = 0;
    IpcBodyBuffer validity;  // empty when no row is null; each buffer starts at a multiple of 8, the gap zero
    IpcBodyBuffer values;    // the numbers, or a text column's offsets
    IpcBodyBuffer data;      // a text column's texts
  };
  Reading reading;
  arrow::ipc::IpcPayload schema;
  int64_t schema_size = 0;
  int64_t metadata_size = 0;
  int64_t body_size = 0;
  int64_t rows = 0;
  std::vector<Field> fields;
  // The text lists of String columns and the keyed texts of UInt64 columns
  // read as texts, by position among reading.columns.
  std::vector<std::vector<std::string_view>> texts;
  std::vector<KeyedTexts> keyed;

  // Zeroes what the cells leave alone: the validity bits, which the cells
  // then set one by one, and every gap after a buffer, as a stream writer
  // pads.
  void clear_gaps(uint8_t* body) const;
  // Writes each field's cells at their rows as one aligned scan of the
  // columns hands them out; whether the scan met what the plan counted
  // (the columns laid out alike, and per field as many rows, nulls and
  // text bytes), without which the body is meaningless.
  bool fill(uint8_t* body) const;
  // The fields' cells of one segment of that scan, its first row at `row`;
  // false as soon as a text column no longer holds what the plan met.
  bool fill_segment(uint8_t* body, const AlignedSegment& segment, int64_t row, std::vector<FieldMet>& met) const;
  // The batch's message over the filled body, its buffers checked to be
  // the body's own, where the plan put them.
  std::expected<arrow::ipc::IpcPayload, SqlError> batch_payload(uint8_t* body) const;
};

std::optional<ResultSetArrow::Stream> ResultSetArrow::Stream::plan(Reading reading) {
  auto planned = std::make_shared<Planned>();
  planned->texts.resize(reading.columns.size());
  planned->keyed.resize(reading.columns.size());
  std::vector<std::optional<ColumnCount>> counts(reading.columns.size());
  for (const auto& [position, type] : reading.fields) {
    if (counts[position]) continue;
    const Column& column = *reading.columns[position];
    if (type == ArrowType::Utf8 && column.type() == ColumnType::UInt64) {
      counts[position] = count_keys(column, *reading.database, planned->keyed[position]);
      continue;
    }
    std::vector<std::string_view>* texts = nullptr;
    if (type == ArrowType::Utf8) {
      planned->texts[position] = column.texts();
      texts = &planned->texts[position];
    }
    counts[position] = count_column(column, texts);
  }
  // A count the work limits stopped counts nothing: the caller finds the
  // stop.
  if (stopped_work()) return std::nullopt;
  // The columns only checked must hold as many rows too.
  for (size_t position = 0; position < reading.checked; ++position)
    counts[position] = ColumnCount{static_cast<int64_t>(reading.columns[position]->row_count()), 0, 0};
  planned->rows = counts.front()->rows;
  if (planned->rows == 0) return std::nullopt;
  for (const std::optional<ColumnCount>& count : counts)
    if (!count || count->rows != planned->rows || count->text_bytes > kMaxTextBytes) return std::nullopt;

  int64_t at = 0;
  const auto place = [&](int64_t size) {
    const IpcBodyBuffer placed{at, size};
    at += padded8(size);
    return placed;
  };
  const int64_t rows = planned->rows;
  for (const auto& [position, type] : reading.fields) {
    Planned::Field field{position, type, counts[position]->nulls, counts[position]->text_bytes, {}, {}, {}};
    field.validity = place(field.nulls > 0 ? arrow::bit_util::BytesForBits(rows) : 0);
    if (type == ArrowType::Utf8) {
      field.values = place((rows + 1) * static_cast<int64_t>(sizeof(int32_t)));
      field.data = place(field.text_bytes);
    } else {
      field.values = place(rows * static_cast<int64_t>(sizeof(uint64_t)));
    }
    planned->fields.push_back(field);
  }
  planned->body_size = at;

  // A failure to encode is left to the built road, which reports it.
  if (!encode_schema(reading.schema, write_options(), &planned->schema).ok()) return std::nullopt;
  planned->schema_size = arrow::ipc::GetPayloadSize(planned->schema, write_options());
  // The metadata of a one-row batch of the same schema is as long as the
  // real one's.
  static constexpr uint8_t kZeros[8] = {};
  arrow::ArrayVector one_row;
  for (const Planned::Field& field : planned->fields)
    one_row.push_back(array_over(field.type, 1, 0, nullptr, 0, kZeros, sizeof(kZeros), kZeros, 0));
  arrow::ipc::IpcPayload shape;
  if (!arrow::ipc::GetRecordBatchPayload(*arrow::RecordBatch::Make(reading.schema, 1, std::move(one_row)),
                                         write_options(), &shape)
           .ok())
    return std::nullopt;
  planned->metadata_size = arrow::ipc::GetPayloadSize(shape, write_options()) - shape.body_length;
  planned->reading = std::move(reading);
  const int64_t size =
      planned->schema_size + planned->metadata_size + planned->body_size + static_cast<int64_t>(sizeof(kEndOfStream));
  return Stream(std::shared_ptr<const Planned>(std::move(planned)), static_cast<size_t>(size));
}

std::expected<std::optional<ResultSetArrow::Stream>, SqlError> ResultSetArrow::Stream::write(
    std::span<uint8_t> out) const {
  if (planned_) return write_planned(out);
  if (out.size() != size_) internal_stop("Arrow stream: the memory given is not the stream's size");
  const bool fresh = out.size() >= kFreshStream;
  const arrow::Buffer& schema = *messages_->schema.metadata;
  uint8_t* at = write_message_head(out.data(), {schema.data(), static_cast<size_t>(schema.size())});
  at = write_message_head(at, messages_->batch_metadata);
  for (const std::span<const uint8_t> buffer : messages_->body) {
    if (fresh)
      copy_into_fresh(at, buffer.data(), buffer.size());
    else if (!buffer.empty())
      std::memcpy(at, buffer.data(), buffer.size());
    const auto padding = static_cast<size_t>(padded8(static_cast<int64_t>(buffer.size()))) - buffer.size();
    std::memset(at + buffer.size(), 0, padding);
    at += buffer.size() + padding;
  }
  std::memcpy(at, kEndOfStream, sizeof(kEndOfStream));
  return std::nullopt;
}

void ResultSetArrow::Stream::Planned::clear_gaps(uint8_t* body) const {
  for (const Field& field : fields) {
    std::memset(body + field.validity.offset, 0, static_cast<size_t>(padded8(field.validity.length)));
    for (const IpcBodyBuffer& place : {field.values, field.data})
      std::memset(body + place.offset + place.length, 0, static_cast<size_t>(padded8(place.length) - place.length));
  }
}

bool ResultSetArrow::Stream::Planned::fill_segment(uint8_t* body, const AlignedSegment& segment, int64_t row,
                                                   std::vector<FieldMet>& met) const {
  for (size_t f = 0; f < fields.size(); ++f) {
    const Field& field = fields[f];
    const SegmentCells cells{segment.row_ids,
                             segment.bits[field.column],
                             &segment.nulls[field.column],
                             row,
                             static_cast<int64_t>(segment.count),
                             field.validity.length > 0 ? body + field.validity.offset : nullptr};
    if (field.type != ArrowType::Utf8) {
      put_numbers(cells, reinterpret_cast<uint64_t*>(body + field.values.offset), met[f]);
      continue;
    }
    const TextPlaces places{reinterpret_cast<int32_t*>(body + field.values.offset), body + field.data.offset,
                            field.text_bytes};
    const KeyedTexts& keys = keyed[field.column];
    const bool fits = keys.slot.empty() ? put_texts(cells, texts[field.column], places, met[f])
                                        : put_keyed_texts(cells, keys, places, met[f]);
    if (!fits) return false;
  }
  return true;
}

bool ResultSetArrow::Stream::Planned::fill(uint8_t* body) const {
  std::vector<FieldMet> met(fields.size());
  int64_t row = 0;
  bool fits = true;
  std::vector<const Column*> columns;
  for (const auto& column : reading.columns) columns.push_back(column.get());
  const bool aligned = Column::scan_aligned(columns, [&](const AlignedSegment& segment) {
    const auto count = static_cast<int64_t>(segment.count);
    fits = fits && work_continues(segment.count) && row + count <= rows && fill_segment(body, segment, row, met);
    row += count;
  });
  bool as_planned = aligned && fits && row == rows;
  for (size_t f = 0; f < fields.size() && as_planned; ++f)
    as_planned = met[f].nulls == fields[f].nulls && met[f].text_bytes == fields[f].text_bytes;
  return as_planned;
}

std::expected<arrow::ipc::IpcPayload, SqlError> ResultSetArrow::Stream::Planned::batch_payload(uint8_t* body) const {
  arrow::ArrayVector arrays;
  std::vector<IpcBodyBuffer> places;
  for (const Field& field : fields) {
    if (field.type == ArrowType::Utf8)
      reinterpret_cast<int32_t*>(body + field.values.offset)[rows] = static_cast<int32_t>(field.text_bytes);
    arrays.push_back(array_over(field.type, rows, field.nulls,
                                field.validity.length > 0 ? body + field.validity.offset : nullptr,
                                field.validity.length, body + field.values.offset, field.values.length,
                                body + field.data.offset, field.data.length));
    places.push_back(field.validity);
    places.push_back(field.values);
    if (field.type == ArrowType::Utf8) places.push_back(field.data);
  }
  arrow::ipc::IpcPayload payload;
  if (const arrow::Status status = arrow::ipc::GetRecordBatchPayload(
          *arrow::RecordBatch::Make(reading.schema, rows, std::move(arrays)), write_options(), &payload);
      !status.ok())
    return std::unexpected(batch_error(status));
  bool in_place = payload.body_length == body_size && payload.body_buffers.size() == places.size() &&
                  arrow::ipc::GetPayloadSize(payload, write_options()) - payload.body_length == metadata_size;
  for (size_t b = 0; b < places.size() && in_place; ++b) {
    const std::shared_ptr<arrow::Buffer>& buffer = payload.body_buffers[b];
    const int64_t size = buffer ? buffer->size() : 0;
    in_place = size == places[b].length && (size == 0 || buffer->data() == body + places[b].offset);
  }
  if (!in_place) internal_stop("Arrow stream: the batch's buffers are not where its plan put them");
  return payload;
}

std::expected<std::optional<ResultSetArrow::Stream>, SqlError> ResultSetArrow::Stream::write_planned(
    std::span<uint8_t> out) const {
  const Planned& plan = *planned_;
  if (out.size() != size_) internal_stop("Arrow stream: the memory given is not the stream's size");
  uint8_t* const body = out.data() + plan.schema_size + plan.metadata_size;
  plan.clear_gaps(body);
  const bool filled = plan.fill(body);
  if (stopped_work()) return std::unexpected(SqlError::work_stopped());
  if (!filled) {
    VV_TRY(batch, plan.reading.rebuild());
    VV_TRY(stream, ResultSetArrow(std::move(batch)).arrow_stream());
    return std::optional<Stream>(std::move(stream));
  }
  VV_TRY(payload, plan.batch_payload(body));
  // The body is in place already: only the messages' heads are written.
  payload.body_buffers.clear();
  auto memory = std::make_shared<arrow::MutableBuffer>(out.data(), static_cast<int64_t>(out.size()));
  arrow::io::FixedSizeBufferWriter sink(std::move(memory));
  int32_t metadata_length = 0;
  if (const arrow::Status status = arrow::ipc::WriteIpcPayload(plan.schema, write_options(), &sink, &metadata_length);
      !status.ok())
    return std::unexpected(writer_error(status));
  if (const arrow::Status status = arrow::ipc::WriteIpcPayload(payload, write_options(), &sink, &metadata_length);
      !status.ok())
    return std::unexpected(batch_error(status));
  std::memcpy(out.data() + out.size() - sizeof(kEndOfStream), kEndOfStream, sizeof(kEndOfStream));
  return std::nullopt;
}

std::expected<std::vector<uint8_t>, SqlError> ResultSetArrow::to_arrow_bytes() const {
  VV_TRY(stream, arrow_stream());
  std::vector<uint8_t> bytes(stream.size());
  VV_CHECK(stream.write(bytes));
  return bytes;
}

}  // namespace vv
