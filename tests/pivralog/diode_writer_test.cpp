#include "pivralog/diode_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "rt/test_util.h"
#include "support/proc.h"

// Counts allocations while a test asks for it, to show that steady logging
// allocates nothing.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<bool> countAllocs{false};
std::atomic<long> allocs{0};
}  // namespace

void* operator new(size_t n) {
  if (countAllocs.load(std::memory_order_relaxed)) allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace pivra::pivralog {
namespace {

using std::chrono::nanoseconds;
using nlohmann::json;

// The reporter's output: every line it logs, decoded.
class Capture : public LevelWriter {
 public:
  void WriteLevel(Level, std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.push_back(json::parse(line));
    cv_.notify_all();
  }
  std::vector<json> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Waits, with a generous limit, for a line with this message.
  bool WaitFor(std::string_view message) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const json& l : lines_) {
        if (l.value("message", "") == message) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> lines_;
};

constexpr char kFull[] = "Debug logging diode was full.";
constexpr char kDiscarded[] = "Messages have been discarded in the debug logging module.";

struct Fixture {
  std::shared_ptr<Ring> ring = std::make_shared<Ring>();
  std::shared_ptr<Capture> capture = std::make_shared<Capture>();
  // Not started: the test runs the passes.
  DiodeWriter w{ring, Logger(capture, Level::Trace)};

  void Write(int n, std::string_view prefix = "line-") {
    for (int i = 0; i < n; i++) w.WriteLevel(Level::Info, std::string(prefix) + std::to_string(i));
  }
  // Grows the interval with one-line passes.
  void Grow(int passes) {
    for (int i = 0; i < passes; i++) {
      Write(1, "grow-");
      ASSERT_EQ(w.PollOnce(), 1u);
    }
  }
};

// Lines longer than bufSize stop the reading.
std::vector<std::string> ReadAll(RingReader& rd, size_t bufSize = Ring::kSize) {
  std::vector<std::string> out;
  std::string buf(bufSize, '\0');
  rd.LockForRead([&](RingReader::Reader& r) {
    while (auto n = r.Read(buf)) out.push_back(buf.substr(0, *n));
  });
  return out;
}

TEST(DiodeWriter, LinesBetweenPassesOverflowingTheDiode) {
  Fixture f;
  f.Grow(8);
  ASSERT_EQ(f.w.PollInterval(), nanoseconds(2143588));
  RingReader rd = f.ring->NewReader();
  ReadAll(rd);

  f.Write(4097);
  EXPECT_EQ(f.w.PollOnce(), 1u);
  EXPECT_EQ(ReadAll(rd), std::vector<std::string>{"line-4096"});
  // The same pass notices the loss and halves the interval.
  EXPECT_EQ(f.w.PollInterval(), nanoseconds(1071794));
  auto lines = f.capture->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], json::parse(R"({"level":"debug","message":"Debug logging diode was full."})"));

  f.w.ReportDiscarded();
  lines = f.capture->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], json::parse(R"({"level":"debug","discarded":4096,"message":")" + std::string(kDiscarded) + "\"}"));
  // The count was taken: nothing more to report.
  f.w.ReportDiscarded();
  EXPECT_EQ(f.capture->Lines().size(), 2u);
  // And logging goes on.
  f.Write(3, "after-");
  EXPECT_EQ(f.w.PollOnce(), 3u);
  EXPECT_EQ(ReadAll(rd), (std::vector<std::string>{"after-0", "after-1", "after-2"}));
}

TEST(DiodeWriter, PollIntervalAdaptsToThePassSize) {
  const struct {
    int growPasses;  // one-line passes first: 8 reach 2143588 ns
    int lines;       // lines in the pass under test
    int64_t want;
  } cases[] = {
      {0, 100, 1100000},     // under a tenth of the diode: grows by 10%
      {8, 408, 2357946},     // 409/4096 < 0.1: grows, truncated to whole ns
      {8, 409, 2143588},     // 410/4096 > 0.1: unchanged
      {8, 1000, 2143588},
      {8, 2047, 2143588},    // exactly half: unchanged
      {8, 2048, 1071794},    // above half: halves
      {8, 3000, 1071794},
      {0, 3000, 1000000},    // halving stays at 1 ms
      {8, 0, 2143588},       // an empty pass changes nothing
  };
  for (const auto& c : cases) {
    Fixture f;
    f.Grow(c.growPasses);
    f.Write(c.lines);
    EXPECT_EQ(f.w.PollOnce(), static_cast<size_t>(c.lines));
    EXPECT_EQ(f.w.PollInterval().count(), c.want) << c.growPasses << " passes, then " << c.lines << " lines";
    EXPECT_TRUE(f.capture->Lines().empty());
  }
}

