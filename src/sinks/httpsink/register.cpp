#include "sinks/httpsink/register.h"

#include <unistd.h>

#include <climits>

#include "sinks/httpsink/hec_protocol.h"
#include "sinks/httpsink/pivra_protocol.h"
#include "sinks/httpsink/sink.h"
#include "x/gofmt.h"

namespace pivra::httpsink {
namespace {

std::string getHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

controller::SinkManagerResult newManager(const rt::Context& ctx, const std::string& name,
                                         std::expected<std::shared_ptr<const SinkProtocol>, Error> protocol,
                                         std::shared_ptr<diagnostics::Diagnostics> diag,
                                         const std::vector<xhttp::HTTPClientOption>& httpClientOptions,
                                         const config::HTTPSink& cfg, const pivralog::Logger& logger) {
  if (!protocol) return std::unexpected(protocol.error());
  auto m = NewSinkManager(ctx, name, std::move(*protocol), std::move(diag),
                          SinkManagerOptions{cfg, logger, httpClientOptions});
  if (!m) return std::unexpected(m.error());
  return std::shared_ptr<interfaces::LogSinkManager>(std::move(*m));
}

template <class Record>
const Record* recordOf(const config::Sink& sink) {
  return sink.If<Record>();
}

}  // namespace

controller::SinkManagerResult NewPivraSink(const rt::Context& ctx, const std::string& name,
                                           std::shared_ptr<diagnostics::Diagnostics> diag,
                                           const std::vector<xhttp::HTTPClientOption>& httpClientOptions,
                                           const config::HTTPSink& cfg, const pivralog::Logger& logger) {
  return newManager(ctx, name, NewPivraProtocol(cfg.url, cfg.token), std::move(diag), httpClientOptions, cfg,
                    logger);
}

controller::SinkManagerResult NewTessarySink(const rt::Context& ctx, const std::string& name,
                                             std::shared_ptr<diagnostics::Diagnostics> diag,
                                             const std::vector<xhttp::HTTPClientOption>& httpClientOptions,
                                             const config::SinkTessary& cfg, const pivralog::Logger& logger) {
  return NewPivraSink(ctx, name, std::move(diag), httpClientOptions, cfg.httpSink, logger);
}

controller::SinkManagerResult NewHecSink(const rt::Context& ctx, const std::string& name,
                                         std::shared_ptr<diagnostics::Diagnostics> diag,
                                         const std::vector<xhttp::HTTPClientOption>& httpClientOptions,
                                         const config::SinkHec& cfg, const pivralog::Logger& logger) {
  const config::HTTPSink& h = cfg.httpSink;
  auto protocol = NewHecProtocol(h.url, h.token, cfg.source.OrZero(),
                                 cfg.index.OrZero(), getHostname());
  return newManager(ctx, name, std::move(protocol), std::move(diag), httpClientOptions, h, logger);
}

void RegisterSinkFactories(std::vector<xhttp::HTTPClientOption> httpClientOptions) {
  auto opts = std::make_shared<const std::vector<xhttp::HTTPClientOption>>(std::move(httpClientOptions));
  auto wrongRecord = [](const std::string& name, const config::Sink& sink) {
    return std::unexpected(
        Errorf("sink {}: type {} has no ingest sink record", x::Quote(name), x::Quote(sink.SinkType().String())));
  };
  controller::SinkFactoryFunc pivra = [opts, wrongRecord](const rt::Context& ctx, const std::string& name,
                                                          const config::Sink& sink,
                                                          const controller::SinkFactoryOptions& o)
      -> controller::SinkManagerResult {
    if (const auto* r = recordOf<config::SinkPivra>(sink)) {
      return NewPivraSink(ctx, name, o.diagnostics, *opts, r->httpSink, o.logger);
    }
    return wrongRecord(name, sink);
  };
  controller::RegisterSinkFactory("pivra", pivra);
  controller::RegisterSinkFactory("quorvane", pivra);
  controller::RegisterSinkFactory(
      "tessary",
      [opts, wrongRecord](const rt::Context& ctx, const std::string& name, const config::Sink& sink,
                          const controller::SinkFactoryOptions& o) -> controller::SinkManagerResult {
        if (const auto* r = recordOf<config::SinkTessary>(sink)) {
          return NewTessarySink(ctx, name, o.diagnostics, *opts, *r, o.logger);
        }
        return wrongRecord(name, sink);
      });
  controller::RegisterSinkFactory(
      "hec", [opts, wrongRecord](const rt::Context& ctx, const std::string& name, const config::Sink& sink,
                                 const controller::SinkFactoryOptions& o) -> controller::SinkManagerResult {
        if (const auto* r = recordOf<config::SinkHec>(sink)) {
          return NewHecSink(ctx, name, o.diagnostics, *opts, *r, o.logger);
        }
        return wrongRecord(name, sink);
      });
}

}  // namespace pivra::httpsink
