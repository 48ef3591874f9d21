#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "domain/signals.h"
#include "rt/executor.h"
#include "sources/files/filesource/chunk_cache.h"
#include "sources/files/filesource/descriptors.h"
#include "sources/files/filesource/filesource.h"
#include "sources/files/filesource/generated_file.h"
#include "sources/files/filesource/splitter.h"
#include "support/json_log.h"
#include "x/re2match.h"
#include "x/syserr.h"

#include <re2/re2.h>

namespace pivra::filesource {
namespace {

using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pivra-tailer-XXXXXX").string();
    EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
    path_ = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, std::string_view content, bool append = false) {
  std::ofstream f(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// The sanitizers' allocators keep their own books: the memory checks below
// run only without them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kAllocatorFigures = false;
#else
constexpr bool kAllocatorFigures = true;
#endif

// Bytes the allocator holds in mapped blocks (where every large array
// lives).
int64_t MappedBytes() { return static_cast<int64_t>(mallinfo2().hblkhd); }

// Bytes the allocator has handed out and not had back: small blocks and
// mapped ones.
int64_t InUseBytes() {
  const struct mallinfo2 mi = mallinfo2();
  return static_cast<int64_t>(mi.uordblks + mi.hblkhd);
}

void Shell(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

// Waits on a condition that other threads make true, with a generous limit.
template <class Pred>
bool Eventually(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class MemCheckpointer : public interfaces::Checkpointer {
 public:
  domain::Position Get(const domain::CheckpointKey& key) override {
    std::lock_guard lk(mu_);
    auto it = stored_.find(key.SourceIdentifier);
    return it == stored_.end() ? domain::Position{} : it->second;
  }
  void Sync() override { syncs_++; }
  void Update(const domain::CheckpointKey& key, const domain::Position& pos) override {
    std::lock_guard lk(mu_);
    EXPECT_EQ(key.SourceType, "file");
    EXPECT_EQ(key.SourceName, "src");
    stored_[key.SourceIdentifier] = pos;
    updates_++;
  }
  void Set(const std::string& id, int64_t offset) {
    std::lock_guard lk(mu_);
    stored_[id].Offset = offset;
  }
  int64_t Offset(const std::string& id) { return Get({"file", "src", id}).Offset; }
  std::atomic<int> syncs_{0};
  std::atomic<int> updates_{0};

 private:
  std::mutex mu_;
  std::map<std::string, domain::Position> stored_;
};

struct Submission {
  std::vector<std::string> lines;
  std::vector<std::string> files;  // "@collect.file" of each event
  int64_t remaining = 0;
  domain::EventBatchPtr batch;  // kept alive as a queue would keep it
  domain::AckFunc ack;
};

class RecordingHandle : public interfaces::ProduceHandle {
 public:
  // With `hold`, a pipeline not ready for the first batch it is asked
  // about until Release.
  bool Ready(const rt::Context&, const std::string& streamID, const domain::EventBatch&,
             std::function<void()> ready) override {
    EXPECT_EQ(streamID, "");
    std::lock_guard lk(mu_);
    asked_++;
    if (!hold || asked_ > 1) return true;
    ready_ = std::move(ready);
    return false;
  }
  int Asked() {
    std::lock_guard lk(mu_);
    return asked_;
  }
  void Release() {
    std::function<void()> ready;
    {
      std::lock_guard lk(mu_);
      ready = std::move(ready_);
    }
    ready();
  }
  bool hold = false;
  bool Submit(const rt::Context&, domain::MultiBatch batches, int64_t stillHeld) override {
    Submission s;
    s.remaining = stillHeld;
    for (auto& e : batches.Entries()) {
      EXPECT_EQ(e.streamID, "");
      for (int64_t i = 0; i < e.batch->Count(); i++) {
        auto ev = e.batch->Event(i);
        s.lines.emplace_back(ev.line);
        s.files.emplace_back(domain::Get(ev.fields, "@collect.file").first);
      }
      s.ack = std::move(e.ack);
      s.batch = std::move(e.batch);
    }
    std::lock_guard lk(mu_);
    subs_.push_back(std::move(s));
    return accept.load();
  }
  size_t Count() {
    std::lock_guard lk(mu_);
    return subs_.size();
  }
  Submission Take(size_t i) {
    std::lock_guard lk(mu_);
    return std::move(subs_.at(i));
  }
  std::atomic<bool> accept{true};

 private:
  std::mutex mu_;
  std::vector<Submission> subs_;
  int asked_ = 0;
  std::function<void()> ready_;
};

class RecordingNotifier : public interfaces::LogSourceNotifier {
 public:
  void DataAvailable(const rt::Context&, int64_t bytes) override {
    std::lock_guard lk(mu_);
    calls.push_back(bytes);
  }
  std::vector<int64_t> Calls() {
    std::lock_guard lk(mu_);
    return calls;
  }

 private:
  std::mutex mu_;
  std::vector<int64_t> calls;
};

// One tailer on a fake clock, a 2-thread executor, an in-memory checkpointer.
class TailerTest : public ::testing::Test {
 protected:
  TailerTest() {
    auto [c, cancel] = rt::WithCancel(rt::WithClock(rt::Context::Background(), clock_));
    ctx_ = c;
    cancel_ = cancel;
    cfg_.SourceName = "src";
    cfg_.Checkpointer = cp_;
    cfg_.Fields = domain::NewFieldsBuilder().Add("host", "h").Result();
    cfg_.Limits = {.MaxBatchSize = 1 << 20, .MaxEventSize = 1 << 16};
    cfg_.Executor = ex_;
    cfg_.Logger = pivralog::Logger(logs_, pivralog::Level::Trace);
    path_ = dir_.Path("f.log");
  }
  ~TailerTest() override {
    cancel_();
    if (src_) {
      EXPECT_TRUE(WaitDone());
    }
    ex_->Stop();
    // The context's fields and the line's own never name one key twice.
    EXPECT_THAT(logs_->LinesWithRepeatedKeys(), ::testing::IsEmpty());
  }

  void Start(int64_t size, const std::string& id = "id1", std::optional<std::string> path = {}, bool copy = false) {
    if (src_) {  // a second tailer of the same file after the first ended
      ASSERT_TRUE(WaitDone());
      std::lock_guard lk(mu_);
      result_.reset();
    }
    handle_ = std::make_shared<RecordingHandle>();
    std::string p = path.value_or(path_);
    src_ = cfg_.NewFileSource(id, p, size, [p] { return sourceutil::OpenFile(p); }, copy);
    src_->Start(ctx_, notifier_, [this](Error err) {
      std::lock_guard lk(mu_);
      syncsAtDone_ = cp_->syncs_.load();
      result_ = err;
    });
  }

  // Asks for n bytes and returns the answer.
  Submission Request(int64_t n = 1 << 20) {
    size_t before = handle_->Count();
    src_->Produce(n, handle_);
    EXPECT_TRUE(Eventually([&] { return handle_->Count() > before; })) << "no answer";
    return handle_->Take(before);
  }

  // Asks for n bytes, expecting the request to be parked for the 1 s wait;
  // moves the clock and returns the answer.
  Submission RequestParked(int64_t n = 1 << 20) {
    size_t before = handle_->Count();
    src_->Produce(n, handle_);
    EXPECT_TRUE(clock_->WaitForWaiters(1));
    EXPECT_EQ(handle_->Count(), before) << "answered before the wait";
    clock_->Advance(1s);
    EXPECT_TRUE(Eventually([&] { return handle_->Count() > before; }));
    return handle_->Take(before);
  }

  bool WaitDone() {
    return Eventually([&] {
      std::lock_guard lk(mu_);
      return result_.has_value();
    });
  }
  std::optional<Error> Result() {
    std::lock_guard lk(mu_);
    return result_;
  }
  size_t LogCount(std::string_view msg) { return logs_->With(msg).size(); }
  // Asks until `want` lines came or the tailer ended, moving the clock
  // through each wait for more data; every batch is acknowledged.
  std::vector<std::string> Collect(size_t want, int rounds = 200) {
    std::vector<std::string> got;
    for (int i = 0; i < rounds && got.size() < want && !Result().has_value(); i++) {
      const size_t before = handle_->Count();
      src_->Produce(1 << 20, handle_);
      while (handle_->Count() == before && !Result().has_value()) {
        if (clock_->WaitForWaiters(1, 5ms)) clock_->Advance(1s);
      }
      if (handle_->Count() == before) break;
      Submission s = handle_->Take(before);
      for (auto& l : s.lines) got.push_back(l);
      if (s.ack) s.ack();
    }
    return got;
  }
  // The events and bytes cut by the lines logged after the first `before`
  // cut lines, once the clock has passed the time that holds them back.
  std::pair<int64_t, int64_t> CutsSince(size_t before) {
    clock_->Advance(10s);
    auto cuts = logs_->With(kCut);
    int64_t events = 0, dropped = 0;
    for (size_t i = before; i < cuts.size(); i++) {
      EXPECT_EQ(cuts[i]["level"], "warn");
      events += cuts[i]["events"].get<int64_t>();
      dropped += cuts[i]["droppedBytes"].get<int64_t>();
    }
    return {events, dropped};
  }
  static constexpr const char* kCut = "File source line too large, event truncated.";
  bool WaitLog(std::string_view msg, size_t n = 1) {
    return Eventually([&] { return LogCount(msg) >= n; });
  }

  std::shared_ptr<rt::FakeClock> clock_ = std::make_shared<rt::FakeClock>();
  std::shared_ptr<rt::Executor> ex_ = std::make_shared<rt::Executor>(2);
  std::shared_ptr<MemCheckpointer> cp_ = std::make_shared<MemCheckpointer>();
  std::shared_ptr<testing::JSONLogCapture> logs_ = std::make_shared<testing::JSONLogCapture>();
  rt::Context ctx_;
  rt::CancelFunc cancel_;
  Config cfg_;
  TempDir dir_;
  std::string path_;
  RecordingNotifier notifier_;
  std::shared_ptr<RecordingHandle> handle_;
  std::shared_ptr<FileSource> src_;
  std::mutex mu_;
  std::optional<Error> result_;
  int syncsAtDone_ = -1;
};

using Lines = std::vector<std::string>;

TEST_F(TailerTest, DeliversLinesAndCheckpointsOnAcknowledgement) {
  WriteFile(path_, "one\r\ntwo\nthree\n");
  Start(15);
  ASSERT_TRUE(Eventually([&] { return !notifier_.Calls().empty(); }));
  EXPECT_EQ(notifier_.Calls(), std::vector<int64_t>{15});

  Submission s = Request();
  EXPECT_EQ(s.lines, (Lines{"one", "two", "three"}));
  EXPECT_EQ(s.files, (Lines{path_, path_, path_}));
  EXPECT_EQ(s.remaining, 0);
  s.ack();
  EXPECT_TRUE(Eventually([&] { return cp_->Offset("id1") == 15; }));

  // A request with nothing left is answered at once.
  Submission empty = Request();
  EXPECT_TRUE(empty.lines.empty());
  EXPECT_EQ(empty.remaining, 0);

  // A new path shows in later events only.
  src_->SetPath(dir_.Path("moved.log"));
  WriteFile(path_, "four\n", true);
  src_->SetSize(20);
  ASSERT_TRUE(Eventually([&] { return notifier_.Calls().size() == 2; }));
  EXPECT_EQ(notifier_.Calls()[1], 5);
  Submission moved = Request();
  EXPECT_EQ(moved.lines, Lines{"four"});
  EXPECT_EQ(moved.files, Lines{dir_.Path("moved.log")});
}

// A batch its pipeline is not ready for (its transforms wait for something
// outside) is held with the strand free: the tailer goes on taking inputs,
// and submits the batch once called back, or at once when it is closed; at
// the context's end the batch is dropped unsubmitted and read again from
// the position, which never moved past it.
TEST_F(TailerTest, ABatchItsPipelineIsNotReadyForIsHeldOffTheStrand) {
  enum class end { ready, closed, contextEnded };
  for (end e : {end::ready, end::closed, end::contextEnded}) {
    SCOPED_TRACE(static_cast<int>(e));
    const std::string id = "id" + std::to_string(static_cast<int>(e));
    WriteFile(path_, "one\ntwo\n");
    Start(8, id);
    handle_->hold = true;
    ASSERT_TRUE(Eventually([&] { return !notifier_.Calls().empty(); }));
    src_->Produce(1 << 20, handle_);
    ASSERT_TRUE(Eventually([&] { return handle_->Asked() == 1; }));
    // The strand takes other inputs meanwhile.
    WriteFile(path_, "three\n", true);
    src_->SetSize(14);
    ASSERT_TRUE(WaitLog("Received file length update", static_cast<size_t>(e) + 1));
    EXPECT_EQ(handle_->Count(), 0u);
    switch (e) {
      case end::ready: handle_->Release(); break;
      case end::closed: src_->Close(); break;
      case end::contextEnded: cancel_(); break;
    }
    if (e == end::contextEnded) {
      ASSERT_TRUE(WaitDone());
      EXPECT_EQ(handle_->Count(), 0u);
      EXPECT_EQ(cp_->Offset(id), 0);
      continue;
    }
    ASSERT_TRUE(Eventually([&] { return handle_->Count() == 1; }));
    Submission s = handle_->Take(0);
    EXPECT_EQ(s.lines, (Lines{"one", "two"}));
    // What the file holds beyond it now, not when it was read.
    EXPECT_EQ(s.remaining, 6);
    s.ack();
    EXPECT_TRUE(Eventually([&] { return cp_->Offset(id) == 8; }));
    if (e == end::ready) {
      Submission next = Request();
      EXPECT_EQ(next.lines, Lines{"three"});
      next.ack();
      src_->Close();
    }
    ASSERT_TRUE(WaitDone());
  }
}

TEST_F(TailerTest, EmptyFileIsNeverAnnouncedAndEndsInactive) {
  WriteFile(path_, "");
  cfg_.InactiveTimeout = 30s;
  Start(0);
  ASSERT_TRUE(clock_->WaitForWaiters(1));
  clock_->Advance(29s);
  EXPECT_FALSE(Result().has_value());
  clock_->Advance(1s);
  ASSERT_TRUE(WaitDone());
  auto* inactive = Result()->As<InactivityTimeoutError>();
  ASSERT_NE(inactive, nullptr);
  EXPECT_EQ(inactive->Length, 0);
  EXPECT_TRUE(Result()->Is(domain::signalSourceCompleted));
  EXPECT_EQ(Result()->Message(), "inactivity timeout, length=0: signal: source is completed");
  EXPECT_TRUE(notifier_.Calls().empty());
  EXPECT_EQ(OpenFiles(), 0);
}

// Bytes that wait for what the writer adds whatever the wait says (an odd
// UTF-16 byte, the line being skipped under an end-of-event pattern) are
// not data to read: once the wait has given nothing, the tailer announces
// nothing and the file goes idle.
TEST_F(TailerTest, BytesThatWaitForTheWriterLeaveTheFileIdle) {
  struct Case {
    std::string name, encoding, text;
    bool endsWith;
    Lines want;
  };
  const std::vector<Case> cases = {
      {"odd byte", "UTF-16LE", std::string("a\0\n\0x", 5), false, {"a"}},
      {"line being skipped", "UTF-8", std::string(20, 'a') + "\nbEN", true, {"aaaaaaaa"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_.Encoding = c.encoding;
    cfg_.Limits = {.MaxBatchSize = 1 << 20, .MaxEventSize = 8};
    cfg_.InactiveTimeout = 30s;
    cfg_.DetectNewLineEndingFuncCreator = nullptr;
    if (c.endsWith) {
      cfg_.DetectNewLineEndingFuncCreator = [](sourceutil::DetectLineEndingFunc inner,
                                               std::function<std::string(std::string_view)>) {
        return sourceutil::RegexMultiLineEndings(std::move(inner), [](std::string_view line) {
          return line.find("END") != std::string_view::npos;
        });
      };
    }
    const std::string path = dir_.Path(c.name);
    WriteFile(path, c.text);
    Start(static_cast<int64_t>(c.text.size()), c.name, path);
    EXPECT_EQ(Collect(c.want.size(), 10), c.want);
    Submission none = RequestParked();
    EXPECT_THAT(none.lines, ::testing::IsEmpty());
    EXPECT_EQ(none.remaining, 0);
    for (int i = 0; i < 40 && !Result().has_value(); i++) {
      if (clock_->WaitForWaiters(1, 5ms)) clock_->Advance(1s);
    }
    ASSERT_TRUE(WaitDone());
    EXPECT_NE(Result()->As<InactivityTimeoutError>(), nullptr) << Result()->Message();
  }
}

TEST_F(TailerTest, LastLineWithoutEndingIsDeliveredAfterTheWait) {
  WriteFile(path_, "a\npartial");
  Start(9);
  EXPECT_EQ(Request().lines, Lines{"a"});
  Submission last = RequestParked();
  EXPECT_EQ(last.lines, Lines{"partial"});
  EXPECT_EQ(last.remaining, 0);

  // What the writer adds later starts a new event.
  WriteFile(path_, "-more\n", true);
  src_->SetSize(15);
  EXPECT_EQ(Request().lines, Lines{"-more"});
}

// A line is cut at the 1 s wait only where the file really ends: neither a
// request sized before the file grew, nor growth the discovery has not
// reported yet, turns a whole line into a cut one.
TEST_F(TailerTest, WholeLineIsNotCutToAStaleRequestOrAnUnreportedSize) {
  const std::string line = "0123456789ABCDEFGHIJ";
  struct Case {
    std::string name;
    std::string onDisk;   // the file when the request comes
    int64_t reported;     // the size the tailer knows by then
    int64_t requested;    // sized for what the file held earlier
  };
  const std::vector<Case> cases = {
      {"request for an older size", line + "\n", 21, 5},
      {"growth not reported yet", line + "\n", 10, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path_, line.substr(0, 5));
    Start(5, c.name);
    WriteFile(path_, c.onDisk.substr(5), /*append=*/true);
    const size_t updates = LogCount("Received file length update");
    src_->SetSize(c.reported);
    ASSERT_TRUE(WaitLog("Received file length update", updates + 1));

    // Answered without the line: at once for the stale request, after the
    // wait for the unreported growth, with what the file now holds.
    // Counted before the request: the stale one may be answered before
    // Produce returns.
    const size_t answered = handle_->Count() + 1;
    src_->Produce(c.requested, handle_);
    while (handle_->Count() < answered) {
      if (clock_->WaitForWaiters(1, 10ms)) clock_->Advance(1s);
    }
    Submission first = handle_->Take(answered - 1);
    EXPECT_TRUE(first.lines.empty()) << first.lines.front();
    EXPECT_EQ(first.remaining, 21);

    Submission whole = Request(first.remaining);
    EXPECT_EQ(whole.lines, Lines{line});
    whole.ack();
    EXPECT_TRUE(Eventually([&] { return cp_->Offset(c.name) == 21; }));
    src_->Close();
    ASSERT_TRUE(WaitDone());
  }
}

// Renamed out of the set, the log still gets the lines its program writes
// before it opens the log anew: nobody reports its size any more, so the
// tailer watches it until it has stopped growing for the grace.
TEST_F(TailerTest, FileThatLeftTheSetIsReadToItsEndThroughTheGrace) {
  WriteFile(path_, "one\n");
  Start(4);
  Submission s = Request();
  EXPECT_EQ(s.lines, Lines{"one"});
  src_->ReadToEnd();
  ASSERT_TRUE(WaitLog("The file left the set; reading it to its end."));

  // Two more lines, 0.5 s apart, without a size update.
  for (const std::string line : {"two", "three"}) {
    SCOPED_TRACE(line);
    const size_t announced = notifier_.Calls().size();
    WriteFile(path_, line + "\n", true);
    while (notifier_.Calls().size() == announced) {
      ASSERT_TRUE(clock_->WaitForWaiters(1));
      clock_->Advance(250ms);
    }
    Submission more = Request();
    EXPECT_EQ(more.lines, Lines{line});
    more.ack();
  }
  EXPECT_FALSE(Result().has_value());

  // It ends once nothing was added for the grace, with its checkpoint.
  for (rt::Duration waited{}; waited < kLeftFileGrace; waited += 250ms) {
    ASSERT_FALSE(Result().has_value()) << "ended before the grace was over";
    ASSERT_TRUE(clock_->WaitForWaiters(1));
    clock_->Advance(250ms);
  }
  ASSERT_TRUE(WaitDone());
  EXPECT_FALSE(*Result()) << Result()->Message();
  EXPECT_EQ(cp_->Offset("id1"), 14);
  EXPECT_EQ(syncsAtDone_, 1);
  EXPECT_EQ(LogCount("Stopping FileSource since the file left the set and was read to its end."), 1u);
}

// Truncated after it left the set: what it holds is another file's.
TEST_F(TailerTest, FileThatLeftTheSetTruncatedEndsAtOnce) {
  WriteFile(path_, "one\ntwo\n");
  Start(8);
  Submission s = Request();
  EXPECT_EQ(s.lines, (Lines{"one", "two"}));
  s.ack();
  WriteFile(path_, "x\n");
  src_->ReadToEnd();
  ASSERT_TRUE(WaitDone());
  EXPECT_EQ(cp_->Offset("id1"), 8);
  EXPECT_FALSE(*Result()) << Result()->Message();
  EXPECT_EQ(LogCount("Stopping FileSource since the file left the set and was truncated."), 1u);
}

// A CR that ends what the file holds may be the first half of a CR LF
// whose LF the writer has not written yet: it ends no line until the next
// byte shows, or until the line stops growing for the wait; a line ended
// that way then takes the LF that follows as the rest of its ending, never
// as an empty line. The same in UTF-16, one unit at a time.
TEST_F(TailerTest, CRLFSplitAcrossTwoWritesIsOneLineEnding) {
  // Each character as a UTF-16LE unit, or as it is.
  auto enc = [](bool utf16, std::string_view ascii) {
    if (!utf16) return std::string(ascii);
    std::string out;
    for (char c : ascii) out += std::string{c, '\0'};
    return out;
  };
  for (bool utf16 : {false, true}) {
    SCOPED_TRACE(utf16 ? "UTF-16LE" : "bytes");
    cfg_.Encoding = utf16 ? std::optional<std::string>("UTF-16LE") : std::nullopt;
    const std::string tag = utf16 ? "u16-" : "b-";

    // The LF comes during the wait: one line, no empty one.
    std::string path = dir_.Path(tag + "during.log");
    std::string text = enc(utf16, "one\r");
    WriteFile(path, text);
    Start(static_cast<int64_t>(text.size()), tag + "during", path);
    src_->Produce(1 << 20, handle_);
    ASSERT_TRUE(clock_->WaitForWaiters(1));
    EXPECT_EQ(handle_->Count(), 0u) << "the CR was taken as a line end before its LF could come";
    text += enc(utf16, "\ntwo\r\n");
    WriteFile(path, text);
    src_->SetSize(static_cast<int64_t>(text.size()));
    ASSERT_TRUE(Eventually([&] { return handle_->Count() == 1; }));
    EXPECT_TRUE(handle_->Take(0).lines.empty());
    Submission both = Request();
    EXPECT_EQ(both.lines, (Lines{"one", "two"}));
    both.ack();
    src_->Close();
    ASSERT_TRUE(WaitDone());

    // The LF comes after the wait delivered the line: it ends that line.
    path = dir_.Path(tag + "after.log");
    text = enc(utf16, "one\r");
    WriteFile(path, text);
    Start(static_cast<int64_t>(text.size()), tag + "after", path);
    Submission one = RequestParked();
    EXPECT_EQ(one.lines, Lines{"one"});
    one.ack();
    text += enc(utf16, "\ntwo\r");
    WriteFile(path, text);
    src_->SetSize(static_cast<int64_t>(text.size()));
    EXPECT_EQ(Collect(1, 10), Lines{"two"});
    // Another byte than LF after such a CR starts the next line.
    text += enc(utf16, "three\n");
    WriteFile(path, text);
    src_->SetSize(static_cast<int64_t>(text.size()));
    EXPECT_EQ(Collect(1, 10), Lines{"three"});
    EXPECT_TRUE(Eventually([&] { return cp_->Offset(tag + "after") == static_cast<int64_t>(text.size()); }));
    src_->Close();
    ASSERT_TRUE(WaitDone());
  }
}

// A multi-line event larger than what one read takes gives one event of its
// first bytes, like a long line: the rest of it, read now or written later,
// is skipped and counted, and the next event starts at the next line that
// begins one.
TEST_F(TailerTest, MultiLineEventLargerThanAReadIsCutNotBrokenIntoLines) {
  struct Case {
    std::string name, beginsWith, continuesWith;
  };
  const std::vector<Case> cases = {
      {"begins with", "^\\d", ""},
      {"continues with", "", "^\\s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cont = sourceutil::NewMultiLineContinuationFunc(c.beginsWith, c.continuesWith);
    ASSERT_TRUE(cont.has_value());
    cfg_.MultiLineContinuationFunc = *cont;
    cfg_.Limits = {.MaxBatchSize = 2000, .MaxEventSize = 300};
    std::string big = "1 start\n";
    for (int i = 0; i < 600; i++) big += fmt::format("  cont-{:04d}\n", i);
    const std::string path = dir_.Path(c.name + ".log");
    std::string text = "0 before\n" + big;
    WriteFile(path, text);
    const size_t cutsBefore = logs_->With(kCut).size();
    Start(static_cast<int64_t>(text.size()), c.name, path);
    Lines got = Collect(2, 20);
    // More of the event, written later, is skipped too.
    std::string more;
    for (int i = 600; i < 700; i++) more += fmt::format("  cont-{:04d}\n", i);
    more += "2 next\n  two\n3 last\n";
    text += more;
    WriteFile(path, text);
    src_->SetSize(static_cast<int64_t>(text.size()));
    for (auto& l : Collect(2, 100)) got.push_back(l);
    ASSERT_EQ(got.size(), 4u) << ::testing::PrintToString(got);
    EXPECT_EQ(got[0], "0 before");
    EXPECT_EQ(got[1], big.substr(0, 300));
    EXPECT_EQ(got[2], "2 next\n  two");
    EXPECT_EQ(got[3], "3 last");
    const int64_t whole = static_cast<int64_t>(big.size() + 100 * 12) - 1;
    EXPECT_EQ(CutsSince(cutsBefore), (std::pair<int64_t, int64_t>{1, whole - 300}));
    src_->Close();
    ASSERT_TRUE(WaitDone());
  }
}

// A copying rotation truncates the file under the tailer: what it read of
// it and holds back (a multi-line event whose continuation may still follow)
// is delivered as it stands, whether the truncation is seen as the file
// leaving the set or as other first bytes written past the position.
TEST_F(TailerTest, PendingMultiLineEventIsDeliveredAtACopyTruncate) {
  auto cont = sourceutil::NewMultiLineContinuationFunc("^\\d", "");
  ASSERT_TRUE(cont.has_value());
  cfg_.MultiLineContinuationFunc = *cont;
  for (bool rewritten : {false, true}) {
    SCOPED_TRACE(rewritten ? "written past the position" : "left the set");
    const std::string id = rewritten ? "rewritten" : "left";
    const std::string path = dir_.Path(id + ".log");
    WriteFile(path, "0 done\n1 a\n  b\n");
    Start(15, id, path);
    Submission done = Request();
    EXPECT_EQ(done.lines, Lines{"0 done"});
    done.ack();
    src_->Produce(1 << 20, handle_);  // held back: waits for more
    ASSERT_TRUE(clock_->WaitForWaiters(1));
    ASSERT_EQ(handle_->Count(), 1u);
    Submission held;
    if (!rewritten) {
      WriteFile(path, "");
      src_->ReadToEnd();
      ASSERT_TRUE(Eventually([&] { return handle_->Count() == 2; }));
      held = handle_->Take(1);
    } else {
      WriteFile(path, "9 another file's first line\n");
      src_->SetSize(28);
      ASSERT_TRUE(Eventually([&] { return handle_->Count() == 2; }));
      EXPECT_TRUE(handle_->Take(1).lines.empty());
      held = Request();
    }
    EXPECT_EQ(held.lines, Lines{"1 a\n  b"});
    if (held.ack) held.ack();
    EXPECT_TRUE(Eventually([&] { return cp_->Offset(id) == (held.lines.empty() ? 7 : 15); }));
    ASSERT_TRUE(WaitDone());
    EXPECT_EQ(Result()->Is(domain::signalWrongHandle), rewritten) << Result()->Message();
  }
}

// A line not ended yet when a copying rotation truncates the file is not
// delivered in part: the copy, which takes the file's place and position,
// holds it whole and reads it from its start. The truncated tailer's
// position stays before it, and the bytes it leaves are logged.
TEST_F(TailerTest, LineNotEndedAtACopyTruncateIsLeftWholeToTheCopy) {
  const std::string path = dir_.Path("unended.log");
  WriteFile(path, "0 done\n1 not ended");
  Start(18, "unended", path);
  Submission done = Request();
  EXPECT_EQ(done.lines, Lines{"0 done"});
  done.ack();
  src_->Produce(1 << 20, handle_);  // held back: waits for the line's end
  ASSERT_TRUE(clock_->WaitForWaiters(1));
  ASSERT_EQ(handle_->Count(), 1u);
  WriteFile(path, "");
  src_->ReadToEnd();
  ASSERT_TRUE(WaitDone());
  for (size_t i = 1; i < handle_->Count(); i++) {
    EXPECT_TRUE(handle_->Take(i).lines.empty()) << ::testing::PrintToString(handle_->Take(i).lines);
  }
  EXPECT_EQ(cp_->Offset("unended"), 7);
  EXPECT_EQ(LogCount("File was truncated before all of it was read; what it held past the offset is lost."), 1u);
}

// Cut short, a compressed file still gives every whole line before the cut,
// once: a later run resumes after them and sends nothing again. The error
// names the file and where its text stopped.
TEST_F(TailerTest, CutCompressedFileDeliversTheWholeLinesBeforeTheCutOnce) {
  std::string text;
  for (int i = 0; i < 60000; i++) text += fmt::format("line-{:06d} {}\n", i, i * 7919 % 1000003);
  const std::string plain = dir_.Path("cut.txt");
  WriteFile(plain, text);
  for (const char* tool : {"gzip", "bzip2 -1"}) {
    SCOPED_TRACE(tool);
    const std::string id = std::string(tool).substr(0, 4);
    const std::string whole = dir_.Path(id + ".whole"), cut = dir_.Path(id + ".cut");
    Shell(fmt::format("{} -c '{}' > '{}'", tool, plain, whole));
    const std::string bytes = ReadFile(whole);
    WriteFile(cut, bytes.substr(0, bytes.size() / 2));
    // What the tool itself makes of it: the text up to the cut.
    std::string prefix;
    Shell(fmt::format("({} -dc < '{}' > '{}.out' 2>/dev/null; true)", std::string(tool).substr(0, std::string(tool).find(' ')),
                      cut, cut));
    prefix = ReadFile(cut + ".out");
    const auto wholeLines = static_cast<size_t>(std::count(prefix.begin(), prefix.end(), '\n'));
    ASSERT_GT(wholeLines, 1000u);

    Start(static_cast<int64_t>(bytes.size() / 2), id, cut);
    Lines got = Collect(60000, 100);
    ASSERT_TRUE(WaitDone());
    // At least what the tool gives (zlib may give a little more of a cut
    // member than gzip writes out), every line whole and in order, once.
    ASSERT_GE(got.size(), wholeLines);
    size_t delivered = 0;
    for (size_t i = 0; i < got.size(); i++) {
      ASSERT_EQ(got[i], fmt::format("line-{:06d} {}", i, i * 7919 % 1000003)) << i;
      delivered += got[i].size() + 1;
    }
    const std::string msg = Result()->Message();
    EXPECT_THAT(msg, ::testing::HasSubstr(fmt::format("could not read \"{}\" past byte ", cut))) << msg;
    EXPECT_THAT(msg, ::testing::HasSubstr("of the file")) << msg;
    EXPECT_EQ(cp_->Offset(id), static_cast<int64_t>(delivered));

    // Started again, it resumes after them and sends nothing again.
    Start(static_cast<int64_t>(bytes.size() / 2), id, cut);
    EXPECT_TRUE(Collect(1, 5).empty());
    ASSERT_TRUE(WaitDone());
    EXPECT_THAT(Result()->Message(), ::testing::HasSubstr("could not read"));
  }
}

// A UTF-16 line that stops growing in the middle of a unit is delivered
// with its whole units only: the odd byte waits for its pair, and what
// follows arrives as written.
TEST_F(TailerTest, UTF16WaitDeliversWholeUnitsOnly) {
  struct Case {
    std::string name, encoding;
    bool bigEndian;
  };
  for (const Case& c : std::vector<Case>{{"le", "UTF-16LE", false}, {"be", "UTF-16BE", true}}) {
    SCOPED_TRACE(c.name);
    cfg_.Encoding = c.encoding;
    auto enc = [&](std::string_view ascii) {
      std::string out;
      for (char ch : ascii) out += c.bigEndian ? std::string{'\0', ch} : std::string{ch, '\0'};
      return out;
    };
    const std::string path = dir_.Path(c.name + ".u16");
    // A whole line, then a line of one unit and a half.
    const std::string first = enc("a\n") + enc("xy").substr(0, 3);
    WriteFile(path, first);
    Start(static_cast<int64_t>(first.size()), c.name, path);
    Submission a = Request();
    EXPECT_EQ(a.lines, Lines{"a"});
    Submission x = RequestParked();
    EXPECT_EQ(x.lines, Lines{"x"});
    // The odd byte alone: nothing yet, however long it waits.
    Submission none = RequestParked();
    EXPECT_TRUE(none.lines.empty());
    std::string text = first + enc("xy").substr(3) + enc("z\nline two\n");
    WriteFile(path, text);
    src_->SetSize(static_cast<int64_t>(text.size()));
    Submission rest = Request();
    EXPECT_EQ(rest.lines, (Lines{"yz", "line two"}));
    for (Submission* s : {&a, &x, &rest}) {
      if (s->ack) s->ack();
    }
    // Out of the set, the file is read to its end: an odd last byte goes
    // out as it is, and the tailer ends.
    text += enc("w").substr(0, 1);
    WriteFile(path, text);
    src_->ReadToEnd();
    EXPECT_EQ(Collect(1, 20), Lines{"\xEF\xBF\xBD"});
    for (int i = 0; i < 100 && !Result().has_value(); i++) {
      if (clock_->WaitForWaiters(1, 5ms)) clock_->Advance(250ms);
    }
    ASSERT_TRUE(WaitDone());
    EXPECT_FALSE(*Result()) << Result()->Message();
  }
}

TEST_F(TailerTest, MultiLineEventIsHeldBackUntilTheNextBeginsOrTheWaitEnds) {
  auto cont = sourceutil::NewMultiLineContinuationFunc("^\\d", "");
  ASSERT_TRUE(cont.has_value());
  cfg_.MultiLineContinuationFunc = *cont;
  WriteFile(path_, "1 a\n  b\n");
  Start(8);

  // Held back: the request waits; a size update during the wait answers it
  // with nothing and the new remaining count.
  src_->Produce(1 << 20, handle_);
  ASSERT_TRUE(clock_->WaitForWaiters(1));
  WriteFile(path_, "2 c\n", true);
  src_->SetSize(12);
  ASSERT_TRUE(Eventually([&] { return handle_->Count() == 1; }));
  Submission answered = handle_->Take(0);
  EXPECT_TRUE(answered.lines.empty());
  EXPECT_EQ(answered.remaining, 12);
  clock_->Advance(1s);  // the stopped wait delivers nothing

  // The next request scans the carried-over bytes with the new ones.
  Submission first = Request();
  EXPECT_EQ(first.lines, Lines{"1 a\n  b"});
  EXPECT_EQ(handle_->Count(), 2u);
  EXPECT_EQ(RequestParked().lines, Lines{"2 c"});
}

TEST_F(TailerTest, ResumesFromTheCheckpoint) {
  std::string content;
  for (int i = 0; i < 400; i++) content += fmt::format("{:04}\n", i);  // 5 bytes a line
  WriteFile(path_, content);
  cp_->Set("id1", 1000);
  Start(static_cast<int64_t>(content.size()));
  ASSERT_TRUE(Eventually([&] { return !notifier_.Calls().empty(); }));
  EXPECT_EQ(notifier_.Calls()[0], 1000);
  Submission s = Request();
  ASSERT_EQ(s.lines.size(), 200u);
  EXPECT_EQ(s.lines.front(), "0200") << "nothing before the checkpoint again";
  EXPECT_EQ(s.lines.back(), "0399");
}

TEST_F(TailerTest, FileSmallerThanItsCheckpointIsReadAgainFromTheStart) {
  WriteFile(path_, "new\nlines\n");
  cp_->Set("id1", 1000);
  Start(10);
  Submission s = Request();
  EXPECT_EQ(s.lines, (Lines{"new", "lines"}));
  auto warn = logs_->With("File is smaller than its checkpoint, reading it again from the start.");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["level"], "warn");
  EXPECT_EQ(warn[0]["offset"], 1000);
  EXPECT_EQ(warn[0]["length"], 10);
  s.ack();
  EXPECT_TRUE(Eventually([&] { return cp_->Offset("id1") == 10; }));
}

// A copy that took its identity over (copytruncate's, made while the log
// grew on) holds what the identity held up to its size: one smaller than
// the checkpoint holds nothing new, and is read on from the checkpoint only
// should it grow past it.
TEST_F(TailerTest, ACopySmallerThanItsCheckpointHoldsNothingNew) {
  WriteFile(path_, "0123456789\n");
  cp_->Set("id1", 20);
  Start(11, "id1", {}, /*copy=*/true);
  ASSERT_TRUE(WaitLog("The copy is smaller than its checkpoint and holds nothing new."));
  EXPECT_THAT(notifier_.Calls(), ::testing::IsEmpty()) << "nothing announced";
  EXPECT_THAT(logs_->With("File is smaller than its checkpoint, reading it again from the start."), ::testing::IsEmpty());
  WriteFile(path_, "abcdefgh\nafter\n", true);
  src_->SetSize(26);
  ASSERT_TRUE(Eventually([&] { return !notifier_.Calls().empty(); }));
  EXPECT_EQ(notifier_.Calls().back(), 6);
  Submission s = Request();
  EXPECT_EQ(s.lines, Lines{"after"});
  s.ack();
  EXPECT_TRUE(Eventually([&] { return cp_->Offset("id1") == 26; }));
}

TEST_F(TailerTest, UTF8MarkIsSkippedAndCounted) {
  WriteFile(path_, "\xEF\xBB\xBF" "a\nb\n");
  Start(7);
  ASSERT_TRUE(Eventually([&] { return !notifier_.Calls().empty(); }));
  EXPECT_EQ(notifier_.Calls()[0], 4);
  Submission s = Request();
  EXPECT_EQ(s.lines, (Lines{"a", "b"}));
  s.ack();
  EXPECT_TRUE(Eventually([&] { return cp_->Offset("id1") == 7; }));
}

// The budget is small enough that the field chain matters: every event
// costs its line plus roughly 60 bytes of fields.
TEST_F(TailerTest, LinesThatDoNotFitAreCutWithoutLosingTheNext) {
  struct Case {
    std::string name;
    std::string content;
    int64_t maxEvent;
    Lines want;
    int64_t dropped;  // bytes of cut lines, logged
  };
  const std::string a200(200, 'A'), b100(100, 'B'), x1000(1000, 'x');
  std::vector<Case> cases = {
      // Fits the chunk but not the budget: cut at its own ending.
      {"fits chunk", a200 + "\n" + b100 + "\n", 0, {a200, b100}, 0},
      {"fits chunk, cut", a200 + "\n" + b100 + "\n", 190, {std::string(190, 'A'), b100}, 10},
      {"fits chunk and batch, cut", "s\n" + a200 + "\nafter\n", 150, {"s", std::string(150, 'A'), "after"}, 50},
      // Longer than the budget: cut, skipped up to its ending.
      {"longer than batch", "s\n" + x1000 + "\r\nafter\n", 30, {"s", std::string(30, 'x'), "after"}, 970},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t cutsBefore = logs_->With(kCut).size();
    cfg_.Limits = {.MaxBatchSize = 256, .MaxEventSize = c.maxEvent};
    WriteFile(path_, c.content);
    const auto size = static_cast<int64_t>(c.content.size());
    Start(size, c.name);
    Lines got;
    Submission last;
    for (int i = 0; i < 10 && got.size() < c.want.size(); i++) {
      last = Request();
      for (auto& l : last.lines) got.push_back(l);
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(Request().remaining, 0) << "everything consumed";
    last.ack();
    EXPECT_TRUE(Eventually([&] { return cp_->Offset(c.name) == size; }));
    src_->Close();
    ASSERT_TRUE(WaitDone());
    auto [events, dropped] = CutsSince(cutsBefore);
    EXPECT_EQ(events, c.dropped > 0 ? 1 : 0);
    EXPECT_EQ(dropped, c.dropped);
  }
}

// A line longer than the event size gives one event of its first bytes and
// the rest is skipped up to its ending, whether the line was whole when read
// or is still being written: written in pieces, with the writer pausing past
// the 1 s wait, or with its ending written alone. The cut is logged once,
// with the bytes dropped.
TEST_F(TailerTest, LongLineGivesTheSameEventWhetherWholeOrStillBeingWritten) {
  std::string line;
  for (int i = 0; i < 9000; i++) line += static_cast<char>('a' + (i / 100) % 26);  // a fragment is no head
  struct Case {
    std::string name;
    std::vector<std::string> pieces;  // appended after "a\n", each reported and asked for
    bool pause = false;               // the 1 s wait ends after each piece
  };
  const std::vector<Case> cases = {
      {"whole when read", {line + "\nafter\n"}},
      {"appended in pieces", {line.substr(0, 3000), line.substr(3000, 3000), line.substr(6000), "\nafter\n"}},
      {"the writer pauses past the wait",
       {line.substr(0, 3000), line.substr(3000, 3000), line.substr(6000), "\nafter\n"},
       true},
      {"its ending written alone", {line.substr(0, 5000), line.substr(5000), "\n", "after\n"}},
  };
  const char* const kParked = "No delimiter was found in the processed chunk. Waiting 1s for more data before submitting.";
  cfg_.Limits = {.MaxBatchSize = 4096, .MaxEventSize = 100};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t cutsBefore = logs_->With(kCut).size();
    WriteFile(path_, "a\n");
    int64_t size = 2;
    Start(size, c.name);
    // Asks for everything and waits until the request is answered or
    // parked for the wait, which ends when the case says so.
    auto ask = [&] {
      const size_t answers = handle_->Count();
      const size_t parked = LogCount(kParked);
      src_->Produce(1 << 20, handle_);
      while (handle_->Count() == answers) {
        if (LogCount(kParked) == parked) {
          std::this_thread::sleep_for(1ms);
          continue;
        }
        if (!c.pause) return;
        ASSERT_TRUE(clock_->WaitForWaiters(1));
        clock_->Advance(1s);
        ASSERT_TRUE(Eventually([&] { return handle_->Count() > answers; }));
      }
    };
    ask();
    for (const auto& piece : c.pieces) {
      WriteFile(path_, piece, /*append=*/true);
      size += static_cast<int64_t>(piece.size());
      src_->SetSize(size);
      for (int i = 0; i < 3; i++) ask();  // a line cut here ends in the next answers
    }
    Lines got;
    for (size_t i = 0; i < handle_->Count(); i++) {
      Submission sub = handle_->Take(i);
      for (auto& l : sub.lines) got.push_back(l);
      if (sub.ack) sub.ack();
    }
    EXPECT_TRUE(Eventually([&] { return cp_->Offset(c.name) == size; })) << "everything consumed";
    EXPECT_EQ(got, (Lines{"a", line.substr(0, 100), "after"}));
    src_->Close();
    ASSERT_TRUE(WaitDone());
    auto [events, dropped] = CutsSince(cutsBefore);
    EXPECT_EQ(events, 1);
    EXPECT_EQ(dropped, 9000 - 100);
  }
}

// A stop while the rest of a cut line is being skipped: the position says
// so, and the next tailer of the file skips on to the line's ending rather
// than sending a piece of the line's middle (or an empty line) as a line,
// whatever the writer added while it was down.
TEST_F(TailerTest, LineBeingSkippedStaysCutAcrossARestart) {
  std::string line;
  for (int i = 0; i < 9000; i++) line += static_cast<char>('a' + (i / 100) % 26);
  struct Case {
    std::string name;
    std::string whileDown;  // appended between the two runs
    std::string after;      // appended once the second run has started
  };
  const std::vector<Case> cases = {
      {"more of the line while down", line.substr(5000, 3000), line.substr(8000) + "\nafter\n"},
      {"nothing while down", "", line.substr(5000) + "\nafter\n"},
      {"only its ending while down", "", "\nafter\n"},
      {"it ends while down", line.substr(5000) + "\nafter\n", ""},
  };
  cfg_.Limits = {.MaxBatchSize = 4096, .MaxEventSize = 100};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path_, "a\n" + line.substr(0, 5000));
    int64_t size = 5002;
    Start(size, c.name);
    Lines got;
    auto takeAll = [&] {
      for (int i = 0; i < 6; i++) {
        Submission sub = Request();
        for (auto& l : sub.lines) got.push_back(l);
        if (sub.ack) sub.ack();
        if (sub.remaining == 0 && sub.lines.empty()) break;
      }
    };
    takeAll();
    ASSERT_EQ(got, (Lines{"a", line.substr(0, 100)}));
    ASSERT_TRUE(Eventually([&] { return cp_->Offset(c.name) == size; }));
    src_->Close();
    ASSERT_TRUE(WaitDone());

    WriteFile(path_, c.whileDown, /*append=*/true);
    size += static_cast<int64_t>(c.whileDown.size());
    Start(size, c.name);
    takeAll();
    if (!c.after.empty()) {
      WriteFile(path_, c.after, /*append=*/true);
      size += static_cast<int64_t>(c.after.size());
      src_->SetSize(size);
      takeAll();
    }
    EXPECT_EQ(got, (Lines{"a", line.substr(0, 100), "after"}));
    EXPECT_TRUE(Eventually([&] { return cp_->Offset(c.name) == size; }));
    src_->Close();
    ASSERT_TRUE(WaitDone());
  }
}

// What else the reader holds back at a batch's end goes with the position
// too: the continuation lines of a cut multi-line event are still skipped
// after a restart, and an LF that completes the CR a line was delivered at
// makes no empty line.
TEST_F(TailerTest, HeldStateStaysAcrossARestart) {
  auto takeAll = [&](Lines& got) {
    for (int i = 0; i < 10; i++) {
      Submission sub = Request();
      for (auto& l : sub.lines) got.push_back(l);
      if (sub.ack) sub.ack();
      if (sub.remaining == 0 && sub.lines.empty()) break;
    }
  };
  {
    SCOPED_TRACE("multi-line event");
    auto cont = sourceutil::NewMultiLineContinuationFunc("", "^\\s");
    ASSERT_TRUE(cont.has_value());
    cfg_.MultiLineContinuationFunc = *cont;
    cfg_.Limits = {.MaxBatchSize = 2000, .MaxEventSize = 300};
    std::string text = "0 before\n1 start\n";
    for (int i = 0; i < 300; i++) text += fmt::format("  cont-{:04d}\n", i);
    WriteFile(path_, text);
    int64_t size = static_cast<int64_t>(text.size());
    Start(size, "event");
    Lines got;
    takeAll(got);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "0 before");
    EXPECT_TRUE(got[1].starts_with("1 start\n  cont-0000"));
    EXPECT_TRUE(Eventually([&] { return cp_->Get({"file", "src", "event"}).Cursor == "skipping-cut-event"; }));
    src_->Close();
    ASSERT_TRUE(WaitDone());

    const std::string more = "  more\n2 next\n3 after\n";
    WriteFile(path_, more, /*append=*/true);
    size += static_cast<int64_t>(more.size());
    Start(size, "event");
    Submission next = Request();
    EXPECT_EQ(next.lines, Lines{"2 next"});
    Submission after = RequestParked();
    EXPECT_EQ(after.lines, Lines{"3 after"});
    after.ack();
    src_->Close();
    ASSERT_TRUE(WaitDone());
    cfg_.MultiLineContinuationFunc = nullptr;
  }
  {
    SCOPED_TRACE("CR");
    WriteFile(path_, "a\r");
    Start(2, "cr");
    Submission a = RequestParked();
    EXPECT_EQ(a.lines, Lines{"a"});
    a.ack();
    EXPECT_TRUE(Eventually([&] { return cp_->Get({"file", "src", "cr"}).Cursor == "cr-pending"; }));
    src_->Close();
    ASSERT_TRUE(WaitDone());
    WriteFile(path_, "\nb\n", /*append=*/true);
    Start(5, "cr");
    EXPECT_EQ(Request().lines, Lines{"b"});
  }
}

// A line that fills a read while its writer is still at it is cut there,
// within the event size as it may be: what the writer adds to it is its
// rest, skipped and counted, not a line of its own.
TEST_F(TailerTest, ALineThatFillsAReadIsCutThereWhateverTheEventSize) {
  cfg_.Limits = {.MaxBatchSize = 64, .MaxEventSize = 1 << 16};
  const std::string line(64, 'l');
  WriteFile(path_, line);
  Start(64);
  Submission first = Request();
  EXPECT_EQ(first.lines, Lines{line});
  first.ack();
  WriteFile(path_, line + "tail\nnext\n");
  src_->SetSize(64 + 10);
  EXPECT_EQ(Collect(1, 10), Lines{"next"});
  const auto [events, dropped] = CutsSince(0);
  EXPECT_EQ(events, 1);
  EXPECT_EQ(dropped, 4);
}

// Under an end-of-event pattern the rest of a cut event is skipped up to a
// line that ends one; such a line that the reads cut in two is still judged
// whole, so the event after it is not skipped with it. The line that ends
// the cut event lies across 16 KiB and across reads of the batch size.
TEST_F(TailerTest, ASkipEndsAtAnEndingLineReadInTwoPieces) {
  cfg_.Limits = {.MaxBatchSize = 4096, .MaxEventSize = 100};
  cfg_.DetectNewLineEndingFuncCreator = [](sourceutil::DetectLineEndingFunc inner,
                                           std::function<std::string(std::string_view)>) {
    return sourceutil::RegexMultiLineEndings(std::move(inner), [](std::string_view line) {
      return line.find("END") != std::string_view::npos;
    });
  };
  std::string text = "first\n" + std::string(9000, 'y') + "\n";
  text += std::string(4096 + 16384 - 2 - text.size() - 3, 'z') + "\nzzEND\n" + "next END\n";
  ASSERT_EQ(text.substr(20478, 2), "EN");
  WriteFile(path_, text);
  Start(static_cast<int64_t>(text.size()));
  const Lines got = Collect(2, 10);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], text.substr(0, 100));
  EXPECT_EQ(got[1], "next END");
  const auto [events, dropped] = CutsSince(0);
  EXPECT_EQ(events, 1);
  EXPECT_EQ(dropped, static_cast<int64_t>(text.size() - 100 - std::string("\nnext END\n").size()));
}

// Every line also costs its fields in the budget, so far fewer bytes of the
// file fit a batch than its budget. Once a batch has shown that, a chunk is
// read to what the budget takes: the batches hold what they pin, nothing is
// copied aside and back, and a line longer than such a chunk still comes
// whole.
TEST_F(TailerTest, ChunksFollowWhatTheBudgetTakesAndLongLinesStillComeWhole) {
  constexpr int64_t kBudget = 16 << 20;
  cfg_.Limits = {.MaxBatchSize = kBudget, .MaxEventSize = kBudget};
  cfg_.Fields = domain::NewFieldsBuilder().Add("host", "h").Add("padding", std::string(300, 'p')).Result();
  std::string content;
  Lines want;
  auto add = [&](std::string line) {
    content += line + "\n";
    want.push_back(std::move(line));
  };
  for (int i = 0; i < 150000; i++) add(fmt::format("short line {:06d}", i));
  add(std::string(3 << 20, 'L'));  // longer than a cut chunk, within the budget
  for (int i = 0; i < 40000; i++) add(fmt::format("after {:06d}", i));
  WriteFile(path_, content);
  const auto size = static_cast<int64_t>(content.size());
  Start(size);
  Lines got;
  Submission last;
  for (int i = 0; i < 100 && got.size() < want.size(); i++) {
    last = {};  // a queue that delivered the last batch at once
    last = Request(kBudget);
    for (auto& l : last.lines) got.push_back(l);
    // Only the first chunk, read before anything was known, is the whole
    // budget; the others are about what their batch holds (about 1 MiB of
    // lines here), give or take the cache's 1 MiB granules.
    if (i > 0 && kAllocatorFigures) {
      size_t lineBytes = 0;
      for (auto& l : last.lines) lineBytes += l.size() + 1;
      EXPECT_LT(ChunkCache::Default()->InUse(), 2 * lineBytes + (2 << 20)) << "request " << i;
    }
  }
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  last.ack();
  EXPECT_TRUE(Eventually([&] { return cp_->Offset("id1") == size; }));
}

TEST_F(TailerTest, AcknowledgementCoversEarlierBatches) {
  WriteFile(path_, std::string(99, 'a') + "\n" + std::string(99, 'b') + "\n");
  Start(200);
  Submission first = Request(100);
  Submission second = Request(100);
  EXPECT_EQ(first.remaining, 100);
  EXPECT_EQ(second.remaining, 0);
  second.ack();
  ASSERT_TRUE(Eventually([&] { return cp_->updates_.load() == 1; }));
  EXPECT_EQ(cp_->Offset("id1"), 200);
  first.ack();
  ASSERT_TRUE(WaitLog("received unexpected acknowledgement"));
  EXPECT_EQ(logs_->With("received unexpected acknowledgement")[0]["tail"], 100);
  EXPECT_EQ(cp_->updates_.load(), 1);
}

TEST_F(TailerTest, CloseWaitsForOutstandingAcknowledgements) {
  WriteFile(path_, "a\nb\n");
  Start(4);
  Submission first = Request(2);
  Submission second = Request(2);
  src_->Close();
  ASSERT_TRUE(WaitLog("Waiting for 2 remaining ACKs"));
  EXPECT_EQ(OpenFiles(), 0) << "the file is closed before the wait";
  first.ack();
  ASSERT_TRUE(WaitLog("Waiting for 1 remaining ACKs"));
  EXPECT_FALSE(Result().has_value());
  EXPECT_EQ(LogCount("Done"), 0u);
  second.ack();
  ASSERT_TRUE(WaitDone());
  EXPECT_FALSE(*Result()) << Result()->Message();
  EXPECT_EQ(cp_->Offset("id1"), 4);
  EXPECT_EQ(syncsAtDone_, 1) << "synced before reporting Done";
  EXPECT_EQ(LogCount("Done"), 1u);
  EXPECT_EQ(LogCount("Stopping FileSource since update chan was closed."), 1u);
}

TEST_F(TailerTest, ContextEndAnswersParkedRequestAndStopsWaitingForAcks) {
  WriteFile(path_, "a\npartial");
  Start(9);
  Submission unacked = Request();
  src_->Produce(100, handle_);
  ASSERT_TRUE(clock_->WaitForWaiters(1));
  cancel_();
  ASSERT_TRUE(WaitDone());
  EXPECT_FALSE(*Result());
  Submission parked = handle_->Take(1);
  EXPECT_TRUE(parked.lines.empty());
  EXPECT_EQ(parked.remaining, 0);
  EXPECT_EQ(cp_->syncs_.load(), 1);
  unacked.ack();  // after Done: nothing happens
  EXPECT_EQ(cp_->updates_.load(), 0);
}

TEST_F(TailerTest, OpenerErrorEndsTheTailer) {
  const std::string missing = dir_.Path("missing.log");
  handle_ = std::make_shared<RecordingHandle>();
  src_ = cfg_.NewFileSource("id1", missing, 10, [missing]() -> std::expected<sourceutil::File, Error> {
    return std::unexpected(NewPathError("open", missing, EACCES));
  });
  src_->Start(ctx_, notifier_, [this](Error err) {
    std::lock_guard lk(mu_);
    result_ = err;
  });
  ASSERT_TRUE(WaitDone());
  ASSERT_TRUE(*Result());
  EXPECT_NE(Result()->Message().find("missing.log"), std::string::npos) << Result()->Message();
  EXPECT_EQ(LogCount("Done"), 0u);
}

// A file its opener finds nowhere (no such file: renamed out of the
// directory set, deleted) does not end its tailer unheard: it waits, holding
// no slot, for the discovery's word. Seen in the set after all (a size
// reported), it is looked for again and read; reported gone, it is looked
// for once more and given up with the warn line that says what was not
// read.
TEST_F(TailerTest, AFileNotFoundWaitsForTheDiscoverysWord) {
  const char* const kWaiting = "The file was not found; waiting for the discovery to say where it went.";
  auto share = std::make_shared<DescriptorShare>(1);
  cfg_.Descriptors = share;
  // Announced once found: its one line is read, and a close ends it.
  auto readsOnce = [&](size_t announced, const std::string& line) {
    ASSERT_TRUE(Eventually([&] { return notifier_.Calls().size() > announced; }));
    Submission s = Request();
    EXPECT_EQ(s.lines, Lines{line});
    s.ack();
    src_->Close();
    ASSERT_TRUE(WaitDone());
    EXPECT_FALSE(*Result());
  };

  Start(4, "back", dir_.Path("back.log"));
  ASSERT_TRUE(WaitLog(kWaiting));
  EXPECT_FALSE(Result().has_value());
  EXPECT_EQ(share->Held(), 0);
  WriteFile(dir_.Path("back.log"), "one\n");
  src_->SetSize(4);
  readsOnce(0, "one");

  Start(10, "gone", dir_.Path("gone.log"));
  ASSERT_TRUE(WaitLog(kWaiting, 2));
  EXPECT_FALSE(Result().has_value());
  src_->ReadToEnd();
  ASSERT_TRUE(WaitDone());
  EXPECT_FALSE(*Result());
  auto lines = logs_->With(
      "The file left the patterns while it was closed for want of descriptors and could not be found again; what it "
      "held past the offset was not read.");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["offset"], 0);
  EXPECT_EQ(lines[0]["length"], 10);
  EXPECT_EQ(lines[0]["identity"], "gone");
  EXPECT_EQ(share->Held(), 0);

  // Missed by a look, and then neither reported gone nor seen anew (renamed
  // away and back meanwhile): looked for again after 10 s all the same.
  Start(4, "missed", dir_.Path("missed.log"));
  ASSERT_TRUE(WaitLog(kWaiting, 3));
  WriteFile(dir_.Path("missed.log"), "two\n");
  const size_t announced = notifier_.Calls().size();
  ASSERT_TRUE(clock_->WaitForWaiters(1));
  clock_->Advance(10s);
  readsOnce(announced, "two");
}

TEST_F(TailerTest, NewestSizeWins) {
  WriteFile(path_, "a\nb\n");
  Start(2);
  ASSERT_TRUE(Eventually([&] { return !notifier_.Calls().empty(); }));
  // With both executor threads busy the tailer cannot take the first size
  // before the second arrives.
  // Shared with the blockers: they may still be leaving wait() when the
  // test body ends.
  auto busy = std::make_shared<std::latch>(2);
  auto release = std::make_shared<std::latch>(1);
  for (int i = 0; i < 2; i++) {
    ex_->Post([busy, release] {
      busy->count_down();
      release->wait();
    });
  }
  busy->wait();
  src_->SetSize(3);
  src_->SetSize(4);
  release->count_down();
  ASSERT_TRUE(WaitLog("Received file length update"));
  EXPECT_EQ(Request().lines, (Lines{"a", "b"}));
  auto updates = logs_->With("Received file length update");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0]["length"], 4);
  EXPECT_EQ(updates[0]["old"], 2);
}

