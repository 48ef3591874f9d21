// The agent binary's whole path to a HEC receiver, beside that receiver's own
// ceiling measured in the same run.
//
// Two paths, each with a fresh agent, a memory queue and the HEC sink without
// compression (4 workers, the default):
//   - file: one file of realistic lines (access logs, key=value lines, error
//     lines with quotes, embedded JSON, kernel-like text; about 210 bytes and
//     6 double quotes each), read from the start;
//   - syslog: the same kind of lines as RFC 3164 messages over 4 TCP
//     connections, written as fast as the agent takes them.
// The receiver lives in this process: one thread per connection that reads
// each request, counts the events of its body by their JSON (the top-level
// objects, with strings and their escapes skipped, as a HEC receiver must
// find them) and answers 200.
// Its ceiling is measured with 4 keep-alive connections posting, as fast as it
// takes them, copies of a body the agent sent it.
//
// For each path it prints events/s, wire bytes/s (HEC bodies), the agent's
// cores (CPU seconds over the wall time), CPU seconds per GB of raw line
// bytes, VmHWM above the queue's size, the agent's minor page faults per MB of
// lines (pages it touched for the first time), and the ratio of the wire
// bytes/s to the ceiling's. The wire bytes/s are given over the whole run
// (from the agent's start, or from the first message sent, to the last event
// received) and over its middle (from the receipt of a tenth of the events
// to that of nine tenths): the whole run counts the agent's start and the
// queue's flush interval, which holds the last buffer that is not full for
// up to a second.
//
//   wire_bench [file lines] [syslog messages]   (defaults 8,000,000 and 10,000,000)
//
// PIVRA_WIRE_BENCH_AGENTS names one or more agent binaries, separated by ':',
// to run each in turn on the same lines against the same receiver (an agent
// of an older build beside this one, say); by default the agent of this build.
// PIVRA_WIRE_BENCH_KEEP keeps the run's directory (the agents' logs) under
// $TMPDIR (or /tmp).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent_bench.h"
#include "support/loopback_socket.h"
#include "support/proc.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pivra::bench::Clock;
using pivra::bench::Fail;
using pivra::bench::gDir;
using pivra::bench::ParsePositive;
using pivra::bench::Seconds;
using pivra::bench::Spawn;
using pivra::testing::ProcCPUSeconds;
using pivra::testing::ProcMinorFaults;
using pivra::testing::ProcStatusKiB;
using pivra::testing::ReadFile;

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kQueueMiB = 256;
constexpr int kConnections = 4;
constexpr const char* kToken = "wire-bench-token";
constexpr auto kPatience = 600s;
constexpr auto kCeilingSpan = 3s;
constexpr size_t kSampleRoom = 64 * kMiB;

// ---------------------------------------------------------------------------
// The lines.

struct Rng {
  uint64_t s;
  uint64_t Next() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return s >> 17;
  }
  uint64_t Below(uint64_t n) { return Next() % n; }
};

constexpr std::string_view kUsers[] = {"alice", "bob", "carol", "svc-backup", "deploy", "mallory"};
constexpr std::string_view kPaths[] = {"/api/v1/items", "/api/v2/orders/search", "/static/js/app.min.js",
                                       "/healthz", "/login", "/api/v1/users/me/preferences"};
constexpr std::string_view kAgents[] = {"Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0",
                                        "curl/7.88.1", "Go-http-client/1.1",
                                        "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_5) AppleWebKit/605.1.15"};

