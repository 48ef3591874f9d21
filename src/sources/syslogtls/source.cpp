#include "sources/syslogtls/source.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <utility>

#include "rt/judged_files.h"
#include "sources/syslog/sources.h"
#include "sources/syslog/tls_hooks.h"
#include "x/gofmt.h"
#include "x/syserr.h"

namespace pivra::syslogtls {

namespace {

constexpr CipherSuite kSuites[] = {
    {0x1301, "TLS_AES_128_GCM_SHA256", true},
    {0x1302, "TLS_AES_256_GCM_SHA384", true},
    {0x1303, "TLS_CHACHA20_POLY1305_SHA256", true},
    {0xC009, "ECDHE-ECDSA-AES128-SHA", false},
    {0xC00A, "ECDHE-ECDSA-AES256-SHA", false},
    {0xC013, "ECDHE-RSA-AES128-SHA", false},
    {0xC014, "ECDHE-RSA-AES256-SHA", false},
    {0xC02B, "ECDHE-ECDSA-AES128-GCM-SHA256", false},
    {0xC02C, "ECDHE-ECDSA-AES256-GCM-SHA384", false},
    {0xC02F, "ECDHE-RSA-AES128-GCM-SHA256", false},
    {0xC030, "ECDHE-RSA-AES256-GCM-SHA384", false},
    {0xCCA8, "ECDHE-RSA-CHACHA20-POLY1305", false},
    {0xCCA9, "ECDHE-ECDSA-CHACHA20-POLY1305", false},
};
constexpr std::string_view kSuiteNames[] = {
    "TLS_AES_128_GCM_SHA256",
    "TLS_AES_256_GCM_SHA384",
    "TLS_CHACHA20_POLY1305_SHA256",
    "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA",
    "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA",
    "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA",
    "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA",
    "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
    "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
    "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
    "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
    "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256",
    "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256",
};

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
uint8_t hexValue(char c) {
  if (c <= '9') return static_cast<uint8_t>(c - '0');
  if (c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  return static_cast<uint8_t>(c - 'a' + 10);
}

std::expected<std::vector<uint8_t>, Error> parseColonSeparatedHexValue(std::string_view text) {
  std::vector<uint8_t> out;
  size_t i = 0;
  for (size_t start = 0;; i++) {
    const size_t end = text.find(':', start);
    const std::string_view piece = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (piece.size() != 2 || !isHexDigit(piece[0]) || !isHexDigit(piece[1])) {
      return std::unexpected(
          Errorf("invalid byte at position {}-{}, must be 2 hexadecimal characters", 3 * i, 3 * i + 1));
    }
    out.push_back(static_cast<uint8_t>(hexValue(piece[0]) << 4 | hexValue(piece[1])));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// The newest error of the TLS library as text.
Error tlsError(std::string_view what) {
  char buf[256] = {0};
  const unsigned long code = ERR_peek_last_error();
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return Error::New(std::string(what) + ": " + buf);
}

int verifierIndex() {
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<CertificateFingerprintVerifier*>(ptr);
      });
  return index;
}

// The certificate's DER bytes as the client sent them, as a list of one
// (none without a certificate).
std::vector<std::string> rawLeaf(X509* leaf) {
  std::vector<std::string> raw;
  if (leaf == nullptr) return raw;
  unsigned char* der = nullptr;
  const int n = i2d_X509(leaf, &der);
  if (n > 0) raw.emplace_back(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return raw;
}

int verifyFingerprint(X509_STORE_CTX* store, void* arg) {
  const auto* verifier = static_cast<const CertificateFingerprintVerifier*>(arg);
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const std::vector<std::string> raw = rawLeaf(X509_STORE_CTX_get0_cert(store));
  if (Error err = verifier->VerifyPeerCertificate(raw)) {
    // Texts with static storage, as the connection keeps only the pointer.
    syslog::SetHandshakeRefusal(ssl, raw.empty() ? "no certificates provided" : "certificate is not authorized");
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  return 1;
}

// A digest of what a part of a server configuration was made of, in a fixed
// order; each piece is preceded by its length, so no two sets of pieces
// collide.
class materialDigest {
 public:
  materialDigest() : md_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(md_.get(), EVP_sha256(), nullptr); }
  void Add(std::string_view piece) {
    const uint64_t n = piece.size();
    EVP_DigestUpdate(md_.get(), &n, sizeof n);
    EVP_DigestUpdate(md_.get(), piece.data(), piece.size());
  }
  std::string Sum() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(md_.get(), out, &n);
    return std::string(reinterpret_cast<const char*>(out), n);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md_;
};

// How long a session may be resumed. Resumption skips the verification of
// the client's certificate (its chain and dates): the session's age bounds
// how stale that judgement can be.
constexpr long kSessionLifetimeSeconds = 600;

// The client's own certificate of a resumed session, judged again: by its
// fingerprint, or (verified against the CA when the session began) by its
// validity dates.
Error checkResumedFingerprint(SSL* ssl, const CertificateFingerprintVerifier& verifier) {
  return verifier.VerifyPeerCertificate(rawLeaf(SSL_get0_peer_certificate(ssl)));
}

// The client's own certificate and the chain it sent, verified against the
// CA of `store` as a client's, at the current time. A resumed session may
// not carry the chain (a ticket holds only the certificate): it fails.
Error verifyClientChain(SSL* ssl, X509_STORE* store) {
  X509* leaf = SSL_get0_peer_certificate(ssl);
  if (leaf == nullptr) return Error::New("no certificates provided");
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
  if (chain == nullptr) return Error::New("the certificate chain of the session is not at hand");
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> verify(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (!verify || X509_STORE_CTX_init(verify.get(), store, leaf, chain) != 1 ||
      X509_STORE_CTX_set_purpose(verify.get(), X509_PURPOSE_SSL_CLIENT) != 1) {
    return tlsError("could not verify the client certificate");
  }
  const int ok = X509_verify_cert(verify.get());
  ERR_clear_error();
  if (ok != 1) return Error::New(X509_verify_cert_error_string(X509_STORE_CTX_get_error(verify.get())));
  return {};
}

Error checkResumedDates(SSL* ssl) {
  X509* leaf = SSL_get0_peer_certificate(ssl);
  if (leaf == nullptr) return Error::New("no certificates provided");
  if (X509_cmp_current_time(X509_get0_notAfter(leaf)) <= 0) return Error::New("certificate has expired");
  if (X509_cmp_current_time(X509_get0_notBefore(leaf)) >= 0) return Error::New("certificate is not yet valid");
  return {};
}

// Far beyond any certificate bundle: a larger file (/dev/zero named by
// mistake) is refused rather than read into memory.
constexpr size_t kMaxFileBytes = 16 << 20;

// As the reload that set the run up judged it, when it did.
std::expected<std::string, Error> readFile(const rt::Context& ctx, const std::string& path) {
  return rt::ReadJudgedFile(ctx, path, kMaxFileBytes);
}

// OpenSSL 3 offers TLS 1.0 and 1.1 only at security level 0; the level also
// decides which certificates and keys load.
void setSecurityLevel(SSL_CTX* c, int minVersion) {
  if (minVersion < TLS1_2_VERSION) SSL_CTX_set_security_level(c, 0);
}

// Never asks for a pass phrase: a service could not answer one.
int noPassphrase(char*, int, int, void*) { return 0; }

// The server's certificate chain (the leaf, then what follows it in the
// file) and key from the files' contents, read as the library reads a chain
// file: every certificate after the leaf must load, so a chain caught half
// copied is refused rather than served cut short.
Error useCertificateAndKey(SSL_CTX* c, const config::SourceSyslogTLS& record, std::string_view certPEM,
                           std::string_view keyPEM) {
  using bioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
  const std::string certError = "could not load certificate " + x::Quote(record.certificateFile);
  bioPtr certs(BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> leaf(PEM_read_bio_X509_AUX(certs.get(), nullptr, noPassphrase, nullptr),
                                                   X509_free);
  if (!leaf || SSL_CTX_use_certificate(c, leaf.get()) != 1 || SSL_CTX_clear_chain_certs(c) != 1) {
    return tlsError(certError);
  }
  X509_check_purpose(leaf.get(), -1, 0);  // its extensions, before any handshake (see the CA file)
  while (X509* ca = PEM_read_bio_X509(certs.get(), nullptr, noPassphrase, nullptr)) {
    X509_check_purpose(ca, -1, 0);
    if (SSL_CTX_add0_chain_cert(c, ca) != 1) {
      X509_free(ca);
      return tlsError(certError);
    }
  }
  // The end of the text reads as "no start line"; anything else is a block
  // that does not load.
  const unsigned long end = ERR_peek_last_error();
  if (ERR_GET_LIB(end) != ERR_LIB_PEM || ERR_GET_REASON(end) != PEM_R_NO_START_LINE) return tlsError(certError);
  ERR_clear_error();

  bioPtr keyBIO(BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(keyBIO.get(), nullptr, noPassphrase, nullptr), EVP_PKEY_free);
  if (!key || SSL_CTX_use_PrivateKey(c, key.get()) != 1) {
    return tlsError("could not load key " + x::Quote(record.keyFile));
  }
  if (SSL_CTX_check_private_key(c) != 1) return tlsError("certificate and key do not match");
  return {};
}

}  // namespace

std::expected<int, Error> getTLSVersion(const std::string& version) {
  if (version == "1_0") return TLS1_VERSION;
  if (version == "1_1") return TLS1_1_VERSION;
  if (version == "1_2") return TLS1_2_VERSION;
  if (version == "1_3") return TLS1_3_VERSION;
  return std::unexpected(Errorf("invalid TLSVersion {}", x::Quote(version)));
}

std::expected<std::vector<CipherSuite>, Error> getTLSCipherSuites(const std::vector<std::string>& names) {
  std::vector<CipherSuite> out;
  for (const std::string& name : names) {
    bool found = false;
    for (size_t i = 0; i < std::size(kSuiteNames); i++) {
      if (kSuiteNames[i] == name) {
        out.push_back(kSuites[i]);
        found = true;
        break;
      }
    }
    if (!found) return std::unexpected(Errorf("invalid ciphersuite {}", x::Quote(name)));
  }
  return out;
}

CertificateHash DigestSHA1(std::string_view der) {
  CertificateHash h{.Type = "sha-1"};
  SHA1(reinterpret_cast<const unsigned char*>(der.data()), der.size(), h.Hash.data());
  return h;
}

CertificateHash DigestSHA256(std::string_view der) {
  CertificateHash h{.Type = "sha-256"};
  SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), h.Hash.data());
  return h;
}

std::expected<CertificateHash, Error> ParseFingerprintString(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(Error::New("no ':' separator found in fingerprint string"));
  }
  const std::string_view name = text.substr(0, colon);
  auto bytes = parseColonSeparatedHexValue(text.substr(colon + 1));
  if (!bytes) return std::unexpected(bytes.error());
  CertificateHash h;
  if (name == "sha-1" && bytes->size() == 20) {
    h.Type = "sha-1";
  } else if (name == "sha-256" && bytes->size() == 32) {
    h.Type = "sha-256";
  } else {
    return std::unexpected(Error::New("invalid fingerprint string provided"));
  }
  std::copy(bytes->begin(), bytes->end(), h.Hash.begin());
  return h;
}

Error CertificateFingerprintVerifier::VerifyPeerCertificate(const std::vector<std::string>& rawCerts) const {
  if (rawCerts.empty()) return Error::New("no certificates provided");
  for (const CertificateHash& h : {DigestSHA1(rawCerts[0]), DigestSHA256(rawCerts[0])}) {
    for (const CertificateHash& a : allowed_) {
      if (a == h) return {};
    }
  }
  return Error::New("certificate is not authorized");
}

std::expected<CertificateFingerprintVerifier, Error> NewCertificateFingerprintVerifierString(
    const std::vector<std::string>& fingerprints) {
  std::vector<CertificateHash> allowed;
  for (const std::string& f : fingerprints) {
    auto h = ParseFingerprintString(f);
    if (!h) return std::unexpected(h.error());
    allowed.push_back(*h);
  }
  return CertificateFingerprintVerifier(std::move(allowed));
}

std::expected<syslog::TLSServer, Error> newServerTLS(const config::SourceSyslogTLS& record,
                                                    const rt::Context& runCtx) {
  auto minVersion = getTLSVersion(record.tls.minVersion.String());
  if (!minVersion) return std::unexpected(minVersion.error());
  auto maxVersion = getTLSVersion(record.tls.maxVersion.String());
  if (!maxVersion) return std::unexpected(maxVersion.error());
  std::vector<CipherSuite> suites;
  if (record.tls.ciphers.IsDefined()) {
    std::vector<std::string> names;
    for (const auto& c : record.tls.ciphers.OrZero()) names.push_back(c.String());
    auto s = getTLSCipherSuites(names);
    if (!s) return std::unexpected(s.error());
    suites = std::move(*s);
  }

  ERR_clear_error();
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return std::unexpected(tlsError("could not create TLS context"));
  SSL_CTX* c = ctx.get();
  setSecurityLevel(c, *minVersion);
  SSL_CTX_set_min_proto_version(c, *minVersion);
  SSL_CTX_set_max_proto_version(c, *maxVersion);
  SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION);
  if (record.tls.ciphers.IsDefined()) {
    // The list governs TLS 1.0 to 1.2; TLS 1.3 keeps the library's suites.
    std::string list;
    for (const CipherSuite& s : suites) {
      if (s.tls13) continue;
      if (!list.empty()) list += ':';
      list += s.openssl;
    }
    if (list.empty()) {
      // No suite left below TLS 1.3: such handshakes cannot succeed.
      if (*minVersion < TLS1_3_VERSION) SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
    } else if (SSL_CTX_set_cipher_list(c, list.c_str()) != 1) {
      return std::unexpected(tlsError("could not set cipher suites"));
    }
  }

