// How a connection's network and TLS settings reach the Oracle client
// library: a connect descriptor naming every server over TCPS, and a
// wallet directory the descriptor points at.
//
// The library takes its TLS material only from a wallet, so the trusted
// roots (the configured CA certificates, or a copy of the system's bundle)
// and the client certificate with its key go into "ewallet.pem" in a
// private directory (0700, the file 0600) that lives as long as the Wallet.
// The descriptor's SECURITY part names that directory and asks for the
// server's certificate to match the host connected to.
//
// Values go into the descriptor as they are when they hold only characters
// with no meaning there, in double quotes otherwise; a value holding a
// double quote, a backslash or a control character has no safe form and is
// refused.
//
// Thread-safety: plain functions; a Wallet is immutable once written.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "sources/databases/tls.h"
#include "x/error.h"

namespace pivra::oracledb {

struct Server {
  std::string hostname;
  std::string port;  // decimal text
};

// The connect descriptor for `servers` (tried in order), the service and
// the wallet in `walletDir`.
std::expected<std::string, Error> ConnectDescriptor(const std::vector<Server>& servers, const std::string& serviceName,
                                                    const std::string& walletDir);

class Wallet {
 public:
  // The file the library reads, in Dir().
  static constexpr std::string_view kFileName = "ewallet.pem";

  // Writes the wallet for `tls`: its client key and certificate chain when
  // it has them, then the trusted roots.
  static std::expected<std::unique_ptr<Wallet>, Error> Write(const databases::TLSConfig& tls);
  Wallet(const Wallet&) = delete;
  Wallet& operator=(const Wallet&) = delete;

  const std::string& Dir() const { return files_->Dir(); }

 private:
  Wallet() = default;
  std::unique_ptr<databases::TLSFiles> files_;  // removes the directory when it goes
};

}  // namespace pivra::oracledb
