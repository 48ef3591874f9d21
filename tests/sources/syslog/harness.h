// What the syslog source tests share: a bound socket handed out the way the
// socket manager does, a receiver that keeps every event, a source running
// on its own thread, and external senders (logger, loggen, socat, openssl).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "controller/sockets/manager.h"
#include "domain/event.h"
#include "domain/fields.h"
#include "interfaces/interfaces.h"
#include "metrics/metrics.h"
#include "rt/context.h"
#include "sources/adapter/adapter.h"
#include "sources/syslog/handler.h"
#include "support/loopback_socket.h"
#include "sources/syslog/socket.h"
#include "support/json_log.h"

extern char** environ;

namespace pivra::testing {

struct Got {
  std::string line;
  std::map<std::string, std::string> fields;  // the front node's value wins
  std::string Field(const std::string& k) const {
    auto it = fields.find(k);
    return it == fields.end() ? "<none>" : it->second;
  }
};

// Keeps what the source hands over; can hold batches back to fill the
// source's pipeline.
class Collector {
 public:
  interfaces::BatchReceiverFactory Factory() {
    return [this] {
      return [this](const rt::Context& ctx, domain::EventBatchPtr b, domain::AckFunc) {
        std::unique_lock lock(mu_);
        if (!cv_.wait(lock, ctx.StopToken(), [&] { return !hold_; })) return false;
        batchSizes_.push_back(b->ByteSize());
        for (int64_t i = 0; i < b->Count(); i++) {
          auto e = b->Event(i);
          Got g{std::string(e.line), {}};
          domain::All(e.fields, [&](std::string_view k, std::string_view v) {
            g.fields.emplace(std::string(k), std::string(v));
            return true;
          });
          got_.push_back(std::move(g));
        }
        cv_.notify_all();
        return true;
      };
    };
  }
  void Hold(bool hold) {
    std::lock_guard lock(mu_);
    hold_ = hold;
    cv_.notify_all();
  }
  bool WaitFor(size_t n, std::chrono::milliseconds patience = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, patience, [&] { return got_.size() >= n; });
  }
  std::vector<Got> Events() {
    std::lock_guard lock(mu_);
    return got_;
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (auto& g : Events()) out.push_back(g.line);
    return out;
  }
  std::vector<int64_t> BatchSizes() {
    std::lock_guard lock(mu_);
    return batchSizes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Got> got_;
  std::vector<int64_t> batchSizes_;
  bool hold_ = false;
};

// A socket bound on 127.0.0.1 with a free port, handed out as duplicates.
class BoundSocket : public syslog::ListenerGetter, public syslog::PacketConnGetter {
 public:
  explicit BoundSocket(const std::string& proto, const std::string& host = "127.0.0.1") {
    auto fd = sockets::openSocket({"test", proto, host + ":0"});
    EXPECT_TRUE(fd.has_value()) << fd.error().Message();
    if (fd) fd_ = std::move(*fd);
    const std::string addr = syslog::LocalAddress(fd_.get());
    port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
  }
  std::expected<syslog::UniqueFd, Error> GetListener() override { return dup(); }
  std::expected<syslog::UniqueFd, Error> GetPacketConn() override { return dup(); }
  // As the socket manager does for a listener that no run serves.
  void TurnAwayNewClients() override { syslog::TurnAwayNewClients(fd_.get()); }
  // Undoes TurnAwayNewClients, as a run that serves the listener does.
  void Welcome() { syslog::WelcomeNewClients(fd_.get()); }
  int Port() const { return port_; }
  // Closes the bound socket (duplicates handed out keep it open).
  void Close() { fd_ = syslog::UniqueFd(); }

 private:
  std::expected<syslog::UniqueFd, Error> dup() { return syslog::UniqueFd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0)); }
  syslog::UniqueFd fd_;
  int port_ = 0;
};

// A bound socket that also keeps a stream source's open connections between
// its runs, as the socket manager does, while Keep(true) says that the next
// run keeps the listener.
class KeepingSocket : public BoundSocket {
 public:
  using BoundSocket::BoundSocket;
  void Keep(bool keep) { keep_ = keep; }
  size_t Held() {
    std::lock_guard lock(mu_);
    return held_.size();
  }
  bool ListenerClosed() const { return closed_; }

