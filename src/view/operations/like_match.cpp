#include "view/operations/like_match.h"

#include <unicode/stringoptions.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace vv {
namespace {

// Decodes the character at i: its code point (negative for a byte that does
// not begin a valid sequence) and its length in bytes (1 for such a byte).
UChar32 decode_at(std::string_view text, size_t i, size_t& length) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data() + i);
  const int32_t available = static_cast<int32_t>(std::min<size_t>(text.size() - i, 4));
  int32_t end = 0;
  UChar32 c;
  U8_NEXT(bytes, end, available, c);
  length = c < 0 ? 1 : static_cast<size_t>(end);
  return c;
}

size_t char_length(std::string_view text, size_t i) {
  if (static_cast<uint8_t>(text[i]) < 0x80) return 1;
  size_t length;
  decode_at(text, i, length);
  return length;
}

}  // namespace

bool like_match(std::string_view value, std::string_view pattern) {
  // `%` and `_` are ASCII bytes, which never occur inside a multi-byte UTF-8
  // sequence, so the pattern can be scanned byte-wise for them.
  constexpr size_t kNoStar = std::string_view::npos;
  size_t v = 0;
  size_t p = 0;
  size_t star = kNoStar;  // pattern position of the last `%` met
  size_t resume = 0;      // text position that `%` is retried from
  while (v < value.size()) {
    if (p < pattern.size() && pattern[p] == '%') {
      star = p++;
      resume = v;
      continue;
    }
    if (p < pattern.size()) {
      const size_t value_length = char_length(value, v);
      if (pattern[p] == '_') {
        ++p;
        v += value_length;
        continue;
      }
      const size_t pattern_length = char_length(pattern, p);
      if (pattern_length == value_length && pattern.substr(p, pattern_length) == value.substr(v, value_length)) {
        p += pattern_length;
        v += value_length;
        continue;
      }
    }
    if (star == kNoStar) return false;
    // Let the last `%` swallow one more character and retry from there.
    resume += char_length(value, resume);
    v = resume;
    p = star + 1;
  }
  while (p < pattern.size() && pattern[p] == '%') ++p;
  return p == pattern.size();
}

std::string fold_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<uint8_t>(text[i]);
    if (byte < 0x80) {
      out += static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte);
      ++i;
      continue;
    }
    size_t length;
    const UChar32 c = decode_at(text, i, length);
    if (c < 0) {
      out += static_cast<char>(byte);
      ++i;
      continue;
    }
    UChar source[2];
    int32_t source_length = 0;
    U16_APPEND_UNSAFE(source, source_length, c);
    UChar folded[16];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t folded_length = u_strFoldCase(folded, 16, source, source_length, U_FOLD_CASE_DEFAULT, &status);
    if (U_FAILURE(status)) {
      out.append(text.substr(i, length));
    } else {
      for (int32_t k = 0; k < folded_length;) {
        UChar32 folded_char;
        U16_NEXT(folded, k, folded_length, folded_char);
        char encoded[4];
        int32_t encoded_length = 0;
        U8_APPEND_UNSAFE(encoded, encoded_length, folded_char);
        out.append(encoded, static_cast<size_t>(encoded_length));
      }
    }
    i += length;
  }
  return out;
}

bool ilike_match(std::string_view value, std::string_view pattern) {
  return like_match(fold_case(value), fold_case(pattern));
}

}  // namespace vv
