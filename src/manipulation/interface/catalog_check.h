#pragma once
// The checks that a database is one whole: its catalog holds together (every
// part that another part names is there, and nothing is there that none
// names) and its data tables are what their definitions say. The restore
// runs them on the database it builds and refuses a save that fails one;
// validate_database runs them on a live database and lists every fault. One
// implementation for both, so that validate reports what a restore refuses.
//
// Plain functions over the parts they are handed; they take no lock of a
// database. The tables' columns take their own locks as they are read. The
// caller holds a dictionary's read lock while a function reads it: the
// metadata dictionary's may be held across the reads of catalog tables (as
// listing schemas holds it), the data dictionary's only around the
// functions that read no table. Every loop polls the thread's work limits
// (table/utils/work_limits.h); a stop ends the call with
// Database3Error::work_stopped().

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "manipulation/interface/catalog_type.h"
#include "manipulation/interface/database3_error.h"
#include "manipulation/utils/string_dictionary.h"
#include "table/storage/table2.h"
#include "table/utils/flat_hash.h"

namespace vv {

// One fault: its text, and the file of a saved directory that holds the
// faulty part ("grand_table.parquet", "data_tables/table_<id>.parquet"), by
// which a restore names it.
struct CatalogIssue {
  std::string text;
  std::string file;
};

// Tables by id, shared with their database, in ascending id order.
using TablesById = std::vector<std::pair<uint64_t, std::shared_ptr<Table2>>>;

// The catalog's tables.
struct CatalogParts {
  std::shared_ptr<Table2> grand_table;
  TablesById schema_tables;       // by schema id
  TablesById unique_constraints;  // by schema id
  TablesById column_definitions;  // by table id
};

// A column as its table's definitions give it.
struct DefinedColumn {
  uint64_t id = 0;  // the name hash of its name
  std::string name;
  CatalogType type = CatalogType::Other;
};

// A table the catalog names.
struct CatalogTable {
  uint64_t id = 0;
  // "'schema.table'", as texts about it show it.
  std::string label;
  // Whether its definitions are there and every row of them is sound; only
  // then are `columns` its columns, in declaration order.
  bool defined = false;
  std::vector<DefinedColumn> columns;
};

// The tables the catalog names, schema by schema in ascending row id of the
// grand table, each schema's in ascending row id of its schema table.
struct CatalogIndex {
  std::vector<CatalogTable> tables;
  FlatHashMap64<size_t> position;  // table id -> its place in `tables`

  const CatalogTable* find(uint64_t id) const;
};

struct CatalogCheck {
  std::vector<CatalogIssue> issues;
  CatalogIndex index;
};

// The catalog's faults, in this order: metadata dictionary entries not kept
// under their text's hash; then the grand table, each schema's tables, the
// tables no schema names, and each table's definitions: a catalog table
// without one of its columns, with another one or a column of another
// type, a null cell; an id column and its reference column that disagree,
// a schema or table named twice (by id or by name), a name or type hash
// missing from the metadata dictionary, a type that is no column type, a
// nullable flag other than 0 and 1, a default value other than 0; a schema
// without its schema table ("Grand table references schema <id> which
// doesn't exist") or unique constraints table, a unique constraints table
// holding rows, a table without definitions; schema tables, unique
// constraints tables and definitions that no schema or table owns.
std::expected<CatalogCheck, Database3Error> check_catalog(const CatalogParts& parts, const StringDictionary& metadata);

// Entries of a dictionary whose key is not its text's name hash, one issue
// each; `name` says which dictionary ("metadata", "data"), `file` is its file.
std::expected<void, Database3Error> check_dictionary_keys(const StringDictionary& dictionary, std::string_view name,
                                                          std::string_view file, std::vector<CatalogIssue>& issues);

// The data columns of a defined table (from its data table or its data
// file) against its definitions: per column in the given order, one without
// a definition (named by the metadata dictionary's text of its id where
// there is one), of a type no column type reads, or of a type other than
// its definition's; then each definition without its column. Whether none
// was found.
std::expected<bool, Database3Error> check_data_columns(const CatalogTable& table,
                                                       const std::vector<DataFieldType>& columns,
                                                       const StringDictionary& metadata,
                                                       std::vector<CatalogIssue>& issues);

// The issue of a data table that no table of the catalog owns.
CatalogIssue unowned_data_table(uint64_t table_id);

// A "STRING" column whose hashes are still to be found in the data
// dictionary.
struct TextColumn {
  const CatalogTable* table;
  const DefinedColumn* column;
  std::shared_ptr<Column> cells;
};

using NestedHashMappings = FlatHashMap64<FlatHashMap64<uint64_t>>;

// The data tables and the column hash mappings against the index, in this
// order: a table without its data table ("Schema references table <id>
// which doesn't exist in storage"), a data table no table owns, a mapping of
// a table without a data table ("Column mappings exist for non-existent
// table RowId(<id>)"); then per table with its data table, its columns
// (check_data_columns), and a missing mapping or one that is not each
// defined column's hash mapped to itself. The "STRING" columns whose cells
// are hashes come back for check_texts.
std::expected<std::vector<TextColumn>, Database3Error> check_data_tables(const CatalogIndex& index,
                                                                         const TablesById& data_tables,
                                                                         const NestedHashMappings& mappings,
                                                                         const StringDictionary& metadata,
                                                                         std::vector<CatalogIssue>& issues);

// Per text column, the first of its distinct hashes (given in the same
// order) that the data dictionary lacks, one issue per column.
std::expected<void, Database3Error> check_texts(const std::vector<TextColumn>& columns,
                                                const std::vector<std::vector<uint64_t>>& hashes,
                                                const StringDictionary& data, std::vector<CatalogIssue>& issues);

}  // namespace vv
