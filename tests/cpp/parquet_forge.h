/*
 * Helpers that forge Parquet files with the library, read back what a file holds, and edit a row
 * group's row count in place. A test builds a file by giving write_raw a schema of fields and one
 * fill callback per row group. Each callback calls the put_ helpers once per column, in schema
 * order, because each helper takes the writer's next column. The readers each open the file
 * afresh, so they see whatever write_raw or forge_row_count left on disk.
 */
#pragma once
// Test helpers for Parquet files of ours: forging files with the library
// directly (bypassing our writers), reading what a file holds with it, and
// rewriting a row group's declared row count in the footer.

#include <stdlib.h>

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

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vv::forge {

namespace fs = std::filesystem;
using parquet::Repetition;
using parquet::Type;

// A fresh directory, removed with everything in it when dropped.
class TempDir {
 public:
  // mkdtemp creates the directory and overwrites the trailing XXXXXX in the buffer itself, so
  // `pattern` then holds the created path.
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vovovivi_test_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  // Removes the directory recursively, with every file the test wrote into it.
  ~TempDir() { fs::remove_all(path_); }
  // Only joins a name under the directory; nothing is created.
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

using RowGroupFill = std::function<void(parquet::RowGroupWriter&)>;

// Each fill callback gets a fresh row group, which is closed after the callback returns. The
// footer pairs are appended as key-value metadata in the order given.
inline void write_raw(const std::string& path, const parquet::schema::NodeVector& fields,
                      const std::vector<RowGroupFill>& row_groups,
                      const std::vector<std::pair<std::string, std::string>>& footer = {}) {
  auto schema = std::static_pointer_cast<parquet::schema::GroupNode>(
      parquet::schema::GroupNode::Make("schema", Repetition::REQUIRED, fields));
  std::shared_ptr<arrow::io::FileOutputStream> sink;
  PARQUET_ASSIGN_OR_THROW(sink, arrow::io::FileOutputStream::Open(path));
  auto metadata = std::make_shared<arrow::KeyValueMetadata>();
  for (const auto& [key, value] : footer) metadata->Append(key, value);
  auto writer = parquet::ParquetFileWriter::Open(sink, schema, parquet::default_writer_properties(), metadata);
  for (const RowGroupFill& fill : row_groups) {
    parquet::RowGroupWriter* row_group = writer->AppendRowGroup();
    fill(*row_group);
    row_group->Close();
  }
  // Closing the writer writes the footer; the sink is closed after it so the bytes reach disk.
  writer->Close();
  PARQUET_THROW_NOT_OK(sink->Close());
}

inline parquet::schema::NodePtr node(const std::string& name, Type::type type,
                                     Repetition::type repetition = Repetition::OPTIONAL) {
  return parquet::schema::PrimitiveNode::Make(name, repetition, parquet::LogicalType::None(), type);
}
inline parquet::schema::NodePtr row_id_node() { return node("__row_id__", Type::INT64, Repetition::REQUIRED); }

// With definition levels, `values` holds only the present cells, so the slot count comes from the
// levels: levels {1,0,1} with values {4,9} writes three slots, the middle one Null. `repetition`
// is passed only when given.
inline void put_int64(parquet::RowGroupWriter& row_group, const std::vector<int64_t>& values,
                      const std::vector<int16_t>& levels = {}, const std::vector<int16_t>& repetition = {}) {
  auto* column = static_cast<parquet::Int64Writer*>(row_group.NextColumn());
  const size_t count = levels.empty() ? values.size() : levels.size();
  column->WriteBatch(static_cast<int64_t>(count), levels.empty() ? nullptr : levels.data(),
                     repetition.empty() ? nullptr : repetition.data(), values.data());
}
inline void put_double(parquet::RowGroupWriter& row_group, const std::vector<double>& values,
                       const std::vector<int16_t>& levels = {}) {
  auto* column = static_cast<parquet::DoubleWriter*>(row_group.NextColumn());
  const size_t count = levels.empty() ? values.size() : levels.size();
  column->WriteBatch(static_cast<int64_t>(count), levels.empty() ? nullptr : levels.data(), nullptr, values.data());
}
// Every definition level is 0, so each slot is Null and no value buffer is needed.
inline void put_null_texts(parquet::RowGroupWriter& row_group, size_t count) {
  const std::vector<int16_t> levels(count, 0);
  static_cast<parquet::ByteArrayWriter*>(row_group.NextColumn())
      ->WriteBatch(static_cast<int64_t>(count), levels.data(), nullptr, nullptr);
}
// Passes no levels, so it suits REQUIRED columns only.
inline void put_int32(parquet::RowGroupWriter& row_group, const std::vector<int32_t>& values) {
  auto* column = static_cast<parquet::Int32Writer*>(row_group.NextColumn());
  column->WriteBatch(static_cast<int64_t>(values.size()), nullptr, nullptr, values.data());
}

inline std::unique_ptr<parquet::ParquetFileReader> open_file(const std::string& path) {
  return parquet::ParquetFileReader::OpenFile(path);
}

// Returns the footer's key-value pairs in file order, or none when the file has no such metadata.
inline std::vector<std::pair<std::string, std::string>> footer_of(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto reader = open_file(path);
  const auto metadata = reader->metadata();
  const auto& footer = metadata->key_value_metadata();
  if (footer)
    for (int64_t i = 0; i < footer->size(); ++i) out.emplace_back(footer->key(i), footer->value(i));
  return out;
}

// The codec and whether statistics are set, of one column chunk.
inline std::pair<parquet::Compression::type, bool> chunk_facts(const std::string& path, int row_group, int column) {
  const auto reader = open_file(path);
  const auto metadata = reader->metadata();
  const auto group = metadata->RowGroup(row_group);
  const auto chunk = group->ColumnChunk(column);
  return {chunk->compression(), chunk->is_stats_set()};
}

// (levels, values) of an INT64 column across row groups.
inline std::pair<std::vector<int16_t>, std::vector<int64_t>> int64_chunk(const std::string& path, int column) {
  auto reader = open_file(path);
  std::pair<std::vector<int16_t>, std::vector<int64_t>> out;
  // Row groups are read in order and their slots concatenated.
  for (int g = 0; g < reader->metadata()->num_row_groups(); ++g) {
    auto chunk = std::static_pointer_cast<parquet::Int64Reader>(reader->RowGroup(g)->Column(column));
    while (chunk->HasNext()) {
      // Reads one slot per call; a level starting at 1 means a slot whose level the reader leaves
      // unset counts as present, and a value is kept only when one was read.
      int16_t level = 1;
      int64_t value = 0, read = 0;
      chunk->ReadBatch(1, &level, nullptr, &value, &read);
      out.first.push_back(level);
      if (read == 1) out.second.push_back(value);
    }
  }
  return out;
}

inline std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
inline void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Seven bits per byte, lowest first, with the high bit marking that more follow: 300 becomes 0xAC
// 0x02.
inline std::string varint(uint64_t value) {
  std::string out;
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
  return out;
}

// Rewrites row group 0's row count in the Thrift footer from `from` to `to`
// (an i64 field: header byte 0x16 and a zigzag varint), trying each
// occurrence until the library reads the new count.
inline bool forge_row_count(const std::string& path, int64_t from, int64_t to) {
  const std::string bytes = read_bytes(path);
  uint32_t footer_length = 0;
  // A Parquet file ends in a 4-byte little-endian footer length and 4 magic bytes, so the length
  // sits 8 bytes from the end.
  std::memcpy(&footer_length, bytes.data() + bytes.size() - 8, 4);
  const size_t footer_start = bytes.size() - 8 - footer_length;
  // For a non-negative count the zigzag code is the count doubled: 100 rows become 200, encoded as
  // 0x16 0xC8 0x01.
  const std::string old_field = "\x16" + varint(static_cast<uint64_t>(from) << 1);
  const std::string new_field = "\x16" + varint(static_cast<uint64_t>(to) << 1);
  // The search starts at the footer and stops before the trailing 8 bytes; the same bytes may also
  // appear in other fields, hence each occurrence is tried in turn.
  for (size_t at = bytes.find(old_field, footer_start); at != std::string::npos && at < bytes.size() - 8;
       at = bytes.find(old_field, at + 1)) {
    // Each attempt starts again from the original bytes, so only one occurrence is replaced at a
    // time.
    std::string forged = bytes.substr(0, at) + new_field + bytes.substr(at + old_field.size());
    // The new varint may be longer or shorter than the old one, so the stored footer length moves
    // by the difference.
    const uint32_t forged_length = footer_length + static_cast<uint32_t>(new_field.size() - old_field.size());
    std::memcpy(forged.data() + forged.size() - 8, &forged_length, 4);
    write_bytes(path, forged);
    // A wrong occurrence can leave a footer the library refuses; the exception is dropped and the
    // next occurrence tried.
    try {
      if (open_file(path)->metadata()->RowGroup(0)->num_rows() == to) return true;
    } catch (const std::exception&) {
    }
  }
  // When no occurrence gives the new count, the original file is written back unchanged.
  write_bytes(path, bytes);
  return false;
}

}  // namespace vv::forge
