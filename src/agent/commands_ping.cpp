/*
 * Checks whether the fleet server named in an agent's configuration can be reached with the stored
 * access token, and prints each step as it goes. RunPingCmd checks the flags and hands over to
 * Run, which reads the configuration, settles server URL, proxy and token, and gives up at the
 * first of these that fails. Without a proxy the host is resolved and each address gets its own
 * check; with one, a single check goes through it. During a check the client's TLS hook fills a
 * CheckBuffer, which is printed below the result line. Command-line refusals come back as an
 * error, failed checks only as exit code 1.
 */
#include "agent/commands_ping.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <vector>

#include "agent/config_loop.h"
#include "agent/output.h"
#include "domain/config/invalid_config.h"
#include "domain/config/parse.h"
#include "fleet/fleetapi/client.h"
#include "httpclient/options.h"
#include "httpclient/proxy/proxy.h"
#include "httpclient/status.h"
#include "httpclient/handshake_report.h"
#include "pivralog/console.h"
#include "rt/context.h"
#include "tui/style.h"
#include "x/duration.h"
#include "x/gofmt.h"

namespace pivra::agent {
namespace {

const tui::Style kSuccessStyle = tui::Style().Bold().Foreground("10");
const tui::Style kInfoStyle = tui::Style().Bold().Foreground("12");
const tui::Style kFailureStyle = tui::Style().Bold().Foreground("9");
const tui::Style kStepStyle = tui::Style().Bold().Foreground("14");

// Styled pieces of the report; plain text without colour.
class Styler {
 public:
  explicit Styler(bool colour) : colour_(colour) {}
  std::string Success(std::string_view t) const { return Paint(kSuccessStyle, t); }
  std::string Info(std::string_view t) const { return Paint(kInfoStyle, t); }
  std::string Failure(std::string_view t) const { return Paint(kFailureStyle, t); }
  std::string Step(std::string_view t) const { return Paint(kStepStyle, t); }

 private:
  std::string Paint(const tui::Style& s, std::string_view t) const { return colour_ ? s.Render(t) : std::string(t); }
  bool colour_;
};

// `text` as a block with every line moved right by `columns`.
std::string Indent(int columns, std::string_view text) { return tui::Style().PaddingLeft(columns).Render(text); }

// One check's TLS report. The client's hook writes it during the request;
// once the check has ended it is taken, and anything a late hook writes is
// dropped.
class CheckBuffer {
 public:
  // The flag is tested under the lock that Take sets it under, so a text is either handed out by
  // Take or dropped; none lands in text_ after it was moved from.
  void Append(std::string_view text) {
    std::lock_guard lock(mu_);
    if (!taken_) text_ += text;
  }
  std::string Take() {
    std::lock_guard lock(mu_);
    taken_ = true;
    // The returned string is built before the guard is destroyed, so the move still happens under
    // the lock.
    return std::move(text_);
  }

