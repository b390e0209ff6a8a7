#pragma once
// The order of a text column's cells: a "STRING" column stores each text as
// the name hash of it, and the data dictionary holds the text of each hash.
// Joins, ORDER BY and MIN and MAX order such cells by this one order, which
// is the total value order's for texts:
//   - a hash with a text orders by the text's bytes (UTF-8, unsigned);
//   - a hash without a text in the dictionary (a damaged database, which
//     validate_database reports) comes before every text, so that no text's
//     place depends on which hashes lack theirs;
//   - hashes without text, and hashes of equal texts, order by their value,
//     so the order is total and the same from run to run.
// Nulls are not cells here: each caller places them as its operation does.

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vv {

// Two hashes, each with its text (none: the dictionary lacks it).
std::strong_ordering text_cell_cmp(uint64_t left, std::optional<std::string_view> left_text, uint64_t right,
                                   std::optional<std::string_view> right_text);

// The place of each of the distinct hashes in that order, 0 for the first:
// ranks[i] for hashes[i], whose text is texts[i]. The spans have one
// length.
std::vector<uint64_t> text_cell_ranks(std::span<const uint64_t> hashes,
                                      std::span<const std::optional<std::string_view>> texts);

}  // namespace vv
