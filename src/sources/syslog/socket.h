// How syslog sources get their sockets: they never bind one themselves. The
// controller's socket manager keeps the bound sockets, and each run of a
// source asks it, through one of these getters, for a descriptor of its own
// (a duplicate): closing that descriptor leaves the bound socket open.
//
// Never call shutdown() on such a descriptor: it would act on the shared
// socket and end it for every holder.
//
// Thread-safety: UniqueFd is a plain owner; getters may be called from any
// thread.
#pragma once

#include <unistd.h>

#include <expected>
#include <string>
#include <utility>

#include "x/error.h"

struct sockaddr;

namespace pivra::syslog {

// Owns one file descriptor; -1 is none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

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
