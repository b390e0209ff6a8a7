// Building a ResultSetArrow from a result table.

#include "sql/result/result_arrow.h"

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/builder.h>
#include <arrow/memory_pool.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <arrow/type_traits.h>
#include <arrow/util/bit_util.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "manipulation/interface/database3.h"
#include "table/storage/aligned_cells.h"
#include "table/utils/column_polls.h"
#include "table/utils/error_propagation.h"
#include "table/utils/flat_hash.h"
#include "table/utils/internal_stop.h"
#include "table/utils/work_limits.h"
#include "view/virtual_table/row_copy.h"
#include "view/virtual_table/rows_in_place.h"

namespace vv {
namespace {

std::shared_ptr<arrow::DataType> arrow_type(ArrowType type) {
  switch (type) {
    case ArrowType::Null: return arrow::null();
    case ArrowType::Int64: return arrow::int64();
    case ArrowType::UInt64: return arrow::uint64();
    case ArrowType::Float64: return arrow::float64();
    case ArrowType::Utf8: return arrow::utf8();
  }
  return arrow::null();
}

// Results take their buffers from the C library's allocator. The default
// pool reserves fresh arenas of its own: the first query of a process paid
// about 10 ms of page zeroing, and a point query's few small buffers cost
// twice what the C library's warm free lists charge.
arrow::MemoryPool* result_pool() { return arrow::system_memory_pool(); }

// A buffer of the arrays written here, in the C library's heap. A pool
// buffer of any pool but Arrow's default also makes a memory manager object
// of its own: a point query's few small buffers each cost about four times
// what this one allocation does.
class HeapBuffer final : public arrow::MutableBuffer {
 public:
  // The memory is left as it is unless `zeroed`. Arrow's OutOfMemory status
  // when it cannot be had.
  static arrow::Result<std::shared_ptr<arrow::Buffer>> make(int64_t size, bool zeroed = false) {
    const size_t bytes = size > 0 ? static_cast<size_t>(size) : 1;
    void* memory = zeroed ? std::calloc(bytes, 1) : std::malloc(bytes);
    if (!memory) return arrow::Status::OutOfMemory("malloc of size ", size, " failed");
    return std::shared_ptr<arrow::Buffer>(std::make_shared<HeapBuffer>(static_cast<uint8_t*>(memory), size));
  }

  HeapBuffer(uint8_t* memory, int64_t size) : arrow::MutableBuffer(memory, size) {}
  ~HeapBuffer() override { std::free(mutable_data()); }
};

SqlError batch_error(std::string_view message) {
  return SqlError::unsupported("Failed to create Arrow RecordBatch: Invalid argument error: " + std::string(message));
}

using ArrayResult = std::expected<std::shared_ptr<arrow::Array>, SqlError>;

// A builder's refusal (out of memory, or more than 2^31-1 bytes of text in
// one column).
SqlError array_error(const arrow::Status& status) {
  return SqlError::unsupported("Failed to build Arrow array: " + status.ToString());
}

template <class Builder>
ArrayResult finish(Builder& builder) {
  std::shared_ptr<arrow::Array> array;
  if (const arrow::Status status = builder.Finish(&array); !status.ok()) return std::unexpected(array_error(status));
  return array;
}

// The validity bitmap of count cells, valid(i) telling each; none (and no
// buffer made) when every cell is valid. nulls receives the null count.
template <class Valid>
std::expected<std::shared_ptr<arrow::Buffer>, SqlError> validity_bitmap(int64_t count, int64_t& nulls, Valid&& valid) {
  nulls = 0;
  for (int64_t i = 0; i < count; ++i) nulls += !valid(static_cast<size_t>(i));
  if (nulls == 0) return nullptr;
  auto bitmap = HeapBuffer::make(arrow::bit_util::BytesForBits(count), true);
  if (!bitmap.ok()) return std::unexpected(array_error(bitmap.status()));
  uint8_t* bits = (*bitmap)->mutable_data();
  for (int64_t i = 0; i < count; ++i)
    if (valid(static_cast<size_t>(i))) arrow::bit_util::SetBit(bits, i);
  return std::move(*bitmap);
}

// Calls f(const CellView*) once per row of the list, in list order, with
// null for a row the column lacks. A strictly ascending list is read by
// gather_cells (one ordered walk, or a lookup per row when the list is
// short beside the column); any other list by one lookup per row.
template <class F>
void for_each_row_cell(const Column& column, const std::vector<uint64_t>& rows, bool ascending, F&& f) {
  if (!ascending) {
    for (const uint64_t row_id : rows) {
      const std::optional<CellView> cell = column.get_view(row_id);
      f(cell ? &*cell : nullptr);
    }
    return;
  }
  gather_cells(column, rows, [&](size_t, const CellView* cell) { f(cell); });
}

bool strictly_ascending(const std::vector<uint64_t>& rows) {
  for (size_t i = 1; i < rows.size(); ++i) {
    if (rows[i - 1] >= rows[i]) return false;
  }
  return true;
}

template <class T>
const T* cell_as(const CellView* cell) {
  return cell ? std::get_if<T>(cell) : nullptr;
}

// The stored bits of the listed rows' cells, and per row whether the column
// holds a value there (state 0), is Null (1) or lacks the row (2); the stop
// when the work limits stop the read.
std::expected<ColumnCells, SqlError> read_row_bits(const Column& column, const std::vector<uint64_t>& rows) {
  ColumnCells out;
  out.bits.resize(rows.size());
  out.state.resize(rows.size());
  if (!read_bits_at(column, rows, out.bits.data(), out.state.data())) return std::unexpected(SqlError::work_stopped());
  return out;
}

template <class T>
constexpr ColumnType column_type_of() {
  if constexpr (std::is_same_v<T, int64_t>) return ColumnType::Int64;
  if constexpr (std::is_same_v<T, double>) return ColumnType::Float64;
  return ColumnType::UInt64;
}

// The array of a numeric column of T's own type: the stored bits are the
// values' own representation, so they are read straight into the array's
// value buffer; a validity bitmap is made only when some row is null or
// missing.
template <class T>
ArrayResult stored_numeric_array(const Column& column, const std::vector<uint64_t>& rows,
                                 std::shared_ptr<arrow::DataType> type) {
  static_assert(sizeof(T) == sizeof(uint64_t));
  const int64_t count = static_cast<int64_t>(rows.size());
  auto values = HeapBuffer::make(count * static_cast<int64_t>(sizeof(T)));
  if (!values.ok()) return std::unexpected(array_error(values.status()));
  std::vector<uint8_t> state(rows.size());
  uint64_t* const bits = reinterpret_cast<uint64_t*>((*values)->mutable_data());
  if (!read_bits_at(column, rows, bits, state.data())) return std::unexpected(SqlError::work_stopped());
  // read_bits gives 0 for a value, 1 for Null, 2 for a missing row.
  int64_t nulls = 0;
  VV_TRY(validity, validity_bitmap(count, nulls, [&](size_t i) { return state[i] == 0; }));
  return arrow::MakeArray(
      arrow::ArrayData::Make(std::move(type), count, {std::move(validity), std::move(*values)}, nulls));
}

// A numeric array: each cell of the variant T gives its value, anything else
// a null. A column of another type holds no cell of T: all count cells are
// null.
template <class Builder, class T>
ArrayResult numeric_array(const Column* column, const std::vector<uint64_t>& rows, size_t count) {
  if (column && column->type() == column_type_of<T>())
    return stored_numeric_array<T>(*column, rows, arrow::TypeTraits<typename Builder::TypeClass>::type_singleton());
  Builder builder(result_pool());
  if (const arrow::Status status = builder.AppendNulls(static_cast<int64_t>(count)); !status.ok())
    return std::unexpected(array_error(status));
  return finish(builder);
}

// An Arrow buffer over the bits of cells read beforehand, keeping them.
class CellBitsBuffer : public arrow::Buffer {
 public:
  explicit CellBitsBuffer(std::shared_ptr<const ColumnCells> cells)
      : arrow::Buffer(reinterpret_cast<const uint8_t*>(cells->bits.data()),
                      static_cast<int64_t>(cells->bits.size() * sizeof(uint64_t))),
        cells_(std::move(cells)) {}

