#include "sources/databases/oracledb/oracle.h"

#include <dlfcn.h>

#include <charconv>
#include <utility>

#include "sources/databases/source.h"
#include "sources/databases/tls.h"
#include "x/gofmt.h"

namespace pivra::oracledb {

namespace {

// The client library, open for as long as a connection attempt needs it.
using LibraryHandle = std::unique_ptr<void, int (*)(void*)>;

std::expected<LibraryHandle, Error> loadLibrary(const std::string& name) {
  ::dlerror();
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(Errorf("could not load the Oracle client library {}: {}", x::Quote(name),
                                  why != nullptr ? why : "not found"));
  }
  return LibraryHandle(handle, ::dlclose);
}

class oracleDB final : public databases::DB {
 public:
  explicit oracleDB(std::string library) : library_(std::move(library)) {}

  std::expected<std::unique_ptr<databases::Conn>, Error> Connect(const rt::Context& /*ctx*/) override {
    auto library = loadLibrary(library_);
    if (!library) return std::unexpected(Wrap(library.error(), "could not create connection"));
    // Sessions over the loaded library (TCPS, with the trusted roots and the
    // client certificate handed over in a private wallet) are not part of
    // this build: refused rather than opened without those settings.
    return std::unexpected(Errorf("could not create connection: sessions through the Oracle client library {} "
                                  "are not supported by this build",
                                  x::Quote(library_)));
  }

 private:
  std::string library_;
};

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
  // No server name: the certificate is checked against the host of each
  // server as it is connected to.
  auto tls = databases::CreateTLSConfig("", settings.caCert, settings.caFile, settings.clientCertFile,
                                        settings.clientKeyFile);
  if (!tls) return std::unexpected(tls.error());
  return std::make_shared<oracleDB>(std::move(library));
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
    pivralog::Logger logger) {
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
  };
  for (const auto& s : record.servers) settings.servers.push_back({s.hostname, std::to_string(s.port)});
  auto db = Connect(settings);
  if (!db) return std::unexpected(db.error());
  return databases::NewFromDB("oracle", OracleDialect(), std::move(*db), sourceName, maxBatchSize, maxEventSize,
                              std::move(checkpointer), std::move(fields), record.sourceDatabaseCommon,
                              std::move(logger));
}

}  // namespace pivra::oracledb
