// The table data file: Table2's writer and reader (layout in
// table_data_file.h).
//
// Writing walks each column once in row-id order into compact value and
// level lists (a text as a view of the column's own copy), then writes the
// row groups from them: about 10 bytes per numeric cell and 18 per text cell
// are held meanwhile. Reading takes each row group's column chunks in bounded
// batches and hands every chunk to the column's bulk insertion at once.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <arrow/util/key_value_metadata.h>
#include <parquet/column_writer.h>
#include <parquet/exception.h>
#include <parquet/file_writer.h>
#include <parquet/properties.h>
#include <parquet/schema.h>
#include <parquet/types.h>

#include "table/storage/table2.h"
#include "table/utils/error_propagation.h"
#include "table/utils/internal_stop.h"
#include "table/utils/parquet_io.h"
#include "table/utils/radix_sort.h"
#include "table/utils/system_error.h"
#include "table/utils/unsigned_decimal.h"
#include "table/utils/work_limits.h"

namespace vv {
namespace {

using parquet::schema::GroupNode;
using parquet::schema::PrimitiveNode;
using parquet_io::library_call;

constexpr std::string_view kRowIdField = "__row_id__";
constexpr std::string_view kFieldPrefix = "column_";
constexpr std::string_view kNamePrefix = "original_column_name_";
constexpr std::string_view kTypePrefix = "column_type_";

std::expected<void, ParquetError> as_parquet(std::expected<void, std::string> done) {
  if (!done) return std::unexpected(ParquetError::parquet(std::move(done.error())));
  return {};
}

parquet::Compression::type codec(ParquetCompression compression) {
  switch (compression) {
    case ParquetCompression::Uncompressed: return parquet::Compression::UNCOMPRESSED;
    case ParquetCompression::Snappy: return parquet::Compression::SNAPPY;
    case ParquetCompression::Gzip: return parquet::Compression::GZIP;
    case ParquetCompression::Lz4: return parquet::Compression::LZ4;
    case ParquetCompression::Zstd: return parquet::Compression::ZSTD;
  }
  return parquet::Compression::UNCOMPRESSED;
}

// A column to write, with its field.
struct Field {
  uint64_t id;
  const Column* column;
};

parquet::schema::NodePtr field_node(const Field& field) {
  const std::string name = std::string(kFieldPrefix) + std::to_string(field.id);
  constexpr auto optional = parquet::Repetition::OPTIONAL;
  switch (field.column->type()) {
    case ColumnType::Int64: return PrimitiveNode::Make(name, optional, parquet::Type::INT64);
    case ColumnType::UInt64:
      return PrimitiveNode::Make(name, optional, parquet::LogicalType::Int(64, false), parquet::Type::INT64);
    case ColumnType::Float64: return PrimitiveNode::Make(name, optional, parquet::Type::DOUBLE);
    case ColumnType::String:
      return PrimitiveNode::Make(name, optional, parquet::LogicalType::String(), parquet::Type::BYTE_ARRAY);
  }
  internal_stop("unknown column type");
}

// One column's cells of the written rows: a level per row, a value per level
// 1, and where each row group's values start.
struct EncodedColumn {
  std::vector<int16_t> levels;
  std::vector<int64_t> integers;  // Int64 and UInt64 (same bits)
  std::vector<double> reals;
  std::vector<parquet::ByteArray> texts;
  std::vector<size_t> group_start;
};

std::expected<EncodedColumn, ParquetError> encode(const Column& column, const std::vector<uint64_t>& rows,
                                                  uint64_t group_size) {
  EncodedColumn out;
  out.levels.assign(rows.size(), 0);
  const size_t n = rows.size();
  size_t k = 0;
  bool too_long = false;
  auto value_count = [&] { return out.integers.size() + out.reals.size() + out.texts.size(); };
  // Notes where a row group's values start as its first row comes up.
  auto note_group = [&] {
    if (k % group_size == 0) out.group_start.push_back(value_count());
  };
  // Both the column's cells and the rows ascend: one merge. Rows the column
  // lacks keep level 0; cells of rows not written are passed over.
  column.for_each_cell([&](uint64_t row_id, const CellView& cell) {
    while (k < n && rows[k] < row_id) {
      note_group();
      ++k;
    }
    if (k == n) return false;
    if (rows[k] != row_id) return true;
    note_group();
    switch (cell.index()) {
      case 0:
        out.integers.push_back(std::get<0>(cell));
        out.levels[k] = 1;
        break;
      case 1:
        out.reals.push_back(std::get<1>(cell));
        out.levels[k] = 1;
        break;
      case 2: {
        const std::string_view text = std::get<2>(cell);
        if (text.size() > std::numeric_limits<uint32_t>::max()) too_long = true;
        out.texts.emplace_back(static_cast<uint32_t>(text.size()), reinterpret_cast<const uint8_t*>(text.data()));
        out.levels[k] = 1;
        break;
      }
      case 4:
        out.integers.push_back(std::bit_cast<int64_t>(std::get<4>(cell)));
        out.levels[k] = 1;
        break;
      default: break;  // Null: level 0
    }
    ++k;
    return true;
  });
  for (; k < n; ++k) note_group();
  out.group_start.push_back(value_count());
  if (too_long) return std::unexpected(ParquetError::parquet("A text is too long for a Parquet byte array"));
  return out;
}

template <class Writer, class Value>
void write_chunk(parquet::RowGroupWriter& row_group, const int16_t* levels, int64_t count, const Value* values) {
  auto* column = static_cast<Writer*>(row_group.NextColumn());
  column->WriteBatch(count, levels, nullptr, values);
  column->Close();
}

std::vector<std::pair<std::string, std::string>> footer_entries(const Table2& table,
                                                                const ParquetWriteOptions& options) {
  std::vector<std::pair<std::string, std::string>> entries;
  if (options.identity) {
    entries.emplace_back("schema_id", std::to_string(options.identity->schema_id));
    entries.emplace_back("table_id", std::to_string(options.identity->table_id));
    if (options.identity->table_name) entries.emplace_back("table_name", *options.identity->table_name);
    if (options.identity->schema_name) entries.emplace_back("schema_name", *options.identity->schema_name);
  }
  options.column_names.for_each([&](uint64_t id, const std::string& name) {
    entries.emplace_back(std::string(kNamePrefix) + std::to_string(id), name);
  });
  options.column_types.for_each([&](uint64_t id, const std::string& type) {
    entries.emplace_back(std::string(kTypePrefix) + std::to_string(id), type);
  });
  std::string ids;
  table.columns().for_each([&](uint64_t id, const std::shared_ptr<Column>&) {
    if (!ids.empty()) ids += ',';
    ids += std::to_string(id);
  });
  entries.emplace_back("column_ids", std::move(ids));
  entries.emplace_back("has_row_ids", "true");
  entries.emplace_back("column_count", std::to_string(table.columns().size()));
  entries.emplace_back("row_count", std::to_string(table.row_count()));
  return entries;
}

// ---- Reading ----

std::optional<uint64_t> id_after(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return std::nullopt;
  return parse_unsigned_decimal(text.substr(prefix.size()));
}

// The footer's "column_ids" and "column_count" say which columns the file
// was written with. They are only a declaration: a file without them (or with
// an empty value) declares nothing and reads as its fields say. A declaration
// the fields contradict means columns went missing; reading on would drop
// them without a word, so the file is refused. Every such entry is checked,
// not just the first.
std::expected<void, ParquetError> check_declared_columns(const std::vector<std::pair<std::string, std::string>>& footer,
                                                         std::vector<uint64_t> field_ids) {
  const size_t field_count = field_ids.size();
  std::sort(field_ids.begin(), field_ids.end());
  for (const auto& [key, value] : footer) {
    if (key != "column_ids" || value.empty()) continue;
    std::vector<uint64_t> declared;
    for (size_t start = 0;;) {
      const size_t comma = std::min(value.find(',', start), value.size());
      const auto id = parse_unsigned_decimal(std::string_view(value).substr(start, comma - start));
      if (!id) return std::unexpected(ParquetError::invalid_metadata("Invalid column_ids format: " + value));
      declared.push_back(*id);
      if (comma == value.size()) break;
      start = comma + 1;
    }
    for (const uint64_t id : declared)
      if (!std::binary_search(field_ids.begin(), field_ids.end(), id))
        return std::unexpected(ParquetError::parquet("Missing field for column " + std::to_string(id) +
                                                     " declared in the footer's column_ids"));
  }
  for (const auto& [key, value] : footer) {
    if (key != "column_count" || value.empty()) continue;
    const auto count = parse_unsigned_decimal(value);
    if (!count) return std::unexpected(ParquetError::invalid_metadata("Invalid column_count format: " + value));
    if (*count != field_count)
      return std::unexpected(ParquetError::parquet("Schema holds " + std::to_string(field_count) +
                                                   " data fields, the footer's column_count declares " +
                                                   std::to_string(*count)));
  }
  return {};
}

ParquetError read_error(parquet_io::ReadError error) {
  if (error.kind == parquet_io::ReadError::Kind::WrongType)
    return ParquetError::parquet("Column chunk of another physical type than its field");
  return ParquetError::parquet(std::move(error.text));
}

// A data field: its id, its column (null for a physical type that makes
// none), its physical type and its cells read but not yet stored: a numeric
// column's bits and Null positions beside the gathered row ids, a String
// column's cells with their row ids.
struct DataField {
  int index;
  uint64_t id;
  std::string name;
  std::shared_ptr<Column> column;
  parquet::Type::type physical;
  BatchCells cells;
  std::vector<RowCell> texts;  // ascending by row id
};

bool holds_numbers(const DataField& field) { return field.column && field.column->type() != ColumnType::String; }

// The row ids of one row group in file order, with the positions that put
// them in ascending order (empty when they already are) and whether one
// repeats.
struct RowGroupIds {
  std::vector<uint64_t> ids;
  std::vector<size_t> order;
  std::vector<uint64_t> sorted;
  bool repeats = false;
  const std::vector<uint64_t>& ascending() const { return order.empty() ? ids : sorted; }
};

void sort_ids(RowGroupIds& group) {
  const std::vector<uint64_t>& ids = group.ids;
  bool ascending = true;
  for (size_t i = 1; i < ids.size() && ascending; ++i) ascending = ids[i - 1] < ids[i];
  if (ascending) return;
  std::vector<std::pair<uint64_t, size_t>> pairs(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) pairs[i] = {ids[i], i};
  radix_sort_by(pairs, [](const auto& entry) { return entry.first; });
  group.order.resize(ids.size());
  group.sorted.resize(ids.size());
  for (size_t k = 0; k < pairs.size(); ++k) {
    group.order[k] = pairs[k].second;
    group.sorted[k] = pairs[k].first;
    if (k > 0 && pairs[k].first == pairs[k - 1].first) group.repeats = true;
  }
}

ParquetError duplicate_row_id() {
  return ParquetError::table(TableError::from_column(ColumnError::duplicate_row_id()));
}

// A refusal of the column, or the stop of the work limits that caused it.
ParquetError refused(ColumnError error) {
  if (stopped_work()) return ParquetError::work_stopped();
  return ParquetError::table(TableError::from_column(std::move(error)));
}

// Stores what the fields gathered beside the row ids (ascending): the
// numeric columns by one bulk insertion together, sharing the row ids,
// which builds their indexes once; each String column by its own. Both are
// left empty.
std::expected<void, ParquetError> flush(RunArray<uint64_t>& ids, std::vector<DataField>& fields) {
  std::vector<Column*> columns;
  std::vector<BatchCells> cells;
  for (DataField& field : fields) {
    if (!holds_numbers(field)) continue;
    columns.push_back(field.column.get());
    cells.push_back(std::move(field.cells));
    field.cells = BatchCells{};
  }
  if (!columns.empty() && !ids.empty()) {
    if (auto stored = Column::insert_rows(columns, std::move(ids), cells, false); !stored)
      return std::unexpected(refused(std::move(stored.error().error)));
  }
  ids = RunArray<uint64_t>();
  for (DataField& field : fields) {
    if (!field.column || holds_numbers(field) || field.texts.empty()) continue;
    auto stored = field.column->insert_many(field.texts);
    field.texts = {};
    if (!stored) return std::unexpected(refused(std::move(stored.error())));
  }
  return {};
}

// Stores one field's cells of one row group on their own, beside the
// group's row ids (ascending).
std::expected<void, ParquetError> flush_field(DataField& field, const std::vector<uint64_t>& ids) {
  if (holds_numbers(field)) {
    if (ids.empty()) return {};
    Column* column = field.column.get();
    BatchCells cells = std::move(field.cells);
    field.cells = BatchCells{};
    if (auto stored = Column::insert_rows(std::span(&column, 1), RunArray<uint64_t>(ids.begin(), ids.end()),
                                          std::span(&cells, 1), false);
        !stored)
      return std::unexpected(refused(std::move(stored.error().error)));
    return {};
  }
  if (field.texts.empty()) return {};
  auto stored = field.column->insert_many(field.texts);
  field.texts = {};
  if (!stored) return std::unexpected(refused(std::move(stored.error())));
  return {};
}

// Reads a numeric chunk and adds its cells, in row-id order, to the field's
// cells from position `base` on.
template <class DType>
std::expected<void, ParquetError> read_numbers(parquet::RowGroupReader& row_group, const parquet_io::ColumnSpot& spot,
                                               const RowGroupIds& group, DataField& field, size_t base) {
  using Value = typename DType::c_type;
  static_assert(sizeof(Value) == sizeof(uint64_t));
  const size_t n = group.ids.size();
  BatchCells& cells = field.cells;
  cells.bits.resize(base + n);
  // Cells in file order, which is row-id order when the group's ids ascend:
  // the reader decodes them straight to their place, a batch's values
  // packed at its first row, and the rows of Null cells are opened up
  // among them from the last row back.
  std::vector<uint64_t> in_file_order(group.order.empty() ? 0 : n);
  uint64_t* out = group.order.empty() ? cells.bits.data() + base : in_file_order.data();
  std::vector<uint32_t> nulls;  // in file order
  size_t row = 0;
  auto done = parquet_io::read_column<DType>(
      row_group, spot, static_cast<int64_t>(n), true,
      [&](const Value*, int64_t value_count, const int16_t* levels, int64_t level_count) {
        const size_t first = row;
        row += static_cast<size_t>(level_count);
        if (value_count == level_count) return;
        const size_t nulls_before = nulls.size();
        size_t v = static_cast<size_t>(value_count);
        for (size_t i = static_cast<size_t>(level_count); i-- > 0;) {
          if (levels[i] == 0) {
            out[first + i] = 0;
            nulls.push_back(static_cast<uint32_t>(first + i));
          } else {
            out[first + i] = out[first + --v];
          }
        }
        std::reverse(nulls.begin() + static_cast<std::ptrdiff_t>(nulls_before), nulls.end());
      },
      reinterpret_cast<Value*>(out));
  if (!done) return std::unexpected(read_error(std::move(done.error())));
  if (group.repeats) return std::unexpected(duplicate_row_id());

  if (group.order.empty()) {
    for (const uint32_t at : nulls) cells.null_positions.push_back(static_cast<uint32_t>(base + at));
    return {};
  }
  std::vector<uint8_t> is_null(n, 0);
  for (const uint32_t at : nulls) is_null[at] = 1;
  for (size_t k = 0; k < n; ++k) {
    const size_t i = group.order[k];
    cells.bits[base + k] = in_file_order[i];
    if (is_null[i]) cells.null_positions.push_back(static_cast<uint32_t>(base + k));
  }
  return {};
}

// Reads a text chunk and adds its cells, in row-id order, to the field's
// pending cells.
std::expected<void, ParquetError> read_texts(parquet::RowGroupReader& row_group, const parquet_io::ColumnSpot& spot,
                                             const RowGroupIds& group, DataField& field) {
  const size_t n = group.ids.size();
  std::vector<RowCell> cells;
  cells.reserve(n);
  auto done = parquet_io::read_column<parquet::ByteArrayType>(
      row_group, spot, static_cast<int64_t>(n), true,
      [&](const parquet::ByteArray* values, int64_t, const int16_t* levels, int64_t level_count) {
        int64_t v = 0;
        for (int64_t i = 0; i < level_count; ++i) {
          const uint64_t row_id = group.ids[cells.size()];
          if (levels && levels[i] == 0) {
            cells.emplace_back(row_id, Null{});
          } else {
            cells.emplace_back(row_id, parquet_io::lossy_utf8(values[v].ptr, values[v].len));
            ++v;
          }
        }
      });
  if (!done) return std::unexpected(read_error(std::move(done.error())));
  if (group.repeats) return std::unexpected(duplicate_row_id());
  std::vector<RowCell>& pending = field.texts;
  if (group.order.empty()) {
    std::move(cells.begin(), cells.end(), std::back_inserter(pending));
  } else {
    for (const size_t i : group.order) pending.push_back(std::move(cells[i]));
  }
  return {};
}

}  // namespace

std::expected<void, ParquetError> Table2::save_parquet_with_ids(const std::string& path, uint64_t schema_id,
                                                                uint64_t table_id,
                                                                FlatHashMap64<std::string> column_names,
                                                                FlatHashMap64<std::string> column_types) const {
  ParquetWriteOptions options;
  options.identity = TableIdentifier{std::nullopt, std::nullopt, schema_id, table_id};
  options.compression = ParquetCompression::Snappy;
  options.column_names = std::move(column_names);
  options.column_types = std::move(column_types);
  options.row_group_size = 100000;
  options.statistics = StatisticsLevel::Page;
  return write_parquet_with_options(path, std::move(options));
}

std::expected<void, ParquetError> Table2::write_parquet_with_options(const std::string& path,
                                                                     ParquetWriteOptions options) const {
  if (options.row_group_size == 0) internal_stop("chunk size must be non-zero");

  std::vector<Field> fields;
  fields.reserve(columns_.size());
  columns_.for_each([&](uint64_t id, const std::shared_ptr<Column>& column) { fields.push_back({id, column.get()}); });
  std::sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) { return a.id < b.id; });

  std::shared_ptr<GroupNode> schema;
  std::shared_ptr<parquet::WriterProperties> properties;
  auto footer = std::make_shared<arrow::KeyValueMetadata>();
  VV_CHECK(as_parquet(library_call([&] {
    parquet::schema::NodeVector nodes;
    nodes.push_back(PrimitiveNode::Make(std::string(kRowIdField), parquet::Repetition::REQUIRED, parquet::Type::INT64));
    for (const Field& field : fields) nodes.push_back(field_node(field));
    schema = std::static_pointer_cast<GroupNode>(GroupNode::Make("schema", parquet::Repetition::REQUIRED, nodes));
    parquet::WriterProperties::Builder builder;
    // Row ids are unique: a dictionary of them would only cost time.
    builder.disable_dictionary(std::string(kRowIdField));
    if (options.compression) builder.compression(codec(*options.compression));
    switch (options.statistics) {
      case StatisticsLevel::None: builder.disable_statistics(); break;
      case StatisticsLevel::Chunk: builder.enable_statistics(); break;
      case StatisticsLevel::Page:
        builder.enable_statistics();
        builder.enable_write_page_index();
        break;
    }
    properties = builder.build();
    for (auto& [key, value] : footer_entries(*this, options)) footer->Append(key, value);
  })));

  auto fd = parquet_io::open_file(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (!fd) return std::unexpected(ParquetError::io(system_error_text(fd.error())));
  auto sink = parquet_io::OutputFile::open(std::move(*fd));
  if (!sink) return std::unexpected(ParquetError::parquet(std::move(sink.error())));

  // The rows: the first column's, ascending.
  std::vector<uint64_t> rows = first_ ? first_->row_ids() : std::vector<uint64_t>{};
  const uint64_t group_size = options.row_group_size;
  std::vector<EncodedColumn> encoded;
  encoded.reserve(fields.size());
  for (const Field& field : fields) {
    VV_TRY(column, encode(*field.column, rows, group_size));
    encoded.push_back(std::move(column));
  }
  std::vector<int64_t> row_ids(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) row_ids[i] = std::bit_cast<int64_t>(rows[i]);
  rows = {};

  // A write stopped by the work limits still closes the file it began.
  VV_CHECK(as_parquet(library_call([&] {
    std::unique_ptr<parquet::ParquetFileWriter> writer =
        parquet::ParquetFileWriter::Open(sink->stream(), schema, properties, footer);
    const size_t n = row_ids.size();
    size_t group = 0;
    for (size_t start = 0; start < n;
         start += static_cast<size_t>(std::min<uint64_t>(group_size, n - start)), ++group) {
      const auto count = static_cast<int64_t>(std::min<uint64_t>(group_size, n - start));
      if (!work_continues(static_cast<uint64_t>(count) * fields.size())) break;
      parquet::RowGroupWriter* row_group = writer->AppendRowGroup();
      write_chunk<parquet::Int64Writer>(*row_group, nullptr, count, row_ids.data() + start);
      for (size_t c = 0; c < fields.size(); ++c) {
        const EncodedColumn& column = encoded[c];
        const int16_t* levels = column.levels.data() + start;
        const size_t first = column.group_start[group];
        switch (fields[c].column->type()) {
          case ColumnType::Int64:
          case ColumnType::UInt64:
            write_chunk<parquet::Int64Writer>(*row_group, levels, count, column.integers.data() + first);
            break;
          case ColumnType::Float64:
            write_chunk<parquet::DoubleWriter>(*row_group, levels, count, column.reals.data() + first);
            break;
          case ColumnType::String:
            write_chunk<parquet::ByteArrayWriter>(*row_group, levels, count, column.texts.data() + first);
            break;
        }
      }
      row_group->Close();
    }
    writer->Close();
    PARQUET_THROW_NOT_OK(sink->stream()->Close());
  })));
  if (stopped_work()) return std::unexpected(ParquetError::work_stopped());
  return {};
}