// Truncated and written past the tailer's position before it read on: what
// lies there belongs to another file, which the discovery reports anew.
TEST_F(TailerTest, RewrittenFileIsLeftToBeReadAsANewFile) {
  WriteFile(path_, "one\ntwo\n");
  Start(8);
  Submission s = Request();
  EXPECT_EQ(s.lines, (Lines{"one", "two"}));
  s.ack();
  WriteFile(path_, "other first bytes\nthree\n");
  src_->SetSize(24);
  src_->Produce(1 << 20, handle_);
  ASSERT_TRUE(WaitDone());
  ASSERT_TRUE(Result().has_value());
  EXPECT_TRUE(Result()->Is(domain::signalWrongHandle)) << Result()->Message();
  EXPECT_EQ(LogCount("File was truncated and written again; leaving it to be read as a new file."), 1u);
  EXPECT_EQ(cp_->Offset("id1"), 8);
}

// Truncated between the discovery's look and the tailer's first read (a
// copying rotation right then): its first bytes are another file's, and
// nothing is read under this identity.
TEST_F(TailerTest, FileTruncatedBeforeItsFirstReadIsLeftToBeReadAsANewFile) {
  WriteFile(path_, "the new first line\n");
  Start(4000);  // the size the discovery saw
  ASSERT_TRUE(WaitDone());
  ASSERT_TRUE(Result().has_value());
  EXPECT_TRUE(Result()->Is(domain::signalWrongHandle)) << Result()->Message();
  EXPECT_EQ(handle_->Count(), 0u);
  EXPECT_TRUE(notifier_.Calls().empty());
  EXPECT_EQ(LogCount("File was truncated before it was read; leaving it to be read as a new file."), 1u);
}

