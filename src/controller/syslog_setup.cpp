#include "controller/syslog_setup.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "controller/controller.h"
#include "controller/generation.h"
#include "controller/restart.h"
#include "controller/sockets/manager.h"
#include "sources/adapter/adapter.h"
#include "sources/syslog/sources.h"
#include "sources/syslog/tls/source.h"

namespace pivra::controller {

namespace {

// Stops a syslog source's reading once its generation asks its sources for
// nothing more: what it read from then on could never be handed over and
// would be dropped at the generation's end, while left unread it waits in
// the kept socket for the next generation. Run still lasts until ctx ends,
// like that of any source of the generation.
class readUntilGateCloses final : public adapter::LegacyLogSource {
 public:
  explicit readUntilGateCloses(std::shared_ptr<adapter::LegacyLogSource> inner) : inner_(std::move(inner)) {}

  Error Run(const rt::Context& ctx, const interfaces::BatchReceiverFactory& newReceiver) override {
    auto gate = ctx.Value(kRequestGateKey);
    if (!gate) return inner_->Run(ctx, newReceiver);
    auto [readCtx, stopReading] = rt::WithCancel(ctx);
    gate->OnClose(stopReading);
    Error err = inner_->Run(readCtx, newReceiver);
    stopReading();
    if (err) return err;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, ctx.StopToken(), [] { return false; });
    return {};
  }

 private:
  std::shared_ptr<adapter::LegacyLogSource> inner_;
};

}  // namespace

domain::UpstreamLimits syslogLimits(domain::UpstreamLimits limits, const config::Optional<int64_t>& maxEventSize) {
  if (!maxEventSize.IsDefined()) return limits;
  return limits.Merge(domain::UpstreamLimits{.MaxBatchSize = 0, .MaxEventSize = maxEventSize.OrZero()});
}

Error setupSyslogPipeline(const rt::Context& ctx, rt::TaskGroup& group, PipelineController& controller,
                          const std::shared_ptr<loopback::Manager>& /*loopbackManager*/, config::SourceSyslog record,
                          const std::string& sourceName, std::shared_ptr<const PipelineBuilder> builder,
                          domain::FieldsPtr fields, domain::UpstreamLimits limits, pivralog::Logger logger) {
  limits = syslogLimits(limits, record.maxEventSize);
  const std::string mode = record.mode.String();
  if (mode.empty()) return Error::New("missing syslog mode");
  if (mode != "tcp" && mode != "udp") return Errorf("invalid syslog mode: {}", mode);
  auto sockets = controller.Sockets();
  PipelineMaker maker = [=]() -> std::expected<Pipeline, Error> {
    auto index = sockets->Index(sourceName, config::Source(record));
    std::shared_ptr<adapter::LegacyLogSource> source;
    if (mode == "tcp") {
      source = syslog::NewTCPSyslogSource(index, fields, limits, record, logger);
    } else {
      source = syslog::NewUDPSyslogSource(index, fields, limits.MaxBatchSize, limits.MaxEventSize, record.workers,
                                          record.joining, logger);
    }
    source = std::make_shared<readUntilGateCloses>(std::move(source));
    return builder->Create(adapter::NewLogSourceAdapter(std::move(source), limits.MaxBatchSize, logger), "");
  };
  return SetupRestartingPipeline(ctx, controller, group, std::move(maker), logger);
}

Error setupSyslogTLSPipeline(const rt::Context& ctx, rt::TaskGroup& group, PipelineController& controller,
                             const std::shared_ptr<loopback::Manager>& /*loopbackManager*/,
                             config::SourceSyslogTLS record, const std::string& sourceName,
                             std::shared_ptr<const PipelineBuilder> builder, domain::FieldsPtr fields,
                             domain::UpstreamLimits limits, pivralog::Logger logger) {
  limits = syslogLimits(limits, record.maxEventSize);
  auto sockets = controller.Sockets();
  PipelineMaker maker = [=]() -> std::expected<Pipeline, Error> {
    auto index = sockets->Index(sourceName, config::Source(record));
    auto source = std::make_shared<readUntilGateCloses>(
        syslogtls::NewSyslogTLSSource(index, fields, limits, record, logger));
    return builder->Create(adapter::NewLogSourceAdapter(std::move(source), limits.MaxBatchSize, logger), "");
  };
  return SetupRestartingPipeline(ctx, controller, group, std::move(maker), logger);
}

}  // namespace pivra::controller
