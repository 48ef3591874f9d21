// The disk queue's throughput: 1 GiB of 64 KiB batches through 4 producers
// into a disk queue read by 4 consumers that acknowledge at once, against
// raw pwrite + fdatasync of 16 MiB chunks to the same file system, both
// measured in this run. Also the cost of looking a record up by counter in a
// nearly full index (it must not grow with the number of records).
//
// Usage: diskqueue_bench [directory] (default: the current directory).
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "queue/diskqueue/diskqueue.h"
#include "queue/diskqueue/storage.h"

namespace {

namespace fs = std::filesystem;
using namespace pivra;
using clk = std::chrono::steady_clock;

constexpr int64_t kTotal = int64_t{1} << 30;
constexpr int64_t kBatch = 64 * 1024;
constexpr int kProducers = 4, kConsumers = 4;

double seconds(clk::duration d) { return std::chrono::duration<double>(d).count(); }

double rawMiBps(const fs::path& dir) {
  const fs::path p = dir / "raw.bin";
  int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  std::vector<char> chunk(16 << 20, 'r');
  const auto start = clk::now();
  for (int64_t off = 0; off < kTotal; off += static_cast<int64_t>(chunk.size())) {
    if (::pwrite(fd, chunk.data(), chunk.size(), off) != static_cast<ssize_t>(chunk.size())) break;
    ::fdatasync(fd);
  }
  const double s = seconds(clk::now() - start);
  ::close(fd);
  fs::remove(p);
  return static_cast<double>(kTotal) / (1 << 20) / s;
}

double queueMiBps(const fs::path& dir) {
  auto [ctx, cancel] = rt::WithCancel(rt::Context());
  auto q = diskqueue::NewQueue(ctx, "bench", 512, "pause", (dir / "q").string(),
                               diskqueue::Options{.limits = {16 << 20, 1 << 20}, .workers = kConsumers});
  if (!q) {
    std::fprintf(stderr, "queue: %s\n", q.error().Message().c_str());
    return 0;
  }
  const std::string line(kBatch - 64, 'x');
  std::atomic<int64_t> consumed{0};
  const auto start = clk::now();
  std::vector<std::jthread> threads;
  for (int c = 0; c < kConsumers; c++) {
    threads.emplace_back([&, cons = (*q)->Consumer()] {
      while (consumed.load() < kTotal) {
        auto [gctx, gcancel] = rt::WithTimeout(ctx, std::chrono::milliseconds(200));
        auto b = cons->Get(gctx);
        gcancel();
        if (!b) continue;
        for (auto& eb : b->Batches()) consumed += eb->ByteSize();
        b->ACK();
      }
    });
  }
  for (int p = 0; p < kProducers; p++) {
    threads.emplace_back([&, prod = (*q)->Producer()] {
      for (int64_t sent = 0; sent < kTotal / kProducers; sent += static_cast<int64_t>(line.size())) {
        domain::MultiEventBatchBuilder b;
        b.AppendLine(line, nullptr);
        prod->Publish(ctx, b.Result(), {});
      }
    });
  }
  threads.clear();  // joins
  const double s = seconds(clk::now() - start);
  cancel();
  return static_cast<double>(consumed.load()) / (1 << 20) / s;
}

// Nanoseconds per ReadData of a one-byte record in an index holding `records`.
double lookupNs(const fs::path& dir, uint64_t mb, int records) {
  const std::string path = (dir / ("lookup-" + std::to_string(mb) + ".bin")).string();
  auto s = diskqueue::Storage::Open(diskqueue::OSFileSystem(), path, mb, {});
  if (!s) return 0;
  const uint8_t byte = 1;
  for (int i = 0; i < records; i++) (*s)->WriteData(std::span(&byte, 1));
  (*s)->Commit();
  uint8_t out[1];
  const int reads = 200000;
  const auto start = clk::now();
  for (int i = 0; i < reads; i++) (*s)->ReadData(static_cast<uint32_t>(records - i % 64), out);
  const double ns = seconds(clk::now() - start) * 1e9 / reads;
  (*s)->Close();
  fs::remove(path);
  return ns;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = fs::path(argc > 1 ? argv[1] : ".") / "diskqueue-bench";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const double raw = rawMiBps(dir);
  const double queue = queueMiBps(dir);
  std::printf("disk queue, 4 producers / 4 consumers, 64 KiB batches: %8.1f MiB/s\n", queue);
  std::printf("raw pwrite + fdatasync, 16 MiB chunks (reference):     %8.1f MiB/s\n", raw);
  std::printf("ratio: %.2f (target >= 0.5)\n", raw > 0 ? queue / raw : 0);
  const double small = lookupNs(dir, 4, 1000), large = lookupNs(dir, 64, 16000);
  std::printf("record look-up by counter: %.0f ns with 1000 records, %.0f ns with 16000 records\n", small, large);
  fs::remove_all(dir);
  return 0;
}
