// The whole file path under a real log rotator: discovery, manager, tailers,
// the pipeline controller, a memory queue, a consumer that acknowledges, and
// checkpoints and identities in a real state database. A writer appends
// sequence-numbered lines and runs `logrotate -f` between bursts (and keeps
// writing while it runs); every line that the rotation left in a file must
// reach the consumer exactly once.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "controller/controller.h"
#include "controller/file_source.h"
#include "controller/pipeline.h"
#include "database/checkpointer.h"
#include "database/database.h"
#include "metrics/metrics.h"
#include "pivralog/writers.h"
#include "queue/memqueue/memqueue.h"
#include "rt/clock.h"
#include "rt/context.h"
#include "rt/executor.h"
#include "rt/task_group.h"

extern char** environ;

namespace pivra::controller {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kLineLen = 100;  // without the line ending; every line has it
constexpr int64_t kBatchBytes = 64 * 1024;

// Line `seq`: the number first, so every file's first bytes (its identity)
// differ, then filler that depends on the number, so a cut or merged line
// does not pass for a good one.
std::string Line(int seq) {
  std::string s = fmt::format("seq={:06d} ", seq);
  for (int i = 0; static_cast<int>(s.size()) < kLineLen; i++) s += static_cast<char>('a' + (seq * 7 + i) % 26);
  return s;
}

// Warnings and errors go to stderr; ROT_DEBUG=1 adds debug messages,
// ROT_DEBUG=trace everything.
pivralog::Logger Log() {
  const char* debug = std::getenv("ROT_DEBUG");
  const auto level = debug == nullptr                    ? pivralog::Level::Warn
                     : std::string_view(debug) == "trace" ? pivralog::Level::Trace
                                                          : pivralog::Level::Debug;
  return pivralog::Logger(std::make_shared<pivralog::FdWriter>(2), level);
}

class TempTree {
 public:
  TempTree() {
    std::string tmpl = (fs::temp_directory_path() / "pivra-rotation-XXXXXX").string();
    EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  ~TempTree() { fs::remove_all(root_); }
  std::string Path(const std::string& name) const { return root_ + "/" + name; }

 private:
  std::string root_;
};

// What the consumer received, by sequence number.
class Received {
 public:
  void Add(std::string_view line) {
    std::lock_guard lk(mu_);
    total_++;
    each_[std::string(line)]++;
    int seq = -1;
    if (line.size() == kLineLen && line.starts_with("seq=")) seq = std::atoi(std::string(line.substr(4, 6)).c_str());
    if (seq < 0 || line != Line(seq)) {
      bad_.emplace_back(line.substr(0, 200));
    } else {
      counts_[seq]++;
    }
    last_ = std::chrono::steady_clock::now();
    cv_.notify_all();
  }

  // Waits until every line below `upTo` that is not in `mayMiss` has
  // arrived, or nothing new has arrived for longer than a directory rescan.
  void WaitFor(int upTo, const std::set<int>& mayMiss = {}) {
    const auto limit = std::chrono::steady_clock::now() + 120s;
    std::unique_lock lk(mu_);
    while (true) {
      bool all = true;
      for (int s = 0; s < upTo && all; s++) all = counts_.contains(s) || mayMiss.contains(s);
      const auto now = std::chrono::steady_clock::now();
      if (all || now > limit || now - last_ > 12s) return;
      cv_.wait_for(lk, 100ms);
    }
  }

  int64_t Total() {
    std::lock_guard lk(mu_);
    return total_;
  }
  // False when fewer than n lines have arrived after `patience`.
  bool WaitTotal(int64_t n, std::chrono::milliseconds patience) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, patience, [&] { return total_ >= n; });
  }
  std::map<int, int> Counts() {
    std::lock_guard lk(mu_);
    return counts_;
  }
  std::vector<std::string> Bad() {
    std::lock_guard lk(mu_);
    return bad_;
  }
  // Every line received, of any form, with how often it came.
  std::map<std::string, int> Each() {
    std::lock_guard lk(mu_);
    return each_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t total_ = 0;
  std::map<int, int> counts_;
  std::map<std::string, int> each_;
  std::vector<std::string> bad_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// The lines behind the checkpoints: the highest offset stored per file ID,
// kept across runs. Only meaningful while every file holds whole lines from
// offset 0 on (no truncation).
class Ledger {
 public:
  void Record(const std::string& id, int64_t offset) {
    std::lock_guard lk(mu_);
    auto& o = offsets_[id];
    o = std::max(o, offset);
    cv_.notify_all();
  }
  // Waits until the checkpoints cover exactly `lines` lines.
  bool WaitLines(int64_t lines) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 60s, [&] { return linesLocked() == lines; });
  }
  int64_t Lines() {
    std::lock_guard lk(mu_);
    return linesLocked();
  }
  // Waits until the checkpoints add up to `bytes`.
  bool WaitBytes(int64_t bytes) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 60s, [&] {
      int64_t n = 0;
      for (const auto& [id, off] : offsets_) n += off;
      return n == bytes;
    });
  }

 private:
  int64_t linesLocked() const {
    int64_t n = 0;
    for (const auto& [id, off] : offsets_) n += off / (kLineLen + 1);
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int64_t> offsets_;
};

