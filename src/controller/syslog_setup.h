// The set-up of syslog sources ("syslog" over TCP or UDP, "syslog_tls"):
// every start of the source (the first and each restart) takes a fresh
// handle on the socket the controller's SocketManager keeps bound for it,
// so neither a restart nor a new generation unbinds the port.
//
// Threads: called by the pipeline set-up's task.
#pragma once

#include <memory>
#include <string>

#include "controller/source_factories.h"

namespace pivra::controller {

// The limits with the source's own maximum event size, which can only lower
// the queue's.
domain::UpstreamLimits syslogLimits(domain::UpstreamLimits limits, const config::Optional<int64_t>& maxEventSize);

Error setupSyslogPipeline(const rt::Context& ctx, rt::TaskGroup& group, PipelineController& controller,
                          const std::shared_ptr<loopback::Manager>& loopbackManager, config::SourceSyslog record,
                          const std::string& sourceName, std::shared_ptr<const PipelineBuilder> builder,
                          domain::FieldsPtr fields, domain::UpstreamLimits limits, pivralog::Logger logger);

Error setupSyslogTLSPipeline(const rt::Context& ctx, rt::TaskGroup& group, PipelineController& controller,
                             const std::shared_ptr<loopback::Manager>& loopbackManager, config::SourceSyslogTLS record,
                             const std::string& sourceName, std::shared_ptr<const PipelineBuilder> builder,
                             domain::FieldsPtr fields, domain::UpstreamLimits limits, pivralog::Logger logger);

}  // namespace pivra::controller
