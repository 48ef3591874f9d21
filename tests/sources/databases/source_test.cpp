// The polling core against an in-memory database: what each request reads,
// how batches end, where the source starts and what the checkpoint holds.
#include "sources/databases/source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "harness.h"
#include "rt/clock.h"
#include "support/json_log.h"

namespace pivra::databases {
namespace {

using namespace testing;
using Row = std::vector<std::optional<std::string>>;

// A table whose first column is the key; a query returns the rows whose key
// is above the CHECKPOINT argument (equal to it for a query for one key), at
// most LIMIT of them when positive. As a server may, it gives the rows of one
// key in another order each time their query runs.
struct fakeState {
  std::mutex mu;
  std::vector<std::string> columns{"id", "msg", "host", "extra"};
  std::vector<bool> integers{true, false, false, false};  // by column type
  std::vector<Row> rows;
  std::vector<std::vector<QueryArg>> queries;
  std::vector<std::string> texts;
  size_t keyColumnQueries = 0;  // answered apart, not recorded with the others
  size_t keyQueries = 0;
  Error connectError;
  int closed = 0;
};

class fakeRows final : public Rows {
 public:
  fakeRows(std::vector<std::string> columns, std::vector<bool> integers, std::vector<Row> rows)
      : columns_(std::move(columns)), integers_(std::move(integers)), rows_(std::move(rows)) {}
  const std::vector<std::string>& Columns() const override { return columns_; }
  bool IntegerColumn(size_t i) const override { return integers_[i]; }
  bool Next() override { return ++at_ < rows_.size(); }
  Error Err() const override { return {}; }
  std::optional<std::string_view> Value(size_t i) const override {
    const auto& v = rows_[at_][i];
    if (!v) return std::nullopt;
    return std::string_view(*v);
  }

 private:
  std::vector<std::string> columns_;
  std::vector<bool> integers_;
  std::vector<Row> rows_;
  size_t at_ = SIZE_MAX;
};

class fakeConn final : public Conn {
 public:
  explicit fakeConn(std::shared_ptr<fakeState> st) : st_(std::move(st)) {}
  std::expected<std::unique_ptr<Rows>, Error> Query(const rt::Context&, const std::string& text,
                                                    std::span<const QueryArg> args) override {
    std::lock_guard lk(st_->mu);
    if (text.ends_with(" WHERE 0 > 1")) {  // the key column alone: SELECT "<key>" FROM ...
      st_->keyColumnQueries++;
      const std::string name = text.substr(8, text.find('"', 8) - 8);
      for (size_t i = 0; i < st_->columns.size(); i++) {
        if (st_->columns[i] == name) {
          return std::make_unique<fakeRows>(std::vector{name}, std::vector<bool>{st_->integers[i]}, std::vector<Row>{});
        }
      }
      return std::unexpected(Errorf("column \"{}\" does not exist", name));
    }
    st_->queries.emplace_back(args.begin(), args.end());
    st_->texts.push_back(text);
    const bool oneKey = text.find(" = $1") != std::string::npos;
    int64_t checkpoint = 0, limit = 0;
    for (const auto& a : args) (a.name == "CHECKPOINT" ? checkpoint : limit) = a.value;
    std::vector<Row> out;
    for (const auto& r : st_->rows) {
      int64_t key = 0;
      if (r[0]) std::from_chars(r[0]->data(), r[0]->data() + r[0]->size(), key);
      if (r[0] && (oneKey ? key != checkpoint : key <= checkpoint)) continue;
      if (limit > 0 && static_cast<int64_t>(out.size()) == limit) break;
      out.push_back(r);
    }
    if (oneKey && !out.empty()) {
      std::rotate(out.begin(), out.begin() + static_cast<ptrdiff_t>(st_->keyQueries % out.size()), out.end());
      st_->keyQueries++;
    }
    return std::make_unique<fakeRows>(st_->columns, st_->integers, std::move(out));
  }
  Error Close() override {
    std::lock_guard lk(st_->mu);
    st_->closed++;
    return {};
  }

