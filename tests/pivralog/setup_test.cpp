// The set-up as the agent runs it: standard error (fd 2, redirected to a
// file), the real ring behind the diode writer, and the start-up capture.
// SetupLogger runs once per process, in the environment below.
#include "pivralog/setup.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "pivralog/capture.h"
#include "version/version.h"

namespace pivra::pivralog {
namespace {

using namespace std::chrono_literals;

// SetUp opens this with mkstemp and then puts the same open file behind fd 2, so what the logger
// writes to standard error can be read back here.
int gStderrFile = -1;
size_t gStderrSeen = 0;
int gCapturedWarnLine = 0;

// Standard error written since the last call.
std::string NewStderr() {
  std::string all;
  char buf[65536];
  ssize_t n;
  off_t off = 0;
  // Both descriptors share one file offset. pread takes its own position and leaves the shared one
  // alone, so reading never moves the place where the logger writes next.
  while ((n = pread(gStderrFile, buf, sizeof buf, off)) > 0) {
    all.append(buf, n);
    off += n;
  }
  std::string fresh = all.substr(gStderrSeen);
  gStderrSeen = all.size();
  return fresh;
}

std::vector<std::string> gRing;  // every ring line read so far
std::optional<RingReader> gReader;

// Reads the ring until a line containing `marker` has arrived (the diode
// writer moves lines every 1 to 10 ms); gives up after a generous limit.
bool WaitForRingLine(std::string_view marker) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::vector<char> buf(1 << 20);
  while (std::chrono::steady_clock::now() < deadline) {
    gReader->LockForRead([&](RingReader::Reader& r) {
      while (true) {
        auto n = r.Read(buf);
        // Any error ends this pass, normally the end of data. A line longer than the 1 MiB buffer
        // would leave the reader where it is, and the wait would run out.
        if (!n) break;
        gRing.emplace_back(buf.data(), *n);
      }
    });
    // The search covers lines read by earlier calls too, so a marker must be text that no earlier
    // line contains, or the wait ends too soon.
    for (const auto& l : gRing) {
      if (l.find(marker) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Looks only through lines that WaitForRingLine has already read, so that call has to come first.
std::vector<std::string> RingLinesWith(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& l : gRing) {
    if (l.find(text) != std::string::npos) out.push_back(l);
  }
  return out;
}

// Builds the start of a ring line up to the comma before the line's own fields, so a test can
// append the first of those and check that nothing stands between.
std::string FixedPrefix(std::string_view level) {
  FixedFields f = FixedFields::FromBuild();
  std::string s = std::string(R"({"level":")") + std::string(level) + R"(","HOSTNAME":")" + f.hostname +
                  R"(","GOOS":"linux","GOARCH":"amd64","GOVERSION":")" + std::string(CompilerVersion()) +
                  R"(","PID":")" + std::to_string(getpid()) + R"(","MACHINEID":"",)";
  if (!version::IsRelease()) s += R"("VERSION":"debug",)";
  return s;
}

// Runs once before the first test. The order counts: fd 2 is redirected before anything is logged,
// capture starts before the two captured lines, and the threshold is set before SetupLogger,
// because their replay goes through it.
class SetupEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    char path[] = "/tmp/pivralog_stderr_XXXXXX";
    gStderrFile = mkstemp(path);
    ASSERT_GE(gStderrFile, 0);
    unlink(path);
    ASSERT_EQ(dup2(gStderrFile, 2), 2);

    CaptureStartupLog();
    // The Warn call must stay on the very next line, since the replay test expects this number in
    // the caller field.
    gCapturedWarnLine = __LINE__ + 1;
    L().Warn().Str("flag", "-c").Msg("Captured warn");
    L().Debug().Msg("Captured debug");
    SetStderrLevel(Level::Warn);
    SetupLogger();
    gReader = NewLogRingReader();
  }
};

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new SetupEnvironment);

