// The queues' shared metrics and the memory queue's acknowledgement unit.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "metrics/metrics.h"
#include "pivralog/logger.h"
#include "queue/domain/ack.h"
#include "queue/domain/batch.h"
#include "queue/domain/metrics.h"
#include "rt/context.h"
#include "support/json_log.h"

namespace pivra::queue {
namespace {

using Capture = pivra::testing::JSONLogCapture;

// Exercises the metrics struct and the acknowledgement types on their own, without running a
// queue. What NewQueueMetrics finds in its context decides whether updates are recorded or
// ignored, so the metrics tests set up the context first. In the batch tests, an ACK marks the
// AckInfo and rings the AckSignal that units share, and a wait on that signal shows whether a ring
// got through. Rings merge instead of adding up, so a wait expected to find none needs a stop to
// end it.
TEST(QueueDomainMetrics, RegistersTheFiveUnderTheQueuePrefixUntilTheContextEnds) {
  auto root = metrics::NewRegistry();
  auto [ctx, cancel] = rt::WithCancel(metrics::WithRegistry(rt::Context::Background(), root));
  auto m = NewQueueMetrics(metrics::WithPrefixChildRegistry(ctx, "queues", "main", "memory"));

  struct Want {
    const char* name;
    std::shared_ptr<metrics::Metric> metric;
    metrics::MetricKind kind;
  };
  const Want want[] = {
      {"queues/main/memory/size_bytes", m->SizeBytes, metrics::MetricKind::Gauge},
      {"queues/main/memory/used_bytes", m->UsedBytes, metrics::MetricKind::Gauge},
      {"queues/main/memory/published_bytes", m->PublishedBytes, metrics::MetricKind::Meter},
      {"queues/main/memory/published_events", m->PublishedEvents, metrics::MetricKind::Meter},
      {"queues/main/memory/dropped_bytes", m->DroppedBytes, metrics::MetricKind::Meter},
  };
  // The lookups below would miss an extra metric; the size check catches a sixth.
  EXPECT_EQ(root->All().size(), std::size(want));
  for (const Want& w : want) {
    SCOPED_TRACE(w.name);
    auto got = root->Get(w.name);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got, w.metric) << "the struct holds the registered metric";
    EXPECT_EQ(got->Kind(), w.kind);
  }
  // Writing through the struct and reading through the registry shows that both reach the same
  // gauge.
  m->UsedBytes->Update(42);
  EXPECT_EQ(std::static_pointer_cast<metrics::Gauge>(root->Get("queues/main/memory/used_bytes"))->Value(), 42);

  // m still holds its metrics here, so it is the end of the context that empties the registry, not
  // their destruction.
  cancel();
  EXPECT_TRUE(root->All().empty()) << "a new generation can register the same names";
}

TEST(QueueDomainMetrics, WithoutRegistryLogsEachNameInFieldOrderAndRecordsNothing) {
  auto log = std::make_shared<Capture>();
  // The context carries a logger but no registry, and Trace keeps the level from filtering out a
  // line.
  auto ctx = pivralog::WithLogger(rt::Context::Background(), pivralog::Logger(log, pivralog::Level::Trace));
  auto m = NewQueueMetrics(ctx);

  std::vector<std::string> names;
  for (auto& line : log->Lines()) {
    EXPECT_EQ(line.value("level", ""), "error");
    EXPECT_EQ(line.value("message", ""), "Could not find registry to register metric in.");
    names.push_back(line.value("name", ""));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"size_bytes", "used_bytes", "published_bytes", "published_events",
                                             "dropped_bytes"}));
  // The metrics are usable without a registry, so callers need no null check, but their values
  // stay at 0.
  m->SizeBytes->Update(5);
  m->DroppedBytes->Mark(5);
  EXPECT_EQ(m->SizeBytes->Value(), 0);
  EXPECT_EQ(m->DroppedBytes->Count(), 0);

  auto noop = NewNoopQueueMetrics();
  ASSERT_TRUE(noop->SizeBytes && noop->UsedBytes && noop->PublishedBytes && noop->PublishedEvents &&
              noop->DroppedBytes);
  noop->PublishedEvents->Mark(3);
  EXPECT_EQ(noop->PublishedEvents->Count(), 0);
}

// A ring that comes before the wait is kept; a stop ends the wait.
TEST(QueueDomainAckSignal, KeepsARingAndStops) {
  AckSignal s;
  std::stop_source stop;
  s.Notify();
  s.Notify();
  // No stop has been requested yet, so a lost ring would leave this wait blocked.
  EXPECT_TRUE(s.Wait(stop.get_token())) << "a ring before the wait is not lost";

  // The stop may come before or during the wait; both must give false.
  std::thread stopper([&] { stop.request_stop(); });
  EXPECT_FALSE(s.Wait(stop.get_token())) << "two rings count once; the stop ends the second wait";
  stopper.join();

  // The first source stays stopped once requested, so this wait needs a fresh one.
  std::stop_source other;
  std::thread ringer([&] { s.Notify(); });
  EXPECT_TRUE(s.Wait(other.get_token()));
  ringer.join();
}

// Units are not reused, so a repeated ACK only finds its own unit's flag:
// no other unit becomes acknowledged and the loop is rung once.
TEST(QueueDomainBatch, RepeatedAckTouchesOnlyItsOwnUnit) {
  auto signal = std::make_shared<AckSignal>();
  int calls = 0;
  std::vector<ProducerInfo> infos;
  infos.push_back(ProducerInfo{[&] { calls++; }, &calls});
  auto a = std::make_shared<AckInfo>(std::move(infos), 3, signal);
  // Shares the signal with a but is never acknowledged itself, so a flag set here would mean that
  // the ACK reached the wrong unit.
  auto b = std::make_shared<AckInfo>(std::vector<ProducerInfo>{}, 2, signal);

  Batch batch({}, a);
  batch.ACK();
  batch.ACK();
  EXPECT_TRUE(a->Acknowledged());
  EXPECT_FALSE(b->Acknowledged());
  EXPECT_EQ(calls, 0) << "ACK only marks the unit; the loop calls back";

  std::stop_source stop;
  EXPECT_TRUE(signal->Wait(stop.get_token()));
  // Requested before the second wait, which has no ring left to find and would otherwise block.
  stop.request_stop();
  EXPECT_FALSE(signal->Wait(stop.get_token())) << "the second ACK did not ring again";
}

TEST(QueueDomainBatch, WithoutUnitAckDoesNothingAndBatchesAreTheEvents) {
  std::vector<domain::EventBatchPtr> events;
  events.push_back(domain::newEmptyBatch());
  events.push_back(domain::newEmptyBatch());
  // Taken before the vector is moved, to show below that the batch holds the same object and not a
  // copy.
  const domain::EventBatch* first = events[0].get();
  Batch batch(std::move(events), nullptr);
  batch.ACK();
  batch.ACK();
  interfaces::Batch& b = batch;
  ASSERT_EQ(b.Batches().size(), 2u);
  EXPECT_EQ(b.Batches()[0].get(), first);
}

}  // namespace
}  // namespace pivra::queue
