// The TCP syslog source with real senders: util-linux logger, syslog-ng's
// loggen and socat for hostile framing. Every message must arrive once, cut
// where the framing says, and no input may end the source.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>
#include <thread>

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

config::SourceSyslog Record(bool octets = true, bool strict = false) {
  config::SourceSyslog r;
  r.mode = config::SyslogMode("tcp");
  r.supportsOctetCounting = octets;
  r.strict = strict;
  return r;
}

class TCPSourceTest : public ::testing::Test {
 protected:
  void Start(config::SourceSyslog record, domain::UpstreamLimits limits = {16 << 20, 1 << 20}) {
    auto source = syslog::NewTCPSyslogSource(bound_, domain::NewFieldsBuilder().Add("src", "s").Result(), limits,
                                             record, pivralog::Logger(log_, pivralog::Level::Trace));
    running_ = std::make_unique<Running>(source, got_);
    WaitListening(*log_, *running_, "Syslog listening on TCP");
  }
  // A run whose connections outlast its reading until `end` ends, so that
  // its end drains them; one client of it, or -1.
  int ConnectToADrainingRun(const rt::Context& end) {
    auto source = syslog::NewTCPSyslogSource(bound_, nullptr, {64 << 10, 1 << 10}, Record(),
                                             pivralog::Logger(log_, pivralog::Level::Trace));
    running_ = std::make_unique<Running>(source, got_, WithConnectionsEnd(end));
    WaitListening(*log_, *running_, "Syslog listening on TCP");
    return ConnectTCP(bound_->Port());
  }
  std::vector<nlohmann::json> Logged(const std::string& message, size_t n) {
    return pivra::testing::Logged(*log_, message, n);
  }
  std::string Target() const { return fmt::format("TCP:127.0.0.1:{}", bound_->Port()); }
  int Socat(const std::string& input) { return RunProgram({"socat", "-u", "-", Target()}, input); }

  std::shared_ptr<BoundSocket> bound_ = std::make_shared<BoundSocket>("tcp");
  std::shared_ptr<JSONLogCapture> log_ = std::make_shared<JSONLogCapture>();
  Collector got_;
  std::unique_ptr<Running> running_;
};

TEST_F(TCPSourceTest, LoggerFramings) {
  Start(Record());
  const std::string port = std::to_string(bound_->Port());
  ASSERT_EQ(RunProgram({"logger", "-T", "-n", "127.0.0.1", "-P", port, "-t", "app", "plain framing"}), 0);
  ASSERT_EQ(RunProgram({"logger", "-T", "-n", "127.0.0.1", "-P", port, "--octet-count", "-t", "app",
                        "octet\ncounted"}),
            0);
  ASSERT_EQ(RunProgram({"logger", "-T", "-n", "127.0.0.1", "-P", port, "--rfc5424", "-t", "app", "five424"}), 0);
  ASSERT_TRUE(got_.WaitFor(3));
  auto events = got_.Events();
  ASSERT_EQ(events.size(), 3u);
  // Three connections: their order of arrival is not fixed.
  auto has = [](const char* text) {
    return [text](const Got& g) { return g.line.find(text) != std::string::npos; };
  };
  std::stable_partition(events.begin(), events.end(), has("plain framing"));
  std::stable_partition(events.begin() + 1, events.end(), has("octet"));
  EXPECT_THAT(events[0].line, AllOf(StartsWith("<"), HasSubstr("app"), HasSubstr("plain framing")));
  EXPECT_THAT(events[1].line, HasSubstr("octet\ncounted"));  // a line feed inside an octet-counted frame stays
  EXPECT_THAT(events[2].line, AllOf(StartsWith("<13>1 "), HasSubstr("five424")));
  for (const auto& e : events) {
    EXPECT_EQ(e.Field("@collect.socket"), fmt::format("127.0.0.1:{}/tcp", bound_->Port()));
    EXPECT_THAT(e.Field("@collect.remote"), StartsWith("127.0.0.1:"));
    EXPECT_NE(e.Field("@collect.timestamp"), "<none>");
    EXPECT_EQ(e.Field("src"), "s");
  }
  EXPECT_EQ(log_->With("incoming TCP connection").size(), 3u);
}