 private:
  std::shared_ptr<const ColumnCells> cells_;
};

// The array of a numeric column from its cells already read, in the
// column's own type: the bits are the values, shared rather than copied; a
// validity bitmap only when some row is null or missing.
ArrayResult array_from_cells(std::shared_ptr<arrow::DataType> type, std::shared_ptr<const ColumnCells> cells) {
  const int64_t count = static_cast<int64_t>(cells->bits.size());
  int64_t nulls = 0;
  VV_TRY(validity, validity_bitmap(count, nulls, [&](size_t i) { return cells->state[i] == 0; }));
  auto values = std::make_shared<CellBitsBuffer>(std::move(cells));
  return arrow::MakeArray(
      arrow::ArrayData::Make(std::move(type), count, {std::move(validity), std::move(values)}, nulls));
}

// The rows of a column, ascending, and its cells over them, in one walk.
struct RowsWithCells {
  std::vector<uint64_t> rows;
  std::shared_ptr<ColumnCells> cells = std::make_shared<ColumnCells>();
};

RowsWithCells rows_with_cells(const Column& column) {
  RowsWithCells out;
  const size_t expected = column.row_count();
  out.rows.reserve(expected);
  out.cells->bits.reserve(expected);
  out.cells->state.reserve(expected);
  column.for_each_bits([&](uint64_t row_id, uint64_t bits, bool is_null) {
    out.rows.push_back(row_id);
    out.cells->bits.push_back(bits);
    out.cells->state.push_back(is_null ? 1 : 0);
  });
  return out;
}

// A column whose cells over the rows its source gives were read beforehand,
// with those cells.
using ReadColumn = std::pair<const Column*, std::shared_ptr<const ColumnCells>>;

// The texts of UInt64 cells that are keys of the data dictionary: each
// distinct key looked up once, its text listed once; slot[i] is 1 + the
// position of row i's text, 0 when row i has none (null, missing, or not
// a key).
struct KeyTexts {
  std::vector<std::string_view> texts;
  std::vector<uint32_t> slot;
  uint64_t bytes = 0;  // of all rows' texts together
  int64_t nulls = 0;
};

//
// A column of many distinct keys takes tens of bytes for each: every
// stretch of rows asks the work limits first for what growing the lookup
// table and the text list for its keys would take. A stop leaves the texts
// unfinished; the caller finds it.
KeyTexts key_texts(const ColumnCells& keys, const DataTexts& dictionary) {
  KeyTexts out;
  out.slot.resize(keys.bits.size());
  FlatHashMap64<uint32_t> slot_of;
  for (size_t i = 0; i < keys.bits.size(); ++i) {
    if (i % kMeasureRows == 0) {
      const size_t more = std::min<size_t>(kMeasureRows, keys.bits.size() - i);
      const size_t listed = out.texts.size() + more;
      uint64_t bytes = slot_of.growth_bytes(more);
      if (listed > out.texts.capacity()) bytes += std::max(2 * out.texts.capacity(), listed) * sizeof(std::string_view);
      if (!work_continues(0, bytes)) return out;
    }
    uint32_t slot = 0;
    if (keys.state[i] == 0) {
      const auto [cached, fresh] = slot_of.try_emplace(keys.bits[i], 0);
      if (fresh) {
        if (const std::optional<std::string_view> text = dictionary.find(keys.bits[i])) {
          out.texts.push_back(*text);
          *cached = static_cast<uint32_t>(out.texts.size());
        }
      }
      slot = *cached;
    }
    out.slot[i] = slot;
    if (slot) {
      out.bytes += out.texts[slot - 1].size();
    } else {
      ++out.nulls;
    }
  }
  return out;
}

// The text array of those rows, its buffers written directly: offsets, the
// texts one after another, and a validity bitmap only when some row has no
// text. The texts fit in ResultSetArrow::kMaxTextBytes.
ArrayResult text_array_of(const KeyTexts& texts) {
  const int64_t count = static_cast<int64_t>(texts.slot.size());
  auto offsets = HeapBuffer::make((count + 1) * static_cast<int64_t>(sizeof(int32_t)));
  if (!offsets.ok()) return std::unexpected(array_error(offsets.status()));
  auto data = HeapBuffer::make(static_cast<int64_t>(texts.bytes));
  if (!data.ok()) return std::unexpected(array_error(data.status()));
  std::shared_ptr<arrow::Buffer> validity;
  uint8_t* valid_bits = nullptr;
  if (texts.nulls > 0) {
    auto bitmap = HeapBuffer::make(arrow::bit_util::BytesForBits(count), true);
    if (!bitmap.ok()) return std::unexpected(array_error(bitmap.status()));
    validity = std::move(*bitmap);
    valid_bits = validity->mutable_data();
  }
  auto* offset = reinterpret_cast<int32_t*>((*offsets)->mutable_data());
  uint8_t* chars = (*data)->mutable_data();
  int32_t at = 0;
  for (int64_t i = 0; i < count; ++i) {
    offset[i] = at;
    if (const uint32_t slot = texts.slot[static_cast<size_t>(i)]) {
      const std::string_view text = texts.texts[slot - 1];
      if (!text.empty()) std::memcpy(chars + at, text.data(), text.size());
      at += static_cast<int32_t>(text.size());
      if (valid_bits) arrow::bit_util::SetBit(valid_bits, i);
    }
  }
  offset[count] = at;
  return arrow::MakeArray(arrow::ArrayData::Make(
      arrow::utf8(), count, {std::move(validity), std::move(*offsets), std::move(*data)}, texts.nulls));
}

// The texts of a String column's cells read beforehand: its text list, and
// per row 1 + its text id, 0 for a row without text.
KeyTexts id_texts(const ColumnCells& ids, std::vector<std::string_view> list) {
  KeyTexts out;
  out.texts = std::move(list);
  out.slot.resize(ids.bits.size());
  for (size_t i = 0; i < ids.bits.size(); ++i) {
    const bool text = ids.state[i] == 0 && ids.bits[i] < out.texts.size();
    out.slot[i] = text ? static_cast<uint32_t>(ids.bits[i] + 1) : 0;
    if (text)
      out.bytes += out.texts[ids.bits[i]].size();
    else
      ++out.nulls;
  }
  return out;
}

// A text array: a String cell gives its text; in a column stored as UInt64,
// a UInt64 cell gives its data-dictionary text or null; anything else null.
// The dictionary is read once, after the column walk.
ArrayResult text_array(const Column* column, const std::vector<uint64_t>* rows, size_t count, bool ascending,
                       const Database3& database, const ColumnCells* read) {
  // The texts of stored keys are views into the dictionary, held until the
  // array has copied them.
  std::optional<DataTexts> dictionary;
  std::optional<KeyTexts> keyed;
  if (column && column->type() == ColumnType::UInt64) {
    std::optional<ColumnCells> own;
    if (!read) VV_ASSIGN(own, read_row_bits(*column, *rows));
    dictionary.emplace(database.read_data_texts());
    keyed = key_texts(read ? *read : *own, *dictionary);
    if (stopped_work()) return std::unexpected(SqlError::work_stopped());
  } else if (column && column->type() == ColumnType::String && read) {
    keyed = id_texts(*read, column->texts());
  }
  if (keyed && keyed->bytes <= static_cast<uint64_t>(ResultSetArrow::kMaxTextBytes)) return text_array_of(*keyed);
  arrow::StringBuilder builder(result_pool());
  arrow::Status status = builder.Reserve(static_cast<int64_t>(count));
  // Appends until the first refusal, which is reported after the walk.
  auto append_text = [&](std::string_view text) {
    if (status.ok()) status = builder.Append(text);
  };
  if (!status.ok()) return std::unexpected(array_error(status));
  if (!column || column->type() == ColumnType::Int64 || column->type() == ColumnType::Float64) {
    // No cell of these is a text.
    status = builder.AppendNulls(static_cast<int64_t>(count));
  } else if (keyed) {
    // Too many bytes for one array: the builder reports it.
    for (size_t i = 0; i < count; ++i) {
      if (keyed->slot[i]) {
        append_text(keyed->texts[keyed->slot[i] - 1]);
      } else {
        builder.UnsafeAppendNull();
      }
    }
  } else {
    for_each_row_cell(*column, *rows, ascending, [&](const CellView* cell) {
      if (const std::string_view* text = cell_as<std::string_view>(cell)) {
        append_text(*text);
      } else {
        builder.UnsafeAppendNull();
      }
    });
  }
  if (!status.ok()) return std::unexpected(array_error(status));
  return finish(builder);
}

// Where an output column's cells are read: the column (null: every cell
// null) at the rows, in output order; `ascending` when they strictly ascend.
// The rows are null when every column was read beforehand (in an order of
// the reader's own), count holds their number. `read`: the column's cells
// at the output rows, when its producer read them already.
struct CellSource {
  const Column* column;
  const std::vector<uint64_t>* rows;
  size_t count;
  bool ascending;
  std::shared_ptr<const ColumnCells> read = nullptr;
};

// `read`: the column's cells over the rows when they were read before,
// with the rows; they serve an array of the column's own type (and must,
// when the source has no row list).
ArrayResult build_array(ArrowType type, const CellSource& source, const Database3& database,
                        const std::shared_ptr<const ColumnCells>& read) {
  const Column* column = source.column;
  // Without a row list every column was read beforehand.
  if (column && !source.rows && !read) internal_stop("Arrow result: a column neither read nor given rows");
  static const std::vector<uint64_t> kNoRows;
  const std::vector<uint64_t>& rows = source.rows ? *source.rows : kNoRows;
  const auto stored = [&](ColumnType storage) { return read && column && column->type() == storage; };
  switch (type) {
    case ArrowType::Null: return std::make_shared<arrow::NullArray>(static_cast<int64_t>(source.count));
    case ArrowType::Int64:
      if (stored(ColumnType::Int64)) return array_from_cells(arrow::int64(), read);
      return numeric_array<arrow::Int64Builder, int64_t>(column, rows, source.count);
    case ArrowType::UInt64:
      if (stored(ColumnType::UInt64)) return array_from_cells(arrow::uint64(), read);
      return numeric_array<arrow::UInt64Builder, uint64_t>(column, rows, source.count);
    case ArrowType::Float64:
      if (stored(ColumnType::Float64)) return array_from_cells(arrow::float64(), read);
      return numeric_array<arrow::DoubleBuilder, double>(column, rows, source.count);
    case ArrowType::Utf8:
      return text_array(column, source.rows, source.count, source.ascending, database,
                        stored(ColumnType::UInt64) || stored(ColumnType::String) ? read.get() : nullptr);
  }
  return std::unexpected(SqlError::unsupported("Unsupported Arrow data type"));
}

// About what build_array takes for a source: a numeric array over cells
// read before shares them and takes at most a validity bitmap; one read
// here takes its values, a bitmap and a state byte per cell while it reads;
// a text array its offsets and, at a guess, a cell's width of text each.
uint64_t array_bytes(ArrowType type, const CellSource& source, const std::shared_ptr<const ColumnCells>& read) {
  constexpr uint64_t kGuessedTextBytes = 12;
  const uint64_t count = source.count;
  const uint64_t bitmap = count / 8 + 1;
  const auto stored = [&](ColumnType storage) { return read && source.column && source.column->type() == storage; };
  switch (type) {
    case ArrowType::Null: return 0;
    case ArrowType::Int64:
    case ArrowType::UInt64:
    case ArrowType::Float64: {
      const ColumnType storage = type == ArrowType::Int64    ? ColumnType::Int64
                                 : type == ArrowType::UInt64 ? ColumnType::UInt64
                                                             : ColumnType::Float64;
      return stored(storage) ? bitmap : count * (sizeof(uint64_t) + 1) + bitmap;
    }
    case ArrowType::Utf8: return count * (sizeof(int32_t) + kGuessedTextBytes) + bitmap;
  }
  return 0;
}

// An output column as the result computes it: its name, its type and its
// cells when they were read before its array is built.
struct ComputedColumn {
  std::string name;
  ArrowType type;
  std::shared_ptr<const ColumnCells> read;
};

// One field of an answer: its name (a view of the output or display names
// it was made from) and type, every field nullable, and the position in
// column_ids of the column whose cells it shows.
struct AnswerField {
  std::string_view name;
  ArrowType type;
  size_t from;
};

// Lists of at most this many columns (or ids) are searched by a walk, which
// for a few columns costs less than building a flat table; longer ones (a
// wide table's) through a flat table built once.
constexpr size_t kWalkedColumns = 16;

// Where each answer column comes from, by position in column_ids: the ids
// rearranged to follow the names when names and computed names correspond
// one to one, else the ids as given; a repeated id is read at its first
// position. Appends one field per answer column with only its `from` set.
void column_order(const std::vector<uint64_t>& column_ids, const std::vector<ComputedColumn>& computed,
                  const std::vector<std::string>& names, std::vector<AnswerField>& fields) {
  FlatHashMap64<size_t> first_position;
  const bool keyed = column_ids.size() > kWalkedColumns;
  if (keyed) {
    first_position.reserve(column_ids.size());
    for (size_t i = 0; i < column_ids.size(); ++i) first_position.try_emplace(column_ids[i], i);
  }
  const auto first_of = [&](uint64_t id) {
    if (keyed) return *first_position.find(id);
    return static_cast<size_t>(std::find(column_ids.begin(), column_ids.end(), id) - column_ids.begin());
  };
  const auto add = [&](uint64_t id) { fields.push_back({{}, ArrowType::Null, first_of(id)}); };
  const auto as_given = [&] {
    fields.clear();
    for (const uint64_t id : column_ids) add(id);
  };
  const auto same_names = [&] {
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] != computed[i].name) return false;
    return true;
  };
  // Names in the computed order (the usual case) pair each id with itself,
  // or repeat a name, and either way keep the ids as given.
  if (names.size() != computed.size() || same_names()) return as_given();
  std::unordered_map<std::string_view, size_t> position;
  for (size_t i = 0; i < computed.size(); ++i) {
    if (!position.emplace(computed[i].name, i).second) return as_given();
  }
  std::vector<bool> met(computed.size());
  for (const std::string& name : names) {
    const auto found = position.find(name);
    if (found == position.end() || met[found->second]) return as_given();
    met[found->second] = true;
    add(column_ids[found->second]);
  }
}

