#pragma once
// The variant form shared by every error and value type: `Name`, `Name(123)`
// or `Name("text")`, with one escaper for every quoted text.

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

namespace vv {

// Appends the text in double quotes. Escaped: `"` and `\` by a backslash; NUL,
// tab, CR and LF as \0 \t \r \n; every other control, format, surrogate,
// private-use, unassigned or separator character (the space excepted) and
// every grapheme-extending mark as \u{hex}. A byte that is not part of valid
// UTF-8 is written as \x{hex}. Everything else stands as it is.
void append_quoted(std::string& out, std::string_view text);
std::string quoted(std::string_view text);

inline std::string variant_form(std::string_view name) { return std::string(name); }

template <std::integral N>
std::string variant_form(std::string_view name, N number) {
  std::string out(name);
  out += '(';
  out += std::to_string(number);
  out += ')';
  return out;
}

inline std::string variant_form(std::string_view name, std::string_view text) {
  std::string out(name);
  out += '(';
  append_quoted(out, text);
  out += ')';
  return out;
}

}  // namespace vv
