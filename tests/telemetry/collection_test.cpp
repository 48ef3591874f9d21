/*
 * Runs RunSystemMetricsCollector in a task group against a fake clock and fake proc files, and
 * checks what reaches the handler and the logs. The fixture starts the loop, waits until it is
 * parked on the clock, and then advances time one second per tick. The fake report collector can
 * hold the loop inside a collection, while the fake handler keeps each delivered list for the test
 * to inspect. Time may move on only once the loop waits again, and the loop's result may be read
 * only after the group has been waited for.
 */
#include "telemetry/collection.h"

#include <gtest/gtest.h>

#include "metrics/ingest.h"
#include "rt/task_group.h"
#include "support/fake_proc.h"
#include "support/json_log.h"
#include "support/telemetry_fakes.h"
#include "telemetry/collectors.h"
#include "telemetry/metric_events.h"

namespace pivra::telemetry {
namespace {

using namespace std::chrono_literals;

// Handle runs on the loop's thread while the test reads from its own, so the lists are reached
// under the mutex. Lists are never removed, so an index counts deliveries since the start of the
// test.
class FakeHandler : public interfaces::MetricsHandler {
 public:
  void Handle(std::vector<std::shared_ptr<interfaces::MetricEvent>> events) override {
    std::lock_guard lk(mu_);
    lists_.push_back(std::move(events));
    cv_.notify_all();
  }
  bool WaitLists(size_t n) {
    std::unique_lock lk(mu_);
    // The limit is ten seconds of real time, not of the fake clock. A timeout comes back as false,
    // so a stuck loop fails the assertion rather than hanging the test.
    return cv_.wait_for(lk, 10s, [&] { return lists_.size() >= n; });
  }
  // The kinds of each list.
  std::vector<std::vector<std::string>> Kinds() const {
    std::lock_guard lk(mu_);
    std::vector<std::vector<std::string>> out;
    for (const auto& l : lists_) {
      out.emplace_back();
      for (const auto& e : l) out.back().push_back(e->Kind());
    }
    return out;
  }
  // Copies the list of shared pointers, so the events stay valid after the lock is gone. An index
  // not yet delivered throws from at().
  MetricEvents List(size_t i) const {
    std::lock_guard lk(mu_);
    return lists_.at(i);
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<MetricEvents> lists_;
};

class FakeReportCollector : public Collector {
 public:
  std::expected<MetricEvents, Error> Collect(const rt::Context&, rt::Time) override {
    // Counted before the lock is taken, hence the atomic: a test can read the number without the
    // mutex, and a held call is already included.
    calls++;
    std::unique_lock lk(mu_);
    inside_ = true;
    cv_.notify_all();
    // Without a hold the predicate is true at once and the lock is never let go, so inside_ is set
    // and cleared unseen. WaitInside can therefore succeed only while a hold is in place. This
    // wait has no time limit; Release is what ends it.
    cv_.wait(lk, [&] { return !held_; });
    inside_ = false;
    return MetricEvents{std::make_shared<pivra::testing::TextEvent>("report")};
  }
  // Keeps the loop inside its next collection until Release.
  void Hold() {
    // No notification is needed, since nothing waits for held_ to become true. It has to be set
    // before the collection starts to catch it.
    std::lock_guard lk(mu_);
    held_ = true;
  }
  bool WaitInside() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return inside_; });
  }
  void Release() {
    std::lock_guard lk(mu_);
    held_ = false;
    cv_.notify_all();
  }
  std::atomic<int> calls{0};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool inside_ = false;
};

// Sets up the loop's surroundings for each test. The process logger and the ingest counter outlive
// a fixture, so the constructor replaces the one and drains the other, and the destructor puts a
// default logger back.
struct CollectionTest : ::testing::Test {
  CollectionTest() {
    options.clock = clock;
    options.paths = proc.Paths();
    config.FleetManagementMode = "full";
    config.DataDirectory = data.str();
    pivralog::SetProcessLogger(pivralog::Logger(processLog, pivralog::Level::Debug));
    // Ingest events are produced only while the feature is enabled, so it is switched on before
    // the loop's first tick.
    feature.SetEnabled();
    metrics::GetAndResetIngestCounter();
  }
  ~CollectionTest() override {
    report->Release();  // a test that failed while holding the loop still ends it
    pivralog::SetProcessLogger(pivralog::Logger());
  }

