#pragma once
// The words the SQL parser recognises by meaning. A keyword is matched
// without regard to case and only when written unquoted; a delimited word
// ("from", `from`) is always an identifier. Which keywords may not serve as
// names is the parser's business, not this table's.

#include <cstdint>
#include <string_view>

namespace vv::sql {

// The list is laid out by hand, a few keywords to a line in alphabetical order.
// clang-format off
#define VV_SQL_KEYWORDS(X)                                                                                        \
  X(Action, "ACTION") X(All, "ALL") X(Alter, "ALTER") X(Analyze, "ANALYZE") X(And, "AND") X(Anti, "ANTI")          \
  X(Apply, "APPLY") X(As, "AS") X(Asc, "ASC") X(AutoIncrement, "AUTO_INCREMENT")                                   \
  X(Autoincrement, "AUTOINCREMENT") X(Begin, "BEGIN") X(Between, "BETWEEN") X(By, "BY") X(Call, "CALL")           \
  X(Cascade, "CASCADE") X(Case, "CASE") X(Cast, "CAST") X(Check, "CHECK") X(Cluster, "CLUSTER")                   \
  X(Collate, "COLLATE") X(Comment, "COMMENT") X(Commit, "COMMIT") X(Constraint, "CONSTRAINT") X(Copy, "COPY")     \
  X(Create, "CREATE") X(Cross, "CROSS") X(Current, "CURRENT") X(Deallocate, "DEALLOCATE") X(Declare, "DECLARE")   \
  X(Default, "DEFAULT") X(Delete, "DELETE") X(Desc, "DESC") X(Describe, "DESCRIBE") X(Distinct, "DISTINCT")       \
  X(Distribute, "DISTRIBUTE") X(Drop, "DROP") X(Else, "ELSE") X(End, "END") X(Escape, "ESCAPE")                   \
  X(Except, "EXCEPT") X(Execute, "EXECUTE") X(Exists, "EXISTS") X(Explain, "EXPLAIN") X(False, "FALSE")           \
  X(Fetch, "FETCH") X(Filter, "FILTER") X(First, "FIRST") X(Following, "FOLLOWING") X(For, "FOR")                 \
  X(Foreign, "FOREIGN") X(From, "FROM") X(Full, "FULL") X(Grant, "GRANT") X(Group, "GROUP") X(Groups, "GROUPS")   \
  X(Having, "HAVING") X(If, "IF") X(Ilike, "ILIKE") X(In, "IN") X(Inner, "INNER") X(Insert, "INSERT")             \
  X(Intersect, "INTERSECT") X(Into, "INTO") X(Is, "IS") X(Join, "JOIN") X(Key, "KEY") X(Kill, "KILL")             \
  X(Last, "LAST") X(Lateral, "LATERAL") X(Left, "LEFT") X(Like, "LIKE") X(Limit, "LIMIT") X(Locked, "LOCKED")     \
  X(Merge, "MERGE") X(Natural, "NATURAL") X(Next, "NEXT") X(No, "NO") X(Not, "NOT") X(Nowait, "NOWAIT")           \
  X(Null, "NULL") X(Nulls, "NULLS") X(Of, "OF") X(Offset, "OFFSET") X(On, "ON") X(Only, "ONLY") X(Or, "OR")       \
  X(Order, "ORDER") X(Outer, "OUTER") X(Over, "OVER") X(Partition, "PARTITION") X(Percent, "PERCENT")             \
  X(Preceding, "PRECEDING") X(Prepare, "PREPARE") X(Primary, "PRIMARY") X(Qualify, "QUALIFY") X(Range, "RANGE")   \
  X(Recursive, "RECURSIVE") X(References, "REFERENCES") X(Release, "RELEASE") X(Replace, "REPLACE")               \
  X(Restrict, "RESTRICT") X(Revoke, "REVOKE") X(Right, "RIGHT") X(Rollback, "ROLLBACK") X(Row, "ROW")             \
  X(Rows, "ROWS") X(Savepoint, "SAVEPOINT") X(Select, "SELECT") X(Semi, "SEMI") X(Set, "SET") X(Share, "SHARE")   \
  X(Show, "SHOW") X(Skip, "SKIP") X(Sort, "SORT") X(Start, "START") X(Table, "TABLE") X(Temp, "TEMP")             \
  X(Temporary, "TEMPORARY") X(Then, "THEN") X(Ties, "TIES") X(Top, "TOP") X(True, "TRUE")                         \
  X(Truncate, "TRUNCATE") X(Unbounded, "UNBOUNDED") X(Union, "UNION") X(Unique, "UNIQUE")                         \
  X(Unlogged, "UNLOGGED") X(Update, "UPDATE") X(Use, "USE") X(Using, "USING") X(Values, "VALUES")                 \
  X(When, "WHEN") X(Where, "WHERE") X(Window, "WINDOW") X(With, "WITH")

// clang-format on
enum class Keyword : uint16_t {
  None,
#define VV_SQL_KEYWORD_ENUM(name, text) name,
  VV_SQL_KEYWORDS(VV_SQL_KEYWORD_ENUM)
#undef VV_SQL_KEYWORD_ENUM
};

// The keyword a word spells, in any case; Keyword::None for every other word.
Keyword lookup_keyword(std::string_view word);

// The keyword's text in upper case ("" for Keyword::None).
std::string_view keyword_text(Keyword keyword);

}  // namespace vv::sql
