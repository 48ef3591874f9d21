/*
 * Checks that log lines can be held back at startup and written later. A StartupLogCapturer stores
 * what is written to it; Emit sends the stored lines in order through another logger, whose own
 * fields and writers then apply, and leaves the store empty. CaptureStartupLog puts such a
 * capturer behind the process logger, and TakeStartupCapture hands it over once.
 */
#include "pivralog/capture.h"

#include <gtest/gtest.h>

#include "pivralog/recording_writer.h"
#include "pivralog/writers.h"

namespace pivra::pivralog {
namespace {

int64_t FixedTime() { return 1700000000123; }

// The capture keeps the lines as logged; the replay writes them with its own
// logger's context (fixed fields), level, every captured key, then message.
TEST(StartupLogCapturer, ReplaysInOrderThroughThreshold) {
  SetTimeSource(&FixedTime);
  auto capturer = std::make_shared<StartupLogCapturer>();
  Logger capture = Logger(capturer, Level::Trace).WithTimestampAndCaller();
  // The line number of the first logging call. The expected callers are counted from it (line,
  // line + 1, line + 4, line + 5), so no line, not even a comment, may be added between here and
  // the last of those calls.
  const int line = __LINE__ + 1;
  capture.Warn().Str("flag", "--x").Msg("Deprecated flag");
  capture.Debug().Int("n", 9007199254740993).Float("f", 0.25).RawJSON("obj", R"({"z":1,"a":"<"})").Send();
  capturer->Write("raw text, not JSON\n");
  capturer->Write("[1,2]\n");
  capture.WithLevel(Level::Fatal).Msg("Fatal while starting");
  capture.WithLevel(Level::None).Msg("no level");
  SetTimeSource(nullptr);
  // All six writes are stored, but Emit skips the two that are not JSON objects, so four lines
  // come out.
  ASSERT_EQ(capturer->Size(), 6u);

  auto stderrRec = std::make_shared<RecordingWriter>();
  auto ring = std::make_shared<RecordingWriter>();
  auto joined = JoinWriters({std::make_shared<LevelWriterFilter>(stderrRec, Level::Warn), ring});
  Logger replay = Logger(joined, Level::Trace).With().Str("HOSTNAME", "h").Logger();
  capturer->Emit(replay);
  EXPECT_EQ(capturer->Size(), 0u);

  auto caller = [&](int l) { return "tests/pivralog/capture_test.cpp:" + std::to_string(l); };
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so the number must not pass through
  // one. The raw object keeps its key order, and its "<" is escaped.
  const std::vector<std::string> want = {
      R"({"level":"warn","HOSTNAME":"h","flag":"--x","time":1700000000123,"caller":")" + caller(line) +
          R"(","message":"Deprecated flag"})" "\n",
      R"({"level":"debug","HOSTNAME":"h","n":9007199254740993,"f":0.25,"obj":{"z":1,"a":"\u003c"},)"
      R"("time":1700000000123,"caller":")" + caller(line + 1) + "\"}\n",
      R"({"level":"fatal","HOSTNAME":"h","time":1700000000123,"caller":")" + caller(line + 4) +
          R"(","message":"Fatal while starting"})" "\n",
      R"({"HOSTNAME":"h","time":1700000000123,"caller":")" + caller(line + 5) + R"(","message":"no level"})" "\n",
  };
  EXPECT_EQ(ring->Texts(), want);
  auto lines = ring->Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2].first, Level::Fatal);
  // A line logged without a level keeps none, and it passes the Warn threshold all the same.
  EXPECT_EQ(lines[3].first, Level::None);
  // The threshold drops the debug line from standard error only.
  EXPECT_EQ(stderrRec->Texts(), (std::vector<std::string>{want[0], want[2], want[3]}));
}

TEST(StartupLogCapturer, NonStringMessageIsDropped) {
  auto capturer = std::make_shared<StartupLogCapturer>();
  capturer->WriteLevel(Level::Info, R"({"level":"info","message":42,"k":"v"})" "\n");
  auto rec = std::make_shared<RecordingWriter>();
  capturer->Emit(Logger(rec, Level::Trace));
  EXPECT_EQ(rec->Texts(), std::vector<std::string>{R"({"level":"info","k":"v"})" "\n"});
}

TEST(CaptureStartupLog, ProcessLoggerWritesIntoTheCapture) {
  CaptureStartupLog();
  L().Info().Str("k", "v").Msg("captured");
  auto capturer = detail::TakeStartupCapture();
  ASSERT_NE(capturer, nullptr);
  EXPECT_EQ(detail::TakeStartupCapture(), nullptr);
  ASSERT_EQ(capturer->Size(), 1u);
  auto rec = std::make_shared<RecordingWriter>();
  capturer->Emit(Logger(rec, Level::Trace));
  const std::string got = rec->Texts().at(0);
  // No fixed time is set here, so the text is checked around the time and not as a whole.
  EXPECT_TRUE(got.starts_with(R"({"level":"info","k":"v","time":)")) << got;
  EXPECT_NE(got.find(R"("caller":"tests/pivralog/capture_test.cpp:)"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with(R"("message":"captured"})" "\n")) << got;
}

}  // namespace
}  // namespace pivra::pivralog
