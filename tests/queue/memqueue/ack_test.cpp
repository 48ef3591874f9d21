// Acknowledgements of the memory queue: publish order, one callback per
// producer and pass, units without callbacks, repeated ACKs, and the end of
// the queue.
#include <gtest/gtest.h>

#include "queue/memqueue/memqueue_fixture.h"

namespace pivra::memqueue::testing {
namespace {

// True once the queue's acknowledgement loop waits for news again.
bool AckLoopIdle() { return rt::testing::EventuallyWaiting("memqueue-ack", "ack signal"); }

TEST_F(MemQueueTest, CallbacksWaitForTheOldestUnitThenRunNewestFirstOncePerProducer) {
  auto q = Make(1000);
  auto p1 = q->Producer();
  auto p2 = q->Producer();
  auto p3 = q->Producer();
  auto consumer = q->Consumer();
  // Buffers of two 500-byte batches: A, B, C.
  ASSERT_TRUE(p1->Publish(ctx_, B(1, 500), calls_.Cb("p1#1")));
  ASSERT_TRUE(p2->Publish(ctx_, B(2, 500), calls_.Cb("p2#1")));
  ASSERT_TRUE(p2->Publish(ctx_, B(3, 500), calls_.Cb("p2#2")));
  ASSERT_TRUE(p1->Publish(ctx_, B(4, 500), calls_.Cb("p1#2")));
  ASSERT_TRUE(p1->Publish(ctx_, B(5, 500), calls_.Cb("p1#3")));
  ASSERT_TRUE(p3->Publish(ctx_, B(6, 500), calls_.Cb("p3#1")));
  auto a = Take(*consumer);
  auto b = Take(*consumer);
  auto c = Take(*consumer);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(IDsOf(*a), (std::vector<int>{1, 2}));
  EXPECT_EQ(IDsOf(*c), (std::vector<int>{5, 6}));

  c->ACK();
  b->ACK();
  ASSERT_TRUE(AckLoopIdle());
  EXPECT_TRUE(calls_.Get().empty()) << "nothing runs before the oldest unit is acknowledged";

  a->ACK();
  ASSERT_TRUE(rt::testing::Eventually([&] { return !log_->With("Acknowledged the producers").empty(); }));
  ASSERT_TRUE(AckLoopIdle());
  EXPECT_EQ(calls_.Get(), (std::vector<std::string>{"p3#1", "p1#3", "p2#2"}));
  auto passes = log_->With("Acknowledged the producers");
  ASSERT_EQ(passes.size(), 1u) << "the three units are handled in one pass";
  EXPECT_EQ(passes[0].value("acked-count", -1), 3);
  EXPECT_EQ(passes[0].value("level", ""), "debug");
  EXPECT_TRUE(passes[0].contains("spent"));
  EXPECT_EQ(log_->With("ack-loop receives ack from a consumer for 2 events in the main loop").size(), 1u);
  EXPECT_EQ(log_->With("ack-loop receives ack from a consumer for 2 events").size(), 2u);
  auto after = log_->With("total pending ack count after processing received acks");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].value("ack-eventCount", -1), 0);
}

// An ending generation waits with this for its sources to learn what was
// delivered: once it returns, the callbacks of every unit acknowledged
// before (in publish order) have run, with no polling.
TEST_F(MemQueueTest, WaitAcknowledgedReturnsOnceTheCallbacksOfAcknowledgedUnitsRan) {
  auto q = Make(100);
  auto p = q->Producer();
  auto consumer = q->Consumer();
  for (int i = 1; i <= 3; i++) ASSERT_TRUE(p->Publish(ctx_, B(i, 100), calls_.Cb(std::to_string(i))));
  auto first = Take(*consumer);
  auto second = Take(*consumer);
  auto third = Take(*consumer);
  ASSERT_TRUE(first && second && third);

  // Behind an unacknowledged unit there is nothing to wait for.
  second->ACK();
  q->WaitAcknowledged(bounded_);
  EXPECT_TRUE(calls_.Get().empty());

  first->ACK();
  q->WaitAcknowledged(bounded_);
  EXPECT_EQ(calls_.Get(), std::vector<std::string>{"2"});
  third->ACK();
  q->WaitAcknowledged(bounded_);
  EXPECT_EQ(calls_.Get(), (std::vector<std::string>{"2", "3"}));

  // A queue that has ended has nothing more to run.
  cancel_();
  q->WaitAcknowledged(bounded_);
  EXPECT_FALSE(bounded_.Done());
}

