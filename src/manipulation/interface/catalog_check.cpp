/*
 * Checks a saved catalog and reports its faults as CatalogIssue entries, each naming the file it
 * concerns, so the check goes on past most faults and returns an error only when a poll says to
 * stop the work. check_catalog runs in order: the metadata dictionary's keys, the grand table's
 * schemas, the schema tables, the unique constraints tables, the tables each schema lists (into a
 * CatalogIndex), and each indexed table's column definitions. check_data_tables then compares the
 * stored data tables and column hash mappings with that index and collects the sound text columns,
 * whose hashes check_texts looks up in the data dictionary. Ids named by one step go into sets
 * that later steps use to find parts that belong to nothing. Lists of ids or keys are sorted
 * before they are reported, so the issues come out in the same order on each run.
 */
#include "manipulation/interface/catalog_check.h"

#include <algorithm>
#include <array>
#include <span>

#include "manipulation/interface/catalog_columns.h"
#include "manipulation/utils/saved_directory.h"
#include "table/utils/debug_text.h"
#include "table/utils/error_propagation.h"
#include "table/utils/name_hash.h"
#include "table/utils/work_limits.h"

namespace vv {
namespace {

namespace sd = saved_directory;

// The path of an id's file inside a saved folder, as issues report it.
std::string file_of(const sd::Folder& folder, uint64_t id) {
  return std::string(folder.name) + "/" + sd::file_name(folder, id);
}

// A column a catalog table must have.
struct RoleColumn {
  uint64_t id;
  const char* name;
};
// Size of CatalogRow::cells; read_rows also keeps a bit per role column in a uint8_t, so no role
// list may grow past 8 columns.
constexpr size_t kMostRoleColumns = 5;
// The order of each role list is the order of a row's cells: check_schemas, check_tables and
// check_definitions read cells[0], cells[1], ... by position.
constexpr RoleColumn kGrandColumns[] = {{catalog::kSchemaRowId, "schema_row_id"},
                                        {catalog::kSchemaNameHash, "schema_name_hash"},
                                        {catalog::kSchemaTableRef, "schema_table_ref"}};
constexpr RoleColumn kSchemaColumns[] = {{catalog::kTableRowId, "table_row_id"},
                                         {catalog::kTableNameHash, "table_name_hash"},
                                         {catalog::kMotherTableRef, "mother_table_ref"}};
constexpr RoleColumn kDefinitionColumns[] = {{catalog::kColumnRowId, "column_row_id"},
                                             {catalog::kColumnNameHash, "column_name_hash"},
                                             {catalog::kColumnTypeHash, "column_type_hash"},
                                             {catalog::kNullable, "nullable"},
                                             {catalog::kDefaultValue, "default_value"}};
constexpr RoleColumn kUniqueColumns[] = {{catalog::kConstraintId, "constraint_id"},
                                         {catalog::kColumnRowId, "column_row_id"}};

// A row of a catalog table whose every cell holds a number: the cells in
// the order of the table's role columns.
struct CatalogRow {
  uint64_t row_id = 0;
  std::array<uint64_t, kMostRoleColumns> cells{};
};

// The sound rows of a catalog table, ascending by row id, after its faults
// of shape (a role column missing or not UInt64, a column of no role: then
// no row is read) and its null cells (a row with one is left out).
std::expected<std::vector<CatalogRow>, Database3Error> read_rows(const Table2& table, std::span<const RoleColumn> role,
                                                                 const std::string& subject, const std::string& file,
                                                                 std::vector<CatalogIssue>& issues) {
  // Any role column that is missing or not UInt64 makes the table unreadable, but the loop goes on
  // so that every such fault is reported.
  bool sound = true;
  std::vector<std::shared_ptr<Column>> columns;
  for (const RoleColumn& wanted : role) {
    auto column = table.get_column(wanted.id);
    if (!column) {
      issues.push_back({subject + " lacks its column " + wanted.name, file});
      sound = false;
    } else if ((*column)->type() != ColumnType::UInt64) {
      issues.push_back(
          {subject + ": its column " + wanted.name + " holds " + std::string((*column)->type_name()) + " cells", file});
      sound = false;
    } else {
      columns.push_back(std::move(*column));
    }
  }
  // Ids of columns that no role names; sorted below so they are reported in ascending order.
  std::vector<uint64_t> others;
  table.columns().for_each([&](uint64_t id, const std::shared_ptr<Column>&) {
    if (std::none_of(role.begin(), role.end(), [&](const RoleColumn& c) { return c.id == id; })) others.push_back(id);
  });
  std::sort(others.begin(), others.end());
  for (const uint64_t id : others)
    issues.push_back({subject + " has a column " + std::to_string(id) + " that is none of its own", file});
  // A fault of shape yields no rows and no error; the issues already pushed say why.
  if (!sound || !others.empty()) return std::vector<CatalogRow>{};

  std::vector<CatalogRow> rows;
  std::vector<uint8_t> filled;  // per row, a bit per role column holding a number
  // Row id to its index in `rows`; a row is added the first time any role column shows a cell for
  // it.
  FlatHashMap64<size_t> place;
  PollEvery polls;
  bool stopped = false;
  // Walks the columns one at a time, so column c sets bit c; a row that a column has no cell for
  // keeps that bit clear, just as a null cell does.
  for (size_t c = 0; c < columns.size() && !stopped; ++c) {
    columns[c]->for_each_cell([&](uint64_t row_id, const CellView& cell) {
      if (!polls.step()) {
        stopped = true;
        return false;
      }
      // A stop request ends the walk: the callback returns false and sets `stopped`, which also
      // ends the outer loop.
      auto [at, added] = place.try_emplace(row_id, rows.size());
      if (added) {
        rows.push_back({row_id, {}});
        filled.push_back(0);
      }
      // Only a UInt64 value fills the cell; any other CellView alternative counts as null.
      if (const uint64_t* value = std::get_if<uint64_t>(&cell)) {
        rows[*at].cells[c] = *value;
        filled[*at] |= static_cast<uint8_t>(1u << c);
      }
      return true;
    });
  }
  if (stopped) return std::unexpected(Database3Error::work_stopped());

  // For three role columns full is (1 << 3) - 1 = 7, so a row is kept only when bits 0, 1 and 2
  // are all set.
  const auto full = static_cast<uint8_t>((1u << columns.size()) - 1);
  for (size_t c = 0; c < columns.size(); ++c) {
    const auto nulls = static_cast<size_t>(
        std::count_if(filled.begin(), filled.end(), [c](uint8_t bits) { return (bits & (1u << c)) == 0; }));
    if (nulls > 0)
      issues.push_back({subject + ": its column " + role[c].name + " is null in " + std::to_string(nulls) +
                            (nulls == 1 ? " row" : " rows"),
                        file});
  }
  std::vector<CatalogRow> out;
  out.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i)
    if (filled[i] == full) out.push_back(rows[i]);
  // Rows were added in the order the columns yielded them; sorting by row id gives the ascending
  // order the result promises.
  std::sort(out.begin(), out.end(), [](const CatalogRow& a, const CatalogRow& b) { return a.row_id < b.row_id; });
  return out;
}

// The table under the id, or null.
const Table2* find_table(const TablesById& tables, uint64_t id) {
  // lower_bound needs `tables` sorted ascending by id; with an unsorted list an id that is present
  // may not be found.
  const auto at = std::lower_bound(tables.begin(), tables.end(), id,
                                   [](const auto& entry, uint64_t key) { return entry.first < key; });
  return at != tables.end() && at->first == id ? at->second.get() : nullptr;
}

std::string quoted_name(std::string_view name) { return "'" + std::string(name) + "'"; }

std::string column_text(const CatalogTable& table, std::string_view name) {
  return "Column " + quoted_name(name) + " of table " + table.label;
}

// A row whose id column and the column that repeats the id disagree.
std::string disagreement(const std::string& subject, uint64_t row_id, const RoleColumn& id_column, uint64_t id,
                         const RoleColumn& repeating, uint64_t repeated) {
  return subject + ": its row " + std::to_string(row_id) + " has " + id_column.name + " " + std::to_string(id) +
         " but " + repeating.name + " " + std::to_string(repeated);
}

// A named schema with its schema table.
struct Schema {
  uint64_t id;
  std::string name;
  const Table2* table;
};

// The grand table's schemas; every id it names goes into `named`.
std::expected<std::vector<Schema>, Database3Error> check_schemas(const CatalogParts& parts,
                                                                 const StringDictionary& metadata, FlatHashSet64& named,
                                                                 std::vector<CatalogIssue>& issues) {
  const std::string file = sd::kGrandTable;
  VV_TRY(rows, read_rows(*parts.grand_table, kGrandColumns, "The grand table", file, issues));
  std::vector<Schema> schemas;
  FlatHashSet64 names;
  for (const CatalogRow& row : rows) {
    // The cells follow kGrandColumns: schema id, its name hash, and the reference that must repeat
    // the id.
    const auto [id, name_hash, reference] = std::array{row.cells[0], row.cells[1], row.cells[2]};
    if (id != reference) {
      issues.push_back(
          {disagreement("The grand table", row.row_id, kGrandColumns[0], id, kGrandColumns[2], reference), file});
      continue;
    }
    // The id is marked named before its name and table are checked, so a schema rejected below
    // still owns its schema table and unique constraints table, and check_catalog does not also
    // report those as unowned.
    if (!named.insert(id)) {
      issues.push_back({"The grand table names schema " + std::to_string(id) + " twice", file});
      continue;
    }
    const std::optional<std::string_view> name = metadata.find(name_hash);
    if (!name) {
      issues.push_back({"The name hash " + std::to_string(name_hash) + " of schema " + std::to_string(id) +
                            " is not in the metadata dictionary",
                        sd::kMetadataDictionary});
      continue;
    }
    // Two schemas with the same name hash would share a name; the second one found, by row id
    // order, is dropped.
    if (!names.insert(name_hash)) {
      issues.push_back({"The grand table names two schemas " + quoted_name(*name), file});
      continue;
    }
    const Table2* table = find_table(parts.schema_tables, id);
    if (!table) {
      issues.push_back({"Grand table references schema " + std::to_string(id) + " which doesn't exist",
                        file_of(sd::kSchemaTables, id)});
      continue;
    }
    // A missing unique constraints table is reported, but the schema is still kept and its tables
    // are still checked.
    if (!find_table(parts.unique_constraints, id))
      issues.push_back(
          {"Schema " + quoted_name(*name) + " has no unique constraints table", file_of(sd::kUniqueConstraints, id)});
    schemas.push_back({id, std::string(*name), table});
  }
  return schemas;
}

// The unique constraints tables: each owned by a schema, and empty.
std::expected<void, Database3Error> check_unique_constraints(const CatalogParts& parts,
                                                             const std::vector<Schema>& schemas,
                                                             const FlatHashSet64& named,
                                                             std::vector<CatalogIssue>& issues) {
  for (const auto& [id, table] : parts.unique_constraints) {
    const std::string file = file_of(sd::kUniqueConstraints, id);
    if (!named.contains(id)) {
      issues.push_back(
          {"Unique constraints table " + std::to_string(id) + " belongs to no schema of the grand table", file});
      continue;
    }
    const auto schema = std::find_if(schemas.begin(), schemas.end(), [&](const Schema& s) { return s.id == id; });
    // A named schema that check_schemas dropped has no Schema entry; its table was already
    // accounted for, so it is skipped without a second issue.
    if (schema == schemas.end()) continue;
    const std::string subject = "The unique constraints table of schema " + quoted_name(schema->name);
    VV_TRY(rows, read_rows(*table, kUniqueColumns, subject, file, issues));
    // row_count() is checked too because read_rows returns no rows when the table has a fault of
    // shape, even if it holds rows.
    if (!rows.empty() || table->row_count() > 0)
      issues.push_back({subject + " holds rows, which the catalog never puts there", file});
  }
  return {};
}

// The tables of each schema into the index; every table id named goes into
// `named`.
std::expected<void, Database3Error> check_tables(const CatalogParts& parts, const std::vector<Schema>& schemas,
                                                 const StringDictionary& metadata, FlatHashSet64& named,
                                                 CatalogIndex& index, std::vector<CatalogIssue>& issues) {
  for (const Schema& schema : schemas) {
    const std::string file = file_of(sd::kSchemaTables, schema.id);
    const std::string subject = "The schema table of schema " + quoted_name(schema.name);
    VV_TRY(rows, read_rows(*schema.table, kSchemaColumns, subject, file, issues));
    // Names must differ only within one schema; `named`, shared over all schemas, makes each table
    // id unique in the whole catalog.
    FlatHashSet64 names;
    for (const CatalogRow& row : rows) {
      const auto [id, name_hash, reference] = std::array{row.cells[0], row.cells[1], row.cells[2]};
      if (id != reference) {
        issues.push_back(
            {disagreement(subject, row.row_id, kSchemaColumns[0], id, kSchemaColumns[2], reference), file});
        continue;
      }
      if (!named.insert(id)) {
        issues.push_back({"Table " + std::to_string(id) + " is named twice in the catalog", file});
        continue;
      }
      const std::optional<std::string_view> name = metadata.find(name_hash);
      if (!name) {
        issues.push_back({"The name hash " + std::to_string(name_hash) + " of table " + std::to_string(id) +
                              " of schema " + quoted_name(schema.name) + " is not in the metadata dictionary",
                          sd::kMetadataDictionary});
        continue;
      }
      if (!names.insert(name_hash)) {
        issues.push_back({"Schema " + quoted_name(schema.name) + " names two tables " + quoted_name(*name), file});
        continue;
      }
      CatalogTable table;
      table.id = id;
      table.label = quoted_name(schema.name + "." + std::string(*name));
      // A table without a definitions table is still indexed, so later checks can name it;
      // check_definitions never runs for it.
      if (!find_table(parts.column_definitions, id))
        issues.push_back({"Table " + table.label + " has no column definitions", file_of(sd::kColumnDefinitions, id)});
      // position maps a table id to its index in `tables`, which CatalogIndex::find uses.
      index.position[id] = index.tables.size();
      index.tables.push_back(std::move(table));
    }
  }
  return {};
}

// A table's definitions: sound ones make it defined.
std::expected<void, Database3Error> check_definitions(const Table2& definitions, const StringDictionary& metadata,
                                                      CatalogTable& table, std::vector<CatalogIssue>& issues) {
  const std::string file = file_of(sd::kColumnDefinitions, table.id);
  const std::string subject = "The column definitions table of " + table.label;
  // Counting issues from here, read_rows faults included, decides whether the table ends up
  // defined.
  const size_t before = issues.size();
  VV_TRY(rows, read_rows(definitions, kDefinitionColumns, subject, file, issues));
  FlatHashSet64 names;
  std::vector<DefinedColumn> columns;
  PollEvery polls;
  for (const CatalogRow& row : rows) {
    if (!polls.step()) return std::unexpected(Database3Error::work_stopped());
    // The cells follow kDefinitionColumns: column row id, name hash, type hash, nullable flag and
    // default value.
    const auto& [row_ref, name_hash, type_hash, nullable, default_value] = row.cells;
    // A column's row id must equal its name hash, so both identify the column.
    if (row_ref != name_hash) {
      issues.push_back(
          {disagreement(subject, row.row_id, kDefinitionColumns[0], row_ref, kDefinitionColumns[1], name_hash), file});
      continue;
    }
    const std::optional<std::string_view> name = metadata.find(name_hash);
    if (!name) {
      issues.push_back({"The name hash " + std::to_string(name_hash) + " of a column of table " + table.label +
                            " is not in the metadata dictionary",
                        sd::kMetadataDictionary});
      continue;
    }
    const std::string column = column_text(table, *name);
    if (!names.insert(name_hash)) {
      issues.push_back({"Table " + table.label + " defines column " + quoted_name(*name) + " twice", file});
      continue;
    }
    const std::optional<std::string_view> type = metadata.find(type_hash);
    if (!type) {
      issues.push_back({"The type hash " + std::to_string(type_hash) + " of column " + quoted_name(*name) +
                            " of table " + table.label + " is not in the metadata dictionary",
                        sd::kMetadataDictionary});
      continue;
    }
    const CatalogType catalog_type = parse_catalog_type(*type);
    if (catalog_type == CatalogType::Other) {
      issues.push_back({column + " has the type " + vv::quoted(*type) + ", which is no column type", file});
      continue;
    }
    if (nullable > 1) {
      issues.push_back({column + " has the nullable flag " + std::to_string(nullable) + ", neither 0 nor 1", file});
      continue;
    }
    if (default_value != 0) {
      issues.push_back(
          {column + " has the default value " + std::to_string(default_value) + ", where the catalog holds 0", file});
      continue;
    }
    columns.push_back({name_hash, std::string(*name), catalog_type});
  }
  // Any one issue in this call, even for one column, leaves the table undefined with no columns;
  // an empty definitions table with no faults makes it defined with none.
  table.defined = issues.size() == before;
  if (table.defined) table.columns = std::move(columns);
  return {};
}

}  // namespace

