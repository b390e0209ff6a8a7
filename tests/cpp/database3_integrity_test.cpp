// A database damaged on purpose: integrity_issues (what validate_database
// lists) names the fault, and a save of it is refused by the restore with
// the same text, naming the file that holds the fault. The faults that only
// files can have (links, foreign types, declared types, the facts table) are
// refused by the restore alone.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "database3_test_access.h"
#include "manipulation/interface/catalog_columns.h"
#include "parquet_forge.h"
#include "table/utils/name_hash.h"

namespace vv {
namespace {

using namespace forge;

template <class T>
std::string error_of(const std::expected<T, Database3Error>& result) {
  return result ? "succeeded" : result.error().variant_form();
}

// s.t(a INT64, txt STRING, u UINT64) with two rows, s.bare without
// columns, other.f(x FLOAT64) with a row.
struct Sample {
  // Each Sample builds a fresh database, so every damage starts from an undamaged catalog and no
  // damage carries over to the next case.
  std::shared_ptr<Database3> db = Database3::new_database();
  // Ids returned by create_schema and create_table; the constructor fills them and the damages and
  // expected faults refer to them.
  uint64_t s = 0, other = 0, t = 0, bare = 0, f = 0;

  Sample() {
    s = db->create_schema("s").value();
    other = db->create_schema("other").value();
    // Table t has three columns, so a damage can remove one of them (u) and leave the table still
    // holding the others.
    t = db->create_table("s", "t", {{"a", "INT64"}, {"txt", "STRING"}, {"u", "UINT64"}}).value().table_id;
    // A table without columns, kept so the sample also covers that case.
    bare = db->create_table("s", "bare", {}).value().table_id;
    f = db->create_table("other", "f", {{"x", "FLOAT64"}}).value().table_id;
    EXPECT_TRUE(db->insert_by_names(t, {{"a", int64_t{1}}, {"txt", std::string("one")}, {"u", uint64_t{2}}}));
    // This row sets no value for u, so u is null in this row.
    EXPECT_TRUE(db->insert_by_names(t, {{"a", int64_t{-5}}, {"txt", std::string("two")}}));
    EXPECT_TRUE(db->insert_by_names(f, {{"x", 0.5}}));
  }
  // Returns the schema table held by the database itself, not a copy, so an insert into it damages
  // the database; the id must be one of the sample's schemas, because the find result is
  // dereferenced as it is.
  std::shared_ptr<Table2> schema_table(uint64_t id) const {
    return *Database3TestAccess::schema_tables(*db).read()->find(id);
  }
  // Looked up by table id in the same way as schema_table, and the same precondition applies: the
  // id must exist.
  std::shared_ptr<Table2> definitions(uint64_t id) const {
    return *Database3TestAccess::column_definitions_tables(*db).read()->find(id);
  }
  // The data table of a table id, taken under a read lock on the storage.
  std::shared_ptr<Table2> data(uint64_t id) const { return Database3TestAccess::storage(*db).read()->get(id); }
};

// Builds a row from pairs of column id and value; if an id appears twice, try_emplace keeps the
// first value.
Table2::RowValues row_of(std::initializer_list<std::pair<uint64_t, ColumnValue>> cells) {
  Table2::RowValues row;
  for (const auto& [id, value] : cells) row.try_emplace(id, value);
  return row;
}

// A copy of a table with its columns of the same types, each row (under its
// own id) passed through `change`, which may drop it by returning false.
std::shared_ptr<Table2> rebuilt(const Table2& table, const std::function<bool(Table2::RowValues&)>& change) {
  // The copy is a new table, so the original stays untouched until the caller puts the copy in its
  // place.
  auto copy = std::make_shared<Table2>();
  // Only each column's type is carried over; the new columns start empty and keep their original
  // ids.
  table.columns().for_each([&](uint64_t id, const std::shared_ptr<Column>& column) {
    EXPECT_TRUE(copy->add_column(id, std::make_shared<Column>(column->type())));
  });
  for (const uint64_t row_id : table.get_all_row_ids_rss().to_vec()) {
    Table2::RowValues row = table.get_row(row_id);
    if (!change(row)) continue;
    // insert_row_with_id keeps each row's original id, so anything that refers to a row id still
    // finds it in the copy.
    EXPECT_TRUE(copy->insert_row_with_id(row_id, std::move(row)));
  }
  return copy;
}

// The same definitions with the row of one column changed by `change`.
void change_definition(Sample& sample, uint64_t table_id, std::string_view column,
                       const std::function<bool(Table2::RowValues&)>& change) {
  // A definitions row is matched by its kColumnNameHash cell against name_hash(column). Rows of
  // other columns, and rows without a uint64 name cell, are kept unchanged; `change` runs only on
  // the matching row, and its result decides whether that row is kept. The rebuilt table then
  // replaces the whole definitions table of table_id under a write lock.
  auto changed = rebuilt(*sample.definitions(table_id), [&](Table2::RowValues& row) {
    const ColumnValue* name = row.find(catalog::kColumnNameHash);
    const uint64_t* hash = name ? std::get_if<uint64_t>(name) : nullptr;
    return hash && *hash == name_hash(column) ? change(row) : true;
  });
  (*Database3TestAccess::column_definitions_tables(*sample.db).write())[table_id] = changed;
}

// Rebuilds the dictionary without one key while holding the write lock the whole time; every other
// text is put back under the key it already had through replace_hashed.
void drop_dictionary_entry(RwLock<StringDictionary>& dictionary, uint64_t hash) {
  auto held = dictionary.write();
  StringDictionary kept;
  held->for_each([&](uint64_t key, std::string_view text) {
    if (key != hash) kept.replace_hashed(key, text);
  });
  *held = std::move(kept);
}

// Paths relative to the save directory, in the form the restore uses to name the file that holds a
// fault.
std::string data_file(uint64_t id) { return "data_tables/table_" + std::to_string(id) + ".parquet"; }
std::string definitions_file(uint64_t id) { return "column_definitions/columns_" + std::to_string(id) + ".parquet"; }
std::string schema_file(uint64_t id) { return "schema_tables/schema_" + std::to_string(id) + ".parquet"; }

// One damage case: a label for SCOPED_TRACE, a change applied to a fresh Sample, and the expected
// issue prefix and file.
struct Damage {
  const char* what;
  std::function<void(Sample&)> apply;
  // The first issue and the file the restore names, given the sample.
  std::function<std::pair<std::string, std::string>(const Sample&)> fault;
};

TEST(DatabaseIntegrityTest, ValidateNamesWhatARestoreOfItsSaveRefuses) {
  const Damage damages[] = {
      {"a definition row missing",
       [](Sample& d) { change_definition(d, d.t, "u", [](Table2::RowValues&) { return false; }); },
       [](const Sample& d) {
         return std::pair{std::string("Table 's.t' holds a column 'u' that has no definition"), data_file(d.t)};
       }},
      {"a definition of a type that is none",
       [](Sample& d) {
         // "TEXT" is registered so its hash resolves to a text; the fault is the type it names,
         // not a missing name.
         const uint64_t text = d.db->hash_and_register_metadata("TEXT");
         change_definition(d, d.f, "x", [&](Table2::RowValues& row) {
           row[catalog::kColumnTypeHash] = ColumnValue(text);
           return true;
         });
       },
       [](const Sample& d) {
         return std::pair{std::string("Column 'x' of table 'other.f' has the type \"TEXT\", which is no column type"),
                          definitions_file(d.f)};
       }},
      {"a nullable flag of 2",
       [](Sample& d) {
         change_definition(d, d.t, "a", [](Table2::RowValues& row) {
           // The nullable cell is meant to be 0 or 1; 2 is neither.
           row[catalog::kNullable] = ColumnValue(uint64_t{2});
           return true;
         });
       },
       [](const Sample& d) {
         return std::pair{std::string("Column 'a' of table 's.t' has the nullable flag 2, neither 0 nor 1"),
                          definitions_file(d.t)};
       }},
      {"a null catalog cell",
       [](Sample& d) {
         // The inserted row has no kTableRowId cell, so that column is null in exactly one row of
         // s's schema table.
         ASSERT_TRUE(d.schema_table(d.s)->insert_row(
             row_of({{catalog::kTableNameHash, name_hash("t")}, {catalog::kMotherTableRef, uint64_t{4}}})));
       },
       [](const Sample& d) {
         return std::pair{std::string("The schema table of schema 's': its column table_row_id is null in 1 row"),
                          schema_file(d.s)};
       }},
      {"a table named twice",
       [](Sample& d) {
         // Schema other gets a row that claims t's id under a second name, so t is listed under
         // both schemas.
         ASSERT_TRUE(d.schema_table(d.other)->insert_row(
             row_of({{catalog::kTableRowId, d.t},
                     {catalog::kTableNameHash, d.db->hash_and_register_metadata("again")},
                     {catalog::kMotherTableRef, d.t}})));
       },
       [](const Sample& d) {
         // Schemas are read in the grand table's row order: the second names
         // it again.
         std::vector<uint64_t> order;
         (*Database3TestAccess::grand_table(*d.db)->get_column(catalog::kSchemaTableRef))
             ->for_each_cell([&](uint64_t, const CellView& cell) { order.push_back(std::get<uint64_t>(cell)); });
         // order.back() is the schema read last in grand-table order. That is where the second
         // naming of t is met, so its file is the one the restore names.
         return std::pair{"Table " + std::to_string(d.t) + " is named twice in the catalog", schema_file(order.back())};
       }},
      {"a schema's two ids disagreeing",
       [](Sample& d) {
         // The row's schema row id and its schema table reference differ. Only the prefix is
         // expected, because the issue text goes on past it.
         ASSERT_TRUE(
             Database3TestAccess::grand_table(*d.db)->insert_row(row_of({{catalog::kSchemaRowId, uint64_t{5}},
                                                                         {catalog::kSchemaNameHash, name_hash("s")},
                                                                         {catalog::kSchemaTableRef, uint64_t{6}}})));
       },
       [](const Sample&) {
         return std::pair{std::string("The grand table: its row "), std::string("grand_table.parquet")};
       }},
      {"a column name missing from the metadata dictionary",
       [](Sample& d) { drop_dictionary_entry(Database3TestAccess::metadata_dictionary(*d.db), name_hash("x")); },
       [](const Sample&) {
         return std::pair{"The name hash " + std::to_string(name_hash("x")) +
                              " of a column of table 'other.f' is not in the metadata dictionary",
                          std::string("metadata_dictionary.parquet")};
       }},
      {"a dictionary entry under another key",
       [](Sample& d) { Database3TestAccess::data_dictionary(*d.db).write()->register_hashed(12345, "oops"); },
       [](const Sample&) {
         return std::pair{std::string("The data dictionary holds the text \"oops\" under the key 12345, which is not "
                                      "its hash"),
                          std::string("data_dictionary.parquet")};
       }},
      {"a text missing from the data dictionary",
       [](Sample& d) { drop_dictionary_entry(Database3TestAccess::data_dictionary(*d.db), name_hash("two")); },
       [](const Sample& d) {
         return std::pair{"Column 'txt' of table 's.t' holds the text hash " + std::to_string(name_hash("two")) +
                              ", which is not in the data dictionary",
                          data_file(d.t)};
       }},
      {"a data column of another type",
       [](Sample& d) {
         // The replacement data table has column x as Int64, while f's definition still says
         // FLOAT64.
         auto table = std::make_shared<Table2>();
         ASSERT_TRUE(table->add_column(name_hash("x"), Column::new_int64()));
         // The table goes in under f's id, in place of f's data table.
         Database3TestAccess::storage(*d.db).write()->insert(d.f, table);
       },
       [](const Sample& d) {
         return std::pair{
             std::string("Column 'x' of table 'other.f' holds Int64 cells where its definition says FLOAT64"),
             data_file(d.f)};
       }},
      {"a data table missing",
       [](Sample& d) {
         // A table of other whose definitions and mapping are f's, but
         // whose data table is not there.
         const uint64_t ghost = 4444;
         // The ghost table is listed in schema other and given f's definitions and mapping, so the
         // only thing it lacks is a data table.
         ASSERT_TRUE(d.schema_table(d.other)->insert_row(
             row_of({{catalog::kTableRowId, ghost},
                     {catalog::kTableNameHash, d.db->hash_and_register_metadata("ghost")},
                     {catalog::kMotherTableRef, ghost}})));
         (*Database3TestAccess::column_definitions_tables(*d.db).write())[ghost] = d.definitions(d.f);
         auto mappings = Database3TestAccess::column_hash_mappings(*d.db).write();
         (*mappings)[ghost] = *mappings->find(d.f);
       },
       [](const Sample&) {
         return std::pair{std::string("Schema references table 4444 which doesn't exist in storage"), data_file(4444)};
       }},
      {"a mapping without one of its columns",
       [](Sample& d) { (*Database3TestAccess::column_hash_mappings(*d.db).write())[d.t].erase(name_hash("a")); },
       [](const Sample&) {
         return std::pair{std::string("The column hash mapping of table 's.t' lacks column 'a'"),
                          std::string("column_hash_mappings.parquet")};
       }},
      {"a unique constraints table with a row",
       [](Sample& d) {
         // The unique constraints table of schema other gets a row, even though the catalog never
         // writes rows there.
         auto unique = *Database3TestAccess::unique_constraints_tables(*d.db).read()->find(d.other);
         ASSERT_TRUE(
             unique->insert_row(row_of({{catalog::kConstraintId, uint64_t{1}}, {catalog::kColumnRowId, uint64_t{2}}})));
       },
       [](const Sample& d) {
         return std::pair{std::string("The unique constraints table of schema 'other' holds rows, which the catalog "
                                      "never puts there"),
                          "unique_constraints/unique_" + std::to_string(d.other) + ".parquet"};
       }},
  };
  // Every damage runs on its own Sample, so the expected first issue can only come from that
  // damage.
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.what);
    Sample sample;
    // The undamaged sample must report no issues; otherwise the first issue checked below could
    // come from something else.
    ASSERT_EQ(sample.db->integrity_issues().value(), std::vector<std::string>{});
    damage.apply(sample);
    const auto [text, file] = damage.fault(sample);
    // integrity_issues must itself succeed and list the fault first; the damage is reported, not
    // raised as an error.
    auto issues = sample.db->integrity_issues();
    ASSERT_TRUE(issues.has_value()) << error_of(issues);
    ASSERT_FALSE(issues->empty());
    EXPECT_TRUE(issues->front().starts_with(text)) << issues->front();

    // The save must succeed on the damaged database: faults are caught only when the save is read
    // back.
    TempDir dir;
    DatabaseSaveConfig config;
    config.path = dir / "saved";
    ASSERT_TRUE(sample.db->save_database(config).has_value());
    // The refusal must carry the whole first issue, not just the prefix, followed by the file in
    // parentheses; so validation and restore agree word for word.
    const std::string refusal = error_of(Database3::restore_database(dir / "saved"));
    EXPECT_EQ(
        refusal,
        Database3Error::internal_error("Failed to restore: " + issues->front() + " (" + file + ")").variant_form());
  }
}

}  // namespace
}  // namespace vv
