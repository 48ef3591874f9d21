#include "controller/sink_workers.h"

#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/undelivered.h"
#include "metrics/metrics.h"
#include "rt/tasks.h"
#include "x/gofmt.h"

namespace pivra::controller {

namespace {

using UnitPtr = std::unique_ptr<interfaces::Batch>;
using Units = std::vector<UnitPtr>;
using SentAgainFunc = decltype(SetupSinkOptions::sentAgain);

const Error errConsumerStopped = Error::New("queue consumer stopped");
const Error errSenderStopped = Error::New("sink sender stopped");

// Runs fn when the scope is left, also by an exception.
template <class Fn>
class onExit {
 public:
  explicit onExit(Fn fn) : fn_(std::move(fn)) {}
  ~onExit() { fn_(); }
  onExit(const onExit&) = delete;
  onExit& operator=(const onExit&) = delete;

 private:
  Fn fn_;
};

// Shared by every worker of one sink; updated from their sending tasks.
struct sinkMetrics {
  std::shared_ptr<metrics::Meter> sentBytes;
  std::shared_ptr<metrics::Histogram> ingestLatency;
};

// One worker. The three tasks meet in the hand-over slots below, each a
// rendezvous: the reading task offers one queue batch and waits until the
// grouping task takes it, so it never holds more than that one; the sending
// task announces that it waits, and the grouping task hands it the whole
// current group. The grouping task alone owns the group and overflow lists.
class sinkWorker {
 public:
  sinkWorker(rt::Context ctx, std::string name, int64_t id, std::shared_ptr<interfaces::LogSinkManager> manager,
             std::unique_ptr<interfaces::LogSink> sink, std::shared_ptr<interfaces::Consumer> consumer,
             int64_t maxBatchSize, bool durable, std::shared_ptr<sinkMetrics> metrics, pivralog::Logger log,
             SentAgainFunc sentAgain, std::map<SourceID, SourceID> sentAgainUnder)
      : ctx_(std::move(ctx)),
        name_(std::move(name)),
        clock_(ctx_.ClockPtr()),
        id_(id),
        manager_(std::move(manager)),
        sink_(std::move(sink)),
        consumer_(std::move(consumer)),
        maxBatchSize_(maxBatchSize),
        durable_(durable),
        metrics_(std::move(metrics)),
        log_(std::move(log)),
        sentAgain_(std::move(sentAgain)),
        sentAgainUnder_(std::move(sentAgainUnder)) {}

  // The grouping task. `groupCtx` is the context of the task group it runs
  // in: its end winds the worker down (nothing more is read, what the worker
  // holds is delivered), while the end of the set-up's context stops it at
  // once.
  Error Run(const rt::Context& groupCtx) {
    // The worker context derives from the set-up's context (its clock and
    // registry).
    auto [base, cancel] = rt::WithCancel(ctx_);
    Error err;
    Error taskErr;
    {
      // Its context (a child of `base`) is the worker context: it also ends
      // when the reading or sending task fails to start or throws.
      rt::TaskGroup tasks(base);
      rt::AfterDoneHandle wake = rt::AfterDone(tasks.Context(), [this] {
        {
          std::lock_guard lk(mu_);
          stopping_ = true;
        }
        groupCv_.notify_one();
        readCv_.notify_one();
        sendCv_.notify_one();
      });
      auto [readCtx, stopReading] = rt::WithCancel(tasks.Context());
      rt::AfterDoneHandle windDown = rt::AfterDone(groupCtx, [this, stop = stopReading] {
        {
          std::lock_guard lk(mu_);
          windingDown_ = true;
        }
        groupCv_.notify_one();
        stop();
      });
      tasks.Go(name_ + " read", [this, readCtx = readCtx](rt::Context) {
        read(readCtx);
        return Error();
      });
      tasks.Go(name_ + " send", [this](rt::Context wctx) {
        send(wctx);
        return Error();
      });
      err = group(tasks.Context());
      {
        std::lock_guard lk(mu_);
        sendClosed_ = true;
      }
      sendCv_.notify_one();
      cancel();
      taskErr = tasks.Wait();
      windDown.Stop();
      wake.Stop();
    }
    return taskErr ? taskErr : err;
  }

