#include "controller/setup_pipelines.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "controller/controller.h"
#include "controller/generation.h"
#include "controller/restart.h"
#include "controller/sink_workers.h"
#include "controller/sockets/manager.h"
#include "controller/source_factories.h"
#include "controller/transform_chain.h"
#include "loopback/ring.h"
#include "metrics/metrics.h"
#include "queue/setup.h"
#include "x/gofmt.h"

namespace pivra::controller {

namespace {

constexpr int64_t kDefaultMaxBatchSize = 16'777'216;
constexpr int64_t kDefaultMaxEventSize = 1'048'576;
constexpr int64_t kTessaryMaxBatchSize = 1'048'576;

domain::UpstreamLimits explicitLimits(const config::CommonSink& common) {
  return {.MaxBatchSize = common.maxBatchSize.OrZero(), .MaxEventSize = common.maxEventSize.OrZero()};
}

// Makes a configured source and its transforms, under the context given for
// this attempt and with its tasks in the group given.
using sourceStart = std::function<Error(const rt::Context&, rt::TaskGroup&)>;

// One attempt, under a context of its own: what a failed attempt registered
// or started goes with it, so the next one starts afresh.
Error startAttempt(const rt::Context& ctx, rt::TaskGroup& tasks, const sourceStart& start) {
  auto [attemptCtx, cancel] = rt::WithCancel(ctx);
  Error err = start(attemptCtx, tasks);
  if (err) cancel();
  return err;
}

// Starts the source; when that fails, tries again every kRestartDelay in a
// task of `tasks`, until it starts or the generation's gate closes.
void startOrRetry(const rt::Context& ctx, rt::TaskGroup& tasks, sourceStart start, const pivralog::Logger& logger) {
  Error err = startAttempt(ctx, tasks, start);
  if (!err) return;
  LogSourceStartFailed(logger, err);
  tasks.Go("source start retry", [ctx, &tasks, start = std::move(start), logger](rt::Context taskCtx) -> Error {
    const std::shared_ptr<RequestGate> gate = ctx.Value(kRequestGateKey);
    for (;;) {
      if (rt::SleepFor(taskCtx, kRestartDelay)) return {};
      if (gate && !gate->Open()) return {};
      Error err = startAttempt(ctx, tasks, start);
      if (!err) return {};
      LogSourceStartFailed(logger, err);
    }
  });
}

// Whether what the source read and did not deliver is read again from its
// position: everything but the push sources, which keep no position.
bool keepsPosition(const config::Source& source) {
  return !(source.Is<config::SourceSyslog>() || source.Is<config::SourceSyslogTLS>() ||
           source.Is<config::SourceCmd>() || source.Is<config::SourceInternal>());
}

SourceID idOf(const std::string& name, const config::Source& source) { return {name, source.SourceType().String()}; }

// The sources whose events reach the loopback ring of `ringName` (the
// sources that first read them): those that write into it, and those whose
// events reach the ring an internal source that writes into it reads.
// `seen` holds the rings already followed, so a loop in the file ends.
void originsOf(const std::map<std::string, config::Source>& sources, const std::string& ringName,
               std::set<std::string>& seen, std::vector<SourceID>& out) {
  if (!seen.insert(ringName).second) return;
  for (const auto& [name, source] : sources) {
    if (source.CommonSource().sink != ringName) continue;
    if (const auto* internal = source.If<config::SourceInternal>()) {
      originsOf(sources, internal->from, seen, out);
    } else {
      out.push_back(idOf(name, source));
    }
  }
}

}  // namespace

std::map<SourceID, SourceID> SentAgainUnder(const std::map<std::string, config::Source>& sources,
                                            const std::string& sinkName) {
  std::map<SourceID, SourceID> under;
  for (const auto& [name, source] : sources) {
    if (source.CommonSource().sink != sinkName) continue;
    const SourceID id = idOf(name, source);
    under.insert_or_assign(id, id);
  }
  for (const auto& [name, source] : sources) {
    const auto* internal = source.If<config::SourceInternal>();
    if (internal == nullptr || internal->common.sink != sinkName) continue;
    std::set<std::string> seen;
    std::vector<SourceID> origins;
    originsOf(sources, internal->from, seen, origins);
    for (SourceID& origin : origins) under.try_emplace(std::move(origin), idOf(name, source));
  }
  return under;
}

domain::UpstreamLimits getSinkUpstreamLimits(const config::Sink& sink) {
  domain::UpstreamLimits limits{.MaxBatchSize = kDefaultMaxBatchSize, .MaxEventSize = kDefaultMaxEventSize};
  if (sink.Is<config::SinkTessary>()) limits.MaxBatchSize = kTessaryMaxBatchSize;
  const config::CommonSink common = sink.CommonSink();
  common.maxBatchSize.Do([&](int64_t v) { limits.MaxBatchSize = v; });
  common.maxEventSize.Do([&](int64_t v) { limits.MaxEventSize = v; });
  return limits;
}

domain::UpstreamLimits getMinimumLimitsForLoopbackSink(const domain::UpstreamLimits& settingsLimits,
                                                       const std::string& loopbackSinkName,
                                                       const std::map<std::string, config::Sink>& sinks,
                                                       const std::map<std::string, config::Source>& sources,
                                                       const pivralog::Logger& logger) {
  domain::UpstreamLimits limits = settingsLimits;
  for (const auto& [name, source] : sources) {
    const auto* internal = source.If<config::SourceInternal>();
    if (internal == nullptr || internal->from != loopbackSinkName) continue;
    auto sink = sinks.find(internal->common.sink);
    if (sink == sinks.end()) continue;
    limits = limits.Merge(explicitLimits(sink->second.CommonSink()));
  }
  if (limits != settingsLimits) {
    logger.Info()
        .Int("maxBatchSize", settingsLimits.MaxBatchSize)
        .Int("maxEventSize", settingsLimits.MaxEventSize)
        .Msg("Reducing limits for shared queue");
  }
  return limits;
}

domain::FieldsPtr createBaseFields(const std::string& sourceName, const config::Source& source,
                                   domain::FieldsPtr hostFields) {
  auto b = domain::Extend(std::move(hostFields));
  b.Add("@collect.source_name", sourceName);
  b.Add("@collect.source_type", source.SourceType().String());
  source.CommonSource().parser.Do([&](const std::string& parser) { b.AddInternal("parser", parser); });
  return b.Result();
}

Error PipelineController::SetupPipelines(const rt::Context& ctx, rt::TaskGroup& group,
                                         const std::map<std::string, config::Source>& sources,
                                         const std::map<std::string, config::Sink>& sinks,
                                         const config::Settings& settings) {
  // Sockets first: those no source names any more are closed before the
  // new ones are bound, so an address can move from one source to another.
  if (Error err = sockets_->SetupFromSources(sources)) return err;
  // Shared by the generation's loopback sinks and internal sources; its
  // rings go with the generation.
  const auto loopbackManager = std::make_shared<loopback::Manager>(logger_);
  const domain::UpstreamLimits settingsLimits{.MaxBatchSize = settings.maxBatchSize,
                                              .MaxEventSize = settings.maxEventSize};
  // Started first: whatever the set-up gets to start, the generation's end
  // takes down. The loop serves its sources until that end, though the
  // agent may be stopping already.
  const std::shared_ptr<generation> gen = generation::Start(ctx, group, logger_, KeepServing());
  struct setUpOnReturn {
    generation& g;
    ~setUpOnReturn() { g.SetUp(); }
  } setUp{*gen};
  gen->SetRings(loopbackManager);

  if (sinks.empty()) logger_.Info().Msg("No sinks constructed from config.");

  std::map<std::string, std::shared_ptr<interfaces::Queue>> queues;
  std::vector<std::string> queueDirectories;
  for (const auto& [sinkName, sink] : sinks) {
    const config::CommonSink common = sink.CommonSink();
    domain::UpstreamLimits limits = getSinkUpstreamLimits(sink).Merge(settingsLimits);
    config::Queue queueRecord = common.queue;
    int64_t workers = common.workers;
    if (sink.Is<config::SinkLoopback>()) {
      // The internal sources read the ring this sink writes, whatever the
      // file says about its queue: one worker, no buffering of its own, and
      // limits that also fit the sinks those sources feed.
      limits = getMinimumLimitsForLoopbackSink(settingsLimits, sinkName, sinks, sources, logger_);
      queueRecord = config::QueueNop{.common = {.fullAction = config::QueueFullAction("pause")}};
      workers = 1;
    }
    if (const auto* disk = queueRecord.If<config::QueueDisk>()) {
      queueDirectories.push_back(queue::storageDirWithDefault(disk->storageDir, dataDirectory_, sinkName));
    }
    const std::string queueType = queueRecord.QueueType().String();
    const std::string sinkType = sink.SinkType().String();

    const pivralog::Logger queueLogger = logger_.With().Str("queueName", sinkName).Str("queueType", queueType).Logger();
    const pivralog::Logger sinkLogger = logger_.With().Str("sinkName", sinkName).Str("sinkType", sinkType).Logger();
    sinkLogger.Info()
        .Int("maxBatchSize", limits.MaxBatchSize)
        .Int("maxEventSize", limits.MaxEventSize)
        .Msg("Effective limits in sink");

    auto queue = queue::SetupQueue(
        metrics::WithPrefixChildRegistry(gen->QueuesContext(), "queues", sinkName, queueType), queueRecord, sinkName,
        dataDirectory_, workers,
        queue::SetupOptions{.limits = limits,
                            .logger = queueLogger,
                            .fatalError = [this](Error err) { FatalError(std::move(err)); }});
    if (!queue) return queue.error();
    gen->AddQueue(*queue);

    Error err = setupSinks(metrics::WithPrefixChildRegistry(gen->WorkersContext(), "sinks", sinkName, sinkType),
                           sink.Is<config::SinkLoopback>() ? gen->RingWriters() : gen->Workers(**queue), sinkName,
                           sink, *queue,
                           SetupSinkOptions{.workers = workers,
                                            .diagnostics = diagnostics_->Register(sinkName),
                                            .limits = limits,
                                            .logger = sinkLogger,
                                            .loopback = loopbackManager,
                                            // Weak: the workers live in the generation's groups.
                                            .sentAgain = [weak = std::weak_ptr<generation>(gen)](
                                                             const std::string& sourceName,
                                                             const std::string& sourceType, int64_t events) {
                                              if (auto g = weak.lock()) g->SentAgain(sourceName, sourceType, events);
                                            },
                                            .sentAgainUnder = SentAgainUnder(sources, sinkName)});
    if (err) return err;
    queues[sinkName] = std::move(*queue);
  }

  {
    // Kept from every generation: a reload that moves a queue leaves its
    // file where it was, and a pattern that matches it must not read it.
    std::lock_guard lk(queueDirectoriesMu_);
    for (auto& d : queueDirectories) {
      if (std::find(queueDirectories_.begin(), queueDirectories_.end(), d) == queueDirectories_.end()) {
        queueDirectories_.push_back(std::move(d));
      }
    }
  }

  if (sources.empty()) logger_.Info().Msg("No sources constructed from config.");

  // Internal sources first: their readers then exist before any other source
  // can write to a loopback sink, so none of the generation's first batches
  // is written to a ring that nobody reads yet.
  std::vector<std::pair<const std::string*, const config::Source*>> ordered;
  for (const auto& [name, source] : sources) {
    if (source.Is<config::SourceInternal>()) ordered.emplace_back(&name, &source);
  }
  for (const auto& [name, source] : sources) {
    if (!source.Is<config::SourceInternal>()) ordered.emplace_back(&name, &source);
  }
  for (const auto& [namePtr, sourcePtr] : ordered) {
    const std::string& sourceName = *namePtr;
    const config::Source& source = *sourcePtr;
    const std::string sourceType = source.SourceType().String();
    const config::CommonSource common = source.CommonSource();
    const pivralog::Logger logger =
        logger_.With().Str("sourceName", sourceName).Str("sourceType", sourceType).Logger();

    sourceFactoryFunc factory = lookupSourceFactory(sourceType);
    if (!factory) {
      return Errorf("source {} specifies an unsupported source type {}", x::Quote(sourceName), x::Quote(sourceType));
    }
    auto queue = queues.find(common.sink);
    if (queue == queues.end()) {
      return Errorf("source {} references a sink {} that has not been configured", x::Quote(sourceName),
                    x::Quote(common.sink));
    }
    const std::shared_ptr<interfaces::Queue> sinkQueue = queue->second;
    const domain::UpstreamLimits limits = sinkQueue->Limits();
    const std::shared_ptr<domain::UndeliveredEvents> undelivered =
        gen->Account(sourceName, sourceType, keepsPosition(source));
    logger.Debug()
        .Int("maxBatchSize", limits.MaxBatchSize)
        .Int("maxEventSize", limits.MaxEventSize)
        .Msg("Effective limits in source");

    // Making the source and its transforms. What fails here fails this
    // source alone: the rest of the generation runs, and it is tried again.
    sourceStart start = [this, factory, loopbackManager, sinkQueue, source, sourceName, sourceType, limits, logger,
                         undelivered](const rt::Context& attemptCtx, rt::TaskGroup& tasks) -> Error {
      const config::CommonSource common = source.CommonSource();
      std::shared_ptr<interfaces::Transform> transform;
      if (common.transforms.IsDefined()) {
        auto chain = setupTransform(common.transforms.OrZero(), logger);
        if (!chain) return chain.error();
        transform = std::move(*chain);
      }
      auto builder =
          std::make_shared<const pipelineBuilder>(std::move(transform), sinkQueue, sourceName, sourceType, undelivered);
      return factory(metrics::WithPrefixChildRegistry(attemptCtx, "sources", common.sink, sourceName, sourceType),
                     tasks, *this, loopbackManager, source, sourceName, std::move(builder),
                     createBaseFields(sourceName, source, hostFields_), limits, logger);
    };
    startOrRetry(gen->SourcesContext(), gen->SourceTasks(), std::move(start), logger);
  }
  return {};
}

std::vector<std::string> PipelineController::DiskQueueDirectories() const {
  std::lock_guard lk(queueDirectoriesMu_);
  return queueDirectories_;
}

}  // namespace pivra::controller
