/*
 * Tests a scheduler from the outside. A test announces bytes on a pipeline, waits for the request
 * that reaches the pipeline's recording source, answers it through the request's handle and checks
 * which budgets were asked for. Requests arrive from the scheduler's own thread, so a test that
 * expects one polls for it, while a test that expects none first calls Sync to let the loop catch
 * up. Time comes from a fake clock, so the periodic look at the queue happens when a test calls
 * Tick.
 */
#include "controller/schedulerone/scheduler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "controller/schedulerone/fakes.h"
#include "pivralog/recording_writer.h"
#include "queue/memqueue/memqueue.h"
#include "rt/clock.h"
#include "rt/test_util.h"

namespace pivra::schedulerone {
namespace {

using namespace std::chrono_literals;
using testing::CountedBatch;
using testing::FakeQueue;
using testing::RecordingSource;
using rt::testing::Eventually;
using rt::testing::FindTask;

// Holds a share in both ends of one pipeline. The requests carry weak handles, so a test must keep
// this value as long as it wants to answer them.
struct Piped {
  std::shared_ptr<RecordingSource> src;
  std::shared_ptr<interfaces::SchedulerPipeline> p;
};

class SchedulerOneTest : public ::testing::Test {
 protected:
  void Start(std::shared_ptr<FakeQueue> q, pivralog::Logger logger = {}) {
    // Kept in the fixture because tests go on changing the free space and reading the producers of
    // the same queue the scheduler uses.
    queue = std::move(q);
    sched = NewScheduler(ctx, queue, std::move(logger));
  }

  Piped Add(std::string name, std::shared_ptr<interfaces::Transform> t = nullptr,
            std::shared_ptr<domain::ActivePipelinePublished> published = nullptr) {
    // The source is shared with the pipeline, so the requests the scheduler makes of it can be
    // read here.
    auto src = std::make_shared<RecordingSource>();
    auto p = sched->NewPipeline(std::move(name), "test", src, std::move(t), std::move(published));
    return {src, p};
  }

  // Takes the path a real source would: the byte count goes through the pipeline's notifier to the
  // scheduler's loop.
  void Announce(const Piped& x, int64_t n) { x.p->Notifier().DataAvailable(ctx, n); }

  // Answers x's latest request.
  bool Answer(const Piped& x, domain::MultiBatch b, int64_t remaining) {
    auto reqs = x.src->Requests();
    EXPECT_FALSE(reqs.empty());
    // EXPECT_FALSE records the failure but goes on, so this return keeps back() off an empty
    // vector.
    if (reqs.empty()) return false;
    // Answering needs the pipeline behind the weak handle to be alive still; the caller's Piped
    // sees to that.
    auto h = reqs.back().handle.lock();
    return h->Submit(ctx, std::move(b), remaining);
  }

  // Returns once the loop has handled every message sent before (and run the
  // pass after each): a throw-away pipeline's Done is answered in order.
  void Sync() {
    // Needs another registered pipeline that is not done. With the probe alone, Done would be the
    // last one, return true and end the loop.
    auto probe = Add("probe");
    ASSERT_FALSE(probe.p->Done());
  }

  void Tick() {
    // The loop must be waiting on the clock before it moves. Were the clock advanced first, a wait
    // begun afterwards would count its full time from the new moment and the tick would not come.
    ASSERT_TRUE(clock->WaitForWaiters(1));
    clock->Advance(1s);
  }

  static bool WaitRequests(const Piped& x, size_t n) {
    // Accepts more than n requests as well, so tests that need an exact number check Count or
    // Budgets afterwards.
    return Eventually([&] { return x.src->Count() >= n; });
  }

