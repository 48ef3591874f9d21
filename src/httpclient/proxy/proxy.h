// Which proxy an outgoing HTTP request goes through.
//
// A proxy setting text ("", "none", "system", "auto" or a proxy URL) becomes
// a FactoryFunc with FromConfig; the factory is bound once to the endpoint a
// client talks to and gives a ForRequestFunc, which the client asks for every
// request it sends.
//
// libcurl has its own reading of the proxy variables, which differs from the
// rule here (letter case, NO_PROXY forms, the CGI refusal, one snapshot per
// process). It must never be used: every request sets CURLOPT_PROXY
// explicitly from what the ForRequestFunc answers, "" for a direct
// connection. User name and password of a proxy URL are the proxy's
// credentials; log a proxy URL only in its Redacted() form.
//
// Thread-safety: factories and per-request functions hold no mutable state
// (the environment snapshot is taken once and then only read) and may be
// called from any thread at once.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string_view>

#include "pivralog/logger.h"
#include "x/error.h"
#include "httpclient/url.h"

namespace pivra::proxy {

// Given the URL of an outgoing request: the proxy to use, none for a direct
// connection, or an error that fails that request.
using ForRequestFunc =
    std::function<std::expected<std::optional<xhttp::URL>, Error>(const xhttp::URL& request)>;

// Bound once to the endpoint's URL.
using FactoryFunc = std::function<std::expected<ForRequestFunc, Error>(const xhttp::URL& endpoint)>;

// A proxy given by the setting itself: used for every request, loopback
// included, whatever the environment says.
struct FixedProxy {
  xhttp::URL proxyURL;
  std::expected<ForRequestFunc, Error> Factory(const xhttp::URL& endpoint) const;
};

// Always direct.
std::expected<ForRequestFunc, Error> NoProxy(const xhttp::URL& endpoint);

// The environment rule (envrule.h) on the process's snapshot. Never fails.
std::expected<ForRequestFunc, Error> SystemProxy(const xhttp::URL& endpoint);

// Calls `factory`; when it fails, logs the warning "Automatic proxy detection
// failed for URL <endpoint>" with the failure under "error" and answers
// direct instead.
FactoryFunc warnAboutProxyError(FactoryFunc factory, pivralog::Logger logger);

// The factory for a setting text, compared byte for byte: "" and "none"
// direct, "system" the environment rule, "auto" the environment rule behind
// warnAboutProxyError, anything else a proxy URL ("error in proxy URL: ..."
// when it does not parse).
std::expected<FactoryFunc, Error> FromConfig(std::string_view setting, pivralog::Logger logger);

}  // namespace pivra::proxy
