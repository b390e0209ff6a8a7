/*
 * Computes SipHash over a text's bytes at two strengths from one routine: each whole 8-byte word
 * is compressed into the state, then a last word carrying the leftover bytes and the length, and
 * after the finalization rounds the four lanes are XORed into the result. name_hash uses 2
 * compression and 4 finalization rounds, and sip_hash_1_3 uses 1 and 3.
 */
#include "table/utils/name_hash.h"

#include <bit>
#include <cstring>

namespace vv {
namespace {

struct SipState {
  uint64_t v0 = 0x736f6d6570736575ULL;
  uint64_t v1 = 0x646f72616e646f6dULL;
  uint64_t v2 = 0x6c7967656e657261ULL;
  uint64_t v3 = 0x7465646279746573ULL;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void compress(uint64_t word, int rounds) {
    v3 ^= word;
    for (int i = 0; i < rounds; ++i) round();
    v0 ^= word;
  }
};

uint64_t load_le64(const unsigned char* p) {
  uint64_t word;
  std::memcpy(&word, p, 8);
  // Words are read little-endian on every host, so a text hashes the same on either byte order.
  if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
  return word;
}

// SipHash with an all-zero key, `compression` rounds per word and
// `finalization` rounds at the end.
uint64_t sip_hash(std::string_view text, int compression, int finalization) {
  // With a zero key the initial state is the bare SipHash constants.
  SipState s;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t length = text.size();
  const size_t whole = length & ~size_t{7};
  for (size_t i = 0; i < whole; i += 8) s.compress(load_le64(bytes + i), compression);
  // The length's low byte fills the top byte of the last word. For example, a 10-byte text puts 10
  // there and its bytes 8 and 9 in the low two bytes.
  uint64_t last = static_cast<uint64_t>(length & 0xFF) << 56;
  for (size_t i = whole; i < length; ++i) last |= static_cast<uint64_t>(bytes[i]) << (8 * (i - whole));
  s.compress(last, compression);
  s.v2 ^= 0xFF;
  for (int i = 0; i < finalization; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

uint64_t name_hash(std::string_view text) { return sip_hash(text, 2, 4); }

uint64_t sip_hash_1_3(std::string_view text) { return sip_hash(text, 1, 3); }

}  // namespace vv
