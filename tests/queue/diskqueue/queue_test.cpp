// The disk queue end to end on real files: storage, delivery and
// acknowledgement, restarts, pause and delete-oldest, dead letters, empty
// gatherings, batches too large for the file (published, or imported from
// an older file), and producers without threads.
#include "queue/diskqueue/diskqueue.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "metrics/metrics.h"
#include "queue/diskqueue/encoding.h"
#include "queue/diskqueue/storage.h"
#include "support/json_log.h"
#include "support/tempdir.h"

namespace pivra::diskqueue {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

domain::EventBatchPtr lines(std::vector<std::string> ls, domain::FieldsPtr f = {}) {
  domain::MultiEventBatchBuilder b;
  for (auto& l : ls) b.AppendLine(l, f);
  return b.Result();
}

std::vector<std::string> linesOf(interfaces::Batch& b) {
  std::vector<std::string> out;
  for (auto& eb : b.Batches()) {
    for (int64_t i = 0; i < eb->Count(); i++) out.emplace_back(eb->Event(i).line);
  }
  return out;
}

int threads() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
  return n;
}

template <class Pred>
bool eventually(Pred p, std::chrono::milliseconds patience = 10s) {
  const auto end = std::chrono::steady_clock::now() + patience;
  while (!p()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class DiskQueueTest : public ::testing::Test {
 protected:
  void TearDown() override {
    queue_.reset();
    if (cancel_) cancel_();
  }

  std::shared_ptr<Queue> Start(uint64_t mb, std::string action = "pause", int64_t workers = 2,
                               domain::UpstreamLimits limits = {16777216, 1048576}) {
    if (cancel_) cancel_();
    queue_.reset();
    auto [ctx, cancel] = rt::WithCancel(metrics::WithRegistry(rt::Context(), metrics::NewRegistry()));
    ctx_ = ctx;
    cancel_ = cancel;
    metrics_ = queue::NewQueueMetrics(ctx_);
    auto q = NewQueue(ctx_, "s1", mb, std::move(action), (dir_ / "q").string(),
                      Options{.limits = limits,
                              .workers = workers,
                              .fatalError = [this](Error e) { fatal_ = e.Message(); },
                              .metrics = metrics_,
                              .logger = pivralog::Logger(log_, pivralog::Level::Trace),
                              .fs = nullptr});
    EXPECT_TRUE(q.has_value()) << q.error().Message();
    queue_ = q ? *q : nullptr;
    return queue_;
  }

  // Publishes and waits for the callback (the record is on disk).
  void Store(interfaces::Producer& p, domain::EventBatchPtr b) {
    std::atomic<bool> done{false};
    ASSERT_TRUE(p.Publish(ctx_, std::move(b), [&] { done = true; }));
    ASSERT_TRUE(eventually([&] { return done.load(); }));
  }

  std::unique_ptr<interfaces::Batch> Get(std::chrono::milliseconds patience = 5s) {
    auto [ctx, cancel] = rt::WithTimeout(ctx_, patience);
    auto b = queue_->Consumer()->Get(ctx);
    cancel();
    return b;
  }

  const pivra::testing::TempDir tmp_{"diskqueue-test"};
  const fs::path dir_ = tmp_.path();
  rt::Context ctx_;
  rt::CancelFunc cancel_;
  std::shared_ptr<queue::QueueMetrics> metrics_;
  std::shared_ptr<pivra::testing::JSONLogCapture> log_ = std::make_shared<pivra::testing::JSONLogCapture>();
  std::shared_ptr<Queue> queue_;
  std::string fatal_;
};

TEST_F(DiskQueueTest, LimitsAreHalfTheFileAndTheFullActionDecidesDiscarding) {
  auto q = Start(1);
  EXPECT_EQ(q->Limits(), (domain::UpstreamLimits{524288, 524288}));
  EXPECT_FALSE(q->DiscardsOnFull());
  EXPECT_EQ(q->GetFreespace(), 254 * 4096);
  EXPECT_TRUE(Start(1, "deleteOldest")->DiscardsOnFull());
  EXPECT_EQ(Start(4, "pause", 2, {1000, 0})->Limits(), (domain::UpstreamLimits{1000, 2097152}));
}

TEST_F(DiskQueueTest, StoredBatchesAreDeliveredAcknowledgedAndSurviveARestart) {
  auto q = Start(1);
  auto p = q->Producer();
  std::vector<int> order;
  std::mutex mu;
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(p->Publish(ctx_, lines({"line" + std::to_string(i)}), [&, i] {
      std::lock_guard lk(mu);
      order.push_back(i);
    }));
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return order.size() == 3;
  }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));  // publish order, gathered into one record
  EXPECT_EQ(metrics_->PublishedBytes->Count(), 15);
  // The gauge follows the write on the queue's own loop, just after the
  // callbacks have run.
  EXPECT_TRUE(eventually([&] { return metrics_->UsedBytes->Value() > 0; }));

  auto b = Get();
  ASSERT_TRUE(b);
  EXPECT_EQ(linesOf(*b), (std::vector<std::string>{"line0", "line1", "line2"}));

  // Not acknowledged: after a restart it is handed out again.
  b.reset();
  q = Start(1);
  b = Get();
  ASSERT_TRUE(b);
  EXPECT_EQ(linesOf(*b), (std::vector<std::string>{"line0", "line1", "line2"}));
  b->ACK();
  b->ACK();  // harmless
  q->WaitAcknowledged(ctx_);
  ASSERT_TRUE(eventually([&] { return metrics_->UsedBytes->Value() == 0; }));
  q = Start(1);
  EXPECT_EQ(Get(300ms), nullptr);
  EXPECT_EQ(fatal_, "");
}

