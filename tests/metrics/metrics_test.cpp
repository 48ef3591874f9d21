// Registration through the context: which registry, which prefix, how long,
// and what is logged when it cannot be done.
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "pivralog/logger.h"
#include "rt/clock.h"
#include "support/json_log.h"

namespace pivra::metrics {
namespace {

using namespace std::chrono_literals;

using Capture = pivra::testing::JSONLogCapture;

// Gives each test a context with a logger that writes into log_ and a fake clock, but no registry.
// A test adds its own with WithRegistry, so base_ remains the case of a context without one.
class MetricsContext : public ::testing::Test {
 protected:
  MetricsContext() {
    base_ = pivralog::WithLogger(rt::Context::Background(), pivralog::Logger(log_, pivralog::Level::Trace));
    base_ = rt::WithClock(base_, clock_);
  }

  // The one logged line, checked for level, message and name.
  void ExpectLogged(const std::string& message, const std::string& name, const std::string& error = "") {
    const auto lines = log_->Lines();
    // A second, unexpected line fails here too. The ASSERT leaves this helper before lines[0]
    // could be read from an empty list.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].value("level", ""), "error");
    EXPECT_EQ(lines[0].value("message", ""), message);
    EXPECT_EQ(lines[0].value("name", ""), name);
    // A missing key reads as "", so the default argument checks that the line carries no error
    // text.
    EXPECT_EQ(lines[0].value("error", ""), error);
  }