// Passes everything to the state database's writer and tells the ledger.
class LedgerCheckpointer final : public interfaces::Checkpointer {
 public:
  LedgerCheckpointer(std::shared_ptr<database::Checkpointer> inner, std::shared_ptr<Ledger> ledger)
      : inner_(std::move(inner)), ledger_(std::move(ledger)) {}
  domain::Position Get(const domain::CheckpointKey& key) override { return inner_->Get(key); }
  void Sync() override { inner_->Sync(); }
  void SyncAsync(std::move_only_function<void()> done) override { inner_->SyncAsync(std::move(done)); }
  void Update(const domain::CheckpointKey& key, const domain::Position& pos) override {
    inner_->Update(key, pos);
    ledger_->Record(key.SourceIdentifier, pos.Offset);
  }

 private:
  std::shared_ptr<database::Checkpointer> inner_;
  std::shared_ptr<Ledger> ledger_;
};

// One run of the agent's file path on the state database at dbPath. With a
// clock, the file source (discovery, manager, tailers) takes its time from
// it; the rest keeps the wall clock.
class Agent {
 public:
  Agent(std::string dbPath, config::SourceFile record, Received& received, std::shared_ptr<Ledger> ledger,
        std::shared_ptr<rt::Clock> clock = nullptr)
      : dbPath_(std::move(dbPath)),
        record_(std::move(record)),
        received_(received),
        ledger_(std::move(ledger)),
        clock_(std::move(clock)) {}
  ~Agent() { Stop(); }

  void Start() {
    auto db = database::Open(dbPath_, false, log_);
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    db_ = std::shared_ptr<database::Database>(std::move(*db));

    checkpointer_ = std::make_shared<database::Checkpointer>(db_->CheckpointsStore(), log_);
    std::tie(cpCtx_, stopCheckpointer_) = rt::WithCancel(rt::Context::Background());
    checkpointerTask_ = std::async(std::launch::async, [this] { return checkpointer_->Run(cpCtx_); });

    executor_ = std::make_shared<rt::Executor>(2);
    controller_ = NewPipelineController(Options{
        .checkpointer = std::make_shared<LedgerCheckpointer>(checkpointer_, ledger_),
        .dataDirectory = "",
        .registry = registry_,
        .logger = log_,
        .identitiesStore = std::shared_ptr<database::IdentitiesStore>(db_, &db_->IdentitiesStore()),
        .executor = executor_,
    });
    const rt::Context base = metrics::WithRegistry(rt::Context::Background(), registry_);
    std::tie(loopCtx_, stopLoop_) = rt::WithCancel(base);
    runner_ = std::async(std::launch::async, [this] { return controller_->Run(loopCtx_); });

    std::tie(queueCtx_, stopQueue_) = rt::WithCancel(base);
    queue_ = memqueue::NewQueue(queueCtx_, "mem", 100, 4, "pause",
                                memqueue::Options{{.MaxBatchSize = kBatchBytes}, nullptr, log_});
    std::tie(consumerCtx_, stopConsumerCtx_) = rt::WithCancel(base);
    consumer_ = std::thread([this, consumer = queue_->Consumer()] {
      while (auto unit = consumer->Get(consumerCtx_)) {
        for (const auto& b : unit->Batches()) {
          for (int64_t i = 0; i < b->Count(); i++) received_.Add(b->Event(i).line);
        }
        unit->ACK();
      }
    });

    ASSERT_NO_FATAL_FAILURE(StartGeneration());
    started_ = true;
  }

