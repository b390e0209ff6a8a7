// The functions that look after the thread's database as a whole: saving it
// to a directory, restoring one as the thread's database, checking that it
// is one whole (the faults a restore refuses), describing it and listing
// schemas and tables.
// Saving and restoring run with the interpreter lock released; the rest only
// read catalog maps. On the main thread SIGINT stops a save or a restore
// (call_limits.h), and a restore honours the thread's memory cap as it
// loads; a stopped save leaves the previous save, a stopped restore the
// thread's database, as they were.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <sys/stat.h>

#include "lib/binding.h"
#include "lib/call_limits.h"
#include "lib/functions.h"
#include "lib/interpreter_lock.h"
#include "lib/resource_monitor.h"
#include "lib/thread_slots.h"
#include "manipulation/interface/database3.h"
#include "sql/engine.h"
#include "table/utils/system_error.h"

namespace vv::py {
namespace {

// The cap, in megabytes, given to the resource monitor that a restore installs when the thread has
// none; ResourceMonitor shifts it by 20, so this is 32768 × 2^20 bytes.
constexpr uint64_t kDefaultMemoryCapMb = 32768;

// The database the slot holds, or the ValueError with the text given.
Database3& loaded(const CurrentDb::Reader& slot, const char* text) {
  // Raises instead of returning when the slot is empty, so every caller can bind the result
  // straight to a reference without its own check.
  if (!slot.get()) raise_value_error(text);
  return *slot.get();
}

// The list is made at its final size and each item is placed with PyList_SET_ITEM, which takes the
// reference released from make_str; if make_str throws partway, `list` still drops the partly
// filled list.
PyRef str_list(const std::vector<std::string>& texts) {
  PyRef list = check(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  for (size_t i = 0; i < texts.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), make_str(texts[i]).release());
  return list;
}

}  // namespace

// Parses the path and the optional compress and row_group_size, requires a database, creates the
// parent directory, then saves with the interpreter lock released and returns a summary text built
// from the save's counts.
PyObject* save_database(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const keywords[] = {"path", "compress", "row_group_size", nullptr};
    PyObject *path_object = nullptr, *compress_object = nullptr, *size_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:save_database", const_cast<char**>(keywords), &path_object,
                                     &compress_object, &size_object))
      propagate();
    const std::string path(text_arg(path_object, "path"));
    bool compress = true;
    if (compress_object) {
      // Only a real bool is accepted, so 1 or "yes" are refused instead of being read by truth
      // value; comparing with Py_True is enough because bool has just two instances.
      if (!PyBool_Check(compress_object))
        refuse_argument("compress", std::string("expected bool, got ") + Py_TYPE(compress_object)->tp_name);
      compress = compress_object == Py_True;
    }
    // Without the keyword, row groups are 100000 rows.
    const uint64_t row_group_size = size_object ? u64_arg(size_object, "row_group_size") : 100000;

    const auto slot = CurrentDb::read();
    const Database3& database = loaded(slot, "No database created. Call create_database() first");
    // An embedded NUL would cut the path short where the system calls read it, so it is refused
    // with the EINVAL text before any directory is made.
    if (path.find('\0') != std::string::npos)
      raise_value_error("Failed to create directory: " + system_error_text(EINVAL));
    // Only the parent directory is created here: for "out/db" that is "out", while a bare "db" has
    // an empty parent and this step is skipped.
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) {
      std::error_code error;
      std::filesystem::create_directories(parent, error);
      if (error) raise_value_error("Failed to create directory: " + system_error_text(error.value()));
    }
    DatabaseSaveConfig config;
    config.path = path;
    config.key_value_metadata = {{"saved_from", "Python API"}};
    config.row_group_size = row_group_size;
    config.compress = compress;
    config.preserve_row_ids = true;
    // The save is not checked against the memory cap; the limits object exists while the save runs
    // so that an interrupt during it is caught.
    const CallLimits limits(CallLimits::Memory::Ignored);
    auto saved = without_interpreter_lock([&] { return database.save_database(std::move(config)); });
    // The interrupt is checked before the save's own result, so a stopped save reports the
    // interruption, not the failure the stop caused.
    limits.raise_if_interrupted();
    if (!saved) raise_value_error("Failed to save database: " + saved.error().variant_form());
    return make_str("Database saved to '" + path + "'\n- Files created: " + std::to_string(saved->files.size()) +
                    "\n- Schemas saved: " + std::to_string(saved->schemas) + "\n- Tables saved: " +
                    std::to_string(saved->tables) + "\n- Total rows: " + std::to_string(saved->total_rows) +
                    "\n- Compression: " + (compress ? "enabled" : "disabled"))
        .release();
  });
}

