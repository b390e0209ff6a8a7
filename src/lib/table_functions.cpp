// Schemas, tables and rows from Python: create_schema, create_table and
// insert_row, which converts each Python value by its column's catalog type.

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/binding.h"
#include "lib/functions.h"
#include "lib/python_values.h"
#include "lib/resource_monitor.h"
#include "lib/table_access.h"
#include "lib/thread_slots.h"
#include "table/utils/inline_array.h"

namespace vv::py {
namespace {

void parse(PyObject* args, PyObject* kwargs, const char* format, const char* const* keywords, PyObject** a,
           PyObject** b = nullptr, PyObject** c = nullptr) {
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), a, b, c)) propagate();
}

// parse for arguments handed over in place: the positional ones, then the
// values of the keywords named in order. The parsed objects stay those
// arguments, alive for the whole call.
void parse_in_place(PyObject* const* args, Py_ssize_t count, PyObject* keywords, const char* format,
                    const char* const* names, PyObject** a, PyObject** b, PyObject** c) {
  const PyRef positional = check(PyTuple_New(count));
  for (Py_ssize_t i = 0; i < count; ++i) PyTuple_SET_ITEM(positional.get(), i, Py_NewRef(args[i]));
  PyRef named;
  if (keywords) {
    named = check(PyDict_New());
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(keywords); ++i)
      if (PyDict_SetItem(named.get(), PyTuple_GET_ITEM(keywords, i), args[count + i]) < 0) propagate();
  }
  parse(positional.get(), named.get(), format, names, a, b, c);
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
  PyObject* value = nullptr;
};

// The pairs of `values` in order, the first few without an allocation.
class InputPairs {
 public:
  explicit InputPairs(PyObject* values) : InputPairs(sequence_arg(values, "values")) {}
  size_t size() const { return pairs_.size(); }
  const InputPair& operator[](size_t i) const { return pairs_[i]; }

 private:
  explicit InputPairs(const PyRef& items) : pairs_(static_cast<size_t>(PySequence_Fast_GET_SIZE(items.get()))) {
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < count; ++i) {
      PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
      if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2 || !PyUnicode_Check(PyTuple_GET_ITEM(item, 0)))
        refuse_argument("values", "item " + std::to_string(i) + " is not a (column name: str, value) tuple");
      pairs_.emplace_back(PyRef::borrow(item), text_arg(PyTuple_GET_ITEM(item, 0), "values"),
                          PyTuple_GET_ITEM(item, 1));
    }
  }

  InlineArray<InputPair, 16> pairs_;
};

[[noreturn]] void refuse(const InputPair& input, std::string_view expected) {
  raise_value_error("Column '" + std::string(input.name) + "' expects " + std::string(expected));
}

// An exact int as a signed 64-bit number without the index protocol's
// round trip; the protocol for everything else.
std::optional<int64_t> int64_of(PyObject* value) {
  if (PyLong_CheckExact(value)) {
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow == 0) return number;
  }
  return index_as_int64(value);
}

// The cell of a Python value for a column of the type.
ColumnValue cell_for(const InputPair& input, CatalogType type, const std::string& type_name) {
  switch (type) {
    case CatalogType::Int64:
      if (const auto number = int64_of(input.value)) return *number;
      refuse(input, "INT64");
    case CatalogType::Float64:
      if (PyFloat_CheckExact(input.value)) return PyFloat_AS_DOUBLE(input.value);
      if (const auto number = float_value(input.value)) return *number;
      if (const auto number = index_as_int64(input.value)) return static_cast<double>(*number);
      refuse(input, "FLOAT64");
    case CatalogType::UInt64:
      if (const auto number = index_as_uint64(input.value)) return *number;
      if (index_as_int64(input.value)) refuse(input, "non-negative UINT64");
      refuse(input, "UINT64");
    case CatalogType::String: return text_of(input.value);
    case CatalogType::Other: break;
  }
  raise_value_error("Unknown column type: " + type_name);
}