// Events are counted as the batches holding them are taken in, whether
// gathered with others or, being larger than a batch may be, stored alone.
TEST_F(DiskQueueTest, PublishedEventsCountTheEventsOfEveryBatch) {
  auto q = Start(4, "pause", 2, {1000, 0});
  auto p = q->Producer();
  Store(*p, lines({"a", "b"}));
  Store(*p, lines({"c", "d", "e"}));
  Store(*p, lines({std::string(600, 'x'), std::string(600, 'y')}));
  EXPECT_EQ(metrics_->PublishedEvents->Count(), 7);
  EXPECT_EQ(metrics_->PublishedBytes->Count(), 1205);
}

// An ending generation waits here before it ends its sources: a batch
// still lingering in a producer's gathering must be stored and its callback
// run by then, or the source would end without recording a position that
// the stored data has already passed.
TEST_F(DiskQueueTest, WaitAcknowledgedWaitsUntilWhatProducersHandedOverIsStored) {
  auto q = Start(1);
  auto p = q->Producer();
  for (int round = 0; round < 20; round++) {
    std::atomic<int> called{0};
    ASSERT_TRUE(p->Publish(ctx_, lines({"a" + std::to_string(round)}), [&] { called++; }));
    ASSERT_TRUE(p->Publish(ctx_, lines({"b" + std::to_string(round)}), [&] { called++; }));
    auto [ctx, cancel] = rt::WithTimeout(ctx_, 10s);
    q->WaitAcknowledged(ctx);
    EXPECT_FALSE(ctx.Done()) << "round " << round;
    cancel();
    EXPECT_EQ(called.load(), 2) << "round " << round;
  }
  EXPECT_EQ(fatal_, "");
}

TEST_F(DiskQueueTest, EmptyGatheringStillCallsItsCallbacks) {
  auto q = Start(1);
  auto p = q->Producer();
  std::atomic<int> calls{0};
  ASSERT_TRUE(p->Publish(ctx_, lines({}), [&] { calls++; }));
  ASSERT_TRUE(p->Publish(ctx_, lines({}), [&] { calls++; }));
  ASSERT_TRUE(eventually([&] { return calls == 2; }));
  EXPECT_EQ(Get(300ms), nullptr);
}

