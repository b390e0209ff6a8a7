#pragma once
// StatementCatalog: the catalog answers one query reads, each read from the
// database once. Planning and executing a query look the same table up
// several times (its context, the wildcard, the projection push-down, the
// optimiser, the scan); while a StatementCatalog is alive on a thread, those
// lookups go through it, and every one after the first is answered from
// what the first read, without the database's locks or copies.
//
// A query does not change the catalog, so its answers hold for its whole
// run; the engine installs one per query and none for statements that
// change the catalog. Only successful answers are kept: a failed lookup
// reaches the database again and fails again with its own error. Without
// one installed, the lookups go straight to the database.
//
// Ownership: the instance lives on the stack of the statement's run and is
// its thread's alone; the answers hold no lock. Installs nest: the
// innermost one serves, and the previous one serves again when it ends.
// The answers are kept in lists of the thread's, as a stack: an instance
// owns the entries from the list sizes at its install to their ends and
// drops them when it ends, so a thread's queries reuse one allocation.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "manipulation/interface/database3.h"

namespace vv {

// A table's (column name, catalog type name) pairs in declaration order.
using CatalogColumns = std::vector<std::pair<std::string, std::string>>;

class StatementCatalog {
 public:
  StatementCatalog();
  ~StatementCatalog();
  StatementCatalog(const StatementCatalog&) = delete;
  StatementCatalog& operator=(const StatementCatalog&) = delete;

  // Database3::find_table, with its errors.
  static std::expected<std::pair<uint64_t, uint64_t>, Database3Error> find_table(Database3& db,
                                                                                 std::string_view schema,
                                                                                 std::string_view table);
  // Database3::table_columns, with its errors: the list is shared, never
  // changed.
  static std::expected<std::shared_ptr<const CatalogColumns>, Database3Error> columns(const Database3& db,
                                                                                      uint64_t table_id);

 private:
  struct TableEntry {
    const Database3* db;
    std::string schema;
    std::string table;
    std::pair<uint64_t, uint64_t> ids;
  };
  struct ColumnsEntry {
    const Database3* db;
    uint64_t table_id;
    std::shared_ptr<const CatalogColumns> columns;
  };

  // A query names a few tables: a list is searched faster than a map.
  struct Lists {
    std::vector<TableEntry> tables;
    std::vector<ColumnsEntry> columns;
  };
  // The calling thread's lists.
  static Lists& lists();

  // Where this instance's entries start in the thread's lists.
  size_t tables_from_;
  size_t columns_from_;
  StatementCatalog* previous_;
};

}  // namespace vv
