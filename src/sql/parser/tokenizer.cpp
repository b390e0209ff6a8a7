/*
 * Turns SQL text into a vector of tokens in one forward pass, then appends a final default token
 * whose raw view is empty at the end of the text. tokenize creates a Tokenizer whose run
 * alternates skipping blanks and comments with reading one token, chosen in next_token by its
 * first one or two bytes. Tokens hold views into the input, which must outlive them; values
 * rewritten from doubled quotes or escapes live in the result's escaped list instead. The first
 * error stops the run and carries a line and column from position_at.
 */
#include "sql/parser/tokenizer.h"

#include "table/utils/debug_text.h"

namespace vv::sql {
namespace {

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(unsigned char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Every byte of a multi-byte UTF-8 character may stand in a name.
bool is_word_start(unsigned char c) { return is_letter(c) || c == '_' || c >= 0x80; }
// '$' may continue a word but not start one, so a$b is one word while $b goes to dollar().
bool is_word_part(unsigned char c) { return is_word_start(c) || is_digit(c) || c == '$'; }

// Each reader starts with pos_ on a token's first byte and leaves it just past the token; a
// failure only sets failed_ and error_, which run checks after each step, including after
// skipping, where an open block comment fails.
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view sql) : sql_(sql) {}

  std::expected<Tokens, TokenizerError> run() {
    // A rough guess that saves most regrowth: one token per six bytes.
    out_.tokens.reserve(sql_.size() / 6 + 4);
    while (true) {
      skip_blanks_and_comments();
      if (failed_) return std::unexpected(std::move(error_));
      if (pos_ >= sql_.size()) break;
      next_token();
      if (failed_) return std::unexpected(std::move(error_));
    }
    Token eof;
    eof.raw = sql_.substr(sql_.size());
    out_.tokens.push_back(eof);
    return std::move(out_);
  }

 private:
  unsigned char at(size_t i) const { return i < sql_.size() ? static_cast<unsigned char>(sql_[i]) : 0; }

  void fail(std::string message, size_t offset) {
    failed_ = true;
    error_ = TokenizerError{std::move(message), position_at(sql_, offset)};
  }

  // A -- comment stops before the line break, which the next pass skips as a blank.
  void skip_blanks_and_comments() {
    while (pos_ < sql_.size()) {
      const unsigned char c = at(pos_);
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++pos_;
      } else if (c == '-' && at(pos_ + 1) == '-') {
        while (pos_ < sql_.size() && at(pos_) != '\n' && at(pos_) != '\r') ++pos_;
      } else if (c == '/' && at(pos_ + 1) == '*') {
        const size_t start = pos_;
        pos_ += 2;
        size_t depth = 1;
        while (depth > 0) {
          if (pos_ >= sql_.size()) return fail("Unterminated multi-line comment", start);
          if (at(pos_) == '/' && at(pos_ + 1) == '*') {
            ++depth;
            pos_ += 2;
          } else if (at(pos_) == '*' && at(pos_ + 1) == '/') {
            --depth;
            pos_ += 2;
          } else {
            ++pos_;
          }
        }
      } else {
        return;
      }
    }
  }

  // raw always spans start to pos_, so callers move pos_ past the token first; value may be
  // narrower, as for a string without its quotes.
  void push(TokenKind kind, size_t start, std::string_view value) {
    Token token;
    token.kind = kind;
    token.raw = sql_.substr(start, pos_ - start);
    token.value = value;
    out_.tokens.push_back(token);
  }

  void punct(TokenKind kind, size_t length) {
    const size_t start = pos_;
    pos_ += length;
    push(kind, start, sql_.substr(start, length));
  }

