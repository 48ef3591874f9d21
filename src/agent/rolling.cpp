#include "agent/rolling.h"

#include <utility>

#include "controller/controller.h"
#include "controller/sockets/manager.h"
#include "domain/config/diff.h"
#include "x/json.h"

namespace pivra::agent {
namespace {

class RealPipelines final : public Pipelines {
 public:
  explicit RealPipelines(controller::PipelineController& pc) : pc_(pc) {}

  Error SetupPipelines(const rt::Context& ctx, rt::TaskGroup& group,
                       const std::map<std::string, config::Source>& sources,
                       const std::map<std::string, config::Sink>& sinks, const config::Settings& settings) override {
    return pc_.SetupPipelines(ctx, group, sources, sinks, settings);
  }
  void ExpectSources(const std::map<std::string, config::Source>& sources) override {
    pc_.Sockets()->Expect(sources);
  }
  void NothingRuns() override { pc_.Sockets()->TurnAwayNewClients(); }
  std::shared_ptr<void> KeepServing() override { return pc_.KeepServing(); }
  void Drain() override {
    pc_.Drain();
    // The ended pipelines' sources have queued their last positions; the
    // next generation reads them back from the store.
    if (const auto& cp = pc_.Checkpointer()) cp->Sync();
  }
  domain::PipelineReport Report(const rt::Context& ctx) override { return pc_.Report(ctx); }

