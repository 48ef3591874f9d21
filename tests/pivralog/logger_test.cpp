/*
 * Logs through Logger and its derived forms into a recording writer, then compares whole output
 * lines, byte for byte. A logger passes its fields to an event, the event adds its own, and Msg,
 * Msgf or Send ends it and hands the finished line to the writer. The fixture fixes the clock so
 * that timestamps are predictable. The last tests cover what a recorded line cannot show: process
 * exit on fatal and panic, and replacement of the process logger while threads use it.
 */
#include "pivralog/logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "pivralog/fields.h"
#include "pivralog/recording_writer.h"
#include "pivralog/setup.h"
#include "pivralog/writers.h"

namespace pivra::pivralog {
namespace {

using namespace std::chrono_literals;

int64_t FixedTime() { return 1700000000123; }

// The time source is set globally, not on a logger, so it would outlast the test that set it;
// TearDown withdraws it. GoogleTest creates a new fixture object for each test, so recorded lines
// start empty and indexes count from 0.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { SetTimeSource(&FixedTime); }
  void TearDown() override { SetTimeSource(nullptr); }

  std::shared_ptr<RecordingWriter> out_ = std::make_shared<RecordingWriter>();
};

// Fills in every build field, including the git and compile ones, so that the debug case proves
// they are left out and not merely empty. The release case is a copy with one flag changed.
FixedFields DebugFields() {
  FixedFields f;
  f.hostname = "host-1";
  f.goVersion = "gcc 12.2.0";
  f.pid = "4242";
  f.machineID = "0f8e6a4c-1b2d-4e5f-8a9b-0c1d2e3f4a5b";
  f.release = false;
  f.version = "1.11.1";  // not written: a debug build says "debug"
  f.gitCommit = "0123456789abcdef0123456789abcdef01234567";
  f.gitDate = "2026-02-11T12:31:17Z";
  f.compiledAt = "2026-02-13T12:56:22Z";
  return f;
}

// Fixes the order of keys as well as their values: level, process fields, logger fields, event
// fields in call order, then time, caller and message.
TEST_F(LoggerTest, GoldenDebugAndReleaseLines) {
  FixedFields release = DebugFields();
  release.release = true;
  struct Case {
    FixedFields fields;
    std::string fixed;
  } cases[] = {
      {DebugFields(),
       R"("HOSTNAME":"host-1","GOOS":"linux","GOARCH":"amd64","GOVERSION":"gcc 12.2.0","PID":"4242",)"
       R"("MACHINEID":"0f8e6a4c-1b2d-4e5f-8a9b-0c1d2e3f4a5b","VERSION":"debug",)"},
      {release,
       R"("HOSTNAME":"host-1","GOOS":"linux","GOARCH":"amd64","GOVERSION":"gcc 12.2.0","PID":"4242",)"
       R"("MACHINEID":"0f8e6a4c-1b2d-4e5f-8a9b-0c1d2e3f4a5b","VERSION":"1.11.1",)"
       R"("GITCOMMIT":"0123456789abcdef0123456789abcdef01234567","GITDATE":"2026-02-11T12:31:17Z",)"
       R"("COMPILEDAT":"2026-02-13T12:56:22Z",)"},
  };
  for (const auto& c : cases) {
    auto out = std::make_shared<RecordingWriter>();
    Logger log = NewProcessLogger(out, c.fields).With().Str("component", "fleet").Logger();
    // Must stay directly above the logging call, since the caller field is expected to name the
    // following line.
    const int line = __LINE__ + 1;
    log.Warn().Str("sinkName", "main").Int("count", 3).Err(Error::New("could not send: timeout")).Msg("Could not send");
    const std::string want = R"({"level":"warn",)" + c.fixed +
                             R"("component":"fleet","sinkName":"main","count":3,"error":"could not send: timeout",)"
                             R"("time":1700000000123,"caller":"tests/pivralog/logger_test.cpp:)" +
                             std::to_string(line) + R"(","message":"Could not send"})" + "\n";
    // Must hold before the line at index 0 is read.
    ASSERT_EQ(out->Lines().size(), 1u);
    EXPECT_EQ(out->Lines()[0].first, Level::Warn);
    EXPECT_EQ(out->Lines()[0].second, want);
  }
}

