// Whole tables to and from the Python data libraries: to_pandas, to_numpy
// and from_pandas. pandas and numpy are imported only here, when a function
// needs them.
//
// Bulk paths: to_pandas and to_numpy fill numeric columns straight into
// numpy buffers, with the dtypes pandas and numpy would infer from the Python
// values; from_pandas reads each DataFrame column with its own dtype (numeric
// ones from their buffers, one pass each, straight into the stored bits;
// texts coded, each distinct text hashed and kept once, from Arrow arrays or
// from Python objects, object_texts.h) and stores the rows as one
// typed batch (Database3::insert_batch), converted, checked for memory and
// stored into a table that enters the catalog only once it holds them all: a
// load is refused where converting and inserting its rows one by one would
// first fail (a row's sampled memory check counts the rows before it as
// stored, so a load stops near the cap), and a refused or interrupted load
// (SIGINT, between two steps of its columns, call_limits.h) leaves no table.
// A load prints one memory warning at most.
//
// Nothing Python hands back is trusted for sizes: the array numpy.empty
// returns is checked before it is written, and each DataFrame column's own
// length is checked against df.shape before anything is sized by it.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/arrow_texts.h"
#include "lib/binding.h"
#include "lib/call_limits.h"
#include "lib/cell_values.h"
#include "lib/functions.h"
#include "lib/object_texts.h"
#include "lib/python_buffer.h"
#include "lib/python_values.h"
#include "lib/resource_monitor.h"
#include "lib/table_access.h"
#include "lib/text_room.h"
#include "lib/thread_slots.h"
#include "table/utils/flat_hash.h"
#include "table/utils/internal_stop.h"
#include "table/utils/name_hash.h"
#include "table/utils/work_limits.h"

