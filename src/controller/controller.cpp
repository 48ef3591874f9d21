#include "controller/controller.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "controller/generation.h"
#include "controller/schedulerone/scheduler.h"
#include "controller/sockets/manager.h"
#include "controller/source_meters.h"
#include "domain/signals.h"
#include "rt/mailbox.h"
#include "rt/oneshot.h"
#include "rt/tasks.h"

namespace pivra::controller {

namespace {

constexpr std::chrono::seconds kTickInterval{1};

// One started pipeline, from its start until its end has been processed.
struct pipelineRun {
  Pipeline pipeline;
  PipelineKey key;
  rt::Context ctx;  // what the source runs with
  PipelineDoneFunc onDone;
  std::shared_ptr<interfaces::Scheduler> scheduler;
  std::shared_ptr<interfaces::SchedulerPipeline> schedulerPipeline;
  // An actor's end is finished by the loop itself; a threaded pipeline's
  // thread waits for `processed` and then calls onDone on its own.
  bool actor = false;
  rt::OneShot<bool> processed;
};

struct newPipelineMsg {
  Pipeline pipeline;
  PipelineDoneFunc onDone;
  rt::Context ctx;
};
struct pipelineEndedMsg {
  std::shared_ptr<pipelineRun> run;
  Error err;
};
struct reportMsg {
  rt::OneShot<domain::PipelineReport> reply;
};
struct fatalErrorMsg {
  Error err;
  rt::OneShot<bool> taken;
};
struct ctxEndedMsg {};
struct tickMsg {};
struct drainDoneMsg {};

using message =
    std::variant<newPipelineMsg, pipelineEndedMsg, reportMsg, fatalErrorMsg, ctxEndedMsg, tickMsg, drainDoneMsg>;

// What the scheduler sees of a source whose generation is ending: requests
// pass only while the gate is open. Later ones are declined, which holds the
// source back until its pipeline is done while the queue's room goes to the
// sources that still hand over what they read.
class gatedSource final : public interfaces::LogSource {
 public:
  gatedSource(std::shared_ptr<interfaces::LogSource> source, std::shared_ptr<const RequestGate> gate)
      : source_(std::move(source)), gate_(std::move(gate)) {}
  void Produce(int64_t budget, std::shared_ptr<interfaces::ProduceHandle> handle) override {
    if (gate_->Open()) {
      source_->Produce(budget, std::move(handle));
    } else {
      handle->Decline();
    }
  }
  Error Run(const rt::Context& ctx, interfaces::LogSourceNotifier& notifier) override {
    return source_->Run(ctx, notifier);
  }

 private:
  const std::shared_ptr<interfaces::LogSource> source_;
  const std::shared_ptr<const RequestGate> gate_;
};

pivralog::Event& withSource(pivralog::Event& e, const Pipeline& p) {
  return e.Str("sourceType", p.sourceType).Str("sourceName", p.sourceName).Str("sourceIdentifier", p.sourceIdentifier);
}
pivralog::Event& withSource(pivralog::Event&& e, const Pipeline& p) { return withSource(e, p); }

}  // namespace

struct PipelineController::State {
  State() { std::tie(runDone, closeRunDone) = rt::WithCancel(rt::Context::Background()); }

  // Unbounded: no sender ever waits for the loop to be free, and a closed
  // mailbox (the loop has ended) refuses everything at once.
  rt::Mailbox<message> mailbox;
  // Cancelled when the loop has ended; whoever waits for the loop watches it.
  rt::Context runDone;
  rt::CancelFunc closeRunDone;

  // Pipelines submitted whose end the loop has not yet processed. Counting
  // from the submission, not from the start, lets Drain also cover a
  // submission still in the mailbox.
  std::mutex mu;
  std::condition_variable cv;
  int64_t active = 0;      // guarded by mu
  int64_t holds = 0;       // guarded by mu; see KeepServing
  bool loopEnded = false;  // guarded by mu

