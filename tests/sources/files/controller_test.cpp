/*
 * Runs a Controller on its own thread against a fake clock, a scripted file scanner and a recorder
 * of callbacks, while directories are scanned for real in a temporary tree. A test fills
 * files_->script, calls Start, waits for both timers to be armed and then moves the clock. Each
 * Scan hands out one script entry, whose changes are then checked as Recorder calls, metrics and
 * trace lines. ScannerState and Recorder are used from both threads, so each has its own mutex.
 * Stop cancels the context and joins the thread, and TearDown calls it before removing the tree.
 */
#include "sources/files/controller.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "metrics/metrics.h"
#include "sources/files/directories.h"
#include "support/json_log.h"

namespace pivra::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Real time, not the fake clock's: it bounds the waits on condition variables, so that a missing
// event fails the test.
constexpr auto kPatience = 10s;

// What the fake file scanner was asked and what it answers; shared with the
// test because the controller owns the scanner.
struct ScannerState {
  // Guards the fields below, which the controller's thread changes inside Scan while the test
  // reads or replaces them.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::vector<FileChange>> script;  // one answer per Scan; then none
  std::function<void()> onScan;                // runs inside Scan
  int scans = 0;
  std::vector<std::vector<FileDirectory>> sets;
  bool closed = false;

  template <class Pred>
  bool WaitUntil(Pred p) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, kPatience, p);
  }
};

class FakeFileScanner : public FileScanner {
 public:
  explicit FakeFileScanner(std::shared_ptr<ScannerState> s) : s_(std::move(s)) {}
  void Close() override {
    std::lock_guard lk(s_->mu);
    s_->closed = true;
    s_->cv.notify_all();
  }
  std::vector<FileChange> Scan() override {
    std::vector<FileChange> out;
    std::function<void()> hook;
    {
      std::lock_guard lk(s_->mu);
      s_->scans++;
      // Once the script is used up, out stays empty and the scan reports no changes.
      if (!s_->script.empty()) {
        out = std::move(s_->script.front());
        s_->script.pop_front();
      }
      // The hook is copied under the lock but run after it is released, so it may take the mutex
      // or move the clock, and the test may replace onScan meanwhile.
      hook = s_->onScan;
      s_->cv.notify_all();
    }
    if (hook) hook();
    return out;
  }
  void SetDirectories(std::vector<FileDirectory> dirs) override {
    std::lock_guard lk(s_->mu);
    // One entry is kept per call, so sets.size() tells how often the controller handed on a
    // directory set.
    s_->sets.push_back(std::move(dirs));
    s_->cv.notify_all();
  }

 private:
  std::shared_ptr<ScannerState> s_;
};

// Records every call; NewFile can be made to wait for the context's end,
// as the manager's callbacks wait for room in a full queue.
class Recorder : public ControllerCallbacks {
 public:
  void FileRemoved(const std::string& id) override { Add("FileRemoved " + id); }
  void Moved(const std::string& id, const std::string& newPath) override { Add("Moved " + id + " " + newPath); }
  void NewFile(const std::string& id, const std::string& path, int64_t size,
               sourceutil::FileOpener opener) override {
    {
      // The lock must end with this block, because Add takes the same non-recursive mutex.
      std::lock_guard lk(mu_);
      openers_.push_back(std::move(opener));
    }
    // The call is recorded before the wait below, so WaitForCalls can see a NewFile that is still
    // blocked.
    Add("NewFile " + id + " " + path + " " + std::to_string(size));
    if (blockUntil_) {
      std::unique_lock lk(mu_);
      // The predicate never holds, so only a stop request ends the wait. If the context is done
      // already, the wait returns at once.
      cv_.wait(lk, blockUntil_->StopToken(), [] { return false; });
    }
  }
  void SizeChanged(const std::string& id, int64_t size) override {
    Add("SizeChanged " + id + " " + std::to_string(size));
  }

  // To be called before Start, because NewFile reads blockUntil_ without the lock.
  void BlockNewFileUntilDone(rt::Context ctx) { blockUntil_ = std::move(ctx); }
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  bool WaitForCalls(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kPatience, [&] { return calls_.size() >= n; });
  }
  // The index counts NewFile calls only, not all recorded calls; at() throws if there were fewer.
  sourceutil::FileOpener Opener(size_t i) {
    std::lock_guard lk(mu_);
    return openers_.at(i);
  }

 private:
  void Add(std::string call) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(call));
    cv_.notify_all();
  }
  std::mutex mu_;
  // The _any variant is needed for the wait that takes a stop token, which std::condition_variable
  // does not offer.
  std::condition_variable_any cv_;
  std::vector<std::string> calls_;
  std::vector<sourceutil::FileOpener> openers_;
  std::optional<rt::Context> blockUntil_;
};