namespace vv::py {
namespace {

constexpr const char* kNoPandas = "pandas is not installed. Please install it with: pip install pandas";
constexpr const char* kNoNumpy = "numpy is not installed. Please install it with: pip install numpy";

[[noreturn]] void refuse_numpy_empty(const char* dtype, size_t n) {
  raise_value_error(std::string("numpy.empty did not give a writable C-contiguous ") + dtype + " array of " +
                    std::to_string(n) + " elements");
}

// Whether a buffer's format is the one numpy gives for the dtype ("int64",
// "uint64" or "float64") on this machine, with or without a byte-order
// prefix of native or little-endian order.
bool format_of_dtype(const char* format, std::string_view dtype) {
  std::string_view text = format ? format : "B";
  if (!text.empty() && (text[0] == '@' || text[0] == '=' || text[0] == '<')) text.remove_prefix(1);
  if (dtype == "int64") return text == "l" || text == "q";
  if (dtype == "uint64") return text == "L" || text == "Q";
  if (dtype == "float64") return text == "d";
  return false;
}

// A new one-dimensional numpy array of n elements of the dtype, its elements
// written by fill(T* first). What numpy.empty gives is checked before a byte
// is written, since numpy.empty is only a module attribute that Python code
// may replace: it must be a numpy.ndarray (that very type, known by its C
// name, not a subclass or a look-alike) whose buffer is writable,
// C-contiguous, one-dimensional, n elements long, sizeof(T) bytes per element
// and of the dtype's format. Anything else is refused with the ValueError
// "numpy.empty did not give a writable C-contiguous {dtype} array of {n}
// elements". The buffer stays held while fill runs, which runs no Python code.
template <class T, class Fill>
PyRef numpy_array(PyObject* numpy, const char* dtype, size_t n, Fill fill) {
  static_assert(sizeof(T) == 8);
  PyRef array = check(PyObject_CallMethod(numpy, "empty", "(ns)", static_cast<Py_ssize_t>(n), dtype));
  if (std::strcmp(Py_TYPE(array.get())->tp_name, "numpy.ndarray") != 0) refuse_numpy_empty(dtype, n);
  PythonBuffer buffer;
  if (!buffer.acquire(array.get(), PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS | PyBUF_FORMAT)) refuse_numpy_empty(dtype, n);
  const Py_buffer& view = buffer.view();
  const auto size = static_cast<Py_ssize_t>(n);
  const auto item = static_cast<Py_ssize_t>(sizeof(T));
  const bool fits = !view.readonly && (view.buf || n == 0) && view.ndim == 1 && view.shape && view.shape[0] == size &&
                    view.itemsize == item && view.len == size * item && format_of_dtype(view.format, dtype);
  if (!fits) refuse_numpy_empty(dtype, n);
  fill(static_cast<T*>(view.buf));
  return array;
}

using ColumnCells = Database3::ColumnCells;

template <class T>
constexpr CatalogType catalog_type_of() {
  if constexpr (std::is_same_v<T, int64_t>) return CatalogType::Int64;
  if constexpr (std::is_same_v<T, double>) return CatalogType::Float64;
  return CatalogType::UInt64;
}

// Row i's number when it holds its column's variant T.
template <class T>
std::optional<T> number_at(const ColumnCells& cells, size_t i) {
  if (!holds_typed_value(cells, i, catalog_type_of<T>())) return std::nullopt;
  return std::bit_cast<T>(cells.bits[i]);
}

// A numeric column for pandas.DataFrame: the array pandas builds from the
// list of the cells' Python values. Without rows, or when no cell has its
// column's variant (a list of None), the list itself.
template <class T>
PyRef frame_numbers(const ColumnCells& cells, CatalogType type, PyObject* numpy) {
  const size_t n = cells.size();
  size_t present = 0;
  bool above_int64 = false;
  for (size_t i = 0; i < n; ++i) {
    if (const std::optional<T> value = number_at<T>(cells, i)) {
      ++present;
      if constexpr (std::is_same_v<T, uint64_t>) above_int64 = above_int64 || *value > uint64_t{INT64_MAX};
    }
  }
  if (present == 0) return cell_list(cells, type);
  if (present < n || std::is_same_v<T, double>) {
    // Missing values become NaN in a float64 column.
    return numpy_array<double>(numpy, "float64", n, [&](double* out) {
      for (size_t i = 0; i < n; ++i) {
        const std::optional<T> value = number_at<T>(cells, i);
        out[i] = value ? static_cast<double>(*value) : std::nan("");
      }
    });
  }
  // Every row holds its number: the stored bits are the values.
  const char* dtype = above_int64 ? "uint64" : "int64";
  return numpy_array<T>(numpy, dtype, n, [&](T* out) { std::memcpy(out, cells.bits.data(), n * sizeof(T)); });
}

PyRef frame_column(const ColumnCells& cells, CatalogType type, PyObject* numpy) {
  if (numpy && cells.size() > 0) {
    switch (type) {
      case CatalogType::Int64: return frame_numbers<int64_t>(cells, type, numpy);
      case CatalogType::Float64: return frame_numbers<double>(cells, type, numpy);
      case CatalogType::UInt64: return frame_numbers<uint64_t>(cells, type, numpy);
      case CatalogType::String:
      case CatalogType::Other: break;
    }
  }
  return cell_list(cells, type);
}

// The array to_numpy gives for a numeric column: the cell's value when it
// has the column's variant, else 0.
template <class T>
PyRef numpy_numbers(const ColumnCells& cells, PyObject* numpy, const char* dtype) {
  return numpy_array<T>(numpy, dtype, cells.size(), [&](T* out) {
    for (size_t i = 0; i < cells.size(); ++i) out[i] = number_at<T>(cells, i).value_or(T{});
  });
}

// ---- from_pandas ----

// The catalog type of a DataFrame column by the text of its dtype: a dtype
// of numbers or truth values by its name ("int64", "uint8", "float32",
// "bool", "boolean"), also in its Arrow form ("int64[pyarrow]") and inside a
// sparse one ("Sparse[int64, 0]"). A dtype with parameters (Arrow's list,
// struct, map and dictionary types, intervals, datetimes) names the types of
// its parts, not its own, and makes a "STRING" column of texts like every
// other dtype.
CatalogType frame_type(std::string_view dtype) {
  constexpr std::string_view kArrow = "[pyarrow]";
  constexpr std::string_view kSparse = "Sparse[";
  if (dtype.ends_with(kArrow)) dtype.remove_suffix(kArrow.size());
  if (dtype.starts_with(kSparse)) dtype = dtype.substr(kSparse.size(), dtype.find(',') - kSparse.size());
  if (dtype.find_first_of("<>[](), ") != std::string_view::npos) return CatalogType::String;
  if (dtype.find("uint") != std::string_view::npos) return CatalogType::UInt64;
  if (dtype.find("bool") != std::string_view::npos) return CatalogType::Int64;
  if (dtype.find("int32") != std::string_view::npos) return CatalogType::Int64;
  if (dtype.find("int64") != std::string_view::npos) return CatalogType::Int64;
  if (dtype.find("float") != std::string_view::npos) return CatalogType::Float64;
  return CatalogType::String;
}

// The cell of one DataFrame value for a column of the type, or its refusal.
std::expected<ColumnValue, std::string> frame_cell(PyObject* value, CatalogType type, const std::string& label) {
  if (value == Py_None) return Null{};
  const auto cannot = [&](const char* target) {
    return std::unexpected("Cannot convert value for column '" + label + "' to " + target);
  };
  switch (type) {
    case CatalogType::Int64:
      if (PyBool_Check(value)) return int64_t{value == Py_True};
      if (const auto number = index_as_int64(value)) return *number;
      if (const auto number = float_value(value)) return saturating_int64(*number);
      return cannot("INT64");
    case CatalogType::UInt64: {
      if (const auto number = index_as_uint64(value)) return *number;
      const auto negative = [&] { return std::unexpected("Negative value for UINT64 column '" + label + "'"); };
      if (index_as_int64(value)) return negative();
      if (const auto number = float_value(value)) {
        if (std::isnan(*number) || *number < 0) return negative();
        return saturating_uint64(*number);
      }
      return cannot("UINT64");
    }
    case CatalogType::Float64:
      if (const auto number = float_value(value)) return *number;
      if (const auto number = index_as_int64(value)) return static_cast<double>(*number);
      return cannot("FLOAT64");
    case CatalogType::String:
    case CatalogType::Other: break;
  }
  return text_of(value);
}

// Rows stored by one batch at most: a batch numbers its rows in 32 bits.
// Any smaller frame goes in one batch, so that each column's cells form one
// run sorted once; the batch polls the work limits between the steps of its
// columns (converting, laying out, sorting the value index).
constexpr uint64_t kBatchRows = UINT32_MAX;
// About the memory a stored row takes per cell (the cell, its share of the
// value index) and per row (its registered id, and what storing its batch
// needs beside it), a little above what loads of millions of rows were seen
// to take at their peak (12 bytes a cell and 28 a row, numbers and texts
// alike): a row's memory check counts the batch's rows before it as
// stored, as it would find them had each row been inserted on its own.
constexpr uint64_t kStoredCellBytes = 14;
constexpr uint64_t kStoredRowBytes = 30;

// The first cell that cannot be converted, in row-major order.
struct Refusal {
  size_t row;
  std::string text;
};

// How the elements of a numpy buffer read: by their format character.
enum class ElementKind { Bool, Signed, Unsigned, Float, Other };

ElementKind element_kind(const Py_buffer& view) {
  std::string_view format = view.format ? view.format : "B";
  // Native or little-endian byte order only (this is an x86-64 machine).
  if (!format.empty() && (format[0] == '@' || format[0] == '=' || format[0] == '<')) format.remove_prefix(1);
  if (format.size() != 1) return ElementKind::Other;
  switch (format[0]) {
    case '?': return ElementKind::Bool;
    case 'b':
    case 'h':
    case 'i':
    case 'l':
    case 'q': return ElementKind::Signed;
    case 'B':
    case 'H':
    case 'I':
    case 'L':
    case 'Q': return ElementKind::Unsigned;
    case 'f':
    case 'd': return ElementKind::Float;
    default: return ElementKind::Other;
  }
}

// Whether the elements of a one-dimensional buffer map straight onto the
// cells of a column of the type: bool and signed integers for "INT64",
// unsigned integers for "UINT64", floats for "FLOAT64", each giving the cell
// that converting its Python value would give.
bool numbers_fit(const Py_buffer& view, CatalogType type) {
  const ElementKind kind = element_kind(view);
  const Py_ssize_t size = view.itemsize;
  const bool fits = (type == CatalogType::Int64 && (kind == ElementKind::Bool || kind == ElementKind::Signed)) ||
                    (type == CatalogType::UInt64 && kind == ElementKind::Unsigned) ||
                    (type == CatalogType::Float64 && kind == ElementKind::Float);
  return fits && (size == 1 || size == 2 || size == 4 || size == 8) && (kind != ElementKind::Float || size >= 4);
}

// Elements [begin, end) of a buffer, each of type T, as stored bits:
// out[i - begin] = to_bits(element i).
template <class T, class ToBits>
void copy_elements(const Py_buffer& view, size_t begin, size_t end, uint64_t* out, ToBits to_bits) {
  const Py_ssize_t stride = view.strides ? view.strides[0] : view.itemsize;
  const char* at = static_cast<const char*>(view.buf) + static_cast<Py_ssize_t>(begin) * stride;
  for (size_t i = begin; i < end; ++i, at += stride) {
    T value;
    std::memcpy(&value, at, sizeof value);
    *out++ = to_bits(value);
  }
}

// Elements [begin, end) of a buffer that numbers_fit, as the bits a column
// stores for them.
void read_numbers(const Py_buffer& view, size_t begin, size_t end, uint64_t* out) {
  const auto same = [](auto value) { return static_cast<uint64_t>(value); };
  const auto real = [](double value) { return std::bit_cast<uint64_t>(value); };
  switch (element_kind(view)) {
    case ElementKind::Bool:
      return copy_elements<uint8_t>(view, begin, end, out, [](uint8_t byte) { return uint64_t{byte != 0}; });
    case ElementKind::Signed:
      switch (view.itemsize) {
        case 1: return copy_elements<int8_t>(view, begin, end, out, same);
        case 2: return copy_elements<int16_t>(view, begin, end, out, same);
        case 4: return copy_elements<int32_t>(view, begin, end, out, same);
        default: return copy_elements<int64_t>(view, begin, end, out, same);
      }
    case ElementKind::Unsigned:
      switch (view.itemsize) {
        case 1: return copy_elements<uint8_t>(view, begin, end, out, same);
        case 2: return copy_elements<uint16_t>(view, begin, end, out, same);
        case 4: return copy_elements<uint32_t>(view, begin, end, out, same);
        default: return copy_elements<uint64_t>(view, begin, end, out, same);
      }
    case ElementKind::Float:
      if (view.itemsize == 4) return copy_elements<float>(view, begin, end, out, real);
      return copy_elements<double>(view, begin, end, out, real);
    case ElementKind::Other: break;
  }
  internal_stop("read_numbers: a buffer whose numbers do not fit the column");
}

// The bytes a column read value by value takes per row while the batch is
// converted: its list's reference and the row's code (a text) or bits.
uint64_t list_row_bytes(CatalogType type) { return sizeof(PyObject*) + (holds_text(type) ? 4 : 8); }

// Refuses, with the memory text, a conversion about to take `bytes` at once
// that would carry the resident size past the cap. A smaller one is left to
// the rows' sampled checks, which its memory then counts in: a frame of many
// short columns measures no more often than one of few long ones.
void check_room(WarningAllowance& allowance, uint64_t bytes) {
  if (bytes < kMeasureBytes) return;
  if (auto room = check_resources_planned(&allowance, bytes); !room) raise_value_error(room.error());
}

// One DataFrame column (df.iloc[:, position]) ready to be read: the buffer
// of its numbers when they map onto the column's cells, the texts of its
// Arrow arrays for a text column that has them, else the list of its Python
// values (which keeps them alive, and with them the texts viewed in them).
// None moves once acquired.
struct FrameSource {
  CatalogType type = CatalogType::String;
  PythonBuffer numbers;
  bool has_numbers = false;
  std::optional<ArrowTexts> arrow;
  PyRef values;
  // pandas' missing-value marker, which a numeric column reads as Null
  // (as None); null for a text column, where it stays the text of its str.
  PyRef na;
};

// pandas' missing-value marker (pandas.NA), when pandas is loaded, as it is
// when a DataFrame of its own is given; null otherwise.
PyRef pandas_na() {
  const PyRef name = check(PyUnicode_FromString("pandas"));
  const PyRef pandas = PyRef::steal(PyImport_GetModule(name.get()));
  if (!pandas) {
    if (PyErr_Occurred()) propagate();
    return PyRef();
  }
  PyRef na = PyRef::steal(PyObject_GetAttrString(pandas.get(), "NA"));
  if (!na) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) propagate();
    PyErr_Clear();
  }
  return na;
}

