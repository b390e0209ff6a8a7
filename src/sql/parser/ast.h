#pragma once
// The syntax tree of SQL statements, as the parser (sql/parser/parser.h) builds it
// for a generic SQL dialect. It is plain data: every node owns its texts,
// lists and children; a tree has no sharing and no cycles. Readers look at
// the alternative a variant holds (std::get_if, Expr::as) and at the fields.
//
// Every expression below another expression is held in a Box (sql/parser/box.h), and
// so is every query, set expression, parenthesised FROM item and window
// specification; copying and freeing a tree never recurses along its depth.
// Clause-level expressions (WHERE, select items, VALUES rows, ...) are held by
// value inside their boxed owner.
//
// Names keep what the text said: `Ident::value` is the name without its
// delimiters, `Ident::quote` which delimiter it had. to_string(ObjectName)
// gives a qualified name as written, delimiters included, which is the text a
// table or function name stands for.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "sql/parser/box.h"

namespace vv::sql {

// ---------------------------------------------------------------- names

struct Ident {
  std::string value;
  char quote = 0;  // 0 unquoted, '"' or '`' delimited
};

// The name as written: delimited names get their delimiters back, with a
// delimiter inside doubled.
std::string to_string(const Ident& ident);

// A possibly qualified name: schema.table, a function's name.
struct ObjectName {
  std::vector<Ident> parts;
};

// The parts as written, joined by '.': s."My T" stays s."My T".
std::string to_string(const ObjectName& name);

// ---------------------------------------------------------------- literals

enum class ValueKind : uint8_t {
  Number,              // text as written: 5, 1.5, .5e3
  SingleQuotedString,  // '...'
  NationalString,      // N'...'
  HexString,           // X'...' or 0x...: text holds the digits
  EscapedString,       // E'...'
  DollarQuotedString,  // $$...$$
  Boolean,             // TRUE, FALSE
  Null,                // NULL
  Placeholder,         // ?, $1, $name: text as written
};

struct Value {
  ValueKind kind = ValueKind::Null;
  std::string text;      // every kind but Boolean and Null
  bool boolean = false;  // Boolean only
};

// The debug rendering that refusal texts embed: Number("5"),
// SingleQuotedString("a"), NationalStringLiteral("a"), HexStringLiteral("ff"),
// EscapedStringLiteral("a\nb"), DollarQuotedString("a"), Boolean(true), Null,
// Placeholder("?"). Texts are quoted by the one escaper (debug_text.h).
std::string debug_form(const Value& value);

// ---------------------------------------------------------------- data types

// One kind per spelling: INT and INTEGER, BOOL and BOOLEAN, CHAR VARYING and
// CHARACTER VARYING are different kinds, so a reader can accept one spelling
// and refuse the other. A name that is no known type is Custom.
enum class DataTypeKind : uint8_t {
  Character,             // CHARACTER
  Char,                  // CHAR
  CharacterVarying,      // CHARACTER VARYING
  CharVarying,           // CHAR VARYING
  Varchar,               // VARCHAR
  Nvarchar,              // NVARCHAR
  Text,                  // TEXT
  String,                // STRING
  Uuid,                  // UUID
  CharacterLargeObject,  // CHARACTER LARGE OBJECT
  CharLargeObject,       // CHAR LARGE OBJECT
  Clob,                  // CLOB
  Binary,                // BINARY
  Varbinary,             // VARBINARY
  Blob,                  // BLOB
  Bytes,                 // BYTES
  Bytea,                 // BYTEA
  Numeric,               // NUMERIC
  Decimal,               // DECIMAL
  BigNumeric,            // BIGNUMERIC
  BigDecimal,            // BIGDECIMAL
  Dec,                   // DEC
  Float,                 // FLOAT
  Real,                  // REAL
  Double,                // DOUBLE
  DoublePrecision,       // DOUBLE PRECISION
  Float4,                // FLOAT4
  Float8,                // FLOAT8
  Float64,               // FLOAT64
  TinyInt,               // TINYINT
  SmallInt,              // SMALLINT
  MediumInt,             // MEDIUMINT
  Int,                   // INT
  Integer,               // INTEGER
  BigInt,                // BIGINT
  Int2,                  // INT2
  Int4,                  // INT4
  Int8,                  // INT8
  Int64,                 // INT64
  UnsignedTinyInt,       // TINYINT UNSIGNED
  UnsignedSmallInt,      // SMALLINT UNSIGNED
  UnsignedMediumInt,     // MEDIUMINT UNSIGNED
  UnsignedInt,           // INT UNSIGNED
  UnsignedInteger,       // INTEGER UNSIGNED
  UnsignedBigInt,        // BIGINT UNSIGNED
  UnsignedInt2,          // INT2 UNSIGNED
  UnsignedInt4,          // INT4 UNSIGNED
  UnsignedInt8,          // INT8 UNSIGNED
  Bool,                  // BOOL
  Boolean,               // BOOLEAN
  Date,                  // DATE
  Time,                  // TIME
  Datetime,              // DATETIME
  Timestamp,             // TIMESTAMP
  Interval,              // INTERVAL
  Json,                  // JSON
  Jsonb,                 // JSONB
  Regclass,              // REGCLASS
  Array,                 // ARRAY, ARRAY<t>, t[]
  Enum,                  // ENUM('a', ...)
  Set,                   // SET('a', ...)
  Struct,                // STRUCT<name t, ...>
  Custom,                // any other name
};

enum class TimeZoneInfo : uint8_t { None, WithTimeZone, WithoutTimeZone };

struct StructField {
  std::optional<Ident> name;
  Box<DataType> type;
};

struct DataType {
  DataTypeKind kind = DataTypeKind::Custom;
  std::vector<uint64_t> args;                   // (length), (precision, scale), display width, as written
  TimeZoneInfo time_zone = TimeZoneInfo::None;  // Time, Timestamp
  ObjectName custom_name;                       // Custom
  std::vector<std::string> modifiers;           // Custom: its parenthesised arguments as written
  std::optional<Box<DataType>> element;         // Array: the element type; absent for a bare ARRAY
  std::vector<std::string> values;              // Enum, Set
  std::vector<StructField> fields;              // Struct
};

// The debug rendering that refusal texts embed: the kind's name followed by
// its arguments in parentheses when it has any: Date, Int64, Bool,
// Character(10), Numeric(10, 2), Timestamp(3, WithTimeZone), Array(Int),
// Enum("a", "b"), Struct(a Int, b Text), Custom("geo"), Custom("geo", "4326").
std::string debug_form(const DataType& type);

// The kind's name alone, as debug_form starts.
const char* kind_name(DataTypeKind kind);

// ---------------------------------------------------------------- expressions

struct CompoundIdentifier {
  std::vector<Ident> parts;  // two or more: t.a, s.t.a
};

// A parenthesised expression stays a node of its own.
struct Nested {
  Box<Expr> expr;
};

enum class UnaryOperator : uint8_t { Plus, Minus, Not };

struct UnaryOp {
  UnaryOperator op;
  Box<Expr> expr;
};

enum class BinaryOperator : uint8_t {
  Plus,          // +
  Minus,         // -
  Multiply,      // *
  Divide,        // /
  Modulo,        // %
  StringConcat,  // ||
  Gt,            // >
  Lt,            // <
  GtEq,          // >=
  LtEq,          // <=
  Eq,            // =
  NotEq,         // <> and !=
  And,
  Or,
};

struct BinaryOp {
  Box<Expr> left;
  BinaryOperator op;
  Box<Expr> right;
};

struct IsNull {
  Box<Expr> expr;
};

struct IsNotNull {
  Box<Expr> expr;
};

struct InList {
  Box<Expr> expr;
  std::vector<Box<Expr>> list;
  bool negated = false;
};

struct InSubquery {
  Box<Expr> expr;
  Box<Query> subquery;
  bool negated = false;
};

struct Between {
  Box<Expr> expr;
  bool negated = false;
  Box<Expr> low;
  Box<Expr> high;
};

// LIKE and ILIKE: `escape_char` is the text of the ESCAPE clause, if any.
struct LikeParts {
  bool negated = false;
  Box<Expr> expr;
  Box<Expr> pattern;
  std::optional<std::string> escape_char;
};
struct Like : LikeParts {};
struct ILike : LikeParts {};

// `*` and `t.*`, as select items and as function arguments.
struct Wildcard {};
struct QualifiedWildcard {
  ObjectName name;
};

struct FunctionArg {
  std::optional<Ident> name;  // name => value
  std::variant<Box<Expr>, Wildcard, QualifiedWildcard> value;
};

struct Function {
  ObjectName name;
  std::vector<FunctionArg> args;  // empty for f()
  bool distinct = false;          // f(DISTINCT ...)
  std::optional<Box<Expr>> filter;
  std::optional<Box<WindowSpec>> over;  // OVER (...), or OVER w as a spec holding only its name
};

struct Exists {
  Box<Query> subquery;
  bool negated = false;
};

// A scalar sub-query.
struct Subquery {
  Box<Query> query;
};

struct CaseWhen {
  Box<Expr> condition;
  Box<Expr> result;
};

struct Case {
  std::optional<Box<Expr>> operand;
  std::vector<CaseWhen> whens;
  std::optional<Box<Expr>> else_result;
};

struct Cast {
  Box<Expr> expr;
  Box<DataType> data_type;
};

// (a, b, ...) with two or more items.
struct Tuple {
  std::vector<Box<Expr>> items;
};

template <class T, class Variant>
struct is_alternative : std::false_type {};
template <class T, class... Alternatives>
struct is_alternative<T, std::variant<Alternatives...>> : std::bool_constant<(std::is_same_v<T, Alternatives> || ...)> {
};

struct Expr {
  // Ident is a plain identifier, Value a literal.
  using Node = std::variant<Ident, CompoundIdentifier, Value, Nested, UnaryOp, BinaryOp, IsNull, IsNotNull, InList,
                            InSubquery, Between, Like, ILike, Function, Exists, Subquery, Case, Cast, Tuple>;
  Node node;