  // N', X' and E' are tested before words, so N'a' is a national string while Nabc is a word. A
  // '.' before a digit starts a number like .5. A lone '|' or '!', or any byte with no case here,
  // fails.
  void next_token() {
    const size_t start = pos_;
    const unsigned char c = at(pos_);
    const unsigned char next = at(pos_ + 1);
    if (next == '\'') {
      if (c == 'N' || c == 'n') return quoted_string(TokenKind::NationalString, start, 1);
      if (c == 'X' || c == 'x') return quoted_string(TokenKind::HexString, start, 1);
      if (c == 'E' || c == 'e') return escaped_string(start);
    }
    if (is_word_start(c)) return word(start);
    if (is_digit(c) || (c == '.' && is_digit(next))) return number(start);
    switch (c) {
      case '\'': return quoted_string(TokenKind::SingleQuotedString, start, 0);
      case '"':
      case '`': return delimited_word(start, static_cast<char>(c));
      case '$': return dollar(start);
      case '?': return punct(TokenKind::Placeholder, 1);
      case ',': return punct(TokenKind::Comma, 1);
      case ';': return punct(TokenKind::Semicolon, 1);
      case '(': return punct(TokenKind::LParen, 1);
      case ')': return punct(TokenKind::RParen, 1);
      case '[': return punct(TokenKind::LBracket, 1);
      case ']': return punct(TokenKind::RBracket, 1);
      case '.': return punct(TokenKind::Period, 1);
      case '+': return punct(TokenKind::Plus, 1);
      case '-': return punct(TokenKind::Minus, 1);
      case '*': return punct(TokenKind::Mul, 1);
      case '/': return punct(TokenKind::Div, 1);
      case '%': return punct(TokenKind::Mod, 1);
      case '|':
        if (next == '|') return punct(TokenKind::Concat, 2);
        break;
      case '=':
        if (next == '>') return punct(TokenKind::Arrow, 2);
        return punct(TokenKind::Eq, 1);
      case '!':
        if (next == '=') return punct(TokenKind::Neq, 2);
        break;
      case '<':
        if (next == '=') return punct(TokenKind::LtEq, 2);
        if (next == '>') return punct(TokenKind::Neq, 2);
        return punct(TokenKind::Lt, 1);
      case '>':
        if (next == '=') return punct(TokenKind::GtEq, 2);
        return punct(TokenKind::Gt, 1);
      default: break;
    }
    fail("Unexpected character " + quoted(sql_.substr(start, 1)), start);
  }

  void word(size_t start) {
    while (pos_ < sql_.size() && is_word_part(at(pos_))) ++pos_;
    const std::string_view text = sql_.substr(start, pos_ - start);
    push(TokenKind::Word, start, text);
    out_.tokens.back().keyword = lookup_keyword(text);
  }

  void number(size_t start) {
    // 0x needs a hex digit after it and keeps only the digits: 0x1F gives "1F", while 0x alone is
    // the number 0 and then the word x.
    if (at(pos_) == '0' && (at(pos_ + 1) == 'x' || at(pos_ + 1) == 'X') && is_hex_digit(at(pos_ + 2))) {
      pos_ += 2;
      const size_t digits = pos_;
      while (is_hex_digit(at(pos_))) ++pos_;
      return push(TokenKind::HexString, start, sql_.substr(digits, pos_ - digits));
    }
    while (is_digit(at(pos_))) ++pos_;
    // A '.' without digits after it stays in the number, and a second '.' ends it, so 1.5.2 is 1.5
    // followed by .2.
    if (at(pos_) == '.') {
      ++pos_;
      while (is_digit(at(pos_))) ++pos_;
    }
    // An exponent only when digits follow it: "1e" is the number 1 and the word e.
    if (at(pos_) == 'e' || at(pos_) == 'E') {
      size_t probe = pos_ + 1;
      if (at(probe) == '+' || at(probe) == '-') ++probe;
      if (is_digit(at(probe))) {
        pos_ = probe;
        while (is_digit(at(pos_))) ++pos_;
      }
    }
    push(TokenKind::Number, start, sql_.substr(start, pos_ - start));
  }

  // Moves pos_ from the first character inside a quoted text to its closing
  // quote, a doubled quote standing for one (and setting `doubled`); false
  // when the input ends first.
  bool to_closing_quote(char quote, bool& doubled) {
    // A quote followed by another is skipped as a pair, so in 'it''s' the scan passes the '' and
    // stops at the last quote.
    for (; pos_ < sql_.size(); ++pos_) {
      if (sql_[pos_] != quote) continue;
      if (pos_ + 1 >= sql_.size() || sql_[pos_ + 1] != quote) return true;
      doubled = true;
      ++pos_;
    }
    return false;
  }

  // '...' with '' standing for one quote; `prefix` letters precede the quote.
  void quoted_string(TokenKind kind, size_t start, size_t prefix) {
    // The value is a view of the text unless a '' occurred, in which case an undoubled copy is
    // kept through store: 'it''s' gives it's.
    pos_ += prefix + 1;
    const size_t content = pos_;
    bool doubled = false;
    if (!to_closing_quote('\'', doubled)) return fail("Unterminated string literal", start);
    const std::string_view text = sql_.substr(content, pos_ - content);
    ++pos_;
    push(kind, start, doubled ? store(undouble(text, '\'')) : text);
  }

