#include "view/operations/like_match.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vv {
namespace {

struct Case {
  std::string pattern;
  std::string value;
  bool matches;
};

TEST(LikeMatchTest, Like) {
  const std::vector<Case> cases = {
      {"a%c", "abc", true},
      {"a%c", "abcd", false},
      {"a%c", "ac", true},
      {"a%c", "xac", false},
      {"a_c", "abc", true},
      {"a_c",
       "a\xC3\xA9"
       "c",
       true},  // é is one code point of two bytes
      {"a_c",
       "a\xF0\x9F\x98\x80"
       "c",
       true},  // so is an emoji of four
      {"a_c", "ac", false},
      {"a_c", "abbc", false},
      {"a__c",
       "a\xC3\xA9"
       "c",
       false},
      {"%", "", true},
      {"%", "anything", true},
      {"%%%", "", true},
      {"_", "", false},
      {"_", "\xC3\xA9", true},
      {"_", "ab", false},
      {"", "", true},
      {"", "a", false},
      {"abc", "abc", true},
      {"abc", "xabcx", false},  // the whole text, not a substring
      {"%abc%", "xabcx", true},
      {"%b", "abb", true},
      {"a%b%c", "aXbYbZc", true},
      {"a%b%c", "aXcYb", false},
      {"%a_", "bananas", true},
      {"%a_", "banana", false},
      {"%_%", "", false},
      {"\xC3\xA9%", "\xC3\xA9t\xC3\xA9", true},
      {"\xC3\xA9", "\xC3\x89", false},  // LIKE is case-sensitive
      {"A%", "abc", false},
      {"\\%", "\\abc", true},  // no escape character: a backslash is a plain character
      {"a\\_", "a_", false},
      // A byte that is not valid UTF-8 is one character matching only itself.
      {"_", "\xFF", true},
      {"a\xFF", "a\xFF", true},
      {"a\xFF", "a\xFE", false},
      {"__", "\xC3", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(like_match(c.value, c.pattern), c.matches) << "pattern '" << c.pattern << "' value '" << c.value << "'";
}

TEST(LikeMatchTest, ILikeFoldsBothSides) {
  const std::vector<Case> cases = {
      {"ABC", "abc", true},
      {"%abc%", "xABCx", true},
      {"ABC", "xabcx", false},
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82", true},  // ΣΑΣ against σας
      {"%\xCE\xA3%", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", true},        // %Σ% against ΟΔΟΣ
      {"%\xCF\x82", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", true},         // a final ς matches Σ
      {"stra\xC3\x9F"
       "e",
       "STRASSE", true},  // ß folds to ss
      {"stra_e",
       "stra\xC3\x9F"
       "e",
       false},                                           // ... which is two characters
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9", true},  // ÉTÉ against été
      {"_", "\xC3\x89", true},
      {"a%", "B", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ilike_match(c.value, c.pattern), c.matches) << "pattern '" << c.pattern << "' value '" << c.value << "'";
}

TEST(LikeMatchTest, FoldCase) {
  EXPECT_EQ(fold_case("ABC xyz 09_%"), "abc xyz 09_%");
  EXPECT_EQ(fold_case("\xCE\xA3\xCF\x82\xCF\x83"), "\xCF\x83\xCF\x83\xCF\x83");  // Σςσ
  EXPECT_EQ(fold_case("\xC3\x9F"), "ss");
  EXPECT_EQ(fold_case("\xE2\x84\xAA"), "k");  // the Kelvin sign
  EXPECT_EQ(fold_case("A\xFF"
                      "B\xC3"),
            "a\xFF"
            "b\xC3");  // invalid bytes stay as they are
  EXPECT_EQ(fold_case(""), "");
}

TEST(LikeMatchTest, PathologicalPatternsStayLinearish) {
  const std::string as(200000, 'a');
  EXPECT_FALSE(like_match(as, "%a%a%a%a%a%b"));
  EXPECT_TRUE(like_match(as + "b", "%a%a%a%a%a%b"));
  EXPECT_FALSE(like_match(as, "%" + std::string(50, 'a') + "b%"));
  EXPECT_FALSE(ilike_match(as, "%A%A%A%A%A%B"));
  EXPECT_TRUE(like_match(as, "%" + std::string(100, '_')));
  EXPECT_FALSE(like_match(std::string(100, 'a'), std::string(101, '_') + "%"));
}

TEST(LikeMatchTest, StartsEndsContainsAreLiteral) {
  EXPECT_TRUE(text_starts_with("abc", ""));
  EXPECT_TRUE(text_starts_with("abc", "ab"));
  EXPECT_FALSE(text_starts_with("abc", "b"));
  EXPECT_FALSE(text_starts_with("ab", "abc"));
  EXPECT_TRUE(text_ends_with("abc", ""));
  EXPECT_TRUE(text_ends_with("abc", "bc"));
  EXPECT_FALSE(text_ends_with("bc", "abc"));  // a suffix longer than the text
  EXPECT_TRUE(text_contains("", ""));
  EXPECT_TRUE(text_contains("xabcx", "abc"));
  EXPECT_FALSE(text_contains("xabcx", "a%c"));  // `%` is a plain character here
  EXPECT_TRUE(text_contains("50% off", "0%"));
  EXPECT_FALSE(text_starts_with("abc", "_"));
}

}  // namespace
}  // namespace vv