const CatalogTable* CatalogIndex::find(uint64_t id) const {
  // position holds indexes into `tables`, so the returned pointer lasts only until `tables`
  // changes.
  const size_t* at = position.find(id);
  return at ? &tables[*at] : nullptr;
}

std::expected<void, Database3Error> check_dictionary_keys(const StringDictionary& dictionary, std::string_view name,
                                                          std::string_view file, std::vector<CatalogIssue>& issues) {
  std::vector<std::pair<uint64_t, std::string>> wrong;
  PollEvery polls;
  bool stopped = false;
  dictionary.for_each([&](uint64_t key, std::string_view text) {
    // The for_each callback returns nothing and cannot end the walk, so after a stop the flag
    // makes each remaining entry return at once.
    if (stopped || !polls.step()) {
      stopped = true;
      return;
    }
    // Each key must be the name_hash of its text; entries where it is not are gathered and
    // reported sorted by key, then text.
    if (name_hash(text) != key) wrong.emplace_back(key, std::string(text));
  });
  if (stopped) return std::unexpected(Database3Error::work_stopped());
  std::sort(wrong.begin(), wrong.end());
  for (const auto& [key, text] : wrong)
    issues.push_back({"The " + std::string(name) + " dictionary holds the text " + vv::quoted(text) +
                          " under the key " + std::to_string(key) + ", which is not its hash",
                      std::string(file)});
  return {};
}

