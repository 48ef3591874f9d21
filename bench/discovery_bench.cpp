// The file discovery on a large tree: 10,000 files of a few hundred bytes
// (distinct first bytes) in 100 directories, a real state database, the
// directory set of the glob <root>/*/*.log.
//
//   1. A steady-state full pass of the polling scanner (every file already
//      identified), median of the passes; beside it, in the same run, a bare
//      readdir + stat of the same tree. Target: under 60 ms.
//   2. The idle CPU of the inotify-driven discovery loop after its first full
//      pass, over ~5 s of wall time, as % of one core. Target: under 1%.
//   3. The thread count with all 10,000 tailers started on one executor and
//      holding their files open. Target: under 64.
//
//   discovery_bench [passes] [idle seconds]   (defaults 20 and 5)
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "database/database.h"
#include "interfaces/interfaces.h"
#include "pivralog/logger.h"
#include "rt/context.h"
#include "rt/executor.h"
#include "rt/limits.h"
#include "sources/files/controller.h"
#include "sources/files/directories.h"
#include "sources/files/identities.h"
#include "sources/files/scanner.h"
#include "sources/files/filesource/descriptors.h"
#include "sources/files/filesource/filesource.h"

namespace {

using namespace pivra;
using Clock = std::chrono::steady_clock;

// The tree's size, 100 x 100 = 10,000. Every later check compares with kFiles: the files found by
// the first pass, the new files reported to the callbacks and the files held open by the tailers.
constexpr int kDirs = 100;
constexpr int kFilesPerDir = 100;
constexpr int kFiles = kDirs * kFilesPerDir;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double Secs(timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// Takes its own copy to sort, so the caller's samples keep their order. With an even count it
// returns the upper of the two middle values: for 20 passes that is index 10, the 11th smallest.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// RUSAGE_SELF adds up user and system time over the whole process, all threads included. A
// difference of two calls therefore also covers work done on threads other than the caller's.
double CPUSecs() {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return Secs(u.ru_utime) + Secs(u.ru_stime);
}

// The kernel's own count of this process's threads, so threads started inside libraries are
// included. atoi skips the white space after the 8-character label; -1 means that no such line was
// read.
int Threads() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

class StderrWriter final : public pivralog::LevelWriter {
 public:
  void WriteLevel(pivralog::Level, std::string_view line) override {
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
};

// Stops at the first directory or file that fails. File 7 of directory 3 becomes
// app-003/service-007.log and begins with 00307, from 3 * 100 + 7.
bool MakeTree(const std::string& root) {
  for (int d = 0; d < kDirs; d++) {
    std::string dir = fmt::format("{}/app-{:03d}", root, d);
    if (mkdir(dir.c_str(), 0755) != 0) return false;
    for (int f = 0; f < kFilesPerDir; f++) {
      std::ofstream out(fmt::format("{}/service-{:03d}.log", dir, f));
      // The file's number first: no two files share their first bytes.
      std::string body = fmt::format("{:05d} 2026-12-14T16:39:14Z app-{:03d} service started\n", d * kFilesPerDir + f, d);
      while (body.size() < 300) body += "2026-12-14T16:39:15Z request handled in 12 ms, status 200, bytes 5123\n";
      out << body;
      // A failed open also leaves the stream in a failed state, so this one test covers both
      // opening and writing.
      if (!out) return false;
    }
  }
  return true;
}

// readdir + stat of every entry of every directory: the least a full pass
// can cost. The entries seen.
int BareWalk(const std::string& root) {
  int n = 0;
  for (int d = 0; d < kDirs; d++) {
    std::string dir = fmt::format("{}/app-{:03d}", root, d);
    DIR* h = opendir(dir.c_str());
    if (!h) continue;
    while (dirent* e = readdir(h)) {
      // Skips "." and "..", which readdir also returns, so that a complete walk counts 10,000
      // entries.
      if (e->d_name[0] == '.') continue;
      struct stat st;
      if (stat((dir + "/" + e->d_name).c_str(), &st) == 0) n++;
    }
    closedir(h);
  }
  return n;
}

// Counts new files and drops everything else, the opener included. No tailer is started in part 2,
// so no reading of files adds to the CPU time measured there. The counter is atomic because main
// polls it while the discovery loop is running.
class CountingCallbacks final : public files::ControllerCallbacks {
 public:
  void FileRemoved(const std::string&) override {}
  void Moved(const std::string&, const std::string&) override {}
  void NewFile(const std::string&, const std::string&, int64_t, sourceutil::FileOpener) override { newFiles++; }
  void SizeChanged(const std::string&, int64_t) override {}
  std::atomic<int> newFiles{0};
};

// Gives every tailer the default position and discards updates, so part 3 neither depends on saved
// positions nor stores any.
class NoCheckpoints final : public interfaces::Checkpointer {
 public:
  domain::Position Get(const domain::CheckpointKey&) override { return {}; }
  void Sync() override {}
  void Update(const domain::CheckpointKey&, const domain::Position&) override {}
};

class IdleNotifier final : public interfaces::LogSourceNotifier {
 public:
  void DataAvailable(const rt::Context&, int64_t) override {}
};

// Polls every 10 ms and tests the condition before the deadline, so a condition that already holds
// succeeds at once. A time taken after the wait can be up to one poll interval too long.
template <class P>
bool WaitFor(P pred, std::chrono::seconds limit) {
  auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi yields 0 for text that is not a number, and max raises that to 1. At least one pass is
  // needed because max_element is dereferenced on the samples below.
  const int passes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const int idleSecs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  // Comes first because part 3 holds 10,000 files open at once.
  auto limit = rt::RaiseOpenFileLimit();

  std::string tmpl = (std::filesystem::temp_directory_path() / "discovery-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  // mkdtemp has replaced the X's in place, so the name is only final after the call. The database
  // goes beside logs, not under it, where the glob cannot match it.
  const std::string dir = tmpl;
  const std::string root = dir + "/logs";
  mkdir(root.c_str(), 0755);
  if (!MakeTree(root)) {
    std::fprintf(stderr, "could not make the tree in %s\n", root.c_str());
    return 1;
  }
  pivralog::Logger logger(std::make_shared<StderrWriter>(), pivralog::Level::Warn);
  auto db = database::Open(dir + "/database.db", false, logger);
  if (!db) {
    std::fprintf(stderr, "could not open the database: %s\n", db.error().Message().c_str());
    return 1;
  }
  const std::vector<std::string> globs{root + "/*/*.log"};
  // Turns false when a count is wrong or a wait runs out, and then the exit status is 1. A missed
  // target only prints MISSED and leaves it alone.
  bool ok = true;

  std::printf("discovery: %d files in %d directories under %s (open-file limit %llu -> %llu)\n", kFiles, kDirs,
              root.c_str(), static_cast<unsigned long long>(limit.before),
              static_cast<unsigned long long>(limit.after));

  // 1. Steady-state full passes of the polling scanner.
  std::vector<files::FileChange> found;
  {
    auto dirs = files::NewDirectoriesScanner(globs, {}, {});
    if (!dirs) {
      std::fprintf(stderr, "directory set: %s\n", dirs.error().Message().c_str());
      return 1;
    }
    auto set = (*dirs)->Scan();
    if (!set) {
      std::fprintf(stderr, "directory set: %s\n", set.error().Message().c_str());
      return 1;
    }
    files::Identities identities((*db)->IdentitiesStore(), "bench", logger);
    files::Scanner scanner(&identities, {}, logger);
    // The glob is expanded once, outside the timed sections: the passes below measure the scanner
    // over a fixed set of directories.
    scanner.SetDirectories(set->directories);
    auto t0 = Clock::now();
    // Timed apart from the steady passes, since here every file is still new. The result outlives
    // this block because part 3 starts its tailers from these IDs, paths, sizes and openers.
    found = scanner.Scan();
    const double firstMs = Ms(Clock::now() - t0);
    std::vector<double> steady, bare;
    size_t changes = 0;
    int entries = 0;
    for (int i = 0; i < passes; i++) {
      auto p0 = Clock::now();
      // Nothing writes to the tree between passes, so the sum has to stay 0; anything else means
      // that a pass was not in the steady state.
      changes += scanner.Scan().size();
      steady.push_back(Ms(Clock::now() - p0));
      auto b0 = Clock::now();
      entries = BareWalk(root);
      bare.push_back(Ms(Clock::now() - b0));
    }
    const double m = Median(steady);
    std::printf("  first pass      %8.1f ms   (%zu new files identified, %zu directories)\n", firstMs, found.size(),
                set->directories.size());
    std::printf("  steady pass     %8.1f ms median, %.1f ms max   (%d passes; target < 60 ms %s)\n", m,
                *std::max_element(steady.begin(), steady.end()), passes, m < 60 ? "met" : "MISSED");
    std::printf("  readdir+stat    %8.1f ms median   (%d entries; steady pass / bare walk = %.1fx)\n", Median(bare),
                entries, Median(bare) > 0 ? m / Median(bare) : 0);
    if (found.size() != kFiles || changes != 0) {
      std::printf("  (expected %d new files and no later changes; got %zu and %zu)\n", kFiles, found.size(), changes);
      ok = false;
    }
  }

  // 2. Idle CPU of the inotify-driven discovery loop.
  {
    auto callbacks = std::make_shared<CountingCallbacks>();
    // A different name from part 1's on the same database: the wait below needs all 10,000 files
    // to be reported as new again.
    auto identities = std::make_unique<files::Identities>((*db)->IdentitiesStore(), "bench-idle", logger);
    auto controller = files::NewController(globs, {}, {}, std::move(identities), callbacks, logger);
    if (!controller) {
      std::fprintf(stderr, "discovery: %s\n", controller.error().Message().c_str());
      return 1;
    }
    auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
    Error runErr;
    // The thread gets its own copy of the context. runErr is written by this thread and must not
    // be read before the join.
    std::thread loop([&, ctx = ctx] { runErr = (*controller)->Run(ctx); });
    bool ready = WaitFor([&] { return callbacks->newFiles.load() >= kFiles; }, std::chrono::seconds(120));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the pass's tail
    // Both readings are taken before cancel, so the shut-down is not counted. For example, 25 ms
    // of CPU in 5 s gives 100 * 0.025 / 5 = 0.5%, which meets the target.
    const double cpu0 = CPUSecs();
    const auto w0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(idleSecs));
    const double cpu = CPUSecs() - cpu0;
    const double wall = Ms(Clock::now() - w0) / 1000;
    // The join relies on the cancelled context to end Run, so the order matters.
    cancel();
    loop.join();
    const double pct = 100 * cpu / wall;
    std::printf("  idle discovery  %8.3f %% of one core   (%.1f ms CPU in %.1f s after the first pass; target < 1%% %s)\n",
                pct, cpu * 1000, wall, pct < 1 ? "met" : "MISSED");
    if (!ready || runErr) {
      std::printf("  (first pass reported %d of %d files%s%s)\n", callbacks->newFiles.load(), kFiles,
                  runErr ? "; the loop ended with: " : "", runErr ? runErr.Message().c_str() : "");
      ok = false;
    }
  }

  // 3. Threads with every tailer started and holding its file open.
  {
    const int before = Threads();
    filesource::Config cfg;
    cfg.SourceName = "bench";
    cfg.Checkpointer = std::make_shared<NoCheckpoints>();
    cfg.Limits = {4 << 20, 1 << 20};
    // One executor for all tailers. The local pointer is kept to read its thread count and to stop
    // it at the end.
    auto executor = std::make_shared<rt::Executor>();
    cfg.Executor = executor;
    cfg.Logger = logger;
    // Every tailer open at once, beyond the share a process keeps for them
    // under its limit: the measure is of the threads they take.
    cfg.Descriptors = std::make_shared<filesource::DescriptorShare>(kFiles);
    // The notifier, mutex, condition variable and counter are handed to the tailers by reference,
    // so they must outlive every tailer.
    IdleNotifier notifier;
    auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
    std::mutex mu;
    std::condition_variable cv;
    int done = 0;
    std::vector<std::shared_ptr<filesource::FileSource>> tailers;
    tailers.reserve(found.size());
    auto t0 = Clock::now();
    for (auto& c : found) {
      auto t = cfg.NewFileSource(c.ID, c.NewPath, c.NewSize, c.FileOpener);
      // Called when a tailer has ended. Notifying under the lock keeps the waiter from returning,
      // and the condition variable from being destroyed, while notify_all is still running.
      t->Start(ctx, notifier, [&](Error) {
        std::lock_guard lk(mu);
        done++;
        cv.notify_all();
      });
      tailers.push_back(std::move(t));
    }
    // The threads are counted only after this wait and before cancel, while the tailers still hold
    // their files.
    bool open = WaitFor([] { return filesource::OpenFiles() >= kFiles; }, std::chrono::seconds(120));
    const double startMs = Ms(Clock::now() - t0);
    const int threads = Threads();
    std::printf("  threads         %8d        (%d tailers open after %.0f ms on %zu executor threads; %d before; "
                "target < 64 %s)\n",
                threads, filesource::OpenFiles(), startMs, executor->Threads(), before,
                threads < 64 ? "met" : "MISSED");
    if (!open) ok = false;
    // Cancel first, then wait up to 120 s for every tailer to report its end, then release them.
    // The executor stops last because the tailers need it to finish.
    cancel();
    {
      std::unique_lock lk(mu);
      cv.wait_for(lk, std::chrono::seconds(120), [&] { return done == static_cast<int>(tailers.size()); });
    }
    tailers.clear();
    executor->Stop();
  }

  // The database file lies in the run directory, so it is closed before the directory is removed.
  Error err = (*db)->Close();
  if (err) std::fprintf(stderr, "could not close the database: %s\n", err.Message().c_str());
  std::filesystem::remove_all(dir);
  return ok && !err ? 0 : 1;
}
