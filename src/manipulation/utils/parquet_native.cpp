/*
 * Reads and writes two kinds of Parquet map file through the Parquet C++ library: a u64-to-string
 * map stored as key and value columns, and a nested u64 map stored as outer, inner and value
 * columns. Saves check that every footer entry has a value, sort their entries, and hand the
 * columns to write_map_file, which builds the schema, opens the file and writes at most one
 * Snappy-compressed row group. Loads walk every row group, read whole columns and join them by
 * position. String loads go through read_string_entries, which polls the work limits and reports a
 * stop once the group it hit is finished. Keys are stored as int64 by bit_cast, and errors come
 * back as ParquetNativeError with a kind and a text.
 */
#include "manipulation/utils/parquet_native.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <exception>
#include <limits>
#include <memory>
#include <string_view>

#include <arrow/io/file.h>
#include <arrow/util/key_value_metadata.h>
#include <parquet/column_reader.h>
#include <parquet/column_writer.h>
#include <parquet/exception.h>
#include <parquet/file_reader.h>
#include <parquet/file_writer.h>
#include <parquet/metadata.h>
#include <parquet/properties.h>
#include <parquet/schema.h>

#include "table/utils/debug_text.h"
#include "table/utils/error_propagation.h"
#include "table/utils/parquet_io.h"
#include "table/utils/system_error.h"
#include "table/utils/work_limits.h"