// loggen over two connections, in both framings: every message (by its run,
// connection and sequence number) arrives exactly once.
TEST_F(TCPSourceTest, LoggenEveryMessageOnce) {
  Start(Record());
  const std::string port = std::to_string(bound_->Port());
  size_t sent = 0;
  for (const bool octets : {false, true}) {
    std::vector<std::string> args{"loggen", "-i", "-S", "-n", "2000", "-r", "200000",
                                  "--active-connections", "2", "-s", "300"};
    if (octets) args.push_back("-P");
    args.push_back("127.0.0.1");
    args.push_back(port);
    std::string out;
    ASSERT_EQ(RunProgram(args, "", &out), 0) << out;
    const size_t count = out.rfind("count=");
    ASSERT_NE(count, std::string::npos) << out;
    sent += std::stoul(out.substr(count + 6));
  }
  ASSERT_GE(sent, 4000u);
  ASSERT_TRUE(got_.WaitFor(sent));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto lines = got_.Lines();
  EXPECT_EQ(lines.size(), sent);
  std::set<std::string> keys;
  for (const auto& l : lines) {
    const size_t from = l.find("seq: "), to = l.find(", stamp: ");
    ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << l;
    // "seq: N, thread: N, runid: N"; the run id is a time in seconds, so the
    // framing tells the two runs apart.
    const std::string k = l.substr(from, to - from) + (l.starts_with("<38>1 ") ? "/octets" : "/lines");
    EXPECT_TRUE(keys.insert(k).second) << "twice: " << k;
    // The padding's end: nothing cut (an octet-counted frame of loggen holds
    // its own line feed, a trailer-framed one loses it).
    std::string_view body = l;
    if (body.ends_with('\n')) body.remove_suffix(1);
    EXPECT_TRUE(body.ends_with("PADD") || body.ends_with('D')) << l;
  }
}

TEST_F(TCPSourceTest, HostileFramesDropOnlyTheirConnection) {
  Start(Record());
  // A length prefix of 2^63 does not fit a signed 64-bit value.
  ASSERT_EQ(Socat("9223372036854775808 x"), 0);
  // Binary garbage that starts like a length.
  std::string garbage(65536, '\0');
  std::mt19937 rng(7);
  for (auto& c : garbage) c = static_cast<char>(rng());
  garbage[0] = '7';
  garbage[1] = 'x';
  Socat(garbage);  // may fail: the connection is dropped while it still writes
  // The frames before a broken one in the same read are kept.
  ASSERT_EQ(Socat("<13>before\n12x broken\n<13>after\n"), 0);
  ASSERT_TRUE(got_.WaitFor(1));
  auto drops = Logged("dropping connection due to invalid frame", 3);
  EXPECT_EQ(Logged("closing TCP connection", 3).size(), 3u);
  EXPECT_THAT(got_.Lines(), ElementsAre("<13>before"));
  ASSERT_EQ(drops.size(), 3u);
  for (auto& d : drops) {
    EXPECT_EQ(d["error"], "the octet prefix must be an integer followed by a space");
  }
  EXPECT_TRUE(log_->With("error reading from TCP connection").empty());
}

TEST_F(TCPSourceTest, StrictRefusesFramesWithoutPriority) {
  Start(Record(false, true));
  // What came before the broken frame is kept; what follows goes with the
  // connection.
  ASSERT_EQ(Socat("<1>a\nno priority\n<2>b\n"), 0);
  ASSERT_EQ(Socat("<3>c\n"), 0);
  ASSERT_TRUE(got_.WaitFor(2));
  EXPECT_THAT(got_.Lines(), ::testing::UnorderedElementsAre("<1>a", "<3>c"));
  auto drops = Logged("dropping connection due to invalid frame", 1);
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0]["error"], "invalid syslog frame");
}

