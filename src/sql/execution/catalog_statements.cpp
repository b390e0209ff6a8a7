#include "sql/execution/catalog_statements.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_set>
#include <vector>

#include "manipulation/interface/catalog_type.h"
#include "sql/parser/parser.h"
#include "sql/planner/bound_table.h"
#include "table/storage/column_error.h"
#include "table/storage/table_error.h"
#include "table/utils/error_propagation.h"
#include "view/utils/execution_context.h"

namespace vv {
namespace {

using sql::DataTypeKind;

std::optional<int64_t> parse_int64(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // from_chars takes a '-' but no '+'.
  if (text[0] == '+') text.remove_prefix(1);
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The common short numbers in one pass, none for any other text: up to 18
// digits are an Int64 (below 10^18, no overflow); digits with one point and
// at most 15 digits in all are a double, since the digits read as an integer
// are below 2^53 and the power of ten divided by is at most 10^15, both
// exact doubles, so the one division rounds as a full reading does. Inlined
// into its callers, since a bulk INSERT reads every number through it.
[[gnu::always_inline]] inline std::optional<std::variant<int64_t, double>> short_number(std::string_view text) {
  static constexpr double kPowers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  uint64_t digits = 0;
  size_t count = 0;
  size_t point = text.size();
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.' && point == text.size()) {
      point = i;
    } else if (c >= '0' && c <= '9' && ++count <= 18) {
      digits = digits * 10 + static_cast<uint64_t>(c - '0');
    } else {
      return std::nullopt;
    }
  }
  if (count == 0) return std::nullopt;
  if (point == text.size()) return static_cast<int64_t>(digits);
  if (count > 15) return std::nullopt;
  return static_cast<double>(digits) / kPowers[text.size() - point - 1];
}

// A decimal float text: digits with an optional point and exponent.
// Magnitudes beyond the double range read as an infinity or a zero.
std::optional<double> parse_double(std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (end != text.data() + text.size()) return std::nullopt;
  if (error == std::errc()) return value;
  if (error != std::errc::result_out_of_range) return std::nullopt;
  // from_chars leaves the value alone out of range; strtod gives the
  // infinity or zero (the text is known to be a well-formed number here).
  const std::string terminated(text);
  return std::strtod(terminated.c_str(), nullptr);
}

// A whole number, read exactly from a decimal number text: its sign and
// magnitude. None for a text that is no decimal number, for a fraction
// (2.5, 1e-400) and for a magnitude of 2^64 or more.
struct WholeNumber {
  bool negative;
  uint64_t magnitude;
};

std::optional<WholeNumber> whole_number(std::string_view text) {
  const auto all_digits = [](std::string_view part) {
    return std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // An exponent far beyond any digit count reached is held at this bound:
  // it still makes the number too large or a fraction.
  constexpr int64_t kFarExponent = int64_t{1} << 40;
  int64_t exponent = 0;
  if (const size_t e = text.find_first_of("eE"); e != std::string_view::npos) {
    std::string_view digits = text.substr(e + 1);
    bool below = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      below = digits[0] == '-';
      digits.remove_prefix(1);
    }
    if (digits.empty() || !all_digits(digits)) return std::nullopt;
    for (const char c : digits) exponent = std::min(exponent * 10 + (c - '0'), kFarExponent);
    if (below) exponent = -exponent;
    text = text.substr(0, e);
  }
  const size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  if (whole.size() + fraction.size() == 0 || !all_digits(whole) || !all_digits(fraction)) return std::nullopt;
  // The number is the digits of both parts times 10^scale.
  std::string digits;
  digits.reserve(whole.size() + fraction.size());
  digits.append(whole).append(fraction);
  int64_t scale = exponent - static_cast<int64_t>(fraction.size());
  const size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return WholeNumber{negative, 0};
  const size_t last = digits.find_last_not_of('0');
  scale += static_cast<int64_t>(digits.size() - 1 - last);
  digits = digits.substr(first, last + 1 - first);
  // A fraction, or more than the 20 digits of 2^64 - 1.
  if (scale < 0 || static_cast<int64_t>(digits.size()) + scale > 20) return std::nullopt;
  unsigned __int128 value = 0;
  for (const char c : digits) value = value * 10 + static_cast<unsigned>(c - '0');
  for (int64_t i = 0; i < scale; ++i) value *= 10;
  if (value > std::numeric_limits<uint64_t>::max()) return std::nullopt;
  return WholeNumber{negative, static_cast<uint64_t>(value)};
}

bool has_not_null(const sql::ColumnDef& column) {
  return std::any_of(column.options.begin(), column.options.end(), [](const sql::ColumnOptionDef& def) {
    return std::holds_alternative<sql::NotNullOption>(def.option);
  });
}

// The clauses of a VALUES source that would change which rows are inserted.
std::optional<SqlError> refused_source_clause(const sql::Query& source) {
  if (source.limit) return SqlError::unsupported("LIMIT not supported for INSERT");
  if (!source.limit_by.empty()) return SqlError::unsupported("LIMIT BY not supported for INSERT");
  if (source.offset) return SqlError::unsupported("OFFSET not supported for INSERT");
  if (source.fetch) return SqlError::unsupported("FETCH not supported for INSERT");
  return std::nullopt;
}

// An INSERT target: the column name, and its catalog type when the table
// has such a column.
struct Target {
  std::string name;
  std::optional<CatalogType> type;
};

}  // namespace