std::expected<std::pair<std::shared_ptr<Table2>, ColumnNameMap>, ParquetError> Table2::read_parquet_with_ids(
    const std::string& path) {
  auto fd = parquet_io::open_file(path, O_RDONLY);
  if (!fd) return std::unexpected(ParquetError::io(system_error_text(fd.error())));
  VV_TRY(file, read_parquet_file(std::move(*fd)));
  return std::pair{std::move(file.table), std::move(file.names)};
}

// What an opened file holds until its rows are read: the reader, the table
// with its (empty) columns made, and each field's read state.
struct OpenedDataFile::State {
  std::unique_ptr<parquet::ParquetFileReader> reader;
  std::shared_ptr<parquet::FileMetaData> metadata;
  uint64_t file_bytes = 0;
  Table2::DataFile out;
  std::vector<DataField> fields;
  std::vector<DataFieldType> types;
};

OpenedDataFile::OpenedDataFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
OpenedDataFile::OpenedDataFile(OpenedDataFile&&) noexcept = default;
OpenedDataFile& OpenedDataFile::operator=(OpenedDataFile&&) noexcept = default;
OpenedDataFile::~OpenedDataFile() = default;

const std::vector<std::pair<std::string, std::string>>& OpenedDataFile::footer() const { return state_->out.footer; }
const std::vector<DataFieldType>& OpenedDataFile::fields() const { return state_->types; }

