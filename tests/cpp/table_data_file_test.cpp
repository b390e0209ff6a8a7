// The table data file: round trips through Table2's writer and reader, the
// exact layout as the Parquet library itself reads it, and the reader's
// refusals of files not laid out as ours (forged with the library directly).

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "parquet_forge.h"
#include "table/storage/table2.h"
#include "table/utils/internal_stop.h"
#include "table/utils/row_id.h"

namespace vv {
namespace {

using namespace forge;
using KeyValue = std::pair<std::string, std::string>;
using Chunk = std::pair<std::vector<int16_t>, std::vector<int64_t>>;

// The extreme values used as markers, stored below as ordinary cells to show they do not read back
// as Null.
constexpr int64_t kInt64Marker = std::numeric_limits<int64_t>::min();
constexpr uint64_t kUInt64Marker = std::numeric_limits<uint64_t>::max();
// Built from a fixed bit pattern, so the round trip must keep these exact bits and not just a
// double of equal value.
const double kFloatMarker = std::bit_cast<double>(uint64_t{0x7FF8000000000001});

// Adds the given shared columns, so tests can keep their own pointer and fill a column directly
// afterwards.
std::shared_ptr<Table2> make_table(const std::vector<std::pair<uint64_t, std::shared_ptr<Column>>>& columns) {
  auto table = std::make_shared<Table2>();
  for (const auto& [id, column] : columns) EXPECT_TRUE(table->add_column(id, column).has_value());
  return table;
}

// Stores a row under a chosen id; the ASSERT ends only this helper, and a failure reports the
// error's variant form.
void put(Table2& table, uint64_t row_id, std::vector<std::pair<uint64_t, ColumnValue>> cells) {
  Table2::RowValues values;
  for (auto& [id, value] : cells) values[id] = std::move(value);
  auto stored = table.insert_row_with_id(row_id, std::move(values));
  ASSERT_TRUE(stored.has_value()) << stored.error().variant_form();
}

// Doubles are rendered by their 64-bit pattern, so -0.0 differs from 0.0 and a NaN compares equal
// to itself in Snapshot's ==.
std::string cell_form(const ColumnValue& value) {
  if (const double* real = std::get_if<double>(&value))
    return "Float64 bits " + std::to_string(std::bit_cast<uint64_t>(*real));
  return value.variant_form();
}

// Every cell of a table by column id and row id, with types and null rows.
struct Snapshot {
  // Type name per column id.
  std::map<uint64_t, std::string> types;
  // For each column id, the rendered cell of each row id it holds.
  std::map<uint64_t, std::map<uint64_t, std::string>> cells;
  // For each column id, the rows find_nulls reports.
  std::map<uint64_t, std::vector<uint64_t>> nulls;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// Walks every column and records its type, each held row's rendered cell, and its null rows, so
// two tables compare as one value.
Snapshot snapshot(const Table2& table) {
  Snapshot out;
  table.columns().for_each([&](uint64_t id, const std::shared_ptr<Column>& column) {
    out.types[id] = std::string(column->type_name());
    auto& cells = out.cells[id];
    for (const uint64_t row : column->row_ids()) cells[row] = cell_form(*column->get(row));
    out.nulls[id] = column->find_nulls();
  });
  return out;
}

// Reads a file that is expected to be valid and returns only the table, or nullptr so the caller
// can ASSERT on it.
std::shared_ptr<Table2> read_back(const std::string& path) {
  auto read = Table2::read_parquet_with_ids(path);
  EXPECT_TRUE(read.has_value()) << read.error().variant_form();
  return read ? read->first : nullptr;
}

// Returns "succeeded" or the error's variant form, so each refusal is checked as one exact string.
std::string failure(const std::string& path) {
  auto read = Table2::read_parquet_with_ids(path);
  return read ? "succeeded" : read.error().variant_form();
}

// A table of the four types holding values, nulls and the internal null
// markers as ordinary values.
std::shared_ptr<Table2> typed_table() {
  auto table = make_table(
      {{11, Column::new_int64()}, {22, Column::new_uint64()}, {33, Column::new_float64()}, {44, Column::new_string()}});
  // Row 501 stores the UInt64 and Float64 markers as values.
  put(*table, 501, {{11, int64_t{5}}, {22, kUInt64Marker}, {33, kFloatMarker}, {44, std::string("a")}});
  // Row 502 has no cells, so every column holds Null there.
  put(*table, 502, {});
  // Row 503 holds the Int64 marker, zero, negative zero and an empty string.
  put(*table, 503, {{11, kInt64Marker}, {22, uint64_t{0}}, {33, -0.0}, {44, std::string("")}});
  // Row 504 has no UInt64 cell (Null), a NaN, and a string that begins with two bytes that are not
  // valid UTF-8.
  put(*table, 504, {{11, int64_t{7}}, {33, std::nan("")}, {44, std::string("\xff\xfe ok")}});
  return table;
}

TEST(TableDataFileTest, RoundTripKeepsValuesNullsAndMarkers) {
  TempDir dir;
  auto table = typed_table();
  const std::string path = dir / "t.parquet";
  // Arguments after the path are the schema id, the table id and the display names, as the footer
  // check in the next test shows.
  ASSERT_TRUE(table->save_parquet_with_ids(path, 1, 2, {}).has_value());
  auto read = read_back(path);
  ASSERT_TRUE(read);
  Snapshot expected = snapshot(*table);
  // On reading, each invalid byte becomes U+FFFD, so the expected text is adjusted for that one
  // cell.
  expected.cells[44][504] = ColumnValue(std::string("\uFFFD\uFFFD ok")).variant_form();  // repaired UTF-8
  const Snapshot got = snapshot(*read);
  EXPECT_EQ(got, expected);
  // Only rows of the null set are null; the markers are values.
  EXPECT_EQ(got.nulls.at(11), (std::vector<uint64_t>{502}));
  // Column 22 is null at 502 and at 504, where no cell was given; the marker at 501 stays a value.
  EXPECT_EQ(got.nulls.at(22), (std::vector<uint64_t>{502, 504}));
  // Column 33's marker, -0.0 and NaN are all values, so only 502 is null.
  EXPECT_EQ(got.nulls.at(33), (std::vector<uint64_t>{502}));
}

TEST(TableDataFileTest, SchemaFooterLevelsAndPropertiesAreExact) {
  TempDir dir;
  auto table = typed_table();
  const std::string path = dir / "t.parquet";
  FlatHashMap64<std::string> names;
  // A display name for column 22 only; the other fields keep column_<id> names.
  names[22] = "u";
  ASSERT_TRUE(table->save_parquet_with_ids(path, 7, 9, std::move(names)).has_value());

  // Opens the file with the Parquet library directly to inspect its layout.
  auto reader = open_file(path);
  const parquet::SchemaDescriptor* schema = reader->metadata()->schema();
  EXPECT_EQ(schema->group_node()->name(), "schema");
  // Five fields: the row-id field followed by the four data columns.
  ASSERT_EQ(schema->num_columns(), 5);
  const std::vector<std::string> field_names = {"__row_id__", "column_11", "column_22", "column_33", "column_44"};
  // UInt64 is stored as physical INT64 and marked unsigned by its logical type, checked below.
  const std::vector<Type::type> types = {Type::INT64, Type::INT64, Type::INT64, Type::DOUBLE, Type::BYTE_ARRAY};
  for (int i = 0; i < 5; ++i) {
    const parquet::ColumnDescriptor* column = schema->Column(i);
    EXPECT_EQ(column->name(), field_names[i]);
    EXPECT_EQ(column->physical_type(), types[i]);
    // The row-id field has definition level 0 (required) and data fields level 1 (optional); no
    // field repeats.
    EXPECT_EQ(column->max_definition_level(), i == 0 ? 0 : 1) << i;
    EXPECT_EQ(column->max_repetition_level(), 0);
  }
  EXPECT_TRUE(schema->Column(0)->logical_type()->is_none());
  EXPECT_TRUE(schema->Column(1)->logical_type()->is_none());
  const auto& unsigned_type = *schema->Column(2)->logical_type();
  ASSERT_TRUE(unsigned_type.is_int());
  EXPECT_EQ(static_cast<const parquet::IntLogicalType&>(unsigned_type).bit_width(), 64);
  EXPECT_FALSE(static_cast<const parquet::IntLogicalType&>(unsigned_type).is_signed());
  EXPECT_TRUE(schema->Column(3)->logical_type()->is_none());
  EXPECT_TRUE(schema->Column(4)->logical_type()->is_string());

  ASSERT_EQ(reader->metadata()->num_row_groups(), 1);
  for (int c = 0; c < 5; ++c) EXPECT_EQ(chunk_facts(path, 0, c), (std::pair{parquet::Compression::SNAPPY, true})) << c;

  // The row-id chunk lists the rows in ascending id order.
  EXPECT_EQ(int64_chunk(path, 0).second, (std::vector<int64_t>{501, 502, 503, 504}));
  // Level 1 marks a value and 0 a null; values are packed, so rows 501, 503 and 504 give 5, the
  // marker and 7.
  EXPECT_EQ(int64_chunk(path, 1), (Chunk{{1, 0, 1, 1}, {5, kInt64Marker, 7}}));
  // Row 501's maximum UInt64 is reinterpreted as the signed -1, and row 503's zero follows it; 502
  // and 504 are null.
  EXPECT_EQ(int64_chunk(path, 2), (Chunk{{1, 0, 1, 0}, {-1, 0}}));  // 2^64 - 1 stored as -1

  std::string ids;
  // Joins the ids with commas in map order, the same order the writer is expected to use for
  // column_ids.
  table->columns().for_each([&](uint64_t id, const auto&) { ids += (ids.empty() ? "" : ",") + std::to_string(id); });
  // The footer keys and their order: ids, display names, the column list, the row-id flag, then
  // column and row counts.
  EXPECT_EQ(footer_of(path), (std::vector<KeyValue>{{"schema_id", "7"},
                                                    {"table_id", "9"},
                                                    {"original_column_name_22", "u"},
                                                    {"column_ids", ids},
                                                    {"has_row_ids", "true"},
                                                    {"column_count", "4"},
                                                    {"row_count", "4"}}));
  auto read = Table2::read_parquet_with_ids(path);
  ASSERT_TRUE(read.has_value());
  // The read name map uses the display name for 22 and the field name for the others.
  EXPECT_EQ(read->second, (ColumnNameMap{{"column_11", 11}, {"u", 22}, {"column_33", 33}, {"column_44", 44}}));
}

TEST(TableDataFileTest, WriterOptionsNameTheIdentityAndSetTheCodec) {
  TempDir dir;
  auto table = make_table({{3, Column::new_int64()}});
  put(*table, 1, {{3, int64_t{1}}});
  ParquetWriteOptions options;
  // The identity's names and ids become the footer's table_name, schema_name, schema_id and
  // table_id.
  options.identity = TableIdentifier{"t", "s", 4, 5};
  options.compression = ParquetCompression::Zstd;
  // A name for id 99, which has no column, is still written to the footer.
  options.column_names[99] = "not a column";
  options.statistics = StatisticsLevel::None;
  const std::string path = dir / "t.parquet";
  ASSERT_TRUE(table->write_parquet_with_options(path, options).has_value());
  EXPECT_EQ(footer_of(path), (std::vector<KeyValue>{{"schema_id", "4"},
                                                    {"table_id", "5"},
                                                    {"table_name", "t"},
                                                    {"schema_name", "s"},
                                                    {"original_column_name_99", "not a column"},
                                                    {"column_ids", "3"},
                                                    {"has_row_ids", "true"},
                                                    {"column_count", "1"},
                                                    {"row_count", "1"}}));
  // The first data chunk uses Zstd and, with statistics off, its second fact is false.
  EXPECT_EQ(chunk_facts(path, 0, 1), (std::pair{parquet::Compression::ZSTD, false}));
  // A name for an id that no field carries is ignored on reading.
  auto read = Table2::read_parquet_with_ids(path);
  ASSERT_TRUE(read.has_value());
  // On reading, the id-99 name matches no field and is dropped.
  EXPECT_EQ(read->second, (ColumnNameMap{{"column_3", 3}}));

  // A row-group size of 0 makes the writer stop with InternalStop instead of returning an error,
  // and no file is created.
  options.row_group_size = 0;
  try {
    (void)table->write_parquet_with_options(dir / "zero.parquet", options);
    ADD_FAILURE() << "a row-group size of 0 must stop";
  } catch (const InternalStop& stop) {
    EXPECT_EQ(stop.message(), "chunk size must be non-zero");
  }
  // The stop happens before any file is created at that path.
  EXPECT_FALSE(fs::exists(dir / "zero.parquet"));
}

TEST(TableDataFileTest, TablesWithoutColumnsOrRows) {
  TempDir dir;
  const std::string bare = dir / "bare.parquet";
  // A table with neither columns nor rows still writes a file.
  ASSERT_TRUE(Table2().save_parquet_with_ids(bare, 0, 0, {}).has_value());
  // That file has only the row-id field and no row groups.
  EXPECT_EQ(open_file(bare)->metadata()->schema()->num_columns(), 1);
  EXPECT_EQ(open_file(bare)->metadata()->num_row_groups(), 0);
  EXPECT_EQ(footer_of(bare), (std::vector<KeyValue>{{"schema_id", "0"},
                                                    {"table_id", "0"},
                                                    {"column_ids", ""},
                                                    {"has_row_ids", "true"},
                                                    {"column_count", "0"},
                                                    {"row_count", "0"}}));
  auto read = Table2::read_parquet_with_ids(bare);
  ASSERT_TRUE(read.has_value());
  // It reads back as a table without columns and with an empty name map.
  EXPECT_TRUE(read->first->columns().empty());
  EXPECT_TRUE(read->second.empty());

  const std::string empty = dir / "empty.parquet";
  // Columns without rows also give no row groups, but the column types must survive, which the
  // snapshot compares.
  auto table = make_table({{1, Column::new_string()}, {2, Column::new_float64()}});
  ASSERT_TRUE(table->save_parquet_with_ids(empty, 0, 0, {}).has_value());
  EXPECT_EQ(open_file(empty)->metadata()->num_row_groups(), 0);
  auto typed = read_back(empty);
  ASSERT_TRUE(typed);
  EXPECT_EQ(snapshot(*typed), snapshot(*table));
}

TEST(TableDataFileTest, RowGroupsHoldAtMostOneHundredThousandRows) {
  TempDir dir;
  // 100000 rows fill exactly one row group; 100001 spill one row into a second.
  for (const uint64_t rows : {uint64_t{100000}, uint64_t{100001}}) {
    auto table = make_table({{1, Column::new_int64()}, {2, Column::new_string()}});
    // Fresh ids for all rows, shared by both columns.
    const std::vector<uint64_t> ids = RowId::new_ids(rows);
    std::vector<RowCell> numbers, texts;
    for (uint64_t i = 0; i < rows; ++i) {
      // Every tenth number is Null; the texts repeat with 1000 distinct values.
      numbers.emplace_back(ids[i], i % 10 == 0 ? ColumnValue(Null{}) : ColumnValue(static_cast<int64_t>(i)));
      texts.emplace_back(ids[i], ColumnValue("t" + std::to_string(i % 1000)));
    }
    ASSERT_TRUE(table->get_column(1).value()->insert_many(numbers, true).has_value());
    ASSERT_TRUE(table->get_column(2).value()->insert_many(texts, true).has_value());
    const std::string path = dir / (std::to_string(rows) + ".parquet");
    ASSERT_TRUE(table->save_parquet_with_ids(path, 0, 0, {}).has_value());
    auto metadata = open_file(path)->metadata();
    // The number of groups is 1 for 100000 rows and 2 for 100001.
    ASSERT_EQ(metadata->num_row_groups(), rows == 100000 ? 1 : 2);
    EXPECT_EQ(metadata->RowGroup(0)->num_rows(), 100000);
    if (rows > 100000) {
      EXPECT_EQ(metadata->RowGroup(1)->num_rows(), 1);
    }
    auto read = read_back(path);
    ASSERT_TRUE(read);
    // Both sizes must round-trip cell for cell.
    EXPECT_EQ(snapshot(*read), snapshot(*table));
  }
}

// Numeric cells are decoded in place, a batch's values packed at its first
// row and the Null rows opened up among them afterwards: nulls at the first
// and last rows, on both sides of a batch boundary, over a whole batch, and
// every other row, with values a wrong shift would move onto another row.
TEST(TableDataFileTest, NullsAmongNumbersKeepTheirRowsAcrossBatches) {
  TempDir dir;
  // 140000 rows make a first group of 100000 and a second of 40000, and 100000 exceeds one batch
  // of 65536.
  constexpr uint64_t kRows = 140000;  // two row groups, the first of two batches
  constexpr uint64_t kBatch = 65536;
  // A column id, its column, and functions of the row's position that say whether it is null and
  // what value it holds otherwise.
  struct Case {
    uint64_t id;
    std::shared_ptr<Column> column;
    // Captureless lambdas convert to these function pointers.
    bool (*is_null)(uint64_t row);
    ColumnValue (*value)(uint64_t row);
  };
  // Column 1 is null at rows 0, 65535, 65536 and 139999, with distinct values row - 70000; column
  // 2 is null for rows 65536..131071, across the group boundary; column 3 is null on odd rows;
  // column 4 is null everywhere except the last row, which holds NaN.
  const std::vector<Case> cases = {
      {1, Column::new_int64(),
       [](uint64_t row) { return row == 0 || row == kBatch - 1 || row == kBatch || row == kRows - 1; },
       [](uint64_t row) { return ColumnValue(static_cast<int64_t>(row) - 70000); }},
      {2, Column::new_uint64(), [](uint64_t row) { return row >= kBatch && row < 2 * kBatch; },
       [](uint64_t row) { return ColumnValue(row * 3); }},
      {3, Column::new_float64(), [](uint64_t row) { return row % 2 == 1; },
       [](uint64_t row) { return ColumnValue(row % 4 == 0 ? double(row) / 8 : -0.0); }},
      {4, Column::new_float64(), [](uint64_t row) { return row + 1 < kRows; },
       [](uint64_t) { return ColumnValue(std::nan("")); }},
  };
  auto table = std::make_shared<Table2>();
  // Sorted ids, so position `row` is also the row's place in row-id order, the order the file is
  // written in.
  const std::vector<uint64_t> ids = RowId::new_ids(kRows);
  std::vector<uint64_t> ascending = ids;
  std::sort(ascending.begin(), ascending.end());
  for (const Case& c : cases) {
    ASSERT_TRUE(table->add_column(c.id, c.column).has_value());
    std::vector<RowCell> cells;
    for (uint64_t row = 0; row < kRows; ++row)
      cells.emplace_back(ascending[row], c.is_null(row) ? ColumnValue(Null{}) : c.value(row));
    // The whole column is filled in one call, bypassing per-row inserts.
    ASSERT_TRUE(c.column->insert_many(cells, true).has_value());
  }
  const std::string path = dir / "nulls.parquet";
  ASSERT_TRUE(table->save_parquet_with_ids(path, 0, 0, {}).has_value());
  // Confirms that two row groups were written.
  ASSERT_EQ(open_file(path)->metadata()->num_row_groups(), 2);
  auto read = read_back(path);
  ASSERT_TRUE(read);
  const Snapshot expected = snapshot(*table);
  const Snapshot got = snapshot(*read);
  for (const Case& c : cases) {
    // Labels each failure with its column id.
    SCOPED_TRACE("column " + std::to_string(c.id));
    EXPECT_EQ(got.nulls.at(c.id), expected.nulls.at(c.id));
    EXPECT_EQ(got.cells.at(c.id), expected.cells.at(c.id));
  }
  EXPECT_EQ(got.nulls.at(1),
            (std::vector<uint64_t>{ascending[0], ascending[kBatch - 1], ascending[kBatch], ascending[kRows - 1]}));
  // Only the last row of column 4 is a value, so 139999 rows are null.
  EXPECT_EQ(got.nulls.at(4).size(), kRows - 1);
}

// Rows a later column lacks, and rows only a later column holds, with short
// row groups: the first column's rows are written, in row-id order.
TEST(TableDataFileTest, RowsComeFromTheFirstColumnInShortGroups) {
  TempDir dir;
  auto table = make_table({{1, Column::new_uint64()}, {2, Column::new_float64()}});
  // Rows 10 to 16: column 1 holds row*3, and column 2 is Null on odd rows and holds the row as a
  // double otherwise.
  for (uint64_t row = 10; row < 17; ++row)
    put(*table, row, {{1, row * 3}, {2, row % 2 ? ColumnValue(Null{}) : ColumnValue(double(row))}});
  ParquetWriteOptions options;
  // Groups of 3 split the 7 rows into 3, 3 and 1.
  options.row_group_size = 3;
  const std::string path = dir / "t.parquet";
  ASSERT_TRUE(table->write_parquet_with_options(path, options).has_value());
  auto metadata = open_file(path)->metadata();
  ASSERT_EQ(metadata->num_row_groups(), 3);
  EXPECT_EQ(metadata->RowGroup(2)->num_rows(), 1);
  // Read across all three groups, the row-id field lists the 7 rows in order.
  EXPECT_EQ(int64_chunk(path, 0).second, (std::vector<int64_t>{10, 11, 12, 13, 14, 15, 16}));
  auto read = read_back(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(snapshot(*read), snapshot(*table));

  // Uneven columns (cells added to one column directly).
  auto uneven = make_table({{1, Column::new_int64()}, {2, Column::new_int64()}});
  std::shared_ptr<Column> first, second;
  // The map's first column goes to `first` and the other to `second`, whatever their ids.
  uneven->columns().for_each(
      [&](uint64_t, const std::shared_ptr<Column>& column) { (first ? second : first) = column; });
  // The first column holds rows 5, 6 and 7; the second holds 1, 6 and 9.
  for (uint64_t row : {5, 6, 7}) ASSERT_TRUE(first->insert(row, int64_t(row)).has_value());
  for (uint64_t row : {1, 6, 9}) ASSERT_TRUE(second->insert(row, int64_t(row * 10)).has_value());
  const std::string uneven_path = dir / "uneven.parquet";
  ASSERT_TRUE(uneven->save_parquet_with_ids(uneven_path, 0, 0, {}).has_value());
  // Only the first column's rows are written.
  EXPECT_EQ(int64_chunk(uneven_path, 0).second, (std::vector<int64_t>{5, 6, 7}));
  auto back = read_back(uneven_path);
  ASSERT_TRUE(back);
  // Picks the id under which `second` was added.
  auto second_back = *back->get_column(second == uneven->get_column(2).value() ? 2 : 1);
  // Rows 1 and 9 of the second column are dropped, 5 and 7 read as Null, and 6 keeps 60.
  EXPECT_EQ(second_back->row_ids(), (std::vector<uint64_t>{5, 6, 7}));
  EXPECT_EQ(second_back->find_nulls(), (std::vector<uint64_t>{5, 7}));
  EXPECT_EQ(second_back->get(6), ColumnValue(int64_t{60}));
}

TEST(TableDataFileTest, ForeignFilesReadAsTheLayoutSays) {
  TempDir dir;
  // Rows in any order, a REQUIRED data column, no unsigned annotation,
  // column_+7 and display names (some keys not ours).
  const std::string path = dir / "foreign.parquet";
  // A file written with the Parquet library: a required data field named column_+7 and an optional
  // double field.
  write_raw(path, {row_id_node(), node("column_+7", Type::INT64, Repetition::REQUIRED), node("column_8", Type::DOUBLE)},
            {[](auto& rg) {
               // Rows 30, 10 and 20 arrive out of order; the double's levels 0,1,0 give 1.5 to row
               // 10 only.
               put_int64(rg, {30, 10, 20});
               put_int64(rg, {-1, 2, 3});
               put_double(rg, {1.5}, {0, 1, 0});
             },
             [](auto& rg) {
               // A second group: row 5 holds 4, and its double is null.
               put_int64(rg, {5});
               put_int64(rg, {4});
               put_double(rg, {}, {0});
             }},
            {{"original_column_name_8", "eight"}, {"original_column_name_", "x"}, {"original_column_name_z", "y"}});
  auto read = Table2::read_parquet_with_ids(path);
  ASSERT_TRUE(read.has_value()) << read.error().variant_form();
  // column_+7 parses as id 7 but keeps its field name, having no display name.
  EXPECT_EQ(read->second, (ColumnNameMap{{"column_+7", 7}, {"eight", 8}}));
  Snapshot got = snapshot(*read->first);
  EXPECT_EQ(got.types[7], "Int64");
  EXPECT_EQ(got.cells[7],
            (std::map<uint64_t, std::string>{{5, "Int64(4)"}, {10, "Int64(2)"}, {20, "Int64(3)"}, {30, "Int64(-1)"}}));
  // Column 8 is null at 5, 20 and 30, and row 10 holds 1.5.
  EXPECT_EQ(got.nulls[8], (std::vector<uint64_t>{5, 20, 30}));
  EXPECT_EQ(got.cells[8][10], cell_form(1.5));

  // Row groups whose ids interleave with earlier groups' read whole; one
  // that repeats an earlier group's id is refused.
  auto groups = [&](const std::vector<std::vector<int64_t>>& ids) {
    std::vector<RowGroupFill> fills;
    for (const auto& group : ids)
      fills.push_back([group](auto& rg) {
        put_int64(rg, group);
        put_int64(rg, group, std::vector<int16_t>(group.size(), 1));
      });
    const std::string file = dir / "groups.parquet";
    write_raw(file, {row_id_node(), node("column_1", Type::INT64)}, fills);
    return file;
  };
  // Groups whose id ranges interleave read back in ascending order, and each value stays with its
  // row.
  auto interleaved = read_back(groups({{100, 200}, {50, 60}, {70, 150}, {300}}));
  ASSERT_TRUE(interleaved);
  EXPECT_EQ((*interleaved->get_column(1))->row_ids(), (std::vector<uint64_t>{50, 60, 70, 100, 150, 200, 300}));
  EXPECT_EQ((*interleaved->get_column(1))->get(150), ColumnValue(int64_t{150}));
  // A repeat in a later, non-adjacent group is refused.
  EXPECT_EQ(failure(groups({{100, 200}, {50}, {70, 200}})), "Table(ColumnError(DuplicateRowId))");
  // So is a repeat between adjacent groups.
  EXPECT_EQ(failure(groups({{1, 2}, {3, 4}, {4, 5}})), "Table(ColumnError(DuplicateRowId))");

  // Row ids without data fields: a table without columns.
  const std::string ids_only = dir / "ids.parquet";
  // With no data field, the repeated id 1 is not refused, and the table has no columns.
  write_raw(ids_only, {row_id_node()}, {[](auto& rg) { put_int64(rg, {1, 1}); }});
  auto bare = Table2::read_parquet_with_ids(ids_only);
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(bare->first->columns().empty());

  // Without row groups, a row-id field of another type and a field of an
  // unsupported type are accepted; the latter keeps its name.
  const std::string no_groups = dir / "no_groups.parquet";
  // The file has no row groups, so the DOUBLE row-id field and the INT32 field are accepted.
  write_raw(no_groups, {node("__row_id__", Type::DOUBLE, Repetition::REQUIRED), node("column_1", Type::INT32)}, {});
  auto empty = Table2::read_parquet_with_ids(no_groups);
  ASSERT_TRUE(empty.has_value());
  // The INT32 field still appears in the name map under id 1.
  EXPECT_EQ(empty->second, (ColumnNameMap{{"column_1", 1}}));
}

TEST(TableDataFileTest, FilesNotLaidOutAsOursAreRefused) {
  TempDir dir;
  struct Case {
    // A label that names the case and its file.
    std::string name;
    parquet::schema::NodeVector fields;
    // Functions that fill each row group of the file.
    std::vector<RowGroupFill> row_groups;
    // The expected variant form of the refusal.
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no fields", {}, {}, "InvalidMetadata(\"First column must be __row_id__\")"},
      {"other first field",
       {node("id", Type::INT64, Repetition::REQUIRED)},
       {},
       "InvalidMetadata(\"First column must be __row_id__\")"},
      {"row ids of another type",
       {node("__row_id__", Type::DOUBLE, Repetition::REQUIRED)},
       {[](auto& rg) { put_double(rg, {1.0}); }},
       "InvalidMetadata(\"First column must be Int64 for row_id\")"},
      {"bad field name",
       {row_id_node(), node("column_x", Type::INT64)},
       {},
       "InvalidMetadata(\"Invalid column name format: column_x\")"},
      {"one id twice",
       {row_id_node(), node("column_5", Type::INT64), node("column_05", Type::INT64)},
       {},
       "Table(ColumnAlreadyExists(5))"},
      {"unsupported type",
       {row_id_node(), node("column_6", Type::INT32, Repetition::REQUIRED)},
       {[](auto& rg) {
         // A required INT32 field with a row is refused as ColumnNotFound for its id.
         put_int64(rg, {1});
         put_int32(rg, {1});
       }},
       "Table(ColumnNotFound(6))"},
      {"row id twice in a group",
       {row_id_node(), node("column_1", Type::INT64), node("column_2", Type::DOUBLE)},
       {[](auto& rg) {
         // Row id 4 appears twice within one group.
         put_int64(rg, {4, 3, 4});
         put_int64(rg, {1, 2, 3}, {1, 1, 1});
         put_double(rg, {}, {0, 0, 0});
       }},
       "Table(ColumnError(DuplicateRowId))"},
      {"row id twice across groups",
       {row_id_node(), node("column_1", Type::BYTE_ARRAY)},
       {[](auto& rg) {
          // The same row id 4 in two groups, each with a null text.
          put_int64(rg, {4});
          put_null_texts(rg, 1);
        },
        [](auto& rg) {
          put_int64(rg, {4});
          put_null_texts(rg, 1);
        }},
       "Table(ColumnError(DuplicateRowId))"},
      // The library takes a row group's count from its first column with
      // rows, so an empty column forges one short of the count.
      {"row ids short",
       {row_id_node(), node("column_1", Type::INT64)},
       {[](auto& rg) {
         put_int64(rg, {});
         put_int64(rg, {1, 2}, {1, 1});
       }},
       "Parquet(\"Column for __row_id__ in row group 0 holds 0 values, the row group declares 2 rows\")"},
      {"null row id",
       {node("__row_id__", Type::INT64, Repetition::OPTIONAL)},
       {[](auto& rg) { put_int64(rg, {1}, {1, 0}); }},
       "Parquet(\"Null in column for __row_id__ in row group 0\")"},
      {"repeated field",
       {row_id_node(), node("column_1", Type::INT64, Repetition::REPEATED)},
       {[](auto& rg) {
         // Repetition levels 0,1 put two values into one row, which the reader refuses.
         put_int64(rg, {1});
         put_int64(rg, {1, 2}, {1, 1}, {0, 1});
       }},
       "Parquet(\"Repeated column for column_1 in row group 0\")"},
  };
  for (const Case& c : cases) {
    const std::string path = dir / (c.name + ".parquet");
    write_raw(path, c.fields, c.row_groups);
    EXPECT_EQ(failure(path), c.error) << c.name;
  }

  // A missing file gives an Io error in the system's error form.
  EXPECT_EQ(failure(dir / "missing.parquet"), "Io(\"No such file or directory (os error 2)\")");
  const std::string text = dir / "text.parquet";
  // Bytes that are not a Parquet file give a Parquet error; only its kind is checked.
  write_bytes(text, "not a parquet file at all");
  EXPECT_TRUE(failure(text).starts_with("Parquet(")) << failure(text);
}

// The footer's column_ids and column_count declare the columns written; a
// file whose fields contradict them has lost columns and is refused, while a
// file without them (or with empty values) reads as its fields say.
TEST(TableDataFileTest, DeclaredColumnsMustHaveTheirFields) {
  TempDir dir;
  struct Case {
    // A label that names the case and its file.
    std::string name;
    parquet::schema::NodeVector fields;
    // Footer key-value pairs, possibly with a key given twice.
    std::vector<KeyValue> footer;
    // Either the word "succeeded" or the error expected from the read.
    std::string outcome;                 // "succeeded" or the error's variant form
    std::vector<uint64_t> columns = {};  // the columns read, when it succeeds
  };
  const auto one = node("column_1", Type::INT64);
  const auto two = node("column_2", Type::DOUBLE);
  // The refusal expected when column 2 is declared but has no field.
  const std::string missing_2 = "Parquet(\"Missing field for column 2 declared in the footer's column_ids\")";
  // The cases with a later column_ids entry show that the last entry is used; "+1,02" is read like
  // field names, as ids 1 and 2.
  const std::vector<Case> cases = {
      {"declared column absent", {row_id_node(), one}, {{"column_ids", "1,2"}, {"column_count", "2"}}, missing_2},
      {"declared column absent, no count", {row_id_node(), one}, {{"column_ids", "2,1"}}, missing_2},
      {"only declared column absent",
       {row_id_node()},
       {{"column_ids", "7"}},
       "Parquet(\"Missing field for column 7 declared in the footer's column_ids\")"},
      {"a later column_ids entry", {row_id_node(), one}, {{"column_ids", "1"}, {"column_ids", "1,2"}}, missing_2},
      {"count above the fields",
       {row_id_node(), one},
       {{"column_ids", "1"}, {"column_count", "2"}},
       "Parquet(\"Schema holds 1 data fields, the footer's column_count declares 2\")"},
      {"count below the fields",
       {row_id_node(), one, two},
       {{"column_count", "1"}},
       "Parquet(\"Schema holds 2 data fields, the footer's column_count declares 1\")"},
      {"no columns declared, one present",
       {row_id_node(), one},
       {{"column_ids", ""}, {"column_count", "0"}},
       "Parquet(\"Schema holds 1 data fields, the footer's column_count declares 0\")"},
      {"ids not numbers",
       {row_id_node(), one},
       {{"column_ids", "1,x"}},
       "InvalidMetadata(\"Invalid column_ids format: 1,x\")"},
      {"an empty id",
       {row_id_node(), one, two},
       {{"column_ids", "1,,2"}},
       "InvalidMetadata(\"Invalid column_ids format: 1,,2\")"},
      {"a trailing comma",
       {row_id_node(), one},
       {{"column_ids", "1,"}},
       "InvalidMetadata(\"Invalid column_ids format: 1,\")"},
      {"count not a number",
       {row_id_node(), one},
       {{"column_count", "one"}},
       "InvalidMetadata(\"Invalid column_count format: one\")"},
      // Accepted: what the declarations say is there, or nothing declared.
      {"ids and count agree",
       {row_id_node(), one, two},
       {{"column_ids", "2,1"}, {"column_count", "2"}},
       "succeeded",
       {1, 2}},
      {"ids in the number rule of field names",
       {row_id_node(), one, two},
       {{"column_ids", "+1,02"}},
       "succeeded",
       {1, 2}},
      {"nothing declared", {row_id_node(), one}, {}, "succeeded", {1}},
      {"empty values declare nothing",
       {row_id_node(), one},
       {{"column_ids", ""}, {"column_count", ""}},
       "succeeded",
       {1}},
      {"a field beyond the declared ids", {row_id_node(), one, two}, {{"column_ids", "1"}}, "succeeded", {1, 2}},
      {"no columns, none declared", {row_id_node()}, {{"column_ids", ""}, {"column_count", "0"}}, "succeeded", {}},
  };
  for (const Case& c : cases) {
    const std::string path = dir / (c.name + ".parquet");
    // Each group holds rows 10 and 20; a double field stores 0.5 at row 10 and Null at 20, and an
    // int field Null at 10 and 4 at 20, so every field holds both rows.
    std::vector<RowGroupFill> groups = {[&c](parquet::RowGroupWriter& rg) {
      put_int64(rg, {10, 20});
      for (size_t f = 1; f < c.fields.size(); ++f) {
        if (static_cast<const parquet::schema::PrimitiveNode&>(*c.fields[f]).physical_type() == Type::DOUBLE)
          put_double(rg, {0.5}, {1, 0});
        else
          put_int64(rg, {4}, {0, 1});
      }
    }};
    // Writes the fields, the group and the case's footer.
    write_raw(path, c.fields, groups, c.footer);
    EXPECT_EQ(failure(path), c.outcome) << c.name;
    // Refused cases have no table to inspect.
    if (c.outcome != "succeeded") continue;
    auto read = read_back(path);
    ASSERT_TRUE(read) << c.name;
    std::vector<uint64_t> ids;
    read->columns().for_each([&](uint64_t id, const auto&) { ids.push_back(id); });
    // Sorts the ids, since map order is not ascending.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.columns) << c.name;
    for (const uint64_t id : ids)
      EXPECT_EQ((*read->get_column(id))->row_ids(), (std::vector<uint64_t>{10, 20})) << c.name;
  }

  // A file of our own writer with one of its fields taken out.
  auto table = make_table({{1, Column::new_int64()}, {2, Column::new_string()}});
  // One row under id 5 in two columns, saved by the table's own writer.
  put(*table, 5, {{1, int64_t{1}}, {2, std::string("x")}});
  const std::string saved = dir / "saved.parquet";
  ASSERT_TRUE(table->save_parquet_with_ids(saved, 3, 4, {}).has_value());
  // The saved file reads as is.
  ASSERT_EQ(failure(saved), "succeeded");
  const std::string cut = dir / "cut.parquet";
  // The same footer over only the row-id field and column_1: the missing field for 2 is reported,
  // not the column_count mismatch.
  write_raw(cut, {row_id_node(), node("column_1", Type::INT64)}, {[](auto& rg) {
              put_int64(rg, {5});
              put_int64(rg, {1}, {1});
            }},
            footer_of(saved));
  EXPECT_EQ(failure(cut), missing_2);
}

// A row count far beyond the values present costs no allocation of its size
// (AddressSanitizer aborts on one) and is refused; so is every truncation.
TEST(TableDataFileTest, ForgedCountsAndTruncationsAreRefused) {
  TempDir dir;
  auto table = make_table({{1, Column::new_int64()}, {2, Column::new_string()}});
  // Three rows in each of two columns.
  for (uint64_t row = 1; row <= 3; ++row) put(*table, row, {{1, int64_t(row)}, {2, std::string("x")}});
  const std::string huge = dir / "huge.parquet";
  ASSERT_TRUE(table->save_parquet_with_ids(huge, 0, 0, {}).has_value());
  // A declared row count of 2^40, far above the 3 values present.
  constexpr int64_t kHuge = int64_t{1} << 40;
  // Rewrites group 0's declared count from 3 to kHuge.
  ASSERT_TRUE(forge_row_count(huge, 3, kHuge));
  // The refusal names both the values held and the declared count.
  EXPECT_EQ(failure(huge), "Parquet(\"Column for __row_id__ in row group 0 holds 3 values, the row group declares " +
                               std::to_string(kHuge) + " rows\")");

  auto big = make_table({{1, Column::new_int64()}, {2, Column::new_string()}});
  // 2000 rows, enough to make a file that is cut below at several points.
  for (uint64_t row = 1; row <= 2000; ++row) put(*big, row, {{1, int64_t(row)}, {2, "text " + std::to_string(row)}});
  const std::string path = dir / "big.parquet";
  ASSERT_TRUE(big->save_parquet_with_ids(path, 0, 0, {}).has_value());
  const auto size = fs::file_size(path);
  // Cuts to one byte short, half, 4 bytes and nothing; each size is smaller than the last, so each
  // cut shortens the file already cut.
  for (const auto cut : {size - 1, size / 2, uintmax_t{4}, uintmax_t{0}}) {
    fs::resize_file(path, cut);
    // Every truncation gives a Parquet error.
    EXPECT_TRUE(failure(path).starts_with("Parquet(")) << cut << ": " << failure(path);
  }
}

TEST(TableDataFileTest, WritingWhereNoFileCanBeIsIo) {
  TempDir dir;
  // Writing inside a directory that does not exist reports the system error as Io.
  auto written = Table2().save_parquet_with_ids(dir / "no/such/dir.parquet", 0, 0, {});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().variant_form(), "Io(\"No such file or directory (os error 2)\")");
}

TEST(ParquetErrorTest, VariantForms) {
  // Quotes and newlines in a message are escaped in the variant form.
  EXPECT_EQ(ParquetError::parquet("bad \"x\"").variant_form(), "Parquet(\"bad \\\"x\\\"\")");
  // A table error keeps its own form inside Table(...).
  EXPECT_EQ(ParquetError::table(TableError::column_not_found(3)).variant_form(), "Table(ColumnNotFound(3))");
  // The last shown member carries the column id, which the form prints in parentheses.
  EXPECT_EQ((ParquetError{ParquetError::Kind::ColumnNotFound, {}, {}, 4}).variant_form(), "ColumnNotFound(4)");
  EXPECT_EQ((ParquetError{ParquetError::Kind::TypeMismatch, {}, {}, 5}).variant_form(), "TypeMismatch(5)");
  EXPECT_EQ(ParquetError::invalid_metadata("a\nb").variant_form(), "InvalidMetadata(\"a\\nb\")");
}

}  // namespace
}  // namespace vv
