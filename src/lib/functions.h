#pragma once
// The Python-callable functions, each defined beside the others of its kind.
// module.cpp lists them in the module's function table.

#include "lib/py_ref.h"

namespace vv::py {

// database_functions.cpp
PyObject* create_database(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* create_memory_database(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* create_disk_database(PyObject* self, PyObject* args, PyObject* kwargs);

// sql_functions.cpp
PyObject* execute_sql(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* execute_sql_to_pandas(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* execute_sql_to_arrow_bytes(PyObject* self, PyObject* args, PyObject* kwargs);

// table_functions.cpp
PyObject* create_schema(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* create_table(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* insert_row(PyObject* self, PyObject* args, PyObject* kwargs);

// select_functions.cpp
PyObject* select_all(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* select_where(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* count_rows(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* select_as_dict(PyObject* self, PyObject* args, PyObject* kwargs);

// interchange_functions.cpp
PyObject* to_pandas(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* to_numpy(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* from_pandas(PyObject* self, PyObject* args, PyObject* kwargs);

// resource_functions.cpp
PyObject* get_resource_stats(PyObject* self, PyObject* unused);
PyObject* set_resource_alerts(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* check_resources_now(PyObject* self, PyObject* unused);

}  // namespace vv::py
