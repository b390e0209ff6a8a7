#pragma once
// The text tests of conditions, on UTF-8 texts.
//
// LIKE matches the whole text: `%` matches any run of characters (also none),
// `_` exactly one character (one code point); every other pattern character
// matches itself; there is no escape character. ILIKE is LIKE after full
// Unicode case folding of both sides, so Σ, σ and ς all match each other.
// A byte that does not begin a valid UTF-8 sequence counts as one character
// and matches only itself.
//
// Matching is greedy with a backtrack to the last `%` only: time at most
// proportional to the text's length times the pattern's, never exponential.

#include <string>
#include <string_view>

namespace vv {

bool like_match(std::string_view value, std::string_view pattern);

// Full case folding (the default, non-Turkic mapping), character by
// character; invalid bytes are kept as they are.
std::string fold_case(std::string_view text);

// like_match of both sides folded. A caller testing many values against one
// pattern may fold the pattern once and call like_match(fold_case(value), ...).
bool ilike_match(std::string_view value, std::string_view pattern);

// Byte-wise tests, the text taken literally (`%` and `_` are plain
// characters here). An empty prefix, suffix or text matches every value.
inline bool text_starts_with(std::string_view value, std::string_view prefix) { return value.starts_with(prefix); }
inline bool text_ends_with(std::string_view value, std::string_view suffix) { return value.ends_with(suffix); }
inline bool text_contains(std::string_view value, std::string_view text) {
  return value.find(text) != std::string_view::npos;
}

}  // namespace vv
