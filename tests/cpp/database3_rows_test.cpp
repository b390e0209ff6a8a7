#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "database3_test_access.h"
#include "expected_failures.h"
#include "table/utils/name_hash.h"
#include "table/utils/row_id.h"

namespace vv {
namespace {

using testing::error_of;
using Row = std::vector<ColumnValue>;
using Rows = std::vector<Row>;
using Names = std::vector<std::string>;

constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
constexpr uint64_t kUInt64Max = std::numeric_limits<uint64_t>::max();

// Values compared exactly: same variant, same bits for floats.
bool same(const ColumnValue& a, const ColumnValue& b) {
  if (a.index() != b.index()) return false;
  if (const double* x = std::get_if<double>(&a))
    return std::bit_cast<uint64_t>(*x) == std::bit_cast<uint64_t>(std::get<double>(b));
  return a == b;
}

::testing::AssertionResult same_rows(const Rows& actual, const Rows& expected) {
  bool equal = actual.size() == expected.size();
  for (size_t i = 0; equal && i < actual.size(); ++i) {
    equal = actual[i].size() == expected[i].size();
    for (size_t j = 0; equal && j < actual[i].size(); ++j) equal = same(actual[i][j], expected[i][j]);
  }
  if (equal) return ::testing::AssertionSuccess();
  auto show = [](const Rows& rows) {
    std::string out;
    for (const Row& row : rows) {
      out += "\n  [";
      for (const ColumnValue& cell : row) out += cell.variant_form() + " ";
      out += "]";
    }
    return out;
  };
  return ::testing::AssertionFailure() << "actual:" << show(actual) << "\nexpected:" << show(expected);
}

// s.t with a: INT64, u: UINT64, f: FLOAT64, s: STRING.
struct Fixture {
  std::shared_ptr<Database3> database = Database3::new_database();
  uint64_t table_id = 0;

