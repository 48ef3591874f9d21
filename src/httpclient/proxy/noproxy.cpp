/*
 * Decides whether a request host is on a comma-separated bypass list. The constructor sorts the
 * entries into addresses and ranges on one side and domain suffixes on the other, already in lower
 * case, so that Matches has only the request's host to normalise. IPAddress::Parse brings both
 * address families to one 16-byte form, which lets single addresses and ranges be compared byte by
 * byte. An entry that leaves no usable host is dropped without an error.
 */
#include "httpclient/proxy/noproxy.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace pivra::proxy {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// "host:port" or "[v6]:port" split at the port; false when there is no port
// or the colons are ambiguous (a bare IPv6 address).
bool SplitHostPort(std::string_view s, std::string_view* host, std::string_view* port) {
  if (s.starts_with('[')) {
    size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') {
      return false;
    }
    *host = s.substr(1, close - 1);
    *port = s.substr(close + 2);
    return true;
  }
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos) {
    return false;
  }
  *host = s.substr(0, colon);
  *port = s.substr(colon + 1);
  return true;
}

bool InRange(const IPAddress& ip, const IPAddress& net, int prefix) {
  // The families must agree, so "::/0" does not cover an IPv4 host.
  if (ip.v4 != net.v4) return false;
  int bits = net.v4 ? prefix + 96 : prefix;
  int full = bits / 8;
  if (std::memcmp(ip.bytes.data(), net.bytes.data(), full) != 0) return false;
  int rest = bits % 8;
  // A full-length prefix (/32 or /128) makes full 16, one past the array, so this return has to
  // come before the masked byte is read.
  if (rest == 0) return true;
  auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (ip.bytes[full] & mask) == (net.bytes[full] & mask);
}

}  // namespace

bool IPAddress::Parse(std::string_view text, IPAddress* out) {
  char buf[64];
  // inet_pton needs terminated text, so one byte of buf is kept for the NUL.
  if (text.empty() || text.size() >= sizeof(buf)) return false;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  IPAddress ip;
  uint8_t v4[4];
  if (inet_pton(AF_INET, buf, v4) == 1) {
    ip.v4 = true;
    ip.bytes[10] = 0xff;
    ip.bytes[11] = 0xff;
    std::memcpy(ip.bytes.data() + 12, v4, 4);
  } else if (inet_pton(AF_INET6, buf, ip.bytes.data()) == 1) {
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    ip.v4 = std::memcmp(ip.bytes.data(), kMapped, 12) == 0;
  } else {
    return false;
  }
  *out = ip;
  return true;
}

bool IPAddress::IsLoopback() const {
  if (v4) return bytes[12] == 127;
  static constexpr std::array<uint8_t, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                        0, 0, 0, 0, 0, 0, 0, 1};
  return bytes == kLoopback;
}

NoProxyList::NoProxyList(std::string_view list) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string entry = ToLower(Trim(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") {
      all_ = true;
      return;
    }
    std::string_view e = entry;
    if (size_t slash = e.find('/'); slash != std::string_view::npos) {
      IPAddress net;
      int prefix = -1;
      std::string_view bits = e.substr(slash + 1);
      auto [p, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
      if (ec == std::errc() && p == bits.data() + bits.size() && !bits.empty() &&
          IPAddress::Parse(e.substr(0, slash), &net) && prefix >= 0 &&
          prefix <= (net.v4 ? 32 : 128)) {
        ips_.push_back({net, prefix, ""});
        continue;
      }
    }
    std::string_view host = e;
    std::string_view port;
    // When the split fails, both views keep their values: a bare "::1" stays whole, with the empty
    // port that stands for any port.
    if (SplitHostPort(e, &host, &port)) {
      if (host.empty()) continue;  // ":80" names no host
    } else if (e.size() > 2 && e.front() == '[' && e.back() == ']') {
      host = e.substr(1, e.size() - 2);
    }
    if (IPAddress ip; IPAddress::Parse(host, &ip)) {
      ips_.push_back({ip, -1, std::string(port)});
      continue;
    }
    if (host.starts_with("*.")) host.remove_prefix(1);
    DomainEntry d;
    d.port = port;
    if (host.starts_with('.')) {
      d.suffix = host;
    } else {
      d.match_self = true;
      d.suffix = "." + std::string(host);
    }
    // A lone "." or "*." leaves just the dot, which would match every host written with a trailing
    // dot.
    if (d.suffix.size() > 1) domains_.push_back(std::move(d));
  }
}

bool NoProxyList::Matches(std::string_view host_in, std::string_view port) const {
  if (all_) return true;
  std::string host = ToLower(host_in);
  auto port_ok = [&](const std::string& p) { return p.empty() || p == port; };
  if (IPAddress ip; IPAddress::Parse(host, &ip)) {
    for (const IPEntry& e : ips_) {
      if (e.prefix >= 0 ? InRange(ip, e.ip, e.prefix) : (e.ip.bytes == ip.bytes && port_ok(e.port))) {
        return true;
      }
    }
  }
  for (const DomainEntry& d : domains_) {
    // The suffix keeps its dot so that "badexample.com" does not match "example.com"; the bare
    // domain is compared separately, without the dot.
    bool hit = host.ends_with(d.suffix) ||
               (d.match_self && std::string_view(host) == std::string_view(d.suffix).substr(1));
    if (hit && port_ok(d.port)) return true;
  }
  return false;
}

}  // namespace pivra::proxy
