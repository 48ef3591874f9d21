/*
 * Binds syslog sockets and stores them by source name, protocol and bind text, so that one set of
 * sources can pass them on to the next. A set-up reads out and closes the sockets whose key is
 * gone, then binds the missing ones. In between, runs work on duplicate descriptors, may leave
 * open connections and take them back. The maps share one key and one mutex: listeners_ decides
 * whether a key is stored, and the others only add to it. A socket leaves through CloseListener,
 * which discards what is held for it, or through takeOut and readUnserved, which read and count it
 * first.
 */
#include "controller/sockets/manager.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <charconv>
#include <mutex>
#include <set>
#include <thread>

#include "domain/config/defaults.h"
#include "sources/syslog/handler.h"
#include "sources/syslog/sources.h"
#include "x/listen_address.h"
#include "x/syserr.h"

namespace pivra::sockets {

const Error ErrInvalidSource = Error::New("invalid source");
const Error ErrNoSocketStored = Error::New("no socket stored");

namespace {

// The kernel's default UDP receive buffer (about 200 KiB) overflows within
// milliseconds at high message rates; ask for more (the kernel caps it at
// net.core.rmem_max unless we may force it).
constexpr int kUDPReceiveBuffer = 8 << 20;

// An unset bind with port 514 gives ":514". The port always follows the last colon, which is where
// openSocket splits the text again, so "[::1]:514" keeps the colons of its address.
std::string bindKey(const config::Optional<std::string>& bind, int64_t port) {
  return bind.OrZero() + ":" + std::to_string(port);
}

// A "tls" key is reported as "tcp", the transport its socket really uses: "listen tcp :6514: ...".
Error opError(const listenerKey& key, const char* op, const std::string& detail) {
  const std::string network = key.proto == "udp" ? "udp" : "tcp";
  return Error::New(op + std::string(" ") + network + " " + key.bind + ": " + detail);
}
Error opError(const listenerKey& key, const char* op, int errnum) { return opError(key, op, ErrnoText(errnum)); }

// Both "tcp" and "tls" count as streams; only "udp" does not.
bool isStream(const listenerKey& key) { return key.proto != "udp"; }

// The framing a stream source's run gets from its record. The maximum
// event size is the record's or the default: it cuts messages, and does
// not change how many there are.
syslog::Config streamSettings(const config::Source& source) {
  // The source must be one that makeListenerKey accepts, since the second lookup is dereferenced
  // unchecked. The records kept by SetupFromSources meet this.
  if (const auto* s = source.If<config::SourceSyslog>()) {
    return syslog::streamConfig(s->nonTransparentFramingTrailer, s->receiveBufferSize,
                                s->maxEventSize.OrDefault(config::DefaultMaxEventSize()), s->strict,
                                s->supportsOctetCounting);
  }
  // Only syslog and syslog TLS records have a listener.
  const auto& s = *source.If<config::SourceSyslogTLS>();
  // The final argument is fixed to true: octet counting is always on for TLS, while a plain syslog
  // record carries its own setting.
  return syslog::streamConfig(s.nonTransparentFramingTrailer, s.receiveBufferSize,
                              s.maxEventSize.OrDefault(config::DefaultMaxEventSize()), s.strict, true);
}

// The warn line at a UDP socket's bind when the kernel granted it a smaller
// receive buffer than openSocket asked for (a user without CAP_NET_ADMIN,
// under net.core.rmem_max).
void warnSmallReceiveBuffer(int fd, const listenerKey& key, const pivralog::Logger& logger) {
  int granted = 0;
  socklen_t len = sizeof granted;
  // Without a size to compare there is nothing to warn about, and the socket works all the same.
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &len) != 0) return;
  // The kernel reports twice what it was asked for (the rest covers its
  // own bookkeeping); half of it is the size comparable to the request.
  if (granted / 2 >= kUDPReceiveBuffer) return;
  // Reached, for example, when the kernel reports 425984: half of it, 212992, is below the
  // requested 8388608.
  logger.Warn()
      .Str("sourceName", key.sourceName)
      .Str("proto", key.proto)
      .Str("bind", key.bind)
      .Int("requested", kUDPReceiveBuffer)
      .Int("granted", granted / 2)
      .Msg("The kernel granted the UDP socket a smaller receive buffer than asked for; raise net.core.rmem_max "
           "or give the agent CAP_NET_ADMIN");
}

}  // namespace

