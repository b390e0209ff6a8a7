/*
 * Tests for Database3's catalog. They cover error texts, the separate metadata and data name
 * dictionaries, the parsing of column type texts, and the catalog rows that create_schema and
 * create_table write. They also cover lookup errors, refused definitions, listing order, damaged
 * catalogs, locks poisoned by a stop, and the integrity report. Database3TestAccess reaches the
 * internal tables, dictionaries and lock-guarded maps, so tests can read them or plant rows that
 * the public calls would never write. Each test builds its own database with
 * Database3::new_database, so no state passes between tests. The helpers above the tests only
 * build definitions or read internals into plain maps and sorted vectors for comparison.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "database3_test_access.h"
#include "expected_failures.h"
#include "manipulation/interface/catalog_columns.h"
#include "manipulation/interface/catalog_type.h"
#include "table/utils/name_hash.h"

namespace vv {
namespace {

using testing::error_of;
using testing::stop_message;
using Columns = std::vector<std::pair<std::string, std::string>>;

// Builds a ColumnDefinition from a name and a type text. The field between the type and
// nullability is left as std::nullopt, and the column is nullable unless the caller passes false.
ColumnDefinition def(std::string name, std::string type, bool nullable = true) {
  return {std::move(name), std::move(type), std::nullopt, nullable};
}

// Takes a read guard on the metadata dictionary through the test access and counts its entries, so
// a test can show that a call registered nothing.
size_t metadata_entries(const Database3& database) {
  return Database3TestAccess::metadata_dictionary(database).read()->size();
}
// Same count as metadata_entries, but for the data dictionary, which is a separate store.
size_t data_entries(const Database3& database) { return Database3TestAccess::data_dictionary(database).read()->size(); }

// The cells of one catalog row, by column id.
std::map<uint64_t, ColumnValue> row_cells(const Table2& table, uint64_t row_id) {
  // Keyed by column id, so two rows compare equal whatever order for_each visits their cells in.
  std::map<uint64_t, ColumnValue> cells;
  table.get_row(row_id).for_each([&](uint64_t id, const ColumnValue& value) { cells.emplace(id, value); });
  return cells;
}

// The ids are sorted so the result can be compared with an expected list passed through sorted(),
// whatever order columns() yields them in.
std::vector<uint64_t> sorted_column_ids(const Table2& table) {
  std::vector<uint64_t> ids;
  table.columns().for_each([&](uint64_t id, const auto&) { ids.push_back(id); });
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Takes its argument by value and sorts the copy, so a braced list of catalog ids can be written
// in any order.
std::vector<uint64_t> sorted(std::vector<uint64_t> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(Database3ErrorTest, DisplayAndVariantForms) {
  using Kind = Database3Error::Kind;
  // One row per error kind: the kind, its display text and its variant form, each built with the
  // message "s".
  const struct {
    Kind kind;
    const char* display;
    const char* variant;
  } cases[] = {
      {Kind::SchemaAlreadyExists, "Schema 's' already exists", "SchemaAlreadyExists(\"s\")"},
      {Kind::SchemaNotFound, "Schema 's' not found", "SchemaNotFound(\"s\")"},
      {Kind::TableAlreadyExists, "Table 's' already exists", "TableAlreadyExists(\"s\")"},
      {Kind::TableNotFound, "Table 's' not found", "TableNotFound(\"s\")"},
      {Kind::ColumnNotFound, "Column 's' not found", "ColumnNotFound(\"s\")"},
      {Kind::InvalidColumnType, "Invalid column type: s", "InvalidColumnType(\"s\")"},
      {Kind::InvalidOperation, "Invalid operation: s", "InvalidOperation(\"s\")"},
      {Kind::InternalError, "Internal error: s", "InternalError(\"s\")"},
      {Kind::DictionaryError, "Dictionary error: s", "DictionaryError(\"s\")"},
  };
  // For the first five kinds the display puts the message in single quotes inside a sentence, and
  // for the rest it follows a label and a colon. The variant form of every kind is
  // Kind("message").
  for (const auto& c : cases) {
    const Database3Error error{c.kind, "s"};
    EXPECT_EQ(error.display(), c.display);
    EXPECT_EQ(error.variant_form(), c.variant);
  }
  // A named factory gives the same variant form as brace construction with its kind.
  EXPECT_EQ(Database3Error::table_not_found("default.t1").variant_form(), "TableNotFound(\"default.t1\")");
  // The variant form escapes; the display does not.
  const Database3Error quoted = Database3Error::internal_error("a \"b\"\\\n");
  EXPECT_EQ(quoted.variant_form(), "InternalError(\"a \\\"b\\\"\\\\\\n\")");
  EXPECT_EQ(quoted.display(), "Internal error: a \"b\"\\\n");
  // from_table wraps a table error as an internal error whose message is "Table operation failed:
  // " followed by the nested error's variant form.
  EXPECT_EQ(Database3Error::from_table(TableError::from_column(ColumnError::type_mismatch())),
            Database3Error::internal_error("Table operation failed: ColumnError(TypeMismatch)"));
}

TEST(Database3DictionaryTest, RegisterAndRead) {
  auto database = Database3::new_database();
  // Pins three outputs of hash_static, so any change to the hash function fails here first.
  EXPECT_EQ(Database3::hash_static("schema_row_id"), 0x9f49ba7498fb8fb0ULL);
  EXPECT_EQ(Database3::hash_static("table_name_hash"), 0x861fb79023b20e54ULL);
  EXPECT_EQ(Database3::hash_static("column_row_id"), 0x5bcdf94416d0b353ULL);
  // hash_static registers nothing anywhere.
  const uint64_t name = Database3::hash_static("Name");
  // Computing a hash with hash_static leaves both dictionaries empty, and the text cannot be read
  // back.
  EXPECT_EQ(metadata_entries(*database), 0u);
  EXPECT_EQ(data_entries(*database), 0u);
  EXPECT_EQ(database->get_metadata_string(name), std::nullopt);

  // Registering the same text twice returns the same hash and adds one entry, not two.
  EXPECT_EQ(database->hash_and_register_metadata("Name"), name);
  EXPECT_EQ(database->hash_and_register_metadata("Name"), name);
  EXPECT_EQ(metadata_entries(*database), 1u);
  EXPECT_EQ(database->get_metadata_string(name), "Name");
  // The dictionaries are separate.
  EXPECT_EQ(database->get_data_string(name), std::nullopt);
  // The data dictionary hashes with name_hash too, so the same text has the same key in both
  // stores but is held only in the one it was registered in.
  EXPECT_EQ(database->hash_and_register_data("name"), name_hash("name"));
  EXPECT_EQ(database->get_metadata_string(name_hash("name")), std::nullopt);
  EXPECT_EQ(database->get_data_string(name_hash("name")), "name");
  // The empty text registers like any other and reads back as present rather than as std::nullopt.
  EXPECT_EQ(database->hash_and_register_data(""), name_hash(""));
  EXPECT_EQ(database->get_data_string(name_hash("")), "");

  // A key already held keeps its first text: a second text of the same hash
  // reads back as the first.
  Database3TestAccess::metadata_dictionary(*database).write()->register_hashed(name_hash("second"), "first");
  // The hash of "second" is already held with the text "first", so this registration returns the
  // hash but leaves the stored text alone.
  EXPECT_EQ(database->hash_and_register_metadata("second"), name_hash("second"));
  EXPECT_EQ(database->get_metadata_string(name_hash("second")), "first");
}

TEST(CatalogTypeTest, TextsDecodeExactlyToTheirStorage) {
  // For each type text: the parsed CatalogType, the column type used to store it, and whether its
  // cells hold text hashes.
  struct Case {
    std::string_view text;
    CatalogType type;
    std::optional<ColumnType> stored;
    bool text_cells;
  };
  // Parsing is exact. Lowercase, a trailing space and the empty text all give Other, which has no
  // storage type. STRING is stored as UInt64 because its cells hold text hashes.
  const Case cases[] = {
      {"INT64", CatalogType::Int64, ColumnType::Int64, false},
      {"FLOAT64", CatalogType::Float64, ColumnType::Float64, false},
      {"UINT64", CatalogType::UInt64, ColumnType::UInt64, false},
      {"STRING", CatalogType::String, ColumnType::UInt64, true},
      {"int64", CatalogType::Other, std::nullopt, false},
      {"STRING ", CatalogType::Other, std::nullopt, false},
      {"", CatalogType::Other, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(parse_catalog_type(c.text), c.type);
    EXPECT_EQ(storage_type(c.type), c.stored);
    EXPECT_EQ(holds_text(c.type), c.text_cells);
    // Only the known types round-trip back to their text. Other stands for many texts, so it is
    // not checked here.
    if (c.type != CatalogType::Other) {
      EXPECT_EQ(catalog_type_name(c.type), c.text);
    }
  }
}

TEST(Database3CatalogTest, CatalogTablesCellByCell) {
  auto database = Database3::new_database();
  // A fresh database already has a grand table with the three schema columns and no rows.
  EXPECT_EQ(sorted_column_ids(*Database3TestAccess::grand_table(*database)),
            sorted({catalog::kSchemaRowId, catalog::kSchemaNameHash, catalog::kSchemaTableRef}));
  EXPECT_EQ(Database3TestAccess::grand_table(*database)->row_count(), 0u);

  // create_schema returns the new schema's id, which the grand-table row then stores in both its
  // id cell and its table-reference cell.
  const uint64_t schema_id = database->create_schema("s").value();
  ASSERT_EQ(Database3TestAccess::grand_table(*database)->row_count(), 1u);
  const uint64_t grand_row = Database3TestAccess::grand_table(*database)->get_all_row_ids_rss().to_vec().front();
  EXPECT_EQ(row_cells(*Database3TestAccess::grand_table(*database), grand_row),
            (std::map<uint64_t, ColumnValue>{{catalog::kSchemaRowId, schema_id},
                                             {catalog::kSchemaNameHash, name_hash("s")},
                                             {catalog::kSchemaTableRef, schema_id}}));
  // The grand table's own row id is separate from the schema id stored in the row's cells.
  EXPECT_NE(grand_row, schema_id);

  // One nullable INT64 column and one non-nullable STRING column, so both nullability values and
  // both kinds of storage appear in the catalog.
  const auto created = database->create_table("s", "t", {def("a", "INT64"), def("b", "STRING", false)});
  ASSERT_TRUE(created.has_value());
  const uint64_t table_id = created->table_id;
  // Column ids are the name hashes of the column names, and column_hash_mapping maps each hash to
  // itself.
  EXPECT_EQ(created->column_hashes,
            (std::unordered_map<std::string, uint64_t>{{"a", name_hash("a")}, {"b", name_hash("b")}}));
  EXPECT_EQ(created->column_hash_mapping.size(), 2u);
  EXPECT_EQ(*created->column_hash_mapping.find(name_hash("a")), name_hash("a"));
  EXPECT_EQ(*created->column_hash_mapping.find(name_hash("b")), name_hash("b"));
  // find_table answers with the pair (schema id, table id) that create_schema and create_table
  // returned.
  EXPECT_EQ(database->find_table("s", "t").value(), std::pair(schema_id, table_id));

  // Schema table: one row for the table.
  const auto schema_table = *Database3TestAccess::schema_tables(*database).read()->find(schema_id);
  // The schema table holds one row per table. Its row-id and mother-reference cells both carry the
  // table id.
  EXPECT_EQ(sorted_column_ids(*schema_table),
            sorted({catalog::kTableRowId, catalog::kTableNameHash, catalog::kMotherTableRef}));
  ASSERT_EQ(schema_table->row_count(), 1u);
  EXPECT_EQ(row_cells(*schema_table, schema_table->get_all_row_ids_rss().to_vec().front()),
            (std::map<uint64_t, ColumnValue>{{catalog::kTableRowId, table_id},
                                             {catalog::kTableNameHash, name_hash("t")},
                                             {catalog::kMotherTableRef, table_id}}));

  // Unique constraints table: two columns, no rows.
  const auto constraints = *Database3TestAccess::unique_constraints_tables(*database).read()->find(schema_id);
  // create_table makes the schema's constraints table with its two columns but adds no rows,
  // because no definition asks for a constraint.
  EXPECT_EQ(sorted_column_ids(*constraints), sorted({catalog::kConstraintId, catalog::kColumnRowId}));
  EXPECT_EQ(constraints->row_count(), 0u);

  // Column definitions: one row per column, in declaration order.
  const auto definitions = *Database3TestAccess::column_definitions_tables(*database).read()->find(table_id);
  // Each definition row stores the column's name hash, the name hash of its type text, nullability
  // as 1 or 0, and a default cell of 0 when def left it unset.
  EXPECT_EQ(sorted_column_ids(*definitions),
            sorted({catalog::kColumnRowId, catalog::kColumnNameHash, catalog::kColumnTypeHash, catalog::kNullable,
                    catalog::kDefaultValue}));
  // get_all_row_ids_rss lists the rows in the order the columns were declared, so index 0 is "a"
  // and index 1 is "b".
  const std::vector<uint64_t> definition_rows = definitions->get_all_row_ids_rss().to_vec();
  ASSERT_EQ(definition_rows.size(), 2u);
  EXPECT_EQ(row_cells(*definitions, definition_rows[0]),
            (std::map<uint64_t, ColumnValue>{{catalog::kColumnRowId, name_hash("a")},
                                             {catalog::kColumnNameHash, name_hash("a")},
                                             {catalog::kColumnTypeHash, name_hash("INT64")},
                                             {catalog::kNullable, uint64_t{1}},
                                             {catalog::kDefaultValue, uint64_t{0}}}));
  EXPECT_EQ(row_cells(*definitions, definition_rows[1]),
            (std::map<uint64_t, ColumnValue>{{catalog::kColumnRowId, name_hash("b")},
                                             {catalog::kColumnNameHash, name_hash("b")},
                                             {catalog::kColumnTypeHash, name_hash("STRING")},
                                             {catalog::kNullable, uint64_t{0}},
                                             {catalog::kDefaultValue, uint64_t{0}}}));

  // Data table: Int64 for "INT64", UInt64 for "STRING"; mapping under the id.
  const auto data = database->get_table(table_id).value();
  // The data table's columns use the storage types: Int64 for INT64, and UInt64 for STRING because
  // its cells hold hashes.
  EXPECT_EQ(data->get_column(name_hash("a")).value()->type_name(), "Int64");
  EXPECT_EQ(data->get_column(name_hash("b")).value()->type_name(), "UInt64");
  EXPECT_EQ(data->columns().size(), 2u);
  {
    // The read guard lives only inside this block, so it is released before the database is called
    // again below.
    auto mappings = Database3TestAccess::column_hash_mappings(*database).read();
    ASSERT_NE(mappings->find(table_id), nullptr);
    EXPECT_EQ(mappings->find(table_id)->size(), 2u);
    EXPECT_EQ(*mappings->find(table_id)->find(name_hash("b")), name_hash("b"));
  }
  // get_table_column_info decodes each definition row back to its name and type text through the
  // metadata dictionary, in declaration order.
  EXPECT_EQ(database->get_table_column_info(table_id).value(), (Columns{{"a", "INT64"}, {"b", "STRING"}}));
  // Names and type names are in the metadata dictionary; the catalog's own
  // column names are not.
  for (const char* text : {"s", "t", "a", "b", "INT64", "STRING"})
    EXPECT_EQ(database->get_metadata_string(name_hash(text)), text);
  // The catalog column ids are name hashes, but their own names are never registered, so their
  // text cannot be looked up.
  EXPECT_EQ(database->get_metadata_string(catalog::kSchemaRowId), std::nullopt);
}

TEST(Database3CatalogTest, CatalogColumnIdsAreTheNameHashesOfTheirNames) {
  // Pairs each catalog column constant with its name. The loop below checks that every constant
  // equals hash_static of that name.
  const std::pair<const char*, uint64_t> cases[] = {
      {"schema_row_id", catalog::kSchemaRowId},
      {"schema_name_hash", catalog::kSchemaNameHash},
      {"schema_table_ref", catalog::kSchemaTableRef},
      {"table_row_id", catalog::kTableRowId},
      {"table_name_hash", catalog::kTableNameHash},
      {"mother_table_ref", catalog::kMotherTableRef},
      {"constraint_id", catalog::kConstraintId},
      {"column_row_id", catalog::kColumnRowId},
      {"column_name_hash", catalog::kColumnNameHash},
      {"column_type_hash", catalog::kColumnTypeHash},
      {"nullable", catalog::kNullable},
      {"default_value", catalog::kDefaultValue},
  };
  for (const auto& [name, id] : cases) EXPECT_EQ(Database3::hash_static(name), id) << name;
  // Two ids are also pinned as literals, so the hash and the constants cannot drift together
  // unnoticed.
  EXPECT_EQ(catalog::kSchemaNameHash, 0x5189174c951477f0ULL);
  EXPECT_EQ(catalog::kSchemaTableRef, 0x9801dadde38af3eeULL);
}

TEST(Database3CatalogTest, ErrorsOfSchemaAndTableOperations) {
  auto database = Database3::new_database();
  ASSERT_TRUE(database->create_schema("s").has_value());

  // A second create_schema with the same name fails with SchemaAlreadyExists, not with a new id.
  const Database3Error again = error_of(database->create_schema("s"));
  EXPECT_EQ(again.display(), "Schema 's' already exists");
  EXPECT_EQ(again.variant_form(), "SchemaAlreadyExists(\"s\")");

  // Creating or finding a table checks the schema first, so a missing schema is reported as
  // schema_not_found before the table name is looked at.
  EXPECT_EQ(error_of(database->create_table("nope", "t", {def("a", "INT64")})),
            Database3Error::schema_not_found("nope"));
  EXPECT_EQ(error_of(database->find_table("nope", "t")), Database3Error::schema_not_found("nope"));
  // A missing table is named as "schema.table" in the error.
  EXPECT_EQ(error_of(database->find_table("s", "missing")), Database3Error::table_not_found("s.missing"));
  // Inserting an empty row into a missing table fails at the lookup with the same error that
  // find_table gives.
  EXPECT_EQ(error_of(database->insert_into_table("s", "missing", {})), Database3Error::table_not_found("s.missing"));
  // Names are case-sensitive and taken byte for byte.
  EXPECT_EQ(error_of(database->find_schema("S")), Database3Error::schema_not_found("S"));
  EXPECT_EQ(error_of(database->find_schema("s ")), Database3Error::schema_not_found("s "));

  ASSERT_TRUE(database->create_table("s", "t", {def("a", "INT64")}).has_value());
  // A second table of the same name is refused even when its columns differ.
  const Database3Error twice = error_of(database->create_table("s", "t", {def("b", "FLOAT64")}));
  EXPECT_EQ(twice, Database3Error::table_already_exists("s.t"));
  EXPECT_EQ(twice.display(), "Table 's.t' already exists");

  // For an unknown id, get_table puts a whole sentence in the name slot of table_not_found, so the
  // display nests it in quotes, as pinned here.
  const Database3Error no_table = error_of(database->get_table(42));
  EXPECT_EQ(no_table, Database3Error::table_not_found("Table with ID RowId(42) not found"));
  EXPECT_EQ(no_table.display(), "Table 'Table with ID RowId(42) not found' not found");
  // get_table_column_info with an unknown id fails on the missing definitions table, with that
  // sentence as the table name.
  EXPECT_EQ(error_of(database->get_table_column_info(42)).display(),
            "Table 'Column definitions table not found' not found");
}

TEST(Database3CatalogTest, MissedLookupsStillRegisterTheirNames) {
  auto database = Database3::new_database();
  // The lookup fails, yet the looked-up name is in the metadata dictionary afterwards, as it is
  // for a missed find_table below.
  EXPECT_FALSE(database->find_schema("nope").has_value());
  EXPECT_EQ(database->get_metadata_string(name_hash("nope")), "nope");
  ASSERT_TRUE(database->create_schema("s").has_value());
  EXPECT_FALSE(database->find_table("s", "ghost").has_value());
  EXPECT_EQ(database->get_metadata_string(name_hash("ghost")), "ghost");
}

TEST(Database3CatalogTest, RefusedDefinitionsLeaveTheCatalogUnchanged) {
  // Each case is a set of definitions that create_table refuses, with the error expected for it.
  // Type texts must match exactly. A repeated name "a" passes the type checks and fails when the
  // data table refuses a second column of the same id.
  const struct {
    std::vector<ColumnDefinition> definitions;
    Database3Error error;
  } cases[] = {
      {{def("a", "INT64"), def("b", "int64")}, Database3Error::invalid_column_type("int64")},
      {{def("a", "INT64"), def("b", "INT64 ")}, Database3Error::invalid_column_type("INT64 ")},
      {{def("a", "String")}, Database3Error::invalid_column_type("String")},
      {{def("a", "")}, Database3Error::invalid_column_type("")},
      {{def("a", "INT64"), def("b", "UINT64"), def("a", "FLOAT64")},
       Database3Error::internal_error("Failed to add column 'a' to data table")},
  };
  // A fresh database for each case, so one refusal cannot leave state behind for the next.
  for (const auto& c : cases) {
    auto database = Database3::new_database();
    ASSERT_TRUE(database->create_schema("s").has_value());
    EXPECT_EQ(error_of(database->create_table("s", "t", c.definitions)), c.error);
    // After a refusal nothing of the table remains: find_table misses, storage holds no data
    // table, and the definition and mapping maps are empty.
    EXPECT_EQ(error_of(database->find_table("s", "t")), Database3Error::table_not_found("s.t"));
    EXPECT_EQ(database->storage_info(), "Memory storage: 0 tables");
    EXPECT_EQ(Database3TestAccess::column_definitions_tables(*database).read()->size(), 0u);
    EXPECT_EQ(Database3TestAccess::column_hash_mappings(*database).read()->size(), 0u);
    // The names met before the refusal are registered.
    EXPECT_EQ(database->get_metadata_string(name_hash("a")), "a");
  }
}

TEST(Database3CatalogTest, TableWithoutColumns) {
  auto database = Database3::new_database();
  ASSERT_TRUE(database->create_schema("s").has_value());
  // An empty list of definitions is accepted, and it yields a data table with no columns.
  const auto created = database->create_table("s", "empty", {});
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(database->get_table_column_info(created->table_id).value(), Columns{});
  EXPECT_EQ(database->get_table(created->table_id).value()->columns().size(), 0u);
  // storage_info counts data tables, so the empty table counts as one.
  EXPECT_EQ(database->storage_info(), "Memory storage: 1 tables");
}

TEST(Database3CatalogTest, ColumnsListInDeclarationOrderEveryTime) {
  auto database = Database3::new_database();
  ASSERT_TRUE(database->create_schema("s").has_value());
  const char* types[] = {"INT64", "UINT64", "FLOAT64", "STRING"};
  Columns declared;
  std::vector<ColumnDefinition> definitions;
  // Eight columns c1 to c8, with types cycling as types[i % 4]: c1 is UINT64, c2 FLOAT64, c3
  // STRING, c4 INT64, and then the cycle repeats.
  for (int i = 1; i <= 8; ++i) {
    declared.emplace_back("c" + std::to_string(i), types[i % 4]);
    definitions.push_back(def(declared.back().first, declared.back().second));
  }
  // The same definitions go into 40 tables one after another, and each must list in declaration
  // order.
  for (int t = 0; t < 40; ++t) {
    const auto created = database->create_table("s", "t" + std::to_string(t), definitions);
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(database->get_table_column_info(created->table_id).value(), declared) << t;
  }
  // Declared in reverse, listed in reverse.
  std::reverse(definitions.begin(), definitions.end());
  std::reverse(declared.begin(), declared.end());
  // The reversed declaration must list in reverse.
  const auto reversed = database->create_table("s", "reversed", definitions);
  ASSERT_TRUE(reversed.has_value());
  EXPECT_EQ(database->get_table_column_info(reversed->table_id).value(), declared);
}

TEST(Database3CatalogTest, SchemasListInGrandTableRowOrder) {
  auto database = Database3::new_database();
  // With no schemas, list_schemas returns an empty vector rather than an error.
  EXPECT_EQ(database->list_schemas(), std::vector<std::string>{});
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(database->create_schema(name).has_value());
  const std::vector<std::string> listed = database->list_schemas();
  // Compared as multisets first: this checks that the same names are listed once each, without
  // regard to order.
  EXPECT_EQ(std::multiset<std::string>(listed.begin(), listed.end()), (std::multiset<std::string>{"a", "b", "c"}));
  // The order is that of the grand table's ascending row ids.
  std::vector<std::string> by_row_id;
  // Reads the name-hash column of the grand table by its row ids in order and decodes each hash
  // through the metadata dictionary, giving the expected order for the listing.
  const auto names = Database3TestAccess::grand_table(*database)->get_column(catalog::kSchemaNameHash).value();
  for (uint64_t row_id : names->row_ids())
    by_row_id.push_back(*database->get_metadata_string(std::get<uint64_t>(*names->get(row_id))));
  EXPECT_EQ(listed, by_row_id);
}

TEST(Database3CatalogTest, DamagedCatalogIsAnInternalError) {
  auto database = Database3::new_database();
  // A grand-table row without its schema table.
  const uint64_t ghost = 77;
  Table2::RowValues row;
  row.try_emplace(catalog::kSchemaRowId, ghost);
  row.try_emplace(catalog::kSchemaNameHash, database->hash_and_register_metadata("ghost"));
  row.try_emplace(catalog::kSchemaTableRef, ghost);
  ASSERT_TRUE(Database3TestAccess::grand_table(*database)->insert_row(std::move(row)).has_value());
  // find_schema needs only the grand table, so it returns the planted id even though the schema
  // has no tables.
  EXPECT_EQ(database->find_schema("ghost").value(), ghost);
  // find_table and create_table both need the schema table, so they report an internal error
  // rather than schema_not_found.
  EXPECT_EQ(error_of(database->find_table("ghost", "t")), Database3Error::internal_error("Schema table not found"));
  EXPECT_EQ(error_of(database->create_table("ghost", "t", {def("a", "INT64")})),
            Database3Error::internal_error("Schema table not found"));
  // The refused create_table made no data table.
  EXPECT_EQ(database->storage_info(), "Memory storage: 0 tables");
  // A grand-table row whose id cell is null names no schema.
  Table2::RowValues nameless;
  // This row has a name hash but no schema-id cell, and find_schema treats it as no match,
  // reporting schema_not_found rather than an internal error.
  nameless.try_emplace(catalog::kSchemaNameHash, database->hash_and_register_metadata("nameless"));
  ASSERT_TRUE(Database3TestAccess::grand_table(*database)->insert_row(std::move(nameless)).has_value());
  EXPECT_EQ(error_of(database->find_schema("nameless")), Database3Error::schema_not_found("nameless"));
  // A definition row whose type hash has no text.
  ASSERT_TRUE(database->create_schema("s").has_value());
  // A real table whose definitions table then gets a row whose type hash 12345 is not registered.
  const uint64_t table_id = database->create_table("s", "t", {def("a", "INT64")}).value().table_id;
  const auto definitions = *Database3TestAccess::column_definitions_tables(*database).read()->find(table_id);
  Table2::RowValues bad;
  bad.try_emplace(catalog::kColumnNameHash, name_hash("a"));
  bad.try_emplace(catalog::kColumnTypeHash, uint64_t{12345});
  ASSERT_TRUE(definitions->insert_row(std::move(bad)).has_value());
  // Decoding that row fails with a dictionary error naming the hash in decimal.
  EXPECT_EQ(error_of(database->get_table_column_info(table_id)),
            Database3Error::dictionary_error("Column type hash 12345 not found"));
}

TEST(Database3CatalogTest, StopUnderAWriteLockPoisonsIt) {
  auto database = Database3::new_database();
  ASSERT_TRUE(database->create_schema("s").has_value());
  ASSERT_TRUE(database->create_table("s", "t", {def("a", "INT64")}).has_value());

  // stop_message runs the lambda and returns the message of the stop it raises. The write guard is
  // still held when internal_stop fires.
  EXPECT_EQ(stop_message([&] {
              auto tables = Database3TestAccess::schema_tables(*database).write();
              internal_stop("forced stop");
            }),
            "forced stop");
  // Calls that need the poisoned schema tables now stop with kPoisonedMessage instead of
  // answering.
  EXPECT_EQ(stop_message([&] { (void)database->find_table("s", "t"); }), kPoisonedMessage);
  EXPECT_EQ(stop_message([&] { (void)database->create_table("s", "t2", {}); }), kPoisonedMessage);
  // read_checked reports the poisoned lock as an empty result rather than stopping.
  EXPECT_FALSE(Database3TestAccess::schema_tables(*database).read_checked().has_value());
  // The other parts go on.
  EXPECT_EQ(database->list_schemas(), std::vector<std::string>{"s"});
  EXPECT_TRUE(Database3TestAccess::storage(*database).read_checked().has_value());

  // Storage is poisoned the same way, so storage_info stops while the other locks keep working.
  EXPECT_EQ(stop_message([&] {
              auto storage = Database3TestAccess::storage(*database).write();
              internal_stop("forced stop");
            }),
            "forced stop");
  EXPECT_EQ(stop_message([&] { (void)database->storage_info(); }), kPoisonedMessage);
  EXPECT_FALSE(Database3TestAccess::storage(*database).read_checked().has_value());

  // Poisoning the metadata dictionary stops list_schemas and find_schema, which both decode names
  // through it.
  EXPECT_EQ(stop_message([&] {
              auto dictionary = Database3TestAccess::metadata_dictionary(*database).write();
              internal_stop("forced stop");
            }),
            "forced stop");
  EXPECT_EQ(stop_message([&] { (void)database->list_schemas(); }), kPoisonedMessage);
  EXPECT_EQ(stop_message([&] { (void)database->find_schema("s"); }), kPoisonedMessage);
  EXPECT_FALSE(Database3TestAccess::metadata_dictionary(*database).read_checked().has_value());
  // A stop under a read lock poisons nothing.
  EXPECT_EQ(stop_message([&] {
              auto dictionary = Database3TestAccess::data_dictionary(*database).read();
              internal_stop("forced stop");
            }),
            "forced stop");
  // The data dictionary, stopped under only a read guard, still reads, and an unregistered key
  // gives std::nullopt.
  EXPECT_TRUE(Database3TestAccess::data_dictionary(*database).read_checked().has_value());
  EXPECT_EQ(database->get_data_string(1), std::nullopt);
}

// Builds a row from (column id, value) pairs, each value stored as a uint64_t cell. try_emplace
// keeps the first value if an id repeats, and columns not listed are left out of the row.
Table2::RowValues catalog_row(std::initializer_list<std::pair<uint64_t, uint64_t>> cells) {
  Table2::RowValues row;
  for (const auto& [column_id, value] : cells) row.try_emplace(column_id, value);
  return row;
}

// Each kind of dangling reference is named once, the catalog's before the
// data tables'; a sound catalog has none. A poisoned part is reported as an
// error value, naming the part.
TEST(Database3CatalogTest, IntegrityIssuesNameEveryDanglingReference) {
  // A catalog built only through the public calls reports no issues.
  auto database = Database3::new_database();
  const uint64_t schema_id = database->create_schema("s").value();
  ASSERT_TRUE(database->create_table("s", "t", {def("a", "INT64")}).has_value());
  EXPECT_EQ(database->integrity_issues().value(), std::vector<std::string>{});

  // Three dangling references are planted. Grand-table row 77 has no schema table. Schema-table
  // row 88, named "gone", has neither definitions nor a data table. Mapping 99 belongs to no
  // table.
  const uint64_t ghost = database->hash_and_register_metadata("ghost");
  ASSERT_TRUE(Database3TestAccess::grand_table(*database)->insert_row(
      catalog_row({{catalog::kSchemaRowId, 77}, {catalog::kSchemaNameHash, ghost}, {catalog::kSchemaTableRef, 77}})));
  const auto schema_table = *Database3TestAccess::schema_tables(*database).read()->find(schema_id);
  const uint64_t gone = database->hash_and_register_metadata("gone");
  ASSERT_TRUE(schema_table->insert_row(
      catalog_row({{catalog::kTableRowId, 88}, {catalog::kTableNameHash, gone}, {catalog::kMotherTableRef, 88}})));
  Database3TestAccess::column_hash_mappings(*database).write()->try_emplace(99, ColumnHashMapping{});
  // The planted table 88 yields two issues, missing definitions and missing storage. The list
  // order is pinned: grand table, definitions, storage, then mappings.
  EXPECT_EQ(database->integrity_issues().value(),
            (std::vector<std::string>{"Grand table references schema 77 which doesn't exist",
                                      "Table 's.gone' has no column definitions",
                                      "Schema references table 88 which doesn't exist in storage",
                                      "Column mappings exist for non-existent table RowId(99)"}));

  // With the mappings poisoned, integrity_issues returns an internal-error value naming that part,
  // rather than stopping.
  EXPECT_EQ(stop_message([&] {
              auto mappings = Database3TestAccess::column_hash_mappings(*database).write();
              internal_stop("forced stop");
            }),
            "forced stop");
  EXPECT_EQ(error_of(database->integrity_issues()),
            Database3Error::internal_error(std::string("Failed to read column mappings: ") + kPoisonedMessage));
  // With storage poisoned as well, the error names the data tables. So when both are poisoned, the
  // data tables' read fails first.
  EXPECT_EQ(stop_message([&] {
              auto storage = Database3TestAccess::storage(*database).write();
              internal_stop("forced stop");
            }),
            "forced stop");
  EXPECT_EQ(error_of(database->integrity_issues()),
            Database3Error::internal_error(std::string("Failed to read data tables: ") + kPoisonedMessage));
}

// A column whose cells are not of its definition's type, and a "STRING"
// column holding a hash without text, are named once each; a data table
// and definitions that no table of the catalog owns are named by their id.
TEST(Database3CatalogTest, IntegrityIssuesNameColumnsThatBreakTheirDefinitions) {
  auto database = Database3::new_database();
  ASSERT_TRUE(database->create_schema("s").has_value());
  // Table t has one column of each of INT64, STRING and UINT64, and table u has one FLOAT64
  // column.
  const uint64_t t =
      database->create_table("s", "t", {def("a", "INT64"), def("b", "STRING"), def("c", "UINT64")}).value().table_id;
  const uint64_t u = database->create_table("s", "u", {def("x", "FLOAT64")}).value().table_id;
  // A text given for the STRING column goes into the data dictionary, so the table is sound.
  ASSERT_TRUE(database->insert_by_names(t, {{"a", int64_t{1}}, {"b", std::string("text")}, {"c", uint64_t{7}}}));
  ASSERT_TRUE(database->insert_by_names(u, {{"x", 0.5}}));
  EXPECT_EQ(database->integrity_issues().value(), std::vector<std::string>{});

  // A number given for a "STRING" column is stored as the hash it is meant
  // to be; twice, and beside texts, it is still one issue.
  ASSERT_TRUE(database->insert_by_names(t, {{"b", uint64_t{12345}}}));
  ASSERT_TRUE(database->insert_by_names(t, {{"b", uint64_t{12345}}}));
  // The data table of u, and a copy under an id the catalog does not name,
  // with an Int64 column where the definition says FLOAT64.
  auto forged = std::make_shared<Table2>();
  ASSERT_TRUE(forged->add_column(name_hash("x"), Column::new_int64()));
  ASSERT_TRUE(forged->insert_row(catalog_row({})));
  const uint64_t unnamed = 4242;
  {
    // Both write guards are held together in this block. Storage under u is replaced by the forged
    // table, and storage and definitions under 4242 point to tables no catalog row owns.
    auto storage = Database3TestAccess::storage(*database).write();
    storage->insert(u, forged);
    storage->insert(unnamed, forged);
    auto definitions = Database3TestAccess::column_definitions_tables(*database).write();
    (*definitions)[unnamed] = *definitions->find(u);
  }
  // The forged table sits under both ids, but only the column under u, which the catalog owns, is
  // reported for its type. The hash 12345 is reported once for both rows. The order of the four
  // issues is pinned.
  EXPECT_EQ(database->integrity_issues().value(),
            (std::vector<std::string>{
                "Column definitions table 4242 belongs to no table of the catalog",
                "Data table 4242 belongs to no table of the catalog",
                "Column 'x' of table 's.u' holds Int64 cells where its definition says FLOAT64",
                "Column 'b' of table 's.t' holds the text hash 12345, which is not in the data dictionary",
            }));

  // A poisoned data dictionary makes integrity_issues return an error value naming that part.
  EXPECT_EQ(stop_message([&] {
              auto dictionary = Database3TestAccess::data_dictionary(*database).write();
              internal_stop("forced stop");
            }),
            "forced stop");
  EXPECT_EQ(error_of(database->integrity_issues()),
            Database3Error::internal_error(std::string("Failed to read data dictionary: ") + kPoisonedMessage));
}

// The tables of a schema sorted by the bytes of their names, a name hash
// without text shown as "table_<hash>"; a schema without tables lists none.
TEST(Database3CatalogTest, ListTablesSortsNamesAndShowsNamelessHashes) {
  auto database = Database3::new_database();
  const uint64_t schema_id = database->create_schema("s").value();
  // Schema e is left without tables to check the empty listing.
  ASSERT_TRUE(database->create_schema("e").has_value());
  // create_table's result is tested for truth directly, so a refused creation stops the test.
  for (const char* name : {"b", "a", "C"}) ASSERT_TRUE(database->create_table("s", name, {def("x", "INT64")}));
  const auto schema_table = *Database3TestAccess::schema_tables(*database).read()->find(schema_id);
  // A schema-table row whose name hash, 12345, has no registered text.
  ASSERT_TRUE(schema_table->insert_row(
      catalog_row({{catalog::kTableRowId, 5}, {catalog::kTableNameHash, 12345}, {catalog::kMotherTableRef, 5}})));
  // Byte order puts uppercase "C" before the lowercase names, and "table_12345" sorts after "b"
  // because 't' comes after 'b'.
  EXPECT_EQ(database->list_tables("s").value(), (std::vector<std::string>{"C", "a", "b", "table_12345"}));
  EXPECT_EQ(database->list_tables("e").value(), std::vector<std::string>{});
  EXPECT_EQ(error_of(database->list_tables("nope")), Database3Error::schema_not_found("nope"));

  // After this poisoning, list_tables returns a fixed internal-error message that does not carry
  // kPoisonedMessage.
  EXPECT_EQ(stop_message([&] {
              auto tables = Database3TestAccess::schema_tables(*database).write();
              internal_stop("forced stop");
            }),
            "forced stop");
  EXPECT_EQ(error_of(database->list_tables("s")), Database3Error::internal_error("Failed to read schema tables"));
}

// Lookups repeated after the catalog changed under them answer from the
// catalog as it is now: rows added to a catalog table, and catalog tables
// replaced in their maps, are seen by the next find_table and
// get_table_column_info.
TEST(Database3CatalogTest, RepeatedLookupsFollowCatalogChanges) {
  auto database = Database3::new_database();
  const uint64_t schema_id = database->create_schema("s").value();
  // One table with one INT64 column, whose lookups are first checked against the catalog as
  // create_table left it.
  const uint64_t table_id = database->create_table("s", "t", {def("a", "INT64")}).value().table_id;
  ASSERT_EQ(database->get_table_column_info(table_id).value(), (Columns{{"a", "INT64"}}));
  ASSERT_EQ(database->find_table("s", "t").value(), std::pair(schema_id, table_id));

  // A definition row added behind the catalog's back.
  const auto definitions = *Database3TestAccess::column_definitions_tables(*database).read()->find(table_id);
  // Both texts are registered so the planted row can be decoded. Without them
  // get_table_column_info would report a dictionary error.
  const uint64_t c = database->hash_and_register_metadata("c");
  const uint64_t float64 = database->hash_and_register_metadata("FLOAT64");
  // The planted row has no nullable or default cells, yet it is still listed.
  ASSERT_TRUE(definitions->insert_row(
      catalog_row({{catalog::kColumnRowId, c}, {catalog::kColumnNameHash, c}, {catalog::kColumnTypeHash, float64}})));
  // The listing is sorted before comparing, so only which columns appear is checked, not where the
  // planted row falls.
  Columns now = database->get_table_column_info(table_id).value();
  std::sort(now.begin(), now.end());
  EXPECT_EQ(now, (Columns{{"a", "INT64"}, {"c", "FLOAT64"}}));

  // The definitions table replaced by an empty one.
  auto empty = std::make_shared<Table2>();
  // The replacement has only the name-hash and type-hash columns and no rows, so the listing
  // becomes empty, not an error.
  ASSERT_TRUE(empty->add_column(catalog::kColumnNameHash, Column::new_uint64()));
  ASSERT_TRUE(empty->add_column(catalog::kColumnTypeHash, Column::new_uint64()));
  (*Database3TestAccess::column_definitions_tables(*database).write())[table_id] = empty;
  EXPECT_EQ(database->get_table_column_info(table_id).value(), Columns{});

  // A second table of the same name whose row comes first in the schema
  // table, and then the schema table replaced by one without the table.
  const auto schema_table = *Database3TestAccess::schema_tables(*database).read()->find(schema_id);
  // The row is placed at row id 1, ahead of the row create_table wrote, so find_table now answers
  // with table 77.
  ASSERT_TRUE(schema_table->insert_row_with_id(
      1, catalog_row(
             {{catalog::kTableRowId, 77}, {catalog::kTableNameHash, name_hash("t")}, {catalog::kMotherTableRef, 77}})));
  EXPECT_EQ(database->find_table("s", "t").value(), std::pair(schema_id, uint64_t{77}));
  // The bare schema table has no rows, so find_table reports the table as not found. The schema
  // itself is still found, because its map entry exists.
  auto bare = std::make_shared<Table2>();
  ASSERT_TRUE(bare->add_column(catalog::kTableRowId, Column::new_uint64()));
  ASSERT_TRUE(bare->add_column(catalog::kTableNameHash, Column::new_uint64()));
  (*Database3TestAccess::schema_tables(*database).write())[schema_id] = bare;
  EXPECT_EQ(error_of(database->find_table("s", "t")).display(), "Table 's.t' not found");
}

}  // namespace
}  // namespace vv
