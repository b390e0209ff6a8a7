/*
 * Binds a stored table for one query. bound_table decodes each catalog column's type once. For a
 * table wider than kWalkedColumns, it also records each name's first position under the name's
 * hash. find resolves a name through that map and falls back to a linear scan. bind_table first
 * fetches the table's id and column list from the database, and table_of uses the binding a scan
 * already carries before binding anew.
 */
#include "sql/planner/bound_table.h"

#include <algorithm>

#include "table/utils/error_propagation.h"
#include "table/utils/name_hash.h"

namespace vv {

const BoundColumn* BoundTable::find(std::string_view name) const {
  const auto scanned = [&] {
    const auto named =
        std::find_if(columns.begin(), columns.end(), [&](const BoundColumn& c) { return c.name == name; });
    return named == columns.end() ? nullptr : &*named;
  };
  // A narrow table's first_of is empty, so the scan is its only lookup.
  if (columns.size() <= kWalkedColumns) return scanned();
  const size_t* found = first_of.find(sip_hash_1_3(name));
  // Every column's hash was offered to first_of, so a hash with no entry means no column has that
  // name.
  if (!found) return nullptr;
  if (columns[*found].name == name) return &columns[*found];
  // The entry belongs to an earlier, different name with the same hash; the scan finds the first
  // column truly named so.
  return scanned();
}

const BoundColumn* BoundTable::find(std::string_view name, size_t hint) const {
  // With every name distinct, a column of that name is the first of it.
  if (columns.size() > kWalkedColumns && hint < columns.size() && columns[hint].name == name &&
      first_of.size() == columns.size())
    return &columns[hint];
  return find(name);
}

std::shared_ptr<const BoundTable> bound_table(uint64_t table_id, std::shared_ptr<const CatalogColumns> catalog) {
  auto bound = std::make_shared<BoundTable>();
  bound->table_id = table_id;
  bound->columns.reserve(catalog->size());
  const bool keyed = catalog->size() > BoundTable::kWalkedColumns;
  if (keyed) bound->first_of.reserve(catalog->size());
  for (const auto& [name, type_name] : *catalog) {
    const CatalogType type = parse_catalog_type(type_name);
    // try_emplace keeps the first index under a hash, so a repeated name, or a later name whose
    // hash collides, leaves the earlier column's place in the map.
    if (keyed) bound->first_of.try_emplace(sip_hash_1_3(name), bound->columns.size());
    bound->columns.push_back({name, type, holds_text(type)});
  }
  bound->catalog = std::move(catalog);
  return bound;
}

std::expected<std::shared_ptr<const BoundTable>, Database3Error> bind_table(Database3& db, std::string_view schema,
                                                                            std::string_view table) {
  VV_TRY(found, db.find_table(schema, table));
  VV_TRY(catalog, db.table_columns(found.second));
  return bound_table(found.second, std::move(catalog));
}

std::expected<std::shared_ptr<const BoundTable>, Database3Error> table_of(const PlanNode::TableScan& scan,
                                                                          Database3& db) {
  if (scan.bound) return scan.bound;
  return bind_table(db, scan.schema, scan.table);
}

}  // namespace vv
