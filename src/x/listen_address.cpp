/*
 * Asks getaddrinfo for addresses to bind and copies the first result into a value that owns its
 * bytes.
 */
#include "x/listen_address.h"

#include <netdb.h>

#include <cstring>

namespace pivra::x {

std::expected<ListenAddress, std::string> ResolveListenAddress(const std::string& host, const char* port, bool udp) {
  addrinfo hints{};
  // Lets the resolver return IPv4 or IPv6; the family field tells the caller which.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = udp ? SOCK_DGRAM : SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port, &hints, &res);
  if (rc != 0 || res == nullptr) return std::unexpected(std::string(::gai_strerror(rc)));
  ListenAddress out;
  // Copied out because freeaddrinfo releases the whole list.
  std::memcpy(&out.addr, res->ai_addr, res->ai_addrlen);
  out.len = res->ai_addrlen;
  out.family = res->ai_family;
  ::freeaddrinfo(res);
  return out;
}

}  // namespace pivra::x
