#include "sql/statement_catalog.h"

#include "table/utils/error_propagation.h"

namespace vv {
namespace {

thread_local StatementCatalog* installed = nullptr;

}  // namespace

StatementCatalog::StatementCatalog() : previous_(installed) { installed = this; }

StatementCatalog::~StatementCatalog() { installed = previous_; }

std::expected<std::pair<uint64_t, uint64_t>, Database3Error> StatementCatalog::find_table(Database3& db,
                                                                                          std::string_view schema,
                                                                                          std::string_view table) {
  StatementCatalog* memo = installed;
  if (memo)
    for (const TableEntry& entry : memo->tables_)
      if (entry.db == &db && entry.table == table && entry.schema == schema) return entry.ids;
  auto found = db.find_table(schema, table);
  if (found && memo) memo->tables_.push_back({&db, std::string(schema), std::string(table), *found});
  return found;
}

std::expected<std::shared_ptr<const CatalogColumns>, Database3Error> StatementCatalog::columns(const Database3& db,
                                                                                               uint64_t table_id) {
  StatementCatalog* memo = installed;
  if (memo)
    for (const ColumnsEntry& entry : memo->columns_)
      if (entry.db == &db && entry.table_id == table_id) return entry.columns;
  VV_TRY(columns, db.table_columns(table_id));
  if (memo) memo->columns_.push_back({&db, table_id, columns});
  return columns;
}

}  // namespace vv
