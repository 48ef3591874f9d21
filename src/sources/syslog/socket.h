// How syslog sources get their sockets: they never bind one themselves. The
// controller's socket manager keeps the bound sockets, and each run of a
// source asks it, through one of these getters, for a descriptor of its own
// (a duplicate): closing that descriptor leaves the bound socket open.
//
// Never call shutdown() on such a descriptor: it would act on the shared
// socket and end it for every holder.
//
// Thread-safety: getters may be called from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "x/error.h"
#include "x/unique_fd.h"

struct sockaddr;

namespace pivra::syslog {

using x::UniqueFd;

// An open connection of a stream source, kept between two of its runs:
// its socket (and TLS session), the bytes it had read but not yet cut, and
// its framing state. Closed when dropped.
class HeldConnection {
 public:
  virtual ~HeldConnection() = default;
};

// A listening TCP socket, and where its open connections wait between runs
// of the source. The connection methods do nothing by default: without a
// keeper, connections end with the run.
class ListenerGetter {
 public:
  virtual ~ListenerGetter() = default;
  virtual std::expected<UniqueFd, Error> GetListener() = 0;

  // The connections an earlier run left here; each is handed out once.
  virtual std::vector<std::unique_ptr<HeldConnection>> TakeConnections() { return {}; }
  // Asked as a run ends: whether the next run keeps this listener. Then the
  // run leaves its open connections here, unread, for that run to take over;
  // otherwise it reads them to their end and closes them.
  virtual bool KeepsListener() { return false; }
  virtual void LeaveConnections(std::vector<std::unique_ptr<HeldConnection>> held) { (void)held; }
  // Closes the listening socket for good, so that the kernel refuses new
  // clients instead of queueing connections nobody will accept.
  virtual void CloseListener() {}
  // Asked by a run that cannot serve the listener: new clients are turned
  // away, rather than admitted with nobody to answer them, until a run
  // serves it (a run that serves it welcomes them again).
  virtual void TurnAwayNewClients() {}
};

// The kernel's count of the datagrams it dropped on a UDP socket (its
// receive buffer was full when they came), over the socket's whole life,
// and how much of it has been counted as lost. Kept with the socket, so
// that what the kernel dropped while no run read it is counted later.
class DropTally {
 public:
  explicit DropTally(int sock);
  // What the kernel dropped since the last call (or since the tally was
  // made); 0 when the kernel does not say.
  int64_t Take(int sock);

 private:
  std::mutex mu_;
  uint32_t counted_ = 0;  // the kernel's counter is 32 bits wide and wraps
};

// A bound UDP socket.
class PacketConnGetter {
 public:
  virtual ~PacketConnGetter() = default;
  virtual std::expected<UniqueFd, Error> GetPacketConn() = 0;
  // The tally kept with the socket; null when none is kept (each run then
  // counts from its start).
  virtual std::shared_ptr<DropTally> Drops() { return nullptr; }
};

// Makes a listening socket drop the packets that open a connection (a SYN
// without ACK), so that no handshake begins on it any more: a client that
// tries sends its SYN again a little later and meets whatever the listener
// is by then (served again, or closed). Handshakes already under way
// complete, into the backlog; connections queued or accepted are not the
// listener's and go on. It acts on the socket, through any descriptor.
void TurnAwayNewClients(int listener);
// Undoes TurnAwayNewClients: handshakes begin again.
void WelcomeNewClients(int listener);

// The socket's local address as text: host, colon, port; an IPv6 host in
// square brackets, an IPv4-mapped one as plain IPv4.
std::string LocalAddress(int fd);
// The same for an address.
std::string AddressText(const struct sockaddr* sa);

// "%s/%s": the address text and the network name ("tcp" or "udp").
std::string getSocketField(const std::string& address, const std::string& network);

}  // namespace pivra::syslog
