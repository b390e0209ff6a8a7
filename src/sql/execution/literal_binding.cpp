/*
 * Rewrites each leaf of a search condition so that its literal matches the way the target column
 * stores values. bind_literals walks the leaves, looks up a BindingTarget for each column
 * referenced by id, and bind_leaf dispatches on the stored type. On integer columns, numbers are
 * rounded and clamped to the column's range. On Float64 columns, an integer that no double equals
 * moves to a neighbouring double. On text columns stored as UInt64 hashes, texts become their name
 * hashes, and ordering or pattern tests become IN lists of the column's distinct hashes whose
 * dictionary texts pass. A comparison that no cell can meet becomes an empty IN list, and one that
 * every non-null cell meets becomes is_not_null (or all for the != cases).
 */
#include "sql/execution/literal_binding.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "manipulation/interface/catalog_type.h"
#include "manipulation/interface/database3.h"
#include "table/utils/flat_hash.h"
#include "table/utils/name_hash.h"
#include "view/operations/condition_walk.h"
#include "view/operations/like_match.h"

namespace vv {
namespace {

using Cond = UnifiedSearchCondition;
using Kind = UnifiedSearchCondition::Kind;
using Int = __int128;

// Nothing matches: an IN list without values.
Cond nothing(ColumnRef column) { return Cond::in(std::move(column), {}); }

// ---- Integer columns ----

struct IntegerRange {
  Int min;
  Int max;
};

// UInt64 columns span 0 to 2^64-1 and every other type gets the Int64 span. Both fit in __int128
// with plenty of room, so floor + 1 on a value held at 2^100 cannot overflow.
IntegerRange range_of(ColumnType type) {
  if (type == ColumnType::UInt64) return {0, static_cast<Int>(std::numeric_limits<uint64_t>::max())};
  return {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
}

// The narrowing casts assume the value already lies inside range_of(type); each caller checks this
// before calling.
ColumnValue typed(Int value, ColumnType type) {
  if (type == ColumnType::UInt64) return ColumnValue(static_cast<uint64_t>(value));
  return ColumnValue(static_cast<int64_t>(value));
}

// A numeric literal as an integer part and whether it is exact: the value is
// `floor` when exact, else strictly between floor and floor + 1. Magnitudes
// far beyond 64 bits are held at +-2^100, which every range excludes alike.
struct Numeric {
  Int floor;
  bool exact;
};

enum class NumberKind { Number, NaN, NotNumber };

// Integers are always exact. A double gives its floor, and it is exact only when it has no
// fraction: -2.5 gives floor -3, not exact. Infinities land on the +-2^100 clamp, and NaN is
// reported apart because it has no order.
NumberKind numeric_of(const ColumnValue& value, Numeric& out) {
  switch (value.kind()) {
    case ColumnValue::Kind::Int64: out = {std::get<int64_t>(value), true}; return NumberKind::Number;
    case ColumnValue::Kind::UInt64: out = {std::get<uint64_t>(value), true}; return NumberKind::Number;
    case ColumnValue::Kind::Float64: {
      const double f = std::get<double>(value);
      if (std::isnan(f)) return NumberKind::NaN;
      constexpr double kFar = 1267650600228229401496703205376.0;  // 2^100
      if (f >= kFar) {
        out = {static_cast<Int>(1) << 100, true};
      } else if (f <= -kFar) {
        out = {-(static_cast<Int>(1) << 100), true};
      } else {
        const double whole = std::floor(f);
        out = {static_cast<Int>(whole), whole == f};
      }
      return NumberKind::Number;
    }
    default: return NumberKind::NotNumber;
  }
}

// A text as an UInt64 column holds it: its name hash.
ColumnValue text_key(ColumnValue value, ColumnType type) {
  // Only UInt64 columns hold texts as hashes; for any other column type the text is returned as it
  // is.
  if (type != ColumnType::UInt64) return value;
  if (const auto* text = std::get_if<std::string>(&value)) return ColumnValue(name_hash(*text));
  return value;
}

// A comparison of an integer column with a number.
Cond bind_integer_comparison(Cond leaf, ColumnType type) {
  Numeric n{};
  const NumberKind kind = numeric_of(leaf.value, n);
  if (kind == NumberKind::NotNumber) {
    // A non-numeric literal is left for the column to compare, except that a text tested for
    // equality on a UInt64 column becomes its hash.
    if (leaf.kind == Kind::Equal || leaf.kind == Kind::NotEqual) leaf.value = text_key(std::move(leaf.value), type);
    return leaf;
  }
  ColumnRef& column = leaf.column;
  // NaN equals nothing, so != keeps every row and every other comparison keeps none.
  if (kind == NumberKind::NaN) return leaf.kind == Kind::NotEqual ? Cond::all() : nothing(std::move(column));
  const IntegerRange r = range_of(type);
  // A literal with a fraction can equal no integer cell, so Equal yields nothing and NotEqual
  // yields all, just as for a value outside the range.
  const bool in_range = n.exact && n.floor >= r.min && n.floor <= r.max;
  // For 2.5 the floor is 2 and ceil is 3, so x >= 2.5 becomes x >= 3 and x < 2.5 becomes x < 3.
  const Int ceil = n.exact ? n.floor : n.floor + 1;
  switch (leaf.kind) {
    case Kind::Equal:
      return in_range ? Cond::equal(std::move(column), typed(n.floor, type)) : nothing(std::move(column));
    case Kind::NotEqual: return in_range ? Cond::not_equal(std::move(column), typed(n.floor, type)) : Cond::all();
    case Kind::Greater:  // x > v  <=>  x > floor(v)
      // When the bound lies below every storable value, every non-null cell passes. For x > -1.5
      // on UInt64, floor -2 < 0 gives is_not_null. When floor is at or past max, no cell can
      // exceed it.
      if (n.floor < r.min) return Cond::is_not_null(std::move(column));
      if (n.floor >= r.max) return nothing(std::move(column));
      return Cond::greater(std::move(column), typed(n.floor, type));
    case Kind::GreaterEqual:  // x >= v  <=>  x >= ceil(v)
      if (ceil <= r.min) return Cond::is_not_null(std::move(column));
      if (ceil > r.max) return nothing(std::move(column));
      return Cond::greater_equal(std::move(column), typed(ceil, type));
    case Kind::Less:  // x < v  <=>  x < ceil(v)
      if (ceil > r.max) return Cond::is_not_null(std::move(column));
      if (ceil <= r.min) return nothing(std::move(column));
      return Cond::less(std::move(column), typed(ceil, type));
    case Kind::LessEqual:  // x <= v  <=>  x <= floor(v)
      if (n.floor >= r.max) return Cond::is_not_null(std::move(column));
      if (n.floor < r.min) return nothing(std::move(column));
      return Cond::less_equal(std::move(column), typed(n.floor, type));
    default: return leaf;
  }
}

// The low bound rounds up and the high bound rounds down, each clamped to the column's span:
// BETWEEN 1.2 AND 4.8 becomes 2..4. Non-numeric bounds leave the leaf as it is, a NaN bound
// matches nothing, and an empty span after clamping matches nothing.
Cond bind_integer_range(Cond leaf, ColumnType type) {
  Numeric low{}, high{};
  const NumberKind low_kind = numeric_of(leaf.value, low), high_kind = numeric_of(leaf.high, high);
  if (low_kind == NumberKind::NotNumber || high_kind == NumberKind::NotNumber) return leaf;
  if (low_kind == NumberKind::NaN || high_kind == NumberKind::NaN) return nothing(std::move(leaf.column));
  const IntegerRange r = range_of(type);
  const Int from = std::max(low.exact ? low.floor : low.floor + 1, r.min);
  const Int to = std::min(high.floor, r.max);
  if (from > to) return nothing(std::move(leaf.column));
  return Cond::range(std::move(leaf.column), typed(from, type), typed(to, type));
}

// The values of an IN or NOT IN list that a cell of the integer column can
// equal, in the column's type; other numbers are dropped, non-numbers kept.
std::vector<ColumnValue> integer_list(std::vector<ColumnValue> values, ColumnType type) {
  const IntegerRange r = range_of(type);
  std::vector<ColumnValue> kept;
  kept.reserve(values.size());
  // Dropping a value that no cell can equal (a NaN, a fraction, or an out-of-range number) leaves
  // the result of both IN and NOT IN unchanged.
  for (ColumnValue& value : values) {
    Numeric n{};
    switch (numeric_of(value, n)) {
      case NumberKind::NotNumber: kept.push_back(text_key(std::move(value), type)); break;
      case NumberKind::NaN: break;
      case NumberKind::Number:
        if (n.exact && n.floor >= r.min && n.floor <= r.max) kept.push_back(typed(n.floor, type));
        break;
    }
  }
  return kept;
}

// ---- Float64 columns ----

ColumnValue as_double(ColumnValue value) {
  // Only integer alternatives convert; texts, doubles and nulls pass through as they are.
  if (const auto* i = std::get_if<int64_t>(&value)) return ColumnValue(static_cast<double>(*i));
  if (const auto* u = std::get_if<uint64_t>(&value)) return ColumnValue(static_cast<double>(*u));
  return value;
}

// An integer literal as the double nearest to it, and on which side of the
// integer that double lies: 0 when it is the integer itself, 1 above, -1
// below. No double lies strictly between the integer and its nearest one.
struct Rounded {
  double value;
  int side;
};

// Converting to double and back to __int128 compares exactly. For 2^53+1, which has no double, the
// conversion lands on 2^53 or on 2^53+2, and comparing back gives side -1 or 1.
std::optional<Rounded> rounded(const ColumnValue& value) {
  Int exact = 0;
  if (const auto* i = std::get_if<int64_t>(&value))
    exact = *i;
  else if (const auto* u = std::get_if<uint64_t>(&value))
    exact = *u;
  else
    return std::nullopt;
  const double nearest = static_cast<double>(exact);
  const Int back = static_cast<Int>(nearest);  // |nearest| <= 2^64 fits
  return Rounded{nearest, back == exact ? 0 : (back > exact ? 1 : -1)};
}

// A comparison of a Float64 column with a number, by the number's value: an
// integer no double equals moves to the nearest double on the side that
// keeps the same cells (x > v is x >= d for the double d just above v).
Cond bind_float_comparison(Cond leaf) {
  const std::optional<Rounded> r = rounded(leaf.value);
  // A non-integer literal, or an integer that a double represents exactly, keeps the same
  // comparison and only changes its value to a double when it is an integer.
  if (!r || r->side == 0) {
    leaf.value = as_double(std::move(leaf.value));
    return leaf;
  }
  const ColumnValue d(r->value);
  ColumnRef& column = leaf.column;
  const bool above = r->side > 0;
  switch (leaf.kind) {
    // The stored double differs from the integer, so equality fails for every cell and inequality
    // holds for every row.
    case Kind::Equal: return nothing(std::move(column));
    case Kind::NotEqual: return Cond::all();
    case Kind::Greater:
    case Kind::GreaterEqual:
      // If d = 2^53+2 lies above v = 2^53+1, then x > v and x >= v both mean x >= d, because no
      // double lies between them. If d lies below, both mean x > d.
      return above ? Cond::greater_equal(std::move(column), d) : Cond::greater(std::move(column), d);
    case Kind::Less:
    case Kind::LessEqual: return above ? Cond::less(std::move(column), d) : Cond::less_equal(std::move(column), d);
    default: return leaf;
  }
}

// A BETWEEN bound of a Float64 column: an integer no double equals becomes
// the nearest double inside the range.
ColumnValue float_bound(ColumnValue value, bool low) {
  const std::optional<Rounded> r = rounded(value);
  if (!r) return value;
  const double inf = std::numeric_limits<double>::infinity();
  // A low bound whose double fell below the integer moves one double up, so the range never admits
  // a value smaller than the integer. A high bound that fell above moves one double down.
  if (low && r->side < 0) return ColumnValue(std::nextafter(r->value, inf));
  if (!low && r->side > 0) return ColumnValue(std::nextafter(r->value, -inf));
  return ColumnValue(r->value);
}

Cond bind_float(Cond leaf) {
  switch (leaf.kind) {
    case Kind::Equal:
    case Kind::NotEqual:
    case Kind::Greater:
    case Kind::Less:
    case Kind::GreaterEqual:
    case Kind::LessEqual: return bind_float_comparison(std::move(leaf));
    case Kind::Range:
      // Non-integer bounds are returned unchanged by float_bound, while exactly representable
      // integers become doubles.
      leaf.value = float_bound(std::move(leaf.value), true);
      leaf.high = float_bound(std::move(leaf.high), false);
      return leaf;
    case Kind::In:
    case Kind::NotIn: {
      // An integer no double equals can meet no cell.
      std::vector<ColumnValue> kept;
      kept.reserve(leaf.values.size());
      for (ColumnValue& value : leaf.values) {
        const std::optional<Rounded> r = rounded(value);
        if (!r)
          kept.push_back(std::move(value));
        else if (r->side == 0)
          kept.push_back(ColumnValue(r->value));
      }
      leaf.values = std::move(kept);
      return leaf;
    }
    default: return leaf;
  }
}

// ---- Text columns ----

// The column's distinct hashes whose texts pass the test, ascending.
template <class Test>
std::vector<ColumnValue> matching_hashes(const Column& column, const Database3& db, Test&& test) {
  // The column is read first and the dictionary afterwards: the two locks
  // are never held together.
  FlatHashSet64 distinct;
  // Only hash cells are collected. Insert succeeds only for a hash not seen before, so each hash
  // is pushed once, and sorting makes the output ascending whatever the cell order.
  std::vector<uint64_t> hashes;
  column.for_each_cell([&](uint64_t, const CellView& cell) {
    if (const auto* hash = std::get_if<uint64_t>(&cell); hash && distinct.insert(*hash)) hashes.push_back(*hash);
  });
  std::sort(hashes.begin(), hashes.end());
  std::vector<ColumnValue> matches;
  for (uint64_t hash : hashes) {
    // A hash with no dictionary text is left out of the matches.
    const std::optional<std::string> text = db.get_data_string(hash);
    if (text && test(*text)) matches.push_back(ColumnValue(hash));
  }
  return matches;
}

// An unordered result compares false against 0 in every case, so a text and a literal that cannot
// be ordered never match. Kinds other than the four orderings also never match.
bool holds(Kind kind, std::partial_ordering order) {
  switch (kind) {
    case Kind::Greater: return order > 0;
    case Kind::Less: return order < 0;
    case Kind::GreaterEqual: return order >= 0;
    case Kind::LessEqual: return order <= 0;
    default: return false;
  }
}

Cond bind_text(Cond leaf, const Column* column, const Database3& db) {
  const auto hashes_where = [&](auto&& test) {
    // Without a column there is nothing to scan: IN then matches nothing and NOT IN excludes
    // nothing.
    return column ? matching_hashes(*column, db, test) : std::vector<ColumnValue>{};
  };
  switch (leaf.kind) {
    case Kind::Equal:
    case Kind::NotEqual:
    case Kind::Greater:
    case Kind::Less:
    case Kind::GreaterEqual:
    case Kind::LessEqual: {
      // A null literal is left for the column to compare as it stands.
      if (leaf.value.is_null()) return leaf;
      const bool equality = leaf.kind == Kind::Equal || leaf.kind == Kind::NotEqual;
      // A text tested for equality needs no scan, since a cell holds exactly the name hash of its
      // text.
      if (const auto* text = std::get_if<std::string>(&leaf.value); text && equality) {
        leaf.value = ColumnValue(name_hash(*text));
        return leaf;
      }
      const Kind kind = leaf.kind;
      const ColumnValue& literal = leaf.value;
      std::vector<ColumnValue> hashes = hashes_where([&](const std::string& cell) {
        const ColumnValue value(cell);
        // Equality with a non-text literal, such as a number, scans the cells and compares each
        // text with eq.
        if (kind == Kind::Equal || kind == Kind::NotEqual) return eq(value, literal);
        return holds(kind, partial_cmp(value, literal));
      });
      // NotEqual becomes NOT IN over the hashes whose texts equal the literal; every other kind
      // becomes IN.
      if (kind == Kind::NotEqual) return Cond::not_in(std::move(leaf.column), std::move(hashes));
      return Cond::in(std::move(leaf.column), std::move(hashes));
    }
    case Kind::Range: {
      if (leaf.value.is_null() || leaf.high.is_null()) return leaf;
      std::vector<ColumnValue> hashes = hashes_where([&](const std::string& cell) {
        const ColumnValue value(cell);
        return partial_cmp(value, leaf.value) >= 0 && partial_cmp(value, leaf.high) <= 0;
      });
      return Cond::in(std::move(leaf.column), std::move(hashes));
    }
    case Kind::Like:
    case Kind::ILike:
    case Kind::StartsWith:
    case Kind::EndsWith:
    case Kind::Contains: {
      const Kind kind = leaf.kind;
      // ILike folds case on the pattern once and on each cell before matching, so the match
      // ignores case.
      const std::string pattern = kind == Kind::ILike ? fold_case(leaf.text) : leaf.text;
      std::vector<ColumnValue> hashes = hashes_where([&](const std::string& cell) {
        switch (kind) {
          case Kind::Like: return like_match(cell, pattern);
          case Kind::ILike: return like_match(fold_case(cell), pattern);
          case Kind::StartsWith: return text_starts_with(cell, pattern);
          case Kind::EndsWith: return text_ends_with(cell, pattern);
          default: return text_contains(cell, pattern);
        }
      });
      return Cond::in(std::move(leaf.column), std::move(hashes));
    }
    case Kind::In:
    case Kind::NotIn: {
      // A text stands for its hash; a number can equal no text.
      std::vector<ColumnValue> kept;
      // Nulls are kept as they are and every other non-text value is dropped.
      for (ColumnValue& value : leaf.values) {
        if (const auto* text = std::get_if<std::string>(&value))
          kept.push_back(ColumnValue(name_hash(*text)));
        else if (value.is_null())
          kept.push_back(std::move(value));
      }
      leaf.values = std::move(kept);
      return leaf;
    }
    default: return leaf;
  }
}

}  // namespace

// The column pointer is left null, so text leaves bound with this target get empty hash lists from
// their scans.
std::optional<BindingTarget> target_of_catalog_type(CatalogType type) {
  const std::optional<ColumnType> stored = storage_type(type);
  if (!stored) return std::nullopt;
  return BindingTarget{*stored, holds_text(type), nullptr};
}

UnifiedSearchCondition bind_leaf(UnifiedSearchCondition leaf, const BindingTarget& target, const Database3& db) {
  // A text column stored as UInt64 hashes takes the text path before the integer cases can treat
  // its hashes as numbers.
  if (target.text && target.type == ColumnType::UInt64) return bind_text(std::move(leaf), target.column, db);
  switch (target.type) {
    case ColumnType::Int64:
    case ColumnType::UInt64:
      switch (leaf.kind) {
        case Kind::Equal:
        case Kind::NotEqual:
        case Kind::Greater:
        case Kind::Less:
        case Kind::GreaterEqual:
        case Kind::LessEqual: return bind_integer_comparison(std::move(leaf), target.type);
        case Kind::Range: return bind_integer_range(std::move(leaf), target.type);
        case Kind::In:
        case Kind::NotIn: leaf.values = integer_list(std::move(leaf.values), target.type); return leaf;
        default: return leaf;
      }
    case ColumnType::Float64: return bind_float(std::move(leaf));
    // String columns already hold texts, so their literals need no rewriting.
    case ColumnType::String: return leaf;
  }
  return leaf;
}

UnifiedSearchCondition bind_literals(UnifiedSearchCondition condition,
                                     const std::function<std::optional<BindingTarget>(uint64_t)>& target_of,
                                     const Database3& db) {
  // The callback never returns an error, so value() always finds a condition.
  return rewrite_leaves<std::monostate>(std::move(condition),
                                        [&](Cond leaf) -> std::expected<Cond, std::monostate> {
                                          // Only leaves that name a column by id have a target to
                                          // look up; others, and ids with no target, stay as they
                                          // are.
                                          if (leaf.column.kind != ColumnRef::Kind::Id) return leaf;
                                          const std::optional<BindingTarget> target = target_of(leaf.column.column_id);
                                          if (!target) return leaf;
                                          return bind_leaf(std::move(leaf), *target, db);
                                        })
      .value();
}

}  // namespace vv