// The schema of the fields: this thread's last one when its fields were the
// same. Answers of one shape, such as a run of point queries, then make no
// field objects, and the stream writer recognises their schema at once.
std::shared_ptr<arrow::Schema> result_schema(const std::vector<AnswerField>& fields) {
  struct Last {
    std::vector<std::pair<std::string, ArrowType>> fields;
    std::shared_ptr<arrow::Schema> schema;
  };
  thread_local Last last;
  const auto same = [&] {
    if (!last.schema || last.fields.size() != fields.size()) return false;
    for (size_t i = 0; i < fields.size(); ++i)
      if (last.fields[i].first != fields[i].name || last.fields[i].second != fields[i].type) return false;
    return true;
  };
  if (same()) return last.schema;
  arrow::FieldVector made;
  made.reserve(fields.size());
  last.fields.clear();
  for (const AnswerField& field : fields) {
    made.push_back(arrow::field(std::string(field.name), arrow_type(field.type), true));
    last.fields.emplace_back(field.name, field.type);
  }
  last.schema = arrow::schema(std::move(made));
  return last.schema;
}

// The fields of an answer, one per array in order, and the output columns
// as computed, by position in column_ids.
struct AnswerFields {
  std::vector<AnswerField> fields;
  std::vector<ComputedColumn> columns;
};

