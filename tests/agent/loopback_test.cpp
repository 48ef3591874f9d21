// The agent binary with a loopback sink: one syslog stream over UDP is
// received once, written to a loopback sink, and read again by two internal
// sources, each with its own transforms and its own sink; a reload replaces
// the rings with the generation and the fan-out goes on. A chain that a
// stop or reload ends while a TCP client streams through it delivers all
// that was read, from the socket through the ring to the receiver.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "receiver_agent.h"
#include "sources/syslog/harness.h"

namespace {

using namespace std::chrono_literals;
using pivra::testing::Agent;
using pivra::testing::Answer;
using pivra::testing::ConnectTCP;
using pivra::testing::Count;
using pivra::testing::FieldOf;
using pivra::testing::FreePort;
using pivra::testing::Loopback;
using pivra::testing::PollUntil;
using pivra::testing::ReceivedEvent;
using pivra::testing::ReceivedRequest;
using pivra::testing::WriteFile;

constexpr const char* kToken = "loopback-token";

class LoopbackAgentTest : public pivra::testing::ReceiverAgentTest {
 protected:
  LoopbackAgentTest() : ReceiverAgentTest(kToken) {}
  void SetUp() override {
    ReceiverAgentTest::SetUp();
    if (!Ready()) return;
    udpPort_ = FreePort(SOCK_DGRAM);
    cfg_ = dir_ / "agent.yaml";
  }

  // "alerts" keeps what matches `pattern`; "archive" keeps everything and
  // adds a field. Each ships to the receiver with its own HEC source.
  void WriteConfig(const std::string& pattern) {
    WriteFile(cfg_, fmt::format(R"(dataDirectory: {data}
sources:
  net:
    type: syslog
    mode: udp
    bind: 127.0.0.1
    port: {udp}
    sink: relay
  alerts:
    type: internal
    from: relay
    sink: alerts-out
    transforms:
      - type: regex_filter
        pattern: '{pattern}'
        mode: include
  archive:
    type: internal
    from: relay
    priority: secondary
    sink: archive-out
    transforms:
      - type: static_fields
        fields:
          route: archive
sinks:
  relay:
    type: loopback
  alerts-out:
    type: hec
    url: {url}
    token: {token}
    source: alerts
  archive-out:
    type: hec
    url: {url}
    token: {token}
    source: archive
)",
                                fmt::arg("data", data_.string()), fmt::arg("udp", udpPort_),
                                fmt::arg("pattern", pattern), fmt::arg("url", fake_->URL()),
                                fmt::arg("token", kToken)));
  }

  void SendDatagrams(const std::string& tag, int n) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto sa = Loopback(udpPort_);
    for (int i = 0; i < n; i++) {
      const std::string d = fmt::format("<13>{}-{:04d} {}", tag, i, i % 5 == 0 ? "error" : "info");
      ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    }
    ::close(fd);
  }

  // Messages that reached the receiver through the sink of `source`.
  std::multiset<std::string> To(const std::string& source) {
    std::multiset<std::string> out;
    for (const ReceivedEvent& e : fake_->Events()) {
      if (e.source == source) out.insert(e.message);
    }
    return out;
  }

  int udpPort_ = 0;
  std::filesystem::path cfg_;
};

std::multiset<std::string> Expected(const std::string& tag, int n, bool errorsOnly) {
  std::multiset<std::string> out;
  for (int i = 0; i < n; i++) {
    if (errorsOnly && i % 5 != 0) continue;
    out.insert(fmt::format("<13>{}-{:04d} {}", tag, i, i % 5 == 0 ? "error" : "info"));
  }
  return out;
}

