// Reading a configuration text into a value tree, beside libyaml's raw event
// loop over the same text (events parsed and dropped): the reader's own cost
// is the difference. The target is at most twice the raw loop.
//
// Before the benchmarks, each hostile text (an alias bomb, 100,000 levels of
// nesting, a 10 MB scalar) is read once in a child process, which reports
// the outcome, the time and its peak resident memory, beside the raw loop in
// a child of its own.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "domain/config/yaml/reader.h"
#include "support/hostile_yaml.h"

namespace {

// 2,000 file sources and 50 sinks in the shape of the agent's configuration.
std::string AgentConfig() {
  std::string t = "logLevel: info\ndataDirectory: /var/lib/agent\nsettings:\n  maxEventSize: 1048576\n";
  t += "sources:\n";
  for (int i = 0; i < 2000; ++i) {
    t += fmt::format(
        "  app-{0:04}:\n"
        "    type: file\n"
        "    include:\n"
        "      - /var/log/app-{0:04}/*.log\n"
        "      - /var/log/app-{0:04}/**/current\n"
        "    exclude: [\"/var/log/app-{0:04}/*.gz\", /var/log/app-{0:04}/old/*]\n"
        "    sink: sink-{1:02}\n"
        "    fingerprintBytes: 4096\n"
        "    inactivityTimeout: 60\n"
        "    multiLineBeginsWith: '^\\d{{4}}-\\d{{2}}-\\d{{2}}'\n"
        "    excludeExtensions: [xz, tgz, z, zip, 7z]\n",
        i, i % 50);
  }
  t += "sinks:\n";
  for (int i = 0; i < 50; ++i) {
    t += fmt::format(
        "  sink-{0:02}:\n"
        "    type: pivra\n"
        "    url: https://ingest-{0:02}.example.net:8443/services/collector\n"
        "    token: \"3f9c2a71-5b8e-4d06-9a1c-{0:012}\"\n"
        "    compression: gzip\n"
        "    workers: 4\n"
        "    queue:\n"
        "      type: memory\n",
        i);
  }
  return t;
}

const std::string& Config() {
  static const std::string text = AgentConfig();
  return text;
}

void RawEventLoop(const std::string& text) {
  yaml_parser_t p;
  yaml_parser_initialize(&p);
  yaml_parser_set_input_string(&p, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  yaml_event_t e;
  while (yaml_parser_parse(&p, &e) != 0) {
    bool end = e.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&e);
    if (end) break;
  }
  yaml_parser_delete(&p);
}

void BM_RawEventLoop(benchmark::State& state) {
  const std::string& text = Config();
  for (auto _ : state) RawEventLoop(text);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RawEventLoop)->Unit(benchmark::kMillisecond);

void BM_ReadConfig(benchmark::State& state) {
  const std::string& text = Config();
  for (auto _ : state) {
    auto result = pivra::config::ParseYAMLMapping(text);
    if (result.second) state.SkipWithError(result.second.Message().c_str());
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadConfig)->Unit(benchmark::kMillisecond);

using pivra::testing::BillionLaughs;
using pivra::testing::NestedBlock;
using pivra::testing::NestedFlow;

double MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Runs `fn` in a fresh child process, so that every run starts with cold
// memory and its peak resident memory is its own.
template <class F>
void InChild(F fn) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    fn();
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
}

double PeakMiB() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024;
}

// Reads `text` once and prints what came of it; then, unless it would take
// long (libyaml's scanner is quadratic in the flow depth), the raw event
// loop over the whole text, which does not stop at a limit.
void Hostile(const char* name, const std::string& text, bool raw_too = true) {
  InChild([&] {
    auto start = std::chrono::steady_clock::now();
    auto [v, err] = pivra::config::ParseYAML(text);
    double ms = MillisecondsSince(start);
    std::printf("%-22s read %8.2f ms  peak RSS %5.1f MiB  %s\n", name, ms, PeakMiB(),
                err ? err.Message().c_str() : "read");
  });
  if (!raw_too) return;
  InChild([&] {
    auto start = std::chrono::steady_clock::now();
    RawEventLoop(text);
    double ms = MillisecondsSince(start);
    std::printf("%-22s raw  %8.2f ms  peak RSS %5.1f MiB\n", "", ms, PeakMiB());
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::printf("configuration text: %zu bytes\n", Config().size());
  std::printf("hostile texts (each in a fresh child; the RSS includes the text itself):\n");
  Hostile("alias bomb", BillionLaughs());
  Hostile("100,000 flow levels", NestedFlow(100'000), false);
  Hostile("100,000 block levels", NestedBlock(100'000));
  Hostile("10 MB plain scalar", "v: " + std::string(10 << 20, 'x') + "\n");
  Hostile("10 MB quoted scalar", "v: \"" + std::string(10 << 20, 'x') + "\"\n");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
