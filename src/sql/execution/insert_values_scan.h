#pragma once
// A scanner for the most common statement a bulk load sends: INSERT INTO a
// table, with or without a column list, of VALUES rows that hold nothing but
// plain literals. It reads the text once, without building tokens or a
// syntax tree, and recognises only a shape that the full parser reads as the
// same INSERT statement with the same literals:
//
//   INSERT INTO name[.name...] [(column, ...)] VALUES (literal, ...), ... [;...]
//
// where names are unquoted words (the table's first part no keyword), a
// literal is a number (digits, an optional fraction and exponent, as the
// tokenizer reads one), a '...' string ('' for a quote) or NULL, keywords are
// in any case and blanks may stand between tokens. Every other text (a
// comment, a sign, a quoted name, an expression, another literal kind, rows
// of different lengths, anything after the statement, any syntax error) is
// not recognised, and the caller hands it to the full parser, which gives the
// statement's own outcome or error. Recognising a statement says nothing
// about whether its table exists or its values fit.
//
// Views point into the scanned text; the caller keeps it alive while it uses
// the result.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vv {

// One literal of a VALUES row.
struct ScannedLiteral {
  enum class Kind : uint8_t { Number, String, Null };
  Kind kind = Kind::Null;
  // A string's quote doubles a quote inside `text`; `text` is the content
  // between the outer quotes as written.
  bool doubled_quotes = false;
  // A number's text as written; a string's content as written; empty for
  // NULL.
  std::string_view text;
};

struct ScannedInsert {
  // The table name as the parser writes it: its parts joined by '.'.
  std::string_view table_name;
  // The column list as written; empty when the statement has none.
  std::vector<std::string_view> columns;
  // Every row holds `width` literals; row i's are cells[i * width ...].
  size_t width = 0;
  size_t rows = 0;
  std::vector<ScannedLiteral> cells;
};

// The statement, or none when its text is not of the shape above.
std::optional<ScannedInsert> scan_insert_values(std::string_view sql);

// A string literal's text with each doubled quote made one.
std::string undouble_quotes(std::string_view text);

}  // namespace vv