 private:
  std::shared_ptr<fakeState> st_;
};

class fakeDB final : public DB {
 public:
  std::shared_ptr<fakeState> st = std::make_shared<fakeState>();
  std::expected<std::unique_ptr<Conn>, Error> Connect(const rt::Context&) override {
    std::lock_guard lk(st->mu);
    if (st->connectError) return std::unexpected(st->connectError);
    return std::make_unique<fakeConn>(st);
  }
};

const Dialect kDialect{.openQuote = '"',
                       .closeQuote = '"',
                       .limitClause = " LIMIT {{LIMIT}}",
                       .placeholders = [](int64_t, int64_t) { return NumberedPlaceholders("$"); }};

struct setup {
  domain::UpstreamLimits limits{.MaxBatchSize = 1 << 20, .MaxEventSize = 0};
  int64_t limit = 0;
  config::Optional<int64_t> startFrom;
  std::string keyColumn = "id";
  std::string messageColumn = "msg";
  domain::FieldsPtr fields;
  bool custom = false;  // the user's query instead of a builder
  std::shared_ptr<KeyRunAccount> keyRuns;
};

struct fixture {
  std::shared_ptr<fakeDB> db = std::make_shared<fakeDB>();
  std::shared_ptr<MemoryCheckpointer> checkpoints = std::make_shared<MemoryCheckpointer>();
  const domain::CheckpointKey key{"postgres", "db1", ""};
  std::shared_ptr<pivra::testing::JSONLogCapture> logs = std::make_shared<pivra::testing::JSONLogCapture>();

  std::shared_ptr<interfaces::LogSource> source(const setup& s = {}) {
    config::DatabaseQuery q = config::DatabaseQueryBuilder{.common = {},
                                                           .table = "logs",
                                                           .keyColumn = s.keyColumn,
                                                           .messageColumn = s.messageColumn,
                                                           .additionalColumns = {{"host", "hostname"}}};
    if (s.custom) {
      q = config::DatabaseQueryCustom{.common = {},
                                      .selectQuery = "SELECT * FROM logs WHERE id > {{CHECKPOINT}} ORDER BY id",
                                      .keyColumn = s.keyColumn,
                                      .messageColumn = s.messageColumn,
                                      .additionalColumns = {{"host", "hostname"}}};
    }
    return New(SourceSettings{.logger = pivralog::Logger(logs, pivralog::Level::Debug),
                              .limits = s.limits,
                              .fields = s.fields,
                              .adapter = NewAdapter(kDialect, q),
                              .db = db,
                              .checkpointer = checkpoints,
                              .keyType = "postgres",
                              .sourceName = "db1",
                              .common = {.startFrom = s.startFrom, .limit = s.limit, .query = q},
                              .keyRuns = s.keyRuns});
  }
  void add(int64_t key, std::optional<std::string> msg, std::optional<std::string> host = "h") {
    std::lock_guard lk(db->st->mu);
    db->st->rows.push_back({std::to_string(key), std::move(msg), std::move(host), "x"});
  }
  std::vector<std::vector<QueryArg>> queries() {
    std::lock_guard lk(db->st->mu);
    return db->st->queries;
  }
  std::vector<std::string> texts() {
    std::lock_guard lk(db->st->mu);
    return db->st->texts;
  }
};

std::vector<std::string> keysOf(const Submission& s) {
  std::vector<std::string> out;
  for (const auto& e : s.events) out.push_back(e.fields.at("@collect.key"));
  return out;
}

TEST(SQLSource, ReadsNewRowsAndStoresTheLastKeyOnAcknowledgement) {
  fixture f;
  f.add(1, "first", "web1");
  f.add(2, std::nullopt, std::nullopt);  // NULL message and additional column: empty texts
  f.add(3, "third");
  auto base = domain::FieldsBuilder().Add("@collect.source_name", "db1").Result();
  Running run(f.source({.fields = base}));
  ASSERT_TRUE(run.notifier().WaitFor(1));
  EXPECT_EQ(run.notifier().Amounts().front(), 1 << 20);

  auto s = run.Pull(1 << 20);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->events.size(), 3u);
  EXPECT_EQ(s->events[0].line, "first");
  EXPECT_EQ(s->events[0].fields.at("hostname"), "web1");
  EXPECT_EQ(s->events[0].fields.at("@collect.source_name"), "db1");
  EXPECT_FALSE(s->events[0].fields.contains("extra"));
  EXPECT_EQ(s->events[1].line, "");
  EXPECT_EQ(s->events[1].fields.at("hostname"), "");
  EXPECT_EQ(s->events[0].fields.at("@collect.timestamp"), s->events[2].fields.at("@collect.timestamp"));
  EXPECT_EQ(keysOf(*s), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(s->stillHeld, 1 << 20);

  {
    std::lock_guard lk(f.db->st->mu);
    EXPECT_EQ(f.db->st->keyColumnQueries, 1u) << "the key column's type is asked for once, at the start";
  }
  EXPECT_TRUE(f.checkpoints->Get(f.key).IsZero()) << "stored before the acknowledgement";
  s->ack();
  EXPECT_EQ(f.checkpoints->Get(f.key).Offset, 3);

  auto empty = run.Pull(1 << 20);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->events.empty());
  EXPECT_EQ(empty->stillHeld, 0);

