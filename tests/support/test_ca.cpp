/*
 * Builds a small certificate chain in memory with OpenSSL, then writes it out as PEM files for
 * servers and clients to load. TestCA::Create makes three keys, has NewCert issue the self-signed
 * CA and the two certificates signed by it, turns all but the CA's key into PEM text, and touches
 * the file system only once that has worked. The helpers return an Error built by SSLError or a
 * value, and Create stops at the first failure. The CA's key stays local to Create, so nothing
 * more can be signed once it returns.
 */
#include "support/test_ca.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "x/syserr.h"

namespace pivra::testing {
namespace {

// The free function is a template argument, so the deleter has no state. unique_ptr skips the call
// for a null pointer.
template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Free<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Free<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Free<BIGNUM, BN_free>>;

// The failed step with OpenSSL's queued reason, and the queue emptied so the
// next failure does not report a stale one.
Error SSLError(std::string_view what) {
  // Takes the oldest queued error, usually the root cause, before the rest is dropped. With an
  // empty queue the code is 0 and the text stays "unknown error".
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  return Errorf("could not {}: {}", what, buf);
}

// Null when generation fails; Create checks for that.
KeyPtr NewKey() { return KeyPtr(EVP_EC_gen("P-256")); }

// Extensions are given in OpenSSL's configuration syntax; `issuer` may be
// `cert` itself for the self-signed CA.
Error AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // The context lets values such as "hash" and "keyid" be computed from the subject's and issuer's
  // certificates.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return SSLError(fmt::format("make extension {}", value));
  // X509_add_ext stores a copy, at the end for position -1, so ours is freed whether or not it
  // worked.
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return SSLError("add extension");
  return {};
}

// The pointers are borrowed: the strings behind them must outlive the NewCert call.
struct CertSpec {
  const char* common_name;
  // Extensions after the key identifiers, in order.
  std::vector<std::pair<int, const char*>> extensions;
};

// A certificate for `key`, signed by `issuer_key`; `issuer` null makes it
// self-signed.
std::expected<CertPtr, Error> NewCert(const CertSpec& spec, EVP_PKEY* key, X509* issuer,
                                      EVP_PKEY* issuer_key) {
  CertPtr cert(X509_new());
  if (!cert) return std::unexpected(SSLError("allocate certificate"));
  X509* c = cert.get();
  if (X509_set_version(c, X509_VERSION_3) != 1) return std::unexpected(SSLError("set version"));

  // Random serials: two CAs made in one run must not issue look-alike
  // certificates.
  BnPtr serial(BN_new());
  // At most 63 random bits keep the number below 2^63, so it is positive and fits in 8 bytes. It
  // is written straight into the certificate's own serial field.
  if (!serial || BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(c)) == nullptr) {
    return std::unexpected(SSLError("set serial number"));
  }
  // An hour of slack for clocks that disagree a little.
  if (X509_gmtime_adj(X509_getm_notBefore(c), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(c), 7L * 24 * 3600) == nullptr) {
    return std::unexpected(SSLError("set validity"));
  }
  // This pointer belongs to the certificate, so the entries are added in place and it must not be
  // freed.
  X509_NAME* name = X509_get_subject_name(c);
  if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("pivra tests"), -1, -1,
                                 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(spec.common_name), -1,
                                 -1, 0) != 1) {
    return std::unexpected(SSLError("set subject"));
  }
  // A self-signed certificate is its own signer. Its subject therefore has to be filled in before
  // the next step copies it as the issuer name, and its public key set before "hash" below can
  // digest it.
  X509* signer = issuer != nullptr ? issuer : c;
  if (X509_set_issuer_name(c, X509_get_subject_name(signer)) != 1 ||
      X509_set_pubkey(c, key) != 1) {
    return std::unexpected(SSLError("set issuer"));
  }
  // Strict verifiers (OpenSSL's X509_STRICT, recent Python) want both key
  // identifiers; the subject's must exist before the self-signed authority's
  // can refer to it.
  if (auto err = AddExtension(c, signer, NID_subject_key_identifier, "hash")) {
    return std::unexpected(err);
  }
  // With "always", an issuer that lacks a subject key identifier is an error rather than a
  // silently missing field.
  if (auto err = AddExtension(c, signer, NID_authority_key_identifier, "keyid:always")) {
    return std::unexpected(err);
  }
  for (const auto& [nid, value] : spec.extensions) {
    if (auto err = AddExtension(c, signer, nid, value)) return std::unexpected(err);
  }
  // Signing comes last because the signature covers every field set above. X509_sign returns the
  // signature's length, so 0 means failure.
  if (X509_sign(c, issuer_key, EVP_sha256()) == 0) return std::unexpected(SSLError("sign"));
  return cert;
}

std::expected<std::string, Error> BioText(BIO* bio) {
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text is copied before the caller's BioPtr frees
  // it.
  long n = BIO_get_mem_data(bio, &data);
  if (n <= 0) return std::unexpected(SSLError("read PEM"));
  return std::string(data, static_cast<size_t>(n));
}

