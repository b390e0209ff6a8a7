// Schemas, tables and rows from Python: create_schema, create_table and
// insert_row, which converts each Python value by its column's catalog type.

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/binding.h"
#include "lib/functions.h"
#include "lib/python_values.h"
#include "lib/resource_monitor.h"
#include "lib/table_access.h"
#include "lib/thread_slots.h"

namespace vv::py {
namespace {

void parse(PyObject* args, PyObject* kwargs, const char* format, const char* const* keywords, PyObject** a,
           PyObject** b = nullptr, PyObject** c = nullptr) {
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), a, b, c)) propagate();
}

// The definitions of `columns`: each item a tuple (subclasses included) of a
// str, a str and exactly True or False.
std::vector<ColumnDefinition> column_definitions(PyObject* columns) {
  const PyRef items = sequence_arg(columns, "columns");
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
  std::vector<ColumnDefinition> definitions;
  definitions.reserve(static_cast<size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 3 || !PyUnicode_Check(PyTuple_GET_ITEM(item, 0)) ||
        !PyUnicode_Check(PyTuple_GET_ITEM(item, 1)) || !PyBool_Check(PyTuple_GET_ITEM(item, 2))) {
      refuse_argument("columns",
                      "item " + std::to_string(i) + " is not a (name: str, type: str, nullable: bool) tuple");
    }
    ColumnDefinition definition;
    definition.name = text_arg(PyTuple_GET_ITEM(item, 0), "columns");
    definition.data_type = text_arg(PyTuple_GET_ITEM(item, 1), "columns");
    definition.nullable = PyTuple_GET_ITEM(item, 2) == Py_True;
    definitions.push_back(std::move(definition));
  }
  return definitions;
}

// One (column name, value) pair of `values`; the tuple keeps both alive,
// whatever Python code run meanwhile does to the sequence.
struct InputPair {
  PyRef pair;
  std::string_view name;
  PyObject* value;
};

std::vector<InputPair> input_pairs(PyObject* values) {
  const PyRef items = sequence_arg(values, "values");
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
  std::vector<InputPair> pairs;
  pairs.reserve(static_cast<size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2 || !PyUnicode_Check(PyTuple_GET_ITEM(item, 0)))
      refuse_argument("values", "item " + std::to_string(i) + " is not a (column name: str, value) tuple");
    pairs.push_back({PyRef::borrow(item), text_arg(PyTuple_GET_ITEM(item, 0), "values"), PyTuple_GET_ITEM(item, 1)});
  }
  return pairs;
}

[[noreturn]] void refuse(const InputPair& input, std::string_view expected) {
  raise_value_error("Column '" + std::string(input.name) + "' expects " + std::string(expected));
}

// The cell of a Python value for a column of the type.
ColumnValue cell_for(const InputPair& input, const std::string& type_name) {
  switch (catalog_type(type_name)) {
    case CatalogType::Int64:
      if (const auto number = index_as_int64(input.value)) return *number;
      refuse(input, "INT64");
    case CatalogType::Float64:
      if (const auto number = float_value(input.value)) return *number;
      if (const auto number = index_as_int64(input.value)) return static_cast<double>(*number);
      refuse(input, "FLOAT64");
    case CatalogType::UInt64:
      if (const auto number = index_as_uint64(input.value)) return *number;
      if (index_as_int64(input.value)) refuse(input, "non-negative UINT64");
      refuse(input, "UINT64");
    case CatalogType::String:
      return text_of(input.value);
    case CatalogType::Other:
      break;
  }
  raise_value_error("Unknown column type: " + type_name);
}

// A table found by name, with the catalog type name of each column.
struct FoundTable {
  std::weak_ptr<Database3> database;
  std::string schema;
  std::string table;
  uint64_t table_id = 0;
  std::vector<std::pair<std::string, std::string>> info;
  // Views of the names and types in `info`, which never moves.
  std::unordered_map<std::string_view, const std::string*> type_of;
};

