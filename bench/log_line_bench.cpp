// The cost of one log line on the process logger after SetupLogger, for a
// line at info while the standard-error threshold is warn: it goes only to
// the ring path (diode writer). Beside it, in the same run: memcpy of the
// same number of bytes, the yardstick for this machine, and the logger alone
// (BM_LogLineDiscard: the same line into an output that drops it), which
// separates the logger's cost from the hand-off to the ring.
//
// "Time" is wall time per line over all threads: linear scaling divides it
// by the thread count, while "CPU" (per line, per thread) stays flat. After
// the usual table, a summary puts the figures side by side per thread count
// (medians when repetitions are asked for), with the hand-off: the log line
// less the logger alone.
//
// Under saturation the diode reports set collisions on standard error; run
// with 2>/dev/null for a clean table.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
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

// Passes everything to the usual display and notes each benchmark's wall
// time per line; on console output it then prints the summary.
class Summary : public benchmark::BenchmarkReporter {
 public:
  Summary() : inner_(benchmark::CreateDefaultDisplayReporter()) {}

  bool ReportContext(const Context& context) override { return inner_->ReportContext(context); }

  void ReportRuns(const std::vector<Run>& runs) override {
    inner_->ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type != Run::RT_Iteration && !median) continue;
      Figure& f = figures_[{r.run_name.function_name, r.threads}];
      const double ns = r.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(r.time_unit);
      if (median) {
        f.median = ns;
      } else {
        f.runs.push_back(ns);
      }
      if (auto it = r.counters.find("line_bytes"); it != r.counters.end()) lineBytes_ = it->second.value;
    }
  }

  void Finalize() override {
    inner_->Finalize();
    if (dynamic_cast<benchmark::ConsoleReporter*>(inner_.get()) == nullptr) return;
    std::vector<int64_t> threads;
    for (const auto& [key, f] : figures_) {
      if (key.first == "BM_LogLine") threads.push_back(key.second);
    }
    if (threads.empty()) return;
    std::printf("\nWall time per log line, against references from this run");
    if (lineBytes_ > 0) std::printf(" (a line is %.0f bytes)", lineBytes_);
    std::printf(":\n%8s %12s %14s %12s %16s %12s\n", "threads", "log line", "logger alone", "hand-off",
                "memcpy of line", "line/memcpy");
    for (int64_t t : threads) {
      const double line = Get("BM_LogLine", t), alone = Get("BM_LogLineDiscard", t), copy = Get("BM_MemcpyLine", t);
      std::printf("%8lld %12s %14s %12s %16s %12s\n", static_cast<long long>(t), Ns(line).c_str(), Ns(alone).c_str(),
                  line >= 0 && alone >= 0 ? Ns(line - alone, true).c_str() : "-", Ns(copy).c_str(),
                  line >= 0 && copy > 0 ? Ratio(line / copy).c_str() : "-");
    }
    std::fflush(stdout);
  }

 private:
  struct Figure {
    double median = -1;
    std::vector<double> runs;
  };

  // The median the library computed, else the median of the runs; -1 when
  // the benchmark did not run (filtered out).
  double Get(const std::string& name, int64_t threads) const {
    auto it = figures_.find({name, threads});
    if (it == figures_.end()) return -1;
    if (it->second.median >= 0) return it->second.median;
    std::vector<double> v = it->second.runs;
    if (v.empty()) return -1;
    std::nth_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  }
  // "-" for a benchmark that did not run, unless the figure is a difference.
  static std::string Ns(double ns, bool difference = false) {
    if (ns < 0 && !difference) return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f ns", ns);
    return buf;
  }
  static std::string Ratio(double r) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0fx", r);
    return buf;
  }

  std::unique_ptr<benchmark::BenchmarkReporter> inner_;
  std::map<std::pair<std::string, int64_t>, Figure> figures_;
  double lineBytes_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Summary summary;
  benchmark::RunSpecifiedBenchmarks(&summary);
  benchmark::Shutdown();
  return 0;
}
