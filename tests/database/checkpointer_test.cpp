// The checkpoint writer against an in-memory store that records every
// transaction, driven by a fake clock.
#include <atomic>
#include "database/checkpointer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "database/database.h"
#include "db_test_util.h"
#include "rt/clock.h"
#include "rt/context.h"
#include "rt/tasks.h"
#include "rt/test_util.h"
#include "support/json_log.h"

namespace pivra::database {
namespace {

using namespace std::chrono_literals;
using domain::CheckpointKey;
using domain::Position;
using rt::testing::EventuallyWaiting;

CheckpointKey FileKey(int i) { return {"file", "app", "id-" + std::to_string(i)}; }
Position At(int64_t offset) { return Position{.Offset = offset}; }

// Runs fn on a registered task, so tests can see where it is parked.
std::thread Task(std::string name, std::function<void()> fn) {
  return std::thread([name = std::move(name), fn = std::move(fn)] {
    rt::TaskScope scope(name);
    fn();
  });
}

// Records each PutBatch as one transaction; can hold writes at a gate so a
// test can act while a flush is under way.
class FakeStore : public CheckpointStore {
 public:
  Position Get(const CheckpointKey& key) override {
    std::lock_guard lk(mu_);
    auto it = stored_.find(Encode(key));
    return it == stored_.end() ? Position{} : it->second;
  }
  void PutBatch(std::span<const Checkpoint> batch) override {
    std::unique_lock lk(mu_);
    writing_++;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !held_; });
    writing_--;
    for (const auto& c : batch) stored_[Encode(c.key)] = c.position;
    txs_.emplace_back(batch.begin(), batch.end());
    cv_.notify_all();
  }

