#pragma once
// QueryExecutor: evaluates a plan tree (sql/planner/plan.h) bottom-up into results
// (node::ExecutionResult). Table scans are the only place stored tables are
// read, each through the table its scan node carries as the planner bound
// it (sql/planner/bound_table.h); every other node works on the results of its
// inputs, which it consumes.
//
// Evaluated here: TableScan, Projection, Filter (simple and unified forms),
// Having over its input, InSubquery, And and Or, Aggregate, Union, Intersect
// and Except; OrderBy, and Limit over OrderBy, by the ordered operations
// (orderby_execution.cpp). A Limit over anything but an OrderBy is refused
// with "Unsuported query." before anything runs. Join runs the sort-merge
// join of its two inputs (join_execution.cpp), which reads stored columns in
// place and builds only the columns a projection above it can read.
//
// One road for rows: a bare table scan (no pushed-down condition) is not
// copied but shares the stored columns (scan_in_place); filters, HAVING, IN
// sub-queries, AND and OR narrow their input's selection of rows, and a
// projection picks columns, all without copying; aggregation reads the
// selected rows in place. Only a node that must read its input as a table
// of its own (set operations, the pairwise AND and OR) copies the selected
// rows (node::materialised, node::numbered_by_position). The
// rows, cells, column types and lookups every node reads are the same as
// over a copy, so the answers are too; rows come in no defined order.
//
// Output columns: a scan's columns get fresh random ids; filters, IN
// sub-queries, AND, OR and projections pass on their input's ids (a
// projection may list one twice); the set operations number theirs 0, 1,
// 2, ...; an aggregation numbers its grouping columns 10000, 10001, ... and
// its aggregates after them. Each output column is one record
// (node::OutputColumn) that carries its name, id and catalog type from the
// scan that read it to the writer of the answer. Literals meet columns by
// the column's storage type and text flag (sql/execution/literal_binding.h).
// And and Or keep duplicate rows: a row that satisfies the condition is
// never dropped because an equal row exists.
//
// Runs on the caller's thread; rows drawn one at a time take their virtual
// ids from the thread's execution context. The executor holds no lock of its
// own and keeps nothing between calls.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sql/error.h"
#include "sql/execution/execution_result.h"
#include "sql/planner/bound_table.h"
#include "sql/planner/plan.h"
#include "sql/planner/road.h"
#include "table/storage/table2.h"
#include "view/operations/cell_bits_set.h"
#include "view/operations/search_condition.h"

namespace vv {

class Database3;

struct QueryExecutor {
  std::shared_ptr<Database3> db;

  // Evaluates the node, its inputs first (left before right, input before
  // sub-query); the first error ends the evaluation. The node goes the road
  // choose_road names for it (sql/planner/road.h), read by a node above.
  std::expected<node::ExecutionResult, SqlError> execute_node(const PlanNode& plan) const;
  // execute_node for a plan whose result is only shown to the caller (the
  // road chosen for the writer): a join right under the top projection (or
  // under a WHERE that narrows its left rows alone), and the grouping of a
  // stored table or an ordered scan of a whole table at the top, hand over
  // their rows in place (node::InPlaceRows) instead of building a table, as
  // nothing reads that result as a table.
  std::expected<node::ExecutionResult, SqlError> execute_for_output(const PlanNode& plan) const;
  // Evaluates the node by the given road, which must be one choose_road
  // gives for it or road::General (each node below then goes its own
  // road); a road that cannot serve the stored data falls back to the
  // general one. Every road gives the general road's rows, order, errors
  // and types.
  std::expected<node::ExecutionResult, SqlError> execute_on_road(const PlanNode& plan, const Road& road) const;

  // Reads the scan's columns (all, in catalog order, when its list is
  // empty) of its bound table, with the pushed-down condition bound to it.
  std::expected<node::ExecutionResult, SqlError> execute_table_scan(const PlanNode::TableScan& scan) const;

  // ---- Binding of a pushed-down scan condition ----

