#include "table/utils/name_hash.h"

#include <gtest/gtest.h>

#include <set>

#include "manipulation/utils/string_dictionary.h"

namespace vv {
namespace {

TEST(NameHashTest, KnownValues) {
  const std::vector<std::pair<std::string, uint64_t>> cases = {
      {"schema_row_id", 0x9f49ba7498fb8fb0ULL},
      {"table_name_hash", 0x861fb79023b20e54ULL},
      {"column_row_id", 0x5bcdf94416d0b353ULL},
      {"key", 0x6a3ab4165861bf49ULL},
      // The published SipHash-2-4 vector for the empty message under the zero key.
      {"", 0x1e924b9d737700d7ULL},
  };
  for (const auto& [text, hash] : cases) EXPECT_EQ(name_hash(text), hash) << text;
}

TEST(NameHashTest, ByteExact) {
  EXPECT_NE(name_hash("Name"), name_hash("name"));
  EXPECT_NE(name_hash("name"), name_hash("name "));
  EXPECT_NE(name_hash(std::string("a\0", 2)), name_hash("a"));
  // Every length of the last partial block is distinguished.
  std::set<uint64_t> seen;
  std::string text;
  for (int i = 0; i < 40; ++i) {
    EXPECT_TRUE(seen.insert(name_hash(text)).second) << i;
    text += 'x';
  }
}

TEST(StringDictionaryTest, KeepsTheFirstTextOfAHash) {
  StringDictionary dictionary;
  const uint64_t key = dictionary.get_or_register("alpha");
  EXPECT_EQ(key, name_hash("alpha"));
  EXPECT_EQ(dictionary.get_or_register("alpha"), key);
  EXPECT_EQ(dictionary.size(), 1u);
  // A different text under an existing key (forced here) never replaces the first.
  dictionary.register_hashed(name_hash("beta"), "first");
  EXPECT_EQ(dictionary.get_or_register("beta"), name_hash("beta"));
  EXPECT_EQ(dictionary.find(name_hash("beta")), "first");
  EXPECT_EQ(dictionary.get_or_register(""), name_hash(""));
  EXPECT_EQ(dictionary.find(name_hash("")), "");
  EXPECT_EQ(dictionary.find(name_hash("never")), std::nullopt);
}

// Texts are kept behind their length in shared chunks: lengths whose
// prefix takes one, two and three bytes, texts holding NUL bytes, and texts
// large enough for a chunk of their own all read back whole, also after
// many more were added.
TEST(StringDictionaryTest, TextsOfEveryLengthReadBackWhole) {
  StringDictionary dictionary;
  std::vector<std::pair<uint64_t, std::string>> kept;
  for (const size_t length : {0, 1, 127, 128, 300, 16383, 16384, 70000, 300000}) {
    std::string text(length, 'a');
    for (size_t i = 0; i < length; i += 7) text[i] = static_cast<char>(i % 251);
    kept.emplace_back(dictionary.get_or_register(text), text);
  }
  for (int i = 0; i < 20000; ++i) {
    const std::string text = "text " + std::to_string(i);
    kept.emplace_back(dictionary.get_or_register(text), text);
  }
  ASSERT_EQ(dictionary.size(), kept.size());
  for (const auto& [hash, text] : kept) EXPECT_EQ(dictionary.find(hash), text) << text.size();
  size_t visited = 0;
  dictionary.for_each([&](uint64_t hash, std::string_view text) {
    ++visited;
    EXPECT_EQ(name_hash(text), hash);
  });
  EXPECT_EQ(visited, kept.size());
}

}  // namespace
}  // namespace vv