  // The order of these members matters: ctx is built from clock, and sched, declared last, is
  // destroyed first, while the queue and the clock its loop uses still exist.
  std::shared_ptr<rt::FakeClock> clock = std::make_shared<rt::FakeClock>();
  rt::Context ctx = rt::WithClock(rt::Context::Background(), clock);
  std::shared_ptr<FakeQueue> queue;
  std::shared_ptr<interfaces::Scheduler> sched;
};

TEST_F(SchedulerOneTest, ZeroByteAnnouncementIsAskedForZero) {
  // With no free space at all, a request for 0 bytes still fits, since 0 is not more than 0.
  Start(std::make_shared<FakeQueue>(0));
  auto a = Add("a");
  Announce(a, 0);
  ASSERT_TRUE(WaitRequests(a, 1));
  EXPECT_EQ(a.src->Budgets(), std::vector<int64_t>{0});
  // A 0-byte request leaves nothing outstanding: a new announcement makes
  // the pipeline ready again before its answer.
  Announce(a, 0);
  // The second request comes although the first was not answered; a request with bytes outstanding
  // would have held it back.
  ASSERT_TRUE(WaitRequests(a, 2));
}

TEST_F(SchedulerOneTest, HeldBackPipelineEndsThePass) {
  Start(std::make_shared<FakeQueue>(0));
  // Never-requested pipelines: the last to announce comes first, so the
  // ready list is first, second, third.
  auto third = Add("third"), second = Add("second"), first = Add("first");
  Announce(third, 10);
  Announce(second, 60);
  Announce(first, 60);
  Sync();
  // The sum is 0 even though third wants just 10 bytes, because the queue has no room for any of
  // them.
  EXPECT_EQ(first.src->Count() + second.src->Count() + third.src->Count(), 0u);

  queue->SetFreespace(100);
  Tick();
  ASSERT_TRUE(WaitRequests(first, 1));
  Sync();
  // Of 100 free bytes first takes 60, which leaves 40. The 60 of second do not fit; the 10 of
  // third would, but it stands behind second in the list.
  EXPECT_EQ(first.src->Budgets(), std::vector<int64_t>{60});
  EXPECT_EQ(second.src->Count(), 0u) << "60 > 100 - 60 outstanding";
  EXPECT_EQ(third.src->Count(), 0u) << "nobody overtakes a held-back pipeline";

  // The first's answer frees its budget: the other two follow, in order.
  ASSERT_TRUE(Answer(first, {}, 0));
  // With first's 60 given back, 100 bytes are open again: second takes 60 and third's 10 fit into
  // the remaining 40.
  ASSERT_TRUE(WaitRequests(second, 1));
  ASSERT_TRUE(WaitRequests(third, 1));
  EXPECT_EQ(second.src->Budgets(), std::vector<int64_t>{60});
  EXPECT_EQ(third.src->Budgets(), std::vector<int64_t>{10});
}

TEST_F(SchedulerOneTest, LeastRecentlyRequestedIsServedFirst) {
  // Room for many requests but a batch limit of 100, so an announcement of 300 is asked for in
  // pieces.
  Start(std::make_shared<FakeQueue>(10000, 100));
  auto a = Add("a"), b = Add("b");
  Announce(a, 300);
  ASSERT_TRUE(WaitRequests(a, 1));
  Announce(b, 300);
  ASSERT_TRUE(WaitRequests(b, 1));
  EXPECT_EQ(a.src->Budgets(), std::vector<int64_t>{100}) << "capped at MaxBatchSize";

  // Both answer while the queue is full; b answers first, yet a was asked
  // longer ago and is served first once there is room for one request.
  queue->SetFreespace(0);
  // The 200 remaining bytes make each pipeline ready again at once, yet with the free space at 0
  // no request can follow.
  ASSERT_TRUE(Answer(b, {}, 200));
  ASSERT_TRUE(Answer(a, {}, 200));
  Sync();
  queue->SetFreespace(150);
  // Room for 150 serves a's capped 100 and leaves 50, too little for the 100 of b. The order of
  // the two is therefore visible in who got a second request.
  Tick();
  ASSERT_TRUE(WaitRequests(a, 2));
  Sync();
  EXPECT_EQ(b.src->Count(), 1u);
}

TEST_F(SchedulerOneTest, DiscardingQueueServesDespiteNegativeFreeSpace) {
  // A queue that discards when full is served whatever its free space says. The batch limit still
  // holds, so b's 2000 bytes become a request for 1000.
  Start(std::make_shared<FakeQueue>(-500, 1000, /*discards=*/true));
  auto a = Add("a"), b = Add("b");
  Announce(a, 100);
  Announce(b, 2000);
  ASSERT_TRUE(WaitRequests(a, 1));
  ASSERT_TRUE(WaitRequests(b, 1));
  EXPECT_EQ(a.src->Budgets(), std::vector<int64_t>{100});
  EXPECT_EQ(b.src->Budgets(), std::vector<int64_t>{1000});
}

TEST_F(SchedulerOneTest, AnnouncementWhileOutstandingOnlyUpdatesTheAmount) {
  Start(std::make_shared<FakeQueue>(10000));
  auto a = Add("a");
  Announce(a, 100);
  ASSERT_TRUE(WaitRequests(a, 1));
  Announce(a, 300);
  Sync();
  // The new amount is noted, but a pipeline with an unanswered request is not asked a second time.
  EXPECT_EQ(a.src->Count(), 1u);

  // The answer's remaining bytes make it ready again; 0 remaining leaves
  // it idle until it announces.
  ASSERT_TRUE(Answer(a, {}, 250));
  ASSERT_TRUE(WaitRequests(a, 2));
  // The answer's 250 counts, not the 300 announced earlier: what the source reports last replaces
  // what was known before.
  EXPECT_EQ(a.src->Budgets()[1], 250);
  ASSERT_TRUE(Answer(a, {}, 0));
  Sync();
  EXPECT_EQ(a.src->Count(), 2u);
  Announce(a, 40);
  ASSERT_TRUE(WaitRequests(a, 3));
  EXPECT_EQ(a.src->Budgets()[2], 40);
}

TEST_F(SchedulerOneTest, DoneReleasesTheUnansweredBudget) {
  Start(std::make_shared<FakeQueue>(1500));
  auto a = Add("a"), b = Add("b");
  Announce(a, 1000);
  ASSERT_TRUE(WaitRequests(a, 1));
  Announce(b, 1000);
  // Handles b's announcement before the check, so the count of 0 shows that b was held back and
  // not that the loop was slow.
  Sync();
  EXPECT_EQ(b.src->Count(), 0u) << "1000 > 1500 - 1000 outstanding";

  // Ending a with its request unanswered must give back its 1000 bytes. Then b's 1000 fit into the
  // 1500 free; otherwise b would wait for an answer that cannot come.
  EXPECT_FALSE(a.p->Done()) << "b remains";
  ASSERT_TRUE(WaitRequests(b, 1));
  EXPECT_EQ(b.src->Budgets(), std::vector<int64_t>{1000});
}

TEST_F(SchedulerOneTest, LastDoneStopsTheLoop) {
  Start(std::make_shared<FakeQueue>(1000));
  auto a = Add("a");
  // Waits until the thread has been seen, so that its absence after Done means it ended and not
  // that it had yet to start.
  ASSERT_TRUE(Eventually([] { return FindTask("scheduler").has_value(); }));
  EXPECT_TRUE(a.p->Done());
  // Checked at once, without polling, because Done of the last pipeline has to join the thread
  // before it returns.
  EXPECT_FALSE(FindTask("scheduler").has_value()) << "Done of the last pipeline leaves no thread behind";

  // Later pipelines are not registered: nothing is asked, Done says true,
  // and their handle still publishes.
  auto late = Add("late");
  Announce(late, 100);
  EXPECT_EQ(late.src->Count(), 0u);
  auto released = std::make_shared<std::atomic<int>>(0);
  // No request reaches this source, so there is no handle to take from one; the pipeline object is
  // itself the handle.
  auto h = std::dynamic_pointer_cast<interfaces::ProduceHandle>(late.p);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(h->Submit(ctx, domain::SingleBatch(std::make_unique<CountedBatch>(5, 1, released), "s", {}), 0));
  {
    std::lock_guard lk(queue->mu);
    ASSERT_EQ(queue->producers.size(), 1u);
    EXPECT_EQ(queue->producers[0]->published.size(), 1u);
  }
  EXPECT_TRUE(late.p->Done());
  EXPECT_TRUE(a.p->Done()) << "a second Done after the end";
}

TEST_F(SchedulerOneTest, ContextEndStopsTheLoop) {
  // Builds the scheduler by hand instead of through Start, as it needs a context of its own to
  // cancel. The fixture's ctx stays live for the announcement below.
  auto [c, cancel] = rt::WithCancel(ctx);
  queue = std::make_shared<FakeQueue>(1000);
  sched = NewScheduler(c, queue, {});
  auto a = Add("a"), b = Add("b");
  cancel();
  ASSERT_TRUE(Eventually([] { return !FindTask("scheduler").has_value(); }));
  Announce(a, 100);  // returns at once
  // Both calls return true, even the one made while b is still there: with the loop gone there is
  // nothing left to wait for.
  EXPECT_TRUE(a.p->Done());
  EXPECT_TRUE(b.p->Done());
  EXPECT_EQ(a.src->Count(), 0u);
}

TEST_F(SchedulerOneTest, DestructorStopsAndJoinsARunningLoop) {
  Start(std::make_shared<FakeQueue>(1000));
  auto a = Add("a");
  ASSERT_TRUE(Eventually([] { return FindTask("scheduler").has_value(); }));
  // The pipeline in a outlives the scheduler, so its calls afterwards must return without a loop
  // to take them.
  sched.reset();
  EXPECT_FALSE(FindTask("scheduler").has_value());
  Announce(a, 100);
  EXPECT_TRUE(a.p->Done());
}

TEST_F(SchedulerOneTest, GrowingFreeSpaceIsUsedAtTheNextTick) {
  Start(std::make_shared<FakeQueue>(0));
  auto a = Add("a");
  Announce(a, 100);
  // Makes sure the announcement was handled while there was no room; otherwise the request could
  // come from the announcement itself and not from the tick.
  Sync();
  EXPECT_EQ(a.src->Count(), 0u);
  // No source speaks: only the tick can notice the room.
  queue->SetFreespace(200);
  Tick();
  ASSERT_TRUE(WaitRequests(a, 1));
  EXPECT_EQ(a.src->Budgets(), std::vector<int64_t>{100});
}

// A memory queue counts what its workers took until they acknowledge it, so
// a full queue gets its room back only then, with no source speaking: the
// next request must not wait for the tick.
TEST_F(SchedulerOneTest, AcknowledgementThatFreesRoomWakesTheScheduler) {
  // 600 KiB of a 1024 KiB queue leave 424 KiB, so a second request of the same size cannot fit
  // until the first unit is given back.
  constexpr int64_t kBatch = 600 * 1024;
  auto [qctx, stopQueue] = rt::WithCancel(ctx);
  // 1 MiB, buffers flushed at kBatch: one answer fills a buffer and leaves
  // no room for a second request.
  auto mq = memqueue::NewQueue(qctx, "sink-a", 1000, 1, "pause", memqueue::Options{{kBatch, 0}, nullptr, {}});
  // The fixture's queue member stays empty here, since this scheduler works on the real memory
  // queue.
  sched = NewScheduler(ctx, mq, {});
  auto a = Add("a");
  // Three batches' worth, so that bytes remain after each of the two answers below and a further
  // request is due as soon as there is room.
  Announce(a, 3 * kBatch);
  ASSERT_TRUE(WaitRequests(a, 1));
  auto released = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(Answer(a, domain::SingleBatch(std::make_unique<CountedBatch>(kBatch, 1, released), "", [] {}),
                     2 * kBatch));
  Sync();
  EXPECT_EQ(a.src->Count(), 1u) << "a request beyond the queue's room";

  auto consumer = mq->Consumer();
  std::unique_ptr<interfaces::Batch> unit = consumer->Get(ctx);
  ASSERT_NE(unit, nullptr);
  Sync();
  EXPECT_EQ(a.src->Count(), 1u) << "room before the workers gave the unit back";

  // Nothing else speaks to the scheduler from here on (a probe pipeline
  // would make it look), and the clock stands still: only the
  // acknowledgement can wake it.
  unit->ACK();
  ASSERT_TRUE(Eventually([&] { return a.src->Count() == 2; }, 10s)) << "the room waited for the tick";
  EXPECT_EQ(a.src->Budgets(), (std::vector<int64_t>{kBatch, kBatch}));

  // The same when the unit is given up rather than delivered.
  ASSERT_TRUE(Answer(a, domain::SingleBatch(std::make_unique<CountedBatch>(kBatch, 1, released), "", [] {}), kBatch));
  unit = consumer->Get(ctx);
  ASSERT_NE(unit, nullptr);
  Sync();
  EXPECT_EQ(a.src->Count(), 2u);
  // Destroys the unit without an ACK. Its room must come back in this case too, or a failed
  // delivery would leave the source waiting.
  unit.reset();
  EXPECT_TRUE(Eventually([&] { return a.src->Count() == 3; }, 10s));
  EXPECT_TRUE(a.p->Done());
  stopQueue();
}

TEST_F(SchedulerOneTest, SubmitWithoutBatchesReportsTheRemainingBytes) {
  Start(std::make_shared<FakeQueue>(100));
  auto a = Add("a"), b = Add("b");
  Announce(a, 100);
  ASSERT_TRUE(WaitRequests(a, 1));
  Announce(b, 50);
  Sync();
  // While a's 100 bytes are outstanding, 100 - 100 leaves nothing for b's 50.
  EXPECT_EQ(b.src->Count(), 0u);

  ASSERT_TRUE(Answer(a, {}, 0));
  ASSERT_TRUE(WaitRequests(b, 1)) << "the answer freed a's budget";
  Sync();
  EXPECT_EQ(a.src->Count(), 1u) << "0 remaining leaves a idle";
  std::lock_guard lk(queue->mu);
  // An answer without batches publishes nothing and so does not make a producer either.
  EXPECT_TRUE(queue->producers.empty());
}

TEST_F(SchedulerOneTest, SubmitPublishesPerStreamThroughTheTransform) {
  Start(std::make_shared<FakeQueue>(10000));
  auto released = std::make_shared<std::atomic<int>>(0);
  // Pairs each input's size with the address of the state it came with, which shows whether two
  // batches shared a state.
  std::vector<std::pair<std::string, domain::TransformPipelineState*>> seen;
  // Halves each batch and doubles its events, so the counters must use the
  // transform's result.
  auto t = std::make_shared<interfaces::TransformFunc>(
      [&](const rt::Context&, domain::TransformPipelineState& st, domain::EventBatchPtr in) -> domain::EventBatchPtr {
        seen.emplace_back(std::to_string(in->ByteSize()), &st);
        // The input is destroyed when this function returns, which is what counts it as released.
        return std::make_unique<CountedBatch>(in->ByteSize() / 2, in->Count() * 2, released);
      });
  auto published = std::make_shared<domain::ActivePipelinePublished>();
  auto a = Add("a", t, published);
  Announce(a, 1000);
  ASSERT_TRUE(WaitRequests(a, 1));

  std::vector<domain::BatchEntry> entries;
  // An entry with no batch must be skipped by the transform and the counters, but it still fixes x
  // as the first stream to get a producer.
  entries.push_back({nullptr, "x", {}});
  entries.push_back({std::make_unique<CountedBatch>(100, 1, released), "x", {}});
  entries.push_back({std::make_unique<CountedBatch>(40, 3, released), "y", {}});
  entries.push_back({std::make_unique<CountedBatch>(60, 1, released), "x", {}});
  ASSERT_TRUE(Answer(a, domain::MultiBatch(std::move(entries)), 0));

  EXPECT_EQ(released->load(), 3) << "the transform released each input";
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].second, seen[2].second) << "one state per stream";
  EXPECT_NE(seen[0].second, seen[1].second);
  // Inputs of 100, 40 and 60 bytes come out as 50, 20 and 30, so 100 bytes in all; events 1, 3 and
  // 1 become 2, 6 and 2, so 10, in 3 batches.
  EXPECT_EQ(published->Load(), (domain::PipelinePublished{50 + 20 + 30, 2 + 6 + 2, 3}));
  std::lock_guard lk(queue->mu);
  ASSERT_EQ(queue->producers.size(), 2u) << "the entry without a batch made x's producer";
  ASSERT_EQ(queue->producers[0]->published.size(), 2u);
  EXPECT_EQ(queue->producers[0]->published[0]->ByteSize(), 50);
  EXPECT_EQ(queue->producers[0]->published[1]->ByteSize(), 30);
  ASSERT_EQ(queue->producers[1]->published.size(), 1u);
  EXPECT_EQ(queue->producers[1]->published[0]->ByteSize(), 20);
}

