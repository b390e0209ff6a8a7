#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/reader.h>
#include <arrow/ipc/writer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <limits>

#include "manipulation/interface/database3.h"
#include "sql/result/result_arrow.h"
#include "table/utils/name_hash.h"
#include "table/utils/work_limits.h"

namespace vv {
namespace {

using Cells = std::vector<std::pair<uint64_t, ColumnValue>>;

// A result table: columns by id, then rows given as (column id, value) cells.
struct Fixture {
  std::shared_ptr<Database3> db = Database3::new_database();
  VirtualTable2 table;

  void column(uint64_t id, std::shared_ptr<Column> column) { ASSERT_TRUE(table.add_column(id, std::move(column))); }
  uint64_t row(const Cells& cells) {
    VirtualTable2::RowValues values;
    for (const auto& [id, value] : cells) values[id] = value;
    auto row_id = table.insert_row(std::move(values));
    EXPECT_TRUE(row_id);
    return *row_id;
  }
  // The names registered as stored column names: name -> its hash.
  FlatHashMap64<uint64_t> names(const std::vector<std::pair<uint64_t, std::string>>& ids) {
    FlatHashMap64<uint64_t> hashes;
    for (const auto& [id, name] : ids) hashes[id] = db->hash_and_register_metadata(name);
    return hashes;
  }
  // The types a query gives its output columns: each column's storage type
  // (a String column as text, a column the table lacks as the null type),
  // and text for the UInt64 columns in `keyed`, which hold texts' keys.
  std::vector<ArrowType> types(const std::vector<uint64_t>& ids, const std::vector<uint64_t>& keyed = {}) const {
    return types_over(table, ids, keyed);
  }
  static std::vector<ArrowType> types_over(const VirtualTable2& table, const std::vector<uint64_t>& ids,
                                           const std::vector<uint64_t>& keyed = {}) {
    std::vector<ArrowType> out;
    for (const uint64_t id : ids) {
      const auto* column = table.columns().find(id);
      if (!column) {
        out.push_back(ArrowType::Null);
        continue;
      }
      switch ((*column)->type()) {
        case ColumnType::Int64: out.push_back(ArrowType::Int64); break;
        case ColumnType::Float64: out.push_back(ArrowType::Float64); break;
        case ColumnType::String: out.push_back(ArrowType::Utf8); break;
        case ColumnType::UInt64:
          out.push_back(std::count(keyed.begin(), keyed.end(), id) ? ArrowType::Utf8 : ArrowType::UInt64);
          break;
      }
    }
    return out;
  }
  std::expected<ResultSetArrow, SqlError> build(const std::vector<uint64_t>& ids, const FlatHashMap64<uint64_t>& hashes,
                                                const std::vector<std::string>& output,
                                                const std::vector<std::string>& display = {},
                                                const std::vector<uint64_t>& keyed = {}) {
    return build_typed(ids, hashes, output, display, types(ids, keyed));
  }
  std::expected<ResultSetArrow, SqlError> build_typed(const std::vector<uint64_t>& ids,
                                                      const FlatHashMap64<uint64_t>& hashes,
                                                      const std::vector<std::string>& output,
                                                      const std::vector<std::string>& display,
                                                      const std::vector<ArrowType>& types) {
    return ResultSetArrow::from_virtual_table2_sorted_with_mapping_typed(table, *db, ids, hashes, types, output,
                                                                         display);
  }
};

// The cells of one column as text: values, "null".
std::vector<std::string> column_texts(const ResultSetArrow& result, int i) {
  std::vector<std::string> out;
  const auto& column = *result.batch()->column(i);
  for (int64_t row = 0; row < column.length(); ++row) {
    auto scalar = column.GetScalar(row).ValueOrDie();
    out.push_back(scalar->is_valid ? scalar->ToString() : "null");
  }
  return out;
}

TEST(ResultArrowTest, DisplayNamesRenameAndOrderTheFields) {
  Fixture f;
  f.column(1, Column::new_int64());
  f.column(2, Column::new_float64());
  f.row({{1, int64_t{7}}, {2, 1.5}});
  auto result = f.build({1, 2}, f.names({{1, "a"}, {2, "b"}}), {"a", "b"}, {"x", "b"});
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->field_names(), (std::vector<std::string>{"x", "b"}));
  EXPECT_EQ(result->field_types(), (std::vector<ArrowType>{ArrowType::Int64, ArrowType::Float64}));
  EXPECT_EQ(column_texts(*result, 0), std::vector<std::string>{"7"});
  EXPECT_EQ(column_texts(*result, 1), std::vector<std::string>{"1.5"});
  for (const auto& field : result->batch()->schema()->fields()) {
    EXPECT_TRUE(field->nullable());
    EXPECT_EQ(field->metadata(), nullptr);
  }
}

TEST(ResultArrowTest, NamesThatFollowAnotherOrderRearrangeTheColumns) {
  Fixture f;
  f.column(1, Column::new_int64());
  f.column(2, Column::new_int64());
  f.row({{1, int64_t{10}}, {2, int64_t{20}}});
  // Output column 1 has no name-hash entry, so its computed name is
  // "col_1"; the names ask for b first.
  FlatHashMap64<uint64_t> hashes = f.names({{2, "b"}});
  auto result = f.build({1, 2}, hashes, {"b", "col_1"});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->field_names(), (std::vector<std::string>{"b", "col_1"}));
  EXPECT_EQ(column_texts(*result, 0), std::vector<std::string>{"20"});
  EXPECT_EQ(column_texts(*result, 1), std::vector<std::string>{"10"});
}

