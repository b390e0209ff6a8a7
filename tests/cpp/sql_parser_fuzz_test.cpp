// Feeds the parser a large number of random and mutated statements: every
// input must come back as statements or as an error, without a crash, a
// sanitizer finding or a hang, and every tree must be within the depth
// limit, print, and copy to an equal tree.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/parser/parser.h"
#include "sql/parser/tokenizer.h"
#include "support/tree_dump.h"
#include "table/utils/random.h"

namespace vv::sql {
namespace {

// Draws an index for one_of and for the size choices; callers rely on the result being below
// bound.
size_t pick(size_t bound) { return static_cast<size_t>(random::below(bound)); }
// True when pick returns 0, which is one of the one_in values pick can return.
bool chance(size_t one_in) { return pick(one_in) == 0; }

// Deduces N from the array, so it accepts both kTokens and a braced list of literals. For a braced
// list the returned reference points into a temporary array and must be used within the same full
// expression, as every caller here does by appending or converting at once.
template <class T, size_t N>
const T& one_of(const T (&items)[N]) {
  return items[pick(N)];
}

// The statements the survivor pool starts with. Between them they reach many clauses and literal
// forms, so mutations start from varied valid text.
const char* const kCorpus[] = {
    "SELECT a, b AS x, t.* FROM s.t AS u WHERE a = -5 AND b IN (1, 2) ORDER BY a DESC LIMIT 10 OFFSET 2",
    "SELECT DISTINCT ON (a) a FROM t LEFT JOIN u ON t.id = u.id AND u.k > 1 GROUP BY a HAVING COUNT(*) > 1",
    "SELECT COUNT(DISTINCT x) FILTER (WHERE x > 1) OVER (PARTITION BY y ORDER BY z ROWS 1 PRECEDING) FROM t",
    "SELECT 1 UNION ALL SELECT 2 INTERSECT SELECT 3 EXCEPT SELECT 4",
    "WITH r (a) AS (SELECT 1) SELECT * FROM r FETCH FIRST 5 ROWS ONLY FOR UPDATE",
    "SELECT * FROM ((SELECT 1) AS x JOIN b ON c) NATURAL JOIN d CROSS JOIN e JOIN f USING ()",
    "SELECT CASE WHEN a THEN 1 ELSE 2 END, CAST(a AS DECIMAL(10, 2)), EXISTS (SELECT 1), (1, 2) FROM t",
    "SELECT a FROM t WHERE name LIKE 'a%' ESCAPE '!' OR b NOT BETWEEN 1 AND 2 OR c IS NOT NULL",
    "SELECT TOP 5 a INTO x FROM t CLUSTER BY a DISTRIBUTE BY b SORT BY c WINDOW w AS (ORDER BY a) QUALIFY d",
    "INSERT INTO s.\"T\" (a, b) VALUES (1, 'x''y'), (-2, NULL), (TRUE, N'z')",
    "INSERT INTO t DEFAULT VALUES",
    "CREATE TABLE IF NOT EXISTS t (a INT NOT NULL PRIMARY KEY, b VARCHAR(10) DEFAULT 'x', c INT[], "
    "d STRUCT<a INT>, CONSTRAINT f FOREIGN KEY (a) REFERENCES o (x) ON DELETE CASCADE)",
    "CREATE TABLE t AS SELECT * FROM u",
    "UPDATE t SET a = 1 WHERE b = 2",
    "DELETE FROM t WHERE x",
    "DROP TABLE IF EXISTS a, b CASCADE",
    "ALTER TABLE t ADD COLUMN x INT",
    "SHOW TABLES; SELECT 1;",
    "VALUES (1), (2)",
    "TABLE t",
    "SELECT $$x$$, E'a\\n', X'ff', ?, $1 /* comment */ -- line",
};

// The pieces the token mutator inserts or substitutes. They include unbalanced quotes, comment
// openers, an "@" and a non-ASCII letter; "(" and ")" are listed twice, so brackets are drawn more
// often than other tokens.
const char* const kTokens[] = {
    "SELECT", "FROM",    "WHERE",  "AND",   "OR",      "NOT",     "IN",        "IS",      "NULL",   "BETWEEN",
    "LIKE",   "ILIKE",   "ESCAPE", "JOIN",  "LEFT",    "ON",      "USING",     "NATURAL", "CROSS",  "GROUP",
    "BY",     "HAVING",  "ORDER",  "LIMIT", "OFFSET",  "UNION",   "INTERSECT", "EXCEPT",  "ALL",    "DISTINCT",
    "WITH",   "AS",      "CASE",   "WHEN",  "THEN",    "ELSE",    "END",       "CAST",    "EXISTS", "VALUES",
    "INSERT", "INTO",    "CREATE", "TABLE", "DEFAULT", "OVER",    "PARTITION", "FILTER",  "TOP",    "FETCH",
    "FIRST",  "ROWS",    "ONLY",   "FOR",   "UPDATE",  "LATERAL", "ARRAY",     "STRUCT",  "(",      ")",
    "(",      ")",       ",",      ";",     ".",       "*",       "+",         "-",       "/",      "%",
    "||",     "=",       "<>",     "!=",    "<",       "<=",      ">",         ">=",      "=>",     "[",
    "]",      "<",       ">",      "a",     "t",       "x",       "\"Q\"",     "`b`",     "1",      "2.5",
    "'s'",    "'it''s'", "?",      "$1",    "$$d$$",   "N'n'",    "--",        "/*",      "*/",     "'",
    "\"",     "`",       "@",      "é",
};

// Tokens are rejoined with single spaces, so whitespace and comments between the original tokens
// do not survive a token-level mutation.
std::string join_tokens(const std::vector<std::string>& tokens) {
  std::string out;
  for (const std::string& token : tokens) {
    if (!out.empty()) out += ' ';
    out += token;
  }
  return out;
}

// Random well-formed pieces, nested up to `depth`.
std::string random_expr(int depth);

// Each nested query or expression is built one level lower. Sub-queries in FROM and set operations
// are added only while depth is above zero, and random_expr returns a leaf at zero or below, so
// the recursion always ends.
std::string random_query(int depth) {
  std::string sql = "SELECT ";
  if (chance(4)) sql += one_of({"DISTINCT ", "ALL ", "TOP 3 ", "DISTINCT ON (a) "});
  // The select list has one to three items.
  const size_t items = 1 + pick(3);
  for (size_t i = 0; i < items; ++i) {
    if (i > 0) sql += ", ";
    // About one item in six is a bare star; the others are expressions built one level lower.
    sql += chance(6) ? std::string("*") : random_expr(depth - 1);
    if (chance(4)) sql += " AS c" + std::to_string(i);
  }
  // The FROM clause is added in four of five draws, so SELECT without FROM is also produced.
  if (!chance(5)) {
    sql += " FROM ";
    // chance(5) is drawn whatever the depth; a derived table is used only if it succeeds and depth
    // is still positive.
    sql += chance(5) && depth > 0 ? "(" + random_query(depth - 1) + ") AS d"
                                  : std::string(one_of({"t", "s.t", "\"T\" x"}));
    if (chance(3)) {
      sql += one_of({" JOIN u ON ", " LEFT JOIN u ON ", " RIGHT OUTER JOIN u ON ", " FULL JOIN u ON "});
      sql += random_expr(depth - 1);
    }
  }
  if (chance(2)) sql += " WHERE " + random_expr(depth - 1);
  if (chance(4)) sql += " GROUP BY a, b";
  if (chance(6)) sql += " HAVING " + random_expr(depth - 1);
  // The set operation is appended after GROUP BY and HAVING, so the ORDER BY and LIMIT that follow
  // apply to the whole compound query.
  if (chance(3) && depth > 0)
    sql += one_of({" UNION ", " UNION ALL ", " INTERSECT ", " EXCEPT "}) + random_query(depth - 1);
  if (chance(4)) sql += " ORDER BY a DESC NULLS LAST";
  if (chance(4)) sql += one_of({" LIMIT 5", " LIMIT ALL", " OFFSET 2", " LIMIT 1 OFFSET 1"});
  return sql;
}

// Returns a leaf at depth zero or below, and also in one of three draws at any depth. Otherwise it
// picks one of twelve shapes, each built from parts one level lower. Case 5 calls random_query, so
// expressions and queries nest inside each other.
std::string random_expr(int depth) {
  if (depth <= 0 || chance(3)) {
    return one_of({"a", "t.b", "\"C\"", "1", "-2", "2.5e3", "'x'", "NULL", "TRUE", "?", "COUNT(*)"});
  }
  switch (pick(12)) {
    case 0: return "(" + random_expr(depth - 1) + ")";
    case 1: return "-" + random_expr(depth - 1);
    case 2: return "NOT " + random_expr(depth - 1);
    case 3: return random_expr(depth - 1) + " IS NOT NULL";
    case 4: return random_expr(depth - 1) + " IN (1, 2, " + random_expr(depth - 1) + ")";
    case 5: return random_expr(depth - 1) + " IN (" + random_query(depth - 1) + ")";
    case 6: return random_expr(depth - 1) + " BETWEEN 1 AND " + random_expr(depth - 1);
    case 7: return random_expr(depth - 1) + " LIKE 'a%'";
    case 8: return "f(" + random_expr(depth - 1) + ", " + random_expr(depth - 1) + ")";
    case 9: return "CASE WHEN " + random_expr(depth - 1) + " THEN 1 ELSE " + random_expr(depth - 1) + " END";
    case 10: return "CAST(" + random_expr(depth - 1) + " AS INT)";
    // pick(12) reaches this branch only for 11. It builds a chain of two to five operands that
    // mixes operators of different precedence.
    default: {
      std::string expr = random_expr(depth - 1);
      const size_t more = 1 + pick(4);
      for (size_t i = 0; i < more; ++i) {
        expr += one_of({" + ", " * ", " AND ", " OR ", " = ", " <> ", " || "});
        expr += random_expr(depth - 1);
      }
      return expr;
    }
  }
}

// Texts aimed at the limits and at the retry of parenthesised FROM items.
std::string random_extreme() {
  // n is 1 to 120, which crosses the nesting limits the parser tests hit at 60 and 100 levels.
  const size_t n = 1 + pick(120);
  switch (pick(8)) {
    // Opens n parentheses and closes anywhere from 0 to n+1 of them, so most of these texts are
    // unbalanced in one direction or the other.
    case 0: return "SELECT " + std::string(n, '(') + "1" + std::string(pick(n + 2), ')');
    case 1: {
      std::string sql = "SELECT * FROM ";
      // Each opening step is either a plain parenthesis or the start of a parenthesised join over
      // a derived table. The closing steps are drawn independently, so the two sides rarely match.
      for (size_t i = 0; i < n; ++i) sql += chance(2) ? "(" : "((SELECT 1) AS x JOIN ";
      sql += "SELECT 1";
      for (size_t i = 0; i < n; ++i) sql += chance(2) ? ")" : ") AS y JOIN z ON w)";
      return sql;
    }
    case 2: {
      std::string sql = "SELECT a";
      // 900 to 1099 operands, which straddles the thousand-operand cap on a chain.
      const size_t operands = 900 + pick(200);
      for (size_t i = 1; i < operands; ++i) sql += chance(2) ? " + a" : " AND a";
      return sql;
    }
    // Three of the eight draws land here: n stacked prefix forms with nothing closing them.
    case 3:
    case 4:
    case 5: {
      std::string sql = "SELECT ";
      for (size_t i = 0; i < n; ++i) sql += one_of({"- ", "NOT ", "CASE WHEN ", "(SELECT ", "EXISTS ("});
      return sql + "1";
    }
    // Picks 6 and 7 land here: n array suffixes on a cast type, which nests the type n levels
    // deep.
    default:
      return "SELECT CAST(a AS INT" + [&] {
        std::string brackets;
        for (size_t i = 0; i < n; ++i) brackets += "[]";
        return brackets;
      }() + ")";
  }
}

// If tokenizing fails, the whole text becomes a single token, so the token mutator can still drop,
// replace or move it. The Eof token is left out so it never returns as text.
std::vector<std::string> token_texts(const std::string& sql) {
  std::vector<std::string> texts;
  auto tokens = tokenize(sql);
  if (!tokens) return {sql};
  for (const Token& token : tokens->tokens) {
    if (token.kind != TokenKind::Eof) texts.emplace_back(token.raw);
  }
  return texts;
}

// Half of the mutations make one to three token edits; the other half make one to four byte edits.
std::string mutate(const std::string& sql) {
  if (chance(2)) {
    std::vector<std::string> tokens = token_texts(sql);
    const size_t edits = 1 + pick(3);
    for (size_t e = 0; e < edits; ++e) {
      // at is 0 on an empty list, so an insert there still works and the other edits are skipped
      // by their guards.
      const size_t at = tokens.empty() ? 0 : pick(tokens.size());
      switch (pick(4)) {
        case 0:
          // The cast turns the size_t index into a signed iterator offset.
          if (!tokens.empty()) tokens.erase(tokens.begin() + static_cast<long>(at));
          break;
        case 1: tokens.insert(tokens.begin() + static_cast<long>(at), one_of(kTokens)); break;
        case 2:
          if (!tokens.empty()) tokens[at] = one_of(kTokens);
          break;
        default:
          // The swap partner is drawn independently and can be at itself, which leaves the list
          // unchanged.
          if (tokens.size() > 1) std::swap(tokens[at], tokens[pick(tokens.size())]);
          break;
      }
    }
    return join_tokens(tokens);
  }
  std::string bytes = sql;
  const size_t edits = 1 + pick(4);
  for (size_t e = 0; e < edits; ++e) {
    const size_t at = bytes.empty() ? 0 : pick(bytes.size());
    switch (pick(4)) {
      case 0:
        // Erases up to eight bytes; std::string::erase stops at the end of the text when fewer
        // remain.
        if (!bytes.empty()) bytes.erase(at, 1 + pick(8));
        break;
      // Any byte value can be inserted, including NUL and bytes that do not form valid UTF-8.
      case 1: bytes.insert(at, 1, static_cast<char>(pick(256))); break;
      case 2: bytes.insert(at, one_of({"'", "\"", "`", "(", ")", "--", "/*", "$$", ";", "\n", "\r\n"})); break;
      // Cuts the text at the drawn point; a later edit then works on the shorter text.
      default: bytes.resize(at); break;
    }
  }
  return bytes;
}

// The subtraction leaves the terminating NUL of the alphabet out of the draw, so the generated
// texts are 0 to 59 visible characters.
std::string random_bytes() {
  static const char kAlphabet[] = "SELECTFROMWHEREabcxyz01234567890 \t\n(),.;*+-/%|=<>!'\"`$?@[]_";
  std::string text;
  const size_t length = pick(60);
  for (size_t i = 0; i < length; ++i) text += kAlphabet[pick(sizeof(kAlphabet) - 1)];
  return text;
}

TEST(SqlParserFuzzTest, EveryInputGivesTreesOrAnError) {
  random::seed_for_tests(20240611);
  // Fixed count, which the final check relies on when it compares parsed plus failed with it.
  constexpr size_t kInputs = 100'000;
  size_t parsed = 0;
  size_t failed = 0;
  // Inputs that parse are added to this pool, so later mutations can start from them as well as
  // from the corpus.
  std::vector<std::string> survivors(std::begin(kCorpus), std::end(kCorpus));
  for (size_t i = 0; i < kInputs; ++i) {
    std::string sql;
    // Picks 0 and 1 build a random query and 2 random characters. Pick 3 gives an extreme text one
    // time in ten and otherwise falls through, so mutation takes every other draw.
    switch (pick(10)) {
      case 0:
      // Query depth is 1 to 3.
      case 1: sql = random_query(static_cast<int>(1 + pick(3))); break;
      case 2: sql = random_bytes(); break;
      case 3:
        if (chance(10)) {
          sql = random_extreme();
          break;
        }
        [[fallthrough]];
      default: sql = mutate(survivors[pick(survivors.size())]); break;
    }
    auto result = parse_statements(sql);
    if (result) {
      ++parsed;
      for (const Statement& statement : *result) {
        // tree_depth must never exceed kDepthLimit for a tree the parser accepted.
        ASSERT_LE(tree_depth(statement), kDepthLimit) << sql;
        const std::string text = dump(statement);
        ASSERT_FALSE(text.empty()) << sql;
        // Copying and re-dumping every eighth input keeps the cost of the check down; the copy
        // must dump to the same text as the original.
        if (i % 8 == 0) {
          const Statement copy = statement;
          ASSERT_EQ(dump(copy), text) << sql;
        }
      }
      // Inputs that parse are mutated further later on.
      if (survivors.size() < 2000 && sql.size() < 400) survivors.push_back(sql);
    } else {
      ++failed;
      const std::string& message = result.error().message;
      // A failure must be either the recursion limit or a message that carries a position marker.
      ASSERT_TRUE(message == "recursion limit exceeded" || message.find(" at Line: ") != std::string::npos)
          << sql << " -> " << message;
    }
    // The front agrees with the statement list.
    if (i % 4 != 0) continue;
    // Every fourth input also goes through SqlParser::parse_sql. A syntax error there must be a
    // ParseError, exactly one statement must succeed, and zero or several statements must give
    // EmptyQuery or MultipleStatements respectively.
    const auto front = SqlParser().parse_sql(sql);
    if (!result) {
      ASSERT_FALSE(front.has_value()) << sql;
      ASSERT_EQ(front.error().kind, SqlError::Kind::ParseError) << sql;
    } else if (result->size() == 1) {
      ASSERT_TRUE(front.has_value()) << sql;
    } else {
      ASSERT_FALSE(front.has_value()) << sql;
      ASSERT_EQ(front.error().kind, result->empty() ? SqlError::Kind::EmptyQuery : SqlError::Kind::MultipleStatements)
          << sql;
    }
  }
  // Every input ends up in exactly one of the two counts.
  EXPECT_EQ(parsed + failed, kInputs);
  // Both outcomes are well represented, or the generator tests too little.
  EXPECT_GT(parsed, kInputs / 10);
  // Both counts must exceed 10,000.
  EXPECT_GT(failed, kInputs / 10);
}

}  // namespace
}  // namespace vv::sql
