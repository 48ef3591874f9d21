#include "diodes/many_to_one.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace pivra::diodes {
namespace {

// An item that counts live instances, so lost and stale items can be checked
// for being freed.
struct Tracked {
  static inline std::atomic<int> live{0};
  int writer;
  int n;
  Tracked(int w, int i) : writer(w), n(i) { live++; }
  ~Tracked() { live--; }
};
using Item = std::unique_ptr<Tracked>;

struct Alerts {
  std::vector<uint64_t> calls;
  Alerter Fn() {
    return [this](uint64_t missed) { calls.push_back(missed); };
  }
  uint64_t Sum() const {
    uint64_t s = 0;
    for (uint64_t c : calls) s += c;
    return s;
  }
};

TEST(ManyToOne, DeliversInOrderWithoutAlertWhileReaderKeepsUp) {
  Alerts alerts;
  ManyToOne<Item> d(4, alerts.Fn());
  EXPECT_FALSE(d.TryNext().has_value());
  // The first Set claims sequence 0 and lands in slot 0, where the reader
  // looks first.
  d.Set(std::make_unique<Tracked>(0, 0));
  auto first = d.TryNext();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)->n, 0);
  for (int i = 1; i < 20; i++) {
    d.Set(std::make_unique<Tracked>(0, i));
    if (i % 3 == 0) {
      for (int j = i - 2; j <= i; j++) {
        auto got = d.TryNext();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ((*got)->n, j);
      }
    }
  }
  EXPECT_TRUE(alerts.calls.empty());
}

TEST(ManyToOne, LappingSkipsToTheLappingItemAndDropsStaleOnes) {
  Alerts alerts;
  {
    ManyToOne<Item> d(4, alerts.Fn());
    // Sequences 0..4: 4 lands in slot 0 over 0 and laps the reader.
    for (int i = 0; i < 5; i++) d.Set(std::make_unique<Tracked>(0, i));
    EXPECT_EQ(Tracked::live, 4);  // item 0 was overwritten and freed
    auto got = d.TryNext();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ((*got)->n, 4);
    EXPECT_EQ(alerts.calls, std::vector<uint64_t>{4});
    got.reset();
    // Slot 1 still holds sequence 1, older than the reader now wants (5):
    // dropped, no item.
    EXPECT_FALSE(d.TryNext().has_value());
    EXPECT_EQ(Tracked::live, 2);
    d.Set(std::make_unique<Tracked>(0, 5));
    got = d.TryNext();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ((*got)->n, 5);
    EXPECT_EQ(alerts.calls.size(), 1u);
  }
  EXPECT_EQ(Tracked::live, 0);  // the diode frees what it still holds
}

TEST(ManyToOne, OverflowCountsEveryLostItemExactly) {
  Alerts alerts;
  ManyToOne<Item> d(4096, alerts.Fn());
  const int total = 10000;
  for (int i = 0; i < total; i++) d.Set(std::make_unique<Tracked>(0, i));
  std::vector<int> got;
  while (auto item = d.TryNext()) got.push_back((*item)->n);
  // The newest lap survives: 8192..9999; everything before is reported.
  ASSERT_EQ(got.size(), 1808u);
  for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], 8192 + static_cast<int>(i));
  EXPECT_EQ(alerts.calls, std::vector<uint64_t>{8192});
  // Writing on goes on from there.
  d.Set(std::make_unique<Tracked>(0, total));
  auto next = d.TryNext();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ((*next)->n, total);
}

// Writers pace themselves so they never get a lap ahead of the reader:
// nothing may be lost, and each writer's items arrive in its order.
TEST(ManyToOne, ConcurrentWritersLoseNothingWhileReaderKeepsUp) {
  constexpr int kWriters = 8;
  constexpr int kPerWriter = 20000;
  std::atomic<uint64_t> missed{0};
  std::atomic<int> issued{0}, consumed{0};
  {
    ManyToOne<Item> d(4096, [&](uint64_t n) { missed += n; });
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; w++) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < kPerWriter; i++) {
          while (issued.load() - consumed.load() > 1024) std::this_thread::yield();
          issued++;
          d.Set(std::make_unique<Tracked>(w, i));
        }
      });
    }
    std::vector<int> next(kWriters, 0);
    while (consumed.load() < kWriters * kPerWriter) {
      auto item = d.TryNext();
      if (!item) {
        std::this_thread::yield();
        continue;
      }
      ASSERT_EQ((*item)->n, next[(*item)->writer]) << "writer " << (*item)->writer;
      next[(*item)->writer]++;
      consumed++;
    }
    for (int n : next) EXPECT_EQ(n, kPerWriter);
    EXPECT_FALSE(d.TryNext().has_value());
  }
  EXPECT_EQ(missed.load(), 0u);
  EXPECT_EQ(Tracked::live, 0);
}

// Unpaced writers overrun a slow reader: items are lost, but every item is
// either delivered once or counted, and nothing leaks or is freed twice.
TEST(ManyToOne, ConcurrentOverflowAccountsForEveryItem) {
  constexpr int kWriters = 8;
  constexpr int kPerWriter = 20000;
  std::atomic<uint64_t> missed{0};
  std::atomic<int> done{0};
  uint64_t delivered = 0;
  {
    ManyToOne<Item> d(64, [&](uint64_t n) { missed += n; });
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; w++) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < kPerWriter; i++) d.Set(std::make_unique<Tracked>(w, i));
        done++;
      });
    }
    std::vector<int> last(kWriters, -1);
    auto take = [&] {
      while (auto item = d.TryNext()) {
        EXPECT_GT((*item)->n, last[(*item)->writer]);
        last[(*item)->writer] = (*item)->n;
        delivered++;
      }
    };
    // Stay away until one writer has gone round the diode many times over.
    while (done.load() == 0) std::this_thread::yield();
    while (done.load() < kWriters) take();
    writers.clear();
    take();
  }
  // Every claimed sequence number is delivered or reported; a writer that
  // collided claims more than one, so the sum may exceed the items set.
  EXPECT_GE(delivered + missed.load(), uint64_t{kWriters} * kPerWriter);
  EXPECT_LT(delivered, uint64_t{kWriters} * kPerWriter);
  EXPECT_EQ(Tracked::live, 0);
}

}  // namespace
}  // namespace pivra::diodes
