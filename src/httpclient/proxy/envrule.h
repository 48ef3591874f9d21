// The proxy taken from the environment ("system" and "auto" settings).
//
// HTTPS_PROXY, HTTP_PROXY and NO_PROXY are read in upper case, and in lower
// case when the upper-case one is unset or empty. A request to "localhost",
// a loopback address or a NO_PROXY host goes direct; otherwise https uses
// HTTPS_PROXY and http uses HTTP_PROXY (unset or empty: direct). A proxy
// value without scheme or host is read as "http://<value>"; one that does not
// parse even so counts as unset. When REQUEST_METHOD is set the process runs
// as a CGI program, where HTTP_PROXY may come from a request header: an http
// request that would use it fails instead.
//
// The process reads its environment once, at the first request that asks,
// and keeps that snapshot until it exits: a later change of the environment
// or a configuration reload does not change it.
//
// Thread-safety: EnvironmentRule is immutable; the per-request functions may
// be called from any thread at once, and the first calls race safely for the
// one snapshot.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "httpclient/proxy/noproxy.h"
#include "httpclient/proxy/proxy.h"

namespace pivra::proxy {

// A variable's value, or none when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The variables the rule depends on, after the upper/lower-case choice.
struct ProxyEnvironment {
  std::string httpsProxy;
  std::string httpProxy;
  std::string noProxy;
  bool cgi = false;

  static ProxyEnvironment Read(const EnvLookup& lookup);
};

class EnvironmentRule {
 public:
  explicit EnvironmentRule(const ProxyEnvironment& env);

  std::expected<std::optional<xhttp::URL>, Error> ProxyFor(const xhttp::URL& request) const;

 private:
  std::optional<xhttp::URL> https_;
  std::optional<xhttp::URL> http_;
  NoProxyList no_proxy_;
  bool cgi_ = false;
};

// A per-request function that reads the environment through `lookup` at its
// first call, once, and answers from that snapshot ever after.
ForRequestFunc EnvironmentProxyOnce(EnvLookup lookup);

// EnvironmentProxyOnce on the process environment: one snapshot for the whole
// process, shared by every client.
const ForRequestFunc& ProcessEnvironmentProxy();

}  // namespace pivra::proxy
