#include "sources/databases/oracledb/descriptor.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "x/gofmt.h"

namespace pivra::oracledb {

namespace {

// Characters a descriptor value may hold without quotes: none of them
// opens, closes, assigns, quotes or starts a comment.
bool plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_' || c == ':' || c == '/';
}

std::expected<std::string, Error> value(std::string_view what, std::string_view v) {
  auto refuse = [&](std::string_view why) {
    return std::unexpected(Errorf("invalid {} {}: {}", what, x::Quote(v), why));
  };
  if (v.empty()) return refuse("it is empty");
  bool quote = false;
  for (const char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '"' || c == '\\') {
      return refuse("a double quote, a backslash or a control character cannot be written in a connect descriptor");
    }
    if (!plain(c)) quote = true;
  }
  if (!quote) return std::string(v);
  return "\"" + std::string(v) + "\"";
}

}  // namespace

std::expected<std::string, Error> ConnectDescriptor(const std::vector<Server>& servers, const std::string& serviceName,
                                                    const std::string& walletDir) {
  if (servers.empty()) return std::unexpected(Error::New("no server configured"));
  // Bounded like the other dialects: 60 s to reach a server and to log in.
  std::string d = "(DESCRIPTION=(CONNECT_TIMEOUT=60)(TRANSPORT_CONNECT_TIMEOUT=60)(SDU=2097152)(ADDRESS_LIST=";
  for (const auto& s : servers) {
    auto host = value("host name", s.hostname);
    if (!host) return std::unexpected(host.error());
    auto port = value("port", s.port);
    if (!port) return std::unexpected(port.error());
    d += "(ADDRESS=(PROTOCOL=TCPS)(HOST=" + *host + ")(PORT=" + *port + "))";
  }
  auto service = value("service name", serviceName);
  if (!service) return std::unexpected(service.error());
  auto wallet = value("wallet directory", walletDir);
  if (!wallet) return std::unexpected(wallet.error());
  d += ")(CONNECT_DATA=(SERVICE_NAME=" + *service + "))";
  // TLS 1.2 at least, 1.3 where both ends have it (the library's own way of
  // listing versions).
  d += "(SECURITY=(MY_WALLET_DIRECTORY=" + *wallet + ")(SSL_SERVER_DN_MATCH=ON)(SSL_VERSION=1.2 or 1.3)))";
  return d;
}

std::expected<std::unique_ptr<Wallet>, Error> Wallet::Write(const databases::TLSConfig& tls) {
  std::string contents;
  if (tls.client) contents = tls.client->keyPEM + tls.client->chainPEM;
  if (!tls.rootsPEM.empty()) {
    contents += tls.rootsPEM;
  } else {
    const std::string system = databases::SystemRootsFile();
    std::ifstream in(system, std::ios::binary);
    std::stringstream roots;
    roots << in.rdbuf();
    if (!in || roots.str().empty()) {
      return std::unexpected(Errorf("could not read the system's trusted roots {}", system));
    }
    contents += roots.str();
  }
  // The private directory and its one file (0600) as the other dialects
  // get them, under the name the library looks for.
  auto files = databases::TLSFiles::Write({.serverName = "", .rootsPEM = contents, .client = std::nullopt});
  if (!files) return std::unexpected(files.error());
  std::unique_ptr<Wallet> w(new Wallet());
  w->files_ = std::move(*files);
  std::error_code ec;
  std::filesystem::rename(w->files_->RootsFile(), w->Dir() + "/" + std::string(kFileName), ec);
  if (ec) return std::unexpected(Errorf("could not write the wallet: {}", ec.message()));
  return w;
}

}  // namespace pivra::oracledb
