#include "rt/executor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "test_util.h"

namespace pivra::rt {
namespace {

using testing::Eventually;

TEST(Strand, NeverRunsTwoItemsAtOnceAndKeepsOrderUnderManyPosters) {
  constexpr int kPosters = 8, kStrands = 6, kItems = 3000;
  Executor ex(4);
  EXPECT_EQ(ex.Threads(), 4u);
  struct Track {
    std::atomic<bool> busy{false};
    std::atomic<int> overlaps{0};
    // Plain data touched only by the strand's items: a race here is what
    // ThreadSanitizer reports if two items of one strand ever ran together
    // or one item's writes were not visible to the next.
    std::vector<std::pair<int, int>> seen;
  };
  std::vector<Strand> strands;
  std::vector<Track> tracks(kStrands);
  for (int i = 0; i < kStrands; i++) strands.emplace_back(ex);

  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; p++) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kItems; i++) {
        int s = (i + p) % kStrands;
        Track* t = &tracks[s];
        ASSERT_TRUE(strands[s].Post([t, p, i] {
          if (t->busy.exchange(true)) t->overlaps++;
          t->seen.emplace_back(p, i);
          t->busy = false;
        }));
      }
    });
  }
  for (auto& t : posters) t.join();
  ex.Stop();  // drains

  size_t total = 0;
  for (auto& t : tracks) {
    EXPECT_EQ(t.overlaps.load(), 0);
    std::vector<int> last(kPosters, -1);
    for (auto [p, i] : t.seen) {
      EXPECT_GT(i, last[p]) << "poster " << p << " out of order";
      last[p] = i;
    }
    total += t.seen.size();
  }
  EXPECT_EQ(total, size_t{kPosters} * kItems);
}

// Holds work on an executor thread until opened.
class Gate {
 public:
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock lk(mu_);
    entered_ = true;
    cv_.wait(lk, [&] { return open_; });
  }
  bool Entered() {
    std::lock_guard lk(mu_);
    return entered_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false, entered_ = false;
};

TEST(Executor, StopDrainsQueuedWorkAndRefusesNewWorkFromOutside) {
  Executor ex(2);
  Strand strand(ex);
  Gate gate;
  std::atomic<int> ran{0};
  ASSERT_TRUE(strand.Post([&] { gate.Pass(); }));
  ASSERT_TRUE(Eventually([&] { return gate.Entered(); }));
  for (int i = 0; i < 100; i++) ASSERT_TRUE(strand.Post([&] { ran++; }));
  // Work posted by work runs too, even once Stop has begun.
  ASSERT_TRUE(strand.Post([&] {
    ex.Post([&] { ran++; });
    strand.Post([&] { ran++; });
  }));

  std::thread stopper([&] { ex.Stop(); });
  ASSERT_TRUE(Eventually([&] { return !ex.Post([] {}); })) << "Stop never began refusing work";
  Strand late(ex);
  EXPECT_FALSE(late.Post([&] { ran += 1000; }));
  // The gated strand is still running, so its queue is still drained.
  EXPECT_TRUE(strand.Post([&] { ran++; }));
  gate.Open();
  stopper.join();

  EXPECT_EQ(ran.load(), 103);
  EXPECT_FALSE(strand.Post([&] { ran++; }));
  EXPECT_FALSE(ex.Post([&] { ran++; }));
  ex.Stop();
  EXPECT_EQ(ran.load(), 103);
}

TEST(Executor, DefaultsToOneThreadPerCoreAndAtLeastTwo) {
  Executor ex;
  EXPECT_EQ(ex.Threads(), std::max<size_t>(2, std::thread::hardware_concurrency()));
}

}  // namespace
}  // namespace pivra::rt