  bool CountUp() {
    std::lock_guard lk(mu);
    if (loopEnded) return false;
    active++;
    return true;
  }
  void CountDown() {
    std::lock_guard lk(mu);
    if (--active == 0) cv.notify_all();
  }
  void Drain() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return active == 0 || loopEnded; });
  }
  bool Hold() {
    std::lock_guard lk(mu);
    if (loopEnded) return false;
    holds++;
    return true;
  }
  void Release() {
    std::lock_guard lk(mu);
    if (--holds == 0) cv.notify_all();
  }
  // The loop's own end at a stop: the holds are waited for as well.
  void DrainAll() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return (active == 0 && holds == 0) || loopEnded; });
  }
  void EndLoop() {
    {
      std::lock_guard lk(mu);
      loopEnded = true;
      cv.notify_all();
    }
    closeRunDone();
    mailbox.Close();
  }

  // The threads of threaded pipelines. A thread announces its end as its
  // last step; the loop joins announced ones as it goes, the destructor the
  // rest.
  std::mutex threadsMu;
  std::unordered_map<uint64_t, std::thread> threads;  // guarded by threadsMu
  std::vector<uint64_t> finished;                     // guarded by threadsMu
  uint64_t nextThread = 0;                            // guarded by threadsMu

  template <class Fn>
  void StartThread(std::shared_ptr<State> self, Fn fn) {
    std::lock_guard lk(threadsMu);
    uint64_t id = nextThread++;
    threads.emplace(id, std::thread([self = std::move(self), id, fn = std::move(fn)]() mutable {
                      fn();
                      std::lock_guard lk(self->threadsMu);
                      self->finished.push_back(id);
                    }));
  }
  void Reap() {
    std::vector<std::thread> done;
    {
      std::lock_guard lk(threadsMu);
      for (uint64_t id : finished) {
        auto it = threads.find(id);
        done.push_back(std::move(it->second));
        threads.erase(it);
      }
      finished.clear();
    }
    for (auto& t : done) t.join();
  }
  void JoinAll() {
    std::unordered_map<uint64_t, std::thread> all;
    {
      std::lock_guard lk(threadsMu);
      all.swap(threads);
      finished.clear();
    }
    for (auto& [id, t] : all) t.join();
  }
};

namespace {

// The loop's own state, alive for one Run, touched only by its thread.
class controllerLoop {
 public:
  controllerLoop(std::shared_ptr<PipelineController::State> st, const rt::Context& ctx, pivralog::Logger logger,
                 std::shared_ptr<diagnostics::AllDiagnostics> diagnostics)
      : st_(std::move(st)), logger_(std::move(logger)), diagnostics_(std::move(diagnostics)) {
    // The schedulers run with a context of the loop's own, so that none of
    // them outlives the loop, whichever way it ends. It ends with the loop,
    // not with ctx: while the pipelines drain at a stop, a push source still
    // hands over what it had read (see syslog_setup.cpp), which takes the
    // scheduler's requests; gated sources are asked for nothing anyway.
    std::tie(ctx_, cancel_) = rt::WithCancel(rt::WithoutCancel(ctx));
    meters_ = NewSourceMeters(ctx_);
    auto* mailbox = &st_->mailbox;
    // Both callbacks are stopped before Run returns, so the raw pointer
    // stays valid for as long as they may run.
    ticker_ = ctx.GetClock().AfterFunc(kTickInterval, [mailbox] { mailbox->TrySend(tickMsg{}); });
    ctxEnded_ = rt::AfterDone(ctx, [mailbox] { mailbox->TrySend(ctxEndedMsg{}); });
  }

  Error Run() {
    Error result;
    for (bool done = false; !done;) {
      std::optional<message> m = st_->mailbox.Receive(rt::Context::Background());
      if (!m) break;  // not reached: nobody else closes the mailbox
      std::visit(
          [&](auto& msg) {
            using T = std::decay_t<decltype(msg)>;
            if constexpr (std::is_same_v<T, newPipelineMsg>) {
              onNewPipeline(msg);
            } else if constexpr (std::is_same_v<T, pipelineEndedMsg>) {
              onPipelineEnded(msg);
            } else if constexpr (std::is_same_v<T, reportMsg>) {
              onReport(msg);
            } else if constexpr (std::is_same_v<T, fatalErrorMsg>) {
              msg.taken.Set(true);
              result = msg.err;
              done = true;
            } else if constexpr (std::is_same_v<T, ctxEndedMsg>) {
              onContextEnded();
            } else if constexpr (std::is_same_v<T, tickMsg>) {
              onTick();
            } else if constexpr (std::is_same_v<T, drainDoneMsg>) {
              done = true;
            }
          },
          *m);
    }
    shutDown();
    return result;
  }

