/*
 * Maps keyword words to Keyword values and back. kTexts is built from the same X-macro list as the
 * enum, with a leading "" so that index i holds the text of enum value i and Keyword::None is 0.
 * At compile time kTable stores every keyword number in an open-addressing hash table keyed on the
 * upper-cased text. lookup_keyword upper-cases the word once and then probes that table.
 */
#include "sql/parser/keywords.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace vv::sql {
namespace {

constexpr std::string_view kTexts[] = {"",
#define VV_SQL_KEYWORD_TEXT(name, text) text,
                                       VV_SQL_KEYWORDS(VV_SQL_KEYWORD_TEXT)
#undef VV_SQL_KEYWORD_TEXT
};

constexpr size_t kCount = std::size(kTexts) - 1;
// Words longer than every keyword cannot match, and the same bound sizes the stack buffer in
// lookup_keyword.
constexpr size_t kLongest = std::ranges::max(kTexts, {}, &std::string_view::size).size();

constexpr char upper_case(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// FNV-1a over the upper-cased bytes.
constexpr uint32_t hash_upper(std::string_view word) {
  uint32_t hash = 2166136261u;
  for (const char c : word) hash = (hash ^ static_cast<uint8_t>(upper_case(c))) * 16777619u;
  return hash;
}

// An open-addressing table of keyword numbers (0 marks a free slot), at most
// a third full, so that a look-up compares one or two texts.
constexpr size_t kSlots = 512;
static_assert(kCount * 3 < kSlots);
constexpr std::array<uint16_t, kSlots> kTable = [] {
  std::array<uint16_t, kSlots> table{};
  for (size_t i = 1; i <= kCount; ++i) {
    // The mask works as a modulo only because kSlots is a power of two.
    size_t slot = hash_upper(kTexts[i]) & (kSlots - 1);
    while (table[slot] != 0) slot = (slot + 1) & (kSlots - 1);
    table[slot] = static_cast<uint16_t>(i);
  }
  return table;
}();

}  // namespace

Keyword lookup_keyword(std::string_view word) {
  if (word.empty() || word.size() > kLongest) return Keyword::None;
  char upper[kLongest];
  for (size_t i = 0; i < word.size(); ++i) upper[i] = upper_case(word[i]);
  const std::string_view key(upper, word.size());
  // Probing stops at the first free slot. The static_assert keeps the table under a third full, so
  // a free slot always exists and the loop ends.
  for (size_t slot = hash_upper(key) & (kSlots - 1); kTable[slot] != 0; slot = (slot + 1) & (kSlots - 1)) {
    if (kTexts[kTable[slot]] == key) return static_cast<Keyword>(kTable[slot]);
  }
  return Keyword::None;
}

std::string_view keyword_text(Keyword keyword) { return kTexts[static_cast<size_t>(keyword)]; }

}  // namespace vv::sql