  std::vector<std::unique_ptr<syslog::HeldConnection>> TakeConnections() override {
    std::lock_guard lock(mu_);
    return std::exchange(held_, {});
  }
  bool KeepsListener() override { return keep_; }
  void LeaveConnections(std::vector<std::unique_ptr<syslog::HeldConnection>> held) override {
    std::lock_guard lock(mu_);
    for (auto& c : held) held_.push_back(std::move(c));
  }
  void CloseListener() override {
    closed_ = true;
    Close();
  }

 private:
  std::atomic<bool> keep_{false};
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::vector<std::unique_ptr<syslog::HeldConnection>> held_;
};

// The context of a stream source whose connections outlive its reading, as
// in the agent: Running's Stop ends the reading, `end` the connections.
inline rt::Context WithConnectionsEnd(const rt::Context& end) {
  return rt::WithValue(end, syslog::kConnectionsEndKey, std::make_shared<rt::Context>(end));
}

// A push-style source running on a thread of its own until Stop.
class Running {
 public:
  Running(std::shared_ptr<adapter::LegacyLogSource> source, Collector& c,
          rt::Context parent = metrics::WithRegistry(rt::Context(), metrics::NewRegistry()))
      : source_(std::move(source)) {
    auto [ctx, cancel] = rt::WithCancel(parent);
    ctx_ = ctx;
    cancel_ = cancel;
    thread_ = std::thread([this, f = c.Factory()] {
      err_ = source_->Run(ctx_, f);
      std::lock_guard lock(mu_);
      done_ = true;
      cv_.notify_all();
    });
  }
  ~Running() { Stop(); }
  Error Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
    return err_;
  }
  // The source's Run returned on its own within `patience`.
  bool Ended(std::chrono::milliseconds patience = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, patience, [&] { return done_; });
  }
  const rt::Context& Context() const { return ctx_; }

 private:
  std::shared_ptr<adapter::LegacyLogSource> source_;
  rt::Context ctx_;
  rt::CancelFunc cancel_;
  std::thread thread_;
  Error err_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// Raises this process's soft open-file limit so that it allows at least
// `want` descriptors (up to the hard limit); false when it cannot.
inline bool AllowDescriptors(rlim_t want) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < want) {
    lim.rlim_cur = std::min(lim.rlim_max, std::max<rlim_t>(want, 4096));
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  return lim.rlim_cur >= want;
}