TEST_F(LoggerTest, FieldKindsAndEscaping) {
  Logger log(out_, Level::Trace);
  // The byte 0xff is not valid UTF-8 and comes out as the escape for U+FFFD, while the less-than
  // sign is valid but is still written as an escape.
  const uint8_t bytes[] = {'a', '<', 0xff};
  // The unsigned value is the largest 64-bit one, 2^64 - 1, and must keep every digit. NaN has no
  // JSON number form, so it is written as a quoted string, and 1500ms appears as "1.5s". Raw JSON
  // is inserted without quotes or escaping.
  log.Info()
      .Str("s", "x\"y\n")
      .Bytes("b", bytes)
      .Int("i", -5)
      .Uint("u", 18446744073709551615ull)
      .Float("f", 0.5)
      .Float("nan", std::nan(""))
      .Bool("t", true)
      .Dur("d", 1500ms)
      .Err(Error())  // no error: no key
      .RawJSON("raw", R"({"a":[1,2]})")
      .Msg("");  // no message key
  EXPECT_EQ(out_->Texts().at(0),
            R"({"level":"info","s":"x\"y\n","b":"a\u003c\ufffd","i":-5,"u":18446744073709551615,"f":0.5,)"
            R"("nan":"NaN","t":true,"d":"1.5s","raw":{"a":[1,2]}})"
            "\n");
}

// Four of the first nine events are written: info passes its own threshold, none sorts above info,
// fatal through WithLevel is just a line, and none meets a threshold of none. Warn sorts below
// none and is dropped, and a disabled threshold stops even none. A line at none has no level key.
TEST_F(LoggerTest, LevelsThresholdsAndLinesWithoutLevel) {
  Logger log = Logger(out_, Level::Info).With().Int("n", 1).Logger();
  log.Debug().Msg("dropped");
  log.Info().Msg("kept");
  log.WithLevel(Level::None).Msg("no level");
  log.WithLevel(Level::Fatal).Msg("fatal, but the process goes on");
  log.WithLevel(Level::Disabled).Msg("never");
  log.WithMinLevel(Level::None).Warn().Msg("below none");
  log.WithMinLevel(Level::None).WithLevel(Level::None).Msg("none passes none");
  log.WithMinLevel(Level::Disabled).WithLevel(Level::None).Msg("disabled stops all");
  Logger().Error().Msg("disabled logger");
  EXPECT_FALSE(Logger().Error().Enabled());

  auto lines = out_->Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].second, "{\"level\":\"info\",\"n\":1,\"message\":\"kept\"}\n");
  EXPECT_EQ(lines[1].first, Level::None);
  EXPECT_EQ(lines[1].second, "{\"n\":1,\"message\":\"no level\"}\n");
  EXPECT_EQ(lines[2].second, "{\"level\":\"fatal\",\"n\":1,\"message\":\"fatal, but the process goes on\"}\n");
  EXPECT_EQ(lines[3].second, "{\"n\":1,\"message\":\"none passes none\"}\n");

  Logger bare(out_, Level::Trace);
  bare.WithLevel(Level::None).Str("k", "v").Msgf("{} and {}", 1, "two");
  bare.WithLevel(Level::None).Send();
  // The variable is a copy of the recorded lines, so it must be fetched again to see the two
  // events written since, at indexes 4 and 5.
  lines = out_->Lines();
  EXPECT_EQ(lines.at(4).second, "{\"k\":\"v\",\"message\":\"1 and two\"}\n");
  EXPECT_EQ(lines.at(5).second, "{}\n");
}

// Logger() takes the fields gathered so far, so fields added to the context afterwards reach the
// second logger but not the first, and the base logger gains none. The timestamp follows the added
// fields even though it was switched on before them.
TEST_F(LoggerTest, DerivedLoggersKeepTheirOwnFields) {
  Logger base = Logger(out_, Level::Trace).WithTimestamp();
  LoggerContext ctx = base.With().Str("a", "1");
  Logger first = ctx.Logger();
  ctx.Uint("b", 2).Bool("c", false).Err(Error::New("e")).RawJSON("d", "[]");
  Logger second = ctx.Logger();
  first.Info().Msg("m");
  second.Info().Msg("m");
  base.Info().Msg("m");
  auto t = out_->Texts();
  EXPECT_EQ(t.at(0), R"({"level":"info","a":"1","time":1700000000123,"message":"m"})" "\n");
  EXPECT_EQ(t.at(1),
            R"({"level":"info","a":"1","b":2,"c":false,"error":"e","d":[],"time":1700000000123,"message":"m"})" "\n");
  EXPECT_EQ(t.at(2), R"({"level":"info","time":1700000000123,"message":"m"})" "\n");
}