// Whether a column's dtype marks its missing values with pandas' marker (the
// nullable and Arrow dtypes do) and the column holds one: its numbers
// buffer, if it gives one, shows them as NaN.
bool holds_na(PyObject* column, PyObject* na) {
  if (!na) return false;
  const PyRef dtype = check(PyObject_GetAttrString(column, "dtype"));
  const PyRef marker = PyRef::steal(PyObject_GetAttrString(dtype.get(), "na_value"));
  if (!marker) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) propagate();
    PyErr_Clear();
    return false;
  }
  if (marker.get() != na) return false;
  const PyRef missing = check(PyObject_CallMethod(column, "isna", nullptr));
  const PyRef any = check(PyObject_CallMethod(missing.get(), "any", nullptr));
  const int holds = PyObject_IsTrue(any.get());
  if (holds < 0) propagate();
  return holds == 1;
}

// Takes hold of DataFrame column `position`. Its length must be `rows` (the
// count of df.shape): it is read first and a disagreement is refused with
// the ValueError "DataFrame shape gives {rows} rows but column '{label}'
// holds {n} values", before anything is sized by it. A column of texts, and
// one read value by value, is checked for memory before its codes or its
// list are made, for them and for what converting it takes (check_room).
void open_frame_column(PyObject* iloc, size_t position, const std::string& label, size_t rows, FrameSource& source,
                       WarningAllowance& allowance) {
  const PyRef all_rows = check(PySlice_New(nullptr, nullptr, nullptr));
  const PyRef index = check(PyLong_FromSize_t(position));
  const PyRef key = check(PyTuple_Pack(2, all_rows.get(), index.get()));
  const PyRef column = check(PyObject_GetItem(iloc, key.get()));
  const auto check_length = [&](Py_ssize_t length) {
    if (length < 0 || static_cast<uint64_t>(length) != rows) {
      raise_value_error("DataFrame shape gives " + std::to_string(rows) + " rows but column '" + label + "' holds " +
                        std::to_string(length) + " values");
    }
  };
  // A column holding pandas' marker goes value by value, where the marker
  // is told apart from NaN.
  if (source.type != CatalogType::String && !holds_na(column.get(), source.na.get())) {
    const PyRef array = check(PyObject_CallMethod(column.get(), "to_numpy", nullptr));
    if (source.numbers.acquire(array.get(), PyBUF_RECORDS_RO) && source.numbers.view().ndim == 1) {
      check_length(source.numbers.view().shape[0]);
      source.has_numbers = numbers_fit(source.numbers.view(), source.type);
      if (source.has_numbers) return;
    }
  }
  if (holds_text(source.type)) {
    const Py_ssize_t length = PyObject_Length(column.get());
    if (length < 0) propagate();
    check_length(length);
    check_room(allowance, rows * sizeof(uint32_t));
    TextRoom room([&](uint64_t bytes) { check_room(allowance, bytes); });
    source.arrow = read_arrow_texts(column.get(), rows, room);
    // A read the work limits stopped leaves the column unread; the caller
    // finds the stop.
    if (source.arrow || stopped_work()) return;
  }
  // Any other column, value by value, from a list of its own that no other
  // code can change. tolist() of ten million objects takes about a second
  // without a look at SIGINT: the list is gathered from slices of the
  // column, the work limits polled between two. A stop leaves the column
  // unread; the caller finds it.
  const PyRef positions = check(PyObject_GetAttrString(column.get(), "iloc"));
  const Py_ssize_t length = PyObject_Length(column.get());
  if (length < 0) propagate();
  check_length(length);
  check_room(allowance, rows * list_row_bytes(source.type));
  PyRef list = check(PyList_New(static_cast<Py_ssize_t>(rows)));
  constexpr size_t kSliceRows = size_t{1} << 20;
  for (size_t begin = 0; begin < rows; begin += kSliceRows) {
    if (!work_continues(0)) return;
    const size_t end = std::min(rows, begin + kSliceRows);
    const PyRef first = check(PyLong_FromSize_t(begin));
    const PyRef last = check(PyLong_FromSize_t(end));
    const PyRef slice = check(PySlice_New(first.get(), last.get(), nullptr));
    const PyRef part = check(PyObject_GetItem(positions.get(), slice.get()));
    const PyRef part_list = check(PyObject_CallMethod(part.get(), "tolist", nullptr));
    const PyRef items = check(PySequence_Fast(part_list.get(), "tolist() did not give a sequence"));
    if (static_cast<size_t>(PySequence_Fast_GET_SIZE(items.get())) != end - begin)
      check_length(static_cast<Py_ssize_t>(begin) + PySequence_Fast_GET_SIZE(items.get()));
    PyObject* const* values = PySequence_Fast_ITEMS(items.get());
    for (size_t i = begin; i < end; ++i)
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), Py_NewRef(values[i - begin]));
  }
  source.values = std::move(list);
}