// One line without its newline, of one of five kinds in turn.
void AppendLine(std::string& out, Rng& r, uint64_t i) {
  const auto user = kUsers[r.Below(std::size(kUsers))];
  const auto path = kPaths[r.Below(std::size(kPaths))];
  switch (i % 5) {
    case 0:
      fmt::format_to(std::back_inserter(out),
                     "10.{}.{}.{} - {} [16/Dec/2026:14:{:02d}:{:02d} +0000] \"GET {}?page={} HTTP/1.1\" {} {} "
                     "\"https://shop.example.net/start\" \"{}\"",
                     r.Below(256), r.Below(256), r.Below(256), user, r.Below(60), r.Below(60), path, r.Below(100),
                     r.Below(10) == 0 ? 404 : 200, r.Below(100000), kAgents[r.Below(std::size(kAgents))]);
      break;
    case 1:
      fmt::format_to(std::back_inserter(out),
                     "ts=2026-12-16T14:{:02d}:{:02d}.{:03d}Z level=info msg=\"request done\" user={} status=200 "
                     "latency_ms={} path=\"{}\" trace={:016x}{:016x} upstream=backend-{} bytes={} retry=0 "
                     "service=\"checkout-api\" zone=eu-west-1b",
                     r.Below(60), r.Below(60), r.Below(1000), user, r.Below(900), path, r.Next(), r.Next(),
                     r.Below(8), r.Below(1000000));
      break;
    case 2:
      fmt::format_to(std::back_inserter(out),
                     "2026-12-16 14:{:02d}:{:02d},{:03d} ERROR [worker-{}] could not open \"/var/lib/app/data-{}.db\": "
                     "permission denied (user \"{}\", mode \"0640\"); retrying in {}s, attempt {} of 10, "
                     "caller=storage/open.go:{}",
                     r.Below(60), r.Below(60), r.Below(1000), r.Below(16), r.Below(100), user, r.Below(30),
                     r.Below(10), r.Below(400));
      break;
    case 3:
      fmt::format_to(std::back_inserter(out),
                     "app[{}]: event {{\"id\":{},\"user\":\"{}\",\"action\":\"checkout\",\"ok\":{},\"ms\":{},"
                     "\"cart\":[{},{},{}],\"path\":\"{}\",\"currency\":\"EUR\"}} took {} ms on worker {}",
                     1000 + r.Below(9000), r.Next() % 100000000, user, r.Below(2) == 0 ? "true" : "false",
                     r.Below(2000), r.Below(1000), r.Below(1000), r.Below(1000), path, r.Below(500), r.Below(64));
      break;
    default:
      fmt::format_to(std::back_inserter(out),
                     "kernel: [{}.{:06d}] TCP: request_sock_TCP: Possible SYN flooding on port {}. Sending cookies. "
                     "Check SNMP counters. eth{}: link up, 1000 Mbps, full duplex, flow control rx/tx; "
                     "nf_conntrack: table full, dropping packet, src=10.0.{}.{}",
                     r.Below(1000000), r.Below(1000000), r.Below(65536), r.Below(4), r.Below(256), r.Below(256));
  }
}

struct LineSet {
  int64_t lines = 0;
  int64_t bytes = 0;  // line bytes, newlines not counted
};

// The log file, written in 1 MiB pieces.
LineSet WriteLog(const fs::path& path, int64_t lines) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) Fail(fmt::format("could not create {}", path.string()));
  LineSet set;
  Rng r{0x9e3779b97f4a7c15ULL};
  std::string buf;
  buf.reserve(kMiB + 1024);
  for (int64_t i = 0; i < lines; i++) {
    const size_t before = buf.size();
    AppendLine(buf, r, static_cast<uint64_t>(i));
    set.bytes += static_cast<int64_t>(buf.size() - before);
    buf += '\n';
    if (buf.size() >= kMiB) {
      out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
      buf.clear();
    }
  }
  out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
  out.close();
  if (!out) Fail(fmt::format("could not write {}", path.string()));
  set.lines = lines;
  return set;
}

// What one syslog connection sends: `count` messages cycling through a
// block of distinct ones (the lines stay varied without holding gigabytes).
struct SyslogStream {
  std::string block;
  int64_t block_messages = 0;
  int64_t block_line_bytes = 0;
  // Per message: where it ends in the block (past its newline), and the line
  // bytes of the block up to there.
  std::vector<std::pair<size_t, int64_t>> ends;
};

SyslogStream MakeStream(uint64_t seed) {
  SyslogStream s;
  Rng r{seed};
  std::string line;
  for (int64_t i = 0; i < 65536; i++) {
    line.clear();
    AppendLine(line, r, static_cast<uint64_t>(i));
    fmt::format_to(std::back_inserter(s.block), "<{}>Dec 16 14:{:02d}:{:02d} web-{:02d} ", 8 + r.Below(16),
                   r.Below(60), r.Below(60), r.Below(32));
    s.block += line;
    s.block += '\n';
    s.block_messages++;
    s.block_line_bytes += static_cast<int64_t>(line.size());
    s.ends.emplace_back(s.block.size(), s.block_line_bytes);
  }
  return s;
}

