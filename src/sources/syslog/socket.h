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

#include <expected>
#include <string>
#include <utility>

#include "x/error.h"
#include "x/unique_fd.h"

struct sockaddr;

namespace pivra::syslog {

using x::UniqueFd;

// A listening TCP socket.
class ListenerGetter {
 public:
  virtual ~ListenerGetter() = default;
  virtual std::expected<UniqueFd, Error> GetListener() = 0;
};

// A bound UDP socket.
class PacketConnGetter {
 public:
  virtual ~PacketConnGetter() = default;
  virtual std::expected<UniqueFd, Error> GetPacketConn() = 0;
};

// The socket's local address as text: host, colon, port; an IPv6 host in
// square brackets, an IPv4-mapped one as plain IPv4.
std::string LocalAddress(int fd);
// The same for an address.
std::string AddressText(const struct sockaddr* sa);

// "%s/%s": the address text and the network name ("tcp" or "udp").
std::string getSocketField(const std::string& address, const std::string& network);

}  // namespace pivra::syslog
