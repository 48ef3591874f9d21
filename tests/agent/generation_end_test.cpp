// The agent binary ending pipeline generations while a log grows: a reload
// every second that changes the sink, and a stop followed by a restart. What
// the receiver accepted before a generation ended must not be sent again,
// and nothing may be lost. Lines are numbered, and the receiver counts every
// accepted line as it answers, so a repeated or missing line shows by number.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent_process.h"
#include "sources/syslog/harness.h"
#include "support/fake_ingest.h"
#include "support/loopback_socket.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pivra::testing::Agent;
using pivra::testing::Count;
using pivra::testing::FakeIngest;
using pivra::testing::kPatience;
using pivra::testing::PollUntil;
using pivra::testing::Answer;
using pivra::testing::ReceivedEvent;
using pivra::testing::ReceivedRequest;
using pivra::testing::WriteFile;

constexpr const char* kToken = "generation-end-token";
// A HEC sink with one worker, for WriteSyslogConfig, up to its queue's
// settings.
constexpr const char* kHecUpToItsQueue = R"(
  hec:
    type: hec
    url: {url}
    token: {token}
    workers: 1
    maxBatchSize: 65536
    queue:
)";
// The same on a memory queue that hands its batches out at once.
const std::string kHec = std::string(kHecUpToItsQueue) +
                         "      type: memory\n"
                         "      flushTimeOutInMillisecond: 50\n";
// The loss lines of a source's end, and of a listener no pipeline read.
constexpr const char* kLost = "Events the source had read were lost at the end of its pipelines";
constexpr const char* kUnconfirmed =
    "Deliveries still in flight at the end of the source's pipelines were abandoned before they were confirmed; "
    "they may have arrived";
constexpr const char* kUnserved =
    "Messages that reached a syslog listener while no pipeline read it were lost with the listener";
constexpr int kLinesPerSecond = 5000;
constexpr auto kWriteStep = 20ms;
constexpr auto kAnswerDelay = 200ms;

// Lines "line-0000000\n" ... numbered [from, from + n).
std::string NumberedLines(int from, int n) {
  std::string all;
  for (int i = from; i < from + n; i++) all += fmt::format("line-{:07d}\n", i);
  return all;
}

// Appends numbered lines at a steady rate on a thread of its own, one
// write(2) per step, until it has written `total` lines or is stopped.
class SteadyWriter {
 public:
  SteadyWriter(fs::path path, int total) : path_(std::move(path)), total_(total) {
    thread_ = std::jthread([this](std::stop_token st) { run(st); });
  }
  // Stops at the next step and waits for it.
  void Stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  int Written() const { return written_.load(); }

 private:
  void run(std::stop_token st) {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
      ADD_FAILURE() << "open " << path_;
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    int n = 0;
    while (n < total_ && !st.stop_requested()) {
      // Paced by the clock, not by the steps: a late step writes more.
      const auto elapsed = std::chrono::steady_clock::now() - start;
      const int due = std::min<int>(
          total_, static_cast<int>(std::chrono::duration<double>(elapsed).count() * kLinesPerSecond) + 1);
      const std::string chunk = n < due ? NumberedLines(n, due - n) : std::string();
      n = std::max(n, due);
      if (!chunk.empty() && ::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
        ADD_FAILURE() << "short write to " << path_;
        break;
      }
      written_.store(n);
      std::this_thread::sleep_for(kWriteStep);
    }
    ::close(fd);
  }

  const fs::path path_;
  const int total_;
  std::atomic<int> written_{0};
  std::jthread thread_;
};

// How often the receiver took each numbered line: every valid request
// counts, also one whose sender hung up before the answer went out, since a
// real receiver has ingested it by then.
struct Tally {
  int distinct = 0;
  int repeated = 0;
  int unknown = 0;
  int firstMissing = -1;  // of lines [0, lines)

  Tally(const std::vector<ReceivedRequest>& requests, int lines) {
    std::vector<ReceivedEvent> events;
    for (const auto& r : requests) {
      if (r.status == 200) events.insert(events.end(), r.events.begin(), r.events.end());
    }
    std::vector<int> seen(static_cast<size_t>(lines));
    for (const auto& e : events) {
      int n = -1;
      if (std::sscanf(e.message.c_str(), "line-%d", &n) != 1 || n < 0 || n >= lines) {
        unknown++;
      } else if (seen[static_cast<size_t>(n)]++ == 0) {
        distinct++;
      } else {
        repeated++;
      }
    }
    for (int i = 0; i < lines && firstMissing < 0; i++) {
      if (seen[static_cast<size_t>(i)] == 0) firstMissing = i;
    }
  }
};

