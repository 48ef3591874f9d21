// The agent binary with a loopback sink: one syslog stream over UDP is
// received once, written to a loopback sink, and read again by two internal
// sources, each with its own transforms and its own sink; a reload replaces
// the rings with the generation and the fan-out goes on.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "receiver_agent.h"
#include "sources/syslog/harness.h"

namespace {

using pivra::testing::Agent;
using pivra::testing::Count;
using pivra::testing::FieldOf;
using pivra::testing::FreePort;
using pivra::testing::Loopback;
using pivra::testing::PollUntil;
using pivra::testing::ReceivedEvent;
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
  EXPECT_EQ(Count(a.Stderr(), "Deliveries still in flight were abandoned"), 0u);

  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(), 0) << a.Stderr();
}

}  // namespace