  // Every column reference as the Id of the stored column it names (the name
  // hash of the name, or of the column part of a qualified reference whose
  // table part is not looked at). ColumnNotFound with the name, or with
  // "table.column", when the table has no such column.
  static std::expected<UnifiedSearchCondition, SqlError> convert_column_refs_in_condition(
      const UnifiedSearchCondition& condition, const BoundTable& table);
  // The literals of a condition bound by convert_column_refs_in_condition,
  // recast by the columns' catalog types; `table` is the stored table whose
  // texts the tests of "STRING" columns read. Never fails.
  UnifiedSearchCondition coerce_condition_types(const UnifiedSearchCondition& condition, const BoundTable& bound,
                                                const Table2& table) const;

  // ---- Projections ----

  // The named input columns, in order, under their input ids and types; a
  // column named twice appears twice. The output name is the alias, else
  // the name.
  std::expected<node::ExecutionResult, SqlError> execute_projection(
      node::ExecutionResult input, const std::vector<std::string>& columns,
      const std::vector<std::optional<std::string>>& aliases) const;

  // ---- Filters over intermediate results ----

  // The rows whose `column` compares to `value` by `op`. LIKE is refused
  // ("LIKE operator needs special handling") once the column is found.
  std::expected<node::ExecutionResult, SqlError> execute_simple_filter(node::ExecutionResult input,
                                                                       const std::string& column, FilterOperator op,
                                                                       const ColumnValue& value) const;
  // The rows that satisfy the condition, found by one search of the input.
  std::expected<node::ExecutionResult, SqlError> execute_unified_filter(node::ExecutionResult input,
                                                                        const UnifiedSearchCondition& condition) const;
  // The condition with every column reference as the Id of the input column
  // it names, and its literals bound to those columns.
  std::expected<UnifiedSearchCondition, SqlError> convert_column_names_in_condition(
      const UnifiedSearchCondition& condition, const node::ExecutionResult& input) const;
  // An Id as it is; a name (or the column part of a qualified reference)
  // looked up among the input's names: ColumnNotFound with the name, or with
  // "table.column", when absent.
  static std::expected<uint64_t, SqlError> resolve_column_ref(const ColumnRef& column,
                                                              const node::ExecutionResult& input);
  // The input rows whose `column` value occurs in the first column of the
  // sub-query's result. Numbers match by value across Int64, UInt64 and
  // Float64; Null matches Null; texts match texts.
  std::expected<node::ExecutionResult, SqlError> execute_in_subquery(node::ExecutionResult input,
                                                                     const std::string& column,
                                                                     node::ExecutionResult subquery) const;
  // The rows kept by both, or by either, of two filtered copies of one input,
  // each row as often as it occurs in the input.
  std::expected<node::ExecutionResult, SqlError> execute_and(node::ExecutionResult left,
                                                             node::ExecutionResult right) const;
  std::expected<node::ExecutionResult, SqlError> execute_or(node::ExecutionResult left,
                                                            node::ExecutionResult right) const;

  // ---- Joins ----

