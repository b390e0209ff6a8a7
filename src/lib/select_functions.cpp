// Rows read back without SQL: select_all and select_where as texts,
// select_as_dict as typed Python values, count_rows.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/binding.h"
#include "lib/cell_values.h"
#include "lib/functions.h"
#include "lib/python_values.h"
#include "lib/table_access.h"
#include "lib/thread_slots.h"

namespace vv::py {
namespace {

// The schema and table arguments of select_all, count_rows and
// select_as_dict.
std::pair<std::string_view, std::string_view> schema_and_table(PyObject* args, PyObject* kwargs, const char* format) {
  // The keyword names are null-terminated and in the same order as the two "O" slots of the
  // format, so `schema` fills the first object and `table` the second.
  static const char* const keywords[] = {"schema", "table", nullptr};
  PyObject *schema = nullptr, *table = nullptr;
  // A failed parse has already set the parser's Python error, and propagate carries it out, so
  // neither object is read afterwards.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &schema, &table)) propagate();
  // The schema is converted first, so a call with both arguments wrong reports the schema.
  const std::string_view schema_text = text_arg(schema, "schema");
  return {schema_text, text_arg(table, "table")};
}

// The rows as lists of cell texts.
PyObject* text_rows(const std::vector<std::vector<ColumnValue>>& rows) {
  // The list starts with empty slots, and PyList_SET_ITEM below takes over one reference per slot;
  // every slot is filled before the list is returned.
  PyRef result = check(PyList_New(static_cast<Py_ssize_t>(rows.size())));
  for (size_t i = 0; i < rows.size(); ++i) {
    PyRef row = check(PyList_New(static_cast<Py_ssize_t>(rows[i].size())));
    for (size_t j = 0; j < rows[i].size(); ++j)
      PyList_SET_ITEM(row.get(), static_cast<Py_ssize_t>(j), make_str(cell_text(rows[i][j])).release());
    // The finished row's reference moves into the result, which then owns it.
    PyList_SET_ITEM(result.get(), static_cast<Py_ssize_t>(i), row.release());
  }
  return result.release();
}

// The condition value of select_where: the first conversion that succeeds,
// signed integer, unsigned integer, float, text.
ColumnValue where_value_of(PyObject* value) {
  // Conversions are tried in a fixed order: 5 becomes a signed 5, 2**63 fails the signed range and
  // becomes unsigned, 1.5 becomes a float, and "x" becomes text.
  if (const auto number = index_as_int64(value)) return *number;
  if (const auto number = index_as_uint64(value)) return *number;
  if (const auto number = float_value(value)) return *number;
  if (const auto text = utf8_text(value)) return std::string(*text);
  // raise_value_error does not return, so no value is needed after it.
  raise_value_error("Unsupported value type for WHERE clause");
}

}  // namespace

PyObject* select_all(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    const auto [schema, table] = schema_and_table(args, kwargs, "OO:select_all");
    // The slot reader is held for the rest of the call, so the database it yields is read through
    // it.
    const auto slot = CurrentDb::read();
    Database3& database = database_of(slot);
    const uint64_t table_id = find_table_id(database, schema, table);
    std::vector<std::string> names;
    // Only the names are kept, moved out of the column information, so every column is selected in
    // declaration order.
    for (auto& [name, type] : column_info(database, table_id)) names.push_back(std::move(name));
    // The two nullopt arguments mean no WHERE column and no value, which selects every row.
    auto rows = database.select_by_names(table_id, names, std::nullopt, std::nullopt);
    if (!rows) raise_value_error("Select failed: " + rows.error().display());
    return text_rows(*rows);
  });
}

PyObject* select_where(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const keywords[] = {"schema", "table", "column_names", "where_column", "where_value", nullptr};
    PyObject *schema_object = nullptr, *table_object = nullptr, *names_object = nullptr, *column_object = nullptr,
             *value = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOO:select_where", const_cast<char**>(keywords), &schema_object,
                                     &table_object, &names_object, &column_object, &value)) {
      propagate();
    }
    const std::string_view schema = text_arg(schema_object, "schema");
    const std::string_view table = text_arg(table_object, "table");
    // Each item must be text, and a refusal names the `column_names` argument.
    const PyRef name_items = sequence_arg(names_object, "column_names");
    std::vector<std::string> names;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(name_items.get()); ++i)
      names.emplace_back(text_arg(PySequence_Fast_GET_ITEM(name_items.get(), i), "column_names"));
    // The column name is copied into an owned string before it is passed to select_by_names.
    const std::string where_column(text_arg(column_object, "where_column"));

    const auto slot = CurrentDb::read();
    Database3& database = database_of(slot);
    const uint64_t table_id = find_table_id(database, schema, table);
    // The value is converted only after the table is found, so a missing table is reported before
    // an unsupported value.
    const ColumnValue condition = where_value_of(value);
    auto rows = database.select_by_names(table_id, names, where_column, condition);
    if (!rows) raise_value_error("Select failed: " + rows.error().display());
    return text_rows(*rows);
  });
}

PyObject* count_rows(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    const auto [schema, table] = schema_and_table(args, kwargs, "OO:count_rows");
    const auto slot = CurrentDb::read();
    Database3& database = database_of(slot);
    const uint64_t table_id = find_table_id(database, schema, table);
    // The row count is read from the stored table itself, not by selecting rows.
    auto stored = database.get_table(table_id);
    if (!stored) raise_value_error("Count failed: " + stored.error().display());
    // COUNT(*) over every row of the stored table: the rows are those of its
    // first column, and their number is that column's row count.
    return check(PyLong_FromUnsignedLongLong((*stored)->row_count())).release();
  });
}

PyObject* select_as_dict(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    const auto [schema, table] = schema_and_table(args, kwargs, "OO:select_as_dict");
    const auto slot = CurrentDb::read();
    // Every column is read whole; `info` and `cells` share one order, so index k pairs a name and
    // type with its cells.
    const TableColumns columns = read_table_columns(database_of(slot), schema, table);
    PyRef dict = check(PyDict_New());
    for (size_t k = 0; k < columns.info.size(); ++k) {
      const auto& [name, type] = columns.info[k];
      // Each column's cells become a list of Python values typed by that column's parsed catalog
      // type.
      const PyRef values = cell_list(columns.cells[k], parse_catalog_type(type));
      // PyDict_SetItem keeps its own references to the key and value, so the temporary key and
      // `values` are released here.
      if (PyDict_SetItem(dict.get(), make_str(name).get(), values.get()) < 0) propagate();
    }
    return dict.release();
  });
}

}  // namespace vv::py
