/*
 * Opens the listening socket that the configuration asks for and takes a Unix socket's file away
 * again at the end. NewListener picks ListenUnix or ListenTCP by the kind of setting; both return
 * a Listener that owns the descriptor. For a Unix socket it also keeps the path and the file's
 * device and inode numbers, which the destructor compares before it unlinks. An empty path marks a
 * TCP listener. Only the automatic listener may fail without an error to the caller.
 */
#include "localapi/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "x/syserr.h"

namespace pivra::localapi {

namespace {

Error UnixError(const std::string& path, const char* op, int errnum) {
  return Errorf("listen unix {}: {}: {}", path, op, ErrnoText(errnum));
}

Error TCPError(const std::string& bind, std::string_view what) {
  return Wrap(Errorf("listen tcp {}: {}", bind, what), "could not create tcp listener");
}

}  // namespace

// Splits at the last colon, so an IPv6 host keeps its own: "::1:80" gives "::1" and "80". Brackets
// go only as a pair. Either half may be empty, as in ":80", and the port's text is not checked
// here.
std::optional<std::pair<std::string, std::string>> SplitHostPort(const std::string& address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::pair(std::move(host), address.substr(colon + 1));
}

std::string JoinDataPath(const std::string& dir, const std::string& path) {
  if (path.starts_with('/') || dir.empty()) return path;
  if (dir.ends_with('/')) return dir + path;
  return dir + "/" + path;
}

Listener::~Listener() {
  // A TCP listener has no file to remove, and one without a descriptor no longer answers for its
  // file. Members are destroyed after this body, so the file goes while the socket is still open.
  if (!fd_.valid() || path_.empty()) return;
  // Only our own socket file goes: another agent may have replaced it.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev_ && st.st_ino == ino_) {
    ::unlink(path_.c_str());
  }
}

// Asks the kernel rather than repeating the setting, so a bind to port 0 shows the port really
// given. IPv6 hosts get brackets, as in "[::1]:80", which SplitHostPort takes apart again.
std::string Listener::Address() const {
  if (!path_.empty()) return "";
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
  ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
}

std::expected<Listener, Error> ListenUnix(const std::string& path, uint32_t perm) {
  auto fail = [](Error inner) { return std::unexpected(Wrap(inner, "could not create unix listener")); };
  // A stale socket of an earlier run is replaced; anything else at the path
  // stays, and is named as what stops us: bind() would call it an address
  // in use, which reads as another agent holding the socket.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail(Errorf("{} exists and is not a socket", path));
    ::unlink(path.c_str());
  }

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for its closing zero byte, which the zeroed addr supplies; a longer
  // one would overrun sun_path in the copy below.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return fail(UnixError(path, "bind", EINVAL));
  std::memcpy(addr.sun_path, path.data(), path.size());
  x::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return fail(UnixError(path, "socket", errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(UnixError(path, "bind", errno));
  }
  // From here on the file is ours: the Listener removes it again on failure.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
    return fail(UnixError(path, "bind", errno != 0 ? errno : EEXIST));
  }
  // On the failing returns below, the error is built from errno before l's destructor makes system
  // calls of its own.
  Listener l(std::move(fd), path, st.st_dev, st.st_ino);
  // No client can connect before listen(), so the mode is in place first.
  if (::chmod(path.c_str(), perm & 0777) != 0) {
    return std::unexpected(
        Wrap(NewPathError("chmod", path, errno), "could not change permissions of unix listener"));
  }
  if (::listen(l.fd(), SOMAXCONN) != 0) return fail(UnixError(path, "listen", errno));
  return l;
}

std::expected<Listener, Error> ListenTCP(const std::string& bind) {
  auto hostPort = SplitHostPort(bind);
  if (!hostPort) return std::unexpected(TCPError(bind, "missing port in address"));
  const auto& [host, port] = *hostPort;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  // With AI_PASSIVE a null node gives the wildcard addresses; the port may be a number or a
  // service name such as "http".
  const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0 || res == nullptr) return std::unexpected(TCPError(bind, ::gai_strerror(rc)));
  // An empty host means every interface: the IPv6 wildcard, which takes
  // IPv4 too, when the host has IPv6.
  const addrinfo* pick = res;
  if (host.empty()) {
    for (const addrinfo* a = res; a != nullptr; a = a->ai_next) {
      if (a->ai_family == AF_INET6) pick = a;
    }
  }
  Error err;
  // Holds a socket after the loop only if bind() and listen() both worked: a failed attempt resets
  // it or leaves it invalid, and err then keeps the last attempt's reason.
  x::UniqueFd fd;
  for (const addrinfo* a = pick; a != nullptr; a = a->ai_next) {
    fd = x::UniqueFd(::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) {
      err = TCPError(bind, "socket: " + ErrnoText(errno));
      continue;
    }
    const int one = 1, zero = 0;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Whether an IPv6 socket takes IPv4 by default is a system setting, so it is switched on here
    // for the wildcard; a named IPv6 host keeps the default.
    if (a->ai_family == AF_INET6 && host.empty()) {
      ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd.get(), a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
      // Built before reset(), whose close could change errno.
      err = TCPError(bind, "bind: " + ErrnoText(errno));
      fd.reset();
      continue;
    }
    break;
  }
  ::freeaddrinfo(res);
  if (!fd.valid()) return std::unexpected(err);
  return Listener(std::move(fd), "", 0, 0);
}

std::expected<std::optional<Listener>, Error> NewListener(const config::LocalAPIListener& setting,
                                                         const std::string& dataDirectory,
                                                         const pivralog::Logger& log) {
  if (const auto* u = setting.If<config::LocalAPIListenerUnix>()) {
    auto l = ListenUnix(JoinDataPath(dataDirectory, u->path), u->perm);
    if (!l) return std::unexpected(l.error());
    return std::optional<Listener>(std::move(*l));
  }
  if (const auto* t = setting.If<config::LocalAPIListenerTCP>()) {
    auto l = ListenTCP(t->bind);
    if (!l) return std::unexpected(l.error());
    return std::optional<Listener>(std::move(*l));
  }
  if (setting.Is<config::LocalAPIListenerAuto>()) {
    auto l = ListenUnix(JoinDataPath(dataDirectory, kAutoSocketName), kAutoSocketPerm);
    if (!l) {
      log.Error().Err(l.error()).Msg("Could not create automatic api listener.");
      // Success around an empty optional: the caller sees no listener and no error, unlike the two
      // cases above, which pass their error on.
      return std::optional<Listener>();
    }
    return std::optional<Listener>(std::move(*l));
  }
  // The reader refuses "named_pipe" (a Windows listener) and unknown types.
  return std::unexpected(Errorf("unsupported listener type {}", setting.LocalAPIListenerType().String()));
}

}  // namespace pivra::localapi
