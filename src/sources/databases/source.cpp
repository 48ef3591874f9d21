#include "sources/databases/source.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "metrics/metrics.h"
#include "sources/util/cut_log.h"
#include "x/gofmt.h"
#include "x/json.h"

namespace pivra::databases {

namespace {

struct databaseMetrics {
  std::shared_ptr<metrics::Timer> queryExecutionTime;
  std::shared_ptr<metrics::Timer> resultExtractionTime;
  std::shared_ptr<metrics::Histogram> rowsPerExecution;
  std::shared_ptr<metrics::Gauge> latestPollTimestamp;
  std::shared_ptr<metrics::Gauge> latestEventTimestamp;
};

databaseMetrics newDatabaseMetrics(const rt::Context& ctx) {
  return {.queryExecutionTime = metrics::NewTimer(ctx, "query_execution_time"),
          .resultExtractionTime = metrics::NewTimer(ctx, "result_extraction_time"),
          .rowsPerExecution = metrics::NewHistogram(ctx, "rows_per_execution"),
          .latestPollTimestamp = metrics::NewGauge(ctx, "latest_poll_timestamp"),
          .latestEventTimestamp = metrics::NewGauge(ctx, "latest_event_timestamp")};
}

int64_t unixMillis(rt::Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

struct produceRequest {
  int64_t amount = 0;
  std::shared_ptr<interfaces::ProduceHandle> handle;
};

// What Produce, the announcement timer and Run share.
struct mailbox {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<produceRequest> request;  // the one slot
  bool tick = false;                      // at most one pending
  bool done = false;
};

class source final : public interfaces::LogSource {
 public:
  explicit source(SourceSettings s)
      : s_(std::move(s)),
        key_{.SourceType = s_.keyType, .SourceName = s_.sourceName, .SourceIdentifier = ""},
        box_(std::make_shared<mailbox>()) {}

  void Produce(int64_t amount, std::shared_ptr<interfaces::ProduceHandle> handle) override {
    s_.logger.Trace().Int("data", amount).Msg("Produce called");
    std::unique_lock lock(box_->mu);
    box_->cv.wait(lock, [&] { return !box_->request || box_->done; });
    if (box_->done) {
      lock.unlock();
      s_.logger.Debug().Msg("Produce request ignored since Source has exited.");
      return;
    }
    box_->request = produceRequest{amount, std::move(handle)};
    box_->cv.notify_all();
    lock.unlock();
    s_.logger.Trace().Int("data", amount).Msg("Produce request sent");
  }

  Error Run(const rt::Context& parent, interfaces::LogSourceNotifier& notifier) override {
    auto [ctx, cancel] = rt::WithCancel(parent);
    metrics_ = newDatabaseMetrics(ctx);
    cuts_.emplace(s_.logger, ctx.ClockPtr(), pivralog::Level::Warn, "Database source value too large, event truncated.");
    s_.logger.Trace().Msg("Started Run");
    finishedRun_ = KeyRunAccount::kNoRun;

    domain::Position pos = s_.checkpointer->Get(key_);
    if (s_.common.startFrom.IsDefined() && pos.IsZero()) {
      pos = domain::Position{.Offset = s_.common.startFrom.OrZero()};
      s_.logger.Info().Msgf("No checkpoint saved, starting from offset {}", pos.Offset);
    }
    offset_ = pos.Offset;

    Error result;
    std::unique_ptr<rt::Timer> ticker;
    auto conn = s_.db->Connect(ctx);
    if (!conn) {
      if (!ctx.Done()) result = conn.error();  // a log-in the end of the context broke off is no failure
    } else {
      conn_ = std::move(*conn);
      if (Error err = checkKeyColumn(ctx)) {
        if (!ctx.Done()) result = err;
      } else {
        notifier.DataAvailable(ctx, s_.limits.MaxBatchSize);
        ticker = ctx.GetClock().AfterFunc(kAnnounceInterval, [box = box_] {
          std::lock_guard lock(box->mu);
          box->tick = true;
          box->cv.notify_all();
        });
        result = loop(ctx, notifier, *ticker);
      }
    }

    if (ticker) ticker->Stop();
    if (run_) {
      // An open result of a key is given up, not read to its end: the
      // server is told to stop it.
      cancel();
      run_.reset();
    }
    if (conn_) {
      if (Error err = conn_->Close()) s_.logger.Error().Err(err).Msg("Could not close database connection.");
      conn_.reset();
    }
    cuts_.reset();  // logs what is pending
    cancel();
    {
      std::lock_guard lock(box_->mu);
      box_->done = true;
      box_->cv.notify_all();
    }
    return result;
  }

 private:
  Error loop(const rt::Context& ctx, interfaces::LogSourceNotifier& notifier, rt::Timer& ticker) {
    for (;;) {
      std::unique_lock lock(box_->mu);
      box_->cv.wait(lock, ctx.StopToken(), [&] { return box_->request.has_value() || box_->tick; });
      if (ctx.Done()) return {};
      if (box_->request) {
        produceRequest req = std::move(*box_->request);
        box_->request.reset();
        box_->cv.notify_all();
        lock.unlock();
        // A query the end of the context broke off is no failure.
        if (Error err = handleProduceRequest(ctx, req)) {
          if (ctx.Done()) return {};
          if (run_) {
            s_.logger.Warn()
                .Err(err)
                .Int("key", run_->key)
                .Int("handedOn", run_->handedOn)
                .Msg("The query of a key ended before its last row: the key is read again from its first row.");
          }
          return err;
        }
        continue;
      }
      box_->tick = false;
      lock.unlock();
      ticker.Reset(kAnnounceInterval);
      notifier.DataAvailable(ctx, s_.limits.MaxBatchSize);
    }
  }

  // What one query gave.
  struct poll {
    domain::EventBatchPtr batch;
    std::vector<int64_t> keys;  // of the batch's events, in order
    bool cut = false;           // the batch ended before the result did: full, or at the limit
    struct valueCut {
      size_t event;
      int64_t length, kept;
    };
    std::vector<valueCut> valueCuts;  // events whose value was cut to fit
  };

  Error handleProduceRequest(const rt::Context& ctx, const produceRequest& req) {
    // At most: a poll whose rows all share one key, the first batch of that
    // key's own result, and, when nothing was left of the key, the poll
    // after it.
    constexpr int kStepsPerRequest = 3;
    rt::Clock& clock = ctx.GetClock();
    for (int step = 1;; step++) {
      const bool more = step < kStepsPerRequest;
      std::unique_ptr<Rows> pollRows;
      Rows* rows = nullptr;
      if (run_ && run_->rows) {
        rows = run_->rows.get();
      } else {
        auto query = run_ ? std::expected<Query, Error>(run_->query) : s_.adapter->SelectQuery(offset_, s_.common.limit);
        if (!query) return query.error();
        logQuery(*query);
        const rt::Time queryStart = clock.Now();
        auto result = conn_->Query(ctx, query->text, query->args);
        if (!result) return result.error();
        metrics_.queryExecutionTime->UpdateSince(queryStart);
        (run_ ? run_->rows : pollRows) = std::move(*result);
        rows = run_ ? run_->rows.get() : pollRows.get();
      }
      const rt::Time extractStart = clock.Now();

      // The key's own result has no limit: it is read on from where the
      // last batch stopped, as far as this batch takes it.
      bool onRow = run_ && run_->onRow;
      auto polled = readRows(ctx, *rows, req.amount, run_ ? 0 : s_.common.limit, onRow);
      pollRows.reset();  // the rest of a poll's result is discarded
      if (!polled) return polled.error();
      poll& p = *polled;

      const rt::Time now = clock.Now();
      metrics_.resultExtractionTime->UpdateSince(extractStart);
      metrics_.rowsPerExecution->Update(p.batch->Count());
      metrics_.latestPollTimestamp->Update(unixMillis(now));

      const bool inRun = run_.has_value();
      int64_t newOffset = offset_;
      bool keyDone = false;
      if (inRun) {
        run_->onRow = onRow;
        keyDone = !p.cut;
        if (keyDone) {
          newOffset = run_->key;
          run_->rows.reset();  // read to its end
        }
        if (keyDone && p.keys.empty()) {
          // Nothing was left of the key.
          offset_ = run_->key;
          run_.reset();
          if (more) continue;
        }
      } else if (p.cut && !p.keys.empty()) {
        // Rows sharing the last key may continue past what was read; the
        // next query asks for greater keys only, so that run waits for it.
        size_t n = p.keys.size();
        while (n > 0 && p.keys[n - 1] == p.keys.back()) n--;
        if (n > 0) {
          std::vector<int64_t> keep(n);
          for (size_t i = 0; i < n; i++) keep[i] = static_cast<int64_t>(i);
          p.batch = static_cast<domain::MultiEventBatch&>(*p.batch).TakeSubset(keep);
          p.keys.resize(n);
        } else {
          // The run is the whole poll: the key's own result gives all of
          // it, from its first row, before the position moves past it.
          const int64_t key = p.keys.back();
          auto q = s_.adapter->KeyQuery(key);
          if (!q) return q.error();
          if (*q) {
            const uint64_t id = s_.keyRuns ? s_.keyRuns->NewRun() : KeyRunAccount::kNoRun;
            run_ = keyRun{.key = key, .query = std::move(**q), .id = id};
            if (more) continue;
            req.handle->Submit(ctx, domain::MultiBatch(), s_.limits.MaxBatchSize);
            return {};
          }
          s_.logger.Warn().Int("key", key).Msgf(
              "Every row of the poll has key {} and more may follow, but the query cannot ask for that key "
              "alone: rows with that key may be skipped.",
              key);
        }
        newOffset = p.keys.back();
      } else if (!p.keys.empty()) {
        newOffset = p.keys.back();
      }

      const int64_t count = p.batch->Count();
      if (count == 0) {
        s_.logger.Trace().Msg("No events returned by query");
        req.handle->Submit(ctx, domain::MultiBatch(), 0);
        return {};
      }
      metrics_.latestEventTimestamp->Update(unixMillis(now));
      s_.logger.Debug().Int("count", count).Int("newOffset", newOffset).Msg("Received events from query");
      // A batch in the middle of a run leaves the position before the key:
      // once taken, its rows and the run's earlier ones are behind it.
      const bool behind = inRun && !keyDone;
      const uint64_t runID = inRun ? run_->id : KeyRunAccount::kNoRun;
      const int64_t runRows = inRun ? run_->handedOn + count : 0;
      auto ack = [checkpointer = s_.checkpointer, key = key_, newOffset, keyRuns = s_.keyRuns, behind, runID,
                  runRows, finishedBefore = finishedRun_] {
        checkpointer->Update(key, domain::Position{.Offset = newOffset});
        if (!keyRuns) return;
        if (behind) {
          keyRuns->Behind(runID, newOffset, runRows, finishedBefore);
        } else {
          keyRuns->Moved(newOffset, runID, finishedBefore);
        }
      };
      for (const auto& c : p.valueCuts) {
        if (static_cast<int64_t>(c.event) < count) cuts_->Cut(1, c.length, c.kept);
      }
      if (!req.handle->Submit(ctx, domain::SingleBatch(std::move(p.batch), "", std::move(ack)),
                              s_.limits.MaxBatchSize)) {
        // The key's result has moved past the refused rows: the key is read
        // again from its first row.
        run_.reset();
        return {};
      }
      offset_ = newOffset;
      if (inRun) {
        if (keyDone) {
          finishedRun_ = runID;
          run_.reset();
        } else {
          run_->handedOn += count;
        }
      }
      return {};
    }
  }

  // A built query's key column is judged by its type before anything is
  // read; a user's query's by its first result (readRows).
  Error checkKeyColumn(const rt::Context& ctx) {
    auto query = s_.adapter->KeyColumnQuery();
    if (!query) return query.error();
    if (!*query) return {};
    logQuery(**query);
    auto rows = conn_->Query(ctx, (*query)->text, (*query)->args);
    if (!rows) return rows.error();
    return integerKey(**rows, 0);
  }

  // A server compares a text with the integer position as a number but
  // orders texts as texts: rows would be skipped.
  static Error integerKey(const Rows& rows, size_t at) {
    if (rows.IntegerColumn(at)) return {};
    return Errorf("the key column {} is not of an integer type", x::Quote(rows.Columns()[at]));
  }

  void logQuery(const Query& query) const {
    if (auto ev = s_.logger.Trace(); ev.Enabled()) {
      std::string args = "[";
      for (const auto& a : query.args) {
        if (args.size() > 1) args += ',';
        x::AppendJSONInt(args, a.value);
      }
      args += ']';
      ev.Str("query", query.text).RawJSON("args", args).Msg("Running query");
    }
  }

  // The batch of a result, from the row it stands on when `onRow` (one an
  // earlier batch had no room for), else from its next one: cut when it
  // ended before the result did, full or at `limit` rows read (when
  // positive). `onRow` then says whether it stopped on a row it did not
  // take.
  std::expected<poll, Error> readRows(const rt::Context& ctx, Rows& rows, int64_t amount, int64_t limit,
                                      bool& onRow) {
    const std::vector<std::string>& columns = rows.Columns();
    const Columns names = s_.adapter->ColumnNames();
    std::optional<size_t> keyAt, messageAt;
    struct additionalField {
      std::string name;
      size_t column;
    };
    std::vector<additionalField> additional;
    auto mapping = s_.logger.Trace();
    for (size_t i = 0; i < columns.size(); i++) {
      const std::string& c = columns[i];
      if (c == names.CheckpointColumn) {
        keyAt = i;
        mapping.Str("key", c);
      } else if (c == names.RawStringColumn) {
        messageAt = i;
        mapping.Str("rawstring", c);
      } else if (auto it = names.Additional.find(c); it != names.Additional.end()) {
        additional.push_back({it->second, i});
        mapping.Str("field." + it->second, "from:" + c);
      } else {
        mapping.Str("column." + c, "ignored");
      }
    }
    mapping.Msg("Query to event mapping");
    if (!keyAt) return std::unexpected(Errorf("column {} not found in resultset", x::Quote(names.CheckpointColumn)));
    if (Error err = integerKey(rows, *keyAt)) return std::unexpected(err);
    if (!messageAt) return std::unexpected(Errorf("column {} not found in resultset", x::Quote(names.RawStringColumn)));

    const domain::UpstreamLimits batchLimits = s_.limits.Merge({.MaxBatchSize = amount, .MaxEventSize = 0});
    const int64_t maxEvent = s_.limits.MaxEventSize;
    domain::MultiEventBatchBuilderWithLimits builder(batchLimits);
    const rt::Time pollTime = ctx.GetClock().Now();
    poll out;
    int64_t rowsRead = 0;
    bool stopped = false;  // the batch ended before the result did
    for (bool current = std::exchange(onRow, false); current || rows.Next(); current = false) {
      rowsRead++;
      auto keyText = rows.Value(*keyAt);
      int64_t key = 0;
      if (!keyText) {
        return std::unexpected(Errorf("could not read key column {}: the value is NULL", x::Quote(columns[*keyAt])));
      }
      const auto [end, ec] = std::from_chars(keyText->data(), keyText->data() + keyText->size(), key);
      if (ec != std::errc() || end != keyText->data() + keyText->size()) {
        return std::unexpected(Errorf("could not read key column {}: {} is not a 64-bit integer",
                                      x::Quote(columns[*keyAt]), x::Quote(*keyText)));
      }
      domain::FieldsBuilder fb;
      fb.Base(s_.fields).AddTimestamp(pollTime).Add("@collect.key", std::to_string(key));
      for (const auto& a : additional) fb.Add(a.name, std::string(rows.Value(a.column).value_or("")));
      domain::FieldsPtr fields = fb.Result();
      const std::string_view message = rows.Value(*messageAt).value_or("");
      const auto length = static_cast<int64_t>(message.size());
      if (!builder.AppendLine(message, fields)) {
        stopped = true;
        if (builder.Count() == 0) {
          if (auto alone = aloneIfTooLarge(message, fields, batchLimits)) {
            out.valueCuts.push_back({0, length, static_cast<int64_t>(alone->Event(0).line.size())});
            out.batch = std::move(alone);
            out.keys.push_back(key);
            break;
          }
        }
        onRow = true;
        break;
      }
      if (maxEvent > 0 && length > maxEvent) out.valueCuts.push_back({out.keys.size(), length, maxEvent});
      out.keys.push_back(key);
    }
    if (!stopped) {
      if (Error err = rows.Err()) return std::unexpected(err);
    }
    if (!out.batch) out.batch = builder.Result();
    out.cut = stopped || (limit > 0 && rowsRead >= limit);
    return out;
  }

  // A batch of this event alone, its line cut so that it fits the pipeline's
  // batch size, when the event exceeds that size; null when it exceeds only
  // the request (it waits for a larger one).
  domain::EventBatchPtr aloneIfTooLarge(std::string_view message, const domain::FieldsPtr& fields,
                                        const domain::UpstreamLimits& batchLimits) const {
    const int64_t maxBatch = s_.limits.MaxBatchSize;
    if (maxBatch <= 0 || batchLimits.MaxBatchSize != maxBatch) return nullptr;
    int64_t line = static_cast<int64_t>(message.size());
    if (s_.limits.MaxEventSize > 0) line = std::min(line, s_.limits.MaxEventSize);
    const int64_t room = std::max<int64_t>(0, maxBatch - domain::Size(fields));
    domain::MultiEventBatchBuilder b;
    b.AppendLine(message.substr(0, static_cast<size_t>(std::min(line, room))), fields);
    return b.Result();
  }

  SourceSettings s_;
  const domain::CheckpointKey key_;
  std::shared_ptr<mailbox> box_;
  databaseMetrics metrics_;
  std::optional<sourceutil::CutLog> cuts_;  // while Run runs
  std::unique_ptr<Conn> conn_;
  int64_t offset_ = 0;
  // The rows of a key that filled a whole poll, read from one result of the
  // key's own query, kept open from batch to batch until it ends: the
  // position moves past the key only then. Rows that share a key come in no
  // set order, so one result is the only way to read each of them once.
  struct keyRun {
    int64_t key = 0;
    Query query;
    uint64_t id = 0;             // for the KeyRunAccount
    std::unique_ptr<Rows> rows;  // once the query has run; on conn_
    bool onRow = false;          // rows stands on a row not yet taken
    int64_t handedOn = 0;        // rows of the key taken downstream
  };
  std::optional<keyRun> run_;
  // The last run of this Run that handed its key's last rows on: every
  // batch after it in the stream stands for its acknowledgement too.
  uint64_t finishedRun_ = KeyRunAccount::kNoRun;
};

}  // namespace

uint64_t KeyRunAccount::NewRun() {
  std::lock_guard lk(mu_);
  return next_++;
}

void KeyRunAccount::Behind(uint64_t run, int64_t position, int64_t rows, uint64_t finishedBefore) {
  std::lock_guard lk(mu_);
  cameOnce(finishedBefore);
  if (run > folded_) {
    runRows& r = runs_[run];
    if (r.state != runRows::once) {
      r.position = position;
      r.rows = std::max(r.rows, rows);
    }
  }
  settle();
}

void KeyRunAccount::cameOnce(uint64_t run) {
  if (run != kNoRun && run > folded_) runs_[run].state = runRows::once;
}

void KeyRunAccount::Moved(int64_t position, uint64_t run, uint64_t finishedBefore) {
  std::lock_guard lk(mu_);
  cameOnce(run);
  cameOnce(finishedBefore);
  for (auto& [id, r] : runs_) {
    if (r.state == runRows::open && r.position < position) r.state = runRows::sentAgain;
  }
  settle();
}

void KeyRunAccount::settle() {
  while (runs_.size() > kRunsKept) {
    auto oldest = runs_.begin();
    if (oldest->second.state != runRows::once) foldedRows_ += oldest->second.rows;
    folded_ = oldest->first;
    runs_.erase(oldest);
  }
  int64_t n = foldedRows_;
  for (const auto& [run, r] : runs_) {
    if (r.state != runRows::once) n += r.rows;
  }
  if (account_) account_->AddBehind(n - counted_);
  counted_ = n;
}

std::shared_ptr<interfaces::LogSource> New(SourceSettings settings) {
  return std::make_shared<source>(std::move(settings));
}

}  // namespace pivra::databases
