// The regex filter and static fields transforms on one 16 MiB batch of
// 200-byte lines, as a source hands it over (one MultiEventBatch, every event
// on the same field chain).
//
// Figures, best of the rounds:
//   RE2 scan                the reference: RE2::PartialMatch of the pattern
//                           over every line, nothing else
//   regex filter, keep half include mode with a pattern led by a literal
//                           (RE2's fastest search, the filter's hardest
//                           case): about half the line bytes stay, as a view
//   ... case-insensitive    the same without the literal lead
//   regex filter, keep all  exclude mode with a pattern no line matches: the
//                           batch comes back as it is
// Each filter is set beside the scan of its own pattern. The filter matches
// through x::PartialMatch, whose UTF-8 check of every line is most of what
// it adds to the scan.
//   static fields           three fields put in front of every event, in ns
//                           per event, beside the cost of reading every
//                           event once (Event(i) and its size)
// Targets: each filter at least 0.8 of the scan's line bytes per second;
// static fields at most 10 ns per event. Every transform call gets a fresh
// batch, made and released outside the timing; the process tunes the
// allocator as the agent does (rt/alloc.h).
//
//   transforms_bench [rounds]   (default 5)
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "domain/event.h"
#include "domain/fields.h"
#include "domain/pipeline_state.h"
#include "rt/alloc.h"
#include "rt/context.h"
#include "transforms/regexfilter/regexfilter.h"
#include "transforms/staticfields/staticfields.h"

namespace {

using namespace pivra;
using Clock = std::chrono::steady_clock;

constexpr size_t kLineBytes = 200;
constexpr int64_t kBatchBytes = 16 << 20;
constexpr const char* kPattern = "level=(warn|error) ";
constexpr const char* kPatternNoCase = "(?i)level=(warn|error) ";
constexpr const char* kMissing = "no line has this";

domain::EventBatchPtr MakeBatch() {
  static const char* levels[] = {"info", "warn", "debug", "error"};
  const domain::FieldsPtr fields = domain::NewFieldsBuilder()
                                       .Add("@collect.host", "web-01")
                                       .Add("@collect.source_name", "app")
                                       .Add("@collect.file", "/var/log/app.log")
                                       .Result();
  domain::MultiEventBatchBuilder b;
  for (int64_t i = 0; i < kBatchBytes / static_cast<int64_t>(kLineBytes); ++i) {
    std::string line = fmt::format("2026-12-15T08:00:{:02d}.{:06d}Z web-{:02d} app[{}]: level={} msg=\"request {}\" ",
                                   i % 60, i * 37 % 1000000, i % 17, 1000 + i % 5000, levels[i % 4], i * 7919);
    line.resize(kLineBytes, 'x');
    b.AppendLine(line, fields);
  }
  return b.Result();
}

// Best seconds of `rounds` runs of fn, each given a fresh batch made (and
// released) outside the timing, so every figure starts from the same state
// of the caches.
template <class Fn>
double Best(int rounds, Fn&& fn) {
  double best = 1e9;
  for (int r = 0; r < rounds; ++r) {
    domain::EventBatchPtr in = MakeBatch();
    const auto t0 = Clock::now();
    domain::EventBatchPtr out = fn(std::move(in));
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

// The transform's result, or the batch itself for the references.
auto Applying(interfaces::Transform& t, std::pair<int64_t, int64_t>& out) {
  return [&t, &out](domain::EventBatchPtr in) {
    domain::TransformPipelineState state;
    domain::EventBatchPtr result = t.Apply(rt::Context::Background(), state, std::move(in));
    out = {result->Count(), result->ByteSize()};
    return result;
  };
}

// RE2::PartialMatch of `pattern` over every line.
auto Scanning(const RE2& re, int64_t& matched) {
  return [&re, &matched](domain::EventBatchPtr in) {
    matched = 0;
    for (int64_t i = 0; i < in->Count(); ++i) {
      const std::string_view line = in->Event(i).line;
      matched += RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), re) ? 1 : 0;
    }
    return in;
  };
}

std::shared_ptr<interfaces::Transform> Filter(const char* pattern, const char* mode) {
  auto t = regexfilter::NewTransform(
      config::TransformRegexFilter{.pattern = pattern, .mode = config::RegexFilterMode(mode)}, {});
  if (!t) {
    std::fprintf(stderr, "could not build the filter: %s\n", t.error().Message().c_str());
    std::exit(1);
  }
  return *t;
}

}  // namespace

int main(int argc, char** argv) {
  rt::TuneAllocator();
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const domain::EventBatchPtr batch = MakeBatch();
  const int64_t n = batch->Count();
  int64_t lineBytes = 0;
  for (int64_t i = 0; i < n; ++i) lineBytes += static_cast<int64_t>(batch->Event(i).line.size());
  const double mb = static_cast<double>(lineBytes) / (1 << 20);
  std::printf("%lld events of %zu bytes, %.1f MiB of lines, best of %d rounds\n", static_cast<long long>(n),
              kLineBytes, mb, rounds);

  struct Case {
    const char* name;
    const char* pattern;
    const char* mode;
  };
  for (const Case& c : {Case{"keep half", kPattern, "include"}, Case{"... (?i)", kPatternNoCase, "include"},
                        Case{"keep all", kMissing, "exclude"}}) {
    const RE2 re(c.pattern);
    int64_t matched = 0;
    const double scan = Best(rounds, Scanning(re, matched));
    std::pair<int64_t, int64_t> kept;
    const double filter = Best(rounds, Applying(*Filter(c.pattern, c.mode), kept));
    std::printf("regex filter, %-9s %8.1f MiB/s, RE2 scan %8.1f MiB/s: %.2f of the scan (target >= 0.80);"
                " %lld of %lld kept\n",
                c.name, mb / filter, mb / scan, scan / filter, static_cast<long long>(kept.first),
                static_cast<long long>(n));
  }

  auto statics = staticfields::NewTransform(
      config::TransformStaticFields{.fields = {{"env", "prod"}, {"team", "core"}, {"region", "eu-west-1"}}}, {});
  std::pair<int64_t, int64_t> withFields;
  const double added = Best(rounds, Applying(**statics, withFields));
  int64_t readBytes = 0;
  const double read = Best(rounds, [&](domain::EventBatchPtr in) {
    readBytes = 0;
    for (int64_t i = 0; i < n; ++i) readBytes += in->Event(i).Size();
    return in;
  });
  std::printf("static fields             %8.2f ns/event (target <= 10), reading every event %.2f ns/event"
              " (%lld -> %lld bytes)\n",
              added * 1e9 / static_cast<double>(n), read * 1e9 / static_cast<double>(n),
              static_cast<long long>(readBytes), static_cast<long long>(withFields.second));
  return 0;
}