std::pair<std::string, std::string> catalog_table_reference(const sql::ObjectName& name) {
  return catalog_table_reference(sql::to_string(name));
}

std::pair<std::string, std::string> catalog_table_reference(std::string_view written) {
  auto [schema, table] = SqlParser::parse_table_reference(written);
  return {schema ? std::move(*schema) : std::string("default"), std::move(table)};
}

std::optional<std::variant<int64_t, double>> number_literal(std::string_view text) {
  if (const auto quick = short_number(text)) return *quick;
  if (const std::optional<int64_t> integer = parse_int64(text)) return *integer;
  if (const std::optional<double> number = parse_double(text)) return *number;
  return std::nullopt;
}

std::optional<std::string_view> catalog_type_name(const sql::DataType& type) {
  switch (type.kind) {
    case DataTypeKind::Char:
    case DataTypeKind::CharVarying:
    case DataTypeKind::Varchar:
    case DataTypeKind::Text:
    case DataTypeKind::String: return "STRING";
    case DataTypeKind::Numeric:
    case DataTypeKind::Decimal:
    case DataTypeKind::Float:
    case DataTypeKind::Real:
    case DataTypeKind::Double:
    case DataTypeKind::DoublePrecision: return "FLOAT64";
    case DataTypeKind::TinyInt:
    case DataTypeKind::SmallInt:
    case DataTypeKind::Int:
    case DataTypeKind::Integer:
    case DataTypeKind::BigInt: return "INT64";
    case DataTypeKind::UnsignedTinyInt:
    case DataTypeKind::UnsignedSmallInt:
    case DataTypeKind::UnsignedInt:
    case DataTypeKind::UnsignedBigInt:
    case DataTypeKind::Boolean: return "UINT64";
    default: return std::nullopt;
  }
}

std::expected<void, SqlError> create_table(Database3& db, const sql::CreateTable& statement) {
  if (statement.query) return std::unexpected(SqlError::unsupported("CREATE TABLE AS not supported"));
  const auto [schema, table] = catalog_table_reference(statement.name);
  if (!db.find_schema(schema)) {
    if (auto created = db.create_schema(schema); !created) return std::unexpected(SqlError::from(created.error()));
  }
  std::vector<ColumnDefinition> definitions;
  definitions.reserve(statement.columns.size());
  for (const sql::ColumnDef& column : statement.columns) {
    const std::optional<std::string_view> type = catalog_type_name(column.data_type);
    if (!type) return std::unexpected(SqlError::unsupported("Unsupported data type: " + debug_form(column.data_type)));
    definitions.push_back(ColumnDefinition{column.name.value, std::string(*type), std::nullopt, !has_not_null(column)});
  }
  if (auto created = db.create_table(schema, table, std::move(definitions)); !created)
    return std::unexpected(SqlError::from(created.error()));
  return {};
}

std::expected<ColumnValue, SqlError> literal_value(const sql::Value& literal) {
  using Result = std::expected<ColumnValue, SqlError>;
  switch (literal.kind) {
    case sql::ValueKind::Number: {
      const auto number = number_literal(literal.text);
      if (!number) return std::unexpected(SqlError::parse_error("Invalid number: " + literal.text));
      return std::visit([](auto value) { return Result(std::in_place, value); }, *number);
    }
    case sql::ValueKind::SingleQuotedString: return Result(std::in_place, literal.text);
    case sql::ValueKind::Null: return Result(std::in_place, Null{});
    default: return std::unexpected(SqlError::unsupported("Unsupported value type: " + debug_form(literal)));
  }
}