  void Start() {
    group.Go("collect", [this](rt::Context c) {
      // The outcome is kept in a member and the task itself reports success, so a loop that fails
      // is examined through result. It is written on the task's thread, which is why tests call
      // group.Wait before reading it.
      result = RunSystemMetricsCollector(c, report, feature, handler, config, logger, options);
      return Error();
    });
    // An advance made before the loop has parked could be missed, so Start returns only when the
    // clock has a waiter.
    ASSERT_TRUE(clock->WaitForWaiters(1));
  }
  // Lets n ticks pass, each once the loop is parked again.
  void Ticks(int n) {
    for (int i = 0; i < n; i++) {
      clock->Advance(1s);
      ASSERT_TRUE(clock->WaitForWaiters(1));
    }
  }

  pivra::testing::FakeProc proc;
  pivra::testing::TempDir data{"pivra-collect-data"};
  std::shared_ptr<rt::FakeClock> clock = std::make_shared<rt::FakeClock>();
  CollectionOptions options;
  SystemMetricsCollectorConfig config;
  ServerFeature feature{"reportMetrics"};
  std::shared_ptr<FakeReportCollector> report = std::make_shared<FakeReportCollector>();
  FakeHandler handler;
  std::shared_ptr<pivra::testing::JSONLogCapture> log = std::make_shared<pivra::testing::JSONLogCapture>();
  std::shared_ptr<pivra::testing::JSONLogCapture> processLog = std::make_shared<pivra::testing::JSONLogCapture>();
  pivralog::Logger logger{log, pivralog::Level::Debug};
  Error result;
  std::pair<rt::Context, rt::CancelFunc> run = rt::WithCancel(rt::Context());
  // Declared last: it needs run.first already built, and it is destroyed before the members that
  // the running lambda reaches through this.
  rt::TaskGroup group{run.first};
};

// Tick 0 falls one second after the start, not at it, so the windows asserted below run from start
// + 1 s to start + 61 s.
TEST_F(CollectionTest, TickZeroDescribesTheAgentAndTickSixtyCarriesTheWindows) {
  Start();
  const rt::Time start = clock->Now();
  Ticks(1);
  ASSERT_TRUE(handler.WaitLists(1));
  EXPECT_EQ(handler.Kinds()[0], (std::vector<std::string>{"system", "test"}));
  EXPECT_EQ(report->calls, 1);

  proc.SetUptime("1060.0 1.0\n");
  // The average of 0.5 comes from 30 ticks above the starting 100: at 100 ticks per second that is
  // 0.3 s of processor time in 60 s of uptime. The 10 is the resident size in pages, checked as
  // bytes in the log line.
  proc.SetStat(130, 0, 10);
  metrics::AddIngestCounter(99);
  Ticks(59);
  EXPECT_EQ(handler.Kinds().size(), 1u) << "ticks 1 to 59 collect nothing";
  Ticks(1);
  ASSERT_TRUE(handler.WaitLists(2));
  EXPECT_EQ(handler.Kinds()[1], (std::vector<std::string>{"collectorCpuUsage", "collectorMemoryUsage",
                                                          "hostDiskUsage", "test", "ingest"}));
  EXPECT_EQ(report->calls, 2);
  MetricEvents list = handler.List(1);
  // The casts below rely on the order of kinds just asserted; a reference cast to the wrong type
  // throws and fails the test.
  const auto& cpu = dynamic_cast<const CollectorCpuUsageEvent&>(*list[0]);
  EXPECT_EQ(cpu.BucketStart, UnixMillis(start + 1s));
  EXPECT_EQ(cpu.BucketEnd, UnixMillis(start + 61s));
  EXPECT_DOUBLE_EQ(cpu.Avg, 0.5);
  EXPECT_EQ(dynamic_cast<const IngestEvent&>(*list[4]).Sum, 99);

  run.second();
  group.Wait();
  // Cancelling the context is a normal end of the loop, so no error is left behind.
  EXPECT_FALSE(result);

  auto lines = processLog->With("Metrics collected");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["level"], "debug");
  EXPECT_EQ(lines[0]["samplers"], 1);
  EXPECT_TRUE(lines[0].contains("spent"));
  EXPECT_TRUE(lines[0].contains("samplingSpent"));
  // At tick 0 no usage window has closed yet, so the line carries timings but no cpu value.
  EXPECT_FALSE(lines[0].contains("cpu"));
  EXPECT_EQ(lines[1]["cpu"], 0.5);
  EXPECT_EQ(lines[1]["cores"], StartCores());
  EXPECT_EQ(lines[1]["mem"], 10 * ::sysconf(_SC_PAGESIZE));
}