class GenerationEndTest : public pivra::testing::AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    if (!Ready()) return;
    // Answers take a while, as from a receiver across a network: a
    // generation that ends has a delivery in flight most of the time.
    auto fake = FakeIngest::Start({.token = kToken,
                                   .observer = [this](const ReceivedRequest&) { requests_++; },
                                   .keep_bodies = false});
    ASSERT_TRUE(fake.has_value()) << fake.error().Message();
    fake_ = std::move(*fake);
    fake_->SetResponder([](const ReceivedRequest&) { return Answer{.delay = kAnswerDelay}; });
    log_ = dir_ / "app.log";
    cfg_ = dir_ / "agent.yaml";
    WriteFile(log_, "");
    WriteConfig(1'048'576);
  }
  void TearDown() override {
    if (fake_) fake_->Stop();
    AgentTest::TearDown();
  }

  // One file source into one HEC sink on a memory queue that hands its
  // buffers out a few times a second, or on a disk queue; every value of
  // maxBatchSize is a different sink.
  // `alsoInclude`: another pattern of the file source.
  void WriteConfig(int64_t maxBatchSize, bool disk = false, int workers = 4, const std::string& alsoInclude = "") {
    WriteFile(cfg_, "dataDirectory: " + data_.string() +
                        "\n"
                        "sources:\n"
                        "  app:\n"
                        "    type: file\n"
                        "    include: [" + log_.string() + (alsoInclude.empty() ? "" : ", " + alsoInclude) + "]\n"
                        "    sink: hec\n"
                        "sinks:\n"
                        "  hec:\n"
                        "    type: hec\n"
                        "    url: " + fake_->URL() + "\n"
                        "    token: " + kToken + "\n"
                        "    maxBatchSize: " + std::to_string(maxBatchSize) + "\n"
                        "    workers: " + std::to_string(workers) + "\n"
                        "    queue:\n" +
                        (disk ? "      type: disk\n"
                                "      maxLimitInMB: 64\n"
                              : "      type: memory\n"
                                "      flushTimeOutInMillisecond: 250\n"));
  }

  // One syslog source "net" on TCP `port`, then `rest`: its sink and the
  // sinks, with any further sources; {url} in it is `url`, by default the
  // receiver's.
  void WriteSyslogConfig(int port, const std::string& rest, std::string url = "", const std::string& mode = "tcp") {
    if (url.empty()) url = fake_->URL();
    WriteFile(cfg_, fmt::format(fmt::runtime(std::string(R"(dataDirectory: {data}
sources:
  net:
    type: syslog
    mode: {mode}
    bind: 127.0.0.1
    port: {port}
)") + rest),
                                fmt::arg("data", data_.string()), fmt::arg("port", port), fmt::arg("mode", mode),
                                fmt::arg("url", url), fmt::arg("token", kToken)));
  }

  Agent StartAgent(const char* level = "info") {
    return Agent(dir_, {"--cfg", cfg_.string(), "--log-level", level, "--allow-insecure-http"});
  }

  // The syslog source "net" of `mode` on `port`, with the keys in `extra`,
  // into the HEC sink at `url` (the receiver's when empty). `reload` gives it
  // another maximum event size; `clashPort`, when not 0, adds a TCP source
  // "other" on that port, set up after "net".
  void WriteNetConfig(int port, const std::string& mode, const std::string& extra, bool reload, int clashPort,
                      const std::string& url = "") {
    WriteSyslogConfig(port,
                      extra + (reload ? "    maxEventSize: 4096\n" : "") + "    sink: hec\n" +
                          (clashPort != 0 ? fmt::format("  other:\n    type: syslog\n    mode: tcp\n    bind: "
                                                        "127.0.0.1\n    port: {}\n    sink: hec\n",
                                                        clashPort)
                                          : "") +
                          "sinks:" + kHec,
                      url, mode);
  }

  // True once every one of the first `lines` lines was accepted.
  bool WaitForAll(int lines) {
    return fake_->WaitForEvents(static_cast<size_t>(lines), kPatience) &&
           PollUntil([&] { return Tally(fake_->Requests(), lines).distinct == lines; });
  }

  // What a run of reloads left behind at the receiver.
  struct ReloadRun {
    Tally tally;
    int reloads = 0;
    size_t generations = 0;
    bool all = false;  // every line accepted in time
    std::string err;   // the agent's log
  };

  // Starts the agent and, while `lines` lines are written, changes the sink
  // and has the agent reload every `interval`; then waits until every line
  // was accepted (or the patience ran out) and stops the agent.
  ReloadRun ReloadWhileWriting(int lines, std::chrono::milliseconds interval, bool disk) {
    WriteConfig(1'048'576, disk);
    Agent a = StartAgent();
    EXPECT_TRUE(a.WaitUntilRunning()) << a.Stderr();
    SteadyWriter writer(log_, lines);
    int reloads = 0;
    for (auto next = std::chrono::steady_clock::now(); writer.Written() < lines; reloads++) {
      next += interval;
      std::this_thread::sleep_until(next);
      WriteConfig(reloads % 2 == 0 ? 2'097'152 : 1'048'576, disk);
      a.Signal(SIGHUP);
    }
    writer.Join();
    const bool all = WaitForAll(lines);
    Stop(a);
    ReloadRun run{.tally = Tally(fake_->Requests(), lines), .reloads = reloads, .all = all, .err = a.Stderr()};
    run.generations = Count(run.err, "\"message\":\"Effective limits in sink\"");
    std::cout << "reloads " << run.reloads << ", generations " << run.generations << ", requests " << requests_
              << ", lines sent again " << run.tally.repeated << " of " << lines << "\n";
    return run;
  }

  // Every one of the first `lines` lines was accepted exactly once.
  void ExpectEachLineOnce(int lines, const std::string& log) {
    const Tally t(fake_->Requests(), lines);
    EXPECT_EQ(t.distinct, lines) << "first missing line " << t.firstMissing;
    EXPECT_EQ(t.unknown, 0);
    EXPECT_EQ(t.repeated, 0) << log;
  }

  static void Stop(Agent& a) {
    a.Signal(SIGTERM);
    ASSERT_EQ(a.Wait(), 0) << a.Stderr();
  }

  fs::path log_;
  fs::path cfg_;
  std::atomic<int> requests_{0};  // seen by the receiver, answered or not yet
  std::unique_ptr<FakeIngest> fake_;
};

