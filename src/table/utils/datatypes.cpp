/*
 * Implements ColumnValue's two comparisons, its message text and its hash. partial_cmp parses a
 * text strictly as the type of the number it meets and compares integers with floats through
 * doubles. total_cmp sorts by class (Null, number, NaN, text), compares mixed numbers exactly, and
 * breaks value ties by variant rank and then sign bit. float_text reshapes the shortest scientific
 * digits from std::to_chars into positional or exponent form for variant_form. hash_value feeds a
 * tag byte and the payload into ValueHasher, a multiply-and-fold mixer seeded by the per-process
 * key from flat_hash, so values that eq calls equal hash alike.
 */
#include "table/utils/datatypes.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>

#include "table/utils/debug_text.h"
#include "table/utils/flat_hash.h"

namespace vv {
namespace {

using Kind = ColumnValue::Kind;

// Any NaN operand fails all three tests, so the result is unordered.
std::partial_ordering ieee_cmp(double a, double b) {
  if (a < b) return std::partial_ordering::less;
  if (a > b) return std::partial_ordering::greater;
  if (a == b) return std::partial_ordering::equivalent;
  return std::partial_ordering::unordered;
}

// A negative int is below every uint64; a non-negative one widens to uint64 unchanged.
std::partial_ordering i64_u64_cmp(int64_t i, uint64_t u) {
  if (i < 0) return std::partial_ordering::less;
  return static_cast<uint64_t>(i) <=> u;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An optional sign (which the caller restricts), then one or more ASCII digits.
std::optional<uint64_t> parse_digits(std::string_view digits) {
  // Empty text fails here, and so does a lone sign that a caller has already stripped.
  if (digits.empty()) return std::nullopt;
  // Every character is checked before from_chars runs, so a second sign or trailing text fails;
  // from_chars then reports a value above UINT64_MAX as an error, which gives nullopt.
  for (char c : digits)
    if (!is_digit(c)) return std::nullopt;
  uint64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<int64_t> parse_i64_strict(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  const auto magnitude = parse_digits(text);
  if (!magnitude) return std::nullopt;
  if (negative) {
    // A negative magnitude may reach 2^63: for "-9223372036854775808", 0 - 2^63 wraps to 2^63 as a
    // uint64, which converts to INT64_MIN.
    if (*magnitude > (uint64_t{1} << 63)) return std::nullopt;
    return static_cast<int64_t>(0 - *magnitude);
  }
  if (*magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(*magnitude);
}

std::optional<uint64_t> parse_u64_strict(std::string_view text) {
  // Only '+' is stripped, so "-0" fails at the digit check.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  return parse_digits(text);
}

// lower_word must already be lowercase; only the ASCII letters of text are folded.
bool equals_ignore_case(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_word[i]) return false;
  }
  return true;
}

// The standard decimal float text: [sign] digits [. digits] [(e|E) [sign] digits]
// with at least one mantissa digit, or inf, infinity or nan in any letter case.
// Out-of-range magnitudes read as an infinity or a zero.
std::optional<double> parse_f64_strict(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // The sign was stripped first, so "-inf" and "+Infinity" both land here.
  if (equals_ignore_case(text, "inf") || equals_ignore_case(text, "infinity")) return negative ? -HUGE_VAL : HUGE_VAL;
  if (equals_ignore_case(text, "nan")) return negative ? -std::nan("") : std::nan("");

  size_t i = 0;
  size_t integer_digits = 0, fraction_digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++integer_digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++fraction_digits;
  }
  // "." and "e5" have no mantissa digit and fail; "5." and ".5" pass.
  if (integer_digits + fraction_digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    const size_t exponent_start = j;
    while (j < text.size() && is_digit(text[j])) ++j;
    // An 'e' needs at least one exponent digit, so "1e" and "1e+" fail.
    if (j == exponent_start) return std::nullopt;
    i = j;
  }
  // Any leftover character, such as a space or a second point, fails the text.
  if (i != text.size()) return std::nullopt;

  double value = 0.0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (error == std::errc::result_out_of_range) {
    // Beyond the double range: an infinity when the leading significant digit
    // stands above the decimal point, a zero otherwise. Only the sign of that
    // position matters here, so long exponents saturate.
    const size_t e = text.find_first_of("eE");
    const std::string_view mantissa = text.substr(0, e);
    const size_t point = std::min(mantissa.find('.'), mantissa.size());
    const size_t first = std::min(mantissa.find_first_of("123456789"), mantissa.size());
    // position counts how many places the leading significant digit stands above the point. For
    // "0.001e400": the point is at 1 and the first nonzero digit at 4, giving -3; adding 400 gives
    // 397, so the value is an infinity. For "123e-400": 3 - 0 - 400 = -397, so the value is zero.
    long position = static_cast<long>(point) - static_cast<long>(first);
    if (e != std::string_view::npos) {
      std::string_view exponent = text.substr(e + 1);
      const bool exponent_negative = exponent[0] == '-';
      if (exponent[0] == '+' || exponent[0] == '-') exponent.remove_prefix(1);
      long magnitude = 0;
      // Clamping at 1000000 keeps the accumulation from overflowing a long on a very long
      // exponent.
      for (char c : exponent) magnitude = std::min(magnitude * 10 + (c - '0'), 1000000L);
      position += exponent_negative ? -magnitude : magnitude;
    }
    // The sign is reapplied at the return, so a negative text gives -inf or -0.0.
    value = position > 0 ? HUGE_VAL : 0.0;
  } else if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// A text against a number: parse the text as the number's type and compare as
// that type, or no order when it does not parse.
std::partial_ordering text_number_cmp(std::string_view text, const ColumnValue& number) {
  switch (number.kind()) {
    case Kind::Int64:
      // Integer kinds need integer text. Against Int64 12, "12" is equivalent but "12.0" is
      // unordered. Against any UInt64, "-1" is unordered.
      if (auto parsed = parse_i64_strict(text)) return *parsed <=> std::get<int64_t>(number);
      return std::partial_ordering::unordered;
    case Kind::UInt64:
      if (auto parsed = parse_u64_strict(text)) return *parsed <=> std::get<uint64_t>(number);
      return std::partial_ordering::unordered;
    case Kind::Float64:
      if (auto parsed = parse_f64_strict(text)) return ieee_cmp(*parsed, std::get<double>(number));
      return std::partial_ordering::unordered;
    default: return std::partial_ordering::unordered;
  }
}

// 0 <=> order swaps less and greater and keeps equivalent and unordered as they are.
std::partial_ordering reverse(std::partial_ordering order) { return 0 <=> order; }

// Exact comparison of an integer with a non-NaN double, without rounding the
// integer to a double.
std::strong_ordering i64_f64_exact(int64_t i, double d) {
  // Doubles at or above 2^63 exceed every int64, and doubles below -2^63 lie under every int64.
  // Between those bounds, trunc fits an int64 exactly.
  if (d >= 0x1p63) return std::strong_ordering::less;
  if (d < -0x1p63) return std::strong_ordering::greater;
  const double whole = std::trunc(d);
  const auto whole_int = static_cast<int64_t>(whole);
  if (i != whole_int) return i <=> whole_int;
  // Example: i = -3, d = -3.5 gives whole -3, which equals i, and fraction -0.5, so i is greater.
  const double fraction = d - whole;
  if (fraction > 0) return std::strong_ordering::less;
  if (fraction < 0) return std::strong_ordering::greater;
  return std::strong_ordering::equal;
}

std::strong_ordering u64_f64_exact(uint64_t u, double d) {
  // -0.0 is not below 0, so it continues and compares equal to 0.
  if (d < 0) return std::strong_ordering::greater;
  if (d >= 0x1p64) return std::strong_ordering::less;
  const double whole = std::trunc(d);
  const auto whole_int = static_cast<uint64_t>(whole);
  if (u != whole_int) return u <=> whole_int;
  // d is non-negative here, so d can only exceed whole, never fall below it.
  return d > whole ? std::strong_ordering::less : std::strong_ordering::equal;
}

std::strong_ordering i64_u64_exact(int64_t i, uint64_t u) {
  if (i < 0) return std::strong_ordering::less;
  return static_cast<uint64_t>(i) <=> u;
}

// Numbers (non-NaN) compared by exact value.
std::strong_ordering number_value_cmp(const ColumnValue& a, const ColumnValue& b) {
  const Kind ka = a.kind(), kb = b.kind();
  if (ka == Kind::Int64 && kb == Kind::Int64) return std::get<int64_t>(a) <=> std::get<int64_t>(b);
  if (ka == Kind::UInt64 && kb == Kind::UInt64) return std::get<uint64_t>(a) <=> std::get<uint64_t>(b);
  if (ka == Kind::Float64 && kb == Kind::Float64) {
    const double x = std::get<double>(a), y = std::get<double>(b);
    return x < y ? std::strong_ordering::less : (x > y ? std::strong_ordering::greater : std::strong_ordering::equal);
  }
  // Mixed pairs are computed with the integer first and flipped with 0 <=> when the integer is on
  // the right.
  if (ka == Kind::Int64 && kb == Kind::UInt64) return i64_u64_exact(std::get<int64_t>(a), std::get<uint64_t>(b));
  if (ka == Kind::UInt64 && kb == Kind::Int64) return 0 <=> i64_u64_exact(std::get<int64_t>(b), std::get<uint64_t>(a));
  // From here on the other side is Float64; total_cmp sends NaN to its own class before this is
  // called.
  if (ka == Kind::Int64) return i64_f64_exact(std::get<int64_t>(a), std::get<double>(b));
  if (kb == Kind::Int64) return 0 <=> i64_f64_exact(std::get<int64_t>(b), std::get<double>(a));
  if (ka == Kind::UInt64) return u64_f64_exact(std::get<uint64_t>(a), std::get<double>(b));
  return 0 <=> u64_f64_exact(std::get<uint64_t>(b), std::get<double>(a));
}

// Class of the total order: Null, number, NaN, text.
int total_class(const ColumnValue& v) {
  // All non-NaN number kinds share class 1, so they interleave by value; NaN sits after every
  // number.
  switch (v.kind()) {
    case Kind::Null: return 0;
    case Kind::Float64: return std::isnan(std::get<double>(v)) ? 2 : 1;
    case Kind::String: return 3;
    default: return 1;
  }
}

// Tie-break rank among equal numbers: Int64, UInt64, Float64.
int number_rank(Kind kind) {
  switch (kind) {
    case Kind::Int64: return 0;
    case Kind::UInt64: return 1;
    default: return 2;
  }
}

// The 128-bit product's halves are XORed so its high bits reach the low ones.
uint64_t mum(uint64_t a, uint64_t b) {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

constexpr uint64_t kHashMultiplier = 0xa0761d6478bd642fULL;
constexpr uint64_t kHashFinal = 0xe7037ed1a0b428dbULL;

}  // namespace

bool eq(const ColumnValue& left, const ColumnValue& right) {
  // The casts select std::variant's ==, which also compares the index, so Int64 5 and UInt64 5 are
  // not eq.
  return static_cast<const ColumnValue::variant&>(left) == static_cast<const ColumnValue::variant&>(right);
}

std::partial_ordering partial_cmp(const ColumnValue& left, const ColumnValue& right) {
  const Kind a = left.kind(), b = right.kind();
  // Null is below every other value and equivalent to itself.
  if (a == Kind::Null || b == Kind::Null) {
    if (a == b) return std::partial_ordering::equivalent;
    return a == Kind::Null ? std::partial_ordering::less : std::partial_ordering::greater;
  }
  // Two texts compare by their bytes.
  if (a == Kind::String && b == Kind::String) return std::get<std::string>(left) <=> std::get<std::string>(right);
  if (a == Kind::String) return text_number_cmp(std::get<std::string>(left), right);
  if (b == Kind::String) return reverse(text_number_cmp(std::get<std::string>(right), left));
  if (a == b) {
    switch (a) {
      case Kind::Int64: return std::get<int64_t>(left) <=> std::get<int64_t>(right);
      case Kind::UInt64: return std::get<uint64_t>(left) <=> std::get<uint64_t>(right);
      default: return ieee_cmp(std::get<double>(left), std::get<double>(right));
    }
  }
  if (a == Kind::Int64 && b == Kind::UInt64) return i64_u64_cmp(std::get<int64_t>(left), std::get<uint64_t>(right));
  if (a == Kind::UInt64 && b == Kind::Int64)
    return reverse(i64_u64_cmp(std::get<int64_t>(right), std::get<uint64_t>(left)));
  // An integer against a float: the integer as its nearest double.
  auto as_double = [](const ColumnValue& v) {
    switch (v.kind()) {
      case Kind::Int64: return static_cast<double>(std::get<int64_t>(v));
      case Kind::UInt64: return static_cast<double>(std::get<uint64_t>(v));
      default: return std::get<double>(v);
    }
  };
  return ieee_cmp(as_double(left), as_double(right));
}

std::strong_ordering total_cmp(const ColumnValue& left, const ColumnValue& right) {
  const int class_left = total_class(left), class_right = total_class(right);
  if (class_left != class_right) return class_left <=> class_right;
  switch (class_left) {
    case 0: return std::strong_ordering::equal;
    // NaNs compare by unsigned bit pattern, so one with the sign bit set sorts after every NaN
    // without it.
    case 2: return std::bit_cast<uint64_t>(std::get<double>(left)) <=> std::bit_cast<uint64_t>(std::get<double>(right));
    case 3: return std::get<std::string>(left) <=> std::get<std::string>(right);
    default: break;
  }
  if (auto by_value = number_value_cmp(left, right); by_value != 0) return by_value;
  // Equal values of different kinds: Int64 1 < UInt64 1 < Float64 1.0.
  if (left.kind() != right.kind()) return number_rank(left.kind()) <=> number_rank(right.kind());
  if (left.kind() == Kind::Float64) {
    // Equal doubles differ in bits only as -0.0 and 0.0; the negative first.
    return std::signbit(std::get<double>(right)) <=> std::signbit(std::get<double>(left));
  }
  return std::strong_ordering::equal;
}

std::string float_text(double value) {
  // Every NaN gives "NaN" whatever its sign bit.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string out = std::signbit(value) ? "-" : "";
  const double magnitude = std::fabs(value);
  // Zero keeps its sign: -0.0 gives "-0.0".
  if (magnitude == 0.0) return out + "0.0";

  char buffer[64];
  // With no precision given, scientific to_chars yields the shortest round-trip digits. For
  // example, 123.45 gives "1.2345e+02", so the digits are "12345" and the exponent is 2.
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
  const std::string_view sci(buffer, static_cast<size_t>(end - buffer));
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  // stoi reads a signed, zero-padded exponent such as "+02" or "-05".
  const int exponent = std::stoi(std::string(sci.substr(e + 1)));
  const int n = static_cast<int>(digits.size());

  if (magnitude >= 1e-4 && magnitude < 1e16) {
    if (exponent >= 0) {
      // All digits fall before the point and are padded with zeros. For 100.0 ("1e+02", n = 1),
      // this gives "1" + "00" + ".0".
      if (n <= exponent + 1) {
        out += digits;
        out.append(static_cast<size_t>(exponent + 1 - n), '0');
        out += ".0";
      } else {
        // For 123.45, the first exponent + 1 = 3 digits give "123", then ".45".
        out += digits.substr(0, static_cast<size_t>(exponent + 1));
        out += '.';
        out += digits.substr(static_cast<size_t>(exponent + 1));
      }
    } else {
      // For 0.001 ("1e-03"), this gives "0." + two zeros + "1".
      out += "0.";
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out += digits;
    }
    return out;
  }
  // Outside the range, one digit comes first, then the rest after a point. 1e16 gives "1e16" and
  // 1.5e-5 gives "1.5e-5"; the exponent has no plus sign or padding.
  out += digits[0];
  if (n > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += 'e';
  out += std::to_string(exponent);
  return out;
}

std::string ColumnValue::variant_form() const {
  switch (kind()) {
    case Kind::Int64: return vv::variant_form("Int64", std::get<int64_t>(*this));
    case Kind::Float64: return "Float64(" + float_text(std::get<double>(*this)) + ")";
    case Kind::String: return vv::variant_form("String", std::string_view(std::get<std::string>(*this)));
    case Kind::Null: return "Null";
    case Kind::UInt64: return vv::variant_form("UInt64", std::get<uint64_t>(*this));
  }
  // Reached only for a kind outside the five listed.
  return {};
}

// Seeding with the process key makes hashes differ from one process to the next.
ValueHasher::ValueHasher() : state_(flat_hash_detail::process_key()) {}

void ValueHasher::write_u8(uint8_t byte) {
  // Setting bit 8 makes every byte a non-zero word, so a zero byte still changes the state.
  state_ = mum(state_ ^ (0x100u | byte), kHashMultiplier);
  length_ += 1;
}

void ValueHasher::write_u64(uint64_t word) {
  state_ = mum(state_ ^ word, kHashMultiplier) + 0x9E3779B97F4A7C15ULL;
  // length_ counts the bytes fed; finish mixes it in.
  length_ += 8;
}

void ValueHasher::write_bytes(std::string_view bytes) {
  size_t i = 0;
  // Whole 8-byte words are read in host byte order.
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    write_u64(word);
  }
  uint64_t tail = 0;
  // The 0 to 7 bytes left over are copied. When the size is a multiple of 8, the tail is zero but
  // is still mixed once.
  std::memcpy(&tail, bytes.data() + i, bytes.size() - i);
  // The tail's byte count in the top byte sets "a" apart from "a\0".
  state_ = mum(state_ ^ tail ^ (static_cast<uint64_t>(bytes.size() - i) << 56), kHashMultiplier);
  length_ += bytes.size() - i;
}

uint64_t ValueHasher::finish() const { return mum(state_ ^ length_, kHashFinal); }

void hash_value(const ColumnValue& value, ValueHasher& hasher) {
  switch (value.kind()) {
    case Kind::Int64:
      // Each kind has its own tag, so Int64 5 and UInt64 5 hash apart, just as eq keeps them
      // apart.
      hasher.write_u8(0x00);
      hasher.write_u64(static_cast<uint64_t>(std::get<int64_t>(value)));
      break;
    case Kind::Float64: {
      const double d = std::get<double>(value);
      hasher.write_u8(0x01);
      // d == 0.0 also holds for -0.0, so both zeros feed the same bits.
      hasher.write_u64(std::bit_cast<uint64_t>(d == 0.0 ? 0.0 : d));
      break;
    }
    case Kind::String:
      hasher.write_u8(0x02);
      hasher.write_bytes(std::get<std::string>(value));
      // The closing 0xFF ends the text's contribution before the next value of a list.
      hasher.write_u8(0xFF);
      break;
    case Kind::Null: hasher.write_u8(0x04); break;
    case Kind::UInt64:
      hasher.write_u8(0x05);
      hasher.write_u64(std::get<uint64_t>(value));
      break;
  }
}

void hash_values(const std::vector<ColumnValue>& values, ValueHasher& hasher) {
  // The count goes first, so lists of different lengths start from different states.
  hasher.write_u64(values.size());
  for (const auto& value : values) hash_value(value, hasher);
}

bool contains_value(const std::vector<ColumnValue>& values, const ColumnValue& value) {
  // Under eq, a NaN element never matches, not even the same NaN.
  for (const auto& element : values)
    if (eq(element, value)) return true;
  return false;
}

bool values_eq(const std::vector<ColumnValue>& left, const std::vector<ColumnValue>& right) {
  if (left.size() != right.size()) return false;
  for (size_t i = 0; i < left.size(); ++i)
    if (!eq(left[i], right[i])) return false;
  return true;
}

}  // namespace vv
