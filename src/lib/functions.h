#pragma once
// The Python-callable functions, each defined beside the others of its kind.
// module.cpp lists them in the module's function table.
//
// What a call holds while it runs. Every function runs on the calling
// thread and keeps read access to the thread slots it uses (thread_slots.h)
// for its whole call; the database's own locks are taken and released
// inside each engine operation, never across Python code.
//
//   function                         slots read            interpreter lock
//   create_* (three)                 replaces DB, engine,  held
//                                    monitor
//   execute_sql                      engine                released while the statement is
//                                                          parsed, planned, executed and
//                                                          its text table made
//   execute_sql_to_arrow_bytes       engine                released likewise, and while the
//                                                          stream is encoded and, when
//                                                          large, written
//   execute_sql_to_pandas            engine                released likewise; held while
//                                                          pyarrow and pandas read the stream
//   create_schema, create_table,     DB (insert_row also   held
//   insert_row, select_*, count_rows the monitor)
//   to_pandas, to_numpy, from_pandas DB (from_pandas also  held (they run numpy and pandas
//                                    the monitor)          code throughout)
//   *_resource_* functions           monitor               held
//   save_database                    DB                    released while the directory is
//                                                          written
//   restore_database                 replaces DB, engine   released while the directory is
//                                    (monitor if none)     read
//   validate_database, list_*,       DB                    held
//   get_database_info
//
// So threads that each have their own database run their SQL side by side;
// the state they share (the process-wide row-id and virtual-row-id
// trackers) is behind its own locks.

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
// Called with the arguments in place (METH_FASTCALL | METH_KEYWORDS).
PyObject* insert_row(PyObject* self, PyObject* const* args, Py_ssize_t count, PyObject* keywords);

// select_functions.cpp
PyObject* select_all(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* select_where(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* count_rows(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* select_as_dict(PyObject* self, PyObject* args, PyObject* kwargs);

// interchange_functions.cpp
PyObject* to_pandas(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* to_numpy(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* from_pandas(PyObject* self, PyObject* args, PyObject* kwargs);

// persistence_functions.cpp
PyObject* save_database(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* restore_database(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* validate_database(PyObject* self, PyObject* unused);
PyObject* get_database_info(PyObject* self, PyObject* unused);
PyObject* list_schemas(PyObject* self, PyObject* unused);
PyObject* list_tables(PyObject* self, PyObject* args, PyObject* kwargs);

// resource_functions.cpp
PyObject* get_resource_stats(PyObject* self, PyObject* unused);
PyObject* set_resource_alerts(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* check_resources_now(PyObject* self, PyObject* unused);

}  // namespace vv::py