  // The sort-merge join of two results on `condition`'s key pair (the left
  // name among the left input's names, the right among the right's; a name
  // "x.c" as the column c of the table occurrence x names), keeping the
  // pairs its
  // residual filter accepts; INNER, or LEFT OUTER with each left row that
  // keeps no partner once with Null right cells. With `order_by` the rows
  // come in that order (row_order), cut to `limit` when given. Checks, in
  // order: the key names (ColumnNotFound), the ORDER BY names
  // (ColumnNotFound), the residual's references (convert_join_condition_refs),
  // the join type (RIGHT and FULL: DatabaseError "Advanced join failed: "
  // + InvalidOperation("Unsupported join type. Use LEFT JOIN or INNER JOIN
  // instead.")), then the key columns and their types (DatabaseError
  // "Advanced join failed: " + InternalError("Advanced join with orderby
  // failed: " + the view error), e.g. SchemaError("Join columns have
  // incompatible types: Int64 vs Float64")). The residual's literals are
  // bound by the columns' storage types and text flags; an ORDER BY on a
  // "STRING" column orders by text. Output: the left columns, then the
  // right ones, named as their inputs name them, a repeated name getting
  // "_2", "_3", ... (skipping names already taken); each keeps its type
  // and origin (a LEFT join's right columns too, null where unmatched).
  // `carried`, when given, lists the names the nodes above read: only the
  // columns they can denote are built. With
  // `rows_in_place` (a result only the final writer reads) no column is
  // built: the result carries the joined rows and the inputs' columns
  // (node::InPlaceRows).
  std::expected<node::ExecutionResult, SqlError> execute_advanced_join_orderby(
      node::ExecutionResult left, node::ExecutionResult right, JoinType join_type, const JoinCondition& condition,
      const std::optional<std::vector<OrderByItem>>& order_by, std::optional<uint64_t> limit,
      const std::vector<std::string>* carried = nullptr, bool rows_in_place = false) const;
  // The residual with every reference bound to an input column Id: an Id
  // that one input has; a name, the left column of that name, else the
  // right; "left.c" and "right.c" that side's column c; "x.c" the column c
  // of the table occurrence x names among both inputs' columns (the one
  // labelled x, else the first of table x: sql/planner/qualifier_match.h), else c
  // alone when
  // exactly one side has it (both: ParseError "Ambiguous column 'c' exists
  // in both tables"). Not found: ColumnNotFound ("Column ID n", the name,
  // "left.c", "x.c").
  static std::expected<UnifiedSearchCondition, SqlError> convert_join_condition_refs(
      const UnifiedSearchCondition& condition, const node::ExecutionResult& left, const node::ExecutionResult& right);
  // The output names of a join: the left names, then the right ones, a
  // name seen before getting "_2", "_3", ... by its count, skipping any name
  // an input or an earlier column already has.
  static std::vector<std::string> join_output_names(std::span<const node::OutputColumn> left,
                                                    std::span<const node::OutputColumn> right);

  // ---- ORDER BY, LIMIT and OFFSET ----
  // The answer's OFFSET and LIMIT, for an ordered result only the final
  // writer reads.
  struct OutputCut {
    std::optional<uint64_t> limit;
    std::optional<uint64_t> offset;
  };
  // ORDER BY is carried out where the rows are produced: by the ordered
  // table scan, by the ordered search over a filtered scan, or by the
  // ordered join; any other shape is refused. Ordered results keep the
  // table their rows come from: the selection holds the rows and the
  // table's row_order lists them in ORDER BY order. Order: each key by the
  // one total order of cell values, "STRING" columns by their texts, nulls
  // first ascending and last descending; ties in no defined order.

  // An ordered road (road::OrderedScan, OrderedSearch, OrderedJoin or
  // Unordered): NULLS FIRST or LAST that contradict the placement of nulls
  // are refused ("NULLS LAST not supported", "NULLS FIRST not supported"),
  // then the rows are ordered by the road's operation, the first `offset`
  // dropped and at most `limit` kept (LIMIT + OFFSET saturates; LIMIT 0
  // keeps no row but still runs the operation, so its columns and errors
  // stand), and a select list over them applied by project_ordered. A
  // simple condition under the ordered search is evaluated and then
  // refused with the in-memory text. For the writer, an ordered scan of a
  // whole table may come back as rows read in place (node::InPlaceRows)
  // with its columns' cells gathered in order, already cut.
  std::expected<node::ExecutionResult, SqlError> execute_ordered(const Road& road) const;
  // The table scan's rows in the order of the items, at most `bound` of them
  // (none: all). Refusals in order: "Expected TableScan node" for another
  // node; the catalog's errors for the table; ColumnNotFound for an item
  // that names no column of the table; the pushed condition's binding
  // errors; a failed search as the unordered scan reports it. The keys are
  // read from the stored columns whether or not the scan lists them; the
  // result's fields are the unordered scan's. With `output` (the answer's
  // OFFSET and LIMIT, for a result only the final writer reads), a scan
  // without condition whose columns are laid out alike is ordered densely
  // (order_table_cells) and comes back read in place, cut.
  std::expected<node::ExecutionResult, SqlError> execute_table_scan_with_orderby(
      const PlanNode& scan, const std::vector<OrderByItem>& items, std::optional<uint64_t> bound,
      const OutputCut* output = nullptr) const;
  // Consumes a result that no ordered operation could produce and refuses
  // it: "apply_orderby_limit_in_memory ORDER BY could not be pushed to
  // storage layer and in-memory sorting is not yet implemented."
  static std::expected<node::ExecutionResult, SqlError> apply_orderby_limit_in_memory(node::ExecutionResult result);
  // The places of distinct name hashes of a "STRING" column in text order
  // (view/operations/text_order.h), which the ordered scan, the ordered
  // search and the ordered join all sort texts by: ranks[i] for hashes[i].
  // Reads the data dictionary under one hold; takes no column lock.
  static std::vector<uint64_t> text_ranks(const std::vector<uint64_t>& hashes, const Database3& db);