 private:
  // Waiters are woken after the lock is released (the condition variables
  // outlive every task), so that a woken task does not block on the lock.
  Error group(const rt::Context& wctx) {
    // Declared before the lock, so that batches still held are destroyed
    // after it is released.
    Units current;
    Units overflow;
    int64_t currentBytes = 0;
    int64_t overflowBytes = 0;
    std::unique_lock lk(mu_);
    for (;;) {
      // Reading pauses once the next group is full; the sending task then
      // frees it.
      const bool canRead = currentBytes + overflowBytes < maxBatchSize_;
      // Winding down, the worker is done once nothing is read any more and
      // the sending task waits with nothing left to hand it (an empty group
      // means an empty overflow list too).
      auto readingEnded = [&] {
        return readClosed_ && (windingDown_ ? current.empty() && senderWaiting_ : canRead);
      };
      // A durable queue sends again what was never acknowledged, so winding
      // down, the worker starts no further delivery: one that began late in
      // the grace would be abandoned after the receiver took it, and sent
      // twice. The groups it holds go back unacknowledged.
      auto handsBack = [&] { return windingDown_ && durable_ && senderWaiting_; };
      {
        rt::WaitPoint wp("sink worker grouping");
        groupCv_.wait(lk, [&] {
          return handsBack() || (canRead && offered_) || readingEnded() ||
                 (senderWaiting_ && !current.empty()) || senderDone_ || stopping_;
        });
      }
      if (handsBack()) return Error();
      // A batch on offer is taken before the group is handed over, so that
      // groups fill up while batches arrive faster than the sink takes them.
      if (canRead && offered_) {
        UnitPtr b = std::move(offered_);
        lk.unlock();
        readCv_.notify_one();
        const int64_t n = totalBatchSizes(std::span<const UnitPtr>(&b, 1), {});
        // A batch larger than the limit on its own still makes a group.
        if (!current.empty() && currentBytes + n > maxBatchSize_) {
          overflow.push_back(std::move(b));
          overflowBytes += n;
        } else {
          current.push_back(std::move(b));
          currentBytes += n;
        }
        lk.lock();
        continue;
      }
      if (senderWaiting_ && !current.empty()) {
        handed_ = std::move(current);
        senderWaiting_ = false;
        lk.unlock();
        sendCv_.notify_one();
        current = std::move(overflow);
        overflow = Units();
        currentBytes = overflowBytes;
        overflowBytes = 0;
        lk.lock();
        continue;
      }
      if (senderDone_) return wctx.Done() ? Error() : errSenderStopped;
      if (stopping_) return Error();
      if (readingEnded()) return wctx.Done() || windingDown_ ? Error() : errConsumerStopped;
    }
  }

  void read(const rt::Context& wctx) {
    onExit closed([this] {
      {
        std::lock_guard lk(mu_);
        readClosed_ = true;
      }
      groupCv_.notify_one();
    });
    for (;;) {
      UnitPtr b = consumer_->Get(wctx);
      if (!b) return;
      std::unique_lock lk(mu_);
      // When the worker is stopping, a batch not yet taken is dropped
      // unacknowledged, so a durable queue delivers it again. Winding down
      // is no reason: what the queue handed out is delivered.
      if (stopping_) return;
      offered_ = std::move(b);
      lk.unlock();
      groupCv_.notify_one();
      lk.lock();
      {
        rt::WaitPoint wp("sink worker hand-over");
        readCv_.wait(lk, [&] { return !offered_ || stopping_; });
      }
      if (offered_) {
        b = std::move(offered_);
        lk.unlock();
        return;
      }
    }
  }

  void send(const rt::Context& wctx) {
    onExit done([this] {
      {
        std::lock_guard lk(mu_);
        senderWaiting_ = false;
        senderDone_ = true;
      }
      groupCv_.notify_one();
    });
    for (;;) {
      Units units;
      {
        std::unique_lock lk(mu_);
        senderWaiting_ = true;
        lk.unlock();
        groupCv_.notify_one();
        lk.lock();
        {
          rt::WaitPoint wp("sink worker next group");
          sendCv_.wait(lk, [&] { return !handed_.empty() || sendClosed_ || stopping_; });
        }
        senderWaiting_ = false;
        if (wctx.Done() || handed_.empty()) return;
        units = std::move(handed_);
        handed_ = Units();
      }
      if (!deliver(wctx, units)) return;
    }
  }

