// Syslog reception on loopback into a null sink (a receiver that counts the
// events and drops them), beside the same senders into a plain recv loop in
// the same run: the physical reference of this machine.
//
// TCP: 4 connections each write kTCPMessages lines of 200 bytes as fast as
// they can, three times on each side. Target: messages/s at least half the
// plain loop's.
// UDP: 4 senders send 200-byte datagrams paced to 500,000 messages/s in
// total for 2 s, then unpaced; lost datagrams are counted. Target: no loss
// at 500k/s.
// Both sources run as the agent runs them, with a metrics registry.
//
//   syslog_bench [tcp|udp]   (default: both)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "controller/sockets/manager.h"
#include "metrics/metrics.h"
#include "rt/context.h"
#include "sources/syslog/sources.h"

namespace {

using namespace pivra;
using Clock = std::chrono::steady_clock;

constexpr int kSenders = 4;
constexpr int kTCPMessages = 1'000'000;  // per connection
constexpr int kTCPRounds = 3;
constexpr size_t kLine = 200;
constexpr int kUDPRate = 500'000;  // in total
constexpr double kUDPSeconds = 2.0;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Line(char fill) {
  std::string l = "<13>Dec 15 08:00:00 host app: ";
  l.resize(kLine - 1, fill);
  return l + "\n";
}

class fdGetter : public syslog::ListenerGetter, public syslog::PacketConnGetter {
 public:
  explicit fdGetter(int fd) : fd_(fd) {}
  std::expected<syslog::UniqueFd, Error> GetListener() override { return syslog::UniqueFd(::dup(fd_)); }
  std::expected<syslog::UniqueFd, Error> GetPacketConn() override { return syslog::UniqueFd(::dup(fd_)); }

