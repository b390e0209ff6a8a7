#pragma once
// PredicateAnalyzer: decides, for one join whose ON clause combines several
// conditions, which of those conditions are worth evaluating inside the scan
// of the table they test. It flattens the ON filter into its AND-conjuncts,
// passes over every condition below an OR, ties each simple condition to the
// scan it names, samples that column, estimates the share of rows the
// condition keeps (sql/planner/selectivity.h), keeps the conditions estimated below
// kPushdownThreshold percent, and picks for each scan the most selective one,
// breaking near-ties at random.
//
// The analysis only steers the optimiser: it never changes a query's rows.
// It draws samples and tie-breaks from the thread's generator, so it is
// repeatable under random::seed_for_tests. It takes the catalog's and the
// columns' own locks one at a time and holds none across calls; the analyzer
// holds a shared reference to the thread's database and no other state.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "manipulation/interface/catalog_type.h"
#include "sql/error.h"
#include "sql/planner/plan.h"
#include "sql/planner/table_context.h"
#include "view/operations/search_condition.h"

namespace vv {

class Database3;

// A condition is a push-down candidate only when estimated strictly below
// this percentage of its table's rows.
inline constexpr double kPushdownThreshold = 12.5;
// Candidates of one scan whose estimates differ by less than this tie.
inline constexpr double kSelectivityTie = 0.001;
// The most cells sampled for one condition.
inline constexpr uint64_t kSampleSize = 450;

// Whether a scan binds every literal of the leaf (a comparison, Range, In,
// IS [NOT] NULL or LIKE) to a column of that catalog type exactly as a
// filter or join above it does: numbers against number columns, texts
// against "STRING" columns, LIKE only on text. Any other pair is left for the
// column to judge, and a scan's refusal could differ from the join's.
bool binds_cleanly(const UnifiedSearchCondition& leaf, CatalogType catalog_type);

// One condition of a flattened filter, and whether an OR lies above it.
struct FlattenedLeaf {
  UnifiedSearchCondition condition;
  bool under_or = false;
};

// One push-down candidate.
struct ConditionSelectivity {
  std::string table_name;   // the context's table name, never its alias
  std::string column_name;  // the column part of the condition's reference
  UnifiedSearchCondition condition;
  uint64_t table_id = 0;
  size_t context = 0;           // the position of the scan among the contexts
  double selectivity = 0;       // the estimated percentage of rows kept
  uint64_t estimated_rows = 0;  // row count x selectivity / 100, saturated
};

struct SelectivityAnalysisResult {
  // The AND-conjuncts of the join's filter, in filter order.
  std::vector<UnifiedSearchCondition> join_conditions;
  // Conditions to apply above the join; the analysis leaves it empty.
  std::vector<UnifiedSearchCondition> post_join_filters;
  // The one condition chosen for a scan, keyed by the scan's position among
  // the contexts, so that the two occurrences of a table in a self-join are
  // told apart.
  std::map<size_t, UnifiedSearchCondition> table_predicates;
};

struct PredicateAnalyzer {
  std::shared_ptr<Database3> db;

  // Resolves "column" or "qualifier.column" (split at the first '.'):
  //   qualified: the first context whose table name, or else alias, equals
  //     the qualifier (ParseError "Table or alias not found: {qualifier}");
  //     the column must be one of its columns (ColumnNotFound
  //     "{qualifier}.{column}");
  //   unqualified: the one context holding the column (ColumnNotFound with
  //     the text when none does; ParseError "Ambiguous column '{text}' found
  //     in tables: {labels joined by ", "}" when several do).
  // Names compare byte for byte.
  static std::expected<ColumnReference, SqlError> resolve_column_reference(std::string_view text,
                                                                           const std::vector<TableContext>& contexts);

  // And nodes are opened, carrying the flag; Or nodes are opened, setting it;
  // every other node is one leaf.
  static std::vector<FlattenedLeaf> flatten_with_or_context(const UnifiedSearchCondition& condition, bool under_or);
  // And nodes are opened; every other node (Or and Not too) is one conjunct.
  static std::vector<UnifiedSearchCondition> flatten_unified_conditions(const UnifiedSearchCondition& condition);

  // The analysis of one join, given the contexts of the scans below it in
  // plan order (left input first; the last one is the join's right scan).
  // A simple condition, or an advanced one without filter, gives the empty
  // result. A condition's column is resolved as the planner labels it:
  // "right" is the last context (ParseError "No right table found in join
  // context" with fewer than two), "left" the first ("No left table found
  // in join context" with none), any other qualifier the first context whose
  // alias or table name it is ("Table not found: {q}"); the column must be
  // one of that context's ("Column '{c}' not found in right table '{t}'",
  // "... left table ...", "... in table ..."). An unqualified name resolves
  // by resolve_column_reference. Leaves under an OR, leaves of other kinds
  // than the comparisons (not <>), BETWEEN, IS [NOT] NULL, LIKE and IN,
  // leaves naming a column by id, leaves whose literals the column's type
  // cannot compare (a scan would refuse what the join accepts), and leaves
  // of empty tables are passed over. Any error ends the analysis.
  std::expected<SelectivityAnalysisResult, SqlError> analyze_advanced_join_predicates(
      const JoinCondition& condition, const std::vector<TableContext>& contexts) const;
};

}  // namespace vv
