// Long work stopped at each of its polls in turn. Every poll measures
// (WorkLimits::every_poll_measures), and a measure callback stops the work at
// its k-th call, for k = 1, 2, ... until the work finishes unstopped: by the
// memory cap (the refusal text it returns) and, separately, by an interrupt
// (noted at the k-th call, seen by the next poll). Each stop must end the
// call with exactly the stop's text and leave the database as it was; the
// sanitizer build checks that nothing leaks or breaks on the way out.

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/reader.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "manipulation/interface/database3.h"
#include "parquet_forge.h"
#include "sql/engine.h"
#include "sql/result/result_arrow.h"
#include "sql_test_engine.h"
#include "table/storage/column.h"
#include "table/utils/name_hash.h"
#include "table/utils/work_limits.h"

namespace vv {
namespace {

namespace fs = std::filesystem;
using forge::TempDir;
using testing::Rows;

constexpr const char* kRefusal = "Memory limit exceeded: sweep cap";
// More sweeps than any fixture here has polls: a sweep that reaches it
// never ends.
constexpr size_t kMostPolls = 20000;

enum class StopBy { Memory, Interrupt };

const char* name(StopBy by) { return by == StopBy::Memory ? "memory" : "interrupt"; }

// Limits whose every poll measures, stopping the work at the k-th
// measurement (an interrupt is noted there and stops it at the next poll).
WorkLimits stopping_at(StopBy by, size_t k, size_t& measured) {
  WorkLimits limits;
  limits.every_poll_measures = true;
  limits.interruptible = by == StopBy::Interrupt;
  limits.measure = [by, k, &measured](const MemoryAsk&) -> MemoryVerdict {
    if (++measured != k) return {0, std::nullopt};
    if (by == StopBy::Memory) return {0, kRefusal};
    note_interrupt();
    return {0, std::nullopt};
  };
  return limits;
}

// What one attempt of the work ended with: the error's text, or none.
using Outcome = std::optional<std::string>;

// Runs `attempt` stopped at poll k = 1, 2, ... until it finishes unstopped
// (then `done` runs), once for memory stops and once for interrupts. At each
// stop the attempt must have failed with the stop's text, and `unchanged`
// (run outside the limits) must hold. Returns the number of stops, which
// must be at least one: the work polls at all.
size_t sweep(
    const std::string& what, const std::function<Outcome()>& attempt,
    const std::function<void(const std::string&)>& unchanged, const std::function<void()>& done = [] {}) {
  size_t stops = 0;
  for (const StopBy by : {StopBy::Memory, StopBy::Interrupt}) {
    for (size_t k = 1;; ++k) {
      if (k > kMostPolls) {
        ADD_FAILURE() << what << ": still stopped at poll " << k;
        return stops;
      }
      size_t measured = 0;
      Outcome outcome;
      WorkStop stop = WorkStop::None;
      {
        WorkLimitsScope scope(stopping_at(by, k, measured));
        outcome = attempt();
        stop = scope.stop();
      }
      const std::string at = what + " (" + name(by) + " stop at poll " + std::to_string(k) + ")";
      if (stop == WorkStop::None) {
        EXPECT_FALSE(outcome.has_value()) << at << ": " << *outcome;
        EXPECT_LE(measured, k) << at;
        if (outcome) return stops;
        done();
        break;
      }
      ++stops;
      EXPECT_EQ(stop, by == StopBy::Memory ? WorkStop::Memory : WorkStop::Interrupt) << at;
      EXPECT_EQ(outcome, std::string(by == StopBy::Memory ? kRefusal : kInterruptedText)) << at;
      unchanged(at);
      if (::testing::Test::HasFailure()) return stops;
    }
  }
  EXPECT_GT(stops, 0u) << what << " never polled";
  return stops;
}

// a(id, k, s): 40 rows, k = id % 5, s = "w<id % 7>"; b(k, v): 10 rows,
// k = v % 5; far(k): values that span most of the Int64 range; wide(id, s):
// more rows than the Arrow writer plans its stream for, filled in one batch.
std::shared_ptr<Database3> make_database() {
  auto db = Database3::new_database();
  const SqlEngine engine(db);
  for (const char* create : {"CREATE TABLE a (id BIGINT, k BIGINT, s VARCHAR)", "CREATE TABLE b (k BIGINT, v BIGINT)",
                             "CREATE TABLE far (k BIGINT)", "CREATE TABLE wide (id BIGINT, s VARCHAR)"})
    EXPECT_TRUE(engine.execute_sql(create).has_value());
  EXPECT_TRUE(engine.execute_sql("INSERT INTO far (k) VALUES (0), (3), (9223372036854775807)").has_value());
  std::string a = "INSERT INTO a (id, k, s) VALUES ";
  for (int i = 0; i < 40; ++i)
    a += (i > 0 ? ", (" : "(") + std::to_string(i) + ", " + std::to_string(i % 5) + ", 'w" + std::to_string(i % 7) +
         "')";
  EXPECT_TRUE(engine.execute_sql(a).has_value());
  std::string b = "INSERT INTO b (k, v) VALUES ";
  for (int v = 0; v < 10; ++v) b += (v > 0 ? ", (" : "(") + std::to_string(v % 5) + ", " + std::to_string(v) + ")";
  EXPECT_TRUE(engine.execute_sql(b).has_value());

  Database3::InsertBatch batch;
  batch.rows = ResultSetArrow::kPlannedRows + 8;
  batch.columns.resize(2);
  batch.columns[0].name = "id";
  batch.columns[0].type = ColumnType::Int64;
  batch.columns[1].name = "s";
  batch.columns[1].type = ColumnType::UInt64;
  static const std::string texts[] = {"red", "green", "blue"};
  for (const std::string& text : texts) batch.texts.emplace_back(name_hash(text), text);
  for (size_t i = 0; i < batch.rows; ++i) {
    batch.columns[0].bits.push_back(i);
    batch.columns[1].bits.push_back(name_hash(texts[i % 3]));
  }
  EXPECT_TRUE(db->insert_batch(db->find_table("default", "wide")->second, std::move(batch)).has_value());
  return db;
}

// What the database holds, as a few queries answer it.
const char* const kProbes[] = {
    "SELECT COUNT(*) FROM a", "SELECT COUNT(*) FROM b", "SELECT COUNT(*), MIN(id), MAX(id) FROM wide",
    "SELECT id, k, s FROM a", "SELECT k, v FROM b",
};

std::vector<Rows> probe(const SqlEngine& engine) {
  std::vector<Rows> answers;
  for (const char* sql : kProbes) answers.push_back(testing::query_rows(engine, sql));
  return answers;
}

class WorkStopSweepTest : public ::testing::Test {
 protected:
  void SetUp() override { before_ = probe(engine_); }
  // Work that changed the database: what it holds now is what must stay.
  void take_as_it_is() { before_ = probe(engine_); }

