#pragma once
// The SQL tokenizer. It cuts SQL text into tokens for the parser: words
// (keywords and identifiers, unquoted or delimited by "..." or `...`),
// numbers (kept as written), quoted strings (unescaped), placeholders and
// punctuation. Blanks and comments (-- to the end of the line, /* ... */
// nesting) separate tokens and are dropped.
//
// Tokens are views: `raw` always points into the SQL text, and `value` into
// the SQL text or into the owning `Tokens` object's own store, so the caller
// keeps both alive while it reads the tokens.

#include <cstdint>
#include <expected>
#include <forward_list>
#include <string>
#include <string_view>
#include <vector>

#include "sql/parser/keywords.h"

namespace vv::sql {

enum class TokenKind : uint8_t {
  Eof,
  Word,                // an identifier or keyword; `quote` tells which delimiter it had
  Number,              // digits with an optional fraction and exponent, as written
  SingleQuotedString,  // '...'
  NationalString,      // N'...'
  HexString,           // X'...' or 0x...
  EscapedString,       // E'...' with backslash escapes
  DollarQuotedString,  // $$...$$ or $tag$...$tag$
  Placeholder,         // ?, $1, $name
  Comma,
  Semicolon,
  LParen,
  RParen,
  LBracket,
  RBracket,
  Period,
  Plus,
  Minus,
  Mul,
  Div,
  Mod,
  Concat,  // ||
  Eq,      // =
  Neq,     // <> or !=
  Lt,
  LtEq,
  Gt,
  GtEq,
  Arrow,  // =>
};

struct Token {
  TokenKind kind = TokenKind::Eof;
  Keyword keyword = Keyword::None;  // unquoted words only
  char quote = 0;                   // words: 0, '"' or '`'
  std::string_view raw;             // the token as written; empty at the end of the text
  // Words: the name (delimiters removed, doubled delimiters made single);
  // strings: the unescaped content; hexadecimal strings: the digits; numbers
  // and placeholders: as written.
  std::string_view value;

  bool is(Keyword k) const { return keyword == k; }
};

// A position in the text: line and column count from 1; a column counts
// characters (UTF-8 code points); CR LF, LF and a lone CR each end a line.
struct TextPosition {
  uint32_t line = 1;
  uint32_t column = 1;
};

// The position of the byte at `offset` of `text`.
TextPosition position_at(std::string_view text, size_t offset);

// The text every position-bearing message ends with: " at Line: {line}, Column {column}".
std::string position_suffix(TextPosition position);

struct TokenizerError {
  std::string message;
  TextPosition position;

  // The message followed by the position suffix.
  std::string text() const;
};

struct Tokens {
  std::vector<Token> tokens;               // ends with one Eof token
  std::forward_list<std::string> escaped;  // texts that differ from the source once unescaped
};

// Tokenizes the whole text; fails at the first character that starts no token
// and at an unterminated string, delimited identifier or block comment (the
// position is that of its opening delimiter).
std::expected<Tokens, TokenizerError> tokenize(std::string_view sql);

}  // namespace vv::sql
