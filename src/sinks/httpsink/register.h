// The sink constructors of the ingest sink types and their registration in
// the controller's sink factory table.
//
// "pivra" and "quorvane" (one record type) and "tessary" send the structured
// body to the configured URL's ingest path; "hec" sends HEC events to its
// collector path. All four share the sink of sink.h.
//
// Thread-safety: RegisterSinkFactories runs once while the program starts
// (tests call it too); the constructors run on the pipeline set-up's task.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "controller/factories.h"
#include "diagnostics/diagnostics.h"
#include "domain/config/records.h"
#include "pivralog/logger.h"
#include "rt/context.h"
#include "httpclient/options.h"

namespace pivra::httpsink {

// Structured ingest ("pivra", "quorvane" and, with its own record, "tessary").
// Errors: the URL's (JoinURL, HostnameFromURL), the token's (CR, LF or NUL),
// the proxy's.
controller::SinkManagerResult NewPivraSink(const rt::Context& ctx, const std::string& name,
                                           std::shared_ptr<diagnostics::Diagnostics> diag,
                                           const std::vector<xhttp::HTTPClientOption>& httpClientOptions,
                                           const config::HTTPSink& cfg, const pivralog::Logger& logger);
controller::SinkManagerResult NewTessarySink(const rt::Context& ctx, const std::string& name,
                                             std::shared_ptr<diagnostics::Diagnostics> diag,
                                             const std::vector<xhttp::HTTPClientOption>& httpClientOptions,
                                             const config::SinkTessary& cfg, const pivralog::Logger& logger);
// HEC; the events carry this machine's host name, read here ("" when it
// cannot be read).
controller::SinkManagerResult NewHecSink(const rt::Context& ctx, const std::string& name,
                                         std::shared_ptr<diagnostics::Diagnostics> diag,
                                         const std::vector<xhttp::HTTPClientOption>& httpClientOptions,
                                         const config::SinkHec& cfg, const pivralog::Logger& logger);

// Registers "pivra", "quorvane", "tessary" and "hec". Every worker's client is
// built with the sink's own options followed by `httpClientOptions` (the
// agent-wide ones: insecure http, pinning, ...). A row given a record of
// another type than its own logs a panic line and aborts the process.
void RegisterSinkFactories(std::vector<xhttp::HTTPClientOption> httpClientOptions);

}  // namespace pivra::httpsink
