/*
 * Turns engine cells into Python values. cell_text gives a single value's text form. cell_list
 * fills a list row by row: holds_typed_value decides whether a row shows None or a value, and that
 * value is read from the row's raw 64-bit pattern, or from the shared distinct texts.
 */
#include "lib/cell_values.h"

#include <bit>
#include <string_view>

#include "lib/binding.h"
#include "lib/decimal_text.h"

namespace vv::py {

std::string cell_text(const ColumnValue& cell) {
  switch (cell.kind()) {
    case ColumnValue::Kind::Int64: return std::to_string(std::get<int64_t>(cell));
    case ColumnValue::Kind::Float64: return shortest_decimal(std::get<double>(cell));
    case ColumnValue::Kind::String: return std::get<std::string>(cell);
    case ColumnValue::Kind::Null: return "NULL";
    case ColumnValue::Kind::UInt64: return std::to_string(std::get<uint64_t>(cell));
  }
  // Reached only for a kind not listed above; it gives an empty text.
  return {};
}

bool holds_typed_value(const Database3::ColumnCells& cells, size_t i, CatalogType type) {
  if (cells.null[i]) return false;
  // text_at holds a 1-based index into texts, with 0 meaning the row holds no text; an empty
  // text_at means no row does.
  const bool text = !cells.text_at.empty() && cells.text_at[i] != 0;
  switch (type) {
    case CatalogType::Int64: return !text && cells.type == ColumnType::Int64;
    case CatalogType::Float64: return !text && cells.type == ColumnType::Float64;
    case CatalogType::UInt64: return !text && cells.type == ColumnType::UInt64;
    case CatalogType::String: return text;
    case CatalogType::Other: break;
  }
  return false;
}

PyRef cell_list(const Database3::ColumnCells& cells, CatalogType type) {
  const size_t n = cells.size();
  PyRef list = check(PyList_New(static_cast<Py_ssize_t>(n)));
  // Each distinct text becomes one str, shared by the rows that hold it.
  std::vector<PyRef> texts(type == CatalogType::String ? cells.texts.size() : 0);
  for (size_t i = 0; i < n; ++i) {
    PyRef value;
    if (!holds_typed_value(cells, i, type)) {
      value = PyRef::borrow(Py_None);
    } else if (type == CatalogType::String) {
      // For example, text_at[i] == 3 selects texts[2], and that str is made once and then shared
      // by every row holding it.
      PyRef& text = texts[cells.text_at[i] - 1];
      if (!text) text = make_str(cells.texts[cells.text_at[i] - 1]);
      value = PyRef::borrow(text.get());
    } else if (type == CatalogType::Float64) {
      // The same 64 bits are reinterpreted as a double, not converted from an integer.
      value = check(PyFloat_FromDouble(std::bit_cast<double>(cells.bits[i])));
    } else if (type == CatalogType::Int64) {
      value = check(PyLong_FromLongLong(static_cast<int64_t>(cells.bits[i])));
    } else {
      value = check(PyLong_FromUnsignedLongLong(cells.bits[i]));
    }
    // PyList_SET_ITEM steals the reference that release hands over.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), value.release());
  }
  return list;
}

}  // namespace vv::py
