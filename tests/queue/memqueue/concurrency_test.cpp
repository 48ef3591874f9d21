// Many producers and consumers at once, for both full actions: every batch
// is delivered or dropped exactly once, and every producer's callbacks come
// in publish order and end with its last batch.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "queue/memqueue/memqueue_fixture.h"

namespace pivra::memqueue::testing {
namespace {

// Runs one stress test per full action, with the action's name as the parameter. Producer threads
// publish numbered batches, consumer threads record the ids and acknowledge, and the callbacks
// note each producer's sequence numbers. The main thread waits until the counts add up, closes the
// queue, joins the consumers and only then checks the totals.
class MemQueueConcurrency : public MemQueueTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(MemQueueConcurrency, EveryBatchOnceAndCallbacksInOrder) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 2;
  constexpr int kPerProducer = 300;
  constexpr int kTotal = kProducers * kPerProducer;
  constexpr int64_t kBytes = 50000;  // about 20 batches fill the queue
  const bool drops = std::string(GetParam()) == "deleteOldest";
  auto q = Make(4 * kBytes, GetParam());

  // Guards both records below, which the consumer threads and the callbacks fill while the main
  // thread polls them.
  std::mutex mu;
  std::map<int, std::vector<int>> acked;  // producer -> sequence numbers called back
  std::vector<int> delivered;             // batch ids

  std::vector<std::thread> consumers;
  std::atomic<bool> stop = false;
  for (int c = 0; c < kConsumers; c++) {
    consumers.emplace_back([&, consumer = q->Consumer()] {
      while (!stop) {
        auto b = consumer->Get(bounded_);
        if (!b) break;
        {
          std::lock_guard lk(mu);
          for (auto& e : b->Batches()) delivered.push_back(IDOf(e));
        }
        b->Batches().clear();
        b->ACK();
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; p++) {
    producers.emplace_back([&, p, producer = q->Producer()] {
      for (int i = 0; i < kPerProducer; i++) {
        // p and i are copied because the callback can run after this loop iteration has ended.
        auto cb = [&, p, i] {
          std::lock_guard lk(mu);
          acked[p].push_back(i);
        };
        // Ids do not overlap between producers: producer 2 with i = 5 publishes 605, and the range
        // is 0 to 1199.
        ASSERT_TRUE(producer->Publish(bounded_, B(p * kPerProducer + i, kBytes), cb));
      }
    });
  }
  for (auto& t : producers) t.join();
  clock_->Advance(1000ms);  // flushes the last running buffer

  ASSERT_TRUE(rt::testing::Eventually([&] {
    std::lock_guard lk(mu);
    return static_cast<int64_t>(delivered.size()) + metrics_->DroppedBytes->Count() / kBytes == kTotal;
  }));
  // Callbacks run after the ACK on the queue's own loop, so full delivery does not mean they have
  // finished.
  ASSERT_TRUE(rt::testing::Eventually([&] {
    std::lock_guard lk(mu);
    for (int p = 0; p < kProducers; p++) {
      if (acked[p].empty() || acked[p].back() != kPerProducer - 1) return false;
    }
    return true;
  }));
  stop = true;
  // Close wakes consumers still blocked in Get, so it has to come before their join.
  EXPECT_FALSE(q->Close());
  for (auto& t : consumers) t.join();

  const int64_t dropped = metrics_->DroppedBytes->Count() / kBytes;
  std::lock_guard lk(mu);
  std::set<int> unique(delivered.begin(), delivered.end());
  EXPECT_EQ(unique.size(), delivered.size()) << "a batch was delivered twice";
  EXPECT_EQ(releases_->Size(), static_cast<size_t>(kTotal));
  if (!drops) {
    EXPECT_EQ(dropped, 0);
    EXPECT_EQ(delivered.size(), static_cast<size_t>(kTotal));
  }
  for (int p = 0; p < kProducers; p++) {
    SCOPED_TRACE(p);
    // Gaps are fine, as one callback can stand for several batches: 0, 3, 299 passes. Sorting
    // alone would accept 3, 3, which the next check rejects.
    EXPECT_TRUE(std::is_sorted(acked[p].begin(), acked[p].end()));
    EXPECT_EQ(std::adjacent_find(acked[p].begin(), acked[p].end()), acked[p].end()) << "a callback ran twice";
  }
  EXPECT_EQ(metrics_->PublishedBytes->Count(), kTotal * kBytes);
  EXPECT_EQ(q->GetFreespace(), kMiB);
}

INSTANTIATE_TEST_SUITE_P(FullActions, MemQueueConcurrency, ::testing::Values("pause", "deleteOldest"));

}  // namespace
}  // namespace pivra::memqueue::testing
