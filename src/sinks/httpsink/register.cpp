/*
 * Turns sink records into sink managers and registers a factory for each sink type. A factory gets
 * the record as its own type and calls the matching constructor, which builds the protocol from
 * URL and token; newManager then joins the protocol with the HTTP client options and the rest of
 * the configuration. A bad URL or token comes back as an error in the result, while a record of
 * the wrong type stops the process.
 */
#include "sinks/httpsink/register.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string_view>

#include "sinks/httpsink/hec_protocol.h"
#include "sinks/httpsink/pivra_protocol.h"
#include "sinks/httpsink/sink.h"
#include "x/gofmt.h"
#include "x/syserr.h"

namespace pivra::httpsink {
namespace {

// Takes the protocol as an expected, so that a constructor can pass on what its protocol factory
// returned without checking it. A failed protocol returns before NewSinkManager runs, so no
// metrics are registered for it. cfg goes along although the protocol already holds the endpoint:
// the manager reads the proxy, TLS and compression settings and the URL's host name from it.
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

// The record of a row's own type. The controller finds a row by the record's
// type key, so a record of another type is a programming error: the process
// stops.
template <class Record>
const Record& recordOf(std::string_view row, const config::Sink& sink, const pivralog::Logger& logger) {
  // The factories use the returned reference only within their own call, while sink is still
  // alive.
  if (const Record* r = sink.If<Record>()) return *r;
  logger.Panic()
      .Str("sinkType", sink.SinkType().String())
      .Msgf("sink factory {} called with a record of another type", x::Quote(row));
  std::abort();  // not reached: a panic line aborts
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
  // Nothing but the embedded httpSink is passed on, so from here the sink is built exactly like a
  // "pivra" one. A setting elsewhere in the record would have to be handled here to take effect.
  return NewPivraSink(ctx, name, std::move(diag), httpClientOptions, cfg.httpSink, logger);
}

controller::SinkManagerResult NewHecSink(const rt::Context& ctx, const std::string& name,
                                         std::shared_ptr<diagnostics::Diagnostics> diag,
                                         const std::vector<xhttp::HTTPClientOption>& httpClientOptions,
                                         const config::SinkHec& cfg, const pivralog::Logger& logger) {
  const config::HTTPSink& h = cfg.httpSink;
  // The host name is read once per sink, so events keep the name found at set-up until the sink is
  // made again.
  auto protocol = NewHecProtocol(h.url, h.token, cfg.source.OrZero(),
                                 cfg.index.OrZero(), pivra::Hostname());
  return newManager(ctx, name, std::move(protocol), std::move(diag), httpClientOptions, h, logger);
}

void RegisterSinkFactories(std::vector<xhttp::HTTPClientOption> httpClientOptions) {
  // The factories are called after this function has returned, so they share ownership of one
  // constant list instead of referring to the parameter.
  auto opts = std::make_shared<const std::vector<xhttp::HTTPClientOption>>(std::move(httpClientOptions));
  // Makes the factory for a row that takes a SinkPivra record. row serves only the panic line of
  // recordOf, which thus names the row that was called; "pivra" and "quorvane" do not differ
  // otherwise.
  auto pivra = [opts](std::string row) -> controller::SinkFactoryFunc {
    return [opts, row = std::move(row)](const rt::Context& ctx, const std::string& name, const config::Sink& sink,
                                        const controller::SinkFactoryOptions& o) -> controller::SinkManagerResult {
      const auto& r = recordOf<config::SinkPivra>(row, sink, o.logger);
      return NewPivraSink(ctx, name, o.diagnostics, *opts, r.httpSink, o.logger);
    };
  };
  controller::RegisterSinkFactory("pivra", pivra("pivra"));
  controller::RegisterSinkFactory("quorvane", pivra("quorvane"));
  // This row needs its own lambda because its record type is SinkTessary: the shared one would
  // look for a SinkPivra, find none and abort.
  controller::RegisterSinkFactory(
      "tessary", [opts](const rt::Context& ctx, const std::string& name, const config::Sink& sink,
                        const controller::SinkFactoryOptions& o) -> controller::SinkManagerResult {
        const auto& r = recordOf<config::SinkTessary>("tessary", sink, o.logger);
        return NewTessarySink(ctx, name, o.diagnostics, *opts, r, o.logger);
      });
  controller::RegisterSinkFactory(
      "hec", [opts](const rt::Context& ctx, const std::string& name, const config::Sink& sink,
                    const controller::SinkFactoryOptions& o) -> controller::SinkManagerResult {
        const auto& r = recordOf<config::SinkHec>("hec", sink, o.logger);
        // The whole record is passed, not just its httpSink, because NewHecSink also reads source
        // and index from it.
        return NewHecSink(ctx, name, o.diagnostics, *opts, r, o.logger);
      });
}

}  // namespace pivra::httpsink
