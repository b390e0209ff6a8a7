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
#include <unicode/utf8.h>

#include "table/utils/debug_text.h"
#include "table/utils/system_error.h"

namespace vv {

std::string ParquetNativeError::display() const {
  switch (kind) {
    case Kind::Parquet: return "Parquet error: " + text;
    case Kind::Io: return "IO error: " + text;
    case Kind::Serialization: return "Serialization error: " + text;
    case Kind::Deserialization: return "Deserialization error: " + text;
  }
  return {};
}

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

// Values per ReadBatch call: the buffers of a column read never exceed this,
// whatever row count a row group declares.
constexpr int64_t kReadBatch = 64 * 1024;

ParquetNativeError io_error(int err) { return ParquetNativeError::io(system_error_text(err)); }

// Runs library code; every Parquet and Arrow failure (ParquetException, a
// failed Status thrown as ParquetStatusException, std::bad_alloc inside the
// library) derives from std::exception and becomes Parquet. InternalStop does
// not derive from it and passes through.
template <class F>
std::expected<void, ParquetNativeError> library_call(F&& f) {
  try {
    std::forward<F>(f)();
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(ParquetNativeError::parquet(e.what()));
  }
}

std::expected<int, ParquetNativeError> open_fd(const fs::path& path, int flags) {
  // A NUL inside the path would silently name a shorter path.
  if (path.native().find('\0') != std::string::npos) return std::unexpected(io_error(EINVAL));
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(io_error(errno));
  return fd;
}

// The Parquet footer has no way to say "no value" through this library, so an
// entry without one is refused instead of being written as an empty text.
std::expected<void, ParquetNativeError> check_footer_list(const KeyValueMetadata& list) {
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
  for (const KeyValueEntry& entry : *list) out->Append(entry.key, *entry.value);
  return out;
}

KeyValueMetadata footer_list(const parquet::FileMetaData& metadata) {
  const std::shared_ptr<const arrow::KeyValueMetadata>& footer = metadata.key_value_metadata();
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
  if (auto done = library_call([&] {
        schema = std::static_pointer_cast<GroupNode>(
            GroupNode::Make(message, parquet::Repetition::REQUIRED, make_columns()));
      });
      !done)
    return done;

  auto fd = open_fd(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (!fd) return std::unexpected(fd.error());

  std::shared_ptr<arrow::io::FileOutputStream> sink;
  if (auto opened = arrow::io::FileOutputStream::Open(*fd); opened.ok()) {
    sink = std::move(opened).ValueUnsafe();
  } else {
    ::close(*fd);
    return std::unexpected(ParquetNativeError::parquet(opened.status().ToString()));
  }

  return library_call([&] {
    std::shared_ptr<parquet::WriterProperties> properties =
        parquet::WriterProperties::Builder().compression(parquet::Compression::SNAPPY)->build();
    std::unique_ptr<parquet::ParquetFileWriter> writer =
        parquet::ParquetFileWriter::Open(sink, schema, properties, footer_metadata(key_value_metadata));
    if (has_rows) {
      parquet::RowGroupWriter* row_group = writer->AppendRowGroup();
      write_columns(*row_group);
      row_group->Close();
    }
    writer->Close();
    PARQUET_THROW_NOT_OK(sink->Close());
  });
}

void write_int64_column(parquet::RowGroupWriter& row_group, const std::vector<int64_t>& values) {
  auto* column = static_cast<parquet::Int64Writer*>(row_group.NextColumn());
  column->WriteBatch(static_cast<int64_t>(values.size()), nullptr, nullptr, values.data());
  column->Close();
}

void write_byte_array_column(parquet::RowGroupWriter& row_group, const std::vector<parquet::ByteArray>& values) {
  auto* column = static_cast<parquet::ByteArrayWriter*>(row_group.NextColumn());
  column->WriteBatch(static_cast<int64_t>(values.size()), nullptr, nullptr, values.data());
  column->Close();
}

std::expected<std::unique_ptr<parquet::ParquetFileReader>, ParquetNativeError> open_reader(const fs::path& path) {
  auto fd = open_fd(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());

  std::shared_ptr<arrow::io::ReadableFile> source;
  if (auto opened = arrow::io::ReadableFile::Open(*fd); opened.ok()) {
    source = std::move(opened).ValueUnsafe();
  } else {
    ::close(*fd);
    return std::unexpected(ParquetNativeError::parquet(opened.status().ToString()));
  }

  std::unique_ptr<parquet::ParquetFileReader> reader;
  if (auto done = library_call([&] { reader = parquet::ParquetFileReader::Open(source); }); !done)
    return std::unexpected(done.error());
  return reader;
}

// One column of one row group, named in messages by its role ("keys", ...).
struct ColumnSpot {
  int row_group;
  int column;
  std::string_view role;
  std::string_view type_name;  // "Int64" or "ByteArray"
};

ParquetNativeError column_error(const ColumnSpot& spot, std::string_view what) {
  return ParquetNativeError::deserialization(std::string(what) + " column for " + std::string(spot.role) +
                                             " in row group " + std::to_string(spot.row_group));
}

// Reads exactly `rows` values of a column in batches of at most kReadBatch and
// hands each batch to sink(values, count) before the next is read (byte
// arrays point into the reader's page buffers). A missing column, a column of
// another physical type, a repeated column, a null, and a value count other
// than `rows` are refused.
template <class DType, class Sink>
std::expected<void, ParquetNativeError> read_column(parquet::RowGroupReader& row_group, const ColumnSpot& spot,
                                                    int64_t rows, Sink&& sink) {
  using Value = typename DType::c_type;
  const parquet::RowGroupMetaData* metadata = row_group.metadata();
  if (spot.column >= metadata->num_columns() || spot.column >= metadata->schema()->num_columns())
    return std::unexpected(column_error(spot, "Missing"));

  std::shared_ptr<parquet::ColumnReader> column;
  if (auto done = library_call([&] { column = row_group.Column(spot.column); }); !done) return done;
  if (column->type() != DType::type_num)
    return std::unexpected(ParquetNativeError::deserialization("Expected " + std::string(spot.type_name) +
                                                               " column for " + std::string(spot.role)));
  const parquet::ColumnDescriptor* descr = column->descr();
  if (descr->max_repetition_level() > 0) return std::unexpected(column_error(spot, "Repeated"));
  const bool has_levels = descr->max_definition_level() > 0;

  auto* typed = static_cast<parquet::TypedColumnReader<DType>*>(column.get());
  const size_t buffer_size = static_cast<size_t>(std::min(rows, kReadBatch));
  std::vector<Value> values(buffer_size);
  std::vector<int16_t> def_levels(has_levels ? buffer_size : 0);
  int64_t read = 0;
  while (read < rows) {
    const int64_t wanted = std::min(kReadBatch, rows - read);
    int64_t levels = 0;
    int64_t values_read = 0;
    if (auto done = library_call([&] {
          levels = typed->ReadBatch(wanted, has_levels ? def_levels.data() : nullptr, nullptr, values.data(),
                                    &values_read);
        });
        !done)
      return done;
    if (levels == 0) break;
    if (values_read != levels) return std::unexpected(column_error(spot, "Null in"));
    sink(values.data(), values_read);
    read += levels;
  }
  if (read < rows)
    return std::unexpected(ParquetNativeError::deserialization(
        "Column for " + std::string(spot.role) + " in row group " + std::to_string(spot.row_group) + " holds " +
        std::to_string(read) + " values, the row group declares " + std::to_string(rows) + " rows"));
  bool more = false;
  if (auto done = library_call([&] { more = typed->HasNext(); }); !done) return done;
  if (more)
    return std::unexpected(ParquetNativeError::deserialization(
        "Column for " + std::string(spot.role) + " in row group " + std::to_string(spot.row_group) +
        " holds more values than the " + std::to_string(rows) + " rows the row group declares"));
  return {};
}

std::expected<std::vector<int64_t>, ParquetNativeError> read_int64_column(parquet::RowGroupReader& row_group,
                                                                         int row_group_index, int column,
                                                                         std::string_view role, int64_t rows) {
  std::vector<int64_t> out;
  out.reserve(static_cast<size_t>(std::min(rows, kReadBatch)));
  auto done = read_column<parquet::Int64Type>(row_group, {row_group_index, column, role, "Int64"}, rows,
                                              [&](const int64_t* values, int64_t count) {
                                                out.insert(out.end(), values, values + count);
                                              });
  if (!done) return std::unexpected(done.error());
  return out;
}

// The text of a byte array; each maximal ill-formed UTF-8 subsequence becomes
// one U+FFFD.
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
    if (c < 0) {
      out.append(text + run, static_cast<size_t>(start - run));
      out += "\xEF\xBF\xBD";
      run = pos;
    }
  }
  out.append(text + run, static_cast<size_t>(length - run));
  return out;
}

