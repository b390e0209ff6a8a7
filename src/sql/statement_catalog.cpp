/*
 * Keeps each thread's successful table and column lookups in two lists used as a stack.
 * Constructing an instance records the lists' sizes and installs it, and destroying it trims the
 * lists back to those sizes and reinstalls the previous instance. Lookups search only the
 * installed instance's range.
 */
#include "sql/statement_catalog.h"

#include "table/utils/error_propagation.h"

namespace vv {
namespace {

// The innermost live instance on this thread, or null when none is installed, in which case
// lookups go straight to the database.
thread_local StatementCatalog* installed = nullptr;

}  // namespace

StatementCatalog::Lists& StatementCatalog::lists() {
  thread_local Lists lists;
  return lists;
}

StatementCatalog::StatementCatalog()
    : tables_from_(lists().tables.size()), columns_from_(lists().columns.size()), previous_(installed) {
  installed = this;
}

// Trimming to the recorded sizes is only correct when instances end in reverse order of creation,
// as stack lifetimes ensure.
StatementCatalog::~StatementCatalog() {
  Lists& kept = lists();
  kept.tables.erase(kept.tables.begin() + static_cast<std::ptrdiff_t>(tables_from_), kept.tables.end());
  kept.columns.erase(kept.columns.begin() + static_cast<std::ptrdiff_t>(columns_from_), kept.columns.end());
  installed = previous_;
}

std::expected<std::pair<uint64_t, uint64_t>, Database3Error> StatementCatalog::find_table(Database3& db,
                                                                                          std::string_view schema,
                                                                                          std::string_view table) {
  StatementCatalog* memo = installed;
  std::vector<TableEntry>& tables = lists().tables;
  // An entry matches on the database pointer and both names, and only entries added since this
  // instance's install are searched.
  if (memo)
    for (size_t i = memo->tables_from_; i < tables.size(); ++i)
      if (tables[i].db == &db && tables[i].table == table && tables[i].schema == schema) return tables[i].ids;
  auto found = db.find_table(schema, table);
  // A failed lookup is never kept, and nothing is kept without an installed instance.
  if (found && memo) tables.push_back({&db, std::string(schema), std::string(table), *found});
  return found;
}

std::expected<std::shared_ptr<const CatalogColumns>, Database3Error> StatementCatalog::columns(const Database3& db,
                                                                                               uint64_t table_id) {
  StatementCatalog* memo = installed;
  std::vector<ColumnsEntry>& columns = lists().columns;
  // The same scan over this instance's entries, keyed by the database and the table id.
  if (memo)
    for (size_t i = memo->columns_from_; i < columns.size(); ++i)
      if (columns[i].db == &db && columns[i].table_id == table_id) return columns[i].columns;
  VV_TRY(found, db.table_columns(table_id));
  if (memo) columns.push_back({&db, table_id, found});
  return found;
}

}  // namespace vv
