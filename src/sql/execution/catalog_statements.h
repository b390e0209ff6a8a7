#pragma once
// The statements that run directly against the catalog, without planner or
// executor: CREATE TABLE and INSERT ... VALUES. Both read only the parts of
// the syntax tree named below and change the catalog one call at a time;
// nothing is undone when a later step fails (a schema created for a refused
// CREATE TABLE stays, the rows inserted before a failing row stay).
//
// A statement's table name is its name as written (sql::to_string: parts
// joined by '.', delimited parts with their delimiters), split at the first
// '.' into schema and table; without a '.' the schema is "default".

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "manipulation/interface/catalog_type.h"
#include "manipulation/interface/database3.h"
#include "sql/error.h"
#include "sql/parser/ast.h"
#include "table/utils/datatypes.h"

namespace vv {

// (schema, table) of a statement's table name.
std::pair<std::string, std::string> catalog_table_reference(const sql::ObjectName& name);
// The same of a table name as the parser writes it (sql::to_string).
std::pair<std::string, std::string> catalog_table_reference(std::string_view written);

// The catalog type name ("INT64", "UINT64", "FLOAT64", "STRING") of a SQL
// data type, decided by the exact spelling (INT UNSIGNED and BOOLEAN map,
// INTEGER UNSIGNED and BOOL do not); length, precision and scale are ignored.
// None for every type outside the mapping.
std::optional<std::string_view> catalog_type_name(const sql::DataType& type);

// CREATE TABLE: creates the schema when find_schema fails, then the table
// with one column definition per column in statement order (nullable unless
// a NOT NULL option is present; every other option and every table
// constraint is accepted and ignored). Refusals: "CREATE TABLE AS not
// supported" before anything is done; "Unsupported data type: {debug form of
// the type}" after the schema exists. Catalog errors become DatabaseError
// with their display text (a duplicate table, also under IF NOT EXISTS).
std::expected<void, SqlError> create_table(Database3& db, const sql::CreateTable& statement);

// A number literal's text as a value: Int64 when it is a signed 64-bit
// decimal integer, else Float64 when it reads as a double (magnitudes beyond
// the double range read as an infinity or a zero), else none.
std::optional<std::variant<int64_t, double>> number_literal(std::string_view text);

// A literal of VALUES as a cell value: a number is Int64 when its text is a
// signed 64-bit decimal integer, else Float64 when it reads as a double
// (magnitudes beyond the double range read as an infinity or a zero), else
// ParseError "Invalid number: {text}"; a '...' string is String; NULL is Null.
// Every other literal is refused: "Unsupported value type: {debug form}".
std::expected<ColumnValue, SqlError> literal_value(const sql::Value& literal);

// A number literal's text read for a column of the catalog type: the bits
// the column stores for it, or none when the column cannot hold it exactly
// (or the text reads as no number). An INT64 or UINT64 column holds a whole
// number of its range, read exactly from the decimal text (7., 2.0 and 1e2
// are whole, 2.5 and 1e-400 are not; UINT64 holds 0 to 2^64-1); a FLOAT64
// column holds every number whose nearest double is finite, as that double
// (zero below the double range; 1e400 it does not hold); a STRING column
// holds no number.
std::optional<uint64_t> number_bits_for_column(std::string_view text, CatalogType type);

// The same as a value of the column's own type, or none.
std::optional<ColumnValue> number_for_column(std::string_view text, CatalogType type);

// INSERT ... VALUES, one catalog insertion per row, in order; the number of
// rows inserted. Without a source: ParseError "INSERT statement missing
// source" and nothing else. Otherwise the rest runs under a fresh execution
// context (restored on every exit): the table and its column list are looked
// up; the targets are the statement's column list, or every column of the
// table in declaration order; the source must be plain VALUES ("Only VALUES
// clause supported for INSERT"), and LIMIT, OFFSET, FETCH and LIMIT BY on it
// are refused since they would change the rows inserted. Each row is checked
// whole before it is inserted: its length ("Column count mismatch: expected
// {targets} columns, got {values} values"), then value by value a literal
// ("Complex expressions in VALUES not supported yet", also for -5), its
// conversion (literal_value), its target column (ColumnNotFound) and, for a
// number, its reading for the column (number_for_column): a number the
// column cannot hold refuses the row with the column's type mismatch (as the
// insertion refuses a value of another type) after every value of the row
// is checked, unless a later value of the row names the same column.
std::expected<uint64_t, SqlError> insert_values(Database3& db, const sql::Insert& statement);

}  // namespace vv