  std::shared_ptr<Capture> log_ = std::make_shared<Capture>();
  std::shared_ptr<rt::FakeClock> clock_ = std::make_shared<rt::FakeClock>();
  rt::Context base_;
};

TEST(BuildPrefix, JoinsPartsWithTrailingSlashes) {
  struct Case {
    std::vector<std::string_view> parts;
    std::string want;
  };
  // Each part gets its own slash: "x", "" and "y" give "x/", "/" and "y/", joined to "x//y/". No
  // parts give no slash at all.
  const Case cases[] = {
      {{"sinks", "a", "pivra"}, "sinks/a/pivra/"},
      {{}, ""},
      {{"a/b"}, "a/b/"},
      {{""}, "/"},
      {{"x", "", "y"}, "x//y/"},
  };
  for (const Case& c : cases) EXPECT_EQ(buildPrefix(c.parts), c.want);
}

TEST_F(MetricsContext, RegistersUnderTheNestedPrefix) {
  auto root = NewRegistry();
  auto ctx = WithRegistry(base_, root);
  EXPECT_EQ(GetRegistry(ctx), root);
  EXPECT_EQ(GetRegistry(base_), nullptr);

  auto inner = WithPrefixChildRegistry(WithPrefixChildRegistry(ctx, "x"), "queues", std::string("a"), "memory");
  auto g = NewGauge(inner, "size_bytes");
  g->Update(7);
  // The child keeps no metrics apart: the root finds the gauge under the full name, as the very
  // same object.
  auto got = root->Get("x/queues/a/memory/size_bytes");
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got, g);
  EXPECT_EQ(GetRegistry(inner)->Prefix(), "x/queues/a/memory/");
  EXPECT_TRUE(log_->Lines().empty());
}

TEST_F(MetricsContext, WithoutRegistryLogsAndHandsOutNoop) {
  auto ctx = WithPrefixChildRegistry(base_, "sinks", "a", "pivra");
  EXPECT_EQ(ctx.State(), base_.State()) << "no registry: the same context";
  auto m = NewMeter(ctx, "sent_bytes");
  ASSERT_NE(m, nullptr);
  m->Mark(10);
  // A registered meter would now show a count of 10 and a rate of 10 / 5 s = 2, so the zeros below
  // prove the no-op.
  clock_->Advance(5s);
  EXPECT_EQ(m->Count(), 0);
  EXPECT_EQ(m->Rate1(), 0);
  ExpectLogged("Could not find registry to register metric in.", "sent_bytes");
}

TEST_F(MetricsContext, TakenNameLogsAndHandsOutNoop) {
  auto root = NewRegistry();
  auto ctx = WithPrefixChildRegistry(WithRegistry(base_, root), "sinks", "a", "pivra");
  auto first = NewGauge(ctx, "workers");
  auto second = NewGauge(ctx, "workers");
  first->Update(3);
  second->Update(9);
  EXPECT_EQ(second->Value(), 0);
  auto registered = std::static_pointer_cast<Gauge>(root->Get("sinks/a/pivra/workers"));
  EXPECT_EQ(registered, first);
  EXPECT_EQ(registered->Value(), 3);
  // The name field holds the name as the caller gave it; the prefix stands only in the error.
  ExpectLogged("Unable to register metric.", "workers", "duplicate metric: \"sinks/a/pivra/workers\"");
}

// Every typed function registers its kind and falls back to its kind's no-op.
TEST_F(MetricsContext, TypedFunctionsRegisterTheirKinds) {
  auto root = NewRegistry();
  auto ctx = WithRegistry(base_, root);
  struct Case {
    const char* name;
    std::function<std::shared_ptr<Metric>(const rt::Context&)> make;
    MetricKind kind;
  };
  // The names must match those the lambdas pass, as root->Get looks each metric up by them. The
  // EWMA gauge has no kind of its own and reports GaugeFloat64.
  const Case cases[] = {
      {"meter", [](auto& c) { return NewMeter(c, "meter"); }, MetricKind::Meter},
      {"counter", [](auto& c) { return NewCounter(c, "counter"); }, MetricKind::Counter},
      {"gauge", [](auto& c) { return NewGauge(c, "gauge"); }, MetricKind::Gauge},
      {"timer", [](auto& c) { return NewTimer(c, "timer"); }, MetricKind::Timer},
      {"histogram", [](auto& c) { return NewHistogram(c, "histogram"); }, MetricKind::Histogram},
      {"ewma", [](auto& c) { return NewGaugeEWMAFloat64(c, "ewma", 0.1); }, MetricKind::GaugeFloat64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = c.make(ctx);
    EXPECT_EQ(m->Kind(), c.kind);
    EXPECT_EQ(root->Get(c.name), m);
    // The name is taken by now, so this call yields the no-op: the same kind, but another object.
    auto again = c.make(ctx);
    EXPECT_EQ(again->Kind(), c.kind);
    EXPECT_NE(again, m);
  }
  // A metric and its no-op report the same kind, so the concrete types are checked here. The loop
  // above still holds the names, which is why the calls below get no-ops.
  EXPECT_NE(std::dynamic_pointer_cast<GaugeEWMAFloat64>(root->Get("ewma")), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<NoopGaugeFloat64>(NewGaugeEWMAFloat64(ctx, "ewma", 0.1)), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<NoopTimer>(NewTimer(ctx, "timer")), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<NoopHistogram>(NewHistogram(ctx, "histogram")), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<NoopCounter>(NewCounter(ctx, "counter")), nullptr);
}

TEST_F(MetricsContext, CancelUnregistersBeforeItReturns) {
  auto root = NewRegistry();
  auto ctx = WithPrefixChildRegistry(WithRegistry(base_, root), "sinks", "a", "pivra");
  auto [gen1, cancel1] = rt::WithCancel(ctx);
  auto old = NewMeter(gen1, "sent_bytes");
  auto keep = NewCounter(ctx, "kept");  // registered with a context that does not end
  ASSERT_NE(root->Get("sinks/a/pivra/sent_bytes"), nullptr);
  old->Mark(1);

  cancel1();
  // Checked without waiting: the unregistering is done inside cancel1(), so a successor can take
  // the name as soon as it returns.
  EXPECT_EQ(root->Get("sinks/a/pivra/sent_bytes"), nullptr);
  EXPECT_NE(root->Get("sinks/a/pivra/kept"), nullptr);
  old->Mark(1);
  EXPECT_EQ(old->Count(), 1) << "the unregistered meter was stopped";

  auto [gen2, cancel2] = rt::WithCancel(ctx);
  auto fresh = NewMeter(gen2, "sent_bytes");
  fresh->Mark(4);
  EXPECT_EQ(root->Get("sinks/a/pivra/sent_bytes"), fresh);
  // The old meter left 1, as its second Mark came after the stop; 1 + 4 = 5.
  EXPECT_EQ(fresh->Count(), 5) << "the old meter's count goes on";
  EXPECT_TRUE(log_->Lines().empty());

  // A context that has already ended lets go of the name at once.
  cancel2();
  auto [gen3, cancel3] = rt::WithCancel(ctx);
  cancel3();
  auto late = NewCounter(gen3, "late");
  EXPECT_EQ(root->Get("sinks/a/pivra/late"), nullptr);
}

TEST_F(MetricsContext, EndingContextRemovesOnlyItsOwnMetric) {
  auto root = NewRegistry();
  auto ctx = WithRegistry(base_, root);
  auto [gen1, cancel1] = rt::WithCancel(ctx);
  NewGauge(gen1, "workers");
  root->Unregister("workers");  // taken away by someone else meanwhile
  auto [gen2, cancel2] = rt::WithCancel(ctx);
  auto current = NewGauge(gen2, "workers");
  // The name now belongs to gen2's gauge. Ending gen1 has to go by the metric and not just by the
  // name, or it would remove its successor.
  cancel1();
  EXPECT_EQ(root->Get("workers"), current);
  cancel2();
  EXPECT_EQ(root->Get("workers"), nullptr);
}

TEST_F(MetricsContext, MetersRunOnTheContextClock) {
  auto ctx = WithRegistry(base_, NewRegistry());
  auto m = NewMeter(ctx, "m");
  auto t = NewTimer(ctx, "t");
  m->Mark(20);
  // Read from the fake clock, which UpdateSince measures against: 5 s later the duration is
  // exactly 5,000,000,000 ns. The meter's 20 marks over the same 5 s give the rate of 4.
  const rt::Time start = clock_->Now();
  clock_->Advance(5s);
  t->UpdateSince(start);
  EXPECT_DOUBLE_EQ(m->Rate1(), 4);
  EXPECT_EQ(t->Snapshot().durations.Max(), std::chrono::nanoseconds(5s).count());
}

}  // namespace
}  // namespace pivra::metrics
