#pragma once
// The unsigned decimal numbers that saved files carry in names and footers:
// at least one digit, digits only after one optional leading "+", value at
// most 2^64 - 1 (leading zeros allowed).

#include <cstdint>
#include <optional>
#include <string_view>

namespace vv {

std::optional<uint64_t> parse_unsigned_decimal(std::string_view text);

}  // namespace vv