// A row group's declared row count; a negative one cannot be honoured.
std::expected<int64_t, ParquetNativeError> row_count(parquet::RowGroupReader& row_group, int index) {
  const int64_t rows = row_group.metadata()->num_rows();
  if (rows < 0)
    return std::unexpected(
        ParquetNativeError::deserialization("Row group " + std::to_string(index) + " declares a negative row count"));
  return rows;
}

}  // namespace

std::expected<void, ParquetNativeError> save_u64_string_hashmap(const fs::path& path, const U64StringMap& map,
                                                                KeyValueMetadata key_value_metadata) {
  if (auto checked = check_footer_list(key_value_metadata); !checked) return checked;

  std::vector<std::pair<uint64_t, const std::string*>> entries;
  entries.reserve(map.size());
  map.for_each([&](uint64_t key, const std::string& text) { entries.emplace_back(key, &text); });
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<int64_t> keys;
  std::vector<parquet::ByteArray> values;
  keys.reserve(entries.size());
  values.reserve(entries.size());
  for (const auto& [key, text] : entries) {
    if (text->size() > std::numeric_limits<uint32_t>::max())
      return std::unexpected(ParquetNativeError::serialization("Text of key " + std::to_string(key) +
                                                               " is too long for a Parquet byte array"));
    keys.push_back(std::bit_cast<int64_t>(key));
    values.emplace_back(static_cast<uint32_t>(text->size()), reinterpret_cast<const uint8_t*>(text->data()));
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
  auto reader = open_reader(path);
  if (!reader) return std::unexpected(reader.error());
  parquet::ParquetFileReader& file = **reader;

  std::pair<U64StringMap, KeyValueMetadata> out;
  out.second = footer_list(*file.metadata());
  const int row_groups = file.metadata()->num_row_groups();
  for (int g = 0; g < row_groups; ++g) {
    std::shared_ptr<parquet::RowGroupReader> row_group;
    if (auto done = library_call([&] { row_group = file.RowGroup(g); }); !done) return std::unexpected(done.error());
    auto rows = row_count(*row_group, g);
    if (!rows) return std::unexpected(rows.error());
    if (*rows == 0) continue;

    auto keys = read_int64_column(*row_group, g, 0, "keys", *rows);
    if (!keys) return std::unexpected(keys.error());
    size_t next = 0;
    auto done = read_column<parquet::ByteArrayType>(
        *row_group, {g, 1, "values", "ByteArray"}, *rows, [&](const parquet::ByteArray* values, int64_t count) {
          for (int64_t i = 0; i < count; ++i)
            out.first[std::bit_cast<uint64_t>((*keys)[next++])] = lossy_utf8(values[i].ptr, values[i].len);
        });
    if (!done) return std::unexpected(done.error());
  }
  return out;
}

std::expected<void, ParquetNativeError> save_nested_u64_hashmap(const fs::path& path, const NestedU64Map& map,
                                                                KeyValueMetadata key_value_metadata) {
  if (auto checked = check_footer_list(key_value_metadata); !checked) return checked;

  std::vector<std::array<uint64_t, 3>> triples;
  map.for_each([&](uint64_t outer, const FlatHashMap64<uint64_t>& inner_map) {
    inner_map.for_each([&](uint64_t inner, uint64_t value) { triples.push_back({outer, inner, value}); });
  });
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
                          for (const auto& vector : vectors) write_int64_column(row_group, vector);
                        });
}

