// The transport's watch over the TLS handshakes of one request (internal to
// the client): libcurl hands each new connection's OpenSSL context to
// InstallOnContext, which hooks certificate verification and the end of the
// handshake there. Each handshake is reported once to the caller's
// TLSInspectFunc; the first verification failure is also kept for the
// request's error.
//
// The context keeps a shared reference to the watch for as long as the
// connection lives, so a connection that outlives its request never points
// at freed memory; its handshake, though, only runs inside the request.
//
// Thread-safety: the hooks run on the request's thread; Failure() may be
// called from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "httpclient/handshake_report.h"

namespace pivra::xhttp::detail {

class HandshakeWatch {
 public:
  // `host`: the URL's host name (or address); `verifyHost`: check it inside
  // the handshake.
  HandshakeWatch(TLSInspectFunc fn, std::string host, bool verifyHost)
      : fn_(std::move(fn)), host_(std::move(host)), verifyHost_(verifyHost) {}

  // For CURLOPT_SSL_CTX_FUNCTION: `sslctx` is the new connection's SSL_CTX,
  // `self` points at a std::shared_ptr<HandshakeWatch>.
  static void OnSSLContext(void* sslctx, void* self);

  // The first certificate verification that failed, if any.
  std::optional<TLSHandshake> Failure() const;

  void Report(const TLSHandshake& h, bool failure);
  const std::string& Host() const { return host_; }
  bool VerifyHost() const { return verifyHost_; }

 private:
  const TLSInspectFunc fn_;
  const std::string host_;
  const bool verifyHost_;
  mutable std::mutex mu_;
  std::optional<TLSHandshake> failure_;
};

}  // namespace pivra::xhttp::detail
