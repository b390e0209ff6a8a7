#pragma once
// The engine's one condition language: a tree of comparisons, ranges, null
// tests, text tests, value lists and logical connectives over columns named
// by ColumnRef. The same tree is evaluated against stored and virtual tables,
// applied row by row as a join's residual filter, and built and rewritten by
// the SQL layers.
//
// Plain data: a kind plus the fields that kind uses. A condition owns its
// whole tree (column reference, values, texts, children); nothing is shared
// between trees. There is no validation: any reference, value or list length
// is accepted, and evaluation decides what it means.
//
// Deep trees: destruction, copying and printing use explicit work lists, never
// the call stack, so freeing a tree of any depth cannot overflow the stack.
// Evaluation refuses trees deeper than kMaxConditionDepth.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "table/utils/datatypes.h"

namespace vv {

// Names one column: by id, by name, or by a name qualified with a table name
// or alias. A Name, and the column text of a Qualified (the table text plays
// no part), resolve to the name hash of the text.
struct ColumnRef {
  enum class Kind : uint8_t { Id, Name, Qualified };

  Kind kind = Kind::Id;
  uint64_t column_id = 0;  // Id
  std::string table;       // Qualified: the table name or alias
  std::string column;      // Name: the column name; Qualified: the column text

  static ColumnRef id(uint64_t column_id) { return {Kind::Id, column_id, {}, {}}; }
  static ColumnRef name(std::string column) { return {Kind::Name, 0, {}, std::move(column)}; }
  static ColumnRef qualified(std::string table, std::string column) {
    return {Kind::Qualified, 0, std::move(table), std::move(column)};
  }

  // Id(17), Name("n"), Qualified("t", "c").
  std::string variant_form() const;
  void append_variant_form(std::string& out) const;

  // Every field alike.
  friend bool operator==(const ColumnRef&, const ColumnRef&) = default;
};

// The most levels a condition tree may have for evaluation; a lone leaf is one
// level. SQL cannot express a deeper tree.
inline constexpr size_t kMaxConditionDepth = 1000;

struct UnifiedSearchCondition {
  // The declaration order is the variant index, evaluation's dispatch key.
  enum class Kind : uint8_t {
    All,           // every row
    Equal,         // column, value
    NotEqual,      // column, value
    Greater,       // column, value
    Less,          // column, value
    GreaterEqual,  // column, value
    LessEqual,     // column, value
    Range,         // column, value (low), high; both bounds inclusive
    IsNull,        // column
    IsNotNull,     // column
    Like,          // column, text (pattern)
    ILike,         // column, text (pattern)
    StartsWith,    // column, text (prefix)
    EndsWith,      // column, text (suffix)
    Contains,      // column, text
    In,            // column, values
    NotIn,         // column, values
    And,           // children
    Or,            // children
    Not,           // child
  };

  Kind kind = Kind::All;
  ColumnRef column;
  ColumnValue value;                              // comparison operand; Range: the low bound
  ColumnValue high;                               // Range: the high bound
  std::string text;                               // Like to Contains
  std::vector<ColumnValue> values;                // In, NotIn; may be empty
  std::vector<UnifiedSearchCondition> children;   // And, Or; may be empty
  std::unique_ptr<UnifiedSearchCondition> child;  // Not; never null for a Not

  UnifiedSearchCondition() = default;
  // Deep copy: the copy shares nothing with its source.
  UnifiedSearchCondition(const UnifiedSearchCondition& other);
  UnifiedSearchCondition& operator=(const UnifiedSearchCondition& other);
  UnifiedSearchCondition(UnifiedSearchCondition&&) noexcept = default;
  // Safe when `other` lies inside this tree (tree = std::move(*tree.child)).
  UnifiedSearchCondition& operator=(UnifiedSearchCondition&& other) noexcept;
  ~UnifiedSearchCondition();

  UnifiedSearchCondition clone() const { return *this; }

  static UnifiedSearchCondition all() { return UnifiedSearchCondition(); }
  static UnifiedSearchCondition equal(ColumnRef column, ColumnValue value);
  static UnifiedSearchCondition not_equal(ColumnRef column, ColumnValue value);
  static UnifiedSearchCondition greater(ColumnRef column, ColumnValue value);
  static UnifiedSearchCondition less(ColumnRef column, ColumnValue value);
  static UnifiedSearchCondition greater_equal(ColumnRef column, ColumnValue value);
  static UnifiedSearchCondition less_equal(ColumnRef column, ColumnValue value);
  static UnifiedSearchCondition range(ColumnRef column, ColumnValue low, ColumnValue high);
  static UnifiedSearchCondition is_null(ColumnRef column);
  static UnifiedSearchCondition is_not_null(ColumnRef column);
  static UnifiedSearchCondition like(ColumnRef column, std::string pattern);
  static UnifiedSearchCondition ilike(ColumnRef column, std::string pattern);
  static UnifiedSearchCondition starts_with(ColumnRef column, std::string prefix);
  static UnifiedSearchCondition ends_with(ColumnRef column, std::string suffix);
  static UnifiedSearchCondition contains(ColumnRef column, std::string text);
  static UnifiedSearchCondition in(ColumnRef column, std::vector<ColumnValue> values);
  static UnifiedSearchCondition not_in(ColumnRef column, std::vector<ColumnValue> values);
  // `and`, `or` and `not` are C++ keywords.
  static UnifiedSearchCondition and_of(std::vector<UnifiedSearchCondition> children);
  static UnifiedSearchCondition or_of(std::vector<UnifiedSearchCondition> children);
  static UnifiedSearchCondition not_of(UnifiedSearchCondition child);

  // One line, no indentation: Range(Id(7), Int64(1), Int64(5)),
  // Or([Equal(Id(2), Null), All]), Not(IsNull(Id(1))).
  std::string variant_form() const;

  // Whether two trees are the same condition as written: the same kinds in
  // the same places with equal columns, texts and literals, a literal equal
  // only to the same value of the same type bit for bit (Int64(1) is not
  // UInt64(1), -0.0 is not 0.0, a NaN equals the same NaN), so that equal
  // trees select the same rows and print alike. Compared without recursion.
  friend bool operator==(const UnifiedSearchCondition& left, const UnifiedSearchCondition& right);
};

// "All", "Equal", ... exactly as the variant form spells them.
std::string_view kind_name(UnifiedSearchCondition::Kind kind);

// The number of levels of the tree (a leaf, or an And/Or without children, is
// one), computed without recursion.
size_t condition_depth(const UnifiedSearchCondition& condition);

}  // namespace vv