FileChange Change(std::string id, uint8_t bits, int64_t size = 0, std::string path = "") {
  FileChange c;
  c.ID = std::move(id);
  c.Changes = bits;
  c.NewSize = size;
  c.NewPath = std::move(path);
  return c;
}

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "pivra-ctl-XXXXXX").string();
    // mkdtemp replaces the X's in place, so tmpl holds the real path afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    // The controller gets the fake clock and the registry through this context, and cancelling it
    // is what ends Run.
    auto [ctx, cancel] = rt::WithCancel(
        metrics::WithRegistry(rt::WithClock(rt::Context::Background(), clock_), registry_));
    ctx_ = ctx;
    cancel_ = cancel;
  }
  void TearDown() override {
    // The thread has to be joined first: the controller may still be scanning the tree, and
    // destroying a joinable std::thread terminates the program.
    Stop();
    fs::remove_all(root_);
  }

  void Start(std::vector<std::string> include) {
    // Invalid patterns end Start before the thread exists; Stop then finds nothing to join.
    auto dirs = NewDirectoriesScanner(include, {}, {});
    ASSERT_TRUE(dirs.has_value()) << dirs.error().Message();
    controller_ = std::make_unique<Controller>(std::move(*dirs), std::make_unique<FakeFileScanner>(files_),
                                               callbacks_, nullptr, pivralog::Logger(logs_, pivralog::Level::Trace),
                                               include);
    runner_ = std::thread([this] {
      Error err = controller_->Run(ctx_);
      std::lock_guard lk(mu_);
      runErr_ = err;
      ran_ = true;
      cv_.notify_all();
    });
  }
  // Cancels the context and waits for Run; its error.
  Error Stop() {
    // Lets TearDown call Stop again after a test has done so; the second call just returns the
    // stored error.
    if (!runner_.joinable()) return runErr_;
    cancel_();
    {
      std::unique_lock lk(mu_);
      EXPECT_TRUE(cv_.wait_for(lk, kPatience, [&] { return ran_; })) << "Run did not return";
    }
    runner_.join();
    std::lock_guard lk(files_->mu);
    // Run must have closed the file scanner by the time it returned.
    EXPECT_TRUE(files_->closed);
    return runErr_;
  }
  // Moves the clock and waits until both timers are armed again, that is
  // until every cycle that fell due is over.
  void Advance(rt::Duration d) {
    clock_->Advance(d);
    ASSERT_TRUE(clock_->WaitForWaiters(2));
  }
  int Scans() {
    std::lock_guard lk(files_->mu);
    return files_->scans;
  }
  template <class M>
  std::shared_ptr<M> Metric(const std::string& name) {
    // A metric of another type gives null just as a missing one does, so the expectation checks
    // the kind as well as the name.
    auto m = std::dynamic_pointer_cast<M>(registry_->Get(name));
    EXPECT_NE(m, nullptr) << name;
    return m;
  }

  std::string root_;
  std::shared_ptr<rt::FakeClock> clock_ = std::make_shared<rt::FakeClock>();
  std::shared_ptr<metrics::Registry> registry_ = metrics::NewRegistry();
  rt::Context ctx_;
  rt::CancelFunc cancel_;
  std::shared_ptr<ScannerState> files_ = std::make_shared<ScannerState>();
  std::shared_ptr<Recorder> callbacks_ = std::make_shared<Recorder>();
  std::shared_ptr<testing::JSONLogCapture> logs_ = std::make_shared<testing::JSONLogCapture>();
  std::unique_ptr<Controller> controller_;
  std::thread runner_;
  std::mutex mu_;
  std::condition_variable cv_;
  Error runErr_;
  bool ran_ = false;
};

