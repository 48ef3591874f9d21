/*
 * Chooses a proxy for each request from the usual environment variables. The variables are read
 * once, on the first call of the function that EnvironmentProxyOnce returns, and parsed into an
 * EnvironmentRule; later calls only consult that rule, so changes to the environment after that go
 * unnoticed. ProcessEnvironmentProxy shares one such function across the whole process.
 */
#include "httpclient/proxy/envrule.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

namespace pivra::proxy {
namespace {

// A variable that is set but empty counts as unset, so an empty HTTPS_PROXY falls through to
// https_proxy.
std::string UpperThenLower(const EnvLookup& lookup, std::string_view upper, std::string_view lower) {
  if (auto v = lookup(upper); v && !v->empty()) return *v;
  return lookup(lower).value_or("");
}

std::optional<xhttp::URL> ParseProxy(const std::string& value) {
  if (value.empty()) return std::nullopt;
  auto u = xhttp::URL::Parse(value);
  if (u && !u->Scheme().empty() && !u->Hostname().empty()) return std::move(*u);
  // "proxy:3128" reads as scheme "proxy"; a bare host:port means http.
  if (auto h = xhttp::URL::Parse("http://" + value)) return std::move(*h);
  return std::nullopt;
}

std::string_view DefaultPort(std::string_view scheme) {
  return scheme == "https" ? "443" : "80";
}

}  // namespace

ProxyEnvironment ProxyEnvironment::Read(const EnvLookup& lookup) {
  ProxyEnvironment env;
  env.httpsProxy = UpperThenLower(lookup, "HTTPS_PROXY", "https_proxy");
  env.httpProxy = UpperThenLower(lookup, "HTTP_PROXY", "http_proxy");
  env.noProxy = UpperThenLower(lookup, "NO_PROXY", "no_proxy");
  auto method = lookup("REQUEST_METHOD");
  env.cgi = method && !method->empty();
  return env;
}

EnvironmentRule::EnvironmentRule(const ProxyEnvironment& env)
    : https_(ParseProxy(env.httpsProxy)),
      http_(ParseProxy(env.httpProxy)),
      no_proxy_(env.noProxy),
      cgi_(env.cgi) {}

std::expected<std::optional<xhttp::URL>, Error> EnvironmentRule::ProxyFor(
    const xhttp::URL& request) const {
  const std::string& scheme = request.Scheme();
  const std::optional<xhttp::URL>* proxy = nullptr;
  if (scheme == "https") {
    proxy = &https_;
  } else if (scheme == "http") {
    proxy = &http_;
  }
  // Schemes other than http and https end here too and go direct.
  if (proxy == nullptr || !proxy->has_value()) return std::nullopt;

  std::string host = request.Hostname();
  // Lowercased for the comparisons with "localhost" and the no-proxy list; the request itself is
  // unchanged.
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (host == "localhost") return std::nullopt;
  if (IPAddress ip; IPAddress::Parse(host, &ip) && ip.IsLoopback()) return std::nullopt;
  std::string_view port = request.Port().empty() ? DefaultPort(scheme) : request.Port();
  if (no_proxy_.Matches(host, port)) return std::nullopt;

  // Under CGI a client's "Proxy" header arrives as HTTP_PROXY, so the value may not be the host's
  // own setting. Only http requests are affected, and the check comes last so that exempt hosts
  // still connect directly.
  if (proxy == &http_ && cgi_) {
    return std::unexpected(Error::New("refusing to use HTTP_PROXY value in CGI environment"));
  }
  return *proxy;
}

ForRequestFunc EnvironmentProxyOnce(EnvLookup lookup) {
  struct State {
    std::once_flag once;
    EnvLookup lookup;
    std::optional<EnvironmentRule> rule;
  };
  // Copies of the returned function share this state, so the variables are read once for all of
  // them, and call_once makes concurrent first requests wait for the rule.
  auto state = std::make_shared<State>();
  state->lookup = std::move(lookup);
  return [state](const xhttp::URL& request) {
    std::call_once(state->once, [&] {
      state->rule.emplace(ProxyEnvironment::Read(state->lookup));
      // The rule is complete, so the lookup and whatever it captured can be released.
      state->lookup = nullptr;
    });
    return state->rule->ProxyFor(request);
  };
}

const ForRequestFunc& ProcessEnvironmentProxy() {
  static const ForRequestFunc fn = EnvironmentProxyOnce([](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
  });
  return fn;
}

}  // namespace pivra::proxy