std::expected<std::pair<NestedU64Map, KeyValueMetadata>, ParquetNativeError> load_nested_u64_hashmap(
    const fs::path& path) {
  auto reader = open_reader(path);
  if (!reader) return std::unexpected(reader.error());
  parquet::ParquetFileReader& file = **reader;

  std::pair<NestedU64Map, KeyValueMetadata> out;
  out.second = footer_list(*file.metadata());
  const int row_groups = file.metadata()->num_row_groups();
  static constexpr std::array<std::string_view, 3> kRoles = {"outer_keys", "inner_keys", "inner_values"};
  for (int g = 0; g < row_groups; ++g) {
    std::shared_ptr<parquet::RowGroupReader> row_group;
    if (auto done = library_call([&] { row_group = file.RowGroup(g); }); !done) return std::unexpected(done.error());
    auto rows = row_count(*row_group, g);
    if (!rows) return std::unexpected(rows.error());
    if (*rows == 0) continue;

    std::array<std::vector<int64_t>, 3> columns;
    for (int c = 0; c < 3; ++c) {
      auto column = read_int64_column(*row_group, g, c, kRoles[c], *rows);
      if (!column) return std::unexpected(column.error());
      columns[c] = std::move(*column);
    }
    for (size_t i = 0; i < columns[0].size(); ++i)
      out.first[std::bit_cast<uint64_t>(columns[0][i])][std::bit_cast<uint64_t>(columns[1][i])] =
          std::bit_cast<uint64_t>(columns[2][i]);
  }
  return out;
}

}  // namespace vv
