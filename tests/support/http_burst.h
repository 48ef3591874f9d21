// Many HTTP clients at once on a Unix socket: each connects, sends one
// whole request that asks the server to close after its answer, and reads
// that answer to its end. Every client connects before any sends, as when
// many start at the same moment: a server with fewer connection slots than
// clients holds connections whose request is still on its way, and must
// let the rest wait in its listen backlog rather than close those.
//
// A non-blocking connect to a Unix socket whose backlog is full fails with
// EAGAIN rather than waiting: such a client tries again, it is not refused.
//
// Thread-safety: one call per thread; nothing is shared.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace pivra::testing {

struct BurstResult {
  size_t ok = 0;          // answered "200 OK"
  size_t otherStatus = 0;  // answered with any other status
  size_t closed = 0;      // reset or closed before an answer began
  size_t unanswered = 0;  // still waiting (or connecting) when patience ran out
  std::string sample;     // the first answer that was not 200, or ""
};

inline BurstResult UnixBurst(const std::string& path, size_t clients, std::string_view request,
                             std::chrono::seconds patience) {
  struct Client {
    int fd = -1;
    bool connected = false;
    size_t sent = 0;
    std::string answer;
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));

  BurstResult r;
  std::vector<Client> all(clients);
  size_t open = clients;
  // The client's end, counted by what it got.
  auto finish = [&](Client& c, bool reset) {
    ::close(c.fd);
    c.fd = -1;
    open--;
    if (reset || c.answer.empty()) {
      r.closed++;
    } else if (c.answer.starts_with("HTTP/1.1 200 OK\r\n") || c.answer.starts_with("HTTP/1.0 200 OK\r\n")) {
      r.ok++;
    } else {
      r.otherStatus++;
      if (r.sample.empty()) r.sample = c.answer.substr(0, 200);
    }
  };
  // False when refused; a full backlog leaves the client to try again.
  auto tryConnect = [&](Client& c) {
    if (::connect(c.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      c.connected = true;
      return true;
    }
    return errno == EAGAIN || errno == EINTR;
  };
  for (auto& c : all) {
    c.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (!tryConnect(c)) finish(c, true);
  }

  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    bool connecting = false;
    std::vector<pollfd> fds;
    std::vector<Client*> of;
    for (auto& c : all) {
      if (c.fd < 0) continue;
      if (!c.connected) {
        if (!tryConnect(c)) {
          finish(c, true);
          continue;
        }
        if (!c.connected) {
          connecting = true;
          continue;
        }
      }
      if (c.sent < request.size()) {
        const ssize_t n = ::send(c.fd, request.data() + c.sent, request.size() - c.sent, MSG_NOSIGNAL);
        if (n > 0) c.sent += static_cast<size_t>(n);
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
          finish(c, true);
          continue;
        }
      }
      fds.push_back({c.fd, static_cast<short>(c.sent < request.size() ? POLLIN | POLLOUT : POLLIN), 0});
      of.push_back(&c);
    }
    ::poll(fds.data(), fds.size(), connecting ? 10 : 200);
    for (size_t i = 0; i < fds.size(); i++) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      Client& c = *of[i];
      char buf[16384];
      for (;;) {
        const ssize_t n = ::read(c.fd, buf, sizeof buf);
        if (n > 0) {
          c.answer.append(buf, static_cast<size_t>(n));
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
        finish(c, n < 0);
        break;
      }
    }
  }
  for (auto& c : all) {
    if (c.fd < 0) continue;
    ::close(c.fd);
    r.unanswered++;
  }
  return r;
}

}  // namespace pivra::testing