  // ---- Aggregation and set operations ----

  // GROUP BY the named input columns (none: one group over every row) with
  // the aggregates, through unified_aggregate. The output names are the
  // grouping names, then each aggregate's name. Refusals, in order: a
  // grouping name the input lacks (ColumnNotFound, as an absent column would
  // otherwise group by nothing); per aggregate, SUM, AVG, MIN or MAX without
  // column ("SUM requires a column", ...), an input column the input lacks
  // (ColumnNotFound), SUM or AVG of a "STRING" column ("SUM over a text
  // column is not supported", "AVG over ..."). MIN and MAX of a "STRING"
  // column go by its texts. A failed aggregation is DatabaseError
  // "Aggregation failed: " + InternalError("Aggregation failed: " (or
  // "Aggregate all failed: " without grouping) + the AggregateError's
  // variant form) in variant form. With `for_writer` (a result only the
  // final writer reads) the groups come back as cells read in place.
  std::expected<node::ExecutionResult, SqlError> execute_aggregate(node::ExecutionResult input,
                                                                   const std::vector<std::string>& group_by,
                                                                   const std::vector<AggregateSpec>& aggregates,
                                                                   bool for_writer = false) const;
  // The set operations of two results, paired column by column by position
  // under result ids 0, 1, ...; the output names are the left input's. With
  // `all`, UNION keeps duplicates, and INTERSECT and EXCEPT are refused
  // ("INTERSECT ALL is not supported", "EXCEPT ALL is not supported").
  // Inputs with different numbers of columns: DatabaseError "UNION requires
  // same number of columns: left has {}, right has {}" (INTERSECT, EXCEPT
  // alike); a failure of the set operation: DatabaseError "UNION operation
  // failed: " + the database error's variant form. Paired columns must be of
  // one catalog type: a "STRING" column met by a numeric one fails like two
  // numeric columns of different types (DatabaseError "UNION operation
  // failed: " + InternalError("Set operation failed: " + SchemaMismatch("Type
  // mismatch between columns i and i: String vs UInt64 (enable
  // type_coercion to allow conversion)"))). A result column has the left
  // input's type.
  std::expected<node::ExecutionResult, SqlError> execute_union(node::ExecutionResult left, node::ExecutionResult right,
                                                               bool all) const;
  std::expected<node::ExecutionResult, SqlError> execute_intersect(node::ExecutionResult left,
                                                                   node::ExecutionResult right, bool all) const;
  std::expected<node::ExecutionResult, SqlError> execute_except(node::ExecutionResult left, node::ExecutionResult right,
                                                                bool all) const;
  // A Union, Intersect or Except node with the set-operation nodes below
  // it on its left: the leftmost input first, then each right input from the
  // bottom up, each step's refusals and errors as execute_union,
  // execute_intersect or execute_except give them at that point, and the
  // result those would give, step after step (the same rows as multisets).
  // The running result is kept by the view layer's set-operation chain, so
  // that a chain costs about the rows of its inputs and of its result, each
  // input's selected rows read in place; a step the chain does not take runs
  // pairwise. For the writer, the chain's rows are handed over as cells
  // (node::InPlaceRows) instead of a table.
  std::expected<node::ExecutionResult, SqlError> execute_set_operations(const PlanNode& plan,
                                                                        Reader reader = Reader::Node) const;
  // The same, every step by execute_union, execute_intersect or
  // execute_except: the reference the chain is checked against.
  std::expected<node::ExecutionResult, SqlError> execute_set_operations_pairwise(const PlanNode& plan) const;
  // The rows of a star, read in place: `input` a left-deep chain of two or
  // more INNER equality joins without residual (or a WHERE over one whose
  // conjuncts its scans all test, PlanNode::Filter::held_by_scans), each
  // joining a table scan on a column of the chain's leftmost table scan.
  // The output columns are the chain's, every one of them under the name
  // the joins give it, and the rows those of the chain, read by one scan of
  // the fact table's keys (view/operations/star_join.h). None for any other
  // shape, where an input or a key would fail, or where the star road
  // cannot join the keys; the joins then run and report what they meet.
  std::optional<std::expected<node::ExecutionResult, SqlError>> star_join_in_place(const PlanNode& input) const;

