/*
 * Hooks into OpenSSL to describe how TLS handshakes end. OnSSLContext ties a watch and two
 * callbacks to a context; a completed handshake then arrives at OnInfo and a rejected certificate
 * at OnVerify. Both find the watch through the connection's context and pass FirstReport before
 * they call Report. Handshakes that fail for other reasons produce no record.
 */
#include "httpclient/handshake.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <mutex>

namespace pivra::xhttp::detail {
namespace {

using WatchRef = std::shared_ptr<HandshakeWatch>;

// OpenSSL also runs this for contexts whose slot was never set; `ptr` is then null, which delete
// accepts.
void FreeWatchRef(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<WatchRef*>(ptr); }

// The context's reference to its watch, freed with the context.
int ContextIndex() {
  // The static registers the slot once, even when threads race here; a fresh index per call would
  // never find the stored value.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &FreeWatchRef);
  return index;
}

// Set on a connection once its handshake has been reported.
int ReportedIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

HandshakeWatch* WatchOf(const SSL* ssl) {
  // The raw pointer stays valid as long as the connection, which holds its context and thereby the
  // stored reference.
  auto* ref = static_cast<WatchRef*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ContextIndex()));
  return ref != nullptr ? ref->get() : nullptr;
}

// Reports a connection at most once: TLS 1.3 may signal the end of a
// handshake again for messages after it.
bool FirstReport(SSL* ssl) {
  if (SSL_get_ex_data(ssl, ReportedIndex()) != nullptr) return false;
  // Only the address counts, as a non-null mark that needs no freeing.
  static char marker;
  SSL_set_ex_data(ssl, ReportedIndex(), &marker);
  return true;
}

std::string DER(X509* cert) {
  unsigned char* buf = nullptr;
  // With a null `buf`, i2d_X509 allocates the output itself, hence the OPENSSL_free below.
  const int n = i2d_X509(cert, &buf);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return out;
}

// Copies the certificates out, since the stack belongs to OpenSSL and may be gone after the
// callback.
std::vector<std::string> Chain(STACK_OF(X509) * chain) {
  std::vector<std::string> out;
  if (chain == nullptr) return out;
  for (int i = 0; i < sk_X509_num(chain); ++i) out.push_back(DER(sk_X509_value(chain, i)));
  return out;
}

std::string VersionName(const SSL* ssl) {
  switch (SSL_version(ssl)) {
    case TLS1_3_VERSION: return "TLS 1.3";
    case TLS1_2_VERSION: return "TLS 1.2";
    case TLS1_1_VERSION: return "TLS 1.1";
    case TLS1_VERSION: return "TLS 1.0";
    default: return SSL_get_version(ssl);
  }
}

bool Verifying(const SSL* ssl) { return (SSL_get_verify_mode(ssl) & SSL_VERIFY_PEER) != 0; }

// Returns `ok` as it came, so watching does not change the verdict.
int OnVerify(int ok, X509_STORE_CTX* store) {
  if (ok == 1) return ok;
  // FirstReport is tested last because it marks the connection. Marking it while verification is
  // off would silence OnInfo, although that handshake can still complete.
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  // With verification off the result is ignored, and so is the failure.
  if (ssl == nullptr || !Verifying(ssl) || !FirstReport(ssl)) return ok;
  HandshakeWatch* watch = WatchOf(ssl);
  if (watch == nullptr) return ok;
  TLSHandshake h;
  h.verifyCode = X509_STORE_CTX_get_error(store);
  h.verifyText = X509_verify_cert_error_string(h.verifyCode);
  if (X509* failed = X509_STORE_CTX_get_current_cert(store)) h.failedCertificate = DER(failed);
  // The chain under verification is what the server sent, leaf first.
  h.presentedChain = Chain(X509_STORE_CTX_get0_untrusted(store));
  if (h.presentedChain.empty()) {
    if (X509* leaf = X509_STORE_CTX_get0_cert(store)) h.presentedChain.push_back(DER(leaf));
  }
  watch->Report(h, true);
  return ok;
}

void OnInfo(const SSL* constSsl, int where, int) {
  if ((where & SSL_CB_HANDSHAKE_DONE) == 0) return;
  // The cast is needed because FirstReport writes its mark on the connection.
  SSL* ssl = const_cast<SSL*>(constSsl);
  HandshakeWatch* watch = WatchOf(ssl);
  if (watch == nullptr || !FirstReport(ssl)) return;
  TLSHandshake h;
  h.verified = true;
  h.version = VersionName(ssl);
  if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl)) {
    if (const char* name = SSL_CIPHER_standard_name(c)) h.cipherSuite = name;
  }
  // The group stays empty when none was negotiated, as with an RSA key exchange in TLS 1.2.
  if (const int group = SSL_get_negotiated_group(ssl); group != NID_undef) {
    if (const char* name = SSL_group_to_name(ssl, group)) h.group = name;
  }
  if (Verifying(ssl) && SSL_get_verify_result(ssl) == X509_V_OK) h.verifiedChain = Chain(SSL_get0_verified_chain(ssl));
  h.presentedChain = Chain(SSL_get_peer_cert_chain(ssl));
  watch->Report(h, false);
}

}  // namespace

// `self` must point to a shared_ptr holding the watch, not to the watch. This has to run before
// connections are created from the context, because they take over its callbacks and verify
// settings at creation.
void HandshakeWatch::OnSSLContext(void* sslctx, void* self) {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  const WatchRef& watch = *static_cast<const WatchRef*>(self);
  // The context gets its own reference, which keeps the watch alive until FreeWatchRef runs.
  auto* ref = new WatchRef(watch);
  if (SSL_CTX_set_ex_data(ctx, ContextIndex(), ref) != 1) {
    delete ref;
    return;  // the connection goes on unwatched
  }
  SSL_CTX_set_info_callback(ctx, &OnInfo);
  // SSL_CTX_set_verify sets mode and callback together, so the current mode is read and passed
  // back unchanged.
  const int mode = SSL_CTX_get_verify_mode(ctx);
  SSL_CTX_set_verify(ctx, mode, &OnVerify);
  if (watch->VerifyHost() && (mode & SSL_VERIFY_PEER) != 0) {
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    const std::string& host = watch->Host();
    unsigned char addr[sizeof(in6_addr)];
    const bool ip = inet_pton(AF_INET, host.c_str(), addr) == 1 || inet_pton(AF_INET6, host.c_str(), addr) == 1;
    if (ip) {
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    }
  }
}

// Keeps only the first failure. The lock is released before `fn_` runs, so `fn_` may itself call
// Failure.
void HandshakeWatch::Report(const TLSHandshake& h, bool failure) {
  if (failure) {
    std::lock_guard lock(mu_);
    if (!failure_) failure_ = h;
  }
  if (fn_) fn_(h);
}

std::optional<TLSHandshake> HandshakeWatch::Failure() const {
  std::lock_guard lock(mu_);
  return failure_;
}

}  // namespace pivra::xhttp::detail
