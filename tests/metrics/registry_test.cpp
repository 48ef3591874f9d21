/*
 * Checks how a Registry stores metrics under slash-separated names, reached from the root by the
 * full name or from a prefixed child by the rest of it. A taken name is refused until its metric
 * is unregistered. An unregistered meter or histogram leaves its total or values behind for the
 * next one registered under that full name, while a counter starts from zero. The fake clock moves
 * only when a test advances it, which makes the rates exact.
 */
#include <gtest/gtest.h>

#include "metrics/counter.h"
#include "metrics/gauge.h"
#include "metrics/histogram.h"
#include "metrics/meter.h"
#include "metrics/registry.h"
#include "rt/clock.h"

namespace pivra::metrics {
namespace {

using namespace std::chrono_literals;

// Returns the names in the order Each visits them, so that a test can check the order as well as
// the set.
std::vector<std::string> Names(const Registry& r) {
  std::vector<std::string> out;
  r.Each([&](const std::string& name, const std::shared_ptr<Metric>&) { out.push_back(name); });
  return out;
}

TEST(Registry, RegisterGetUnregister) {
  Registry r;
  auto c = std::make_shared<StandardCounter>();
  // Register returns an Error that is false on success, hence ASSERT_FALSE for a registration that
  // must work.
  ASSERT_FALSE(r.Register("a/b", c));
  EXPECT_EQ(r.Get("a/b"), c);
  EXPECT_EQ(r.Get("a"), nullptr);

  // A taken name is refused whatever the kind of the newcomer, here a gauge against a counter.
  Error err = r.Register("a/b", std::make_shared<StandardGauge>());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "duplicate metric: \"a/b\"");
  EXPECT_EQ(r.Get("a/b"), c) << "the first registration stays";