// A text that a batch's cells hold by hash: the row and column of its first
// place in row-major order.
struct FirstText {
  size_t row;
  size_t column;
  uint64_t hash;
  std::string_view text;
};

// The texts of one batch: each hash with the text of its first place (only
// that place's text is registered when one insertion follows another).
// Converted texts are owned here; texts of str values are viewed in place.
struct BatchTexts {
  std::vector<FirstText> firsts;
  FlatHashMap64<size_t> first_of;  // hash -> its entry in firsts
  std::deque<std::string> owned;

  // Texts viewed in firsts that another reader converted: a deque keeps its
  // elements in place when it moves.
  void keep_alive(std::deque<std::string> more) { converted.push_back(std::move(more)); }

  // The hash of a text met at (row, column), noting the place when it is
  // the hash's first in row-major order so far.
  template <class Text>
  uint64_t note(size_t row, size_t column, Text&& text) {
    const uint64_t hash = name_hash(text);
    note_hashed(row, column, hash, std::forward<Text>(text));
    return hash;
  }
  // The same for a text whose hash the caller has.
  template <class Text>
  void note_hashed(size_t row, size_t column, uint64_t hash, Text&& text) {
    auto [entry, added] = first_of.try_emplace(hash, firsts.size());
    if (added) {
      firsts.push_back({row, column, hash, keep(std::forward<Text>(text))});
    } else if (row < firsts[*entry].row) {
      // Seen before only in an earlier column, at a later row.
      firsts[*entry] = {row, column, hash, keep(std::forward<Text>(text))};
    }
  }

