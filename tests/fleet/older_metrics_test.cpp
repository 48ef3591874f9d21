/*
 * Exercises metric records at three levels: the bounded newest-first queue with the merge it uses
 * when full, the mapping of provider answers into one record, and the running task that samples on
 * ticks and sends with back-off. The task tests run on a second thread over a fake clock, and
 * FakeSender records each call and answers as the test orders. Time is moved once the task's loops
 * are parked on timers, so the outcome does not hang on thread speed. Each sample carries its own
 * number as ingest counter, so lists and sums of counters show which records were sent or merged.
 */
#include "fleet/older_metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pivralog/logger.h"
#include "rt/clock.h"
#include "support/json_log.h"
#include "support/time_zone.h"

namespace pivra::fleet {
namespace {

using namespace std::chrono_literals;
using fleetapi::MetricEvent;

// Events and batches are fixed multiples of the bytes, so a swapped figure shows up, and sums stay
// in proportion: Src(1) merged with Src(10) has the figures of Src(11), that is 11, 110 and 1100.
fleetapi::LogSource Src(std::string name, uint64_t bytes, std::vector<fleetapi::LogSourceError> errors = {}) {
  return {.SourceName = std::move(name),
          .SourceType = "file",
          .Token = "",
          .SinkType = "hec",
          .Parser = "",
          .CollectedBytes = bytes,
          .CollectedEvents = bytes * 10,
          .CollectedBatches = bytes * 100,
          .Errors = std::move(errors)};
}

// A record told apart by its ingest counter.
MetricEvent Rec(uint64_t n) {
  MetricEvent ev;
  ev.IngestCounter = n;
  ev.Version = "v" + std::to_string(n);
  ev.LogSources = {Src("s", n)};
  // Filled in so that a merge which drops the diagnostics can be told from one which keeps them.
  ev.Diagnostics = {{"problem", std::to_string(n)}};
  return ev;
}

// Queue numbers from oldest to newest, the order in which items() holds them.
std::vector<uint64_t> Numbers(const lifoQueue<MetricEvent>& q) {
  std::vector<uint64_t> out;
  for (const auto& it : q.items()) out.push_back(it.i);
  return out;
}

TEST(LifoQueue, ServesNewestFirstAndTakesAHandedBackRecordUnderItsOwnNumber) {
  lifoQueue<MetricEvent> q(Metrics::kQueueLimit, Combine);
  for (uint64_t n = 1; n <= 3; ++n) q.insert(n, Rec(n));
  auto taken = q.removeLast();
  EXPECT_EQ(taken.i, 3u);
  // The number goes back with the record, because insert places by number and not by time of
  // arrival; a fresh number would make a failed record look like the newest.
  q.insert(taken.i, std::move(taken.value));  // the send failed
  EXPECT_EQ(Numbers(q), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(q.last().value.IngestCounter, 3u);

  // A record sampled while 3 was away stays newer than 3.
  taken = q.removeLast();
  // Record 4 arrives while 3 is out, so putting 3 back has to place it before the end of the
  // queue.
  q.insert(4, Rec(4));
  q.insert(taken.i, std::move(taken.value));
  EXPECT_EQ(Numbers(q), (std::vector<uint64_t>{1, 2, 3, 4}));

  q.insert(2, Rec(99));  // a number already queued is never queued twice
  EXPECT_EQ(Numbers(q), (std::vector<uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(q.items()[1].value.IngestCounter, 2u);

  // Taking from the end until the queue is empty also proves that the refused Rec(99) left no
  // second entry behind.
  std::vector<uint64_t> served;
  while (!q.empty()) served.push_back(q.removeLast().value.IngestCounter);
  EXPECT_EQ(served, (std::vector<uint64_t>{4, 3, 2, 1}));
}

TEST(LifoQueue, WhenFullMergesTheTwoOldest) {
  lifoQueue<MetricEvent> q(Metrics::kQueueLimit, Combine);
  // Fills the queue exactly to its limit; the insert of 1001 is the first one that has to make
  // room.
  for (uint64_t n = 1; n <= 1000; ++n) q.insert(n, Rec(n));
  q.insert(1001, Rec(1001));
  ASSERT_EQ(q.size(), 1000u);
  const auto& oldest = q.items().front();
  // Records 1 and 2 became one under the newer number: counters 1 + 2 = 3, version "v2", and one
  // source "s" with 3 bytes. The newest end is untouched, so an outage costs detail in the oldest
  // records first.
  EXPECT_EQ(oldest.i, 2u);
  EXPECT_EQ(oldest.value.IngestCounter, 3u);
  EXPECT_EQ(oldest.value.Version, "v2");
  ASSERT_EQ(oldest.value.LogSources.size(), 1u);
  EXPECT_EQ(oldest.value.LogSources[0].CollectedBytes, 3u);
  EXPECT_TRUE(oldest.value.Diagnostics.empty());
  EXPECT_EQ(q.last().i, 1001u);

  // A handed-back record older than every queued one joins the oldest.
  q.insert(1, Rec(1000000));
  ASSERT_EQ(q.size(), 1000u);
  EXPECT_EQ(q.items().front().i, 2u);
  // 3 from the earlier merge plus 1000000. Number 1 is below the front's 2, so the front keeps its
  // number and version and only gains the figures; record 3 is not drawn into the merge.
  EXPECT_EQ(q.items().front().value.IngestCounter, 1000003u);
  EXPECT_EQ(q.items().front().value.Version, "v2") << "the queued record is the newer one";
  EXPECT_EQ(q.items()[1].i, 3u);
}

// The argument order decides which side is newer. Identity, status, activity and management errors
// come from the second argument, the ingest counter is the sum 5 + 7 = 12, and diagnostics are
// dropped.
TEST(Combine, TakesTheNewerIdentitySumsTheFiguresAndDropsProblems) {
  MetricEvent older = Rec(5);
  older.MachineID = "m-old";
  older.ManagementErrors = {"old error"};
  older.LastActivity = "2024-05-01T12:00:00Z";
  older.LogSources = {Src("both", 1, {{"x", "older"}}), Src("only-older", 2)};
  MetricEvent newer = Rec(7);
  newer.MachineID = "m-new";
  newer.System = "sys";
  newer.Hostname = "host";
  newer.Status = "Running";
  newer.LastActivity = "2024-05-01T12:01:00Z";
  newer.ManagementErrors = {"new error"};
  newer.LogSources = {Src("only-newer", 4), Src("both", 10, {{"y", "newer"}})};
  // Differs from the older side's "hec", to show which sink type survives when both records have
  // the source.
  newer.LogSources[1].SinkType = "quorvane";

  MetricEvent m = Combine(older, newer);
  EXPECT_EQ(m.MachineID, "m-new");
  EXPECT_EQ(m.System, "sys");
  EXPECT_EQ(m.Version, "v7");
  EXPECT_EQ(m.Hostname, "host");
  EXPECT_EQ(m.Status, "Running");
  EXPECT_EQ(m.LastActivity, "2024-05-01T12:01:00Z");
  EXPECT_EQ(m.ManagementErrors, std::vector<std::string>{"new error"});
  EXPECT_EQ(m.IngestCounter, 12u);
  EXPECT_TRUE(m.Diagnostics.empty());

  // Bytes 1 + 10 = 11, with events and batches in step. Source errors, unlike management errors,
  // are kept from both sides, the older ones first.
  fleetapi::LogSource both = Src("both", 11, {{"x", "older"}, {"y", "newer"}});
  both.SinkType = "quorvane";
  // The expected order is by name, although neither input list was sorted.
  EXPECT_EQ(m.LogSources, (std::vector<fleetapi::LogSource>{both, Src("only-newer", 4), Src("only-older", 2)}));
}

// Within one list the same name means a newer state of the same source, so the result is 5 and not
// the sum 6. Figures are added only across the two records.
TEST(Combine, ALaterSourceOfOneListReplacesAnEarlierOneOfTheSameName) {
  auto merged = combineSources({}, {Src("a", 1), Src("a", 5)});
  EXPECT_EQ(merged, std::vector<fleetapi::LogSource>{Src("a", 5)});
}

// Apart from the ingest counter the answers are fixed, so records differ just by their number
// unless a test moves lastActivity.
class FakeMetricsProvider : public telemetry::MetricsProvider {
 public:
  std::string Hostname() const override { return "host-1"; }
  // Counts up inside a const method, hence the mutable field. It is atomic because the task's
  // thread samples while the test reads the count. The first sample gets 1.
  uint64_t IngestCounter() const override { return ++ingest; }
  rt::Time LastActivity() const override { return lastActivity; }
  std::string MachineID() const override { return "machine-1"; }
  std::string Status() const override { return "Running"; }
  std::string System() const override { return "Debian 12 (amd64)"; }
  std::string Version() const override { return "1.2.3"; }

  // Each sample gets the next number, so records are told apart.
  mutable std::atomic<uint64_t> ingest{0};
  rt::Time lastActivity = rt::Time(1714564800s);
};

class FakeReports : public PipelineReportProvider {
 public:
  ProcessedReport ProcessReport(const rt::Context&) override {
    ++calls;
    return report;
  }
  ProcessedReport report;
  // Atomic for the same reason: the task's thread counts and the test's thread reads.
  std::atomic<int> calls{0};
};

// The base class supplies SetTZ; the text of LastActivity depends on the local time zone.
class SampleTest : public testing::TimeZoneTest {};

TEST_F(SampleTest, MapsTheProvidersIntoOneRecord) {
  FakeMetricsProvider provider;
  FakeReports reports;
  LogSource a{.name = "a", .typ = "syslog", .token = "tok", .sinkType = "hec", .parser = "json",
              .published = {100, 10, 1}, .errors = {{"stream-1", "broken"}}};
  // Published figures are left at zero and the strings empty, to show that such a source is still
  // listed with its zeros.
  LogSource b{.name = "b", .typ = "file", .token = "", .sinkType = "quorvane", .parser = "",
              .published = {}, .errors = {}};
  reports.report = {{a, b}, {{"sink x", "refused"}}};
  auto feature = std::make_shared<telemetry::ServerFeature>("reportMetrics");
  // Sample is called directly here, without Run, so the sender and the token function can stay
  // null. The two objects differ in the error function, which is set in one and empty in the
  // other.
  Metrics withErrors(nullptr, nullptr, [] { return std::vector<std::string>{"poll failed"}; }, feature,
                     pivralog::Logger());
  Metrics without(nullptr, nullptr, {}, feature, pivralog::Logger());

  SetTZ("UTC0");
  MetricEvent ev = withErrors.Sample(rt::Context::Background(), provider, reports);
  EXPECT_EQ(reports.calls.load(), 1);
  EXPECT_EQ(ev.MachineID, "machine-1");
  EXPECT_EQ(ev.System, "Debian 12 (amd64)");
  EXPECT_EQ(ev.Version, "1.2.3");
  EXPECT_EQ(ev.Hostname, "host-1");
  EXPECT_EQ(ev.Status, "Running");
  EXPECT_EQ(ev.IngestCounter, 1u);
  EXPECT_EQ(ev.LastActivity, "2024-05-01T12:00:00Z");
  EXPECT_EQ(ev.ManagementErrors, std::vector<std::string>{"poll failed"});
  EXPECT_EQ(ev.Diagnostics, (std::vector<diagnostics::Problem>{{"sink x", "refused"}}));
  using LS = fleetapi::LogSource;
  EXPECT_EQ(ev.LogSources, (std::vector<LS>{
                               {"a", "syslog", "tok", "hec", "json", 100, 10, 1, {{"stream-1", "broken"}}},
                               {"b", "file", "", "quorvane", "", 0, 0, 0, {}},
                           }));

  // An empty report and no error function give empty lists instead of a failure. The counter is 2
  // because both objects sample the same provider.
  reports.report = {};
  ev = without.Sample(rt::Context::Background(), provider, reports);
  EXPECT_TRUE(ev.ManagementErrors.empty());
  EXPECT_TRUE(ev.LogSources.empty());
  EXPECT_EQ(ev.IngestCounter, 2u);
}

TEST_F(SampleTest, LastActivityIsInWholeSecondsWithTheLocalOffset) {
  struct Case {
    const char* tz;
    rt::Duration after;
    const char* want;
  };
  // POSIX zone strings count the offset westwards, so "XST-5:30" lies ahead of UTC and "XST3"
  // behind it. Fractions are cut, not rounded: 12:00:00 plus 1500 ms gives second 01, and 999 ms
  // stays at 00.
  const Case cases[] = {
      {"UTC0", 0s, "2024-05-01T12:00:00Z"},
      {"UTC0", 999ms, "2024-05-01T12:00:00Z"},
      {"XST-5:30", 1500ms, "2024-05-01T17:30:01+05:30"},
      {"XST3", 0s, "2024-05-01T09:00:00-03:00"},
  };
  FakeReports reports;
  Metrics m(nullptr, nullptr, {}, std::make_shared<telemetry::ServerFeature>("reportMetrics"), pivralog::Logger());
  for (const auto& c : cases) {
    SetTZ(c.tz);
    FakeMetricsProvider provider;
    provider.lastActivity += c.after;
    EXPECT_EQ(m.Sample(rt::Context::Background(), provider, reports).LastActivity, c.want) << c.tz;
  }
}

// A fleet-management client whose answer the test decides.
class FakeSender : public MetricsSender {
 public:
  struct Call {
    MetricEvent event;
    std::string token;
    int apiVersion;
    rt::Time at;
    bool failed;
  };
  explicit FakeSender(rt::Clock& clock) : clock_(clock) {}

  // Records the call, waits while held, then answers by `down`.
  Error Metrics(const rt::Context&, const std::string& token, const MetricEvent& event, int apiVersion) override {
    std::unique_lock lk(mu_);
    calls_.push_back({event, token, apiVersion, clock_.Now(), false});
    // Kept as an index, since the vector may grow and move its elements while the wait below has
    // released the mutex.
    const size_t i = calls_.size() - 1;
    cv_.notify_all();
    // When not held, the condition is true at once and the mutex stays locked from recording to
    // answering, so a reader sees the final `failed`. While held, the wait gives up the mutex and
    // the test can already see the call, with `failed` still false.
    cv_.wait(lk, [&] { return !hold_; });
    // Read after the hold ends, so a test can still choose the answer for a call that is in
    // progress.
    calls_[i].failed = down.load();
    return calls_[i].failed ? Error::New("connection refused") : Error();
  }
  void Hold(bool hold) {
    std::lock_guard lk(mu_);
    hold_ = hold;
    cv_.notify_all();
  }

  // Waits until n calls were made; the calls so far.
  std::vector<Call> WaitCalls(size_t n) {
    std::unique_lock lk(mu_);
    // The limit is ten seconds of real time, independent of the fake clock, so that a missing call
    // ends in a test failure and not in a hang.
    EXPECT_TRUE(cv_.wait_for(lk, 10s, [&] { return calls_.size() >= n; })) << "waited for call " << n;
    return calls_;
  }
  // Waits for call n (counted from 1); nullopt when it does not come.
  std::optional<Call> WaitCall(size_t n) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, 10s, [&] { return calls_.size() >= n; })) {
      ADD_FAILURE() << "waited for call " << n;
      return std::nullopt;
    }
    return calls_[n - 1];
  }
  std::vector<Call> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

  std::atomic<bool> down{false};

 private:
  rt::Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  bool hold_ = false;
};

// Runs a Metrics sender on its own thread over a fake clock.
struct SenderRig {
  explicit SenderRig(Metrics::Sampling sampling, rt::Duration interval = 60s, bool ingestToken = false) {
    // The kind of token decides the API version the sender sees: the tests expect 1 with the
    // ingest token and 2 with the access token.
    MetricsTokenFunc token = [ingestToken]() -> std::unique_ptr<MetricsToken> {
      if (ingestToken) return std::make_unique<MetricsIngestToken>("ingest-token");
      return std::make_unique<MetricsAccessToken>("access-token");
    };
    metrics.emplace(sender, std::move(token), ErrorTextFunc{}, feature,
                    pivralog::Logger(log, pivralog::Level::Debug), interval, sampling);
  }
  // Also runs when an ASSERT leaves a test early. The thread uses the members, so it must end
  // before they are destroyed, and destroying a joinable std::thread would terminate the program.
  // Tests that joined already are covered by the joinable check.
  ~SenderRig() {
    cancel();
    if (runner.joinable()) runner.join();
  }