// ---------------------------------------------------------------------------
// The receiver.

// The top-level JSON objects of a body, fed in pieces.
struct EventCounter {
  int64_t count = 0;
  int depth = 0;
  bool in_string = false, escaped = false;

  void Feed(const char* p, size_t n) {
    for (const char* end = p + n; p < end; p++) {
      const char c = *p;
      if (in_string) {
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          in_string = false;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{') {
        depth++;
      } else if (c == '}' && --depth == 0) {
        count++;
      }
    }
  }
};

class Receiver {
 public:
  Receiver() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 128) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      Fail(fmt::format("receiver: {}", std::strerror(errno)));
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }

  ~Receiver() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    std::lock_guard lock(mu_);
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }

  uint16_t Port() const { return port_; }
  std::string URL() const { return fmt::format("http://127.0.0.1:{}", port_); }
  int64_t Events() const { return events_.load(); }
  int64_t BodyBytes() const { return body_bytes_.load(); }
  void Reset() {
    events_ = 0;
    body_bytes_ = 0;
  }

  // The largest body the agent sent, whole; empty until one arrived.
  std::string SampleBody() {
    std::lock_guard lock(mu_);
    return std::string(sample_.data(), sample_size_);
  }

 private:
  void Accept() {
    while (!stopping_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stopping_) return;
        continue;
      }
      std::lock_guard lock(mu_);
      conns_.push_back(c);
      threads_.emplace_back([this, c] { Serve(c); });
    }
  }

  // One connection: requests with a Content-Length body (or chunked), each
  // answered 200 once its body has been read and its lines counted.
  void Serve(int c) {
    std::vector<char> buf(4 * kMiB);
    size_t have = 0;
    // Gives the sample's place back however the request ends.
    struct sampling {
      Receiver& rx;
      bool on = false;
      ~sampling() {
        if (!on) return;
        std::lock_guard lock(rx.mu_);
        rx.sampling_ = false;
      }
    } keep{*this};
    for (;;) {
      // Headers.
      size_t end = 0;
      for (;;) {
        const std::string_view seen(buf.data(), have);
        const size_t at = seen.find("\r\n\r\n");
        if (at != std::string_view::npos) {
          end = at + 4;
          break;
        }
        if (have == buf.size()) return;
        const ssize_t n = ::read(c, buf.data() + have, buf.size() - have);
        if (n <= 0) return;
        have += static_cast<size_t>(n);
      }
      std::string head(buf.data(), end);
      std::transform(head.begin(), head.end(), head.begin(), [](unsigned char ch) { return std::tolower(ch); });
      int64_t length = 0;
      if (size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
        length = std::strtoll(head.c_str() + at + 17, nullptr, 10);
      } else if (head.find("\r\ntransfer-encoding:") != std::string::npos) {
        Fail("the receiver takes no chunked bodies");
      }
      if (head.find("\r\nexpect: 100-continue") != std::string::npos) {
        constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        if (::write(c, kContinue.data(), kContinue.size()) < 0) return;
      }
      keep.on = SampleWanted(length);
      size_t kept = 0;
      std::memmove(buf.data(), buf.data() + end, have - end);
      have -= end;
      int64_t left = length;
      EventCounter events;
      for (;;) {
        const size_t take = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(have)));
        events.Feed(buf.data(), take);
        body_bytes_ += static_cast<int64_t>(take);
        if (keep.on) {
          std::memcpy(sample_.data() + kept, buf.data(), take);
          kept += take;
        }
        std::memmove(buf.data(), buf.data() + take, have - take);
        have -= take;
        left -= static_cast<int64_t>(take);
        if (left == 0) break;
        const ssize_t n = ::read(c, buf.data() + have, buf.size() - have);
        if (n <= 0) return;
        have += static_cast<size_t>(n);
      }
      events_ += events.count;
      if (keep.on) {
        std::lock_guard lock(mu_);
        sample_size_ = kept;
        sampling_ = false;
        keep.on = false;
      }
      constexpr std::string_view kOK =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 27\r\n\r\n"
          "{\"text\":\"Success\",\"code\":0}";
      if (::write(c, kOK.data(), kOK.size()) != static_cast<ssize_t>(kOK.size())) return;
    }
  }

  // The largest body so far is kept: the agent's full batches, not the
  // first short one of a start. One body is copied at a time, into room
  // touched before any run: pages this process touches for the first time
  // cost it (not the agent) a quarter of a second at the start of a run.
  bool SampleWanted(int64_t length) {
    std::lock_guard lock(mu_);
    if (length <= static_cast<int64_t>(sample_size_) || length > static_cast<int64_t>(sample_.size()) || sampling_) {
      return false;
    }
    sampling_ = true;
    sample_size_ = 0;  // overwritten from here on
    return true;
  }


  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
  std::vector<char> sample_ = std::vector<char>(kSampleRoom);  // zeroed: its pages are touched
  size_t sample_size_ = 0;                                      // guarded by mu_
  bool sampling_ = false;                                       // guarded by mu_: a copy is under way
  // Events are counted once a body is whole; body bytes as they arrive.
  std::atomic<int64_t> events_{0}, body_bytes_{0};
};

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The receiver's ceiling: 4 keep-alive connections post copies of `body` as
// fast as it answers them, for kCeilingSpan. Returns body bytes per second.
double Ceiling(Receiver& rx, const std::string& body) {
  rx.Reset();
  const std::string head =
      fmt::format("POST /services/collector HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Splunk {}\r\n"
                  "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n",
                  kToken, body.size());
  std::atomic<bool> stop{false};
  std::vector<std::thread> posters;
  const auto t0 = Clock::now();
  for (int i = 0; i < kConnections; i++) {
    posters.emplace_back([&] {
      const int fd = Connect(rx.Port());
      if (fd < 0) Fail("could not connect to the receiver");
      char answer[512];
      while (!stop) {
        if (!WriteAll(fd, head.data(), head.size()) || !WriteAll(fd, body.data(), body.size())) break;
        // The answer is one small read.
        if (::read(fd, answer, sizeof answer) <= 0) break;
      }
      ::close(fd);
    });
  }
  std::this_thread::sleep_for(kCeilingSpan);
  stop = true;
  for (auto& t : posters) t.join();
  const double s = Seconds(Clock::now() - t0);
  return static_cast<double>(rx.BodyBytes()) / s;
}

