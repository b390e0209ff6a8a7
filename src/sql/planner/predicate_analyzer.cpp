/*
 * Picks, for one join's ON filter, at most one condition per scanned table to push into that
 * table's scan. analyze_advanced_join_predicates flattens the filter into leaves tagged by whether
 * an OR lies above them. It hands each leaf with no OR above it to examine. examine resolves the
 * leaf's scan with context_of, checks binds_cleanly, samples up to kSampleSize cells of the column
 * and estimates the percentage of rows kept. Leaves estimated below kPushdownThreshold become
 * candidates, grouped per context, and near-ties for the best are drawn at random.
 */
#include "sql/planner/predicate_analyzer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "manipulation/interface/catalog_type.h"
#include "manipulation/interface/database3.h"
#include "sql/planner/selectivity.h"
#include "table/utils/error_propagation.h"
#include "table/utils/name_hash.h"
#include "table/utils/random.h"

namespace vv {
namespace {

using Kind = UnifiedSearchCondition::Kind;

// Every other kind falls to default, and examine then passes the leaf over without an error.
bool is_candidate_kind(Kind kind) {
  switch (kind) {
    case Kind::Equal:
    case Kind::Greater:
    case Kind::Less:
    case Kind::GreaterEqual:
    case Kind::LessEqual:
    case Kind::Range:
    case Kind::IsNull:
    case Kind::IsNotNull:
    case Kind::Like:
    case Kind::In: return true;
    default: return false;
  }
}

// Int64, UInt64 and Float64 all count as numbers, so any numeric literal fits any column that
// holds_text reports as non-text.
bool is_number(const ColumnValue& value) {
  return value.kind() == ColumnValue::Kind::Int64 || value.kind() == ColumnValue::Kind::UInt64 ||
         value.kind() == ColumnValue::Kind::Float64;
}

// NaN, zero and negative estimates give 0, because the negated comparison also catches NaN; values
// at or above 2^64, the first double past uint64_t's range, give the maximum, since casting such a
// double would be undefined.
uint64_t saturated_rows(double rows) {
  if (!(rows > 0)) return 0;
  if (rows >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(rows);
}

// The context a leaf's column belongs to, as the planner labelled it.
std::expected<size_t, SqlError> context_of(const ColumnRef& ref, const std::vector<TableContext>& contexts) {
  // An unqualified name resolves as resolve_column_reference does, which also checks that the
  // column exists; the context index is the first half of the pair.
  if (ref.kind == ColumnRef::Kind::Name) {
    VV_TRY(resolved, resolve_column_context(ref.column, contexts));
    return resolved.first;
  }
  size_t index = 0;
  std::string side = "table";
  // "right" is the join's right scan, the last context; with a single context it would be the left
  // one too, so fewer than two is an error.
  if (ref.table == "right") {
    if (contexts.size() < 2) return std::unexpected(SqlError::parse_error("No right table found in join context"));
    index = contexts.size() - 1;
    side = "right table";
  } else if (ref.table == "left") {
    if (contexts.empty()) return std::unexpected(SqlError::parse_error("No left table found in join context"));
    side = "left table";
  } else {
    const std::optional<size_t> named = context_named(ref.table, contexts);
    if (!named) return std::unexpected(SqlError::parse_error("Table not found: " + ref.table));
    index = *named;
  }
  // The column is checked after the context is picked, so the error names the side, e.g. "Column
  // 'c' not found in right table 't'".
  if (!contexts[index].has(ref.column)) {
    return std::unexpected(SqlError::column_not_found("Column '" + ref.column + "' not found in " + side + " '" +
                                                      contexts[index].table_name + "'"));
  }
  return index;
}

// The candidate of one leaf, or none when the leaf is passed over.
std::expected<std::optional<ConditionSelectivity>, SqlError> examine(const UnifiedSearchCondition& leaf,
                                                                     const std::vector<TableContext>& contexts,
                                                                     Database3& db) {
  // Id references and kinds that cannot be estimated give no candidate rather than an error, so
  // they never stop the analysis.
  if (!is_candidate_kind(leaf.kind) || leaf.column.kind == ColumnRef::Kind::Id) return std::nullopt;
  VV_TRY(index, context_of(leaf.column, contexts));
  const TableContext& context = contexts[index];

  // A catalog failure or a column missing from the stored table is a real error and ends the whole
  // analysis; only the binding check below passes a leaf over.
  auto table = db.get_table(context.table->table_id);
  if (!table) return std::unexpected(SqlError::from(table.error()));
  auto column = (*table)->get_column(name_hash(leaf.column.column));
  if (!column) return std::unexpected(SqlError::column_not_found("Column " + leaf.column.column + " not found"));
  const BoundColumn* bound = context.table->find(leaf.column.column);
  // A context with no bound column of that name, or a literal whose type the scan would compare
  // differently, skips the leaf.
  if (!bound || !binds_cleanly(leaf, bound->type)) return std::nullopt;

  const uint64_t rows = (*column)->row_count();
  // An empty table has nothing to sample, so it is passed over.
  if (rows == 0) return std::nullopt;
  std::vector<ColumnValue> sample;
  // At most kSampleSize cells are drawn: a table of 200 rows asks for 200, one of 10 000 for 450.
  // Only each cell's value is kept.
  for (RowCell& cell : (*column)->random_sample(std::min(rows, kSampleSize))) sample.push_back(std::move(cell.second));
  if (sample.empty()) return std::nullopt;

  VV_TRY(estimate, estimate_selectivity_with_cube_root(leaf, sample));
  // The negated comparison also rejects a NaN estimate, and an estimate of exactly 12.5 is
  // rejected too.
  if (!(estimate < kPushdownThreshold)) return std::nullopt;
  // The estimate is a percentage: 10 000 rows at 3.2 give 320 kept rows.
  const uint64_t kept = saturated_rows(static_cast<double>(rows) * estimate / 100);
  return ConditionSelectivity{
      context.table_name, leaf.column.column, leaf, context.table->table_id, index, estimate, kept};
}

}  // namespace

// Compares only each literal's kind with whether the column holds text. IS [NOT] NULL has no
// literal and always binds, LIKE binds only on text, Range checks both bounds, and In needs every
// listed value to fit, so an empty list fits.
bool binds_cleanly(const UnifiedSearchCondition& leaf, CatalogType catalog_type) {
  const bool text = holds_text(catalog_type);
  const auto fits = [text](const ColumnValue& value) {
    return text ? value.kind() == ColumnValue::Kind::String : is_number(value);
  };
  switch (leaf.kind) {
    case Kind::IsNull:
    case Kind::IsNotNull: return true;
    case Kind::Like: return text;
    case Kind::Range: return fits(leaf.value) && fits(leaf.high);
    case Kind::In: return std::all_of(leaf.values.begin(), leaf.values.end(), fits);
    default: return fits(leaf.value);
  }
}

std::expected<ColumnReference, SqlError> PredicateAnalyzer::resolve_column_reference(
    std::string_view text, const std::vector<TableContext>& contexts) {
  // Only the ColumnReference half of the resolved pair is returned; errors pass through unchanged.
  VV_TRY(resolved, resolve_column_context(text, contexts));
  return std::move(resolved.second);
}

std::vector<FlattenedLeaf> PredicateAnalyzer::flatten_with_or_context(const UnifiedSearchCondition& condition,
                                                                      bool under_or) {
  // Depth first, children in order, with an explicit stack.
  std::vector<FlattenedLeaf> leaves;
  // Each stack entry pairs a node with whether an OR lies above it; the initial flag lets a caller
  // mark the whole tree as under an OR.
  std::vector<std::pair<const UnifiedSearchCondition*, bool>> pending{{&condition, under_or}};
  while (!pending.empty()) {
    const auto [node, flag] = pending.back();
    pending.pop_back();
    if (node->kind == Kind::And || node->kind == Kind::Or) {
      // Once set, the flag holds for the whole subtree, so in a AND (b OR (c AND d)), c and d are
      // flagged although their own parent is an And.
      const bool child_flag = flag || node->kind == Kind::Or;
      // Children are pushed in reverse so that the leftmost pops first, which keeps the leaves in
      // filter order.
      for (auto child = node->children.rbegin(); child != node->children.rend(); ++child)
        pending.emplace_back(&*child, child_flag);
    } else {
      // Not, and any other node that is neither And nor Or, is copied whole as one leaf.
      leaves.push_back({*node, flag});
    }
  }
  return leaves;
}

std::vector<UnifiedSearchCondition> PredicateAnalyzer::flatten_unified_conditions(
    const UnifiedSearchCondition& condition) {
  std::vector<UnifiedSearchCondition> conjuncts;
  std::vector<const UnifiedSearchCondition*> pending{&condition};
  while (!pending.empty()) {
    const UnifiedSearchCondition* node = pending.back();
    pending.pop_back();
    // Only And is opened: a AND (b OR c) gives a, then the whole b OR c as one conjunct.
    if (node->kind == Kind::And) {
      for (auto child = node->children.rbegin(); child != node->children.rend(); ++child) pending.push_back(&*child);
    } else {
      conjuncts.push_back(*node);
    }
  }
  return conjuncts;
}

std::expected<SelectivityAnalysisResult, SqlError> PredicateAnalyzer::analyze_advanced_join_predicates(
    const JoinCondition& condition, const std::vector<TableContext>& contexts) const {
  const auto* advanced = std::get_if<JoinCondition::Advanced>(&condition.form);
  // A simple join condition, or an advanced one without a filter, gives an empty result and no
  // error.
  if (!advanced || !advanced->filter) return SelectivityAnalysisResult{};

  std::vector<ConditionSelectivity> candidates;
  for (const FlattenedLeaf& leaf : flatten_with_or_context(*advanced->filter, false)) {
    // A leaf under an OR need not hold for every joined row, so filtering a scan by it could drop
    // rows the join must keep.
    if (leaf.under_or) continue;
    // The first error from any leaf ends the analysis through VV_TRY.
    VV_TRY(candidate, examine(leaf.condition, contexts, *db));
    if (candidate) candidates.push_back(std::move(*candidate));
  }

  SelectivityAnalysisResult result;
  // join_conditions keeps every conjunct, whether or not it became a candidate.
  result.join_conditions = flatten_unified_conditions(*advanced->filter);
  // Scans in context order, so that the tie draws are repeatable.
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    // Within one context the lowest estimate comes first; stable_sort keeps filter order among
    // equal estimates.
    return a.context != b.context ? a.context < b.context : a.selectivity < b.selectivity;
  });
  // Each pass handles one context: [start, end) spans that scan's candidates.
  for (size_t start = 0; start < candidates.size();) {
    size_t end = start;
    while (end < candidates.size() && candidates[end].context == candidates[start].context) ++end;
    const double best = candidates[start].selectivity;
    size_t ties = 1;
    while (start + ties < end && std::fabs(candidates[start + ties].selectivity - best) < kSelectivityTie) ++ties;
    // With a single best no draw is made, so the generator advances only on real ties.
    const size_t chosen = start + (ties > 1 ? static_cast<size_t>(random::below(ties)) : 0);
    // Keyed by context position, and each context is visited once, so the two occurrences of a
    // table in a self-join each get their own entry.
    result.table_predicates.emplace(candidates[chosen].context, candidates[chosen].condition);
    start = end;
  }
  return result;
}

}  // namespace vv