  Fixture() {
    EXPECT_TRUE(database->create_schema("s").has_value());
    table_id = database
                   ->create_table("s", "t",
                                  {{"a", "INT64", std::nullopt, true},
                                   {"u", "UINT64", std::nullopt, true},
                                   {"f", "FLOAT64", std::nullopt, true},
                                   {"s", "STRING", std::nullopt, true}})
                   .value()
                   .table_id;
  }
  std::shared_ptr<Table2> table() const { return database->get_table(table_id).value(); }
  uint64_t insert(std::vector<NamedValue> values) {
    auto row_id = database->insert_into_table("s", "t", std::move(values));
    EXPECT_TRUE(row_id.has_value()) << (row_id ? "" : row_id.error().display());
    return row_id.value_or(0);
  }
  Rows select(const Names& names, std::optional<std::string> filter_column = std::nullopt,
              std::optional<ColumnValue> filter_value = std::nullopt) {
    auto rows = database->select_by_names(table_id, names, filter_column, filter_value);
    EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().display());
    return rows.value_or(Rows{});
  }
  // Each column's row ids.
  std::vector<std::vector<uint64_t>> column_rows() const {
    std::vector<std::vector<uint64_t>> rows;
    for (const char* name : {"a", "u", "f", "s"})
      rows.push_back(table()->get_column(name_hash(name)).value()->row_ids());
    return rows;
  }
};

TEST(Database3RowsTest, RoundTripWithMarkersAndTexts) {
  Fixture f;
  // Ascending row ids give the selection's order; fix them by hand.
  const uint64_t first = f.insert({{"a", Null{}}, {"u", Null{}}, {"f", Null{}}, {"s", Null{}}});
  const uint64_t second = f.insert({{"a", kInt64Min}, {"u", kUInt64Max}, {"f", -0.0}, {"s", std::string("héllo")}});
  const uint64_t third =
      f.insert({{"a", int64_t{-1}}, {"u", uint64_t{0}}, {"f", std::nan("")}, {"s", std::string("")}});
  EXPECT_EQ(f.table()->row_count(), 3u);
  std::vector<std::pair<uint64_t, Row>> expected = {
      {first, {Null{}, Null{}, Null{}, Null{}}},
      {second, {kInt64Min, kUInt64Max, -0.0, std::string("héllo")}},
      {third, {int64_t{-1}, uint64_t{0}, std::nan(""), std::string("")}},
  };
  std::sort(expected.begin(), expected.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  Rows expected_rows;
  for (auto& [id, row] : expected) expected_rows.push_back(row);
  EXPECT_TRUE(same_rows(f.select({"a", "u", "f", "s"}), expected_rows));

  // Markers are values: a filter finds exactly their row, Null only the null row.
  EXPECT_TRUE(same_rows(f.select({"a", "s"}, "a", kInt64Min), Rows{{kInt64Min, std::string("héllo")}}));
  EXPECT_TRUE(same_rows(f.select({"u"}, "u", kUInt64Max), Rows{{kUInt64Max}}));
  EXPECT_TRUE(same_rows(f.select({"a"}, "u", Null{}), Rows{{Null{}}}));
  EXPECT_TRUE(same_rows(f.select({"f"}, "f", -0.0), Rows{{-0.0}}));
  EXPECT_TRUE(same_rows(f.select({"f"}, "f", 0.0), Rows{{-0.0}}));  // the zeros are equal
  // A text filter compares hashes.
  EXPECT_TRUE(same_rows(f.select({"a"}, "s", std::string("héllo")), Rows{{kInt64Min}}));
  // The stored text went through the data dictionary.
  EXPECT_EQ(f.database->get_data_string(name_hash("héllo")), "héllo");
  EXPECT_EQ(f.table()->get_column(name_hash("s")).value()->get(second), ColumnValue(name_hash("héllo")));
}

TEST(Database3RowsTest, NamesComeBackInTheAskedOrder) {
  Fixture f;
  f.insert({{"a", int64_t{1}}, {"s", std::string("x")}});
  EXPECT_TRUE(same_rows(f.select({"s", "a", "s"}), Rows{{std::string("x"), int64_t{1}, std::string("x")}}));
  EXPECT_TRUE(same_rows(f.select({"a", "a"}), Rows{{int64_t{1}, int64_t{1}}}));
  EXPECT_TRUE(same_rows(f.select({"u", "f"}), Rows{{Null{}, Null{}}}));
}

TEST(Database3RowsTest, RefusedRowLeavesEveryColumnUnchanged) {
  Fixture f;
  f.insert({{"a", int64_t{1}}, {"u", uint64_t{2}}, {"f", 3.0}, {"s", std::string("x")}});
  const auto before = f.column_rows();
  const size_t texts = Database3TestAccess::data_dictionary(*f.database).read()->size();
  const struct {
    std::vector<NamedValue> values;
  } cases[] = {
      {{{"a", int64_t{5}}, {"u", uint64_t{6}}, {"f", 7.0}, {"s", 8.0}}},
      {{{"a", int64_t{5}}, {"u", uint64_t{6}}, {"f", int64_t{7}}}},
      {{{"s", std::string("new text")}, {"a", 1.5}}},
      {{{"u", int64_t{-1}}}},
  };
  for (const auto& c : cases) {
    const Database3Error error = error_of(f.database->insert_into_table("s", "t", c.values));
    EXPECT_EQ(error, Database3Error::internal_error("Table operation failed: ColumnError(TypeMismatch)"));
    EXPECT_EQ(f.table()->row_count(), 1u);
    EXPECT_EQ(f.column_rows(), before);
  }
  // The text converted before the refusal stays registered.
  EXPECT_EQ(Database3TestAccess::data_dictionary(*f.database).read()->size(), texts + 1);
  EXPECT_EQ(f.database->get_data_string(name_hash("new text")), "new text");
}

TEST(Database3RowsTest, InsertionByNames) {
  Fixture f;
  // Unnamed columns get Null; a name given twice keeps its last value; a
  // UInt64 for a "STRING" column is stored as it is.
  f.insert({{"a", int64_t{1}}, {"a", int64_t{2}}, {"s", uint64_t{99}}});
  EXPECT_TRUE(same_rows(f.select({"a", "u", "f", "s"}), Rows{{int64_t{2}, Null{}, Null{}, uint64_t{99}}}));

  const uint64_t missing = name_hash("missing");
  const Database3Error unknown =
      error_of(f.database->insert_into_table("s", "t", {{"a", int64_t{1}}, {"missing", int64_t{1}}}));
  EXPECT_EQ(unknown, Database3Error::column_not_found("Column hash: " + std::to_string(missing)));
  EXPECT_EQ(unknown.display(), "Column 'Column hash: " + std::to_string(missing) + "' not found");
  EXPECT_EQ(f.database->get_metadata_string(missing), "missing");
  EXPECT_EQ(error_of(f.database->insert_into_table("nope", "t", {})), Database3Error::schema_not_found("nope"));
  EXPECT_EQ(f.table()->row_count(), 1u);

  EXPECT_EQ(error_of(f.database->insert_by_names(42, {{"a", int64_t{1}}})),
            Database3Error::internal_error("Data table not found"));
  // A data table registered without a column hash mapping.
  const uint64_t orphan = RowId::new_id().value;
  Database3TestAccess::storage(*f.database).write()->insert(orphan, std::make_shared<Table2>());
  EXPECT_EQ(error_of(f.database->insert_by_names(orphan, {})),
            Database3Error::internal_error("Column hash mappings not found"));
  EXPECT_EQ(error_of(f.database->select_by_names(orphan, {"a"}, std::nullopt, std::nullopt)),
            Database3Error::internal_error("Column hash mappings not found"));
  EXPECT_EQ(error_of(f.database->select_by_names(42, {"a"}, std::nullopt, std::nullopt)),
            Database3Error::internal_error("Data table not found"));
}

TEST(Database3RowsTest, SelectionErrorsAndEmptyResults) {
  Fixture f;
  const size_t names_before = Database3TestAccess::metadata_dictionary(*f.database).read()->size();
  const Database3Error empty = error_of(f.database->select_by_names(f.table_id, {}, "a", int64_t{1}));
  EXPECT_EQ(empty.display(), "Invalid operation: Column list cannot be empty. Please specify columns explicitly.");
  EXPECT_EQ(Database3TestAccess::metadata_dictionary(*f.database).read()->size(), names_before);

  // Without rows the asked names are not checked.
  EXPECT_TRUE(same_rows(f.select({"nope"}), Rows{}));
  f.insert({{"a", int64_t{1}}, {"s", std::string("x")}});
  EXPECT_TRUE(same_rows(f.select({"nope"}, "a", int64_t{2}), Rows{}));
  const std::string nope = std::to_string(name_hash("nope"));
  EXPECT_EQ(error_of(f.database->select_by_names(f.table_id, {"a", "nope"}, std::nullopt, std::nullopt)),
            Database3Error::column_not_found("Column hash: " + nope));
  EXPECT_EQ(error_of(f.database->select_by_names(f.table_id, {"a"}, "nope", int64_t{1})),
            Database3Error::column_not_found("Column hash: " + nope));

  // A filter value that does not fit its column.
  for (const ColumnValue& value : {ColumnValue(uint64_t{1}), ColumnValue(std::string("1")), ColumnValue(1.0)}) {
    const Database3Error error = error_of(f.database->select_by_names(f.table_id, {"a"}, "a", value));
    EXPECT_EQ(error.kind, Database3Error::Kind::InternalError);
    EXPECT_EQ(error.text, "Table operation failed: ColumnError(TypeMismatch)");
  }
  // A text never inserted matches nothing, and is registered.
  EXPECT_TRUE(same_rows(f.select({"a"}, "s", std::string("never")), Rows{}));
  EXPECT_EQ(f.database->get_data_string(name_hash("never")), "never");
  // A filter column without a value (or a value without a column) selects
  // every row; the column's name is registered all the same.
  EXPECT_TRUE(same_rows(f.select({"a"}, "unfiltered", std::nullopt), Rows{{int64_t{1}}}));
  EXPECT_EQ(f.database->get_metadata_string(name_hash("unfiltered")), "unfiltered");
  EXPECT_TRUE(same_rows(f.select({"a"}, std::nullopt, int64_t{5}), Rows{{int64_t{1}}}));
}

TEST(Database3RowsTest, UInt64CellsThatAreTextHashesComeBackAsText) {
  Fixture f;
  f.insert({{"u", uint64_t{7}}, {"s", std::string("word")}});
  f.insert({{"u", name_hash("word")}});
  Rows rows = f.select({"u"});
  std::sort(rows.begin(), rows.end(), [](const Row& x, const Row& y) { return x[0].index() < y[0].index(); });
  EXPECT_TRUE(same_rows(rows, Rows{{std::string("word")}, {uint64_t{7}}}));
}

// A filter on a zero finds both zeros, in ascending row-id order with the
// other rows; a NaN finds only the NaN it was stored as.
TEST(Database3RowsTest, FilterOnAZeroFindsBothZeros) {
  Fixture f;
  std::vector<uint64_t> row_of;  // by a
  std::vector<uint64_t> zeros;
  for (int64_t a = 0; a < 6; ++a) {
    const double value = a % 3 == 0 ? 0.0 : (a % 3 == 1 ? -0.0 : 1.0);
    row_of.push_back(f.insert({{"a", a}, {"f", value}}));
    if (value == 0.0) zeros.push_back(row_of.back());
  }
  row_of.push_back(f.insert({{"a", int64_t{6}}, {"f", std::numeric_limits<double>::quiet_NaN()}}));
  std::sort(zeros.begin(), zeros.end());
  // The row ids behind a selection's rows, in the order they come.
  const auto rows_of = [&](const ColumnValue& value) {
    std::vector<uint64_t> ids;
    for (const Row& row : f.select({"a"}, "f", value)) ids.push_back(row_of.at(std::get<int64_t>(row.at(0))));
    return ids;
  };
  EXPECT_EQ(rows_of(ColumnValue(0.0)), zeros);
  EXPECT_EQ(rows_of(ColumnValue(-0.0)), zeros);
  EXPECT_EQ(rows_of(ColumnValue(std::numeric_limits<double>::quiet_NaN())), (std::vector<uint64_t>{row_of[6]}));
  EXPECT_EQ(rows_of(ColumnValue(1.0)).size(), 2u);
}

TEST(Database3RowsTest, TableWithoutColumnsSelectsNothing) {
  auto database = Database3::new_database();
  ASSERT_TRUE(database->create_schema("s").has_value());
  const uint64_t id = database->create_table("s", "bare", {}).value().table_id;
  EXPECT_TRUE(database->insert_by_names(id, {}).has_value());
  EXPECT_TRUE(same_rows(database->select_by_names(id, {"x"}, std::nullopt, std::nullopt).value(), Rows{}));
}

// Many rows: selections of a few rows and of most rows read cells by
// different paths and must agree with what was inserted.
TEST(Database3RowsTest, LargeSelectionsMatchTheInsertedRows) {
  Fixture f;
  std::vector<std::pair<uint64_t, Row>> inserted;
  for (int64_t i = 0; i < 3000; ++i) {
    std::vector<NamedValue> values = {{"a", i}, {"u", static_cast<uint64_t>(i % 50)}};
    Row row = {i, static_cast<uint64_t>(i % 50), Null{}, Null{}};
    if (i % 3 != 0) {
      values.emplace_back("f", static_cast<double>(i % 2));
      row[2] = static_cast<double>(i % 2);
    }
    if (i % 7 == 0) {
      values.emplace_back("s", "text " + std::to_string(i % 11));
      row[3] = "text " + std::to_string(i % 11);
    }
    inserted.emplace_back(f.insert(std::move(values)), std::move(row));
  }
  std::sort(inserted.begin(), inserted.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  auto expect = [&](auto keep) {
    Rows rows;
    for (const auto& [id, row] : inserted)
      if (keep(row)) rows.push_back(row);
    return rows;
  };
  const Names all = {"a", "u", "f", "s"};
  EXPECT_TRUE(same_rows(f.select(all), expect([](const Row&) { return true; })));
  EXPECT_TRUE(same_rows(f.select(all, "u", uint64_t{13}),
                        expect([](const Row& r) { return r[1] == ColumnValue(uint64_t{13}); })));
  EXPECT_TRUE(same_rows(f.select(all, "f", 1.0), expect([](const Row& r) { return r[2] == ColumnValue(1.0); })));
  EXPECT_TRUE(same_rows(f.select(all, "f", Null{}), expect([](const Row& r) { return r[2].is_null(); })));
  EXPECT_TRUE(same_rows(f.select(all, "s", std::string("text 4")),
                        expect([](const Row& r) { return r[3] == ColumnValue(std::string("text 4")); })));
}

// Rows given column by column.
struct Batch {
  Names names;
  std::vector<Row> columns;
  size_t rows = 0;
};

struct Outcome {
  std::optional<size_t> refused_row;
  std::optional<Database3Error> error;
};

// The batch through insert_by_names, one row after another, up to the first
// refusal.
Outcome insert_one_by_one(Database3& database, uint64_t table_id, const Batch& batch) {
  for (size_t i = 0; i < batch.rows; ++i) {
    std::vector<NamedValue> row;
    for (size_t j = 0; j < batch.names.size(); ++j) row.emplace_back(batch.names[j], batch.columns[j][i]);
    auto stored = database.insert_by_names(table_id, std::move(row));
    if (!stored) return {i, stored.error()};
  }
  return {};
}

std::vector<std::pair<uint64_t, std::string>> entries(const RwLock<StringDictionary>& dictionary) {
  std::vector<std::pair<uint64_t, std::string>> all;
  dictionary.read()->for_each([&](uint64_t key, std::string_view text) { all.emplace_back(key, text); });
  std::sort(all.begin(), all.end());
  return all;
}

// The stored rows in an order of their own (row ids differ between tables).
std::vector<std::string> row_texts(Fixture& f) {
  std::vector<std::string> texts;
  for (const Row& row : f.select({"a", "u", "f", "s"})) {
    std::string text;
    for (const ColumnValue& cell : row) text += cell.variant_form() + " ";
    texts.push_back(text);
  }
  std::sort(texts.begin(), texts.end());
  return texts;
}

// The batch through one prepared table, row after row; a name that cannot
// be prepared refuses the first row.
Outcome insert_prepared(Database3& database, uint64_t table_id, const Batch& batch) {
  if (batch.rows == 0) return {};
  auto prepared = database.prepare_insert(table_id);
  if (!prepared) return {0, prepared.error()};
  std::vector<size_t> slots;
  for (const std::string& name : batch.names) {
    auto slot = database.prepared_slot(*prepared, name);
    if (!slot) return {0, slot.error()};
    slots.push_back(*slot);
  }
  for (size_t i = 0; i < batch.rows; ++i) {
    std::vector<Database3::SlotValue> row;
    for (size_t j = 0; j < batch.names.size(); ++j) row.push_back({slots[j], batch.columns[j][i]});
    auto stored = database.insert_prepared(*prepared, row);
    if (!stored) return {i, stored.error()};
  }
  return {};
}

using Inserter = Outcome (*)(Database3&, uint64_t, const Batch&);

// The batch inserted by `inserter` and one row at a time into two equal
// tables: the same outcome, the same rows, the same dictionaries.
void expect_same_as_one_by_one(const Batch& batch, std::optional<size_t> refused_row, Inserter inserter) {
  Fixture single, bulk;
  const Outcome expected = insert_one_by_one(*single.database, single.table_id, batch);
  const Outcome actual = inserter(*bulk.database, bulk.table_id, batch);
  EXPECT_EQ(expected.refused_row, refused_row);
  EXPECT_EQ(actual.refused_row, expected.refused_row);
  EXPECT_EQ(actual.error, expected.error);
  EXPECT_EQ(row_texts(bulk), row_texts(single));
  EXPECT_EQ(bulk.table()->row_count(), refused_row.value_or(batch.rows));
  EXPECT_EQ(entries(Database3TestAccess::data_dictionary(*bulk.database)),
            entries(Database3TestAccess::data_dictionary(*single.database)));
  EXPECT_EQ(entries(Database3TestAccess::metadata_dictionary(*bulk.database)),
            entries(Database3TestAccess::metadata_dictionary(*single.database)));
}

// 400 rows: texts with repeats and Nulls in s, numbers in f and u, and a
// named twice (the later value is stored).
Batch mixed_batch() {
  Batch batch{{"s", "a", "f", "u", "a"}, std::vector<Row>(5), 400};
  for (size_t i = 0; i < batch.rows; ++i) {
    const auto n = static_cast<int64_t>(i);
    batch.columns[0].push_back(i % 9 == 0 ? ColumnValue(Null{}) : ColumnValue("word " + std::to_string(i % 37)));
    batch.columns[1].push_back(ColumnValue(-n));
    batch.columns[2].push_back(i % 4 == 0 ? ColumnValue(Null{}) : ColumnValue(0.5 * static_cast<double>(i)));
    batch.columns[3].push_back(ColumnValue(uint64_t{i} * 1000003));
    batch.columns[4].push_back(ColumnValue(n));
  }
  return batch;
}

TEST(Database3RowsTest, PreparedRowsAsOneByOne) {
  expect_same_as_one_by_one(mixed_batch(), std::nullopt, insert_prepared);
  Batch twice{{"s", "s"}, {Row{}, Row{}}, 3};
  for (size_t i = 0; i < twice.rows; ++i) {
    twice.columns[0].push_back(ColumnValue("shadowed " + std::to_string(i)));
    twice.columns[1].push_back(ColumnValue(uint64_t{i}));
  }
  expect_same_as_one_by_one(twice, std::nullopt, insert_prepared);
  expect_same_as_one_by_one(Batch{{}, {}, 5}, std::nullopt, insert_prepared);

  // A refused row stores no cell; its texts stay registered, as one by one.
  Batch mistyped = mixed_batch();
  mistyped.columns[2][250] = ColumnValue(int64_t{1});
  expect_same_as_one_by_one(mistyped, 250, insert_prepared);
  Batch text_for_number = mixed_batch();
  text_for_number.columns[4][7] = ColumnValue(std::string("not a number"));
  expect_same_as_one_by_one(text_for_number, 7, insert_prepared);

  Fixture f;
  EXPECT_EQ(error_of(f.database->prepare_insert(42)), Database3Error::internal_error("Data table not found"));
  const auto prepared = f.database->prepare_insert(f.table_id).value();
  const uint64_t missing = name_hash("not a column");
  EXPECT_EQ(error_of(f.database->prepared_slot(prepared, "not a column")),
            Database3Error::column_not_found("Column hash: " + std::to_string(missing)));
  EXPECT_EQ(f.database->get_metadata_string(missing), "not a column");
  // A name the mapping knows but the data table lacks is passed over.
  Database3TestAccess::column_hash_mappings(*f.database)
      .write()
      ->find(f.table_id)
      ->try_emplace(name_hash("ghost"), name_hash("ghost"));
  const size_t ghost = f.database->prepared_slot(prepared, "ghost").value();
  EXPECT_EQ(ghost, Database3::kIgnoredSlot);
  std::vector<Database3::SlotValue> row = {{ghost, ColumnValue(int64_t{1})},
                                           {f.database->prepared_slot(prepared, "a").value(), int64_t{2}}};
  const uint64_t row_id = f.database->insert_prepared(prepared, row).value();
  // Gone again before reading: a selection takes its rows from whichever
  // mapped column it meets first, and the ghost has no column to read.
  Database3TestAccess::column_hash_mappings(*f.database).write()->find(f.table_id)->erase(name_hash("ghost"));
  EXPECT_TRUE(same_rows(f.select({"a", "u", "f", "s"}), Rows{{int64_t{2}, Null{}, Null{}, Null{}}}));
  EXPECT_EQ(f.table()->get_column(name_hash("a")).value()->row_ids(), std::vector<uint64_t>{row_id});
}

TEST(Database3RowsTest, ColumnsComeBackAsTheRowsDo) {
  Fixture f;
  for (int64_t i = 0; i < 50; ++i) f.insert({{"a", i}, {"s", "t" + std::to_string(i % 3)}});
  // Nulls, values whose bits are the null markers, both zeros, and a UINT64
  // value that happens to be the hash of a stored text (it reads as that
  // text, as select_by_names gives it).
  const double marker_nan = std::bit_cast<double>(uint64_t{0x7FF8000000000001});
  f.insert({{"a", kInt64Min}, {"u", kUInt64Max}, {"f", marker_nan}, {"s", "t1"}});
  f.insert({{"a", Null{}}, {"u", Null{}}, {"f", Null{}}, {"s", Null{}}});
  f.insert({{"f", -0.0}, {"u", name_hash("t2")}, {"s", ""}});
  f.insert({{"f", 0.0}, {"u", uint64_t{7}}, {"s", "t2"}});
  const Names asked = {"s", "a", "u", "s", "f"};
  const Rows rows = f.select(asked);
  const auto columns = f.database->select_columns_by_names(f.table_id, asked).value();
  ASSERT_EQ(columns.size(), asked.size());
  for (size_t j = 0; j < asked.size(); ++j) {
    ASSERT_EQ(columns[j].size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i)
      EXPECT_TRUE(same(columns[j].value(i), rows[i][j])) << asked[j] << " row " << i;
  }
  // Each distinct text is listed once.
  EXPECT_EQ(columns[0].texts.size(), 4u);
  EXPECT_EQ(error_of(f.database->select_columns_by_names(f.table_id, {})).kind, Database3Error::Kind::InvalidOperation);
  EXPECT_EQ(error_of(f.database->select_columns_by_names(f.table_id, {"nope"})),
            Database3Error::column_not_found("Column hash: " + std::to_string(name_hash("nope"))));
  Fixture empty;
  const auto none = empty.database->select_columns_by_names(empty.table_id, {"a", "s"}).value();
  ASSERT_EQ(none.size(), 2u);
  EXPECT_EQ(none[0].size() + none[1].size(), 0u);
}

}  // namespace
}  // namespace vv