// A reload every second replaces the generation while the log grows: each
// generation's deliveries in flight finish and are recorded before the next
// one starts reading. What a generation could not deliver within its end's
// limit (a loaded machine makes that happen) is read again by design, and
// counted: no line arrives twice that was not counted so.
TEST_F(GenerationEndTest, ReloadEverySecondWhileTheLogGrowsResendsOnlyWhatItCounts) {
  constexpr int kLines = 100'000;
  const ReloadRun run = ReloadWhileWriting(kLines, 1s, /*disk=*/false);
  EXPECT_TRUE(run.all) << "first missing line " << run.tally.firstMissing << "\n" << run.err;
  // Reloads that land while one is still being applied merge into one.
  EXPECT_GE(run.generations, 8u) << run.err;
  EXPECT_EQ(run.tally.distinct, kLines);
  EXPECT_EQ(run.tally.unknown, 0);
  int64_t counted = 0;
  const std::string readAgain = "they are read again from its position\"";
  for (size_t at = run.err.find(readAgain); at != std::string::npos; at = run.err.find(readAgain, at + 1)) {
    const size_t start = run.err.rfind('\n', at) + 1;  // npos + 1 is 0
    const std::string line = run.err.substr(start, run.err.find('\n', at) - start);
    int64_t n = 0;
    const size_t c = line.find("\"count\":");
    ASSERT_NE(c, std::string::npos) << line;
    ASSERT_EQ(std::sscanf(line.c_str() + c, "\"count\":%ld", &n), 1) << line;
    counted += n;
  }
  EXPECT_LE(run.tally.repeated, counted) << run.err;
}

// With a disk queue what a generation's sources handed over outlives the
// generation and is delivered by the next one; so the sources must have
// heard that it was stored before they end, or the next generation reads
// it again. Reloads come often here, each while the tailer has a batch on
// its way into the queue.
TEST_F(GenerationEndTest, WithADiskQueueReloadsWhileTheLogGrowsSendNothingTwice) {
  constexpr int kLines = 40'000;
  const ReloadRun run = ReloadWhileWriting(kLines, 400ms, /*disk=*/true);
  EXPECT_TRUE(run.all) << "first missing line " << run.tally.firstMissing << "\n" << run.err;
  EXPECT_GE(run.generations, 5u) << run.err;
  EXPECT_EQ(run.tally.distinct, kLines);
  EXPECT_EQ(run.tally.unknown, 0);
  EXPECT_EQ(run.tally.repeated, 0);
}

// A stop while a delivery is in flight and the log grows lets that delivery
// finish and records it: the next start resumes exactly where the
// receiver's acceptance ended.
TEST_F(GenerationEndTest, StopDuringADeliveryThenRestartSendsNothingTwice) {
  constexpr int kLines = 20'000;
  SteadyWriter writer(log_, kLines);
  {
    Agent a = StartAgent();
    ASSERT_TRUE(fake_->WaitForEvents(kLinesPerSecond, kPatience)) << a.Stderr();
    // Right after the receiver took a request, well before it answers.
    const int seen = requests_.load();
    ASSERT_TRUE(PollUntil([&] { return requests_.load() > seen; })) << a.Stderr();
    Stop(a);
  }
  {
    Agent a = StartAgent();
    // The first agent may have delivered everything on its way out: then
    // the stop below must still find this one past its start-up, where a
    // stop signal ends the process before anything else is set up.
    ASSERT_TRUE(a.WaitUntilRunning()) << a.Stderr();
    writer.Join();
    const bool all = WaitForAll(kLines);
    Stop(a);
    EXPECT_TRUE(all) << a.Stderr();
  }
  ExpectEachLineOnce(kLines, "");
}

