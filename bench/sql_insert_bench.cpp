// Rows per second of INSERT ... VALUES statements of 1,000 rows x 4 columns
// (BIGINT, TEXT, DOUBLE, INT UNSIGNED) run through the SQL engine on one core:
// parse, convert and insert into a stored table. Each trial starts from a
// fresh database and runs 200 statements (200,000 rows), so the table grows
// as it would under a bulk load. The statements of plain literals take the
// engine's batch path; the same statements with a trailing comment take the
// full parser and one catalog insertion per row. For comparison: the batch
// path's scan alone, the full parse alone, and the catalog's insertion alone
// (Database3::insert_by_names with the same rows, already converted), which
// is the floor under the full path.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "manipulation/interface/database3.h"
#include "sales_insert.h"
#include "sql/engine.h"
#include "sql/execution/insert_values_scan.h"

using vv::bench::sales_insert;
using vv::bench::Stopwatch;

namespace {

constexpr size_t kRowsPerStatement = 1000;
constexpr size_t kStatementsPerTrial = 200;
constexpr int kTrials = 5;

const char* const kCreate = "CREATE TABLE sales (id BIGINT, name TEXT, price DOUBLE, quantity INT UNSIGNED)";

void print_rates(const char* label, std::vector<double> rates) {
  std::sort(rates.begin(), rates.end());
  std::printf("%-44s best %9.0f rows/s, median %9.0f rows/s\n", label, rates.back(), rates[rates.size() / 2]);
}

}  // namespace

int main() {
  std::vector<std::string> texts;
  for (size_t n = 0; n < kStatementsPerTrial; ++n)
    texts.push_back(sales_insert(n * kRowsPerStatement, kRowsPerStatement));
  std::printf("%zu statements of %zu rows x 4 columns per trial, %zu bytes each\n", kStatementsPerTrial,
              kRowsPerStatement, texts[0].size());

  std::vector<std::string> commented;
  for (const std::string& text : texts) commented.push_back(text + " -- full path");

  // Rates of the statements run by the engine, trial after trial.
  const auto engine_rates = [](const std::vector<std::string>& statements) {
    std::vector<double> rates;
    for (int trial = 0; trial < kTrials; ++trial) {
      const auto db = vv::Database3::new_database();
      const vv::SqlEngine engine(db);
      auto created = engine.execute_sql(kCreate);
      if (!created) {
        std::printf("CREATE TABLE failed: %s\n", created.error().text().c_str());
        std::exit(1);
      }
      const Stopwatch watch;
      for (const std::string& text : statements) {
        auto result = engine.execute_sql(text);
        if (!result) {
          std::printf("INSERT failed: %s\n", result.error().text().c_str());
          std::exit(1);
        }
      }
      rates.push_back(static_cast<double>(kStatementsPerTrial * kRowsPerStatement) / watch.seconds());
    }
    return rates;
  };
  const std::vector<double> batch_rates = engine_rates(texts);
  const std::vector<double> full_rates = engine_rates(commented);

  std::vector<double> scan_rates;
  for (int trial = 0; trial < kTrials; ++trial) {
    size_t cells = 0;
    const Stopwatch watch;
    for (const std::string& text : texts) {
      const auto scanned = vv::scan_insert_values(text);
      cells += scanned ? scanned->cells.size() : 0;
    }
    if (cells != kStatementsPerTrial * kRowsPerStatement * 4) {
      std::printf("a statement does not scan\n");
      return 1;
    }
    scan_rates.push_back(static_cast<double>(kStatementsPerTrial * kRowsPerStatement) / watch.seconds());
  }

  std::vector<double> parse_rates;
  const vv::SqlParser parser;
  for (int trial = 0; trial < kTrials; ++trial) {
    size_t parsed = 0;
    const Stopwatch watch;
    for (const std::string& text : texts) parsed += parser.parse_sql(text).has_value();
    if (parsed != texts.size()) {
      std::printf("a statement does not parse\n");
      return 1;
    }
    parse_rates.push_back(static_cast<double>(kStatementsPerTrial * kRowsPerStatement) / watch.seconds());
  }

  // The same rows as the statements give them to the catalog.
  std::vector<std::vector<vv::NamedValue>> rows;
  for (size_t i = 0; i < kStatementsPerTrial * kRowsPerStatement; ++i) {
    rows.push_back({{"id", vv::ColumnValue(static_cast<int64_t>(i + 1))},
                    {"name", vv::ColumnValue("customer_" + std::to_string(i * 7919 % 100000))},
                    {"price", vv::ColumnValue(std::stod(std::to_string(i % 997) + "." + std::to_string(i % 100)))},
                    {"quantity", vv::ColumnValue(static_cast<uint64_t>(i % 50))}});
  }
  std::vector<double> catalog_rates;
  for (int trial = 0; trial < kTrials; ++trial) {
    const auto db = vv::Database3::new_database();
    if (!vv::SqlEngine(db).execute_sql(kCreate)) return 1;
    const uint64_t table_id = db->find_table("default", "sales")->second;
    std::vector<std::vector<vv::NamedValue>> batch = rows;
    const Stopwatch watch;
    for (auto& row : batch) {
      if (!db->insert_by_names(table_id, std::move(row))) {
        std::printf("insert_by_names failed\n");
        return 1;
      }
    }
    catalog_rates.push_back(static_cast<double>(batch.size()) / watch.seconds());
  }

  print_rates("SqlEngine::execute_sql, INSERT 1000 x 4", batch_rates);
  print_rates("the same with a comment (full path)", full_rates);
  print_rates("scan_insert_values alone, same statements", scan_rates);
  print_rates("parse_sql alone, same statements", parse_rates);
  print_rates("Database3::insert_by_names alone, same rows", catalog_rates);
  return 0;
}
