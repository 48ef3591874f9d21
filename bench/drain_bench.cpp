// Drain of one large log through the real agent binary: one file source, a
// memory queue, the HEC sink without compression, and the fake receiver in
// this process. The same file is drained once per queue size, each time by
// a fresh agent with an empty data directory.
//
// For each queue size it prints
//   - the drain time: from starting the agent until the receiver has
//     accepted every line of the file;
//   - the agent's CPU seconds and the receiver's (this process's) CPU
//     seconds over the drain, so a receiver that cannot keep up shows;
//   - the agent's VmHWM, read from /proc just before it is stopped, and
//     VmHWM minus the queue's size: what the agent holds beyond its queue.
// References measured in the same run: the largest queue's drain time for
// the others (target: within 1.5x), the queue's size for the memory (target:
// under 64 MiB above it), and one plain read of the file from the page cache
// for throughput.
//
//   drain_bench [MiB] [queue MiB ...]   (defaults 400, then 32 and 256)
//
// PIVRA_DRAIN_BENCH_MB sets the file's size when no argument does, and
// PIVRA_DRAIN_BENCH_AGENT another agent binary (or a wrapper that execs one,
// e.g. under a heap profiler) than the one of this build. The file
// and the agent's data live in a fresh directory under $TMPDIR (or /tmp),
// removed at the end.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent_bench.h"
#include "support/fake_ingest.h"
#include "support/proc.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pivra::bench::Clock;
using pivra::bench::Fail;
using pivra::bench::ParsePositive;
using pivra::bench::Seconds;
using pivra::bench::Spawn;
using pivra::testing::ProcCPUSeconds;
using pivra::testing::ProcStatusKiB;
using pivra::testing::ReadFile;

constexpr int64_t kMiB = 1 << 20;
constexpr const char* kToken = "drain-bench-token";
// A drain that takes longer than this is reported as stalled.
constexpr auto kPatience = 600s;
// How long a stopped agent may take to exit before it is killed.
constexpr auto kStopPatience = 30s;


double ProcessCPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// Log lines of 80 to 320 bytes (about 200 on average, newline included),
// varied enough that nothing downstream could take a shortcut on repeats.
struct LogFile {
  fs::path path;
  int64_t bytes = 0;
  int64_t lines = 0;
};

LogFile WriteLog(const fs::path& path, int64_t want_bytes) {
  static constexpr std::string_view kWords =
      "GET /api/v1/items user=alice status=200 bytes=5123 latency_ms=17 upstream=backend-3 region=eu-west "
      "trace=4bf92f3577b34da6a3ce929d0e0e4736 span=00f067aa0ba902b7 cache=miss retry=0 tls=1.3 method=POST ";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) Fail(fmt::format("could not create {}", path.string()));
  LogFile f{path, 0, 0};
  std::string buf;
  buf.reserve(kMiB + 512);
  uint64_t seed = 0x9e3779b97f4a7c15ULL;
  while (f.bytes < want_bytes) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    const size_t target = 80 + static_cast<size_t>((seed >> 33) % 241);
    const size_t before = buf.size();
    fmt::format_to(std::back_inserter(buf), "2026-03-{:02d}T{:02d}:{:02d}:{:02d}.{:06d}Z web-{:02d} app[{}]: ",
                   1 + f.lines / 86400000 % 28, f.lines / 3600000 % 24, f.lines / 60000 % 60, f.lines / 1000 % 60,
                   f.lines % 1000 * 997 % 1000000, (seed >> 20) % 32, 1000 + (seed >> 40) % 9000);
    size_t at = static_cast<size_t>(seed >> 13) % kWords.size();
    while (buf.size() - before < target - 1) {
      buf += kWords[at];
      at = at + 1 == kWords.size() ? 0 : at + 1;
    }
    buf += '\n';
    f.bytes += static_cast<int64_t>(buf.size() - before);
    f.lines++;
    if (buf.size() >= kMiB) {
      out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
      buf.clear();
    }
  }
  out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
  out.close();
  if (!out) Fail(fmt::format("could not write {}", path.string()));
  return f;
}

// One read of the whole file in 1 MiB pieces, counting its lines: the least
// any reader of it has to do. Returns the seconds, best of three (the file is
// in the page cache after it was written).
double ReadOnce(const LogFile& f) {
  std::vector<char> buf(kMiB);
  double best = 1e9;
  for (int round = 0; round < 3; round++) {
    const auto t0 = Clock::now();
    const int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) Fail(fmt::format("could not open {}", f.path.string()));
    int64_t lines = 0;
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) {
      for (const char* p = buf.data(); (p = static_cast<const char*>(std::memchr(p, '\n', buf.data() + n - p)));) {
        lines++;
        p++;
      }
    }
    ::close(fd);
    if (lines != f.lines) Fail(fmt::format("read {} lines back, wrote {}", lines, f.lines));
    best = std::min(best, Seconds(Clock::now() - t0));
  }
  return best;
}

struct Drain {
  int64_t queue_mib = 0;
  double seconds = 0;
  double agent_cpu = 0;
  double receiver_cpu = 0;
  int64_t hwm_kib = 0;
  int64_t rss_kib = 0;
  size_t events = 0;
};

