/*
 * Resolves names against a query's table contexts. A qualifier finds its context by table name or
 * alias, and a column text, qualified or bare, finds the one context that holds it. Within a join,
 * a column is shown bare only for the first of the counted contexts that holds it, and qualified
 * with its context's label otherwise.
 */
#include "sql/planner/table_context.h"

#include "sql/planner/qualifier_match.h"

namespace vv {

std::optional<size_t> context_named(std::string_view qualifier, const std::vector<TableContext>& contexts) {
  return qualified_position(contexts.size(), [&](size_t i) {
    return qualifier_match(qualifier, contexts[i].table_name, alias_of(contexts[i].alias));
  });
}

// An alias, when present, is the label used in messages and qualified names; otherwise the table
// name is.
const std::string& context_label(const TableContext& context) {
  return context.alias ? *context.alias : context.table_name;
}

std::string name_over_join(size_t position, const std::string& column, const std::vector<TableContext>& contexts,
                           size_t count) {
  // With t1 and t2 both holding id, position 0 gives "id" and position 1 gives "t2.id" (or t2's
  // alias). A column that no counted context holds comes back bare.
  for (size_t at = 0; at < count && at < contexts.size(); ++at)
    if (contexts[at].has(column)) return at == position ? column : context_label(contexts[position]) + "." + column;
  return column;
}

std::expected<std::pair<size_t, ColumnReference>, SqlError> resolve_column_context(
    std::string_view text, const std::vector<TableContext>& contexts) {
  // Only the first dot splits the text, so "a.b.c" looks up column "b.c" in the context named a.
  const size_t dot = text.find('.');
  if (dot != std::string_view::npos) {
    const std::string qualifier(text.substr(0, dot));
    const std::string column(text.substr(dot + 1));
    const std::optional<size_t> named = context_named(qualifier, contexts);
    if (!named) return std::unexpected(SqlError::parse_error("Table or alias not found: " + qualifier));
    const TableContext& context = contexts[*named];
    // The error names the column with the qualifier as the query wrote it.
    if (!context.has(column)) return std::unexpected(SqlError::column_not_found(qualifier + "." + column));
    return std::pair{*named, ColumnReference{context.table->table_id, column, qualifier}};
  }
  const std::string column(text);
  std::vector<size_t> holders;
  for (size_t i = 0; i < contexts.size(); ++i)
    if (contexts[i].has(column)) holders.push_back(i);
  // A bare column must be held by exactly one context. None gives column_not_found; several give
  // an error listing each holder's label in context order.
  if (holders.empty()) return std::unexpected(SqlError::column_not_found(column));
  if (holders.size() > 1) {
    std::string labels;
    for (size_t i : holders) {
      if (!labels.empty()) labels += ", ";
      labels += context_label(contexts[i]);
    }
    return std::unexpected(SqlError::parse_error("Ambiguous column '" + column + "' found in tables: " + labels));
  }
  // A bare name produces a reference with no qualifier.
  return std::pair{holders.front(), ColumnReference{contexts[holders.front()].table->table_id, column, std::nullopt}};
}

}  // namespace vv