std::expected<CatalogCheck, Database3Error> check_catalog(const CatalogParts& parts, const StringDictionary& metadata) {
  CatalogCheck out;
  std::vector<CatalogIssue>& issues = out.issues;
  // Each VV_CHECK or VV_TRY returns the step's error at once, dropping the issues gathered so far.
  VV_CHECK(check_dictionary_keys(metadata, "metadata", sd::kMetadataDictionary, issues));

  FlatHashSet64 schema_ids;
  VV_TRY(schemas, check_schemas(parts, metadata, schema_ids, issues));
  // A schema table whose id the grand table never named, even in a row later rejected, belongs to
  // nothing.
  for (const auto& [id, table] : parts.schema_tables)
    if (!schema_ids.contains(id))
      issues.push_back({"Schema table " + std::to_string(id) + " belongs to no schema of the grand table",
                        file_of(sd::kSchemaTables, id)});
  VV_CHECK(check_unique_constraints(parts, schemas, schema_ids, issues));

  FlatHashSet64 table_ids;
  // Starts only after check_schemas, since it walks the schemas it returned and their schema
  // tables.
  VV_CHECK(check_tables(parts, schemas, metadata, table_ids, out.index, issues));
  for (const auto& [id, table] : parts.column_definitions)
    if (!table_ids.contains(id))
      issues.push_back({"Column definitions table " + std::to_string(id) + " belongs to no table of the catalog",
                        file_of(sd::kColumnDefinitions, id)});
  // Only indexed tables with a definitions table get checked here, and only those can become
  // defined.
  for (CatalogTable& table : out.index.tables)
    if (const Table2* definitions = find_table(parts.column_definitions, table.id))
      VV_CHECK(check_definitions(*definitions, metadata, table, issues));
  return out;
}