// A table insert_row has found, with what a row of calls into it can reuse:
// its column types from the catalog, its data table prepared for insertion
// and the position each column has there, and the columns the last call's
// pairs named in turn. Used only while its database is the thread's
// current one, which keeps the prepared table alive.
struct InsertTarget {
  std::weak_ptr<Database3> database;
  std::string schema;
  std::string table;
  uint64_t table_id = 0;
  struct TableColumn {
    std::string name;
    std::string type_name;
    CatalogType type = CatalogType::Other;
    // Its position in the data table, once a call has named it.
    std::optional<size_t> slot;
  };
  // In declaration order.
  std::vector<TableColumn> columns;
  // None when the data table is missing: every row then takes
  // insert_by_names, which reports it.
  std::optional<Database3::PreparedTable> prepared;
  // For each pair of the last call, the column it named.
  std::vector<size_t> last_named;

  // The column of that name (byte for byte), trying the column the pair at
  // `position` named last time first.
  std::optional<size_t> column_named(std::string_view name, size_t position) const {
    if (position < last_named.size() && columns[last_named[position]].name == name) return last_named[position];
    for (size_t k = 0; k < columns.size(); ++k)
      if (columns[k].name == name) return k;
    return std::nullopt;
  }
};

// The table the thread inserted into last, looked up in the catalog again
// only when another table or database is asked for. Tables are never dropped
// and their columns never change, and looking a name up again registers
// nothing new, so what the entry holds stays true while its database lives.
// The database is told apart by its control block, which the weak reference
// keeps from being reused. Shared, so that a call keeps its entry while a
// value's own methods insert into another table. "Table not found: {}",
// "Failed to get column info: {}".
std::shared_ptr<InsertTarget> insert_target(const std::shared_ptr<Database3>& database, std::string_view schema,
                                            std::string_view table) {
  thread_local std::shared_ptr<InsertTarget> last;
  if (last && last->schema == schema && last->table == table && !last->database.owner_before(database) &&
      !database.owner_before(last->database)) {
    return last;
  }
  auto fresh = std::make_shared<InsertTarget>();
  fresh->table_id = find_table_id(*database, schema, table);
  for (auto& [name, type_name] : column_info(*database, fresh->table_id)) {
    const CatalogType type = parse_catalog_type(type_name);
    fresh->columns.push_back({std::move(name), std::move(type_name), type, std::nullopt});
  }
  if (auto prepared = database->prepare_insert(fresh->table_id)) fresh->prepared = std::move(*prepared);
  fresh->database = database;
  fresh->schema = schema;
  fresh->table = table;
  last = std::move(fresh);
  return last;
}

// The row's values in the caller's order, the first few without an
// allocation.
class RowValues {
 public:
  explicit RowValues(size_t count) : values_(count) {
    for (size_t i = 0; i < count; ++i) values_.emplace_back();
  }
  std::span<Database3::SlotValue> values() { return values_.span(); }

 private:
  InlineArray<Database3::SlotValue, 16> values_;
};

// The row as insert_by_names takes it.
std::vector<NamedValue> named_values(const InputPairs& pairs, std::span<Database3::SlotValue> values) {
  std::vector<NamedValue> row;
  row.reserve(pairs.size());
  for (size_t i = 0; i < pairs.size(); ++i) row.emplace_back(std::string(pairs[i].name), std::move(values[i].value));
  return row;
}

// Writes the decimal digits of n (below 10^8) as exactly eight digits, with
// leading zeros, two at a time from a table of pairs and without a loop.
void eight_digits(uint32_t n, char* out) {
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  const uint32_t high = n / 10000;
  const uint32_t low = n % 10000;
  std::memcpy(out, kPairs + 2 * (high / 100), 2);
  std::memcpy(out + 2, kPairs + 2 * (high % 100), 2);
  std::memcpy(out + 4, kPairs + 2 * (low / 100), 2);
  std::memcpy(out + 6, kPairs + 2 * (low % 100), 2);
}

