// What a client learns about its TLS connections, for callers that report
// them (a connection check) rather than just use them.
//
// TLSHandshake is one handshake as the client saw it: on success the
// negotiated parameters and the chain that verification built, on a failed
// certificate verification the verifier's code and the certificates the
// server presented. Certificates are DER copies that outlive the connection.
//
// TransportError is the node of a failed transfer's error (found with
// As<TransportError>()); its text is the transport's own and what it carries
// lets a caller tell connect failures, proxy failures and certificate
// verification failures apart without reading the text.
//
// Thread-safety: plain values, immutable once made.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "x/error.h"

namespace pivra::xhttp {

struct TLSHandshake {
  // False when certificate verification refused the server.
  bool verified = false;
  // On success: "TLS 1.2", "TLS 1.3".
  std::string version;
  // On success: the suite's standard (IANA) name, "TLS_AES_128_GCM_SHA256".
  std::string cipherSuite;
  // On success: the key-exchange group ("x25519", "secp256r1"); "" when none.
  std::string group;
  // On success: the chain verification built, leaf first, DER; empty when
  // verification is off (or a resumed session skipped it).
  std::vector<std::string> verifiedChain;
  // What the server sent, leaf first, DER.
  std::vector<std::string> presentedChain;
  // On failure: the X509 verification code and its text, and the
  // certificate that failed (DER).
  int verifyCode = 0;
  std::string verifyText;
  std::string failedCertificate;
};

// Called once per handshake of a new connection, on the thread that runs the
// request (inside HTTPClient::Do).
using TLSInspectFunc = std::function<void(const TLSHandshake&)>;

// What went wrong in a failed transfer.
enum class TransportFailure {
  kOther,
  // The TCP connection to the endpoint could not be made.
  kConnect,
  // The proxy could not be reached, or refused the tunnel.
  kProxyConnect,
  // The server's certificate did not pass verification.
  kCertificate,
  // Another network step failed: name resolution, sending, receiving.
  kNetwork,
};

class TransportError : public ErrorNode {
 public:
  struct Details {
    TransportFailure failure = TransportFailure::kOther;
    // libcurl's CURLcode.
    int curlCode = 0;
    // kConnect: the address last tried, "ip:port" (IPv6 in brackets).
    std::string remoteAddress;
    // kConnect, kProxyConnect: why ("connect: connection refused").
    std::string cause;
    // kCertificate: the verifier's code and text; when the client inspected
    // its handshakes also the server's certificates (leaf first) and the one
    // that failed, DER (empty otherwise).
    int verifyCode = 0;
    std::string verifyText;
    std::vector<std::string> presentedChain;
    std::string failedCertificate;
  };

  TransportError(std::string message, Details details) : ErrorNode(std::move(message)), d_(std::move(details)) {}
  const Details& details() const { return d_; }
  TransportFailure failure() const { return d_.failure; }

 private:
  Details d_;
};

}  // namespace pivra::xhttp
