// The parser's data types: the known type names, their arguments, and any
// other name as a custom type.

#include <charconv>
#include <string_view>

#include "sql/parser/parser_internal.h"

namespace vv::sql::parsing {
namespace {

// One row of kTypeNames: the spelling matched against an unquoted word and the kinds it yields.
struct TypeName {
  std::string_view text;
  DataTypeKind kind;
  DataTypeKind unsigned_kind;  // the kind with UNSIGNED after it; the same kind when UNSIGNED does not apply
};

// Searched by parse_base_data_type only after its special forms (CHAR, CHARACTER, DOUBLE, ARRAY,
// ENUM, SET, STRUCT); only the integer rows other than INT64 have a distinct unsigned kind.
constexpr TypeName kTypeNames[] = {
    {"VARCHAR", DataTypeKind::Varchar, DataTypeKind::Varchar},
    {"NVARCHAR", DataTypeKind::Nvarchar, DataTypeKind::Nvarchar},
    {"TEXT", DataTypeKind::Text, DataTypeKind::Text},
    {"STRING", DataTypeKind::String, DataTypeKind::String},
    {"UUID", DataTypeKind::Uuid, DataTypeKind::Uuid},
    {"CLOB", DataTypeKind::Clob, DataTypeKind::Clob},
    {"BINARY", DataTypeKind::Binary, DataTypeKind::Binary},
    {"VARBINARY", DataTypeKind::Varbinary, DataTypeKind::Varbinary},
    {"BLOB", DataTypeKind::Blob, DataTypeKind::Blob},
    {"BYTES", DataTypeKind::Bytes, DataTypeKind::Bytes},
    {"BYTEA", DataTypeKind::Bytea, DataTypeKind::Bytea},
    {"NUMERIC", DataTypeKind::Numeric, DataTypeKind::Numeric},
    {"DECIMAL", DataTypeKind::Decimal, DataTypeKind::Decimal},
    {"BIGNUMERIC", DataTypeKind::BigNumeric, DataTypeKind::BigNumeric},
    {"BIGDECIMAL", DataTypeKind::BigDecimal, DataTypeKind::BigDecimal},
    {"DEC", DataTypeKind::Dec, DataTypeKind::Dec},
    {"FLOAT", DataTypeKind::Float, DataTypeKind::Float},
    {"REAL", DataTypeKind::Real, DataTypeKind::Real},
    {"FLOAT4", DataTypeKind::Float4, DataTypeKind::Float4},
    {"FLOAT8", DataTypeKind::Float8, DataTypeKind::Float8},
    {"FLOAT64", DataTypeKind::Float64, DataTypeKind::Float64},
    {"TINYINT", DataTypeKind::TinyInt, DataTypeKind::UnsignedTinyInt},
    {"SMALLINT", DataTypeKind::SmallInt, DataTypeKind::UnsignedSmallInt},
    {"MEDIUMINT", DataTypeKind::MediumInt, DataTypeKind::UnsignedMediumInt},
    {"INT", DataTypeKind::Int, DataTypeKind::UnsignedInt},
    {"INTEGER", DataTypeKind::Integer, DataTypeKind::UnsignedInteger},
    {"BIGINT", DataTypeKind::BigInt, DataTypeKind::UnsignedBigInt},
    {"INT2", DataTypeKind::Int2, DataTypeKind::UnsignedInt2},
    {"INT4", DataTypeKind::Int4, DataTypeKind::UnsignedInt4},
    {"INT8", DataTypeKind::Int8, DataTypeKind::UnsignedInt8},
    {"INT64", DataTypeKind::Int64, DataTypeKind::Int64},
    {"BOOL", DataTypeKind::Bool, DataTypeKind::Bool},
    {"BOOLEAN", DataTypeKind::Boolean, DataTypeKind::Boolean},
    {"DATE", DataTypeKind::Date, DataTypeKind::Date},
    {"TIME", DataTypeKind::Time, DataTypeKind::Time},
    {"DATETIME", DataTypeKind::Datetime, DataTypeKind::Datetime},
    {"TIMESTAMP", DataTypeKind::Timestamp, DataTypeKind::Timestamp},
    {"INTERVAL", DataTypeKind::Interval, DataTypeKind::Interval},
    {"JSON", DataTypeKind::Json, DataTypeKind::Json},
    {"JSONB", DataTypeKind::Jsonb, DataTypeKind::Jsonb},
    {"REGCLASS", DataTypeKind::Regclass, DataTypeKind::Regclass},
};

}  // namespace

// Each [] pair after the base type wraps the type so far, so INT[][] is an array of arrays of INT;
// a '[' not directly followed by ']' is left unread for the caller.
Result<DataType> Parser::parse_data_type() {
  VV_NEST();
  VV_TRY(type, parse_base_data_type());
  // t[] wraps t in an array, once per pair of brackets; each wrap counts
  // as one more level of nesting.
  int wraps = 0;
  while (at(TokenKind::LBracket) && at(TokenKind::RBracket, 1)) {
    // The wraps so far count on top of depth_: with depth_ at kNestingLimit - 2, two pairs pass
    // and the third fails.
    if (depth_ + ++wraps > kNestingLimit) return std::unexpected(limit_failure());
    advance();
    advance();
    DataType array;
    array.kind = DataTypeKind::Array;
    array.element = Box<DataType>(std::move(type));
    type = std::move(array);
  }
  return std::move(type);
}

// The type must begin with a word. A quoted word is always a custom type, even one spelling a
// known name; other words try the special forms, then kTypeNames, and fall back to custom_type.
Result<DataType> Parser::parse_base_data_type() {
  const Token& token = peek();
  if (token.kind != TokenKind::Word) return fail("a data type");
  DataType type;
  if (token.quote != 0) return custom_type();
  const std::string_view word = token.raw;
  // CHAR and CHARACTER keep separate kinds in each form; LARGE counts only with OBJECT after it,
  // else it is left unread.
  if (equals_upper(word, "CHARACTER") || equals_upper(word, "CHAR")) {
    const bool character = equals_upper(word, "CHARACTER");
    advance();
    if (eat_word("VARYING")) {
      type.kind = character ? DataTypeKind::CharacterVarying : DataTypeKind::CharVarying;
    } else if (at_word("LARGE") && at_word("OBJECT", 1)) {
      advance();
      advance();
      type.kind = character ? DataTypeKind::CharacterLargeObject : DataTypeKind::CharLargeObject;
    } else {
      type.kind = character ? DataTypeKind::Character : DataTypeKind::Char;
    }
    VV_CHECK(parse_type_args(type));
    return type;
  }
  if (equals_upper(word, "DOUBLE")) {
    advance();
    type.kind = eat_word("PRECISION") ? DataTypeKind::DoublePrecision : DataTypeKind::Double;
    VV_CHECK(parse_type_args(type));
    return type;
  }
  // Bare ARRAY has no element and takes no arguments. ARRAY<ARRAY<INT>> closes since the tokenizer
  // makes each '>' its own token.
  if (equals_upper(word, "ARRAY")) {
    advance();
    type.kind = DataTypeKind::Array;
    if (eat(TokenKind::Lt)) {
      VV_TRY(element, parse_data_type());
      type.element = Box<DataType>(std::move(element));
      VV_CHECK(expect(TokenKind::Gt, ">"));
    }
    return type;
  }
  // At least one single-quoted value is required, so ENUM() fails.
  if (equals_upper(word, "ENUM") || equals_upper(word, "SET")) {
    type.kind = equals_upper(word, "ENUM") ? DataTypeKind::Enum : DataTypeKind::Set;
    advance();
    VV_CHECK(expect(TokenKind::LParen, "("));
    do {
      if (!at(TokenKind::SingleQuotedString)) return fail("a quoted value");
      type.values.emplace_back(advance().value);
    } while (eat(TokenKind::Comma));
    VV_CHECK(expect(TokenKind::RParen, ", or )"));
    return type;
  }
  if (equals_upper(word, "STRUCT")) {
    advance();
    type.kind = DataTypeKind::Struct;
    VV_CHECK(expect(TokenKind::Lt, "<"));
    do {
      StructField field;
      // Two words in a row mean a name and a type, as in STRUCT<a INT, STRING>, where a is named
      // and the STRING field is not.
      if (at(TokenKind::Word) && at(TokenKind::Word, 1)) {
        VV_TRY(name, parse_identifier());
        field.name = std::move(name);
      }
      VV_TRY(field_type, parse_data_type());
      field.type = Box<DataType>(std::move(field_type));
      type.fields.push_back(std::move(field));
    } while (eat(TokenKind::Comma));
    VV_CHECK(expect(TokenKind::Gt, ", or >"));
    return type;
  }
  for (const TypeName& name : kTypeNames) {
    if (!equals_upper(word, name.text)) continue;
    advance();
    type.kind = name.kind;
    VV_CHECK(parse_type_args(type));
    // UNSIGNED is looked for after the arguments, so INT(10) UNSIGNED gives UnsignedInt with args
    // {10}; for rows without an unsigned kind it is left unread.
    if (name.unsigned_kind != name.kind && eat_word("UNSIGNED")) type.kind = name.unsigned_kind;
    if (type.kind == DataTypeKind::Time || type.kind == DataTypeKind::Timestamp) {
      // Only the full three-word phrases count, and then all three tokens are consumed; a WITH
      // that starts something else stays.
      if (at(Keyword::With) && at_word("TIME", 1) && at_word("ZONE", 2)) {
        type.time_zone = TimeZoneInfo::WithTimeZone;
      } else if (at_word("WITHOUT") && at_word("TIME", 1) && at_word("ZONE", 2)) {
        type.time_zone = TimeZoneInfo::WithoutTimeZone;
      }
      if (type.time_zone != TimeZoneInfo::None) {
        advance();
        advance();
        advance();
      }
    }
    return type;
  }
  return custom_type();
}

// A name that is no known type, with its parenthesised arguments as written.
Result<DataType> Parser::custom_type() {
  // The name may be dotted. Arguments may be numbers, words or single-quoted strings and are kept
  // as token values, not converted, e.g. geometry(POINT, 4326) keeps "POINT" and "4326".
  DataType type;
  type.kind = DataTypeKind::Custom;
  VV_TRY(name, parse_object_name());
  type.custom_name = std::move(name);
  if (eat(TokenKind::LParen)) {
    do {
      const Token& token = peek();
      if (token.kind != TokenKind::Number && token.kind != TokenKind::Word &&
          token.kind != TokenKind::SingleQuotedString) {
        return fail("a type argument");
      }
      type.modifiers.emplace_back(advance().value);
    } while (eat(TokenKind::Comma));
    VV_CHECK(expect(TokenKind::RParen, ", or )"));
  }
  return type;
}

// (n) or (n, m): lengths, precision and scale, display widths.
Status Parser::parse_type_args(DataType& type) {
  // No '(' means no arguments and nothing consumed. Each argument must be a Number whose whole
  // text parses as a uint64_t, so 10.5, 1e3 and values above 2^64 - 1 all fail.
  if (!eat(TokenKind::LParen)) return {};
  do {
    const Token& token = peek();
    uint64_t number = 0;
    const char* begin = token.value.data();
    const char* end = begin + token.value.size();
    const auto [stop, error] = std::from_chars(begin, end, number);
    if (token.kind != TokenKind::Number || error != std::errc() || stop != end) return fail("an unsigned number");
    advance();
    type.args.push_back(number);
  } while (eat(TokenKind::Comma));
  VV_CHECK(expect(TokenKind::RParen, ", or )"));
  return {};
}

}  // namespace vv::sql::parsing