 private:
  std::mutex mu_;
  std::string text_;
  // Never set back to false: a buffer serves one check, and Check makes a new one each time.
  bool taken_ = false;
};

// ---- certificates

template <class T, void (*F)(T*)>
struct Free {
  // The freeing function is a template argument, so the deleter holds no state of its own.
  void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Free<X509, X509_free>>;
using BNPtr = std::unique_ptr<BIGNUM, Free<BIGNUM, BN_free>>;

// Texts ready for printing. A part that cannot be read becomes a placeholder such as "<nil>" or
// "<invalid>", or stays empty, so only a certificate that does not parse at all is an error.
struct CertFacts {
  std::string commonName;
  std::string serial;
  std::string notBefore;
  std::string notAfter;
  std::string fingerprint;
  std::string algorithm;
};

// The last common name of the subject, as names with several are read.
std::string CommonName(X509* cert) {
  // Borrowed from the certificate, so it is not freed here.
  X509_NAME* name = X509_get_subject_name(cert);
  std::string cn;
  // The search starts behind the index it is given: -1 begins at the first entry, each hit
  // continues after itself, and a negative result ends the loop. With common names at entries 1
  // and 3, i runs -1, 1, 3 and the name at 3 remains.
  for (int i = -1; (i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) >= 0;) {
    const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, s);
    // A negative length means the conversion failed; cn then keeps the name found before.
    if (n >= 0) cn.assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
  }
  return cn;
}

// "2026-01-02 15:04:05 +0000 UTC". Certificate times are whole seconds in
// UTC, so neither a fraction nor another zone ever shows.
std::string CertTime(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return "<invalid>";
  // std::tm counts years from 1900 and months from 0: tm_year 126 with tm_mon 0 prints as 2026-01.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} +0000 UTC", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The serial in decimal. It goes through a BIGNUM because a certificate's serial can be far longer
// than 64 bits.
std::string Serial(X509* cert) {
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
  if (serial == nullptr) return "<nil>";
  BNPtr bn(ASN1_INTEGER_to_BN(serial, nullptr));
  if (!bn) return "<nil>";
  char* dec = BN_bn2dec(bn.get());
  if (dec == nullptr) return "<nil>";
  std::string out(dec);
  // BN_bn2dec allocates the text with OpenSSL's allocator, so it is copied first and then released
  // with the matching call.
  OPENSSL_free(dec);
  return out;
}

// The named algorithms, else the key type's number.
std::string Algorithm(X509* cert) {
  // The key stays owned by the certificate. One that cannot be decoded comes back null and is
  // shown as the number of NID_undef, "0".
  EVP_PKEY* key = X509_get0_pubkey(cert);
  const int id = key != nullptr ? EVP_PKEY_get_base_id(key) : NID_undef;
  switch (id) {
    case EVP_PKEY_RSA: return "RSA";
    case EVP_PKEY_DSA: return "DSA";
    case EVP_PKEY_EC: return "ECDSA";
    case EVP_PKEY_ED25519: return "Ed25519";
    default: return std::to_string(id);
  }
}

// SHA-256 over the whole DER encoding, as certificate fingerprints are usually taken, in
// lower-case hex without separators. Each byte gives two digits (10 becomes "0a"), so the 32-byte
// digest makes 64 characters; a failed digest gives an empty text.
std::string Fingerprint(std::string_view der) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(der.data(), der.size(), md, &n, EVP_sha256(), nullptr) != 1) return "";
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

std::expected<CertFacts, Error> ReadCertificate(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 moves p past what it has read, which is why it gets a pointer of its own; der itself
  // stays as it was for the fingerprint below.
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return std::unexpected(Error::New("could not read certificate"));
  return CertFacts{.commonName = CommonName(cert.get()),
                   .serial = Serial(cert.get()),
                   .notBefore = CertTime(X509_get0_notBefore(cert.get())),
                   .notAfter = CertTime(X509_get0_notAfter(cert.get())),
                   .fingerprint = Fingerprint(der),
                   .algorithm = Algorithm(cert.get())};
}

// The chain report: the first chain's names from the root down to the leaf,
// each one step further right, then the leaf's details below them.
Error PrintCertChain(std::string& w, const std::vector<std::vector<std::string>>& chains, const Styler& st) {
  if (chains.empty() || chains.front().empty()) {
    w += st.Failure("No verified chain found!") + "\n";
    return {};
  }
  const std::vector<std::string>& chain = chains.front();
  // The whole chain is read before anything is written, so a certificate that does not parse
  // returns its error with w unchanged.
  std::vector<CertFacts> facts;
  for (const std::string& der : chain) {
    auto f = ReadCertificate(der);
    if (!f) return f.error();
    facts.push_back(std::move(*f));
  }
  w += st.Info("Certificate:") + "\n";
  int position = 0;
  // The chain is ordered leaf first, so the backward walk starts at the root. Three certificates
  // are indented by 2, 4 and 6 columns, and the leaf's details below them by 2 * 3 + 2 = 8.
  for (auto it = facts.rbegin(); it != facts.rend(); ++it, ++position) {
    w += Indent(2 * position + 2, "↳ " + it->commonName) + "\n";
  }
  const CertFacts& leaf = facts.front();
  const std::string block = st.Info("Serial: ") + leaf.serial + "\n" + st.Info("Valid from: ") + leaf.notBefore +
                            "\n" + st.Info("Valid to: ") + leaf.notAfter + "\n" +
                            st.Info("Fingerprint (SHA-256): ") + leaf.fingerprint + "\n" + st.Info("Algorithm: ") +
                            leaf.algorithm;
  w += Indent(2 * static_cast<int>(chain.size()) + 2, block) + "\n";
  return {};
}

// ---- the checks

// The option that writes each successful handshake's details to `buffer`.
xhttp::HTTPClientOption DumpCertificatesOption(std::shared_ptr<CheckBuffer> buffer, Styler st) {
  // The hook owns a share of the buffer and a copy of the styler, so a handshake that ends after
  // Check has returned still writes to live objects.
  return xhttp::WithTLSInspection([buffer = std::move(buffer), st](const xhttp::TLSHandshake& h) {
    if (!h.verified) return;  // the check's error tells about it
    std::string w = st.Info("TLS Version:") + " " + h.version + "\n";
    w += st.Info("Ciphersuite:") + " " + h.cipherSuite + " " + (h.group.empty() ? "" : "(" + h.group + ")") + "\n";
    std::vector<std::vector<std::string>> chains;
    // A missing chain is passed on as no chain, which prints the "No verified chain found!" line
    // instead of certificates.
    if (!h.verifiedChain.empty()) chains.push_back(h.verifiedChain);
    PrintCertChain(w, chains, st);
    buffer->Append(w);
  });
}

xhttp::HTTPClientOption OverrideAddrDialOption(std::string network, std::string address) {
  return xhttp::WithDialAddress(std::move(network), std::move(address));
}

// OpenSSL's codes for a chain whose issuer is not found or that ends in a self-signed certificate
// outside the trusted ones. Other verification failures, such as an expired certificate, are not
// among them and get the longer report in Classify.
bool UntrustedIssuer(int code) {
  return code == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY || code == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
         code == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN || code == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT;
}

// Runs the checks and prints their outcome. It keeps nothing between checks, as each has its own
// CheckBuffer, so one Pinger serves all addresses in turn.
class Pinger {
 public:
  Pinger(const PingOutput& out, rt::Duration timeout, std::string token)
      : out_(out), st_(out.colour), timeout_(timeout), token_(std::move(token)) {}

