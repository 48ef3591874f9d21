#include "controller/file_source.h"

#include "controller/controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "domain/signals.h"
#include "domain/undelivered.h"
#include "metrics/metrics.h"
#include "pivralog/writers.h"
#include "rt/clock.h"
#include "rt/context.h"
#include "sources/util/line_endings.h"
#include "support/json_log.h"

namespace pivra::controller {
namespace {

using namespace std::chrono_literals;

rt::Context patience() { return rt::WithTimeout(rt::Context::Background(), 60s).first; }

// A tailer that only records what the manager tells it.
class FakeFileSource final : public filesource::FileSource {
 public:
  FakeFileSource(std::string id, std::string path, int64_t size, bool copy = false)
      : id(std::move(id)), path(std::move(path)), size(size), copy(copy) {}
  void Produce(int64_t, std::shared_ptr<interfaces::ProduceHandle>) override {}
  void Start(const rt::Context&, interfaces::LogSourceNotifier&, DoneFunc) override {}
  void SetSize(int64_t s) override { Record("size:" + std::to_string(s)); }
  void SetPath(std::string p) override { Record("path:" + p); }
  void Close() override { Record("close"); }
  void ReadToEnd() override { Record("read to end"); }

  std::vector<std::string> Calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }

  const std::string id, path;
  const int64_t size;
  const bool copy;

 private:
  void Record(std::string c) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(c));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

class FakeBuilder final : public PipelineBuilder {
 public:
  Pipeline Create(std::shared_ptr<interfaces::LogSource> source, std::string identifier) const override {
    return Pipeline{.sourceType = "file", .sourceName = "app", .sourceIdentifier = std::move(identifier),
                    .source = std::move(source), .undelivered = account};
  }
  // The source's account of what it did not deliver; may be null.
  std::shared_ptr<domain::UndeliveredEvents> account;
};

// Records every submitted pipeline with its done function. While `hold` is
// set, SubmitPipeline records the pipeline and then keeps the manager's loop
// waiting, so a test can line messages up behind it.
class FakeSubmitter final : public PipelineSubmitter {
 public:
  struct Submission {
    std::shared_ptr<FakeFileSource> source;
    std::string identifier;
    PipelineDoneFunc done;
    bool ended = false;
    std::shared_ptr<domain::UndeliveredEvents> undelivered;
  };

  void SubmitPipeline(const rt::Context&, Pipeline p, PipelineDoneFunc onDone) override {
    std::unique_lock lk(mu_);
    subs_.push_back({std::dynamic_pointer_cast<FakeFileSource>(p.source), p.sourceIdentifier, std::move(onDone),
                     false, p.undelivered});
    cv_.notify_all();
    cv_.wait(lk, [&] { return !hold_; });
  }

  void Hold(bool h) {
    std::lock_guard lk(mu_);
    hold_ = h;
    cv_.notify_all();
  }
  void WaitForSubmissions(size_t n) {
    std::unique_lock lk(mu_);
    ASSERT_TRUE(cv_.wait_for(lk, 60s, [&] { return subs_.size() >= n; }));
  }
  size_t Count() const {
    std::lock_guard lk(mu_);
    return subs_.size();
  }
  Submission Last() const {
    std::lock_guard lk(mu_);
    const auto& s = subs_.back();
    return {s.source, s.identifier, nullptr, s.ended, s.undelivered};
  }
  // The running pipelines (not yet ended) of `id`.
  int Outstanding(const std::string& id) const {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& s : subs_) n += (s.source->id == id && !s.ended) ? 1 : 0;
    return n;
  }
  // Ends the running pipeline of `id` with err; false when none runs.
  bool End(const std::string& id, Error err) {
    Submission* sub = nullptr;
    {
      std::lock_guard lk(mu_);
      for (auto& s : subs_) {
        if (s.source->id == id && !s.ended) {
          s.ended = true;
          sub = &s;
          break;
        }
      }
    }
    if (sub == nullptr) return false;
    sub->done(std::move(err));
    return true;
  }
  // Calls the done function of the latest ended pipeline of `id` once more,
  // as a broken controller would.
  void EndAgain(const std::string& id) {
    Submission* sub = nullptr;
    {
      std::lock_guard lk(mu_);
      for (auto& s : subs_) {
        if (s.source->id == id && s.ended) sub = &s;
      }
    }
    ASSERT_NE(sub, nullptr);
    sub->done({});
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Submission> subs_;  // stable addresses: done functions are called unlocked
  bool hold_ = false;
};

// A manager on fakes, with a fake clock and a metrics registry.
struct Harness {
  explicit Harness(std::shared_ptr<pivralog::LevelWriter> out = nullptr,
                   std::shared_ptr<domain::UndeliveredEvents> account = nullptr)
      : log(std::make_shared<testing::JSONLogCapture>()), registry(metrics::NewRegistry()) {
    auto [c, cancelFn] = rt::WithCancel(metrics::WithRegistry(rt::Context::Background(), registry));
    ctx = c;
    cancel = cancelFn;
    auto builder = std::make_shared<FakeBuilder>();
    builder->account = std::move(account);
    manager = std::make_shared<fileSourceManager>(fileSourceManager::Options{
        .submitter = &submitter,
        .builder = std::move(builder),
        .newFileSource =
            [](std::string id, std::string path, int64_t size, sourceutil::FileOpener, bool copy) {
              return std::make_shared<FakeFileSource>(std::move(id), std::move(path), size, copy);
            },
        .clock = &clock,
        .logger = pivralog::Logger(out ? out : log, pivralog::Level::Trace),
    });
    manager->Start(metrics::WithPrefixChildRegistry(ctx, "manager"));
  }
  ~Harness() {
    submitter.Hold(false);
    cancel();
    manager.reset();
  }