TEST(ResultArrowTest, PartialMatchesKeepEveryColumnInTheGivenOrder) {
  // SELECT a, a: two output columns with one name.
  Fixture f;
  f.column(0, Column::new_int64());
  f.column(1, Column::new_int64());
  f.row({{0, int64_t{3}}, {1, int64_t{4}}});
  auto twice = f.build({0, 1}, f.names({{0, "a"}, {1, "a"}}), {"a", "a"});
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->field_names(), (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(column_texts(*twice, 0), std::vector<std::string>{"3"});
  EXPECT_EQ(column_texts(*twice, 1), std::vector<std::string>{"4"});

  // GROUP BY a with COUNT(*): the aggregate's name is no stored name.
  Fixture g;
  g.column(10000, Column::new_int64());
  g.column(10001, Column::new_int64());
  g.row({{10000, int64_t{5}}, {10001, int64_t{2}}});
  FlatHashMap64<uint64_t> hashes = g.names({{10000, "a"}});
  hashes[10001] = name_hash("COUNT(*)");
  auto grouped = g.build({10000, 10001}, hashes, {"a", "COUNT(*)"});
  ASSERT_TRUE(grouped);
  EXPECT_EQ(grouped->field_names(), (std::vector<std::string>{"a", "COUNT(*)"}));
  EXPECT_EQ(column_texts(*grouped, 0), std::vector<std::string>{"5"});
  EXPECT_EQ(column_texts(*grouped, 1), std::vector<std::string>{"2"});

  // A lone aggregate: nothing matches, the column keeps its output name.
  auto lone = g.build({10001}, hashes, {"COUNT(*)"});
  ASSERT_TRUE(lone);
  EXPECT_EQ(lone->field_names(), std::vector<std::string>{"COUNT(*)"});
}

// A UInt64 column is shown as its caller types it, whatever values it
// holds: as text, each value by its data-dictionary text (null for a value
// without one); as numbers, every value by its number, keys included.
// Neither a column's smallest value nor its emptiness decides.
TEST(ResultArrowTest, UInt64ColumnsAreTextOrNumbersAsTheCallerTypesThem) {
  for (const bool key_is_smaller : {true, false}) {
    SCOPED_TRACE(key_is_smaller ? "key smallest" : "non-key smallest");
    Fixture f;
    const uint64_t key = f.db->hash_and_register_data("k");
    const uint64_t other = key_is_smaller ? std::numeric_limits<uint64_t>::max() - 1 : key / 2;
    f.column(1, Column::new_uint64());
    f.row({{1, key}});
    f.row({{1, other}});
    f.row({{1, Null{}}});
    auto texts = f.build({1}, {}, {"s"}, {}, {1});
    ASSERT_TRUE(texts);
    EXPECT_EQ(texts->field_types(), std::vector<ArrowType>{ArrowType::Utf8});
    std::vector<std::string> shown = column_texts(*texts, 0);
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(shown, (std::vector<std::string>{"k", "null", "null"}));

    auto numbers = f.build({1}, {}, {"u"});
    ASSERT_TRUE(numbers);
    EXPECT_EQ(numbers->field_types(), std::vector<ArrowType>{ArrowType::UInt64});
    std::vector<std::string> values = column_texts(*numbers, 0);
    std::vector<std::string> expected = {std::to_string(key), std::to_string(other), "null"};
    std::sort(values.begin(), values.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(values, expected);
  }
  // No rows, or only nulls: the given type all the same.
  for (const bool with_null : {false, true}) {
    Fixture g;
    g.column(1, Column::new_uint64());
    g.column(2, Column::new_int64());
    if (with_null) g.row({{1, Null{}}, {2, int64_t{1}}});
    auto result = g.build({1, 2}, {}, {"s", "i"}, {}, {1});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->field_types(), (std::vector<ArrowType>{ArrowType::Utf8, ArrowType::Int64}));
    EXPECT_EQ(column_texts(*result, 0), with_null ? std::vector<std::string>{"null"} : std::vector<std::string>{});
  }
}

TEST(ResultArrowTest, OnlyNullsMissingColumnsAndMissingRows) {
  Fixture f;
  f.column(1, Column::new_uint64());
  f.column(2, Column::new_string());
  const uint64_t r1 = f.row({{2, std::string("x")}});
  const uint64_t r2 = f.row({{2, std::string("y")}});
  // Rows in the given order, one of them unknown to every column.
  f.table.row_order = {r2, 42, r1};
  auto result = f.build({1, 2, 99}, {}, {"u", "s", "missing"});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->field_types(), (std::vector<ArrowType>{ArrowType::UInt64, ArrowType::Utf8, ArrowType::Null}));
  EXPECT_EQ(result->row_count(), 3u);
  EXPECT_EQ(column_texts(*result, 0), (std::vector<std::string>{"null", "null", "null"}));
  EXPECT_EQ(column_texts(*result, 1), (std::vector<std::string>{"y", "null", "x"}));
  EXPECT_EQ(result->batch()->column(2)->length(), 3);
}

// Types go by position, so that two output columns of one name keep their
// own types; a type the column's storage does not hold shows nulls.
TEST(ResultArrowTest, GivenTypesFixTheFieldTypesByPosition) {
  Fixture f;
  f.column(1, Column::new_int64());
  f.column(2, Column::new_uint64());
  f.column(3, Column::new_uint64());
  const uint64_t key = f.db->hash_and_register_data("text");
  f.row({{1, int64_t{1}}, {2, key}, {3, key}});
  FlatHashMap64<uint64_t> hashes = f.names({{1, "a"}, {2, "s"}, {3, "s"}});
  auto result =
      f.build_typed({1, 2, 3}, hashes, {"a", "s", "s"}, {}, {ArrowType::Float64, ArrowType::UInt64, ArrowType::Utf8});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->field_types(), (std::vector<ArrowType>{ArrowType::Float64, ArrowType::UInt64, ArrowType::Utf8}));
  EXPECT_EQ(column_texts(*result, 0), std::vector<std::string>{"null"});
  EXPECT_EQ(column_texts(*result, 1), std::vector<std::string>{std::to_string(key)});
  EXPECT_EQ(column_texts(*result, 2), std::vector<std::string>{"text"});
}