Drain RunDrain(const std::string& agent, const fs::path& dir, const LogFile& log, int64_t queue_mib) {
  const fs::path run = dir / fmt::format("q{}", queue_mib);
  fs::create_directories(run / "data");

  pivra::testing::FakeIngestOptions opts;
  opts.token = kToken;
  opts.keep_bodies = false;
  opts.parse_events = false;
  auto fake = pivra::testing::FakeIngest::Start(std::move(opts));
  if (!fake) Fail(fake.error().Message());
  pivra::testing::FakeIngest& receiver = **fake;

  const fs::path cfg = run / "agent.yaml";
  std::ofstream(cfg) << fmt::format(
      "dataDirectory: {}\n"
      "logLevel: info\n"
      "sources:\n"
      "  bench-log:\n"
      "    type: file\n"
      "    include: {}\n"
      "    sink: receiver\n",
      (run / "data").string(), log.path.string())
                 << pivra::bench::HecSinkYAML(receiver.URL(), kToken, queue_mib);

  const double receiver_cpu0 = ProcessCPUSeconds();
  const auto t0 = Clock::now();
  const pid_t pid = Spawn({agent, "--cfg", cfg.string(), "--allow-insecure-http"}, run / "agent.log");
  Drain d;
  d.queue_mib = queue_mib;
  const auto give_up = t0 + kPatience;
  while (!receiver.WaitForEvents(static_cast<size_t>(log.lines), 100ms)) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      Fail(fmt::format("the agent ended during the drain; its log:\n{}", ReadFile(run / "agent.log")));
    }
    if (Clock::now() >= give_up) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      Fail(fmt::format("the agent delivered {} of {} lines in {} s", receiver.AcceptedEvents(), log.lines,
                       std::chrono::duration_cast<std::chrono::seconds>(kPatience).count()));
    }
  }
  d.seconds = Seconds(Clock::now() - t0);
  d.receiver_cpu = ProcessCPUSeconds() - receiver_cpu0;
  d.agent_cpu = ProcCPUSeconds(pid);
  d.hwm_kib = ProcStatusKiB(pid, "VmHWM").value_or(-1);
  d.rss_kib = ProcStatusKiB(pid, "VmRSS").value_or(-1);

  const std::optional<int> code = pivra::bench::Stop(pid, kStopPatience);
  if (!code) {
    std::fprintf(stderr, "drain_bench: the agent (queue %lld MiB) did not stop within %lld s of SIGTERM\n",
                 static_cast<long long>(queue_mib),
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kStopPatience).count()));
  } else if (*code != 0) {
    std::fprintf(stderr, "drain_bench: the agent (queue %lld MiB) exited with %d\n",
                 static_cast<long long>(queue_mib), *code);
  }
  receiver.Stop();
  d.events = receiver.AcceptedEvents();
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t file_mib = 400;
  if (const char* env = std::getenv("PIVRA_DRAIN_BENCH_MB"); env != nullptr && *env != '\0') {
    file_mib = ParsePositive(env, "PIVRA_DRAIN_BENCH_MB (MiB)");
  }
  if (argc > 1) file_mib = ParsePositive(argv[1], "the file's size in MiB");
  std::string agent = PIVRA_AGENT_BINARY;
  if (const char* env = std::getenv("PIVRA_DRAIN_BENCH_AGENT"); env != nullptr && *env != '\0') agent = env;
  std::vector<int64_t> queues;
  for (int i = 2; i < argc; i++) queues.push_back(ParsePositive(argv[i], "a queue's size in MiB"));
  if (queues.empty()) queues = {32, 256};

  // The receiver takes bodies of tens of MiB; with glibc's defaults each one
  // is mapped and faulted in anew. One heap that never shrinks and no
  // mappings: after the first requests its memory is reused as it is.
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);

  const fs::path dir = pivra::bench::MakeRunDir("drain-bench");

  const LogFile log = WriteLog(dir / "app.log", file_mib * kMiB);
  const double read_s = ReadOnce(log);
  std::printf("agent: %s\n", agent.c_str());
  std::printf("file: %.0f MiB, %lld lines (%.0f bytes each on average)\n", static_cast<double>(log.bytes) / kMiB,
              static_cast<long long>(log.lines), static_cast<double>(log.bytes) / static_cast<double>(log.lines));
  std::printf("reference: one read of the file with a line count: %.3f s (%.0f MiB/s)\n\n", read_s,
              static_cast<double>(log.bytes) / kMiB / read_s);

  std::vector<Drain> drains;
  for (int64_t q : queues) drains.push_back(RunDrain(agent, dir, log, q));

  // The largest queue is the reference for the drain time.
  const Drain* ref = &drains.front();
  for (const Drain& d : drains) {
    if (d.queue_mib > ref->queue_mib) ref = &d;
  }
  std::printf("%-10s %9s %9s %9s %10s %12s %10s %14s %10s\n", "queue MiB", "drain s", "MiB/s", "x ref", "agent CPU",
              "receiver CPU", "VmHWM MiB", "above queue", "VmRSS MiB");
  for (const Drain& d : drains) {
    const double hwm = static_cast<double>(d.hwm_kib) / 1024;
    std::printf("%-10lld %9.2f %9.0f %9.2f %10.2f %12.2f %10.0f %14.0f %10.0f\n", static_cast<long long>(d.queue_mib),
                d.seconds, static_cast<double>(log.bytes) / kMiB / d.seconds, d.seconds / ref->seconds, d.agent_cpu,
                d.receiver_cpu, hwm, hwm - static_cast<double>(d.queue_mib), static_cast<double>(d.rss_kib) / 1024);
    if (d.events != static_cast<size_t>(log.lines)) {
      std::printf("           the receiver accepted %zu events for %lld lines\n", d.events,
                  static_cast<long long>(log.lines));
    }
  }
  std::printf(
      "\ntargets: drain time within 1.5x of the %lld MiB queue's; VmHWM under 64 MiB above the queue's size.\n"
      "A VmHWM below the queue's size means the drain never filled the queue. A receiver CPU close to the\n"
      "drain time means the receiver, not the agent, set the pace.\n",
      static_cast<long long>(ref->queue_mib));

  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