TEST_F(SchedulerOneTest, FailedPublishStopsSubmitWithoutReporting) {
  Start(std::make_shared<FakeQueue>(1000));
  auto released = std::make_shared<std::atomic<int>>(0);
  auto published = std::make_shared<domain::ActivePipelinePublished>();
  auto a = Add("a", nullptr, published), b = Add("b");
  Announce(a, 600);
  ASSERT_TRUE(WaitRequests(a, 1));
  Announce(b, 600);
  Sync();
  ASSERT_EQ(b.src->Count(), 0u);

  // Counts from now on: the 10-byte batch is published, the 20-byte one fails, and the 30-byte one
  // is not tried.
  queue->FailPublishNumber(2);
  std::vector<domain::BatchEntry> entries;
  for (int64_t size : {10, 20, 30}) entries.push_back({std::make_unique<CountedBatch>(size, 1, released), "s", {}});
  // The 500 remaining bytes would make a ready again if they were reported, so the checks below
  // can tell that they were not.
  EXPECT_FALSE(Answer(a, domain::MultiBatch(std::move(entries)), 500));

  EXPECT_EQ(released->load(), 2) << "the failed and the later entry are released, once";
  EXPECT_EQ(published->Load(), (domain::PipelinePublished{10, 1, 1}));
  {
    std::lock_guard lk(queue->mu);
    ASSERT_EQ(queue->producers.size(), 1u);
    EXPECT_EQ(queue->producers[0]->published.size(), 1u);
  }
  // Nothing was reported: a's budget still counts, and a is not asked again.
  Sync();
  EXPECT_EQ(a.src->Count(), 1u);
  // Still held back: b's 600 bytes do not fit into 1000 - 600 = 400.
  EXPECT_EQ(b.src->Count(), 0u);
}