  void Write(std::string_view text) const { out_.write(text); }
  const Styler& St() const { return st_; }

  // One ping request; prints its result on the current line.
  Error VerifyConnectionToServer(const rt::Context& ctx, const std::string& serverURL,
                                 const std::vector<xhttp::HTTPClientOption>& options) const {
    auto client = fleetapi::Client::NewClient(serverURL, true, options);
    if (!client) {
      Write(st_.Failure("✗ Failed to create client:") + " " + client.error().Message() + "\n");
      return client.error();
    }
    // The time-out starts anew for each ping. With 10 seconds and three addresses that never
    // answer, the run can take about 30 seconds.
    auto [pingCtx, cancel] = rt::WithTimeout(ctx, timeout_);
    auto id = (*client)->Ping(pingCtx, token_);
    cancel();
    if (id) {
      // The ID is text from the server, so its control characters are escaped before it reaches
      // the terminal.
      Write(st_.Success("✓ Success:") + " Connected with ID " + x::EscapeControls(*id) + "\n");
      return {};
    }
    return Classify(id.error());
  }

  // Runs one check with `options` and prints the TLS details it gathered.
  Error Check(const rt::Context& ctx, const std::string& serverURL, std::vector<xhttp::HTTPClientOption> options,
              std::optional<std::string> dial) const {
    auto buffer = std::make_shared<CheckBuffer>();
    options.push_back(DumpCertificatesOption(buffer, st_));
    // Only the dial address changes from check to check; serverURL keeps the host name.
    if (dial) options.push_back(OverrideAddrDialOption("tcp", *dial));
    Error err = VerifyConnectionToServer(ctx, serverURL, options);
    const std::string details = buffer->Take();
    // Nothing was gathered if no verified handshake took place, for example after a refused
    // connection; the result line then stands alone. Trimming drops the report's last newline, so
    // the block does not end in an empty indented line.
    if (!details.empty()) Write(Indent(4, x::TrimSpace(details)) + "\n");
    return err;
  }

