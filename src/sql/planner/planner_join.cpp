/*
 * Turns a JOIN's ON clause into a JoinCondition. An equality of two columns from different tables
 * becomes the key pair. When the clause's top operator is AND, the whole clause also becomes a
 * UnifiedSearchCondition filter in which that equality is replaced by All. Columns are resolved
 * against the SELECT's contexts, where `joined` indexes the table being joined and the earlier
 * contexts form the left input, and label_for gives each reference its "left", "right" or label
 * text. to_condition and leaf_condition convert the filter tree, while comparison and literal_of
 * handle its leaves; whatever they cannot express is refused rather than dropped.
 */
#include "sql/planner/planner.h"
#include "sql/planner/planner_support.h"
#include "table/utils/error_propagation.h"

namespace vv {
namespace {

using planning::is_identifier;
using planning::parse_error;
using planning::unsupported;

// What a join's condition may not contain, because the join could not
// enforce it.
constexpr std::string_view kComplexFilter = "Complex JOIN filter expressions not supported";

// The table text of a condition's column reference: "right" for the table
// being joined, "left" for the FROM table when it alone makes the left
// input, else the context's label. A later table cannot be referred to.
std::expected<std::string, SqlError> label_for(size_t index, const std::vector<TableContext>& contexts, size_t joined) {
  // A later table's rows are not part of either input of this join.
  if (index > joined) return unsupported("JOIN condition references a table not yet joined");
  if (index == joined) return std::string("right");
  // For FROM a JOIN b JOIN c: joining b (joined 1) labels a "left" and b "right", while joining c
  // (joined 2) gives a and b their context labels and c "right".
  if (joined == 1) return std::string("left");
  return context_label(contexts[index]);
}

// A resolved operand of a column-to-column comparison.
struct Side {
  // Index in contexts of the table the operand resolved to.
  size_t context;
  std::string column;
};

std::expected<Side, SqlError> resolve_operand(const sql::Expr& operand, const std::vector<TableContext>& contexts) {
  VV_TRY(parts, QueryPlanner::extract_column_from_expr(operand));
  // The operand is rebuilt as "t.c" or "c" text so that resolve_column_context resolves it against
  // the contexts as written.
  const std::string text = parts.first ? *parts.first + "." + parts.second : parts.second;
  VV_TRY(resolved, resolve_column_context(text, contexts));
  return Side{resolved.first, std::move(resolved.second.column_name)};
}

// The key pair of a join: one column of the joined table and one of the left
// input, in that (left, right) order whatever order they were written in.
// The left input may join several tables: its key is named so that it
// denotes the column of the table the condition names.
std::expected<std::pair<std::string, std::string>, SqlError> key_pair(Side a, Side b,
                                                                      const std::vector<TableContext>& contexts,
                                                                      size_t joined) {
  // Two columns of one table give no key pair.
  if (a.context == b.context) return parse_error("JOIN condition must reference columns from different tables");
  if (a.context < joined && b.context == joined)
    return std::pair{name_over_join(a.context, a.column, contexts, joined), std::move(b.column)};
  // Example: joining b in FROM a JOIN b ON b.id = a.b_id gives a = {1, "id"} and b = {0, "b_id"};
  // this branch returns (b_id named over the join, "id").
  if (b.context < joined && a.context == joined)
    return std::pair{name_over_join(b.context, b.column, contexts, joined), std::move(a.column)};
  // Reached when neither side is the joined table, or when one side is a later table.
  return unsupported("JOIN condition must reference the joined table");
}

struct Scope {
  const std::vector<TableContext>& contexts;
  size_t joined;
  // comparison matches this by address, so only that very node becomes All, not an equal
  // comparison written again elsewhere in the clause.
  const sql::BinaryOp* primary;
};

std::expected<ColumnValue, SqlError> literal_of(const sql::Expr& expression, std::string_view refusal) {
  const auto* literal = expression.as<sql::Value>();
  // Only a literal value is accepted; a column or an expression gets the caller's refusal text.
  if (!literal) return unsupported(std::string(refusal));
  return QueryPlanner::sql_value_to_column_value(*literal);
}

std::expected<UnifiedSearchCondition, SqlError> comparison(const sql::BinaryOp& binary, const Scope& scope) {
  // The join's key match already enforces the primary equality, so it must not filter rows a
  // second time.
  if (&binary == scope.primary) return UnifiedSearchCondition::all();
  // Column-to-column comparisons other than the primary one cannot be expressed in the filter.
  if (is_identifier(*binary.left) && is_identifier(*binary.right))
    return unsupported("JOIN conditions with more than one column comparison not supported");

  ColumnRef ref;
  // A qualified column is found through its qualifier's context and labelled for this join; an
  // unknown qualifier is a parse error.
  if (const auto* compound = binary.left->as<sql::CompoundIdentifier>(); compound && compound->parts.size() == 2) {
    const auto index = context_named(compound->parts[0].value, scope.contexts);
    if (!index) return parse_error("Unknown table or alias: " + compound->parts[0].value);
    VV_TRY(label, label_for(*index, scope.contexts, scope.joined));
    ref = ColumnRef::qualified(std::move(label), compound->parts[1].value);
  } else if (binary.left->as<sql::Ident>() || (binary.left->as<sql::CompoundIdentifier>() &&
                                               binary.left->as<sql::CompoundIdentifier>()->parts.size() == 1)) {
    // A bare column is resolved across all contexts by extract_column_ref_with_contexts.
    VV_ASSIGN(ref, QueryPlanner::extract_column_ref_with_contexts(*binary.left, scope.contexts, scope.joined));
  } else {
    return unsupported(std::string(kComplexFilter));
  }

  // The column must be on the left and a literal on the right, so "5 < a.x" is refused while "a.x
  // > 5" is accepted.
  VV_TRY(value, literal_of(*binary.right, kComplexFilter));
  const std::optional<FilterOperator> op = planning::comparison_operator(binary.op);
  // An operator comparison_operator cannot map is refused.
  if (!op) return unsupported(std::string(kComplexFilter));
  return comparison_builder(*op)(std::move(ref), std::move(value));
}

// One condition that is no AND or OR.
std::expected<UnifiedSearchCondition, SqlError> leaf_condition(const sql::Expr& expression, const Scope& scope);

bool is_connective(const sql::BinaryOp* binary) {
  return binary && (binary->op == sql::BinaryOperator::And || binary->op == sql::BinaryOperator::Or);
}

std::expected<UnifiedSearchCondition, SqlError> to_condition(const sql::Expr& expression, const Scope& scope) {
  // A chain of n conditions nests n levels to the left: its spine is walked
  // with a list, the leftmost condition converted first, then the right
  // sides from the bottom up.
  std::vector<const sql::BinaryOp*> spine;
  const sql::Expr* base = &expression;
  while (true) {
    // Parentheses are skipped at every level of the spine, so "(a AND b) OR c" is walked the same
    // way as without them.
    if (const auto* nested = base->as<sql::Nested>()) {
      base = nested->expr.get();
    } else if (const auto* binary = base->as<sql::BinaryOp>(); is_connective(binary)) {
      spine.push_back(binary);
      base = binary->left.get();
    } else {
      break;
    }
  }
  VV_TRY(condition, leaf_condition(*base, scope));
  // Example: "a AND b OR c" parses as (a AND b) OR c, so spine holds [OR, AND] and base is a;
  // level 1 builds and_of(a, b), then level 0 builds or_of(that, c). Only right sides recurse, so
  // only their nesting deepens the call stack.
  for (size_t level = spine.size(); level-- > 0;) {
    VV_TRY(right, to_condition(*spine[level]->right, scope));
    std::vector<UnifiedSearchCondition> both;
    both.push_back(std::move(condition));
    both.push_back(std::move(right));
    condition = spine[level]->op == sql::BinaryOperator::And ? UnifiedSearchCondition::and_of(std::move(both))
                                                             : UnifiedSearchCondition::or_of(std::move(both));
  }
  return std::move(condition);
}

std::expected<UnifiedSearchCondition, SqlError> leaf_condition(const sql::Expr& expression, const Scope& scope) {
  // Any binary operator that reaches here is not AND or OR, so it is treated as a comparison.
  if (const auto* binary = expression.as<sql::BinaryOp>()) return comparison(*binary, scope);

  const auto reference = [&scope](const sql::Expr& tested) {
    return QueryPlanner::extract_column_ref_with_contexts(tested, scope.contexts, scope.joined);
  };

  if (const auto* is_null = expression.as<sql::IsNull>()) {
    VV_TRY(ref, reference(*is_null->expr));
    return UnifiedSearchCondition::is_null(std::move(ref));
  }
  if (const auto* is_not_null = expression.as<sql::IsNotNull>()) {
    VV_TRY(ref, reference(*is_not_null->expr));
    return UnifiedSearchCondition::is_not_null(std::move(ref));
  }
  // Every list item must be a literal; NOT IN becomes not_in rather than not_of around in.
  if (const auto* in = expression.as<sql::InList>()) {
    VV_TRY(ref, reference(*in->expr));
    std::vector<ColumnValue> values;
    values.reserve(in->list.size());
    for (const auto& item : in->list) {
      VV_TRY(value, literal_of(*item, "Complex IN list values not supported"));
      values.push_back(std::move(value));
    }
    return in->negated ? UnifiedSearchCondition::not_in(std::move(ref), std::move(values))
                       : UnifiedSearchCondition::in(std::move(ref), std::move(values));
  }
  if (const auto* between = expression.as<sql::Between>()) {
    VV_TRY(ref, reference(*between->expr));
    VV_TRY(low, literal_of(*between->low, "Complex BETWEEN bounds not supported"));
    VV_TRY(high, literal_of(*between->high, "Complex BETWEEN bounds not supported"));
    auto range = UnifiedSearchCondition::range(std::move(ref), std::move(low), std::move(high));
    // NOT BETWEEN wraps the range in not_of.
    return between->negated ? UnifiedSearchCondition::not_of(std::move(range)) : std::move(range);
  }
  if (const auto* like = expression.as<sql::Like>()) {
    VV_TRY(ref, reference(*like->expr));
    const auto* pattern = like->pattern->as<sql::Value>();
    // The pattern must be a single-quoted string literal, and its text is passed on as written.
    if (!pattern || pattern->kind != sql::ValueKind::SingleQuotedString)
      return parse_error("LIKE pattern must be a string");
    if (like->escape_char) return unsupported("LIKE ESCAPE not supported");
    auto condition = UnifiedSearchCondition::like(std::move(ref), pattern->text);
    return like->negated ? UnifiedSearchCondition::not_of(std::move(condition)) : std::move(condition);
  }
  // Any other leaf, such as a bare column or a function call, is refused.
  return unsupported(std::string(kComplexFilter));
}

}  // namespace

std::expected<std::pair<std::optional<std::string>, std::string>, SqlError> QueryPlanner::extract_column_from_expr(
    const sql::Expr& expression) {
  // A bare name and a one-part compound both carry no qualifier; more than two parts is refused
  // here and is not read as schema.table.column.
  if (const auto* ident = expression.as<sql::Ident>()) return std::pair{std::optional<std::string>(), ident->value};
  if (const auto* compound = expression.as<sql::CompoundIdentifier>()) {
    switch (compound->parts.size()) {
      case 0: return parse_error("Empty compound identifier");
      case 1: return std::pair{std::optional<std::string>(), compound->parts[0].value};
      case 2: return std::pair{std::optional<std::string>(compound->parts[0].value), compound->parts[1].value};
      default: return parse_error("Invalid compound identifier in JOIN");
    }
  }
  return parse_error("Invalid column reference in JOIN");
}

std::expected<const sql::BinaryOp*, SqlError> QueryPlanner::find_primary_join(const sql::Expr& expression) {
  // Through AND operators only, leftmost first: the spine of a chain is
  // walked with a list, then its right sides from the bottom up.
  std::vector<const sql::BinaryOp*> spine;
  const sql::Expr* base = &expression;
  for (const sql::BinaryOp* binary = base->as<sql::BinaryOp>(); binary && binary->op == sql::BinaryOperator::And;
       binary = base->as<sql::BinaryOp>()) {
    spine.push_back(binary);
    base = binary->left.get();
  }
  // Example: for "a.x = 1 AND a.id = b.id", base is "a.x = 1", which has a literal side and fails;
  // the loop then tries the right side at level 0 and finds "a.id = b.id".
  if (!spine.empty()) {
    auto found = find_primary_join(*base);
    // The loop stops at the first side that yields a pair; when none does, the last error is
    // returned.
    for (size_t level = spine.size(); !found && level-- > 0;) found = find_primary_join(*spine[level]->right);
    return found;
  }
  const auto* binary = expression.as<sql::BinaryOp>();
  // The operator is not checked here: "a.x < b.y" is returned and then refused by the caller.
  if (binary && is_identifier(*binary->left) && is_identifier(*binary->right)) return binary;
  return parse_error("Not a join condition");
}

std::expected<ColumnRef, SqlError> QueryPlanner::extract_column_ref_with_contexts(
    const sql::Expr& expression, const std::vector<TableContext>& contexts, size_t joined) {
  const auto* compound = expression.as<sql::CompoundIdentifier>();
  const sql::Ident* ident = expression.as<sql::Ident>();
  // A one-part compound is treated as a bare name.
  if (compound && compound->parts.size() == 1) ident = &compound->parts[0];
  if (ident) {
    // The bare name only selects the context; the reference keeps the name as written, qualified
    // with that context's label.
    VV_TRY(resolved, resolve_column_context(ident->value, contexts));
    VV_TRY(label, label_for(resolved.first, contexts, joined));
    return ColumnRef::qualified(std::move(label), ident->value);
  }
  if (compound && compound->parts.size() == 2) {
    const auto index = context_named(compound->parts[0].value, contexts);
    if (!index) return parse_error("Unknown table or alias: " + compound->parts[0].value);
    VV_TRY(label, label_for(*index, contexts, joined));
    return ColumnRef::qualified(std::move(label), compound->parts[1].value);
  }
  return parse_error("Expected column reference");
}

std::expected<UnifiedSearchCondition, SqlError> QueryPlanner::expr_to_unified_condition_with_all_contexts(
    const sql::Expr& expression, const std::vector<TableContext>& contexts, size_t joined,
    const sql::BinaryOp* primary) {
  return to_condition(expression, Scope{contexts, joined, primary});
}

std::expected<JoinCondition, SqlError> QueryPlanner::extract_join_condition_from_expr_with_all_contexts(
    const sql::Expr& expression, const std::vector<TableContext>& contexts, size_t joined) const {
  const auto* binary = expression.as<sql::BinaryOp>();
  // Only a binary operator at the top can hold a key pair, so a bare column or an IS NULL is
  // refused.
  if (!binary) return parse_error("Complex JOIN conditions not supported");

  if (binary->op == sql::BinaryOperator::And) {
    // Under AND the key pair is searched for among the conjuncts, and the full clause then becomes
    // the join's filter with that pair turned to All.
    VV_TRY(primary, find_primary_join(expression));
    // The join matches equal keys only.
    if (primary->op != sql::BinaryOperator::Eq) return unsupported("JOIN operator not supported");
    VV_TRY(a, resolve_operand(*primary->left, contexts));
    VV_TRY(b, resolve_operand(*primary->right, contexts));
    VV_TRY(keys, key_pair(std::move(a), std::move(b), contexts, joined));
    VV_TRY(filter, expr_to_unified_condition_with_all_contexts(expression, contexts, joined, primary));
    return JoinCondition::advanced(std::move(keys.first), std::move(keys.second), std::move(filter),
                                   FilterOperator::Equal);
  }

  // Each operand must be a column name, so a top-level OR of comparisons, or a comparison with a
  // literal, fails here with a parse error.
  VV_CHECK(extract_column_from_expr(*binary->left));
  VV_CHECK(extract_column_from_expr(*binary->right));
  VV_TRY(a, resolve_operand(*binary->left, contexts));
  VV_TRY(b, resolve_operand(*binary->right, contexts));
  // This is checked before the operator, so "a.x < a.y" reports the same-table error rather than
  // the unsupported operator.
  if (a.context == b.context) return parse_error("JOIN condition must reference columns from different tables");
  if (binary->op != sql::BinaryOperator::Eq) return unsupported("JOIN operator not supported");
  VV_TRY(keys, key_pair(std::move(a), std::move(b), contexts, joined));
  // With no AND there is no filter, and the key equality is the whole condition.
  return JoinCondition::simple(std::move(keys.first), std::move(keys.second), FilterOperator::Equal);
}

}  // namespace vv
