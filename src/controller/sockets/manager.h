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
// Stream sources also leave their open connections here when the next
// generation keeps their socket (Expect tells which), so that a reload
// breaks no connection: they wait, unread, until the next run takes them.
// A stream listener that no run serves (its set-up failed) turns new
// clients away until a run serves it again; what it had taken in waits for
// that run, and is read and counted when the listener goes without one
// (EndUnserved at the agent's stop, or a set-up that no longer names it).
// So are the datagrams a UDP socket took in after its last run's end.
//
// Thread-safety: SetupFromSources, Expect, CloseListener and the connection
// methods hold the write lock (SetupFromSources for its whole run, on the
// configuration loop's task); GetListener, GetPacketConn, KeepsListener and
// TurnAwayNewClients hold the read lock (on the sources' tasks). EndUnserved
// takes what it reads out under the write lock and reads it without.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <vector>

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
struct unserved;

// One source's handle on its socket, handed to the source at each start.
class SocketIndex final : public syslog::ListenerGetter, public syslog::PacketConnGetter {
 public:
  SocketIndex(std::shared_ptr<SocketManager> m, std::string sourceName, config::Source source)
      : m_(std::move(m)), sourceName_(std::move(sourceName)), source_(std::move(source)) {}
  std::expected<syslog::UniqueFd, Error> GetListener() override;
  std::expected<syslog::UniqueFd, Error> GetPacketConn() override;
  std::shared_ptr<syslog::DropTally> Drops() override;
  std::vector<std::unique_ptr<syslog::HeldConnection>> TakeConnections() override;
  bool KeepsListener() override;
  void LeaveConnections(std::vector<std::unique_ptr<syslog::HeldConnection>> held) override;
  void CloseListener() override;
  void TurnAwayNewClients() override;

 private:
  std::shared_ptr<SocketManager> m_;
  std::string sourceName_;
  config::Source source_;
};

class SocketManager : public std::enable_shared_from_this<SocketManager> {
 public:
  explicit SocketManager(pivralog::Logger logger) : logger_(std::move(logger)) {}

  // Closes the sockets of keys not among `sources` (and the connections
  // held for them), then binds the missing ones. The first error is
  // returned; what was done before it stays done. Forgets what Expect said.
  Error SetupFromSources(const std::map<std::string, config::Source>& sources);

  // Says, before the running sources end, which sources come next: a stream
  // source whose socket they keep leaves its open connections here for the
  // next run (KeepsListener); every other one, and every one when nothing
  // was said (the agent stops, or its pipelines ended on their own), reads
  // its connections to their end and closes its listener first.
  void Expect(const std::map<std::string, config::Source>& sources);

  // The connections held for the source, handed out once.
  std::vector<std::unique_ptr<syslog::HeldConnection>> TakeConnections(const std::string& sourceName,
                                                                       const config::Source& source);
  bool KeepsListener(const std::string& sourceName, const config::Source& source);
  void LeaveConnections(const std::string& sourceName, const config::Source& source,
                        std::vector<std::unique_ptr<syslog::HeldConnection>> held);
  // Closes the stored socket for good (the key is forgotten; a later set-up
  // that names it again binds it anew).
  void CloseListener(const std::string& sourceName, const config::Source& source);

  // No run serves the source's stream listener for now, or (without
  // arguments) any stream listener: new clients are turned away until a run
  // serves it again.
  void TurnAwayNewClients(const std::string& sourceName, const config::Source& source);
  void TurnAwayNewClients();

  // At the agent's stop, once no pipeline runs: every stream listener still
  // stored (no run closed it: a failed set-up left it unserved) is read as
  // a run's end reads its own, its connections and backlog, and every UDP
  // socket for the datagrams that came after its run's last read, and
  // closed; a warn line counts the messages they held.
  void EndUnserved();

  // A duplicate of the stored listening (or UDP) socket of the source.
  std::expected<syslog::UniqueFd, Error> GetListener(const std::string& sourceName, const config::Source& source);
  std::expected<syslog::UniqueFd, Error> GetPacketConn(const std::string& sourceName, const config::Source& source);
  // The tally of what the kernel dropped on the source's UDP socket; null
  // when none is stored.
  std::shared_ptr<syslog::DropTally> Drops(const std::string& sourceName, const config::Source& source);

  std::shared_ptr<SocketIndex> Index(const std::string& sourceName, const config::Source& source) {
    return std::make_shared<SocketIndex>(shared_from_this(), sourceName, source);
  }

 private:
  std::expected<syslog::UniqueFd, Error> duplicate(const std::string& sourceName, const config::Source& source);
  // Takes the key's listener out of the store, with the connections held for it and its record.
  unserved takeOut(const listenerKey& key);

  std::map<listenerKey, syslog::UniqueFd> listeners_;
  // Open connections left by a run for the next one, by listener.
  std::map<listenerKey, std::vector<std::unique_ptr<syslog::HeldConnection>>> held_;
  // The keys the next generation keeps, once Expect said so.
  std::optional<std::set<listenerKey>> kept_;
  // The record each stored key was last set up with.
  std::map<listenerKey, config::Source> records_;
  // What the kernel dropped on each UDP socket, and how much of it was counted.
  std::map<listenerKey, std::shared_ptr<syslog::DropTally>> drops_;
  std::shared_mutex mu_;
  pivralog::Logger logger_;
};

}  // namespace pivra::sockets