TEST_F(TailerTest, NegativeReadAmountEndsTheTailer) {
  WriteFile(path_, "abc\n");
  cp_->Set("id1", 4);
  Start(4);
  src_->SetSize(2);
  ASSERT_TRUE(WaitLog("Received file length update"));
  src_->Produce(10, handle_);
  ASSERT_TRUE(WaitDone());
  EXPECT_EQ(Result()->Message(), "read amount is negative: -2. file length=2, tail=4");
}

TEST_F(TailerTest, CompressedFileIsReadToItsEnd) {
  struct Case {
    std::string name;
    std::string content;
    Lines want;  // one entry per batch, lines joined by '|'
  };
  std::string ten;
  for (int i = 0; i < 10; i++) ten += fmt::format("line {}\n", i);
  cfg_.Limits.MaxBatchSize = 64 << 20;
  std::vector<Case> cases = {
      {"ten lines", ten, {"line 0|line 1|line 2|line 3|line 4|line 5|line 6|line 7|line 8|line 9"}},
      {"no final ending", "a\nb\nlast", {"a|b", "last"}},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string plain = dir_.Path(fmt::format("c{}.txt", n));
    std::string gz = dir_.Path(fmt::format("c{}.data", n++));  // recognised by content
    WriteFile(plain, c.content);
    Shell(fmt::format("gzip -c '{}' > '{}'", plain, gz));
    Start(static_cast<int64_t>(std::filesystem::file_size(gz)), c.name, gz);
    ASSERT_TRUE(Eventually([&] { return !notifier_.Calls().empty(); }));
    EXPECT_EQ(notifier_.Calls().back(), cfg_.Limits.MaxBatchSize);
    Submission last;
    std::vector<Submission> held;
    for (auto& want : c.want) {
      last = Request();
      std::string got;
      for (auto& l : last.lines) got += (got.empty() ? "" : "|") + l;
      EXPECT_EQ(got, want);
      EXPECT_EQ(last.remaining, cfg_.Limits.MaxBatchSize);
      held.push_back(std::move(last));
    }
    last = std::move(held.back());
    // The batches of a short read keep only what arrived, not a full budget.
    if (kAllocatorFigures) {
      EXPECT_LT(MappedBytes() + static_cast<int64_t>(ChunkCache::Default()->InUse()), cfg_.Limits.MaxBatchSize / 2);
    }
    last.ack();
    Submission end = Request();
    EXPECT_TRUE(end.lines.empty());
    EXPECT_EQ(end.remaining, 0);
    ASSERT_TRUE(WaitDone());
    EXPECT_TRUE(Result()->Is(domain::signalSourceCompleted)) << Result()->Message();
    EXPECT_EQ(cp_->Offset(c.name), static_cast<int64_t>(c.content.size()));
  }
}

