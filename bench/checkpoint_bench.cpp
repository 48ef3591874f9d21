// The checkpoint writer on the real state database: 8 threads report read
// positions of 10,000 file streams through Update, as acknowledgement
// callbacks do, while the writer flushes every 100 ms; then one PutBatch of
// all 10,000 keys (what the writer does after a busy window, and at
// shut-down) is timed on its own. Beside it, in the same run and on the same
// file: rewriting one page of database.db and fdatasync, the cost of the
// disk itself on this machine.
//
// Keys are those of file sources: ("file", one of 8 source names, a random
// version-4 UUID text as the file ID). Target: a flush of 10,000 keys under
// 50 ms.
//
//   checkpoint_bench [repeats]   (default 10)
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "database/checkpoint_store.h"
#include "database/checkpointer.h"
#include "database/database.h"
#include "pivralog/logger.h"
#include "rt/alloc.h"
#include "rt/context.h"

namespace {

using namespace pivra;
using Clock = std::chrono::steady_clock;

constexpr int kThreads = 8;
constexpr int kKeys = 10000;
constexpr int kRounds = 20;  // updates per key in the update phase

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string UUID(std::mt19937_64& rng) {
  uint64_t hi = rng(), lo = rng();
  hi = (hi & ~0xf000ull) | 0x4000ull;                           // version 4
  lo = (lo & ~(3ull << 62)) | (2ull << 62);                      // RFC 4122 variant
  std::string h = fmt::format("{:016x}{:016x}", hi, lo);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::vector<domain::CheckpointKey> FileKeys() {
  static const char* names[] = {"nginx-access", "nginx-error", "app-logs",  "syslog-files",
                                "audit",        "postgres-log", "k8s-pods", "batch-jobs"};
  std::mt19937_64 rng(42);
  std::vector<domain::CheckpointKey> keys;
  keys.reserve(kKeys);
  for (int i = 0; i < kKeys; i++) keys.push_back({"file", names[i % 8], UUID(rng)});
  return keys;
}

// Times every PutBatch the writer makes.
class TimedStore : public database::CheckpointStore {
 public:
  explicit TimedStore(database::CheckpointStore& inner) : inner_(inner) {}
  domain::Position Get(const domain::CheckpointKey& key) override { return inner_.Get(key); }
  void PutBatch(std::span<const database::Checkpoint> batch) override {
    auto t0 = Clock::now();
    inner_.PutBatch(batch);
    double ms = Ms(Clock::now() - t0);
    std::lock_guard lk(mu_);
    sizes_.push_back(static_cast<double>(batch.size()));
    times_.push_back(ms);
  }
  std::mutex mu_;
  std::vector<double> sizes_, times_;

 private:
  database::CheckpointStore& inner_;
};

// Rewrites the first page of the file with its own bytes and waits for the
// disk; the file's content does not change.
double PageSyncMs(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  char page[4096];
  ssize_t n = pread(fd, page, sizeof page, 0);
  auto t0 = Clock::now();
  bool ok = n > 0 && pwrite(fd, page, static_cast<size_t>(n), 0) == n && fdatasync(fd) == 0;
  double ms = Ms(Clock::now() - t0);
  close(fd);
  return ok ? ms : -1;
}

}  // namespace

int main(int argc, char** argv) {
  pivra::rt::TuneAllocator();  // as the agent does
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;

  std::string tmpl = (std::filesystem::temp_directory_path() / "checkpoint-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;
  const std::string path = dir + "/database.db";
  auto db = database::Open(path, false, pivralog::L());
  if (!db) {
    std::fprintf(stderr, "could not open the database: %s\n", db.error().Message().c_str());
    return 1;
  }
  auto& store = (*db)->CheckpointsStore();
  const auto keys = FileKeys();

  // Updates from 8 threads through the writer, flushed every 100 ms.
  TimedStore timed(store);
  database::Checkpointer cp(timed, pivralog::L());
  auto [ctx, cancel] = rt::WithCancel(rt::Context::Background());
  std::thread writer([&cp, ctx = ctx] { (void)cp.Run(ctx); });
  auto t0 = Clock::now();
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; t++) {
    senders.emplace_back([&, t] {
      for (int r = 1; r <= kRounds; r++) {
        for (int i = t; i < kKeys; i += kThreads) cp.Update(keys[i], domain::Position{.Offset = r * 4096});
      }
    });
  }
  for (auto& s : senders) s.join();
  const double updateSecs = Ms(Clock::now() - t0) / 1000;
  cp.Sync();
  cancel();
  writer.join();
  bool intact = true;
  for (int i = 0; i < kKeys; i += 997) intact = intact && store.Get(keys[i]).Offset == kRounds * 4096;

  // One PutBatch of all keys, with new positions every time.
  std::vector<double> flush, sync;
  std::vector<database::Checkpoint> batch;
  for (int rep = 0; rep < repeats; rep++) {
    batch.clear();
    for (int i = 0; i < kKeys; i++) batch.push_back({keys[i], domain::Position{.Offset = (rep + 1) * 1000003 + i}});
    auto f0 = Clock::now();
    store.PutBatch(batch);
    flush.push_back(Ms(Clock::now() - f0));
    sync.push_back(PageSyncMs(path));
  }
  intact = intact && store.Get(keys[kKeys - 1]).Offset == repeats * 1000003 + kKeys - 1;

  const double updates = double(kThreads) * (kKeys / kThreads) * kRounds;
  std::printf("checkpoints: %d file keys, %d threads, database in %s\n", kKeys, kThreads, dir.c_str());
  std::printf("  updates    %6.2f M/s   (%.0f updates in %.3f s)\n", updates / updateSecs / 1e6, updates,
              updateSecs);
  {
    std::lock_guard lk(timed.mu_);
    std::printf("  writer     %zu flushes, median %.0f keys, median %.2f ms, max %.2f ms\n", timed.times_.size(),
                Median(timed.sizes_), Median(timed.times_),
                timed.times_.empty() ? 0 : *std::max_element(timed.times_.begin(), timed.times_.end()));
  }
  std::printf("  flush      %6.2f ms median, %.2f ms max   (one PutBatch of %d keys, %d runs; target < 50 ms)\n",
              Median(flush), *std::max_element(flush.begin(), flush.end()), kKeys, repeats);
  std::printf("  fdatasync  %6.2f ms median   (one 4 KiB page of database.db rewritten)\n", Median(sync));
  std::printf("  ratio      %6.2f fdatasyncs per flush\n", Median(sync) > 0 ? Median(flush) / Median(sync) : 0);
  if (!intact) std::printf("  (positions read back do not match what was written)\n");

  Error err = (*db)->Close();
  if (err) std::fprintf(stderr, "could not close the database: %s\n", err.Message().c_str());
  std::filesystem::remove_all(dir);
  return intact && !err ? 0 : 1;
}