// ---------------------------------------------------------------------------
// The agent.

struct Run {
  std::string path;
  int64_t events = 0;
  int64_t line_bytes = 0;
  int64_t wire_bytes = 0;
  double seconds = 0;
  double cpu = 0;
  int64_t hwm_kib = 0;
  int64_t faults = 0;
  // Between the receipt of a tenth and of nine tenths of the events.
  int64_t steady_bytes = 0;
  double steady_seconds = 0;
};

std::string SinkYAML(const Receiver& rx) { return pivra::bench::HecSinkYAML(rx.URL(), kToken, kQueueMiB); }

// The middle of a run: a start and an end (the queue's flush interval holds
// the last buffer that is not full for up to a second) left out.
struct Span {
  int64_t bytes = 0;
  double seconds = 0;
};

// Waits until the receiver has `want` events; the agent's log on failure.
// Returns the body bytes that arrived between the receipt of a tenth and of
// nine tenths of them.
Span AwaitEvents(Receiver& rx, pid_t pid, int64_t want, const fs::path& err) {
  const auto give_up = Clock::now() + kPatience;
  std::optional<std::pair<Clock::time_point, int64_t>> tenth;
  Span span;
  for (;;) {
    const int64_t bytes = rx.BodyBytes(), events = rx.Events();
    const auto now = Clock::now();
    if (!tenth && events * 10 >= want) tenth.emplace(now, bytes);
    if (tenth && span.seconds == 0 && events * 10 >= want * 9 && now > tenth->first) {
      span = {bytes - tenth->second, Seconds(now - tenth->first)};
    }
    if (events >= want) return span;
    if (::waitpid(pid, nullptr, WNOHANG) == pid) Fail(fmt::format("the agent ended; its log:\n{}", ReadFile(err)));
    if (Clock::now() >= give_up) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      Fail(fmt::format("the agent delivered {} of {} events", rx.Events(), want));
    }
    std::this_thread::sleep_for(2ms);
  }
}