// The scheduler's wake-up: rung whenever what a worker took comes back,
// acknowledged or given up, and never once its registration is dropped.
TEST_F(MemQueueTest, OnFreespaceRingsWhenWhatTheWorkersTookComesBack) {
  auto q = Make(100);
  auto p = q->Producer();
  auto consumer = q->Consumer();
  std::atomic<int> rings = 0;
  std::shared_ptr<void> registration = q->OnFreespace([&] { rings++; });
  for (int i = 1; i <= 3; i++) ASSERT_TRUE(p->Publish(ctx_, B(i, 100), calls_.Cb(std::to_string(i))));
  auto first = Take(*consumer);
  auto second = Take(*consumer);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(rings, 0) << "taking a unit frees nothing";

  first->ACK();
  EXPECT_EQ(rings, 1);
  EXPECT_EQ(q->GetFreespace(), kMiB - 200);
  first->ACK();
  EXPECT_EQ(rings, 1) << "a repeated ACK gives nothing back";
  second.reset();
  EXPECT_EQ(rings, 2);

  registration.reset();
  auto third = Take(*consumer);
  ASSERT_TRUE(third);
  third->ACK();
  EXPECT_EQ(rings, 2);
  EXPECT_EQ(q->GetFreespace(), kMiB);
}

TEST_F(MemQueueTest, OneCallbackPerProducerForABuffer) {
  auto q = Make(0);
  auto p1 = q->Producer();
  auto p2 = q->Producer();
  auto consumer = q->Consumer();
  ASSERT_TRUE(p1->Publish(ctx_, B(1, 10), calls_.Cb("p1#1")));
  ASSERT_TRUE(p2->Publish(ctx_, B(2, 10), calls_.Cb("p2#1")));
  ASSERT_TRUE(p1->Publish(ctx_, B(3, 10), calls_.Cb("p1#2")));
  ASSERT_TRUE(p1->Publish(ctx_, B(4, 10), calls_.Cb("p1#3")));
  clock_->Advance(1000ms);
  auto b = Take(*consumer);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(IDsOf(*b), (std::vector<int>{1, 2, 3, 4}));
  b->ACK();
  ASSERT_TRUE(rt::testing::Eventually([&] { return calls_.Size() >= 2; }));
  ASSERT_TRUE(AckLoopIdle());
  EXPECT_EQ(calls_.Get(), (std::vector<std::string>{"p1#3", "p2#1"}));
}

// A buffer whose batches came without callbacks carries no unit, so it
// neither holds back later units nor calls anything when acknowledged.
TEST_F(MemQueueTest, BuffersWithoutCallbacksCarryNoUnit) {
  auto q = Make(1000);
  auto p = q->Producer();
  auto consumer = q->Consumer();
  ASSERT_TRUE(p->Publish(ctx_, B(1, 500), nullptr));
  ASSERT_TRUE(p->Publish(ctx_, B(2, 500), nullptr));
  ASSERT_TRUE(p->Publish(ctx_, B(3, 1000), calls_.Cb("3")));
  auto plain = Take(*consumer);
  auto withCb = Take(*consumer);
  ASSERT_TRUE(plain && withCb);
  EXPECT_EQ(IDsOf(*plain), (std::vector<int>{1, 2}));
  EXPECT_EQ(dynamic_cast<queue::Batch&>(*plain).Ack, nullptr);

  withCb->ACK();
  ASSERT_TRUE(rt::testing::Eventually([&] { return calls_.Size() == 1; }));
  plain->ACK();
  ASSERT_TRUE(AckLoopIdle());
  EXPECT_EQ(calls_.Get(), (std::vector<std::string>{"3"}));
  plain->Batches().clear();
  EXPECT_TRUE(releases_->Has(1) && releases_->Has(2));
}

// A unit acknowledged twice is handled once, and the second ACK, coming
// after the unit was handled and a new one handed out, leaves the new one
// alone.
TEST_F(MemQueueTest, RepeatedAckNeverAcknowledgesAnotherUnit) {
  auto q = Make(500);
  auto p = q->Producer();
  auto consumer = q->Consumer();
  ASSERT_TRUE(p->Publish(ctx_, B(1, 500), calls_.Cb("#1")));
  ASSERT_TRUE(p->Publish(ctx_, B(2, 500), calls_.Cb("#2")));

  auto a = Take(*consumer);
  ASSERT_NE(a, nullptr);
  a->ACK();
  ASSERT_TRUE(rt::testing::Eventually([&] { return calls_.Size() == 1; }));
  auto b = Take(*consumer);
  ASSERT_NE(b, nullptr);
  a->ACK();
  ASSERT_TRUE(AckLoopIdle());
  EXPECT_EQ(calls_.Get(), (std::vector<std::string>{"#1"}));

  b->ACK();
  b->ACK();
  ASSERT_TRUE(rt::testing::Eventually([&] { return calls_.Size() == 2; }));
  ASSERT_TRUE(AckLoopIdle());
  EXPECT_EQ(calls_.Get(), (std::vector<std::string>{"#1", "#2"}));
}

