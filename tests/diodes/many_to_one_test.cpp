#include "diodes/many_to_one.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace pivra::diodes {
namespace {

// An item that counts live instances, so lost and stale items can be checked
// for being freed. With a fate, it notes there when it is freed without
// having been taken out of the diode (fate still 0).
struct Tracked {
  static inline std::atomic<int> live{0};
  int writer;
  int n;
  std::atomic<uint8_t>* fate = nullptr;
  Tracked(int w, int i, std::atomic<uint8_t>* f = nullptr) : writer(w), n(i), fate(f) { live++; }
  ~Tracked() {
    live--;
    uint8_t pending = 0;
    if (fate) fate->compare_exchange_strong(pending, kFreedInside);
  }
  static constexpr uint8_t kFreedInside = 3;
};
using Item = std::unique_ptr<Tracked>;
using Diode = ManyToOne<Item>;

Diode::BucketPtr B(int writer, int n) {
  auto b = std::make_unique<Diode::Bucket>();
  b->data = std::make_unique<Tracked>(writer, n);
  return b;
}

struct Alerts {
  std::vector<uint64_t> calls;
  Alerter Fn() {
    return [this](uint64_t missed) { calls.push_back(missed); };
  }
};

TEST(ManyToOne, DeliversInOrderWithoutAlertWhileReaderKeepsUp) {
  Alerts alerts;
  Diode d(4, alerts.Fn());
  EXPECT_EQ(d.TryNext(), nullptr);
  // The first Set claims sequence 0 and lands in slot 0, where the reader
  // looks first.
  EXPECT_EQ(d.Set(B(0, 0)), nullptr);
  auto first = d.TryNext();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->seq, 0u);
  EXPECT_EQ(first->data->n, 0);
  for (int i = 1; i < 20; i++) {
    EXPECT_EQ(d.Set(B(0, i)), nullptr) << i;  // the reader emptied the slot
    if (i % 3 == 0) {
      for (int j = i - 2; j <= i; j++) {
        auto got = d.TryNext();
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->data->n, j);
        EXPECT_EQ(got->seq, static_cast<uint64_t>(j));
      }
    }
  }
  EXPECT_TRUE(alerts.calls.empty());
}

TEST(ManyToOne, LappingSkipsToTheLappingItemAndDropsStaleOnes) {
  Alerts alerts;
  {
    Diode d(4, alerts.Fn());
    // Sequences 0..4: 4 lands in slot 0 over 0 and laps the reader; item 0
    // comes back to the writer in its bucket, for reuse.
    for (int i = 0; i < 4; i++) EXPECT_EQ(d.Set(B(0, i)), nullptr);
    Diode::BucketPtr displaced = d.Set(B(0, 4));
    ASSERT_NE(displaced, nullptr);
    EXPECT_EQ(displaced->seq, 0u);
    EXPECT_EQ(displaced->data->n, 0);
    displaced.reset();
    EXPECT_EQ(Tracked::live, 4);
    auto got = d.TryNext();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->data->n, 4);
    EXPECT_EQ(alerts.calls, std::vector<uint64_t>{4});
    got.reset();
    // Slot 1 still holds sequence 1, older than the reader now wants (5):
    // dropped, no item.
    EXPECT_EQ(d.TryNext(), nullptr);
    EXPECT_EQ(Tracked::live, 2);
    EXPECT_EQ(d.Set(B(0, 5)), nullptr);
    got = d.TryNext();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->data->n, 5);
    EXPECT_EQ(alerts.calls.size(), 1u);
  }
  EXPECT_EQ(Tracked::live, 0);  // the diode frees what it still holds
}

// Empty is what a reader asks before it sleeps: whether the slot it takes
// from next holds anything yet, whatever else the other slots hold.
TEST(ManyToOne, EmptyLooksAtTheReadersNextSlot) {
  Alerts alerts;
  Diode d(4, alerts.Fn());
  EXPECT_TRUE(d.Empty());
  EXPECT_EQ(d.Set(B(0, 0)), nullptr);
  EXPECT_FALSE(d.Empty());
  ASSERT_NE(d.TryNext(), nullptr);
  EXPECT_TRUE(d.Empty());
  // Sequences 1..5: 5 laps the reader in slot 1, where it looks next.
  for (int i = 1; i <= 4; i++) EXPECT_EQ(d.Set(B(0, i)), nullptr);
  EXPECT_NE(d.Set(B(0, 5)), nullptr);
  EXPECT_FALSE(d.Empty());
  auto got = d.TryNext();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->data->n, 5);
  // Slot 2 holds the stale sequence 2: not empty until the reader drops it,
  // and then empty although slots 3 and 0 still hold stale items.
  EXPECT_FALSE(d.Empty());
  EXPECT_EQ(d.TryNext(), nullptr);
  EXPECT_TRUE(d.Empty());
}

TEST(ManyToOne, OverflowCountsEveryLostItemExactly) {
  Alerts alerts;
  Diode d(4096, alerts.Fn());
  const int total = 10000;
  for (int i = 0; i < total; i++) {
    Diode::BucketPtr displaced = d.Set(B(0, i));
    if (i < 4096) {
      EXPECT_EQ(displaced, nullptr);
    } else {
      ASSERT_NE(displaced, nullptr);
      EXPECT_EQ(displaced->data->n, i - 4096);
    }
  }
  std::vector<int> got;
  while (auto b = d.TryNext()) got.push_back(b->data->n);
  // The newest lap survives: 8192..9999; everything before is reported.
  ASSERT_EQ(got.size(), 1808u);
  for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], 8192 + static_cast<int>(i));
  EXPECT_EQ(alerts.calls, std::vector<uint64_t>{8192});
  // Writing on goes on from there.
  EXPECT_EQ(d.Set(B(0, total)), nullptr);
  auto next = d.TryNext();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->data->n, total);
}

