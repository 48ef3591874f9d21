/*
 * Exercises the pass-through queue as a rendezvous: a publish waits until a consumer's Get takes
 * the batch, and the acknowledgement callback travels with it. Publishers run on their own
 * threads. Where a test depends on a publisher already waiting, the thread registers as a named
 * task and the test polls the task registry until it is shown parked, so the order of events
 * doesn't rest on sleeps. Batch ids show which batch arrived, and a release counter shows whether
 * someone still owns it.
 */
#include "queue/nopqueue/nopqueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pivralog/recording_writer.h"
#include "rt/context.h"
#include "rt/tasks.h"

namespace pivra::nopqueue {
namespace {

using namespace std::chrono_literals;

constexpr domain::UpstreamLimits kLimits{16777216, 1024};

// An empty batch that tells when it is released.
class probeBatch final : public domain::EventBatch {
 public:
  // The counter is not owned and must outlive the batch. Null means that nobody counts the
  // release.
  probeBatch(int id, std::atomic<int>* released) : id_(id), released_(released) {}
  ~probeBatch() override {
    if (released_) released_->fetch_add(1);
  }
  // The batch reports zero events, so no index is valid and there is no event to return.
  domain::Event Event(int64_t i) const override { domain::IndexOutOfRange("probe", i, 0); }
  domain::EventBatchInfo Info() const override { return {}; }
  int64_t Count() const override { return 0; }
  int64_t ByteSize() const override { return 0; }
  int id() const { return id_; }