// Needs to be the first test to log: it takes the first three ring lines to be the two captured
// ones and then its own.
TEST(SetupLogger, CapturedLinesAreReplayedFirstThroughTheThreshold) {
  L().Info().Msg("After setup");
  ASSERT_TRUE(WaitForRingLine("After setup"));
  ASSERT_GE(gRing.size(), 3u);
  const std::string caller = "tests/pivralog/setup_test.cpp:" + std::to_string(gCapturedWarnLine);
  EXPECT_TRUE(gRing[0].starts_with(FixedPrefix("warn") + R"("flag":"-c","time":)")) << gRing[0];
  EXPECT_TRUE(gRing[0].ends_with(R"(,"caller":")" + caller + R"(","message":"Captured warn"})" "\n"))
      << gRing[0];
  EXPECT_TRUE(gRing[1].starts_with(FixedPrefix("debug"))) << gRing[1];
  EXPECT_TRUE(gRing[1].ends_with(R"("message":"Captured debug"})" "\n")) << gRing[1];
  EXPECT_NE(gRing[2].find("After setup"), std::string::npos);

  const std::string err = NewStderr();
  // The whole ring line is searched for, so both outputs must carry the same bytes.
  EXPECT_NE(err.find(gRing[0]), std::string::npos) << err;
  EXPECT_EQ(err.find("Captured debug"), std::string::npos) << err;
  EXPECT_EQ(err.find("After setup"), std::string::npos) << err;
}

TEST(SetupLogger, DebugLineReachesOnlyTheRingWithFixedFields) {
  NewStderr();
  const int line = __LINE__ + 1;
  L().Debug().Int("n", 1).Msg("Debug after setup");
  ASSERT_TRUE(WaitForRingLine("Debug after setup"));
  const auto got = RingLinesWith("Debug after setup");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].starts_with(FixedPrefix("debug") + R"("n":1,"time":)")) << got[0];
  EXPECT_TRUE(got[0].ends_with(R"("caller":"tests/pivralog/setup_test.cpp:)" + std::to_string(line) +
                               R"(","message":"Debug after setup"})" "\n"))
      << got[0];
  EXPECT_EQ(NewStderr(), "");

  SetStderrLevel(Level::Debug);
  L().Debug().Msg("Debug shown");
  // Put back because later tests, such as the console one, count on Warn.
  SetStderrLevel(Level::Warn);
  // Standard error is read at once, without the wait the ring needs, so the line must be written
  // by the time Msg returns.
  EXPECT_NE(NewStderr().find(R"("message":"Debug shown")"), std::string::npos);
}

TEST(SetupLogger, PackageLinesGoToStandardErrorOnly) {
  NewStderr();
  SetStderrLevel(Level::Trace);
  PackageLogger().Trace().Uint("lines", 3).Msg("Sent debug logs.");
  SetStderrLevel(Level::Warn);
  const std::string err = NewStderr();
  EXPECT_TRUE(err.starts_with(R"({"level":"trace","module":"pivralog","lines":3,"time":)")) << err;
  EXPECT_TRUE(err.ends_with(R"(,"message":"Sent debug logs."})" "\n")) << err;
  EXPECT_EQ(err.find("HOSTNAME"), std::string::npos);
  EXPECT_EQ(err.find("caller"), std::string::npos);

  // Absence cannot be waited for, so a later line is: once the marker has come through, an earlier
  // line bound for the ring would be in gRing as well.
  L().Info().Msg("Marker after package line");
  ASSERT_TRUE(WaitForRingLine("Marker after package line"));
  EXPECT_TRUE(RingLinesWith("Sent debug logs.").empty());
}

// Declared last: the console form stays on for the rest of the process.
TEST(SetupLogger, MakePrettyChangesOnlyStandardError) {
  setenv("NO_COLOR", "1", 1);
  NewStderr();
  MakePretty();
  EXPECT_EQ(StderrLevel(), Level::Warn);
  L().Warn().Str("sinkName", "main").Msg("Pretty warn");
  const std::string err = NewStderr();
  EXPECT_NE(err.find(" WRN tests/pivralog/setup_test.cpp:"), std::string::npos) << err;
  EXPECT_TRUE(err.ends_with(" > Pretty warn sinkName=main\n")) << err;
  ASSERT_TRUE(WaitForRingLine("Pretty warn"));
  EXPECT_TRUE(RingLinesWith("Pretty warn").at(0).starts_with(FixedPrefix("warn")));
}

TEST(FixedFields, FromBuildOfThisProcess) {
  FixedFields f = FixedFields::FromBuild();
  EXPECT_EQ(f.goos, "linux");
  EXPECT_EQ(f.goarch, "amd64");
  EXPECT_EQ(f.pid, std::to_string(getpid()));
  EXPECT_EQ(f.release, version::IsRelease());
  EXPECT_EQ(f.version, version::BuildVersion);
  EXPECT_TRUE(f.goVersion.starts_with("gcc ") || f.goVersion.starts_with("clang ")) << f.goVersion;
}

}  // namespace
}  // namespace pivra::pivralog