  r.Unregister("a/b");
  r.Unregister("a/b");  // gone already: nothing happens
  EXPECT_EQ(r.Get("a/b"), nullptr);
  EXPECT_FALSE(r.Register("a/b", std::make_shared<StandardGauge>()));
}

TEST(Registry, UnregisterStopsAMeter) {
  auto clock = std::make_shared<rt::FakeClock>();
  Registry r;
  auto m = std::make_shared<StandardMeter>(clock);
  ASSERT_FALSE(r.Register("m", m));
  m->Mark(5);
  r.Unregister("m");
  m->Mark(5);
  EXPECT_EQ(m->Count(), 5);
}

// A component made again (a new pipeline generation) registers its meters
// anew; the totals go on under their names, the rates start afresh.
TEST(Registry, AMeterRegisteredAnewGoesOnFromTheTotalLeftUnderItsName) {
  auto clock = std::make_shared<rt::FakeClock>();
  auto root = std::make_shared<Registry>();
  auto sink = root->NewPrefixedChild("sinks/a/");
  auto first = std::make_shared<StandardMeter>(clock);
  ASSERT_FALSE(sink->Register("sent_bytes", first));
  first->Mark(40);
  sink->Unregister("sent_bytes");

  auto second = std::make_shared<StandardMeter>(clock);
  // Registered through the root this time: the total left through the child is found because both
  // work out to the same full name.
  ASSERT_FALSE(root->Register("sinks/a/sent_bytes", second));
  EXPECT_EQ(second->Count(), 40);
  second->Mark(10);
  // Only the 10 new marks count for the rates: 10 / 5 s = 2. With the 40 taken over they would be
  // 50 / 5 s = 10.
  clock->Advance(5s);
  const MeterSnapshot s = second->Snapshot();
  EXPECT_EQ(s.count, 50);
  EXPECT_DOUBLE_EQ(s.rate1, 2);
  EXPECT_DOUBLE_EQ(s.rateMean, 2);

  // Only the meter that was there leaves a total, and it is taken once.
  sink->Unregister("sent_bytes", first.get());
  EXPECT_EQ(root->Get("sinks/a/sent_bytes"), second);
  root->Unregister("sinks/a/sent_bytes");
  auto third = std::make_shared<StandardMeter>(clock);
  ASSERT_FALSE(sink->Register("sent_bytes", third));
  // The second meter's 50 already includes the first one's 40; adding that total once more would
  // give 90.
  EXPECT_EQ(third->Count(), 50);
  ASSERT_FALSE(sink->Register("other_bytes", std::make_shared<StandardMeter>(clock)));
  EXPECT_EQ(std::static_pointer_cast<Meter>(sink->Get("other_bytes"))->Count(), 0);

  // A counter is a level (open connections, files watched), not a total.
  auto level = std::make_shared<StandardCounter>();
  ASSERT_FALSE(root->Register("active", level));
  level->Inc(3);
  root->Unregister("active");
  auto again = std::make_shared<StandardCounter>();
  ASSERT_FALSE(root->Register("active", again));
  EXPECT_EQ(again->Count(), 0);
}

// The sizes a source has seen go on across a reload like its totals: the
// histogram made again under the name keeps the values the old one took.
TEST(Registry, AHistogramRegisteredAnewGoesOnWithTheValuesLeftUnderItsName) {
  auto clock = std::make_shared<rt::FakeClock>();
  // Each call builds its own sample, so values of the first histogram can reach the second only
  // through the registry.
  auto newHistogram = [&] { return std::make_shared<StandardHistogram>(std::make_unique<ExpDecaySample>(clock, 128, 0.1)); };
  auto root = std::make_shared<Registry>();
  auto source = root->NewPrefixedChild("sources/s/");
  auto first = newHistogram();
  ASSERT_FALSE(source->Register("event_sizes", first));
  first->UpdateMany(std::vector<int64_t>{10, 20, 30});
  source->Unregister("event_sizes");

  auto second = newHistogram();
  ASSERT_FALSE(source->Register("event_sizes", second));
  second->Update(40);
  EXPECT_EQ(second->Count(), 4);
  const SampleSnapshot s = second->Snapshot();
  EXPECT_EQ(s.Count(), 4);
  EXPECT_EQ(s.Min(), 10);
  EXPECT_EQ(s.Max(), 40);

  // Taken once; another name starts empty.
  root->Unregister("sources/s/event_sizes", second.get());
  auto other = newHistogram();
  ASSERT_FALSE(source->Register("datagram_sizes", other));
  EXPECT_EQ(other->Count(), 0);
}

TEST(Registry, PrefixedChildrenAccumulatePrefixes) {
  auto root = std::make_shared<Registry>();
  auto x = root->NewPrefixedChild("x/");
  auto q = x->NewPrefixedChild("queues/a/memory/");
  EXPECT_EQ(q->Prefix(), "x/queues/a/memory/");

  auto g = std::make_shared<StandardGauge>();
  ASSERT_FALSE(q->Register("size_bytes", g));
  ASSERT_FALSE(root->Register("other", std::make_shared<StandardGauge>()));
  ASSERT_FALSE(root->Register("x", std::make_shared<StandardGauge>()));  // no "/": not inside x/
  EXPECT_EQ(root->Get("x/queues/a/memory/size_bytes"), g);
  EXPECT_EQ(x->Get("queues/a/memory/size_bytes"), g);
  EXPECT_EQ(q->Get("size_bytes"), g);

  // Sorted by name, not in the order of registration. Each gives full names even on a child,
  // whereas Get on that child takes the name without its prefix.
  EXPECT_EQ(Names(*root), (std::vector<std::string>{"other", "x", "x/queues/a/memory/size_bytes"}));
  EXPECT_EQ(Names(*x), (std::vector<std::string>{"x/queues/a/memory/size_bytes"}));

  Error err = x->Register("queues/a/memory/size_bytes", std::make_shared<StandardGauge>());
  EXPECT_EQ(err.Message(), "duplicate metric: \"x/queues/a/memory/size_bytes\"");

  q->Unregister("size_bytes");
  EXPECT_EQ(root->Get("x/queues/a/memory/size_bytes"), nullptr);
}

TEST(Registry, EachMayChangeTheRegistry) {
  Registry r;
  ASSERT_FALSE(r.Register("a", std::make_shared<StandardCounter>()));
  ASSERT_FALSE(r.Register("b", std::make_shared<StandardCounter>()));
  // The callback removes the entry being visited, so Each cannot depend on it staying in place or
  // hold a lock that would block Unregister.
  r.Each([&](const std::string& name, const std::shared_ptr<Metric>&) { r.Unregister(name); });
  EXPECT_TRUE(r.All().empty());
}

}  // namespace
}  // namespace pivra::metrics