TEST(ResultArrowTest, BatchValidationTexts) {
  Fixture f;
  f.column(1, Column::new_int64());
  f.column(2, Column::new_int64());
  auto none = f.build({}, {}, {"a"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(),
            "Unsupported operation: Failed to create Arrow RecordBatch: Invalid argument error: must either specify "
            "a row count or at least one column");
  auto short_names = f.build({1, 2}, {}, {"a"});
  ASSERT_FALSE(short_names);
  EXPECT_EQ(short_names.error().text(),
            "Unsupported operation: Failed to create Arrow RecordBatch: Invalid argument error: number of "
            "columns(2) must match number of fields(1) in schema");
  auto empty = f.build({1, 2}, {}, {"a", "b"});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->row_count(), 0u);
  EXPECT_EQ(empty->text(), "Empty result set\n");
}

TEST(ResultArrowTest, TextTable) {
  Fixture f;
  f.column(1, Column::new_int64());
  f.column(2, Column::new_string());
  f.column(3, Column::new_float64());
  const uint64_t r1 = f.row({{1, int64_t{1}}, {2, std::string("alice")}, {3, 2.675}});
  const uint64_t r2 = f.row({{1, int64_t{-2}}, {2, Null{}}, {3, 0.125}});
  f.table.row_order = {r1, r2};
  auto result = f.build({1, 2, 3, 4}, {}, {"id", "name", "score", "nothing"});
  ASSERT_TRUE(result);
  const std::string dashes(12, '-');
  EXPECT_EQ(result->text(), "id           | name         | score        | nothing     \n" + dashes + "-+-" + dashes +
                                "-+-" + dashes + "-+-" + dashes + "\n" +
                                "1            | alice        | 2.67         | [Unknown]   \n"
                                "-2           | NULL         | 0.12         | [Unknown]   \n");
}