  // The database answers as it did before the sweep.
  void expect_unchanged(const std::string& at) { EXPECT_EQ(probe(engine_), before_) << at; }

  std::shared_ptr<Database3> db_ = make_database();
  SqlEngine engine_{db_};
  std::vector<Rows> before_;
};

// Queries of each long kind; each is swept in its answer forms.
const char* const kQueries[] = {
    "SELECT a.id, b.v FROM a JOIN b ON a.k = b.k",
    "SELECT a.id, b.v FROM a LEFT JOIN b ON a.k = b.k WHERE b.v > 2",
    "SELECT x.v, y.v, z.v FROM b x JOIN b y ON x.k = y.k JOIN b z ON y.k = z.k",
    "SELECT a.id, b.v FROM a JOIN b ON a.k = b.k ORDER BY b.v DESC, a.id LIMIT 7",
    "SELECT k FROM a UNION SELECT k FROM b",
    "SELECT k FROM a UNION ALL SELECT v FROM b",
    "SELECT k FROM a INTERSECT SELECT v FROM b",
    "SELECT id FROM a EXCEPT SELECT v FROM b",
    "SELECT id, s FROM a WHERE k > 1 UNION SELECT id, s FROM a WHERE id < 9 EXCEPT SELECT k, s FROM a WHERE k = 2",
    "SELECT k FROM a UNION SELECT k FROM far EXCEPT SELECT v FROM b",
    "SELECT id, s, COUNT(*) FROM a GROUP BY id, s",
    "SELECT k, COUNT(*), SUM(id), MIN(s), MAX(id) FROM a GROUP BY k",
    "SELECT id, s FROM a ORDER BY s, id DESC",
    "SELECT id, s FROM a ORDER BY s DESC, id LIMIT 5",
    "SELECT id, s FROM a WHERE id BETWEEN 3 AND 30 AND k > 1",
    "SELECT s, id FROM wide WHERE id > 2 AND id <= 8190",
    "SELECT id, k FROM a WHERE k >= 2 UNION ALL SELECT id, k FROM a WHERE id < 13",
    "SELECT s, COUNT(*), SUM(v), MIN(id), MAX(s) FROM a JOIN b ON a.k = b.k GROUP BY s",
    "SELECT COUNT(*), AVG(v) FROM a JOIN b ON a.k = b.k AND a.id > 3 JOIN b c ON b.k = c.k",
    "SELECT id, s FROM a WHERE k IN (SELECT v FROM b)",
    "SELECT COUNT(*), SUM(id), MAX(s) FROM a WHERE k IN (SELECT v FROM b)",
    "SELECT k, COUNT(*), MIN(id) FROM a WHERE id IN (SELECT v FROM b) GROUP BY k",
    "SELECT b.v, COUNT(*), SUM(id) FROM a JOIN b ON a.k = b.k JOIN b c ON a.id = c.k WHERE b.v > 1 GROUP BY b.v",
};

// The text answer, as the module makes it: the Arrow run, then its text.
Outcome text_answer(const SqlEngine& engine, const std::string& sql, std::string* text = nullptr) {
  auto run = engine.execute_sql_arrow(sql);
  if (!run) return run.error().text();
  const auto* query = std::get_if<ResultSetArrow>(&*run);
  if (!query) return "not a query";
  std::string answer = query->text();
  // A text cut short by a stop is no answer: the caller reports the stop.
  if (const WorkLimitsScope* stopped = stopped_work()) return stopped->stop_text();
  if (text) *text = std::move(answer);
  return std::nullopt;
}

// The Arrow answer, as the module makes it: the stream's run, then the
// stream written into memory of its size.
Outcome arrow_answer(const SqlEngine& engine, const std::string& sql, std::vector<uint8_t>* bytes = nullptr) {
  auto run = engine.execute_sql_stream(sql);
  if (!run) return run.error().text();
  std::optional<ResultSetArrow::Stream> stream;
  if (const auto* query = std::get_if<ResultSetArrow>(&*run)) {
    auto made = query->arrow_stream();
    if (!made) return made.error().text();
    stream = std::move(*made);
  } else if (const auto* planned = std::get_if<ResultSetArrow::Stream>(&*run)) {
    stream = *planned;
  } else {
    return "not a query";
  }
  std::vector<uint8_t> memory;
  for (;;) {
    memory.assign(stream->size(), 0);
    auto written = stream->write(memory);
    if (!written) return written.error().text();
    if (!*written) break;
    stream = std::move(**written);
  }
  if (bytes) *bytes = std::move(memory);
  return std::nullopt;
}

// The lines of a text answer, sorted: rows without ORDER BY come in no
// defined order.
std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The schema and the rows of an Arrow stream, the rows sorted.
std::vector<std::string> stream_rows(const std::vector<uint8_t>& bytes) {
  auto buffer = std::make_shared<arrow::Buffer>(bytes.data(), static_cast<int64_t>(bytes.size()));
  auto reader = arrow::ipc::RecordBatchStreamReader::Open(std::make_shared<arrow::io::BufferReader>(buffer));
  if (!reader.ok()) return {"unreadable: " + reader.status().ToString()};
  auto table = (*reader)->ToTable();
  if (!table.ok()) return {"unreadable: " + table.status().ToString()};
  std::vector<std::string> rows;
  for (int64_t r = 0; r < (*table)->num_rows(); ++r) {
    std::string row;
    for (const auto& column : (*table)->columns()) row += column->GetScalar(r).ValueOrDie()->ToString() + "|";
    rows.push_back(std::move(row));
  }
  std::sort(rows.begin(), rows.end());
  rows.insert(rows.begin(), (*table)->schema()->ToString());
  return rows;
}

TEST_F(WorkStopSweepTest, QueriesStopAtEveryPollWithTheStopsText) {
  for (const char* sql : kQueries) {
    std::string expected;
    ASSERT_EQ(text_answer(engine_, sql, &expected), std::nullopt) << sql;
    sweep(
        std::string("text of ") + sql, [&] { return text_answer(engine_, sql); },
        [&](const std::string& at) { expect_unchanged(at); });
    // Work that every poll measured still answers as before.
    std::string swept;
    {
      size_t measured = 0;
      WorkLimitsScope scope(stopping_at(StopBy::Memory, kMostPolls, measured));
      EXPECT_EQ(text_answer(engine_, sql, &swept), std::nullopt) << sql;
    }
    EXPECT_EQ(sorted_lines(swept), sorted_lines(expected)) << sql;
    if (HasFailure()) return;
  }
}

TEST_F(WorkStopSweepTest, ArrowAnswersStopAtEveryPollWithTheStopsText) {
  std::vector<std::string> queries(std::begin(kQueries), std::end(kQueries));
  // Large enough for the planned stream, read straight from the columns.
  queries.push_back("SELECT id, s FROM wide");
  for (const std::string& sql : queries) {
    std::vector<uint8_t> expected;
    ASSERT_EQ(arrow_answer(engine_, sql, &expected), std::nullopt) << sql;
    sweep(
        "Arrow of " + sql, [&] { return arrow_answer(engine_, sql); },
        [&](const std::string& at) { expect_unchanged(at); });
    std::vector<uint8_t> swept;
    {
      size_t measured = 0;
      WorkLimitsScope scope(stopping_at(StopBy::Memory, kMostPolls, measured));
      EXPECT_EQ(arrow_answer(engine_, sql, &swept), std::nullopt) << sql;
    }
    EXPECT_EQ(stream_rows(swept), stream_rows(expected)) << sql;
    if (HasFailure()) return;
  }
}

// Rows id = 1000 + i, s = one of a few texts (one new to the database).
Database3::InsertBatch load_batch(size_t rows) {
  static const std::string texts[] = {"w1", "fresh text", "w3"};
  Database3::InsertBatch batch;
  batch.rows = rows;
  batch.columns.resize(3);
  batch.columns[0].name = "id";
  batch.columns[0].type = ColumnType::Int64;
  batch.columns[1].name = "k";
  batch.columns[1].type = ColumnType::Int64;
  batch.columns[1].null_rows = {0, 5};
  batch.columns[2].name = "s";
  batch.columns[2].type = ColumnType::UInt64;
  for (size_t i = 0; i < rows; ++i) {
    batch.columns[0].bits.push_back(1000 + i);
    batch.columns[1].bits.push_back(i % 3);
    const std::string& text = texts[i % 3];
    batch.columns[2].bits.push_back(name_hash(text));
    if (i < 3) batch.texts.emplace_back(name_hash(text), text);
  }
  return batch;
}

TEST_F(WorkStopSweepTest, ABulkLoadStopsAtEveryPollStoringNothing) {
  const uint64_t table = db_->find_table("default", "a")->second;
  sweep(
      "bulk load",
      [&]() -> Outcome {
        auto stored = db_->insert_batch(table, load_batch(30));
        if (stored) return std::nullopt;
        EXPECT_EQ(stored.error().kind, Database3Error::Kind::InternalError);
        return stored.error().text;
      },
      [&](const std::string& at) { expect_unchanged(at); }, [&] { take_as_it_is(); });
  // Each sweep's last, unstopped load stored its rows, and only those.
  EXPECT_EQ(testing::query_rows(engine_, "SELECT COUNT(*) FROM a WHERE id >= 1000"),
            (Rows{{ColumnValue(int64_t{60})}}));
}

// Reads of one column that poll as they go, each a list of numbers: read_bits
// as (bits, state) pairs of many rows in another order (sorted, read and
// handed back), of ascending rows, and of a few rows in another order
// (looked up one by one); the value index walked as (key, row) pairs; the
// row-id set of a range. A stop is the column's error with the stop's text;
// the read that finishes answers as it does outside any limits.
TEST(ColumnReadSweep, ReadsOfAColumnStopAtEveryPoll) {
  Column column(ColumnType::Int64);
  std::vector<RowCell> cells;
  std::vector<uint64_t> ascending;
  for (uint64_t i = 0; i < 60; ++i) {
    cells.push_back({7 * i + 3, i % 4 == 1 ? ColumnValue(Null{}) : ColumnValue(static_cast<int64_t>(i % 9))});
    ascending.push_back(7 * i + 3);
  }
  ASSERT_TRUE(column.insert_many(cells).has_value());
  // Every row in another order, and one the column lacks.
  std::vector<uint64_t> shuffled = ascending;
  shuffled.push_back(5);
  std::mt19937_64 generator(11);
  std::shuffle(shuffled.begin(), shuffled.end(), generator);
  const std::vector<uint64_t> few(shuffled.begin(), shuffled.begin() + Column::kFewRows - 1);
  using Read = std::expected<std::vector<uint64_t>, ColumnError>;
  const auto read_bits = [&](const std::vector<uint64_t>& rows) -> Read {
    std::vector<uint64_t> bits(rows.size());
    std::vector<uint8_t> state(rows.size());
    if (auto read = column.read_bits(rows, bits.data(), state.data()); !read) return std::unexpected(read.error());
    std::vector<uint64_t> out;
    for (size_t i = 0; i < rows.size(); ++i) out.insert(out.end(), {bits[i], state[i]});
    return out;
  };
  const std::vector<std::pair<std::string, std::function<Read()>>> reads = {
      {"rows in another order", [&] { return read_bits(shuffled); }},
      {"ascending rows", [&] { return read_bits(ascending); }},
      {"a few rows in another order", [&] { return read_bits(few); }},
      {"the value index",
       [&]() -> Read {
         std::vector<uint64_t> out;
         if (auto walked =
                 column.for_each_value_key([&](uint64_t key, uint64_t row) { out.insert(out.end(), {key, row}); });
             !walked)
           return std::unexpected(walked.error());
         return out;
       }},
      {"a range's rows",
       [&]() -> Read {
         auto rows = column.find_greater_rss(ColumnValue(int64_t{2}));
         if (!rows) return std::unexpected(rows.error());
         return rows->to_vec();
       }},
  };
  for (const auto& [what, read] : reads) {
    const Read unlimited = read();
    ASSERT_TRUE(unlimited.has_value()) << what;
    ASSERT_FALSE(unlimited->empty()) << what;
    Read last;
    sweep(
        what,
        [&]() -> Outcome {
          last = read();
          if (last) return std::nullopt;
          EXPECT_EQ(last.error().kind, ColumnError::Kind::InvalidOperation) << what;
          return last.error().text;
        },
        [](const std::string&) {}, [&] { EXPECT_EQ(last, unlimited) << what; });
  }
}

// Every file under a directory with its size.
std::map<std::string, uintmax_t> files_of(const fs::path& root) {
  std::map<std::string, uintmax_t> out;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    out[fs::relative(entry.path(), root).string()] = entry.is_regular_file() ? entry.file_size() : 0;
  return out;
}

TEST_F(WorkStopSweepTest, SaveAndRestoreStopAtEveryPoll) {
  TempDir dir;
  const std::string target = dir / "saved";
  // A previous save of a smaller database stands at the target.
  {
    auto small = Database3::new_database();
    ASSERT_TRUE(SqlEngine(small).execute_sql("CREATE TABLE only (x BIGINT)").has_value());
    DatabaseSaveConfig config;
    config.path = target;
    ASSERT_TRUE(small->save_database(config).has_value());
  }
  auto previous = files_of(dir.path());
  const auto small_save = previous;
  sweep(
      "save",
      [&]() -> Outcome {
        DatabaseSaveConfig config;
        config.path = target;
        config.row_group_size = 16;
        auto saved = db_->save_database(config);
        if (saved) return std::nullopt;
        return saved.error().text;
      },
      [&](const std::string& at) {
        expect_unchanged(at);
        // The previous save stands as it was, and no stage is left beside it.
        EXPECT_EQ(files_of(dir.path()), previous) << at;
      },
      [&] { previous = files_of(dir.path()); });
  EXPECT_NE(previous, small_save);

  std::shared_ptr<Database3> restored;
  sweep(
      "restore",
      [&]() -> Outcome {
        auto loaded = Database3::restore_database(target);
        if (!loaded) return loaded.error().text;
        restored = std::move(*loaded);
        return std::nullopt;
      },
      [&](const std::string& at) {
        expect_unchanged(at);
        EXPECT_EQ(restored, nullptr) << at;
      },
      [&] {
        // The whole restore answers as the saved database does.
        ASSERT_NE(restored, nullptr);
        EXPECT_EQ(probe(SqlEngine(restored)), before_);
        restored = nullptr;
      });
}

}  // namespace
}  // namespace vv