  auto certPEM = readFile(runCtx, record.certificateFile);
  if (!certPEM) {
    return std::unexpected(Wrap(certPEM.error(), "could not load certificate " + x::Quote(record.certificateFile)));
  }
  auto keyPEM = readFile(runCtx, record.keyFile);
  if (!keyPEM) return std::unexpected(Wrap(keyPEM.error(), "could not load key " + x::Quote(record.keyFile)));
  if (Error err = useCertificateAndKey(c, record, *certPEM, *keyPEM)) return std::unexpected(err);

  // Sessions may be resumed, within this context only: its cache and
  // ticket keys are its own, made anew at every run, and its session id
  // context is random, so no session crosses runs or listeners. No early
  // data: it could be replayed.
  unsigned char sidContext[SSL_MAX_SID_CTX_LENGTH];
  if (RAND_bytes(sidContext, sizeof sidContext) != 1 ||
      SSL_CTX_set_session_id_context(c, sidContext, sizeof sidContext) != 1) {
    return std::unexpected(tlsError("could not set the session id context"));
  }
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_SERVER);
  SSL_CTX_set_timeout(c, kSessionLifetimeSeconds);
  SSL_CTX_set_max_early_data(c, 0);

  // The server's side apart from whom it admits: a connection served under
  // other versions or suites does not go on under these, while one whose
  // client authentication changed goes on when its client is still admitted.
  // The certificate and key are not among them: a renewed certificate serves
  // new handshakes, and a session made under the old one goes on with it,
  // its client never interrupted (a relay that ignores our end of the
  // stream would lose what it sends meanwhile).
  materialDigest server;
  server.Add(std::to_string(*minVersion) + "-" + std::to_string(*maxVersion));
  for (const CipherSuite& s : suites) server.Add(s.openssl);
  materialDigest clientAuth;
  syslog::TLSServer tls{.ctx = ctx, .server = server.Sum()};
  const auto& auth = record.clientAuthentication;
  if (const auto* fp = auth.If<config::SourceSyslogTLSClientAuthenticationFingerprint>()) {
    auto verifier = NewCertificateFingerprintVerifierString(fp->fingerprints);
    if (!verifier) return std::unexpected(verifier.error());
    auto* owned = new CertificateFingerprintVerifier(std::move(*verifier));
    SSL_CTX_set_ex_data(c, verifierIndex(), owned);  // freed with the context
    SSL_CTX_set_cert_verify_callback(c, verifyFingerprint, owned);
    // Asked for, and required after the handshake with our own message.
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    tls.requireClientCertificate = true;
    // The context (and with it the verifier) outlives every connection.
    tls.checkResumed = [owned](SSL* ssl) { return checkResumedFingerprint(ssl, *owned); };
    tls.authorize = tls.checkResumed;
    clientAuth.Add("fingerprint");
    for (const std::string& f : fp->fingerprints) {
      auto h = ParseFingerprintString(f);
      clientAuth.Add(h->Type);
      clientAuth.Add(std::string_view(reinterpret_cast<const char*>(h->Hash.data()), h->Hash.size()));
    }
  } else if (const auto* ca = auth.If<config::SourceSyslogTLSClientAuthenticationCA>()) {
    auto pem = readFile(runCtx, ca->caFile);
    if (!pem) return std::unexpected(pem.error());
    clientAuth.Add("ca");
    clientAuth.Add(*pem);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())),
                                                  BIO_free);
    X509_STORE* store = SSL_CTX_get_cert_store(c);
    int added = 0;
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      // The library works a certificate's extensions out the first time a
      // verification needs them and keeps them in it; done here, before any
      // handshake, concurrent handshakes only read them.
      X509_check_purpose(cert, -1, 0);
      if (X509_STORE_add_cert(store, cert) == 1) added++;
      X509_free(cert);
    }
    ERR_clear_error();
    if (added == 0) return std::unexpected(Error::New("no certificates loaded from CA file " + x::Quote(ca->caFile)));
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    tls.requireClientCertificate = true;
    tls.checkResumed = checkResumedDates;
    // The store belongs to the context, which the function keeps.
    tls.authorize = [ctx](SSL* ssl) { return verifyClientChain(ssl, SSL_CTX_get_cert_store(ctx.get())); };
  } else {
    clientAuth.Add("none");
  }
  tls.clientAuthentication = clientAuth.Sum();
  return tls;
}

