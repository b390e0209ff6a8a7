/*
 * Maps keyword enum values to their texts by index into a table built from the VV_SQL_KEYWORDS
 * list, and finds the value of a word by binary search in a sorted copy of that table, after
 * folding ASCII letters to upper case.
 */
#include "sql/keywords.h"

#include <algorithm>
#include <array>
#include <utility>

namespace vv::sql {
namespace {

constexpr std::string_view kTexts[] = {
    "",
#define VV_SQL_KEYWORD_TEXT(name, text) text,
    VV_SQL_KEYWORDS(VV_SQL_KEYWORD_TEXT)
#undef VV_SQL_KEYWORD_TEXT
};

// Slot 0 holds no keyword, so the count leaves it out, and enum value i reads its text from
// kTexts[i].
constexpr size_t kCount = std::size(kTexts) - 1;
constexpr size_t kLongest = std::ranges::max(kTexts, {}, &std::string_view::size).size();

// The keywords sorted by text, for a binary search.
constexpr std::array<std::pair<std::string_view, Keyword>, kCount> kSorted = [] {
  std::array<std::pair<std::string_view, Keyword>, kCount> sorted{};
  for (size_t i = 0; i < kCount; ++i) sorted[i] = {kTexts[i + 1], static_cast<Keyword>(i + 1)};
  std::ranges::sort(sorted, {}, &std::pair<std::string_view, Keyword>::first);
  return sorted;
}();

}  // namespace

Keyword lookup_keyword(std::string_view word) {
  // A longer word cannot match any keyword, and this check also keeps the fixed buffer below from
  // overflowing.
  if (word.size() > kLongest) return Keyword::None;
  char upper[kLongest];
  for (size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    upper[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  const std::string_view key(upper, word.size());
  const auto it = std::ranges::lower_bound(kSorted, key, {}, &std::pair<std::string_view, Keyword>::first);
  if (it != kSorted.end() && it->first == key) return it->second;
  return Keyword::None;
}

std::string_view keyword_text(Keyword keyword) { return kTexts[static_cast<size_t>(keyword)]; }

}  // namespace vv::sql