std::expected<bool, Database3Error> check_data_columns(const CatalogTable& table,
                                                       const std::vector<DataFieldType>& columns,
                                                       const StringDictionary& metadata,
                                                       std::vector<CatalogIssue>& issues) {
  const std::string file = file_of(sd::kDataTables, table.id);
  const size_t before = issues.size();
  PollEvery polls;
  // The pointers point into table.columns, which the call does not change, so they stay valid
  // throughout.
  FlatHashMap64<const DefinedColumn*> defined;
  for (const DefinedColumn& column : table.columns) {
    if (!polls.step()) return std::unexpected(Database3Error::work_stopped());
    defined[column.id] = &column;
  }
  FlatHashSet64 present;
  for (const DataFieldType& field : columns) {
    if (!polls.step()) return std::unexpected(Database3Error::work_stopped());
    present.insert(field.id);
    const DefinedColumn* const* definition = defined.find(field.id);
    if (!definition) {
      // An undefined column is named by its metadata text when its id is a known hash, and by the
      // number otherwise.
      const std::optional<std::string_view> name = metadata.find(field.id);
      issues.push_back({"Table " + table.label + " holds a column " +
                            (name ? quoted_name(*name) : std::to_string(field.id)) + " that has no definition",
                        file});
      continue;
    }
    const DefinedColumn& column = **definition;
    // A field without a type is stored in a form no column type reads; it is reported apart from a
    // type mismatch.
    if (!field.type) {
      issues.push_back(
          {column_text(table, column.name) + " is stored as " + field.physical + ", which no column type reads", file});
    } else if (storage_type(column.type) != *field.type) {
      issues.push_back({column_text(table, column.name) + " holds " + std::string(column_type_name(*field.type)) +
                            " cells where its definition says " + std::string(catalog_type_name(column.type)),
                        file});
    }
  }
  // The reverse check: every defined column needs a data column with its id.
  for (const DefinedColumn& column : table.columns)
    if (!present.contains(column.id)) issues.push_back({column_text(table, column.name) + " has no data column", file});
  // True when this call added no issue, i.e. the data columns match the definitions one to one
  // with matching types.
  return issues.size() == before;
}

