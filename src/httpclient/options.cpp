/*
 * Turns a host name and a list of options into a ready HTTP client. An option is a closure that
 * captures its arguments and touches the settings, the TLS settings or the config only when
 * PlanHTTPClient runs it. The plan then decides on the guards and, for a pinned vendor host,
 * replaces the trust and TLS version settings; NewHTTPClient builds the transport from it and
 * wraps the guards around that. Options share the same three objects in list order, so a later one
 * overwrites fields set earlier, and WithQuietRepeats silences only the warnings of options behind
 * it.
 */
#include "httpclient/options.h"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <limits>
#include <utility>

#include "domain/config/records.h"
#include "rt/judged_files.h"
#include "httpclient/proxy/envrule.h"
#include "httpclient/proxy/proxy.h"
#include "x/gofmt.h"
#include "x/syserr.h"
#include "httpclient/guards.h"
#include "httpclient/pinning.h"

namespace pivra::xhttp {
namespace {

// Empty entries count as success, so callers may push every result without testing it. No failure
// gives an empty Error and a single one comes back unchanged; only two or more get a new text,
// such as "a\nb" for failures "a" and "b".
Error JoinErrors(const std::vector<Error>& errs) {
  std::vector<const Error*> set;
  for (const Error& e : errs) {
    if (e) set.push_back(&e);
  }
  if (set.empty()) return {};
  if (set.size() == 1) return *set.front();
  std::string text;
  for (const Error* e : set) {
    if (!text.empty()) text += '\n';
    text += e->Message();
  }
  // The first error stays the cause, so Is() still finds it.
  return WrapWithMessage(*set.front(), std::move(text));
}

// "ip:port" with a numeric port and an IPv6 address in brackets.
bool IsDialAddress(std::string_view address) {
  // The last colon splits off the port, since an IPv6 host has colons of its own: "[::1]:443"
  // gives host "[::1]" and port "443". Without brackets, "::1:443" leaves "::1", which the IPv4
  // parse below refuses.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  // Digits only and at most five of them, so std::stoi below can neither throw nor overflow:
  // "99999" still converts and then fails the range check, while "100000" is refused here.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
  if (std::stoi(std::string(port)) > 65535) return false;
  // Sized for the larger, IPv6 form, so it holds an IPv4 result too; only the return code of
  // inet_pton is used.
  unsigned char buf[sizeof(in6_addr)];
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    return inet_pton(AF_INET6, std::string(host.substr(1, host.size() - 2)).c_str(), buf) == 1;
  }
  return inet_pton(AF_INET, std::string(host).c_str(), buf) == 1;
}

}  // namespace

std::expected<ClientPlan, Error> PlanHTTPClient(std::string_view hostname,
                                                const std::vector<HTTPClientOption>& options) {
  if (hostname.empty()) return std::unexpected(Error::New("missing required argument 'hostname'"));
  ClientPlan plan;
  // The defaults go in before the options run, so WithProxy or WithConfigProxy can replace the
  // environment's proxy.
  plan.settings.proxy = proxy::ProcessEnvironmentProxy();
  // The platform's approved mode allows only the NIST curves for key exchange.
  if (EVP_default_properties_is_fips_enabled(nullptr) == 1) plan.tls.curves = {"P-256", "P-384"};
  // The first option that fails ends the plan and later ones don't run. Options grouped by
  // JoinOpts count as one here, so all of the group's errors are reported together.
  for (const HTTPClientOption& opt : options) {
    if (Error err = opt(plan.settings, plan.tls, plan.config)) return std::unexpected(err);
  }
  // Read only after the loop, because any option in the list may still set the flags in the
  // config.
  plan.refuseInsecureHTTP = !plan.config.AllowInsecureHTTP;
  if (plan.config.ExperimentalCertPinning) {
    const bool vendor = IsMaltroveOwnedDomain(hostname);
    if (vendor) {
      auto pool = CreateMaltroveRootCAPool();
      if (!pool)
        return std::unexpected(Wrap(pool.error(), "error loading embedded root certificates for maltrove domains"));
      // Runs after the options and so overrides them: for a vendor host, neither
      // WithInsecureSkipVerify nor a caller's CA certificates survive pinning. Minimum and maximum
      // are both set, which leaves TLS 1.3 as the one version to negotiate.
      plan.tls.insecureSkipVerify = false;
      plan.tls.minVersion = TLSVersion::TLS13;
      plan.tls.maxVersion = TLSVersion::TLS13;
      plan.tls.rootCAs = std::move(*pool);
    } else {
      plan.refuseVendorHosts = true;
    }
    pivralog::L().Debug().Str("hostname", hostname).Bool("enabled", vendor).Msg("Certificate pinning configured.");
  }
  return plan;
}