// "Inserted row with ID: {}", written straight into an ASCII str: a row id
// has up to 20 digits, written as three blocks of eight (the first padded)
// from which the leading zeros are then dropped.
PyRef inserted_text(uint64_t row_id) {
  constexpr std::string_view kPrefix = "Inserted row with ID: ";
  char digits[24];
  eight_digits(static_cast<uint32_t>(row_id / 10000000000000000), digits);
  eight_digits(static_cast<uint32_t>(row_id / 100000000 % 100000000), digits + 8);
  eight_digits(static_cast<uint32_t>(row_id % 100000000), digits + 16);
  size_t first = 0;
  while (first < 23 && digits[first] == '0') ++first;
  const size_t count = 24 - first;
  PyRef text = check(PyUnicode_New(static_cast<Py_ssize_t>(kPrefix.size() + count), 127));
  char* out = static_cast<char*>(PyUnicode_DATA(text.get()));
  std::memcpy(out, kPrefix.data(), kPrefix.size());
  std::memcpy(out + kPrefix.size(), digits + first, count);
  return text;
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

PyObject* insert_row(PyObject*, PyObject* const* args, Py_ssize_t count, PyObject* keywords) {
  return guarded([&]() -> PyObject* {
    PyObject *schema_object = nullptr, *table_object = nullptr, *values_object = nullptr;
    // Three positional arguments are what the parser would hand back as
    // they are; any other shape goes through it for its refusals.
    if (count == 3 && (!keywords || PyTuple_GET_SIZE(keywords) == 0)) {
      schema_object = args[0];
      table_object = args[1];
      values_object = args[2];
    } else {
      static const char* const names[] = {"schema", "table", "values", nullptr};
      parse_in_place(args, count, keywords, "OOO:insert_row", names, &schema_object, &table_object, &values_object);
    }
    const std::string_view schema = text_arg(schema_object, "schema");
    const std::string_view table = text_arg(table_object, "table");
    const InputPairs pairs(values_object);

    if (auto checked = check_resources_sampled(); !checked) raise_value_error(checked.error());
    const auto slot = CurrentDb::read();
    Database3& database = database_of(slot);
    const std::shared_ptr<InsertTarget> target = insert_target(slot.get(), schema, table);
    if (target->columns.empty()) refuse_row_without_columns(schema, table);

    // The column of each pair, up to the first name that is no column, which
    // is refused once the values before it are converted.
    RowValues row(pairs.size());
    const std::span<Database3::SlotValue> values = row.values();
    size_t known = 0;
    for (; known < pairs.size(); ++known) {
      const std::optional<size_t> column = target->column_named(pairs[known].name, known);
      if (!column) break;
      values[known].slot = *column;
    }
    if (known == pairs.size()) {
      target->last_named.resize(known);
      for (size_t i = 0; i < known; ++i) target->last_named[i] = values[i].slot;
    }
    // Converting runs the values' own methods, which may insert elsewhere;
    // the entry stays this call's.
    for (size_t i = 0; i < known; ++i) {
      const InsertTarget::TableColumn& column = target->columns[values[i].slot];
      values[i].value = cell_for(pairs[i], column.type, column.type_name);
    }
    if (known < pairs.size()) raise_value_error("Column '" + std::string(pairs[known].name) + "' not found in table");

    // Each column's position in the data table, resolved the first time a
    // call names it; a catalog that disagrees with the data table leaves
    // the row to insert_by_names, which reports the disagreement.
    bool prepared = target->prepared.has_value();
    for (size_t i = 0; i < known && prepared; ++i) {
      InsertTarget::TableColumn& column = target->columns[values[i].slot];
      if (!column.slot) {
        auto resolved = database.prepared_slot(*target->prepared, column.name);
        if (!resolved) {
          prepared = false;
          break;
        }
        column.slot = *resolved;
      }
    }
    std::expected<uint64_t, Database3Error> row_id;
    if (prepared) {
      for (size_t i = 0; i < known; ++i) values[i].slot = *target->columns[values[i].slot].slot;
      row_id = database.insert_prepared(*target->prepared, values);
    } else {
      row_id = database.insert_by_names(target->table_id, named_values(pairs, values));
    }
    if (!row_id) raise_value_error("Insert failed: " + row_id.error().display());
    return inserted_text(*row_id).release();
  });
}

}  // namespace vv::py