// A receiver that takes 3 s to answer, and a disk queue with one worker: a
// reload while the worker has a delivery in flight and further groups in
// hand lets it finish that delivery only. A further one, begun late in the
// grace, would be abandoned after the receiver took it, and the queue would
// send it again; left in the queue, it is sent once, by the next
// generation.
TEST_F(GenerationEndTest, WithADiskQueueASlowReceiverIsSentNothingTwice) {
  constexpr int kLines = 6'000;
  WriteFile(log_, NumberedLines(0, kLines));
  fake_->SetResponder([](const ReceivedRequest&) { return Answer{.delay = 3s}; });
  WriteConfig(65'536, /*disk=*/true, /*workers=*/1);
  Agent a = StartAgent();
  ASSERT_TRUE(PollUntil([&] { return requests_.load() >= 1; })) << a.Stderr();
  // The worker reads ahead while the first delivery waits.
  std::this_thread::sleep_for(500ms);
  WriteConfig(131'072, /*disk=*/true, /*workers=*/1);
  a.Signal(SIGHUP);
  // The next generation starts once the old one has ended; from then on the
  // receiver answers at once.
  ASSERT_TRUE(PollUntil([&] { return Count(a.Stderr(), "\"message\":\"Effective limits in sink\"") >= 2; }))
      << a.Stderr();
  fake_->SetResponder([](const ReceivedRequest&) { return Answer{}; });
  const bool all = WaitForAll(kLines);
  Stop(a);
  EXPECT_TRUE(all) << a.Stderr();
  ExpectEachLineOnce(kLines, a.Stderr());
}

// The agent's log lines with `message` (and, when given, that name
// `source`), in order.
std::vector<std::string> LinesWith(const std::string& log, const std::string& message,
                                   const std::string& source = "") {
  std::vector<std::string> lines;
  const std::string needle = "\"message\":\"" + message + "\"";
  for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) {
    const size_t begin = log.rfind('\n', at) + 1;
    std::string line = log.substr(begin, log.find('\n', at) - begin);
    if (source.empty() || line.find("\"sourceName\":\"" + source + "\"") != std::string::npos) {
      lines.push_back(std::move(line));
    }
  }
  return lines;
}

// The number under `key` in a log line; -1 without one.
long NumberIn(const std::string& line, const std::string& key) {
  const std::string field = "\"" + key + "\":";
  const size_t c = line.find(field);
  return c == std::string::npos ? -1 : std::stol(line.substr(c + field.size()));
}

// The value of "count" in the agent's first log line with `message` that
// also names `source`; -1 without one.
long CountIn(const std::string& log, const std::string& message, const std::string& source) {
  const std::vector<std::string> lines = LinesWith(log, message, source);
  return lines.empty() ? -1 : NumberIn(lines.front(), "count");
}

// A stop that the receiver outlasts, for a syslog source into a memory
// queue and for an internal source that reads it again through a loopback
// ring: of what the source had read and the receiver never answered, what
// never reached the receiver (left in the queue) is counted as lost, and
// what the receiver recorded in the delivery abandoned at the end of the
// grace as may have arrived; nothing is said to be read again.
TEST_F(GenerationEndTest, AStopCountsWhatWasLostApartFromWhatMayHaveArrived) {
  constexpr int kLines = 5'000;
  struct Case {
    const char* name;
    const char* source;  // the one whose events reach the receiver
    std::string config;  // after the syslog source's first lines
  };
  const Case cases[] = {
      {"syslog", "net", std::string("    sink: hec\nsinks:") + kHec},
      {"loopback chain", "copy",
       std::string("    sink: relay\n"
                   "  copy:\n"
                   "    type: internal\n"
                   "    from: relay\n"
                   "    sink: hec\n"
                   "sinks:\n"
                   "  relay:\n"
                   "    type: loopback") +
           kHec},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = pivra::testing::FreePort(SOCK_STREAM);
    WriteSyslogConfig(port, c.config);
    // Two deliveries go through; the third waits longer than the grace.
    const size_t before = fake_->Requests().size();
    auto answers = std::make_shared<std::atomic<int>>(0);
    fake_->SetResponder([answers](const ReceivedRequest&) {
      return Answer{.delay = answers->fetch_add(1) < 2 ? 0ms : 8000ms};
    });
    Agent a = StartAgent();
    ASSERT_TRUE(a.WaitUntilRunning()) << a.Stderr();
    ASSERT_TRUE(PollUntil([&] { return Count(a.Stderr(), "Syslog listening on TCP") >= 1; })) << a.Stderr();
    {
      const int fd = pivra::testing::ConnectTCP(port);
      ASSERT_GE(fd, 0);
      const std::string all = NumberedLines(0, kLines);
      ASSERT_EQ(::write(fd, all.data(), all.size()), static_cast<ssize_t>(all.size()));
      ::close(fd);
    }
    ASSERT_TRUE(PollUntil([&] { return fake_->Requests().size() >= before + 3; })) << a.Stderr();
    a.Signal(SIGTERM);
    ASSERT_EQ(a.Wait(), 0) << a.Stderr();

    // The receiver recorded each request as it came, answered or not.
    long received = 0;
    long delivered = 0;
    const std::vector<ReceivedRequest> requests = fake_->Requests();
    for (size_t i = before; i < requests.size(); i++) {
      if (requests[i].status != 200) continue;
      received += static_cast<long>(requests[i].events.size());
      if (requests[i].answered) delivered += static_cast<long>(requests[i].events.size());
    }
    ASSERT_LT(received, kLines);
    ASSERT_LT(delivered, received);
    EXPECT_EQ(CountIn(a.Stderr(), kLost, c.source), kLines - received) << a.Stderr();
    EXPECT_EQ(CountIn(a.Stderr(), kUnconfirmed, c.source), received - delivered) << a.Stderr();
    EXPECT_EQ(Count(a.Stderr(), "read again"), 0u) << a.Stderr();
    if (std::string(c.source) != "net") {
      // The syslog source got everything to the loopback sink.
      EXPECT_EQ(CountIn(a.Stderr(), kLost, "net"), -1) << a.Stderr();
      EXPECT_EQ(CountIn(a.Stderr(), kUnconfirmed, "net"), -1) << a.Stderr();
    }
  }
}

// The sum of the events of the receiver's requests from `from` on that it
// answered, or would have answered, with `status` (0: never); with
// `answered`, only those whose answer did (or did not) go out.
long EventsIn(const std::vector<ReceivedRequest>& requests, size_t from, int status,
              std::optional<bool> answered = std::nullopt) {
  long n = 0;
  for (size_t i = from; i < requests.size(); i++) {
    if (requests[i].status != status || (answered && requests[i].answered != *answered)) continue;
    n += static_cast<long>(requests[i].event_count);
  }
  return n;
}

// The sum of the numbers under `key` ("count", say) over every line of the
// agent's log with `message` (and, when given, that names `source`); -1 for
// each line without one.
long SumIn(const std::string& log, const std::string& message, const std::string& key,
           const std::string& source = "") {
  long sum = 0;
  for (const std::string& line : LinesWith(log, message, source)) sum += NumberIn(line, key);
  return sum;
}

// What the loss lines of the syslog source "net" count: lost, may have
// arrived, and lost with a listener no pipeline read.
long CountedOfNet(const std::string& log) {
  return SumIn(log, kLost, "count", "net") + SumIn(log, kUnconfirmed, "count", "net") +
         SumIn(log, kUnserved, "count", "net");
}

// A stop while the receiver holds answers past the grace, refuses (for a
// while or for good), splits or drops: the loss lines say truly what became
// of each event, and with what arrived they add up to what was sent.
//   - A file source whose first batch is held: its position stays behind
//     that batch (a memory queue acknowledges in publish order), so every
//     event after it is "read again", those answered 200 too, and a restart
//     reads exactly that many again.
//   - A file source whose file left the patterns (removed, or renamed out of
//     them) before the stop: no restart reads it, so what it did not deliver
//     is "lost".
//   - A file source whose file left the patterns and came back under the
//     same identity before the stop (renamed out, then its compressed copy
//     written where the patterns match): the restart reads the copy, so
//     everything is "read again", and exactly that arrives.
//   - A syslog source refused: no request was left unanswered, so nothing
//     "may have arrived"; every event is "lost".
//   - A syslog source whose answers are dropped: what the receiver recorded
//     "may have arrived", and the rest is "lost".
//   - A syslog source whose first group is too large: of its halves, the one
//     answered 200 arrived and the one refused until the end is "lost".
//   - A syslog source whose first two requests are refused for good (400):
//     their events are counted by the error lines that give them up.
//   - Two syslog sources, each relayed through a ring of its own into one
//     disk queue: what the queue sends again counts under the internal
//     source that read it from its ring.
TEST_F(GenerationEndTest, TheLossLinesAddUpWhateverTheReceiverDoes) {
  constexpr const char* kReadAgain =
      "Events the source had read were not delivered at the end of its pipelines; they are read again from its "
      "position";
  constexpr const char* kSentAgain =
      "Deliveries still in flight at the end of the source's pipelines were abandoned; they are sent again from the "
      "disk queue";
  constexpr const char* kFailed = "Failed sink receive.";
  enum class Source { File, FileRemoved, FileRenamed, FileBack, Syslog, TwoRings };
  enum class Receiver { HoldsTheFirst, Refuses, Drops, Splits, RefusesTheFirstTwo, HoldsEvery };
  const struct {
    const char* name;
    Source source;
    Receiver receiver;
  } cases[] = {
      {"file source, first answer held", Source::File, Receiver::HoldsTheFirst},
      {"file source, removed before the stop, every request refused", Source::FileRemoved, Receiver::Refuses},
      {"file source, renamed out of the patterns before the stop, every request refused", Source::FileRenamed,
       Receiver::Refuses},
      {"file source, renamed out of the patterns and back compressed before the stop, every request refused",
       Source::FileBack, Receiver::Refuses},
      {"syslog source, every request refused", Source::Syslog, Receiver::Refuses},
      {"syslog source, every answer dropped", Source::Syslog, Receiver::Drops},
      {"syslog source, a split group: 413, then 200, then 503", Source::Syslog, Receiver::Splits},
      {"syslog source, the first two requests refused for good (400)", Source::Syslog, Receiver::RefusesTheFirstTwo},
      {"two rings into one disk queue, every answer held past the grace", Source::TwoRings, Receiver::HoldsEvery},
  };
  constexpr int kLines = 20'000;
  const std::string all = NumberedLines(0, kLines);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool leaves =
        c.source == Source::FileRemoved || c.source == Source::FileRenamed || c.source == Source::FileBack;
    const bool file = c.source == Source::File || leaves;
    const fs::path copy = log_.string() + ".2.gz";
    const int port = pivra::testing::FreePort(SOCK_STREAM);
    // Each case starts without positions or a stored queue.
    fs::remove_all(data_);
    fs::create_directories(data_);
    if (file) {
      WriteFile(log_, all);
      WriteConfig(16'384, false, c.source == Source::File ? 2 : 1, copy.string());
    } else if (c.source == Source::TwoRings) {
      // Only net is sent to; netA and its ring stay idle.
      WriteSyslogConfig(port, fmt::format(R"(    sink: relayB
  netA:
    type: syslog
    mode: tcp
    bind: 127.0.0.1
    port: {}
    sink: relayA
  inA:
    type: internal
    from: relayA
    sink: hec
  inB:
    type: internal
    from: relayB
    sink: hec
sinks:
  relayA:
    type: loopback
  relayB:
    type: loopback)",
                                          pivra::testing::FreePort(SOCK_STREAM)) +
                                  kHecUpToItsQueue +
                                  "      type: disk\n"
                                  "      maxLimitInMB: 64\n");
    } else {
      WriteSyslogConfig(port, std::string("    sink: hec\nsinks:") + kHec);
    }
    const size_t before = fake_->Requests().size();
    auto seen = std::make_shared<std::atomic<int>>(0);
    fake_->SetResponder([seen, receiver = c.receiver](const ReceivedRequest&) {
      const int n = seen->fetch_add(1);
      switch (receiver) {
        case Receiver::HoldsTheFirst:
          return Answer{.delay = n == 0 ? 30'000ms : 0ms};
        case Receiver::Refuses:
          return Answer{.status = 503};
        case Receiver::Drops:
          return Answer{.silent = true};
        case Receiver::Splits:
          return Answer{.status = n == 0 ? 413 : n == 1 ? 200 : 503};
        case Receiver::RefusesTheFirstTwo:
          return Answer{.status = n < 2 ? 400 : 200};
        case Receiver::HoldsEvery:
          return Answer{.delay = 8000ms};
      }
      return Answer{};
    });
    // At debug level a file source says what it read, and when it sees its
    // file leave; at trace level what its discovery reports.
    Agent a = StartAgent(c.source == Source::FileBack ? "trace" : leaves ? "debug" : "info");
    ASSERT_TRUE(a.WaitUntilRunning()) << a.Stderr();
    if (c.source == Source::File) {
      // The other worker has sent on (the held one keeps its next group).
      ASSERT_TRUE(PollUntil([&] { return EventsIn(fake_->Requests(), before, 200) >= kLines / 2; })) << a.Stderr();
      std::this_thread::sleep_for(1s);
    } else if (leaves) {
      // Read whole and refused, then gone from the patterns.
      ASSERT_TRUE(PollUntil([&] {
        return fake_->Requests().size() >= before + 1 && SumIn(a.Stderr(), "Scanned lines in file", "lines") >= kLines;
      })) << a.Stderr();
      if (c.source == Source::FileRemoved) {
        fs::remove(log_);
      } else {
        fs::rename(log_, dir_ / "app.old");
      }
      ASSERT_TRUE(PollUntil([&] { return Count(a.Stderr(), "The file left the set; reading it to its end.") >= 1; }))
          << a.Stderr();
      if (c.source == Source::FileBack) {
        const fs::path partial = dir_ / "app.gz.part";
        ASSERT_EQ(std::system(fmt::format("gzip -c '{}' > '{}'", (dir_ / "app.old").string(), partial.string()).c_str()),
                  0);
        fs::rename(partial, copy);
        // The discovery reports it (its NewFile line gives the size).
        ASSERT_TRUE(PollUntil([&] { return Count(a.Stderr(), "\"newPath\":\"" + copy.string() + "\",\"size\"") >= 1; }))
            << a.Stderr();
      }
    } else {
      const size_t listeners = c.source == Source::TwoRings ? 2 : 1;
      ASSERT_TRUE(PollUntil([&] { return Count(a.Stderr(), "Syslog listening on TCP") >= listeners; })) << a.Stderr();
      const int fd = pivra::testing::ConnectTCP(port);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, all.data(), all.size()), static_cast<ssize_t>(all.size()));
      ::close(fd);
      if (c.receiver == Receiver::RefusesTheFirstTwo) {
        // Everything goes: taken, or refused for good.
        ASSERT_TRUE(PollUntil([&] {
          const auto requests = fake_->Requests();
          return EventsIn(requests, before, 200) + EventsIn(requests, before, 400) >= kLines;
        })) << a.Stderr();
      } else {
        // A dropped or held answer holds the one worker; refusals come one
        // a back-off, and a split group's halves one after the other.
        const size_t requests = c.receiver == Receiver::Splits ? 3 : c.receiver == Receiver::Refuses ? 2 : 1;
        ASSERT_TRUE(PollUntil([&] { return fake_->Requests().size() >= before + requests; })) << a.Stderr();
        // The worker waits out its back-off, or for the answer.
        std::this_thread::sleep_for(300ms);
      }
    }
    Stop(a);
    const std::string err = a.Stderr();
    const std::vector<ReceivedRequest> requests = fake_->Requests();
    switch (c.source) {
      case Source::Syslog: {
        const long recorded = EventsIn(requests, before, 0);
        const long accepted = EventsIn(requests, before, 200);
        const long refused = EventsIn(requests, before, 400);
        EXPECT_EQ(accepted > 0, c.receiver == Receiver::Splits || c.receiver == Receiver::RefusesTheFirstTwo);
        EXPECT_EQ(recorded > 0, c.receiver == Receiver::Drops);
        EXPECT_EQ(refused > 0, c.receiver == Receiver::RefusesTheFirstTwo);
        const long lost = kLines - accepted - recorded - refused;
        EXPECT_EQ(CountIn(err, kLost, "net"), lost > 0 ? lost : -1) << err;
        EXPECT_EQ(CountIn(err, kUnconfirmed, "net"), recorded > 0 ? recorded : -1) << err;
        EXPECT_EQ(SumIn(err, kFailed, "count"), refused) << err;
        EXPECT_EQ(Count(err, "read again"), 0u) << err;
        break;
      }
      case Source::TwoRings: {
        const long held = EventsIn(requests, before, 200, false);
        EXPECT_GT(held, 0);
        EXPECT_EQ(CountIn(err, kSentAgain, "inB"), held) << err;
        EXPECT_EQ(CountIn(err, kSentAgain, "inA"), -1) << err;
        EXPECT_EQ(Count(err, "were lost"), 0u) << err;
        break;
      }
      case Source::FileRemoved:
      case Source::FileRenamed: {
        EXPECT_EQ(EventsIn(requests, before, 200), 0);
        EXPECT_EQ(CountIn(err, kLost, "app"), kLines) << err;
        EXPECT_EQ(Count(err, "read again"), 0u) << err;
        if (c.source == Source::FileRenamed) fs::remove(dir_ / "app.old");
        break;
      }
      case Source::FileBack:
        fs::remove(dir_ / "app.old");
        [[fallthrough]];
      case Source::File: {
        const long readAgain = CountIn(err, kReadAgain, "app");
        if (c.source == Source::FileBack) {
          EXPECT_EQ(EventsIn(requests, before, 200), 0);
          EXPECT_EQ(readAgain, kLines) << err;
        }
        EXPECT_GT(readAgain, 0) << err;
        EXPECT_EQ(Count(err, "were lost"), 0u) << err;
        EXPECT_EQ(Count(err, "may have arrived"), 0u) << err;
        // The restart reads again from the position kept: that many, no more.
        fake_->SetResponder([](const ReceivedRequest&) { return Answer{}; });
        const size_t restarted = fake_->Requests().size();
        Agent b = StartAgent();
        ASSERT_TRUE(b.WaitUntilRunning()) << b.Stderr();
        ASSERT_TRUE(PollUntil([&] { return EventsIn(fake_->Requests(), restarted, 200) >= readAgain; }))
            << b.Stderr();
        std::this_thread::sleep_for(1s);  // anything more would have come by now
        Stop(b);
        EXPECT_EQ(EventsIn(fake_->Requests(), restarted, 200), readAgain);
        const Tally t(fake_->Requests(), kLines);
        EXPECT_EQ(t.distinct, kLines) << "first missing line " << t.firstMissing;
        fs::remove(copy);
        break;
      }
    }
  }
}