std::expected<std::string, Error> CertPEM(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) {
    return std::unexpected(SSLError("write certificate"));
  }
  return BioText(bio.get());
}

std::expected<std::string, Error> KeyPEM(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase: the key is written unencrypted, so a server can load it without a
  // prompt.
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return std::unexpected(SSLError("write key"));
  }
  return BioText(bio.get());
}

}  // namespace

std::expected<std::unique_ptr<TestCA>, Error> TestCA::Create(const TestCAOptions& options) {
  KeyPtr ca_key = NewKey();
  KeyPtr server_key = NewKey();
  KeyPtr client_key = NewKey();
  if (!ca_key || !server_key || !client_key) return std::unexpected(SSLError("generate key"));

  // No issuer, and the CA's own key as the signing key, make this the self-signed root.
  auto ca = NewCert({"pivra test CA",
                     {{NID_basic_constraints, "critical,CA:TRUE"},
                      {NID_key_usage, "critical,keyCertSign,cRLSign"}}},
                    ca_key.get(), nullptr, ca_key.get());
  if (!ca) return std::unexpected(ca.error());
  auto server = NewCert({options.serverCommonName.c_str(),
                         {{NID_basic_constraints, "critical,CA:FALSE"},
                          {NID_key_usage, "critical,digitalSignature"},
                          {NID_ext_key_usage, "serverAuth"},
                          {NID_subject_alt_name, options.serverNames.c_str()}}},
                        server_key.get(), ca->get(), ca_key.get());
  if (!server) return std::unexpected(server.error());
  auto client = NewCert({"pivra test client",
                         {{NID_basic_constraints, "critical,CA:FALSE"},
                          {NID_key_usage, "critical,digitalSignature"},
                          {NID_ext_key_usage, "clientAuth"}}},
                        client_key.get(), ca->get(), ca_key.get());
  if (!client) return std::unexpected(client.error());

  // The constructor is private, which rules out make_unique. Until dir_ is set, an early return
  // destroys an object that has nothing to remove.
  std::unique_ptr<TestCA> out(new TestCA);
  auto ca_pem = CertPEM(ca->get());
  auto server_pem = CertPEM(server->get());
  auto key_pem = KeyPEM(server_key.get());
  if (!ca_pem) return std::unexpected(ca_pem.error());
  if (!server_pem) return std::unexpected(server_pem.error());
  if (!key_pem) return std::unexpected(key_pem.error());
  auto client_pem = CertPEM(client->get());
  auto client_key_pem = KeyPEM(client_key.get());
  if (!client_pem) return std::unexpected(client_pem.error());
  if (!client_key_pem) return std::unexpected(client_key_pem.error());
  out->ca_cert_pem_ = std::move(*ca_pem);
  out->server_cert_pem_ = std::move(*server_pem);
  out->server_key_pem_ = std::move(*key_pem);
  out->client_cert_pem_ = std::move(*client_pem);
  out->client_key_pem_ = std::move(*client_key_pem);

  std::error_code ec;
  std::string tmpl = (std::filesystem::temp_directory_path(ec) / "pivra-ca-XXXXXX").string();
  // On error the path comes back empty, which would leave a template relative to the working
  // directory.
  if (ec) tmpl = "/tmp/pivra-ca-XXXXXX";
  // mkdtemp replaces the X's in tmpl itself, so afterwards tmpl is the real name; the directory is
  // open to its owner only.
  if (::mkdtemp(tmpl.data()) == nullptr) return std::unexpected(NewPathError("mkdtemp", tmpl, errno));
  // Set before any file is written, so that when a write fails the destructor also removes the
  // files already there.
  out->dir_ = tmpl;
  out->ca_cert_path_ = out->dir_ + "/ca.pem";
  out->server_cert_path_ = out->dir_ + "/server.pem";
  out->server_key_path_ = out->dir_ + "/server-key.pem";
  out->client_cert_path_ = out->dir_ + "/client.pem";
  out->client_key_path_ = out->dir_ + "/client-key.pem";
  // The tuples hold pointers to the members, so no PEM text is copied. Certificates are readable
  // by all, keys by the owner only.
  for (auto [path, text, mode] :
       {std::tuple{&out->ca_cert_path_, &out->ca_cert_pem_, 0644},
        std::tuple{&out->server_cert_path_, &out->server_cert_pem_, 0644},
        std::tuple{&out->server_key_path_, &out->server_key_pem_, 0600},
        std::tuple{&out->client_cert_path_, &out->client_cert_pem_, 0644},
        std::tuple{&out->client_key_path_, &out->client_key_pem_, 0600}}) {
    if (auto err = WriteFile(*path, *text, static_cast<mode_t>(mode))) {
      return std::unexpected(Wrap(err, "could not write test CA files"));
    }
  }
  return out;
}

// An empty dir_ means Create never got as far as making the directory. The error_code overload
// keeps a failed removal from throwing out of the destructor; the failure is ignored.
TestCA::~TestCA() {
  if (dir_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace pivra::testing
