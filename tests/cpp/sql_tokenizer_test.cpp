/*
 * Tests the SQL tokenizer by flattening each token list into one "kind:value" string, so every
 * case compares against a single expected line. The cases cover keywords in any case, quoted
 * identifiers with doubled delimiters, the string literal forms, dollar quotes and placeholders,
 * how numbers split, operators, nested comments and non-ASCII words. Further tests check that raw
 * keeps a token as written while value holds its unescaped text. They also check that position_at
 * treats \n, \r\n and a lone \r as line breaks and a multi-byte character as one column, that
 * error texts end with that position, and that keyword lookup ignores case.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/parser/tokenizer.h"

namespace vv::sql {
namespace {

// "kind:value" for every token but the final Eof, keywords marked with a '!'.
std::string tokens_of(std::string_view sql) {
  auto tokens = tokenize(sql);
  // On failure the whole result is the error text, so the error test can reuse this helper by
  // expecting "error: " plus the message.
  if (!tokens) return "error: " + tokens.error().text();
  std::string out;
  for (const Token& token : tokens->tokens) {
    if (token.kind == TokenKind::Eof) break;
    if (!out.empty()) out += ' ';
    switch (token.kind) {
      case TokenKind::Word:
        // Words get one of three prefixes, with keywords tested first: "kw:", then "q" plus the
        // quote character for quoted words, then "w:". The expected q":Select shows that a quoted
        // word carries no keyword.
        out += token.keyword != Keyword::None ? "kw:" : token.quote != 0 ? std::string("q") + token.quote + ":" : "w:";
        break;
      case TokenKind::Number: out += "n:"; break;
      case TokenKind::SingleQuotedString: out += "s:"; break;
      case TokenKind::NationalString: out += "ns:"; break;
      case TokenKind::HexString: out += "hex:"; break;
      case TokenKind::EscapedString: out += "es:"; break;
      case TokenKind::DollarQuotedString: out += "ds:"; break;
      case TokenKind::Placeholder: out += "p:"; break;
      // Operators and punctuation land here; Eof never does, since the loop breaks on it first.
      default: out += "op:"; break;
    }
    // The unescaped value is printed, not raw, so 'it''s' shows as s:it's and `c``d` as q`:c`d.
    out += token.value;
  }
  return out;
}

TEST(SqlTokenizerTest, Tokens) {
  // In the number cases, "1e" has no exponent digits, so the e becomes a word. "1.2.3" splits into
  // 1.2 and .3. "-5" is an operator then a number.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SELECT a FROM t", "kw:SELECT w:a kw:FROM w:t"},
      {"select Abc fRoM T1_$x", "kw:select w:Abc kw:fRoM w:T1_$x"},
      {"\"Select\" `from` \"a\"\"b\" `c``d`", "q\":Select q`:from q\":a\"b q`:c`d"},
      {"'it''s' 'a\\b' ''", "s:it's s:a\\b s:"},
      {"N'n' x'ff' 0x1F E'a\\tb\\'c'", "ns:n hex:ff hex:1F es:a\tb'c"},
      {"$$x;y$$ $t$a$$b$t$ ? $1 $name", "ds:x;y ds:a$$b p:? p:$1 p:$name"},
      {"1 1.5 .5 1. 1e10 1.5E-3 1e 1.2.3", "n:1 n:1.5 n:.5 n:1. n:1e10 n:1.5E-3 n:1 w:e n:1.2 n:.3"},
      {"-5", "op:- n:5"},
      {"a=b<>c!=d<=e>=f<g>h", "w:a op:= w:b op:<> w:c op:!= w:d op:<= w:e op:>= w:f op:< w:g op:> w:h"},
      {"a||b+c-d*e/f%g", "w:a op:|| w:b op:+ w:c op:- w:d op:* w:e op:/ w:f op:% w:g"},
      {"f(a => 1, t.*)[];", "w:f op:( w:a op:=> n:1 op:, w:t op:. op:* op:) op:[ op:] op:;"},
      {"a -- comment\nb", "w:a w:b"},
      {"a /* one /* nested */ still */ b", "w:a w:b"},
      {"a/**/b--", "w:a w:b"},
      {"größe_ñ", "w:größe_ñ"},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(tokens_of(sql), expected) << sql;
}