// Checks the path, confirms every slot it will replace can be replaced, restores with the
// interpreter lock released while memory is watched, then puts the new engine, database and (if
// missing) monitor into the thread's slots.
PyObject* restore_database(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const keywords[] = {"path", nullptr};
    PyObject* path_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:restore_database", const_cast<char**>(keywords), &path_object))
      propagate();
    const std::string path(text_arg(path_object, "path"));
    struct stat st;
    // stat only shows that something exists at the path; whether it holds a saved database is left
    // to the restore itself.
    if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0)
      raise_value_error("Path does not exist: " + path);

    // Every slot this call will replace is checked first, so that a call that
    // must stop leaves them all as they were.
    CurrentSqlEngine::check_replaceable();
    CurrentDb::check_replaceable();
    // A thread that already has a monitor keeps it with its cap and threshold; only a thread
    // without one gets a new monitor after the restore.
    const bool needs_monitor = !CurrentResourceMonitor::read().get();
    if (needs_monitor) CurrentResourceMonitor::check_replaceable();

    // Watched: the restore is measured against the cap while it loads, and a refusal is read back
    // with memory_stop.
    const CallLimits limits(CallLimits::Memory::Watched);
    auto restored = without_interpreter_lock([&] { return Database3::restore_database(path); });
    limits.raise_if_interrupted();
    // The order sets which reason is reported: an interrupt first, then a memory stop, and only
    // then the restore's own error.
    if (auto refused = limits.memory_stop()) raise_value_error(*refused);
    if (!restored) raise_value_error("Failed to restore database: " + restored.error().variant_form());
    std::shared_ptr<Database3> database = std::move(*restored);
    auto stats = database->get_database_restore_stats();
    // A restore whose stats cannot be read raises here, before any slot has changed, so the thread
    // keeps its previous database and engine.
    if (!stats) raise_value_error("Failed to get restore stats: " + stats.error().variant_form());
    // SQL INSERT checks the memory cap once per statement, as after creation.
    auto engine = std::make_shared<SqlEngine>(database, check_resources_for_statement);

    // The previous objects go when these holders do, after every slot is set.
    auto old_engine = CurrentSqlEngine::replace(std::move(engine));
    // The engine is built on the new database before either slot changes, so the engine and
    // database slots hold a matching pair once both replacements are done.
    auto old_database = CurrentDb::replace(std::move(database));
    // Created only now, after the database is in place, so a restore that failed above never
    // installs a monitor.
    if (needs_monitor) CurrentResourceMonitor::replace(std::make_shared<ResourceMonitor>(kDefaultMemoryCapMb));
    return make_str("Database restored from '" + path + "'\n- Schemas: " + std::to_string(stats->schema_tables) +
                    "\n- Tables: " + std::to_string(stats->data_tables) +
                    "\n- Total rows: " + std::to_string(stats->total_rows) +
                    "\n- Metadata entries: " + std::to_string(stats->metadata_entries) +
                    "\n- Data entries: " + std::to_string(stats->data_entries))
        .release();
  });
}

PyObject* validate_database(PyObject*, PyObject*) {
  return guarded([&]() -> PyObject* {
    const auto slot = CurrentDb::read();
    const Database3& database = loaded(slot, "No database loaded. Call create_database() or restore_database() first");
    // integrity_issues returns an expected: its error is a failure to check, while a list of
    // issues is a successful check that found faults.
    auto issues = database.integrity_issues();
    if (!issues) raise_value_error("Failed to validate database: " + issues.error().variant_form());
    // An empty list is replaced by a one-item list with the passing message, so the Python result
    // is never empty.
    if (issues->empty()) issues->push_back("Database integrity check passed - no issues found");
    return str_list(*issues).release();
  });
}

PyObject* get_database_info(PyObject*, PyObject*) {
  return guarded([&]() -> PyObject* {
    const auto slot = CurrentDb::read();
    const Database3& database = loaded(slot, "No database loaded");
    auto stats = database.get_database_restore_stats();
    if (!stats) raise_value_error("Failed to get database stats: " + stats.error().variant_form());
    std::string schemas;
    // Schema names are joined with ", ": ["main", "sales"] gives "main, sales", and no schemas
    // give empty parentheses.
    for (const std::string& name : database.list_schemas()) schemas += (schemas.empty() ? "" : ", ") + name;
    return make_str("Database Information:\n- Storage: " + database.storage_info() +
                    "\n- Schemas: " + std::to_string(stats->schema_tables) + " (" + schemas + ")\n- Tables: " +
                    std::to_string(stats->data_tables) + "\n- Total rows: " + std::to_string(stats->total_rows) +
                    "\n- Metadata dictionary: " + std::to_string(stats->metadata_entries) +
                    " entries\n- Data dictionary: " + std::to_string(stats->data_entries) +
                    " entries\n- Column mappings: " + std::to_string(stats->mapped_tables) + " tables")
        .release();
  });
}

PyObject* list_schemas(PyObject*, PyObject*) {
  return guarded([&]() -> PyObject* {
    const auto slot = CurrentDb::read();
    // list_schemas returns the names directly, with no error case, unlike list_tables below.
    return str_list(loaded(slot, "No database loaded").list_schemas()).release();
  });
}

PyObject* list_tables(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const keywords[] = {"schema", nullptr};
    PyObject* schema_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:list_tables", const_cast<char**>(keywords), &schema_object))
      propagate();
    const std::string_view schema = text_arg(schema_object, "schema");
    const auto slot = CurrentDb::read();
    // The schema text must be a str argument; listing tables returns an expected, whose error
    // becomes the ValueError.
    auto names = loaded(slot, "No database loaded").list_tables(schema);
    if (!names) raise_value_error("Failed to list tables: " + names.error().variant_form());
    return str_list(*names).release();
  });
}

}  // namespace vv::py