// A column as the key of a flat table: its address.
uint64_t key_of(const Column* column) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(column)); }

// A borrowed callable that gives an output column's source by its position
// in column_ids; what it refers to must outlive the call it is passed to.
// Cheaper than a std::function, which would put a lambda's captures on the
// heap. By position, so that a caller that has each column's source at hand
// (a wide table's columns) gives it without a look-up by id.
class SourceOf {
 public:
  // Implicit, so that a lambda is passed where a source is asked for.
  template <class F>
  SourceOf(const F& source)
      : object_(&source),
        call_([](const void* object, size_t position) { return (*static_cast<const F*>(object))(position); }) {}
  CellSource operator()(size_t position) const { return call_(object_, position); }

 private:
  const void* object_;
  CellSource (*call_)(const void*, size_t);
};

// The fields of the answer over each output column's source. The fields'
// names view output_names and display_names.
std::expected<AnswerFields, SqlError> answer_fields(SourceOf source_of, std::span<const ReadColumn> read_before,
                                                    const Database3& database, const std::vector<uint64_t>& column_ids,
                                                    const FlatHashMap64<uint64_t>& name_hashes,
                                                    const std::vector<ArrowType>& types,
                                                    const std::vector<std::string>& output_names,
                                                    const std::vector<std::string>& display_names) {
  // Output names paired with display names by position; a later equal
  // output name wins. Display names that all equal their output names (a
  // wildcard's) rename nothing.
  std::unordered_map<std::string_view, std::string_view> aliases;
  const bool has_aliases =
      !output_names.empty() && display_names != output_names && display_names.size() == output_names.size();
  if (has_aliases) {
    for (size_t i = 0; i < output_names.size(); ++i) aliases[output_names[i]] = display_names[i];
  }

  if (types.size() != column_ids.size()) internal_stop("Arrow result: not one type per output column");
  // The place in read_before of the cells read before for each column; a
  // later entry for a column wins.
  FlatHashMap64<size_t> read_cells;
  const bool keyed = read_before.size() > kWalkedColumns;
  if (keyed) {
    read_cells.reserve(read_before.size());
    for (size_t k = 0; k < read_before.size(); ++k) read_cells[key_of(read_before[k].first)] = k;
  }
  const auto read_at = [&](const Column* column) -> const std::shared_ptr<const ColumnCells>* {
    if (keyed) {
      const size_t* found = read_cells.find(key_of(column));
      return found ? &read_before[*found].second : nullptr;
    }
    for (size_t k = read_before.size(); k-- > 0;)
      if (read_before[k].first == column) return &read_before[k].second;
    return nullptr;
  };
  AnswerFields out;
  out.columns.reserve(column_ids.size());
  PollEvery columns(kColumnsPerPoll);
  for (size_t position = 0; position < column_ids.size(); ++position) {
    const uint64_t id = column_ids[position];
    const uint64_t* hash = name_hashes.find(id);
    const uint64_t key = hash ? *hash : id;
    std::optional<std::string> name = database.get_metadata_string(key);
    if (!name) name = "col_" + std::to_string(key);
    if (has_aliases) {
      if (const auto alias = aliases.find(*name); alias != aliases.end()) *name = alias->second;
    }
    if (!columns.step()) return std::unexpected(SqlError::work_stopped());
    const CellSource source = source_of(position);
    std::shared_ptr<const ColumnCells> cells = source.read;
    if (!source.read && source.column)
      if (const std::shared_ptr<const ColumnCells>* read = read_at(source.column)) cells = *read;
    out.columns.push_back({std::move(*name), types[out.columns.size()], std::move(cells)});
  }

  out.fields.reserve(column_ids.size());
  column_order(column_ids, out.columns, display_names.empty() ? output_names : display_names, out.fields);
  if (out.fields.empty()) return std::unexpected(batch_error("must either specify a row count or at least one column"));
  if (output_names.size() < out.fields.size()) {
    return std::unexpected(batch_error("number of columns(" + std::to_string(out.fields.size()) +
                                       ") must match number of fields(" + std::to_string(output_names.size()) +
                                       ") in schema"));
  }
  for (size_t i = 0; i < out.fields.size(); ++i) {
    AnswerField& field = out.fields[i];
    field.name = i < display_names.size() && !display_names[i].empty() ? display_names[i] : output_names[i];
    field.type = out.columns[field.from].type;
  }
  return out;
}