namespace vv {

// Human-readable form, prefixed by the kind.
std::string ParquetNativeError::display() const {
  switch (kind) {
    case Kind::Parquet: return "Parquet error: " + text;
    case Kind::Io: return "IO error: " + text;
    case Kind::Serialization: return "Serialization error: " + text;
    case Kind::Deserialization: return "Deserialization error: " + text;
  }
  // Reached only for a kind outside the four above.
  return {};
}

// The same error as a tagged variant text, with the kind as the tag.
std::string ParquetNativeError::variant_form() const {
  switch (kind) {
    case Kind::Parquet: return vv::variant_form("Parquet", std::string_view(text));
    case Kind::Io: return vv::variant_form("Io", std::string_view(text));
    case Kind::Serialization: return vv::variant_form("Serialization", std::string_view(text));
    case Kind::Deserialization: return vv::variant_form("Deserialization", std::string_view(text));
  }
  return {};
}

namespace {

namespace fs = std::filesystem;
using parquet::schema::GroupNode;
using parquet::schema::PrimitiveNode;
using parquet_io::library_call;

ParquetNativeError io_error(int err) { return ParquetNativeError::io(system_error_text(err)); }

// Library failures arrive as plain text and are reported with the Parquet kind.
std::expected<void, ParquetNativeError> as_parquet(std::expected<void, std::string> done) {
  if (!done) return std::unexpected(ParquetNativeError::parquet(std::move(done.error())));
  return {};
}

// The Parquet footer has no way to say "no value" through this library, so an
// entry without one is refused instead of being written as an empty text.
std::expected<void, ParquetNativeError> check_footer_list(const KeyValueMetadata& list) {
  // No list at all is accepted; the file is then written without key-value metadata.
  if (!list) return {};
  for (const KeyValueEntry& entry : *list)
    if (!entry.value)
      return std::unexpected(
          ParquetNativeError::serialization("Key-value metadata entry without a value: " + vv::quoted(entry.key)));
  return {};
}

std::shared_ptr<const arrow::KeyValueMetadata> footer_metadata(const KeyValueMetadata& list) {
  if (!list) return nullptr;
  auto out = std::make_shared<arrow::KeyValueMetadata>();
  // Dereferences each value, so the list must first pass check_footer_list.
  for (const KeyValueEntry& entry : *list) out->Append(entry.key, *entry.value);
  return out;
}

KeyValueMetadata footer_list(const parquet::FileMetaData& metadata) {
  const std::shared_ptr<const arrow::KeyValueMetadata>& footer = metadata.key_value_metadata();
  // A file without key-value metadata gives nullopt, not an empty list, so a reader can tell the
  // two apart.
  if (!footer) return std::nullopt;
  std::vector<KeyValueEntry> list;
  list.reserve(static_cast<size_t>(footer->size()));
  for (int64_t i = 0; i < footer->size(); ++i) list.push_back({footer->key(i), footer->value(i)});
  return list;
}

// Writes a whole map file: the schema of the message with the leaf columns
// of make_columns(), then the file (Io on failure), then one row group filled
// by write_columns when there are rows, then the footer.
template <class MakeColumns, class WriteColumns>
std::expected<void, ParquetNativeError> write_map_file(const fs::path& path, const std::string& message,
                                                       MakeColumns&& make_columns,
                                                       const KeyValueMetadata& key_value_metadata, bool has_rows,
                                                       WriteColumns&& write_columns) {
  std::shared_ptr<GroupNode> schema;
  // The schema is built inside library_call, so a failure in the library is returned as a Parquet
  // error instead of escaping.
  VV_CHECK(as_parquet(library_call([&] {
    schema =
        std::static_pointer_cast<GroupNode>(GroupNode::Make(message, parquet::Repetition::REQUIRED, make_columns()));
  })));

  // O_TRUNC overwrites any file already at the path.
  auto fd = parquet_io::open_file(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (!fd) return std::unexpected(io_error(fd.error()));
  auto sink = parquet_io::OutputFile::open(std::move(*fd));
  if (!sink) return std::unexpected(ParquetNativeError::parquet(std::move(sink.error())));

  return as_parquet(library_call([&] {
    // Always Snappy; no setting here changes it.
    std::shared_ptr<parquet::WriterProperties> properties =
        parquet::WriterProperties::Builder().compression(parquet::Compression::SNAPPY)->build();
    std::unique_ptr<parquet::ParquetFileWriter> writer =
        parquet::ParquetFileWriter::Open(sink->stream(), schema, properties, footer_metadata(key_value_metadata));
    // With no rows, the file still gets its schema and footer but no row group, and the loaders
    // read it back as an empty map.
    if (has_rows) {
      parquet::RowGroupWriter* row_group = writer->AppendRowGroup();
      write_columns(*row_group);
      row_group->Close();
    }
    writer->Close();
    // The stream is closed inside the call so a failing close is reported too.
    PARQUET_THROW_NOT_OK(sink->stream()->Close());
  }));
}

void write_int64_column(parquet::RowGroupWriter& row_group, const std::vector<int64_t>& values) {
  // NextColumn advances through the schema in order, so callers must write the columns in the
  // order make_columns declared them. The levels are null because every column is REQUIRED.
  auto* column = static_cast<parquet::Int64Writer*>(row_group.NextColumn());
  column->WriteBatch(static_cast<int64_t>(values.size()), nullptr, nullptr, values.data());
  column->Close();
}

void write_byte_array_column(parquet::RowGroupWriter& row_group, const std::vector<parquet::ByteArray>& values) {
  auto* column = static_cast<parquet::ByteArrayWriter*>(row_group.NextColumn());
  column->WriteBatch(static_cast<int64_t>(values.size()), nullptr, nullptr, values.data());
  column->Close();
}

std::expected<std::unique_ptr<parquet::ParquetFileReader>, ParquetNativeError> open_reader(UniqueFd fd) {
  auto reader = parquet_io::open_reader(std::move(fd));
  if (!reader) return std::unexpected(ParquetNativeError::parquet(std::move(reader.error().text)));
  return std::move(*reader);
}

ParquetNativeError read_error(parquet_io::ReadError error, std::string_view type_name, std::string_view role) {
  switch (error.kind) {
    case parquet_io::ReadError::Kind::Library: return ParquetNativeError::parquet(std::move(error.text));
    case parquet_io::ReadError::Kind::WrongType:
      return ParquetNativeError::deserialization("Expected " + std::string(type_name) + " column for " +
                                                 std::string(role));
    // Format errors fall through to a deserialization error that keeps their own text.
    case parquet_io::ReadError::Kind::Format: break;
  }
  return ParquetNativeError::deserialization(std::move(error.text));
}

std::expected<std::vector<int64_t>, ParquetNativeError> read_int64_column(parquet::RowGroupReader& row_group,
                                                                          int row_group_index, int column,
                                                                          std::string_view role, int64_t rows) {
  std::vector<int64_t> out;
  // Only up to kReadBatch is reserved up front, whatever row count the file claims; the vector
  // grows as values arrive.
  out.reserve(static_cast<size_t>(std::min(rows, parquet_io::kReadBatch)));
  auto done =
      parquet_io::read_column<parquet::Int64Type>(row_group, {row_group_index, column, role}, rows, false,
                                                  [&](const int64_t* values, int64_t count, const int16_t*, int64_t) {
                                                    out.insert(out.end(), values, values + count);
                                                  });
  if (!done) return std::unexpected(read_error(std::move(done.error()), "Int64", role));
  return out;
}

std::expected<int64_t, ParquetNativeError> row_count(parquet::RowGroupReader& row_group, int index) {
  auto rows = parquet_io::row_count(row_group, index);
  if (!rows) return std::unexpected(ParquetNativeError::deserialization(std::move(rows.error().text)));
  return *rows;
}

std::expected<UniqueFd, ParquetNativeError> open_for_reading(const fs::path& path) {
  auto fd = parquet_io::open_file(path, O_RDONLY);
  if (!fd) return std::unexpected(io_error(fd.error()));
  return std::move(*fd);
}

}  // namespace

std::expected<void, ParquetNativeError> save_u64_string_hashmap(const fs::path& path, const U64StringMap& map,
                                                                KeyValueMetadata key_value_metadata) {
  std::vector<std::pair<uint64_t, std::string_view>> entries;
  entries.reserve(map.size());
  map.for_each([&](uint64_t key, const std::string& text) { entries.emplace_back(key, text); });
  return save_u64_string_entries(path, std::move(entries), std::move(key_value_metadata));
}

std::expected<void, ParquetNativeError> save_u64_string_entries(
    const fs::path& path, std::vector<std::pair<uint64_t, std::string_view>> entries,
    KeyValueMetadata key_value_metadata) {
  VV_CHECK(check_footer_list(key_value_metadata));
  // Sorted by key, so the file is written in key order.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<int64_t> keys;
  std::vector<parquet::ByteArray> values;
  keys.reserve(entries.size());
  values.reserve(entries.size());
  for (const auto& [key, text] : entries) {
    // A Parquet ByteArray holds a 32-bit length.
    if (text.size() > std::numeric_limits<uint32_t>::max())
      return std::unexpected(ParquetNativeError::serialization("Text of key " + std::to_string(key) +
                                                               " is too long for a Parquet byte array"));
    // bit_cast keeps the bits. For example, key 2^63 is stored as INT64_MIN and comes back as 2^63
    // on load.
    keys.push_back(std::bit_cast<int64_t>(key));
    // Points into the caller's text without copying. The entries vector stays alive until the
    // write below returns.
    values.emplace_back(static_cast<uint32_t>(text.size()), reinterpret_cast<const uint8_t*>(text.data()));
  }

  const auto columns = [] {
    return parquet::schema::NodeVector{
        PrimitiveNode::Make("key", parquet::Repetition::REQUIRED, parquet::Type::INT64),
        PrimitiveNode::Make("value", parquet::Repetition::REQUIRED, parquet::LogicalType::String(),
                            parquet::Type::BYTE_ARRAY),
    };
  };
  return write_map_file(path, "hashmap_u64_string", columns, key_value_metadata, !entries.empty(),
                        [&](parquet::RowGroupWriter& row_group) {
                          write_int64_column(row_group, keys);
                          write_byte_array_column(row_group, values);
                        });
}

std::expected<std::pair<U64StringMap, KeyValueMetadata>, ParquetNativeError> load_u64_string_hashmap(
    const fs::path& path) {
  VV_TRY(fd, open_for_reading(path));
  return load_u64_string_hashmap(std::move(fd));
}

namespace {

// How many entries ahead of the one stored a map is told of a key.
constexpr size_t kAskAhead = 16;

// Reads a string map file: room(rows) before each row group's entries, then
// put(key, text) for each in file order, a key met again included, with
// ask(key) called kAskAhead entries before a key's put. A text is a view
// valid only during its put. The footer on success.
template <class Room, class Ask, class Put>
std::expected<KeyValueMetadata, ParquetNativeError> read_string_entries(UniqueFd fd, Room&& room, Ask&& ask,
                                                                        Put&& put) {
  VV_TRY(reader, open_reader(std::move(fd)));
  parquet::ParquetFileReader& file = *reader;

  // The footer is read before any row group, so it is returned whenever every group reads cleanly.
  KeyValueMetadata footer = footer_list(*file.metadata());
  const int row_groups = file.metadata()->num_row_groups();
  for (int g = 0; g < row_groups; ++g) {
    std::shared_ptr<parquet::RowGroupReader> row_group;
    if (auto done = library_call([&] { row_group = file.RowGroup(g); }); !done)
      return std::unexpected(ParquetNativeError::parquet(std::move(done.error())));
    VV_TRY(rows, row_count(*row_group, g));
    // An empty group is skipped before room() is called.
    if (rows == 0) continue;

    // The whole key column is read first; values are then matched to keys by position through
    // next.
    VV_TRY(keys, read_int64_column(*row_group, g, 0, "keys", rows));
    // The keys read are as many as the rows: room for them allocates no more
    // than the file delivered.
    room(keys.size());
    // Counts across batches, since read_column may deliver a group's values in several calls.
    size_t next = 0;
    // Once the work limits stop the load, the rest of the group is read
    // without being kept (a stop is sticky: every later poll says no).
    std::string mended;
    auto done = parquet_io::read_column<parquet::ByteArrayType>(
        *row_group, {g, 1, "values"}, rows, false,
        [&](const parquet::ByteArray* values, int64_t count, const int16_t*, int64_t) {
          // Once the limits have stopped, each remaining batch is passed over, and the check after
          // the group reports the stop.
          if (!work_continues(static_cast<uint64_t>(count))) return;
          for (int64_t i = 0; i < count; ++i, ++next) {
            // With kAskAhead 16, the put of entry 0 is preceded by ask for entry 16's key. The
            // last 16 keys of a group are never asked.
            if (next + kAskAhead < keys.size()) ask(std::bit_cast<uint64_t>(keys[next + kAskAhead]));
            // mended is the scratch buffer that lossy_utf8_view may return a view into, which is
            // why a text lives only during its put.
            put(std::bit_cast<uint64_t>(keys[next]), parquet_io::lossy_utf8_view(values[i].ptr, values[i].len, mended));
          }
        });
    if (!done) return std::unexpected(read_error(std::move(done.error()), "ByteArray", "values"));
    // Checked once per group, after its values are read.
    if (stopped_work()) return std::unexpected(ParquetNativeError::work_stopped());
  }
  return footer;
}

}  // namespace

std::expected<std::pair<U64StringMap, KeyValueMetadata>, ParquetNativeError> load_u64_string_hashmap(UniqueFd fd) {
  U64StringMap map;
  VV_TRY(footer, read_string_entries(
                     std::move(fd), [](size_t) {}, [](uint64_t) {},
                     [&](uint64_t key, std::string_view text) { map[key] = std::string(text); }));
  return std::pair{std::move(map), std::move(footer)};
}

std::expected<std::pair<StringDictionary, KeyValueMetadata>, ParquetNativeError> load_string_dictionary(UniqueFd fd) {
  StringDictionary dictionary;
  VV_TRY(footer, read_string_entries(
                     std::move(fd), [&](size_t rows) { dictionary.reserve(dictionary.size() + rows); },
                     [&](uint64_t key) { dictionary.prefetch(key); },
                     [&](uint64_t key, std::string_view text) { dictionary.replace_hashed(key, text); }));
  return std::pair{std::move(dictionary), std::move(footer)};
}

std::expected<KeyValueMetadata, ParquetNativeError> read_footer(UniqueFd fd) {
  VV_TRY(reader, open_reader(std::move(fd)));
  // Opens the file only to read its metadata; no row group is read.
  return footer_list(*reader->metadata());
}

std::expected<void, ParquetNativeError> save_nested_u64_hashmap(const fs::path& path, const NestedU64Map& map,
                                                                KeyValueMetadata key_value_metadata) {
  VV_CHECK(check_footer_list(key_value_metadata));

  std::vector<std::array<uint64_t, 3>> triples;
  map.for_each([&](uint64_t outer, const FlatHashMap64<uint64_t>& inner_map) {
    inner_map.for_each([&](uint64_t inner, uint64_t value) { triples.push_back({outer, inner, value}); });
  });
  // Sorts lexicographically by outer key, then inner key, then value.
  std::sort(triples.begin(), triples.end());

  std::array<std::vector<int64_t>, 3> vectors;
  for (auto& vector : vectors) vector.reserve(triples.size());
  for (const auto& triple : triples)
    for (size_t i = 0; i < 3; ++i) vectors[i].push_back(std::bit_cast<int64_t>(triple[i]));

  const auto columns = [] {
    return parquet::schema::NodeVector{
        PrimitiveNode::Make("outer_key", parquet::Repetition::REQUIRED, parquet::Type::INT64),
        PrimitiveNode::Make("inner_key", parquet::Repetition::REQUIRED, parquet::Type::INT64),
        PrimitiveNode::Make("inner_value", parquet::Repetition::REQUIRED, parquet::Type::INT64),
    };
  };
  return write_map_file(path, "nested_hashmap", columns, key_value_metadata, !triples.empty(),
                        [&](parquet::RowGroupWriter& row_group) {
                          // Three columns, written in the schema's order.
                          for (const auto& vector : vectors) write_int64_column(row_group, vector);
                        });
}

std::expected<std::pair<NestedU64Map, KeyValueMetadata>, ParquetNativeError> load_nested_u64_hashmap(
    const fs::path& path) {
  VV_TRY(fd, open_for_reading(path));
  return load_nested_u64_hashmap(std::move(fd));
}

std::expected<std::pair<NestedU64Map, KeyValueMetadata>, ParquetNativeError> load_nested_u64_hashmap(UniqueFd fd) {
  VV_TRY(reader, open_reader(std::move(fd)));
  parquet::ParquetFileReader& file = *reader;

  std::pair<NestedU64Map, KeyValueMetadata> out;
  out.second = footer_list(*file.metadata());
  const int row_groups = file.metadata()->num_row_groups();
  static constexpr std::array<std::string_view, 3> kRoles = {"outer_keys", "inner_keys", "inner_values"};
  for (int g = 0; g < row_groups; ++g) {
    std::shared_ptr<parquet::RowGroupReader> row_group;
    if (auto done = library_call([&] { row_group = file.RowGroup(g); }); !done)
      return std::unexpected(ParquetNativeError::parquet(std::move(done.error())));
    VV_TRY(rows, row_count(*row_group, g));
    if (rows == 0) continue;

    std::array<std::vector<int64_t>, 3> columns;
    for (int c = 0; c < 3; ++c) {
      VV_ASSIGN(columns[c], read_int64_column(*row_group, g, c, kRoles[c], rows));
    }
    // Joined by position across the three columns, which were each read with the same row count. A
    // repeated outer and inner pair keeps the value read last.
    for (size_t i = 0; i < columns[0].size(); ++i)
      out.first[std::bit_cast<uint64_t>(columns[0][i])][std::bit_cast<uint64_t>(columns[1][i])] =
          std::bit_cast<uint64_t>(columns[2][i]);
  }
  return out;
}

}  // namespace vv
