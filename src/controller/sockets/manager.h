// The store of bound syslog sockets, kept across pipeline generations.
//
// The controller owns one SocketManager. Before a generation's sources are
// set up, SetupFromSources brings the store up to date: sockets no source
// names any more are closed, new ones are bound, and every socket whose
// source name, protocol and bind address did not change stays open and
// bound, so a reload refuses no connection and drops no datagram that the
// kernel could queue. A syslog source never binds: each start asks its
// SocketIndex for a duplicate descriptor of the stored socket, which it may
// close (never shut down) without unbinding the address.
//
// Thread-safety: SetupFromSources holds the write lock for its whole run
// (on the configuration loop's task); GetListener and GetPacketConn hold the
// read lock (on the sources' tasks).
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <tuple>

#include "domain/config/records.h"
#include "pivralog/logger.h"
#include "sources/syslog/socket.h"
#include "x/error.h"

namespace pivra::sockets {

// "invalid source": the record is no syslog or syslog TLS source.
extern const Error ErrInvalidSource;
// "no socket stored": nothing is bound for the source's key.
extern const Error ErrNoSocketStored;

struct listenerKey {
  std::string sourceName;
  std::string proto;  // "tcp", "udp" or "tls"
  std::string bind;   // the bind text ("" when unset), ":" and the port

  friend auto operator<=>(const listenerKey&, const listenerKey&) = default;
  friend bool operator==(const listenerKey&, const listenerKey&) = default;
};

// The key of a syslog or syslog TLS source; none for any other record.
std::optional<listenerKey> makeListenerKey(const std::string& sourceName, const config::Source& source);

// Binds a socket for the key's protocol on its address (close-on-exec; TCP
// listening with SO_REUSEADDR, UDP without it). Exposed for tests.
std::expected<syslog::UniqueFd, Error> openSocket(const listenerKey& key);

class SocketManager;

// One source's handle on its socket, handed to the source at each start.
class SocketIndex final : public syslog::ListenerGetter, public syslog::PacketConnGetter {
 public:
  SocketIndex(std::shared_ptr<SocketManager> m, std::string sourceName, config::Source source)
      : m_(std::move(m)), sourceName_(std::move(sourceName)), source_(std::move(source)) {}
  std::expected<syslog::UniqueFd, Error> GetListener() override;
  std::expected<syslog::UniqueFd, Error> GetPacketConn() override;

 private:
  std::shared_ptr<SocketManager> m_;
  std::string sourceName_;
  config::Source source_;
};

class SocketManager : public std::enable_shared_from_this<SocketManager> {
 public:
  explicit SocketManager(pivralog::Logger logger) : logger_(std::move(logger)) {}

  // Closes the sockets of keys not among `sources`, then binds the missing
  // ones. The first error is returned; what was done before it stays done.
  Error SetupFromSources(const std::map<std::string, config::Source>& sources);

  // A duplicate of the stored listening (or UDP) socket of the source.
  std::expected<syslog::UniqueFd, Error> GetListener(const std::string& sourceName, const config::Source& source);
  std::expected<syslog::UniqueFd, Error> GetPacketConn(const std::string& sourceName, const config::Source& source);

  std::shared_ptr<SocketIndex> Index(const std::string& sourceName, const config::Source& source) {
    return std::make_shared<SocketIndex>(shared_from_this(), sourceName, source);
  }

 private:
  std::expected<syslog::UniqueFd, Error> duplicate(const std::string& sourceName, const config::Source& source);

  std::map<listenerKey, syslog::UniqueFd> listeners_;
  std::shared_mutex mu_;
  pivralog::Logger logger_;
};

}  // namespace pivra::sockets