// A stream its peer ends in good order: its last frame is whole without a
// trailer, unless the end cut it short (an octet-counted frame or prefix)
// or it is the rest of a message being skipped. A reset keeps nothing of
// what was not cut yet.
TEST_F(TCPSourceTest, LastFrameAtTheEndOfTheStream) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"unterminated", "<13>first\n<13>last", {"<13>first", "<13>last"}},
      {"octet_frame_cut_short", "<13>first\n11 cut", {"<13>first"}},
      {"octet_prefix_cut_short", "<13>first\n1", {"<13>first"}},
      {"skipping", "<13>first\n<13>0123456789abcdefXYZ", {"<13>first", "<13>01234567"}},
  };
  Start(Record(), {16 << 20, 12});
  size_t want = 0;
  for (size_t i = 0; i < cases.size(); i++) {
    ASSERT_EQ(Socat(cases[i].input), 0) << cases[i].name;
    want += cases[i].lines.size();
    ASSERT_TRUE(got_.WaitFor(want)) << cases[i].name;
    Logged("closing TCP connection", i + 1);
  }
  // A reset: the peer's last frame is not whole.
  const int fd = ConnectTCP(bound_->Port());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "<13>reset", 9), 9);
  const linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
  Logged("closing TCP connection", cases.size() + 1);
  std::vector<std::string> all;
  for (const Case& c : cases) all.insert(all.end(), c.lines.begin(), c.lines.end());
  EXPECT_THAT(got_.Lines(), ::testing::UnorderedElementsAreArray(all));
}