// A listener that goes with no run to serve it: what it had taken in (a
// UDP socket: its datagrams) is read, and counted, since no pipeline takes
// it.
struct unserved {
  listenerKey key;
  syslog::UniqueFd fd;
  std::vector<std::unique_ptr<syslog::HeldConnection>> held;
  // Gives the framing with which a stream is read out; not used for a UDP socket.
  config::Source record;
  std::shared_ptr<syslog::DropTally> drops;  // of a UDP socket
};

namespace {

// Reads them all at once (each for at most the drain's time) and closes
// them.
void readUnserved(std::vector<unserved> all, const pivralog::Logger& logger) {
  // One thread per listener, so the wait is that of the slowest reader and not the sum of them.
  // The threads hold references into `all`, which must neither change size nor go away before they
  // are joined.
  std::vector<std::thread> readers;
  for (unserved& u : all) {
    readers.emplace_back([&u, &logger] {
      // What the kernel dropped since the last run's last look.
      if (const int64_t dropped = u.drops ? u.drops->Take(u.fd.get()) : 0; dropped > 0) {
        logger.Warn()
            .Str("sourceName", u.key.sourceName)
            .Str("proto", u.key.proto)
            .Str("bind", u.key.bind)
            .Int("count", dropped)
            .Msg(syslog::kDroppedDatagrams);
      }
      // Both branches move the descriptor out of `u`, so the drop tally above has to look at it
      // first.
      const int64_t lost = isStream(u.key)
                               ? syslog::ReadUnserved(std::move(u.fd), std::move(u.held), streamSettings(u.record),
                                                      u.key.proto == "tls", logger)
                               : syslog::ReadUnservedDatagrams(std::move(u.fd));
      if (lost == 0) return;
      logger.Warn()
          .Str("sourceName", u.key.sourceName)
          .Str("proto", u.key.proto)
          .Str("bind", u.key.bind)
          .Int("count", lost)
          .Msg("Messages that reached a syslog listener while no pipeline read it were lost with the listener");
    });
  }
  // Callers rely on all reading being over on return: SetupFromSources binds new sockets next.
  // Destroying a thread that was not joined would also end the process.
  for (auto& r : readers) r.join();
}

}  // namespace

// Only the name, protocol, bind text and port enter the key. A changed framing setting therefore
// keeps the socket, while a renamed source gets a new key for the same address.
std::optional<listenerKey> makeListenerKey(const std::string& sourceName, const config::Source& source) {
  if (const auto* s = source.If<config::SourceSyslog>()) {
    return listenerKey{sourceName, s->mode.String(), bindKey(s->bind, s->port)};
  }
  if (const auto* s = source.If<config::SourceSyslogTLS>()) {
    return listenerKey{sourceName, "tls", bindKey(s->bind, s->port)};
  }
  return std::nullopt;
}