 private:
  std::vector<std::deque<std::string>> converted;

  std::string_view keep(std::string_view text) { return text; }
  std::string_view keep(std::string&& text) { return owned.emplace_back(std::move(text)); }
};

// The stored bits of a converted cell of a numeric column.
uint64_t number_bits(const ColumnValue& cell) {
  if (const int64_t* number = std::get_if<int64_t>(&cell)) return std::bit_cast<uint64_t>(*number);
  if (const double* real = std::get_if<double>(&cell)) return std::bit_cast<uint64_t>(*real);
  return std::get<uint64_t>(cell);
}

// Whether a buffer that numbers_fit holds each cell's bits as they are: 8
// bytes per element, one after another, of the column's own kind.
bool bits_as_stored(const Py_buffer& view, CatalogType type) {
  const ElementKind kind = element_kind(view);
  const bool same_kind = (type == CatalogType::Int64 && kind == ElementKind::Signed) ||
                         (type == CatalogType::UInt64 && kind == ElementKind::Unsigned) ||
                         (type == CatalogType::Float64 && kind == ElementKind::Float);
  return same_kind && view.itemsize == 8 && (!view.strides || view.strides[0] == 8);
}

// Rows [0, limit) of a column read from its Arrow arrays into the batch
// column, coded: each distinct text's hash once, each row's code, and the
// texts noted in `texts` at their first rows as those of column `column`. A
// row without a value takes what tolist() gives for it: None is Null, any
// other object its text.
void read_arrow_rows(ArrowTexts& arrow, size_t column, size_t limit, Database3::BatchColumn& out, BatchTexts& texts) {
  const size_t count = arrow.texts.size();
  for (size_t k = 0; k < count; ++k)
    if (arrow.first_rows[k] < limit) texts.note_hashed(arrow.first_rows[k], column, arrow.hashes[k], arrow.texts[k]);
  out.code_bits = std::move(arrow.hashes);
  out.code_bits.push_back(0);
  out.codes = std::move(arrow.codes);
  out.codes.resize(limit);
  for (const uint32_t row : arrow.missing_rows) {
    if (row >= limit) break;
    out.codes[row] = static_cast<uint32_t>(count);
    if (arrow.missing.get() == Py_None) out.null_rows.push_back(row);
  }
  if (arrow.missing && arrow.missing.get() != Py_None && arrow.missing_rows.front() < limit) {
    const size_t first = arrow.missing_rows.front();
    if (const std::optional<std::string_view> text = utf8_text(arrow.missing.get()))
      out.code_bits[count] = texts.note(first, column, std::string(*text));
    else
      out.code_bits[count] = texts.note(first, column, text_of(arrow.missing.get()));
  }
}