TEST_F(DiskQueueTest, PauseModeStopsWhenFullAndResumesOnAcknowledgement) {
  auto q = Start(1, "pause", 1);
  auto p = q->Producer();
  const std::string line(250 * 1024, 'x');
  // Four records of 63 pages fill all but 2 of the 254 data pages.
  for (int i = 0; i < 4; i++) Store(*p, lines({line + std::to_string(i)}));
  auto first = Get();
  ASSERT_TRUE(first);
  std::atomic<bool> stored{false};
  ASSERT_TRUE(p->Publish(ctx_, lines({line + "4"}), [&] { stored = true; }));
  ASSERT_TRUE(eventually([&] { return !log_->With("Disk queue is full and configured to pause.").empty(); }));
  EXPECT_FALSE(stored);
  // The producer gathers on (5 and 6 fit one gathering), but its next
  // hand-over (at 7) waits for the one that cannot be written.
  std::atomic<bool> published{false};
  std::thread t([&] {
    for (int i = 5; i <= 7; i++) p->Publish(ctx_, lines({line + std::to_string(i)}), {});
    published = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(published);
  first->ACK();
  EXPECT_TRUE(eventually([&] { return stored.load(); }));
  // Room for the rest comes as the consumer acknowledges more.
  ASSERT_TRUE(eventually([&] {
    if (auto b = Get(50ms)) b->ACK();
    return published.load();
  }));
  t.join();
  EXPECT_EQ(log_->With("Disk queue is full and configured to pause.")[0]["level"], "warn");
}

TEST_F(DiskQueueTest, DeleteOldestDiscardsTheOldestRecordsAndNeverHandsThemOut) {
  auto q = Start(1, "deleteOldest", 1);
  auto p = q->Producer();
  const std::string line(300 * 1024, 'y');
  for (int i = 0; i < 5; i++) Store(*p, lines({std::to_string(i) + line}));
  const auto drops = log_->With(
      "Disk queue is full and configured to delete oldest data. Discarding batch to make room for incoming data.");
  ASSERT_EQ(drops.size(), 2u);
  EXPECT_EQ(drops[0]["level"], "info");
  EXPECT_EQ(metrics_->DroppedBytes->Count(), drops[0]["discardedBytes"].get<int64_t>() * 2);
  // Record 1 was read ahead and then discarded: the oldest handed out is 2.
  auto b = Get();
  ASSERT_TRUE(b);
  EXPECT_EQ(linesOf(*b)[0].substr(0, 1), "2");
  b->ACK();
  q->WaitAcknowledged(ctx_);
  EXPECT_EQ(log_->With("Received acknowledgement from consumer. Discarding data from disk.").back()["discardedBytes"],
            drops[0]["discardedBytes"]);
}

TEST_F(DiskQueueTest, BatchTooLargeForTheFileIsDroppedButAnswered) {
  auto q = Start(1, "pause", 1, {0, 0});
  auto p = q->Producer();
  Store(*p, lines({"before"}));
  Store(*p, lines({std::string(1100 * 1024, 'z')}));
  const auto lines2 = log_->With("Batch is larger than the disk queue's data section and was dropped.");
  ASSERT_EQ(lines2.size(), 1u);
  EXPECT_EQ(lines2[0]["level"], "error");
  EXPECT_GT(metrics_->DroppedBytes->Count(), 1100 * 1024);
  Store(*p, lines({"after"}));
  auto b = Get();
  ASSERT_TRUE(b);
  EXPECT_EQ(linesOf(*b), std::vector<std::string>{"before"});
  b->ACK();
  b = Get();
  ASSERT_TRUE(b);
  EXPECT_EQ(linesOf(*b), std::vector<std::string>{"after"});
  EXPECT_EQ(fatal_, "");
}

// An older file whose one batch is larger than the whole data section: its
// events reach the consumer in order, in records no larger than the queue's
// batches; the one event no record can hold is left out with a warn line,
// and the file goes once the rest is stored.
TEST_F(DiskQueueTest, ImportedBatchLargerThanTheDataSectionIsStoredInPieces) {
  fs::create_directories(dir_ / "q");
  domain::FieldsBuilder fb;
  fb.Add("k", "v");
  const domain::FieldsPtr kv = fb.Result();
  const std::string huge(1100 * 1024, 'h');
  std::vector<std::string> want;
  std::string events;
  for (int i = 0; i < 3000; i++) {
    std::string line = "event " + std::to_string(i) + " ";
    line.resize(410, 'e');
    want.push_back(line);
    events += R"({"Line":")" + line + R"("},)";
    if (i == 1500) events += R"({"Line":")" + huge + R"("},)";
  }
  events.pop_back();
  std::ofstream(dir_ / "q" / "1_1") << R"({"batches":[{"events":[)" << events
                                    << R"(],"fields":{"kvps":[{"key":"k","value":"v"}]}}]})";

  auto q = Start(1, "pause", 1);
  std::vector<std::string> got;
  while (got.size() < want.size()) {
    auto b = Get();
    ASSERT_TRUE(b) << got.size() << " events arrived";
    EXPECT_LE(domain::BatchSize(b->Batches()), q->Limits().MaxBatchSize);
    for (const std::string& l : linesOf(*b)) got.push_back(l);
    b->ACK();
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(Get(300ms), nullptr);
  ASSERT_TRUE(eventually([&] { return !fs::exists(dir_ / "q" / "1_1"); }));
  EXPECT_TRUE(log_->With("Batch is larger than the disk queue's data section and was dropped.").empty());
  const auto dropped = log_->With("Events larger than the disk queue's data section were dropped from an imported batch.");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]["level"], "warn");
  EXPECT_EQ(dropped[0]["count"], 1);
  EXPECT_EQ(dropped[0]["bytes"], CalculateEncodedSize(*lines({huge}, kv)));
  // The file goes before the import says it is done.
  const std::string migrated = "Migrated data from the old disk queue. A total of 1 batches was migrated.";
  ASSERT_TRUE(eventually([&] { return !log_->With(migrated).empty(); }));
  EXPECT_EQ(log_->With(migrated).size(), 1u);
  EXPECT_EQ(fatal_, "");
}

std::string gunzip(const fs::path& p) {
  gzFile f = gzopen(p.c_str(), "rb");
  std::string out;
  char buf[4096];
  int n = 0;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return out;
}

TEST_F(DiskQueueTest, UndecodableRecordsGoToDeadLetterFiles) {
  fs::create_directories(dir_ / "q");
  std::vector<uint8_t> good;
  EncodeBatch(good, *lines({"fine"}));
  const std::vector<uint8_t> bad = {0, 0, 0, 5, 0xF7, 1, 2, 3, 4};
  {
    auto s = Storage::Open(OSFileSystem(), (dir_ / "q" / "queue.bin").string(), 1, {});
    ASSERT_TRUE(s.has_value());
    std::vector<uint8_t> rec = good;
    rec.insert(rec.end(), bad.begin(), bad.end());
    ASSERT_TRUE((*s)->WriteData(rec).has_value());
    ASSERT_TRUE((*s)->WriteData(bad).has_value());
    ASSERT_FALSE((*s)->Commit());
  }
  auto q = Start(1, "pause", 2);
  auto first = Get();
  ASSERT_TRUE(first);
  EXPECT_EQ(linesOf(*first), std::vector<std::string>{"fine"});
  // The first group of the second record is already corrupt: nothing to
  // deliver, and the record is gone without an acknowledgement.
  auto second = Get();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->Batches().empty());
  const auto logged =
      log_->With("Could not decode event batch. Wrote deadletter file containing the invalid content.");
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir_ / "q" / "deadletter")) files.push_back(e.path());
  ASSERT_EQ(files.size(), 2u);
  std::sort(files.begin(), files.end());
  EXPECT_TRUE(files[0].filename().string().ends_with("-0000.gz")) << files[0];
  EXPECT_TRUE(files[1].filename().string().ends_with("-0001.gz")) << files[1];
  EXPECT_EQ(fs::status(files[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(gunzip(files[0]), std::string(bad.begin(), bad.end()));
  first->ACK();
  q->WaitAcknowledged(ctx_);
  ASSERT_TRUE(eventually([&] { return metrics_->UsedBytes->Value() == 0; }));
}

TEST_F(DiskQueueTest, ManyProducersCostNoThreadsAndKeepTheirOrder) {
  auto q = Start(16, "pause", 1);
  const int before = threads();
  constexpr int kProducers = 2000;
  std::vector<std::shared_ptr<interfaces::Producer>> ps;
  std::atomic<int> stored{0};
  for (int i = 0; i < kProducers; i++) {
    ps.push_back(q->Producer());
    ASSERT_TRUE(ps.back()->Publish(ctx_, lines({"p" + std::to_string(i)}), [&] { stored++; }));
  }
  EXPECT_LE(threads(), before);
  // Producers dropped before their linger ran out are still written.
  ps.clear();
  ASSERT_TRUE(eventually([&] { return stored == kProducers; }));
  int got = 0;
  while (auto b = Get(300ms)) {
    got += static_cast<int>(linesOf(*b).size());
    b->ACK();
  }
  EXPECT_EQ(got, kProducers);
}

TEST_F(DiskQueueTest, EndingTheContextClosesTheFileBeforeCancelReturns) {
  Start(1);
  auto p = queue_->Producer();
  Store(*p, lines({"x"}));
  cancel_();
  EXPECT_FALSE(p->Publish(ctx_, lines({"y"}), {}));
  // The lock is free at once: a new queue opens the same file.
  auto again = Start(1);
  ASSERT_TRUE(again);
  auto b = Get();
  ASSERT_TRUE(b);
  EXPECT_EQ(linesOf(*b), std::vector<std::string>{"x"});
}

TEST_F(DiskQueueTest, StorageThatCannotOpenFailsTheQueue) {
  fs::create_directories(dir_ / "q");
  { std::ofstream(dir_ / "q" / "queue.bin") << std::string(1048576, 'j'); }
  auto [ctx, cancel] = rt::WithCancel(rt::Context());
  auto q = NewQueue(ctx, "s1", 1, "pause", (dir_ / "q").string(), Options{});
  cancel();
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().Message(), "disk queue storage file " + (dir_ / "q" / "queue.bin").string() + ": wrong magic value");
  EXPECT_TRUE(q.error().Is(ErrWrongMagic));
}

}  // namespace
}  // namespace pivra::diskqueue
