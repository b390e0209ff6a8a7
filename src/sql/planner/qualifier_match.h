#pragma once
// Which occurrence of a table a qualifier written in a query (the x of
// "x.c") names. The planner asks it of the FROM clause's table contexts, the
// optimiser of the scans below a join, and the executor of the origins of a
// result's columns, so that all three agree on the occurrence.
//
// An occurrence is labelled by its alias, else by its table name. A
// qualifier names the first occurrence labelled so; only when no occurrence
// is, the first occurrence of a table of that name (`FROM t AS x WHERE
// t.c = 1`). A table named both bare and under an alias in one FROM clause is
// therefore two occurrences, told apart by the qualifier: the bare name
// denotes the bare one, the alias the aliased one.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vv {

enum class QualifierMatch : uint8_t { None, ByTableName, ByLabel };

// How the qualifier names an occurrence of `table` under `alias` (empty:
// none).
constexpr QualifierMatch qualifier_match(std::string_view qualifier, std::string_view table, std::string_view alias) {
  if (alias.empty() ? table == qualifier : alias == qualifier) return QualifierMatch::ByLabel;
  return table == qualifier ? QualifierMatch::ByTableName : QualifierMatch::None;
}

// An alias that may be absent, as qualifier_match takes it.
inline std::string_view alias_of(const std::optional<std::string>& alias) {
  return alias ? std::string_view(*alias) : std::string_view();
}

// The position among 0 .. count-1 that a qualifier names, `match(i)` telling
// how it names position i (None for a position that is no candidate): the
// first named by label, else the first named by table name.
template <class Match>
std::optional<size_t> qualified_position(size_t count, Match&& match) {
  std::optional<size_t> by_table_name;
  for (size_t i = 0; i < count; ++i) {
    const QualifierMatch how = match(i);
    if (how == QualifierMatch::ByLabel) return i;
    if (how == QualifierMatch::ByTableName && !by_table_name) by_table_name = i;
  }
  return by_table_name;
}

}  // namespace vv