 private:
  // Finishes the open line with the text for the most specific kind of error found and returns an
  // error in each case, so that a failed check always counts as failed. The order matters:
  // transport errors are told apart by their failure kind before the general tests below.
  Error Classify(const Error& err) const {
    if (const auto* te = err.As<xhttp::TransportError>()) {
      const xhttp::TransportError::Details& d = te->details();
      if (te->failure() == xhttp::TransportFailure::kCertificate) {
        if (UntrustedIssuer(d.verifyCode)) {
          std::string cn;
          // The certificate at which verification failed is preferred, then the first one the
          // server presented. With neither, der is empty, ReadCertificate fails and the name stays
          // blank.
          const std::string& der = d.failedCertificate.empty() && !d.presentedChain.empty()
                                       ? d.presentedChain.front()
                                       : d.failedCertificate;
          if (auto f = ReadCertificate(der)) cn = f->commonName;
          Write(st_.Failure("✗ Certificate is not trusted") + "\n" + Indent(6, st_.Failure(cn)) + "\n");
          return err;
        }
        Write(st_.Failure("✗ Certificate could not be verified:") + " " + te->Message() + "\n");
        std::string chain;
        std::vector<std::vector<std::string>> chains;
        // No verified chain exists after this failure, so the report shows the one the server
        // presented, which lets the user see what was refused.
        if (!d.presentedChain.empty()) chains.push_back(d.presentedChain);
        if (Error werr = PrintCertChain(chain, chains, st_)) return werr;
        Write(Indent(4, x::TrimSpace(chain)) + "\n");
        return err;
      }
      if (te->failure() == xhttp::TransportFailure::kConnect) {
        Write(st_.Failure("✗ Connection failed:") + " Could not connect to " + d.remoteAddress + ": " + d.cause + "\n");
        return err;
      }
      if (te->failure() == xhttp::TransportFailure::kProxyConnect) {
        Write(st_.Failure("✗ Connection failed:") + " Could not connect to proxy: " + d.cause + "\n");
        return err;
      }
      if (te->failure() == xhttp::TransportFailure::kNetwork) {
        Write(st_.Failure("✗ Connection failed:") + " " + err.Message() + "\n");
        return err;
      }
    }
    // Also reached by a transport error whose kind is none of the four above.
    if (err.Is(rt::ErrDeadlineExceeded)) {
      Write(st_.Failure("✗ Timed out") + "\n");
      return err;
    }
    if (err.Is(fleetapi::ErrLostAuthorization)) {
      Write(st_.Failure("✗ Authentication failed:") + " Access token was rejected\n");
      return err;
    }
    if (const auto* se = err.As<xhttp::StatusError>()) {
      Write(st_.Failure("✗ API error:") + " " + se->Message() + "\n");
      return err;
    }
    Write(st_.Failure("✗ Communication failed:") + " " + err.Message() + "\n");
    return err;
  }

  // A reference, not a copy: the PingOutput must outlive the Pinger.
  const PingOutput& out_;
  Styler st_;
  rt::Duration timeout_;
  std::string token_;
};

// One error for several: it wraps the first and carries the messages of all, one per line. An
// empty list gives an empty Error, which callers read as success.
Error JoinErrors(const std::vector<Error>& errs) {
  std::string text;
  for (const Error& e : errs) text += (text.empty() ? "" : "\n") + e.Message();
  return errs.empty() ? Error() : WrapWithMessage(errs.front(), std::move(text));
}

// Every address of `host`, in the resolver's order, each once.
std::expected<std::vector<std::string>, Error> ResolveAll(const std::string& host) {
  addrinfo hints{};
  // Asks for IPv4 and IPv6 addresses alike.
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
    const std::string why = rc == EAI_NONAME || rc == EAI_NODATA ? "no such host" : gai_strerror(rc);
    return std::unexpected(Errorf("lookup {}: {}", host, why));
  }
  std::vector<std::string> out;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    // Long enough for the text of either family, with its terminating zero.
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, buf, sizeof buf);
    } else if (a->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    // The hints name no socket type, so getaddrinfo may list the same address once each for
    // stream, datagram and raw sockets. Without this test it would be checked several times.
    if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
  }
  ::freeaddrinfo(res);
  // The lookup can succeed and still leave nothing, when its entries are of other families.
  if (out.empty()) return std::unexpected(Errorf("lookup {}: no such host", host));
  return out;
}