// A column's texts read from its Python objects, as rows begin, begin + 1,
// ... of the batch column, coded (as read_arrow_rows): the texts noted in
// `texts` at their first rows as those of column `column`.
void read_object_rows(ObjectTexts& read, size_t column, size_t begin, Database3::BatchColumn& out, BatchTexts& texts) {
  for (size_t k = 0; k < read.hashes.size(); ++k)
    texts.note_hashed(begin + read.first_rows[k], column, read.hashes[k], read.texts[k]);
  out.code_bits = std::move(read.hashes);
  out.code_bits.push_back(0);
  out.codes = std::move(read.codes);
  out.null_rows = std::move(read.none_rows);
  texts.keep_alive(std::move(read.owned));
}

// Rows [begin, limit) of a source into the batch column, row begin first:
// the stored bits of row i at i - begin (held, lent or coded), null_rows its
// Nulls counted from begin, and the texts noted in `texts` as those of
// column `column`. The first cell that cannot be converted ends the column
// and comes back. A column read from Arrow arrays is one batch (begin 0).
// The column's distinct texts are checked for memory (check_room) as they
// are read and before they are noted.
std::optional<Refusal> read_frame_rows(FrameSource& source, const std::string& label, size_t column, size_t begin,
                                       size_t limit, Database3::BatchColumn& out, BatchTexts& texts,
                                       WarningAllowance& allowance) {
  if (source.has_numbers) {
    const Py_buffer& view = source.numbers.view();
    if (bits_as_stored(view, source.type)) {
      out.lent_bits = std::span<const uint64_t>(static_cast<const uint64_t*>(view.buf) + begin, limit - begin);
      return std::nullopt;
    }
    out.bits.resize(limit - begin);
    read_numbers(view, begin, limit, out.bits.data());
    return std::nullopt;
  }
  if (source.arrow) {
    if (begin != 0) internal_stop("read_frame_rows: Arrow texts past the first batch");
    check_room(allowance, source.arrow->texts.size() * kNotedTextBytes);
    read_arrow_rows(*source.arrow, column, limit, out, texts);
    return std::nullopt;
  }
  // The list keeps its items (the texts viewed in str values included);
  // nothing else holds them while a value's own methods run.
  PyObject* const* items = PySequence_Fast_ITEMS(source.values.get());
  if (holds_text(source.type)) {
    // A stop of the work limits leaves the column unread; the caller finds it.
    TextRoom room([&](uint64_t bytes) { check_room(allowance, bytes); });
    if (std::optional<ObjectTexts> read = read_object_texts(items + begin, limit - begin, room)) {
      check_room(allowance, read->texts.size() * kNotedTextBytes);
      read_object_rows(*read, column, begin, out, texts);
    }
    return std::nullopt;
  }
  out.bits.resize(limit - begin);
  // The objects lie scattered in memory: each is fetched a few rows ahead.
  constexpr size_t kAhead = 8;
  // A stop of the work limits ends the column early; the caller finds it.
  PollEvery poll;
  for (size_t i = begin; i < limit && poll.step(); ++i) {
    if (i + kAhead < limit) __builtin_prefetch(items[i + kAhead]);
    PyObject* const value = items[i];
    uint64_t& bits = out.bits[i - begin];
    if (value == Py_None || value == source.na.get()) {
      out.null_rows.push_back(static_cast<uint32_t>(i - begin));
    } else {
      auto cell = frame_cell(value, source.type, label);
      if (!cell) return Refusal{i, std::move(cell.error())};
      bits = number_bits(*cell);
    }
  }
  return std::nullopt;
}

// The two numbers of df.shape.
std::pair<uint64_t, uint64_t> frame_shape(PyObject* df) {
  const PyRef shape = check(PyObject_GetAttrString(df, "shape"));
  const PyRef items = check(PySequence_Fast(shape.get(), "shape is not a sequence"));
  if (PySequence_Fast_GET_SIZE(items.get()) != 2) {
    PyErr_SetString(PyExc_TypeError, "shape is not a pair");
    propagate();
  }
  uint64_t numbers[2];
  for (Py_ssize_t i = 0; i < 2; ++i) {
    const PyRef index = check(PyNumber_Index(PySequence_Fast_GET_ITEM(items.get(), i)));
    numbers[i] = PyLong_AsUnsignedLongLong(index.get());
    if (numbers[i] == static_cast<uint64_t>(-1) && PyErr_Occurred()) propagate();
  }
  return {numbers[0], numbers[1]};
}

}  // namespace