Run FileRun(const std::string& agent, const fs::path& dir, Receiver& rx, const fs::path& log, const LineSet& set) {
  const fs::path run = dir / "file-run";
  fs::remove_all(run);
  fs::create_directories(run / "data");
  std::ofstream(run / "agent.yaml") << fmt::format(
      "dataDirectory: {}\n"
      "sources:\n"
      "  bench-log:\n"
      "    type: file\n"
      "    include: {}\n"
      "    sink: receiver\n",
      (run / "data").string(), log.string())
                                    << SinkYAML(rx);
  rx.Reset();
  const auto t0 = Clock::now();
  const pid_t pid = Spawn({agent, "--cfg", (run / "agent.yaml").string(), "--allow-insecure-http"}, run / "agent.log");
  const Span steady = AwaitEvents(rx, pid, set.lines, run / "agent.log");
  Run r{"file",
        set.lines,
        set.bytes,
        rx.BodyBytes(),
        Seconds(Clock::now() - t0),
        ProcCPUSeconds(pid),
        ProcStatusKiB(pid, "VmHWM").value_or(-1),
        ProcMinorFaults(pid),
        steady.bytes,
        steady.seconds};
  pivra::bench::Stop(pid, 30s);
  return r;
}

Run SyslogRun(const std::string& agent, const fs::path& dir, Receiver& rx, const std::vector<SyslogStream>& streams,
              int64_t messages) {
  const fs::path run = dir / "syslog-run";
  fs::remove_all(run);
  fs::create_directories(run / "data");
  const int port = pivra::testing::FreePort();
  if (port == 0) Fail("could not find a free port");
  std::ofstream(run / "agent.yaml") << fmt::format(
      "dataDirectory: {}\n"
      "sources:\n"
      "  bench-syslog:\n"
      "    type: syslog\n"
      "    mode: tcp\n"
      "    bind: 127.0.0.1\n"
      "    port: {}\n"
      "    sink: receiver\n",
      (run / "data").string(), port)
                                    << SinkYAML(rx);
  rx.Reset();
  const pid_t pid = Spawn({agent, "--cfg", (run / "agent.yaml").string(), "--allow-insecure-http"}, run / "agent.log");
  // The agent listens once it has started.
  std::vector<int> fds;
  const auto give_up = Clock::now() + 30s;
  while (static_cast<int>(fds.size()) < kConnections) {
    const int fd = Connect(port);
    if (fd >= 0) {
      fds.push_back(fd);
      continue;
    }
    if (Clock::now() >= give_up) Fail(fmt::format("the agent did not listen; its log:\n{}", ReadFile(run / "agent.log")));
    std::this_thread::sleep_for(20ms);
  }
  const double cpu0 = ProcCPUSeconds(pid);
  const int64_t faults0 = ProcMinorFaults(pid);
  const auto t0 = Clock::now();
  std::atomic<int64_t> line_bytes{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < kConnections; i++) {
    const int64_t mine = messages / kConnections + (i < messages % kConnections ? 1 : 0);
    senders.emplace_back([&, i, mine] {
      const SyslogStream& s = streams[static_cast<size_t>(i)];
      int64_t left = mine, bytes = 0;
      while (left >= s.block_messages) {
        if (!WriteAll(fds[i], s.block.data(), s.block.size())) Fail("the agent closed a syslog connection");
        left -= s.block_messages;
        bytes += s.block_line_bytes;
      }
      // The rest: the block's first `left` messages.
      if (left > 0) {
        const auto [end, rest_bytes] = s.ends[static_cast<size_t>(left - 1)];
        if (!WriteAll(fds[i], s.block.data(), end)) Fail("the agent closed a syslog connection");
        bytes += rest_bytes;
      }
      line_bytes += bytes;
    });
  }
  // Watched while the senders write: the middle of the run starts before
  // they are done.
  const Span steady = AwaitEvents(rx, pid, messages, run / "agent.log");
  for (auto& t : senders) t.join();
  Run r{"syslog",
        messages,
        line_bytes.load(),
        rx.BodyBytes(),
        Seconds(Clock::now() - t0),
        ProcCPUSeconds(pid) - cpu0,
        ProcStatusKiB(pid, "VmHWM").value_or(-1),
        ProcMinorFaults(pid) - faults0,
        steady.bytes,
        steady.seconds};
  for (int fd : fds) ::close(fd);
  pivra::bench::Stop(pid, 30s);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t file_lines = 8'000'000, messages = 10'000'000;
  if (argc > 1) file_lines = ParsePositive(argv[1], "the file's lines");
  if (argc > 2) messages = ParsePositive(argv[2], "the syslog messages");
  std::vector<std::string> agents;
  if (const char* env = std::getenv("PIVRA_WIRE_BENCH_AGENTS"); env != nullptr && *env != '\0') {
    std::string_view list(env);
    while (!list.empty()) {
      const size_t colon = list.find(':');
      if (colon != 0) agents.emplace_back(list.substr(0, colon));
      if (colon == std::string_view::npos) break;
      list.remove_prefix(colon + 1);
    }
  }
  if (agents.empty()) agents.emplace_back(PIVRA_AGENT_BINARY);
  ::signal(SIGPIPE, SIG_IGN);

  pivra::bench::MakeRunDir("wire-bench");

  const fs::path log = gDir / "app.log";
  const LineSet set = WriteLog(log, file_lines);
  std::vector<SyslogStream> streams;
  for (int i = 0; i < kConnections; i++) streams.push_back(MakeStream(0x2545F4914F6CDD1DULL * (i + 1)));
  std::printf("lines: %lld in the file (%.0f bytes each on average); %lld syslog messages over %d connections\n",
              static_cast<long long>(set.lines), static_cast<double>(set.bytes) / static_cast<double>(set.lines),
              static_cast<long long>(messages), kConnections);

  Receiver rx;
  std::vector<std::pair<std::string, Run>> runs;
  for (const std::string& agent : agents) {
    runs.emplace_back(agent, FileRun(agent, gDir, rx, log, set));
    runs.emplace_back(agent, SyslogRun(agent, gDir, rx, streams, messages));
  }
  const std::string body = rx.SampleBody();
  if (body.empty()) Fail("the receiver kept no body");
  const double ceiling = Ceiling(rx, body);
  std::printf("reference: the receiver's ceiling with %zu-byte bodies over %d keep-alive connections: %.0f MB/s\n\n",
              body.size(), kConnections, ceiling / 1e6);

  std::printf("%-7s %9s %11s %10s %12s %8s %7s %10s %12s %10s %12s  %s\n", "path", "events/s", "wire MB/s",
              "x ceiling", "middle MB/s", "x ceil.", "cores", "CPU-s/GB", "above queue", "seconds", "faults/MB", "agent");
  for (const auto& [agent, r] : runs) {
    const double wire = static_cast<double>(r.wire_bytes) / r.seconds;
    const double middle = r.steady_seconds > 0 ? static_cast<double>(r.steady_bytes) / r.steady_seconds : 0;
    std::printf("%-7s %9.0f %11.0f %10.2f %12.0f %8.2f %7.2f %10.2f %10.0fMi %10.2f %12.1f  %s\n", r.path.c_str(),
                static_cast<double>(r.events) / r.seconds, wire / 1e6, wire / ceiling, middle / 1e6, middle / ceiling,
                r.cpu / r.seconds,
                r.cpu / (static_cast<double>(r.line_bytes) / 1e9),
                static_cast<double>(r.hwm_kib) / 1024 - static_cast<double>(kQueueMiB), r.seconds,
                static_cast<double>(r.faults) / (static_cast<double>(r.line_bytes) / 1e6), agent.c_str());
  }
  std::printf(
      "\ntargets: syslog at least 0.85 of the ceiling; CPU-s/GB two thirds of an older build's; under 64 MiB above\n"
      "the queue (a negative figure: the queue never filled).\n");

  std::error_code ec;
  if (std::getenv("PIVRA_WIRE_BENCH_KEEP") == nullptr) fs::remove_all(gDir, ec);
  return 0;
}
