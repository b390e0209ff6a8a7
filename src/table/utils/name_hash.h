#pragma once
// The name hash: SipHash-2-4 with an all-zero key over a text's UTF-8 bytes.
// It is the id of every stored column, the key of both string dictionaries and
// the stored cell of a "STRING" column, so every layer that turns a name or a
// text into a key calls this one function.

#include <cstdint>
#include <string_view>

namespace vv {

uint64_t name_hash(std::string_view text);

// The cheaper SipHash-1-3, also with an all-zero key: the planner keys texts
// by it where only a spread of numbers is needed, never a stored id.
uint64_t sip_hash_1_3(std::string_view text);

}  // namespace vv