  f.add(4, "fourth");
  auto grown = run.Pull(1 << 20);
  ASSERT_TRUE(grown);
  EXPECT_EQ(keysOf(*grown), (std::vector<std::string>{"4"}));
  EXPECT_EQ(f.queries().back(), (std::vector<QueryArg>{{"CHECKPOINT", 3}}));

  EXPECT_FALSE(run.Stop());
  EXPECT_EQ(f.db->st->closed, 1);
  run.handle().refuse = false;
  auto late = run.Pull(1 << 20, 100ms);
  EXPECT_FALSE(late) << "a request after the end is not answered";
}

TEST(SQLSource, StartsAfterTheStoredKeyElseAtStartFrom) {
  struct startCase {
    const char* name;
    std::optional<domain::Position> stored;
    config::Optional<int64_t> startFrom;
    int64_t first;
  };
  const std::vector<startCase> cases = {
      {"nothing stored, no startFrom", std::nullopt, {}, 0},
      {"nothing stored", std::nullopt, optional::Some<int64_t>(5), 5},
      {"stored wins", domain::Position{.Offset = 7}, optional::Some<int64_t>(5), 7},
      {"a stored 0 counts as none", domain::Position{.Offset = 0}, optional::Some<int64_t>(5), 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    if (c.stored) f.checkpoints->Update(f.key, *c.stored);
    Running run(f.source({.startFrom = c.startFrom}));
    ASSERT_TRUE(run.Pull(100));
    EXPECT_EQ(f.queries().front(), (std::vector<QueryArg>{{"CHECKPOINT", c.first}}));
  }
}

// Each event below is 63 bytes: a 10-byte line, "@collect.timestamp" with
// 13 digits (31), "@collect.key" with one digit (13) and "hostname" = "h"
// (9).
TEST(SQLSource, ABatchCutShortEndsBeforeTheRunOfItsLastKey) {
  struct cutCase {
    const char* name;
    int64_t maxBatch;
    int64_t limit;
    std::vector<int64_t> keys;
    std::vector<std::vector<std::string>> pulls;
  };
  const std::vector<cutCase> cases = {
      {"full batch", 190, 0, {1, 2, 2, 2, 3}, {{"1"}, {"2", "2", "2"}, {"3"}}},
      {"limit", 1 << 20, 3, {1, 2, 2, 2, 3}, {{"1"}, {"2", "2", "2"}, {"3"}}},
      {"a run that is the whole batch is read whole before the next key", 130, 0, {1, 1, 1, 2},
       {{"1", "1"}, {"1"}, {"2"}}},
      {"all rows read: nothing held back", 1 << 20, 0, {1, 2, 2}, {{"1", "2", "2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    for (auto k : c.keys) f.add(k, "0123456789");
    Running run(f.source({.limits = {.MaxBatchSize = c.maxBatch, .MaxEventSize = 0}, .limit = c.limit}));
    for (const auto& want : c.pulls) {
      auto s = run.Pull(c.maxBatch);
      ASSERT_TRUE(s);
      EXPECT_EQ(keysOf(*s), want);
    }
    auto rest = run.Pull(c.maxBatch);
    ASSERT_TRUE(rest);
    EXPECT_TRUE(rest->events.empty());
  }
}

// Rows sharing one key that fill a whole poll, cut by the limit or the batch
// size, are all read (by a query for that key alone) before the position
// moves past the key; the checkpoint passes the key only with the batch that
// ends it.
TEST(SQLSource, AKeyThatFillsAWholePollIsReadWholeBeforeThePositionMovesOn) {
  struct runCase {
    const char* name;
    int64_t maxBatch;
    int64_t limit;
    std::vector<std::pair<int64_t, int>> rows;  // key, how many rows
    std::vector<std::vector<std::string>> pulls;
    std::vector<int64_t> checkpoints;  // after each pull is acknowledged
  };
  const auto times = [](int n, const std::string& key) { return std::vector<std::string>(n, key); };
  const std::vector<runCase> cases = {
      {"cut by the limit", 1 << 20, 10, {{100, 25}, {101, 1}}, {times(25, "100"), {"101"}}, {100, 101}},
      {"cut by the batch size, twice", 130, 0, {{1, 5}, {2, 1}}, {{"1", "1"}, {"1", "1"}, {"1"}, {"2"}}, {0, 0, 1, 2}},
      {"held back first, then the whole poll",
       130,
       3,
       {{1, 1}, {2, 4}, {3, 1}},
       {{"1"}, {"2", "2"}, {"2", "2"}, {"3"}},
       {1, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    for (auto [k, n] : c.rows) {
      for (int i = 0; i < n; i++) f.add(k, "0123456789");
    }
    Running run(f.source({.limits = {.MaxBatchSize = c.maxBatch, .MaxEventSize = 0}, .limit = c.limit}));
    for (size_t i = 0; i < c.pulls.size(); i++) {
      auto s = run.Pull(c.maxBatch);
      ASSERT_TRUE(s);
      EXPECT_EQ(keysOf(*s), c.pulls[i]) << "pull " << i;
      ASSERT_TRUE(s->ack);
      s->ack();
      EXPECT_EQ(f.checkpoints->Get(f.key).Offset, c.checkpoints[i]) << "pull " << i;
    }
    auto rest = run.Pull(c.maxBatch);
    ASSERT_TRUE(rest);
    EXPECT_TRUE(rest->events.empty());
    EXPECT_TRUE(f.logs->Messages("warn").empty());
  }
}

// Unique keys never need a query of their own; a user's query cannot be
// asked for one key, so a key that fills its whole poll is passed with a
// warning that names it.
TEST(SQLSource, OnlyAKeyFillingAPollHasItsOwnQueryAndAUsersQueryWarnsInstead) {
  {
    fixture f;
    for (int64_t k = 1; k <= 5; k++) f.add(k, "m");
    Running run(f.source({.limit = 2}));
    for (const std::string want : {"1", "2", "3", "4", "5"}) {
      auto s = run.Pull(1 << 20);
      ASSERT_TRUE(s);
      EXPECT_EQ(keysOf(*s), std::vector<std::string>{want});
    }
    for (const auto& t : f.texts()) EXPECT_EQ(t.find(" = "), std::string::npos) << t;
  }
  fixture f;
  for (int i = 0; i < 3; i++) f.add(7, "m");
  f.add(8, "m");
  Running run(f.source({.limit = 2, .custom = true}));
  auto s = run.Pull(1 << 20);
  ASSERT_TRUE(s);
  EXPECT_EQ(keysOf(*s), (std::vector<std::string>{"7", "7"}));
  auto warn = f.logs->With(
      "Every row of the poll has key 7 and more may follow, but the query cannot ask for that key alone: rows with "
      "that key may be skipped.");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["level"], "warn");
  EXPECT_EQ(warn[0]["key"], 7);
  auto next = run.Pull(1 << 20);
  ASSERT_TRUE(next);
  EXPECT_EQ(keysOf(*next), (std::vector<std::string>{"8"}));
}

// A value longer than the event size is cut to it, and the cuts are logged
// as the command source logs its own: the first at once, the others of the
// next 10 s together (here when the source ends).
TEST(SQLSource, ValuesCutToTheEventSizeAreLoggedAtMostEveryTenSeconds) {
  fixture f;
  f.add(1, std::string(12, 'a'));
  f.add(2, "short");
  f.add(3, std::string(10, 'b'));
  f.add(4, std::string(1000, 'c'));
  Running run(f.source({.limits = {.MaxBatchSize = 1 << 20, .MaxEventSize = 5}}));
  auto s = run.Pull(1 << 20);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->events.size(), 4u);
  EXPECT_EQ(s->events[0].line, "aaaaa");
  EXPECT_EQ(s->events[1].line, "short");
  EXPECT_EQ(s->events[3].line, "ccccc");
  const char* const kCut = "Database source value too large, event truncated.";
  auto first = f.logs->With(kCut);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["level"], "warn");
  EXPECT_EQ(first[0]["events"], 1);
  EXPECT_EQ(first[0]["droppedBytes"], 7);
  EXPECT_EQ(first[0]["requested"], 12);
  EXPECT_EQ(first[0]["available"], 5);
  EXPECT_FALSE(run.Stop());
  auto all = f.logs->With(kCut);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1]["events"], 2);
  EXPECT_EQ(all[1]["droppedBytes"], 5 + 995);
  EXPECT_EQ(all[1]["requested"], 1000);
}

TEST(SQLSource, ARowLargerThanABatchGoesAloneCutToFit) {
  fixture f;
  f.add(1, std::string(500, 'a'));
  f.add(2, std::string(40, 'b'));  // 93 bytes: more than a request of 50, less than a batch
  Running run(f.source({.limits = {.MaxBatchSize = 100, .MaxEventSize = 0}}));

  auto s = run.Pull(100);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->events.size(), 1u);
  EXPECT_EQ(s->events[0].line, std::string(47, 'a'));
  EXPECT_EQ(s->bytes, 100);
  auto cut = f.logs->With("Database source value too large, event truncated.");
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0]["requested"], 500);
  EXPECT_EQ(cut[0]["available"], 47);

  auto small = run.Pull(50);
  ASSERT_TRUE(small);
  EXPECT_TRUE(small->events.empty()) << "the row waits for a larger request";
  EXPECT_EQ(small->stillHeld, 0);
  auto full = run.Pull(100);
  ASSERT_TRUE(full);
  EXPECT_EQ(keysOf(*full), (std::vector<std::string>{"2"}));
}

