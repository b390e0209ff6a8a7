/*
 * Tests one leaf of a residual condition against a row's value, picking the test by the leaf's
 * kind.
 */
#include "view/operations/residual_evaluation.h"

#include <string_view>

#include "view/operations/like_match.h"

namespace vv {

using Cond = UnifiedSearchCondition;
using Kind = UnifiedSearchCondition::Kind;

bool test_residual_leaf(const Cond& leaf, const ColumnValue* value) {
  const auto ordered = [&](auto&& holds) {
    // A missing value, a Null cell or a Null literal makes every ordering false, so Less and
    // GreaterEqual can both be false for one row.
    if (!value || value->is_null() || leaf.value.is_null()) return false;
    return static_cast<bool>(holds(partial_cmp(*value, leaf.value)));
  };
  const auto text_test = [&](auto&& test) {
    // Only a String alternative is tested; a missing value or one of any other type is false.
    const auto* text = value ? std::get_if<std::string>(value) : nullptr;
    return text && test(std::string_view(*text));
  };
  switch (leaf.kind) {
    case Kind::All: return true;
    case Kind::Equal: return value && eq(*value, leaf.value);
    // A missing value fails both Equal and NotEqual.
    case Kind::NotEqual: return value && !eq(*value, leaf.value);
    case Kind::Greater: return ordered([](std::partial_ordering o) { return o > 0; });
    case Kind::Less: return ordered([](std::partial_ordering o) { return o < 0; });
    case Kind::GreaterEqual: return ordered([](std::partial_ordering o) { return o >= 0; });
    case Kind::LessEqual: return ordered([](std::partial_ordering o) { return o <= 0; });
    case Kind::Range:
      if (!value || value->is_null() || leaf.value.is_null() || leaf.high.is_null()) return false;
      // Both bounds are inclusive: 5 passes the range 5 to 9.
      return partial_cmp(*value, leaf.value) >= 0 && partial_cmp(*value, leaf.high) <= 0;
    case Kind::IsNull: return !value || value->is_null();
    case Kind::IsNotNull: return value && !value->is_null();
    case Kind::Like: return text_test([&](std::string_view t) { return like_match(t, leaf.text); });
    case Kind::ILike: return text_test([&](std::string_view t) { return ilike_match(t, leaf.text); });
    case Kind::StartsWith: return text_test([&](std::string_view t) { return text_starts_with(t, leaf.text); });
    case Kind::EndsWith: return text_test([&](std::string_view t) { return text_ends_with(t, leaf.text); });
    case Kind::Contains: return text_test([&](std::string_view t) { return text_contains(t, leaf.text); });
    case Kind::In: return value && contains_value(leaf.values, *value);
    // A missing value passes NotIn but fails In.
    case Kind::NotIn: return !value || !contains_value(leaf.values, *value);
    // Any kind not listed here is false.
    default: return false;
  }
}

}  // namespace vv