TEST_F(ControllerTest, CyclesRunAtOnceThenFromTheEndOfTheLast) {
  fs::create_directories(root_ + "/log");
  // The first pattern yields log itself, the second the directories below it. There are none yet,
  // so the first set has one entry.
  Start({root_ + "/log/*.log", root_ + "/log/*/*.log"});
  ASSERT_TRUE(clock_->WaitForWaiters(2));
  Advance(0ns);  // both timers are due at start
  EXPECT_EQ(Scans(), 1);
  {
    std::lock_guard lk(files_->mu);
    ASSERT_EQ(files_->sets.size(), 1u);
    ASSERT_EQ(files_->sets[0].size(), 1u);
    EXPECT_EQ(files_->sets[0][0].Path, root_ + "/log");
  }
  EXPECT_EQ(Metric<metrics::Gauge>("number_of_directories")->Value(), 1);

  // The first cycle ended at 0 ms and the next is due at 100 ms, so at 99 ms there is still one
  // scan.
  Advance(99ms);
  EXPECT_EQ(Scans(), 1);
  Advance(1ms);
  EXPECT_EQ(Scans(), 2);

  // A cycle that takes 50 ms pushes the next one 50 ms further out.
  {
    std::lock_guard lk(files_->mu);
    // The third scan starts at 200 ms and moves the clock to 250 ms. The next is then due at 350
    // ms: the steps below reach 349 ms, with no new scan, and then 350 ms.
    files_->onScan = [c = clock_] { c->Advance(50ms); };
  }
  Advance(100ms);
  EXPECT_EQ(Scans(), 3);
  {
    std::lock_guard lk(files_->mu);
    files_->onScan = nullptr;
  }
  Advance(99ms);
  EXPECT_EQ(Scans(), 3);
  Advance(1ms);
  EXPECT_EQ(Scans(), 4);

  // The directory set is handed on only when it changed.
  Advance(10s);
  // The 10 s step before this one found the same directories and handed on nothing. The step after
  // it finds log/app as well, which makes the second set.
  fs::create_directories(root_ + "/log/app");
  Advance(10s);
  {
    std::lock_guard lk(files_->mu);
    ASSERT_EQ(files_->sets.size(), 2u);
    EXPECT_EQ(files_->sets[1].size(), 2u);
  }
  EXPECT_EQ(Metric<metrics::Gauge>("number_of_directories")->Value(), 2);
  // Four scans were counted above, and the 10 s steps add at least one more.
  EXPECT_GE(Metric<metrics::Timer>("scan_duration")->Count(), 5);
  EXPECT_FALSE(Stop()) << "the end of the context is no error";
}

TEST_F(ControllerTest, DispatchesEveryRecordInOrder) {
  std::vector<FileChange> changes;
  changes.push_back(Change("a", FileChangeNew, 3, "/x/a"));
  // The opener fails with a message of its own, which shows below that the callback received this
  // very opener.
  changes.back().FileOpener = [] { return std::expected<sourceutil::File, Error>(std::unexpected(Error::New("open a"))); };
  // Two bits in one change give two callbacks, the move before the size.
  changes.push_back(Change("b", FileChangeMoved | FileChangeSize, 7, "/x/b2"));
  changes.push_back(Change("c", FileChangeSize, 9));
  changes.push_back(Change("d", FileChangeMoved, 0, "/x/d2"));
  changes.push_back(Change("e", FileChangeRemoved));
  // With no bit set there is no callback, no metric and no log line.
  changes.push_back(Change("f", 0));
  files_->script.push_back(std::move(changes));

  Start({root_ + "/*.log"});
  ASSERT_TRUE(clock_->WaitForWaiters(2));
  Advance(0ns);
  EXPECT_EQ(callbacks_->Calls(), (std::vector<std::string>{"NewFile a /x/a 3", "Moved b /x/b2", "SizeChanged b 7",
                                                            "SizeChanged c 9", "Moved d /x/d2", "FileRemoved e"}));
  auto opened = callbacks_->Opener(0)();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().Message(), "open a");

  EXPECT_EQ(Metric<metrics::Meter>("new_files")->Count(), 1);
  EXPECT_EQ(Metric<metrics::Meter>("file_moved")->Count(), 2);
  EXPECT_EQ(Metric<metrics::Meter>("size_changed")->Count(), 2);
  EXPECT_EQ(Metric<metrics::Meter>("file_removed")->Count(), 1);
  // One new file and one removed cancel out although their ids differ: the counter follows the
  // events, not the ids.
  EXPECT_EQ(Metric<metrics::Counter>("number_of_files")->Count(), 0);
  EXPECT_EQ(Metric<metrics::Timer>("scan_duration")->Count(), 1);

  EXPECT_EQ(logs_->Messages("trace"),
            (std::vector<std::string>{"NewFile", "Moved", "SizeChanged", "SizeChanged", "Moved", "FileRemoved"}));
  const auto lines = logs_->Lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0]["id"], "a");
  EXPECT_EQ(lines[0]["newPath"], "/x/a");
  EXPECT_EQ(lines[0]["size"], 3);
  EXPECT_EQ(lines[1]["id"], "b");
  EXPECT_EQ(lines[1]["newPath"], "/x/b2");
  // The change for b carries both a path and a size, but each log line has only the field of its
  // own event.
  EXPECT_FALSE(lines[1].contains("size"));
  EXPECT_EQ(lines[2]["id"], "b");
  EXPECT_EQ(lines[2]["size"], 7);
  EXPECT_FALSE(lines[2].contains("newPath"));
  EXPECT_EQ(lines[5]["id"], "e");
  EXPECT_FALSE(lines[5].contains("newPath") || lines[5].contains("size"));
}

