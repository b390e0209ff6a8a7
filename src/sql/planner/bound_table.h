#pragma once
// BoundTable: a stored table as a query binds it. The planner looks each
// table of a FROM clause up in the catalog once, as it plans the SELECT, and
// the scan node carries what it found (PlanNode::TableScan::bound): the
// table's id, its column list as the catalog shares it, and each column's
// catalog type, decoded from its text once. Every later reader of the scan
// (the wildcard, the optimiser's push-downs, the predicate analysis, the
// executor's scans) takes the table from there, so that a query reads one
// state of the catalog, once per table it names.
//
// Plain data, never changed once bound: a scan and its copies share one
// instance. The column names are views into the shared list, which the
// instance keeps alive.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "manipulation/interface/catalog_type.h"
#include "manipulation/interface/database3.h"
#include "sql/planner/plan.h"
#include "table/utils/flat_hash.h"

namespace vv {

// A table's (column name, catalog type name) pairs in declaration order, as
// the catalog lists them.
using CatalogColumns = std::vector<std::pair<std::string, std::string>>;

// One column of a bound table.
struct BoundColumn {
  std::string_view name;  // in the shared catalog list
  CatalogType type = CatalogType::Other;
  // holds_text(type): the cells are name hashes of texts in the data
  // dictionary.
  bool text = false;
};

struct BoundTable {
  uint64_t table_id = 0;
  std::shared_ptr<const CatalogColumns> catalog;
  // One per catalog entry, in its order.
  std::vector<BoundColumn> columns;
  // For a table of more than kWalkedColumns columns, each name's first
  // place in columns, keyed by the name's sip_hash_1_3
  // (table/utils/name_hash.h), so that binding every column of a wide table
  // by name costs time linear in its width, in one block of memory. A name
  // whose hash an earlier, different name holds is found by a scan. Empty
  // for a narrower table, whose few names a scan finds sooner than a query
  // would build the table.
  FlatHashMap64<size_t> first_of;
  static constexpr size_t kWalkedColumns = 16;

  // The first column of that name; null when the table has none.
  const BoundColumn* find(std::string_view name) const;
  // The same for a name at position `hint` of a list that usually follows
  // the columns' order (a wildcard's expansion): looked for there first.
  const BoundColumn* find(std::string_view name, size_t hint) const;
};

// The table under the id with that catalog list, each type decoded.
std::shared_ptr<const BoundTable> bound_table(uint64_t table_id, std::shared_ptr<const CatalogColumns> catalog);

// Looks the table up in the catalog: Database3::find_table's errors, then
// Database3::table_columns'.
std::expected<std::shared_ptr<const BoundTable>, Database3Error> bind_table(Database3& db, std::string_view schema,
                                                                            std::string_view table);

// The table a scan reads: the one the planner bound; for a scan built
// without one (by hand), the table bound now, with bind_table's errors.
std::expected<std::shared_ptr<const BoundTable>, Database3Error> table_of(const PlanNode::TableScan& scan,
                                                                          Database3& db);

}  // namespace vv