// A run that ends while the next one keeps the listener leaves its open
// connections to it: a client streaming across the change notices nothing
// and loses nothing, whatever state its stream was in (a frame cut short, a
// message being skipped past the new maximum event size). A run whose
// listener goes closes the listener first (new clients are refused), ends
// our side of every connection and reads what the clients still send until
// they end their streams.
TEST_F(TCPSourceTest, OpenConnectionsOutliveARunThatKeepsTheListener) {
  auto keeper = std::make_shared<KeepingSocket>("tcp");
  auto [end, endConnections] = rt::WithCancel(metrics::WithRegistry(rt::Context(), metrics::NewRegistry()));
  const rt::Context parent = WithConnectionsEnd(end);
  auto run = [&](int64_t maxEventSize) {
    auto source = syslog::NewTCPSyslogSource(keeper, nullptr, {16 << 20, maxEventSize}, Record(),
                                             pivralog::Logger(log_, pivralog::Level::Trace));
    return std::make_unique<Running>(source, got_, parent);
  };
  auto send = [](int fd, const std::string& text) {
    return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  };

  keeper->Keep(true);
  auto a = run(10);
  const int fd = ConnectTCP(keeper->Port());
  ASSERT_GE(fd, 0);
  // An octet-counted message of 30 bytes with 20 present: its first 10 are
  // an event, 10 more are skipped, 10 are still to come.
  ASSERT_TRUE(send(fd, "<13>a1\n<13>a2\n30 0123456789abcdefghij"));
  ASSERT_TRUE(got_.WaitFor(3));
  // The rest of the skipped message and a frame cut short.
  ASSERT_TRUE(send(fd, "KLMNOPQRST<13>pa"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // most likely read by now
  EXPECT_FALSE(a->Stop());
  EXPECT_EQ(keeper->Held(), 1u);
  ASSERT_TRUE(send(fd, "rt\n<13>b1\n"));  // while no run reads

  auto b = run(100);
  ASSERT_TRUE(got_.WaitFor(5));
  ASSERT_TRUE(send(fd, "<13>b2\n"));
  ASSERT_TRUE(got_.WaitFor(6));
  EXPECT_THAT(got_.Lines(), ElementsAre("<13>a1", "<13>a2", "0123456789", "<13>part", "<13>b1", "<13>b2"));
  char c;
  EXPECT_EQ(::recv(fd, &c, 1, MSG_DONTWAIT), -1) << "the client saw its connection end";
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_TRUE(log_->With("closing TCP connection").empty());

  // The listener goes: the client sees our side end, and what it sends then
  // still arrives.
  keeper->Keep(false);
  std::thread stop([&] { EXPECT_FALSE(b->Stop()); });
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
  EXPECT_TRUE(keeper->ListenerClosed());
  EXPECT_EQ(ConnectTCP(keeper->Port()), -1) << "a new client was not refused";
  ASSERT_TRUE(send(fd, "<13>late\n"));
  ::close(fd);
  stop.join();
  EXPECT_EQ(got_.Lines().back(), "<13>late");
  EXPECT_EQ(keeper->Held(), 0u);
  endConnections();
}

// A client that keeps sending through the run's end (it never reads, so it
// learns of our end only when a write fails) is read for the drain's
// grace and then closed: what the kernel still held for it is counted in a
// warn line once its reader has handed over what it read, and what was
// read arrives, with no hole. Here the pipeline is
// full meanwhile, so that the kernel surely holds something at the close.
TEST_F(TCPSourceTest, AClientThatKeepsSendingIsClosedWhenTheDrainEnds) {
  auto [end, endConnections] = rt::WithCancel(metrics::WithRegistry(rt::Context(), metrics::NewRegistry()));
  const int fd = ConnectToADrainingRun(end);
  ASSERT_GE(fd, 0);
  std::thread client([fd] {
    for (int i = 0;; i++) {
      const std::string line = fmt::format("<13>line-{:07d}\n", i);
      if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) break;
    }
  });
  ASSERT_TRUE(got_.WaitFor(1000));
  got_.Hold(true);
  std::thread stop([&] { EXPECT_FALSE(running_->Stop()); });
  client.join();  // its writes fail once the drain's end has closed it
  got_.Hold(false);
  stop.join();
  ::close(fd);
  auto warned = Logged("Closing a connection still sending at the end of its drain; the bytes not yet read are lost", 1);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_THAT(warned[0]["address"].get<std::string>(), StartsWith("127.0.0.1:"));
  EXPECT_GT(warned[0]["bytes"].get<int64_t>(), 0);
  const auto lines = got_.Lines();
  ASSERT_GE(lines.size(), 1000u);
  for (size_t i = 0; i < lines.size(); i++) {
    ASSERT_EQ(lines[i], fmt::format("<13>line-{:07d}", i));
  }
  endConnections();
}

// A client that has begun a message and then neither finishes it nor ends
// its stream: the drain's end closes it, and the warn line counts the bytes
// of that message, which were read but never made a whole one.
TEST_F(TCPSourceTest, AMessageBegunWhenTheDrainEndsIsCounted) {
  auto [end, endConnections] = rt::WithCancel(metrics::WithRegistry(rt::Context(), metrics::NewRegistry()));
  const int fd = ConnectToADrainingRun(end);
  ASSERT_GE(fd, 0);
  const std::string begun = "<13>never finished";
  const std::string sent = "<13>whole\n" + begun;
  ASSERT_EQ(::write(fd, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  ASSERT_TRUE(got_.WaitFor(1));
  EXPECT_FALSE(running_->Stop());
  ::close(fd);
  auto warned = Logged("Closing a connection still sending at the end of its drain; the bytes not yet read are lost", 1);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["bytes"].get<int64_t>(), static_cast<int64_t>(begun.size()));
  EXPECT_EQ(got_.Lines(), std::vector<std::string>{"<13>whole"});
  endConnections();
}

// A 100 MB line: the first maximum-event-size bytes arrive, the rest is
// skipped, the frame after it is read normally, and the reader never holds
// more than its buffer.
TEST_F(TCPSourceTest, HugeLineIsCutAndMemoryStaysBounded) {
  constexpr int64_t kMax = 1 << 20;
  auto rec = Record();
  rec.receiveBufferSize = optional::Some<int64_t>(4 << 20);
  Start(rec, {16 << 20, kMax});
  const long rssBefore = RSSAndThreads().first;
  // Made by the shell, so the 100 MB never sit in this process either.
  ASSERT_EQ(RunProgram({"sh", "-c",
                        "(head -c 104857600 /dev/zero | tr '\\000' x; printf '\\n<1>after\\n') | socat -u - " +
                            Target()}),
            0);
  ASSERT_TRUE(got_.WaitFor(2));
  auto lines = got_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), static_cast<size_t>(kMax));
  EXPECT_EQ(lines[1], "<1>after");
  auto m = metrics::GetRegistry(running_->Context());
  auto truncated = std::dynamic_pointer_cast<metrics::Meter>(m->Get("truncated_events"));
  ASSERT_TRUE(truncated);
  EXPECT_EQ(truncated->Count(), 1);
  // The event itself (1 MiB) plus the 4 MiB buffer, with room for noise; the
  // 100 MB never sit in memory.
  EXPECT_LT(RSSAndThreads().first - rssBefore, 48 * 1024);
}