PyObject* to_pandas(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const keywords[] = {"schema", "table", nullptr};
    PyObject *schema_object = nullptr, *table_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:to_pandas", const_cast<char**>(keywords), &schema_object,
                                     &table_object)) {
      propagate();
    }
    const std::string_view schema = text_arg(schema_object, "schema");
    const std::string_view table = text_arg(table_object, "table");
    const auto slot = CurrentDb::read();
    const TableColumns columns = read_table_columns(database_of(slot), schema, table);
    const PyRef pandas = import_or_explain("pandas", kNoPandas);
    // Without numpy every column goes to pandas as the list of its values.
    PyRef numpy = PyRef::steal(PyImport_ImportModule("numpy"));
    if (!numpy) {
      if (!PyErr_ExceptionMatches(PyExc_Exception)) propagate();
      PyErr_Clear();
    }
    PyRef dict = check(PyDict_New());
    for (size_t k = 0; k < columns.info.size(); ++k) {
      const auto& [name, type] = columns.info[k];
      const PyRef values = frame_column(columns.cells[k], parse_catalog_type(type), numpy.get());
      if (PyDict_SetItem(dict.get(), make_str(name).get(), values.get()) < 0) propagate();
    }
    return check(PyObject_CallMethod(pandas.get(), "DataFrame", "(O)", dict.get())).release();
  });
}

PyObject* to_numpy(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const keywords[] = {"schema", "table", "column", nullptr};
    PyObject *schema_object = nullptr, *table_object = nullptr, *column_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:to_numpy", const_cast<char**>(keywords), &schema_object,
                                     &table_object, &column_object)) {
      propagate();
    }
    const std::string_view schema = text_arg(schema_object, "schema");
    const std::string_view table = text_arg(table_object, "table");
    const std::string column(text_arg(column_object, "column"));
    const auto slot = CurrentDb::read();
    Database3& database = database_of(slot);
    const uint64_t table_id = find_table_id(database, schema, table);
    const auto info = column_info(database, table_id);
    const auto found = std::find_if(info.begin(), info.end(), [&](const auto& entry) { return entry.first == column; });
    if (found == info.end()) raise_value_error("Column '" + column + "' not found");
    auto cells = database.select_columns_by_names(table_id, {column});
    if (!cells) raise_value_error("Select failed: " + cells.error().display());
    const ColumnCells& values = cells->front();
    const PyRef numpy = import_or_explain("numpy", kNoNumpy);
    switch (parse_catalog_type(found->second)) {
      case CatalogType::Int64: return numpy_numbers<int64_t>(values, numpy.get(), "int64").release();
      case CatalogType::UInt64: return numpy_numbers<uint64_t>(values, numpy.get(), "uint64").release();
      case CatalogType::Float64: return numpy_numbers<double>(values, numpy.get(), "float64").release();
      case CatalogType::String: {
        // A row without text reads as "", like every row of a text.
        PyRef list = check(PyList_New(static_cast<Py_ssize_t>(values.size())));
        std::vector<PyRef> texts(values.texts.size() + 1);
        for (size_t i = 0; i < values.size(); ++i) {
          const uint32_t at = holds_typed_value(values, i, CatalogType::String) ? values.text_at[i] : 0;
          PyRef& text = texts[at];
          if (!text) text = make_str(at == 0 ? std::string_view() : std::string_view(values.texts[at - 1]));
          PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), Py_NewRef(text.get()));
        }
        return check(PyObject_CallMethod(numpy.get(), "array", "(O)", list.get())).release();
      }
      case CatalogType::Other: break;
    }
    raise_value_error("Unsupported column type");
  });
}

