// A stand-in for the agent's status API on a Unix socket, for the tests of
// its readers: every request gets the bytes scripted for its path, exactly
// as written (a head, chunks, a cut anywhere), and then what the script
// says: the connection closed, held open with nothing more (a stalled
// agent), or one piece sent again and again until the client goes (an
// endless stream).
//
//   ScriptedAPI api(dir + "/api.sock", {{"/logs", {head, ScriptedAnswer::kHold}}});
//
// A path that has no script gets a 404. The key "" answers every path.
//
// Thread-safety: Sent may be read from any thread; the object is made and
// destroyed on one.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace pivra::testing {

// The head of a 200 answer whose JSON body comes in chunks.
inline const std::string kChunkedHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";

// One chunk of a chunked body.
inline std::string Chunk(const std::string& data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

struct ScriptedAnswer {
  enum Then { kClose, kHold, kRepeat };
  std::string bytes;
  Then then = kClose;
  std::string repeated;  // sent after bytes, again and again, for kRepeat
};

class ScriptedAPI {
 public:
  ScriptedAPI(const std::string& path, std::map<std::string, ScriptedAnswer> byPath)
      : byPath_(std::move(byPath)), stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    ::unlink(path.c_str());
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
    const bool ok = listen_ >= 0 && stop_ >= 0 &&
                    ::bind(listen_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
                    ::listen(listen_, 64) == 0;
    EXPECT_TRUE(ok) << path << ": " << std::strerror(errno);
    if (ok) acceptor_ = std::thread([this] { Accept(); });
  }
  ~ScriptedAPI() {
    const uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    if (acceptor_.joinable()) acceptor_.join();
    for (std::thread& t : conns_) t.join();
    if (listen_ >= 0) ::close(listen_);
    if (stop_ >= 0) ::close(stop_);
  }
  ScriptedAPI(const ScriptedAPI&) = delete;
  ScriptedAPI& operator=(const ScriptedAPI&) = delete;

  // Bytes written to clients so far, all connections together.
  uint64_t Sent() const { return sent_.load(); }

 private:
  // Waits for events on fd; false once the stand-in stops.
  bool Wait(int fd, short events) const {
    for (;;) {
      pollfd p[2] = {{fd, events, 0}, {stop_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (p[1].revents != 0) return false;
      return true;
    }
  }

  bool SendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        sent_ += static_cast<uint64_t>(n);
        bytes.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return false;  // the client went
      if (!Wait(fd, POLLOUT)) return false;
    }
    return true;
  }

  void Accept() {
    while (Wait(listen_, POLLIN)) {
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) continue;
      conns_.emplace_back([this, fd] {
        Serve(fd);
        ::close(fd);
      });
    }
  }

  void Serve(int fd) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n == 0) return;
      if (n > 0) {
        request.append(buf, static_cast<size_t>(n));
      } else if (errno != EAGAIN && errno != EINTR) {
        return;
      } else if (!Wait(fd, POLLIN)) {
        return;
      }
    }
    // "GET /logs?poll=0 HTTP/1.1": the path alone.
    const size_t start = request.find(' ') + 1;
    const std::string target = request.substr(start, request.find(' ', start) - start);
    const std::string path = target.substr(0, target.find('?'));
    auto it = byPath_.find(path);
    if (it == byPath_.end()) it = byPath_.find("");
    if (it == byPath_.end()) {
      SendAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 10\r\nConnection: close\r\n\r\nnot found\n");
      return;
    }
    const ScriptedAnswer& a = it->second;
    if (!SendAll(fd, a.bytes)) return;
    switch (a.then) {
      case ScriptedAnswer::kClose:
        return;
      case ScriptedAnswer::kHold:
        // Until the client closes its side or the stand-in stops.
        while (Wait(fd, POLLIN)) {
          const ssize_t n = ::read(fd, buf, sizeof buf);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
        }
        return;
      case ScriptedAnswer::kRepeat:
        while (SendAll(fd, a.repeated)) {
        }
        return;
    }
  }

  const std::map<std::string, ScriptedAnswer> byPath_;
  const int stop_;
  int listen_ = -1;
  std::atomic<uint64_t> sent_{0};
  std::thread acceptor_;
  std::vector<std::thread> conns_;  // touched by the acceptor only, until it is joined
};

}  // namespace pivra::testing