// The record batch of the fields, each array built from its source.
std::expected<std::shared_ptr<arrow::RecordBatch>, SqlError> batch_of(const AnswerFields& answer,
                                                                      const std::shared_ptr<arrow::Schema>& schema,
                                                                      SourceOf source_of, const Database3& database) {
  arrow::ArrayVector arrays;
  arrays.reserve(answer.fields.size());
  for (const AnswerField& field : answer.fields) {
    const CellSource source = source_of(field.from);
    // An array's buffers (values, validity, text offsets) are filled at once.
    if (!work_continues(source.count, array_bytes(field.type, source, answer.columns[field.from].read)))
      return std::unexpected(SqlError::work_stopped());
    VV_TRY(array, build_array(field.type, source, database, answer.columns[field.from].read));
    arrays.push_back(std::move(array));
  }
  const int64_t row_count = arrays.front()->length();
  return arrow::RecordBatch::Make(schema, row_count, std::move(arrays));
}

// The record batch with each output column's cells read from its source.
std::expected<std::shared_ptr<arrow::RecordBatch>, SqlError> make_batch(
    SourceOf source_of, std::span<const ReadColumn> read_before, const Database3& database,
    const std::vector<uint64_t>& column_ids, const FlatHashMap64<uint64_t>& name_hashes,
    const std::vector<ArrowType>& types, const std::vector<std::string>& output_names,
    const std::vector<std::string>& display_names) {
  VV_TRY(answer,
         answer_fields(source_of, read_before, database, column_ids, name_hashes, types, output_names, display_names));
  return batch_of(answer, result_schema(answer.fields), source_of, database);
}