// Archives found together wait for their turn without a decompressor each,
// and the first request starts reading at the checkpoint.
TEST_F(TailerTest, CompressedFilesWaitingForTheirTurnHoldNoDecompressor) {
  std::string content;
  for (int i = 0; i < 2000; i++) content += fmt::format("line {}\n", i);
  const std::string plain = dir_.Path("w.txt");
  WriteFile(plain, content);
  constexpr int kFiles = 20;
  std::vector<std::string> paths;
  for (int i = 0; i < kFiles; i++) {
    paths.push_back(dir_.Path(fmt::format("w{}.{}", i, i % 2 ? "bz2" : "gz")));
    Shell(fmt::format("{} -c '{}' > '{}'", i % 2 ? "bzip2" : "gzip", plain, paths.back()));
    // Half were read up to "line 1000" before.
    if (i % 4 < 2) cp_->Set(fmt::format("w{}", i), static_cast<int64_t>(content.find("line 1000")));
  }

  RecordingNotifier notifier;
  std::atomic<int> done{0};
  std::vector<std::shared_ptr<FileSource>> sources;
  const int64_t before = InUseBytes();
  for (int i = 0; i < kFiles; i++) {
    const std::string p = paths[i];
    sources.push_back(cfg_.NewFileSource(fmt::format("w{}", i), p, static_cast<int64_t>(std::filesystem::file_size(p)),
                                         [p] { return sourceutil::OpenFile(p); }));
    sources.back()->Start(ctx_, notifier, [&done](Error) { done++; });
  }
  ASSERT_TRUE(Eventually([&] { return notifier.Calls().size() == kFiles; }));
  // A bzip2 decompressor alone takes megabytes, a gzip one with its input
  // block well over 100 KiB.
  if (kAllocatorFigures) {
    EXPECT_LT(InUseBytes() - before, kFiles * (64 << 10));
  }

  for (int i = 0; i < kFiles; i++) {
    SCOPED_TRACE(paths[i]);
    auto handle = std::make_shared<RecordingHandle>();
    sources[i]->Produce(1 << 20, handle);
    ASSERT_TRUE(Eventually([&] { return handle->Count() == 1; }));
    Submission s = handle->Take(0);
    const int first = i % 4 < 2 ? 1000 : 0;
    ASSERT_EQ(s.lines.size(), static_cast<size_t>(2000 - first));
    EXPECT_EQ(s.lines.front(), fmt::format("line {}", first));
    EXPECT_EQ(s.lines.back(), "line 1999");
  }
  cancel_();
  ASSERT_TRUE(Eventually([&] { return done.load() == kFiles; }));
}

