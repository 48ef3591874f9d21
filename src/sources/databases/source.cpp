#include "sources/databases/source.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "metrics/metrics.h"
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
    s_.logger.Trace().Msg("Started Run");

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
      notifier.DataAvailable(ctx, s_.limits.MaxBatchSize);
      ticker = ctx.GetClock().AfterFunc(kAnnounceInterval, [box = box_] {
        std::lock_guard lock(box->mu);
        box->tick = true;
        box->cv.notify_all();
      });
      result = loop(ctx, notifier, *ticker);
    }

    if (ticker) ticker->Stop();
    if (conn_) {
      if (Error err = conn_->Close()) s_.logger.Error().Err(err).Msg("Could not close database connection.");
      conn_.reset();
    }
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
        if (Error err = handleProduceRequest(ctx, req)) return ctx.Done() ? Error() : err;
        continue;
      }
      box_->tick = false;
      lock.unlock();
      ticker.Reset(kAnnounceInterval);
      notifier.DataAvailable(ctx, s_.limits.MaxBatchSize);
    }
  }

  Error handleProduceRequest(const rt::Context& ctx, const produceRequest& req) {
    auto query = s_.adapter->SelectQuery(offset_, s_.common.limit);
    if (!query) return query.error();
    if (auto ev = s_.logger.Trace(); ev.Enabled()) {
      std::string args = "[";
      for (const auto& a : query->args) {
        if (args.size() > 1) args += ',';
        x::AppendJSONInt(args, a.value);
      }
      args += ']';
      ev.Str("query", query->text).RawJSON("args", args).Msg("Running query");
    }

    rt::Clock& clock = ctx.GetClock();
    const rt::Time queryStart = clock.Now();
    auto rows = conn_->Query(ctx, query->text, query->args);
    if (!rows) return rows.error();
    metrics_.queryExecutionTime->UpdateSince(queryStart);
    const rt::Time extractStart = clock.Now();

    auto built = readRows(ctx, **rows, req.amount);
    rows->reset();  // the rest of the result is discarded
    if (!built) return built.error();
    auto& [batch, lastKey] = *built;

    const int64_t count = batch->Count();
    const rt::Time now = clock.Now();
    metrics_.resultExtractionTime->UpdateSince(extractStart);
    metrics_.rowsPerExecution->Update(count);
    metrics_.latestPollTimestamp->Update(unixMillis(now));

    if (count == 0) {
      s_.logger.Trace().Msg("No events returned by query");
      req.handle->Submit(ctx, domain::MultiBatch(), 0);
      return {};
    }
    metrics_.latestEventTimestamp->Update(unixMillis(now));
    s_.logger.Debug().Int("count", count).Int("newOffset", lastKey).Msg("Received events from query");
    auto ack = [checkpointer = s_.checkpointer, key = key_, lastKey] {
      checkpointer->Update(key, domain::Position{.Offset = lastKey});
    };
    if (req.handle->Submit(ctx, domain::SingleBatch(std::move(batch), "", std::move(ack)), s_.limits.MaxBatchSize)) {
      offset_ = lastKey;
    }
    return {};
  }

  // The batch of one result and the key of its last event.
  std::expected<std::pair<domain::EventBatchPtr, int64_t>, Error> readRows(const rt::Context& ctx, Rows& rows,
                                                                           int64_t amount) {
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
    if (!messageAt) return std::unexpected(Errorf("column {} not found in resultset", x::Quote(names.RawStringColumn)));

    const domain::UpstreamLimits batchLimits = s_.limits.Merge({.MaxBatchSize = amount, .MaxEventSize = 0});
    domain::MultiEventBatchBuilderWithLimits builder(batchLimits);
    const rt::Time pollTime = ctx.GetClock().Now();
    std::vector<int64_t> keys;
    int64_t rowsRead = 0;
    bool stopped = false;  // the batch ended before the result did
    domain::EventBatchPtr alone;
    while (rows.Next()) {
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
      if (!builder.AppendLine(message, fields)) {
        stopped = true;
        if (builder.Count() == 0) alone = aloneIfTooLarge(message, fields, batchLimits);
        if (alone) keys.push_back(key);
        break;
      }
      keys.push_back(key);
    }
    if (!stopped) {
      if (Error err = rows.Err()) return std::unexpected(err);
    }
    if (alone) return std::pair{std::move(alone), keys.back()};

    domain::EventBatchPtr batch = builder.Result();
    const bool cutByLimit = s_.common.limit > 0 && rowsRead >= s_.common.limit;
    if ((stopped || cutByLimit) && !keys.empty()) {
      // Rows sharing the last key may continue past what was read; the next
      // query asks for greater keys only, so that run waits for it.
      size_t n = keys.size();
      while (n > 0 && keys[n - 1] == keys.back()) n--;
      if (n > 0 && n < keys.size()) {
        std::vector<int64_t> keep(n);
        for (size_t i = 0; i < n; i++) keep[i] = static_cast<int64_t>(i);
        batch = static_cast<domain::MultiEventBatch&>(*batch).TakeSubset(keep);
        keys.resize(n);
      }
    }
    return std::pair{std::move(batch), keys.empty() ? offset_ : keys.back()};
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
  std::unique_ptr<Conn> conn_;
  int64_t offset_ = 0;
};

}  // namespace

std::shared_ptr<interfaces::LogSource> New(SourceSettings settings) {
  return std::make_shared<source>(std::move(settings));
}

}  // namespace pivra::databases