TEST_F(LoggerTest, CallerIsTheLoggingCallSite) {
  Logger log = Logger(out_, Level::Trace).WithTimestampAndCaller();
  const int line = __LINE__ + 1;
  log.Info().Msg("here");
  EXPECT_EQ(out_->Texts().at(0), R"({"level":"info","time":1700000000123,"caller":"tests/pivralog/logger_test.cpp:)" +
                                     std::to_string(line) + R"(","message":"here"})" "\n");
}

// A writer that logs while a line is being written must not disturb it.
TEST_F(LoggerTest, NestedLoggingFromAWriter) {
  // Logs to the inner writer and not to itself, so the nested event cannot recurse. The outer line
  // is forwarded only afterwards, which is what would reveal a buffer shared between the two
  // events.
  struct Echo : LevelWriter {
    std::shared_ptr<RecordingWriter> inner;
    void WriteLevel(Level level, std::string_view line) override {
      if (level == Level::Info) Logger(inner, Level::Trace).Warn().Str("seen", line).Msg("nested");
      inner->WriteLevel(level, line);
    }
  };
  auto echo = std::make_shared<Echo>();
  echo->inner = out_;
  Logger(echo, Level::Trace).Info().Str("k", "v").Msg("outer");
  auto t = out_->Texts();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[1], "{\"level\":\"info\",\"k\":\"v\",\"message\":\"outer\"}\n");
  // The nested line comes first because it is written before the outer one is forwarded. It
  // carries the outer line as a string, so its quotes and final newline appear escaped.
  EXPECT_EQ(t[0], R"({"level":"warn","seen":"{\"level\":\"info\",\"k\":\"v\",\"message\":\"outer\"}\n","message":"nested"})"
                  "\n");
}

TEST_F(LoggerTest, ContextCarriesALogger) {
  Logger log(out_, Level::Trace);
  rt::Context ctx = WithLogger(rt::Context::Background(), log.With().Str("task", "t1").Logger());
  // The logger is found through a derived context, which shows that lookup reaches the parent's
  // values. A context that was given no logger yields a disabled one, so callers need no check.
  auto [child, cancel] = rt::WithCancel(ctx);
  FromContext(child).Info().Msg("from context");
  EXPECT_EQ(out_->Texts().at(0), R"({"level":"info","task":"t1","message":"from context"})" "\n");
  EXPECT_FALSE(FromContext(rt::Context::Background()).Error().Enabled());
  cancel();
}

TEST(LoggerDeathTest, FatalExitsAndPanicAborts) {
  // The threadsafe style runs each death statement in a freshly started copy of the test program
  // rather than right after a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Descriptor 2 is standard error, the stream GoogleTest matches the expected pattern against.
  // Lines recorded in memory would be lost with the child process.
  auto stderrOut = std::make_shared<FdWriter>(2);
  EXPECT_EXIT(Logger(stderrOut, Level::Trace).Fatal().Msg("Fatal line"), ::testing::ExitedWithCode(1),
              "\"level\":\"fatal\".*Fatal line");
  // A fatal event stops the process even when its line is not written.
  EXPECT_EXIT(Logger().Fatal().Msg("disabled"), ::testing::ExitedWithCode(1), "");
  // EXPECT_DEATH also accepts an end by signal, which a check for exit code 1 would refuse.
  EXPECT_DEATH(Logger(stderrOut, Level::Trace).Panic().Msg("Panic line"), "\"level\":\"panic\".*Panic line");
}

// Threads log through L() while it is replaced: no torn logger, no race.
TEST(ProcessLogger, ReplacedWhileLogging) {
  auto a = std::make_shared<RecordingWriter>();
  auto b = std::make_shared<RecordingWriter>();
  // Installed before the threads start, so their first events already have a recording logger.
  SetProcessLogger(Logger(a, Level::Trace));
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      while (!stop.load()) L().Info().Int("x", 1).Msg("line");
    });
  }
  // The last round has i = 49, which is odd, so writer a is installed at the end and must receive
  // the closing line.
  for (int i = 0; i < 50; ++i) SetProcessLogger(Logger(i % 2 ? a : b, Level::Trace));
  stop = true;
  // Joining first ensures that no thread can add a line after "last", which must be the final one
  // in a.
  for (auto& t : threads) t.join();
  L().Info().Msg("last");
  EXPECT_EQ(a->Texts().back(), "{\"level\":\"info\",\"message\":\"last\"}\n");
  // How many lines b received depends on timing and may be none; the check is that each one
  // arrived whole.
  for (const auto& s : b->Texts()) EXPECT_EQ(s, "{\"level\":\"info\",\"x\":1,\"message\":\"line\"}\n");
}

}  // namespace
}  // namespace pivra::pivralog