TEST_F(TailerTest, CompressedFileShorterThanItsCheckpoint) {
  std::string plain = dir_.Path("c.txt"), gz = dir_.Path("c.txt.gz");
  WriteFile(plain, "a\nb\n");
  Shell(fmt::format("gzip -c '{}' > '{}'", plain, gz));
  cp_->Set("id1", 1000);
  Start(static_cast<int64_t>(std::filesystem::file_size(gz)), "id1", gz);
  ASSERT_TRUE(WaitDone());
  EXPECT_TRUE(Result()->Is(domain::signalSourceCompleted)) << Result()->Message();
  auto warn = logs_->With("Handling unexpected EOF in compressed file");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["expected"], 1000);
  EXPECT_EQ(warn[0]["actual"], 4);
  EXPECT_EQ(cp_->Offset("id1"), 4);

  // A later start reads nothing again.
  Start(static_cast<int64_t>(std::filesystem::file_size(gz)), "id1", gz);
  Submission s = Request();
  EXPECT_TRUE(s.lines.empty());
  ASSERT_TRUE(WaitDone());
  EXPECT_TRUE(Result()->Is(domain::signalSourceCompleted));
}

// The line that says where reading begins names the file's checkpoint key
// as its identity (the tailer's own field of that name is left out of it).
TEST_F(TailerTest, FileIdentifiedNamesTheCheckpointKey) {
  WriteFile(path_, "a\n");
  cp_->Set("id1", 2);
  Start(2);
  ASSERT_TRUE(WaitLog("File identified"));
  const auto line = logs_->With("File identified").at(0);
  EXPECT_EQ(line["identity"],
            nlohmann::json::parse(R"({"SourceType":"file","SourceName":"src","SourceIdentifier":"id1"})"));
  EXPECT_EQ(line["path"], path_);
  EXPECT_EQ(line["offset"], 2);
}