TEST(SQLSource, ARefusedSubmissionReadsTheSameRowsAgain) {
  fixture f;
  f.add(1, "a");
  Running run(f.source());
  run.handle().refuse = true;
  ASSERT_TRUE(run.Pull(1000));
  run.handle().refuse = false;
  auto again = run.Pull(1000);
  ASSERT_TRUE(again);
  EXPECT_EQ(keysOf(*again), (std::vector<std::string>{"1"}));
  EXPECT_EQ(f.queries()[1], (std::vector<QueryArg>{{"CHECKPOINT", 0}}));

  // Within the rows of a key read from its own result, which has moved past
  // the refused ones: the key is read again from its first row, and the
  // position passes it only then.
  fixture g;
  for (int i = 0; i < 3; i++) g.add(1, "0123456789");
  Running key(g.source({.limits = {.MaxBatchSize = 130, .MaxEventSize = 0}}));
  auto part = key.Pull(130);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->events.size(), 2u);
  key.handle().refuse = true;
  auto refused = key.Pull(130);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->events.size(), 1u);
  key.handle().refuse = false;
  for (size_t want : {2u, 1u}) {
    auto again = key.Pull(130);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->events.size(), want);
    again->ack();
  }
  EXPECT_EQ(g.checkpoints->Get(g.key).Offset, 1);
  auto none = key.Pull(130);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->events.empty());
}

