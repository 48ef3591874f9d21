#include "domain/config/start_checks.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "x/gofmt.h"
#include "x/listen_address.h"
#include "x/syserr.h"

namespace pivra::config {

namespace {

// Why `path` cannot be read; "" when it can. Opened without blocking, so a
// FIFO in its place does not hold the command up, and never read.
std::string Unreadable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return ErrnoText(errno);
  struct stat st {};
  std::string why;
  if (::fstat(fd, &st) != 0) {
    why = ErrnoText(errno);
  } else if (S_ISDIR(st.st_mode)) {
    why = ErrnoText(EISDIR);
  }
  ::close(fd);
  return why;
}

void CheckFile(Problems& problems, const Path& key, const std::string& path) {
  if (std::string why = Unreadable(path); !why.empty()) {
    problems.Info(key, fmt::format("could not read {}: {}", x::Quote(path), why));
  }
}

// An empty value names no file; the reader judges it.
void Name(std::vector<NamedFile>& files, Path key, const std::string& path, const std::string& keyFile = "",
          bool ca = false) {
  if (!path.empty()) files.push_back({std::move(key), path, keyFile, ca});
}

// A list of CA files written as one text reads as a list of one: its key
// alone then.
void NameAll(std::vector<NamedFile>& files, const Path& key, const std::vector<std::string>& paths) {
  for (size_t i = 0; i < paths.size(); i++) Name(files, paths.size() == 1 ? key : key.Extend(i), paths[i], "", true);
}

void NameDatabaseFiles(std::vector<NamedFile>& files, const Path& at, const SourceDatabaseAuthentication& auth) {
  NameAll(files, at.Extend("caFile"), auth.caFile);
  auto [cert, certSet] = auth.clientCertFile.Unwrap();
  auto [key, keySet] = auth.clientKeyFile.Unwrap();
  if (certSet) Name(files, at.Extend("clientCertFile"), cert, keySet ? key : "");
  if (keySet) Name(files, at.Extend("clientKeyFile"), key);
}

void NameSourceFiles(std::vector<NamedFile>& files, const Path& at, const Source& source) {
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, SourceSyslogTLS>) {
          Name(files, at.Extend("certificateFile"), s.certificateFile, s.keyFile);
          Name(files, at.Extend("keyFile"), s.keyFile);
          if (const auto* ca = s.clientAuthentication.template If<SourceSyslogTLSClientAuthenticationCA>()) {
            Name(files, at.Extend("clientAuthentication").Extend("caFile"), ca->caFile, "", true);
          }
        } else if constexpr (requires { s.sourceDatabaseAuthentication; }) {
          NameDatabaseFiles(files, at, s.sourceDatabaseAuthentication);
        }
      },
      source.member);
}

void NameSinkFiles(std::vector<NamedFile>& files, const Path& at, const Sink& sink) {
  std::visit(
      [&](const auto& s) {
        if constexpr (requires { s.httpSink; }) {
          NameAll(files, at.Extend("tls").Extend("caFile"), s.httpSink.tls.caFile);
        }
      },
      sink.member);
}

std::vector<NamedFile> FleetFiles(const FleetManagement& fleet) {
  std::vector<NamedFile> files;
  std::visit(
      [&](const auto& m) {
        if constexpr (requires { m.tls; }) {
          NameAll(files, Path{"fleetManagement", "tls", "caFile"}, m.tls.caFile);
        }
      },
      fleet.member);
  return files;
}

// A listener's bind address as the kernel tells binds apart.
struct BindAddress {
  enum class Kind { Wildcard, Address, Unresolved };
  Kind kind = Kind::Wildcard;
  // AF_INET or AF_INET6; AF_UNSPEC for the dual-stack wildcard.
  int family = AF_UNSPEC;
  // The address's bytes (an IPv6 one's followed by its scope id).
  std::string key;
};

// An IP literal, or nothing.
addrinfo* ReadLiteral(const std::string& host) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return nullptr;
  return res;
}

