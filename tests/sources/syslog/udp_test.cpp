// The UDP syslog source: datagrams from real senders, one event each, cut
// and split where the limits say, joined when configured, and workers that
// end with the source.
#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"
#include "sources/syslog/sources.h"

namespace {

using namespace pivra;
using namespace pivra::testing;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Holds one source run per test. Start has to come before anything that touches running_, Metric
// included, because the pointer is null until then. running_ is declared last and so destroyed
// first, while the source, the collector and the log it works with still exist.
class UDPSourceTest : public ::testing::Test {
 protected:
  // The defaults, a 16 MiB batch and a 1 MiB event, are far above what most tests send, so a test
  // that is about a limit passes its own.
  void Start(int64_t maxBatch = 16 << 20, int64_t maxEvent = 1 << 20, config::Optional<int64_t> workers = {},
             config::Optional<config::SourceSyslogUDPJoining> joining = {}) {
    source_ = syslog::NewUDPSyslogSource(bound_, domain::NewFieldsBuilder().Add("src", "u").Result(), maxBatch,
                                         maxEvent, workers, joining, pivralog::Logger(log_, pivralog::Level::Trace));
    running_ = std::make_unique<Running>(source_, got_);
    WaitListening(*log_, *running_, "Syslog listening on UDP");
  }
  // One datagram per entry, all from one socket.
  void Send(const std::vector<std::string>& datagrams) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in sa = Loopback(bound_->Port());
    for (const auto& d : datagrams) {
      // An empty entry is still sent: sendto returns 0 for it, which equals its size. A failed
      // assertion returns from this helper only, not from the calling test.
      ASSERT_EQ(::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa),
                static_cast<ssize_t>(d.size()));
    }
    ::close(fd);
  }
  // Looks the metric up by name in the registry carried by the run's context. Callers cast the
  // result to the concrete type and assert on it, since the cast gives null for a metric of
  // another type.
  std::shared_ptr<metrics::Metric> Metric(const std::string& name) {
    return metrics::GetRegistry(running_->Context())->Get(name);
  }

  std::shared_ptr<BoundSocket> bound_ = std::make_shared<BoundSocket>("udp");
  std::shared_ptr<JSONLogCapture> log_ = std::make_shared<JSONLogCapture>();
  Collector got_;
  std::shared_ptr<syslog::UDPSyslogSource> source_;
  std::unique_ptr<Running> running_;
};

TEST_F(UDPSourceTest, LoggerDatagrams) {
  Start();
  const std::string port = std::to_string(bound_->Port());
  ASSERT_EQ(RunProgram({"logger", "-d", "-n", "127.0.0.1", "-P", port, "--rfc3164", "-t", "app", "over udp"}), 0);
  ASSERT_EQ(RunProgram({"logger", "-d", "-n", "127.0.0.1", "-P", port, "--rfc5424", "-t", "app", "five424"}), 0);
  ASSERT_TRUE(got_.WaitFor(2));
  auto events = got_.Events();
  ASSERT_EQ(events.size(), 2u);
  // Two workers: either may hand its datagram on first.
  if (events[0].line.ends_with("five424")) std::swap(events[0], events[1]);
  EXPECT_THAT(events[0].line, HasSubstr("app: over udp"));
  // Priority 13 is facility user (1 * 8) plus severity notice (5), logger's default; the 1 after
  // it is the RFC 5424 version.
  EXPECT_THAT(events[1].line, AllOf(StartsWith("<13>1 "), HasSubstr("five424")));
  for (const auto& e : events) {
    EXPECT_EQ(e.Field("@collect.socket"), fmt::format("127.0.0.1:{}/udp", bound_->Port()));
    EXPECT_THAT(e.Field("@collect.remote"), StartsWith("127.0.0.1:"));
    EXPECT_EQ(e.Field("src"), "u");
  }
}

// loggen's datagrams each arrive once.
TEST_F(UDPSourceTest, LoggenEveryDatagramOnce) {
  Start(16 << 20, 1 << 20, optional::Some<int64_t>(2));
  std::string out;
  ASSERT_EQ(RunProgram({"loggen", "-i", "-D", "-n", "5000", "-r", "50000", "-s", "300", "127.0.0.1",
                        std::to_string(bound_->Port())},
                       "", &out),
            0)
      << out;
  // The last "count=" is taken, so that an earlier progress report in the output is not mistaken
  // for the total.
  const size_t count = out.rfind("count=");
  ASSERT_NE(count, std::string::npos) << out;
  // The test measures against the number loggen reports, not the 5000 asked for. The 6 skips
  // "count=", and stoul stops at the first character that is no digit.
  const size_t sent = std::stoul(out.substr(count + 6));
  ASSERT_TRUE(got_.WaitFor(sent));
  std::set<std::string> keys;
  for (const auto& l : got_.Lines()) {
    const size_t from = l.find("seq: "), to = l.find(", stamp: ");
    ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << l;
    // The key is the text from the sequence number up to the stamp. insert reports false for a key
    // already seen, so a datagram delivered twice fails here, and the size check below catches one
    // that is missing.
    EXPECT_TRUE(keys.insert(l.substr(from, to - from)).second) << l;
  }
  EXPECT_EQ(keys.size(), sent);
}