// The text table is measured for at its exact size before it is written,
// whatever its cells' widths: numbers at and past twelve characters, floats
// that round up to a longer text, texts of several bytes per character,
// nulls and texts longer than a cell. Long texts carry it past the size
// whose announcement is measured at once.
TEST(ResultArrowTest, TheTextTableIsMeasuredForAtItsExactSize) {
  Fixture f;
  f.column(1, Column::new_int64());
  f.column(2, Column::new_uint64());
  f.column(3, Column::new_float64());
  f.column(4, Column::new_string());
  const std::vector<ColumnValue> ints = {int64_t{0},
                                         int64_t{-99'999'999'999},
                                         int64_t{-100'000'000'000},
                                         int64_t{999'999'999'999},
                                         int64_t{1'000'000'000'000},
                                         std::numeric_limits<int64_t>::min(),
                                         std::numeric_limits<int64_t>::max(),
                                         Null{}};
  const std::vector<ColumnValue> unsigned_ints = {uint64_t{0}, uint64_t{999'999'999'999}, uint64_t{1'000'000'000'000},
                                                  std::numeric_limits<uint64_t>::max(), Null{}};
  const std::vector<ColumnValue> reals = {1.5,
                                          9'999'999.994,
                                          -9'999'999.999,
                                          1e7,
                                          -1e8,
                                          1e20,
                                          std::numeric_limits<double>::quiet_NaN(),
                                          -std::numeric_limits<double>::infinity(),
                                          -0.0,
                                          Null{}};
  const std::vector<ColumnValue> texts = {std::string(),
                                          std::string("short"),
                                          std::string("\u00e9\u00e9\u00e9\u00e9\u00e9"),
                                          std::string(12, 'x') + "\u00e9",
                                          std::string(40'000, 'y'),
                                          std::string("\U0001F600"),
                                          Null{}};
  constexpr size_t kRows = 4000;
  std::vector<uint64_t> order;
  for (size_t i = 0; i < kRows; ++i)
    order.push_back(f.row({{1, ints[i % ints.size()]},
                           {2, unsigned_ints[i % unsigned_ints.size()]},
                           {3, reals[i % reals.size()]},
                           {4, texts[i % texts.size()]}}));
  f.table.row_order = order;
  auto result = f.build({1, 2, 3, 4}, {}, {"i", "a name longer than a cell", "r", "t"});
  ASSERT_TRUE(result) << result.error().text();

  for (const bool refused : {false, true}) {
    std::vector<uint64_t> planned;
    WorkLimits limits;
    limits.measure = [&](const MemoryAsk& ask) -> MemoryVerdict {
      planned.push_back(ask.planned);
      if (refused) return {0, "refused"};
      return {};
    };
    WorkLimitsScope scope(limits);
    const std::string text = result->text();
    if (refused) {
      // Refused before a line of cells is written.
      EXPECT_EQ(scope.stop(), WorkStop::Memory);
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
      continue;
    }
    EXPECT_EQ(scope.stop(), WorkStop::None);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<std::ptrdiff_t>(kRows + 2));
    ASSERT_FALSE(planned.empty());
    EXPECT_GE(planned.back(), kMeasureBytes);
    EXPECT_EQ(planned.back(), text.size());
  }
}

TEST(ResultArrowTest, IpcStreamReadsBackAndEndsWithTheMarker) {
  Fixture f;
  f.column(1, Column::new_int64());
  f.column(2, Column::new_string());
  f.column(3, Column::new_uint64());
  f.row({{1, int64_t{1}}, {2, std::string("a")}, {3, uint64_t{5}}});
  f.row({{1, Null{}}, {2, std::string("b")}, {3, uint64_t{6}}});
  for (const bool empty : {false, true}) {
    VirtualTable2 source;
    auto result = empty ? ResultSetArrow::from_virtual_table2_sorted_with_mapping_typed(
                              source, *f.db, {1, 2, 3, 4}, {}, f.types({1, 2, 3, 4}), {"i", "s", "u", "n"}, {})
                        : f.build({1, 2, 3, 4}, {}, {"i", "s", "u", "n"});
    ASSERT_TRUE(result);
    auto bytes = result->to_arrow_bytes();
    ASSERT_TRUE(bytes);
    ASSERT_GE(bytes->size(), 8u);
    EXPECT_EQ(std::vector<uint8_t>(bytes->end() - 8, bytes->end()),
              (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}));
    auto buffer = std::make_shared<arrow::Buffer>(bytes->data(), static_cast<int64_t>(bytes->size()));
    auto reader = arrow::ipc::RecordBatchStreamReader::Open(std::make_shared<arrow::io::BufferReader>(buffer));
    ASSERT_TRUE(reader.ok()) << reader.status().ToString();
    auto table = (*reader)->ToTable();
    ASSERT_TRUE(table.ok());
    EXPECT_TRUE((*table)->schema()->Equals(*result->batch()->schema()));
    auto batch = (*table)->CombineChunksToBatch();
    ASSERT_TRUE(batch.ok());
    EXPECT_TRUE((*batch)->Equals(*result->batch()));
    EXPECT_EQ((*table)->num_rows(), empty ? 0 : 2);
  }
}

// Answers of one shape on a thread share one schema object; a name, a type
// or a field count that differs gets a schema of its own, and the shape
// before it stays correct when it comes back.
TEST(ResultArrowTest, AnswersOfOneShapeShareTheirSchema) {
  Fixture f;
  f.column(1, Column::new_int64());
  f.column(2, Column::new_string());
  f.row({{1, int64_t{1}}, {2, std::string("a")}});
  auto first = f.build({1, 2}, {}, {"i", "s"});
  auto again = f.build({1, 2}, {}, {"i", "s"});
  ASSERT_TRUE(first && again);
  EXPECT_EQ(first->batch()->schema(), again->batch()->schema());

  auto renamed = f.build({1, 2}, {}, {"i", "x"});
  auto retyped = f.build({1, 9}, {}, {"i", "s"});
  auto fewer = f.build({1}, {}, {"i"});
  auto back = f.build({1, 2}, {}, {"i", "s"});
  ASSERT_TRUE(renamed && retyped && fewer && back);
  EXPECT_EQ(renamed->field_names(), (std::vector<std::string>{"i", "x"}));
  EXPECT_NE(renamed->batch()->schema(), first->batch()->schema());
  EXPECT_EQ(retyped->field_names(), (std::vector<std::string>{"i", "s"}));
  EXPECT_EQ(retyped->field_types(), (std::vector<ArrowType>{ArrowType::Int64, ArrowType::Null}));
  EXPECT_EQ(fewer->field_names(), (std::vector<std::string>{"i"}));
  EXPECT_EQ(back->field_types(), (std::vector<ArrowType>{ArrowType::Int64, ArrowType::Utf8}));
  EXPECT_TRUE(back->batch()->schema()->Equals(*first->batch()->schema()));
  EXPECT_EQ(column_texts(*back, 1), (std::vector<std::string>{"a"}));
}

// The stream as Arrow's own stream writer writes it with the same options.
std::vector<uint8_t> stream_writer_bytes(const arrow::RecordBatch& batch) {
  auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
  auto options = arrow::ipc::IpcWriteOptions::Defaults();
  options.alignment = 64;
  options.metadata_version = arrow::ipc::MetadataVersion::V5;
  auto writer = arrow::ipc::MakeStreamWriter(sink, batch.schema(), options).ValueOrDie();
  EXPECT_TRUE(writer->WriteRecordBatch(batch).ok());
  EXPECT_TRUE(writer->Close().ok());
  auto buffer = sink->Finish().ValueOrDie();
  return std::vector<uint8_t>(buffer->data(), buffer->data() + buffer->size());
}

// The stream encoded once and sized up front is byte for byte the stream
// writer's: numbers with and without nulls, texts, a null-type column, a
// text long enough to span several alignment blocks, and no rows at all.
// Answers follow one another as a loop of queries would: the same schema
// again, another one, and one that differs only in its names.
TEST(ResultArrowTest, EncodedStreamMatchesTheStreamWriter) {
  Fixture f;
  f.column(1, Column::new_int64());
  f.column(2, Column::new_string());
  f.column(3, Column::new_float64());
  f.column(4, Column::new_uint64());
  // Stored texts: data-dictionary keys, one of them empty, in every row.
  f.column(6, Column::new_uint64());
  const uint64_t p = f.db->hash_and_register_data("p");
  const uint64_t none = f.db->hash_and_register_data("");
  f.row({{1, int64_t{1}}, {2, std::string(200, 'x')}, {3, 0.5}, {4, uint64_t{9}}, {6, p}});
  f.row({{1, Null{}}, {2, std::string("b")}, {3, -1.0}, {4, Null{}}, {6, none}});
  f.row({{1, int64_t{3}}, {2, Null{}}, {3, 2.0}, {4, uint64_t{11}}, {6, p}});
  const std::vector<std::string> names{"i", "s", "f", "u", "n", "t"};
  const std::vector<std::string> renamed{"i", "s", "f", "u", "n", "x"};
  const std::vector<std::pair<bool, std::vector<std::string>>> cases{
      {false, names}, {false, names}, {true, names}, {false, names}, {false, renamed}};
  for (const auto& [empty, fields] : cases) {
    VirtualTable2 source;
    const std::vector<uint64_t> ids{1, 2, 3, 4, 5, 6};
    auto result = empty ? ResultSetArrow::from_virtual_table2_sorted_with_mapping_typed(source, *f.db, ids, {},
                                                                                        f.types(ids, {6}), fields, {})
                        : f.build(ids, {}, fields, {}, {6});
    ASSERT_TRUE(result);
    auto stream = result->arrow_stream();
    ASSERT_TRUE(stream);
    const std::vector<uint8_t> expected = stream_writer_bytes(*result->batch());
    ASSERT_EQ(stream->size(), expected.size());
    std::vector<uint8_t> written(stream->size());
    ASSERT_TRUE(stream->write(written));
    EXPECT_EQ(written, expected);
    auto bytes = result->to_arrow_bytes();
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, expected);
    if (!empty) {
      std::vector<std::string> stored = column_texts(*result, 5);
      std::sort(stored.begin(), stored.end());
      EXPECT_EQ(stored, (std::vector<std::string>{"", "p", "p"}));
      EXPECT_EQ(result->batch()->column(5)->null_count(), 0);
      EXPECT_TRUE(result->batch()->column(5)->ValidateFull().ok());
    }
  }
}

// Batches whose record batch message differs in shape: only null-type
// columns (no body buffer at all, with rows and without), arrays made by
// Arrow's builders (a type forced on a column of another type, so every
// cell is null), and texts or numbers beside them. Each is the stream
// writer's stream byte for byte, and pyarrow's reader gets the batch back.
TEST(ResultArrowTest, EncodedBatchMessagesOfEveryShapeMatchTheStreamWriter) {
  Fixture f;
  f.column(1, Column::new_int64());
  f.column(2, Column::new_string());
  f.column(3, Column::new_float64());
  for (int i = 0; i < 11; ++i)
    f.row({{1, i % 3 ? ColumnValue(int64_t{i}) : ColumnValue(Null{})}, {2, std::string(i, 't')}, {3, 0.25 * i}});
  const FlatHashMap64<uint64_t> hashes = f.names({{1, "i"}, {2, "s"}, {3, "f"}});
  struct Case {
    std::vector<uint64_t> ids;
    std::vector<std::string> names;
    std::vector<ArrowType> types;
    bool empty;
  };
  const std::vector<Case> cases{
      {{7}, {"n"}, f.types({7}), false},
      {{7, 8}, {"n", "m"}, f.types({7, 8}), true},
      {{1, 3}, {"i", "f"}, {ArrowType::Float64, ArrowType::Utf8}, false},
      {{7, 1, 2, 3}, {"n", "i", "s", "f"}, f.types({7, 1, 2, 3}), false},
  };
  for (const Case& c : cases) {
    VirtualTable2 none;
    auto result = ResultSetArrow::from_virtual_table2_sorted_with_mapping_typed(c.empty ? none : f.table, *f.db, c.ids,
                                                                                hashes, c.types, c.names, {});
    ASSERT_TRUE(result);
    auto stream = result->arrow_stream();
    ASSERT_TRUE(stream);
    std::vector<uint8_t> written(stream->size());
    ASSERT_TRUE(stream->write(written));
    EXPECT_EQ(written, stream_writer_bytes(*result->batch())) << c.names.front() << " " << c.ids.size();
    auto buffer = std::make_shared<arrow::Buffer>(written.data(), static_cast<int64_t>(written.size()));
    auto reader = arrow::ipc::RecordBatchStreamReader::Open(std::make_shared<arrow::io::BufferReader>(buffer));
    ASSERT_TRUE(reader.ok()) << reader.status().ToString();
    auto table = (*reader)->ToTable();
    ASSERT_TRUE(table.ok());
    EXPECT_EQ((*table)->num_rows(), c.empty ? 0 : 11);
    auto batch = (*table)->CombineChunksToBatch();
    ASSERT_TRUE(batch.ok());
    EXPECT_TRUE((*batch)->Equals(*result->batch()));
  }
}

// The cells a whole-table read is built from: four columns of the same rows,
// entered row by row, then as one batch per column, then row by row again,
// so that every column holds several runs and a tail. Nulls, and values
// whose bits are the null markers, are spread among them.
struct WholeTable {
  std::shared_ptr<Column> ints = Column::new_int64();
  std::shared_ptr<Column> floats = Column::new_float64();
  std::shared_ptr<Column> texts = Column::new_string();
  std::shared_ptr<Column> unsigned_ints = Column::new_uint64();
  std::vector<std::vector<std::string>> expected;  // per row, the cells as column_texts shows them

  static ColumnValue int_cell(size_t i) {
    if (i % 7 == 0) return Null{};
    return i % 11 == 0 ? ColumnValue(std::numeric_limits<int64_t>::min()) : ColumnValue(static_cast<int64_t>(i) - 500);
  }
  static ColumnValue float_cell(size_t i) {
    if (i % 5 == 0) return Null{};
    return i % 13 == 0 ? ColumnValue(std::bit_cast<double>(uint64_t{0x7FF8000000000001})) : ColumnValue(i * 0.25);
  }
  static ColumnValue text_cell(size_t i) {
    return i % 9 == 0 ? ColumnValue(Null{}) : ColumnValue("t" + std::to_string(i % 6));
  }
  static ColumnValue unsigned_cell(size_t i) {
    if (i % 8 == 0) return Null{};
    return i % 17 == 0 ? ColumnValue(std::numeric_limits<uint64_t>::max()) : ColumnValue(uint64_t{i});
  }

  // Row i as the result shows it.
  static std::vector<std::string> shown(size_t i) {
    const auto text = [](const ColumnValue& value) -> std::string {
      if (value.is_null()) return "null";
      if (const auto* v = std::get_if<int64_t>(&value)) return std::to_string(*v);
      if (const auto* v = std::get_if<uint64_t>(&value)) return std::to_string(*v);
      if (const auto* v = std::get_if<std::string>(&value)) return *v;
      return arrow::DoubleScalar(std::get<double>(value)).ToString();
    };
    return {text(int_cell(i)), text(float_cell(i)), text(text_cell(i)), text(unsigned_cell(i))};
  }

  // batch_ints: the Int64 column takes every row in one batch, so that its
  // arrays differ from the other columns'.
  explicit WholeTable(bool batch_ints) {
    const size_t rows = 900;
    const auto row_id = [](size_t i) { return (uint64_t{i + 1} * 0x9E3779B97F4A7C15ULL) >> 2; };
    const auto single = [&](size_t i) {
      if (!batch_ints) {
        EXPECT_TRUE(ints->insert(row_id(i), int_cell(i)));
      }
      EXPECT_TRUE(floats->insert(row_id(i), float_cell(i)));
      EXPECT_TRUE(texts->insert(row_id(i), text_cell(i)));
      EXPECT_TRUE(unsigned_ints->insert(row_id(i), unsigned_cell(i)));
    };
    for (size_t i = 0; i < 300; ++i) single(i);
    std::vector<RowCell> ints_batch, floats_batch, texts_batch, unsigned_batch;
    for (size_t i = 300; i < 800; ++i) {
      ints_batch.emplace_back(row_id(i), int_cell(i));
      floats_batch.emplace_back(row_id(i), float_cell(i));
      texts_batch.emplace_back(row_id(i), text_cell(i));
      unsigned_batch.emplace_back(row_id(i), unsigned_cell(i));
    }
    if (!batch_ints) {
      EXPECT_TRUE(ints->insert_many(ints_batch));
    }
    EXPECT_TRUE(floats->insert_many(floats_batch));
    EXPECT_TRUE(texts->insert_many(texts_batch));
    EXPECT_TRUE(unsigned_ints->insert_many(unsigned_batch));
    for (size_t i = 800; i < rows; ++i) single(i);
    if (batch_ints) {
      std::vector<RowCell> all;
      for (size_t i = 0; i < rows; ++i) all.emplace_back(row_id(i), int_cell(i));
      EXPECT_TRUE(ints->insert_many(all));
    }
    for (size_t i = 0; i < rows; ++i) expected.push_back(shown(i));
    std::sort(expected.begin(), expected.end());
  }
};

TEST(ResultArrowTest, WholeTableReadsGiveEveryRowWhetherOrNotTheColumnsAreLaidOutAlike) {
  for (const bool batch_ints : {false, true}) {
    SCOPED_TRACE(batch_ints ? "columns laid out differently" : "columns laid out alike");
    const WholeTable cells(batch_ints);
    const std::vector<const Column*> all{cells.ints.get(), cells.floats.get(), cells.texts.get(),
                                         cells.unsigned_ints.get()};
    ASSERT_EQ(Column::scan_aligned(all, [](const AlignedSegment&) {}), !batch_ints);
    Fixture f;
    f.column(1, cells.ints);
    f.column(2, cells.floats);
    f.column(3, cells.texts);
    f.column(4, cells.unsigned_ints);
    auto result = f.build({1, 2, 3, 4}, {}, {"i", "f", "s", "u"});
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->field_types(),
              (std::vector<ArrowType>{ArrowType::Int64, ArrowType::Float64, ArrowType::Utf8, ArrowType::UInt64}));
    std::vector<std::vector<std::string>> rows(result->row_count());
    for (int c = 0; c < 4; ++c) {
      const std::vector<std::string> column = column_texts(*result, c);
      ASSERT_EQ(column.size(), rows.size());
      for (size_t i = 0; i < rows.size(); ++i) rows[i].push_back(column[i]);
    }
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, cells.expected);
    // Each column alone: the table's first column is then, for all but
    // one of them, read only to test that the columns hold the same rows.
    for (int c = 0; c < 4; ++c) {
      auto alone = f.build({static_cast<uint64_t>(c + 1)}, {}, {"x"});
      ASSERT_TRUE(alone) << alone.error().text();
      std::vector<std::string> column = column_texts(*alone, 0);
      std::vector<std::string> expected;
      for (const auto& row : cells.expected) expected.push_back(row[static_cast<size_t>(c)]);
      std::sort(column.begin(), column.end());
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(column, expected) << "column " << c;
    }
  }
}

