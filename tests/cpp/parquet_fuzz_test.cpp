// Seeded mutations of our three Parquet files (a table data file, a string
// map file and a nested map file): every read must end in a value or an
// error, never in a crash, a hang or a sanitizer finding.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "manipulation/utils/parquet_native.h"
#include "parquet_forge.h"
#include "table/storage/table2.h"

namespace vv {
namespace {

using namespace forge;

std::string mutate(std::string bytes, std::mt19937_64& rng) {
  const int kind = static_cast<int>(rng() % 4);
  if (bytes.empty()) return bytes;
  if (kind == 0) {  // truncate
    bytes.resize(rng() % bytes.size());
    return bytes;
  }
  const int edits = 1 + static_cast<int>(rng() % 8);
  for (int i = 0; i < edits; ++i) {
    // Footers and page headers sit near the end and the start: aim there
    // half of the time.
    const size_t at = rng() % 2 ? rng() % bytes.size() : bytes.size() - 1 - rng() % std::min<size_t>(bytes.size(), 96);
    if (kind == 1)
      bytes[at] = static_cast<char>(rng());
    else if (kind == 2)
      bytes[at] ^= static_cast<char>(1u << (rng() % 8));
    else
      bytes[at] = static_cast<char>(rng() % 2 ? 0 : 0xff);
  }
  return bytes;
}

TEST(ParquetFuzzTest, MutatedFilesReadToAValueOrAnError) {
  TempDir dir;
  Table2 table;
  ASSERT_TRUE(table.add_column(1, Column::new_int64()).has_value());
  ASSERT_TRUE(table.add_column(2, Column::new_string()).has_value());
  ASSERT_TRUE(table.add_column(3, Column::new_uint64()).has_value());
  for (uint64_t row = 1; row <= 300; ++row) {
    Table2::RowValues values;
    if (row % 7) values[1] = static_cast<int64_t>(row * 1000003);
    values[2] = "text " + std::to_string(row % 13);
    values[3] = row << 40;
    ASSERT_TRUE(table.insert_row_with_id(row * 17, std::move(values)).has_value());
  }
  ParquetWriteOptions options;
  options.compression = ParquetCompression::Snappy;
  options.row_group_size = 64;
  const std::string data = dir / "data.parquet";
  ASSERT_TRUE(table.write_parquet_with_options(data, options).has_value());
  U64StringMap strings;
  for (uint64_t key = 1; key <= 200; ++key) strings[key * 7919] = "value " + std::to_string(key);
  const std::string string_map = dir / "strings.parquet";
  ASSERT_TRUE(save_u64_string_hashmap(string_map, strings, std::nullopt).has_value());
  NestedU64Map nested;
  for (uint64_t key = 1; key <= 200; ++key) nested[key % 9][key] = key * 3;
  const std::string nested_map = dir / "nested.parquet";
  ASSERT_TRUE(save_nested_u64_hashmap(nested_map, nested, std::nullopt).has_value());

  std::mt19937_64 rng(20240611);
  const std::string target = dir / "mutated.parquet";
  int values = 0, errors = 0;
  for (const std::string& source : {data, string_map, nested_map}) {
    const std::string original = read_bytes(source);
    for (int i = 0; i < 600; ++i) {
      write_bytes(target, mutate(original, rng));
      bool ok;
      if (source == data)
        ok = Table2::read_parquet_with_ids(target).has_value();
      else if (source == string_map)
        ok = load_u64_string_hashmap(target).has_value();
      else
        ok = load_nested_u64_hashmap(target).has_value();
      ++(ok ? values : errors);
    }
  }
  EXPECT_EQ(values + errors, 1800);
  EXPECT_GT(errors, 0);
}

}  // namespace
}  // namespace vv
