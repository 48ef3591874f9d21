/*
 * Runs the metrics service against a fake clock, a fake proc directory and a fake sender, and
 * checks batching, restart after a failure, stopping and cancellation. The fixture owns these
 * fakes and Start hands them to a new service, so call counts and batches add up across services
 * within a test. The tests move in lockstep with the service's tasks: wait until the expected
 * number of timers is pending, advance the clock, then wait for the effect. Skipping the wait
 * would let time pass before a timer is set.
 */
#include "fleet/metrics_service.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "support/fake_proc.h"
#include "support/json_log.h"
#include "support/telemetry_fakes.h"
#include "telemetry/collectors.h"

namespace pivra::fleet {
namespace {

using namespace std::chrono_literals;

// A report collector that notices being called from two loops at once.
class ExclusiveCollector : public telemetry::Collector {
 public:
  std::expected<telemetry::MetricEvents, Error> Collect(const rt::Context&, rt::Time) override {
    // exchange returns the old value, so true means another call is still between here and the
    // reset below.
    if (inUse_.exchange(true)) overlapped = true;
    calls++;
    // Long enough for a second loop to arrive if one could.
    std::this_thread::sleep_for(20ms);
    inUse_ = false;
    return telemetry::MetricEvents{std::make_shared<pivra::testing::TextEvent>(R"({"kind":"test"})")};
  }
  std::atomic<int> calls{0};
  std::atomic<bool> overlapped{false};

 private:
  std::atomic<bool> inUse_{false};
};

struct MetricsServiceTest : ::testing::Test {
  MetricsServiceTest() {
    options.clock = clock;
    options.paths = proc.Paths();
    config.FleetManagementMode = "full";
    config.DataDirectory = proc.Dir();
  }

  std::unique_ptr<MetricsService> Start() {
    return StartMetricsService(ctx, feature, collector, sender, config, pivralog::Logger(log, pivralog::Level::Debug),
                               options);
  }
  // The kinds of one sent batch.
  std::vector<std::string> Kinds(const pivra::testing::FakeSender::Batch& b) {
    std::vector<std::string> out;
    for (const auto& r : b) out.push_back(nlohmann::json::parse(r).value("kind", ""));
    return out;
  }

  pivra::testing::FakeProc proc;
  std::shared_ptr<rt::FakeClock> clock = std::make_shared<rt::FakeClock>();
  // Built from clock, so it must stay declared after it; members are initialized in declaration
  // order.
  rt::Context ctx = rt::WithClock(rt::Context(), clock);
  telemetry::CollectionOptions options;
  telemetry::SystemMetricsCollectorConfig config;
  std::shared_ptr<telemetry::ServerFeature> feature = std::make_shared<telemetry::ServerFeature>("reportMetrics");
  std::shared_ptr<ExclusiveCollector> collector = std::make_shared<ExclusiveCollector>();
  std::shared_ptr<pivra::testing::FakeSender> sender = std::make_shared<pivra::testing::FakeSender>();
  std::shared_ptr<pivra::testing::JSONLogCapture> log = std::make_shared<pivra::testing::JSONLogCapture>();
};

TEST_F(MetricsServiceTest, SendsTheFirstTickASecondLater) {
  auto service = Start();
  ASSERT_TRUE(clock->WaitForWaiters(1));  // the tick
  clock->Advance(1s);                     // tick 0
  ASSERT_TRUE(clock->WaitForWaiters(2));  // the next tick and the batch timer
  clock->Advance(1s);
  ASSERT_TRUE(sender->WaitBatches(1));
  // Tick 0 comes at 1s and the batch leaves at 2s, with the system sample ahead of the collector's
  // event.
  EXPECT_EQ(Kinds(sender->Batches()[0]), (std::vector<std::string>{"system", "test"}));
  service->Stop();
  // A second Stop must return without harm.
  service->Stop();
}

TEST_F(MetricsServiceTest, ASamplerFailureRestartsCollectionAMinuteLater) {
  auto service = Start();
  ASSERT_TRUE(clock->WaitForWaiters(1));
  clock->Advance(1s);  // tick 0
  ASSERT_TRUE(clock->WaitForWaiters(2));
  // Broken only after tick 0 has been sampled, so the first batch is still complete and tick 1 is
  // the one that fails.
  proc.SetStat("broken");
  clock->Advance(1s);  // tick 1 fails; the first batch goes out
  ASSERT_TRUE(sender->WaitBatches(1));
  const rt::Time failedAt = clock->Now();

  // Only the restart delay is left waiting.
  ASSERT_TRUE(clock->WaitForWaiters(1));
  auto stopped = log->With("System metrics collection stopped running.");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0]["level"], "error");
  EXPECT_EQ(stopped[0]["error"], "could not sample metric: /proc/self/stat: invalid syntax");

  // Readable again before the restart, so the new loop's first sample can succeed.
  proc.SetStat(100, 0, 10);
  clock->Advance(59s);
  EXPECT_EQ(clock->Waiters(), 1u) << "still waiting";
  clock->Advance(1s);                     // a new loop
  ASSERT_TRUE(clock->WaitForWaiters(1));  // its tick
  clock->Advance(1s);                     // its tick 0
  ASSERT_TRUE(clock->WaitForWaiters(2));
  clock->Advance(1s);
  ASSERT_TRUE(sender->WaitBatches(2));
  const auto batch = sender->Batches()[1];
  EXPECT_EQ(Kinds(batch), (std::vector<std::string>{"system", "test"}));
  // The restart comes 60s after the failure and its tick 0 one second later, which gives 61s.
  EXPECT_EQ(nlohmann::json::parse(batch[0])["timestamp"],
            telemetry::UnixMillis(failedAt + 61s));
}

TEST_F(MetricsServiceTest, StopAndStartAtOnceNeverRunTwoCollectionLoops) {
  for (int round = 0; round < 3; round++) {
    auto service = Start();
    ASSERT_TRUE(clock->WaitForWaiters(1));
    // Read before the clock moves, since the collector is shared by the rounds and its count does
    // not start at 0 in later ones.
    const int before = collector->calls;
    clock->Advance(1s);  // tick 0: the report collector is called
    while (collector->calls == before) std::this_thread::yield();
    // The collector has only just counted the call and may still be in its sleep, so Stop has to
    // wait for it or the next round's loop could overlap.
    service->Stop();
    EXPECT_EQ(clock->Waiters(), 0u) << "nothing of the old service waits any more";
  }
  EXPECT_EQ(collector->calls, 3);
  EXPECT_FALSE(collector->overlapped);
}

TEST_F(MetricsServiceTest, TheServiceEndsWithItsParentContext) {
  auto [parent, cancel] = rt::WithCancel(ctx);
  // Start passes ctx on, so it is replaced by the cancellable child first; the fake clock carries
  // over from the parent.
  ctx = parent;
  auto service = Start();
  sender->Hold();
  ASSERT_TRUE(clock->WaitForWaiters(1));
  clock->Advance(1s);
  ASSERT_TRUE(clock->WaitForWaiters(2));
  clock->Advance(1s);
  ASSERT_TRUE(sender->WaitBatches(1));  // held in flight
  cancel();
  // Stop is not called here: the destructor has to finish on its own, even with a batch held at
  // the sender.
  service.reset();  // returns: every task saw the end
  EXPECT_EQ(clock->Waiters(), 0u);
}

}  // namespace
}  // namespace pivra::fleet