 private:
  void onNewPipeline(newPipelineMsg& msg) {
    Pipeline& p = msg.pipeline;
    auto& scheduler = schedulers_[p.queue->ID()];
    if (!scheduler) scheduler = schedulerone::NewScheduler(ctx_, p.queue, logger_);

    bool duplicate = false;
    auto entry = pipelines_.Create(p, &duplicate);
    auto run = std::make_shared<pipelineRun>();
    std::shared_ptr<interfaces::LogSource> requested = p.source;
    if (auto gate = msg.ctx.Value(kRequestGateKey)) requested = std::make_shared<gatedSource>(p.source, gate);
    run->schedulerPipeline =
        scheduler->NewPipeline(p.sourceName, p.sourceType, std::move(requested), p.transform, entry->Published(),
                               p.undelivered);
    if (duplicate) withSource(logger_.Warn(), p).Msg("Duplicate pipeline");
    withSource(logger_.Debug(), p).Msg("Starting pipeline");

    run->key = entry->Key();
    run->ctx = std::move(msg.ctx);
    run->onDone = std::move(msg.onDone);
    run->scheduler = scheduler;
    run->pipeline = std::move(p);
    start(std::move(run));
  }

  void start(std::shared_ptr<pipelineRun> run) {
    auto* actor = dynamic_cast<interfaces::ActorLogSource*>(run->pipeline.source.get());
    if (actor != nullptr) {
      run->actor = true;
      auto& notifier = run->schedulerPipeline->Notifier();
      const rt::Context ctx = run->ctx;
      // Never blocks: an actor reports its end from a shared executor.
      actor->Start(ctx, notifier, [st = st_, logger = logger_, run](Error err) mutable {
        logger.Trace().Err(err).Str("key", run->key.String()).Msg("Pipeline Run method returned.");
        st->mailbox.Send(rt::Context::Background(), pipelineEndedMsg{std::move(run), std::move(err)});
      });
      return;
    }
    st_->StartThread(st_, [st = st_, logger = logger_, run = std::move(run)] {
      rt::TaskScope task("pipeline " + run->key.String());
      Error err = run->pipeline.Run(run->ctx, run->schedulerPipeline->Notifier());
      logger.Trace().Err(err).Str("key", run->key.String()).Msg("Pipeline Run method returned.");
      if (!st->mailbox.Send(rt::Context::Background(), pipelineEndedMsg{run, err})) return;
      // The done function runs only once the loop has counted this pipeline
      // down, so a submitter waiting for it sees the pipeline gone.
      if (!run->processed.Get(st->runDone)) return;
      if (run->onDone) run->onDone(err);
    });
  }

  void onPipelineEnded(pipelineEndedMsg& msg) {
    pipelineRun& run = *msg.run;
    const Pipeline& p = run.pipeline;
    st_->CountDown();

    if (run.schedulerPipeline->Done()) {
      const std::string& queueID = p.queue->ID();
      logger_.Trace().Str("queueID", queueID).Msg("Scheduler stopped!");
      // Only this scheduler: a newer one under the same queue name stays.
      auto it = schedulers_.find(queueID);
      if (it != schedulers_.end() && it->second == run.scheduler) schedulers_.erase(it);
    }
    run.scheduler.reset();

    // The entry under this key may be a duplicate's that replaced ours; its
    // counts are taken all the same, as the one entry the key has.
    if (auto entry = pipelines_.Get(run.key)) {
      addPublished(p, entry->Published()->Load());
      pipelines_.Remove(run.key);
    }

    const Error& err = msg.err;
    if (!err || domain::IsSignal(err)) {
      pivralog::Event e = logger_.Debug();
      withSource(e, p);
      if (err) e.Str("signal", err.Message());
      e.Msg("pipeline finished successfully");
    } else {
      errors_.push_back(domain::PipelineError{p.sourceName, p.sourceIdentifier, err.Message()});
      withSource(logger_.Error().Err(err), p).Msg("pipeline failed");
    }

    if (run.actor) {
      if (run.onDone) std::exchange(run.onDone, nullptr)(err);
    } else {
      run.processed.Set(true);
    }
    st_->Reap();
  }

  void onReport(reportMsg& msg) {
    domain::PipelineReport report;
    report.Published = totals_;
    report.Errors = std::exchange(errors_, {});
    report.Problems = diagnostics_->ReadAllAndFlushOld();
    msg.reply.Set(std::move(report));
  }

  // Counts taken from a pipeline (at a tick, or at its end) go to its
  // source's total and meters.
  void addPublished(const Pipeline& p, const domain::PipelinePublished& taken) {
    totals_[p.sourceName] += taken;
    auto [bytes, events] = meters_->Get(p.sourceType, p.sourceName, p.queue->ID());
    bytes->Mark(static_cast<int64_t>(taken.Bytes));
    events->Mark(static_cast<int64_t>(taken.Events));
  }