TEST(DiodeWriter, PollIntervalStopsGrowingAtTenMilliseconds) {
  Fixture f;
  int passes = 0;
  while (f.w.PollInterval() < DiodeWriter::kMaxPollInterval && passes < 100) {
    f.Grow(1);
    passes++;
  }
  EXPECT_EQ(passes, 25);  // 1.1^24 < 10 <= 1.1^25
  EXPECT_EQ(f.w.PollInterval(), DiodeWriter::kMaxPollInterval);
  f.Grow(1);
  EXPECT_EQ(f.w.PollInterval(), DiodeWriter::kMaxPollInterval);
}

TEST(DiodeWriter, LinesTooLongForTheRingAreCountedAndSkipped) {
  Fixture f;
  RingReader rd = f.ring->NewReader();
  const std::string big(20000, 'b');  // beyond a pooled buffer, still fits
  f.w.WriteLevel(Level::Info, "before");
  f.w.WriteLevel(Level::Info, std::string(Ring::kSize, 'x'));
  f.w.WriteLevel(Level::Info, big);
  f.w.WriteLevel(Level::Info, std::string(Ring::kSize + 1, 'y'));
  f.w.WriteLevel(Level::Info, "after");
  EXPECT_EQ(f.w.PollOnce(), 3u);
  EXPECT_EQ(ReadAll(rd), (std::vector<std::string>{"before", big, "after"}));
  EXPECT_TRUE(f.capture->Lines().empty());  // not a diode overflow
  f.w.ReportDiscarded();
  auto lines = f.capture->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["discarded"], 2);
}

TEST(DiodeWriter, SteadyLoggingAllocatesNothing) {
  Fixture f;
  const std::string longest(300, 'L');
  std::string lines[100];
  for (int i = 0; i < 100; i++) lines[i] = std::string(1 + i * 3, static_cast<char>('a' + i % 26));
  // Warm-up: every buffer in circulation grows to the longest line.
  countAllocs = true;
  for (int pass = 0; pass < 8; pass++) {
    for (int i = 0; i < 100; i++) f.w.WriteLevel(Level::Info, longest);
    f.w.PollOnce();
  }
  countAllocs = false;
  EXPECT_GT(allocs.load(), 100);  // the counter sees the warm-up
  allocs = 0;
  countAllocs = true;
  for (int pass = 0; pass < 100; pass++) {
    for (const std::string& l : lines) f.w.WriteLevel(Level::Info, l);
    f.w.PollOnce();
  }
  countAllocs = false;
  EXPECT_EQ(allocs.load(), 0);
}

// Writers that lap the poller reuse the buffers of the lines they displace:
// once the diode is full, a flood allocates no buffer per line, and only the
// last lap reaches the ring.
TEST(DiodeWriter, OverflowReusesTheDisplacedBuffers) {
  Fixture f;
  constexpr int kSlots = DiodeWriter::kDiodeSlots;
  std::vector<std::string> lines;
  for (int i = 0; i < 3 * kSlots; i++) lines.push_back(fmt::format("{:0>100}", i));
  RingReader rd = f.ring->NewReader();
  for (int pass = 0; pass < 2; pass++) {
    for (int i = 0; i < kSlots; i++) f.w.WriteLevel(Level::Info, lines[i]);
    ASSERT_EQ(f.w.PollOnce(), static_cast<size_t>(kSlots));
  }
  ReadAll(rd);

  for (int i = 0; i < kSlots; i++) f.w.WriteLevel(Level::Info, lines[i]);
  allocs = 0;
  countAllocs = true;
  for (int i = kSlots; i < 3 * kSlots; i++) f.w.WriteLevel(Level::Info, lines[i]);
  countAllocs = false;
  // At most one buffer (a bucket and its bytes): the one in hand when the
  // pool ran dry, before Set had displaced anything.
  EXPECT_LE(allocs.load(), 2);

  EXPECT_EQ(f.w.PollOnce(), static_cast<size_t>(kSlots));
  std::vector<std::string> got = ReadAll(rd);
  ASSERT_EQ(got.size(), static_cast<size_t>(kSlots));
  EXPECT_EQ(got.front(), lines[2 * kSlots]);
  EXPECT_EQ(got.back(), lines.back());
  f.w.ReportDiscarded();
  auto reports = f.capture->Lines();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back()["discarded"], 2 * kSlots);
}