std::expected<syslog::UniqueFd, Error> openSocket(const listenerKey& key) {
  const bool udp = key.proto == "udp";
  // Searching from the end keeps an IPv6 address whole: "[::1]:514" splits into "[::1]" and "514".
  const size_t colon = key.bind.rfind(':');
  std::string host = key.bind.substr(0, colon);
  const std::string portText = key.bind.substr(colon + 1);
  int64_t port = -1;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The end check refuses trailing text such as "514x", and empty text fails in the conversion
  // itself. Port 0 passes, which lets the kernel choose a free port.
  if (ec != std::errc() || end != portText.data() + portText.size() || port < 0 || port > 65535) {
    return std::unexpected(opError(key, "listen", "invalid port " + portText));
  }
  // The brackets only separate an IPv6 address from its port; the resolver gets "::1", not
  // "[::1]".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET6;
  if (host.empty()) {
    // All interfaces, IPv4 and IPv6 on one socket where the host has IPv6.
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *in6;
  } else {
    auto resolved = x::ResolveListenAddress(host, portText.c_str(), udp);
    if (!resolved) return std::unexpected(opError(key, "listen", resolved.error()));
    ss = resolved->addr;
    len = resolved->len;
    family = resolved->family;
  }

  // Close-on-exec keeps a program executed by this process from inheriting the socket and holding
  // its address bound.
  syslog::UniqueFd fd(::socket(family, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0));
  // Only the wildcard falls back to IPv4, and only when the host lacks IPv6. A named host keeps
  // the family it resolved to, and its failure is reported below.
  if (!fd.valid() && host.empty() && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    // Clears the IPv6 fields in place, so `in` still points at the address being filled.
    ss = {};
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    in->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *in;
    family = AF_INET;
    fd = syslog::UniqueFd(::socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0));
  }
  if (!fd.valid()) return std::unexpected(opError(key, "socket", errno));
  const int one = 1, zero = 0;
  // Set explicitly, before the bind, because the system default (net.ipv6.bindv6only) may be on
  // and would leave IPv4 clients out.
  if (family == AF_INET6 && host.empty()) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  // The forced size may exceed net.core.rmem_max but needs CAP_NET_ADMIN; the plain request is the
  // fallback and gets capped. Both come before the bind, so the first datagrams already find the
  // larger buffer.
  if (udp) {
    // No SO_REUSEADDR: on Linux it would let a second UDP socket bind the
    // same port silently.
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &kUDPReceiveBuffer, sizeof kUDPReceiveBuffer) != 0) {
      ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &kUDPReceiveBuffer, sizeof kUDPReceiveBuffer);
    }
  } else {
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  // On this and the other error returns the descriptor's owner closes the socket, after errno was
  // read for the message.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return std::unexpected(opError(key, "listen", errno));
  }
  // From here the kernel completes connections and queues them, even before a run accepts any.
  if (!udp && ::listen(fd.get(), SOMAXCONN) != 0) return std::unexpected(opError(key, "listen", errno));
  return fd;
}

Error SocketManager::SetupFromSources(const std::map<std::string, config::Source>& sources) {
  std::unique_lock lock(mu_);
  // Starts as every stored key and loses those still named, so what remains has to be closed.
  // Being a copy, it can be walked while takeOut changes listeners_.
  std::set<listenerKey> stale;
  for (const auto& [key, fd] : listeners_) stale.insert(key);
  std::map<listenerKey, const config::Source*> wanted;
  for (const auto& [name, source] : sources) {
    auto key = makeListenerKey(name, source);
    if (!key) continue;
    stale.erase(*key);
    // Points into the caller's map, which outlives this call; the record is copied only when it is
    // stored below.
    wanted.emplace(*key, &source);
  }
  // The announcement covered the hand-over that ends here. Until the next Expect, KeepsListener
  // answers false.
  kept_.reset();
  std::vector<unserved> goneUnserved;
  for (const listenerKey& key : stale) {
    logger_.Info().Str("sourceName", key.sourceName).Str("proto", key.proto).Str("bind", key.bind).Msg("Closing socket");
    // No run closed it: what it had taken in (connections held for a set-up
    // that failed, its backlog, datagrams) is read before it goes.
    goneUnserved.push_back(takeOut(key));
  }
  // Before the new ones bind: one may take the address of one that goes.
  readUnserved(std::move(goneUnserved), logger_);
  for (const auto& [key, source] : wanted) {
    // A key already stored skips the bind, so its queue and clients are left alone. This also lets
    // a set-up repeated after an error try only the sockets still missing.
    if (!listeners_.contains(key)) {
      auto fd = openSocket(key);
      if (!fd) return fd.error();
      logger_.Info().Str("sourceName", key.sourceName).Str("proto", key.proto).Str("bind", key.bind).Msg("Created socket");
      if (!isStream(key)) {
        warnSmallReceiveBuffer(fd->get(), key, logger_);
        // The tally needs the descriptor's number, so it is made before the descriptor moves into
        // the store.
        drops_.insert_or_assign(key, std::make_shared<syslog::DropTally>(fd->get()));
      }
      listeners_.emplace(key, std::move(*fd));
    }
    // Done for kept sockets too: their framing settings may have changed under the same key, and
    // takeOut hands this record to the reader.
    records_.insert_or_assign(key, *source);
  }
  return {};
}

