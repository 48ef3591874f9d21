/*
 * Prepares syslog sources over TCP, UDP and TLS to run as restartable pipelines. Each set-up
 * function settles the limits once, wraps what a start needs in a maker and passes it to
 * SetupRestartingPipeline, whose error it returns. The maker gets the source's index from the
 * socket manager, builds the source on it and wraps that in a hand-over pipeline.
 */
#include "controller/syslog_setup.h"

#include <memory>
#include <utility>

#include "controller/controller.h"
#include "controller/generation.h"
#include "controller/hand_over.h"
#include "controller/restart.h"
#include "controller/sockets/manager.h"
#include "sources/adapter/adapter.h"
#include "sources/syslog/sources.h"
#include "sources/syslogtls/source.h"

namespace pivra::controller {

// An undefined maxEventSize returns the limits untouched. The batch size is passed as 0 because
// the source brings no batch limit of its own.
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
  // Checked before the maker exists, so a bad mode fails the set-up at once and the maker's else
  // branch can only mean udp.
  if (mode.empty()) return Error::New("missing syslog mode");
  if (mode != "tcp" && mode != "udp") return Errorf("invalid syslog mode: {}", mode);
  auto sockets = controller.Sockets();
  auto gate = ctx.Value(kRequestGateKey);
  // Captures by copy, including the string behind the sourceName reference, because the maker runs
  // again on restarts and must not depend on this call's arguments.
  PipelineMaker maker = [=]() -> std::expected<Pipeline, Error> {
    auto index = sockets->Index(sourceName, config::Source(record));
    std::shared_ptr<adapter::LegacyLogSource> source;
    if (mode == "tcp") {
      source = syslog::NewTCPSyslogSource(index, fields, limits, record, logger);
    } else {
      source = syslog::NewUDPSyslogSource(index, fields, limits.MaxBatchSize, limits.MaxEventSize, record.workers,
                                          record.joining, logger);
    }
    return makeHandOverPipeline(*builder, std::move(source), gate, limits.MaxBatchSize, logger);
  };
  return SetupRestartingPipeline(withoutGate(ctx), controller, group, std::move(maker), logger);
}

Error setupSyslogTLSPipeline(const rt::Context& ctx, rt::TaskGroup& group, PipelineController& controller,
                             const std::shared_ptr<loopback::Manager>& /*loopbackManager*/,
                             config::SourceSyslogTLS record, const std::string& sourceName,
                             std::shared_ptr<const PipelineBuilder> builder, domain::FieldsPtr fields,
                             domain::UpstreamLimits limits, pivralog::Logger logger) {
  limits = syslogLimits(limits, record.maxEventSize);
  auto sockets = controller.Sockets();
  // Handed to each pipeline through the maker; the restarting pipeline around them gets a context
  // without it.
  auto gate = ctx.Value(kRequestGateKey);
  PipelineMaker maker = [=]() -> std::expected<Pipeline, Error> {
    // Asked for inside the maker, so each start gets an index of its own.
    auto index = sockets->Index(sourceName, config::Source(record));
    return makeHandOverPipeline(*builder, syslogtls::NewSyslogTLSSource(index, fields, limits, record, logger), gate,
                        limits.MaxBatchSize, logger);
  };
  return SetupRestartingPipeline(withoutGate(ctx), controller, group, std::move(maker), logger);
}

}  // namespace pivra::controller