// Short row lists (a point query's) are read for all columns at once, each
// row searched for in one column and read in the others where it lies: the
// cells must be each row's own whether or not the columns are laid out
// alike, with rows no column holds, repeats, markers and nulls.
TEST(ResultArrowTest, FewRowsGiveEachRowsOwnCellsWhetherOrNotTheColumnsAreLaidOutAlike) {
  const auto row_id = [](size_t i) { return (uint64_t{i + 1} * 0x9E3779B97F4A7C15ULL) >> 2; };
  const std::vector<std::vector<size_t>> lists = {
      {0}, {17}, {299}, {300}, {555}, {799}, {899}, {8, 16, 24, 899, 3}, {440, 440, 7}};
  for (const bool batch_ints : {false, true}) {
    SCOPED_TRACE(batch_ints ? "columns laid out differently" : "columns laid out alike");
    const WholeTable cells(batch_ints);
    Fixture f;
    f.column(1, cells.ints);
    f.column(2, cells.floats);
    f.column(3, cells.texts);
    f.column(4, cells.unsigned_ints);
    for (const std::vector<size_t>& list : lists) {
      std::vector<uint64_t> rows;
      for (const size_t i : list) rows.push_back(row_id(i));
      rows.push_back(42);  // no column holds it
      // The Int64 column first and last, so that each layout leads.
      for (const std::vector<uint64_t>& ids : {std::vector<uint64_t>{1, 2, 3, 4}, std::vector<uint64_t>{2, 3, 4, 1}}) {
        auto result = ResultSetArrow::from_rows(f.table, rows, *f.db, ids, {}, f.types(ids), {"a", "b", "c", "d"}, {});
        ASSERT_TRUE(result) << result.error().text();
        ASSERT_EQ(result->row_count(), rows.size());
        for (size_t k = 0; k < ids.size(); ++k) {
          const size_t shown_at = ids[k] - 1;
          std::vector<std::string> expected;
          for (const size_t i : list) expected.push_back(WholeTable::shown(i)[shown_at]);
          expected.push_back("null");
          EXPECT_EQ(column_texts(*result, static_cast<int>(k)), expected) << "column " << ids[k];
        }
      }
    }
    // A type that is not the column's own: every cell null.
    auto forced = ResultSetArrow::from_rows(f.table, {row_id(5), row_id(6)}, *f.db, {1, 2}, {},
                                            {ArrowType::Float64, ArrowType::Float64}, {"a", "b"}, {});
    ASSERT_TRUE(forced) << forced.error().text();
    EXPECT_EQ(forced->field_types(), (std::vector<ArrowType>{ArrowType::Float64, ArrowType::Float64}));
    EXPECT_EQ(column_texts(*forced, 0), (std::vector<std::string>{"null", "null"}));
    EXPECT_EQ(column_texts(*forced, 1), (std::vector<std::string>{WholeTable::shown(5)[1], WholeTable::shown(6)[1]}));
  }
}

}  // namespace
}  // namespace vv

