// The SQL polling source: reads a table (or a user's query) in increasing
// order of an integer key column, one event per row, and remembers the key of
// the last row handed on; the key is stored as the checkpoint once the batch
// is acknowledged, so a restart resumes after the last acknowledged row.
//
// A pull source on its own task: Run takes one connection, announces the
// pipeline's batch size every 5 s, and answers each request with one query.
// A batch that had to stop before the end of the result (full, or cut by the
// limit) ends before the run of rows sharing its last key, so the next query
// (keys above the last one) loses none of them. When that run is the whole
// batch, the key's rows are read from one result of a query for that key
// alone, kept open from batch to batch, so each row is read once whatever
// order the server returns them in; the position moves past the key only
// when that result ends. While the pipeline takes nothing, that result stays
// open on the server, as long as the pipeline waits; the end of Run gives it
// up (the server is told to stop the query). Until the key's end the
// position stays before the key: a
// stop, a reload or a failure makes the next run read the key again from
// its first row, and the rows of the key handed on and acknowledged are
// counted as read again (KeyRunAccount); a failure of the key's query is
// logged with the key. The key column must be of an integer type: a built
// query's is judged before anything is read, a user's query's by its first
// result. A user's query cannot be asked for
// one key, so there a warning names the key, whose further rows may be
// skipped. A row whose event alone exceeds the batch size goes alone, its
// line cut to fit; one that exceeds only the request waits for a larger
// request. Values cut to the event size are logged at most every 10 s.
//
// Thread-safety: Produce from any thread; Run once, on its own task; the
// acknowledgement callbacks from any thread, never blocking.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "domain/config/records.h"
#include "domain/event.h"
#include "domain/fields.h"
#include "domain/undelivered.h"
#include "interfaces/interfaces.h"
#include "pivralog/logger.h"
#include "sources/databases/db.h"
#include "sources/databases/query.h"

namespace pivra::databases {

inline constexpr std::chrono::seconds kAnnounceInterval{5};

// The rows of key runs acknowledged while the position stays before their
// key: what the next run reads again, though it arrived. Kept in the
// generation's account of what its source did not deliver, and shared by
// the runs of one source in a generation, so that a run begun again after a
// failure does not forget what an earlier one handed on. When the position
// moves past a run's key, the rows of that run were read again by whatever
// moved it (a run given up reads nothing further): they stay counted, as
// sent again; those of the run that moved it came once. Acknowledgements
// may come in another order than their batches: a run's late one after
// its key ended counts nothing.
//
// Thread-safety: any thread (acknowledgement callbacks).
class KeyRunAccount {
 public:
  // The run of a batch that belongs to no key run.
  static constexpr uint64_t kNoRun = 0;

  explicit KeyRunAccount(std::shared_ptr<domain::UndeliveredEvents> account) : account_(std::move(account)) {}
  // A number that tells one run from every other, never kNoRun.
  uint64_t NewRun();
  // `finishedBefore`, in both: the run whose last batch came before the
  // acknowledged one in the same stream, if any. A queue may leave that
  // batch's acknowledgement uncalled, a later one standing for both, so
  // that run came once too.
  //
  // Run `run`'s batches up to an acknowledged one hold `rows` rows in all,
  // and the position is still `position`, before the run's key.
  void Behind(uint64_t run, int64_t position, int64_t rows, uint64_t finishedBefore = kNoRun);
  // A batch of `run` (kNoRun for a poll) moved the position to `position`.
  void Moved(int64_t position, uint64_t run, uint64_t finishedBefore = kNoRun);

  // The runs remembered apart; older ones are folded into the count.
  static constexpr size_t kRunsKept = 64;

 private:
  void settle();                 // with mu_ held
  void cameOnce(uint64_t run);   // with mu_ held

  struct runRows {
    int64_t position = 0;  // before the run's key
    int64_t rows = 0;
    enum { open, sentAgain, once } state = open;
  };