// The cells of the output columns at a list of rows short enough to be
// read by one lookup per row: every numeric column at once, so that each
// row is searched for in one column and read in the others where it lies
// (Column::read_bits_across). A String column (only result tables have
// them) keeps its own road: its array reads texts, not text ids. Nothing
// for longer lists.
std::vector<ReadColumn> read_few_rows(const VirtualTable2& table, const std::vector<uint64_t>& column_ids,
                                      const std::vector<uint64_t>& rows) {
  std::vector<ReadColumn> read;
  if (rows.empty() || rows.size() >= Column::kFewRows) return read;
  std::vector<const Column*> columns;
  FlatHashSet64 listed;
  const bool keyed = column_ids.size() > kWalkedColumns;
  for (const uint64_t id : column_ids) {
    const auto* entry = table.columns().find(id);
    if (!entry || (*entry)->type() == ColumnType::String) continue;
    const bool fresh = keyed ? listed.insert(key_of(entry->get()))
                             : std::find(columns.begin(), columns.end(), entry->get()) == columns.end();
    if (fresh) columns.push_back(entry->get());
  }
  if (columns.empty()) return read;
  std::vector<std::shared_ptr<ColumnCells>> cells(columns.size());
  std::vector<uint64_t*> bits(columns.size());
  std::vector<uint8_t*> state(columns.size());
  for (size_t c = 0; c < columns.size(); ++c) {
    cells[c] = std::make_shared<ColumnCells>();
    cells[c]->bits.resize(rows.size());
    cells[c]->state.resize(rows.size());
    bits[c] = cells[c]->bits.data();
    state[c] = cells[c]->state.data();
  }
  // Too few rows to poll: the read is never stopped.
  if (!Column::read_bits_across(columns, rows, bits, state)) return {};
  read.reserve(columns.size());
  for (size_t c = 0; c < columns.size(); ++c) read.emplace_back(columns[c], std::move(cells[c]));
  return read;
}