PyObject* from_pandas(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const keywords[] = {"df", "schema", "table", nullptr};
    PyObject *df = nullptr, *schema_object = nullptr, *table_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:from_pandas", const_cast<char**>(keywords), &df, &schema_object,
                                     &table_object)) {
      propagate();
    }
    const std::string_view schema = text_arg(schema_object, "schema");
    const std::string_view table = text_arg(table_object, "table");
    const auto slot = CurrentDb::read();
    Database3& database = database_of(slot);
    // SIGINT is watched from here on: the set-up of a wide frame's columns
    // (labels, types, the table's creation) takes long, and so does reading
    // a column of texts. A stop before the table is made leaves none.
    const CallLimits limits(CallLimits::Memory::Ignored);
    PollEvery columns(1);
    const auto poll_column = [&] {
      if (!columns.step()) limits.raise_if_interrupted();
    };

    // Column labels and types.
    const PyRef label_index = check(PyObject_GetAttrString(df, "columns"));
    const PyRef label_list = check(PyObject_CallMethod(label_index.get(), "tolist", nullptr));
    const PyRef label_items = sequence_arg(label_list.get(), "df");
    const size_t width = static_cast<size_t>(PySequence_Fast_GET_SIZE(label_items.get()));
    const PyRef dtypes = check(PyObject_GetAttrString(df, "dtypes"));
    std::vector<std::string> labels;
    std::vector<CatalogType> types;
    std::vector<ColumnDefinition> definitions;
    for (size_t c = 0; c < width; ++c) {
      poll_column();
      PyObject* label = PySequence_Fast_GET_ITEM(label_items.get(), static_cast<Py_ssize_t>(c));
      if (!PyUnicode_Check(label)) refuse_argument("df", "column label " + std::to_string(c) + " is not a str");
      labels.emplace_back(text_arg(label, "df"));
    }
    for (size_t c = 0; c < width; ++c) {
      poll_column();
      PyObject* label = PySequence_Fast_GET_ITEM(label_items.get(), static_cast<Py_ssize_t>(c));
      const PyRef dtype = check(PyObject_GetItem(dtypes.get(), label));
      const CatalogType type = frame_type(text_of(dtype.get()));
      types.push_back(type);
      definitions.push_back({labels[c], std::string(catalog_type_name(type)), std::nullopt, true});
    }
    // The table enters the catalog only with all of its rows: until then it
    // is the call's own, and whatever ends the call early (a refused cell,
    // the memory cap, SIGINT, a Python exception) drops it with its rows, so
    // that the same call can be made again.
    auto pending = database.prepare_table(schema, table, std::move(definitions));
    if (!pending) {
      limits.raise_if_interrupted();
      raise_value_error("Failed to create table: " + pending.error().display());
    }

    // df.shape's row count is only a claim: each column's own length must
    // agree with it before anything is sized by it, and a table without
    // columns can hold no rows.
    const uint64_t rows = frame_shape(df).first;
    if (width == 0 && rows > 0) refuse_row_without_columns(schema, table);
    const PyRef iloc = check(PyObject_GetAttrString(df, "iloc"));
    WarningAllowance allowance;
    const PyRef na = pandas_na();
    std::vector<FrameSource> sources(width);
    for (size_t c = 0; c < width; ++c) {
      sources[c].type = types[c];
      if (!holds_text(types[c])) sources[c].na = PyRef::borrow(na.get());
      open_frame_column(iloc.get(), c, labels[c], rows, sources[c], allowance);
      if (!work_continues(0)) limits.raise_if_interrupted();
    }

    // The rows go in batches; each batch is converted column by column up to
    // its first cell that cannot be converted, then checked row by row for
    // memory (each row's check would come before its insertion, after the
    // rows before it), and stored when every row passed both. SIGINT ends
    // the load between two columns' steps.
    std::optional<Refusal> refusal;
    const uint64_t row_bytes = width * kStoredCellBytes + kStoredRowBytes;
    for (size_t begin = 0; begin < rows; begin += kBatchRows) {
      const size_t end = begin + std::min<uint64_t>(kBatchRows, rows - begin);
      Database3::InsertBatch batch;
      batch.columns.resize(width);
      BatchTexts texts;
      for (size_t c = 0; c <= width; ++c) {
        if (!work_continues(end - begin)) limits.raise_if_interrupted();
        if (c == width) break;
        // A refusal in an earlier column ends every later column before its row.
        const size_t limit = refusal ? refusal->row : end;
        batch.columns[c].name = labels[c];
        batch.columns[c].type = *storage_type(types[c]);
        if (auto refused = read_frame_rows(sources[c], labels[c], c, begin, limit, batch.columns[c], texts, allowance))
          refusal = std::move(refused);
      }
      // The memory check covers the rows before a refused cell: the refusal
      // is the call's error only when they all pass. Each row's check also
      // counts the batch's distinct texts as stored, since the batch stores
      // them all before its first row.
      const size_t reached = refusal ? refusal->row : end;
      uint64_t text_bytes = 0;
      for (const FirstText& first : texts.firsts) text_bytes += kStoredTextBytes + first.text.size();
      if (std::optional<SampledFailure> failed = check_rows_sampled(&allowance, reached - begin, row_bytes, text_bytes))
        raise_value_error(failed->error);
      if (refusal) raise_value_error(refusal->text);
      batch.rows = end - begin;
      std::sort(texts.firsts.begin(), texts.firsts.end(), [](const FirstText& a, const FirstText& b) {
        return a.row != b.row ? a.row < b.row : a.column < b.column;
      });
      for (const FirstText& first : texts.firsts) batch.texts.emplace_back(first.hash, first.text);
      // Every name is a column of the new table and every cell of its type,
      // so the batch is refused only when the table went wrong: its first
      // row then carries the error.
      if (auto stored = database.insert_batch(*pending, std::move(batch)); !stored) {
        limits.raise_if_interrupted();
        raise_value_error("Failed to insert row " + std::to_string(begin) + ": " + stored.error().display());
      }
    }
    if (auto published = database.publish_table(std::move(*pending)); !published)
      raise_value_error("Failed to create table: " + published.error().display());
    return make_str("Created table " + std::string(schema) + "." + std::string(table) + " with " +
                    std::to_string(rows) + " rows from DataFrame")
        .release();
  });
}

}  // namespace vv::py