  // The value is built byte by byte: \b \f \n \r \t \0 map to control bytes and any other escaped
  // byte stands for itself, so \' is a quote that does not end the string. A backslash as the last
  // byte is kept, and the unterminated string then fails.
  void escaped_string(size_t start) {
    pos_ += 2;
    std::string text;
    while (true) {
      if (pos_ >= sql_.size()) return fail("Unterminated encoded string literal", start);
      const unsigned char c = at(pos_);
      if (c == '\'') {
        if (at(pos_ + 1) == '\'') {
          text += '\'';
          pos_ += 2;
          continue;
        }
        break;
      }
      if (c == '\\' && pos_ + 1 < sql_.size()) {
        const char escaped = sql_[pos_ + 1];
        switch (escaped) {
          case 'b': text += '\b'; break;
          case 'f': text += '\f'; break;
          case 'n': text += '\n'; break;
          case 'r': text += '\r'; break;
          case 't': text += '\t'; break;
          case '0': text += '\0'; break;
          default: text += escaped; break;
        }
        pos_ += 2;
        continue;
      }
      text += static_cast<char>(c);
      ++pos_;
    }
    ++pos_;
    push(TokenKind::EscapedString, start, store(std::move(text)));
  }

  // Gives a Word with quote set to the delimiter; no keyword is looked up for it, and doubled
  // delimiters inside are undone as in strings.
  void delimited_word(size_t start, char quote) {
    ++pos_;
    const size_t content = pos_;
    bool doubled = false;
    if (!to_closing_quote(quote, doubled))
      return fail(std::string("Expected close delimiter '") + quote + "' before EOF", start);
    const std::string_view text = sql_.substr(content, pos_ - content);
    ++pos_;
    push(TokenKind::Word, start, doubled ? store(undouble(text, quote)) : text);
    out_.tokens.back().quote = quote;
  }

  // $1 and $name are placeholders; $$...$$ and $tag$...$tag$ are strings.
  void dollar(size_t start) {
    // Digits after $ make a numbered placeholder. Otherwise word bytes other than '$' are read:
    // with no '$' after them they are a named placeholder, or an error when there are none; with a
    // '$' after them, $tag$ is the delimiter and the string ends at its next occurrence, so
    // $x$a$b$x$ holds a$b.
    size_t probe = pos_ + 1;
    if (is_digit(at(probe))) {
      while (is_digit(at(probe))) ++probe;
      pos_ = probe;
      return push(TokenKind::Placeholder, start, sql_.substr(start, pos_ - start));
    }
    while (probe < sql_.size() && is_word_part(at(probe)) && at(probe) != '$') ++probe;
    if (at(probe) != '$') {
      if (probe == pos_ + 1) return fail("Unexpected character \"$\"", start);
      pos_ = probe;
      return push(TokenKind::Placeholder, start, sql_.substr(start, pos_ - start));
    }
    const std::string_view delimiter = sql_.substr(start, probe + 1 - start);
    const size_t content = probe + 1;
    const size_t close = sql_.find(delimiter, content);
    if (close == std::string_view::npos) return fail("Unterminated dollar-quoted string", start);
    pos_ = close + delimiter.size();
    push(TokenKind::DollarQuotedString, start, sql_.substr(content, close - content));
  }

  // Keeps the first of each quote pair and skips the second; the text comes from to_closing_quote,
  // so every quote in it is doubled.
  static std::string undouble(std::string_view text, char quote) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      out += text[i];
      if (text[i] == quote) ++i;
    }
    return out;
  }

  std::string_view store(std::string text) { return out_.escaped.emplace_front(std::move(text)); }

  std::string_view sql_;
  size_t pos_ = 0;
  Tokens out_;
  bool failed_ = false;
  TokenizerError error_;
};

}  // namespace

// Walks to offset, clamped to the text's length: LF, a lone CR or a CR LF pair ends one line and
// resets the column to 1, and the column counts characters by skipping UTF-8 continuation bytes.
// E.g. "a\r\nb" at offset 3 is one line further, column 1.
TextPosition position_at(std::string_view text, size_t offset) {
  TextPosition position;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || (c == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) {
      ++position.line;
      position.column = 1;
    } else if (c == '\r') {
      // The CR of a CR LF pair: the LF ends the line.
    } else if ((c & 0xC0) != 0x80) {
      ++position.column;
    }
  }
  return position;
}

std::string position_suffix(TextPosition position) {
  return " at Line: " + std::to_string(position.line) + ", Column " + std::to_string(position.column);
}

std::string TokenizerError::text() const { return message + position_suffix(position); }

std::expected<Tokens, TokenizerError> tokenize(std::string_view sql) { return Tokenizer(sql).run(); }

}  // namespace vv::sql
