// The HTTP client factory and its options.
//
// NewHTTPClient starts from one set of defaults (below), applies the caller's
// options in order, and adds two guards that no option removes: plain http
// requests are refused unless an option allowed them, and with certificate
// pinning on, a client for a vendor host trusts only the vendor's CAs while
// any other client refuses requests to vendor hosts (pinning.h).
//
//   auto client = xhttp::NewHTTPClient(host, {xhttp::WithClientTimeout(300s),
//                                              xhttp::WithConfigTLS(cfg.tls, log)});
//
// Options are plain values: callers keep lists of them and append their own.
//
// Thread-safety: NewHTTPClient and the options run on the caller's thread;
// the options themselves may be shared and applied from several threads.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pivralog/logger.h"
#include "rt/clock.h"
#include "x/error.h"
#include "httpclient/certpool.h"
#include "httpclient/client.h"
#include "httpclient/handshake_report.h"

namespace pivra::config {
struct TLS;
}

namespace pivra::xhttp {

// What the options decide beyond the transport's settings; read by the
// factory after every option ran.
struct Config {
  bool AllowInsecureHTTP = false;
  bool ExperimentalCertPinning = false;
  // A further client made with the same options: the options' warnings were
  // given for the first one and are not repeated.
  bool QuietRepeats = false;
};

enum class TLSVersion { Unset, TLS12, TLS13 };

struct TLSSettings {
  bool insecureSkipVerify = false;
  TLSVersion minVersion = TLSVersion::TLS12;
  // Unset: the highest version both sides speak.
  TLSVersion maxVersion = TLSVersion::Unset;
  // None: the system's roots (SSL_CERT_FILE and SSL_CERT_DIR, when set, name
  // them, as for other programs on the host).
  std::optional<CertPool> rootCAs;
  // Key-exchange groups in preference order; empty: the library's choice.
  std::vector<std::string> curves;
  // Told about every handshake of a new connection (not those with an https
  // proxy, whose own handshake would be told apart from the endpoint's by
  // nothing). With verification on, the URL's host name is then checked
  // inside the handshake, so that a mismatch is a verification failure too.
  TLSInspectFunc inspect;
};

// The client and its transport. A zero duration or count means no limit.
struct ClientSettings {
  // One request from start to the last byte of the response body.
  rt::Duration timeout = std::chrono::seconds(60);
  rt::Duration dialTimeout = std::chrono::seconds(30);
  rt::Duration keepAlive = std::chrono::seconds(30);
  rt::Duration tlsHandshakeTimeout = std::chrono::seconds(10);
  // From the last byte of the request to the end of the response headers.
  rt::Duration responseHeaderTimeout = std::chrono::seconds(30);
  // A request that carries "Expect: 100-continue" sends its body after this
  // long without an interim answer.
  rt::Duration expectContinueTimeout = std::chrono::seconds(1);
  // An idle connection older than this is not reused.
  rt::Duration idleConnTimeout = std::chrono::seconds(60);
  // Idle connections kept in total. The transport keeps connections per
  // handle (one request at a time each): it keeps as many idle handles as
  // fit this total at maxIdleConnsPerHost each and closes the others.
  int maxIdleConns = 100;
  // Idle connections kept by one handle of the transport, whose requests
  // mostly go to one host; the oldest is closed beyond it.
  int maxIdleConnsPerHost = 2;
  // Requests in flight per host (scheme, host and port); more wait.
  int maxConnsPerHost = 0;
  // Offered over TLS; the server chooses.
  bool http2 = true;
  // Asked for every request; the factory starts with the environment rule of
  // the proxy package. An empty function means direct.
  ProxyFunc proxy;
  // Non-empty: every connection goes to this "ip:port" (IPv6 in brackets),
  // whatever host the URL names.
  std::string connectTo;
};

using HTTPClientOption = std::function<Error(ClientSettings&, TLSSettings&, Config&)>;

// What NewHTTPClient builds for `hostname` and `options`: the effective
// settings and which guards it puts in front of the transport.
struct ClientPlan {
  ClientSettings settings;
  TLSSettings tls;
  Config config;
  // Requests with an http URL fail before any connection.
  bool refuseInsecureHTTP = true;
  // Requests to vendor hosts fail (pinning on, client for another host).
  bool refuseVendorHosts = false;
};

// Steps of NewHTTPClient short of building the transport: "missing required
// argument 'hostname'" for an empty host name, the first option error as it
// is, or a failure to load the vendor's CAs.
std::expected<ClientPlan, Error> PlanHTTPClient(std::string_view hostname,
                                                const std::vector<HTTPClientOption>& options);

// A client for the endpoint host `hostname` (no port; from HostnameFromURL).
std::expected<std::unique_ptr<HTTPClient>, Error> NewHTTPClient(std::string_view hostname,
                                                                const std::vector<HTTPClientOption>& options);

// The transport for a plan, without the guards (for tests of the transport).
std::unique_ptr<HTTPClient> NewTransport(ClientSettings settings, TLSSettings tls);

HTTPClientOption WithClientTimeout(rt::Duration d);
HTTPClientOption WithResponseHeaderTimeout(rt::Duration d);
HTTPClientOption WithTLSHandshakeTimeout(rt::Duration d);
HTTPClientOption WithMaxIdleConns(int n);
HTTPClientOption WithMaxIdleConnsPerHost(int n);
HTTPClientOption WithMaxConnsPerHost(int n);

// Sends every connection of the client over `network` (only "tcp") to
// `address`, "ip:port" with an IPv6 address in brackets, whatever host a
// request's URL names; the URL's host stays the TLS server name and the Host
// header. The connection gets no time-out of its own (the request's context
// bounds it). Errors: "unsupported network %q", "invalid dial address %q".
HTTPClientOption WithDialAddress(std::string network, std::string address);
// Installs `fn` as TLSSettings::inspect.
HTTPClientOption WithTLSInspection(TLSInspectFunc fn);

// Installs `fn` as the per-request proxy function.
HTTPClientOption WithProxy(ProxyFunc fn);
// The proxy of a setting text ("", "none", "system", "auto" or a proxy URL)
// bound to `address`; logs at debug which proxy the address gets. Errors:
// "error parsing address: ...", the proxy setting's error as it is, "error
// setting proxyFunc: ...".
HTTPClientOption WithConfigProxy(std::string address, std::string proxySetting, pivralog::Logger logger);
// Logs at debug "proxy settings for endpoint" with `endpoint` and `proxy`
// (both redacted; "" for direct), or why the proxy could not be found.
void DebugLogProxy(std::string_view endpoint, const ProxyFunc& fn, const pivralog::Logger& logger);

// When allowed: warns that http is deprecated, each time a client is built,
// and lets http requests through. When not: does nothing.
// Marks a further client of the same options (Config::QuietRepeats); to be
// put first.
HTTPClientOption WithQuietRepeats();
HTTPClientOption WithAllowInsecureHTTP(bool allowed, pivralog::Logger logger);
HTTPClientOption WithExperimentalCertPinning(bool enabled);

// Turns certificate verification off (with a warning) or on.
HTTPClientOption WithInsecureSkipVerify(bool skip, pivralog::Logger logger);
// With any text or file: a new pool of exactly their certificates replaces
// the system's roots. Errors, joined: "no valid certificates found" for a
// text without one ("no valid certificates found in <path>" for such a
// file), "error reading certificate file: <path>".
// Certificates that were read stay in the pool even when others failed.
HTTPClientOption WithCACertificates(std::vector<std::string> pems, std::vector<std::string> files);
HTTPClientOption WithCACertificate(std::string pem);
// WithInsecureSkipVerify when `insecure` is set, then WithCACertificates.
HTTPClientOption WithTLS(std::optional<bool> insecure, std::vector<std::string> pems, std::vector<std::string> files,
                         pivralog::Logger logger);
HTTPClientOption WithConfigTLS(const config::TLS& tls, pivralog::Logger logger);
// The same, with the CA files as judged for the set-up of `filesFrom`
// (rt::ReadJudgedFile): a sink loads what its reload's check read.
HTTPClientOption WithConfigTLS(const config::TLS& tls, pivralog::Logger logger, const rt::Context& filesFrom);

// Runs every option, also after one failed; their errors joined by new lines.
HTTPClientOption JoinOpts(std::vector<HTTPClientOption> options);

}  // namespace pivra::xhttp
