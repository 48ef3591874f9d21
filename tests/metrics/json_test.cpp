/*
 * Checks the JSON text made from a registry or a plain list of named metrics, mostly by comparing
 * whole strings, so key order and number format count as well. Slashes in a name open nested
 * objects, and the members a metric writes share those objects with the names below it, which is
 * where the clash tests come from. Metrics are built directly by small helpers, and a fake clock
 * makes the rates exact. Where conversion fails, the tests expect an error together with empty
 * output.
 */
#include "metrics/json.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "metrics/counter.h"
#include "metrics/gauge.h"
#include "metrics/histogram.h"
#include "metrics/meter.h"
#include "metrics/timer.h"
#include "rt/clock.h"
#include "rt/context.h"

namespace pivra::metrics {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<StandardCounter> CounterOf(int64_t n) {
  auto c = std::make_shared<StandardCounter>();
  c->Inc(n);
  return c;
}

std::shared_ptr<StandardGauge> GaugeOf(int64_t v) {
  auto g = std::make_shared<StandardGauge>();
  g->Update(v);
  return g;
}

std::shared_ptr<StandardGaugeFloat64> FloatOf(double v) {
  auto g = std::make_shared<StandardGaugeFloat64>();
  g->Update(v);
  return g;
}

// For input that must convert. A failure is recorded without ending the test, and the empty text
// returned then fails the caller's comparison too.
std::string MustJSON(std::vector<NamedMetric> ms) {
  auto [out, err] = MetricsJSON(ms);
  EXPECT_FALSE(err) << err.Message();
  return out;
}

TEST(MetricsJSON, EmptyRegistry) {
  Registry r;
  auto [out, err] = MetricsJSON(r);
  EXPECT_FALSE(err);
  EXPECT_EQ(out, "{}");
}

TEST(MetricsJSON, NestsSegmentsAndSortsKeys) {
  Registry r;
  ASSERT_FALSE(r.Register("x/z", GaugeOf(-3)));
  ASSERT_FALSE(r.Register("x/y", CounterOf(2)));
  ASSERT_FALSE(r.Register("a", FloatOf(0.25)));
  // Registered last and differing from x/y in case alone: keys are compared by byte, so Y is a key
  // of its own and sorts before y.
  ASSERT_FALSE(r.Register("x/Y", GaugeOf(1)));
  auto [out, err] = MetricsJSON(r);
  ASSERT_FALSE(err);
  EXPECT_EQ(out, R"({"a":{"value":0.25},"x":{"Y":{"value":1},"y":{"count":2},"z":{"value":-3}}})");
}

TEST(MetricsJSON, SegmentsMeetingValueObjects) {
  // A longer name that comes first is replaced by the shorter one's object.
  EXPECT_EQ(MustJSON({{"x/y/count/z", GaugeOf(1)}, {"x/y", CounterOf(5)}}), R"({"x":{"y":{"count":5}}})");
  // A value object is entered like any object.
  EXPECT_EQ(MustJSON({{"a", CounterOf(3)}, {"a/b", GaugeOf(1)}}), R"({"a":{"b":{"value":1},"count":3}})");
  // The last segment replaces a number as it replaces anything else.
  EXPECT_EQ(MustJSON({{"a", CounterOf(1)}, {"a/count", CounterOf(2)}}), R"({"a":{"count":{"count":2}}})");
  // Empty segments are keys like any other.
  EXPECT_EQ(MustJSON({{"/a//", GaugeOf(1)}}), R"({"":{"a":{"":{"":{"value":1}}}}})");

  struct Case {
    const char* name;
    std::vector<NamedMetric> metrics;
    std::string want;
  };
  // In each case the second name has to descend through a number the first one wrote. For x/y the
  // object is {"count":5}; x/y/count/z then needs an object at count, finds an int64 and fails,
  // naming the segment and the type it met.
  const Case clashes[] = {
      {"counter first, then a name through its count",
       {{"x/y", CounterOf(5)}, {"x/y/count/z", GaugeOf(1)}},
       R"(segment "count" clashed with value of type int64)"},
      {"float member", {{"f", FloatOf(1.5)}, {"f/value/v", GaugeOf(1)}}, R"(segment "value" clashed with value of type float64)"},
      {"timer rate", {{"t", std::make_shared<StandardTimer>(rt::Context().ClockPtr())}, {"t/1m.rate/x", CounterOf(1)}},
       R"(segment "1m.rate" clashed with value of type float64)"},
  };
  for (const Case& c : clashes) {
    auto [out, err] = MetricsJSON(c.metrics);
    EXPECT_EQ(err.Message(), c.want) << c.name;
    EXPECT_EQ(out, "") << c.name;
  }
}

TEST(MetricsJSON, EscapesKeys) {
  // Besides quotes, backslashes and control characters, the signs <, > and & and the line
  // separator U+2028 are escaped. The stray byte ff is not valid UTF-8 and turns into U+FFFD,
  // while é passes unchanged.
  EXPECT_EQ(MustJSON({{"a<b>&\"c\\\n\x01\xff\xe2\x80\xa8é", GaugeOf(1)}}),
            "{\"a\\u003cb\\u003e\\u0026\\\"c\\\\\\n\\u0001\\ufffd\\u2028é\":{\"value\":1}}");
}

TEST(MetricsJSON, WritesNumbersInShortestForm) {
  struct Case {
    double v;
    const char* want;
  };
  // The values sit on both sides of the switch to exponent form: 1e20 and 1e-6 are written out,
  // 1e21 and 1e-7 are not. A one-digit negative exponent has no leading zero, and negative zero
  // keeps its sign.
  const Case cases[] = {
      {0, "0"},           {-0.0, "-0"},         {60, "60"},
      {0.1, "0.1"},       {1.0 / 3, "0.3333333333333333"},
      {1e20, "100000000000000000000"},          {1e21, "1e+21"},
      {1e-6, "0.000001"}, {1e-7, "1e-7"},       {-2.5e-10, "-2.5e-10"},
      {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MustJSON({{"f", FloatOf(c.v)}}), std::string(R"({"f":{"value":)") + c.want + "}}") << c.want;
  }
  EXPECT_EQ(MustJSON({{"i", GaugeOf(std::numeric_limits<int64_t>::min())}}),
            R"({"i":{"value":-9223372036854775808}})");
}

TEST(MetricsJSON, RefusesNaNAndInfinity) {
  const std::pair<double, const char*> cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& [v, want] : cases) {
    // A good metric comes first, so the empty output shows that a partial result is dropped.
    auto [out, err] = MetricsJSON(std::vector<NamedMetric>{{"a", CounterOf(1)}, {"f", FloatOf(v)}});
    EXPECT_EQ(err.Message(), want);
    EXPECT_EQ(out, "");
  }
}

