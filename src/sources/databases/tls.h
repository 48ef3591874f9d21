// TLS settings of the database connections: always on, server certificate
// always verified against the configured CA certificates (texts and files)
// or, when none is configured, the system's trusted roots; TLS 1.2 at least;
// an optional client certificate.
//
// The client libraries read certificates and keys from files, so
// TLSFiles writes the material once into a private directory (0700, files
// 0600) that lives as long as the database handle: configured CA texts, and
// the client key, which some libraries refuse when the configured file is
// readable by others.
//
// Thread-safety: plain values; TLSFiles is immutable once written.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/judged_files.h"
#include "x/error.h"

namespace pivra::databases {

struct ClientCertificate {
  std::string chainPEM;  // the CERTIFICATE blocks, in file order
  std::string keyPEM;    // the private key, as unencrypted PKCS #8
};

struct TLSConfig {
  std::string serverName;
  // The trusted roots as PEM; empty: the system's roots.
  std::string rootsPEM;
  std::optional<ClientCertificate> client;
};

// The files named are taken from `judged` (the reload's check read them,
// see rt::JudgedFiles) when it holds them, and read otherwise.
std::expected<TLSConfig, Error> CreateTLSConfig(std::string serverName, const std::vector<std::string>& caCerts,
                                                const std::vector<std::string>& caFiles,
                                                const std::optional<std::string>& clientCertFile,
                                                const std::optional<std::string>& clientKeyFile,
                                                const rt::JudgedFiles* judged = nullptr);

std::expected<ClientCertificate, Error> readClientCertFiles(const std::string& certFile, const std::string& keyFile,
                                                            const rt::JudgedFiles* judged = nullptr);
// The chain and the key of readClientCertFiles from the files' contents;
// a reload judges renewed files with them.
std::expected<std::string, Error> decodeClientChain(std::string_view certText);
std::expected<std::string, Error> decodeClientKey(std::string_view keyText);

// The system's bundle of trusted roots (SSL_CERT_FILE when set).
std::string SystemRootsFile();

class TLSFiles {
 public:
  static std::expected<std::unique_ptr<TLSFiles>, Error> Write(const TLSConfig& config);
  ~TLSFiles();
  TLSFiles(const TLSFiles&) = delete;
  TLSFiles& operator=(const TLSFiles&) = delete;

  // The configured roots, or the system's bundle.
  const std::string& RootsFile() const { return roots_; }
  // The private directory.
  const std::string& Dir() const { return dir_; }
  // Empty without a client certificate.
  const std::string& CertFile() const { return cert_; }
  const std::string& KeyFile() const { return key_; }

 private:
  TLSFiles() = default;
  std::string dir_, roots_, cert_, key_;
};

}  // namespace pivra::databases