// Messages cut to the event size (in one read or across many, framed by a
// trailer or a length, the last one at the end of the stream) are logged as
// other sources log their cuts: at most every 10 s, what is pending when
// the run ends, with every event cut and every byte dropped counted once.
TEST_F(TCPSourceTest, CutMessagesAreLogged) {
  constexpr size_t kMax = 100;
  Start(Record(), {16 << 20, kMax});
  const std::string input = "<1>" + std::string(200, 'a') + "\n" +  // 203 bytes: 103 dropped
                            "300 " + std::string(300, 'b') +         // 200 dropped
                            "<3>short\n" +                           // whole
                            "<5>" + std::string(100000, 'd') + "\n" +  // across reads: 99903 dropped
                            "<4>" + std::string(150, 'c');            // the last, no trailer: 53 dropped
  ASSERT_EQ(Socat(input), 0);
  ASSERT_TRUE(got_.WaitFor(5));
  auto truncated = std::dynamic_pointer_cast<metrics::Meter>(
      metrics::GetRegistry(running_->Context())->Get("truncated_events"));
  ASSERT_TRUE(truncated);
  EXPECT_EQ(truncated->Count(), 4);
  EXPECT_FALSE(running_->Stop());
  int64_t events = 0, dropped = 0;
  for (const auto& l : log_->With("Syslog source message too large, event truncated.")) {
    EXPECT_EQ(l["level"], "warn");
    events += l["events"].get<int64_t>();
    dropped += l["droppedBytes"].get<int64_t>();
  }
  EXPECT_EQ(events, 4);
  EXPECT_EQ(dropped, 103 + 200 + 99903 + 53);
}

// A batch size its fields alone fill leaves every event empty: each is
// counted in the cut line with all its bytes, never gone without a word.
TEST_F(TCPSourceTest, EventsABatchSizeCutsToNothingAreCountedAsCut) {
  Start(Record(), {4, 1 << 20});
  ASSERT_EQ(Socat("<1>one\n<2>two\n<3>three\n"), 0);
  ASSERT_TRUE(got_.WaitFor(3));
  for (const auto& l : got_.Lines()) EXPECT_EQ(l, "");
  EXPECT_FALSE(running_->Stop());
  int64_t events = 0, dropped = 0;
  for (const auto& l : log_->With("Syslog source message too large, event truncated.")) {
    events += l["events"].get<int64_t>();
    dropped += l["droppedBytes"].get<int64_t>();
  }
  EXPECT_EQ(events, 3);
  EXPECT_EQ(dropped, 6 + 6 + 8);
}

// Small batches: every event arrives once and in order, no batch exceeds the
// limit, and an event larger than an empty batch is cut to fit.
TEST_F(TCPSourceTest, BatchesStayWithinTheLimit) {
  constexpr int64_t kBatch = 600;
  Start(Record(), {kBatch, 1 << 20});
  std::string input;
  for (int i = 0; i < 50; i++) input += fmt::format("<1>message-{:03d}\n", i);
  input += "<2>" + std::string(2000, 'y') + "\n<3>last\n";
  ASSERT_EQ(Socat(input), 0);
  ASSERT_TRUE(got_.WaitFor(52));
  auto lines = got_.Lines();
  ASSERT_EQ(lines.size(), 52u);
  for (int i = 0; i < 50; i++) EXPECT_EQ(lines[i], fmt::format("<1>message-{:03d}", i));
  EXPECT_THAT(lines[50], StartsWith("<2>yyy"));
  EXPECT_LT(lines[50].size(), 2003u);
  EXPECT_EQ(lines[51], "<3>last");
  for (int64_t s : got_.BatchSizes()) EXPECT_LE(s, kBatch);
  // Every event's length, as cut, is in the histogram.
  auto sizes = std::dynamic_pointer_cast<metrics::Histogram>(
      metrics::GetRegistry(running_->Context())->Get("event_sizes"));
  ASSERT_TRUE(sizes);
  EXPECT_EQ(sizes->Count(), 52);
  EXPECT_EQ(sizes->Snapshot().Max(), static_cast<int64_t>(lines[50].size()));
}

// A batch limit below the size of one event's fields: as for a datagram,
// every message still arrives, cut to nothing, one a batch, and is counted
// as truncated; none vanishes without a trace.
TEST_F(TCPSourceTest, ABatchLimitBelowOneEventCutsEveryEventAndCountsIt) {
  Start(Record(), {1, 1 << 20});
  std::string input;
  for (int i = 0; i < 200; i++) input += fmt::format("<1>message-{:03d}\n", i);
  ASSERT_EQ(Socat(input), 0);
  ASSERT_TRUE(got_.WaitFor(200));
  EXPECT_EQ(got_.Lines(), std::vector<std::string>(200, ""));
  EXPECT_EQ(got_.BatchSizes().size(), 200u);
  auto truncated = std::dynamic_pointer_cast<metrics::Meter>(
      metrics::GetRegistry(running_->Context())->Get("truncated_events"));
  ASSERT_TRUE(truncated);
  EXPECT_EQ(truncated->Count(), 200);
}