// A datagram is one event, whatever it holds: several lines, nothing at
// all, or more than the maximum event size (then cut, and counted).
TEST_F(UDPSourceTest, OneEventPerDatagram) {
  Start(16 << 20, 100);
  // Three datagrams of 10, 0 and 150 bytes against a limit of 100: only the last is cut.
  Send({"<1>a\n<1>b\n", "", std::string(150, 'x')});
  ASSERT_TRUE(got_.WaitFor(3));
  auto lines = got_.Lines();
  ASSERT_EQ(lines.size(), 3u);
  // Arrival order is not relied on. Sorted, the empty line comes first, then '<', then 'x'.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "<1>a\n<1>b\n");
  EXPECT_EQ(lines[2], std::string(100, 'x'));
  auto truncated = std::dynamic_pointer_cast<metrics::Meter>(Metric("truncated_events"));
  auto sizes = std::dynamic_pointer_cast<metrics::Histogram>(Metric("datagram_sizes"));
  ASSERT_TRUE(truncated && sizes);
  EXPECT_EQ(truncated->Count(), 1);
  EXPECT_EQ(sizes->Count(), 3);
  // The histogram holds the size as received, 150, not the 100 left after the cut.
  EXPECT_EQ(sizes->Snapshot().Max(), 150);
  // Logged as other sources log their cuts.
  EXPECT_FALSE(running_->Stop());
  const auto cut = log_->With("Syslog source message too large, event truncated.");
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0]["level"], "warn");
  EXPECT_EQ(cut[0]["events"], 1);
  EXPECT_EQ(cut[0]["droppedBytes"], 50);
}

// Sixteen datagrams in one receive never make a batch beyond the limit.
TEST_F(UDPSourceTest, BatchesSplitAtTheLimit) {
  constexpr int64_t kBatch = 3000;
  Start(kBatch, 1 << 20, optional::Some<int64_t>(1));
  std::vector<std::string> datagrams;
  // Each line is 7 + 900 = 907 bytes. Three make 2721, and a fourth would make 3628, beyond the
  // 3000 of a batch.
  for (int i = 0; i < 40; i++) datagrams.push_back(fmt::format("<1>{:04d}", i) + std::string(900, 'p'));
  datagrams.push_back(std::string(5000, 'q'));  // cut to fit an empty batch
  Send(datagrams);
  ASSERT_TRUE(got_.WaitFor(41));
  for (int64_t s : got_.BatchSizes()) EXPECT_LE(s, kBatch);
  std::set<std::string> heads;
  // Seven characters cover "<1>" and the four digits, so each of the 40 lines has its own head;
  // "qqqqqqq" is the 41st.
  for (auto& l : got_.Lines()) heads.insert(l.substr(0, 7));
  EXPECT_EQ(heads.size(), 41u);
}

TEST_F(UDPSourceTest, JoinsMultiPartMessages) {
  config::SourceSyslogUDPJoiningCiscoISE ise{.bufferSize = 16 << 20, .windowSize = 1000, .eventLimit = 20};
  Start(16 << 20, 1 << 20, optional::Some<int64_t>(2), optional::Some(config::SourceSyslogUDPJoining(ise)));
  const std::string h = "<181>Oct 10 10:00:00 ise01 CISE_Passed";
  // The numbers after the header are id 9, total 3 and the index. The parts arrive as 1, 0, 2 and
  // must be joined by index, giving "A,B,C" without the numbers, while the unrelated datagram
  // stays an event of its own.
  Send({h + " 9 3 1 B,", h + " 9 3 0 A,", "<13>unrelated", h + " 9 3 2 C"});
  ASSERT_TRUE(got_.WaitFor(2));
  // Leaves time for a surplus event, such as a part also delivered alone, to show up before the
  // count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto events = got_.Events();
  ASSERT_EQ(events.size(), 2u);
  auto joined = std::find_if(events.begin(), events.end(), [](auto& e) { return e.line.find("A,B,C") != std::string::npos; });
  ASSERT_NE(joined, events.end());
  EXPECT_EQ(joined->line, h + " A,B,C");
  EXPECT_EQ(joined->Field("@collect.joining.cisco-ise.total"), "3");
  EXPECT_THAT(joined->Field("@collect.socket"), HasSubstr("/udp"));
}