// The guards are decorators, each owning the client it wraps. The vendor check goes on last and is
// thus outermost, so it sees a request before the plain http check and the transport do. Moving
// the settings out of the plan leaves its two guard flags readable.
std::expected<std::unique_ptr<HTTPClient>, Error> NewHTTPClient(std::string_view hostname,
                                                                const std::vector<HTTPClientOption>& options) {
  auto plan = PlanHTTPClient(hostname, options);
  if (!plan) return std::unexpected(plan.error());
  std::unique_ptr<HTTPClient> client = NewTransport(std::move(plan->settings), std::move(plan->tls));
  if (plan->refuseInsecureHTTP) client = std::make_unique<InsecureHTTPChecker>(std::move(client));
  if (plan->refuseVendorHosts) client = std::make_unique<MaltroveDomainChecker>(std::move(client));
  return client;
}

// The limit includes reading the body, so a long download needs more than the default of 60
// seconds. The header and handshake limits are separate fields and stay as they are.
HTTPClientOption WithClientTimeout(rt::Duration d) {
  return [d](ClientSettings& s, TLSSettings&, Config&) {
    s.timeout = d;
    return Error();
  };
}

HTTPClientOption WithResponseHeaderTimeout(rt::Duration d) {
  return [d](ClientSettings& s, TLSSettings&, Config&) {
    s.responseHeaderTimeout = d;
    return Error();
  };
}

HTTPClientOption WithTLSHandshakeTimeout(rt::Duration d) {
  return [d](ClientSettings& s, TLSSettings&, Config&) {
    s.tlsHandshakeTimeout = d;
    return Error();
  };
}

// Works together with the per-host count: the default total of 100 at 2 per handle allows 50 idle
// handles, and a total of 10 allows 5.
HTTPClientOption WithMaxIdleConns(int n) {
  return [n](ClientSettings& s, TLSSettings&, Config&) {
    s.maxIdleConns = n;
    return Error();
  };
}

HTTPClientOption WithMaxIdleConnsPerHost(int n) {
  return [n](ClientSettings& s, TLSSettings&, Config&) {
    s.maxIdleConnsPerHost = n;
    return Error();
  };
}

HTTPClientOption WithMaxConnsPerHost(int n) {
  return [n](ClientSettings& s, TLSSettings&, Config&) {
    s.maxConnsPerHost = n;
    return Error();
  };
}

// Both arguments are checked when the option runs, not when it is made, so a bad address surfaces
// as an error of the client's construction. The checks come before the assignments, so a refused
// address changes no setting.
HTTPClientOption WithDialAddress(std::string network, std::string address) {
  return [network = std::move(network), address = std::move(address)](ClientSettings& s, TLSSettings&,
                                                                      Config&) -> Error {
    if (network != "tcp") return Errorf("unsupported network {}", x::Quote(network));
    if (!IsDialAddress(address)) return Errorf("invalid dial address {}", x::Quote(address));
    s.connectTo = address;
    s.dialTimeout = rt::Duration::zero();
    return Error();
  };
}

HTTPClientOption WithTLSInspection(TLSInspectFunc fn) {
  return [fn = std::move(fn)](ClientSettings&, TLSSettings& t, Config&) {
    t.inspect = fn;
    return Error();
  };
}

HTTPClientOption WithProxy(ProxyFunc fn) {
  return [fn = std::move(fn)](ClientSettings& s, TLSSettings&, Config&) {
    s.proxy = fn;
    return Error();
  };
}

// Only logs: failures end up in the debug message and never reach the caller. It does call the
// proxy function once for the endpoint, and an empty function is logged as a direct connection.
void DebugLogProxy(std::string_view endpoint, const ProxyFunc& fn, const pivralog::Logger& logger) {
  auto url = URL::Parse(endpoint);
  if (!url) {
    logger.Debug().Err(url.error()).Msg("error creating http request");
    return;
  }
  std::optional<URL> chosen;
  if (fn) {
    auto p = fn(*url);
    if (!p) {
      logger.Debug().Err(p.error()).Msg("error getting proxy url for request");
      return;
    }
    chosen = std::move(*p);
  }
  // Both addresses may carry a password.
  logger.Debug()
      .Str("endpoint", url->Redacted())
      .Str("proxy", chosen ? chosen->Redacted() : "")
      .Msg("proxy settings for endpoint");
}

HTTPClientOption WithConfigProxy(std::string address, std::string proxySetting, pivralog::Logger logger) {
  return [address = std::move(address), proxySetting = std::move(proxySetting), logger = std::move(logger)](
             ClientSettings& s, TLSSettings& t, Config& c) -> Error {
    // The address is parsed first, so a bad address is reported even when the proxy setting is bad
    // too.
    auto url = URL::Parse(address);
    if (!url) return Wrap(url.error(), "error parsing address");
    auto factory = proxy::FromConfig(proxySetting, logger);
    if (!factory) return factory.error();
    auto fn = (*factory)(*url);
    if (!fn) return Wrap(fn.error(), "error setting proxyFunc");
    // Must come before the next line, which moves the function away.
    DebugLogProxy(address, *fn, logger);
    return WithProxy(std::move(*fn))(s, t, c);
  };
}

HTTPClientOption WithQuietRepeats() {
  return [](ClientSettings&, TLSSettings&, Config& c) {
    c.QuietRepeats = true;
    return Error();
  };
}