namespace vv {
namespace {

// The bytes a stream writes into memory of its own size; the answer built
// another way when the stream hands one back.
struct Written {
  std::vector<uint8_t> bytes;
  bool rebuilt = false;
};

Written write_stream(const ResultSetArrow::Stream& stream) {
  Written out;
  out.bytes.assign(stream.size(), 0xAB);
  auto written = stream.write(out.bytes);
  EXPECT_TRUE(written) << written.error().text();
  if (written && *written) {
    out.rebuilt = true;
    out.bytes.assign((*written)->size(), 0xAB);
    auto again = (*written)->write(out.bytes);
    EXPECT_TRUE(again && !*again);
  }
  return out;
}

std::shared_ptr<arrow::RecordBatch> read_back(const std::vector<uint8_t>& bytes) {
  auto buffer = std::make_shared<arrow::Buffer>(bytes.data(), static_cast<int64_t>(bytes.size()));
  auto reader = arrow::ipc::RecordBatchStreamReader::Open(std::make_shared<arrow::io::BufferReader>(buffer));
  EXPECT_TRUE(reader.ok()) << reader.status().ToString();
  auto table = (*reader)->ToTable().ValueOrDie();
  auto batch = table->CombineChunksToBatch().ValueOrDie();
  EXPECT_TRUE(batch->ValidateFull().ok());
  return batch;
}

// A table large enough for a planned stream: Int64, Float64 and String
// columns with nulls, values whose bits are the null markers, empty texts,
// and one column of each kind without any null.
struct LargeTable : Fixture {
  static constexpr size_t kRows = ResultSetArrow::kPlannedRows + 1003;
  FlatHashMap64<uint64_t> hashes;