// The rows of one key come in another order each time their query runs:
// read from one result, kept open from batch to batch, each comes once, and
// that query runs once for the whole key.
TEST(SQLSource, TheRowsOfAKeyComeOnceWhateverOrderTheServerGivesThem) {
  fixture f;
  std::vector<std::string> want;
  for (int i = 0; i < 7; i++) {
    want.push_back(fmt::format("message-{:02d}", i));
    f.add(1, want.back());
  }
  f.add(2, "after");
  Running run(f.source({.limits = {.MaxBatchSize = 130, .MaxEventSize = 0}, .limit = 3}));
  std::vector<std::string> got;
  for (int pulls = 0; pulls < 10 && got.size() < want.size(); pulls++) {
    auto s = run.Pull(130);
    ASSERT_TRUE(s);
    for (const auto& e : s->events) {
      EXPECT_EQ(e.fields.at("@collect.key"), "1") << e.line;
      got.push_back(e.line);
    }
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  auto after = run.Pull(130);
  ASSERT_TRUE(after);
  EXPECT_EQ(keysOf(*after), (std::vector<std::string>{"2"}));
  size_t keyQueries = 0;
  for (const auto& t : f.texts()) keyQueries += t.find(" = ") != std::string::npos ? 1 : 0;
  EXPECT_EQ(keyQueries, 1u);
}

// While a key is read the position stays before it: what the run handed on
// and was acknowledged is in the account of what is read again, until the
// batch that ends the key is acknowledged. A run begun again (the source
// rebuilt after a failure) adds to it, for its rows are read again too.
TEST(SQLSource, RowsOfAnUnfinishedKeyAreCountedAsReadAgain) {
  fixture f;
  for (int i = 0; i < 5; i++) f.add(1, "0123456789");
  f.add(2, "after");
  auto account = std::make_shared<domain::UndeliveredEvents>(true);
  auto keyRuns = std::make_shared<KeyRunAccount>(account);
  const setup s{.limits = {.MaxBatchSize = 130, .MaxEventSize = 0}, .keyRuns = keyRuns};
  {
    Running first(f.source(s));
    for (int64_t behind : {2, 4}) {
      auto b = first.Pull(130);
      ASSERT_TRUE(b);
      ASSERT_EQ(b->events.size(), 2u);
      EXPECT_EQ(account->Count(), behind - 2) << "counted once acknowledged";
      b->ack();
      EXPECT_EQ(account->Count(), behind);
      EXPECT_EQ(f.checkpoints->Get(f.key).Offset, 0);
    }
    EXPECT_FALSE(first.Stop());
  }
  EXPECT_EQ(account->Count(), 4) << "a stop forgets none of them";
  Running second(f.source(s));
  auto again = second.Pull(130);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->events.size(), 2u);
  again->ack();
  EXPECT_EQ(account->Count(), 6);
  for (size_t want : {2u, 1u}) {
    auto b = second.Pull(130);
    ASSERT_TRUE(b);
    ASSERT_EQ(b->events.size(), want);
    b->ack();
  }
  EXPECT_EQ(account->Count(), 4) << "the key's end: the first run's rows were sent again, the second's once";
  EXPECT_EQ(f.checkpoints->Get(f.key).Offset, 1);
  auto after = second.Pull(130);
  ASSERT_TRUE(after);
  EXPECT_EQ(keysOf(*after), (std::vector<std::string>{"2"}));
  after->ack();
  EXPECT_EQ(account->Count(), 4);
}