TEST_F(TailerTest, BytesAfterTheLastGzipMemberAreIgnored) {
  std::string plain = dir_.Path("t.txt"), gz = dir_.Path("t.txt.gz");
  WriteFile(plain, "a\nb\n");
  Shell(fmt::format("gzip -c '{}' > '{}' && printf 'junk' >> '{}'", plain, gz, gz));
  Start(static_cast<int64_t>(std::filesystem::file_size(gz)), "id1", gz);
  EXPECT_EQ(Request().lines, (Lines{"a", "b"}));
  ASSERT_TRUE(WaitLog("Ignoring trailing bytes after the last gzip member"));
  EXPECT_EQ(logs_->With("Ignoring trailing bytes after the last gzip member").at(0)["path"], gz);
}

TEST_F(TailerTest, UTF16FilesArriveAsUTF8) {
  auto beginsWithDigit = sourceutil::NewMultiLineContinuationFunc("^\\d \\w", "");
  ASSERT_TRUE(beginsWithDigit.has_value());
  struct Case {
    std::string name;
    std::string text;  // UTF-8, converted to UTF-16LE with a mark
    bool multiLine;
    bool endsWith;  // an end-of-event pattern: the line holds "END"
    Lines want;
  };
  std::vector<Case> cases = {
      {"plain", "h\xC3\xA9llo\r\nw\xC3\xB6rld\n", false, false, {"h\xC3\xA9llo", "w\xC3\xB6rld"}},
      {"begins with", "1 a\n  b\n2 c\n", true, false, {"1 a\n  b", "2 c"}},
      {"ends with", "a\nb END\nc END\n", false, true, {"a\nb END", "c END"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_.MultiLineContinuationFunc = c.multiLine ? *beginsWithDigit : nullptr;
    cfg_.DetectNewLineEndingFuncCreator = nullptr;
    bool sawToUTF8 = false;
    if (c.endsWith) {
      cfg_.DetectNewLineEndingFuncCreator = [&sawToUTF8](sourceutil::DetectLineEndingFunc inner,
                                                         std::function<std::string(std::string_view)> toUTF8) {
        sawToUTF8 = static_cast<bool>(toUTF8);
        return sourceutil::RegexMultiLineEndings(std::move(inner), [toUTF8](std::string_view line) {
          return toUTF8(line).find("END") != std::string::npos;
        });
      };
    }
    std::string utf8 = dir_.Path(c.name + ".txt"), utf16 = dir_.Path(c.name + ".u16");
    WriteFile(utf8, c.text);
    Shell(fmt::format("iconv -f UTF-8 -t UTF-16LE '{}' > '{}'", utf8, utf16));
    std::string raw = "\xFF\xFE" + ReadFile(utf16);
    WriteFile(utf16, raw);
    const auto size = static_cast<int64_t>(raw.size());
    Start(size, c.name, utf16);

    Lines got;
    Submission s = Request();
    got = s.lines;
    if (c.multiLine) {
      Submission rest = RequestParked();
      for (auto& l : rest.lines) got.push_back(l);
      s = std::move(rest);
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(sawToUTF8, c.endsWith);
    s.ack();
    EXPECT_TRUE(Eventually([&] { return cp_->Offset(c.name) == size; })) << cp_->Offset(c.name);
    src_->Close();
    ASSERT_TRUE(WaitDone());
  }
}

// An open that finds no descriptor (the process ran out beyond the share)
// is tried again every second rather than failing the file, and logged at
// most every 10 s with the failures since the previous line.
TEST_F(TailerTest, AnOpenOutOfDescriptorsIsTriedAgainAndLoggedEveryTenSeconds) {
  auto share = std::make_shared<DescriptorShare>(1);
  cfg_.Descriptors = share;
  WriteFile(path_, "one\ntwo\n");
  constexpr int kFailures = 15;
  auto opens = std::make_shared<std::atomic<int>>(0);
  handle_ = std::make_shared<RecordingHandle>();
  src_ = cfg_.NewFileSource("id1", path_, 8, [p = path_, opens]() -> std::expected<sourceutil::File, Error> {
    if (opens->fetch_add(1) < kFailures) return std::unexpected(NewPathError("open", p, EMFILE));
    return sourceutil::OpenFile(p);
  });
  src_->Start(ctx_, notifier_, [this](Error err) {
    std::lock_guard lk(mu_);
    result_ = err;
  });
  for (int i = 0; i < kFailures; i++) {
    ASSERT_TRUE(clock_->WaitForWaiters(1)) << i;
    EXPECT_EQ(share->Held(), 0) << "no slot is kept while waiting to try again";
    clock_->Advance(1s);
  }
  ASSERT_TRUE(Eventually([&] { return !notifier_.Calls().empty(); }));
  EXPECT_EQ(Request().lines, (Lines{"one", "two"}));
  EXPECT_FALSE(Result().has_value());
  EXPECT_EQ(share->Held(), 1);

  const auto lines = logs_->With("Could not open files for want of descriptors; trying them again");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].value("count", 0), 1);   // at 0 s
  EXPECT_EQ(lines[1].value("count", 0), 10);  // at 10 s: those of 1 s to 10 s
  EXPECT_EQ(lines[0].value("level", ""), "error");
}

// More files than the share of descriptors: no more than the share are open
// at once, each is read in turn, and every line arrives once, also after
// the files grow while closed, one is renamed while closed (it is opened
// again at its new path and read on at its position), and one is replaced
// while closed (its run ends as another file's).
// A file closed for want of descriptors that leaves the set (renamed out of
// the patterns, written to meanwhile) is opened again where its opener
// finds it and read to its end, as an open one would be. Not found, the warn
// line says what was not read, and only when something was: not when its
// position is its length, nor when a copy took its identity over (the
// opener says so by signalWrongHandle), which reads on from the position.
// Its turn may come before the discovery's word that it left: it waits
// for that word, then looks once more.
TEST_F(TailerTest, AFileClosedForWantOfDescriptorsThatLeftTheSetIsReadToItsEnd) {
  struct Case {
    std::string id;
    bool found;      // renamed where the opener finds it
    bool grewFirst;  // its growth reported before it left: something is unread
    bool takenOver;  // a copy took its identity over
    bool turnFirst;  // its turn comes before the discovery's word
    bool warned;
  };
  const std::vector<Case> cases = {
      {"found", true, false, false, false, false},
      {"gone", false, true, false, false, true},
      {"gone-with-nothing-unread", false, false, false, false, false},
      {"taken-over", false, true, true, false, false},
      {"gone-before-the-word", false, true, false, true, true},
      {"taken-over-before-the-word", false, true, true, true, false},
  };
  const char* const kUnread =
      "The file left the patterns while it was closed for want of descriptors and could not be found again; what it "
      "held past the offset was not read.";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto share = std::make_shared<DescriptorShare>(1);
    cfg_.Descriptors = share;
    auto mu = std::make_shared<std::mutex>();
    auto where = std::make_shared<std::string>(dir_.Path(c.id + ".log"));  // where the opener looks
    WriteFile(*where, "a1\n");
    handle_ = std::make_shared<RecordingHandle>();
    {
      std::lock_guard lk(mu_);
      result_.reset();
    }
    RecordingNotifier notifier;
    // Set, as the discovery does, before it says the file left the set.
    auto takenOver = std::make_shared<std::atomic<bool>>(false);
    src_ = cfg_.NewFileSource(c.id, *where, 3, [mu, where, takenOver]() -> std::expected<sourceutil::File, Error> {
      std::lock_guard lk(*mu);
      auto f = sourceutil::OpenFile(*where);
      if (!f && *takenOver) return std::unexpected(domain::signalWrongHandle);
      return f;
    });
    auto leaves = [&] {
      *takenOver = c.takenOver;
      src_->ReadToEnd();
    };
    src_->Start(ctx_, notifier, [this](Error err) {
      std::lock_guard lk(mu_);
      result_ = err;
    });
    ASSERT_TRUE(Eventually([&] { return share->Held() == 1; }));
    Submission a = Request();
    EXPECT_EQ(a.lines, Lines{"a1"});
    a.ack();

    // Another file takes the only slot: the first one, read to its end,
    // closes its file.
    const std::string other = dir_.Path(c.id + "-other.log");
    WriteFile(other, "b1\n");
    RecordingNotifier otherNotifier;
    auto otherHandle = std::make_shared<RecordingHandle>();
    auto otherSrc = cfg_.NewFileSource(c.id + "-other", other, 3, [other] { return sourceutil::OpenFile(other); });
    auto otherDone = std::make_shared<std::atomic<bool>>(false);
    otherSrc->Start(ctx_, otherNotifier, [otherDone](Error) { *otherDone = true; });
    ASSERT_TRUE(Eventually([&] { return !otherNotifier.Calls().empty(); }));
    ASSERT_TRUE(Eventually([&] {
      for (const auto& l : logs_->With("Closed the file for another to be read; it is opened again to read on.")) {
        if (l.value("identity", "") == c.id) return true;
      }
      return false;
    }));

    if (c.grewFirst) {
      WriteFile(*where, "a2\n", true);
      src_->SetSize(6);
    }
    // Renamed out of the patterns (and written to) while closed.
    const std::string moved = c.found ? dir_.Path(c.id + ".log.1") : dir_.Path(c.id + "-elsewhere");
    std::filesystem::rename(*where, moved);
    if (!c.grewFirst) WriteFile(moved, "a2\n", true);
    if (c.found) {
      std::lock_guard lk(*mu);
      *where = moved;
    }
    const size_t waiting = LogCount("The file was not found; waiting for the discovery to say where it went.");
    if (c.turnFirst) {
      src_->Produce(1 << 20, handle_);  // it waits in line for the slot
    } else {
      leaves();
    }
    // The other file reads all it holds and gives the slot back.
    otherSrc->Produce(1 << 20, otherHandle);
    ASSERT_TRUE(Eventually([&] { return otherHandle->Count() == 1; }));
    Submission b = otherHandle->Take(0);
    EXPECT_EQ(b.lines, Lines{"b1"});
    b.ack();
    if (c.turnFirst) {
      ASSERT_TRUE(WaitLog("The file was not found; waiting for the discovery to say where it went.", waiting + 1));
      EXPECT_FALSE(Result().has_value());
      EXPECT_EQ(share->Held(), 0);
      leaves();
    }
    if (c.found) {
      ASSERT_TRUE(Eventually([&] { return notifier.Calls().size() >= 2; }));
      Submission a2 = Request();
      EXPECT_EQ(a2.lines, Lines{"a2"});
      a2.ack();
      EXPECT_FALSE(Result().has_value());
      src_->Close();
    }
    ASSERT_TRUE(WaitDone());
    EXPECT_FALSE(*Result()) << Result()->Message();
    std::vector<nlohmann::json> lines;
    for (auto& l : logs_->With(kUnread)) {
      if (l.value("identity", "") == c.id) lines.push_back(std::move(l));
    }
    if (c.warned) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0]["offset"], 3);
      EXPECT_EQ(lines[0]["length"], 6);
    } else {
      EXPECT_THAT(lines, ::testing::IsEmpty());
    }
    otherSrc->Close();
    ASSERT_TRUE(Eventually([&] { return otherDone->load(); }));
  }
}

