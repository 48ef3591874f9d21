/*
 * Turns a proxy setting into a chain of two functions: a factory, called with the endpoint, and
 * the function it returns, called for each request. The factories here ignore the endpoint except
 * to name it in a warning.
 */
#include "httpclient/proxy/proxy.h"

#include <utility>

#include "httpclient/proxy/envrule.h"

namespace pivra::proxy {

std::expected<ForRequestFunc, Error> FixedProxy::Factory(const xhttp::URL&) const {
  // The URL is captured by value, so the function may outlive this FixedProxy.
  return [u = proxyURL](const xhttp::URL&) -> std::expected<std::optional<xhttp::URL>, Error> {
    return u;
  };
}

std::expected<ForRequestFunc, Error> NoProxy(const xhttp::URL&) {
  return [](const xhttp::URL&) -> std::expected<std::optional<xhttp::URL>, Error> {
    return std::nullopt;
  };
}

std::expected<ForRequestFunc, Error> SystemProxy(const xhttp::URL&) {
  return ProcessEnvironmentProxy();
}

FactoryFunc warnAboutProxyError(FactoryFunc factory, pivralog::Logger logger) {
  return [factory = std::move(factory), logger = std::move(logger)](
             const xhttp::URL& endpoint) -> std::expected<ForRequestFunc, Error> {
    auto fn = factory(endpoint);
    // Only a failure of the factory falls back to direct. An error that the returned function
    // gives later, for a single request, still reaches the caller.
    if (fn) return fn;
    logger.Warn().Err(fn.error()).Msgf("Automatic proxy detection failed for URL {}",
                                       endpoint.Redacted());
    return NoProxy(endpoint);
  };
}

std::expected<FactoryFunc, Error> FromConfig(std::string_view setting, pivralog::Logger logger) {
  if (setting.empty() || setting == "none") return FactoryFunc(NoProxy);
  if (setting == "system") return FactoryFunc(SystemProxy);
  if (setting == "auto") return warnAboutProxyError(SystemProxy, std::move(logger));
  auto u = xhttp::URL::Parse(setting);
  if (!u) return std::unexpected(Wrap(u.error(), "error in proxy URL"));
  // The closure owns the FixedProxy, so the factory does not depend on the setting text.
  return [fixed = FixedProxy{std::move(*u)}](const xhttp::URL& endpoint) {
    return fixed.Factory(endpoint);
  };
}

}  // namespace pivra::proxy
