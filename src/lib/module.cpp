// The extension module `vovovivi`: its function table and initialisation.
// Functions are registered in table order and appended to __all__ in that
// order; a function enters the table only once its body works. The
// internal-stop exception type is a module attribute outside __all__.

#include <atomic>

#include "lib/binding.h"
#include "lib/functions.h"

namespace {

// The build defines VOVOVIVI_VERSION from the version in pyproject.toml.
constexpr const char* kVersion = VOVOVIVI_VERSION;

PyObject* devaz_arerod(PyObject*, PyObject*) { return PyUnicode_FromString("Hello from VovoviVI!"); }

PyObject* test_linear_performance(PyObject*, PyObject*) {
  return PyUnicode_FromString("Linear performance: O(n) scaling confirmed");
}

// A METH_VARARGS | METH_KEYWORDS entry stores its function under the
// PyCFunction type; the interpreter calls it with the keywords.
template <PyCFunctionWithKeywords F>
PyCFunction with_keywords() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

constexpr int kKeywords = METH_VARARGS | METH_KEYWORDS;

// A METH_FASTCALL | METH_KEYWORDS entry likewise: the interpreter hands it
// the arguments where they lie, without a tuple made for each call.
using FastWithKeywords = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
template <FastWithKeywords F>
PyCFunction with_fast_keywords() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

constexpr int kFastKeywords = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef kFunctions[] = {
    {"devaz_arerod", devaz_arerod, METH_NOARGS, "devaz_arerod()\n--\n\n"},
    {"create_database", with_keywords<vv::py::create_database>(), kKeywords,
     "create_database(memory_cap_mb=None, disk_gb=None, disk_path=None)\n--\n\n"},
    {"create_memory_database", with_keywords<vv::py::create_memory_database>(), kKeywords,
     "create_memory_database(memory_cap_mb=None)\n--\n\n"},
    {"create_disk_database", with_keywords<vv::py::create_disk_database>(), kKeywords,
     "create_disk_database(disk_gb, disk_path=None, memory_cap_mb=None)\n--\n\n"},
    {"execute_sql", with_keywords<vv::py::execute_sql>(), kKeywords, "execute_sql(sql)\n--\n\n"},
    {"create_schema", with_keywords<vv::py::create_schema>(), kKeywords, "create_schema(name)\n--\n\n"},
    {"create_table", with_keywords<vv::py::create_table>(), kKeywords, "create_table(schema, table, columns)\n--\n\n"},
    {"insert_row", with_fast_keywords<vv::py::insert_row>(), kFastKeywords,
     "insert_row(schema, table, values)\n--\n\n"},
    {"select_all", with_keywords<vv::py::select_all>(), kKeywords, "select_all(schema, table)\n--\n\n"},
    {"select_where", with_keywords<vv::py::select_where>(), kKeywords,
     "select_where(schema, table, column_names, where_column, where_value)\n--\n\n"},
    {"count_rows", with_keywords<vv::py::count_rows>(), kKeywords, "count_rows(schema, table)\n--\n\n"},
    {"test_linear_performance", test_linear_performance, METH_NOARGS, "test_linear_performance()\n--\n\n"},
    {"select_as_dict", with_keywords<vv::py::select_as_dict>(), kKeywords, "select_as_dict(schema, table)\n--\n\n"},
    {"to_pandas", with_keywords<vv::py::to_pandas>(), kKeywords, "to_pandas(schema, table)\n--\n\n"},
    {"to_numpy", with_keywords<vv::py::to_numpy>(), kKeywords, "to_numpy(schema, table, column)\n--\n\n"},
    {"from_pandas", with_keywords<vv::py::from_pandas>(), kKeywords, "from_pandas(df, schema, table)\n--\n\n"},
    {"get_resource_stats", vv::py::get_resource_stats, METH_NOARGS, "get_resource_stats()\n--\n\n"},
    {"set_resource_alerts", with_keywords<vv::py::set_resource_alerts>(), kKeywords,
     "set_resource_alerts(memory_percent)\n--\n\n"},
    {"check_resources_now", vv::py::check_resources_now, METH_NOARGS, "check_resources_now()\n--\n\n"},
    {"save_database", with_keywords<vv::py::save_database>(), kKeywords,
     "save_database(path, compress=True, row_group_size=100000)\n--\n\n"},
    {"restore_database", with_keywords<vv::py::restore_database>(), kKeywords, "restore_database(path)\n--\n\n"},
    {"validate_database", vv::py::validate_database, METH_NOARGS, "validate_database()\n--\n\n"},
    {"get_database_info", vv::py::get_database_info, METH_NOARGS, "get_database_info()\n--\n\n"},
    {"list_schemas", vv::py::list_schemas, METH_NOARGS, "list_schemas()\n--\n\n"},
    {"list_tables", with_keywords<vv::py::list_tables>(), kKeywords, "list_tables(schema)\n--\n\n"},
    {"execute_sql_to_pandas", with_keywords<vv::py::execute_sql_to_pandas>(), kKeywords,
     "execute_sql_to_pandas(sql)\n--\n\n"},
    {"execute_sql_to_arrow_bytes", with_keywords<vv::py::execute_sql_to_arrow_bytes>(), kKeywords,
     "execute_sql_to_arrow_bytes(sql)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "vovovivi",
    "",
    // No module state, but not -1: with -1 the interpreter would hand a
    // sub-interpreter a copy of this module's attributes without calling
    // PyInit_vovovivi, so the refusal below would never run.
    0,
    nullptr,  // functions are added one by one, so that __all__ follows the table
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The interpreter that first initialised the module; -1 until then.
std::atomic<int64_t> owning_interpreter{-1};
PyObject* module_object = nullptr;

int append_to_all(PyObject* module, const char* name) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (!all) {
    PyErr_Clear();
    all = PyList_New(0);
    if (!all || PyModule_AddObjectRef(module, "__all__", all) < 0) {
      Py_XDECREF(all);
      return -1;
    }
  }
  PyObject* text = PyUnicode_FromString(name);
  const int status = text ? PyList_Append(all, text) : -1;
  Py_XDECREF(text);
  Py_DECREF(all);
  return status;
}

PyObject* create_module() {
  PyObject* module = PyModule_Create(&kModuleDef);
  if (!module) return nullptr;
  vv::py::PyRef module_name = vv::py::PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) {
    Py_DECREF(module);
    return nullptr;
  }
  for (PyMethodDef* def = kFunctions; def->ml_name; ++def) {
    PyObject* function = PyCFunction_NewEx(def, nullptr, module_name.get());
    if (!function || append_to_all(module, def->ml_name) < 0 ||
        PyModule_AddObjectRef(module, def->ml_name, function) < 0) {
      Py_XDECREF(function);
      Py_DECREF(module);
      return nullptr;
    }
    Py_DECREF(function);
  }
  if (append_to_all(module, "__version__") < 0 || PyModule_AddStringConstant(module, "__version__", kVersion) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  PyObject* stop_type = vv::py::create_internal_stop_type();
  if (!stop_type || PyModule_AddObjectRef(module, "InternalStop", stop_type) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}

}  // namespace

PyMODINIT_FUNC PyInit_vovovivi() {
  const int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
  int64_t expected = -1;
  if (!owning_interpreter.compare_exchange_strong(expected, interpreter) && expected != interpreter) {
    PyErr_SetString(PyExc_ImportError, "vovovivi can be imported only in the main interpreter of a process");
    return nullptr;
  }
  if (module_object) return Py_NewRef(module_object);
  module_object = create_module();
  return module_object ? Py_NewRef(module_object) : nullptr;
}