TEST_F(TailerTest, MoreFilesThanTheShareOfDescriptorsAreReadInTurn) {
  constexpr int kFiles = 12;
  constexpr int64_t kShare = 3;
  auto share = std::make_shared<DescriptorShare>(kShare);
  cfg_.Descriptors = share;

  struct Tailed {
    std::string id;
    std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
    std::shared_ptr<std::string> path;  // where the opener looks, guarded by mu
    int written = 0;
    RecordingNotifier notifier;
    std::shared_ptr<RecordingHandle> handle = std::make_shared<RecordingHandle>();
    std::shared_ptr<FileSource> src;
    std::map<std::string, int> seen;  // line -> times
    std::mutex doneMu;
    std::optional<Error> done;

    std::string Path() {
      std::lock_guard lk(*mu);
      return *path;
    }
    int64_t Append(int n) {
      std::string text;
      for (int i = 0; i < n; i++) text += fmt::format("{}-{:03d}\n", id, written++);
      WriteFile(Path(), text, true);
      return static_cast<int64_t>(std::filesystem::file_size(Path()));
    }
    std::optional<Error> Done() {
      std::lock_guard lk(doneMu);
      return done;
    }
  };
  std::deque<Tailed> files(kFiles);
  for (int i = 0; i < kFiles; i++) {
    Tailed& t = files[i];
    t.id = fmt::format("f{:02d}", i);
    t.path = std::make_shared<std::string>(dir_.Path(t.id + ".log"));
    const int64_t size = t.Append(20);
    t.src = cfg_.NewFileSource(t.id, t.Path(), size, [mu = t.mu, path = t.path] {
      std::lock_guard lk(*mu);
      return sourceutil::OpenFile(*path);
    });
    t.src->Start(ctx_, t.notifier, [&t](Error err) {
      std::lock_guard lk(t.doneMu);
      t.done = err;
    });
  }

  // A scheduler: asks every file that has announced data until it answers
  // with nothing more, acknowledging at once, until `want` holds.
  int64_t mostOpen = 0;
  auto serve = [&](auto want) {
    return Eventually([&] {
      for (Tailed& t : files) {
        mostOpen = std::max<int64_t>(mostOpen, OpenFiles());
        if (t.notifier.Calls().empty() || t.Done()) continue;
        for (;;) {
          const size_t before = t.handle->Count();
          t.src->Produce(1 << 20, t.handle);
          if (!Eventually([&] { return t.handle->Count() > before || t.Done(); }) || t.Done()) break;
          Submission sub = t.handle->Take(before);
          for (const auto& l : sub.lines) t.seen[l]++;
          if (sub.ack) sub.ack();
          if (sub.lines.empty()) break;
        }
      }
      return want();
    });
  };
  auto allOnce = [&](Tailed& t) {
    if (static_cast<int>(t.seen.size()) != t.written) return false;
    for (const auto& [line, n] : t.seen) {
      if (n != 1) return false;
    }
    return true;
  };
  auto everyLineOnce = [&] { return std::all_of(files.begin(), files.end(), allOnce); };
  // Open or not, as the trace lines of its handle say.
  auto isOpen = [&](Tailed& t) {
    auto count = [&](std::string_view msg) {
      size_t n = 0;
      for (const auto& j : logs_->With(msg)) n += j.value("identity", "") == t.id ? 1 : 0;
      return n;
    };
    return count("File handle opened") > count("File handle closed");
  };

  ASSERT_TRUE(serve(everyLineOnce)) << "first lines";
  EXPECT_LE(mostOpen, kShare);
  EXPECT_EQ(share->Held(), kShare);
  EXPECT_GE(LogCount("Closed the file for another to be read; it is opened again to read on."),
            static_cast<size_t>(kFiles - kShare));

  // Every file grows: those closed are opened again in turn.
  for (Tailed& t : files) t.src->SetSize(t.Append(5));
  ASSERT_TRUE(serve(everyLineOnce)) << "after growing";
  EXPECT_GE(LogCount("Opened the file again to read on."), static_cast<size_t>(kFiles - kShare));

  // Two closed files: one renamed, one replaced by another file.
  std::vector<Tailed*> closed;
  for (Tailed& t : files) {
    if (!isOpen(t)) closed.push_back(&t);
  }
  ASSERT_GE(closed.size(), 2u);
  Tailed& moved = *closed[0];
  Tailed& replaced = *closed[1];
  const std::string movedTo = moved.Path() + ".1";
  std::filesystem::rename(moved.Path(), movedTo);
  {
    std::lock_guard lk(*moved.mu);
    *moved.path = movedTo;
  }
  moved.src->SetPath(movedTo);
  moved.src->SetSize(moved.Append(7));
  const std::string other = replaced.Path() + ".new";
  WriteFile(other, "another file's first line\n" + std::string(200, 'x') + "\n");
  std::filesystem::rename(other, replaced.Path());
  replaced.src->SetSize(static_cast<int64_t>(std::filesystem::file_size(replaced.Path())));

  ASSERT_TRUE(serve([&] { return allOnce(moved) && replaced.Done().has_value(); })) << "renamed and replaced";
  EXPECT_TRUE(replaced.Done()->Is(domain::signalWrongHandle)) << replaced.Done()->Message();
  EXPECT_EQ(replaced.seen.count("another file's first line"), 0u);
  EXPECT_TRUE(everyLineOnce());
  EXPECT_LE(mostOpen, kShare);
  EXPECT_EQ(cp_->Offset(moved.id), static_cast<int64_t>(std::filesystem::file_size(movedTo)));

  cancel_();
  for (Tailed& t : files) EXPECT_TRUE(Eventually([&] { return t.Done().has_value(); })) << t.id;
  EXPECT_EQ(share->Held(), 0);
  EXPECT_EQ(OpenFiles(), 0);
}

// ---- the splitter's promise, over generated files -----------------------

// A file written, and read, in random pieces with random requests; at
// random places between the pieces the writer pauses (a second passes with
// nothing new) or the tailer stops and another starts from the position
// stored. The events are those of reading the whole file at once, except
// where a pause ends what was held: there they are those of the part before
// it and of the part after it, each read whole, save what the held state
// says of the bytes after it (an LF after a CR at which a line ended, the
// rest of a line that was cut, the continuation lines of a multi-line event
// that was cut, an odd UTF-16 byte waiting for its pair). Reads shorter
// than an event cut it before its end shows, as a pause does not: the parts
// are read whole at once, and what such a cut holds at a pause is the
// oracle's to say.
class SplitterPropertyTest : public TailerTest {
 protected:
  static constexpr int64_t kMaxEvent = 48;

  // `readSize` bounds one read (the batch budget): a multi-line event
  // longer than that is cut before its end shows.
  void SetRule(const GeneratedFile& f, int64_t readSize) {
    ApplyRule(cfg_, f, kMaxEvent);
    cfg_.Limits.MaxBatchSize = readSize;
    // The cut lines' log keeps its timer on a clock of its own: the test's
    // clock then has a waiter only while a request waits for more data.
    cfg_.Cuts = NewCutLog(cfg_.Logger, std::make_shared<rt::FakeClock>());
  }

  // One answer to a request of n bytes: nullopt when the request waits for
  // more data (then it is still outstanding at handle_->Count()).
  std::optional<Submission> Ask(int64_t n) {
    const size_t before = handle_->Count();
    src_->Produce(n, handle_);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (handle_->Count() == before && std::chrono::steady_clock::now() < deadline) {
      if (clock_->Waiters() > 0) {
        parkedAt_ = before;
        return std::nullopt;
      }
      std::this_thread::sleep_for(50us);
    }
    return Answer(before);  // fails when there is none
  }
  Submission Answer(size_t at) {
    EXPECT_TRUE(Eventually([&] { return handle_->Count() > at; }));
    Submission s = handle_->Take(at);
    for (auto& l : s.lines) got_.push_back(l);
    if (s.ack) s.ack();
    return s;
  }

  // Reads what the file holds now; with `pause`, the writer is idle for as
  // long as the tailer waits, so it delivers all it holds back.
  void Pump(std::mt19937& rng, bool pause) {
    int64_t n = rng() % 4 == 0 ? 1 + static_cast<int64_t>(rng() % 64) : 1 << 20;
    int64_t remaining = -1;
    for (int round = 0, empty = 0; round < 10000 && empty < 3; round++) {
      auto s = Ask(n);
      if (!s) {
        if (!pause) return;
        clock_->Advance(1s);
        s = Answer(*parkedAt_);
        parkedAt_.reset();
        if (s->lines.empty()) return;  // it holds nothing it may deliver
        continue;
      }
      if (!s->lines.empty()) {
        empty = 0;
        continue;
      }
      if (s->remaining == 0) return;
      n = std::max(n, s->remaining);  // asked again for what the file holds
      // Skipping the rest of a cut event goes on without events.
      empty = remaining >= 0 && s->remaining < remaining ? 0 : empty + 1;
      remaining = s->remaining;
    }
    ADD_FAILURE() << "the tailer never settled";
  }

  // A request left waiting is answered (with nothing) by what comes next.
  void AnswerParked() {
    if (!parkedAt_) return;
    Submission s = Answer(*parkedAt_);
    EXPECT_THAT(s.lines, ::testing::IsEmpty());
    parkedAt_.reset();
  }

  void Stop() {
    src_->Close();
    AnswerParked();
    ASSERT_TRUE(WaitDone());
  }

  // The events of `bytes` read whole, at once, by a tailer of their own.
  std::vector<std::string> Whole(std::mt19937& rng, std::string_view bytes) {
    got_.clear();
    if (bytes.empty()) return {};
    const std::string path = dir_.Path("whole-" + std::to_string(++wholeCount_));
    WriteFile(path, bytes);
    const int64_t readSize = cfg_.Limits.MaxBatchSize;
    cfg_.Limits.MaxBatchSize = 1 << 20;
    Start(static_cast<int64_t>(bytes.size()), "whole-" + std::to_string(wholeCount_), path);
    cfg_.Limits.MaxBatchSize = readSize;
    Pump(rng, /*pause=*/true);
    Stop();
    return std::move(got_);
  }

  // ---- the oracle's model of what is held at a pause ----
  //
  // What the docs say a reader holds at a pause that the bytes after it
  // cannot say again: a CR at which a line ended (an LF next belongs to
  // it), the rest of a cut line (skipped up to its ending), the rest of a
  // cut multi-line event (its continuation lines, skipped up to a line that
  // begins an event).

  // True when the line that `b` ends with ends at its last unit, a CR: an
  // LF after it would make that CR LF, so the CR ends the line (and, under
  // an end-of-event rule, the event) whatever follows.
  static bool endsAtItsCR(const Splitter& split, std::string_view b) {
    if (!split.EndsWithCR(b)) return false;
    std::string withLF(b);
    if (split.Unit() == 1) {
      withLF += '\n';
    } else {
      const std::string_view le("\x0a\x00", 2), be("\x00\x0a", 2);
      withLF += split.StartsWithLF(le) ? le : be;
    }
    return split.EventEnd()(withLF).first == withLF.size();
  }

  struct Carried {
    bool crPending = false, skippingLine = false, skippingEvent = false;
    // What was written so far of the line being skipped: a rule that ends
    // events at a pattern judges that line whole.
    std::string lineSoFar;
  };

  struct Reached {
    int eventsCutByRead = 0;  // multi-line events longer than one read
    int restsSkipped = 0;     // a line not ended yet skipped with one at a pause
    int beginsJudged = 0;     // a line not ended yet ending such a skip at a pause
    int crsHeld = 0, linesHeld = 0, eventsHeld = 0;  // held at a pause
  };

  // Drops from `part` (what was written after a pause) what `held` says of
  // its first bytes, and leaves in `held` what still holds at its end.
  static std::string_view skipHeld(const Splitter& split, std::string_view part, Carried& held, Reached& reached) {
    if (held.crPending && !part.empty()) {
      if (split.StartsWithLF(part)) part.remove_prefix(split.Unit());
      held.crPending = false;
    }
    if (held.skippingLine) {
      const std::string line = held.lineSoFar + std::string(part);
      auto [e, d] = split.EventEnd()(line);
      if (e == 0) {
        // The rest of the cut line goes on, or ends at a CR that ended
        // what was written.
        if (endsAtItsCR(split, line)) {
          held.skippingLine = false;
          held.crPending = true;
          held.lineSoFar.clear();
        } else {
          held.lineSoFar = line.substr(split.WholeLinesEnd(line));
        }
        return {};
      }
      part.remove_prefix(e - held.lineSoFar.size());
      held.skippingLine = false;
      held.lineSoFar.clear();
    }
    while (held.skippingEvent && !part.empty()) {
      auto [e, d] = split.EventEnd()(part);
      // A line not ended yet is judged at the pause by what there is of it.
      const std::string_view line = e == 0 ? part : part.substr(0, e);
      if (!split.IsContinuation(line)) {
        if (e == 0) reached.beginsJudged++;
        held.skippingEvent = false;
        break;
      }
      part.remove_prefix(line.size());
      if (e == 0) {
        // Skipped with the event, it ended at its CR or goes on.
        if (split.EndsWithCR(line)) {
          held.crPending = true;
        } else {
          held.skippingLine = true;
          held.lineSoFar = line;
        }
      }
    }
    return part;
  }

  // True when a line after the first one of `chunk` ends in it and begins
  // an event.
  static bool nextBeginsIn(const Splitter& split, std::string_view chunk) {
    size_t at = 0;
    for (bool first = true;; first = false) {
      auto [e, d] = split.EventEnd()(chunk.substr(at));
      if (e == 0) return false;
      if (!first && !split.IsContinuation(chunk.substr(at, e))) return true;
      at += e;
    }
  }

