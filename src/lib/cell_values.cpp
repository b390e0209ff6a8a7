#include "lib/cell_values.h"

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
  return {};
}

PyRef cell_object(const ColumnValue& cell, CatalogType type) {
  switch (type) {
    case CatalogType::Int64:
      if (const int64_t* number = std::get_if<int64_t>(&cell)) return check(PyLong_FromLongLong(*number));
      break;
    case CatalogType::Float64:
      if (const double* number = std::get_if<double>(&cell)) return check(PyFloat_FromDouble(*number));
      break;
    case CatalogType::UInt64:
      if (const uint64_t* number = std::get_if<uint64_t>(&cell)) return check(PyLong_FromUnsignedLongLong(*number));
      break;
    case CatalogType::String:
      if (const std::string* text = std::get_if<std::string>(&cell)) return make_str(*text);
      break;
    case CatalogType::Other:
      break;
  }
  return PyRef::borrow(Py_None);
}

PyRef cell_list(const std::vector<ColumnValue>& cells, CatalogType type) {
  PyRef list = check(PyList_New(static_cast<Py_ssize_t>(cells.size())));
  for (size_t i = 0; i < cells.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), cell_object(cells[i], type).release());
  return list;
}

}  // namespace vv::py