CatalogIssue unowned_data_table(uint64_t table_id) {
  return {"Data table " + std::to_string(table_id) + " belongs to no table of the catalog",
          file_of(sd::kDataTables, table_id)};
}

std::expected<std::vector<TextColumn>, Database3Error> check_data_tables(const CatalogIndex& index,
                                                                         const TablesById& data_tables,
                                                                         const NestedHashMappings& mappings,
                                                                         const StringDictionary& metadata,
                                                                         std::vector<CatalogIssue>& issues) {
  for (const CatalogTable& table : index.tables)
    if (!find_table(data_tables, table.id))
      issues.push_back({"Schema references table " + std::to_string(table.id) + " which doesn't exist in storage",
                        file_of(sd::kDataTables, table.id)});
  for (const auto& [id, table] : data_tables)
    if (!index.find(id)) issues.push_back(unowned_data_table(id));
  std::vector<uint64_t> mapped;
  // The mapping ids are gathered and sorted so that issues come out in id order.
  mappings.for_each([&](uint64_t id, const FlatHashMap64<uint64_t>&) { mapped.push_back(id); });
  std::sort(mapped.begin(), mapped.end());
  for (const uint64_t id : mapped)
    if (!find_table(data_tables, id))
      issues.push_back(
          {"Column mappings exist for non-existent table RowId(" + std::to_string(id) + ")", sd::kColumnHashMappings});

  std::vector<TextColumn> texts;
  PollEvery polls(1);
  for (const CatalogTable& table : index.tables) {
    const Table2* data = find_table(data_tables, table.id);
    // Tables without data or with faulty definitions are skipped here and get no mapping checks
    // either.
    if (!data || !table.defined) continue;
    std::vector<DataFieldType> columns;
    std::vector<std::pair<uint64_t, std::shared_ptr<Column>>> by_id;
    data->columns().for_each(
        [&](uint64_t id, const std::shared_ptr<Column>& column) { by_id.emplace_back(id, column); });
    // Columns go to check_data_columns ascending by id, so its issues come out in that order.
    std::sort(by_id.begin(), by_id.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [id, column] : by_id) {
      if (!polls.step()) return std::unexpected(Database3Error::work_stopped());
      columns.push_back({id, column->type(), {}});
    }
    VV_TRY(sound, check_data_columns(table, columns, metadata, issues));
    if (sound) {
      for (const DefinedColumn& column : table.columns)
        if (holds_text(column.type)) texts.push_back({&table, &column, *data->get_column(column.id)});
    }

    // The mapping is checked even when the table's data columns are not sound; only the text
    // columns depend on soundness.
    const FlatHashMap64<uint64_t>* mapping = mappings.find(table.id);
    if (!mapping) {
      issues.push_back({"Table " + table.label + " has no column hash mapping", sd::kColumnHashMappings});
      continue;
    }
    FlatHashSet64 defined;
    // Each defined column must map to its own id.
    for (const DefinedColumn& column : table.columns) {
      defined.insert(column.id);
      const uint64_t* target = mapping->find(column.id);
      if (!target)
        issues.push_back(
            {"The column hash mapping of table " + table.label + " lacks column " + quoted_name(column.name),
             sd::kColumnHashMappings});
      else if (*target != column.id)
        issues.push_back({"The column hash mapping of table " + table.label + " maps column " +
                              quoted_name(column.name) + " to " + std::to_string(*target),
                          sd::kColumnHashMappings});
    }
    // Hashes the mapping holds for no defined column, reported in ascending order.
    std::vector<uint64_t> extra;
    mapping->for_each([&](uint64_t hash, uint64_t) {
      if (!defined.contains(hash)) extra.push_back(hash);
    });
    std::sort(extra.begin(), extra.end());
    for (const uint64_t hash : extra)
      issues.push_back({"The column hash mapping of table " + table.label + " maps the hash " + std::to_string(hash) +
                            ", which names no column of the table",
                        sd::kColumnHashMappings});
  }
  return texts;
}

std::expected<void, Database3Error> check_texts(const std::vector<TextColumn>& columns,
                                                const std::vector<std::vector<uint64_t>>& hashes,
                                                const StringDictionary& data, std::vector<CatalogIssue>& issues) {
  PollEvery polls;
  for (size_t i = 0; i < columns.size(); ++i) {
    // hashes[i] holds the text hashes of columns[i], so `hashes` needs at least as many entries as
    // `columns`.
    for (const uint64_t hash : hashes[i]) {
      if (!polls.step()) return std::unexpected(Database3Error::work_stopped());
      if (data.contains(hash)) continue;
      issues.push_back({column_text(*columns[i].table, columns[i].column->name) + " holds the text hash " +
                            std::to_string(hash) + ", which is not in the data dictionary",
                        file_of(sd::kDataTables, columns[i].table->id)});
      // Only the first missing hash of a column is reported, then the next column is checked.
      break;
    }
  }
  return {};
}

}  // namespace vv