void SocketManager::Expect(const std::map<std::string, config::Source>& sources) {
  std::unique_lock lock(mu_);
  std::set<listenerKey> kept;
  for (const auto& [name, source] : sources) {
    auto key = makeListenerKey(name, source);
    // A source whose socket is not bound yet has nothing to keep, so only stored keys are taken.
    if (key && listeners_.contains(*key)) kept.insert(*key);
  }
  kept_ = std::move(kept);
}

std::vector<std::unique_ptr<syslog::HeldConnection>> SocketManager::TakeConnections(const std::string& sourceName,
                                                                                    const config::Source& source) {
  auto key = makeListenerKey(sourceName, source);
  if (!key) return {};
  std::unique_lock lock(mu_);
  // Extracting under the write lock gives the connections to one caller; a second call finds none.
  auto node = held_.extract(*key);
  if (node.empty()) return {};
  return std::move(node.mapped());
}

bool SocketManager::KeepsListener(const std::string& sourceName, const config::Source& source) {
  auto key = makeListenerKey(sourceName, source);
  if (!key) return false;
  std::shared_lock lock(mu_);
  // The store is checked again because CloseListener may have removed the socket since Expect, and
  // it leaves kept_ as it is.
  return kept_ && kept_->contains(*key) && listeners_.contains(*key);
}

void SocketManager::LeaveConnections(const std::string& sourceName, const config::Source& source,
                                     std::vector<std::unique_ptr<syslog::HeldConnection>> held) {
  auto key = makeListenerKey(sourceName, source);
  if (!key) return;
  std::unique_lock lock(mu_);
  if (!listeners_.contains(*key)) return;  // closed meanwhile: they go with it
  // Appends, so connections left earlier and not yet taken stay in the list.
  auto& list = held_[*key];
  for (auto& c : held) list.push_back(std::move(c));
}

// Reads nothing: connections still held for the key are dropped with it, so a run must have
// finished with its own first.
void SocketManager::CloseListener(const std::string& sourceName, const config::Source& source) {
  auto key = makeListenerKey(sourceName, source);
  if (!key) return;
  std::unique_lock lock(mu_);
  auto it = listeners_.find(*key);
  if (it == listeners_.end()) return;
  logger_.Info().Str("sourceName", key->sourceName).Str("proto", key->proto).Str("bind", key->bind).Msg("Closing socket");
  // Removes the store's descriptor only. The kernel keeps the address bound until duplicates held
  // by a run are closed as well.
  listeners_.erase(it);
  held_.erase(*key);
  records_.erase(*key);
  drops_.erase(*key);
}

void SocketManager::TurnAwayNewClients(const std::string& sourceName, const config::Source& source) {
  auto key = makeListenerKey(sourceName, source);
  // A UDP socket has no clients to turn away, so the call does nothing for it.
  if (!key || !isStream(*key)) return;
  std::shared_lock lock(mu_);
  if (auto it = listeners_.find(*key); it != listeners_.end()) syslog::TurnAwayNewClients(it->second.get());
}

void SocketManager::TurnAwayNewClients() {
  std::shared_lock lock(mu_);
  for (const auto& [key, fd] : listeners_) {
    if (isStream(key)) syslog::TurnAwayNewClients(fd.get());
  }
}