  // An expression made from one of its alternatives: Expr(Ident{...}).
  template <class T>
    requires is_alternative<std::remove_cvref_t<T>, Node>::value
  Expr(T&& alternative) : node(std::forward<T>(alternative)) {}

  template <class T>
  const T* as() const {
    return std::get_if<T>(&node);
  }
  template <class T>
  T* as() {
    return std::get_if<T>(&node);
  }
};

// ---------------------------------------------------------------- windows

struct OrderByExpr {
  Expr expr;
  std::optional<bool> asc;          // ASC true, DESC false, absent when neither was written
  std::optional<bool> nulls_first;  // NULLS FIRST true, NULLS LAST false
};

enum class WindowFrameUnits : uint8_t { Rows, Range, Groups };

struct WindowFrameBound {
  enum class Kind : uint8_t { CurrentRow, Preceding, Following };
  Kind kind = Kind::CurrentRow;
  std::optional<Expr> offset;  // absent for UNBOUNDED and CURRENT ROW
};

struct WindowFrame {
  WindowFrameUnits units = WindowFrameUnits::Rows;
  WindowFrameBound start;
  std::optional<WindowFrameBound> end;  // BETWEEN start AND end
};

struct WindowSpec {
  std::optional<Ident> window_name;  // OVER w
  std::vector<Expr> partition_by;
  std::vector<OrderByExpr> order_by;
  std::optional<WindowFrame> frame;
};

// ---------------------------------------------------------------- FROM

struct TableAlias {
  Ident name;
  std::vector<Ident> columns;  // AS a (x, y)
};

// A stored table, or a table function when `args` is present: f(1, 2).
struct NamedTable {
  ObjectName name;
  std::optional<TableAlias> alias;
  std::optional<std::vector<FunctionArg>> args;
};

// A sub-query in FROM.
struct DerivedTable {
  bool lateral = false;
  Box<Query> subquery;
  std::optional<TableAlias> alias;
};

// A parenthesised FROM item: (a JOIN b ON ...), (a).
struct NestedJoin {
  Box<TableWithJoins> table_with_joins;
  std::optional<TableAlias> alias;
};

using TableFactor = std::variant<NamedTable, DerivedTable, NestedJoin>;

enum class JoinKind : uint8_t {
  Inner,       // [INNER] JOIN
  LeftOuter,   // LEFT [OUTER] JOIN
  RightOuter,  // RIGHT [OUTER] JOIN
  FullOuter,   // FULL [OUTER] JOIN
  Cross,       // CROSS JOIN
  LeftSemi,    // LEFT SEMI JOIN
  RightSemi,   // RIGHT SEMI JOIN
  LeftAnti,    // LEFT ANTI JOIN
  RightAnti,   // RIGHT ANTI JOIN
  CrossApply,  // CROSS APPLY
  OuterApply,  // OUTER APPLY
};

struct NoJoinConstraint {};
struct JoinOn {
  Expr expr;
};
struct JoinUsing {
  std::vector<Ident> columns;  // may be empty: USING ()
};
struct JoinNatural {};
using JoinConstraint = std::variant<NoJoinConstraint, JoinOn, JoinUsing, JoinNatural>;

struct Join {
  TableFactor relation;
  JoinKind kind = JoinKind::Inner;
  JoinConstraint constraint;  // NoJoinConstraint for CROSS and APPLY, or when nothing was written
};

struct TableWithJoins {
  TableFactor relation;
  std::vector<Join> joins;  // in the order written
};

// ---------------------------------------------------------------- SELECT

// DISTINCT, or DISTINCT ON (...) when `on` is not empty.
struct Distinct {
  std::vector<Expr> on;
};

struct Top {
  std::optional<Expr> quantity;
  bool percent = false;
  bool with_ties = false;
};

struct UnnamedExpr {
  Expr expr;
};
struct ExprWithAlias {
  Expr expr;
  Ident alias;
};
using SelectItem = std::variant<UnnamedExpr, ExprWithAlias, QualifiedWildcard, Wildcard>;

struct SelectInto {
  bool temporary = false;
  bool unlogged = false;
  bool table = false;
  ObjectName name;
};

// GROUP BY ALL has `all` set and no expressions.
struct GroupBy {
  bool all = false;
  std::vector<Expr> exprs;
};

struct NamedWindow {
  Ident name;
  WindowSpec spec;
};

// Every clause a SELECT may carry is recorded, so that a reader can refuse
// the ones it does not carry out.
struct Select {
  std::optional<Distinct> distinct;  // SELECT ALL and plain SELECT leave it absent
  std::optional<Top> top;
  std::vector<SelectItem> projection;
  std::optional<SelectInto> into;
  std::vector<TableWithJoins> from;  // comma-separated items
  std::optional<Expr> selection;     // WHERE
  std::optional<GroupBy> group_by;
  std::vector<Expr> cluster_by;
  std::vector<Expr> distribute_by;
  std::vector<Expr> sort_by;
  std::optional<Expr> having;
  std::vector<NamedWindow> named_windows;  // WINDOW
  std::optional<Expr> qualify;
};

// ---------------------------------------------------------------- queries

enum class SetOperator : uint8_t { Union, Except, Intersect };
enum class SetQuantifier : uint8_t { None, All, Distinct };

// INTERSECT binds tighter than UNION and EXCEPT; operators of one strength
// group to the left.
struct SetOperation {
  SetOperator op;
  SetQuantifier quantifier = SetQuantifier::None;
  Box<SetExpr> left;
  Box<SetExpr> right;
};

struct Values {
  std::vector<std::vector<Expr>> rows;
};

// TABLE t
struct TableQuery {
  ObjectName name;
};

// A query body. Box<Query> is a parenthesised query with its own ORDER BY,
// LIMIT and the rest.
struct SetExpr {
  std::variant<Select, Box<Query>, SetOperation, Values, TableQuery> node;
};

struct Cte {
  TableAlias alias;
  Box<Query> query;
};

struct With {
  bool recursive = false;
  std::vector<Cte> ctes;
};

struct Offset {
  enum class Rows : uint8_t { None, Row, Rows };
  Expr value;
  Rows rows = Rows::None;
};

// FETCH {FIRST | NEXT} [quantity [PERCENT]] {ROW | ROWS} {ONLY | WITH TIES}
struct Fetch {
  bool with_ties = false;
  bool percent = false;
  std::optional<Expr> quantity;
};

enum class LockType : uint8_t { Update, Share };
enum class NonBlock : uint8_t { None, Nowait, SkipLocked };

struct LockClause {
  LockType type = LockType::Update;
  std::vector<ObjectName> of;
  NonBlock nonblock = NonBlock::None;
};

struct Query {
  std::optional<With> with;
  Box<SetExpr> body;
  std::vector<OrderByExpr> order_by;
  std::optional<Expr> limit;  // LIMIT ALL leaves it absent
  std::vector<Expr> limit_by;
  std::optional<Offset> offset;
  std::optional<Fetch> fetch;
  std::vector<LockClause> locks;
};

// ---------------------------------------------------------------- statements

// INSERT [INTO] t [(columns)] {VALUES ... | query | DEFAULT VALUES}.
// The source is absent for DEFAULT VALUES; VALUES is a query whose body is
// Values.
struct Insert {
  ObjectName table_name;
  std::vector<Ident> columns;
  std::optional<Query> source;
};

enum class ReferentialAction : uint8_t { Restrict, Cascade, SetNull, NoAction, SetDefault };

struct NullOption {};
struct NotNullOption {};
struct DefaultOption {
  Expr value;
};
struct UniqueOption {
  bool is_primary = false;  // PRIMARY KEY, else UNIQUE
};
struct ReferencesOption {
  ObjectName table;
  std::vector<Ident> columns;
  std::optional<ReferentialAction> on_delete;
  std::optional<ReferentialAction> on_update;
};
struct CheckOption {
  Expr expr;
};
struct CommentOption {
  std::string text;
};
struct AutoIncrementOption {};
struct CollateOption {
  ObjectName collation;
};
using ColumnOption = std::variant<NullOption, NotNullOption, DefaultOption, UniqueOption, ReferencesOption, CheckOption,
                                  CommentOption, AutoIncrementOption, CollateOption>;

struct ColumnOptionDef {
  std::optional<Ident> name;  // CONSTRAINT name
  ColumnOption option;
};

struct ColumnDef {
  Ident name;
  DataType data_type;
  std::vector<ColumnOptionDef> options;  // in the order written
};

struct UniqueConstraint {
  std::optional<Ident> name;
  std::vector<Ident> columns;
  bool is_primary = false;
};
struct ForeignKeyConstraint {
  std::optional<Ident> name;
  std::vector<Ident> columns;
  ObjectName foreign_table;
  std::vector<Ident> referred_columns;
  std::optional<ReferentialAction> on_delete;
  std::optional<ReferentialAction> on_update;
};
struct CheckConstraint {
  std::optional<Ident> name;
  Expr expr;
};
using TableConstraint = std::variant<UniqueConstraint, ForeignKeyConstraint, CheckConstraint>;

struct CreateTable {
  bool or_replace = false;
  bool temporary = false;
  bool if_not_exists = false;
  ObjectName name;
  std::vector<ColumnDef> columns;
  std::vector<TableConstraint> constraints;
  std::optional<Query> query;  // CREATE TABLE ... AS query
};

struct Assignment {
  std::vector<Ident> target;  // a or t.a
  Expr value;
};

struct Update {
  TableWithJoins table;
  std::vector<Assignment> assignments;
  std::optional<TableWithJoins> from;
  std::optional<Expr> selection;
};

struct Delete {
  std::vector<TableWithJoins> from;
  std::optional<Expr> selection;
};

enum class DropBehavior : uint8_t { None, Cascade, Restrict };

struct Drop {
  std::string object_type;  // TABLE, VIEW, INDEX, SCHEMA, ... in upper case
  bool if_exists = false;
  std::vector<ObjectName> names;
  DropBehavior behavior = DropBehavior::None;
};

// A statement recognised only by its leading words (ALTER, CREATE INDEX,
// SHOW, EXPLAIN, START TRANSACTION, ...), which `kind` holds in upper case;
// the rest of it is read up to its end and not kept.
struct OtherStatement {
  std::string kind;
};

struct Statement {
  // Query: SELECT, VALUES, TABLE t, WITH ..., (query), set operations.
  std::variant<Query, Insert, CreateTable, Update, Delete, Drop, OtherStatement> node;

  template <class T>
  const T* as() const {
    return std::get_if<T>(&node);
  }
};

// ---------------------------------------------------------------- depth

// The number of boxes on the longest chain of boxes in the statement: the
// depth that a reader walking the tree recursively goes down to. Computed
// with an explicit stack.
size_t tree_depth(const Statement& statement);

}  // namespace vv::sql