TEST(MetricsJSON, ValueObjectsOfEveryKind) {
  auto clock = std::make_shared<rt::FakeClock>();
  auto h = std::make_shared<StandardHistogram>(std::make_unique<ExpDecaySample>(clock, 128, 0.1));
  // Eight values with sum 40 and mean 5; the squared deviations add up to 32, so the deviation is
  // sqrt(32 / 8) = 2. The 75% position is 0.75 * 9 = 6.75, three quarters of the way from the
  // sixth value, 5, to the seventh, 7, which gives 6.5.
  for (int64_t v : {2, 4, 4, 4, 5, 5, 7, 9}) h->Update(v);
  auto m = std::make_shared<StandardMeter>(clock);
  m->Mark(10);
  auto t = std::make_shared<StandardTimer>(clock);
  t->Update(2ns);
  t->Update(4ns);
  // Completes the first 5 s tick, before which the moving rates would read 0. It gives 10 / 5 = 2
  // for the meter and 2 / 5 = 0.4 for the timer.
  clock->Advance(5s);

  EXPECT_EQ(MustJSON({{"h", h}}),
            R"({"h":{"75%":6.5,"95%":9,"99%":9,"99.9%":9,"count":8,"max":9,"mean":5,"median":4.5,"min":2,"stddev":2}})");
  EXPECT_EQ(MustJSON({{"m", m}}), R"({"m":{"15m.rate":2,"1m.rate":2,"5m.rate":2,"count":10,"mean.rate":2}})");
  EXPECT_EQ(MustJSON({{"t", t}}),
            R"({"t":{"15m.rate":0.4,"1m.rate":0.4,"5m.rate":0.4,"75%":4,"95%":4,"99%":4,"99.9%":4,"count":2,)"
            R"("max":4,"mean":3,"mean.rate":0.4,"median":3,"min":2,"stddev":1}})");
  // Empty histograms and timers read 0 everywhere.
  auto fresh = std::make_shared<StandardTimer>(clock);
  const auto parsed = nlohmann::json::parse(MustJSON({{"t", fresh}}));
  // Without the size check, the loop below would also pass on an object with members missing.
  ASSERT_EQ(parsed["t"].size(), 14u);
  for (const auto& [k, v] : parsed["t"].items()) EXPECT_EQ(v, 0) << k;
}

}  // namespace
}  // namespace pivra::metrics