  // What a reader of `part` alone, with reads of `readSize` bytes, holds
  // once a second has passed after its end. `restSkipped`: the line not
  // ended yet went with a multi-line event cut for want of room in a read,
  // where a reader of it all at once delivers it at the pause.
  Carried heldAtPause(const Splitter& split, std::string_view part, int64_t readSize, Reached& reached,
                      bool& restSkipped) {
    Carried held;
    restSkipped = false;
    size_t at = 0;
    if (!split.MultiLine()) {
      while (at < part.size()) {
        auto [e, d] = split.EventEnd()(part.substr(at));
        if (e == 0) break;
        at += e;
      }
    } else {
      // A multi-line event longer than one read is cut once a read of it
      // shows no line that begins the next; its continuation lines are
      // skipped from there.
      bool skipping = false;
      for (;;) {
        auto [e, d] = split.EventEnd()(part.substr(at));
        if (e == 0) break;
        const bool begins = !split.IsContinuation(part.substr(at, e));
        if (begins) {
          skipping = static_cast<int64_t>(part.size() - at) >= readSize &&
                     !nextBeginsIn(split, part.substr(at, static_cast<size_t>(readSize)));
          if (skipping) reached.eventsCutByRead++;
        }
        at += e;
      }
      const std::string_view rest = part.substr(at);
      if (skipping && !rest.empty() && !split.IsContinuation(rest)) reached.beginsJudged++;
      if (skipping && (rest.empty() || split.IsContinuation(rest))) {
        // The line not ended yet goes with the cut event.
        held.skippingEvent = true;
        reached.eventsHeld++;
        restSkipped = !rest.empty();
        if (restSkipped) reached.restsSkipped++;
        if (split.EndsWithCR(rest)) {
          held.crPending = true;
        } else if (!rest.empty()) {
          held.skippingLine = true;
          held.lineSoFar = rest;
        }
        return held;
      }
    }
    // The line not ended yet is delivered at the pause as it stands, the
    // event it may have continued first; cut, its rest is skipped, and
    // under a multi-line rule the continuation lines after it too.
    const std::string_view rest = part.substr(at);
    if (split.EndsWithCR(rest)) {
      held.crPending = true;
      reached.crsHeld++;
    } else if (static_cast<int64_t>(rest.size()) > kMaxEvent) {
      held.skippingLine = true;
      held.lineSoFar = rest.substr(split.WholeLinesEnd(rest));
      reached.linesHeld++;
      if (split.MultiLine()) {
        held.skippingEvent = true;
        reached.eventsHeld++;
      }
    }
    return held;
  }

  std::vector<std::string> got_;
  std::optional<size_t> parkedAt_;
  int wholeCount_ = 0;
};

TEST_F(SplitterPropertyTest, PiecesPausesAndRestartsGiveTheEventsOfTheWholeFile) {
  std::mt19937 rng(87);
  const std::vector<std::string> encodings = {"UTF-8", "UTF-16LE", "UTF-16BE"};
  const std::vector<std::string> rules = {"", "beginsWith", "continuesWith", "endsWith"};
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  int restarts = 0, pauses = 0, restartsSkippingEvent = 0, restartsCRPending = 0;
  Reached reached;
  // The first cases take every rule; the rest are multi-line events of
  // many lines, half of them read in reads shorter than some events (the
  // longest line stays well within one).
  for (int c = 0; c < 60; c++) {
    const bool longEvents = c >= 36;
    const std::string rule = longEvents ? rules[1 + (c / 3) % 2] : rules[(c / 3) % 4];
    GeneratedFile f = generateFile(rng, encodings[c % 3], rule, kMaxEvent, longEvents);
    const int64_t readSize = longEvents && (c / 6) % 2 == 0 ? 300 + 2 * static_cast<int64_t>(pick(50)) : 1 << 20;
    SCOPED_TRACE(::testing::Message() << "case " << c << " " << f.encoding << " rule '" << f.rule << "' "
                                    << f.bytes.size() << " bytes, reads of " << readSize);
    SetRule(f, readSize);
    Splitter split(f.encoding == "UTF-8" ? 0 : f.encoding == "UTF-16LE" ? 6 : 10, cfg_);
    const std::string id = "gen-" + std::to_string(c);
    const std::string path = dir_.Path(id);
    WriteFile(path, "");

    // The pieces: random cuts, each followed by a pause or a restart or
    // neither. The whole file ends with a pause.
    std::vector<size_t> cuts;
    std::set<size_t> inBegin;  // cuts in a line that begins an event
    for (size_t at = 0; at < f.bytes.size();) {
      at = std::min(f.bytes.size(), at + 1 + pick(std::max<size_t>(2, f.bytes.size() / 4)));
      // Some pieces of long events end in the first unit of a line that
      // begins one, where a skip of the event before it may stand.
      if (longEvents && pick(3) == 0) {
        auto next = std::upper_bound(f.begins.begin(), f.begins.end(), cuts.empty() ? 0 : cuts.back());
        if (next != f.begins.end() && *next + 2 < at) {
          at = *next + (f.encoding == "UTF-8" ? 1 : 2);
          inBegin.insert(at);
        }
      }
      cuts.push_back(at);
    }
    std::vector<size_t> pausedAt;
    got_.clear();
    size_t written = 0;
    for (size_t i = 0; i < cuts.size(); i++) {
      WriteFile(path, std::string_view(f.bytes).substr(written, cuts[i] - written), /*append=*/true);
      written = cuts[i];
      if (!src_ || Result().has_value()) {
        Start(static_cast<int64_t>(written), id, path);
      } else {
        src_->SetSize(static_cast<int64_t>(written));
        AnswerParked();
      }
      const bool last = i + 1 == cuts.size();
      const bool pause = last || pick(inBegin.contains(written) ? 2 : 4) == 0;
      Pump(rng, pause);
      if (pause) {
        pausedAt.push_back(written);
        pauses++;
      }
      // A stop after a pause at a CR, whose LF may come next, is likelier.
      const bool atCR =
          pause && split.EndsWithCR(std::string_view(f.bytes).substr(0, written - written % split.Unit()));
      if (!last && (pick(4) == 0 || (atCR && pick(2) == 0))) {
        Stop();
        restarts++;
        const std::string cursor = cp_->Get({"file", "src", id}).Cursor;
        if (cursor.find("skipping-cut-event") != std::string::npos) restartsSkippingEvent++;
        if (cursor.find("cr-pending") != std::string::npos) restartsCRPending++;
      }
    }
    Stop();
    std::vector<std::string> incremental = std::move(got_);

    // The oracle: the parts between pauses, each read whole, less what
    // was held at the pause before it says of its first bytes.
    std::vector<std::string> expected;
    size_t from = 0;
    Carried held;
    for (size_t end : pausedAt) {
      if (end % split.Unit() != 0) end -= 1;  // an odd byte waits for its pair
      if (end <= from) continue;
      std::string_view part = std::string_view(f.bytes).substr(from, end - from);
      from = end;
      part = skipHeld(split, part, held, reached);
      if (part.empty()) continue;
      std::vector<std::string> events = Whole(rng, part);
      bool restSkipped = false;
      held = heldAtPause(split, part, readSize, reached, restSkipped);
      if (restSkipped) {
        ASSERT_FALSE(events.empty());
        events.pop_back();
      }
      for (auto& l : events) expected.push_back(std::move(l));
    }
    ASSERT_EQ(from, f.bytes.size());
    EXPECT_EQ(incremental, expected);
  }
  // The cases reached what they are for.
  EXPECT_GT(restarts, 60);
  EXPECT_GT(pauses, 100);
  EXPECT_GT(reached.crsHeld, 4);
  EXPECT_GT(reached.linesHeld, 10);
  EXPECT_GT(reached.eventsHeld, 6);
  EXPECT_GT(reached.eventsCutByRead, 3);
  EXPECT_GT(restartsSkippingEvent, 5);
  EXPECT_GT(restartsCRPending, 1);
  EXPECT_GT(reached.restsSkipped, 0);
  EXPECT_GT(reached.beginsJudged, 0);
}

// ---- held skips, written in the pieces that show them -------------------

// A file written piece by piece, each read before the next comes; a
// piece may be followed by a pause (a second with nothing new).
class HeldSkipTest : public TailerTest {
 protected:
  void Rule(std::string_view beginsWith, std::string_view continuesWith, int64_t readSize, int64_t maxEvent) {
    cfg_.MultiLineContinuationFunc = {};
    if (!beginsWith.empty() || !continuesWith.empty()) {
      auto cont = sourceutil::NewMultiLineContinuationFunc(beginsWith, continuesWith);
      ASSERT_TRUE(cont.has_value());
      cfg_.MultiLineContinuationFunc = *cont;
    }
    cfg_.Limits = {.MaxBatchSize = readSize, .MaxEventSize = maxEvent};
    // The cut lines' log keeps its timer on a clock of its own: the test's
    // clock then has a waiter only while a request waits for more data.
    cfg_.Cuts = NewCutLog(cfg_.Logger, std::make_shared<rt::FakeClock>());
  }

  struct Piece {
    std::string bytes;
    bool pause = false;
  };

  // The events of `pieces` written to a file of their own; the last is
  // followed by a pause.
  Lines Read(const std::string& name, const std::vector<Piece>& pieces) {
    const std::string path = dir_.Path(name);
    WriteFile(path, "");
    int64_t size = 0;
    Lines got;
    for (const Piece& p : pieces) {
      WriteFile(path, p.bytes, /*append=*/true);
      size += static_cast<int64_t>(p.bytes.size());
      if (!src_ || Result().has_value()) {
        Start(size, name, path);
      } else {
        src_->SetSize(size);
      }
      for (auto& l : Take(p.pause || &p == &pieces.back())) got.push_back(l);
    }
    src_->Close();
    AnswerParked();
    EXPECT_TRUE(WaitDone());
    return got;
  }

 private:
  // All it gives now; with `pause`, then what it gives once a second has
  // passed with nothing new.
  Lines Take(bool pause) {
    Lines got;
    for (int i = 0; i < 50; i++) {
      AnswerParked();
      const size_t before = handle_->Count();
      src_->Produce(1 << 20, handle_);
      while (handle_->Count() == before && clock_->Waiters() == 0) std::this_thread::sleep_for(50us);
      const bool parked = handle_->Count() == before;
      if (parked) {
        if (!pause) {
          parkedAt_ = before;
          break;
        }
        clock_->Advance(1s);
      }
      EXPECT_TRUE(Eventually([&] { return handle_->Count() > before; }));
      Submission s = handle_->Take(before);
      for (auto& l : s.lines) got.push_back(l);
      if (s.ack) s.ack();
      // Nothing more to give, now or after the wait.
      if (s.lines.empty() && (s.remaining == 0 || parked)) break;
    }
    return got;
  }
  void AnswerParked() {
    if (!parkedAt_) return;
    EXPECT_TRUE(Eventually([&] { return handle_->Count() > *parkedAt_; }));
    handle_->Take(*parkedAt_);
    parkedAt_.reset();
  }
  std::optional<size_t> parkedAt_;
};

// The rest of a cut line, or a line skipped with a cut event, that ends
// at a CR ending what was read ends at that CR: the line after it is read
// whatever its first byte (an LF would be the rest of that CR LF).
TEST_F(HeldSkipTest, ASkipEndsAtALoneCRThatEndedWhatWasRead) {
  {
    SCOPED_TRACE("the rest of a cut line");
    Rule("", "", 1 << 20, 8);
    EXPECT_EQ(Read("line", {{std::string(20, 'x'), true}, {"yy\r"}, {"next\n"}}), (Lines{"xxxxxxxx", "next"}));
  }
  {
    SCOPED_TRACE("a continuation line skipped with a cut event");
    Rule("", "^ ", 1 << 20, 8);
    EXPECT_EQ(Read("event", {{"Bhead\n " + std::string(20, 'y'), true}, {"\n z\r", true}, {"Bnext\n"}}),
              (Lines{"Bhead", " yyyyyyy", "Bnext"}));
  }
}

// Under a rule that ends events at a pattern, the skip of a cut event ends
// at the line that matches it, even when that line came in two reads.
TEST_F(HeldSkipTest, AnEventEndSplitAcrossReadsEndsTheSkip) {
  auto re = std::make_shared<const re2::RE2>("END\\s*$");
  cfg_.DetectNewLineEndingFuncCreator = [re](sourceutil::DetectLineEndingFunc detector,
                                             std::function<std::string(std::string_view)>) {
    return sourceutil::RegexMultiLineEndings(std::move(detector),
                                             [re](std::string_view line) { return x::PartialMatch(line, *re); });
  };
  Rule("", "", 1 << 20, 8);
  EXPECT_EQ(Read("ends", {{std::string(20, 'a') + "\nbEN", true}, {"D\nnext END\n"}}), (Lines{"aaaaaaaa", "next END"}));
}

// A UTF-16 line judged at a pause while the continuation lines of a cut
// event are skipped is judged in whole units: an odd last byte waits for
// its pair, so the position stays on a unit.
TEST_F(HeldSkipTest, UTF16SkipOfACutEventLeavesAnOddByteForItsPair) {
  auto u16 = [](std::string_view ascii) {
    std::string out;
    for (char c : ascii) {
      out += c;
      out += '\0';
    }
    return out;
  };
  cfg_.Encoding = "UTF-16LE";
  Rule("^B", "", 1 << 20, 16);
  EXPECT_EQ(Read("utf16", {{u16("Bhead\n" + std::string(20, 'y')), true},
                           {u16("\n") + "B", true},
                           {std::string(1, '\0') + u16("next\nBlast\n")}}),
            (Lines{"Bhead", "yyyyyyyy", "Bnext", "Blast"}));
}

// A multi-line event longer than the event size gives one event of its
// first bytes, and its continuation lines go with it, whether it fits one
// read or not, wherever the read ends in it.
TEST_F(HeldSkipTest, ACutMultiLineEventIsTheSameWhateverTheReadSize) {
  struct Case {
    std::string name, event;
  };
  const std::vector<Case> cases = {
      {"a long line after a short first one", "Babc\n " + std::string(300, 'x') + "\n more\n"},
      {"a first line longer than a read", "B" + std::string(300, 'x') + "\n more\n"},
      {"a first line as long as a read, ended by CR LF", "B" + std::string(254, 'x') + "\r\n more\n"},
      {"a first line as long as a read, ended by a CR", "B" + std::string(255, 'x') + "\r more\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int64_t readSize : {int64_t{1} << 20, int64_t{256}}) {
      SCOPED_TRACE(readSize);
      Rule("", "^ ", readSize, 48);
      EXPECT_EQ(Read(c.name + std::to_string(readSize), {{c.event + "Bnext\n", true}}),
                (Lines{c.event.substr(0, 48), "Bnext"}));
    }
  }
}

}  // namespace
}  // namespace pivra::filesource