  void onTick() {
    meters_->Clean();
    pipelines_.ForEach([&](ActivePipeline& a) { addPublished(a.Spec(), a.PublishedReset()); });
    ticker_->Reset(kTickInterval);
    st_->Reap();
  }

  // The loop keeps serving while the drain task waits: pipelines ending is
  // what lets the drain finish.
  void onContextEnded() {
    if (drain_.joinable()) return;
    drain_ = std::thread([st = st_, logger = logger_] {
      logger.Debug().Msg("Waiting for active pipelines to stop");
      st->DrainAll();
      st->mailbox.Send(rt::Context::Background(), drainDoneMsg{});
    });
  }

  void shutDown() {
    st_->EndLoop();
    // What is still queued is dropped: submissions are never started, and
    // pipelines whose end is here never get their done function called.
    while (st_->mailbox.TryReceive()) {
    }
    ticker_.reset();
    ctxEnded_.Stop();
    if (drain_.joinable()) drain_.join();
    cancel_();
    schedulers_.clear();
    st_->Reap();
    pivralog::L().Info().Msg("Pipelines stopped");
  }

  std::shared_ptr<PipelineController::State> st_;
  pivralog::Logger logger_;
  std::shared_ptr<diagnostics::AllDiagnostics> diagnostics_;
  rt::Context ctx_;
  rt::CancelFunc cancel_;

  Pipelines pipelines_;
  std::unordered_map<std::string, std::shared_ptr<interfaces::Scheduler>> schedulers_;
  std::map<std::string, domain::PipelinePublished> totals_;
  std::vector<domain::PipelineError> errors_;
  std::unique_ptr<SourceMeters> meters_;
  std::unique_ptr<rt::Timer> ticker_;
  rt::AfterDoneHandle ctxEnded_;
  std::thread drain_;
};

}  // namespace

PipelineController::PipelineController(Options options)
    : checkpointer_(std::move(options.checkpointer)),
      identitiesStore_(std::move(options.identitiesStore)),
      executor_(std::move(options.executor)),
      dataDirectory_(std::move(options.dataDirectory)),
      registry_(std::move(options.registry)),
      logger_(std::move(options.logger)),
      hostFields_(NewHostFields()),
      diagnostics_(diagnostics::NewDiagnostics()),
      sockets_(std::make_shared<sockets::SocketManager>(logger_)),
      state_(std::make_shared<State>()) {}

PipelineController::~PipelineController() { state_->JoinAll(); }

std::unique_ptr<PipelineController> NewPipelineController(Options options) {
  return std::make_unique<PipelineController>(std::move(options));
}

Error PipelineController::Run(const rt::Context& ctx) {
  return controllerLoop(state_, ctx, logger_, diagnostics_).Run();
}

void PipelineController::SubmitPipeline(const rt::Context& ctx, Pipeline pipeline, PipelineDoneFunc onDone) {
  if (ctx.Done() || !state_->CountUp()) return;
  if (!state_->mailbox.Send(ctx, newPipelineMsg{std::move(pipeline), std::move(onDone), ctx})) state_->CountDown();
}

domain::PipelineReport PipelineController::Report(const rt::Context& ctx) {
  rt::OneShot<domain::PipelineReport> reply;
  if (!state_->mailbox.Send(ctx, reportMsg{reply})) {
    // Nobody will answer; as callers expect, the wait still lasts until ctx
    // ends.
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    rt::WaitPoint wp("report after loop end");
    cv.wait(lk, ctx.StopToken(), [] { return false; });
    return {};
  }
  auto report = reply.Get(ctx);
  return report ? std::move(*report) : domain::PipelineReport{};
}

void PipelineController::Drain() { state_->Drain(); }

std::shared_ptr<void> PipelineController::KeepServing() {
  if (!state_->Hold()) return nullptr;
  return {state_.get(), [st = state_](void*) { st->Release(); }};
}

void PipelineController::FatalError(Error err) {
  rt::OneShot<bool> taken;
  if (!state_->mailbox.Send(rt::Context::Background(), fatalErrorMsg{std::move(err), taken})) return;
  // A fatal error raised after the loop ended (a second one, or one during
  // shut-down) is taken by nobody: give up once the loop has ended rather
  // than keep a queue's task waiting for good.
  taken.Get(state_->runDone);
}

}  // namespace pivra::controller