 private:
  controller::PipelineController& pc_;
};

// The sink's token when the sink sends to the fleet-management URL itself.
std::string SinkToken(const config::Sink& sink, const std::string& fleetURL) {
  if (fleetURL.empty()) return "";
  const config::HTTPSink* http = nullptr;
  if (auto* s = sink.If<config::SinkHec>()) http = &s->httpSink;
  if (auto* s = sink.If<config::SinkPivra>()) http = &s->httpSink;
  if (auto* s = sink.If<config::SinkTessary>()) http = &s->httpSink;
  if (http == nullptr || http->url != fleetURL) return "";
  return http->token;
}

}  // namespace

std::unique_ptr<Pipelines> ControllerPipelines(controller::PipelineController& pc) {
  return std::make_unique<RealPipelines>(pc);
}

RollingPipelinesController::RollingPipelinesController(std::unique_ptr<Pipelines> pipelines, std::string fleetURL,
                                                       pivralog::Logger logger)
    : pipelines_(std::move(pipelines)), fleetURL_(std::move(fleetURL)), logger_(std::move(logger)) {}

RollingPipelinesController::~RollingPipelinesController() {
  if (group_) {
    cancel_();
    (void)group_->Wait();
  }
}

Error RollingPipelinesController::SetConfig(const rt::Context& ctx, const config::PipelineConfig& config,
                                            std::shared_ptr<const rt::JudgedFiles> judged) {
  logger_.Trace().Msg("Pipeline config update requested");
  // "Unchanged" is judged against what runs now: after a failed set-up
  // nothing does, and the same text and files are set up again.
  bool changed;
  {
    std::lock_guard lk(mu_);
    changed = config::DiffPipelineConfig(group_ ? current_ : config::PipelineConfig{}, config).Changed();
  }
  // A certificate renewed in place changes the pipelines as a changed key
  // would, though the configuration reads the same.
  NamedFilesRead files = ReadNamedFiles(config, ctx.StopToken(), judged.get());
  if (!changed && files.digests == files_) {
    logger_.Trace().Msg("Pipeline config was unchanged");
    return {};
  }
  if (!changed) LogChangedFiles(files.digests);
  return Replace(ctx, config, std::move(files));
}

config::PipelineConfig RollingPipelinesController::Current() {
  std::lock_guard lk(mu_);
  return current_;
}

Error RollingPipelinesController::RenewChangedFiles(const rt::Context& ctx,
                                                    std::shared_ptr<const rt::JudgedFiles> judged) {
  const config::PipelineConfig config = Current();
  NamedFilesRead read = ReadNamedFiles(config, ctx.StopToken(), judged.get());
  // While nothing runs, the current configuration is set up again.
  if (group_ ? read.digests == files_ : config == config::PipelineConfig{}) {
    logger_.Trace().Msg("Pipeline config was unchanged");
    return {};
  }
  // The loader found these files usable, but one may have gone or been
  // caught mid-renewal since: what runs stays, as the loader would keep it.
  if (!read.problems.empty()) {
    // A stop that cut the reading short blames no file.
    if (!ctx.Done()) LogNamedFileProblems(read.problems, logger_);
    return {};
  }
  if (group_) LogChangedFiles(read.digests);
  return Replace(ctx, config, std::move(read));
}

void RollingPipelinesController::LogChangedFiles(const NamedFileDigests& files) const {
  std::string paths = "[";
  for (const auto& [path, digest] : files) {
    auto it = files_.find(path);
    if (it != files_.end() && it->second == digest) continue;
    if (paths.size() > 1) paths += ',';
    x::AppendJSONString(paths, path);
  }
  paths += ']';
  logger_.Info().RawJSON("paths", paths).Msg("Files named by the config changed");
}

Error RollingPipelinesController::Replace(const rt::Context& ctx, const config::PipelineConfig& config,
                                          NamedFilesRead files) {
  struct UpdateDone {
    ~UpdateDone() { pivralog::L().Trace().Msg("Pipeline config update done"); }
  } done;

  // A stop that comes after this point lets the change end: the new
  // generation is set up and ends as a stop ends any generation, its syslog
  // sources reading what the listeners held for them meanwhile. Before it,
  // the running generation ends as at any stop and nothing is held.
  if (ctx.Done()) return ctx.Err();
  const std::shared_ptr<void> serving = pipelines_->KeepServing();
  if (group_) {
    pipelines_->ExpectSources(config.sources);
    StopGeneration();
  }

  // The set-up loads the named files as they were read and judged.
  auto [genCtx, cancel] = rt::WithCancel(rt::WithValue(ctx, rt::kJudgedFilesKey, std::move(files.contents)));
  auto group = std::make_unique<rt::TaskGroup>(genCtx);
  logger_.Trace().Msg("Setting up new pipelines");
  if (Error err = pipelines_->SetupPipelines(group->Context(), *group, config.sources, config.sinks, config.settings)) {
    // What the failed set-up started must be gone before anything else is
    // set up: a queue's files, bound sockets and memory would otherwise be
    // held by two generations at once. Open syslog connections wait for
    // the next configuration, like the sockets.
    pipelines_->ExpectSources(config.sources);
    cancel();
    (void)group->Wait();
    pipelines_->Drain();
    pipelines_->NothingRuns();
    return err;
  }
  cancel_ = std::move(cancel);
  group_ = std::move(group);
  files_ = std::move(files.digests);
  std::lock_guard lk(mu_);
  current_ = config;
  return {};
}

void RollingPipelinesController::StopGeneration() {
  cancel_();
  Error err = group_->Wait();
  cancel_ = nullptr;
  group_.reset();
  files_.clear();
  // A generation whose task failed is replaced like a healthy one: holding
  // on to it would refuse every later configuration with the same error.
  if (err) logger_.Error().Err(err).Msg("Running pipelines ended with an error");
  logger_.Trace().Msg("Cancelling running pipelines and waiting for them to stop");
  pipelines_->Drain();
  logger_.Trace().Msg("Running pipelines stopped");
}

ProcessedReport RollingPipelinesController::ProcessReport(const rt::Context& ctx) {
  // Held across Report so that concurrent callers see consecutive intervals.
  std::lock_guard lk(mu_);
  domain::PipelineReport report = pipelines_->Report(ctx);
  std::map<std::string, domain::PipelinePublished> previous = std::move(lastReport_.Published);
  lastReport_ = report;

  ProcessedReport out;
  // The map is ordered by name, bytewise: the list comes out sorted.
  for (const auto& [name, source] : current_.sources) {
    LogSource ls;
    ls.name = name;
    ls.typ = source.SourceType().String();
    config::CommonSource common = source.CommonSource();
    if (auto it = current_.sinks.find(common.sink); it != current_.sinks.end()) {
      ls.sinkType = it->second.SinkType().String();
      ls.token = SinkToken(it->second, fleetURL_);
    }
    ls.parser = common.parser.OrZero();
    domain::PipelinePublished now, before;
    if (auto it = report.Published.find(name); it != report.Published.end()) now = it->second;
    if (auto it = previous.find(name); it != previous.end()) before = it->second;
    ls.published = now.Sub(before);
    for (const auto& e : report.Errors) {
      if (e.SourceName == name) ls.errors.push_back({e.SourceIdentifier, e.Error});
    }
    out.sources.push_back(std::move(ls));
  }
  out.problems = std::move(report.Problems);
  return out;
}

std::unique_ptr<RollingPipelinesController> NewRollingPipelinesController(controller::PipelineController& pc,
                                                                          std::string fleetURL,
                                                                          pivralog::Logger logger) {
  return std::make_unique<RollingPipelinesController>(ControllerPipelines(pc), std::move(fleetURL),
                                                      std::move(logger));
}

}  // namespace pivra::agent