 private:
  friend class ChainEvaluator;

  // The left input of a join: a join below it builds only the columns that
  // `carried` (the names read above the join; null: every name) and this
  // join's left key and residual can denote. With `partners` (this INNER
  // join's right input, evaluated already), the table scan that is the left
  // input of an INNER join below first loses its rows without a partner
  // there (keep_rows_with_partners): they could join nothing above.
  std::expected<node::ExecutionResult, SqlError> execute_join_input(
      const PlanNode::Join& join, const std::vector<std::string>* carried,
      const node::ExecutionResult* partners = nullptr) const;
  // Both inputs of a join whose rows are read in place (left first, each
  // with the errors it would give then). Over an INNER join of a table
  // scan below an INNER join, the right input is evaluated first when it
  // succeeds, so that the scan's rows without a partner in it are dropped
  // before the join below copies them.
  std::expected<std::pair<node::ExecutionResult, node::ExecutionResult>, SqlError> join_inputs(
      const PlanNode::Join& join, const std::vector<std::string>* carried) const;
  // Narrows `scanned` (the left input of the join below `join`, `beside`
  // its right input) to the rows whose value in `join`'s left key has a
  // partner in `partners` under the key equality of the join; leaves it as
  // it is when the key is not certainly the scan's column or the keys do
  // not pair (the join then reports that). Errors: a stop of the work
  // limits.
  std::expected<void, SqlError> keep_rows_with_partners(node::ExecutionResult& scanned,
                                                        const node::ExecutionResult& beside, const PlanNode::Join& join,
                                                        const node::ExecutionResult& partners) const;
  // A Join node: both inputs evaluated (left first), then joined.
  std::expected<node::ExecutionResult, SqlError> execute_join(const PlanNode::Join& join,
                                                              const std::vector<std::string>* carried,
                                                              bool rows_in_place = false) const;
  // The input of a projection of `columns`: a join (or a filter over one)
  // builds only the columns those names and the filter's can denote; a
  // filter that reads only the join's left input narrows those rows before
  // the join instead, and `rows_in_place` holds for the join then too.
  std::expected<node::ExecutionResult, SqlError> execute_with_needed_columns(const PlanNode& input,
                                                                             const std::vector<std::string>& columns,
                                                                             bool rows_in_place = false) const;
  // The node's own operation over its inputs' results (each input by its
  // own road), with every scan copied; an OrderBy, or a Limit over one, by
  // its ordered road, which has no general form.
  std::expected<node::ExecutionResult, SqlError> execute_general(const PlanNode& plan) const;
  // The ordered search over a filtered table scan: the scan runs unordered,
  // the condition is bound to its result (errors unchanged), each item must
  // name one of its columns (ColumnNotFound), and the matching rows are
  // ordered. A failed search: DatabaseError "Unified filter with order by
  // failed: " and the search error's variant form. A simple condition is
  // evaluated and then refused with the in-memory text.
  std::expected<node::ExecutionResult, SqlError> ordered_filtered_scan(const PlanNode::Filter& filter,
                                                                       const std::vector<OrderByItem>& items,
                                                                       std::optional<uint64_t> bound) const;
  // The ordered join under a select list (execute_advanced_join_orderby),
  // at most `bound` rows; with the WHERE condition above the join, the
  // joined rows are filtered before they are cut, or, over an INNER join
  // whose WHERE where_in_residual can merge, the WHERE joins the residual
  // and the join's buffer holds at most `bound` rows.
  // `columns` are the select list's names.
  std::expected<node::ExecutionResult, SqlError> ordered_join(const PlanNode::Join& join, const FilterCondition* where,
                                                              const std::vector<OrderByItem>& items,
                                                              std::optional<uint64_t> bound,
                                                              const std::vector<std::string>& columns) const;
  // The join's condition with a WHERE over its output merged into the
  // residual, its columns bound to the input columns the filter would read,
  // when testing it pair by pair keeps exactly the rows the filter keeps:
  // every name is found and no column lookup would refuse a literal (those
  // errors are the filter's to report). None otherwise.
  std::optional<JoinCondition> where_in_residual(const JoinCondition& condition, const FilterCondition& where,
                                                 const node::ExecutionResult& left,
                                                 const node::ExecutionResult& right) const;
  // A WHERE over a join's output bound to the input columns the filter
  // would read, under the conditions where_in_residual states; none
  // otherwise.
  std::optional<UnifiedSearchCondition> where_over_inputs(const FilterCondition& where,
                                                          const node::ExecutionResult& left,
                                                          const node::ExecutionResult& right) const;
  // Narrows the left input's selection to the rows a WHERE over an INNER or
  // LEFT join keeps, when the WHERE reads only left columns (a joined row
  // then passes exactly when its left row does, and a LEFT join's rows
  // without partner keep their left cells): true, and the join needs no
  // filter above it. False when it cannot (the filter then runs over the
  // joined rows, and reports its errors); the error of a test the work
  // limits stopped.
  std::expected<bool, SqlError> where_on_left(const FilterCondition& where, const PlanNode::Join& join,
                                              node::ExecutionResult& left, const node::ExecutionResult& right) const;
  // Whether every column a condition bound to the inputs' ids reads is one
  // of the left input's.
  static bool reads_left_only(const UnifiedSearchCondition& tested, const node::ExecutionResult& left);
  // Narrows the left input's selection to the rows that pass `tested` (a
  // condition bound to left columns only, literals unbound), as
  // where_on_left does once it has bound the WHERE.
  std::expected<bool, SqlError> narrow_left(UnifiedSearchCondition tested, const PlanNode::Join& join,
                                            node::ExecutionResult& left, const node::ExecutionResult& right) const;
  // An INNER join's condition with a WHERE over its output taken in: the
  // conjuncts that read left columns only narrow the left input's
  // selection (where it can; else they join the rest), the rest join the
  // residual, which keeps exactly the pairs whose joined rows the WHERE
  // keeps (a residual part that reads right columns only then narrows the
  // right rows before the probe). None for another join type, or a WHERE
  // where_over_inputs cannot bind (the filter then runs over the joined
  // rows and reports its errors).
  std::expected<std::optional<JoinCondition>, SqlError> where_split(const FilterCondition& where,
                                                                    const PlanNode::Join& join,
                                                                    node::ExecutionResult& left,
                                                                    const node::ExecutionResult& right) const;
  // Whether a condition bound to the columns of a scan's rows is the
  // condition pushed into that scan (which already kept only its rows).
  bool pushed_into_scan(const UnifiedSearchCondition& bound, const PlanNode::TableScan& scan,
                        const node::ExecutionResult& rows) const;
  // The select list over an ordered result: each listed name at the first
  // position of the result that carries it (ColumnNotFound when none does,
  // as without ORDER BY), shown under its alias. The table, its rows and
  // their order stay as they are.
  std::expected<node::ExecutionResult, SqlError> project_ordered(node::ExecutionResult ordered,
                                                                 const PlanNode::Projection& projection) const;

