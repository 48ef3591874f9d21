// The cost of one log line on the process logger after SetupLogger, for a
// line at info while the standard-error threshold is warn: it goes only to
// the ring path (diode writer). Beside it, memcpy of the same number of
// bytes, measured in the same run, as the yardstick for this machine.
//
// "Time" is wall time per line over all threads: linear scaling divides it
// by the thread count, while "CPU" (per line, per thread) stays flat.
// BM_LogLineDiscard is the logger alone (same line into an output that drops
// it), which separates the logger's cost from the hand-off to the ring.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pivralog/fields.h"
#include "pivralog/setup.h"

namespace {

using namespace pivra::pivralog;

void LogOne(int64_t i) {
  L().Info().Str("sourceName", "journald").Int("published", i).Str("path", "/var/log/syslog").Msg("Published events");
}

// The length of the line LogOne writes (the time and caller vary by a byte
// or two at most).
size_t LineLength() {
  struct Measure : LevelWriter {
    size_t n = 0;
    void WriteLevel(Level, std::string_view line) override { n = line.size(); }
  };
  auto m = std::make_shared<Measure>();
  NewProcessLogger(m, FixedFields::FromBuild())
      .Info()
      .Str("sourceName", "journald")
      .Int("published", 123456)
      .Str("path", "/var/log/syslog")
      .Msg("Published events");
  return m->n;
}

void SetUpOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    SetStderrLevel(Level::Warn);
    SetupLogger();
  });
}

void BM_LogLine(benchmark::State& state) {
  SetUpOnce();
  int64_t i = 0;
  for (auto _ : state) LogOne(i++);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(LineLength()));
}
BENCHMARK(BM_LogLine)->Threads(1)->Threads(8)->UseRealTime();

void BM_LogLineDiscard(benchmark::State& state) {
  struct Discard : LevelWriter {
    void WriteLevel(Level, std::string_view line) override { benchmark::DoNotOptimize(line.data()); }
  };
  static const Logger log = NewProcessLogger(std::make_shared<Discard>(), FixedFields::FromBuild());
  int64_t i = 0;
  for (auto _ : state) {
    log.Info().Str("sourceName", "journald").Int("published", i++).Str("path", "/var/log/syslog").Msg("Published events");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLineDiscard)->Threads(1)->Threads(8)->UseRealTime();

void BM_MemcpyLine(benchmark::State& state) {
  const size_t n = LineLength();
  std::vector<char> src(n, 'x'), dst(n);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), n);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n));
  state.counters["line_bytes"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_MemcpyLine)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
