// The address a listener binds for a host: shared by the listeners and by
// the start checks, which judge binds as the listeners make them.
//
// Thread-safety: a free function; getaddrinfo is thread-safe.
#pragma once

#include <sys/socket.h>

#include <expected>
#include <string>

namespace pivra::x {

struct ListenAddress {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = AF_UNSPEC;
};

// The first address the resolver gives for a passive socket of the
// transport (UDP or TCP) on `host`, a name or an IP literal without
// brackets, and `port` (null for none). On failure, the resolver's text.
std::expected<ListenAddress, std::string> ResolveListenAddress(const std::string& host, const char* port, bool udp);

}  // namespace pivra::x