TEST_F(CollectionTest, ASamplerFailureEndsTheLoop) {
  Start();
  Ticks(1);
  proc.SetStat("broken");
  // A plain advance instead of Ticks, because the loop ends here and would never park on the clock
  // again. The error surfaces at tick 1, which collects nothing, so the sampler is evidently read
  // between collections too.
  clock->Advance(1s);
  group.Wait();
  ASSERT_TRUE(result);
  EXPECT_EQ(result.Message(), "could not sample metric: /proc/self/stat: invalid syntax");
  EXPECT_EQ(handler.Kinds().size(), 1u);
}

// Two separate failures: without a clock-tick rate the CPU and memory collector is not made at
// all, and a missing data directory makes the disk collector fail at its collection. Neither stops
// the loop, and the remaining events are still delivered.
TEST_F(CollectionTest, RunsWithoutCpuAndMemoryAndSkipsAFailingCollector) {
  proc.SetGetconf("exit 1");
  config.DataDirectory = data.str() + "/missing";
  Start();
  Ticks(1);
  ASSERT_TRUE(handler.WaitLists(1));
  EXPECT_EQ(handler.Kinds()[0], (std::vector<std::string>{"system", "test"}));
  run.second();
  group.Wait();

  auto created = log->With("Could not create the CPU and memory metric collector.");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["error"], "cannot monitor process usage without knowning CLK_TCK: exit status 1");
  auto failed = log->With("Could not collect metric.");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "error");
  EXPECT_EQ(failed[0]["error"], "statfs " + config.DataDirectory + ": no such file or directory");

  auto lines = processLog->With("Metrics collected");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["samplers"], 0);
  EXPECT_FALSE(lines[0].contains("cpu"));
  EXPECT_FALSE(lines[0].contains("cores"));
  EXPECT_FALSE(lines[0].contains("mem"));
}

TEST_F(CollectionTest, ALoopThatFellBehindSkipsTheMissedTicks) {
  Start();
  // The loop is kept in its first collection while ten seconds pass: one
  // tick follows, not ten. (Without the hold, a loop quick enough re-arms
  // within the advance and keeps up with the fake clock second by second.)
  report->Hold();
  clock->Advance(1s);
  // Makes sure the first tick has been taken before more time passes; otherwise the nine seconds
  // could run out while the loop was still waiting on the clock.
  ASSERT_TRUE(report->WaitInside());
  clock->Advance(9s);
  report->Release();
  ASSERT_TRUE(handler.WaitLists(1));
  ASSERT_TRUE(clock->WaitForWaiters(1));
  // The clock now stands at start + 10 s. Had the nine seconds spent in the hold counted as ticks,
  // the second list would come after 51 more; it takes the full 60, at start + 70 s.
  Ticks(59);
  EXPECT_EQ(handler.Kinds().size(), 1u);
  Ticks(1);
  ASSERT_TRUE(handler.WaitLists(2)) << "tick 60 comes 60 scheduled seconds after tick 0";
}

}  // namespace
}  // namespace pivra::telemetry