TEST_F(SchedulerOneTest, DebugLinesNameThePipelineAndAmounts) {
  auto out = std::make_shared<pivralog::RecordingWriter>();
  Start(std::make_shared<FakeQueue>(1000), pivralog::Logger(out, pivralog::Level::Debug));
  auto a = Add("a");
  Announce(a, 70);
  ASSERT_TRUE(WaitRequests(a, 1));
  ASSERT_TRUE(Answer(a, {}, 5));
  // The second request follows from the 5 remaining bytes, so the answer has been handled by the
  // time the lines are read.
  ASSERT_TRUE(WaitRequests(a, 2));

  std::vector<nlohmann::json> lines;
  for (auto& t : out->Texts()) lines.push_back(nlohmann::json::parse(t));
  ASSERT_GE(lines.size(), 3u);
  // Returns the first line with this message, so the request found is the one for 70 bytes and not
  // the later one for 5.
  auto find = [&](const std::string& msg) {
    for (auto& l : lines)
      if (l.value("message", "") == msg) return l;
    ADD_FAILURE() << "no line " << msg;
    // An empty object lets the caller's lookups yield null and fail their comparisons instead of
    // stopping the test here.
    return nlohmann::json::object();
  };
  auto avail = find("A pipeline has new data available.");
  EXPECT_EQ(avail["level"], "debug");
  EXPECT_EQ(avail["sourceName"], "a");
  EXPECT_EQ(avail["sourceType"], "test");
  EXPECT_EQ(avail["amount"], 70);
  EXPECT_EQ(avail["readyUpdated"], true);
  auto req = find("Requesting data from pipeline.");
  EXPECT_EQ(req["queue"], "sink-a");
  EXPECT_EQ(req["sourceName"], "a");
  EXPECT_EQ(req["sourceType"], "test");
  EXPECT_EQ(req["amount"], 70);
  EXPECT_EQ(req["availableData"], 70);
  auto sub = find("A pipeline submitted data to the queue.");
  EXPECT_EQ(sub["sourceName"], "a");
  EXPECT_EQ(sub["sourceType"], "test");
  EXPECT_EQ(sub["remainingData"], 5);
  EXPECT_EQ(sub["readyUpdated"], true);
}

}  // namespace
}  // namespace pivra::schedulerone
