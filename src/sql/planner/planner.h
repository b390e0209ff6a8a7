#pragma once
// QueryPlanner: turns one parsed query into a plan tree (sql/planner/plan.h).
//
// A query's body is planned by kind (a SELECT, a parenthesised query, a set
// operation), then wrapped in OrderBy and Limit nodes, then handed to the
// optimiser. A SELECT becomes a scan of its FROM table, a left-deep chain of
// joins, the WHERE filters above them, and on top an Aggregate (with an
// optional Having) or a Projection. Each table the SELECT names is bound
// once, as its scan is planned (sql/planner/bound_table.h: looked up in the catalog,
// every table before any join is examined), and the scan carries the bound
// table, from which the optimiser and the executor read it; columns are
// resolved against the bound tables. Everything the planner does not carry
// out is refused with a SqlError and a fixed text: nothing is silently
// ignored, except locking clauses (FOR UPDATE).
//
// Joins: the key pair is an equality of a column of the left input and one
// of the joined table, recorded in that (left, right) order whichever order
// the ON clause writes them; each occurrence of a table (a self-join) is
// resolved on its own. Every other part of an ON clause is kept in the
// join's filter for the join to enforce, or the join is refused.
//
// Conditions built from ON clauses name their columns by table-qualified
// references whose table text is "right" for the table being joined, "left"
// for the FROM table when it is the only table on the left, and otherwise
// the context label (alias, else table name). Every other column name in a
// plan is bare.
//
// The planner keeps no state between calls; every call works on the tree it
// is given and returns a plan it no longer references. It takes no lock of
// its own (the catalog calls take the database's).

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "sql/error.h"
#include "sql/parser/ast.h"
#include "sql/planner/plan.h"
#include "sql/planner/predicate_analyzer.h"
#include "sql/planner/table_context.h"

namespace vv {

class Database3;

// What the projection push-down learns of one table: the table as its first
// scan has it bound (none when the catalog lacks the table), and the names
// its scans must read.
struct ScanColumns {
  std::shared_ptr<const BoundTable> table;
  bool looked_up = false;
  std::unordered_set<std::string> required;
};
// By (schema, table).
using RequiredColumns = std::map<std::pair<std::string, std::string>, ScanColumns>;

// Test hook, for the calling thread: with false, optimize_plan returns the
// plan as it is given. On by default.
void set_plan_optimizer_for_tests(bool enabled);

struct QueryPlanner {
  std::shared_ptr<Database3> db;
  PredicateAnalyzer analyzer;

  // Both fields refer to the same database.
  explicit QueryPlanner(std::shared_ptr<Database3> database) : db(database), analyzer{std::move(database)} {}

  // ---- Queries ----

  // Plans the body, wraps it in OrderBy and Limit nodes, and optimises the
  // result. WITH, LIMIT BY and FETCH are refused.
  std::expected<PlanNode, SqlError> plan_query(const sql::Query& query) const;
  // A query's body (`nested` false) or one side of a set operation: a
  // SELECT, a parenthesised query, or a set operation of two such sides. A
  // nested EXCEPT ALL or INTERSECT ALL is refused here; at the outermost
  // level the executor refuses it. VALUES and other bodies are refused with
  // the texts of their level.
  std::expected<PlanNode, SqlError> plan_set_expr(const sql::SetExpr& body, bool nested) const;
  // The last step of planning: the predicate push-down on a copy of the
  // plan (its failure only drops its work), then the projection push-down,
  // whose error is returned. Neither changes the rows of the query.
  std::expected<PlanNode, SqlError> optimize_plan(PlanNode plan) const;

  // ---- Predicate push-down ----
  // For each join whose ON clause has further conditions, the analyzer's
  // choice per scan is copied into that scan's pushed_condition; the join
  // keeps every conjunct. A join's left input receives conditions for INNER
  // and RIGHT joins, its right input for INNER and LEFT joins; a scan on the
  // null-supplying side of a nested outer join receives none that can hold
  // on a null cell.

  std::expected<PlanNode, SqlError> push_down_predicates_with_selectivity(PlanNode plan) const;
  std::expected<PlanNode, SqlError> optimize_node_children_selectivity(PlanNode plan) const;
  // The contexts of the scans below, left input first, through Filter,
  // Projection, Limit, OrderBy and Join nodes.
  std::expected<std::vector<TableContext>, SqlError> extract_all_table_contexts(const PlanNode& plan) const;
  std::expected<PlanNode, SqlError> apply_selectivity_analysis(PlanNode left, PlanNode right, JoinType join_type,
                                                               const JoinCondition& condition,
                                                               const SelectivityAnalysisResult& analysis) const;
  // Gives the scans below (through Filter and Join nodes) their chosen
  // conditions; `position` is the scan position of the plan's first scan
  // and advances past every scan the walk meets.
  std::expected<PlanNode, SqlError> apply_table_scan_predicates_with_debug(
      PlanNode plan, const std::map<size_t, UnifiedSearchCondition>& table_predicates, size_t& position,
      bool null_supplied) const;

  // ---- Projection push-down ----
  // Fills each scan's column list with the names the nodes above it need
  // (never removing one): the former list in its order, then the new names
  // in catalog order. Names are recorded per schema and table, so every scan
  // of a table reads their union. Below a join that needs a name no scan's
  // table has (a renamed duplicate such as id_2), every scan reads all of
  // its columns, so that the join's output names stay as they were. A
  // qualified name "x.c" over a join asks the scan labelled x for c.