  void Put(const CheckpointKey& key, Position pos) {
    std::lock_guard lk(mu_);
    stored_[Encode(key)] = std::move(pos);
  }
  std::vector<std::vector<Checkpoint>> Transactions() {
    std::lock_guard lk(mu_);
    return txs_;
  }
  bool WaitTransactions(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 30s, [&] { return txs_.size() >= n; });
  }
  void Hold() {
    std::lock_guard lk(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lk(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // Waits until a PutBatch is parked at the gate.
  bool WaitWriting() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 30s, [&] { return writing_ > 0; });
  }

 private:
  static std::string Encode(const CheckpointKey& k) {
    return k.SourceType + '\0' + k.SourceName + '\0' + k.SourceIdentifier;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Position> stored_;
  std::vector<std::vector<Checkpoint>> txs_;
  bool held_ = false;
  int writing_ = 0;
};

// Offsets by key of one transaction.
std::map<std::string, int64_t> Offsets(const std::vector<Checkpoint>& tx) {
  std::map<std::string, int64_t> out;
  for (const auto& c : tx) {
    EXPECT_FALSE(out.contains(c.key.SourceIdentifier)) << "key written twice in one transaction";
    out[c.key.SourceIdentifier] = c.position.Offset;
  }
  return out;
}

class CheckpointerTest : public ::testing::Test {
 protected:
  CheckpointerTest() {
    auto [c, cancel] = rt::WithCancel(rt::WithClock(rt::Context::Background(), clock_));
    ctx_ = c;
    cancel_ = cancel;
  }
  ~CheckpointerTest() override {
    cancel_();
    if (runner_.joinable()) runner_.join();
  }

  void Start() {
    runner_ = std::thread([this] { EXPECT_FALSE(cp_.Run(ctx_)); });
  }
  void Stop() {
    cancel_();
    runner_.join();
  }
  // Lets the flush window that Run has opened run out.
  void FlushWindow() {
    ASSERT_TRUE(clock_->WaitForWaiters(1));
    clock_->Advance(Checkpointer::kFlushDelay);
  }
  std::vector<int64_t> FlushCounts() {
    std::vector<int64_t> out;
    for (auto& l : log_->With("Flushed checkpoints")) {
      EXPECT_EQ(l.value("level", ""), "trace");
      out.push_back(l.value("count", int64_t{-1}));
    }
    return out;
  }
  std::shared_ptr<rt::FakeClock> clock_ = std::make_shared<rt::FakeClock>();
  std::shared_ptr<pivra::testing::JSONLogCapture> log_ = std::make_shared<pivra::testing::JSONLogCapture>();
  FakeStore store_;
  Checkpointer cp_{store_, pivralog::Logger(log_, pivralog::Level::Trace)};
  rt::Context ctx_;
  rt::CancelFunc cancel_;
  std::thread runner_;
};

TEST_F(CheckpointerTest, OneTransactionPerWindowWithTheLastPositionOfEachKey) {
  Start();
  cp_.Update(FileKey(1), At(10));
  cp_.Update(FileKey(2), At(20));
  ASSERT_TRUE(clock_->WaitForWaiters(1));
  clock_->Advance(60ms);
  // Updates later in the window neither open a window of their own nor
  // put the write off.
  cp_.Update(FileKey(1), At(11));
  cp_.Update(FileKey(3), At(30));
  cp_.Update(FileKey(1), At(12));
  clock_->Advance(39ms);
  EXPECT_EQ(clock_->Waiters(), 1u) << "flushed before 100 ms";
  EXPECT_TRUE(store_.Transactions().empty());
  clock_->Advance(1ms);
  ASSERT_TRUE(store_.WaitTransactions(1));

  auto txs = store_.Transactions();
  ASSERT_EQ(txs.size(), 1u);
  EXPECT_EQ(Offsets(txs[0]), (std::map<std::string, int64_t>{{"id-1", 12}, {"id-2", 20}, {"id-3", 30}}));

  // The next update opens a new window.
  cp_.Update(FileKey(2), At(21));
  FlushWindow();
  ASSERT_TRUE(store_.WaitTransactions(2));
  EXPECT_EQ(Offsets(store_.Transactions()[1]), (std::map<std::string, int64_t>{{"id-2", 21}}));
  Stop();
  EXPECT_EQ(store_.Transactions().size(), 2u);
  EXPECT_EQ(FlushCounts(), (std::vector<int64_t>{5, 1}));
}

TEST_F(CheckpointerTest, SyncReturnsAfterTheTransactionOfEarlierUpdates) {
  Start();
  cp_.Update(FileKey(1), At(10));
  cp_.Update(FileKey(2), At(20));
  size_t txsSeenBySync = 99;
  auto syncer = Task("syncer", [&] {
    cp_.Sync();
    txsSeenBySync = store_.Transactions().size();
  });
  ASSERT_TRUE(EventuallyWaiting("syncer", "checkpoint sync"));
  FlushWindow();
  syncer.join();
  EXPECT_EQ(txsSeenBySync, 1u);
  EXPECT_EQ(Offsets(store_.Transactions().at(0)), (std::map<std::string, int64_t>{{"id-1", 10}, {"id-2", 20}}));
  EXPECT_EQ(FlushCounts(), std::vector<int64_t>{3});
}

TEST_F(CheckpointerTest, EmptyKeyIsRefusedAndALoneSyncWritesNothing) {
  Start();
  cp_.Update(CheckpointKey{}, At(5));
  EXPECT_EQ(log_->Messages("error"), std::vector<std::string>{"Empty key passed while updating checkpoint"});

  auto syncer = Task("syncer", [&] { cp_.Sync(); });
  ASSERT_TRUE(EventuallyWaiting("syncer", "checkpoint sync"));
  FlushWindow();
  syncer.join();
  EXPECT_TRUE(store_.Transactions().empty());
  EXPECT_EQ(FlushCounts(), std::vector<int64_t>{1});
}

TEST_F(CheckpointerTest, GetSeesTheStoredPositionUntilTheFlush) {
  store_.Put(FileKey(1), At(5));
  Start();
  cp_.Update(FileKey(1), At(10));
  EXPECT_EQ(cp_.Get(FileKey(1)), At(5));
  EXPECT_TRUE(cp_.Get(FileKey(2)).IsZero());
  FlushWindow();
  ASSERT_TRUE(store_.WaitTransactions(1));
  EXPECT_EQ(cp_.Get(FileKey(1)), At(10));
}

// The agent ends the writer only after the pipelines: what they acknowledged
// while draining sits in the queue and must reach the store.
TEST_F(CheckpointerTest, UpdatesQueuedWhenRunEndsAreWrittenBeforeItReturns) {
  Start();
  cp_.Update(FileKey(1), At(10));
  store_.Hold();
  FlushWindow();
  ASSERT_TRUE(store_.WaitWriting());
  // Run is busy writing: these stay queued.
  cp_.Update(FileKey(2), At(20));
  cp_.Update(FileKey(3), At(30));
  cp_.Update(FileKey(2), At(21));
  auto syncer = Task("syncer", [&] { cp_.Sync(); });
  ASSERT_TRUE(EventuallyWaiting("syncer", "checkpoint sync"));
  cancel_();
  store_.Release();
  runner_.join();
  syncer.join();

  auto txs = store_.Transactions();
  ASSERT_EQ(txs.size(), 2u);
  EXPECT_EQ(Offsets(txs[1]), (std::map<std::string, int64_t>{{"id-2", 21}, {"id-3", 30}}));
  EXPECT_EQ(FlushCounts(), std::vector<int64_t>{1}) << "the final write is not logged";

  // After the end: updates are dropped, Sync does not wait, Get still reads.
  cp_.Update(FileKey(4), At(40));
  cp_.Sync();
  EXPECT_EQ(store_.Transactions().size(), 2u);
  EXPECT_EQ(cp_.Get(FileKey(3)), At(30));
  EXPECT_TRUE(cp_.Get(FileKey(4)).IsZero());
}

// Actors cannot wait through a flush window: SyncAsync calls back once the
// updates before it are written, and at once when the writer has ended.
TEST_F(CheckpointerTest, SyncAsyncCallsBackAfterTheFlushWithoutWaiting) {
  Start();
  cp_.Update(FileKey(1), At(10));
  std::atomic<int> calls{0};
  std::atomic<size_t> txsSeen{99};
  cp_.SyncAsync([&] {
    txsSeen = store_.Transactions().size();
    calls++;
  });
  EXPECT_EQ(calls.load(), 0) << "called back before the flush";
  FlushWindow();
  ASSERT_TRUE(store_.WaitTransactions(1));
  for (int i = 0; i < 5000 && calls.load() == 0; i++) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(txsSeen.load(), 1u);

  // Pending when the writer ends: answered by the final write.
  cp_.Update(FileKey(2), At(20));
  cp_.SyncAsync([&] { calls++; });
  Stop();
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(cp_.Get(FileKey(2)), At(20));

  // After the end: at once, on the caller's thread.
  cp_.SyncAsync([&] { calls++; });
  EXPECT_EQ(calls.load(), 3);
}

class CheckpointerQueueTest : public CheckpointerTest {
 protected:
  // Fills the queue (Run not started) and parks one more sender.
  std::thread FillAndPark() {
    for (int i = 0; i < static_cast<int>(Checkpointer::kQueueSize); i++) cp_.Update(FileKey(i), At(i + 1));
    auto sender = Task("sender", [this] { cp_.Update(FileKey(-1), At(7)); });
    EXPECT_TRUE(EventuallyWaiting("sender", "checkpoint queue full"));
    return sender;
  }
};

TEST_F(CheckpointerQueueTest, FullQueueMakesSendersWaitForRoom) {
  auto sender = FillAndPark();
  Start();
  sender.join();
  FlushWindow();
  ASSERT_TRUE(store_.WaitTransactions(1));
  auto txs = store_.Transactions();
  ASSERT_EQ(txs.size(), 1u);
  EXPECT_EQ(txs[0].size(), Checkpointer::kQueueSize + 1);
  EXPECT_EQ(cp_.Get(FileKey(-1)), At(7));
}

TEST_F(CheckpointerQueueTest, SenderWaitingForRoomGivesUpWhenRunEnds) {
  auto sender = FillAndPark();
  cancel_();
  EXPECT_FALSE(cp_.Run(ctx_));
  sender.join();
  auto txs = store_.Transactions();
  ASSERT_EQ(txs.size(), 1u);
  EXPECT_EQ(txs[0].size(), Checkpointer::kQueueSize);
  EXPECT_TRUE(cp_.Get(FileKey(-1)).IsZero());
}

// The same paths on the real database file: what a window and the final
// write stored is there after the file is closed and opened again.
TEST(CheckpointerDatabaseTest, WrittenPositionsSurviveAReopen) {
  testing::TempDir dir;
  const std::string path = dir.Path("database.db");
  const CheckpointKey journal{"journald", "j", ""};
  auto db = Open(path, false, pivralog::Logger());
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  {
    auto clock = std::make_shared<rt::FakeClock>();
    auto [ctx, cancel] = rt::WithCancel(rt::WithClock(rt::Context::Background(), clock));
    Checkpointer cp((*db)->CheckpointsStore(), pivralog::Logger());
    std::thread runner([&, ctx = ctx] { EXPECT_FALSE(cp.Run(ctx)); });

    cp.Update(FileKey(1), At(10));
    cp.Update(journal, Position{.Cursor = "s=1"});
    cp.Update(FileKey(1), At(11));
    auto syncer = Task("syncer", [&] { cp.Sync(); });
    ASSERT_TRUE(EventuallyWaiting("syncer", "checkpoint sync"));
    ASSERT_TRUE(clock->WaitForWaiters(1));
    clock->Advance(Checkpointer::kFlushDelay);
    syncer.join();
    EXPECT_EQ(cp.Get(FileKey(1)), At(11));
    EXPECT_EQ(cp.Get(journal), Position{.Cursor = "s=1"});

    // Written by the final write only.
    cp.Update(FileKey(2), At(20));
    cp.Update(journal, Position{.Cursor = "s=2"});
    cancel();
    runner.join();
  }
  ASSERT_FALSE((*db)->Close());
  db->reset();

  auto again = Open(path, false, pivralog::Logger());
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  auto& store = (*again)->CheckpointsStore();
  EXPECT_EQ(store.Get(FileKey(1)), At(11));
  EXPECT_EQ(store.Get(FileKey(2)), At(20));
  EXPECT_EQ(store.Get(journal), Position{.Cursor = "s=2"});
  EXPECT_FALSE((*again)->Close());
}

}  // namespace
}  // namespace pivra::database