TEST_F(LoopbackAgentTest, OneSyslogStreamFeedsTwoPipelinesAcrossAReload) {
  WriteConfig("error");
  Agent a(dir_, {"--cfg", cfg_.string(), "--log-level", "debug", "--allow-insecure-http"});
  ASSERT_TRUE(a.WaitUntilRunning()) << a.Stderr();
  ASSERT_TRUE(PollUntil([&] { return Count(a.Stderr(), "Syslog listening on UDP") >= 1; })) << a.Stderr();
  EXPECT_EQ(Count(a.Stderr(), "\"message\":\"New internal reader\""), 2u);

  SendDatagrams("one", 50);
  ASSERT_TRUE(PollUntil([&] { return To("alerts").size() >= 10 && To("archive").size() >= 50; })) << a.Stderr();
  EXPECT_EQ(To("alerts"), Expected("one", 50, true));
  EXPECT_EQ(To("archive"), Expected("one", 50, false));
  for (const ReceivedEvent& e : fake_->Events()) {
    // The events keep the fields of the pipeline that received them; each
    // pipeline's transforms are its own.
    EXPECT_EQ(FieldOf(e, "@collect.source_name"), "net") << e.message;
    EXPECT_EQ(FieldOf(e, "route"), e.source == "archive" ? "archive" : "<missing>") << e.message;
  }

  // A new generation gets new rings; the readers follow.
  WriteConfig("info");
  a.Signal(SIGHUP);
  ASSERT_TRUE(PollUntil([&] { return Count(a.Stderr(), "\"message\":\"New internal reader\"") >= 4; }))
      << a.Stderr();
  ASSERT_TRUE(PollUntil([&] { return Count(a.Stderr(), "Syslog listening on UDP") >= 2; })) << a.Stderr();
  SendDatagrams("two", 50);
  ASSERT_TRUE(PollUntil([&] { return To("alerts").size() >= 50 && To("archive").size() >= 100; })) << a.Stderr();
  std::multiset<std::string> alerts = Expected("one", 50, true);
  for (const auto& m : Expected("two", 50, false)) {
    if (m.ends_with("info")) alerts.insert(m);
  }
  EXPECT_EQ(To("alerts"), alerts);
  std::multiset<std::string> archive = Expected("one", 50, false);
  archive.merge(Expected("two", 50, false));
  EXPECT_EQ(To("archive"), archive);
  // The old generation's loopback worker did not hold up its end.
  EXPECT_EQ(Count(a.Stderr(), "were lost"), 0u) << a.Stderr();

  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(), 0) << a.Stderr();
}

// Syslog over one TCP connection into a loopback sink, read again by an
// internal source into a HEC sink with a memory queue and one worker, the
// receiver answering in 150 ms: the chain holds a second's worth of lines
// at any time, in the ring and in the queue.
class LoopbackChainTest : public pivra::testing::ReceiverAgentTest {
 protected:
#ifdef __SANITIZE_ADDRESS__
  // The sanitized agent moves lines several times more slowly: a stream it
  // can deliver within the stop's grace on a busy machine.
  static constexpr int kLines = 8'000;
  static constexpr int kLinesPerSecond = 4'000;
#else
  static constexpr int kLines = 40'000;
  static constexpr int kLinesPerSecond = 20'000;
#endif

  LoopbackChainTest() : ReceiverAgentTest(kToken) {}
  void SetUp() override {
    ReceiverAgentTest::SetUp();
    if (!Ready()) return;
    tcpPort_ = FreePort(SOCK_STREAM);
    cfg_ = dir_ / "agent.yaml";
    fake_->SetResponder([](const ReceivedRequest&) -> std::optional<Answer> { return Answer{.delay = 150ms}; });
  }
  void TearDown() override {
    if (client_.joinable()) client_.join();
    ReceiverAgentTest::TearDown();
  }