  std::expected<PlanNode, SqlError> push_down_projections(PlanNode plan) const;
  // Records in `map` what the scans below need, given the names `required`
  // by the nodes above the plan.
  void collect_required_columns(const PlanNode& plan, RequiredColumns& map,
                                const std::unordered_set<std::string>& required) const;
  // A scan's part: the table's columns that a required name denotes.
  void require_scan_columns(RequiredColumns& map, const PlanNode::TableScan& scan,
                            const std::unordered_set<std::string>& required) const;
  // A join's part (`plan` holds it): its keys and residual join the names
  // each side must give; a name no scan below has makes every scan below
  // read all of its columns.
  void collect_join_columns(const PlanNode& plan, const PlanNode::Join& join, RequiredColumns& map,
                            const std::unordered_set<std::string>& required) const;
  // The table's entry, its table taken from the first scan met.
  ScanColumns& scan_columns(RequiredColumns& map, const PlanNode::TableScan& scan) const;
  static void apply_column_requirements(PlanNode& plan, const RequiredColumns& map);
  // The column part of every column named by name.
  static void extract_columns_from_unified(const UnifiedSearchCondition& condition,
                                           std::unordered_set<std::string>& columns);

  // ---- SELECT ----

  // With `contexts`, the SELECT's tables (sql/planner/table_context.h) are left
  // there.
  std::expected<PlanNode, SqlError> plan_select(const sql::Select& select,
                                                std::vector<TableContext>* contexts = nullptr) const;
  // "s.t" gives (s, t); any other number of points gives (none, whole name).
  static std::pair<std::optional<std::string>, std::string> parse_table_reference(std::string_view name);
  // None when the expression is no call of COUNT, SUM, AVG, MIN or MAX.
  static std::expected<std::optional<AggregateSpec>, SqlError> expr_to_aggregate_spec(const sql::Expr& expression,
                                                                                      std::optional<std::string> alias);
  // Fills, in place, the column lists of the scans whose columns a SELECT *
  // returns: through Filter, Join (both sides), And and Or (both sides) and
  // InSubquery (its input, not its sub-query). On failure the plan is to be
  // dropped.
  std::optional<SqlError> populate_wildcard_columns(PlanNode& plan) const;

  // ---- WHERE ----

  // Filter, InSubquery, And and Or nodes over `input` for the WHERE
  // expression. `contexts` are the SELECT's tables: over a join a qualified
  // column keeps its qualifier where its bare name would denote another
  // table's column (planning::column_text_over).
  std::expected<PlanNode, SqlError> plan_where_clause(PlanNode input, const sql::Expr& expression,
                                                      const std::vector<TableContext>& contexts = {}) const;
  static std::expected<FilterCondition, SqlError> parse_condition(const sql::Expr& expression,
                                                                  const std::vector<TableContext>& contexts = {});
  static std::expected<ColumnValue, SqlError> sql_value_to_column_value(const sql::Value& literal);
  static std::expected<UnifiedSearchCondition, SqlError> filter_to_unified(FilterCondition condition);

  // ---- JOIN ... ON ----
  // `joined` is the position in `contexts` of the table being joined; the
  // contexts before it make up the join's left input.

  std::expected<JoinCondition, SqlError> extract_join_condition_from_expr_with_all_contexts(
      const sql::Expr& expression, const std::vector<TableContext>& contexts, size_t joined) const;
  // The primary pair of an ON clause whose top operator is AND: the leftmost
  // binary operation of two column names reachable through AND operators
  // only (ParseError "Not a join condition" when there is none).
  static std::expected<const sql::BinaryOp*, SqlError> find_primary_join(const sql::Expr& expression);
  static std::expected<std::pair<std::optional<std::string>, std::string>, SqlError> extract_column_from_expr(
      const sql::Expr& expression);
  // The whole ON clause as the condition every joined pair must satisfy; the
  // primary comparison (when given) becomes All, since the join's key match
  // enforces it. Anything the condition cannot express is refused.
  static std::expected<UnifiedSearchCondition, SqlError> expr_to_unified_condition_with_all_contexts(
      const sql::Expr& expression, const std::vector<TableContext>& contexts, size_t joined,
      const sql::BinaryOp* primary);
  static std::expected<ColumnRef, SqlError> extract_column_ref_with_contexts(const sql::Expr& expression,
                                                                             const std::vector<TableContext>& contexts,
                                                                             size_t joined);

 private:
  // One WHERE condition that is no AND or OR of larger conditions: an IN
  // sub-query, an AND or OR of two comparisons, or one comparison.
  std::expected<PlanNode, SqlError> plan_where_condition(PlanNode input, const sql::Expr& expression,
                                                         const std::vector<TableContext>& contexts) const;
  // A SELECT is planned clause by clause: its tables (every table looked
  // up before any join is examined), the chain of joins over their scans,
  // then WHERE, then either the aggregation with HAVING or the select list.
  struct SelectTables {
    std::vector<PlanNode::TableScan> scans;
    std::vector<TableContext> contexts;
  };
  std::expected<SelectTables, SqlError> select_tables(const sql::TableWithJoins& from) const;
  // The left-deep chain of joins over the scans, in query order.
  std::expected<PlanNode, SqlError> join_plan(const sql::TableWithJoins& from, std::vector<PlanNode::TableScan> scans,
                                              const std::vector<TableContext>& contexts) const;
  // The Projection of the select list over the plan (a lone `*` fills the
  // scans' column lists instead).
  std::expected<PlanNode, SqlError> projection_plan(PlanNode plan, const sql::Select& select,
                                                    const std::vector<TableContext>& contexts) const;
  // The context of a FROM or JOIN table, bound from the catalog.
  std::expected<TableContext, SqlError> table_context(const sql::ObjectName& name,
                                                      const std::optional<sql::TableAlias>& alias) const;
  // The same for a name already split into its schema and table.
  std::expected<TableContext, SqlError> table_context(std::string_view schema, std::string table,
                                                      const std::optional<sql::TableAlias>& alias) const;
};

}  // namespace vv
