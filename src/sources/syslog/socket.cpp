/*
 * Renders socket addresses as text, switches a listener's packet filter on and off, and turns the
 * kernel's running drop counter into increments. LocalAddress passes what getsockname yields to
 * AddressText, and both give an empty string when they have no address to show. DropTally takes
 * its baseline at construction, and each successful Take moves it on.
 */
#include "sources/syslog/socket.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>
#include <utility>

namespace pivra::syslog {

std::string AddressText(const struct sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    const uint16_t port = ntohs(in6->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      in_addr v4;
      // A mapped address is ::ffff:a.b.c.d, so the IPv4 part is the last 4 of its 16 bytes,
      // already in network order.
      std::memcpy(&v4, in6->sin6_addr.s6_addr + 12, 4);
      ::inet_ntop(AF_INET, &v4, host, sizeof host);
      return std::string(host) + ":" + std::to_string(port);
    }
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return "";
}

std::string LocalAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return AddressText(reinterpret_cast<const sockaddr*>(&ss));
}

void TurnAwayNewClients(int listener) {
  // The mask 0x12 keeps SYN (0x02) and ACK (0x10). A bare SYN leaves 0x02 and falls through to the
  // return of 0, which drops it; any other result jumps over that one instruction and the packet
  // is accepted whole.
  static sock_filter dropOpenings[] = {
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 13),  // the TCP header's flags
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0x12),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x02, 0, 1),  // SYN without ACK
      BPF_STMT(BPF_RET | BPF_K, 0),
      BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFF),
  };
  const sock_fprog program{sizeof dropOpenings / sizeof dropOpenings[0], dropOpenings};
  (void)::setsockopt(listener, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program);
}

void WelcomeNewClients(int listener) {
  int unused = 0;
  (void)::setsockopt(listener, SOL_SOCKET, SO_DETACH_FILTER, &unused, sizeof unused);
}

namespace {
// The kernel's drop counter of the socket; none when it does not say.
std::optional<uint32_t> kernelDrops(int sock) {
  uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof info;
  if (::getsockopt(sock, SOL_SOCKET, SO_MEMINFO, info, &len) != 0 || len <= SK_MEMINFO_DROPS * sizeof(uint32_t)) {
    return std::nullopt;
  }
  return info[SK_MEMINFO_DROPS];
}
}  // namespace

DropTally::DropTally(int sock) : counted_(kernelDrops(sock).value_or(0)) {}

int64_t DropTally::Take(int sock) {
  // Covers the kernel read too: were an older reading stored after a newer one, the unsigned
  // difference would come out close to 2^32.
  std::lock_guard lock(mu_);
  const auto now = kernelDrops(sock);
  // counted_ stays as it was, so a later successful call still reports these drops.
  if (!now) return 0;
  // Unsigned: a counter that wrapped still gives what was added.
  return static_cast<uint32_t>(*now - std::exchange(counted_, *now));
}

std::string getSocketField(const std::string& address, const std::string& network) {
  return address + "/" + network;
}

}  // namespace pivra::syslog