std::expected<Table2::DataFile, ParquetError> Table2::read_parquet_file(UniqueFd fd) {
  VV_TRY(opened, open_parquet_file(std::move(fd)));
  return read_parquet_rows(std::move(opened));
}

std::expected<OpenedDataFile, ParquetError> Table2::open_parquet_file(UniqueFd fd) {
  auto state = std::make_unique<OpenedDataFile::State>();
  struct stat status {};
  state->file_bytes = fstat(fd.get(), &status) == 0 && status.st_size > 0 ? static_cast<uint64_t>(status.st_size) : 0;
  auto reader = parquet_io::open_reader(std::move(fd));
  if (!reader) return std::unexpected(ParquetError::parquet(std::move(reader.error().text)));
  state->reader = std::move(*reader);
  state->metadata = state->reader->metadata();
  const parquet::SchemaDescriptor* schema = state->metadata->schema();

  if (schema->num_columns() == 0 || schema->Column(0)->name() != kRowIdField)
    return std::unexpected(ParquetError::invalid_metadata("First column must be __row_id__"));

  DataFile& out = state->out;
  FlatHashMap64<std::string> display_names;
  if (const auto& footer = state->metadata->key_value_metadata()) {
    out.footer.reserve(static_cast<size_t>(footer->size()));
    for (int64_t i = 0; i < footer->size(); ++i) {
      out.footer.emplace_back(footer->key(i), footer->value(i));
      if (auto id = id_after(footer->key(i), kNamePrefix)) display_names[*id] = footer->value(i);
    }
  }

  out.table = std::make_shared<Table2>();
  std::vector<DataField>& fields = state->fields;
  // The columns enter the table together once all are made: a table made
  // one column at a time would redo its column order n times.
  Table2::NewColumns columns;
  FlatHashSet64 column_ids;
  PollEvery polls(1);
  for (int i = 1; i < schema->num_columns(); ++i) {
    if (!polls.step()) return std::unexpected(ParquetError::work_stopped());
    const parquet::ColumnDescriptor* descr = schema->Column(i);
    const std::string& name = descr->name();
    const auto id = id_after(name, kFieldPrefix);
    if (!id) return std::unexpected(ParquetError::invalid_metadata("Invalid column name format: " + name));
    const std::string* display = display_names.find(*id);
    out.names[display ? *display : name] = *id;

    std::shared_ptr<Column> column;
    switch (descr->physical_type()) {
      case parquet::Type::INT64: {
        const auto& logical = descr->logical_type();
        const bool is_unsigned =
            logical && logical->is_int() && !static_cast<const parquet::IntLogicalType&>(*logical).is_signed();
        column = is_unsigned ? Column::new_uint64() : Column::new_int64();
        break;
      }
      case parquet::Type::DOUBLE: column = Column::new_float64(); break;
      case parquet::Type::BYTE_ARRAY: column = Column::new_string(); break;
      default: break;
    }
    DataFieldType type{*id, std::nullopt, parquet::TypeToString(descr->physical_type())};
    if (column) {
      if (!column_ids.insert(*id)) return std::unexpected(ParquetError::table(TableError::column_already_exists(*id)));
      columns.emplace_back(*id, column);
      type.type = column->type();
    }
    state->types.push_back(std::move(type));
    fields.push_back({i, *id, name, std::move(column), descr->physical_type(), {}, {}});
  }
  if (!out.table->add_columns(std::move(columns))) internal_stop("read_parquet_file: columns clash after their check");
  std::vector<uint64_t> field_ids;
  field_ids.reserve(fields.size());
  for (const DataField& field : fields) field_ids.push_back(field.id);
  VV_CHECK(check_declared_columns(out.footer, std::move(field_ids)));
  return OpenedDataFile(std::move(state));
}

