/*
 * Turns an Oracle source's configuration into a database handle and a log source. New copies the
 * record into ConnectionSettings and calls Connect, which checks the ports, prepares the TLS
 * material, writes the wallet and builds the descriptor, stopping at the first error. The handle
 * keeps the results and opens a new session from them each time it is asked for a connection. The
 * generic database source then gets the handle together with the Oracle dialect.
 */
#include "sources/databases/oracledb/oracle.h"

#include <charconv>
#include <utility>

#include "sources/databases/oracledb/oci.h"
#include "sources/databases/oracledb/session.h"
#include "sources/databases/source.h"
#include "sources/databases/tls.h"

namespace pivra::oracledb {

namespace {

class oracleDB final : public databases::DB {
 public:
  oracleDB(std::string library, std::unique_ptr<Wallet> wallet, std::string descriptor, Login login)
      : library_(std::move(library)),
        wallet_(std::move(wallet)),
        descriptor_(std::move(descriptor)),
        login_(std::move(login)) {}

  std::expected<std::unique_ptr<databases::Conn>, Error> Connect(const rt::Context& ctx) override {
    // Load runs for every connection, so a failed attempt is simply tried again at the next one.
    auto lib = oci::Load(library_);
    if (!lib) return std::unexpected(Wrap(lib.error(), "could not create connection"));
    auto conn = OpenSession(ctx, std::move(*lib), descriptor_, login_);
    if (!conn) return std::unexpected(Wrap(conn.error(), "could not open connection"));
    return conn;
  }

 private:
  std::string library_;
  std::unique_ptr<Wallet> wallet_;  // read by the library at every connection
  // Names the directory of wallet_, so the two must stay together.
  std::string descriptor_;
  Login login_;
};

// Parses the whole text as a decimal number up to 65535. "1521" passes; "1521x" is refused because
// parsing stops before the end, "70000" because it is above the range, and an empty text because
// there is no digit to read.
Error checkPort(const std::string& text) {
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port > 65535) {
    return Errorf("invalid port: {}", text);
  }
  return {};
}

}  // namespace

std::expected<std::shared_ptr<databases::DB>, Error> Connect(const ConnectionSettings& settings, std::string library) {
  for (const auto& s : settings.servers) {
    if (Error err = checkPort(s.port)) return std::unexpected(err);
  }
  // No server name: the library checks the certificate against the host of
  // each server as it is connected to.
  auto tls = databases::CreateTLSConfig("", settings.caCert, settings.caFile, settings.clientCertFile,
                                        settings.clientKeyFile, settings.judgedFiles.get());
  if (!tls) return std::unexpected(tls.error());
  // The wallet comes before the descriptor, which has to name its directory. If the descriptor is
  // refused, the wallet goes out of scope and its directory is removed.
  auto wallet = Wallet::Write(*tls);
  if (!wallet) return std::unexpected(wallet.error());
  auto descriptor = ConnectDescriptor(settings.servers, settings.serviceName, (*wallet)->Dir());
  if (!descriptor) return std::unexpected(descriptor.error());
  // A client certificate switches the log-in to external credentials; the session then leaves user
  // and password unset.
  Login login{.user = settings.user, .password = settings.password, .external = tls->client.has_value()};
  // Moving the unique_ptr leaves the Wallet itself in place, so the path in the descriptor stays
  // right.
  return std::make_shared<oracleDB>(std::move(library), std::move(*wallet), std::move(*descriptor), std::move(login));
}

databases::Dialect OracleDialect() {
  return {.openQuote = '"',
          .closeQuote = '"',
          .limitClause = " FETCH FIRST {{LIMIT}} ROWS ONLY",
          .placeholders = [](int64_t, int64_t) { return databases::NumberedPlaceholders(":"); }};
}

std::expected<std::shared_ptr<interfaces::LogSource>, Error> New(
    const std::string& sourceName, int64_t maxBatchSize, int64_t maxEventSize,
    std::shared_ptr<interfaces::Checkpointer> checkpointer, domain::FieldsPtr fields, config::SourceOracle record,
    pivralog::Logger logger, std::shared_ptr<const rt::JudgedFiles> judgedFiles,
    std::shared_ptr<databases::KeyRunAccount> keyRuns) {
  const auto& auth = record.sourceDatabaseAuthentication;
  ConnectionSettings settings{
      .servers = {},
      .user = auth.username,
      .password = auth.password,
      .serviceName = record.serviceName,
      .database = record.database,
      .caCert = auth.caCert,
      .caFile = auth.caFile,
      .clientCertFile = databases::OptionalText(auth.clientCertFile),
      .clientKeyFile = databases::OptionalText(auth.clientKeyFile),
      .judgedFiles = std::move(judgedFiles),
  };
  for (const auto& s : record.servers) settings.servers.push_back({s.hostname, std::to_string(s.port)});
  auto db = Connect(settings);
  if (!db) return std::unexpected(db.error());
  return databases::NewFromDB("oracle", OracleDialect(), std::move(*db), sourceName, maxBatchSize, maxEventSize,
                              std::move(checkpointer), std::move(fields), record.sourceDatabaseCommon,
                              std::move(logger), std::move(keyRuns));
}

}  // namespace pivra::oracledb