  void Start() {
    runner = std::thread([this] { runErr = metrics->Run(ctx, provider, reports); });
  }
  // Advances in steps of one second, each once the tasks are parked on
  // `parked` timers (2 while the send loop pauses after failures).
  void Step(int seconds, size_t parked) {
    for (int i = 0; i < seconds; ++i) {
      // Moving the clock before the loops are parked could jump over a timer not yet set. The last
      // wait after the loop lets the work of the final second settle before the test looks at it.
      ASSERT_TRUE(clock->WaitForWaiters(parked));
      clock->Advance(1s);
    }
    ASSERT_TRUE(clock->WaitForWaiters(parked));
  }

  std::shared_ptr<rt::FakeClock> clock = std::make_shared<rt::FakeClock>(rt::Time(1714564800s));
  // Built from *clock, so it has to be declared after the clock.
  std::shared_ptr<FakeSender> sender = std::make_shared<FakeSender>(*clock);
  std::shared_ptr<telemetry::ServerFeature> feature = std::make_shared<telemetry::ServerFeature>("reportMetrics");
  std::shared_ptr<testing::JSONLogCapture> log = std::make_shared<testing::JSONLogCapture>();
  FakeMetricsProvider provider;
  FakeReports reports;
  std::optional<Metrics> metrics;
  std::pair<rt::Context, rt::CancelFunc> cc = rt::WithCancel(rt::WithClock(rt::Context::Background(), clock));
  rt::Context& ctx = cc.first;
  rt::CancelFunc& cancel = cc.second;
  std::thread runner;
  // Written by the runner thread; read it after the join.
  Error runErr;
};

// Ends the send loop's pause after the last failed call: the back-off has
// reached its 60 s.
void EndPause(SenderRig& r) {
  ASSERT_TRUE(r.clock->WaitForWaiters(2));
  // Counts from the last failed call, not from now. After an hour's outage the last retry is at
  // 3543 s, so the pause ends at 3603 s and the clock moves by 3 s.
  r.clock->Advance(r.sender->Calls().back().at + 60s - r.clock->Now());
}

// The ingest counters of the successful sends once they add up to `total`.
std::vector<uint64_t> SentUntil(FakeSender& sender, size_t from, uint64_t total) {
  std::vector<uint64_t> sent;
  uint64_t sum = 0;
  // `from` is the number of calls made before, so reading starts at the next one. Merged records
  // carry the sum of their counters, so the total is reached however many merges took place.
  for (size_t n = from + 1; sum < total; ++n) {
    auto call = sender.WaitCall(n);
    if (!call) break;
    if (!call->failed) {
      sent.push_back(call->event.IngestCounter);
      sum += sent.back();
    }
  }
  return sent;
}

TEST(MetricsSenderTask, SamplesOnlyWhileTheFeatureIsKnownAndDisabled) {
  SenderRig r(Metrics::Sampling::kWhileFeatureDisabled);
  r.Start();
  r.Step(180, 1);  // ticks at 0, 60, 120, 180 while not yet known
  EXPECT_EQ(r.reports.calls.load(), 0);

  r.feature->SetDisabled();
  r.sender->down = true;
  r.Step(60, 1);
  auto calls = r.sender->WaitCalls(1);
  EXPECT_EQ(calls[0].event.IngestCounter, 1u);
  EXPECT_EQ(calls[0].token, "access-token");
  EXPECT_EQ(calls[0].apiVersion, 2);
  r.Step(60, 2);  // a second record while the first is refused
  EXPECT_EQ(r.reports.calls.load(), 2);

  // Enabled: no more samples, but what is queued still goes, newest first.
  r.feature->SetEnabled();
  r.sender->down = false;
  // Both loops are parked and the clock stands still, so no retry can slip in between changing the
  // answer and counting the calls.
  const size_t failed = r.sender->Calls().size();
  r.Step(180, 1);
  EXPECT_EQ(SentUntil(*r.sender, failed, 2 + 1), (std::vector<uint64_t>{2, 1}));
  EXPECT_EQ(r.reports.calls.load(), 2);
  r.cancel();
  r.runner.join();
  // Being cancelled is the normal end of Run and gives no error.
  EXPECT_FALSE(r.runErr) << r.runErr.Message();
}

TEST(MetricsSenderTask, EveryTickSamplingNeedsNoFeatureAndSendsTheIngestToken) {
  SenderRig r(Metrics::Sampling::kEveryTick, 60s, /*ingestToken=*/true);
  r.Start();
  auto calls = r.sender->WaitCalls(1);  // the first tick comes at once
  EXPECT_EQ(calls[0].at, r.clock->Now());
  EXPECT_EQ(calls[0].token, "ingest-token");
  EXPECT_EQ(calls[0].apiVersion, 1);
  r.Step(60, 1);
  calls = r.sender->WaitCalls(2);
  EXPECT_EQ(calls[1].event.IngestCounter, 2u);
  r.cancel();
  r.runner.join();  // the send loop has logged its last send
  EXPECT_EQ(r.log->Messages("debug"), (std::vector<std::string>{"Sent metric event", "Sent metric event"}));
}

TEST(MetricsSenderTask, AfterAnOutageSendsNewestFirst) {
  SenderRig r(Metrics::Sampling::kEveryTick);
  const rt::Time start = r.clock->Now();
  r.sender->down = true;
  r.Start();
  // Two waiters in each step: the sampler's tick and the pause of the send loop.
  r.Step(3600, 2);  // an hour: samples at 0, 60, ..., 3600
  auto failed = r.sender->Calls();
  EXPECT_GE(failed.size(), 60u);
  for (const auto& c : failed) {
    // Every retry takes the newest record of its time.
    EXPECT_EQ(c.event.IngestCounter, static_cast<uint64_t>(1 + (c.at - start) / 60s)) << c.event.IngestCounter;
  }

  r.sender->down = false;
  EndPause(r);
  ASSERT_TRUE(r.clock->WaitForWaiters(1));
  const uint64_t samples = r.provider.ingest.load();
  EXPECT_GE(samples, 61u);
  std::vector<uint64_t> want;
  for (uint64_t n = samples; n >= 1; --n) want.push_back(n);
  // With 61 samples the counters add up to 61 * 62 / 2 = 1891, and they must arrive as 61, 60,
  // ..., 1.
  EXPECT_EQ(SentUntil(*r.sender, failed.size(), samples * (samples + 1) / 2), want);
}

TEST(MetricsSenderTask, AHandedBackRecordStaysBehindOneSampledMeanwhile) {
  SenderRig r(Metrics::Sampling::kEveryTick);
  r.sender->Hold(true);
  r.sender->down = true;
  r.Start();
  r.sender->WaitCalls(1);  // record 1 is on its way
  // One waiter is the sampler alone, since the send loop is blocked inside the held call and not
  // on the clock.
  ASSERT_TRUE(r.clock->WaitForWaiters(1));
  r.clock->Advance(60s);  // record 2 is sampled meanwhile
  // Parked again means that record 2 is queued; releasing the call earlier could bring record 1
  // back first and test nothing.
  ASSERT_TRUE(r.clock->WaitForWaiters(1));
  r.sender->Hold(false);  // record 1 fails and comes back
  ASSERT_TRUE(r.clock->WaitForWaiters(2));  // paused 1 s
  r.sender->down = false;
  r.clock->Advance(1s);
  EXPECT_EQ(SentUntil(*r.sender, 1, 2 + 1), (std::vector<uint64_t>{2, 1}));
}

TEST(MetricsSenderTask, BacksOffFromOneSecondDoublingToAMinuteAndResetsOnSuccess) {
  // A day between ticks leaves a single record, so every call in the loop is a retry of it and no
  // new sample disturbs the waits.
  SenderRig r(Metrics::Sampling::kEveryTick, 24h);
  const rt::Time start = r.clock->Now();
  r.sender->down = true;
  r.Start();
  const std::vector<int> waits = {1, 2, 4, 8, 16, 32, 60, 60};
  for (size_t i = 0; i < waits.size(); ++i) {
    r.sender->WaitCalls(i + 1);
    ASSERT_TRUE(r.clock->WaitForWaiters(2));
    // Stops one nanosecond short, checks that no retry came, then completes the wait; this pins
    // the length from both sides.
    r.clock->Advance(std::chrono::seconds(waits[i]) - 1ns);
    EXPECT_EQ(r.sender->Calls().size(), i + 1) << "retried early after failure " << i + 1;
    // The retry after the eighth failure is the ninth call and succeeds, which is what resets the
    // back-off.
    if (i + 1 == waits.size()) r.sender->down = false;
    r.clock->Advance(1ns);
  }
  auto calls = r.sender->WaitCalls(waits.size() + 1);
  for (size_t i = 0; i < waits.size(); ++i) {
    EXPECT_EQ(calls[i + 1].at - calls[i].at, std::chrono::seconds(waits[i])) << "wait " << i;
  }
  EXPECT_FALSE(calls.back().failed);

  // After the success the next failure waits 1 s again, then 2 s.
  r.sender->down = true;
  r.clock->Advance(start + 24h - r.clock->Now());  // the next tick samples a record
  r.sender->WaitCalls(waits.size() + 2);
  ASSERT_TRUE(r.clock->WaitForWaiters(2));
  r.clock->Advance(1s);
  calls = r.sender->WaitCalls(waits.size() + 3);
  EXPECT_EQ(calls.back().at - calls[calls.size() - 2].at, 1s);
  ASSERT_TRUE(r.clock->WaitForWaiters(2));

  std::vector<std::string> backOffs;
  for (const auto& l : r.log->With("could not send metric event")) {
    EXPECT_EQ(l.value("level", ""), "warn");
    EXPECT_EQ(l.value("error", ""), "connection refused");
    backOffs.push_back(l.value("backOff", ""));
  }
  // Eight waits from the first outage and two from the second, each logged as a warning with its
  // length.
  EXPECT_EQ(backOffs, (std::vector<std::string>{"1s", "2s", "4s", "8s", "16s", "32s", "1m0s", "1m0s", "1s", "2s"}));
}

TEST(MetricsSenderTask, KeepsAtMostAThousandRecordsAndEveryByte) {
  SenderRig r(Metrics::Sampling::kWhileFeatureDisabled, 1s);
  r.feature->SetDisabled();
  r.sender->down = true;
  r.Start();
  r.Step(1100, 2);
  // Sampling has to stop here: EndPause moves the clock by many seconds, and with a tick each
  // second that would add records and change the expected sum.
  r.feature->SetEnabled();  // no more samples from here
  const uint64_t samples = r.provider.ingest.load();
  ASSERT_EQ(samples, 1101u);
  const size_t before = r.sender->Calls().size();

  r.sender->down = false;
  EndPause(r);
  auto sent = SentUntil(*r.sender, before, samples * (samples + 1) / 2);
  uint64_t sum = 0;
  for (auto n : sent) sum += n;
  // The ticks at 0 to 1100 s give 1101 records for 1000 places, so 101 merges. The counters must
  // still add up to 1101 * 1102 / 2 = 606651.
  EXPECT_EQ(sum, samples * (samples + 1) / 2) << "no figure is lost by merging";
  EXPECT_EQ(sent.size(), Metrics::kQueueLimit);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front(), samples) << "the newest first";
}

}  // namespace
}  // namespace pivra::fleet