HTTPClientOption WithAllowInsecureHTTP(bool allowed, pivralog::Logger logger) {
  // Refusing is a no-op, not a reset: after an option that allowed http, a later one with false
  // leaves it allowed.
  if (!allowed) return [](ClientSettings&, TLSSettings&, Config&) { return Error(); };
  return [logger = std::move(logger)](ClientSettings&, TLSSettings&, Config& c) {
    if (!c.QuietRepeats) {
      logger.Warn().Msg(
          "Using insecure 'http://' address, which is deprecated and future versions may require using only "
          "'https://' addresses.");
    }
    c.AllowInsecureHTTP = true;
    return Error();
  };
}

HTTPClientOption WithExperimentalCertPinning(bool enabled) {
  return [enabled](ClientSettings&, TLSSettings&, Config& c) {
    c.ExperimentalCertPinning = enabled;
    return Error();
  };
}

HTTPClientOption WithInsecureSkipVerify(bool skip, pivralog::Logger logger) {
  return [skip, logger = std::move(logger)](ClientSettings&, TLSSettings& t, Config& c) {
    // Written for false as well, so a later option can turn verification back on; only turning it
    // off warns.
    t.insecureSkipVerify = skip;
    if (skip && !c.QuietRepeats) {
      logger.Warn().Msg(
          "Using insecure TLS configuration which is deprecated, and future versions will require establishing a "
          "valid chain of trust.");
    }
    return Error();
  };
}

namespace {

using fileReader = std::function<std::expected<std::string, Error>(const std::string& path)>;

// Shared by the options that load CA certificates; `read` decides how a file's content is
// obtained. Inline texts are added before files, and joined errors keep that order.
HTTPClientOption caCertificates(std::vector<std::string> pems, std::vector<std::string> files, fileReader read) {
  return [pems = std::move(pems), files = std::move(files), read = std::move(read)](ClientSettings&, TLSSettings& t,
                                                                                     Config&) {
    // With nothing to load, the pool stays unset and the system's roots remain in force; an empty
    // pool in its place would trust no CA.
    if (pems.empty() && files.empty()) return Error();
    // Discards the pool of an earlier option, so two CA options in one list don't add up: the last
    // one with any certificates wins.
    t.rootCAs.emplace();
    std::vector<Error> errs;
    for (const std::string& pem : pems) errs.push_back(AppendCACert(*t.rootCAs, pem));
    for (const std::string& path : files) {
      auto data = read(path);
      if (!data) {
        errs.push_back(Errorf("error reading certificate file: {}", path));
        continue;
      }
      // A file says which it is: a renewal caught half written is found.
      if (Error err = AppendCACert(*t.rootCAs, *data)) errs.push_back(Errorf("{} in {}", err.Message(), path));
    }
    return JoinErrors(errs);
  };
}

}  // namespace

HTTPClientOption WithCACertificates(std::vector<std::string> pems, std::vector<std::string> files) {
  return caCertificates(std::move(pems), std::move(files), [](const std::string& path) { return ReadFile(path); });
}

HTTPClientOption WithCACertificate(std::string pem) { return WithCACertificates({std::move(pem)}, {}); }

HTTPClientOption WithTLS(std::optional<bool> insecure, std::vector<std::string> pems, std::vector<std::string> files,
                         pivralog::Logger logger) {
  std::vector<HTTPClientOption> opts;
  // An unset value adds no option, so whatever an earlier option chose for verification stands;
  // false would switch it on explicitly.
  if (insecure) opts.push_back(WithInsecureSkipVerify(*insecure, logger));
  opts.push_back(WithCACertificates(std::move(pems), std::move(files)));
  return JoinOpts(std::move(opts));
}

HTTPClientOption WithConfigTLS(const config::TLS& tls, pivralog::Logger logger) {
  std::optional<bool> insecure;
  if (tls.insecure.IsDefined()) insecure = tls.insecure.OrZero();
  return WithTLS(insecure, tls.caCert, tls.caFile, std::move(logger));
}

HTTPClientOption WithConfigTLS(const config::TLS& tls, pivralog::Logger logger, const rt::Context& filesFrom) {
  std::vector<HTTPClientOption> opts;
  if (tls.insecure.IsDefined()) opts.push_back(WithInsecureSkipVerify(tls.insecure.OrZero(), std::move(logger)));
  // The closure keeps its own copy of the context, because files are read when the option runs,
  // which may be after this call has returned.
  opts.push_back(caCertificates(tls.caCert, tls.caFile, [filesFrom](const std::string& path) {
    return rt::ReadJudgedFile(filesFrom, path, std::numeric_limits<size_t>::max());
  }));
  return JoinOpts(std::move(opts));
}

HTTPClientOption JoinOpts(std::vector<HTTPClientOption> options) {
  return [options = std::move(options)](ClientSettings& s, TLSSettings& t, Config& c) {
    std::vector<Error> errs;
    // Successes are pushed too, as empty errors that JoinErrors drops. What the options before and
    // after a failed one changed is not rolled back.
    for (const HTTPClientOption& opt : options) errs.push_back(opt(s, t, c));
    return JoinErrors(errs);
  };
}

}  // namespace pivra::xhttp
