// Parse throughput of the SQL front (tokenize, parse, check, free) on
// typical SELECT text and on a 1,000-row INSERT, in MB of SQL text per second
// on one core.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "sales_insert.h"
#include "sql/parser/parser.h"
#include "sql/parser/tokenizer.h"

using vv::bench::sales_insert;
using vv::bench::Stopwatch;

namespace {

const std::vector<std::string> kSelects = {
    "SELECT id, name, price FROM products WHERE price > 100 ORDER BY price DESC LIMIT 10",
    "SELECT c.name, o.total FROM customers c INNER JOIN orders o ON c.id = o.customer_id WHERE o.total >= 250.5 "
    "AND c.region = 'EMEA'",
    "SELECT region, COUNT(*), SUM(amount) AS total, AVG(amount) FROM sales GROUP BY region HAVING COUNT(*) > 5",
    "SELECT * FROM events WHERE user_id IN (SELECT id FROM users WHERE status = 'active') AND kind = 'click'",
    "SELECT a.id, b.value FROM left_table a LEFT JOIN right_table b ON a.id = b.a_id AND b.status = 'open' "
    "WHERE a.created BETWEEN 1000 AND 2000",
    "SELECT name FROM staff WHERE dept = 'R&D' UNION SELECT name FROM contractors WHERE active = TRUE "
    "ORDER BY name LIMIT 100 OFFSET 20",
    "SELECT id, score FROM results WHERE (score >= 90 OR bonus = 1) AND name LIKE 'A%' AND team <> 'none'",
    "SELECT MIN(t.ts), MAX(t.ts) FROM \"Telemetry\".\"Readings\" AS t WHERE t.sensor = 42 AND t.value < -0.5",
};

// Runs `parse` over the texts in `trials` timed runs of at least `seconds`
// each and prints the best and the median rate in MB/s (the machine is
// shared, so the best run is the one least disturbed).
template <class F>
void measure(const char* label, const std::vector<std::string>& texts, double seconds, F&& parse) {
  constexpr int kTrials = 7;
  size_t bytes_per_round = 0;
  for (const auto& text : texts) bytes_per_round += text.size();
  size_t checksum = 0;
  std::vector<double> rates;
  for (int trial = 0; trial < kTrials; ++trial) {
    size_t rounds = 0;
    const Stopwatch watch;
    double elapsed = 0;
    do {
      for (const auto& text : texts) checksum += parse(text);
      ++rounds;
      elapsed = watch.seconds();
    } while (elapsed < seconds);
    rates.push_back(static_cast<double>(bytes_per_round * rounds) / 1e6 / elapsed);
  }
  std::sort(rates.begin(), rates.end());
  std::printf("%-34s best %7.1f MB/s, median %7.1f MB/s  (%zu bytes per round, checksum %zu)\n", label, rates.back(),
              rates[kTrials / 2], bytes_per_round, checksum);
}

}  // namespace

int main() {
  const vv::SqlParser parser;
  auto parse = [&parser](const std::string& text) -> size_t {
    auto statement = parser.parse_sql(text);
    return statement ? statement->node.index() + 1 : 0;
  };
  auto tokenize_only = [](const std::string& text) -> size_t {
    auto tokens = vv::sql::tokenize(text);
    return tokens ? tokens->tokens.size() : 0;
  };
  const std::vector<std::string> inserts = {sales_insert(0, 1000)};
  for (const auto& text : kSelects) {
    if (!parser.parse_sql(text)) std::printf("does not parse: %s\n", text.c_str());
  }
  if (!parser.parse_sql(inserts[0])) std::printf("the INSERT does not parse\n");
  std::printf("typical SELECT: %zu statements; INSERT: 1000 rows x 4 columns, %zu bytes\n", kSelects.size(),
              inserts[0].size());
  measure("parse_sql, typical SELECT", kSelects, 0.3, parse);
  measure("parse_sql, INSERT 1000 x 4", inserts, 0.3, parse);
  measure("tokenize only, typical SELECT", kSelects, 0.2, tokenize_only);
  measure("tokenize only, INSERT 1000 x 4", inserts, 0.2, tokenize_only);
  return 0;
}
