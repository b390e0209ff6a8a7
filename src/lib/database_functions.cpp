// The creating functions: a new, empty database for the calling thread, in
// memory or backed by a storage file, with its SQL engine and resource
// monitor.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/binding.h"
#include "lib/functions.h"
#include "lib/resource_monitor.h"
#include "lib/thread_slots.h"
#include "manipulation/interface/database3.h"
#include "sql/engine.h"
#include "table/utils/console.h"
#include "table/utils/debug_text.h"

namespace vv::py {
namespace {

constexpr uint64_t kDefaultMemoryCapMb = 32768;
constexpr const char* kDefaultDiskPath = "/tmp/db3_tables.dat";

std::string some_or_none(const std::optional<uint64_t>& value) { return value ? variant_form("Some", *value) : "None"; }
std::string some_or_none(const std::optional<std::string_view>& value) {
  return value ? variant_form("Some", *value) : "None";
}

// The creation routine. All three slots are checked first, so that a call
// that must stop (a slot in use by a function running on this thread) leaves
// every slot as it was; then the monitor is installed, so that it stays even
// when the disk-backed database cannot be made; the engine and the database
// are installed last, together.
PyObject* create(std::optional<uint64_t> memory_cap_mb, std::optional<uint64_t> disk_gb,
                 std::optional<std::string_view> disk_path) {
  CurrentResourceMonitor::check_replaceable();
  CurrentSqlEngine::check_replaceable();
  CurrentDb::check_replaceable();

  write_stdout_line("create_database called with: memory_cap_mb=" + some_or_none(memory_cap_mb) +
                    ", disk_gb=" + some_or_none(disk_gb) + ", disk_path=" + some_or_none(disk_path));
  const uint64_t cap_mb = memory_cap_mb.value_or(kDefaultMemoryCapMb);
  auto monitor = std::make_shared<ResourceMonitor>(cap_mb);

  std::expected<std::shared_ptr<Database3>, Database3Error> created;
  if (!disk_gb) {
    write_stdout_line("Creating memory-only database");
    created = Database3::with_config(StorageConfig::memory());
    if (!created) internal_stop("Memory storage should never fail: " + created.error().variant_form());
  } else {
    write_stdout_line("Creating disk-backed database with " + std::to_string(*disk_gb) + "GB");
    created = Database3::with_config(
        StorageConfig::for_disk(disk_path ? std::string(*disk_path) : std::string(kDefaultDiskPath), *disk_gb));
    if (!created) {
      CurrentResourceMonitor::replace(std::move(monitor));
      raise(PyExc_RuntimeError, "Failed to create disk-backed database: " + created.error().variant_form());
    }
  }
  std::shared_ptr<Database3> database = std::move(*created);
  const std::string info = database->storage_info();
  write_stdout_line("Storage info: " + info);
  // SQL INSERT checks the memory cap once per statement, as insert_row does for its rows.
  auto engine = std::make_shared<SqlEngine>(database, check_resources_for_statement);

  // The previous objects go when these holders do, after every slot is set.
  auto old_monitor = CurrentResourceMonitor::replace(std::move(monitor));
  auto old_engine = CurrentSqlEngine::replace(std::move(engine));
  auto old_database = CurrentDb::replace(std::move(database));
  return make_str("Database created with " + std::to_string(cap_mb) + "MB memory cap. Storage: " + info).release();
}

void parse(PyObject* args, PyObject* kwargs, const char* format, const char* const* keywords, PyObject** a,
           PyObject** b = nullptr, PyObject** c = nullptr) {
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), a, b, c)) propagate();
}

}  // namespace

PyObject* create_database(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const keywords[] = {"memory_cap_mb", "disk_gb", "disk_path", nullptr};
    PyObject *cap = nullptr, *gigabytes = nullptr, *path = nullptr;
    parse(args, kwargs, "|OOO:create_database", keywords, &cap, &gigabytes, &path);
    const auto memory_cap_mb = optional_u64_arg(cap, "memory_cap_mb");
    const auto disk_gb = optional_u64_arg(gigabytes, "disk_gb");
    const auto disk_path = optional_text_arg(path, "disk_path");
    return create(memory_cap_mb, disk_gb, disk_path);
  });
}

PyObject* create_memory_database(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const keywords[] = {"memory_cap_mb", nullptr};
    PyObject* cap = nullptr;
    parse(args, kwargs, "|O:create_memory_database", keywords, &cap);
    return create(optional_u64_arg(cap, "memory_cap_mb"), std::nullopt, std::nullopt);
  });
}

PyObject* create_disk_database(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const keywords[] = {"disk_gb", "disk_path", "memory_cap_mb", nullptr};
    PyObject *gigabytes = nullptr, *path = nullptr, *cap = nullptr;
    parse(args, kwargs, "O|OO:create_disk_database", keywords, &gigabytes, &path, &cap);
    const uint64_t disk_gb = u64_arg(gigabytes, "disk_gb");
    const auto disk_path = optional_text_arg(path, "disk_path");
    const auto memory_cap_mb = optional_u64_arg(cap, "memory_cap_mb");
    return create(memory_cap_mb, disk_gb, disk_path);
  });
}

}  // namespace vv::py