// A queue may leave a batch's acknowledgement uncalled when a later one of
// the same stream stands for it: a run whose last batch's was came once
// all the same, whether the next batch is a poll past its key or another
// key's run.
TEST(KeyRunAccount, ARunWhoseLastAcknowledgementALaterOneStoodForCameOnce) {
  auto account = std::make_shared<domain::UndeliveredEvents>(true);
  KeyRunAccount runs(account);
  const uint64_t r1 = runs.NewRun(), r2 = runs.NewRun(), r3 = runs.NewRun(), r4 = runs.NewRun();
  runs.Behind(r1, 0, 4);
  EXPECT_EQ(account->Count(), 4);
  runs.Moved(2, KeyRunAccount::kNoRun, r1);
  EXPECT_EQ(account->Count(), 0) << "the poll after key 1 stands for its run's end";

  runs.Behind(r2, 2, 3);
  runs.Behind(r3, 3, 5, r2);
  EXPECT_EQ(account->Count(), 5) << "only the rows behind the position count";

  // A run given up (no word of its end) before the next run passed its key
  // was sent again.
  runs.Moved(4, r4, r3);
  EXPECT_EQ(account->Count(), 0);
  const uint64_t r5 = runs.NewRun(), r6 = runs.NewRun();
  runs.Behind(r5, 4, 2);
  runs.Moved(5, r6);
  EXPECT_EQ(account->Count(), 2);
}