// A stop at any moment says what became of every message a syslog client
// wrote: what the receiver took plus what the loss lines count equals what
// was written, with a receiver that answers later than the stop lasts and
// with one that is not there, whether the stop comes
//   - while the pipelines run;
//   - while a reload ends: the old pipelines, whose end waits for the
//     receiver, have left their connection unread for the new ones, and a
//     new client waits in the kept listener's backlog; the new pipelines
//     still start, read both and deliver what they can as a plain stop
//     does, so none of it is left to the listener's loss line;
//   - while the start's set-up fails (another source's port is taken) and
//     is tried again: a new client is turned away rather than admitted with
//     nobody to read it (were it admitted, it writes its lines).
// Each client writes its lines and then ends its side of the stream, so
// that a stop's reading gets all of them.
TEST_F(GenerationEndTest, AStopAtAnyMomentCountsEveryMessage) {
  constexpr int kBefore = 1'000;  // written while the pipelines run
  constexpr int kAfter = 700;     // by each client, once the stop's moment has come
  enum class Moment { Running, ReloadEnding, SetupFailing };
  const struct {
    const char* name;
    Moment moment;
    bool receiverThere;  // answering 4 s late; otherwise nothing listens
  } cases[] = {
      {"plain stop, slow receiver", Moment::Running, true},
      {"plain stop, receiver gone", Moment::Running, false},
      {"stop while a reload ends, slow receiver", Moment::ReloadEnding, true},
      {"stop while a reload ends, receiver gone", Moment::ReloadEnding, false},
      // The receiver plays no part: the client is turned away.
      {"stop while the set-up fails", Moment::SetupFailing, true},
  };
  // Bound and not listening: nothing answers there, and nobody else may
  // bind it.
  const pivra::testing::LoopbackSocket taken(pivra::testing::LoopbackSocket::Kind::kRefusing);
  // Lines [from, from + n) on fd, then the client's end of its stream.
  auto write = [](int fd, int from, int n) {
    const std::string all = NumberedLines(from, n);
    const bool ok = ::write(fd, all.data(), all.size()) == static_cast<ssize_t>(all.size());
    ::shutdown(fd, SHUT_WR);
    return ok;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = pivra::testing::FreePort(SOCK_STREAM);
    const std::string url = c.receiverThere ? fake_->URL() : fmt::format("http://127.0.0.1:{}", taken.Port());
    WriteNetConfig(port, "tcp", "", false, c.moment == Moment::SetupFailing ? taken.Port() : 0, url);
    const size_t before = fake_->Requests().size();
    fake_->SetResponder([](const ReceivedRequest&) { return Answer{.delay = 4000ms}; });
    Agent a = StartAgent("debug");
    ASSERT_TRUE(a.WaitUntilRunning()) << a.Stderr();
    int written = 0;
    std::vector<int> clients;
    if (c.moment == Moment::SetupFailing) {
      ASSERT_TRUE(a.WaitForStderr("Could not apply the configuration")) << a.Stderr();
      const int client = pivra::testing::ConnectTCPWithin(port, 1000ms);
      EXPECT_LT(client, 0) << "a new client was admitted while no pipeline ran";
      if (client >= 0) {
        clients.push_back(client);
        ASSERT_TRUE(write(client, 0, kAfter));
        written += kAfter;
      }
    } else {
      ASSERT_TRUE(PollUntil([&] { return Count(a.Stderr(), "Syslog listening on TCP") >= 1; })) << a.Stderr();
      const int first = pivra::testing::ConnectTCP(port);
      ASSERT_GE(first, 0);
      clients.push_back(first);
      // Read and queued for a receiver that does not take them in time:
      // the end of these pipelines lasts its grace.
      const std::string lines = NumberedLines(0, kBefore);
      ASSERT_EQ(::write(first, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
      written += kBefore;
      ASSERT_TRUE(PollUntil([&] { return Count(a.Stderr(), "\"lines\":") >= 1; })) << a.Stderr();
      if (c.moment == Moment::ReloadEnding) {
        WriteNetConfig(port, "tcp", "", true, 0, url);
        a.Signal(SIGHUP);
        ASSERT_TRUE(a.WaitForStderr("Connections left for the next run")) << a.Stderr();
        const int second = pivra::testing::ConnectTCP(port);
        ASSERT_GE(second, 0);
        clients.push_back(second);
        ASSERT_TRUE(write(second, written, kAfter));
        written += kAfter;
      }
      ASSERT_TRUE(write(first, written, kAfter));
      written += kAfter;
    }
    Stop(a);
    for (int fd : clients) ::close(fd);

    const std::string err = a.Stderr();
    EXPECT_EQ(EventsIn(fake_->Requests(), before, 200, true) + CountedOfNet(err), written) << err;
    EXPECT_EQ(Count(err, "bytes not yet read are lost"), 0u) << err;
    if (c.moment == Moment::ReloadEnding) {
      EXPECT_EQ(SumIn(err, kUnserved, "count", "net"), 0) << err;
    }
    if (c.moment == Moment::ReloadEnding && c.receiverThere) {
      // Lines written after the SIGHUP, answered: the new pipelines sent them.
      long afterReload = 0;
      const auto requests = fake_->Requests();
      for (size_t i = before; i < requests.size(); i++) {
        if (requests[i].status != 200 || !requests[i].answered) continue;
        for (const auto& e : requests[i].events) {
          int n = -1;
          if (std::sscanf(e.message.c_str(), "line-%d", &n) == 1 && n >= kBefore) afterReload++;
        }
      }
      EXPECT_GT(afterReload, 0) << err;
    }
  }
}
// The same for datagrams: what a UDP source's socket took in is read at its
// run's end and handed on, and what it takes in while no pipeline reads it
// is counted at the stop, whether the stop comes while the pipelines run,
// while a reload ends (the old run has stopped reading; the new one, started
// under the stop, reads the socket before it ends) or while the set-up
// fails. Few datagrams, so that the kernel's buffer surely holds them.
TEST_F(GenerationEndTest, AStopAtAnyMomentCountsEveryDatagram) {
  constexpr int kBefore = 100;  // sent while the pipelines run
  constexpr int kAfter = 100;   // once the stop's moment has come
  enum class Moment { Running, ReloadEnding, SetupFailing };
  const struct {
    const char* name;
    Moment moment;
  } cases[] = {
      {"plain stop", Moment::Running},
      {"stop while a reload ends", Moment::ReloadEnding},
      {"stop while the set-up fails", Moment::SetupFailing},
  };
  const pivra::testing::LoopbackSocket taken(pivra::testing::LoopbackSocket::Kind::kRefusing);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = pivra::testing::FreePort(SOCK_DGRAM);
    WriteNetConfig(port, "udp", "    workers: 1\n", false, c.moment == Moment::SetupFailing ? taken.Port() : 0);
    const size_t before = fake_->Requests().size();
    fake_->SetResponder([](const ReceivedRequest&) { return Answer{.delay = 4000ms}; });
    Agent a = StartAgent("debug");
    ASSERT_TRUE(a.WaitUntilRunning()) << a.Stderr();
    const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sender, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(sender, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    int sent = 0;
    auto send = [&](int n) {
      for (int i = 0; i < n; i++, sent++) {
        const std::string line = fmt::format("line-{:07d}", sent);
        ASSERT_EQ(::send(sender, line.data(), line.size(), 0), static_cast<ssize_t>(line.size()));
      }
    };
    if (c.moment == Moment::SetupFailing) {
      ASSERT_TRUE(a.WaitForStderr("Could not apply the configuration")) << a.Stderr();
    } else {
      ASSERT_TRUE(PollUntil([&] { return Count(a.Stderr(), "Syslog listening on UDP") >= 1; })) << a.Stderr();
      send(kBefore);
      ASSERT_TRUE(PollUntil([&] { return SumIn(a.Stderr(), "Read from UDP", "lines") >= kBefore; })) << a.Stderr();
      if (c.moment == Moment::ReloadEnding) {
        WriteNetConfig(port, "udp", "    workers: 1\n", true, 0);
        a.Signal(SIGHUP);
        // The old run has stopped reading; its end waits for the receiver.
        ASSERT_TRUE(a.WaitForStderr("Worker 0 stopping.")) << a.Stderr();
      }
    }
    send(kAfter);
    Stop(a);
    ::close(sender);

    const std::string err = a.Stderr();
    EXPECT_EQ(EventsIn(fake_->Requests(), before, 200, true) + CountedOfNet(err), sent) << err;
    if (c.moment != Moment::SetupFailing) {
      EXPECT_EQ(SumIn(err, kUnserved, "count", "net"), 0) << err;
    }
  }
}

}  // namespace