ArrowType natural_type(ColumnType type) {
  switch (type) {
    case ColumnType::Int64: return ArrowType::Int64;
    case ColumnType::Float64: return ArrowType::Float64;
    case ColumnType::String: return ArrowType::Utf8;
    case ColumnType::UInt64: break;
  }
  return ArrowType::UInt64;
}

}  // namespace

std::expected<ResultSetArrow, SqlError> ResultSetArrow::from_virtual_table2_sorted_with_mapping_typed(
    const VirtualTable2& table, const Database3& database, const std::vector<uint64_t>& column_ids,
    const FlatHashMap64<uint64_t>& name_hashes, const std::vector<ArrowType>& types,
    const std::vector<std::string>& output_names, const std::vector<std::string>& display_names) {
  if (!table.row_order.empty())
    return from_rows(table, table.row_order, database, column_ids, name_hashes, types, output_names, display_names);
  const Column* first = table.first_column();
  // Each output column's source column, looked up once: a wide table's
  // look-ups by id each touch a map larger than the caches.
  std::vector<const Column*> column_at;
  column_at.reserve(column_ids.size());
  PollEvery looked_up(kColumnsPerPoll);
  for (const uint64_t id : column_ids) {
    if (!looked_up.step()) return std::unexpected(SqlError::work_stopped());
    const auto* column = table.columns().find(id);
    column_at.push_back(column ? column->get() : nullptr);
  }
  // No row order is asked for: the first column, which gives the rows, and
  // the output columns are read side by side in the order of their arrays
  // when they are laid out alike, with no row list.
  if (first) {
    std::vector<const Column*> columns;
    // Each output column's place in `columns` (a column shown twice is read
    // once), none for a column the table lacks.
    std::vector<size_t> place(column_ids.size(), SIZE_MAX);
    FlatHashMap64<size_t> listed;
    listed.reserve(column_ids.size());
    for (size_t i = 0; i < column_at.size(); ++i) {
      if (!column_at[i]) continue;
      const auto [at, added] = listed.try_emplace(key_of(column_at[i]), columns.size());
      if (added) columns.push_back(column_at[i]);
      place[i] = *at;
    }
    const bool first_shown = listed.contains(key_of(first));
    if (!first_shown) columns.insert(columns.begin(), first);
    const size_t checked = first_shown ? 0 : 1;
    if (std::optional<AlignedCells> aligned = read_aligned_cells(columns, checked)) {
      const size_t count = aligned->count;
      std::vector<std::shared_ptr<const ColumnCells>> cells;
      cells.reserve(aligned->cells.size());
      for (ColumnCells& each : aligned->cells) cells.push_back(std::make_shared<const ColumnCells>(std::move(each)));
      const auto source_at = [&](size_t position) {
        const size_t at = place[position];
        return at == SIZE_MAX ? CellSource{nullptr, nullptr, count, false}
                              : CellSource{column_at[position], nullptr, count, false, cells[at]};
      };
      VV_TRY(batch, make_batch(source_at, {}, database, column_ids, name_hashes, types, output_names, display_names));
      return ResultSetArrow(std::move(batch));
    }
  }
  std::vector<uint64_t> rows;
  std::vector<ReadColumn> read;
  // A numeric first column gives the rows and its own cells in one walk.
  if (first && first->type() != ColumnType::String) {
    RowsWithCells listed = rows_with_cells(*first);
    rows = std::move(listed.rows);
    read.emplace_back(first, std::move(listed.cells));
  } else if (first) {
    rows = first->row_ids();
  }
  VV_TRY(batch, make_batch([&](size_t position) { return CellSource{column_at[position], &rows, rows.size(), true}; },
                           read, database, column_ids, name_hashes, types, output_names, display_names));
  return ResultSetArrow(std::move(batch));
}