 private:
  int id_;
  std::atomic<int>* released_;
};

domain::EventBatchPtr probe(int id, std::atomic<int>* released = nullptr) {
  return std::make_unique<probeBatch>(id, released);
}

// Works only for batches made by probe(), as the static_cast is unchecked. The size expectation
// doesn't stop the test; on an empty list it is at(0) that throws.
int idOf(interfaces::Batch& b) {
  EXPECT_EQ(b.Batches().size(), 1u);
  return static_cast<const probeBatch&>(*b.Batches().at(0)).id();
}

// Polls a condition that other threads make true; gives up after a generous
// real-time limit so a broken build fails instead of hanging.
bool eventually(const std::function<bool()>& cond) {
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One last look after the limit, in case the condition came true during the final sleep.
  return cond();
}

// True once the registered task `name` is parked on `what`.
bool parked(const std::string& name, const std::string& what) {
  return eventually([&] {
    // Takes a fresh snapshot on each poll. A task that has not registered yet simply doesn't match
    // and is looked for again. Names should be distinct among live tasks, since the first match on
    // both name and wait reason is enough.
    for (const rt::TaskInfo& t : rt::DumpTasks()) {
      if (t.name == name && t.waitingOn == what) return true;
    }
    return false;
  });
}

// Cancels a context when the test leaves, before the threads declared
// earlier are joined, so a failed assertion ends the test instead of hanging.
struct cancelOnExit {
  rt::CancelFunc cancel;
  ~cancelOnExit() { cancel(); }
};

std::shared_ptr<Queue> newQueue(pivralog::Logger logger = {}) { return NewQueue("loop", kLimits, logger); }

TEST(NopQueue, ContractValues) {
  auto q = newQueue();
  EXPECT_EQ(q->ID(), "loop");
  EXPECT_EQ(q->Limits(), kLimits);
  EXPECT_FALSE(q->DiscardsOnFull());
  // Every stream publishes through the queue itself.
  auto p1 = q->Producer(), p2 = q->Producer();
  // The cast gives the address of the Producer part of the queue, which is what p1 holds, so equal
  // pointers mean the same object.
  EXPECT_EQ(p1.get(), static_cast<interfaces::Producer*>(q.get()));
  EXPECT_EQ(p2.get(), p1.get());

  // Free space is one full batch before, during and after publishing.
  EXPECT_EQ(q->GetFreespace(), 16777216);
  auto consumer = q->Consumer();
  auto [bg, cancel] = rt::WithCancel(rt::Context());
  // The capture bg = bg gives the thread its own copy of the context instead of a reference to the
  // local binding.
  std::jthread publisher([&, bg = bg] {
    rt::TaskScope task("nop-freespace");
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(p1->Publish(bg, probe(i), nullptr));
  });
  // Declared after the thread, so it is destroyed first: the cancel wakes a waiting Publish and
  // the join that follows can finish.
  cancelOnExit guard{cancel};
  // The publisher is now held at batch 0 of 5, so the next check reads the free space while a
  // batch is on offer.
  ASSERT_TRUE(parked("nop-freespace", "nop queue publish"));
  EXPECT_EQ(q->GetFreespace(), 16777216);
  for (int i = 0; i < 5; ++i) {
    auto b = consumer->Get(bg);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(idOf(*b), i);
  }
  publisher.join();
  EXPECT_EQ(q->GetFreespace(), 16777216);
  // With a batch limit of 0 the free space is 0 too, so the figure follows the limits given to the
  // queue and is no constant.
  EXPECT_EQ(NewQueue("x", {0, 0}, {})->GetFreespace(), 0);
}

TEST(NopQueue, SecondConsumerIsTheFirstWithAWarning) {
  auto out = std::make_shared<pivralog::RecordingWriter>();
  auto q = newQueue(pivralog::Logger(out, pivralog::Level::Debug));
  auto c1 = q->Consumer();
  // The first consumer must be silent; the single line counted below therefore belongs to the
  // second call.
  EXPECT_TRUE(out->Lines().empty());
  auto c2 = q->Consumer();
  EXPECT_EQ(c1.get(), c2.get());
  auto lines = out->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, pivralog::Level::Warn);
  // Searches for the message field only, so other fields in the log line don't matter.
  EXPECT_NE(lines[0].second.find(R"("message":"NOP queue already has a consumer, returning existing one")"),
            std::string::npos)
      << lines[0].second;
}

TEST(NopQueue, ConsumerKeepsQueueAlive) {
  std::atomic<int> released{0};
  std::shared_ptr<interfaces::Consumer> consumer;
  std::shared_ptr<interfaces::Producer> producer;
  {
    // Only the two interface pointers outlive this block, so the publish and the Get below depend
    // on them to keep the queue alive.
    auto q = newQueue();
    consumer = q->Consumer();
    producer = q->Producer();
  }
  rt::Context bg;
  std::jthread publisher([&] { EXPECT_TRUE(producer->Publish(bg, probe(7, &released), nullptr)); });
  auto b = consumer->Get(bg);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(idOf(*b), 7);
  publisher.join();
  // Publish has returned and the batch is still alive, because b owns it now. Dropping b is what
  // releases it, once.
  EXPECT_EQ(released.load(), 0);
  b.reset();
  EXPECT_EQ(released.load(), 1);
}

TEST(NopQueue, PublishReturnsOnlyOnceGetTookTheBatch) {
  auto q = newQueue();
  auto consumer = q->Consumer();
  auto [bg, cancel] = rt::WithCancel(rt::Context());
  std::atomic<bool> returned{false};
  std::atomic<int> acks{0};
  std::jthread publisher([&, bg = bg] {
    rt::TaskScope task("nop-rendezvous");
    EXPECT_TRUE(q->Publish(bg, probe(1), [&] { acks++; }));
    returned = true;
  });
  cancelOnExit guard{cancel};
  ASSERT_TRUE(parked("nop-rendezvous", "nop queue publish"));
  EXPECT_FALSE(returned.load());

  auto b = consumer->Get(bg);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(idOf(*b), 1);
  // Get may return before the publisher has been woken and has set the flag, so this polls instead
  // of checking once.
  EXPECT_TRUE(eventually([&] { return returned.load(); }));
  // Taking the batch is no acknowledgement.
  EXPECT_EQ(acks.load(), 0);
  b->ACK();
  EXPECT_EQ(acks.load(), 1);
}

TEST(NopQueue, CancelledPublishReleasesTheBatchUnseen) {
  auto q = newQueue();
  auto consumer = q->Consumer();
  std::atomic<int> released{0};
  std::atomic<int> acks{0};

  // Already ended: refused at once.
  auto [done, cancelDone] = rt::WithCancel(rt::Context());
  cancelDone();
  // The batch was handed over with the call, so a refused Publish must destroy it before returning
  // false; the counter goes from 0 to 1 here.
  EXPECT_FALSE(q->Publish(done, probe(1, &released), [&] { acks++; }));
  EXPECT_EQ(released.load(), 1);

  // Ends while waiting for a consumer.
  auto [ctx, cancel] = rt::WithCancel(rt::Context());
  // -1 stands for "Publish has not returned", which keeps it apart from 0 (refused) and 1
  // (delivered).
  std::atomic<int> result{-1};
  std::jthread publisher([&, ctx = ctx] {
    rt::TaskScope task("nop-cancel-pub");
    result = q->Publish(ctx, probe(2, &released), [&] { acks++; }) ? 1 : 0;
  });
  cancelOnExit guardPub{cancel};
  ASSERT_TRUE(parked("nop-cancel-pub", "nop queue publish"));
  cancel();
  // Joining first makes the result and the release count final. The expected 2 is the batch
  // refused at once plus this one.
  publisher.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(released.load(), 2);

  // The consumer finds nothing left on offer.
  auto [getCtx, cancelGet] = rt::WithCancel(rt::Context());
  std::jthread canceller([&, getCtx = getCtx] {
    rt::TaskScope task("nop-cancel-get");
    EXPECT_EQ(consumer->Get(getCtx), nullptr);
  });
  cancelOnExit guardGet{cancelGet};
  // Being parked is the proof: had the cancelled batch stayed on offer, Get would have returned it
  // instead of waiting.
  ASSERT_TRUE(parked("nop-cancel-get", "nop queue get"));
  cancelGet();
  canceller.join();
  // Neither refused batch may be acknowledged, as no consumer ever took one.
  EXPECT_EQ(acks.load(), 0);
}

TEST(NopQueue, StoppingConsumerLeavesTheBatchWithItsPublisher) {
  auto q = newQueue();
  auto consumer = q->Consumer();
  auto [bg, cancel] = rt::WithCancel(rt::Context());
  std::atomic<int> released{0};
  std::jthread publisher([&, bg = bg] {
    rt::TaskScope task("nop-stop-get");
    EXPECT_TRUE(q->Publish(bg, probe(5, &released), nullptr));
  });
  cancelOnExit guard{cancel};
  ASSERT_TRUE(parked("nop-stop-get", "nop queue publish"));

  // A consumer whose context has ended takes nothing, even with a batch on offer.
  auto [stopped, stop] = rt::WithCancel(rt::Context());
  stop();
  // Get must check its context before it takes the offer. Otherwise batch 5 would be taken by a
  // consumer that is stopping, and the release count or the Get below would show it.
  EXPECT_EQ(consumer->Get(stopped), nullptr);
  EXPECT_EQ(released.load(), 0);

  // The same offer is still standing and goes to the next Get with a live context.
  auto b = consumer->Get(bg);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(idOf(*b), 5);
}

TEST(NopQueue, AckRunsOnceOnTheCallersThread) {
  auto q = newQueue();
  auto consumer = q->Consumer();
  rt::Context bg;
  std::vector<std::thread::id> calls;  // touched only on this thread
  // One thread publishes both batches, and the second Publish can't start until the first batch is
  // taken, so the ids arrive as 1, then 2.
  std::jthread publisher([&] {
    EXPECT_TRUE(q->Publish(bg, probe(1), [&] { calls.push_back(std::this_thread::get_id()); }));
    // Without a callback: delivered all the same.
    EXPECT_TRUE(q->Publish(bg, probe(2), nullptr));
  });
  auto withAck = consumer->Get(bg);
  auto withoutAck = consumer->Get(bg);
  // The join comes before the null checks, so a failed assertion can't leave the test while the
  // publisher is still using its locals.
  publisher.join();
  ASSERT_NE(withAck, nullptr);
  ASSERT_NE(withoutAck, nullptr);
  EXPECT_EQ(idOf(*withAck), 1);
  EXPECT_EQ(idOf(*withoutAck), 2);

  withAck->ACK();
  // The second ACK must do nothing; the callback has been used up by the first.
  withAck->ACK();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], std::this_thread::get_id());
  // ACK on a batch published with a null callback must be harmless and must not touch the other
  // batch's callback.
  withoutAck->ACK();
  EXPECT_EQ(calls.size(), 1u);
}

