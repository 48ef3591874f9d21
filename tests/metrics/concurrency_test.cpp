// Every kind updated from several threads while others read, tick the clock
// and change the registry. Meant for TSan; the counts must come out exact.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "metrics/ingest.h"
#include "metrics/json.h"
#include "metrics/metrics.h"
#include "rt/clock.h"

namespace pivra::metrics {
namespace {

using namespace std::chrono_literals;

constexpr int kThreads = 8;
constexpr int kPerThread = 5000;

// Shutdown order matters for the exact totals: the writers are joined first, then the flag stops
// the ticker and the reader, and the ingest counter is drained once more when nobody else can
// touch it.
TEST(Concurrency, UpdatesFromManyThreads) {
  auto clock = std::make_shared<rt::FakeClock>();
  auto root = NewRegistry();
  const auto ctx = WithRegistry(rt::WithClock(rt::Context::Background(), clock), root);
  auto counter = NewCounter(ctx, "c");
  auto gauge = NewGauge(ctx, "g");
  auto ewma = NewGaugeEWMAFloat64(ctx, "e", 0.1);
  auto meter = NewMeter(ctx, "m");
  auto hist = NewHistogram(ctx, "h");
  auto timer = NewTimer(ctx, "t");
  (void)GetAndResetIngestCounter();

  std::atomic<bool> done{false};
  // Sums what each reset returned. An update falls either into one of the reader's portions or
  // into the final one, so the sum must reach 3 * 40000 = 120000 with nothing lost or counted
  // twice.
  std::atomic<uint64_t> ingestRead{0};
  // Readers and the clock race with the writers: ticks are caught up on both
  // paths, snapshots copy the samples, registrations come and go.
  std::thread ticker([&] {
    while (!done.load()) {
      clock->Advance(1s);
      std::this_thread::yield();
    }
  });
  std::thread reader([&] {
    int i = 0;
    while (!done.load()) {
      auto [json, err] = MetricsJSON(*root);
      EXPECT_FALSE(err);
      EXPECT_FALSE(json.empty());
      // Cancelling the child context takes its registry out of the root again. The name cycles
      // through three values, so a prefix is registered anew soon after it was dropped.
      auto [c, cancel] = rt::WithCancel(ctx);
      NewMeter(WithPrefixChildRegistry(c, "tmp", std::to_string(i++ % 3)), "m")->Mark(1);
      cancel();
      ingestRead += GetAndResetIngestCounter();
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kThreads; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerThread; ++i) {
        // Each pass adds a net 1, so the final count equals the number of passes, 8 * 5000 =
        // 40000.
        counter->Inc(2);
        counter->Dec(1);
        gauge->Update(w);
        ewma->Update(1 + w % 2);
        meter->Mark(1);
        hist->Update(i);
        timer->Update(std::chrono::nanoseconds(i));
        AddIngestCounter(3);
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  ticker.join();
  reader.join();
  ingestRead += GetAndResetIngestCounter();

  constexpr int64_t kTotal = int64_t{kThreads} * kPerThread;
  EXPECT_EQ(counter->Count(), kTotal);
  // Which writer stored last is open, so the gauge may hold any index from 0 to 7. The average is
  // fed with 1 and 2 alone and cannot leave that range.
  EXPECT_GE(gauge->Value(), 0);
  EXPECT_LT(gauge->Value(), kThreads);
  EXPECT_GE(ewma->Value(), 1);
  EXPECT_LE(ewma->Value(), 2);
  EXPECT_EQ(meter->Count(), kTotal);
  EXPECT_EQ(hist->Count(), kTotal);
  // The sample keeps 128 values however many arrive, while the count above covers all 40000.
  EXPECT_EQ(hist->Snapshot().Values().size(), 128u);
  EXPECT_EQ(timer->Count(), kTotal);
  EXPECT_EQ(timer->Snapshot().rates.count, kTotal);
  EXPECT_EQ(ingestRead.load(), uint64_t{3} * kTotal);
  EXPECT_EQ(root->All().size(), 6u) << "the temporary meters are all gone";
}

TEST(IngestCounter, ReadingResetsIt) {
  (void)GetAndResetIngestCounter();
  AddIngestCounter(5);
  // A value beyond 32 bits shows that the sum is kept in full width.
  AddIngestCounter(uint64_t{1} << 40);
  EXPECT_EQ(GetAndResetIngestCounter(), (uint64_t{1} << 40) + 5);
  EXPECT_EQ(GetAndResetIngestCounter(), 0u);
}

}  // namespace
}  // namespace pivra::metrics
