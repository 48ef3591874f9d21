#include "loopback/ring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "domain/undelivered.h"
#include "rt/clock.h"
#include "rt/context.h"
#include "rt/task_group.h"
#include "rt/test_util.h"
#include "support/json_log.h"
#include "support/numbered_batch.h"

namespace pivra::loopback {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::NumberedBatch;
using testing::NumberOf;

constexpr const char* kPrimaryWait = "loopback ring full for a primary reader";
constexpr const char* kSecondaryWait = "loopback secondary reader behind";
constexpr const char* kBehind = "Loopback secondary reader is behind - events dropped";

// One ring on a fake clock, written by a task so that its waits show.
class RingTest : public ::testing::Test {
 protected:
  RingTest() {
    std::tie(writerCtx, stopWriter) = rt::WithCancel(base);
    rt::CancelFunc end;
    std::tie(ended, end) = rt::WithCancel(base);
    end();
  }
  ~RingTest() override {
    stopWriter();
    if (writer_) writer_->Wait();
  }

  std::unique_ptr<Reader> NewReader(bool primary, std::shared_ptr<domain::UndeliveredEvents> lost = nullptr) {
    return ring->NewReader(primary, pivralog::Logger(log, pivralog::Level::Trace), std::move(lost));
  }
  // Writes batches first..last, one after the other, on the writer task.
  void StartWriting(int first, int last) {
    if (writer_) writer_->Wait();
    writer_ = std::make_unique<rt::TaskGroup>(writerCtx);
    written_.store(first - 1);
    writer_->Go("writer", [this, first, last](rt::Context) {
      for (int n = first; n <= last; n++) {
        ring->Write(writerCtx, std::make_unique<NumberedBatch>(n, &released));
        written_.store(n);
      }
      return Error();
    });
  }
  int Written() const { return written_.load(); }
  // Waits until the writer has written `n`.
  bool WrittenUpTo(int n) const {
    return rt::testing::Eventually([&] { return Written() >= n; });
  }
  static bool WriterWaitsOn(const char* what) { return rt::testing::EventuallyWaiting("writer", what); }
  void Write(int n) {
    StartWriting(n, n);
    ASSERT_TRUE(WrittenUpTo(n));
  }
  // The next `count` batches, waiting for each.
  static std::vector<int> ReadSome(Reader& r, int count) {
    std::vector<int> got;
    for (int i = 0; i < count; i++) {
      auto b = r.Read(rt::Context::Background());
      if (!b) break;
      got.push_back(NumberOf(*b));
    }
    return got;
  }
  // What the reader holds, without waiting.
  std::vector<int> Drain(Reader& r) const {
    std::vector<int> got;
    for (;;) {
      auto b = r.Read(ended);
      if (!b) return got;
      got.push_back(NumberOf(*b));
    }
  }

  std::shared_ptr<rt::FakeClock> clock = std::make_shared<rt::FakeClock>();
  rt::Context base = rt::WithClock(rt::Context::Background(), clock);
  rt::Context writerCtx;
  rt::CancelFunc stopWriter;
  rt::Context ended;  // a context that has ended
  std::shared_ptr<testing::JSONLogCapture> log = std::make_shared<testing::JSONLogCapture>();
  std::shared_ptr<Ring> ring = std::make_shared<Ring>();
  std::atomic<int> released{0};