std::optional<uint64_t> number_bits_for_column(std::string_view text, CatalogType type) {
  switch (type) {
    case CatalogType::Int64:
    case CatalogType::UInt64: {
      // The common short integer first; it fits both types.
      if (const auto quick = short_number(text))
        if (const int64_t* integer = std::get_if<int64_t>(&*quick)) return static_cast<uint64_t>(*integer);
      const std::optional<WholeNumber> whole = whole_number(text);
      if (!whole) return std::nullopt;
      constexpr uint64_t kInt64Max = std::numeric_limits<int64_t>::max();
      if (!whole->negative) {
        if (type == CatalogType::UInt64 || whole->magnitude <= kInt64Max) return whole->magnitude;
      } else if (whole->magnitude == 0 || (type == CatalogType::Int64 && whole->magnitude <= kInt64Max + 1)) {
        return 0 - whole->magnitude;
      }
      return std::nullopt;
    }
    case CatalogType::Float64: {
      const auto number = number_literal(text);
      if (!number) return std::nullopt;
      if (const int64_t* integer = std::get_if<int64_t>(&*number))
        return std::bit_cast<uint64_t>(static_cast<double>(*integer));
      // A literal holds digits only: an infinity is a finite number past the
      // double range, which no double stands for.
      const double real = std::get<double>(*number);
      if (std::isinf(real)) return std::nullopt;
      return std::bit_cast<uint64_t>(real);
    }
    case CatalogType::String:
    case CatalogType::Other: break;
  }
  return std::nullopt;
}

std::optional<ColumnValue> number_for_column(std::string_view text, CatalogType type) {
  const std::optional<uint64_t> bits = number_bits_for_column(text, type);
  if (!bits) return std::nullopt;
  if (type == CatalogType::Int64) return ColumnValue(std::bit_cast<int64_t>(*bits));
  if (type == CatalogType::UInt64) return ColumnValue(*bits);
  return ColumnValue(std::bit_cast<double>(*bits));
}

std::expected<uint64_t, SqlError> insert_values(Database3& db, const sql::Insert& statement) {
  if (!statement.source) return std::unexpected(SqlError::parse_error("INSERT statement missing source"));
  ExecutionContextScope scope(ExecutionContext::new_context());

  const auto [schema, table] = catalog_table_reference(statement.table_name);
  const auto bound = bind_table(db, schema, table);
  if (!bound) return std::unexpected(SqlError::from(bound.error()));

  // The target names with their catalog types, resolved once for all rows.
  // A name the table lacks has no type; it is reported when a row reaches
  // it, after that row's value has been checked.
  std::vector<Target> targets;
  if (statement.columns.empty()) {
    for (const BoundColumn& column : (*bound)->columns)
      targets.push_back(Target{std::string(column.name), column.type});
  } else {
    for (const sql::Ident& ident : statement.columns) {
      const BoundColumn* column = (*bound)->find(ident.value);
      targets.push_back(Target{ident.value, column ? std::optional<CatalogType>(column->type) : std::nullopt});
    }
  }

  const sql::Values* values = std::get_if<sql::Values>(&statement.source->body->node);
  if (!values) return std::unexpected(SqlError::unsupported("Only VALUES clause supported for INSERT"));
  if (auto refused = refused_source_clause(*statement.source)) return std::unexpected(std::move(*refused));

  // Whether the insertion keeps the value at each position: the last of
  // its name.
  std::vector<bool> kept(targets.size());
  {
    std::unordered_set<std::string_view> later;
    for (size_t i = targets.size(); i-- > 0;) kept[i] = later.insert(targets[i].name).second;
  }

  uint64_t inserted = 0;
  for (const std::vector<sql::Expr>& row : values->rows) {
    if (row.size() != targets.size()) {
      return std::unexpected(SqlError::parse_error("Column count mismatch: expected " + std::to_string(targets.size()) +
                                                   " columns, got " + std::to_string(row.size()) + " values"));
    }
    std::vector<NamedValue> pairs;
    pairs.reserve(row.size());
    // A number its column cannot hold refuses the row as the insertion
    // refuses a value of another type: once the row's other values are
    // checked, with the column's type mismatch, and only when the insertion
    // would keep it (a name's last value in the row).
    bool mismatch = false;
    for (size_t i = 0; i < row.size(); ++i) {
      const sql::Value* literal = row[i].as<sql::Value>();
      if (!literal) return std::unexpected(SqlError::unsupported("Complex expressions in VALUES not supported yet"));
      VV_TRY(value, literal_value(*literal));
      if (!targets[i].type) return std::unexpected(SqlError::column_not_found(targets[i].name));
      if (literal->kind == sql::ValueKind::Number) {
        std::optional<ColumnValue> number = number_for_column(literal->text, *targets[i].type);
        if (!number) {
          mismatch = mismatch || kept[i];
          continue;
        }
        value = std::move(*number);
      }
      pairs.emplace_back(targets[i].name, std::move(value));
    }
    if (mismatch) {
      return std::unexpected(
          SqlError::from(Database3Error::from_table(TableError::from_column(ColumnError::type_mismatch()))));
    }
    // The table was resolved above and nothing between the rows can drop
    // it, so each row goes straight to the table id rather than being
    // resolved again by name.
    if (auto row_id = db.insert_by_names((*bound)->table_id, std::move(pairs)); !row_id)
      return std::unexpected(SqlError::from(row_id.error()));
    ++inserted;
  }
  return inserted;
}

}  // namespace vv
