#include "pivralog/setup.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "pivralog/capture.h"
#include "pivralog/console.h"
#include "pivralog/diode_writer.h"
#include "pivralog/writers.h"

namespace pivra::pivralog {

namespace {

// The package state, made on first use and never destroyed: threads still
// logging while the process exits must find it intact.
struct State {
  std::shared_ptr<LevelWriterFilter> stderrFilter =
      std::make_shared<LevelWriterFilter>(std::make_shared<FdWriter>(2), Level::Warn);
  // The outputs SetupLogger joins with the ring.
  std::vector<std::shared_ptr<LevelWriter>> logOutputs{stderrFilter};
  Logger packageLogger =
      Logger(stderrFilter, Level::Trace).With().Str("module", "pivralog").Logger().WithTimestamp();

  std::mutex mu;
  std::shared_ptr<Ring> logRing;  // guarded by mu; set by SetupLogger
};

State& S() {
  static State* s = new State;
  return *s;
}

}  // namespace

namespace detail {
// Before the start-up replaces it, the process logger writes to standard
// error through the threshold.
Logger DefaultProcessLogger() { return Logger(S().stderrFilter, Level::Trace).WithTimestampAndCaller(); }
}  // namespace detail

Logger NewProcessLogger(std::shared_ptr<LevelWriter> out, const FixedFields& fields) {
  LoggerContext ctx = Logger(std::move(out), Level::Trace).WithTimestampAndCaller().With();
  fields.Apply(ctx);
  return ctx.Logger();
}

void SetupLogger() {
  State& s = S();
  auto ring = std::make_shared<Ring>(Ring::kSize);
  std::shared_ptr<LevelWriter> diode = NewDiodeWriter(ring, s.packageLogger);
  std::vector<std::shared_ptr<LevelWriter>> outputs = s.logOutputs;
  outputs.push_back(std::move(diode));
  std::shared_ptr<LevelWriter> joined = JoinWriters(std::move(outputs));
  const FixedFields fields = FixedFields::FromBuild();

  if (auto capture = detail::TakeStartupCapture()) {
    LoggerContext replay = Logger(joined, Level::Trace).With();
    fields.Apply(replay);
    capture->Emit(replay.Logger());
  }
  {
    std::lock_guard lk(s.mu);
    s.logRing = ring;
  }
  SetProcessLogger(NewProcessLogger(joined, fields));
}

void SetStderrLevel(Level level) { S().stderrFilter->SetLevel(level); }

Level StderrLevel() { return S().stderrFilter->GetLevel(); }

void MakePretty() {
  S().stderrFilter->SetWriter(std::make_shared<ConsoleWriter>(std::make_shared<FdWriter>(2), ConsoleOptionsFor(2)));
}

RingReader NewLogRingReader() {
  State& s = S();
  std::shared_ptr<Ring> ring;
  {
    std::lock_guard lk(s.mu);
    ring = s.logRing;
  }
  if (!ring) {
    std::fputs("cannot call NewLogRingReader before SetupLogger\n", stderr);
    std::abort();
  }
  return ring->NewReader();  // the process ring is never released
}

const Logger& PackageLogger() { return S().packageLogger; }

}  // namespace pivra::pivralog