// Goes on after a failed address, so the report covers them all; a single failure still makes the
// whole test fail.
Error TestConnectionToAllAddresses(const Pinger& p, const rt::Context& ctx, const std::string& host,
                                   const std::string& port, const std::string& serverURL,
                                   const std::vector<xhttp::HTTPClientOption>& base) {
  const Styler& st = p.St();
  p.Write(st.Step("→ Resolving IP addresses for:") + " " + host + "\n");
  auto addrs = ResolveAll(host);
  if (!addrs) {
    p.Write(st.Failure("✗ Failed to resolve IP addresses:") + " " + addrs.error().Message() + "\n");
    return addrs.error();
  }
  std::string found = st.Info(fmt::format("→ Found {} IP address(es):", addrs->size()));
  for (const std::string& a : *addrs) found += " " + a;
  p.Write(found + "\n");
  p.Write(st.Step("→ Testing connections to each IP address:") + "\n");
  std::vector<Error> failed;
  for (const std::string& a : *addrs) {
    // An IPv6 address has colons of its own and needs brackets to keep the port apart: "::1" with
    // port 443 becomes "[::1]:443".
    const std::string target = (a.find(':') != std::string::npos ? "[" + a + "]" : a) + ":" + port;
    // The line is left open on purpose; the check's result is written at its end.
    p.Write(st.Step(fmt::format("  → Connecting to {}... ", target)));
    if (Error err = p.Check(ctx, serverURL, base, target)) failed.push_back(err);
  }
  return JoinErrors(failed);
}

// The host is not resolved here and no dial address is set, because the connection goes to the
// proxy and not straight to the server.
Error TestConnectionViaProxy(const Pinger& p, const rt::Context& ctx, const std::string& host,
                             const std::string& port, const std::string& serverURL,
                             const std::vector<xhttp::HTTPClientOption>& base) {
  p.Write(p.St().Step("→ Testing connection via proxy:") + "\n");
  p.Write(p.St().Step(fmt::format("  → Connecting to {}:{}... ", host, port)));
  return p.Check(ctx, serverURL, base, std::nullopt);
}

// The proxy the setting chooses for the server, printed when there is one.
std::expected<std::optional<xhttp::URL>, Error> DiscoverProxyURLFromConfig(const PingOutput& out, const Styler& st,
                                                                          const xhttp::URL& server,
                                                                          const std::string& setting) {
  // Each of the three steps can fail: the setting gives a factory, the factory a function for this
  // server, and the function the proxy. Success with an empty optional means a direct connection,
  // and that decides which test Run chooses.
  auto factory = proxy::FromConfig(setting, pivralog::Logger());
  if (!factory) return std::unexpected(factory.error());
  auto fn = (*factory)(server);
  if (!fn) return std::unexpected(Wrap(fn.error(), "error setting proxyFunc"));
  auto chosen = (*fn)(server);
  if (!chosen) return std::unexpected(chosen.error());
  // Redacted because a proxy URL can carry a password.
  if (*chosen) out.write(st.Info("→ Detected proxy URL:") + " " + (*chosen)->Redacted() + "\n");
  return *chosen;
}

std::expected<fleetapi::AccessToken, Error> ReadAccessToken(const std::string& dataDirectory) {
  // With no data directory set, the path is relative to the working directory.
  const std::string fleetDir = dataDirectory.empty() ? "fleet" : dataDirectory + "/fleet";
  return fleetapi::ReadTokenFile(fleetapi::TokenFilePath(fleetDir));
}

// What the supported modes have in common, copied out so that the rest of Run need not know which
// one is configured.
struct FleetSettings {
  std::string mode;
  std::string url;
  std::string proxy;
  config::TLS tls;
};

// Gives nothing when the configuration is in another mode than M, so Run can try one mode after
// the other.
template <class M>
std::optional<FleetSettings> SettingsOf(const config::FleetManagement& fm) {
  const M* m = fm.If<M>();
  if (m == nullptr) return std::nullopt;
  return FleetSettings{std::string(M::kType), m->url, std::string(m->proxy), m->tls};
}