  // The file source's pipeline generation: discovery, manager and tailers.
  void StartGeneration() {
    const rt::Context base = metrics::WithRegistry(rt::Context::Background(), registry_);
    std::tie(genCtx_, stopGen_) = rt::WithCancel(clock_ ? rt::WithClock(base, clock_) : base);
    group_ = std::make_unique<rt::TaskGroup>(genCtx_);
    Error err = setupFilePipeline(genCtx_, *group_, *controller_, nullptr, record_, "app",
                                  std::make_shared<pipelineBuilder>(nullptr, queue_, "app", "file"),
                                  controller_->HostFields(), {.MaxBatchSize = kBatchBytes, .MaxEventSize = 4096},
                                  log_);
    ASSERT_FALSE(err) << err.Message();
  }

  // Ends the file source's generation and, once its tailers have ended
  // (and stored their checkpoints), starts a new one, as a reload that
  // rebuilds the pipeline does; the rest keeps running.
  void RebuildPipeline() {
    stopGen_();
    EXPECT_FALSE(group_->Wait());
    controller_->Drain();
    group_.reset();
    ASSERT_NO_FATAL_FAILURE(StartGeneration());
  }

  // Takes no more units; every unit taken so far is acknowledged on return.
  void StopConsumer() {
    if (!consumer_.joinable()) return;
    stopConsumerCtx_();
    consumer_.join();
  }

  // Ends everything, pipelines first, the checkpoint writer last.
  void Stop() {
    if (!started_) {
      // A failed start: end what it got to.
      if (stopGen_) stopGen_();
      if (group_) group_->Wait();
    } else {
      stopGen_();
      EXPECT_FALSE(group_->Wait());
      controller_->Drain();
    }
    started_ = false;
    if (stopLoop_) {
      stopLoop_();
      EXPECT_FALSE(runner_.get());
      stopLoop_ = nullptr;
    }
    StopConsumer();
    if (queue_) {
      queue_->Close();
      stopQueue_();
      queue_.reset();
    }
    if (stopCheckpointer_) {
      stopCheckpointer_();
      EXPECT_FALSE(checkpointerTask_.get());
      stopCheckpointer_ = nullptr;
    }
    if (executor_) executor_->Stop();
    group_.reset();
    controller_.reset();
    if (db_) {
      EXPECT_FALSE(db_->Close());
      db_.reset();
    }
  }

 private:
  const std::string dbPath_;
  const config::SourceFile record_;
  Received& received_;
  const std::shared_ptr<Ledger> ledger_;
  const std::shared_ptr<rt::Clock> clock_;
  const pivralog::Logger log_ = Log();
  const std::shared_ptr<metrics::Registry> registry_ = metrics::NewRegistry();

  bool started_ = false;
  std::shared_ptr<database::Database> db_;
  std::shared_ptr<database::Checkpointer> checkpointer_;
  rt::Context cpCtx_;
  rt::CancelFunc stopCheckpointer_;
  std::future<Error> checkpointerTask_;
  std::shared_ptr<rt::Executor> executor_;
  std::unique_ptr<PipelineController> controller_;
  rt::Context loopCtx_;
  rt::CancelFunc stopLoop_;
  std::future<Error> runner_;
  rt::Context queueCtx_;
  rt::CancelFunc stopQueue_;
  std::shared_ptr<memqueue::MemQueue> queue_;
  rt::Context consumerCtx_;
  rt::CancelFunc stopConsumerCtx_;
  std::thread consumer_;
  rt::Context genCtx_;
  rt::CancelFunc stopGen_;
  std::unique_ptr<rt::TaskGroup> group_;
};

// The application: appends lines through one descriptor, like a program
// that reopens its log only when told to.
class Writer {
 public:
  explicit Writer(std::string path) : path_(std::move(path)) { Reopen(); }
  ~Writer() { close(fd_); }

