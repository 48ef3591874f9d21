// How the memory queue fills buffers, flushes them, pauses, drops and warns.
#include <gtest/gtest.h>

#include <future>

#include "queue/memqueue/memqueue_fixture.h"

namespace pivra::memqueue::testing {
namespace {

TEST_F(MemQueueTest, LimitsAndFullActions) {
  struct Case {
    domain::UpstreamLimits given;
    std::string action;
    domain::UpstreamLimits want;
    bool discards;
  };
  const Case cases[] = {
      {{0, 0}, "pause", {kMiB, 0}, false},
      {{1000, 200}, "deleteOldest", {1000, 200}, true},
      {{3 * kMiB, -1}, "pause", {kMiB, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action + " " + std::to_string(c.given.MaxBatchSize));
    auto q = NewQueue(ctx_, "main", 1000, 1, c.action, Options{c.given, metrics_, logger_});
    EXPECT_EQ(q->ID(), "main");
    EXPECT_EQ(q->Limits(), c.want);
    EXPECT_EQ(q->DiscardsOnFull(), c.discards);
    EXPECT_EQ(q->GetFreespace(), kMiB);
  }
}

// Which batches (by index) are handed out at once, and which only once the
// flush time-out has passed.
TEST_F(MemQueueTest, BuffersHoldWholeBatchesUpToTheBatchLimit) {
  struct Case {
    const char* name;
    std::vector<int64_t> sizes;
    std::vector<std::vector<int>> atOnce;
    std::vector<int> afterTimeout;  // empty: nothing left
  };
  const Case cases[] = {
      {"third does not fit", {400, 400, 400}, {{0, 1}}, {2}},
      {"oversized batch alone", {5000}, {{0}}, {}},
      {"oversized batch flushes the running buffer first", {400, 5000, 400}, {{0}, {1}}, {2}},
      {"reaching the limit exactly flushes", {600, 400, 10}, {{0, 1}}, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = Make(1000);
    auto p = q->Producer();
    auto consumer = q->Consumer();
    for (size_t i = 0; i < c.sizes.size(); i++) {
      ASSERT_TRUE(p->Publish(ctx_, B(static_cast<int>(i), c.sizes[i]), nullptr));
    }
    for (auto& want : c.atOnce) {
      auto b = Take(*consumer);
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(IDsOf(*b), want);
    }
    EXPECT_TRUE(NothingToTake(*consumer));
    clock_->Advance(1000ms);
    if (c.afterTimeout.empty()) {
      EXPECT_TRUE(NothingToTake(*consumer));
    } else {
      auto b = Take(*consumer);
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(IDsOf(*b), c.afterTimeout);
    }
  }
}

TEST_F(MemQueueTest, FlushTimeOutCountsFromTheBuffersFirstBatch) {
  auto q = Make(1000);
  auto p = q->Producer();
  auto consumer = q->Consumer();
  ASSERT_TRUE(p->Publish(ctx_, B(1, 10), nullptr));
  clock_->Advance(600ms);
  ASSERT_TRUE(p->Publish(ctx_, B(2, 10), nullptr));
  clock_->Advance(399ms);
  EXPECT_TRUE(log_->With("flushing due to timeout").empty());
  EXPECT_TRUE(NothingToTake(*consumer));

  clock_->Advance(1ms);
  ASSERT_EQ(log_->With("flushing due to timeout").size(), 1u);
  auto b = Take(*consumer);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(IDsOf(*b), (std::vector<int>{1, 2}));

  // The next buffer gets its own full time-out from its own first batch.
  ASSERT_TRUE(p->Publish(ctx_, B(3, 10), nullptr));
  clock_->Advance(999ms);
  EXPECT_TRUE(NothingToTake(*consumer));
  clock_->Advance(1ms);
  b = Take(*consumer);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(IDsOf(*b), (std::vector<int>{3}));
}

// At its generation's end the queue hands out at once what it holds and
// what comes after, without the flush time-out, and Drain returns once
// consumers took all of it; when its context ends first, it says so.
TEST_F(MemQueueTest, DrainHandsOutAtOnceAndWaitsUntilEverythingWasTaken) {
  auto q = Make(1000);
  auto p = q->Producer();
  auto consumer = q->Consumer();
  ASSERT_TRUE(p->Publish(ctx_, B(1, 10, 3), nullptr));
  ASSERT_TRUE(p->Publish(ctx_, B(2, 10, 4), nullptr));

  auto drained = std::async(std::launch::async, [&] { return q->Drain(bounded_); });
  auto b = Take(*consumer);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(IDsOf(*b), (std::vector<int>{1, 2}));
  ASSERT_EQ(drained.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(drained.get());

  // Draining, a publish is handed out without waiting for the clock.
  ASSERT_TRUE(p->Publish(ctx_, B(3, 10, 2), nullptr));
  b = Take(*consumer);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(IDsOf(*b), (std::vector<int>{3}));

  // Nobody takes: Drain gives up with its context.
  ASSERT_TRUE(p->Publish(ctx_, B(4, 10, 5), nullptr));
  auto [ctx, cancel] = rt::WithTimeout(rt::Context::Background(), 50ms);
  EXPECT_FALSE(q->Drain(ctx));
  cancel();
}

// A size flush stops the timer; a later buffer's timer is not cut short by
// the stopped one.
TEST_F(MemQueueTest, SizeFlushStopsTheTimer) {
  auto q = Make(1000);
  auto p = q->Producer();
  auto consumer = q->Consumer();
  ASSERT_TRUE(p->Publish(ctx_, B(1, 600), nullptr));
  clock_->Advance(500ms);
  ASSERT_TRUE(p->Publish(ctx_, B(2, 400), nullptr));  // flushes by size
  ASSERT_TRUE(p->Publish(ctx_, B(3, 10), nullptr));   // new buffer, due at 1500 ms
  clock_->Advance(600ms);
  auto b = Take(*consumer);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(IDsOf(*b), (std::vector<int>{1, 2}));
  EXPECT_TRUE(NothingToTake(*consumer)) << "batch 3 must wait its own full time-out";
  clock_->Advance(400ms);
  b = Take(*consumer);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(IDsOf(*b), (std::vector<int>{3}));
}

TEST_F(MemQueueTest, PauseHoldsPublishersUntilABufferIsTaken) {
  const char* full = "Memory queue is full. Sources that are sending to this sink are paused until space is available again.";
  auto q = Make(600000);
  auto p = q->Producer();
  auto consumer = q->Consumer();
  ASSERT_TRUE(p->Publish(ctx_, B(1, 10), nullptr));
  clock_->Advance(1000ms);                               // flush list: [10]
  ASSERT_TRUE(p->Publish(ctx_, B(2, 500000), nullptr));  // running buffer
  ASSERT_TRUE(p->Publish(ctx_, B(3, 550000), nullptr));  // flushes 2; holds 1050010 >= 1 MiB
  EXPECT_EQ(log_->With(full).size(), 1u);
  EXPECT_EQ(q->GetFreespace(), kMiB - 1050010);

  // Publishes a 1-byte batch on its own thread, registered under `name`.
  struct Publisher {
    std::atomic<bool> done = false;
    std::atomic<bool> ok = false;
    std::thread t;
  };
  auto start = [&](Publisher& pub, const char* name, int id) {
    pub.t = std::thread([&, name, id] {
      rt::TaskScope scope(name);
      pub.ok = p->Publish(bounded_, B(id, 1), nullptr);
      pub.done = true;
    });
  };
  auto parkedOrDone = [&](Publisher& pub, const char* name) {
    return rt::testing::Eventually([&] {
      if (pub.done) return true;
      auto t = rt::testing::FindTask(name);
      return t && t->waitingOn == "memory queue paused";
    });
  };

  Publisher a;
  start(a, "publisher-a", 4);
  ASSERT_TRUE(parkedOrDone(a, "publisher-a"));
  EXPECT_FALSE(a.done) << "a full paused queue takes nothing";

  // Still at its size after this Get (1050000 bytes held), yet exactly one
  // more batch gets in, and that one pauses the queue again.
  auto b = Take(*consumer);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(IDsOf(*b), (std::vector<int>{1}));
  a.t.join();
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(log_->With(full).size(), 2u);

  Publisher c;
  start(c, "publisher-c", 5);
  ASSERT_TRUE(parkedOrDone(c, "publisher-c"));
  EXPECT_FALSE(c.done) << "only one batch is accepted per taken buffer";

  b = Take(*consumer);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(IDsOf(*b), (std::vector<int>{2}));
  c.t.join();
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(q->GetFreespace(), kMiB - 550002 - 500000) << "the taken buffer counts until its ACK";
  b->ACK();
  EXPECT_EQ(q->GetFreespace(), kMiB - 550002);
}

TEST_F(MemQueueTest, DeleteOldestDropsOnFlushAndCarriesCallbacksForward) {
  auto q = Make(400000, "deleteOldest");
  auto p1 = q->Producer();
  auto p2 = q->Producer();
  auto consumer = q->Consumer();
  ASSERT_TRUE(p1->Publish(ctx_, B(1, 400000, 7), calls_.Cb("p1#1")));
  ASSERT_TRUE(p2->Publish(ctx_, B(2, 400000), calls_.Cb("p2#2")));
  EXPECT_TRUE(log_->With("mem-queue is full, dropping oldest batch as configured").empty());
  ASSERT_TRUE(p1->Publish(ctx_, B(3, 400000), calls_.Cb("p1#3")));  // 1.2 MB held: drop 1

  EXPECT_TRUE(releases_->Has(1));
  EXPECT_FALSE(releases_->Has(2));
  EXPECT_EQ(metrics_->DroppedBytes->Count(), 400000);
  EXPECT_EQ(q->GetFreespace(), kMiB - 800000);
  EXPECT_EQ(metrics_->UsedBytes->Value(), 800000);
  auto info = log_->With("mem-queue is full, dropping oldest batch as configured");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].value("level", ""), "info");
  EXPECT_EQ(info[0].value("count", -1), 7) << "the events dropped";

  auto b = Take(*consumer);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(IDsOf(*b), (std::vector<int>{2}));
  EXPECT_TRUE(calls_.Get().empty());
  b->ACK();
  ASSERT_TRUE(rt::testing::Eventually([&] { return calls_.Size() >= 2; }));
  EXPECT_EQ(calls_.Get(), (std::vector<std::string>{"p2#2", "p1#1"}))
      << "the dropped batch's callback is called with the next buffer's";

  b = Take(*consumer);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(IDsOf(*b), (std::vector<int>{3}));
  b->ACK();
  ASSERT_TRUE(rt::testing::Eventually([&] { return calls_.Size() >= 3; }));
  EXPECT_EQ(calls_.Get().back(), "p1#3");
}

TEST_F(MemQueueTest, DeleteOldestNeverPauses) {
  auto q = Make(300000, "deleteOldest");
  auto p = q->Producer();
  // The buffer just flushed is never the one dropped, however large.
  ASSERT_TRUE(p->Publish(bounded_, B(100, 2 * kMiB), nullptr));
  auto big = Take(*q->Consumer());
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(IDsOf(*big), (std::vector<int>{100}));
  EXPECT_EQ(metrics_->DroppedBytes->Count(), 0);
  big.reset();

  for (int i = 0; i < 20; i++) {
    ASSERT_TRUE(p->Publish(bounded_, B(i, 300000), nullptr)) << "publish " << i << " was held back";
  }
  // From the fourth flush on, each one finds 1.2 MB listed and drops the
  // oldest buffer: three stay.
  EXPECT_EQ(releases_->Size(), 1 + 17u);
  EXPECT_EQ(metrics_->DroppedBytes->Count(), 17 * 300000);
  EXPECT_EQ(q->GetFreespace(), kMiB - 3 * 300000);
  EXPECT_EQ(metrics_->PublishedBytes->Count(), 2 * kMiB + 20 * 300000);
  EXPECT_TRUE(log_->With("Memory queue is full. Sources that are sending to this sink are paused until space is "
                         "available again.")
                  .empty());
}

TEST_F(MemQueueTest, FillWarningsAtHalfAndFourFifths) {
  const std::string pauseSuffix = " If the queue becomes full, sources will be paused until there is space.";
  const std::string dropSuffix =
      " If the queue becomes full, the oldest data will be deleted to make space for new data.";
  // 419431 bytes are 40.00 % of 1 MiB, 629146 are 60.00 %, 891290 are 85.00 %.
  struct Case {
    const char* name;
    std::string action;
    std::vector<int64_t> sizes;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"40 to 60 to 85", "pause", {419431, 209715, 262144},
       {"Memory queue is 60.00 % full." + pauseSuffix, "Memory queue is 85.00 % full." + pauseSuffix}},
      {"40 to 85", "pause", {419431, 471859}, {"Memory queue is 85.00 % full." + pauseSuffix}},
      {"suffix of deleteOldest", "deleteOldest", {419431, 209715}, {"Memory queue is 60.00 % full." + dropSuffix}},
      {"below half", "pause", {419431, 10}, {}},
      // 524288 bytes are exactly half: that fill has been warned about.
      {"from exactly half", "pause", {524288, 104858}, {"Memory queue is 50.00 % full." + pauseSuffix}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_ = std::make_shared<LogCapture>();
    logger_ = pivralog::Logger(log_, pivralog::Level::Trace);
    auto q = Make(0, c.action);
    auto p = q->Producer();
    for (size_t i = 0; i < c.sizes.size(); i++) ASSERT_TRUE(p->Publish(ctx_, B(int(i), c.sizes[i]), nullptr));
    EXPECT_EQ(log_->Messages("warn"), c.want);
  }
}

// Dropping back below a threshold and rising again warns again, but at most
// every ten seconds of the queue's clock, with the crossings since the line
// before: a queue that stays about full crosses at every buffer taken.
TEST_F(MemQueueTest, FillWarningRepeatsAfterTheFillDroppedAtMostEveryTenSeconds) {
  auto q = Make(629146);
  auto p = q->Producer();
  auto consumer = q->Consumer();
  const std::string want =
      "Memory queue is 60.00 % full. If the queue becomes full, sources will be paused until there is space.";
  std::vector<int64_t> counts;
  for (int i = 0; i < 5; i++) {
    ASSERT_TRUE(p->Publish(ctx_, B(i, 629146), nullptr));  // 60 %, flushed by size
    auto b = Take(*consumer);
    ASSERT_NE(b, nullptr);
    b->ACK();
    ASSERT_TRUE(rt::testing::Eventually([&] { return q->GetFreespace() == kMiB; }));
    clock_->Advance(i == 2 ? 4s : 3s);  // the 4th insert is 10 s after the first
  }
  for (const auto& l : log_->With(want)) counts.push_back(l.value("count", int64_t{0}));
  EXPECT_EQ(counts, (std::vector<int64_t>{1, 3}));
}

TEST_F(MemQueueTest, MetricsFollowTheHeldBytesAndFreeSpaceTheUnacknowledgedOnes) {
  auto q = Make(1000);
  auto p = q->Producer();
  auto consumer = q->Consumer();
  ASSERT_TRUE(p->Publish(ctx_, B(1, 1000, 7), calls_.Cb("1")));
  ASSERT_TRUE(p->Publish(ctx_, B(2, 1000, 3), calls_.Cb("2")));
  ASSERT_TRUE(p->Publish(ctx_, B(3, 250, 2), nullptr));
  EXPECT_EQ(q->GetFreespace(), kMiB - 2250);
  EXPECT_EQ(metrics_->UsedBytes->Value(), 2250);
  EXPECT_EQ(metrics_->PublishedBytes->Count(), 2250);
  EXPECT_EQ(metrics_->PublishedEvents->Count(), 12);

  auto b = Take(*consumer);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(metrics_->UsedBytes->Value(), 1250) << "the queue itself no longer holds a buffer once it is taken";
  EXPECT_EQ(q->GetFreespace(), kMiB - 2250) << "a worker still holds the taken buffer until its ACK";
  b->ACK();
  ASSERT_TRUE(rt::testing::Eventually([&] { return calls_.Size() == 1; }));
  EXPECT_EQ(q->GetFreespace(), kMiB - 1250);
  b->ACK();
  EXPECT_EQ(q->GetFreespace(), kMiB - 1250) << "a second ACK gives nothing back twice";

  // A unit dropped without an ACK (its worker was cancelled) gives its
  // space back too.
  auto second = Take(*consumer);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(q->GetFreespace(), kMiB - 1250);
  second.reset();
  EXPECT_EQ(q->GetFreespace(), kMiB - 250);
  EXPECT_EQ(metrics_->DroppedBytes->Count(), 0);
}

}  // namespace
}  // namespace pivra::memqueue::testing