// A thread's own buffers belong to no writer: a thread that logged through
// a writer since destroyed logs on through another, and logging still works
// from a thread-local destructor that runs after the thread's buffers are
// gone. (Under the address sanitiser, this also shows that nothing refers to
// a dead writer's pool and that a thread's buffers are freed when it ends.)
TEST(DiodeWriter, ThreadsOutliveWritersAndWritersOutliveThreadBuffers) {
  struct LogAtExit {
    DiodeWriter* w = nullptr;
    ~LogAtExit() {
      if (w) w->WriteLevel(Level::Info, "from a thread-local destructor");
    }
  };
  auto ring = std::make_shared<Ring>();
  DiodeWriter second(ring, Logger());
  auto line = [](int i) { return fmt::format("{:c>200}", i); };
  std::jthread t([&] {
    // Made before the first line, so destroyed after the thread's buffers.
    thread_local LogAtExit atExit;
    {
      DiodeWriter first(std::make_shared<Ring>(), Logger());
      for (int i = 0; i < 100; i++) first.WriteLevel(Level::Info, std::string(200, 'a'));
      first.PollOnce();
      for (int i = 0; i < 10; i++) first.WriteLevel(Level::Info, std::string(200, 'b'));
    }
    for (int i = 0; i < 100; i++) second.WriteLevel(Level::Info, line(i));
    second.PollOnce();
    // The thread ends holding buffers it took from the pool for these.
    for (int i = 100; i < 105; i++) second.WriteLevel(Level::Info, line(i));
    atExit.w = &second;
  });
  t.join();
  RingReader rd = ring->NewReader();
  EXPECT_EQ(second.PollOnce(), 6u);
  std::vector<std::string> got = ReadAll(rd);
  ASSERT_EQ(got.size(), 106u);
  for (int i = 0; i < 105; i++) EXPECT_EQ(got[i], line(i));
  EXPECT_EQ(got[105], "from a thread-local destructor");
}

// Eight threads log through a running writer while a reader drains the
// ring; the writers stay well within one diode lap of the reader, so every
// line must arrive, in each writer's order.
TEST(DiodeWriter, RunningWriterLosesNothingWhileThePollerKeepsUp) {
  constexpr int kWriters = 8;
  constexpr int kPerWriter = 5000;
  auto ring = std::make_shared<Ring>();
  auto capture = std::make_shared<Capture>();
  std::shared_ptr<DiodeWriter> w = NewDiodeWriter(ring, Logger(capture, Level::Trace));
  RingReader rd = ring->NewReader();
  std::atomic<int> issued{0}, read{0};
  std::vector<std::jthread> writers;
  for (int t = 0; t < kWriters; t++) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerWriter; i++) {
        while (issued.load() - read.load() > 1000) std::this_thread::yield();
        issued++;
        w->WriteLevel(Level::Info, fmt::format("{{\"w\":{},\"i\":{},\"pad\":\"{}\"}}\n", t, i, std::string(i % 50, '.')));
      }
    });
  }
  std::vector<int> next(kWriters, 0);
  std::string buf(1024, '\0');
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (read.load() < kWriters * kPerWriter && std::chrono::steady_clock::now() < deadline) {
    std::vector<std::string> got;
    rd.LockForRead([&](RingReader::Reader& r) {
      while (auto n = r.Read(buf)) got.emplace_back(buf.data(), *n);
    });
    for (const std::string& line : got) {
      json j = json::parse(line);
      int t = j["w"], i = j["i"];
      ASSERT_EQ(i, next[t]) << line;
      ASSERT_EQ(j["pad"], std::string(i % 50, '.'));
      next[t]++;
      read++;
    }
    if (got.empty()) std::this_thread::yield();
  }
  writers.clear();
  ASSERT_EQ(read.load(), kWriters * kPerWriter);
  for (int n : next) EXPECT_EQ(n, kPerWriter);

  // The reporter thread reports a skipped line within about a second.
  w->WriteLevel(Level::Info, std::string(Ring::kSize, 'x'));
  ASSERT_TRUE(capture->WaitFor(kDiscarded));
  for (const json& l : capture->Lines()) {
    EXPECT_NE(l["message"], kFull);
    if (l["message"] == kDiscarded) {
      EXPECT_EQ(l["discarded"], 1);
    }
  }
  w.reset();  // stops and joins both threads
}