// Acknowledgements come in whatever order deliveries end: a run's late one
// after its key ended, or a poll's after a key run began, moves no count;
// a given-up run's late one after another run passed its key adds what it
// had not yet told, once.
TEST(KeyRunAccount, AcknowledgementsOutOfOrderCountEachRowOnce) {
  auto account = std::make_shared<domain::UndeliveredEvents>(true);
  KeyRunAccount runs(account);
  const uint64_t r1 = runs.NewRun(), r2 = runs.NewRun(), r3 = runs.NewRun(), r4 = runs.NewRun();
  EXPECT_NE(r1, KeyRunAccount::kNoRun);
  runs.Moved(1, r1);  // the batch that ended key 1, before r1's earlier one
  runs.Behind(r1, 0, 4);
  EXPECT_EQ(account->Count(), 0) << "a late acknowledgement of a run that came once";
  runs.Moved(2, KeyRunAccount::kNoRun);
  EXPECT_EQ(account->Count(), 0);

  runs.Behind(r2, 2, 3);
  runs.Moved(2, KeyRunAccount::kNoRun);  // a poll's late acknowledgement: key 3 is not passed
  EXPECT_EQ(account->Count(), 3);
  runs.Moved(3, r2);
  EXPECT_EQ(account->Count(), 0);

  runs.Behind(r3, 3, 2);  // given up in key 4
  runs.Moved(4, r4);      // read whole by the next run
  EXPECT_EQ(account->Count(), 2);
  runs.Behind(r3, 3, 3);  // r3's last acknowledgement, late
  EXPECT_EQ(account->Count(), 3) << "what it had handed on in all, once";
  runs.Behind(r3, 3, 2);
  EXPECT_EQ(account->Count(), 3);

  // Runs beyond those remembered apart keep their count.
  for (size_t i = 0; i < KeyRunAccount::kRunsKept + 10; i++) {
    const uint64_t r = runs.NewRun();
    runs.Behind(r, 10, 1);
    runs.Moved(11, runs.NewRun());
  }
  EXPECT_EQ(account->Count(), 3 + static_cast<int64_t>(KeyRunAccount::kRunsKept) + 10);
}