Error CheckServerCertificate(const config::SourceSyslogTLS& record, std::string_view certPEM, std::string_view keyPEM) {
  auto minVersion = getTLSVersion(record.tls.minVersion.String());
  if (!minVersion) return minVersion.error();
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return tlsError("could not create TLS context");
  setSecurityLevel(ctx.get(), *minVersion);
  return useCertificateAndKey(ctx.get(), record, certPEM, keyPEM);
}

Source::Source(std::shared_ptr<ListenerGetter> getter, domain::FieldsPtr fields, domain::UpstreamLimits limits,
               config::SourceSyslogTLS cfg, pivralog::Logger logger)
    : cfg_(std::move(cfg)), limits_(limits), getter_(std::move(getter)), logger_(std::move(logger)) {
  fields_ = domain::Extend(std::move(fields))
                .Add("@collect.socket", cfg_.bind.OrZero() + ":" + std::to_string(cfg_.port) + "/tls")
                .Result();
}

Error Source::Run(const rt::Context& ctx, const interfaces::BatchReceiverFactory& newReceiver) {
  auto tls = newServerTLS(cfg_, ctx);
  if (!tls) {
    // Until a run can make handshakes, clients are not let begin them.
    getter_->TurnAwayNewClients();
    return tls.error();
  }
  auto listener = getter_->GetListener();
  if (!listener) return listener.error();
  const syslog::Config handlerCfg = syslog::streamConfig(cfg_.nonTransparentFramingTrailer, cfg_.receiveBufferSize,
                                                         limits_.MaxEventSize, cfg_.strict, true);
  interfaces::BatchReceiver receiver = newReceiver();
  syslog::RequestHandler handler(handlerCfg, fields_, limits_, logger_);
  handler.SetHandshakeTimeout(handshakeTimeout_);
  handler.Run(ctx, std::move(*listener), std::move(receiver), syslog::NewTCPMetrics(ctx), &*tls, getter_.get());
  return {};
}

std::shared_ptr<Source> NewSyslogTLSSource(std::shared_ptr<ListenerGetter> getter, domain::FieldsPtr fields,
                                           domain::UpstreamLimits limits, const config::SourceSyslogTLS& cfg,
                                           pivralog::Logger logger) {
  return std::make_shared<Source>(std::move(getter), std::move(fields), limits, cfg, std::move(logger));
}

}  // namespace pivra::syslogtls
