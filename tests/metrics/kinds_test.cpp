/*
 * Tests the metric kinds one at a time on a single thread: counters, gauges, meters, samples and
 * timers, and the no-op versions that swallow updates. Anything that depends on time reads a fake
 * clock, which moves only when a test advances it, so ticks, decay and measured durations can be
 * worked out by hand. Meters fold their marks into moving rates at 5 s ticks, and a timer feeds
 * both a sample of durations and a meter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <vector>

#include "metrics/counter.h"
#include "metrics/gauge.h"
#include "metrics/histogram.h"
#include "metrics/meter.h"
#include "metrics/sample.h"
#include "metrics/timer.h"
#include "rt/clock.h"

namespace pivra::metrics {
namespace {

using namespace std::chrono_literals;

TEST(Counter, CountsUpDownAndClears) {
  StandardCounter c;
  c.Inc(5);
  c.Dec(7);
  EXPECT_EQ(c.Count(), -2);
  c.Clear();
  c.Inc(1);
  EXPECT_EQ(c.Count(), 1);
}

TEST(GaugeEWMAFloat64, FoldsValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<double> updates;
    std::vector<double> want;  // after each update
  };
  // With weight 0.1, 4 followed by 2 gives 0.1 * 2 + 0.9 * 4 = 3.8. An average of exactly 0 counts
  // as not yet started: 10 followed by -90 gives 9 - 9 = 0, so the 7 after it is taken whole
  // instead of becoming 0.7.
  const Case cases[] = {
      {"first value taken whole, then averaged", {4, 2}, {4, 3.8}},
      {"zero stays zero, next value taken whole", {0, 0, 5}, {0, 0, 5}},
      {"negative zero counts as zero", {-0.0, 5}, {-0.0, 5}},
      {"average back at zero takes the next value whole", {10, -90, 7}, {10, 0, 7}},
      {"NaN stays NaN", {3, nan, 5}, {3, nan, nan}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GaugeEWMAFloat64 g(0.1);
    EXPECT_EQ(g.Value(), 0);
    for (size_t i = 0; i < c.updates.size(); ++i) {
      g.Update(c.updates[i]);
      // NaN compares unequal even to itself, so it needs a check of its own.
      if (std::isnan(c.want[i])) {
        EXPECT_TRUE(std::isnan(g.Value())) << i;
      } else {
        EXPECT_DOUBLE_EQ(g.Value(), c.want[i]) << i;
      }
    }
  }
}

TEST(Gauges, HoldTheLatestValue) {
  StandardGauge g;
  g.Update(-42);
  EXPECT_EQ(g.Value(), -42);
  StandardGaugeFloat64 f;
  f.Update(2.5);
  EXPECT_EQ(f.Value(), 2.5);
}

TEST(Noop, IgnoresUpdatesAndReadsZero) {
  auto clock = std::make_shared<rt::FakeClock>();
  NoopCounter c;
  c.Inc(3);
  EXPECT_EQ(c.Count(), 0);
  NoopGauge g;
  g.Update(3);
  EXPECT_EQ(g.Value(), 0);
  NoopGaugeFloat64 f;
  f.Update(3);
  EXPECT_EQ(f.Value(), 0);
  NoopMeter m;
  m.Mark(3);
  clock->Advance(10s);
  EXPECT_EQ(m.Count(), 0);
  EXPECT_EQ(m.Rate1(), 0);
  EXPECT_EQ(m.RateMean(), 0);
  NoopHistogram h;
  h.Update(3);
  EXPECT_EQ(h.Count(), 0);
  EXPECT_EQ(h.Snapshot().Max(), 0);
  NoopTimer t;
  bool ran = false;
  t.Time([&] { ran = true; });
  t.Update(1s);
  EXPECT_TRUE(ran) << "a no-op timer still runs the timed function";
  EXPECT_EQ(t.Count(), 0);
  EXPECT_EQ(t.Snapshot().durations.Max(), 0);
}

TEST(Meter, SteadyRateOverFiveMinutes) {
  auto clock = std::make_shared<rt::FakeClock>();
  StandardMeter m(clock);
  for (int s = 0; s < 300; ++s) {
    for (int i = 0; i < 60; ++i) m.Mark(1);
    clock->Advance(1s);
  }
  const MeterSnapshot got = m.Snapshot();
  EXPECT_EQ(got.count, 18000);
  // Each tick sees 300 marks in 5 s, which is 60 per second, so all three averages settle there.
  // The overall mean is exactly 18000 / 300.
  EXPECT_NEAR(got.rate1, 60, 0.6);
  EXPECT_NEAR(got.rate5, 60, 0.6);
  EXPECT_NEAR(got.rate15, 60, 0.6);
  EXPECT_DOUBLE_EQ(got.rateMean, 60);
}

TEST(Meter, RatesAreZeroUntilTheFirstTick) {
  auto clock = std::make_shared<rt::FakeClock>();
  StandardMeter m(clock);
  m.Mark(10);
  clock->Advance(4999ms);
  EXPECT_EQ(m.Rate1(), 0);
  EXPECT_EQ(m.Count(), 10);
  // The mean divides by the time elapsed so far and needs no tick, unlike the moving rates, which
  // stay 0 up to the last millisecond before it.
  EXPECT_NEAR(m.RateMean(), 10 / 4.999, 1e-9);
  clock->Advance(1ms);
  EXPECT_DOUBLE_EQ(m.Rate1(), 2) << "10 marks in the first 5 s tick";
}

// Reading after a long pause must give what reading at every tick would have.
TEST(Meter, CatchesUpManyMissedTicks) {
  auto clock = std::make_shared<rt::FakeClock>();
  StandardMeter lazy(clock), stepped(clock);
  for (int s = 0; s < 60; ++s) {
    lazy.Mark(30);
    stepped.Mark(30);
    clock->Advance(1s);
  }
  (void)lazy.Snapshot();
  (void)stepped.Snapshot();
  const MeterSnapshot before = lazy.Snapshot();
  ASSERT_DOUBLE_EQ(before.rate1, 30);
  // No marks for a minute: 12 ticks of decay.
  for (int i = 0; i < 12; ++i) {
    clock->Advance(5s);
    (void)stepped.Snapshot();
  }
  const MeterSnapshot l = lazy.Snapshot(), s = stepped.Snapshot();
  // Twelve ticks of 5 s make one minute without marks, so each average shrinks by e^-(1 / its
  // window in minutes). The meter read at every tick and the one read once at the end must agree
  // on this.
  EXPECT_NEAR(l.rate1, 30 * std::exp(-1.0), 1e-9);
  EXPECT_NEAR(l.rate5, 30 * std::exp(-1.0 / 5), 1e-9);
  EXPECT_NEAR(l.rate15, 30 * std::exp(-1.0 / 15), 1e-9);
  EXPECT_NEAR(l.rate1, s.rate1, 1e-9);
  EXPECT_NEAR(l.rate5, s.rate5, 1e-9);
  EXPECT_NEAR(l.rate15, s.rate15, 1e-9);
  // 60 marks of 30 over 120 s, half of them idle, give a mean of 15.
  EXPECT_DOUBLE_EQ(l.rateMean, 1800.0 / 120);

  // Marks after the pause count in the interval they fall into, not in the
  // long-gone one where the last tick was.
  clock->Advance(1h + 2s);
  lazy.Mark(50);
  // The marks came 2 s into an interval and these 3 s complete it. The tick folds in 50 / 5 = 10
  // per second with weight 1 - e^(-5/60), about 0.08, so the rate ends near 0.8.
  clock->Advance(3s);
  // The old average has decayed to nothing; one tick moves it towards 50/5 s.
  EXPECT_NEAR(lazy.Rate1(), 10 * (1 - std::exp(-5.0 / 60)), 1e-9);
}

TEST(Meter, StopFreezesIt) {
  auto clock = std::make_shared<rt::FakeClock>();
  StandardMeter m(clock);
  m.Mark(25);
  clock->Advance(5s);
  // Stopping freezes the mean as well: it stays at 25 / 5 = 5 although the clock runs on for a
  // minute, and the 100 marks made later are not counted.
  m.Stop();
  const MeterSnapshot stopped = m.Snapshot();
  m.Mark(100);
  clock->Advance(1min);
  const MeterSnapshot later = m.Snapshot();
  EXPECT_EQ(later.count, 25);
  EXPECT_EQ(later.rate1, stopped.rate1);
  EXPECT_EQ(later.rateMean, stopped.rateMean);
  EXPECT_DOUBLE_EQ(later.rate1, 5);
}

TEST(SampleSnapshot, Percentiles) {
  std::vector<int64_t> hundred;
  for (int64_t v = 100; v >= 1; --v) hundred.push_back(v);  // unsorted on purpose
  struct Case {
    const char* name;
    std::vector<int64_t> values;
    double p, want;
  };
  // The position is p * (n + 1), counted from 1 in sorted order, with interpolation between
  // neighbours. For 1, 5, 9 and 0.6 it is 2.4, so the result is 5 + 0.4 * 4 = 6.6. Positions below
  // 1 give the smallest value (0.2 * 4 = 0.8) and those from n upwards the largest (0.999 * 101 =
  // 100.899).
  const Case cases[] = {
      {"1..100 median", hundred, 0.5, 50.5},
      {"1..100 75%", hundred, 0.75, 75.75},
      {"1..100 95%", hundred, 0.95, 95.95},
      {"1..100 99%", hundred, 0.99, 99.99},
      {"1..100 99.9% is past the end", hundred, 0.999, 100},
      {"small set below the first position", {9, 1, 5}, 0.2, 1},
      {"small set on a position", {9, 1, 5}, 0.5, 5},
      {"small set between positions", {9, 1, 5}, 0.6, 6.6},
      {"small set at the last position", {9, 1, 5}, 0.75, 9},
      {"single value", {7}, 0.5, 7},
      {"empty", {}, 0.5, 0},
  };
  for (const Case& c : cases) {
    // The count is passed apart from the values because a sample may have seen more values than it
    // kept.
    SampleSnapshot s(static_cast<int64_t>(c.values.size()), c.values);
    EXPECT_NEAR(s.Percentile(c.p), c.want, 1e-9) << c.name;
  }
  const SampleSnapshot s(100, hundred);
  EXPECT_EQ(s.Min(), 1);
  EXPECT_EQ(s.Max(), 100);
  EXPECT_DOUBLE_EQ(s.Mean(), 50.5);
  // The variance of 1 to n, divided by n and not by n - 1, is (n * n - 1) / 12; for 100 that is
  // 833.25.
  EXPECT_NEAR(s.StdDev(), std::sqrt((100.0 * 100 - 1) / 12), 1e-9);
  const double ps[] = {0.5, 0.999};
  EXPECT_EQ(s.Percentiles(ps), (std::vector<double>{50.5, 100}));
  const SampleSnapshot empty;
  EXPECT_EQ(empty.Min(), 0);
  EXPECT_EQ(empty.Mean(), 0);
  EXPECT_EQ(empty.StdDev(), 0);
}

TEST(ExpDecaySample, KeepsAllWhileRoomAndCountsEverything) {
  auto clock = std::make_shared<rt::FakeClock>();
  ExpDecaySample s(clock, 128, 0.1);
  for (int64_t v = 1; v <= 100; ++v) s.Update(v);
  SampleSnapshot snap = s.Snapshot();
  EXPECT_EQ(snap.Count(), 100);
  ASSERT_EQ(snap.Values().size(), 100u);
  EXPECT_EQ(snap.Values().front(), 1);
  EXPECT_EQ(snap.Values().back(), 100);
  // Many at once count the same as one by one.
  std::vector<int64_t> many(1000);
  std::iota(many.begin(), many.end(), 1);
  s.UpdateMany(many);
  snap = s.Snapshot();
  // The count goes on past the capacity: 100 + 1000 updates seen, 128 values held.
  EXPECT_EQ(snap.Count(), 1100);
  EXPECT_EQ(snap.Values().size(), 128u);
}

TEST(ExpDecaySample, FavoursRecentValues) {
  auto clock = std::make_shared<rt::FakeClock>();
  ExpDecaySample s(clock, 10, 0.1);
  for (int i = 0; i < 1000; ++i) s.Update(0);
  // Ten minutes later a new value weighs e^60 times an old one.
  clock->Advance(10min);
  for (int i = 0; i < 10; ++i) s.Update(1);
  // Ten new values fill the ten places, so none of the thousand zeros may survive.
  EXPECT_EQ(s.Snapshot().Values(), std::vector<int64_t>(10, 1));
}

TEST(ExpDecaySample, StaysFiniteAfterALongPause) {
  auto clock = std::make_shared<rt::FakeClock>();
  ExpDecaySample s(clock, 10, 0.1);
  for (int i = 0; i < 10; ++i) s.Update(1);
  // e^(0.1 * 10 days) would overflow without moving the landmark first.
  clock->Advance(24h * 10);
  for (int i = 0; i < 10; ++i) s.Update(2);
  EXPECT_EQ(s.Snapshot().Values(), std::vector<int64_t>(10, 2));
  clock->Advance(30min);
  for (int i = 0; i < 10; ++i) s.Update(3);
  const auto v = s.Snapshot().Values();
  EXPECT_GT(std::count(v.begin(), v.end(), 3), 5) << "values half an hour newer weigh e^180 times more";
}

TEST(Timer, RecordsDurationsAndTheirRate) {
  auto clock = std::make_shared<rt::FakeClock>();
  StandardTimer t(clock);
  t.Update(3ms);
  const rt::Time start = clock->Now();
  clock->Advance(7ms);
  t.UpdateSince(start);
  // The timed function moves the clock itself, so exactly 5 ms is measured.
  t.Time([&] { clock->Advance(5ms); });
  // The two earlier steps took 7 + 5 = 12 ms, so this lands exactly on the first 5 s tick and the
  // three updates give a rate of 3 / 5.
  clock->Advance(5s - 12ms);
  const TimerSnapshot s = t.Snapshot();
  EXPECT_EQ(t.Count(), 3);
  EXPECT_EQ(s.durations.Count(), 3);
  // Durations are kept in nanoseconds. They were recorded as 3, 7 and 5 ms, and the snapshot
  // returns them in ascending order.
  EXPECT_EQ(s.durations.Values(), (std::vector<int64_t>{3000000, 5000000, 7000000}));
  EXPECT_EQ(s.rates.count, 3);
  EXPECT_DOUBLE_EQ(s.rates.rate1, 3.0 / 5);
  t.Stop();
  t.Update(1ms);
  EXPECT_EQ(t.Snapshot().rates.count, 3) << "a stopped timer's meter no longer counts";
}

}  // namespace
}  // namespace pivra::metrics
