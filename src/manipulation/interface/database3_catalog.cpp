// The catalog operations of Database3: schemas, tables and column definitions.

#include <algorithm>
#include <initializer_list>

#include "manipulation/interface/catalog_columns.h"
#include "manipulation/interface/catalog_type.h"
#include "manipulation/interface/database3.h"
#include "table/utils/error_propagation.h"
#include "table/utils/internal_stop.h"
#include "table/utils/row_id.h"
#include "table/utils/work_limits.h"

namespace vv {
namespace {

std::unexpected<Database3Error> internal(std::string text) {
  return std::unexpected(Database3Error::internal_error(std::move(text)));
}

// An empty catalog table of UInt64 columns.
std::shared_ptr<Table2> catalog_table(std::initializer_list<uint64_t> column_ids) {
  // Each listed id gets its own fresh UInt64 column. A refused add_column halts the process
  // instead of returning an error, because the lists passed here are fixed catalog constants.
  auto table = std::make_shared<Table2>();
  for (uint64_t id : column_ids) {
    if (!table->add_column(id, Column::new_uint64())) internal_stop("catalog table columns clash");
  }
  return table;
}

// try_emplace keeps the first value when a column id is repeated, so a later pair for the same
// column is dropped.
Table2::RowValues catalog_row(std::initializer_list<std::pair<uint64_t, uint64_t>> cells) {
  Table2::RowValues row;
  row.reserve(cells.size());
  for (const auto& [column_id, value] : cells) row.try_emplace(column_id, value);
  return row;
}

// Pairs the column searched by name hash with the column that holds the wanted id, so schema and
// table lookups share id_by_name and differ only in their columns and messages.
struct NameLookup {
  uint64_t name_column;
  uint64_t id_column;
  const char* missing_name_column;  // the internal errors of a damaged catalog table
  const char* missing_id_column;
};

constexpr NameLookup kSchemaLookup{catalog::kSchemaNameHash, catalog::kSchemaRowId,
                                   "Grand table schema_name_hash column not found",
                                   "Grand table schema_row_id column not found"};
constexpr NameLookup kTableLookup{catalog::kTableNameHash, catalog::kTableRowId,
                                  "Schema table table_name_hash column not found",
                                  "Schema table table_row_id column not found"};

// The id in the row (the smallest row id) whose name cell holds the hash,
// registered as used; none when no row holds it or its id cell is not a
// UInt64.
std::expected<std::optional<uint64_t>, Database3Error> id_by_name(const Table2& table, const NameLookup& lookup,
                                                                  uint64_t name_hash) {
  auto names = table.get_column(lookup.name_column);
  if (!names) return internal(lookup.missing_name_column);
  auto ids = table.get_column(lookup.id_column);
  if (!ids) return internal(lookup.missing_id_column);
  auto rows = (*names)->find_rows(ColumnValue(name_hash));
  if (!rows) return internal("Column operation failed: " + rows.error().variant_form());
  if (rows->empty()) return std::nullopt;
  // The result is the id stored in the id column of the matched row, not the row's own id.
  const std::optional<ColumnValue> cell = (*ids)->get(rows->front());
  // A missing or non-UInt64 id cell reads as "no such name", so the caller reports not found
  // instead of an internal error.
  if (!cell || cell->kind() != ColumnValue::Kind::UInt64) return std::nullopt;
  return RowId::from_u64(std::get<uint64_t>(*cell)).value;
}

// A catalog column with its current row count; an empty stamp, which never
// counts as unchanged, when the table lacks the column.
ColumnStamp stamp(const Table2& table, uint64_t column_id) {
  auto column = table.get_column(column_id);
  if (!column) return {};
  const uint64_t rows = (*column)->row_count();
  return {std::move(*column), rows};
}

// Joins the two names with a dot for error messages, e.g. "s" and "t" give "s.t".
std::string qualified(std::string_view schema, std::string_view table) {
  std::string text(schema);
  text += '.';
  text += table;
  return text;
}

// Declared String columns are stored as UInt64 columns. Any type parse_catalog_type reports as
// Other yields nullptr, which prepare_table turns into invalid_column_type.
std::shared_ptr<Column> column_for_type(std::string_view data_type) {
  switch (parse_catalog_type(data_type)) {
    case CatalogType::Float64: return Column::new_float64();
    case CatalogType::UInt64:
    case CatalogType::String: return Column::new_uint64();
    case CatalogType::Int64: return Column::new_int64();
    case CatalogType::Other: break;
  }
  return nullptr;
}

}  // namespace

// The name goes through hash_and_register_metadata before the lookup, so it is hashed and
// registered even when no schema row holds it.
std::expected<uint64_t, Database3Error> Database3::find_schema(std::string_view schema) {
  const uint64_t hash = hash_and_register_metadata(schema);
  VV_TRY(id, id_by_name(*grand_table_, kSchemaLookup, hash));
  if (!id) return std::unexpected(Database3Error::schema_not_found(std::string(schema)));
  return *id;
}

// The memo is keyed by table_key. The stored schema and table strings are compared too, so two
// name pairs that share a key never take each other's answer.
std::expected<std::pair<uint64_t, uint64_t>, Database3Error> Database3::find_table(std::string_view schema,
                                                                                   std::string_view table) {
  // A remembered answer: the names were registered and the ids marked used
  // when it was first read.
  const uint64_t key = table_key(schema, table);
  std::optional<TableByName> known;
  {
    auto memo = catalog_memo_.read();
    if (const TableByName* entry = memo->tables.find(key); entry && entry->schema == schema && entry->table == table)
      known = *entry;
  }
  // A memo hit needs two things: the stamped catalog columns still have their row counts, and the
  // schema id still maps to the same schema table object. Otherwise the answer is read afresh
  // below.
  if (known && unchanged(known->read)) {
    auto tables = schema_tables_.read();
    const SharedTable* found = tables->find(known->schema_id);
    if (found && *found == known->schema_table) return std::pair{known->schema_id, known->table_id};
  }

  // The catalog columns read, stamped before the reads so that a row added
  // meanwhile makes the answer stale rather than wrong.
  TableByName answer{std::string(schema), std::string(table)};
  // The grand table's name and id columns are stamped here, before find_schema reads them.
  answer.read[0] = stamp(*grand_table_, kSchemaLookup.name_column);
  answer.read[1] = stamp(*grand_table_, kSchemaLookup.id_column);
  // An unknown schema returns find_schema's schema_not_found error unchanged.
  VV_TRY(schema_id, find_schema(schema));
  const uint64_t hash = hash_and_register_metadata(table);
  SharedTable schema_table;
  {
    auto tables = schema_tables_.read();
    if (const SharedTable* found = tables->find(schema_id)) schema_table = *found;
  }
  // The grand table names the schema, but no schema table is registered under its id.
  if (!schema_table) return internal("Schema table not found");
  answer.read[2] = stamp(*schema_table, kTableLookup.name_column);
  answer.read[3] = stamp(*schema_table, kTableLookup.id_column);
  VV_TRY(id, id_by_name(*schema_table, kTableLookup, hash));
  if (!id) return std::unexpected(Database3Error::table_not_found(qualified(schema, table)));
  answer.schema_id = schema_id;
  answer.table_id = *id;
  answer.schema_table = std::move(schema_table);
  // Any earlier memo entry for the same key is overwritten.
  catalog_memo_.write()->tables[key] = std::move(answer);
  return std::pair{schema_id, *id};
}

std::expected<uint64_t, Database3Error> Database3::create_schema(std::string_view schema) {
  const uint64_t hash = hash_and_register_metadata(schema);
  // Only a successful find_schema counts as the schema already existing.
  if (find_schema(schema)) return std::unexpected(Database3Error::schema_already_exists(std::string(schema)));
  // One fresh id serves as both the schema row id and its table reference, and also keys the
  // schema and constraints tables registered below.
  const uint64_t id = RowId::new_id().value;
  // The schema table is built before the grand-table insert. If that insert is refused, the new
  // table is simply dropped and nothing is registered.
  SharedTable schema_table = catalog_table({catalog::kTableRowId, catalog::kTableNameHash, catalog::kMotherTableRef});
  auto inserted = grand_table_->insert_row(
      catalog_row({{catalog::kSchemaRowId, id}, {catalog::kSchemaNameHash, hash}, {catalog::kSchemaTableRef, id}}));
  if (!inserted) return std::unexpected(Database3Error::from_table(inserted.error()));
  // The schema table is registered only after its row is in the grand table.
  schema_tables_.write()->try_emplace(id, std::move(schema_table));
  {
    auto constraints = unique_constraints_tables_.write();
    constraints->try_emplace(id, catalog_table({catalog::kConstraintId, catalog::kColumnRowId}));
  }
  return id;
}

std::expected<CreateTableResult, Database3Error> Database3::create_table(std::string_view schema,
                                                                         std::string_view table,
                                                                         std::vector<ColumnDefinition> definitions) {
  // The two steps are split so that insert_batch can fill a PendingTable's data table between
  // prepare_table and publish_table, before the table is visible.
  VV_TRY(pending, prepare_table(schema, table, std::move(definitions)));
  return publish_table(std::move(pending));
}

std::expected<Database3::PendingTable, Database3Error> Database3::prepare_table(
    std::string_view schema, std::string_view table, std::vector<ColumnDefinition> definitions) {
  // The schema must exist, and the table name must be free, before any column is built.
  VV_TRY(schema_id, find_schema(schema));
  const uint64_t table_hash = hash_and_register_metadata(table);
  if (find_table(schema, table)) return std::unexpected(Database3Error::table_already_exists(qualified(schema, table)));

  // Nothing of the table is visible before publish_table enters its row into
  // the schema table, so a stop in the per-column set-up of a wide table
  // leaves the catalog as it was.
  PollEvery columns(1);
  PendingTable pending;
  pending.schema_ = schema;
  pending.table_ = table;
  pending.schema_id_ = schema_id;
  pending.table_hash_ = table_hash;
  CreateTableResult& result = pending.result_;
  // The table id is drawn now, so pending inserts and the result carry it before publishing.
  result.table_id = RowId::new_id().value;
  result.column_hash_mapping.reserve(definitions.size());
  result.column_hashes.reserve(definitions.size());
  Table2::NewColumns made;
  made.reserve(definitions.size());
  std::vector<uint64_t> column_ids;
  column_ids.reserve(definitions.size());
  for (const ColumnDefinition& definition : definitions) {
    if (!columns.step()) return std::unexpected(Database3Error::work_stopped());
    // The column id is the name's hash. Two definitions named "a" therefore get the same id, and
    // the second is refused at the try_emplace below with an internal error.
    const uint64_t column_id = hash_and_register_metadata(definition.name);
    std::shared_ptr<Column> column = column_for_type(definition.data_type);
    if (!column) return std::unexpected(Database3Error::invalid_column_type(definition.data_type));
    if (!result.column_hash_mapping.try_emplace(column_id, column_id).second)
      return internal("Failed to add column '" + definition.name + "' to data table");
    result.column_hashes.try_emplace(definition.name, column_id);
    made.emplace_back(column_id, std::move(column));
    column_ids.push_back(column_id);
  }
  pending.data_ = std::make_shared<Table2>();
  // Ids were checked as distinct in the loop above, so a clash here halts the process rather than
  // returning an error.
  if (!pending.data_->add_columns(std::move(made))) internal_stop("data table columns clash after their check");

  // The definition rows' ids, drawn at random like any row's, are handed out
  // in ascending order along the declaration: listings by ascending row id
  // then give the columns in the order they were declared.
  std::vector<uint64_t> row_ids;
  row_ids.reserve(definitions.size());
  for (size_t i = 0; i < definitions.size(); ++i) row_ids.push_back(RowId::new_id().value);
  // Example: draws of 9, 3 and 7 sort to 3, 7, 9, so the first declared column's row gets 3 and
  // the last gets 9.
  std::sort(row_ids.begin(), row_ids.end());
  pending.definitions_ = catalog_table({catalog::kColumnRowId, catalog::kColumnNameHash, catalog::kColumnTypeHash,
                                        catalog::kNullable, catalog::kDefaultValue});
  for (size_t i = 0; i < definitions.size(); ++i) {
    // The work limits are polled again for each definition row, so a wide table can be stopped
    // between rows.
    if (!columns.step()) return std::unexpected(Database3Error::work_stopped());
    const uint64_t column_id = column_ids[i];
    const uint64_t type_hash = hash_and_register_metadata(definitions[i].data_type);
    // The column id fills both the row-id and name-hash cells. Nullable is stored as 1 or 0, and
    // the default value cell is always 0.
    auto inserted = pending.definitions_->insert_row_with_id(
        row_ids[i], catalog_row({{catalog::kColumnRowId, column_id},
                                 {catalog::kColumnNameHash, column_id},
                                 {catalog::kColumnTypeHash, type_hash},
                                 {catalog::kNullable, definitions[i].nullable ? uint64_t{1} : uint64_t{0}},
                                 {catalog::kDefaultValue, 0}}));
    if (!inserted) return std::unexpected(Database3Error::from_table(inserted.error()));
  }
  return pending;
}

std::expected<CreateTableResult, Database3Error> Database3::publish_table(PendingTable pending) {
  // The name is checked again, because another table of that name may have been published since
  // prepare_table checked it.
  if (find_table(pending.schema_, pending.table_))
    return std::unexpected(Database3Error::table_already_exists(qualified(pending.schema_, pending.table_)));
  SharedTable schema_table;
  {
    auto tables = schema_tables_.read();
    if (const SharedTable* found = tables->find(pending.schema_id_)) schema_table = *found;
  }
  if (!schema_table) return internal("Schema table not found");
  const uint64_t table_id = pending.result_.table_id;
  // This schema-table row is what makes find_table see the new table. Storage and definitions
  // follow only once it is in.
  auto inserted = schema_table->insert_row(catalog_row({{catalog::kTableRowId, table_id},
                                                        {catalog::kTableNameHash, pending.table_hash_},
                                                        {catalog::kMotherTableRef, table_id}}));
  if (!inserted) return std::unexpected(Database3Error::from_table(inserted.error()));

  {
    auto storage = storage_.write();
    // The data table goes in first, then the definitions table, then the column hash mapping.
    // insert_batch by table id reads both storage and the mapping.
    storage->insert(table_id, std::move(pending.data_));
  }
  column_definitions_tables_.write()->try_emplace(table_id, std::move(pending.definitions_));
  // The mapping is copied, not moved, because the returned result still carries it.
  column_hash_mappings_.write()->try_emplace(table_id, pending.result_.column_hash_mapping);
  return std::move(pending.result_);
}

// The shared handle is taken under the storage read lock. The lock is released before the
// not-found check and the return.
std::expected<Database3::SharedTable, Database3Error> Database3::get_table(uint64_t table_id) const {
  SharedTable table;
  {
    auto storage = storage_.read();
    table = storage->get(table_id);
  }
  if (!table) {
    return std::unexpected(
        Database3Error::table_not_found("Table with ID " + RowId{table_id}.display() + " not found"));
  }
  return table;
}

// The dictionary read lock is held across the whole scan. Non-UInt64 cells and hashes the
// dictionary does not know are skipped, not reported.
std::vector<std::string> Database3::list_schemas() const {
  std::vector<std::string> names;
  auto dictionary = metadata_dictionary_.read();
  auto column = grand_table_->get_column(catalog::kSchemaNameHash);
  if (!column) return names;
  (*column)->for_each_cell([&](uint64_t, const CellView& cell) {
    const uint64_t* hash = std::get_if<uint64_t>(&cell);
    if (!hash) return;
    if (const auto name = dictionary->find(*hash)) names.emplace_back(*name);
  });
  return names;
}

std::expected<std::vector<std::pair<std::string, std::string>>, Database3Error> Database3::get_table_column_info(
    uint64_t table_id) const {
  // The memoized shared list is copied out into a plain vector for the caller.
  VV_TRY(columns, table_columns(table_id));
  return *columns;
}

std::expected<std::shared_ptr<const std::vector<std::pair<std::string, std::string>>>, Database3Error>
Database3::table_columns(uint64_t table_id) const {
  // The memo entry is copied under the read lock, so the definitions lookup and rebuild below run
  // without holding it.
  std::optional<ColumnList> known;
  {
    auto memo = catalog_memo_.read();
    if (const ColumnList* entry = memo->columns.find(table_id)) known = *entry;
  }
  SharedTable definitions;
  {
    auto tables = column_definitions_tables_.read();
    const SharedTable* found = tables->find(table_id);
    if (!found) return std::unexpected(Database3Error::table_not_found("Column definitions table not found"));
    definitions = *found;
  }
  // The memo is reused only if the definitions table is the same object and both stamped columns
  // still have their row counts.
  if (known && known->definitions == definitions && unchanged(known->read)) return std::move(known->columns);

  auto names = definitions->get_column(catalog::kColumnNameHash);
  if (!names) return internal("Column name hash column not found");
  auto types = definitions->get_column(catalog::kColumnTypeHash);
  if (!types) return internal("Column type hash column not found");
  // Stamped before the reads, so that a row added meanwhile makes the answer
  // stale rather than wrong.
  ColumnList answer{definitions,
                    {ColumnStamp{*names, (*names)->row_count()}, ColumnStamp{*types, (*types)->row_count()}}};
  std::vector<std::pair<std::string, std::string>> columns;
  // Rows are listed in the order row_ids() gives for the name column, and each type is read under
  // the same row id.
  for (uint64_t row_id : (*names)->row_ids()) {
    const std::optional<ColumnValue> name_cell = (*names)->get(row_id);
    const std::optional<ColumnValue> type_cell = (*types)->get(row_id);
    // A row missing either cell, or holding a non-UInt64 in it, is skipped. A hash the metadata
    // dictionary cannot resolve is an error instead.
    if (!name_cell || !type_cell || name_cell->kind() != ColumnValue::Kind::UInt64 ||
        type_cell->kind() != ColumnValue::Kind::UInt64)
      continue;
    const uint64_t name_hash = std::get<uint64_t>(*name_cell);
    const uint64_t type_hash = std::get<uint64_t>(*type_cell);
    std::optional<std::string> name = get_metadata_string(name_hash);
    if (!name)
      return std::unexpected(
          Database3Error::dictionary_error("Column name hash " + std::to_string(name_hash) + " not found"));
    std::optional<std::string> type = get_metadata_string(type_hash);
    if (!type)
      return std::unexpected(
          Database3Error::dictionary_error("Column type hash " + std::to_string(type_hash) + " not found"));
    columns.emplace_back(std::move(*name), std::move(*type));
  }
  // The list is held as a shared const vector, so the memo and later callers share it without
  // copying.
  answer.columns = std::make_shared<const std::vector<std::pair<std::string, std::string>>>(std::move(columns));
  auto result = answer.columns;
  // The fresh answer replaces any stale memo entry for this table id.
  catalog_memo_.write()->columns[table_id] = std::move(answer);
  return result;
}

}  // namespace vv
