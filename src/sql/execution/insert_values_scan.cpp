#include "sql/execution/insert_values_scan.h"

#include <string>

#include "sql/parser/keywords.h"

namespace vv {
namespace {

// The character classes are the tokenizer's, so that a word or a number ends
// exactly where its token would.
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_word_start(unsigned char c) { return is_letter(c) || c == '_' || c >= 0x80; }
bool is_word_part(unsigned char c) { return is_word_start(c) || is_digit(c) || c == '$'; }
bool is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Whether `word` spells `upper` (upper case ASCII) in any case.
bool spells(std::string_view word, std::string_view upper) {
  if (word.size() != upper.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    if ((c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c) != upper[i]) return false;
  }
  return true;
}

class Scanner {
 public:
  explicit Scanner(std::string_view sql) : sql_(sql) {}

  std::optional<ScannedInsert> run() {
    ScannedInsert out;
    skip_blanks();
    if (!spells(word(), "INSERT")) return std::nullopt;
    skip_blanks();
    if (!spells(word(), "INTO")) return std::nullopt;
    skip_blanks();
    if (!table_name(out.table_name)) return std::nullopt;
    skip_blanks();
    if (at() == '(') {
      ++pos_;
      if (!column_list(out.columns)) return std::nullopt;
      skip_blanks();
    }
    if (!spells(word(), "VALUES")) return std::nullopt;
    // Room for the rows at a guess of eight bytes a literal.
    out.cells.reserve((sql_.size() - pos_) / 8 + 4);
    do {
      skip_blanks();
      if (!row(out)) return std::nullopt;
      skip_blanks();
    } while (eat(','));
    // Only semicolons and blanks may follow: a second statement, a clause of
    // the query or a comment goes to the parser.
    while (eat(';')) skip_blanks();
    if (pos_ != sql_.size()) return std::nullopt;
    return out;
  }

 private:
  unsigned char at(size_t ahead = 0) const {
    const size_t i = pos_ + ahead;
    return i < sql_.size() ? static_cast<unsigned char>(sql_[i]) : 0;
  }
  bool eat(char c) {
    if (at() != static_cast<unsigned char>(c)) return false;
    ++pos_;
    return true;
  }
  void skip_blanks() {
    while (pos_ < sql_.size() && is_blank(at())) ++pos_;
  }
  // The unquoted word at the position (empty if none starts there). A letter
  // N, X or E directly before a quote starts a string token, not a word;
  // none of the words read here may be followed by a quote, so such a text
  // is refused after the word anyway.
  std::string_view word() {
    const size_t start = pos_;
    if (!is_word_start(at())) return {};
    while (pos_ < sql_.size() && is_word_part(at())) ++pos_;
    return sql_.substr(start, pos_ - start);
  }

  // word(.word)*: the first word no keyword (a reserved one would be read as
  // a clause), the parts without blanks around their dots.
  bool table_name(std::string_view& name) {
    const size_t start = pos_;
    const std::string_view first = word();
    if (first.empty() || sql::lookup_keyword(first) != sql::Keyword::None) return false;
    while (at() == '.') {
      ++pos_;
      if (word().empty()) return false;
    }
    name = sql_.substr(start, pos_ - start);
    return true;
  }

  // After '(': word (, word)* ). A list that opens with SELECT, WITH or VALUES
  // is a query for the parser.
  bool column_list(std::vector<std::string_view>& columns) {
    do {
      skip_blanks();
      const std::string_view name = word();
      if (name.empty()) return false;
      if (columns.empty()) {
        const sql::Keyword keyword = sql::lookup_keyword(name);
        if (keyword == sql::Keyword::Select || keyword == sql::Keyword::With || keyword == sql::Keyword::Values)
          return false;
      }
      columns.push_back(name);
      skip_blanks();
    } while (eat(','));
    return eat(')');
  }

  // ( literal (, literal)* ), every row as wide as the first.
  bool row(ScannedInsert& out) {
    if (!eat('(')) return false;
    size_t width = 0;
    do {
      skip_blanks();
      ScannedLiteral literal;
      if (!value(literal)) return false;
      out.cells.push_back(literal);
      ++width;
      skip_blanks();
    } while (eat(','));
    if (!eat(')')) return false;
    if (out.rows == 0) {
      out.width = width;
    } else if (width != out.width) {
      return false;
    }
    ++out.rows;
    return true;
  }

  bool value(ScannedLiteral& literal) {
    const unsigned char c = at();
    if (is_digit(c) || (c == '.' && is_digit(at(1)))) return number(literal);
    if (c == '\'') return string(literal);
    if (c == 'N' || c == 'n') {
      if (!spells(word(), "NULL")) return false;
      literal.kind = ScannedLiteral::Kind::Null;
      return true;
    }
    return false;
  }

  // digits [. digits] [e [+-] digits], the exponent only when digits follow
  // it; a hexadecimal 0x... is another token.
  bool number(ScannedLiteral& literal) {
    const size_t start = pos_;
    if (at() == '0' && (at(1) == 'x' || at(1) == 'X')) return false;
    while (is_digit(at())) ++pos_;
    if (at() == '.') {
      ++pos_;
      while (is_digit(at())) ++pos_;
    }
    if (at() == 'e' || at() == 'E') {
      size_t probe = pos_ + 1;
      if (sql_.size() > probe && (sql_[probe] == '+' || sql_[probe] == '-')) ++probe;
      if (probe < sql_.size() && is_digit(static_cast<unsigned char>(sql_[probe]))) {
        pos_ = probe;
        while (is_digit(at())) ++pos_;
      }
    }
    literal.kind = ScannedLiteral::Kind::Number;
    literal.text = sql_.substr(start, pos_ - start);
    // A word or a dot straight after the number makes another token.
    return !is_word_part(at()) && at() != '.';
  }

  bool string(ScannedLiteral& literal) {
    ++pos_;
    const size_t content = pos_;
    while (true) {
      const size_t quote = sql_.find('\'', pos_);
      if (quote == std::string_view::npos) return false;
      pos_ = quote + 1;
      if (at() != '\'') break;
      literal.doubled_quotes = true;
      ++pos_;
    }
    literal.kind = ScannedLiteral::Kind::String;
    literal.text = sql_.substr(content, pos_ - 1 - content);
    return true;
  }

  std::string_view sql_;
  size_t pos_ = 0;
};

}  // namespace

std::optional<ScannedInsert> scan_insert_values(std::string_view sql) { return Scanner(sql).run(); }

std::string undouble_quotes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == '\'') ++i;
  }
  return out;
}

}  // namespace vv