TEST_F(MemQueueTest, ContextEndReleasesEveryoneAndCallsNothingMore) {
  auto full = Make(400000);
  auto idle = Make(400000);
  auto p = full->Producer();
  auto fullConsumer = full->Consumer();
  auto idleConsumer = idle->Consumer();
  for (int i = 1; i <= 3; i++) ASSERT_TRUE(p->Publish(ctx_, B(i, 400000), calls_.Cb(std::to_string(i))));
  auto taken = Take(*fullConsumer);  // resumes; the next publish pauses again
  ASSERT_NE(taken, nullptr);
  ASSERT_TRUE(p->Publish(ctx_, B(4, 400000), calls_.Cb("4")));

  std::atomic<int> published = -1;
  std::thread publisher([&] {
    rt::TaskScope scope("publisher");
    published = p->Publish(bounded_, B(5, 1), calls_.Cb("5"));
  });
  std::unique_ptr<interfaces::Batch> got;
  std::atomic<bool> gotten = false;
  std::thread getter([&] {
    rt::TaskScope scope("getter");
    got = idleConsumer->Get(bounded_);
    gotten = true;
  });
  ASSERT_TRUE(rt::testing::EventuallyWaiting("publisher", "memory queue paused"));
  ASSERT_TRUE(rt::testing::EventuallyWaiting("getter", "memory queue empty"));

  cancel_();  // the queues' context, not the callers'
  publisher.join();
  getter.join();
  EXPECT_FALSE(bounded_.Done()) << "woken by the queue's end, not by their own time-out";
  EXPECT_EQ(published, 0);
  EXPECT_TRUE(releases_->Has(5)) << "a refused batch is released";
  EXPECT_EQ(got, nullptr);
  EXPECT_FALSE(log_->With("Publish aborts as context closed").empty());
  EXPECT_FALSE(log_->With("Consumer Get() aborted as context closed").empty());

  EXPECT_FALSE(p->Publish(rt::Context::Background(), B(6, 1), nullptr));
  EXPECT_TRUE(releases_->Has(6));
  EXPECT_EQ(fullConsumer->Get(rt::Context::Background()), nullptr);

  EXPECT_FALSE(full->Close());
  taken->ACK();
  EXPECT_TRUE(calls_.Get().empty()) << "the acknowledgement loop has ended: no callback runs";
}

TEST_F(MemQueueTest, CloseEndsTheQueueAndLogs) {
  auto q = Make(1000);
  auto p = q->Producer();
  auto consumer = q->Consumer();
  std::atomic<bool> gotNull = false;
  std::thread getter([&] {
    rt::TaskScope scope("getter");
    gotNull = consumer->Get(bounded_) == nullptr;
  });
  ASSERT_TRUE(rt::testing::EventuallyWaiting("getter", "memory queue empty"));
  ASSERT_TRUE(p->Publish(ctx_, B(1, 10), calls_.Cb("1")));  // waits in the running buffer

  EXPECT_FALSE(q->Close());
  getter.join();
  EXPECT_TRUE(gotNull);
  EXPECT_FALSE(bounded_.Done()) << "woken by Close, not by its own time-out";
  EXPECT_EQ(rt::testing::FindTask("memqueue-ack"), std::nullopt) << "Close joins the acknowledgement loop";
  EXPECT_EQ(log_->Messages("debug").back(), "Mem queue close() exited");
  EXPECT_EQ(log_->With("Mem queue close() entered").size(), 1u);
  EXPECT_FALSE(q->Close()) << "a second Close returns at once";
  EXPECT_TRUE(releases_->Has(1)) << "what the queue held is released when it ends";

  clock_->Advance(1000ms);  // the flush timer is gone with the queue
  EXPECT_TRUE(log_->With("flushing due to timeout").empty());
  EXPECT_FALSE(p->Publish(ctx_, B(2, 10), nullptr));
  q.reset();
  EXPECT_FALSE(p->Publish(ctx_, B(3, 10), nullptr)) << "a producer may outlive its queue";
  EXPECT_EQ(consumer->Get(ctx_), nullptr);
  EXPECT_TRUE(releases_->Has(1) && releases_->Has(2) && releases_->Has(3));
  EXPECT_TRUE(calls_.Get().empty());
}

}  // namespace
}  // namespace pivra::memqueue::testing