  // An And or Or node with the And and Or nodes below it on its left (and,
  // through their right sides, every And and Or below it). When every leaf
  // is a filter or IN sub-query over the same input plan, the input runs
  // once and the chain narrows one list of its rows (connective_nodes.cpp):
  // the same rows, and the same first error, as the pairwise combination.
  std::expected<node::ExecutionResult, SqlError> execute_connectives(const PlanNode& plan) const;
  // The pairwise combination: each side evaluated on its own, then joined by
  // execute_and or execute_or, the leftmost side first.
  std::expected<node::ExecutionResult, SqlError> execute_connectives_pairwise(const PlanNode& plan) const;
  // The simple filter's comparison resolved and bound to the input as
  // simple_filter_rows binds it; none when the input lacks the column.
  std::optional<UnifiedSearchCondition> bound_simple_condition(const node::ExecutionResult& input,
                                                               const std::string& column, FilterOperator op,
                                                               const ColumnValue& value) const;
  // The input rows an IN sub-query keeps, with execute_in_subquery's errors.
  std::expected<RangeSplitSortAtom, SqlError> in_subquery_rows(const node::ExecutionResult& input,
                                                               const std::string& column,
                                                               node::ExecutionResult subquery) const;
  // The sub-query's values as a test of the stored cells of `column` of a
  // scan's output columns (`stored` the stored columns beside them), with
  // in_subquery_rows' errors in its order; none when the column holds
  // texts, which the test does not serve.
  std::expected<std::optional<CellBitsSet>, SqlError> in_subquery_cell_test(
      std::span<const node::OutputColumn> input, std::span<const std::shared_ptr<Column>> stored,
      const std::string& column, const node::ExecutionResult& subquery) const;
  // The output columns of a scan of `table` (under `alias`, bound as
  // `bound`) that asks for the names `asked` (none: every column, in
  // catalog order): each under its stored id (the name hash of its name),
  // with its catalog type (Other for a name the table lacks, which the scan
  // then refuses) and origin.
  static std::vector<node::OutputColumn> scan_outputs(const std::string& table, const std::optional<std::string>& alias,
                                                      const std::vector<std::string>& asked, const BoundTable& bound);
  // An input column as a select list shows it: the column asked for as
  // `asked`, under its alias, else under the name asked for (or, found
  // through its origin as "x.c", under its own name).
  static node::OutputColumn projected_column(const node::OutputColumn& input, const std::string& asked,
                                             const std::optional<std::string>& alias);
  // The input position of each projected column (the first of that name),
  // or ColumnNotFound with the first name the input lacks.
  static std::expected<std::vector<size_t>, SqlError> projected_positions(
      const node::ExecutionResult& input, const std::vector<std::string>& columns,
      const std::vector<std::optional<std::string>>& aliases);
  // The rows of the input that a filter keeps, with the errors of
  // execute_simple_filter and execute_unified_filter before their copies.
  std::expected<RangeSplitSortAtom, SqlError> simple_filter_rows(const node::ExecutionResult& input,
                                                                 const std::string& column, FilterOperator op,
                                                                 const ColumnValue& value) const;
  std::expected<RangeSplitSortAtom, SqlError> unified_filter_rows(const node::ExecutionResult& input,
                                                                  const UnifiedSearchCondition& condition) const;
  // For the writer alone: the cells of the input's `columns` (as
  // projected_positions finds them) at the rows that satisfy the condition,
  // gathered by one walk of the input's stored columns
  // (view/operations/conjunction_rows.h), as rows read in place whose
  // columns are the input's. None when the condition or the input is not
  // one that walk takes, or when converting the condition or finding a
  // column fails: execute_unified_filter then runs and reports what it
  // meets. Its error is a stop of the work limits.
  std::optional<std::expected<node::ExecutionResult, SqlError>> filter_cells(
      const node::ExecutionResult& input, const UnifiedSearchCondition& condition,
      const std::vector<std::string>& columns, const std::vector<std::optional<std::string>>& aliases) const;
  // The scan's result as execute_table_scan gives it (output columns, ids
  // drawn the same way), except that its table shares the stored table's
  // columns instead of holding copies: its rows carry the stored row ids,
  // not virtual ones. None when the scan has a pushed-down
  // condition, or would fail, or its columns might not hold exactly the
  // rows the copy would (a requested name twice, a column whose row count
  // differs from the table's); the scan then runs as designed.
  std::optional<node::ExecutionResult> scan_in_place(const PlanNode::TableScan& scan) const;
  // A scan with a pushed-down condition as a join reads it: scan_in_place of
  // the whole table with the rows the condition keeps as its selection (the
  // rows the copy would hold; none when it keeps every row). Where a value
  // index counts those rows they are found by testing each row's cells, the
  // count checking the test; else by the search. None when the scan has no
  // such condition,
  // would fail, or keeps too few rows for a walk of the whole table to beat
  // a copy of them; the scan then runs as designed.
  std::optional<node::ExecutionResult> scan_selected_in_place(const PlanNode::TableScan& scan) const;
  // A join's input node: a scan with a pushed-down condition read in place
  // under its selection where it can be (scan_selected_in_place).
  std::expected<node::ExecutionResult, SqlError> execute_join_side(const PlanNode& input) const;
  // A bare scan's stored table and the columns it would read, resolved as
  // the scan resolves them (its list, or every catalog column in order): the
  // scan's output columns under their stored ids, and the stored columns.
  // None when the scan has a pushed-down condition or would fail (a missing
  // table or column, a name twice), so that the scan runs and reports its
  // error.
  struct StoredScan {
    std::shared_ptr<Table2> table;
    std::vector<node::OutputColumn> outputs;
    std::vector<std::shared_ptr<Column>> columns;
  };
  std::optional<StoredScan> resolve_stored_scan(const PlanNode::TableScan& scan) const;
  // The aggregation of a scan without pushed condition, read straight from
  // the stored table (same rows, values and errors as over the scan's copy,
  // without the copy); none when the scan would fail, which then runs and
  // reports its error. With `for_writer` (a result only the final writer
  // reads), groups computed in place come back as rows read in place
  // (node::InPlaceRows) holding their cells.
  std::optional<std::expected<node::ExecutionResult, SqlError>> aggregate_stored_table(
      const PlanNode::TableScan& scan, const std::vector<std::string>& group_by,
      const std::vector<AggregateSpec>& aggregates, bool for_writer = false) const;
  // The aggregation of the rows of a bare scan that an IN sub-query keeps,
  // read straight from the stored table, each row's tested cell probed as
  // the scan reads it: no list of kept rows, no copy. The same rows,
  // values and errors, in the same order, as the sub-query node followed
  // by the aggregation; when the aggregation cannot be read so, it runs
  // that way, over the sub-query already evaluated. None when the scan
  // would fail (nothing evaluated yet): the general road then runs.
  std::optional<std::expected<node::ExecutionResult, SqlError>> aggregate_over_semi_join(
      const PlanNode::Aggregate& aggregate, const PlanNode::InSubquery& in, const PlanNode::TableScan& scan,
      Reader reader) const;
  // The aggregation of INNER joins (or a WHERE over them) without a joined
  // table: the join builds no column but hands over its rows in place,
  // carrying only the columns the grouping and the aggregates name, and the
  // aggregation reads those columns at the joined rows (same groups,
  // values and errors as over the joined table). Where the join's rows
  // cannot be read in place (a WHERE it cannot test before joining), the
  // aggregation reads the joined table it built of the needed columns.
  // None when the aggregation cannot read the rows in place
  // (aggregate_rows_in_place), which then run the general way. With the
  // writer as `reader`, the groups go out as cells.
  std::optional<std::expected<node::ExecutionResult, SqlError>> aggregate_over_join(
      const PlanNode::Aggregate& aggregate, Reader reader) const;
  // COUNT(*) alone (the aggregates, no grouping) over the filter of a bare
  // table scan whose condition a column's value index can count
  // (count_by_value_index): the aggregation's one row, holding the number
  // of rows the filter would keep, read without listing them. None where
  // no index counts it, and wherever the scan or the filter would fail,
  // which then run and report their error.
  std::optional<std::expected<node::ExecutionResult, SqlError>> count_rows_alone(
      const PlanNode::Filter& filter, const PlanNode::TableScan& scan,
      const std::vector<AggregateSpec>& aggregates) const;
};

}  // namespace vv