// A receive buffer that could never hold one event is raised, with a warning.
TEST_F(TCPSourceTest, TooSmallReceiveBufferIsRaised) {
  auto rec = Record();
  rec.receiveBufferSize = optional::Some<int64_t>(16);
  Start(rec, {16 << 20, 200});
  const std::string line = "<1>" + std::string(190, 'z');
  ASSERT_EQ(Socat(fmt::format("{} {}", line.size(), line)), 0);
  ASSERT_TRUE(got_.WaitFor(1));
  EXPECT_THAT(got_.Lines(), ElementsAre(line));
  EXPECT_EQ(log_->With("Receive buffer size raised above the maximum event size").size(), 1u);
}

// A full pipeline holds the connections back without losing anything.
TEST_F(TCPSourceTest, BackPressureLosesNothing) {
  Start(Record(), {4096, 1 << 20});
  got_.Hold(true);
  std::string input;
  for (int i = 0; i < 3000; i++) input += fmt::format("<1>held-{:05d}\n", i);
  std::thread sender([&] { Socat(input); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(got_.Events().empty());
  got_.Hold(false);
  sender.join();
  ASSERT_TRUE(got_.WaitFor(3000));
  auto lines = got_.Lines();
  ASSERT_EQ(lines.size(), 3000u);
  for (int i = 0; i < 3000; i++) ASSERT_EQ(lines[i], fmt::format("<1>held-{:05d}", i));
}

// 1,000 idle connections cost little memory and no thread; the end of the
// source closes them all without a read error.
TEST_F(TCPSourceTest, ThousandIdleConnections) {
  if (!AllowDescriptors(2200)) GTEST_SKIP() << "not enough file descriptors";
  Start(Record());
  const auto [rssBefore, threadsBefore] = RSSAndThreads();
  std::vector<int> peers;
  for (int i = 0; i < 1000; i++) {
    const int fd = ConnectTCP(bound_->Port());
    ASSERT_GE(fd, 0);
    peers.push_back(fd);
  }
  auto active = std::dynamic_pointer_cast<metrics::Counter>(
      metrics::GetRegistry(running_->Context())->Get("active_connections"));
  ASSERT_TRUE(active);
  for (int i = 0; i < 1000 && active->Count() < 1000; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(active->Count(), 1000);
  const auto [rssAfter, threadsAfter] = RSSAndThreads();
  EXPECT_LT(rssAfter - rssBefore, 64 * 1024);
  // The process's task threads come and go (more so under TSan); a thread
  // per connection would add a thousand.
  EXPECT_LT(threadsAfter, threadsBefore + 16);
  // A message on the last connection is still served.
  ASSERT_EQ(::write(peers.back(), "<1>still\n", 9), 9);
  ASSERT_TRUE(got_.WaitFor(1));
  EXPECT_FALSE(running_->Stop());
  EXPECT_EQ(active->Count(), 0);
  EXPECT_EQ(log_->With("closing TCP connection").size(), 1000u);
  EXPECT_TRUE(log_->With("error reading from TCP connection").empty());
  for (int fd : peers) ::close(fd);
}

// Frames cut short on many connections share one buffer budget: memory
// stays bounded, a frame that cannot get room is given up once it has made
// no progress for the stall time-out (its connection closed with a warn
// line), the listener goes on serving, and a connection that holds no
// partial frame is never closed for being idle.
TEST_F(TCPSourceTest, PartialFramesShareOneBufferBudget) {
  if (!AllowDescriptors(2200)) GTEST_SKIP() << "not enough file descriptors";
  constexpr int kConnections = 300;
  auto source = syslog::NewTCPSyslogSource(bound_, nullptr, {16 << 20, 1 << 20}, Record(),
                                           pivralog::Logger(log_, pivralog::Level::Info));
  source->SetStallTimeout(std::chrono::seconds(2));
  running_ = std::make_unique<Running>(source, got_);
  WaitListening(*log_, *running_, "Syslog listening on TCP");
  const int idle = ConnectTCP(bound_->Port());
  ASSERT_GE(idle, 0);
  const long rssBefore = RSSAndThreads().first;
  const std::string partial = "<1>" + std::string((1 << 20) - 100, 'p');  // no trailer
  std::vector<int> peers;
  for (int i = 0; i < kConnections; i++) {
    const int fd = ConnectTCP(bound_->Port());
    ASSERT_GE(fd, 0);
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    // What the kernel takes now; the rest would wait for a reader.
    (void)!::write(fd, partial.data(), partial.size());
    peers.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long grown = RSSAndThreads().first - rssBefore;
  // 16 MiB of budget and 64 KiB a connection, with room for noise; without
  // a budget, about 1 MiB a connection. (TSan's shadow memory multiplies
  // whatever the process touches.)
#ifndef __SANITIZE_THREAD__
  EXPECT_LT(grown, 100 * 1024) << "KiB";
#else
  (void)grown;
#endif
  auto given = Logged("Closing a connection whose incomplete frame made no progress: no buffer room was free", 1);
  EXPECT_GE(given.size(), 1u);
  // Served as ever.
  ASSERT_EQ(Socat("<1>fresh\n"), 0);
  ASSERT_TRUE(got_.WaitFor(1));
  EXPECT_THAT(got_.Lines(), ElementsAre("<1>fresh"));
  char c;
  EXPECT_EQ(::recv(idle, &c, 1, MSG_DONTWAIT), -1) << "an idle connection was closed";
  for (int fd : peers) ::close(fd);
  ::close(idle);
}

// Many clients start a line near the event size at once, then send its
// rest: the buffer budget (4 MiB for 256 KiB events) cannot hold them all,
// yet every line completes and no connection is blamed, since each client
// sent its whole line (it waits in the kernel until its connection reads).
TEST_F(TCPSourceTest, ManyLargeFramesAtOnceAllComplete) {
  if (!AllowDescriptors(1000)) GTEST_SKIP() << "not enough file descriptors";
  constexpr int kClients = 200;
  constexpr size_t kLine = 240 << 10;
  auto source = syslog::NewTCPSyslogSource(bound_, nullptr, {16 << 20, 256 << 10}, Record(),
                                           pivralog::Logger(log_, pivralog::Level::Info));
  // Short, so that a frame held back by the sharing would be given up
  // within the test; a client that sends on is never idle for this long.
  source->SetStallTimeout(std::chrono::seconds(3));
  running_ = std::make_unique<Running>(source, got_);
  WaitListening(*log_, *running_, "Syslog listening on TCP");
  LongLineClients clients(bound_->Port(), kClients, "<1>client ", kLine);
  ASSERT_TRUE(clients.Connected());
  // All start their lines at once (as much of the first 160 KiB as the
  // kernel takes), then all send on to the end.
  clients.Begin(160 << 10);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int failed = clients.Finish(std::chrono::seconds(60));
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(got_.WaitFor(kClients, std::chrono::seconds(30)));
  std::set<std::string> heads;
  for (const auto& l : got_.Lines()) {
    EXPECT_EQ(l.size(), kLine);
    heads.insert(l.substr(0, 14));
  }
  EXPECT_EQ(heads.size(), static_cast<size_t>(kClients));
  EXPECT_THAT(log_->With("Closing a connection whose incomplete frame made no progress: no buffer room was free"),
              ::testing::IsEmpty());
}

TEST_F(TCPSourceTest, MissingSocketFailsTheRun) {
  struct none : syslog::ListenerGetter {
    std::expected<syslog::UniqueFd, Error> GetListener() override {
      return std::unexpected(Error::New("no socket stored"));
    }
  };
  auto source = syslog::NewTCPSyslogSource(std::make_shared<none>(), nullptr, {16 << 20, 1 << 20}, Record(),
                                           pivralog::Logger());
  Collector c;
  EXPECT_EQ(source->Run(rt::Context(), c.Factory()).Message(), "no socket stored");
}

TEST(StreamConfig, Defaults) {
  auto cfg = syslog::streamConfig({}, {}, 1 << 20, false, true);
  EXPECT_EQ(cfg.BufferSize, 16 << 20);
  EXPECT_EQ(cfg.Trailer, '\n');
  EXPECT_EQ(syslog::streamConfig(optional::Some(std::string()), {}, 10, false, false).Trailer, '\n');
  EXPECT_EQ(syslog::streamConfig(optional::Some(std::string("|x")), optional::Some<int64_t>(5), 10, true, false).Trailer,
            '|');
}

}  // namespace