  const std::shared_ptr<domain::UndeliveredEvents> account_;  // may be null
  mutable std::mutex mu_;
  std::map<uint64_t, runRows> runs_;  // guarded by mu_: the newest runs
  uint64_t folded_ = kNoRun;          // guarded by mu_: runs up to it are in foldedRows_
  int64_t foldedRows_ = 0;            // guarded by mu_
  int64_t counted_ = 0;               // guarded by mu_: what the account holds
  uint64_t next_ = kNoRun + 1;        // guarded by mu_
};

struct SourceSettings {
  pivralog::Logger logger;
  domain::UpstreamLimits limits;
  domain::FieldsPtr fields;
  std::unique_ptr<DatabaseAdapter> adapter;
  std::shared_ptr<DB> db;
  std::shared_ptr<interfaces::Checkpointer> checkpointer;
  std::string keyType;  // "postgres", "mysql", "mssql", "oracle"
  std::string sourceName;
  config::SourceDatabaseCommon common;
  std::shared_ptr<KeyRunAccount> keyRuns;  // may be null
};

// Connects nothing: Run takes the connection.
std::shared_ptr<interfaces::LogSource> New(SourceSettings settings);

// The source over a dialect's handle `db`, with the record's common settings.
inline std::shared_ptr<interfaces::LogSource> NewFromDB(std::string keyType, const Dialect& dialect,
                                                        std::shared_ptr<DB> db, const std::string& sourceName,
                                                        int64_t maxBatchSize, int64_t maxEventSize,
                                                        std::shared_ptr<interfaces::Checkpointer> checkpointer,
                                                        domain::FieldsPtr fields,
                                                        const config::SourceDatabaseCommon& common,
                                                        pivralog::Logger logger,
                                                        std::shared_ptr<KeyRunAccount> keyRuns = nullptr) {
  return New(SourceSettings{
      .logger = std::move(logger),
      .limits = {.MaxBatchSize = maxBatchSize, .MaxEventSize = maxEventSize},
      .fields = std::move(fields),
      .adapter = NewAdapter(dialect, common.query),
      .db = std::move(db),
      .checkpointer = std::move(checkpointer),
      .keyType = std::move(keyType),
      .sourceName = sourceName,
      .common = common,
      .keyRuns = std::move(keyRuns),
  });
}

inline std::optional<std::string> OptionalText(const config::Optional<std::string>& o) {
  return o.IsDefined() ? std::optional(o.OrZero()) : std::nullopt;
}

// Builds a dialect's handle and source from a record with `hostname`,
// `port` and `database` (PostgreSQL, MySQL, SQL Server).
using ConnectFunc = std::function<std::expected<std::shared_ptr<DB>, Error>(const ConnectionSettings&)>;

template <class R>
std::expected<std::shared_ptr<interfaces::LogSource>, Error> NewFromRecord(
    std::string keyType, const Dialect& dialect, const ConnectFunc& connect, const std::string& sourceName,
    int64_t maxBatchSize, int64_t maxEventSize, std::shared_ptr<interfaces::Checkpointer> checkpointer,
    domain::FieldsPtr fields, const R& record, pivralog::Logger logger,
    std::shared_ptr<const rt::JudgedFiles> judgedFiles, std::shared_ptr<KeyRunAccount> keyRuns) {
  const auto& auth = record.sourceDatabaseAuthentication;
  auto db = connect(ConnectionSettings{
      .host = record.hostname,
      .port = std::to_string(record.port),
      .user = auth.username,
      .password = auth.password,
      .database = record.database,
      .caCert = auth.caCert,
      .caFile = auth.caFile,
      .clientCertFile = OptionalText(auth.clientCertFile),
      .clientKeyFile = OptionalText(auth.clientKeyFile),
      .judgedFiles = std::move(judgedFiles),
  });
  if (!db) return std::unexpected(db.error());
  return NewFromDB(std::move(keyType), dialect, std::move(*db), sourceName, maxBatchSize, maxEventSize,
                   std::move(checkpointer), std::move(fields), record.sourceDatabaseCommon, std::move(logger),
                   std::move(keyRuns));
}

}  // namespace pivra::databases