  void Reopen() {
    if (fd_ >= 0) close(fd_);
    fd_ = open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd_, 0) << path_;
  }
  void Write(int n) {
    for (int i = 0; i < n; i++) WriteOne();
  }
  void WriteOne() {
    const std::string l = Line(next_++) + "\n";
    ASSERT_EQ(write(fd_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  int Next() const { return next_; }

 private:
  const std::string path_;
  int fd_ = -1;
  int next_ = 0;
};

// The lines written while one rotation ran: [first, end).
struct Window {
  int first = 0;
  int end = 0;
};

// Runs `logrotate -f -s state conf`, appending a line every millisecond
// (at most `maxLines`) while it runs.
Window Rotate(const TempTree& tree, Writer& w, int maxLines = 200) {
  const std::string out = tree.Path("logrotate.out");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  const std::string state = tree.Path("logrotate.state"), conf = tree.Path("logrotate.conf");
  const char* argv[] = {"logrotate", "-f", "-s", state.c_str(), conf.c_str(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "logrotate", &fa, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  Window win{w.Next(), w.Next()};
  EXPECT_EQ(rc, 0) << "cannot run logrotate";
  if (rc != 0) return win;
  int status = 0;
  for (int n = 0;; n++) {
    pid_t got = waitpid(pid, &status, n < maxLines ? WNOHANG : 0);
    if (got == pid) break;
    w.WriteOne();
    std::this_thread::sleep_for(1ms);  // polls the child, does not time anything
  }
  win.end = w.Next();
  std::ifstream f(out);
  std::stringstream text;
  text << f.rdbuf();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "logrotate failed: " << text.str();
  return win;
}

struct Mode {
  const char* name;
  std::string directives;  // inside the log's block
  bool oldDir = false;     // rotated files go to a sibling directory
  bool reopen = false;     // the application reopens its log after a rotation
  // copytruncate: lines written between the copy and the truncation are
  // lost (the race every copy-then-truncate rotation has).
  bool copyTruncateRace = false;
  std::vector<std::string> rotatedFiles = {};  // must exist after the last rotation
};

void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }

void WriteConf(const TempTree& tree, const Mode& m) {
  std::ofstream conf(tree.Path("logrotate.conf"));
  conf << tree.Path("logs/app.log") << " {\n  rotate 100\n  missingok\n  nomail\n";
  if (m.oldDir) conf << "  olddir " << tree.Path("old") << "\n";
  conf << m.directives << "}\n";
}

config::SourceFile Record(const TempTree& tree) {
  config::SourceFile r;
  r.include = {tree.Path("logs/app.log*"), tree.Path("old/app.log*")};
  r.fingerprintBytes = 256;
  return r;
}

// Every line below `written` arrived exactly once, apart from the ones in
// `lost`; no line arrived damaged.
void ExpectExactlyOnce(Received& got, int written, const std::set<int>& lost = {}) {
  auto counts = got.Counts();
  std::vector<int> missing, twice;
  for (int s = 0; s < written; s++) {
    auto it = counts.find(s);
    if (it == counts.end()) {
      if (!lost.contains(s)) missing.push_back(s);
    } else if (it->second > 1) {
      twice.push_back(s);
    }
  }
  EXPECT_TRUE(missing.empty()) << missing.size() << " lines missing, first " << missing.front() << ", last "
                               << missing.back();
  EXPECT_TRUE(twice.empty()) << twice.size() << " lines arrived more than once, first " << twice.front();
  EXPECT_TRUE(counts.empty() || counts.rbegin()->first < written) << "a line never written arrived";
  auto bad = got.Bad();
  EXPECT_TRUE(bad.empty()) << bad.size() << " damaged lines, first: " << bad.front();
}

// The sequence numbers of the lines in the uncompressed logs of `dir`.
std::set<int> LinesOnDisk(const std::string& dir) {
  std::set<int> seqs;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (!e.path().filename().string().starts_with("app.log")) continue;
    std::ifstream f(e.path());
    for (std::string line; std::getline(f, line);) {
      if (line.starts_with("seq=")) seqs.insert(std::atoi(line.substr(4, 6).c_str()));
    }
  }
  return seqs;
}

class FileRotation : public ::testing::TestWithParam<Mode> {};

TEST_P(FileRotation, EveryLineArrivesOnce) {
  const Mode& m = GetParam();
  constexpr int kRotations = 4, kBurst = 2500;
  TempTree tree;
  fs::create_directories(tree.Path("logs"));
  fs::create_directories(tree.Path("old"));
  WriteConf(tree, m);
  Received got;
  Writer w(tree.Path("logs/app.log"));
  w.Write(kBurst);

  Agent agent(tree.Path("database.db"), Record(tree), got, std::make_shared<Ledger>());
  ASSERT_NO_FATAL_FAILURE(agent.Start());

  std::set<int> inWindows;  // the lines written while the rotator ran
  int beforeLastRotation = 0;
  for (int r = 0; r < kRotations; r++) {
    // The agent may lag one rotation behind, not more: a compressed file
    // stays plain for exactly one rotation.
    got.WaitFor(beforeLastRotation, inWindows);
    beforeLastRotation = w.Next();
    const Window win = Rotate(tree, w);
    if (m.copyTruncateRace) {
      for (int s = win.first; s < win.end; s++) inWindows.insert(s);
    }
    if (m.reopen) {
      ASSERT_NO_FATAL_FAILURE(w.Reopen());
    }
    w.Write(kBurst);
  }
  const int written = w.Next();
  // The lines the agent cannot deliver: those no file holds any more.
  std::set<int> lost;
  if (m.copyTruncateRace) {
    const std::set<int> kept = LinesOnDisk(tree.Path("logs"));
    for (int s = 0; s < written; s++) {
      if (!kept.contains(s)) lost.insert(s);
    }
    // The rotator loses only what is written while it runs.
    for (int s : lost) {
      ASSERT_TRUE(inWindows.contains(s)) << "line " << s << " is in no file, but was written outside a rotation";
    }
    RecordProperty("copytruncate_lost", static_cast<int>(lost.size()));
  }
  got.WaitFor(written, lost);

  for (const auto& f : m.rotatedFiles) EXPECT_TRUE(fs::exists(tree.Path(f))) << f;
  ExpectExactlyOnce(got, written, lost);
  agent.Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Modes, FileRotation,
    ::testing::Values(Mode{.name = "create",
                           .directives = "  create 0644\n",
                           .reopen = true,
                           .rotatedFiles = {"logs/app.log.4"}},
                      // The writer keeps writing right after each rotation, so
                      // the log is often truncated and written past its old
                      // size (even to the same size) before the discovery
                      // looks: only its first bytes tell it from growth.
                      Mode{.name = "copytruncate",
                           .directives = "  copytruncate\n",
                           .copyTruncateRace = true,
                           .rotatedFiles = {"logs/app.log.4"}},
                      Mode{.name = "compressDelaycompress",
                           .directives = "  create 0644\n  compress\n  delaycompress\n",
                           .reopen = true,
                           .rotatedFiles = {"logs/app.log.1", "logs/app.log.2.gz", "logs/app.log.4.gz"}},
                      Mode{.name = "olddir",
                           .directives = "  create 0644\n",
                           .oldDir = true,
                           .reopen = true,
                           .rotatedFiles = {"old/app.log.4"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Stopped mid-way with lines in flight, down through a rotation, started
// again on the same state database: the checkpoints carry on where the
// acknowledged lines end, so nothing arrives twice and nothing is missing.
TEST(FileRotationRestart, CheckpointsResumeAcrossARestart) {
  TempTree tree;
  fs::create_directories(tree.Path("logs"));
  WriteConf(tree, Mode{.name = "create", .directives = "  create 0644\n"});
  Received got;
  auto ledger = std::make_shared<Ledger>();
  Writer w(tree.Path("logs/app.log"));
  auto rotate = [&] {
    Rotate(tree, w);
    w.Reopen();
  };

  auto first = std::make_unique<Agent>(tree.Path("database.db"), Record(tree), got, ledger);
  ASSERT_NO_FATAL_FAILURE(first->Start());
  w.Write(2000);
  rotate();
  w.Write(2000);
  got.WaitFor(w.Next());
  const int acknowledged = w.Next();
  ASSERT_EQ(got.Total(), acknowledged);
  // The consumer stops; what the tailers read from now on is held in the
  // queue, never acknowledged, and goes with it.
  first->StopConsumer();
  rotate();
  w.Write(3000);
  // Every acknowledged line must be behind a stored checkpoint before the
  // agent goes, or the next run would send it again.
  ASSERT_TRUE(ledger->WaitLines(acknowledged)) << "checkpoints cover " << ledger->Lines() << " lines";
  first->Stop();
  first.reset();

  // While the agent is down.
  w.Write(500);
  rotate();
  w.Write(500);

  Agent second(tree.Path("database.db"), Record(tree), got, ledger);
  ASSERT_NO_FATAL_FAILURE(second.Start());
  w.Write(1000);
  rotate();
  w.Write(1000);
  const int written = w.Next();
  got.WaitFor(written);
  ExpectExactlyOnce(got, written);
  second.Stop();
}

// Moves the file source's clock on, 100 ms at a time, whenever nothing has
// arrived for a while, until `lines` lines have; false after 10 s on it.
bool AdvanceUntil(rt::FakeClock& clock, Received& got, int64_t lines) {
  for (int step = 0; step < 100; step++) {
    if (got.WaitTotal(lines, 200ms)) return true;
    clock.Advance(100ms);
  }
  return got.Total() >= lines;
}

// The most common rotation: the log is renamed, its program writes a few
// more lines through its open descriptor and only then opens the log anew.
// The renamed file has left the patterns, yet those lines arrive, once, and
// its checkpoint is written as usual.
TEST(FileRotationRename, LinesWrittenAfterTheLogLeftThePatternsArrive) {
  TempTree tree;
  fs::create_directories(tree.Path("logs"));
  Received got;
  auto ledger = std::make_shared<Ledger>();
  auto clock = std::make_shared<rt::FakeClock>();
  config::SourceFile record = Record(tree);
  record.include = {tree.Path("logs/app.log")};
  Writer w(tree.Path("logs/app.log"));
  w.Write(5);
  Agent agent(tree.Path("database.db"), record, got, ledger, clock);
  ASSERT_NO_FATAL_FAILURE(agent.Start());
  ASSERT_TRUE(AdvanceUntil(*clock, got, 5));

  fs::rename(tree.Path("logs/app.log"), tree.Path("logs/app.log.1"));
  w.WriteOne();
  ASSERT_TRUE(AdvanceUntil(*clock, got, 6)) << "the line written right after the rename";
  clock->Advance(500ms);
  w.WriteOne();
  ASSERT_TRUE(AdvanceUntil(*clock, got, 7)) << "the line written half a second later";

  ASSERT_NO_FATAL_FAILURE(w.Reopen());
  w.Write(2);
  ASSERT_TRUE(AdvanceUntil(*clock, got, 9));
  // Past the grace the renamed file's tailer has ended.
  for (rt::Duration d{}; d < 2 * filesource::kLeftFileGrace; d += 100ms) clock->Advance(100ms);
  ASSERT_TRUE(ledger->WaitLines(9)) << "checkpoints cover " << ledger->Lines() << " lines";
  ExpectExactlyOnce(got, 9);
  agent.Stop();
}

// Files shorter than the smallest checksum, alike in content (the same
// three lines): each is read once, across a rebuilt pipeline and restarts,
// also after one grew past a checksum size while the agent was down.
TEST(FileRotationShortFiles, ArriveOnceAcrossRebuildsAndRestarts) {
  TempTree tree;
  fs::create_directories(tree.Path("logs"));
  Received got;
  auto ledger = std::make_shared<Ledger>();
  config::SourceFile record = Record(tree);
  record.include = {tree.Path("logs/*.log")};
  const std::string a = tree.Path("logs/a.log"), b = tree.Path("logs/b.log");
  auto append = [](const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::app | std::ios::binary) << text;
  };
  append(a, "one\ntwo\nthree\n");
  append(b, "one\ntwo\nthree\n");
  std::map<std::string, int> want = {{"one", 2}, {"two", 2}, {"three", 2}};
  auto wait = [&](int64_t total) {
    EXPECT_TRUE(got.WaitTotal(total, 60s)) << got.Total() << " lines";
    EXPECT_EQ(got.Each(), want);
  };

  auto agent = std::make_unique<Agent>(tree.Path("database.db"), record, got, ledger);
  ASSERT_NO_FATAL_FAILURE(agent->Start());
  wait(6);
  ASSERT_TRUE(ledger->WaitBytes(28));

  // Had the rebuilt pipeline read a file again from its start, its three
  // lines would come before the new one.
  ASSERT_NO_FATAL_FAILURE(agent->RebuildPipeline());
  append(a, "four\n");
  want["four"] = 1;
  wait(7);
  ASSERT_TRUE(ledger->WaitBytes(33));

  agent->Stop();
  append(b, "five\n");
  agent = std::make_unique<Agent>(tree.Path("database.db"), record, got, ledger);
  ASSERT_NO_FATAL_FAILURE(agent->Start());
  want["five"] = 1;
  wait(8);
  ASSERT_TRUE(ledger->WaitBytes(38));

  agent->Stop();
  const std::string longLine(300, 'x');
  append(a, longLine + "\n");
  agent = std::make_unique<Agent>(tree.Path("database.db"), record, got, ledger);
  ASSERT_NO_FATAL_FAILURE(agent->Start());
  append(b, "six\n");
  want[longLine] = 1;
  want["six"] = 1;
  wait(10);
  agent->Stop();
}

}  // namespace
}  // namespace pivra::controller