  // Each value of `maxBatchSize` makes another sink, so a reload between
  // two of them replaces the generation; the syslog source stays the same
  // and keeps its connection.
  void WriteConfig(int maxBatchSize) {
    WriteFile(cfg_, fmt::format(R"(dataDirectory: {data}
sources:
  net:
    type: syslog
    mode: tcp
    bind: 127.0.0.1
    port: {port}
    sink: relay
  copy:
    type: internal
    from: relay
    sink: out
sinks:
  relay:
    type: loopback
  out:
    type: hec
    url: {url}
    token: {token}
    workers: 1
    maxBatchSize: {max}
    queue:
      type: memory
)",
                                fmt::arg("data", data_.string()), fmt::arg("port", tcpPort_),
                                fmt::arg("url", fake_->URL()), fmt::arg("token", kToken),
                                fmt::arg("max", maxBatchSize)));
  }

  // Streams the numbered lines over one connection at kLinesPerSecond, then
  // ends the stream in good order.
  void StartStreaming() {
    client_ = std::thread([this] {
      const int fd = ConnectTCP(tcpPort_);
      if (fd < 0) {
        ADD_FAILURE() << "connect";
        return;
      }
      const auto start = std::chrono::steady_clock::now();
      int n = 0;
      while (n < kLines) {
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const int due = std::min(kLines, static_cast<int>(elapsed * kLinesPerSecond) + 1);
        std::string chunk;
        for (; n < due; n++) chunk += fmt::format("<13>chain-{:06d}\n", n);
        if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
          ADD_FAILURE() << "short write after line " << n;
          break;
        }
        sent_.store(n);
        std::this_thread::sleep_for(10ms);
      }
      ::shutdown(fd, SHUT_WR);
      char c;
      while (::read(fd, &c, 1) > 0) {
      }
      ::close(fd);
    });
  }
  void WaitStreamed() {
    if (client_.joinable()) client_.join();
  }

  // Distinct lines that arrived, and how many arrived more than once.
  std::pair<int, int> Arrived() {
    std::set<std::string> seen;
    int twice = 0;
    for (const ReceivedEvent& e : fake_->Events()) {
      if (!seen.insert(e.message).second) twice++;
    }
    return {static_cast<int>(seen.size()), twice};
  }

  int tcpPort_ = 0;
  std::filesystem::path cfg_;
  std::thread client_;
  std::atomic<int> sent_{0};
};

TEST_F(LoopbackChainTest, AStopDeliversEverythingTheChainRead) {
  WriteConfig(1'048'576);
  Agent a(dir_, {"--cfg", cfg_.string(), "--log-level", "info", "--allow-insecure-http"});
  ASSERT_TRUE(a.WaitUntilRunning()) << a.Stderr();
  ASSERT_TRUE(PollUntil([&] { return Count(a.Stderr(), "Syslog listening on TCP") >= 1; })) << a.Stderr();
  StartStreaming();
  ASSERT_TRUE(PollUntil([&] { return sent_.load() >= kLinesPerSecond; }));
  a.Signal(SIGTERM);
  WaitStreamed();
  ASSERT_EQ(a.Wait(), 0) << a.Stderr();

  const auto [distinct, twice] = Arrived();
  EXPECT_EQ(distinct, kLines) << a.Stderr();
  EXPECT_EQ(twice, 0);
  EXPECT_EQ(Count(a.Stderr(), "were lost"), 0u) << a.Stderr();
}

TEST_F(LoopbackChainTest, ReloadsLoseNothingInTheChain) {
  WriteConfig(1'048'576);
  Agent a(dir_, {"--cfg", cfg_.string(), "--log-level", "info", "--allow-insecure-http"});
  ASSERT_TRUE(a.WaitUntilRunning()) << a.Stderr();
  ASSERT_TRUE(PollUntil([&] { return Count(a.Stderr(), "Syslog listening on TCP") >= 1; })) << a.Stderr();
  StartStreaming();
  // A reload every half second while the lines stream through the chain.
  for (int i = 0; sent_.load() < kLines; i++) {
    std::this_thread::sleep_for(500ms);
    WriteConfig(i % 2 == 0 ? 2'097'152 : 1'048'576);
    a.Signal(SIGHUP);
  }
  WaitStreamed();
  ASSERT_TRUE(PollUntil([&] { return Arrived().first >= kLines; })) << "arrived " << Arrived().first << "\n"
                                                                     << a.Stderr();
  a.Signal(SIGTERM);
  ASSERT_EQ(a.Wait(), 0) << a.Stderr();
  EXPECT_EQ(Arrived().second, 0);
  EXPECT_EQ(Count(a.Stderr(), "were lost"), 0u) << a.Stderr();
}

}  // namespace