 private:
  int fd_;
};

syslog::UniqueFd Bind(const std::string& proto) {
  auto fd = sockets::openSocket({"bench", proto, "127.0.0.1:0"});
  if (!fd) {
    fmt::print(stderr, "{}\n", fd.error().Message());
    std::exit(1);
  }
  return std::move(*fd);
}

sockaddr_in Addr(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return sa;
}

// As the agent runs its sources: with a metrics registry, so the sources'
// metrics are real ones.
rt::Context AgentContext() { return metrics::WithRegistry(rt::Context(), metrics::NewRegistry()); }

// Counts events, drops batches.
struct nullSink {
  std::atomic<int64_t> events{0};
  interfaces::BatchReceiverFactory Factory() {
    return [this] {
      return [this](const rt::Context&, domain::EventBatchPtr b, domain::AckFunc) {
        events.fetch_add(b->Count(), std::memory_order_relaxed);
        return true;
      };
    };
  }
};

// 4 connections writing their lines in 64 KiB writes; returns when written.
void TCPSenders(sockaddr_in to) {
  std::vector<std::thread> ts;
  for (int s = 0; s < kSenders; s++) {
    ts.emplace_back([to] {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      std::string chunk;
      const std::string line = Line('t');
      while (chunk.size() + kLine <= 65536) chunk += line;
      const int perChunk = static_cast<int>(chunk.size() / kLine);
      for (int sent = 0; sent < kTCPMessages; sent += perChunk) {
        const size_t n = std::min(perChunk, kTCPMessages - sent) * kLine;
        for (size_t off = 0; off < n;) {
          ssize_t w = ::write(fd, chunk.data() + off, n - off);
          if (w <= 0) return;
          off += static_cast<size_t>(w);
        }
      }
      ::close(fd);
    });
  }
  for (auto& t : ts) t.join();
}

struct Result {
  double seconds;
  int64_t messages;
};

Result TCPAgent() {
  auto listener = Bind("tcp");
  const auto to = Addr(listener.get());
  nullSink sink;
  config::SourceSyslog rec;
  rec.supportsOctetCounting = true;
  auto source = syslog::NewTCPSyslogSource(std::make_shared<fdGetter>(listener.get()), nullptr,
                                           {16 << 20, 1 << 20}, rec, pivralog::Logger());
  auto [ctx, cancel] = rt::WithCancel(AgentContext());
  std::thread run([&, ctx = ctx] { (void)source->Run(ctx, sink.Factory()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto start = Clock::now();
  TCPSenders(to);
  const int64_t want = int64_t{kSenders} * kTCPMessages;
  while (sink.events.load() < want) std::this_thread::sleep_for(std::chrono::microseconds(200));
  const auto took = Clock::now() - start;
  cancel();
  run.join();
  return {Seconds(took), sink.events.load()};
}

Result TCPPlain() {
  auto listener = Bind("tcp");
  const auto to = Addr(listener.get());
  std::atomic<int64_t> bytes{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kSenders; i++) {
    readers.emplace_back([&] {
      int c = ::accept(listener.get(), nullptr, nullptr);
      std::vector<char> buf(1 << 20);
      for (ssize_t n; (n = ::recv(c, buf.data(), buf.size(), 0)) > 0;) bytes += n;
      ::close(c);
    });
  }
  const auto start = Clock::now();
  TCPSenders(to);
  for (auto& r : readers) r.join();
  return {Seconds(Clock::now() - start), bytes.load() / static_cast<int64_t>(kLine)};
}

// 4 senders; paced to `rate` in total (0: as fast as they can) for
// `seconds`. Returns the number sent.
int64_t UDPSenders(sockaddr_in to, int rate, double seconds) {
  std::atomic<int64_t> sent{0};
  std::vector<std::thread> ts;
  for (int s = 0; s < kSenders; s++) {
    ts.emplace_back([&, s] {
      int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      const std::string d = Line(static_cast<char>('a' + s)).substr(0, kLine);
      const auto start = Clock::now();
      const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
      int64_t mine = 0;
      for (auto now = start; now < end; now = Clock::now()) {
        if (rate > 0) {
          const int64_t due = static_cast<int64_t>(Seconds(now - start) * rate / kSenders);
          if (mine >= due) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            continue;
          }
          for (; mine < due; mine++) ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        } else {
          for (int i = 0; i < 256; i++, mine++) {
            ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
          }
        }
      }
      sent += mine;
      ::close(fd);
    });
  }
  for (auto& t : ts) t.join();
  return sent.load();
}

struct UDPResult {
  double seconds;
  int64_t sent, received;
};

UDPResult UDPAgent(int rate) {
  auto sock = Bind("udp");
  const auto to = Addr(sock.get());
  nullSink sink;
  auto source = syslog::NewUDPSyslogSource(std::make_shared<fdGetter>(sock.get()), nullptr, 16 << 20, 1 << 20,
                                           optional::Some<int64_t>(kSenders), {}, pivralog::Logger());
  auto [ctx, cancel] = rt::WithCancel(AgentContext());
  std::thread run([&, ctx = ctx] { (void)source->Run(ctx, sink.Factory()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto start = Clock::now();
  const int64_t sent = UDPSenders(to, rate, kUDPSeconds);
  // What is still queued in the socket drains within a few milliseconds.
  int64_t last = -1;
  while (sink.events.load() != last) {
    last = sink.events.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const double took = Seconds(Clock::now() - start) - 0.05;
  cancel();
  run.join();
  return {took, sent, sink.events.load()};
}

UDPResult UDPPlain(int rate) {
  auto sock = Bind("udp");
  const auto to = Addr(sock.get());
  std::atomic<int64_t> got{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    std::vector<char> buf(65536);
    timeval tv{0, 50000};
    ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (!stop) {
      if (::recv(sock.get(), buf.data(), buf.size(), 0) >= 0) got++;
    }
  });
  const auto start = Clock::now();
  const int64_t sent = UDPSenders(to, rate, kUDPSeconds);
  int64_t last = -1;
  while (got.load() != last) {
    last = got.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const double took = Seconds(Clock::now() - start) - 0.05;
  stop = true;
  reader.join();
  return {took, sent, got.load()};
}

void PrintUDP(const char* what, const UDPResult& r) {
  fmt::print("  {:<26} sent {:>9}  received {:>9}  lost {:>8} ({:.3f}%)  {:>9.0f} msg/s received\n", what, r.sent,
             r.received, r.sent - r.received, 100.0 * static_cast<double>(r.sent - r.received) / static_cast<double>(r.sent),
             static_cast<double>(r.received) / r.seconds);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  if (only != "udp") {
  fmt::print("TCP: {} connections x {} lines of {} bytes, best of {} alternating runs\n", kSenders, kTCPMessages,
             kLine, kTCPRounds);
  auto rate = [](const Result& r) { return static_cast<double>(r.messages) / r.seconds; };
  Result plain{1e9, 0}, agent{1e9, 0};
  for (int round = 0; round < kTCPRounds; round++) {
    // A short run is at the mercy of whatever else the machine does: the
    // best of each side is the one least disturbed.
    if (Result r = TCPPlain(); rate(r) > rate(plain)) plain = r;
    if (Result r = TCPAgent(); rate(r) > rate(agent)) agent = r;
  }
  fmt::print("  plain recv loop (reference) {:>10.0f} msg/s  {:>7.1f} MB/s\n", rate(plain),
             rate(plain) * kLine / 1e6);
  fmt::print("  syslog source              {:>10.0f} msg/s  {:>7.1f} MB/s\n", rate(agent), rate(agent) * kLine / 1e6);
  fmt::print("  ratio {:.2f} (target >= 0.5)\n", rate(agent) / rate(plain));
  }
  if (only == "tcp") return 0;

  fmt::print("UDP: {} senders, datagrams of {} bytes, {:.0f} s per run\n", kSenders, kLine, kUDPSeconds);
  PrintUDP("plain recv, 500k/s", UDPPlain(kUDPRate));
  const UDPResult paced = UDPAgent(kUDPRate);
  PrintUDP("syslog source, 500k/s", paced);
  PrintUDP("plain recv, unpaced", UDPPlain(0));
  PrintUDP("syslog source, unpaced", UDPAgent(0));
  fmt::print("  target: no loss at 500k/s: {}\n", paced.sent == paced.received ? "met" : "NOT met");
  return 0;
}
