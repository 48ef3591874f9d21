// A throw-away certificate authority for TLS tests, made fresh at test time:
// a CA certificate, a server certificate for "localhost", 127.0.0.1 and ::1
// (or the names the options give) and a client certificate, both signed by
// it, all on P-256 keys, valid from an hour ago for a week. The PEM files live in a private
// temporary directory that the destructor removes; servers (nginx) read the
// files, clients trust CACertPEM() or CACertPath().
//
// Thread-safety: Create() may be called from any thread; a TestCA is
// immutable after Create() and may be read from any thread.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "x/error.h"

namespace pivra::testing {

// What the server certificate names.
struct TestCAOptions {
  std::string serverCommonName = "localhost";
  // subjectAltName in OpenSSL's configuration syntax.
  std::string serverNames = "DNS:localhost,IP:127.0.0.1,IP:::1";
};

class TestCA {
 public:
  static std::expected<std::unique_ptr<TestCA>, Error> Create(const TestCAOptions& options = {});
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  const std::string& Dir() const { return dir_; }
  const std::string& CACertPath() const { return ca_cert_path_; }
  const std::string& CACertPEM() const { return ca_cert_pem_; }
  const std::string& ServerCertPath() const { return server_cert_path_; }
  const std::string& ServerCertPEM() const { return server_cert_pem_; }
  // Written with mode 0600, as servers expect of private keys.
  const std::string& ServerKeyPath() const { return server_key_path_; }
  const std::string& ServerKeyPEM() const { return server_key_pem_; }
  // For client authentication (extended key usage clientAuth).
  const std::string& ClientCertPath() const { return client_cert_path_; }
  const std::string& ClientCertPEM() const { return client_cert_pem_; }
  const std::string& ClientKeyPath() const { return client_key_path_; }
  const std::string& ClientKeyPEM() const { return client_key_pem_; }

 private:
  TestCA() = default;

  std::string dir_;
  std::string ca_cert_path_, ca_cert_pem_;
  std::string server_cert_path_, server_cert_pem_;
  std::string server_key_path_, server_key_pem_;
  std::string client_cert_path_, client_cert_pem_;
  std::string client_key_path_, client_key_pem_;
};

}  // namespace pivra::testing