 private:
  std::unique_ptr<rt::TaskGroup> writer_;
  std::atomic<int> written_{0};
};

// With a primary reader that does not read, 16 writes go through and the
// 17th waits until the reader moves.
class FullRingTest : public RingTest {
 protected:
  void SetUp() override {
    reader = NewReader(true, lost);
    StartWriting(1, 17);
    ASSERT_TRUE(WrittenUpTo(16));
    ASSERT_TRUE(WriterWaitsOn(kPrimaryWait));
    EXPECT_EQ(Written(), 16);
  }
  std::shared_ptr<domain::UndeliveredEvents> lost = std::make_shared<domain::UndeliveredEvents>();
  std::unique_ptr<Reader> reader;
};

TEST_F(FullRingTest, TheWriteGoesOnWhenThePrimaryReaderReads) {
  EXPECT_EQ(ReadSome(*reader, 1), std::vector<int>{1});
  ASSERT_TRUE(WrittenUpTo(17));
  std::vector<int> rest = Drain(*reader);
  ASSERT_EQ(rest.size(), 16u);
  EXPECT_EQ(rest.back(), 17);
}

TEST_F(FullRingTest, TheWriteGoesOnWhenThePrimaryReaderCloses) {
  reader->Close();
  ASSERT_TRUE(WrittenUpTo(17));
  EXPECT_EQ(ring->Readers(), 0);
  // What it left unread is counted, not dropped in silence.
  EXPECT_EQ(lost->Count(), 16);
}

// Once the writer's context has ended it no longer waits, but it takes
// nothing from a reader: the batch that finds no room is the one dropped,
// and counted for every reader.
TEST_F(FullRingTest, AWriteAfterTheWritersContextEndedDropsItsOwnBatch) {
  auto secondLost = std::make_shared<domain::UndeliveredEvents>();
  auto caughtUp = NewReader(false, secondLost);  // has room, but the slot is not free
  stopWriter();
  ASSERT_TRUE(WrittenUpTo(17));
  std::vector<int> want(16);
  for (int i = 0; i < 16; i++) want[i] = i + 1;
  EXPECT_EQ(Drain(*reader), want);
  EXPECT_EQ(lost->Count(), 1);
  EXPECT_EQ(secondLost->Count(), 1);
  EXPECT_THAT(Drain(*caughtUp), ::testing::IsEmpty());
}

// Once the writer's context has ended, a secondary reader a full ring
// behind is moved on at once, and only it loses: the primary reader that
// keeps up gets every batch.
TEST_F(RingTest, OnceTheWritersContextEndedASecondaryReaderInTheWayIsMovedOn) {
  auto primaryLost = std::make_shared<domain::UndeliveredEvents>();
  auto slowLost = std::make_shared<domain::UndeliveredEvents>();
  auto primary = NewReader(true, primaryLost);
  auto slow = NewReader(false, slowLost);
  for (int n = 1; n <= 16; n++) Write(n);
  EXPECT_EQ(Drain(*primary).size(), 16u);
  stopWriter();
  StartWriting(17, 18);
  ASSERT_TRUE(WrittenUpTo(18));
  EXPECT_THAT(Drain(*primary), ElementsAre(17, 18));
  EXPECT_EQ(primaryLost->Count(), 0);
  EXPECT_EQ(slowLost->Count(), 2);
  std::vector<int> rest = Drain(*slow);
  ASSERT_EQ(rest.size(), 16u);
  EXPECT_EQ(rest.front(), 3);
  EXPECT_EQ(rest.back(), 18);
}

// What a write skips for a slow secondary reader while the generation runs
// is only logged; once the end has begun it is counted in the reader's
// account, whether the reader was skipped at once or after its grace.
TEST_F(RingTest, ASecondaryReadersSkipsAreCountedOnceTheEndHasBegun) {
  auto lost = std::make_shared<domain::UndeliveredEvents>();
  auto slow = NewReader(false, lost);
  StartWriting(1, 18);
  ASSERT_TRUE(WrittenUpTo(16));
  ASSERT_TRUE(WriterWaitsOn(kSecondaryWait));
  ASSERT_TRUE(clock->WaitForWaiters(1));
  clock->Advance(1s);
  ASSERT_TRUE(WrittenUpTo(18));
  EXPECT_EQ(log->With(kBehind).size(), 1u);
  EXPECT_EQ(lost->Count(), 0);

  ring->BeginEnd();
  StartWriting(19, 20);
  ASSERT_TRUE(WrittenUpTo(20));
  EXPECT_EQ(lost->Count(), 2);
  // Read once, it has its grace again, and loses one more after it.
  EXPECT_EQ(ReadSome(*slow, 1), std::vector<int>{5});
  StartWriting(21, 22);
  ASSERT_TRUE(WrittenUpTo(21));
  ASSERT_TRUE(WriterWaitsOn(kSecondaryWait));
  ASSERT_TRUE(clock->WaitForWaiters(1));
  clock->Advance(1s);
  ASSERT_TRUE(WrittenUpTo(22));
  EXPECT_EQ(log->With(kBehind).size(), 2u);
  EXPECT_EQ(lost->Count(), 3);
  std::vector<int> rest = Drain(*slow);
  ASSERT_EQ(rest.size(), 16u);
  EXPECT_EQ(rest.front(), 7);
  EXPECT_EQ(rest.back(), 22);
}

// At the end of its generation a ring is ended once its writer is done: a
// reader reads what is left, then hears of the end instead of waiting.
TEST_F(RingTest, AnEndedRingIsReadToItsEndThenSaysSo) {
  auto reader = NewReader(true);
  auto waiting = NewReader(true);
  auto pending = std::async(std::launch::async, [&] { return waiting->Read(rt::Context::Background()); });
  Write(1);
  ASSERT_TRUE(pending.get());
  pending = std::async(std::launch::async, [&] { return waiting->Read(rt::Context::Background()); });
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  Write(2);
  ASSERT_TRUE(pending.get());
  pending = std::async(std::launch::async, [&] { return waiting->Read(rt::Context::Background()); });
  ring->End();
  auto got = pending.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ErrRingEnded);