inline sockaddr_in Loopback(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

// A TCP connection to 127.0.0.1:port; -1 when refused.
inline int ConnectTCP(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in sa = Loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Clients of 127.0.0.1:port that each send one long line (`head`, the
// client's number in three digits, a space, padding to `lineSize` bytes, a
// line feed) without blocking, all of them in turn, 64 KiB at a time.
class LongLineClients {
 public:
  LongLineClients(int port, int n, const std::string& head, size_t lineSize) : clients_(static_cast<size_t>(n)) {
    for (int i = 0; i < n; i++) {
      client& c = clients_[static_cast<size_t>(i)];
      c.fd = ConnectTCP(port);
      if (c.fd < 0) continue;
      ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
      char number[16];
      std::snprintf(number, sizeof number, "%03d ", i);
      const std::string start = head + number;
      c.line = start + std::string(lineSize - start.size(), 'x') + "\n";
    }
  }
  ~LongLineClients() {
    for (client& c : clients_) {
      if (c.fd >= 0) ::close(c.fd);
    }
  }
  LongLineClients(const LongLineClients&) = delete;
  LongLineClients& operator=(const LongLineClients&) = delete;

  // Every client connected.
  bool Connected() const {
    return std::all_of(clients_.begin(), clients_.end(), [](const client& c) { return c.fd >= 0; });
  }
  // Each client sends the first `upTo` bytes of its line, as far as its
  // socket takes them now.
  void Begin(size_t upTo) {
    for (client& c : clients_) push(c, upTo);
  }
  // All send on to the ends of their lines, for at most `patience`; the
  // number of clients whose connections were closed on them.
  int Finish(std::chrono::seconds patience) {
    int failed = 0;
    for (auto end = std::chrono::steady_clock::now() + patience; std::chrono::steady_clock::now() < end;) {
      std::vector<pollfd> waiting;
      for (client& c : clients_) {
        if (c.fd < 0) continue;
        if (!push(c, c.line.size())) {
          failed++;
          ::close(std::exchange(c.fd, -1));
        } else if (c.sent < c.line.size()) {
          waiting.push_back({c.fd, POLLOUT, 0});
        }
      }
      if (waiting.empty()) break;
      ::poll(waiting.data(), waiting.size(), 100);
    }
    return failed;
  }

 private:
  struct client {
    int fd = -1;
    std::string line;
    size_t sent = 0;
  };
  // False once the connection failed.
  static bool push(client& c, size_t upTo) {
    while (c.sent < upTo) {
      const ssize_t n = ::send(c.fd, c.line.data() + c.sent, std::min<size_t>(upTo - c.sent, 64 << 10), MSG_NOSIGNAL);
      if (n <= 0) return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      c.sent += static_cast<size_t>(n);
    }
    return true;
  }

  std::vector<client> clients_;
};

// A TCP connection to 127.0.0.1:port (blocking) whose handshake completed
// within `wait`; -1, the attempt given up, when it did not (a listener that
// turns new clients away, or one that refuses them).
inline int ConnectTCPWithin(int port, std::chrono::milliseconds wait) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const sockaddr_in sa = Loopback(port);
  (void)::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  pollfd p{fd, POLLOUT, 0};
  int err = 0;
  socklen_t len = sizeof err;
  if (::poll(&p, 1, static_cast<int>(wait.count())) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 ||
      err != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// The lines with `message` once there are n of them (or after 10 s).
inline std::vector<nlohmann::json> Logged(const JSONLogCapture& log, const std::string& message, size_t n) {
  for (int i = 0; i < 1000 && log.With(message).size() < n; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return log.With(message);
}

// Waits until the source logged that it listens, or its Run has ended.
inline void WaitListening(const JSONLogCapture& log, Running& running, const std::string& message) {
  for (int i = 0; i < 500 && log.With(message).empty() && !running.Ended(std::chrono::milliseconds(0)); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Runs a program with `args`, feeding it `input` on standard input; its exit
// code (or -1). Output goes to /dev/null unless `out` is given.
inline int RunProgram(std::vector<std::string> args, const std::string& input = "", std::string* out = nullptr) {
  int inPipe[2], outPipe[2];
  if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 2);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  if (rc != 0) {
    ::close(inPipe[1]);
    ::close(outPipe[0]);
    return -1;
  }
  std::thread writer([&] {
    size_t off = 0;
    while (off < input.size()) {
      ssize_t n = ::write(inPipe[1], input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(inPipe[1]);
  });
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(outPipe[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(outPipe[0]);
  writer.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The kernel's own count of the datagrams it dropped on the socket bound on
// 127.0.0.1:port: the "drops" column of /proc/net/udp; -1 when not found.
inline int64_t KernelDrops(int port) {
  auto hex4 = [](int v) {
    char b[8];
    std::snprintf(b, sizeof b, "%04X", v);
    return std::string(b);
  };
  FILE* f = std::fopen("/proc/net/udp", "r");
  if (f == nullptr) return -1;
  const std::string local = "0100007F:" + hex4(port);
  char line[512];
  int64_t drops = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    std::istringstream in(line);
    std::string slot, address, field;
    in >> slot >> address;
    if (address != local) continue;
    while (in >> field) drops = std::stoll(field);  // the last column
  }
  std::fclose(f);
  return drops;
}

// The process's resident memory in KiB and its thread count.
inline std::pair<long, long> RSSAndThreads() {
  long rss = 0, threads = 0;
  FILE* f = std::fopen("/proc/self/status", "r");
  char line[256];
  while (f && std::fgets(line, sizeof line, f)) {
    std::sscanf(line, "VmRSS: %ld", &rss);
    std::sscanf(line, "Threads: %ld", &threads);
  }
  if (f) std::fclose(f);
  return {rss, threads};
}

}  // namespace pivra::testing