// The bind text read as the listener reads it: brackets stripped, an IP
// literal as an address (an IPv4-mapped one as the IPv4 address it binds),
// anything else a host name, taken as the address the listener binds for
// it. An empty bind and "::" take IPv4 too: the listener's empty bind is
// dual-stack, and "::" keeps the host's default, which is dual-stack almost
// everywhere.
BindAddress ReadBind(std::string host, bool udp, const BindResolver& resolve) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return {};
  addrinfo* res = ReadLiteral(host);
  if (res == nullptr) {
    // A name that does not resolve here fails the start, or binds what it
    // resolves to where the agent runs: nothing to judge.
    const auto address = resolve(host, udp);
    if (address) res = ReadLiteral(*address);
    if (res == nullptr) return {BindAddress::Kind::Unresolved, AF_UNSPEC, {}};
  }
  BindAddress b{BindAddress::Kind::Address, res->ai_family, {}};
  if (res->ai_family == AF_INET) {
    const in_addr a = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr;
    b.key.assign(reinterpret_cast<const char*>(&a), sizeof a);
    if (a.s_addr == htonl(INADDR_ANY)) b.kind = BindAddress::Kind::Wildcard;
  } else {
    const in6_addr a = reinterpret_cast<const sockaddr_in6*>(res->ai_addr)->sin6_addr;
    if (IN6_IS_ADDR_UNSPECIFIED(&a)) {
      b = {};
    } else if (IN6_IS_ADDR_V4MAPPED(&a)) {
      b.family = AF_INET;
      b.key.assign(reinterpret_cast<const char*>(&a.s6_addr[12]), 4);
      if (b.key == std::string(4, '\0')) b.kind = BindAddress::Kind::Wildcard;
    } else {
      // Link-local addresses of other interfaces are other addresses.
      const uint32_t scope = reinterpret_cast<const sockaddr_in6*>(res->ai_addr)->sin6_scope_id;
      b.key.assign(reinterpret_cast<const char*>(&a), sizeof a);
      b.key.append(reinterpret_cast<const char*>(&scope), sizeof scope);
    }
  }
  ::freeaddrinfo(res);
  return b;
}

// Whether the kernel refuses to bind both on one port and protocol: a
// wildcard takes every address of its family (the dual-stack one every
// address); a name that did not resolve clashes with nothing.
bool Clash(const BindAddress& a, const BindAddress& b) {
  using Kind = BindAddress::Kind;
  if (a.kind == Kind::Unresolved || b.kind == Kind::Unresolved) return false;
  for (const auto& [w, o] : {std::pair(&a, &b), std::pair(&b, &a)}) {
    if (w->kind != Kind::Wildcard) continue;
    return w->family == AF_UNSPEC || o->family == AF_UNSPEC || o->family == w->family;
  }
  return a.family == b.family && a.key == b.key;
}

}  // namespace

std::optional<std::string> ResolveAsListener(const std::string& host, bool udp) {
  // The listener's own look-up.
  const auto address = x::ResolveListenAddress(host, nullptr, udp);
  if (!address) return std::nullopt;
  char text[NI_MAXHOST];
  const int rc = ::getnameinfo(reinterpret_cast<const sockaddr*>(&address->addr), address->len, text, sizeof text,
                               nullptr, 0, NI_NUMERICHOST);
  if (rc != 0) return std::nullopt;
  return std::string(text);
}

Problems CheckListenerClashes(const PipelineConfig& config, const BindResolver& resolve) {
  Problems problems;
  struct Bound {
    std::string name;
    std::string transport;
    int64_t port;
    BindAddress bind;
  };
  std::vector<Bound> earlier;
  for (const auto& [name, source] : config.sources) {
    std::string transport, bind;
    int64_t port = 0;
    if (const auto* s = source.If<SourceSyslog>()) {
      std::tie(transport, bind, port) = std::tuple(s->mode.String(), s->bind.OrZero(), s->port);
    } else if (const auto* s = source.If<SourceSyslogTLS>()) {
      std::tie(transport, bind, port) = std::tuple("tcp", s->bind.OrZero(), s->port);
    } else {
      continue;
    }
    // Port 0 asks the kernel for a free port: never taken.
    if (port == 0) continue;
    Bound here{name, transport, port, ReadBind(bind, transport == "udp", resolve)};
    const auto first = std::find_if(earlier.begin(), earlier.end(), [&](const Bound& e) {
      return e.transport == here.transport && e.port == here.port && Clash(e.bind, here.bind);
    });
    if (first == earlier.end()) {
      earlier.push_back(std::move(here));
      continue;
    }
    problems.Addf(Path{"sources", name, "port"}, "{} port {} on {} is already bound by source {}", transport, port,
                  bind.empty() ? "every address" : x::Quote(bind), x::Quote(first->name));
  }
  return problems;
}

std::vector<NamedFile> NamedFiles(const PipelineConfig& config) {
  std::vector<NamedFile> files;
  for (const auto& [name, source] : config.sources) NameSourceFiles(files, Path{"sources", name}, source);
  for (const auto& [name, sink] : config.sinks) NameSinkFiles(files, Path{"sinks", name}, sink);
  return files;
}

Problems CheckReadableFiles(const Config& config, bool pipelines) {
  Problems problems;
  if (pipelines) {
    for (const NamedFile& f : NamedFiles(config.pipelineConfig)) CheckFile(problems, f.key, f.path);
  }
  for (const NamedFile& f : FleetFiles(config.staticConfig.fleetManagement)) CheckFile(problems, f.key, f.path);
  return problems;
}

}  // namespace pivra::config
