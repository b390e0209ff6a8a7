/*
 * Tests the native Parquet files for two map types: a map from unsigned 64-bit keys to text, and a
 * map from key to a map of key to value. Each map is saved and loaded back, and the stored layout
 * is checked with raw Parquet column readers. Files are also written directly with the Parquet
 * writer API, through the `forge` helpers, to give the loaders inputs the project's own writer
 * never makes: repeated keys, wrong column types, nulls, invalid UTF-8 and forged row counts.
 * Errors are compared by their exact display text, so any change to error wording must be made
 * here too.
 */
#include "manipulation/utils/parquet_native.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <arrow/io/file.h>
#include <parquet/column_reader.h>
#include <parquet/column_writer.h>
#include <parquet/exception.h>
#include <parquet/file_reader.h>
#include <parquet/file_writer.h>
#include <parquet/metadata.h>
#include <parquet/properties.h>
#include <parquet/schema.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "parquet_forge.h"

namespace vv {
namespace {

namespace fs = std::filesystem;
using parquet::Repetition;
using parquet::Type;
using parquet::schema::PrimitiveNode;

using forge::forge_row_count;
using forge::open_file;
using forge::put_double;
using forge::put_int64;
using forge::RowGroupFill;
using forge::TempDir;
using forge::write_raw;

// Boundary keys: kTop is 2^63, the smallest key whose bit pattern reads as a negative INT64, and
// kMin is that same bit pattern read as signed.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kTop = uint64_t{1} << 63;
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// --- Files written with the Parquet API directly, bypassing our writer. ---

parquet::schema::NodePtr int64_node(const std::string& name, Repetition::type repetition = Repetition::REQUIRED) {
  // Columns are REQUIRED unless a test passes OPTIONAL or REPEATED to forge nullable or repeated
  // key columns.
  return PrimitiveNode::Make(name, repetition, Type::INT64);
}
parquet::schema::NodePtr double_node(const std::string& name) {
  return PrimitiveNode::Make(name, Repetition::REQUIRED, Type::DOUBLE);
}
parquet::schema::NodePtr text_node(const std::string& name, Repetition::type repetition = Repetition::REQUIRED) {
  // BYTE_ARRAY annotated as a String is the layout the string-map loader accepts for its value
  // column.
  return PrimitiveNode::Make(name, repetition, parquet::LogicalType::String(), Type::BYTE_ARRAY);
}

// Each ByteArray points into the caller's strings without copying, so `texts` must outlive
// WriteBatch. Null definition and repetition levels fit only REQUIRED columns, which is why the
// OPTIONAL cases below write their text columns by hand.
void put_texts(parquet::RowGroupWriter& row_group, const std::vector<std::string>& texts) {
  std::vector<parquet::ByteArray> values;
  for (const std::string& text : texts)
    values.emplace_back(static_cast<uint32_t>(text.size()), reinterpret_cast<const uint8_t*>(text.data()));
  // NextColumn advances through the schema in order, so the key column must already be written and
  // this column must be BYTE_ARRAY for the cast to hold.
  auto* column = static_cast<parquet::ByteArrayWriter*>(row_group.NextColumn());
  column->WriteBatch(static_cast<int64_t>(values.size()), nullptr, nullptr, values.data());
}

// --- Reading what a file holds, with the Parquet API directly. ---

std::vector<int64_t> file_int64_column(const fs::path& path, int column) {
  // Reads one value per batch across every row group in file order, so the result shows the stored
  // row order and the raw signed bit patterns rather than the loader's view.
  auto reader = open_file(path);
  std::vector<int64_t> out;
  for (int g = 0; g < reader->metadata()->num_row_groups(); ++g) {
    // The cast assumes the column at this index is physically INT64; these readers are only used
    // on files this test wrote.
    auto column_reader = std::static_pointer_cast<parquet::Int64Reader>(reader->RowGroup(g)->Column(column));
    while (column_reader->HasNext()) {
      int64_t value = 0;
      int64_t read = 0;
      column_reader->ReadBatch(1, nullptr, nullptr, &value, &read);
      // A read count of 0 (a null) adds nothing, so only present values come back.
      if (read == 1) out.push_back(value);
    }
  }
  return out;
}

std::vector<std::string> file_text_column(const fs::path& path, int column) {
  auto reader = open_file(path);
  std::vector<std::string> out;
  for (int g = 0; g < reader->metadata()->num_row_groups(); ++g) {
    auto column_reader = std::static_pointer_cast<parquet::ByteArrayReader>(reader->RowGroup(g)->Column(column));
    while (column_reader->HasNext()) {
      parquet::ByteArray value;
      int64_t read = 0;
      column_reader->ReadBatch(1, nullptr, nullptr, &value, &read);
      // The ByteArray only points at bytes held by the reader, so they are copied into the result
      // at once.
      if (read == 1) out.emplace_back(reinterpret_cast<const char*>(value.ptr), value.len);
    }
  }
  return out;
}

// Reopens the file; a file saved from an empty map reports 0 here.
int row_group_count(const fs::path& path) { return open_file(path)->metadata()->num_row_groups(); }

// The display text of a failed call, or "succeeded".
template <class T>
std::string failure(const std::expected<T, ParquetNativeError>& result) {
  // Turns a result into one string so a test can check the exact error text in a single EXPECT_EQ,
  // and an unexpected success shows up as "succeeded" in the failure message.
  return result.has_value() ? "succeeded" : result.error().display();
}

// Ordered copies of our maps, for comparisons.
std::map<uint64_t, std::string> sorted(const U64StringMap& map) {
  // The hash maps' iteration order is not something to compare against, so the entries are copied
  // into ordered maps and compared by value.
  std::map<uint64_t, std::string> out;
  map.for_each([&](uint64_t key, const std::string& text) { out.emplace(key, text); });
  return out;
}
std::map<uint64_t, std::map<uint64_t, uint64_t>> sorted(const NestedU64Map& map) {
  std::map<uint64_t, std::map<uint64_t, uint64_t>> out;
  map.for_each([&](uint64_t outer, const FlatHashMap64<uint64_t>& inner) {
    // operator[] creates the outer entry even when the inner map is empty, so a loaded empty inner
    // map would appear as a key with {} rather than vanish.
    auto& copy = out[outer];
    inner.for_each([&](uint64_t key, uint64_t value) { copy.emplace(key, value); });
  });
  return out;
}

// The restore's loader fills a dictionary from the same files: it must hold
// exactly what the map loader gives (a later row of a repeated key winning
// over the text stored first), with the same footer.
void expect_dictionary_load_matches(const fs::path& path) {
  auto map = load_u64_string_hashmap(path);
  // The second loader reads from a descriptor owned by UniqueFd. The size check catches a
  // dictionary that yields a key twice, which `emplace` would otherwise hide by keeping only the
  // first.
  auto dictionary = load_string_dictionary(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
  ASSERT_TRUE(map.has_value() && dictionary.has_value()) << path;
  std::map<uint64_t, std::string> held;
  dictionary->first.for_each([&](uint64_t key, std::string_view text) { held.emplace(key, text); });
  EXPECT_EQ(held, sorted(map->first)) << path;
  EXPECT_EQ(dictionary->first.size(), held.size()) << path;
  EXPECT_EQ(dictionary->second, map->second) << path;
}

// Builders from ordered maps; `out[outer]` is made even for an empty inner map, which the
// dropped-empty-map tests rely on.
U64StringMap string_map(const std::map<uint64_t, std::string>& entries) {
  U64StringMap out;
  for (const auto& [key, text] : entries) out[key] = text;
  return out;
}
NestedU64Map nested_map(const std::map<uint64_t, std::map<uint64_t, uint64_t>>& entries) {
  NestedU64Map out;
  for (const auto& [outer, inner] : entries) {
    auto& target = out[outer];
    for (const auto& [key, value] : inner) target[key] = value;
  }
  return out;
}

// display() gives "<Kind> error: <text>", and variant_form() gives Kind("text") with quotes and
// newlines escaped, so a"b plus a newline becomes "a\"b\n" in the form.
TEST(ParquetNativeErrorTest, DisplayAndVariantForms) {
  struct Case {
    ParquetNativeError error;
    std::string display;
    std::string form;
  };
  const std::vector<Case> cases = {
      {ParquetNativeError::parquet("Invalid: bad"), "Parquet error: Invalid: bad", "Parquet(\"Invalid: bad\")"},
      {ParquetNativeError::io("No such file or directory (os error 2)"),
       "IO error: No such file or directory (os error 2)", "Io(\"No such file or directory (os error 2)\")"},
      {ParquetNativeError::serialization("x"), "Serialization error: x", "Serialization(\"x\")"},
      {ParquetNativeError::deserialization("Expected Int64 column for keys"),
       "Deserialization error: Expected Int64 column for keys", "Deserialization(\"Expected Int64 column for keys\")"},
      {ParquetNativeError::deserialization("a\"b\n"), "Deserialization error: a\"b\n",
       "Deserialization(\"a\\\"b\\n\")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.variant_form(), c.form);
  }
}

// Keys cover 0, both sides of the top bit and the maximum, plus an empty text and multi-byte
// UTF-8.
TEST(StringMapFileTest, RowsInUnsignedKeyOrderAndRoundTrip) {
  TempDir dir;
  const std::map<uint64_t, std::string> entries = {{5, "five"},   {1, "one"}, {kTop, "Grüße, 世界 ✓"},
                                                   {kMax, "max"}, {0, ""},    {kTop - 1, "below the top bit"}};
  const std::vector<KeyValueEntry> footer = {
      {"file_type", "metadata_dictionary"}, {"entries_count", "6"}, {"database_version", "1.0"}};
  const fs::path path = dir / "map.parquet";
  ASSERT_TRUE(save_u64_string_hashmap(path, string_map(entries), footer).has_value());

  // Keys of 2^63 and more sort after the rest and are stored as negative INT64.
  EXPECT_EQ(file_int64_column(path, 0), (std::vector<int64_t>{0, 1, 5, std::numeric_limits<int64_t>::max(), kMin, -1}));
  EXPECT_EQ(file_text_column(path, 1),
            (std::vector<std::string>{"", "one", "five", "below the top bit", "Grüße, 世界 ✓", "max"}));
  EXPECT_EQ(row_group_count(path), 1);

  auto loaded = load_u64_string_hashmap(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_EQ(sorted(loaded->first), entries);
  // The footer must come back as the same ordered list that was saved.
  EXPECT_EQ(loaded->second, KeyValueMetadata(footer));
  expect_dictionary_load_matches(path);
}

TEST(StringMapFileTest, EmptyMapHasNoRowGroupAndLoadsWithItsFooter) {
  TempDir dir;
  const fs::path path = dir / "empty.parquet";
  const std::vector<KeyValueEntry> footer = {{"file_type", "data_dictionary"}, {"entries_count", "0"}};
  ASSERT_TRUE(save_u64_string_hashmap(path, U64StringMap{}, footer).has_value());
  // An empty map still writes a valid file with its footer, just with no row group.
  EXPECT_EQ(row_group_count(path), 0);
  auto loaded = load_u64_string_hashmap(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_TRUE(loaded->first.empty());
  EXPECT_EQ(loaded->second, KeyValueMetadata(footer));
  expect_dictionary_load_matches(path);
}

// More entries than one read batch and one data page hold.
TEST(StringMapFileTest, LargeMapRoundTrips) {
  TempDir dir;
  std::map<uint64_t, std::string> entries;
  // Multiplying by an odd constant is a bijection modulo 2^64, so the 200,000 keys are distinct
  // and spread over the whole range, about half of them at or above 2^63.
  for (uint64_t i = 0; i < 200'000; ++i) entries.emplace(i * 0x9e3779b97f4a7c15ULL, "text " + std::to_string(i));
  const fs::path path = dir / "large.parquet";
  ASSERT_TRUE(save_u64_string_hashmap(path, string_map(entries), std::nullopt).has_value());
  auto loaded = load_u64_string_hashmap(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_EQ(sorted(loaded->first), entries);
  expect_dictionary_load_matches(path);
}

TEST(StringMapFileTest, InvalidUtf8BecomesReplacementCharacters) {
  TempDir dir;
  const fs::path path = dir / "utf8.parquet";
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"plain ✓", "plain ✓"},
      {"a\xff"
       "b",
       "a\uFFFD"
       "b"},
      {"end \xe2\x82", "end \uFFFD"},                    // truncated sequence: one replacement
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},            // surrogate: no maximal subpart is longer than a byte
      {"\xc0\xaf|\xf0\x9f\x98", "\uFFFD\uFFFD|\uFFFD"},  // overlong form; truncated 4-byte sequence
  };
  std::vector<int64_t> keys;
  std::vector<std::string> raw;
  for (size_t i = 0; i < texts.size(); ++i) {
    keys.push_back(static_cast<int64_t>(i + 1));
    raw.push_back(texts[i].first);
  }
  // Written with the Parquet API so the invalid bytes reach the file as they are; the loader must
  // then replace them with U+FFFD.
  write_raw(path, {int64_node("key"), text_node("value")}, {[&](parquet::RowGroupWriter& rg) {
              put_int64(rg, keys);
              put_texts(rg, raw);
            }});
  auto loaded = load_u64_string_hashmap(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  for (size_t i = 0; i < texts.size(); ++i) {
    // Keys are i + 1, matching the keys built above.
    const std::string* text = loaded->first.find(i + 1);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(*text, texts[i].second) << "case " << i;
  }
  expect_dictionary_load_matches(path);
}

TEST(StringMapFileTest, LaterRowOfARepeatedKeyWins) {
  TempDir dir;
  const fs::path path = dir / "repeated.parquet";
  // Key 3 repeats within one row group and key 4 repeats across two row groups, so the expected
  // result shows that rows are applied in file order across row group boundaries, with later rows
  // overwriting earlier ones.
  write_raw(path, {int64_node("key"), text_node("value")},
            {[](parquet::RowGroupWriter& rg) {
               put_int64(rg, {3, 4, 3});
               put_texts(rg, {"first", "four", "second"});
             },
             [](parquet::RowGroupWriter& rg) {
               put_int64(rg, {4});
               put_texts(rg, {"four again"});
             }});
  auto loaded = load_u64_string_hashmap(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_EQ(sorted(loaded->first), (std::map<uint64_t, std::string>{{3, "second"}, {4, "four again"}}));
  expect_dictionary_load_matches(path);
}

TEST(NestedMapFileTest, RowsInTripleOrderAndEmptyInnerMapsDropped) {
  TempDir dir;
  const std::map<uint64_t, std::map<uint64_t, uint64_t>> entries = {
      {2, {{9, 1}, {3, 4}}}, {1, {{5, 5}}}, {7, {}}, {kMax, {{kTop, kMax}, {0, 0}}}};
  const std::vector<KeyValueEntry> footer = {{"file_type", "column_hash_mappings"}, {"table_count", "4"}};
  const fs::path path = dir / "nested.parquet";
  ASSERT_TRUE(save_nested_u64_hashmap(path, nested_map(entries), footer).has_value());

  // Rows are sorted by outer key, then inner key, as unsigned numbers: (1,5,5), (2,3,4), (2,9,1),
  // (kMax,0,0), (kMax,kTop,kMax). Key 7 gives no row, and kMax and kTop read back as -1 and kMin.
  EXPECT_EQ(file_int64_column(path, 0), (std::vector<int64_t>{1, 2, 2, -1, -1}));
  EXPECT_EQ(file_int64_column(path, 1), (std::vector<int64_t>{5, 3, 9, 0, kMin}));
  EXPECT_EQ(file_int64_column(path, 2), (std::vector<int64_t>{5, 4, 1, 0, -1}));
  EXPECT_EQ(row_group_count(path), 1);

  auto loaded = load_nested_u64_hashmap(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  auto expected = entries;
  // Empty inner maps write no rows, so outer key 7 is absent after a load.
  expected.erase(7);
  EXPECT_EQ(sorted(loaded->first), expected);
  EXPECT_EQ(loaded->second, KeyValueMetadata(footer));
}

TEST(NestedMapFileTest, OnlyEmptyInnerMapsGiveNoRowGroup) {
  TempDir dir;
  const fs::path path = dir / "nested.parquet";
  // With no rows at all there is no row group, and an absent footer loads as nullopt, not as an
  // empty list.
  ASSERT_TRUE(save_nested_u64_hashmap(path, nested_map({{7, {}}}), std::nullopt).has_value());
  EXPECT_EQ(row_group_count(path), 0);
  auto loaded = load_nested_u64_hashmap(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_TRUE(loaded->first.empty());
  EXPECT_EQ(loaded->second, std::nullopt);
}

TEST(NestedMapFileTest, LaterRowOfARepeatedPairWins) {
  TempDir dir;
  const fs::path path = dir / "repeated.parquet";
  // The pair (1, 2) appears twice; the later value 20 replaces 10.
  write_raw(path, {int64_node("outer_key"), int64_node("inner_key"), int64_node("inner_value")},
            {[](parquet::RowGroupWriter& rg) {
              put_int64(rg, {1, 1, 1});
              put_int64(rg, {2, 3, 2});
              put_int64(rg, {10, 30, 20});
            }});
  auto loaded = load_nested_u64_hashmap(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_EQ(sorted(loaded->first), (std::map<uint64_t, std::map<uint64_t, uint64_t>>{{1, {{2, 20}, {3, 30}}}}));
}

TEST(MapFileFooterTest, AbsentEmptyAndOrderedListsComeBackUnchanged) {
  TempDir dir;
  // Absent, empty and non-empty footers must stay distinct. The third list is unsorted and repeats
  // "a", so it checks that order and duplicate keys survive.
  const std::vector<KeyValueMetadata> lists = {
      std::nullopt,
      std::vector<KeyValueEntry>{},
      std::vector<KeyValueEntry>{{"z", "last letter"}, {"a", ""}, {"m", "ünï"}, {"a", "again"}},
  };
  for (size_t i = 0; i < lists.size(); ++i) {
    const fs::path strings = dir / ("strings" + std::to_string(i) + ".parquet");
    const fs::path nested = dir / ("nested" + std::to_string(i) + ".parquet");
    ASSERT_TRUE(save_u64_string_hashmap(strings, string_map({{1, "x"}}), lists[i]).has_value());
    ASSERT_TRUE(save_nested_u64_hashmap(nested, nested_map({{1, {{2, 3}}}}), lists[i]).has_value());
    auto loaded_strings = load_u64_string_hashmap(strings);
    auto loaded_nested = load_nested_u64_hashmap(nested);
    ASSERT_TRUE(loaded_strings.has_value() && loaded_nested.has_value());
    EXPECT_EQ(loaded_strings->second, lists[i]) << "case " << i;
    EXPECT_EQ(loaded_nested->second, lists[i]) << "case " << i;
  }
}

TEST(MapFileFooterTest, EntryWithoutValueIsRefusedBeforeTheFileIsTouched) {
  TempDir dir;
  // An entry whose value is nullopt cannot be written. Both savers refuse it with a Serialization
  // error before creating the file, so no file exists afterwards.
  const KeyValueMetadata footer = std::vector<KeyValueEntry>{{"a", "1"}, {"no value", std::nullopt}};
  const std::string expected = "Serialization error: Key-value metadata entry without a value: \"no value\"";
  EXPECT_EQ(failure(save_u64_string_hashmap(dir / "s.parquet", string_map({{1, "x"}}), footer)), expected);
  EXPECT_EQ(failure(save_nested_u64_hashmap(dir / "n.parquet", nested_map({{1, {{2, 3}}}}), footer)), expected);
  EXPECT_FALSE(fs::exists(dir / "s.parquet"));
  EXPECT_FALSE(fs::exists(dir / "n.parquet"));
}

TEST(MapFileIoTest, OpenFailuresAreIoAndForeignBytesAreParquet) {
  TempDir dir;
  // The parent directory does not exist, so opening fails with the OS text for ENOENT, for both
  // saving and loading.
  const fs::path missing = dir.path() / "no such dir" / "map.parquet";
  const std::string not_found = "IO error: No such file or directory (os error 2)";
  EXPECT_EQ(failure(save_u64_string_hashmap(missing, string_map({{1, "x"}}), std::nullopt)), not_found);
  EXPECT_EQ(failure(save_nested_u64_hashmap(missing, NestedU64Map{}, std::nullopt)), not_found);
  EXPECT_EQ(failure(load_u64_string_hashmap(missing)), not_found);
  EXPECT_EQ(failure(load_nested_u64_hashmap(missing)), not_found);

  const fs::path text = dir / "text.parquet";
  std::ofstream(text) << "this is not a Parquet file at all, only some text";
  // Bytes that open but are not Parquet, and a directory path, give Parquet errors rather than IO
  // errors.
  EXPECT_TRUE(failure(load_u64_string_hashmap(text)).starts_with("Parquet error: "));
  EXPECT_TRUE(failure(load_nested_u64_hashmap(text)).starts_with("Parquet error: "));
  EXPECT_TRUE(failure(load_u64_string_hashmap(dir.path())).starts_with("Parquet error: "));
}

TEST(MapFileIoTest, SavingTruncatesAnExistingFile) {
  TempDir dir;
  const fs::path path = dir / "map.parquet";
  // Parquet is read from its footer at the end of the file, so bytes left over from the larger
  // first save would corrupt the second file if the save did not truncate.
  std::map<uint64_t, std::string> big;
  for (uint64_t i = 1; i <= 1000; ++i) big.emplace(i, std::string(100, 'x'));
  ASSERT_TRUE(save_u64_string_hashmap(path, string_map(big), std::nullopt).has_value());
  ASSERT_TRUE(save_u64_string_hashmap(path, string_map({{2, "two"}}), std::nullopt).has_value());
  auto loaded = load_u64_string_hashmap(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_EQ(sorted(loaded->first), (std::map<uint64_t, std::string>{{2, "two"}}));
}

// Files that are Parquet but not what the map formats promise: each is
// refused, never read short.
TEST(MapFileReadTest, MalformedFilesAreRefused) {
  // Each case has its own schema, a one-row-group fill and the exact error expected; `nested`
  // picks which loader reads the file. Together they cover wrong physical types, missing columns,
  // row counts the values fall short of, nulls and repetition.
  TempDir dir;
  struct Case {
    std::string name;
    bool nested;
    parquet::schema::NodeVector fields;
    RowGroupFill fill;
    std::string display;
  };
  const std::vector<Case> cases = {
      {"float keys",
       false,
       {double_node("key"), text_node("value")},
       [](auto& rg) {
         put_double(rg, {1.0});
         put_texts(rg, {"a"});
       },
       "Deserialization error: Expected Int64 column for keys"},
      {"integer values",
       false,
       {int64_node("key"), int64_node("value")},
       [](auto& rg) {
         put_int64(rg, {1});
         put_int64(rg, {2});
       },
       "Deserialization error: Expected ByteArray column for values"},
      {"float outer keys",
       true,
       {double_node("o"), int64_node("i"), int64_node("v")},
       [](auto& rg) {
         put_double(rg, {1.0});
         put_int64(rg, {1});
         put_int64(rg, {1});
       },
       "Deserialization error: Expected Int64 column for outer_keys"},
      {"float inner keys",
       true,
       {int64_node("o"), double_node("i"), int64_node("v")},
       [](auto& rg) {
         put_int64(rg, {1});
         put_double(rg, {1.0});
         put_int64(rg, {1});
       },
       "Deserialization error: Expected Int64 column for inner_keys"},
      {"float inner values",
       true,
       {int64_node("o"), int64_node("i"), double_node("v")},
       [](auto& rg) {
         put_int64(rg, {1});
         put_int64(rg, {1});
         put_double(rg, {1.0});
       },
       "Deserialization error: Expected Int64 column for inner_values"},
      {"no value column",
       false,
       {int64_node("key")},
       [](auto& rg) { put_int64(rg, {1, 2, 3}); },
       "Deserialization error: Missing column for values in row group 0"},
      {"no inner value column",
       true,
       {int64_node("o"), int64_node("i")},
       [](auto& rg) {
         put_int64(rg, {1});
         put_int64(rg, {2});
       },
       "Deserialization error: Missing column for inner_values in row group 0"},
      // The library takes the row count from the first column that has rows,
      // so an empty first column forges a row group whose keys fall short.
      {"keys short of the row count",
       false,
       {int64_node("key"), text_node("value")},
       [](auto& rg) {
         put_int64(rg, {});
         put_texts(rg, {"a", "b", "c"});
       },
       "Deserialization error: Column for keys in row group 0 holds 0 values, the row group declares 3 rows"},
      {"outer keys short of the row count",
       true,
       {int64_node("o"), int64_node("i"), int64_node("v")},
       [](auto& rg) {
         put_int64(rg, {});
         put_int64(rg, {});
         put_int64(rg, {7, 8});
       },
       "Deserialization error: Column for outer_keys in row group 0 holds 0 values, the row group declares 2 rows"},
      {"null key",
       false,
       {int64_node("key", Repetition::OPTIONAL), text_node("value")},
       [](auto& rg) {
         // One value with definition levels {1, 0} makes two rows, the second null, so the key
         // column has a null while the text column has two rows.
         put_int64(rg, {1}, {1, 0});
         put_texts(rg, {"a", "b"});
       },
       "Deserialization error: Null in column for keys in row group 0"},
      {"null value",
       false,
       {int64_node("key"), text_node("value", Repetition::OPTIONAL)},
       [](auto& rg) {
         put_int64(rg, {1, 2});
         // Written by hand because put_texts passes no definition levels. The levels {0, 1} make
         // the first row null, and the single value "b" belongs to the second row.
         auto* column = static_cast<parquet::ByteArrayWriter*>(rg.NextColumn());
         const int16_t defs[] = {0, 1};
         const parquet::ByteArray value(1, reinterpret_cast<const uint8_t*>("b"));
         column->WriteBatch(2, defs, nullptr, &value);
       },
       "Deserialization error: Null in column for values in row group 0"},
      {"repeated keys",
       false,
       {int64_node("key", Repetition::REPEATED), text_node("value")},
       [](auto& rg) {
         // Repetition levels {0, 1} put both values into one record, so the key column holds 2
         // values in 1 row, matching the single text row.
         put_int64(rg, {1, 2}, {1, 1}, {0, 1});
         put_texts(rg, {"a"});
       },
       "Deserialization error: Repeated column for keys in row group 0"},
  };
  for (const Case& c : cases) {
    const fs::path path = dir / (c.name + ".parquet");
    // Each case writes its own file named after the case, so a failure message names the file.
    write_raw(path, c.fields, {c.fill});
    EXPECT_EQ(c.nested ? failure(load_nested_u64_hashmap(path)) : failure(load_u64_string_hashmap(path)), c.display)
        << c.name;
  }
}

// Optional columns without nulls, as general-purpose writers produce them,
// hold every row and are read.
TEST(MapFileReadTest, OptionalColumnsWithoutNullsAreRead) {
  TempDir dir;
  const fs::path path = dir / "optional.parquet";
  // Both columns are OPTIONAL but every definition level is 1. This shows that the loader refuses
  // actual nulls rather than refusing the OPTIONAL repetition itself.
  write_raw(path, {int64_node("key", Repetition::OPTIONAL), text_node("value", Repetition::OPTIONAL)},
            {[](parquet::RowGroupWriter& rg) {
              put_int64(rg, {1, 2}, {1, 1});
              auto* column = static_cast<parquet::ByteArrayWriter*>(rg.NextColumn());
              const int16_t defs[] = {1, 1};
              const parquet::ByteArray values[] = {{1, reinterpret_cast<const uint8_t*>("a")},
                                                   {1, reinterpret_cast<const uint8_t*>("b")}};
              column->WriteBatch(2, defs, nullptr, values);
            }});
  auto loaded = load_u64_string_hashmap(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_EQ(sorted(loaded->first), (std::map<uint64_t, std::string>{{1, "a"}, {2, "b"}}));
}

// A row count far beyond the values present must cost no allocation of its
// size (under AddressSanitizer such an allocation aborts the test) and must
// not read short.
TEST(MapFileReadTest, ForgedHugeRowCountIsRefusedWithoutAllocatingIt) {
  TempDir dir;
  constexpr int64_t kHuge = int64_t{1} << 40;
  const fs::path strings = dir / "strings.parquet";
  const fs::path nested = dir / "nested.parquet";
  // Each file starts with 3 rows in one row group.
  ASSERT_TRUE(save_u64_string_hashmap(strings, string_map({{1, "a"}, {2, "b"}, {3, "c"}}), std::nullopt));
  ASSERT_TRUE(save_nested_u64_hashmap(nested, nested_map({{1, {{1, 1}, {2, 2}, {3, 3}}}}), std::nullopt));
  // forge_row_count replaces the declared count of 3 with 2^40. The loader must compare the values
  // actually present with that count before sizing anything by it; the expected text ends with
  // "1099511627776 rows".
  ASSERT_TRUE(forge_row_count(strings, 3, kHuge));
  ASSERT_TRUE(forge_row_count(nested, 3, kHuge));
  EXPECT_EQ(failure(load_u64_string_hashmap(strings)),
            "Deserialization error: Column for keys in row group 0 holds 3 values, the row group declares " +
                std::to_string(kHuge) + " rows");
  EXPECT_EQ(failure(load_nested_u64_hashmap(nested)),
            "Deserialization error: Column for outer_keys in row group 0 holds 3 values, the row group declares " +
                std::to_string(kHuge) + " rows");
}

TEST(MapFileReadTest, TruncatedFilesAreRefused) {
  TempDir dir;
  std::map<uint64_t, std::string> entries;
  // 1000 entries, and nested keys spread over outer keys 0 to 6, give files large enough that the
  // cuts land inside real data.
  for (uint64_t i = 1; i <= 1000; ++i) entries.emplace(i, "value " + std::to_string(i));
  std::map<uint64_t, std::map<uint64_t, uint64_t>> nested;
  for (uint64_t i = 1; i <= 1000; ++i) nested[i % 7][i] = i * 3;
  const fs::path strings = dir / "strings.parquet";
  const fs::path nested_path = dir / "nested.parquet";
  ASSERT_TRUE(save_u64_string_hashmap(strings, string_map(entries), std::nullopt).has_value());
  ASSERT_TRUE(save_nested_u64_hashmap(nested_path, nested_map(nested), std::nullopt).has_value());
  for (const fs::path& path : {strings, nested_path}) {
    const auto size = fs::file_size(path);
    // The cuts shrink the same file in turn: one byte short (the closing magic is broken), then
    // half, then only 4 bytes, then empty. Each smaller cut applies to the already-cut file, and
    // every one must give a Parquet error.
    for (const auto cut : {size - 1, size / 2, uintmax_t{4}, uintmax_t{0}}) {
      fs::resize_file(path, cut);
      const std::string error =
          path == strings ? failure(load_u64_string_hashmap(path)) : failure(load_nested_u64_hashmap(path));
      EXPECT_TRUE(error.starts_with("Parquet error: ")) << path << " cut to " << cut << ": " << error;
    }
  }
}

}  // namespace
}  // namespace vv