std::expected<std::variant<ResultSetArrow, ResultSetArrow::Stream>, SqlError> ResultSetArrow::stream_of_table(
    const VirtualTable2& table, const Database3& database, const std::vector<uint64_t>& column_ids,
    const FlatHashMap64<uint64_t>& name_hashes, const std::vector<ArrowType>& types,
    const std::vector<std::string>& output_names, const std::vector<std::string>& display_names) {
  using Answer = std::variant<ResultSetArrow, Stream>;
  const auto built = [&]() -> std::expected<Answer, SqlError> {
    VV_TRY(result, from_virtual_table2_sorted_with_mapping_typed(table, database, column_ids, name_hashes, types,
                                                                 output_names, display_names));
    return Answer(std::in_place_type<ResultSetArrow>, std::move(result));
  };
  const Column* first = table.first_column();
  if (!table.row_order.empty() || !first || first->row_count() < kPlannedRows) return built();
  std::shared_ptr<const Column> first_shared;
  table.columns().for_each([&](uint64_t, const std::shared_ptr<Column>& column) {
    if (column.get() == first) first_shared = column;
  });
  // The columns scanned side by side, as the builder's whole-table read
  // takes them: each output column once, after the first column when no
  // output shows it.
  Stream::Reading reading;
  // Each scanned column's place in reading.columns.
  FlatHashMap64<size_t> place;
  place.reserve(column_ids.size());
  for (const uint64_t id : column_ids) {
    const std::shared_ptr<Column>* column = table.columns().find(id);
    if (!column) return built();
    if (place.try_emplace(key_of(column->get()), reading.columns.size()).second) reading.columns.push_back(*column);
  }
  if (!place.contains(key_of(first_shared.get()))) {
    reading.columns.insert(reading.columns.begin(), first_shared);
    reading.checked = 1;
    place.for_each_mut([](uint64_t, size_t& at) { ++at; });
  }
  const auto source_of = [&](size_t position) {
    return CellSource{table.columns().find(column_ids[position])->get(), nullptr, 0, false};
  };
  VV_TRY(answer, answer_fields(source_of, {}, database, column_ids, name_hashes, types, output_names, display_names));
  for (const AnswerField& field : answer.fields) {
    const Column* column = source_of(field.from).column;
    const ArrowType type = field.type;
    const bool keys = column->type() == ColumnType::UInt64 && type == ArrowType::Utf8;
    if (type != natural_type(column->type()) && !keys) return built();
    reading.fields.emplace_back(*place.find(key_of(column)), type);
  }
  reading.schema = result_schema(answer.fields);
  reading.database = &database;
  // By row lists: the rows of the first column, every output column read
  // at them (a row a column lacks is null), as the builder reads columns
  // that are not laid out alike.
  reading.rebuild = [first_shared, columns = reading.columns, fields = reading.fields, schema = reading.schema,
                     database = &database]() -> std::expected<std::shared_ptr<arrow::RecordBatch>, SqlError> {
    const std::vector<uint64_t> rows = first_shared->row_ids();
    arrow::ArrayVector arrays;
    for (const auto& [position, type] : fields) {
      VV_TRY(array,
             build_array(type, CellSource{columns[position].get(), &rows, rows.size(), true}, *database, nullptr));
      arrays.push_back(std::move(array));
    }
    return arrow::RecordBatch::Make(schema, static_cast<int64_t>(rows.size()), std::move(arrays));
  };
  std::optional<Stream> planned = Stream::plan(std::move(reading));
  if (stopped_work()) return std::unexpected(SqlError::work_stopped());
  if (!planned) return built();
  return Answer(std::in_place_type<Stream>, std::move(*planned));
}

std::expected<ResultSetArrow, SqlError> ResultSetArrow::from_rows(
    const VirtualTable2& table, const std::vector<uint64_t>& rows, const Database3& database,
    const std::vector<uint64_t>& column_ids, const FlatHashMap64<uint64_t>& name_hashes,
    const std::vector<ArrowType>& types, const std::vector<std::string>& output_names,
    const std::vector<std::string>& display_names) {
  const bool ascending = strictly_ascending(rows);
  const std::vector<ReadColumn> read = read_few_rows(table, column_ids, rows);
  VV_TRY(batch, make_batch(
                    [&](size_t position) {
                      const auto* column = table.columns().find(column_ids[position]);
                      return CellSource{column ? column->get() : nullptr, &rows, rows.size(), ascending};
                    },
                    read, database, column_ids, name_hashes, types, output_names, display_names));
  return ResultSetArrow(std::move(batch));
}

std::expected<ResultSetArrow, SqlError> ResultSetArrow::from_rows_in_place(
    const RowsInPlace& in_place, const Database3& database, const std::vector<uint64_t>& column_ids,
    const FlatHashMap64<uint64_t>& name_hashes, const std::vector<ArrowType>& types,
    const std::vector<std::string>& output_names, const std::vector<std::string>& display_names) {
  static const std::vector<uint64_t> kNone;
  std::vector<bool> ascending;
  for (const std::vector<uint64_t>& rows : in_place.rows) ascending.push_back(strictly_ascending(rows));
  VV_TRY(batch, make_batch(
                    [&](size_t position) {
                      const ColumnInPlace* column = in_place.columns.find(column_ids[position]);
                      if (column && column->cells)
                        return CellSource{column->column.get(), &kNone, in_place.count(), false, column->cells};
                      const std::vector<uint64_t>& rows = column                  ? in_place.rows[column->list]
                                                          : in_place.rows.empty() ? kNone
                                                                                  : in_place.rows.front();
                      return CellSource{column ? column->column.get() : nullptr, &rows, in_place.count(),
                                        column ? static_cast<bool>(ascending[column->list]) : false};
                    },
                    {}, database, column_ids, name_hashes, types, output_names, display_names));
  return ResultSetArrow(std::move(batch));
}

uint64_t ResultSetArrow::row_count() const { return static_cast<uint64_t>(batch_->num_rows()); }

std::vector<std::string> ResultSetArrow::field_names() const { return batch_->schema()->field_names(); }

std::vector<ArrowType> ResultSetArrow::field_types() const {
  std::vector<ArrowType> out;
  for (const auto& field : batch_->schema()->fields()) {
    switch (field->type()->id()) {
      case arrow::Type::INT64: out.push_back(ArrowType::Int64); break;
      case arrow::Type::UINT64: out.push_back(ArrowType::UInt64); break;
      case arrow::Type::DOUBLE: out.push_back(ArrowType::Float64); break;
      case arrow::Type::STRING: out.push_back(ArrowType::Utf8); break;
      default: out.push_back(ArrowType::Null); break;
    }
  }
  return out;
}

}  // namespace vv