// The table's id and column types, read from the catalog once per table in
// a row of calls. Tables are never dropped and their columns never change,
// and looking a name up again registers nothing new, so the thread keeps
// the table it inserted into last. The database is told apart by its
// control block, which the weak reference keeps from being reused. Shared,
// so that a call keeps its entry while a value's own methods insert into
// another table. "Table not found: {}", "Failed to get column info: {}".
std::shared_ptr<const FoundTable> found_table(const std::shared_ptr<Database3>& database, std::string_view schema,
                                              std::string_view table) {
  thread_local std::shared_ptr<const FoundTable> last;
  if (last && last->schema == schema && last->table == table && !last->database.owner_before(database) &&
      !database.owner_before(last->database)) {
    return last;
  }
  auto fresh = std::make_shared<FoundTable>();
  fresh->table_id = find_table_id(*database, schema, table);
  fresh->info = column_info(*database, fresh->table_id);
  fresh->database = database;
  fresh->schema = schema;
  fresh->table = table;
  fresh->type_of.reserve(fresh->info.size());
  for (const auto& [name, type] : fresh->info) fresh->type_of.try_emplace(name, &type);
  last = std::move(fresh);
  return last;
}

}  // namespace

PyObject* create_schema(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const keywords[] = {"name", nullptr};
    PyObject* name_object = nullptr;
    parse(args, kwargs, "O:create_schema", keywords, &name_object);
    const std::string_view name = text_arg(name_object, "name");
    const auto slot = CurrentDb::read();
    auto created = database_of(slot).create_schema(name);
    if (!created) raise_value_error(created.error().display());
    return make_str("Schema '" + std::string(name) + "' created").release();
  });
}

PyObject* create_table(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const keywords[] = {"schema", "table", "columns", nullptr};
    PyObject *schema_object = nullptr, *table_object = nullptr, *columns_object = nullptr;
    parse(args, kwargs, "OOO:create_table", keywords, &schema_object, &table_object, &columns_object);
    const std::string_view schema = text_arg(schema_object, "schema");
    const std::string_view table = text_arg(table_object, "table");
    std::vector<ColumnDefinition> definitions = column_definitions(columns_object);
    const auto slot = CurrentDb::read();
    auto created = database_of(slot).create_table(schema, table, std::move(definitions));
    if (!created) raise_value_error(created.error().display());
    return make_str("Table '" + std::string(schema) + "." + std::string(table) + "' created").release();
  });
}

PyObject* insert_row(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const keywords[] = {"schema", "table", "values", nullptr};
    PyObject *schema_object = nullptr, *table_object = nullptr, *values_object = nullptr;
    parse(args, kwargs, "OOO:insert_row", keywords, &schema_object, &table_object, &values_object);
    const std::string_view schema = text_arg(schema_object, "schema");
    const std::string_view table = text_arg(table_object, "table");
    const std::vector<InputPair> pairs = input_pairs(values_object);

    if (auto checked = check_resources_sampled(); !checked) raise_value_error(checked.error());
    const auto slot = CurrentDb::read();
    Database3& database = database_of(slot);
    const std::shared_ptr<const FoundTable> found = found_table(slot.get(), schema, table);
    if (found->info.empty()) refuse_row_without_columns(schema, table);
    const auto& type_of = found->type_of;

    std::vector<NamedValue> row;
    row.reserve(pairs.size());
    for (const InputPair& input : pairs) {
      const auto found = type_of.find(input.name);
      if (found == type_of.end()) raise_value_error("Column '" + std::string(input.name) + "' not found in table");
      row.emplace_back(std::string(input.name), cell_for(input, *found->second));
    }
    auto row_id = database.insert_by_names(found->table_id, std::move(row));
    if (!row_id) raise_value_error("Insert failed: " + row_id.error().display());
    return make_str("Inserted row with ID: " + std::to_string(*row_id)).release();
  });
}

}  // namespace vv::py