// Publishers waiting at the same time are served in the order they came.
TEST(NopQueue, WaitingPublishersAreServedInArrivalOrder) {
  auto q = newQueue();
  auto consumer = q->Consumer();
  auto [bg, cancel] = rt::WithCancel(rt::Context());
  constexpr int kPublishers = 4;
  std::vector<std::jthread> publishers;
  // The vector is declared before the guard, so the guard cancels before the vector's threads are
  // joined, even though they are started later.
  cancelOnExit guard{cancel};
  for (int p = 0; p < kPublishers; ++p) {
    std::string name = "nop-order-" + std::to_string(p);
    publishers.emplace_back([&, p, name, bg = bg] {
      rt::TaskScope task(name);
      EXPECT_TRUE(q->Producer()->Publish(bg, probe(p), nullptr));
    });
    // Each publisher must be seen waiting before the next one starts; otherwise the scheduler
    // would decide the arrival order.
    ASSERT_TRUE(parked(name, "nop queue publish"));
  }
  for (int p = 0; p < kPublishers; ++p) {
    auto b = consumer->Get(bg);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(idOf(*b), p);
  }
}

// Publishers racing each other: nothing lost or doubled, each one's batches
// and acknowledgements in its own order.
TEST(NopQueue, ConcurrentPublishersLoseNothing) {
  auto q = newQueue();
  auto consumer = q->Consumer();
  rt::Context bg;
  constexpr int kPublishers = 4, kEach = 200;
  std::vector<std::vector<int>> acked(kPublishers);  // touched only by the consumer
  std::vector<std::jthread> publishers;
  for (int p = 0; p < kPublishers; ++p) {
    publishers.emplace_back([&, p] {
      auto producer = q->Producer();
      for (int i = 0; i < kEach; ++i) {
        // The id encodes publisher and position. Publisher 2's item 5 is 2 * 200 + 5 = 405, and
        // the consumer gets them back as 405 / 200 = 2 and 405 % 200 = 5.
        EXPECT_TRUE(producer->Publish(bg, probe(p * kEach + i), [&acked, p, i] { acked[p].push_back(i); }));
      }
    });
  }
  std::vector<int> next(kPublishers, 0);
  // Exactly 4 * 200 = 800 Gets, one per published batch; one more would wait forever.
  for (int n = 0; n < kPublishers * kEach; ++n) {
    auto b = consumer->Get(bg);
    ASSERT_NE(b, nullptr);
    int id = idOf(*b);
    // next holds the position due from each publisher. A lost, doubled or reordered batch breaks
    // the match, while publishers may interleave freely.
    ASSERT_EQ(id % kEach, next[id / kEach]++) << "publisher " << id / kEach;
    // ACK runs the callback on this thread, which is why acked needs no lock although the
    // publishers created the callbacks.
    b->ACK();
  }
  for (auto& t : publishers) t.join();
  for (int p = 0; p < kPublishers; ++p) {
    ASSERT_EQ(acked[p].size(), static_cast<size_t>(kEach));
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(acked[p][i], i);
  }
}

}  // namespace
}  // namespace pivra::nopqueue