  EXPECT_EQ(ReadSome(*reader, 3), (std::vector<int>{1, 2}));
  EXPECT_EQ(reader->Read(rt::Context::Background()).error(), ErrRingEnded);
}

TEST_F(RingTest, AReaderGetsOnlyWhatIsWrittenAfterItsCreation) {
  for (int n = 1; n <= 5; n++) Write(n);
  auto reader = NewReader(false);
  for (int n = 6; n <= 8; n++) Write(n);
  EXPECT_THAT(Drain(*reader), ElementsAre(6, 7, 8));
  // Nothing unread and an ended context: no wait, the context's error.
  auto more = reader->Read(ended);
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error(), rt::ErrCanceled);
}

TEST_F(RingTest, ReadWaitsForAWriteAndEndsWithItsContext) {
  auto reader = NewReader(true);
  auto [ctx, cancel] = rt::WithCancel(base);
  auto pending = std::async(std::launch::async, [&, ctx = ctx] { return reader->Read(ctx); });
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  cancel();
  auto got = pending.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), rt::ErrCanceled);

  // A waiting read gets the batch the moment it is written.
  pending = std::async(std::launch::async, [&] { return reader->Read(rt::Context::Background()); });
  Write(1);
  got = pending.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(NumberOf(*got), 1);

  // Written data is returned even after the context ended.
  Write(2);
  got = reader->Read(ended);
  ASSERT_TRUE(got);
  EXPECT_EQ(NumberOf(*got), 2);

  reader->Close();
  EXPECT_EQ(reader->Read(rt::Context::Background()).error(), ErrReaderClosed);
}

TEST_F(RingTest, ABatchIsFreedWhenTheLastReaderGivesItUp) {
  // Nobody registered: freed at the write.
  Write(1);
  EXPECT_EQ(released.load(), 1);

  auto a = NewReader(true);
  auto b = NewReader(true);
  Write(2);
  auto fromA = a->Read(ended);
  auto fromB = b->Read(ended);
  ASSERT_TRUE(fromA && fromB);
  fromA->reset();
  EXPECT_EQ(released.load(), 1);
  fromB->reset();
  EXPECT_EQ(released.load(), 2);

  // Unread by a reader that closes: freed with its close when nobody else
  // holds it, not before.
  Write(3);
  auto fromA3 = a->Read(ended);
  ASSERT_TRUE(fromA3);
  b->Close();
  EXPECT_EQ(released.load(), 2);
  fromA3->reset();
  EXPECT_EQ(released.load(), 3);
  Write(4);
  a->Close();
  EXPECT_EQ(released.load(), 4);

  // A write that finds no room once the writer's context ended drops its
  // own batch at once; what the reader left unread goes with its close.
  auto c = NewReader(true);
  stopWriter();
  StartWriting(5, 21);
  ASSERT_TRUE(WrittenUpTo(21));
  EXPECT_EQ(released.load(), 5);
  c.reset();
  EXPECT_EQ(released.load(), 21);
  // The readers keep their ring.
  a.reset();
  b.reset();
  ring.reset();
  EXPECT_EQ(released.load(), 21);
}

