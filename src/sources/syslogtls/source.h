// The syslog source of configuration type "syslog_tls": syslog over TLS.
//
// Each run builds its TLS server configuration anew from the record (so
// changed certificate files take effect at the next run): protocol versions,
// the cipher suites of TLS 1.0 to 1.2, the server certificate and key, and
// client authentication by CA file or by SHA-1/SHA-256 fingerprint of the
// client's own certificate. It then serves the socket the controller keeps
// bound for it with the stream handler of the TCP source, octet counting
// always recognised.
//
// Thread-safety: a source object serves one run. A verifier is read-only
// after construction and consulted by all handshakes at once.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "domain/config/records.h"
#include "domain/event.h"
#include "domain/fields.h"
#include "interfaces/interfaces.h"
#include "pivralog/logger.h"
#include "rt/context.h"
#include "sources/adapter/adapter.h"
#include "sources/syslog/handler.h"
#include "sources/syslog/socket.h"

namespace pivra::syslogtls {

using syslog::ListenerGetter;

// The protocol number (0x0301 to 0x0304) of "1_0" to "1_3";
// "invalid TLSVersion %q" otherwise.
std::expected<int, Error> getTLSVersion(const std::string& version);

struct CipherSuite {
  uint16_t id = 0;           // in the IANA registry
  std::string_view openssl;  // the TLS library's name
  bool tls13 = false;        // a TLS 1.3 suite (not restricted by the list)
};

// The suites of `names`, in order; "invalid ciphersuite %q" at the first
// name outside the 13 known secure ones.
std::expected<std::vector<CipherSuite>, Error> getTLSCipherSuites(const std::vector<std::string>& names);

struct CertificateHash {
  std::string Type;  // "sha-1" or "sha-256"
  std::array<uint8_t, 32> Hash{};
  friend bool operator==(const CertificateHash&, const CertificateHash&) = default;
};

CertificateHash DigestSHA1(std::string_view der);
CertificateHash DigestSHA256(std::string_view der);

// "sha-1:AB:CD:..." (20 bytes) or "sha-256:..." (32 bytes).
std::expected<CertificateHash, Error> ParseFingerprintString(std::string_view text);

class CertificateFingerprintVerifier {
 public:
  explicit CertificateFingerprintVerifier(std::vector<CertificateHash> allowed) : allowed_(std::move(allowed)) {}
  // Judges the DER certificates a client sent, its own first.
  Error VerifyPeerCertificate(const std::vector<std::string>& rawCerts) const;

 private:
  std::vector<CertificateHash> allowed_;
};

std::expected<CertificateFingerprintVerifier, Error> NewCertificateFingerprintVerifierString(
    const std::vector<std::string>& fingerprints);

// The TLS server configuration of a record, its files as judged for runCtx's
// set-up (rt::ReadJudgedFile).
std::expected<syslog::TLSServer, Error> newServerTLS(const config::SourceSyslogTLS& record,
                                                    const rt::Context& runCtx);

// Whether `certPEM` and `keyPEM`, the contents of the record's certificate
// and key files, load as newServerTLS loads them: the whole chain, the key,
// and the two matching, at the record's protocol versions. A reload judges
// renewed files with it before it replaces what runs.
Error CheckServerCertificate(const config::SourceSyslogTLS& record, std::string_view certPEM, std::string_view keyPEM);

class Source final : public adapter::LegacyLogSource {
 public:
  Source(std::shared_ptr<ListenerGetter> getter, domain::FieldsPtr fields, domain::UpstreamLimits limits,
         config::SourceSyslogTLS cfg, pivralog::Logger logger);
  Error Run(const rt::Context& ctx, const interfaces::BatchReceiverFactory& newReceiver) override;

  // For tests: a shorter handshake time-out.
  void SetHandshakeTimeout(std::chrono::milliseconds d) { handshakeTimeout_ = d; }

 private:
  config::SourceSyslogTLS cfg_;
  domain::FieldsPtr fields_;
  domain::UpstreamLimits limits_;
  std::shared_ptr<ListenerGetter> getter_;
  pivralog::Logger logger_;
  std::chrono::milliseconds handshakeTimeout_ = syslog::kHandshakeTimeout;
};

std::shared_ptr<Source> NewSyslogTLSSource(std::shared_ptr<ListenerGetter> getter, domain::FieldsPtr fields,
                                           domain::UpstreamLimits limits, const config::SourceSyslogTLS& cfg,
                                           pivralog::Logger logger);

}  // namespace pivra::syslogtls
