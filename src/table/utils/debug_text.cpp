/*
 * Writes text in double quotes with escapes for messages. Printable ASCII bytes are handled
 * directly; all other bytes are decoded as UTF-8 with ICU and either copied or escaped by
 * character class. variant_form uses it for String values.
 */
#include "table/utils/debug_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace vv {
namespace {

bool needs_unicode_escape(UChar32 c) {
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR: return true;
    // Space separators other than the ASCII space, such as the no-break space, are escaped so that
    // they stay visible.
    case U_SPACE_SEPARATOR: return c != ' ';
    default: return u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND);
  }
}

void append_hex_escape(std::string& out, const char* prefix, uint32_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char digits[8];
  int n = 0;
  // Digits are lowercase hex with no leading zeros; the do-while writes "0" for 0, and eight
  // digits cover any 32-bit value.
  do {
    digits[n++] = kDigits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  out += prefix;
  while (n > 0) out += digits[--n];
  out += '}';
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    const uint8_t byte = bytes[i];
    if (byte >= 0x20 && byte < 0x7F) {
      if (byte == '"' || byte == '\\') out += '\\';
      out += static_cast<char>(byte);
      ++i;
      continue;
    }
    switch (byte) {
      case '\0':
        out += "\\0";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      default: break;
    }
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    // U8_NEXT gives a negative c for ill-formed UTF-8. Only the first byte is escaped, and the
    // scan resumes at the next byte, which may start a valid sequence.
    if (c < 0) {
      append_hex_escape(out, "\\x{", byte);
      i = start + 1;
    } else if (needs_unicode_escape(c)) {
      append_hex_escape(out, "\\u{", static_cast<uint32_t>(c));
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  out += '"';
}

std::string quoted(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

}  // namespace vv