// Writers pace themselves so they never get a lap ahead of the reader:
// nothing may be lost or handed back, and each writer's items arrive in its
// order.
TEST(ManyToOne, ConcurrentWritersLoseNothingWhileReaderKeepsUp) {
  constexpr int kWriters = 8;
  constexpr int kPerWriter = 20000;
  std::atomic<uint64_t> missed{0};
  std::atomic<int> issued{0}, consumed{0}, handedBack{0};
  {
    Diode d(4096, [&](uint64_t n) { missed += n; });
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; w++) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < kPerWriter; i++) {
          while (issued.load() - consumed.load() > 1024) std::this_thread::yield();
          issued++;
          if (d.Set(B(w, i)) != nullptr) handedBack++;
        }
      });
    }
    std::vector<int> next(kWriters, 0);
    while (consumed.load() < kWriters * kPerWriter) {
      auto b = d.TryNext();
      if (!b) {
        std::this_thread::yield();
        continue;
      }
      ASSERT_EQ(b->data->n, next[b->data->writer]) << "writer " << b->data->writer;
      next[b->data->writer]++;
      consumed++;
    }
    for (int n : next) EXPECT_EQ(n, kPerWriter);
    EXPECT_EQ(d.TryNext(), nullptr);
  }
  EXPECT_EQ(missed.load(), 0u);
  EXPECT_EQ(handedBack.load(), 0);
  EXPECT_EQ(Tracked::live, 0);
}

// Standard error's bytes written while it lives, kept in a file.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    file_ = std::tmpfile();
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  ~StderrCapture() { Text(); }
  // Ends the capture; what was written.
  std::string Text() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
      std::rewind(file_);
      int c;
      while ((c = std::fgetc(file_)) != EOF) text_.push_back(static_cast<char>(c));
      std::fclose(file_);
    }
    return text_;
  }

 private:
  int saved_ = -1;
  std::FILE* file_ = nullptr;
  std::string text_;
};

// Unpaced writers overrun a slow reader and reuse the buckets Set hands back,
// as the log writer does. Every item meets exactly one fate (delivered,
// handed back, or freed by the diode), and the reader is told of every item
// it did not get, exactly, nothing leaks or is freed twice. Writers on a few
// slots often find one taken by a writer a lap ahead while they held its
// number: that costs their item like any overflow, counted the same way, and
// nothing is written outside the reader's count (the log's own lines go
// through a diode, one JSON object per line).
void OverflowAccountsForEveryItem(size_t slots);

TEST(ManyToOne, ConcurrentOverflowAccountsForEveryItem) {
  for (size_t slots : {64, 4}) {
    SCOPED_TRACE(slots);
    StderrCapture stderrText;
    OverflowAccountsForEveryItem(slots);
    EXPECT_EQ(stderrText.Text(), "");
  }
}

void OverflowAccountsForEveryItem(size_t slots) {
  constexpr int kWriters = 8;
  constexpr int kPerWriter = 20000;
  enum Fate : uint8_t { kPending, kDelivered, kHandedBack, kFreedInside = Tracked::kFreedInside };
  static std::atomic<uint8_t> fates[kWriters][kPerWriter];
  for (auto& row : fates) {
    for (auto& f : row) f = kPending;
  }
  // True when the item had no fate yet.
  auto mark = [](const Item& item, Fate f) { return item->fate->exchange(f) == kPending; };

  std::atomic<uint64_t> missed{0};
  std::atomic<int> done{0}, doubleFates{0};
  uint64_t delivered = 0;
  {
    Diode d(slots, [&](uint64_t n) { missed += n; });
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; w++) {
      writers.emplace_back([&, w] {
        Diode::BucketPtr spare;
        for (int i = 0; i < kPerWriter; i++) {
          Diode::BucketPtr b = spare ? std::move(spare) : std::make_unique<Diode::Bucket>();
          b->data = std::make_unique<Tracked>(w, i, &fates[w][i]);  // frees the previous one
          spare = d.Set(std::move(b));
          if (spare && !mark(spare->data, kHandedBack)) doubleFates++;
        }
        done++;
      });
    }
    std::vector<int> last(kWriters, -1);
    auto take = [&] {
      while (auto b = d.TryNext()) {
        EXPECT_GT(b->data->n, last[b->data->writer]);
        last[b->data->writer] = b->data->n;
        if (!mark(b->data, kDelivered)) doubleFates++;
        delivered++;
      }
    };
    // Stay away until one writer has gone round the diode many times over.
    while (done.load() == 0) std::this_thread::yield();
    while (done.load() < kWriters) take();
    writers.clear();
    take();
  }
  EXPECT_EQ(doubleFates.load(), 0);
  for (auto& row : fates) {
    for (auto& f : row) ASSERT_NE(f.load(), kPending);
  }
  EXPECT_EQ(delivered + missed.load(), uint64_t{kWriters} * kPerWriter);
  EXPECT_LT(delivered, uint64_t{kWriters} * kPerWriter);
  EXPECT_EQ(Tracked::live, 0);
}

}  // namespace
}  // namespace pivra::diodes