constexpr const char* kNoFile = "No file matches the source's patterns";

// Patterns that match no file at the start are named once.
TEST_F(ControllerTest, NoFileAtTheStartIsNamedOnce) {
  const std::string pattern = root_ + "/*.log";
  Start({pattern});
  ASSERT_TRUE(clock_->WaitForWaiters(2));
  // None of these cycles finds a file, so a warning repeated per cycle would show up as more than
  // one line.
  for (int i = 0; i < 3; i++) Advance(std::chrono::seconds(10));
  auto warned = logs_->With(kNoFile);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["level"], "warn");
  EXPECT_EQ(warned[0]["include"], nlohmann::json::array({pattern}));
}

// A discovery that finds a file says nothing of the kind.
TEST_F(ControllerTest, AFileAtTheStartIsNoCauseForWarning) {
  // Only the first scan reports a file; the later ones return nothing, and that must not bring the
  // warning either.
  files_->script.push_back({Change("a", FileChangeNew, 3, root_ + "/a.log")});
  Start({root_ + "/*.log"});
  ASSERT_TRUE(clock_->WaitForWaiters(2));
  for (int i = 0; i < 3; i++) Advance(std::chrono::seconds(10));
  EXPECT_TRUE(callbacks_->WaitForCalls(1));
  EXPECT_TRUE(logs_->With(kNoFile).empty());
}

TEST_F(ControllerTest, NumberOfFilesFollowsNewAndRemoved) {
  // The counter goes to 2, then to 1 as a is removed and b only changes size, then back to 2. The
  // new_files meter never goes down and ends at 3.
  files_->script = {
      {Change("a", FileChangeNew, 1, "/a"), Change("b", FileChangeNew, 1, "/b")},
      {Change("a", FileChangeRemoved), Change("b", FileChangeSize, 5)},  // a truncated
      {Change("a", FileChangeNew, 0, "/a")},
  };
  Start({root_ + "/*.log"});
  ASSERT_TRUE(clock_->WaitForWaiters(2));
  Advance(0ns);
  auto files = Metric<metrics::Counter>("number_of_files");
  EXPECT_EQ(files->Count(), 2);
  Advance(100ms);
  EXPECT_EQ(files->Count(), 1);
  Advance(100ms);
  EXPECT_EQ(files->Count(), 2);
  EXPECT_EQ(Metric<metrics::Meter>("new_files")->Count(), 3);
}

TEST_F(ControllerTest, CancelWhileACallbackWaitsEndsCleanly) {
  files_->script.push_back({Change("a", FileChangeNew, 1, "/a"), Change("b", FileChangeNew, 1, "/b"),
                            Change("a", FileChangeRemoved)});
  // This is the context that Stop cancels, so the first NewFile blocks until then.
  callbacks_->BlockNewFileUntilDone(ctx_);
  Start({root_ + "/*.log"});
  ASSERT_TRUE(clock_->WaitForWaiters(2));
  // The clock is moved directly because the fixture's Advance also waits for both timers to be
  // armed again, which cannot happen while the callback blocks the cycle.
  clock_->Advance(0ns);
  // Makes sure the controller is inside the first NewFile when Stop cancels.
  ASSERT_TRUE(callbacks_->WaitForCalls(1));
  EXPECT_FALSE(Stop());
  // The rest of the cycle was still handed over, and returned at once.
  EXPECT_EQ(callbacks_->Calls(), (std::vector<std::string>{"NewFile a /a 1", "NewFile b /b 1", "FileRemoved a"}));
}

TEST(NewControllerTest, InvalidPatternsFail) {
  // Each case breaks one of the three lists and leaves the others valid or empty, so the error
  // must come from that list.
  const struct {
    std::vector<std::string> include, exclude, extensions;
  } cases[] = {
      {{"/var/log/[abc"}, {}, {}},
      {{"/var/log/*.log"}, {"/var/log/[abc"}, {}},
      {{"/var/log/*.log"}, {}, {"["}},
  };
  for (const auto& c : cases) {
    auto ctl = NewController(c.include, c.exclude, c.extensions, nullptr, std::make_shared<Recorder>(),
                             pivralog::Logger());
    ASSERT_FALSE(ctl.has_value());
    EXPECT_NE(ctl.error().Message().find("missing ]"), std::string::npos) << ctl.error().Message();
  }
}

}  // namespace
}  // namespace pivra::files
