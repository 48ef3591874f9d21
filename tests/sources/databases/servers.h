// Real database servers for the SQL source tests: PostgreSQL 15 and MariaDB,
// each started from the Debian binaries in a private temporary directory
// with a fresh data directory, TLS with the test CA's server certificate,
// plain-text TCP refused, and a user "agent" (password "agent-pw") that may
// only log in over TLS. Started as the test user; as root, the server runs
// as "nobody" (neither server runs as root).
//
// Exec runs administrative SQL as the superuser over the server's Unix
// socket. Restart stops the server and starts it again on the same port and
// data.
//
// Thread-safety: one thread drives a server.
#pragma once

#include <sys/types.h>

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "support/test_ca.h"
#include "x/error.h"

namespace pivra::databases::testing {

inline constexpr const char* kAgentUser = "agent";
inline constexpr const char* kAgentPassword = "agent-pw";
inline constexpr const char* kDatabase = "logs";
// A user that logs in with a client certificate alone (its CN); the server
// trusts that self-signed certificate as a CA.
inline constexpr const char* kCertUser = "certuser";

class SQLServer {
 public:
  virtual ~SQLServer();
  SQLServer(const SQLServer&) = delete;
  SQLServer& operator=(const SQLServer&) = delete;

  int Port() const { return port_; }
  // The certificate of kCertUser and its key, the key readable by everyone.
  std::string ClientCertFile() const { return dir_ + "/client.crt"; }
  std::string ClientKeyFile() const { return dir_ + "/client.key"; }
  const std::string& Dir() const { return dir_; }
  virtual Error Exec(const std::string& sql) = 0;
  // The first column of the first row of `sql`.
  virtual std::expected<std::string, Error> QueryValue(const std::string& sql) = 0;
  // `name` as the server's SQL quotes an identifier.
  virtual std::string QuoteName(const std::string& name) const = 0;
  Error Restart();

 protected:
  SQLServer() = default;
  virtual std::vector<std::string> ServerArgs() const = 0;
  // Waits until the server answers on its socket.
  virtual Error AwaitReady() = 0;
  Error Prepare(const pivra::testing::TestCA& ca, const std::string& prefix);
  // Runs a program to its end (as the server's user), its output into `log`.
  Error RunToEnd(const std::vector<std::string>& argv, const std::string& log) const;
  Error StartServer();
  void StopServer();

  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::string name_;  // for messages: "PostgreSQL"
  int stopSignal_ = 15;  // SIGTERM
};

std::expected<std::unique_ptr<SQLServer>, Error> StartPostgres(const pivra::testing::TestCA& ca);
std::expected<std::unique_ptr<SQLServer>, Error> StartMariaDB(const pivra::testing::TestCA& ca);

}  // namespace pivra::databases::testing
