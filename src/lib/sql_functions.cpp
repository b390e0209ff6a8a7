// The SQL functions: one statement through the thread's SQL engine, answered
// as a text, as Arrow IPC stream bytes or as a pandas DataFrame. Every
// statement runs exactly once: the engine's Arrow run answers a query with
// its batch and any other statement, which it has run, with its outcome.
// Parsing, planning, execution, the text table and the stream are made with
// the interpreter lock released; only the Python objects are made with it.

#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "lib/binding.h"
#include "lib/functions.h"
#include "lib/interpreter_lock.h"
#include "lib/sql_error_python.h"
#include "lib/thread_slots.h"
#include "sql/engine.h"
#include "sql/result_arrow.h"

namespace vv::py {
namespace {

// The one argument `sql`, converted before the slot is looked at.
std::string_view sql_argument(PyObject* args, PyObject* kwargs, const char* format) {
  static const char* const keywords[] = {"sql", nullptr};
  PyObject* sql = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &sql)) propagate();
  return text_arg(sql, "sql");
}

SqlEngine::ArrowRun run(const SqlEngine& engine, std::string_view sql) {
  auto result = without_interpreter_lock([&] { return engine.execute_sql_arrow(sql); });
  if (!result) raise_sql_error(result.error());
  return std::move(*result);
}

// The stream of a query's answer as a new bytes object, written straight
// into the object's own memory.
PyRef stream_bytes(const ResultSetArrow& result) {
  const auto size = without_interpreter_lock([&] { return result.arrow_stream_size(); });
  if (!size) raise_value_error("Arrow serialization error: " + size.error().text());
  PyRef bytes = check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(*size)));
  // Nothing else holds the new object: it is written without the lock.
  const std::span<uint8_t> memory(reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(bytes.get())), *size);
  const auto written = without_interpreter_lock([&] { return result.write_arrow_stream(memory); });
  if (!written) raise_value_error("Arrow serialization error: " + written.error().text());
  return bytes;
}

// The text table of a statement's outcome.
std::string outcome_text(const SqlEngine::ArrowRun& outcome) {
  return without_interpreter_lock([&] {
    if (const auto* query = std::get_if<ResultSetArrow>(&outcome)) return query->text();
    return std::get<engine::ExecutionResult>(outcome).text();
  });
}

}  // namespace

PyObject* execute_sql(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    const std::string_view sql = sql_argument(args, kwargs, "O:execute_sql");
    const auto engine = CurrentSqlEngine::read();
    if (!engine.get()) raise_value_error("No database created. Call create_database() first");
    const SqlEngine::ArrowRun outcome = run(*engine.get(), sql);
    return make_str(outcome_text(outcome)).release();
  });
}

PyObject* execute_sql_to_arrow_bytes(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    const std::string_view sql = sql_argument(args, kwargs, "O:execute_sql_to_arrow_bytes");
    const auto engine = CurrentSqlEngine::read();
    if (!engine.get()) raise_value_error("No database created");
    const SqlEngine::ArrowRun outcome = run(*engine.get(), sql);
    const auto* query = std::get_if<ResultSetArrow>(&outcome);
    if (!query) raise_value_error("Query did not return data");
    return stream_bytes(*query).release();
  });
}

PyObject* execute_sql_to_pandas(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    const std::string_view sql = sql_argument(args, kwargs, "O:execute_sql_to_pandas");
    const auto engine = CurrentSqlEngine::read();
    if (!engine.get()) raise_value_error("No database created. Call create_database() first");
    const SqlEngine::ArrowRun outcome = run(*engine.get(), sql);
    const auto* query = std::get_if<ResultSetArrow>(&outcome);
    if (!query) raise_value_error("Query did not return data (not a SELECT statement)");
    const PyRef bytes = stream_bytes(*query);
    const PyRef pyarrow =
        import_or_explain("pyarrow", "pyarrow is not installed. Please install it with: pip install pyarrow");
    import_or_explain("pandas", "pandas is not installed. Please install it with: pip install pandas");
    const PyRef ipc = check(PyObject_GetAttrString(pyarrow.get(), "ipc"));
    const PyRef reader = check(PyObject_CallMethod(ipc.get(), "open_stream", "(O)", bytes.get()));
    const PyRef table = check(PyObject_CallMethod(reader.get(), "read_all", nullptr));
    return check(PyObject_CallMethod(table.get(), "to_pandas", nullptr)).release();
  });
}

}  // namespace vv::py