  fileSourceManagerSnapshot Snap() { return manager->Snapshot(patience()); }
  std::optional<fileState> State(const std::string& id) {
    auto s = Snap();
    auto it = s.files.find(id);
    if (it == s.files.end()) return std::nullopt;
    return it->second.state;
  }
  // Ends the running pipeline of `id`, once what was reported before has
  // been handled.
  void End(const std::string& id, Error err) {
    Snap();
    ASSERT_TRUE(submitter.End(id, std::move(err)));
  }

  rt::FakeClock clock;
  FakeSubmitter submitter;
  std::shared_ptr<testing::JSONLogCapture> log;
  std::shared_ptr<metrics::Registry> registry;
  rt::Context ctx;
  rt::CancelFunc cancel;
  std::shared_ptr<fileSourceManager> manager;
};

const Error kBoom = Error::New("read failed");

// Brings file "f1" (first reported at "/a" with size 10) into a state.
void Into(Harness& h, fileState s, bool pending = false) {
  h.manager->NewFile("f1", "/a", 10, nullptr);
  switch (s) {
    case fileRunning: break;
    case fileCompleted: h.End("f1", domain::signalSourceCompleted); break;
    case fileWaitingForMove: h.End("f1", domain::signalWrongHandle); break;
    case fileFailed: h.End("f1", kBoom); break;
    case fileRemoving: h.manager->FileRemoved("f1"); break;
  }
  if (pending) h.manager->NewFile("f1", "/b", 20, nullptr);
  ASSERT_EQ(h.State("f1"), s);
}

enum class Act {
  Size,            // SizeChanged to 30
  Move,            // Moved to /moved
  Remove,          // FileRemoved
  DoneOK,          // the pipeline ends without error
  DoneCompleted,   // ... with the completed signal
  DoneIdleSame,    // ... after the inactivity timeout at the recorded size
  DoneIdleLarger,  // ... after the inactivity timeout at a smaller length than reported
  DoneWrongHandle,
  MoveThenWrongHandle,
  DoneFailed,
  RetryDelay,  // 59 s pass (nothing), then 1 s more
  New,         // NewFile again under the same ID
};

struct Cell {
  const char* name;
  fileState from;
  bool pending;  // a pending record "/b", 20 exists
  Act act;
  std::optional<fileState> to;  // nullopt: forgotten
  int starts;                   // pipelines submitted by the act
  std::vector<std::string> calls;  // what the running tailer was told
  std::string path;             // the recorded path afterwards (or the new tailer's)
  int64_t size;                 // the recorded size afterwards (or the new tailer's)
  std::optional<std::pair<std::string, int64_t>> pendingAfter;
  std::string logged;  // a message logged by the act
};
// Names the cell in test output instead of dumping its bytes.
void PrintTo(const Cell& c, std::ostream* os) { *os << c.name; }

class FileManagerStateTable : public ::testing::TestWithParam<Cell> {};

TEST_P(FileManagerStateTable, Cell) {
  const Cell& c = GetParam();
  Harness h;
  Into(h, c.from, c.pending);
  const size_t before = h.submitter.Count();
  auto running = h.submitter.Last().source;

  switch (c.act) {
    case Act::Size: h.manager->SizeChanged("f1", 30); break;
    case Act::Move: h.manager->Moved("f1", "/moved"); break;
    case Act::Remove: h.manager->FileRemoved("f1"); break;
    case Act::DoneOK: h.End("f1", {}); break;
    case Act::DoneCompleted: h.End("f1", Wrap(domain::signalSourceCompleted, "gzip end")); break;
    case Act::DoneIdleSame: h.End("f1", filesource::NewInactivityTimeoutError(10)); break;
    case Act::DoneIdleLarger:
      h.manager->SizeChanged("f1", 30);
      h.End("f1", filesource::NewInactivityTimeoutError(10));
      break;
    case Act::DoneWrongHandle: h.End("f1", Wrap(domain::signalWrongHandle, "open")); break;
    case Act::MoveThenWrongHandle:
      h.manager->Moved("f1", "/moved");
      h.End("f1", domain::signalWrongHandle);
      break;
    case Act::DoneFailed: h.End("f1", kBoom); break;
    case Act::RetryDelay:
      h.Snap();
      h.clock.Advance(59s);
      ASSERT_EQ(h.State("f1"), c.from);
      ASSERT_EQ(h.submitter.Count(), before);
      h.clock.Advance(1s);
      break;
    case Act::New: h.manager->NewFile("f1", "/b", 20, nullptr); break;
  }

  auto snap = h.Snap();
  auto it = snap.files.find("f1");
  if (c.to) {
    ASSERT_NE(it, snap.files.end());
    EXPECT_EQ(it->second.state, *c.to);
    EXPECT_EQ(it->second.path, c.path);
    EXPECT_EQ(it->second.size, c.size);
    EXPECT_EQ(it->second.hasSource, *c.to == fileRunning || *c.to == fileRemoving);
    EXPECT_EQ(it->second.timerArmed, *c.to == fileFailed);
  } else {
    EXPECT_EQ(it, snap.files.end());
  }
  EXPECT_EQ(h.submitter.Count() - before, static_cast<size_t>(c.starts));
  if (c.starts > 0) {
    auto last = h.submitter.Last().source;
    EXPECT_EQ(last->path, c.path);
    EXPECT_EQ(last->size, c.size);
    EXPECT_EQ(snap.files.at("f1").openedPath, c.path);
  }
  if (c.from == fileRunning || c.from == fileRemoving) {
    EXPECT_EQ(running->Calls(), c.calls);
  }
  if (c.pendingAfter) {
    ASSERT_TRUE(snap.pending.contains("f1"));
    EXPECT_EQ(snap.pending.at("f1").path, c.pendingAfter->first);
    EXPECT_EQ(snap.pending.at("f1").size, c.pendingAfter->second);
  } else {
    EXPECT_FALSE(snap.pending.contains("f1"));
  }
  if (!c.logged.empty()) {
    EXPECT_THAT(h.log->With(c.logged), ::testing::SizeIs(1)) << c.logged;
  }
  EXPECT_EQ(snap.running, c.to == fileRunning ? 1 : 0);
}

using P = std::pair<std::string, int64_t>;

INSTANTIATE_TEST_SUITE_P(
    Cells, FileManagerStateTable,
    ::testing::Values(
        // running
        Cell{"RunningSize", fileRunning, false, Act::Size, fileRunning, 0, {"size:30"}, "/a", 30},
        Cell{"RunningMove", fileRunning, false, Act::Move, fileRunning, 0, {"path:/moved"}, "/moved", 10},
        Cell{"RunningRemove", fileRunning, false, Act::Remove, fileRemoving, 0, {"read to end"}, "/a", 10},
        Cell{"RemovingNew", fileRemoving, false, Act::New, fileRemoving, 0, {"read to end"}, "/a", 10, P{"/b", 20}},
        Cell{"RunningDoneOK", fileRunning, false, Act::DoneOK, fileRunning, 1, {}, "/a", 10},
        Cell{"RunningDoneCompleted", fileRunning, false, Act::DoneCompleted, fileCompleted, 0, {}, "/a", 10},
        Cell{"RunningIdleSameSize", fileRunning, false, Act::DoneIdleSame, fileCompleted, 0, {}, "/a", 10},
        Cell{"RunningIdleLargerSize", fileRunning, false, Act::DoneIdleLarger, fileRunning, 1, {"size:30"}, "/a", 30,
             std::nullopt, "File size increased after inactivity timeout."},
        Cell{"RunningWrongHandle", fileRunning, false, Act::DoneWrongHandle, fileWaitingForMove, 0, {}, "/a", 10},
        Cell{"RunningMovedThenWrongHandle", fileRunning, false, Act::MoveThenWrongHandle, fileRunning, 1,
             {"path:/moved"}, "/moved", 10},
        Cell{"RunningFailed", fileRunning, false, Act::DoneFailed, fileFailed, 0, {}, "/a", 10, std::nullopt,
             "File failed, waiting 1min."},
        // completed
        Cell{"CompletedSize", fileCompleted, false, Act::Size, fileRunning, 1, {}, "/a", 30},
        Cell{"CompletedMove", fileCompleted, false, Act::Move, fileCompleted, 0, {}, "/moved", 10},
        Cell{"CompletedRemove", fileCompleted, false, Act::Remove, std::nullopt, 0, {}, "", 0},
        // waiting for the move
        Cell{"WaitingSize", fileWaitingForMove, false, Act::Size, fileWaitingForMove, 0, {}, "/a", 30},
        Cell{"WaitingMove", fileWaitingForMove, false, Act::Move, fileRunning, 1, {}, "/moved", 10, std::nullopt,
             "File moved after waiting for move: f1"},
        Cell{"WaitingRemove", fileWaitingForMove, false, Act::Remove, std::nullopt, 0, {}, "", 0},
        // failed
        Cell{"FailedSize", fileFailed, false, Act::Size, fileFailed, 0, {}, "/a", 30},
        Cell{"FailedMove", fileFailed, false, Act::Move, fileFailed, 0, {}, "/moved", 10},
        Cell{"FailedRemove", fileFailed, false, Act::Remove, std::nullopt, 0, {}, "", 0},
        Cell{"FailedTimer", fileFailed, false, Act::RetryDelay, fileRunning, 1, {}, "/a", 10},
        // removing, with a record reported new meanwhile
        Cell{"RemovingSize", fileRemoving, true, Act::Size, fileRemoving, 0, {"read to end"}, "/a", 30, P{"/b", 30}},
        Cell{"RemovingMove", fileRemoving, true, Act::Move, fileRemoving, 0, {"read to end"}, "/moved", 10,
             P{"/moved", 20}},
        Cell{"RemovingRemove", fileRemoving, true, Act::Remove, fileRemoving, 0, {"read to end"}, "/a", 10},
        Cell{"RemovingNewAgain", fileRemoving, true, Act::New, fileRemoving, 0, {"read to end"}, "/a", 10, P{"/b", 20}},
        Cell{"RemovingDoneStartsPending", fileRemoving, true, Act::DoneFailed, fileRunning, 1, {"read to end"}, "/b", 20},
        Cell{"RemovingDoneForgets", fileRemoving, false, Act::DoneOK, std::nullopt, 0, {"read to end"}, "", 0} ),
    [](const auto& info) { return std::string(info.param.name); });

// The combinations the discovery's contract rules out stop the process.
TEST(FileManagerDeathTest, InconsistentCellsAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto err = std::make_shared<pivralog::FdWriter>(2);
  struct Case {
    fileState from;
    std::function<void(Harness&)> act;
  };
  const Case cases[] = {
      {fileRemoving, [](Harness& h) { h.manager->SizeChanged("f1", 1); }},
      {fileRemoving, [](Harness& h) { h.manager->Moved("f1", "/x"); }},
      {fileRemoving, [](Harness& h) { h.manager->FileRemoved("f1"); }},
      // A second end of one start.
      {fileCompleted, [](Harness& h) { h.submitter.EndAgain("f1"); }},
      {fileWaitingForMove, [](Harness& h) { h.submitter.EndAgain("f1"); }},
      {fileFailed, [](Harness& h) { h.submitter.EndAgain("f1"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.from));
    EXPECT_DEATH(
        {
          Harness h(err);
          Into(h, c.from);
          c.act(h);
          h.Snap();
        },
        fmt::format(R"("identity":"f1".*"state":{}.*Illegal msg in state)",
                    static_cast<int>(c.from)));
  }
}

TEST(FileManager, MessagesForUnknownFilesAreIgnored) {
  Harness h;
  h.manager->SizeChanged("x", 1);
  h.manager->Moved("x", "/x");
  h.manager->FileRemoved("x");
  auto s = h.Snap();
  EXPECT_TRUE(s.files.empty());
  EXPECT_EQ(h.submitter.Count(), 0u);
}

TEST(FileManager, PipelineIdentifierQuotesPathAndID) {
  Harness h;
  h.manager->NewFile("id-1", "/var/log/a \"b\".log", 3, nullptr);
  h.submitter.WaitForSubmissions(1);
  EXPECT_EQ(h.submitter.Last().identifier, R"(path="/var/log/a \"b\".log"; id="id-1")");
}

// A copy that took an identity over is made a copy's tailer, at every start
// (it is started again after it completed and grew); other files are not.
TEST(FileManager, ACopyIsStartedAsOneEveryTime) {
  Harness h;
  std::vector<std::string> made;
  auto last = [&] {
    auto s = h.submitter.Last().source;
    made.push_back(s->id + (s->copy ? " copy" : ""));
  };
  h.manager->NewFile("f1", "/a", 10, nullptr);
  h.submitter.WaitForSubmissions(1);
  last();
  h.manager->NewCopy("f2", "/a.1", 20, nullptr);
  h.submitter.WaitForSubmissions(2);
  last();
  h.End("f2", domain::signalSourceCompleted);
  h.manager->SizeChanged("f2", 30);
  h.submitter.WaitForSubmissions(3);
  last();
  EXPECT_THAT(made, ::testing::ElementsAre("f1", "f2 copy", "f2 copy"));
}

// Each file keeps one part of the source's account over all its runs; once
// it has left the patterns (removed while it runs or after it completed),
// what it did not deliver is no longer read again, and a file reported anew
// under the same identity starts afresh.
TEST(FileManager, WhatAFileThatLeftThePatternsDidNotDeliverIsApart) {
  auto account = std::make_shared<domain::UndeliveredEvents>(/*readAgain=*/true);
  Harness h(nullptr, account);
  // Events that file's latest run published and nobody acknowledged.
  auto publish = [&](int64_t events) {
    h.Snap();
    auto part = h.submitter.Last().undelivered;
    EXPECT_NE(part, account);
    return part->NewStream()->Track(nullptr, events);
  };
  h.manager->NewFile("a", "/a", 10, nullptr);
  const domain::AckFunc a1 = publish(1);
  h.manager->NewFile("b", "/b", 10, nullptr);
  const domain::AckFunc b = publish(2);
  h.End("a", Error());  // a runs again, in the same part
  const domain::AckFunc a2 = publish(4);
  h.manager->NewFile("c", "/c", 10, nullptr);
  const domain::AckFunc c = publish(8);
  h.End("c", domain::signalSourceCompleted);
  EXPECT_EQ(account->Count(), 15);
  EXPECT_EQ(account->Left(), 0);

  h.manager->FileRemoved("a");
  h.manager->FileRemoved("c");
  h.Snap();
  EXPECT_EQ(account->Count(), 2);
  EXPECT_EQ(account->Left(), 13);

  h.End("a", Error());
  h.manager->NewFile("a", "/a", 10, nullptr);
  const domain::AckFunc a3 = publish(16);
  EXPECT_EQ(account->Count(), 18);
  EXPECT_EQ(account->Left(), 13);
}

// A file that leaves the patterns and is reported again under the same
// identity before its run has ended (renamed out, then its compressed copy
// found) is read again from that identity's position: what its part holds
// is counted there, not apart, and its next run goes on in the same part
// until it leaves again.
TEST(FileManager, AFileBackUnderItsIdentityBeforeItsRunEndedIsReadAgain) {
  auto account = std::make_shared<domain::UndeliveredEvents>(/*readAgain=*/true);
  Harness h(nullptr, account);
  h.manager->NewFile("a", "/a.1", 10, nullptr);
  h.Snap();
  const auto part = h.submitter.Last().undelivered;
  const domain::AckFunc first = part->NewStream()->Track(nullptr, 3);

  h.manager->FileRemoved("a");
  h.Snap();
  EXPECT_EQ(account->Left(), 3);
  h.manager->NewFile("a", "/a.2.gz", 10, nullptr);
  h.Snap();
  EXPECT_EQ(account->Left(), 0);
  EXPECT_EQ(account->Count(), 3);

  h.End("a", Error());
  h.Snap();
  ASSERT_EQ(h.submitter.Count(), 2u);
  EXPECT_EQ(h.submitter.Last().undelivered.get(), part.get());
  const domain::AckFunc second = part->NewStream()->Track(nullptr, 4);
  EXPECT_EQ(account->Count(), 7);

  h.manager->FileRemoved("a");
  h.Snap();
  EXPECT_EQ(account->Left(), 7);
  EXPECT_EQ(account->Count(), 0);
}

// A file that failed, was removed and was reported new again before its
// retry fell due is not started by the old retry.
TEST(FileManager, StaleRetryDoesNotStartReaddedFile) {
  Harness h;
  Into(h, fileFailed);
  // Park the loop in the submission of another file, queue the removal and
  // the new report behind it, and let the old timer fire meanwhile.
  h.submitter.Hold(true);
  h.manager->NewFile("other", "/o", 1, nullptr);
  h.submitter.WaitForSubmissions(2);
  h.manager->FileRemoved("f1");
  h.manager->NewFile("f1", "/a2", 5, nullptr);
  h.clock.Advance(kFileRetryDelay);
  h.submitter.Hold(false);

  auto s = h.Snap();
  EXPECT_EQ(s.files.at("f1").state, fileRunning);
  EXPECT_EQ(s.files.at("f1").path, "/a2");
  EXPECT_EQ(h.submitter.Count(), 3u);  // f1, other, f1 again: once
  EXPECT_EQ(h.submitter.Outstanding("f1"), 1);

  // Its own failure arms a fresh retry that does start it.
  h.End("f1", kBoom);
  ASSERT_EQ(h.State("f1"), fileFailed);
  h.clock.Advance(kFileRetryDelay);
  EXPECT_EQ(h.State("f1"), fileRunning);
  EXPECT_EQ(h.submitter.Count(), 4u);
}

TEST(FileManager, GaugeCountsRunningFiles) {
  Harness h;
  h.manager->NewFile("a", "/a", 1, nullptr);
  h.manager->NewFile("b", "/b", 1, nullptr);
  h.manager->NewFile("c", "/c", 1, nullptr);
  h.End("b", domain::signalSourceCompleted);
  h.Snap();
  h.Snap();  // the gauge is set at the top of the turn after the first
  auto g = std::dynamic_pointer_cast<metrics::Gauge>(h.registry->Get("manager/active_files"));
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->Value(), 2);
}

// The loop ends with its context; reports after that are dropped, not
// waited on, even beyond the queue's capacity.
TEST(FileManager, ReportsAfterTheEndAreDropped) {
  Harness h;
  h.manager->NewFile("a", "/a", 1, nullptr);
  h.Snap();
  h.cancel();
  for (size_t i = 0; i < kFileManagerQueueSize + 10; i++) h.manager->SizeChanged("a", static_cast<int64_t>(i));
  EXPECT_TRUE(h.submitter.End("a", {}));  // the done function does not wait either
  EXPECT_TRUE(h.Snap().files.empty());
}

// Random sequences that keep the discovery's contract never reach an
// inconsistent cell, never run two pipelines of one file at once, and keep
// the records in line with what the discovery last said.
TEST(FileManager, RandomValidSequencesKeepTheBookkeeping) {
  std::mt19937 rng(20240101);
  const std::vector<std::string> ids = {"a", "b", "c"};
  const Error ends[] = {Error{},
                        domain::signalSourceCompleted,
                        domain::signalWrongHandle,
                        kBoom,
                        filesource::NewInactivityTimeoutError(0),
                        filesource::NewInactivityTimeoutError(7)};
  for (int round = 0; round < 60; round++) {
    Harness h;
    struct Known {
      std::string path;
      int64_t size;
    };
    std::map<std::string, Known> known;  // the discovery's view
    for (int step = 0; step < 80; step++) {
      const std::string& id = ids[rng() % ids.size()];
      auto k = known.find(id);
      switch (rng() % 6) {
        case 0:
          if (k == known.end()) {
            known[id] = {"/" + id + std::to_string(step), static_cast<int64_t>(rng() % 8)};
            h.manager->NewFile(id, known[id].path, known[id].size, nullptr);
          } else {
            known.erase(k);
            h.manager->FileRemoved(id);
          }
          break;
        case 1:
          if (k != known.end()) {
            k->second.size = rng() % 8;
            h.manager->SizeChanged(id, k->second.size);
          }
          break;
        case 2:
          if (k != known.end()) {
            k->second.path = "/" + id + "-moved" + std::to_string(step);
            h.manager->Moved(id, k->second.path);
          }
          break;
        case 3:
        case 4: h.submitter.End(id, ends[rng() % std::size(ends)]); break;
        case 5: h.clock.Advance(rng() % 2 ? 30s : 60s); break;
      }

      auto s = h.Snap();
      int64_t running = 0;
      for (const auto& i : ids) {
        auto f = s.files.find(i);
        const int outstanding = h.submitter.Outstanding(i);
        ASSERT_LE(outstanding, 1) << i;
        if (f == s.files.end()) {
          ASSERT_FALSE(known.contains(i)) << i;
          ASSERT_EQ(outstanding, 0) << i;
          continue;
        }
        const auto& rec = f->second;
        running += rec.state == fileRunning ? 1 : 0;
        const bool live = rec.state == fileRunning || rec.state == fileRemoving;
        ASSERT_EQ(outstanding, live ? 1 : 0) << i << " state " << int(rec.state);
        ASSERT_EQ(rec.timerArmed, rec.state == fileFailed) << i;
        if (s.pending.contains(i)) {
          ASSERT_EQ(rec.state, fileRemoving) << i;
        }
        const bool current = rec.state != fileRemoving;
        if (current) {
          ASSERT_TRUE(known.contains(i)) << i;
          ASSERT_EQ(rec.path, known[i].path) << i;
          ASSERT_EQ(rec.size, known[i].size) << i;
        } else if (known.contains(i)) {
          ASSERT_TRUE(s.pending.contains(i)) << i;
          ASSERT_EQ(s.pending.at(i).path, known[i].path) << i;
          ASSERT_EQ(s.pending.at(i).size, known[i].size) << i;
        } else {
          ASSERT_FALSE(s.pending.contains(i)) << i;
        }
      }
      ASSERT_EQ(s.running, running);
    }
  }
}

// ---- settings ----

struct SettingsCase {
  const char* name;
  std::function<void(config::SourceFile&)> edit;
  std::string err;  // empty: accepted
};
void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

class FileSourceSettings : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(FileSourceSettings, Validate) {
  config::SourceFile r;
  r.include = {"/var/log/*.log"};
  r.fingerprintBytes = 256;
  GetParam().edit(r);
  auto cfg = newFileSourceConfig(r, "app", nullptr, nullptr, {});
  if (GetParam().err.empty()) {
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    return;
  }
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().Message(), GetParam().err);