TEST(SqlTokenizerTest, RawTextIsTheTokenAsWritten) {
  auto tokens = tokenize("  \"a\"\"b\" 'x''y'");
  ASSERT_TRUE(tokens.has_value());
  // Leading spaces are skipped; raw keeps both outer quotes and the doubled inner quote.
  EXPECT_EQ(tokens->tokens[0].raw, "\"a\"\"b\"");
  EXPECT_EQ(tokens->tokens[0].value, "a\"b");
  EXPECT_EQ(tokens->tokens[1].raw, "'x''y'");
  EXPECT_EQ(tokens->tokens[1].value, "x'y");
  EXPECT_EQ(tokens->tokens[2].kind, TokenKind::Eof);
  // Unescaped texts live in the token store and survive a move of it.
  Tokens moved = std::move(*tokens);
  EXPECT_EQ(moved.tokens[0].value, "a\"b");
}

TEST(SqlTokenizerTest, PositionsCountLinesAndCharacters) {
  const std::string text = "ab\ncd\r\nef\rgh é x";
  const std::vector<std::pair<size_t, TextPosition>> cases = {
      {0, {1, 1}},
      {1, {1, 2}},
      {3, {2, 1}},
      {7, {3, 1}},
      {10, {4, 1}},
      {13, {4, 4}},
      // é is two bytes and one column: x is at byte 16 and column 6.
      {16, {4, 6}},
  };
  for (const auto& [offset, position] : cases) {
    const TextPosition got = position_at(text, offset);
    EXPECT_EQ(got.line, position.line) << offset;
    EXPECT_EQ(got.column, position.column) << offset;
  }
}

TEST(SqlTokenizerTest, ErrorsEndWithThePosition) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SELECT 'abc", "Unterminated string literal at Line: 1, Column 8"},
      {"SELECT\n  N'abc", "Unterminated string literal at Line: 2, Column 3"},
      {"SELECT E'abc\\'", "Unterminated encoded string literal at Line: 1, Column 8"},
      {"SELECT \"abc", "Expected close delimiter '\"' before EOF at Line: 1, Column 8"},
      {"SELECT `abc", "Expected close delimiter '`' before EOF at Line: 1, Column 8"},
      {"SELECT 1 /* a /* b */", "Unterminated multi-line comment at Line: 1, Column 10"},
      {"SELECT $$abc", "Unterminated dollar-quoted string at Line: 1, Column 8"},
      {"SELECT a @ b", "Unexpected character \"@\" at Line: 1, Column 10"},
      {"SELECT a ! b", "Unexpected character \"!\" at Line: 1, Column 10"},
      {"SELECT a | b", "Unexpected character \"|\" at Line: 1, Column 10"},
      {"SELECT $", "Unexpected character \"$\" at Line: 1, Column 8"},
      {"SELECT 'é' \x01", "Unexpected character \"\\u{1}\" at Line: 1, Column 12"},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(tokens_of(sql), "error: " + expected) << sql;
}

TEST(SqlTokenizerTest, KeywordsAreFoundInAnyCase) {
  EXPECT_EQ(lookup_keyword("select"), Keyword::Select);
  EXPECT_EQ(lookup_keyword("SeLeCt"), Keyword::Select);
  EXPECT_EQ(lookup_keyword("AUTO_INCREMENT"), Keyword::AutoIncrement);
  // Only whole words match: a trailing extra letter, an empty string or an over-long word all give
  // None.
  EXPECT_EQ(lookup_keyword("selects"), Keyword::None);
  EXPECT_EQ(lookup_keyword(""), Keyword::None);
  EXPECT_EQ(lookup_keyword("a_very_long_word_that_is_no_keyword"), Keyword::None);
  EXPECT_EQ(keyword_text(Keyword::Intersect), "INTERSECT");
}

}  // namespace
}  // namespace vv::sql
