/*
 * Checks how a JSON log line becomes text for a terminal: time, level, caller and message first,
 * then the remaining keys as key=value, without the hidden ones. FormatConsoleLine does this for
 * given options, and ConsoleWriter passes the result on to another writer. The default options
 * decide on colour from the NO_COLOR variable; ConsoleOptionsFor also looks at the file
 * descriptor.
 */
#include "pivralog/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "pivralog/recording_writer.h"

namespace pivra::pivralog {
namespace {

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Times are printed in local time, so the zone is fixed to make the expected text hold on
    // every machine. tzset makes the C library take up the changed variable.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  ConsoleOptions Plain() {
    ConsoleOptions o = DefaultConsoleOptions();
    o.color = false;
    return o;
  }
};

// 1700000000123 ms is 2023-11-14T22:13:20.123Z.
constexpr const char* kLine =
    R"({"level":"warn","HOSTNAME":"h","GOOS":"linux","GOARCH":"amd64","GOVERSION":"gcc 12.2.0","PID":"1",)"
    R"("MACHINEID":"m","VERSION":"1.11.1","GITCOMMIT":"c","GITDATE":"d","COMPILEDAT":"e","sinkName":"main",)"
    R"("error":"could not send: timeout","path":"/var/log/my file","count":3,"ok":true,"obj":{"b":1,"a":[1.5]},)"
    R"("time":1700000000123,"caller":"src/agent/run.cpp:42","message":"Could not send"})"
    "\n";

TEST_F(ConsoleTest, PlainForm) {
  // After the message comes error, then the other keys sorted by name, whatever their order in the
  // line. A value with a space is quoted; the nested object keeps its own order, b before a.
  EXPECT_EQ(FormatConsoleLine(kLine, Plain()),
            "10:13PM WRN src/agent/run.cpp:42 > Could not send error=\"could not send: timeout\" "
            "count=3 obj={\"b\":1,\"a\":[1.5]} ok=true path=\"/var/log/my file\" sinkName=main\n");
}

TEST_F(ConsoleTest, PartsAndLevelCodes) {
  struct Case {
    std::string line, want;
  } cases[] = {
      {R"({"level":"trace","time":1700000000000,"message":"m"})", "10:13PM TRC m\n"},
      {R"({"level":"debug","time":0})", "12:00AM DBG\n"},
      {R"({"level":"info","time":1699963200000,"message":"noon"})", "12:00PM INF noon\n"},
      {R"({"level":"error","time":1699920000000,"message":"m"})", "12:00AM ERR m\n"},
      {R"({"level":"fatal","message":"no time"})", "<nil> FTL no time\n"},
      {R"({"level":"panic","time":1700000000000,"message":"m"})", "10:13PM PNC m\n"},
      {R"({"time":1700000000000,"message":"no level","module":"pivralog"})", "10:13PM ??? no level module=pivralog\n"},
      {R"({"level":"loud","time":1700000000000,"message":"m"})", "10:13PM ??? m\n"},
      {R"({"time":1700000000000,"message":"tab\there","k":"caf\u00e9"})", "10:13PM ??? tab\there k=\"caf\u00e9\"\n"},
      // What a message carries from a file or a peer reaches no terminal
      // raw; its own line breaks do.
      {R"({"time":1700000000000,"message":"a\n - bad\u001b]0;T\u0007key","k":"\u001b[2J"})",
       "10:13PM ??? a\n - bad\\x1b]0;T\\akey k=\"\\x1b[2J\"\n"},
      {"not json\n", "not json\n"},
      {"not json \x1b[2J\x07\n", "not json \\x1b[2J\\a\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatConsoleLine(c.line, Plain()), c.want) << c.line;
}

TEST_F(ConsoleTest, ColoursUnlessNoColor) {
  const std::string line = R"({"level":"info","time":1700000000000,"caller":"a.cpp:1","message":"m","k":"v"})";
  ConsoleOptions colour = Plain();
  colour.color = true;
  EXPECT_EQ(FormatConsoleLine(line, colour),
            "\x1b[90m10:13PM\x1b[0m \x1b[32mINF\x1b[0m \x1b[1ma.cpp:1\x1b[0m\x1b[36m >\x1b[0m m "
            "\x1b[36mk=\x1b[0mv\n");

  setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(DefaultConsoleOptions().color);
  // An empty NO_COLOR counts as not set.
  setenv("NO_COLOR", "", 1);
  EXPECT_TRUE(DefaultConsoleOptions().color);
  unsetenv("NO_COLOR");
  EXPECT_TRUE(DefaultConsoleOptions().color);
}

// Colour only where a terminal shows it, and never with NO_COLOR set.
TEST_F(ConsoleTest, ColoursOnlyOnATerminal) {
  // A pseudo-terminal gives the test a terminal even where it runs without one. grantpt and
  // unlockpt have to come before its other end is opened.
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(::grantpt(terminal), 0);
  ASSERT_EQ(::unlockpt(terminal), 0);
  const int shown = ::open(::ptsname(terminal), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(shown, 0);
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  // A character device, as a terminal is, but not a terminal: the type of the file alone must not
  // decide.
  const int file = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);

  unsetenv("NO_COLOR");
  EXPECT_TRUE(ConsoleOptionsFor(shown).color);
  EXPECT_FALSE(ConsoleOptionsFor(pipe[1]).color);
  EXPECT_FALSE(ConsoleOptionsFor(file).color);
  setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(ConsoleOptionsFor(shown).color);
  unsetenv("NO_COLOR");
  EXPECT_EQ(ConsoleOptionsFor(pipe[1]).hiddenKeys, DefaultConsoleOptions().hiddenKeys);
  for (int fd : {shown, terminal, pipe[0], pipe[1], file}) ::close(fd);
}

TEST_F(ConsoleTest, WriterPassesTheLevelOn) {
  auto rec = std::make_shared<RecordingWriter>();
  ConsoleWriter w(rec, Plain());
  // The level goes on unchanged beside the text, so a filter behind this writer can still act on
  // it. PID is a hidden key and is left out.
  w.WriteLevel(Level::Error, R"({"level":"error","time":1700000000000,"message":"m","PID":"7"})");
  ASSERT_EQ(rec->Lines().size(), 1u);
  EXPECT_EQ(rec->Lines()[0], std::make_pair(Level::Error, std::string("10:13PM ERR m\n")));
}

}  // namespace
}  // namespace pivra::pivralog