  // The set-up fails with the same text before it starts anything.
  auto controller = NewPipelineController({nullptr, "", nullptr, pivralog::Logger()});
  rt::TaskGroup group(rt::Context::Background());
  Error err = setupFilePipeline(rt::Context::Background(), group, *controller, nullptr, r, "app",
                                std::make_shared<FakeBuilder>(), nullptr, {}, pivralog::Logger());
  EXPECT_EQ(err.Message(), GetParam().err);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileSourceSettings,
    ::testing::Values(
        SettingsCase{"Plain", [](auto&) {}, ""},
        SettingsCase{"ZeroFingerprint", [](auto& r) { r.fingerprintBytes = 0; },
                     "fingerprintBytes must greater than zero"},
        SettingsCase{"NegativeFingerprint", [](auto& r) { r.fingerprintBytes = -1; },
                     "fingerprintBytes must greater than zero"},
        SettingsCase{"BeginsAndEnds",
                     [](auto& r) {
                       r.multiLineBeginsWith = optional::Some("^\\d");
                       r.multiLineEndsWith = optional::Some("END");
                     },
                     "invalid multiline configuration: when using endsWith, you cannot simultaneously use "
                     "'beginsWith' or 'continuesWith' multiline patterns. These options are mutually exclusive"},
        SettingsCase{"ContinuesAndEmptyEnds",
                     [](auto& r) {
                       r.multiLineContinuesWith = optional::Some("^\\s");
                       r.multiLineEndsWith = optional::Some("");
                     },
                     "invalid multiline configuration: when using endsWith, you cannot simultaneously use "
                     "'beginsWith' or 'continuesWith' multiline patterns. These options are mutually exclusive"},
        SettingsCase{"EmptyBeginsCountsAsAbsent",
                     [](auto& r) {
                       r.multiLineBeginsWith = optional::Some("");
                       r.multiLineContinuesWith = optional::Some("");
                       r.multiLineEndsWith = optional::Some("END$");
                     },
                     ""},
        SettingsCase{"BadEndsWith", [](auto& r) { r.multiLineEndsWith = optional::Some("a(b"); },
                     "invalid multiline configuration: could not compile endsWith regular expression \"a(b\": "
                     "missing ): a(b"},
        SettingsCase{"BeginsAndContinues",
                     [](auto& r) {
                       r.multiLineBeginsWith = optional::Some("^a");
                       r.multiLineContinuesWith = optional::Some("^b");
                     },
                     "invalid multiline configuration: cannot supply both a beginsWith and continuesWith pattern"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FileSourceSettings, FillsTheTailerConfig) {
  config::SourceFile r;
  r.fingerprintBytes = 512;
  r.inactivityTimeout = 90;
  r.encoding = optional::Some(config::FileEncoding("UTF-16LE"));
  r.multiLineBeginsWith = optional::Some("^\\d");
  auto cfg = newFileSourceConfig(r, "app", nullptr, nullptr, {.MaxBatchSize = 100, .MaxEventSize = 10});
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->SourceName, "app");
  EXPECT_EQ(cfg->FingerprintBytes, 512);
  EXPECT_EQ(cfg->InactiveTimeout, 90s);
  EXPECT_EQ(cfg->Encoding, "UTF-16LE");
  EXPECT_EQ(cfg->Limits.MaxBatchSize, 100);
  ASSERT_TRUE(cfg->MultiLineContinuationFunc);
  EXPECT_TRUE(cfg->MultiLineContinuationFunc("  more\n"));
  EXPECT_FALSE(cfg->MultiLineContinuationFunc("1 new\n"));
  EXPECT_FALSE(cfg->DetectNewLineEndingFuncCreator);
}

// The end-of-event pattern tests the decoded line when the tailer gives a
// decoder, the raw bytes otherwise.
TEST(FileSourceSettings, EndsWithTestsDecodedLines) {
  config::SourceFile r;
  r.fingerprintBytes = 256;
  r.multiLineEndsWith = optional::Some("END");
  auto cfg = newFileSourceConfig(r, "app", nullptr, nullptr, {});
  ASSERT_TRUE(cfg.has_value());
  ASSERT_TRUE(cfg->DetectNewLineEndingFuncCreator);
  EXPECT_FALSE(cfg->MultiLineContinuationFunc);

  auto plain = cfg->DetectNewLineEndingFuncCreator(sourceutil::AutoDetectLineEndings, nullptr);
  EXPECT_EQ(plain("a\nb END\nc\n"), sourceutil::LineEnd(8, 1));

  // "a\nEND\n" in UTF-16LE; the decoder drops the zero bytes.
  const std::string utf16("a\0\n\0E\0N\0D\0\n\0", 12);
  auto dropZeros = [](std::string_view s) {
    std::string out;
    for (char ch : s) {
      if (ch != '\0') out += ch;
    }
    return out;
  };
  auto decoded = cfg->DetectNewLineEndingFuncCreator(
      sourceutil::AutoDetectLineEndingsUTF16(sourceutil::ByteOrder::LittleEndian), dropZeros);
  EXPECT_EQ(decoded(utf16), sourceutil::LineEnd(12, 2));
  auto raw = cfg->DetectNewLineEndingFuncCreator(
      sourceutil::AutoDetectLineEndingsUTF16(sourceutil::ByteOrder::LittleEndian), nullptr);
  EXPECT_EQ(raw(utf16), sourceutil::LineEnd(0, 0));
}

}  // namespace
}  // namespace pivra::controller