  // Tells, per source that published into the queue, the events of an
  // abandoned delivery that the durable queue sends again. The queue keeps
  // no source with its records, so each event's collection fields name the
  // source that first read it, and sentAgainUnder_ whom that stands for here.
  void countSentAgain(const std::vector<domain::EventBatchPtr>& batches) {
    using Named = std::pair<std::string_view, std::string_view>;
    std::map<Named, int64_t> byOrigin;
    for (const domain::EventBatchPtr& b : batches) {
      for (int64_t i = 0; i < b->Count(); i++) {
        const domain::Fields* f = b->Event(i).fields;
        byOrigin[{domain::Get(f, "@collect.source_name").first, domain::Get(f, "@collect.source_type").first}]++;
      }
    }
    std::map<SourceID, int64_t> bySource;
    for (const auto& [origin, n] : byOrigin) {
      SourceID id{std::string(origin.first), std::string(origin.second)};
      auto under = sentAgainUnder_.find(id);
      bySource[under == sentAgainUnder_.end() ? std::move(id) : under->second] += n;
    }
    for (const auto& [source, n] : bySource) sentAgain_(source.name, source.type, n);
  }

  // The parts of a delivery's result, each with its events and its error: a
  // sink that split the group says how each part ended, any other result
  // stands for all `events`.
  static std::vector<interfaces::PartsError::Part> partsOf(const Error& err, int64_t events) {
    if (const auto* p = err.As<interfaces::PartsError>()) return p->Parts();
    return {{events, err}};
  }

  // With a queue that keeps nothing, it acknowledges in order, so its
  // sources hear here, not from the acknowledgement, what reached the sink:
  // a part delivered did arrive, whatever happens to the deliveries before
  // it, and one abandoned after a request of it left may have. One abandoned
  // before any of its requests could reach the receiver stays as if never
  // handed over, and so does one given up (it is counted where it is given
  // up, or lost with the rest when the delivery was abandoned).
  static void tellSources(const std::vector<domain::EventBatchPtr>& batches,
                          const std::vector<interfaces::PartsError::Part>& parts) {
    size_t b = 0;
    int64_t used = 0;  // events of batches[b] told already
    for (const auto& part : parts) {
      std::optional<domain::Delivery> how;
      if (!part.err) {
        how = domain::Delivery::Succeeded;
      } else if (part.err.Is(rt::ErrCanceled) && !NotSent(part.err)) {
        how = domain::Delivery::Abandoned;
      }
      for (int64_t left = part.events; left > 0 && b < batches.size();) {
        const int64_t n = std::min(left, batches[b]->Count() - used);
        if (how) domain::Delivered(*batches[b], *how, n);
        left -= n;
        used += n;
        if (used == batches[b]->Count()) {
          b++;
          used = 0;
        }
      }
    }
  }

  // Delivers one group; false when the delivery was abandoned.
  bool deliver(const rt::Context& wctx, Units& units) {
    std::vector<domain::EventBatchPtr> batches;
    size_t n = 0;
    for (const UnitPtr& u : units) n += u->Batches().size();
    batches.reserve(n);
    int64_t events = 0;
    for (const UnitPtr& u : units) {
      for (domain::EventBatchPtr& b : u->Batches()) {
        if (!b) continue;
        events += b->Count();
        batches.push_back(std::move(b));
      }
    }
    log_.Debug().Msgf("Sending {} batches on worker {}", batches.size(), id_);
    const int64_t size = domain::BatchSize(batches);
    const Error err = sink_->Receive(wctx, batches);
    if (err.Is(rt::ErrCanceled) && durable_ && sentAgain_) countSentAgain(batches);
    if (!durable_) tellSources(batches, partsOf(err, events));
    if (!err) {
      metrics_->sentBytes->Mark(size);
      const rt::Time now = clock_->Now();
      for (const domain::EventBatchPtr& b : batches) {
        const domain::EventBatchInfo info = b->Info();
        if (!info.HasCollectedAt()) continue;
        metrics_->ingestLatency->Update(
            std::chrono::duration_cast<std::chrono::milliseconds>(now - info.CollectedAt).count());
      }
    }
    batches.clear();  // the release, whatever the result
    if (err.Is(rt::ErrCanceled)) return false;
    if (err) {
      int64_t givenUp = 0;
      for (const auto& part : partsOf(err, events)) givenUp += part.err ? part.events : 0;
      log_.Error().Err(err).Int("count", givenUp).Msg("Failed sink receive.");
    }
    for (const UnitPtr& u : units) u->ACK();
    return true;
  }

  const rt::Context ctx_;
  const std::string name_;  // of the grouping task; the other two add to it
  const std::shared_ptr<rt::Clock> clock_;
  const int64_t id_;
  // Kept for as long as its LogSink: a sink may share state through it.
  const std::shared_ptr<interfaces::LogSinkManager> manager_;
  const std::unique_ptr<interfaces::LogSink> sink_;
  const std::shared_ptr<interfaces::Consumer> consumer_;
  const int64_t maxBatchSize_;
  const bool durable_;  // the queue sends again what is not acknowledged
  const std::shared_ptr<sinkMetrics> metrics_;
  const pivralog::Logger log_;
  const SentAgainFunc sentAgain_;
  const std::map<SourceID, SourceID> sentAgainUnder_;