// Returns the exit code. Each failure before the checks prints its own line and ends with 1.
int Run(const PingCmd& cmd, rt::Duration timeout, const PingOutput& out) {
  const Styler st(out.colour);
  auto text = ReadConfigFile(cmd.cfg);
  if (!text) {
    out.write(st.Failure("✗ Failed to read config file:") + " " + text.error().Message() + "\n");
    return 1;
  }
  out.write(st.Success("✓ Config file read successfully:") + " " + cmd.cfg + "\n");

  auto pctx = config::NewConfigContext({});
  auto [parsed, perr] = pctx.Init(*text);
  if (perr) {
    if (const auto* inv = perr.As<config::ErrInvalidConfig>()) {
      out.write(st.Failure("✗ Failed to parse config:") + "\n" + inv->problems().String() + "\n");
    } else {
      out.write(st.Failure("✗ Failed to parse config:") + " " + perr.Message() + "\n");
    }
    return 1;
  }
  const config::StaticConfig& sc = parsed.config.staticConfig;
  std::optional<FleetSettings> fs = SettingsOf<config::FleetManagementFull>(sc.fleetManagement);
  if (!fs) fs = SettingsOf<config::FleetManagementLocalConfig>(sc.fleetManagement);
  if (!fs) {
    out.write(st.Failure("✗ Unsupported fleet management mode") + "\n");
    return 1;
  }
  out.write(st.Info("→ Fleet management type:") + " " + fs->mode + "\n");

  out.write(st.Info("→ Server URL:") + " " + fs->url + "\n");
  auto server = xhttp::URL::Parse(fs->url);
  if (!server) {
    out.write(st.Failure("✗ Failed to parse server URL:") + " " + server.error().Message() + "\n");
    return 1;
  }
  auto proxyURL = DiscoverProxyURLFromConfig(out, st, *server, fs->proxy);
  if (!proxyURL) {
    out.write(st.Failure("✗ Could not determine the proxy server address:") + " " + proxyURL.error().Message() +
              "\n");
    return 1;
  }
  // Read before the first connection, so a missing token ends the run without contacting the
  // server.
  auto token = ReadAccessToken(sc.dataDirectory.OrZero());
  if (!token) {
    out.write(st.Failure("✗ Failed to read access token:") + " " + token.error().Message() + "\n");
    return 1;
  }

  const std::string& host = server->Hostname();
  // The direct checks dial an address and port rather than the URL, so the port must be spelled
  // out; a URL without one gets 443.
  const std::string port = server->Port().empty() ? "443" : server->Port();
  // Shared by all checks: Check takes its options by value and adds its own hook and dial address
  // to that copy, so nothing piles up from one address to the next.
  const std::vector<xhttp::HTTPClientOption> base = {xhttp::WithConfigTLS(fs->tls, pivralog::Logger()),
                                                     xhttp::WithConfigProxy(fs->url, fs->proxy, pivralog::Logger())};
  const Pinger p(out, timeout, *token);
  const rt::Context ctx = rt::Context::Background();
  Error err = *proxyURL ? TestConnectionViaProxy(p, ctx, host, port, fs->url, base)
                        : TestConnectionToAllAddresses(p, ctx, host, port, fs->url, base);
  // The reasons have been printed by the checks, so only the exit code is left to give.
  if (err) return 1;
  out.write(st.Success("✓ All connection tests completed successfully!") + "\n");
  return 0;
}

}  // namespace

// The options are bound to the fields of cmd, which must therefore stay in place until parsing is
// done.
void AddPingCmd(CLI::App& root, PingCmd& cmd) {
  cmd.ping = root.add_subcommand("ping", "Verifies the connection to Fleet Management.");
  // Required; checked by RunPingCmd, which words the refusal.
  cmd.cfgFlag = cmd.ping->add_option("--cfg", cmd.cfg, "config file");
  cmd.ping->add_option("--connect-timeout", cmd.connectTimeout, "timeout duration when connecting to a host")
      ->capture_default_str();
  // Positional words reach the caller, which refuses them as unknown
  // commands.
  cmd.ping->allow_extras();
}

CmdResult RunPingCmd(const PingCmd& cmd, const PingOutput& out) {
  // Counting the flag's uses tells a missing --cfg from one given with an empty value, which goes
  // on to Run and is handled as a path. The 0 beside the error is only a filler.
  if (cmd.cfgFlag != nullptr && cmd.cfgFlag->count() == 0) return {0, Error::New("required flag(s) \"cfg\" not set")};
  // Parsed before Run starts, so a value like "abc" is refused before any of the report is
  // printed.
  auto timeout = x::ParseDuration(cmd.connectTimeout);
  if (!timeout) {
    return {0, Errorf("invalid argument {} for \"--connect-timeout\" flag: {}", x::Quote(cmd.connectTimeout),
                      timeout.error().Message())};
  }
  return {Run(cmd, *timeout, out), {}};
}

PingOutput StdoutPingOutput() {
  // Colour as the log's console form decides it (a terminal, no NO_COLOR),
  // and only where the terminal can show it.
  const char* term = std::getenv("TERM");
  // All conditions must hold: with TERM unset, empty or "dumb" the report is plain text even on a
  // terminal.
  const bool colour = pivralog::ConsoleOptionsFor(STDOUT_FILENO).color && term != nullptr && *term != '\0' &&
                      std::string_view(term) != "dumb";
  return {.write = [](std::string_view text) { Print(text); },
          .colour = colour};
}

}  // namespace pivra::agent
