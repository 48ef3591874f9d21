/*
 * Drives a Pipeline against a fake clock and a fake sender, so that a batch goes out when the test
 * moves time. Handle passes lists of events to the pipeline's own task, which converts them and
 * arms a timer on the clock carried by the context. A test therefore waits for that timer before
 * it advances, and then waits for the batch at the sender. Two event types with latches show how
 * far the task has come, where the timer cannot tell.
 */
#include "telemetry/pipeline.h"

#include <gtest/gtest.h>

#include <latch>

#include "support/telemetry_fakes.h"
#include "support/json_log.h"

namespace pivra::telemetry {
namespace {

using namespace std::chrono_literals;
using pivra::testing::Events;
using pivra::testing::FakeSender;
using Batch = FakeSender::Batch;

struct PipelineTest : ::testing::Test {
  std::shared_ptr<rt::FakeClock> clock = std::make_shared<rt::FakeClock>();
  rt::Context ctx = rt::WithClock(rt::Context(), clock);
  std::shared_ptr<FakeSender> sender = std::make_shared<FakeSender>();
  std::shared_ptr<pivra::testing::JSONLogCapture> log = std::make_shared<pivra::testing::JSONLogCapture>();
  pivralog::Logger logger{log, pivralog::Level::Debug};
};

// An event that tells when the pipeline task has converted it.
struct SeenEvent : interfaces::MetricEvent {
  explicit SeenEvent(std::string t) : text(std::move(t)) {}
  std::string Kind() const override { return "test"; }
  std::string ToJSON() const override {
    // Runs on the pipeline task, so a waiter that gets past the latch knows the task has taken
    // this list. One conversion per event is assumed: a latch must not be counted down below zero.
    seen->count_down();
    return text;
  }
  std::string text;
  std::shared_ptr<std::latch> seen = std::make_shared<std::latch>(1);
};

TEST_F(PipelineTest, BatchesASecondAndHoldsWhatComesWhileInFlight) {
  Pipeline p(ctx, sender, logger);
  sender->Hold();

  p.Handle(Events({"a", "b"}));
  ASSERT_TRUE(clock->WaitForWaiters(1));  // the batch timer
  clock->Advance(500ms);
  auto c = std::make_shared<SeenEvent>("c");
  p.Handle({c});
  // Without this wait the next advance could end the window before the task has taken "c".
  c->seen->wait();
  // The timer was armed at 0 ms and is due at 1000 ms; had "c" restarted it at 500 ms, it would be
  // due at 1500 ms and no batch would come here.
  clock->Advance(500ms);  // the window is not moved by later lists
  ASSERT_TRUE(sender->WaitBatches(1));
  EXPECT_EQ(sender->Batches()[0], (Batch{"a", "b", "c"}));

  // In flight: nothing else goes out, and no timer runs, however long the
  // send takes.
  p.Handle(Events({"d"}));
  auto ef = std::make_shared<SeenEvent>("f");
  p.Handle({std::make_shared<SeenEvent>("e"), ef});
  // "f" is the last event handed over, so "d" and "e" have been taken too and the timer check
  // below covers all three.
  ef->seen->wait();
  EXPECT_EQ(clock->Waiters(), 0u);
  clock->Advance(10s);

  // The reply arms the timer; the waiting lists go one second later, as one.
  sender->Release();
  ASSERT_TRUE(clock->WaitForWaiters(1));
  clock->Advance(999ms);
  EXPECT_EQ(sender->Batches().size(), 1u);
  clock->Advance(1ms);
  ASSERT_TRUE(sender->WaitBatches(2));
  EXPECT_EQ(sender->Batches()[1], (Batch{"d", "e", "f"}));
  sender->Release();
  EXPECT_EQ(sender->MaxInFlight(), 1);
}

TEST_F(PipelineTest, AFailedBatchIsLoggedAndNotSentAgain) {
  Pipeline p(ctx, sender, logger);
  sender->FailNext(Error::New("server said no"));
  p.Handle(Events({"lost"}));
  ASSERT_TRUE(clock->WaitForWaiters(1));
  clock->Advance(1s);
  ASSERT_TRUE(sender->WaitBatches(1));

  // The reply is handled once the error line is there; nothing is re-armed.
  for (int i = 0; i < 1000 && log->With("Could not send metrics").empty(); i++) std::this_thread::sleep_for(1ms);
  auto lines = log->With("Could not send metrics");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "error");
  EXPECT_EQ(lines[0]["error"], "server said no");
  clock->Advance(10s);

  p.Handle(Events({"next"}));
  ASSERT_TRUE(clock->WaitForWaiters(1));
  clock->Advance(1s);
  ASSERT_TRUE(sender->WaitBatches(2));
  // Had the failed records been kept, the second batch would be {"lost", "next"}.
  EXPECT_EQ(sender->Batches(), (std::vector<Batch>{{"lost"}, {"next"}}));
}

// An event whose conversion waits: it parks the pipeline task.
struct GateEvent : interfaces::MetricEvent {
  std::latch entered{1};
  std::latch open{1};
  std::string Kind() const override { return "test"; }
  std::string ToJSON() const override {
    // Counting down is not a const operation but ToJSON is const; the event itself is created
    // non-const, which makes the cast valid.
    const_cast<std::latch&>(entered).count_down();
    const_cast<std::latch&>(open).wait();
    return "gate";
  }
};

TEST_F(PipelineTest, HoldsAtMostSixteenWaitingLists) {
  Pipeline p(ctx, sender, logger);
  auto gate = std::make_shared<GateEvent>();
  p.Handle({gate});
  // The gate's list must have left the queue first, or it would take one of the sixteen places.
  gate->entered.wait();

  // Lists 0 to 15 fill the queue and 16 to 19 are dropped; Handle has to return each time, since
  // this same thread opens the gate afterwards.
  for (int i = 0; i < 20; i++) p.Handle(Events({std::to_string(i).c_str()}));
  gate->open.count_down();
  ASSERT_TRUE(clock->WaitForWaiters(1));
  clock->Advance(1s);
  ASSERT_TRUE(sender->WaitBatches(1));
  Batch want{"gate"};
  for (int i = 0; i < 16; i++) want.push_back(std::to_string(i));
  EXPECT_EQ(sender->Batches()[0], want);
}

TEST_F(PipelineTest, ASmallRingSendsOnlyTheNewestRecords) {
  Pipeline p(ctx, sender, logger, 16);
  p.Handle(Events({"aaaa", "bbbb", "cccc", "dddd", "eeeeeeeeeeeeeeeeeeee"}));
  ASSERT_TRUE(clock->WaitForWaiters(1));
  clock->Advance(1s);
  ASSERT_TRUE(sender->WaitBatches(1));
  // Each text takes one byte more than its length and 15 bytes are usable: four records need 20,
  // so "aaaa" goes, and the 20-character text is dropped without evicting others.
  EXPECT_EQ(sender->Batches()[0], (Batch{"bbbb", "cccc", "dddd"}));
}

TEST_F(PipelineTest, StopEndsASendInFlight) {
  auto p = std::make_unique<Pipeline>(ctx, sender, logger);
  sender->Hold();
  p->Handle(Events({"a"}));
  ASSERT_TRUE(clock->WaitForWaiters(1));
  clock->Advance(1s);
  ASSERT_TRUE(sender->WaitBatches(1));
  p->Stop();  // returns: the sender saw its context end
  p->Handle(Events({"late"}));
  p.reset();
  EXPECT_EQ(sender->Batches().size(), 1u);
}

}  // namespace
}  // namespace pivra::telemetry
