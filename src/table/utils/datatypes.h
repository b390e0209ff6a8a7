#pragma once
// ColumnValue: the one cell value of the system. Every stored cell, bound
// literal, group key, join key and set-operation row key is one.
//
// Two orders exist. partial_cmp is the value order of conditions (NaN is
// unordered, a text meets a number by parsing it). total_cmp is the one total
// order that every sort and ordered container uses.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vv {

struct Null {
  friend bool operator==(Null, Null) { return true; }
};

// The variants, in declaration order: Int64, Float64, String, Null, UInt64.
// std::variant's == is exactly the value equality: different variants are
// never equal, floats compare by IEEE (NaN equals nothing, -0.0 equals 0.0).
struct ColumnValue : std::variant<int64_t, double, std::string, Null, uint64_t> {
  using variant::variant;

  enum class Kind : uint8_t { Int64 = 0, Float64 = 1, String = 2, Null = 3, UInt64 = 4 };

  Kind kind() const { return static_cast<Kind>(index()); }
  bool is_null() const { return kind() == Kind::Null; }

  // The variant form embedded in messages: Int64(-5), Float64(1e16),
  // String("a\tb"), Null, UInt64(7).
  std::string variant_form() const;
};

bool eq(const ColumnValue& left, const ColumnValue& right);

// Less, Equivalent, Greater, or unordered.
std::partial_ordering partial_cmp(const ColumnValue& left, const ColumnValue& right);

// The total order: Null first; then Int64, UInt64 and non-NaN Float64 by exact
// mathematical value; then NaN; then texts by their bytes; ties broken by the
// variant's rank (Int64, UInt64, Float64, String) and then by bit pattern, so
// -0.0 sorts before 0.0.
std::strong_ordering total_cmp(const ColumnValue& left, const ColumnValue& right);

// The float text of the variant form: shortest round-trip digits, positional
// for 0 and magnitudes in [1e-4, 1e16), exponent notation otherwise.
std::string float_text(double value);

// The hasher that the value hash feeds. Randomly keyed per process.
class ValueHasher {
 public:
  ValueHasher();
  void write_u8(uint8_t byte);
  void write_u64(uint64_t word);
  void write_bytes(std::string_view bytes);
  uint64_t finish() const;

 private:
  uint64_t state_;
  uint64_t length_ = 0;
};

// Feeds one tag byte and the payload. -0.0 feeds the bits of 0.0, so equal
// values always hash alike.
void hash_value(const ColumnValue& value, ValueHasher& hasher);
// A list feeds its length, then each element.
void hash_values(const std::vector<ColumnValue>& values, ValueHasher& hasher);

// Collection helpers, built on eq.
bool contains_value(const std::vector<ColumnValue>& values, const ColumnValue& value);
bool values_eq(const std::vector<ColumnValue>& left, const std::vector<ColumnValue>& right);

struct ColumnValueHash {
  size_t operator()(const ColumnValue& value) const {
    ValueHasher hasher;
    hash_value(value, hasher);
    return hasher.finish();
  }
  size_t operator()(const std::vector<ColumnValue>& values) const {
    ValueHasher hasher;
    hash_values(values, hasher);
    return hasher.finish();
  }
};

struct ColumnValueEq {
  bool operator()(const ColumnValue& left, const ColumnValue& right) const { return eq(left, right); }
  bool operator()(const std::vector<ColumnValue>& left, const std::vector<ColumnValue>& right) const {
    return values_eq(left, right);
  }
};

}  // namespace vv