// A run given up on a refused submission, in the middle of a key, is
// followed by another within the same Run: what the first had handed on is
// sent again by the second, and counted.
TEST(SQLSource, ARunGivenUpInAKeyCountsWhatTheNextRunSendsAgain) {
  fixture f;
  for (int i = 0; i < 5; i++) f.add(1, "0123456789");
  f.add(2, "after");
  auto account = std::make_shared<domain::UndeliveredEvents>(true);
  const setup s{.limits = {.MaxBatchSize = 130, .MaxEventSize = 0},
                .keyRuns = std::make_shared<KeyRunAccount>(account)};
  Running run(f.source(s));
  auto first = run.Pull(130);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->events.size(), 2u);
  first->ack();
  run.handle().refuse = true;
  auto refused = run.Pull(130);
  ASSERT_TRUE(refused);
  run.handle().refuse = false;
  int64_t rows = 0;
  for (int pulls = 0; pulls < 10; pulls++) {
    auto b = run.Pull(130);
    ASSERT_TRUE(b);
    if (keysOf(*b) == std::vector<std::string>{"2"}) break;
    rows += static_cast<int64_t>(b->events.size());
    if (b->ack) b->ack();
  }
  EXPECT_EQ(rows, 5) << "the key from its first row";
  EXPECT_EQ(account->Count(), 2);
}

TEST(SQLSource, FailuresEndRunWithTheirError) {
  struct failCase {
    const char* name;
    std::function<void(fixture&, setup&)> arrange;
    std::string error;
  };
  const std::vector<failCase> cases = {
      {"NULL key",
       [](fixture& f, setup&) {
         std::lock_guard lk(f.db->st->mu);
         f.db->st->rows.push_back({std::nullopt, "m", "h", "x"});
       },
       R"(could not read key column "id": the value is NULL)"},
      {"key is no integer",
       [](fixture& f, setup&) {
         std::lock_guard lk(f.db->st->mu);
         f.db->st->rows.push_back({"12abc", "m", "h", "x"});
       },
       R"(could not read key column "id": "12abc" is not a 64-bit integer)"},
      {"names compared exactly",
       [](fixture&, setup& s) {
         s.keyColumn = "ID";
         s.custom = true;
       },
       R"(column "ID" not found in resultset)"},
      {"key column missing from the table", [](fixture&, setup& s) { s.keyColumn = "ID"; },
       R"(column "ID" does not exist)"},
      {"message column missing", [](fixture&, setup& s) { s.messageColumn = "message"; },
       R"(column "message" not found in resultset)"},
      {"key column named as message column", [](fixture&, setup& s) { s.messageColumn = "id"; },
       R"(column "id" not found in resultset)"},
      {"key column of a user's query not of an integer type",
       [](fixture& f, setup& s) {
         f.db->st->integers[0] = false;
         f.add(1, "m");
         s.custom = true;
       },
       R"(the key column "id" is not of an integer type)"},
      {"key column of a table not of an integer type",
       [](fixture& f, setup& s) {
         f.add(1, "m");
         s.keyColumn = "host";
       },
       R"(the key column "host" is not of an integer type)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    setup s;
    c.arrange(f, s);
    Running run(f.source(s));
    EXPECT_FALSE(run.Pull(1000, 50ms)) << "a failed request is not answered";
    auto err = run.WaitEnd();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Message(), c.error);
  }

  fixture f;
  f.db->st->connectError = Error::New("connection refused");
  Running run(f.source());
  auto err = run.WaitEnd();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "connection refused");
  EXPECT_TRUE(run.notifier().Amounts().empty());
}

TEST(SQLSource, AnnouncesTheBatchSizeEveryFiveSeconds) {
  auto clock = std::make_shared<rt::FakeClock>();
  fixture f;
  Running run(f.source({.limits = {.MaxBatchSize = 777, .MaxEventSize = 0}}),
              rt::WithClock(rt::Context::Background(), clock));
  ASSERT_TRUE(run.notifier().WaitFor(1));
  ASSERT_TRUE(clock->WaitForWaiters(1));
  clock->Advance(kAnnounceInterval);
  ASSERT_TRUE(run.notifier().WaitFor(2));
  ASSERT_TRUE(clock->WaitForWaiters(1));
  clock->Advance(kAnnounceInterval);
  ASSERT_TRUE(run.notifier().WaitFor(3));
  EXPECT_EQ(run.notifier().Amounts(), (std::vector<int64_t>{777, 777, 777}));
}

}  // namespace
}  // namespace pivra::databases