constexpr char kPoller[] = "log-poller";

std::string PollerState() {
  auto t = rt::testing::FindTask(kPoller);
  if (!t) return "no task " + std::string(kPoller);
  return fmt::format("{} (thread {}) waits on \"{}\" at {}", t->name, t->threadID, t->waitingOn, t->waitingAt);
}

// The thread's state letter: 'R' running, 'S' asleep in a wait, ...
char ThreadState(long tid) {
  const std::string stat = testing::ReadFile(fmt::format("/proc/self/task/{}/stat", tid));
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// How many times the thread gave up the processor to wait: each wake-up from
// a wait counts one.
long WaitsOf(long tid) {
  const std::string status = testing::ReadFile(fmt::format("/proc/self/task/{}/status", tid));
  const std::string key = "\nvoluntary_ctxt_switches:";
  const size_t at = status.find(key);
  return at == std::string::npos ? -1 : std::stol(status.substr(at + key.size()));
}

// With nothing written the poller sleeps, and no clock wakes it: it stays on
// its wait until the next line, which reaches the ring.
TEST(DiodeWriter, IdlePollerSleepsUntilTheNextLine) {
  auto ring = std::make_shared<Ring>();
  std::shared_ptr<DiodeWriter> w = NewDiodeWriter(ring, Logger());
  RingReader rd = ring->NewReader();
  for (int round = 0; round < 3; round++) {
    ASSERT_TRUE(rt::testing::EventuallyWaiting(kPoller, "log line")) << PollerState();
    const long tid = rt::testing::FindTask(kPoller)->threadID;
    // Past the wait point, asleep in the wait itself.
    ASSERT_TRUE(rt::testing::Eventually([&] { return ThreadState(tid) == 'S'; })) << PollerState();
    const long before = WaitsOf(tid);
    ASSERT_GE(before, 0);
    // Long enough for ten passes of a poller that looks every 10 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(WaitsOf(tid), before) << "woken while nothing was written; " << PollerState();

    const std::string line = "line-" + std::to_string(round);
    w->WriteLevel(Level::Info, line);
    std::vector<std::string> got;
    ASSERT_TRUE(rt::testing::Eventually([&] {
      for (std::string& l : ReadAll(rd, 64)) got.push_back(std::move(l));
      return !got.empty();
    })) << PollerState();
    EXPECT_EQ(got, std::vector<std::string>{line});
  }
  w.reset();  // a sleeping poller stops
  EXPECT_FALSE(rt::testing::FindTask(kPoller));
}

// Lines written at any moment of the poller's cycle reach the ring: round
// after round, a few threads each write one line after assorted delays that
// span the longest poll interval, so that lines meet the poller in a pass,
// between passes, on its way to sleep and asleep. A lost wake-up leaves a
// round's lines in the diode for good.
TEST(DiodeWriter, LinesWrittenAsThePollerFallsAsleepAllArrive) {
  constexpr int kWriters = 4;
  constexpr int kRounds = 400;
  auto ring = std::make_shared<Ring>();
  std::shared_ptr<DiodeWriter> w = NewDiodeWriter(ring, Logger());
  RingReader rd = ring->NewReader();
  std::barrier start(kWriters + 1);
  std::atomic<bool> abandon{false};
  std::vector<std::jthread> writers;
  for (int t = 0; t < kWriters; t++) {
    writers.emplace_back([&, t] {
      for (int round = 0; round < kRounds; round++) {
        start.arrive_and_wait();
        if (abandon) return;
        std::this_thread::sleep_for(std::chrono::microseconds((round * 7919 + t * 2971) % 12000));
        w->WriteLevel(Level::Info, fmt::format("{}-{}", round, t));
      }
    });
  }
  size_t read = 0;
  for (int round = 0; round < kRounds; round++) {
    start.arrive_and_wait();
    const size_t want = static_cast<size_t>(kWriters) * (round + 1);
    if (!rt::testing::Eventually([&] {
          read += ReadAll(rd, 64).size();
          return read >= want;
        })) {
      abandon = true;
      start.arrive_and_drop();
      FAIL() << "round " << round << ": " << read << " of " << want << " lines; " << PollerState();
    }
  }
  EXPECT_EQ(read, static_cast<size_t>(kWriters) * kRounds);
}

}  // namespace
}  // namespace pivra::pivralog