  LargeTable() {
    column(1, Column::new_int64());
    column(2, Column::new_float64());
    column(3, Column::new_string());
    column(4, Column::new_int64());
    column(5, Column::new_string());
    column(6, Column::new_float64());
    column(7, Column::new_uint64());
    // Stored texts: data-dictionary keys, one of them an empty text, and in
    // a few rows a value that is no key (shown as null).
    column(8, Column::new_uint64());
    std::vector<uint64_t> keys;
    for (int k = 0; k < 30; ++k) keys.push_back(db->hash_and_register_data(k == 0 ? "" : "k" + std::to_string(k)));
    const uint64_t no_key = *std::max_element(keys.begin(), keys.end()) + 1;
    for (size_t i = 0; i < kRows; ++i) {
      const auto k = static_cast<int64_t>(i);
      row({{1, i % 7 == 0    ? ColumnValue(Null{})
               : i % 11 == 0 ? ColumnValue(std::numeric_limits<int64_t>::min())
                             : ColumnValue(k - 500)},
           {2, i % 5 == 0    ? ColumnValue(Null{})
               : i % 13 == 0 ? ColumnValue(std::bit_cast<double>(uint64_t{0x7FF8000000000001}))
                             : ColumnValue(k * 0.25)},
           {3,
            i % 9 == 0 ? ColumnValue(Null{}) : ColumnValue(i % 4 == 0 ? std::string() : "t" + std::to_string(i % 600))},
           {4, ColumnValue(k * 3)},
           {5, ColumnValue("name_" + std::to_string(i % 50))},
           {6, ColumnValue(k * -1.5)},
           {7, i % 6 == 0    ? ColumnValue(Null{})
               : i % 17 == 0 ? ColumnValue(std::numeric_limits<uint64_t>::max())
                             : ColumnValue(uint64_t{i} * 7)},
           {8, i % 10 == 0   ? ColumnValue(Null{})
               : i % 23 == 0 ? ColumnValue(no_key)
                             : ColumnValue(keys[i % 30])}});
    }
    hashes = names({{1, "i"}, {2, "f"}, {3, "s"}, {4, "j"}, {5, "n"}, {6, "g"}, {7, "u"}, {8, "k"}});
  }
};

// A planned stream is byte for byte the stream of the result set built from
// the same table: columns with and without nulls, unsigned numbers, stored
// texts given by their keys, a column asked twice, fields reordered by
// display names, and the table's first column hidden.
TEST(ResultArrowPlannedStreamTest, WritesTheBuiltAnswersStreamInPlace) {
  LargeTable f;
  struct Case {
    std::vector<uint64_t> ids;
    std::vector<std::string> output;
    std::vector<std::string> display;
  };
  const std::vector<Case> cases{
      {{1, 2, 3, 4, 5, 6, 7, 8}, {"i", "f", "s", "j", "n", "g", "u", "k"}, {}},
      {{8, 7}, {"k", "u"}, {}},
      {{4, 6}, {"j", "g"}, {}},
      {{5}, {"n"}, {}},
      {{3, 3, 2}, {"s", "s", "f"}, {}},
      {{1, 2}, {"i", "f"}, {"f", "i"}},
      {{1, 2}, {"i", "f"}, {"x", "y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.output) + " " + testing::PrintToString(c.display));
    auto built = f.build(c.ids, f.hashes, c.output, c.display, {8});
    ASSERT_TRUE(built) << built.error().text();
    auto answer =
        ResultSetArrow::stream_of_table(f.table, *f.db, c.ids, f.hashes, f.types(c.ids, {8}), c.output, c.display);
    ASSERT_TRUE(answer) << answer.error().text();
    const auto* stream = std::get_if<ResultSetArrow::Stream>(&*answer);
    ASSERT_NE(stream, nullptr);
    const Written written = write_stream(*stream);
    EXPECT_FALSE(written.rebuilt);
    EXPECT_EQ(written.bytes, stream_writer_bytes(*built->batch()));
    EXPECT_TRUE(read_back(written.bytes)->Equals(*built->batch(), false, arrow::EqualOptions().nans_equal(true)));
  }
}

// Answers a planned stream does not take come back as the result set: too
// few rows, a row order, a column the table lacks, a type that is not the
// column's own; the builder's errors stay the builder's.
TEST(ResultArrowPlannedStreamTest, OtherAnswersComeBackBuilt) {
  LargeTable f;
  const auto form = [&](const VirtualTable2& table, const std::vector<uint64_t>& ids) {
    std::vector<std::string> output;
    for (const uint64_t id : ids) output.push_back("c" + std::to_string(id));
    auto answer = ResultSetArrow::stream_of_table(table, *f.db, ids, {}, Fixture::types_over(table, ids), output, {});
    EXPECT_TRUE(answer) << answer.error().text();
    return answer ? answer->index() : size_t{9};
  };
  EXPECT_EQ(form(f.table, {1, 2}), 1u);
  EXPECT_EQ(form(f.table, {1, 99}), 0u);
  // A type asked for that is not the column's own.
  auto retyped = ResultSetArrow::stream_of_table(f.table, *f.db, {1}, {}, {ArrowType::Utf8}, {"c"}, {});
  ASSERT_TRUE(retyped);
  EXPECT_EQ(retyped->index(), 0u);

  Fixture small;
  small.column(1, Column::new_int64());
  small.row({{1, int64_t{4}}});
  EXPECT_EQ(form(small.table, {1}), 0u);

  LargeTable ordered;
  ordered.table.row_order = ordered.table.all_row_ids();
  EXPECT_EQ(form(ordered.table, {1}), 0u);

  auto refused = ResultSetArrow::stream_of_table(f.table, *f.db, {1, 2}, {}, f.types({1, 2}), {"i"}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), f.build({1, 2}, {}, {"i"}).error().text());
}

// Columns of the same shape whose rows differ are found out while the
// stream reads them: it hands back the answer built by row lists, which
// is the result set's answer (every text of a row the ints lack is null).
TEST(ResultArrowPlannedStreamTest, ColumnsNotLaidOutAlikeAreReadByRowLists) {
  const size_t rows = ResultSetArrow::kPlannedRows + 5;
  auto ints = Column::new_int64();
  auto texts = Column::new_string();
  std::vector<RowCell> int_cells, text_cells;
  for (size_t i = 0; i < rows; ++i) {
    int_cells.emplace_back(2 * i + 2, static_cast<int64_t>(i));
    // Every other row is the same; the rest lie between the ints' rows.
    text_cells.emplace_back(i % 2 ? 2 * i + 2 : 2 * i + 1, "t" + std::to_string(i % 3));
  }
  ASSERT_TRUE(ints->insert_many(int_cells));
  ASSERT_TRUE(texts->insert_many(text_cells));
  Fixture f;
  f.column(1, ints);
  f.column(2, texts);
  for (const std::vector<uint64_t>& ids : {std::vector<uint64_t>{1, 2}, std::vector<uint64_t>{2}}) {
    SCOPED_TRACE(testing::PrintToString(ids));
    std::vector<std::string> output(ids.size(), "c");
    auto built = f.build(ids, {}, output);
    ASSERT_TRUE(built);
    auto answer = ResultSetArrow::stream_of_table(f.table, *f.db, ids, {}, f.types(ids), output, {});
    ASSERT_TRUE(answer);
    const auto* stream = std::get_if<ResultSetArrow::Stream>(&*answer);
    ASSERT_NE(stream, nullptr);
    const Written written = write_stream(*stream);
    // The text column alone is laid out like itself when it is the
    // table's first column (the map's order decides which one that is).
    EXPECT_EQ(written.rebuilt, ids.size() > 1 || f.table.first_column() != texts.get());
    const auto batch = read_back(written.bytes);
    EXPECT_TRUE(batch->Equals(*built->batch()));
    EXPECT_EQ(batch->num_rows(), static_cast<int64_t>(rows));
  }
}

}  // namespace
}  // namespace vv