  std::mutex mu_;
  std::condition_variable groupCv_;  // the grouping task waits here
  std::condition_variable readCv_;   // the reading task waits for its batch to be taken
  std::condition_variable sendCv_;   // the sending task waits for a group
  bool stopping_ = false;       // guarded by mu_: the worker context ended
  bool windingDown_ = false;    // guarded by mu_: the task group's context ended
  UnitPtr offered_;             // guarded by mu_: reading -> grouping
  bool readClosed_ = false;     // guarded by mu_: the reading task ended
  Units handed_;                // guarded by mu_: grouping -> sending
  bool senderWaiting_ = false;  // guarded by mu_: the sending task waits for a group
  bool sendClosed_ = false;     // guarded by mu_: no more groups will come
  bool senderDone_ = false;     // guarded by mu_: the sending task ended
};

}  // namespace

int64_t totalBatchSizes(std::span<const std::unique_ptr<interfaces::Batch>> a,
                        std::span<const std::unique_ptr<interfaces::Batch>> b) {
  int64_t n = 0;
  for (const auto& u : a) n += domain::BatchSize(u->Batches());
  for (const auto& u : b) n += domain::BatchSize(u->Batches());
  return n;
}

SinkManagerResult createSink(const rt::Context& ctx, const std::string& sinkName, const config::Sink& sink,
                             SinkFactoryOptions options) {
  const std::string type = sink.SinkType().String();
  SinkFactoryFunc factory = LookupSinkFactory(type);
  if (!factory) return std::unexpected(Errorf("unsupported sink type: {}", x::Quote(type)));
  return factory(ctx, sinkName, sink, options);
}

Error setupSinks(const rt::Context& ctx, rt::TaskGroup& group, const std::string& sinkName, const config::Sink& sink,
                 std::shared_ptr<interfaces::Queue> queue, SetupSinkOptions options) {
  // Both would stall the sink without a word: with no worker nothing reads
  // the queue, and with no room in a group a worker never reads; either way
  // the sources are held back for good once the queue is full.
  if (options.workers < 1) {
    return Errorf("sink {}: workers must be at least 1, got {}", x::Quote(sinkName), options.workers);
  }
  // The scheduler asks the sources for at most the queue's maximum, and the
  // workers group up to the sink's.
  for (const int64_t max : {queue->Limits().MaxBatchSize, options.limits.MaxBatchSize}) {
    if (max <= 0) return Errorf("sink {}: maximum batch size must be positive, got {}", x::Quote(sinkName), max);
  }

  SinkManagerResult manager = createSink(
      ctx, sinkName, sink,
      SinkFactoryOptions{.diagnostics = options.diagnostics, .logger = options.logger, .loopback = options.loopback});
  metrics::NewGauge(ctx, "workers")->Update(options.workers);
  auto m = std::make_shared<sinkMetrics>();
  m->sentBytes = metrics::NewMeter(ctx, "sent_bytes");
  m->ingestLatency = metrics::NewHistogram(ctx, "ingest_latency");
  if (!manager) return manager.error();

  for (int64_t i = 0; i < options.workers; i++) {
    std::unique_ptr<interfaces::LogSink> sinkWorkerSink;
    if (Error err = (*manager)->NewWorker(sinkWorkerSink)) return err;
    std::shared_ptr<interfaces::Consumer> consumer = queue->Consumer();
    pivralog::Logger log = options.logger.With().Int("workerID", i).Logger();
    std::string name = fmt::format("sink {} worker {}", sinkName, i);
    auto w = std::make_shared<sinkWorker>(ctx, name, i, *manager, std::move(sinkWorkerSink), std::move(consumer),
                                          options.limits.MaxBatchSize, queue->Durable(), m, std::move(log),
                                          options.sentAgain, options.sentAgainUnder);
    // The workers keep the queue: a queue shuts down when its last owner
    // lets go, and when a generation ends its other owners (its metrics)
    // let go before the cancellation reaches the workers, which would then
    // take the stopped queue for a failure.
    group.Go(std::move(name), [w = std::move(w), queue](rt::Context groupCtx) {
      return w->Run(groupCtx);
    });
  }
  return Error();
}

}  // namespace pivra::controller