std::expected<Table2::DataFile, ParquetError> Table2::read_parquet_rows(OpenedDataFile opened) {
  OpenedDataFile::State& state = *opened.state_;
  parquet::ParquetFileReader& file = *state.reader;
  const std::shared_ptr<parquet::FileMetaData>& metadata = state.metadata;
  const parquet::SchemaDescriptor* schema = metadata->schema();
  std::vector<DataField>& fields = state.fields;

  // The row ids gathered: row groups whose ids all lie above the ones before
  // are stored by one bulk insertion at the end. Their number is reserved
  // as the row groups declare it, bounded by what the file could hold at 8
  // bytes a row id (room reserved but never written costs no memory).
  // The numeric fields' cells beside them get the same room: grown row group
  // by row group instead, each array would be copied and its pages cleared
  // anew at every doubling.
  RunArray<uint64_t> gathered;
  {
    uint64_t declared = 0;
    for (int g = 0; g < metadata->num_row_groups(); ++g) {
      const int64_t rows = metadata->RowGroup(g)->num_rows();
      if (rows > 0) declared += static_cast<uint64_t>(rows);
    }
    const size_t room = static_cast<size_t>(std::min<uint64_t>(declared, state.file_bytes / sizeof(uint64_t) + 1));
    gathered.reserve(room);
    for (DataField& field : fields)
      if (holds_numbers(field)) field.cells.bits.reserve(room);
  }
  // The highest row id stored or gathered so far.
  uint64_t highest = 0;
  bool any_gathered = false;
  for (int g = 0; g < metadata->num_row_groups(); ++g) {
    std::shared_ptr<parquet::RowGroupReader> row_group;
    VV_CHECK(as_parquet(library_call([&] { row_group = file.RowGroup(g); })));
    auto rows = parquet_io::row_count(*row_group, g);
    if (!rows) return std::unexpected(read_error(std::move(rows.error())));

    if (schema->Column(0)->physical_type() != parquet::Type::INT64)
      return std::unexpected(ParquetError::invalid_metadata("First column must be Int64 for row_id"));
    RowGroupIds group;
    auto done =
        parquet_io::read_column<parquet::Int64Type>(*row_group, {g, 0, kRowIdField}, *rows, false,
                                                    [&](const int64_t* values, int64_t count, const int16_t*, int64_t) {
                                                      const auto* ids = reinterpret_cast<const uint64_t*>(values);
                                                      group.ids.insert(group.ids.end(), ids, ids + count);
                                                    });
    if (!done) return std::unexpected(read_error(std::move(done.error())));
    sort_ids(group);
    // A group whose ids do not all lie above the ones gathered so far could
    // repeat one of them: what is gathered is stored first, and this group
    // field by field right after it, so that a repeat is found here, as cell
    // by cell.
    const std::vector<uint64_t>& ids = group.ascending();
    const bool above = ids.empty() || !any_gathered || ids.front() > highest;
    if (!above) VV_CHECK(flush(gathered, fields));
    if (!ids.empty()) {
      highest = any_gathered ? std::max(highest, ids.back()) : ids.back();
      any_gathered = true;
    }
    const size_t base = gathered.size();
    if (above) gathered.insert(gathered.end(), ids.begin(), ids.end());

    for (DataField& field : fields) {
      if (!field.column) return std::unexpected(ParquetError::table(TableError::column_not_found(field.id)));
      const parquet_io::ColumnSpot spot{g, field.index, field.name};
      std::expected<void, ParquetError> read;
      switch (field.physical) {
        case parquet::Type::INT64: read = read_numbers<parquet::Int64Type>(*row_group, spot, group, field, base); break;
        case parquet::Type::DOUBLE:
          read = read_numbers<parquet::DoubleType>(*row_group, spot, group, field, base);
          break;
        default: read = read_texts(*row_group, spot, group, field); break;
      }
      VV_CHECK(std::move(read));
      if (!work_continues(group.ids.size())) return std::unexpected(ParquetError::work_stopped());
      if (!above) VV_CHECK(flush_field(field, ids));
    }
  }
  VV_CHECK(flush(gathered, fields));
  return std::move(state.out);
}

}  // namespace vv
