// The SQL polling source reading a 1-million-row PostgreSQL table (the
// default limit of 1000 rows per query) into a null sink that asks again as
// soon as it is answered, beside COPY (SELECT ...) TO STDOUT of the same
// rows over the same TLS log-in, in the same run. Target: at least 0.3 of
// the COPY's rows/s.
//
//   sql_bench [rows]   (default 1000000)
#include <fmt/format.h>
#include <libpq-fe.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>

#include "metrics/metrics.h"
#include "sources/databases/postgresdb/postgres.h"
#include "sources/databases/servers.h"
#include "support/test_ca.h"

namespace {

using namespace pivra;
using Clock = std::chrono::steady_clock;
using databases::testing::kAgentPassword;
using databases::testing::kAgentUser;
using databases::testing::kDatabase;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Being noreturn, it lets callers test a result and use it on the next line without an else
// branch.
[[noreturn]] void Die(const std::string& what) {
  fmt::print(stderr, "{}\n", what);
  std::exit(1);
}

// Answers every lookup with a default-constructed position and forgets updates, so nothing carries
// over from one run of the source to the next.
class noCheckpoints final : public interfaces::Checkpointer {
 public:
  domain::Position Get(const domain::CheckpointKey&) override { return {}; }
  void Sync() override {}
  void Update(const domain::CheckpointKey&, const domain::Position&) override {}
};

// Counts events, acknowledges and drops every batch at once.
class nullSink final : public interfaces::ProduceHandle {
 public:
  // Runs on the source's side while main waits in Await. The batches are counted and acknowledged
  // before the lock is taken; then both totals change under one lock, so a waiter that sees the
  // new answer also sees its events.
  bool Submit(const rt::Context&, domain::MultiBatch batches, int64_t) override {
    int64_t n = 0;
    for (auto& e : batches.Entries()) {
      n += e.batch->Count();
      // The ack callback may be empty, and calling an empty one would fail.
      if (e.ack) e.ack();
    }
    std::lock_guard lk(mu_);
    events_ += n;
    answers_++;
    cv_.notify_all();
    return true;
  }
  // Waits for the next answer; the events so far.
  int64_t Await(int64_t answers) {
    std::unique_lock lk(mu_);
    // The argument is a running total of answers, not an increment. Testing it with >= means an
    // answer that arrived before the wait began is still noticed.
    cv_.wait(lk, [&] { return answers_ >= answers; });
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t events_ = 0;
  int64_t answers_ = 0;
};

// Main requests batches on its own schedule, so announcements of new data can be dropped.
class quietNotifier final : public interfaces::LogSourceNotifier {
 public:
  void DataAvailable(const rt::Context&, int64_t) override {}
};

// Opens its own connection, so the time main takes around this call includes the TLS log-in as
// well as the rows.
int64_t CopyRows(int port, const std::string& caFile) {
  const std::string p = std::to_string(port);
  const char* keys[] = {"host", "port", "user", "password", "dbname", "sslmode", "sslrootcert", nullptr};
  const char* values[] = {"127.0.0.1", p.c_str(), kAgentUser, kAgentPassword, kDatabase, "verify-full",
                          caFile.c_str(), nullptr};
  PGconn* c = PQconnectdbParams(keys, values, 0);
  if (PQstatus(c) != CONNECTION_OK) Die(PQerrorMessage(c));
  PGresult* r = PQexec(c, "COPY (SELECT id, msg, host FROM bench ORDER BY id) TO STDOUT");
  if (PQresultStatus(r) != PGRES_COPY_OUT) Die(PQerrorMessage(c));
  PQclear(r);
  int64_t rows = 0;
  char* buf = nullptr;
  // With async set to 0 the call blocks until a whole row is there, and each row comes in its own
  // buffer that must be freed. Both the end of the data (-1) and an error (-2) end the loop;
  // main's comparison of the row counts catches a copy that stopped short.
  while (PQgetCopyData(c, &buf, 0) > 0) {
    rows++;
    PQfreemem(buf);
  }
  PQclear(PQgetResult(c));
  PQfinish(c);
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t rows = argc > 1 ? std::atoll(argv[1]) : 1'000'000;
  auto ca = testing::TestCA::Create();
  if (!ca) Die(ca.error().Message());
  auto server = databases::testing::StartPostgres(**ca);
  if (!server) Die(server.error().Message());
  auto& db = **server;
  if (Error err = db.Exec("CREATE TABLE bench (id BIGINT PRIMARY KEY, msg TEXT, host TEXT)")) Die(err.Message());
  // Row 12 gets host "web2" and a msg of 134 bytes: 18 before the number, 2 digits, 14 after it
  // and 100 of padding.
  if (Error err = db.Exec(fmt::format("INSERT INTO bench SELECT g, 'GET /api/v1/items/' || g || ' HTTP/1.1 200 "
                                      "' || repeat('x', 100), 'web' || (g % 10) FROM generate_series(1, {}) g",
                                      rows))) {
    Die(err.Message());
  }
  // Done before either reading is timed, so that the first reader doesn't pay for vacuum's work on
  // freshly inserted rows.
  if (Error err = db.Exec("VACUUM ANALYZE bench")) Die(err.Message());

  const auto copyStart = Clock::now();
  const int64_t copied = CopyRows(db.Port(), (*ca)->CACertPath());
  const double copySeconds = Seconds(Clock::now() - copyStart);
  // The two rates compare only if both sides read the same rows.
  if (copied != rows) Die(fmt::format("COPY returned {} rows, not {}", copied, rows));

  config::SourcePostgres record;
  record.hostname = "127.0.0.1";
  record.port = db.Port();
  record.database = kDatabase;
  record.sourceDatabaseAuthentication.username = kAgentUser;
  record.sourceDatabaseAuthentication.password = kAgentPassword;
  record.sourceDatabaseAuthentication.caFile = {(*ca)->CACertPath()};
  record.sourceDatabaseCommon.limit = 1000;
  record.sourceDatabaseCommon.query = config::DatabaseQueryBuilder{.common = {},
                                                                   .table = "bench",
                                                                   .keyColumn = "id",
                                                                   .messageColumn = "msg",
                                                                   .additionalColumns = {{"host", "host"}}};
  // 10 MiB per request. With the default table, the 1000 rows of one query hold at most 139,000
  // bytes of msg text, far below this budget.
  constexpr int64_t kBatch = 10 << 20;
  auto source = postgresdb::New("bench", kBatch, 0, std::make_shared<noCheckpoints>(), nullptr, record, {}, nullptr);
  if (!source) Die(source.error().Message());
  auto sink = std::make_shared<nullSink>();
  quietNotifier notifier;
  auto [ctx, cancel] = rt::WithCancel(metrics::WithRegistry(rt::Context(), metrics::NewRegistry()));
  // An error from Run ends the whole process, so main isn't left waiting for an answer that won't
  // come. This also holds after cancel: Run has to return without an error for the figures to be
  // printed.
  std::thread runner([&, ctx = ctx] {
    if (Error err = (*source)->Run(ctx, notifier)) Die(err.Message());
  });
  const auto start = Clock::now();
  int64_t events = 0;
  // Keeps one request outstanding at a time: the first round waits for answer 1, the second for
  // answer 2, and so on until the events reach the row count.
  for (int64_t answers = 1; events < rows; answers++) {
    (*source)->Produce(kBatch, sink);
    events = sink->Await(answers);
  }
  const double sourceSeconds = Seconds(Clock::now() - start);
  // The clock has already stopped, so shutdown isn't timed. The join keeps the notifier, which the
  // thread uses by reference, alive until Run has returned.
  cancel();
  runner.join();

  const double sourceRate = static_cast<double>(events) / sourceSeconds;
  const double copyRate = static_cast<double>(copied) / copySeconds;
  fmt::print("sql source:          {:>10.0f} rows/s ({} rows in {:.2f} s)\n", sourceRate, events, sourceSeconds);
  fmt::print("COPY ... TO STDOUT:  {:>10.0f} rows/s ({} rows in {:.2f} s)\n", copyRate, copied, copySeconds);
  fmt::print("ratio:               {:>10.2f} (target >= 0.3)\n", sourceRate / copyRate);
  return 0;
}
