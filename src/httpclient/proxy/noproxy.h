// The NO_PROXY list: which request hosts bypass the proxy.
//
// Entries are separated by commas and compared without case and without
// surrounding blanks:
//   "*"                    every host
//   "10.0.0.0/8", "fd00::/8"   addresses in the range
//   "192.0.2.1", "::1"     that address
//   "example.com"          the host and its sub-domains
//   ".example.com", "*.example.com"   sub-domains only
//   any of the above but a range, then ":port" (an IPv6 address in
//   brackets: "[::1]:8080")   only requests to that port
//
// Thread-safety: immutable once built.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pivra::proxy {

// An IPv4 address is held in its IPv4-mapped IPv6 form.
struct IPAddress {
  std::array<uint8_t, 16> bytes{};
  bool v4 = false;
  // Numeric IPv4 or IPv6 text; false for anything else (host names, zones).
  static bool Parse(std::string_view text, IPAddress* out);
  bool IsLoopback() const;
};

class NoProxyList {
 public:
  NoProxyList() = default;
  explicit NoProxyList(std::string_view list);

  // `host` without brackets; `port` the request's port, never empty.
  bool Matches(std::string_view host, std::string_view port) const;

 private:
  struct IPEntry {
    IPAddress ip;
    int prefix = -1;  // bits of a range; -1 for a single address
    std::string port;
  };
  struct DomainEntry {
    std::string suffix;  // with its leading "."
    bool match_self = false;
    std::string port;
  };
  bool all_ = false;
  std::vector<IPEntry> ips_;
  std::vector<DomainEntry> domains_;
};

}  // namespace pivra::proxy