TEST_F(UDPSourceTest, JoiningExpressionWithoutIndexFailsTheRun) {
  config::SourceSyslogUDPJoiningCiscoISE ise{
      .regex = optional::Some(std::string(R"((?P<id>\d+) (?P<total>\d+) (?P<msg>.*))"))};
  Start(16 << 20, 1 << 20, {}, optional::Some(config::SourceSyslogUDPJoining(ise)));
  // The run has to end by itself here, before Stop is called, and Stop then hands back its error.
  ASSERT_TRUE(running_->Ended());
  EXPECT_EQ(running_->Stop().Message(), "no capture group named \"index\"");
}

TEST_F(UDPSourceTest, WorkersEndWithTheSource) {
  Start(16 << 20, 1 << 20, optional::Some<int64_t>(3));
  Send({"<1>x"});
  ASSERT_TRUE(got_.WaitFor(1));
  EXPECT_FALSE(running_->Stop());
  // A set of messages, so a worker that logged its end twice cannot stand in for one that never
  // did.
  std::set<std::string> stopped;
  for (auto& l : log_->With("Worker 0 stopping.")) stopped.insert(l["message"]);
  for (auto& l : log_->With("Worker 1 stopping.")) stopped.insert(l["message"]);
  for (auto& l : log_->With("Worker 2 stopping.")) stopped.insert(l["message"]);
  EXPECT_EQ(stopped.size(), 3u);
}

// A source that cannot keep up (its receiver holds every batch back, its
// socket's receive buffer small): the kernel drops datagrams, and the
// source counts exactly what the kernel counted, in its meter and in its
// warn lines, and delivers every other datagram once.
TEST_F(UDPSourceTest, CountsWhatTheKernelDrops) {
  constexpr int kSent = 2000;
  {
    auto fd = bound_->GetPacketConn();
    ASSERT_TRUE(fd.has_value());
    const int size = 64 << 10;
    // Has to precede the sending: 2000 datagrams of 1008 bytes, about 2 MB, must overrun this
    // buffer.
    ASSERT_EQ(::setsockopt(fd->get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size), 0);
  }
  // Held before the source starts, so that no batch slips through and relieves the buffer.
  got_.Hold(true);
  Start(16 << 20, 1 << 20, optional::Some<int64_t>(1));
  auto dropped = std::dynamic_pointer_cast<metrics::Meter>(Metric("dropped_datagrams"));
  ASSERT_TRUE(dropped);
  std::vector<std::string> datagrams;
  for (int i = 0; i < kSent; i++) datagrams.push_back(fmt::format("<1>{:05d}", i) + std::string(1000, 'd'));
  Send(datagrams);
  const int64_t kernel = KernelDrops(bound_->Port());
  // Without a single drop the comparisons below would prove nothing.
  ASSERT_GT(kernel, 0);
  got_.Hold(false);
  ASSERT_TRUE(got_.WaitFor(kSent - kernel));
  // The meter may lag behind the deliveries, so it gets up to 5 seconds (500 * 10 ms) to catch up.
  for (int i = 0; i < 500 && dropped->Count() < kernel; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(dropped->Count(), kernel);
  EXPECT_FALSE(running_->Stop());
  // The drops may be spread over several warn lines, so their counts are summed.
  int64_t logged = 0;
  for (const auto& l : log_->With("Datagrams the kernel dropped on the source's socket, its receive buffer full, were lost")) {
    EXPECT_EQ(l["level"], "warn");
    logged += l["count"].get<int64_t>();
  }
  EXPECT_EQ(logged, kernel);
  std::set<std::string> heads;
  // Eight characters, "<1>" and five digits, identify a datagram. Distinct heads and total lines
  // must both equal the number not dropped, which rules out a duplicate hiding a loss.
  for (const auto& l : got_.Lines()) heads.insert(l.substr(0, 8));
  EXPECT_EQ(static_cast<int64_t>(heads.size()), kSent - kernel);
  EXPECT_EQ(static_cast<int64_t>(got_.Lines().size()), kSent - kernel);
}

TEST(UDPWorkers, Defaults) {
  EXPECT_GE(syslog::unwrapWorkersOrDefault({}), 1);
  // Zero means the same as unset, a negative number becomes 1, and a positive one is taken as it
  // is.
  EXPECT_EQ(syslog::unwrapWorkersOrDefault(optional::Some<int64_t>(0)), syslog::unwrapWorkersOrDefault({}));
  EXPECT_EQ(syslog::unwrapWorkersOrDefault(optional::Some<int64_t>(-3)), 1);
  EXPECT_EQ(syslog::unwrapWorkersOrDefault(optional::Some<int64_t>(5)), 5);
}

}  // namespace