void SocketManager::EndUnserved() {
  std::vector<unserved> all;
  {
    std::unique_lock lock(mu_);
    kept_.reset();
    while (!listeners_.empty()) all.push_back(takeOut(listeners_.begin()->first));
  }
  // Runs after the lock's scope has ended, so slow readers do not block other callers, who already
  // find the store empty.
  readUnserved(std::move(all), logger_);
}

// The caller holds the write lock, and the key must be in both listeners_ and records_, as
// SetupFromSources leaves it; their nodes are used without a check. Connections and tally may be
// missing and then stay empty.
unserved SocketManager::takeOut(const listenerKey& key) {
  // The extracted node keeps `key` alive when it is the stored one.
  auto listener = listeners_.extract(key);
  auto record = records_.extract(key);
  std::vector<std::unique_ptr<syslog::HeldConnection>> held;
  if (auto node = held_.extract(key); !node.empty()) held = std::move(node.mapped());
  std::shared_ptr<syslog::DropTally> drops;
  if (auto node = drops_.extract(key); !node.empty()) drops = std::move(node.mapped());
  return {listener.key(), std::move(listener.mapped()), std::move(held), std::move(record.mapped()), std::move(drops)};
}

// The copy refers to the same kernel socket, with the same queue, so closing it leaves the stored
// one bound. The two errors tell a record that can have no socket from one whose socket is not
// stored.
std::expected<syslog::UniqueFd, Error> SocketManager::duplicate(const std::string& sourceName,
                                                                const config::Source& source) {
  auto key = makeListenerKey(sourceName, source);
  if (!key) return std::unexpected(ErrInvalidSource);
  std::shared_lock lock(mu_);
  auto it = listeners_.find(*key);
  if (it == listeners_.end()) return std::unexpected(ErrNoSocketStored);
  const int fd = ::fcntl(it->second.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(Error::New("dup: " + ErrnoText(errno)));
  return syslog::UniqueFd(fd);
}

std::expected<syslog::UniqueFd, Error> SocketManager::GetListener(const std::string& sourceName,
                                                                  const config::Source& source) {
  return duplicate(sourceName, source);
}

// The same as GetListener: the protocol in the key, not the method called, decides which kind of
// socket comes back.
std::expected<syslog::UniqueFd, Error> SocketManager::GetPacketConn(const std::string& sourceName,
                                                                    const config::Source& source) {
  return duplicate(sourceName, source);
}

// Shares ownership, so a run can go on using the tally after CloseListener has erased it from the
// store.
std::shared_ptr<syslog::DropTally> SocketManager::Drops(const std::string& sourceName, const config::Source& source) {
  auto key = makeListenerKey(sourceName, source);
  if (!key) return nullptr;
  std::shared_lock lock(mu_);
  auto it = drops_.find(*key);
  return it == drops_.end() ? nullptr : it->second;
}

// Each call passes the name and record this handle was built with, and the key is worked out anew.
// A handle from before a bind change therefore still addresses the old socket.
std::expected<syslog::UniqueFd, Error> SocketIndex::GetListener() { return m_->GetListener(sourceName_, source_); }
std::expected<syslog::UniqueFd, Error> SocketIndex::GetPacketConn() { return m_->GetPacketConn(sourceName_, source_); }
std::shared_ptr<syslog::DropTally> SocketIndex::Drops() { return m_->Drops(sourceName_, source_); }
std::vector<std::unique_ptr<syslog::HeldConnection>> SocketIndex::TakeConnections() {
  return m_->TakeConnections(sourceName_, source_);
}
bool SocketIndex::KeepsListener() { return m_->KeepsListener(sourceName_, source_); }
void SocketIndex::LeaveConnections(std::vector<std::unique_ptr<syslog::HeldConnection>> held) {
  m_->LeaveConnections(sourceName_, source_, std::move(held));
}
void SocketIndex::CloseListener() { m_->CloseListener(sourceName_, source_); }
void SocketIndex::TurnAwayNewClients() { m_->TurnAwayNewClients(sourceName_, source_); }

}  // namespace pivra::sockets
