#include <gtest/gtest.h>

#include "metrics/counter.h"
#include "metrics/gauge.h"
#include "metrics/meter.h"
#include "metrics/registry.h"
#include "rt/clock.h"

namespace pivra::metrics {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> Names(const Registry& r) {
  std::vector<std::string> out;
  r.Each([&](const std::string& name, const std::shared_ptr<Metric>&) { out.push_back(name); });
  return out;
}

TEST(Registry, RegisterGetUnregister) {
  Registry r;
  auto c = std::make_shared<StandardCounter>();
  ASSERT_FALSE(r.Register("a/b", c));
  EXPECT_EQ(r.Get("a/b"), c);
  EXPECT_EQ(r.Get("a"), nullptr);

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
  r.Each([&](const std::string& name, const std::shared_ptr<Metric>&) { r.Unregister(name); });
  EXPECT_TRUE(r.All().empty());
}

}  // namespace
}  // namespace pivra::metrics