TEST_F(RingTest, ASecondaryReaderThatStopsReadingGetsOneGraceThenLosesItsOldest) {
  auto slow = NewReader(false);
  StartWriting(1, 20);
  ASSERT_TRUE(WrittenUpTo(16));
  ASSERT_TRUE(WriterWaitsOn(kSecondaryWait));
  ASSERT_TRUE(clock->WaitForWaiters(1));
  clock->Advance(999ms);
  EXPECT_EQ(Written(), 16);
  clock->Advance(1ms);
  // Once behind, each write takes one more of its oldest without a wait.
  ASSERT_TRUE(WrittenUpTo(20));
  EXPECT_EQ(log->With(kBehind).size(), 1u);
  EXPECT_EQ(clock->Waiters(), 0u);

  // Reading makes it responsive: the next write that finds it a full ring
  // behind waits for it again.
  EXPECT_EQ(ReadSome(*slow, 1), std::vector<int>{5});
  StartWriting(21, 23);
  ASSERT_TRUE(WrittenUpTo(21));
  ASSERT_TRUE(WriterWaitsOn(kSecondaryWait));
  EXPECT_EQ(Written(), 21);
  // It reads within the grace: nothing lost.
  EXPECT_EQ(ReadSome(*slow, 1), std::vector<int>{6});
  ASSERT_TRUE(WrittenUpTo(22));
  ASSERT_TRUE(WriterWaitsOn(kSecondaryWait));
  ASSERT_TRUE(clock->WaitForWaiters(1));
  clock->Advance(1s);
  ASSERT_TRUE(WrittenUpTo(23));
  EXPECT_EQ(log->With(kBehind).size(), 2u);
  std::vector<int> rest = Drain(*slow);
  ASSERT_EQ(rest.size(), 16u);
  EXPECT_EQ(rest.front(), 8);
  EXPECT_EQ(rest.back(), 23);
}

TEST_F(RingTest, SecondaryReadersBehindInOneWriteShareOneGrace) {
  auto a = NewReader(false);
  auto b = NewReader(false);
  StartWriting(1, 17);
  ASSERT_TRUE(WrittenUpTo(16));
  ASSERT_TRUE(WriterWaitsOn(kSecondaryWait));
  clock->Advance(1s);
  ASSERT_TRUE(WrittenUpTo(17));
  EXPECT_EQ(log->With(kBehind).size(), 2u);
  for (Reader* r : {a.get(), b.get()}) {
    std::vector<int> got = Drain(*r);
    ASSERT_EQ(got.size(), 16u);
    EXPECT_EQ(got.front(), 2);
  }
}

// One primary reader, a secondary that keeps up and one that falls behind:
// the primary and the quick one get everything, the slow one loses only its
// oldest batches, after its grace, and says so once.
TEST_F(RingTest, OnlyTheSlowSecondaryReaderLoses) {
  auto primary = NewReader(true);
  auto quick = NewReader(false);
  auto slow = NewReader(false);
  constexpr int kBatches = 60;
  StartWriting(1, kBatches);
  std::vector<int> toPrimary, toQuick;
  for (int n = 1; n <= kBatches; n++) {
    if (n == 17) {
      // The ring is full for the slow reader: its grace runs.
      ASSERT_TRUE(WriterWaitsOn(kSecondaryWait));
      ASSERT_TRUE(clock->WaitForWaiters(1));
      EXPECT_EQ(Written(), 16);
      clock->Advance(1s);
    }
    auto p = primary->Read(rt::Context::Background());
    auto q = quick->Read(rt::Context::Background());
    ASSERT_TRUE(p && q);
    toPrimary.push_back(NumberOf(*p));
    toQuick.push_back(NumberOf(*q));
  }
  ASSERT_TRUE(WrittenUpTo(kBatches));
  std::vector<int> all(kBatches);
  for (int i = 0; i < kBatches; i++) all[i] = i + 1;
  EXPECT_EQ(toPrimary, all);
  EXPECT_EQ(toQuick, all);
  std::vector<int> toSlow = Drain(*slow);
  EXPECT_EQ(toSlow, std::vector<int>(all.end() - 16, all.end()));
  EXPECT_EQ(log->With(kBehind).size(), 1u);
}

}  // namespace
}  // namespace pivra::loopback
