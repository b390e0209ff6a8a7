// The SQL functions: one statement through the thread's SQL engine, answered
// as a text, as Arrow IPC stream bytes or as a pandas DataFrame. Every
// statement runs exactly once: the engine's Arrow run answers a query with
// its batch and any other statement, which it has run, with its outcome.
// Parsing, planning, execution, the text table and the stream are made with
// the interpreter lock released; only the Python objects are made with it
// (and small streams copied into them). Each call's work is bounded by the
// thread's memory cap and, on the main thread, by SIGINT (call_limits.h): a
// stopped query fails with "SQL error: " and the memory text, or raises
// what Python's SIGINT handler raises.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "lib/binding.h"
#include "lib/call_limits.h"
#include "lib/functions.h"
#include "lib/interpreter_lock.h"
#include "lib/sql_error_python.h"
#include "lib/thread_slots.h"
#include "sql/engine.h"
#include "sql/result/result_arrow.h"
#include "table/utils/error_propagation.h"
#include "table/utils/work_limits.h"

namespace vv::py {
namespace {

// The one argument `sql`, converted before the slot is looked at.
std::string_view sql_argument(PyObject* args, PyObject* kwargs, const char* format) {
  static const char* const keywords[] = {"sql", nullptr};
  PyObject* sql = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &sql)) propagate();
  return text_arg(sql, "sql");
}

// After a stretch of work: the stop of the call's limits, if any, raised.
void raise_if_stopped(const CallLimits& limits) {
  limits.raise_if_interrupted();
  if (auto refused = limits.memory_stop()) raise_sql_error(SqlError::resource_limit(std::move(*refused)));
}

SqlEngine::ArrowRun run(const SqlEngine& engine, std::string_view sql, const CallLimits& limits) {
  auto result = without_interpreter_lock([&] { return engine.execute_sql_arrow(sql); });
  limits.raise_if_interrupted();
  if (!result) raise_sql_error(result.error());
  return std::move(*result);
}

// A statement's outcome and, for a query, its answer as a stream, sized
// before any Python object is made: both come from one release of the
// interpreter lock.
struct StreamAnswer {
  SqlEngine::StreamRun outcome;
  std::optional<std::expected<ResultSetArrow::Stream, SqlError>> stream;
};

StreamAnswer run_to_stream(const SqlEngine& engine, std::string_view sql, const CallLimits& limits) {
  auto result = without_interpreter_lock([&]() -> std::expected<StreamAnswer, SqlError> {
    VV_TRY(outcome, engine.execute_sql_stream(sql));
    StreamAnswer run{std::move(outcome), std::nullopt};
    if (const auto* query = std::get_if<ResultSetArrow>(&run.outcome)) run.stream = query->arrow_stream();
    if (const auto* planned = std::get_if<ResultSetArrow::Stream>(&run.outcome)) run.stream = *planned;
    return run;
  });
  limits.raise_if_interrupted();
  if (!result) raise_sql_error(result.error());
  raise_if_stopped(limits);
  return std::move(*result);
}

// Streams up to this size are copied with the interpreter lock held: taking
// it back would cost more than the copy.
constexpr size_t kCopyUnderLock = size_t{1} << 16;

// The stream as a new bytes object, written straight into the object's own
// memory. A planned stream that hands back the answer built another way
// (its columns were not laid out alike) has that written into a new object
// of its size.
PyRef stream_bytes(const std::expected<ResultSetArrow::Stream, SqlError>& stream, const CallLimits& limits) {
  if (!stream) raise_value_error("Arrow serialization error: " + stream.error().text());
  const size_t size = stream->size();
  // The object's memory is filled at once: measured for before it is taken.
  if (!work_continues(0, size)) raise_if_stopped(limits);
  PyRef bytes = check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
  // Nothing else holds the new object: it may be written without the lock.
  const std::span<uint8_t> memory(reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(bytes.get())), size);
  auto written =
      size <= kCopyUnderLock ? stream->write(memory) : without_interpreter_lock([&] { return stream->write(memory); });
  if (!written) raise_value_error("Arrow serialization error: " + written.error().text());
  if (*written) return stream_bytes(std::move(**written), limits);
  return bytes;
}

// The text table of a statement's outcome.
std::string outcome_text(const SqlEngine::ArrowRun& outcome, const CallLimits& limits) {
  std::string text = without_interpreter_lock([&] {
    if (const auto* query = std::get_if<ResultSetArrow>(&outcome)) return query->text();
    return std::get<engine::ExecutionResult>(outcome).text();
  });
  raise_if_stopped(limits);
  // The str made from the text is as large again: measured for before it
  // is taken.
  if (!work_continues(0, text.size())) raise_if_stopped(limits);
  return text;
}

}  // namespace

PyObject* execute_sql(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    const std::string_view sql = sql_argument(args, kwargs, "O:execute_sql");
    const auto engine = CurrentSqlEngine::read();
    if (!engine.get()) raise_value_error("No database created. Call create_database() first");
    const CallLimits limits(CallLimits::Memory::Watched);
    const SqlEngine::ArrowRun outcome = run(*engine.get(), sql, limits);
    return make_str(outcome_text(outcome, limits)).release();
  });
}

PyObject* execute_sql_to_arrow_bytes(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    const std::string_view sql = sql_argument(args, kwargs, "O:execute_sql_to_arrow_bytes");
    const auto engine = CurrentSqlEngine::read();
    if (!engine.get()) raise_value_error("No database created");
    const CallLimits limits(CallLimits::Memory::Watched);
    const StreamAnswer answer = run_to_stream(*engine.get(), sql, limits);
    if (!answer.stream) raise_value_error("Query did not return data");
    return stream_bytes(*answer.stream, limits).release();
  });
}

PyObject* execute_sql_to_pandas(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    const std::string_view sql = sql_argument(args, kwargs, "O:execute_sql_to_pandas");
    const auto engine = CurrentSqlEngine::read();
    if (!engine.get()) raise_value_error("No database created. Call create_database() first");
    const CallLimits limits(CallLimits::Memory::Watched);
    const StreamAnswer answer = run_to_stream(*engine.get(), sql, limits);
    if (!answer.stream) raise_value_error("Query did not return data (not a SELECT statement)");
    const PyRef bytes = stream_bytes(*answer.stream, limits);
    // The frame's columns take about as much again as the stream: measured
    // for before pandas takes them.
    if (!work_continues(0, static_cast<uint64_t>(PyBytes_GET_SIZE(bytes.get())))) raise_if_stopped(limits);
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
