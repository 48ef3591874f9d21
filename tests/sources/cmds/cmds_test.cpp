// The command sources with real children (sh, sleep, env, true): what their
// output becomes, how runs end (exit, signal, time limit, the source's end,
// a grandchild holding the pipes), restarts, and that runs leave neither a
// child nor a descriptor behind; the reaper's keeper on a fake clock (when
// it replaces a reaper, and what it logs); and how the service unit has the
// commands end at a stop.
#include "sources/cmds/cmds.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "domain/event.h"
#include "rt/clock.h"
#include "rt/context.h"
#include "rt/test_util.h"
#include "sources/cmds/output.h"
#include "sources/cmds/reaper.h"
#include "support/json_log.h"
#include "support/proc.h"
#include "support/tempdir.h"

namespace pivra::cmds {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

struct Received {
  std::string line;
  std::string stream;
  std::string pid;
  std::string cmd;
  std::string timestamp;
};

// Takes every batch it is offered and keeps its event.
class Collector {
 public:
  interfaces::BatchReceiverFactory Factory() {
    return [this] {
      return [this](const rt::Context&, domain::EventBatchPtr batch, domain::AckFunc ack) {
        EXPECT_FALSE(ack);
        std::lock_guard lk(mu_);
        for (int64_t i = 0; i < batch->Count(); i++) {
          const domain::Event e = batch->Event(i);
          events_.push_back({std::string(e.line), std::string(domain::Get(e.fields, "@collect.stream").first),
                             std::string(domain::Get(e.fields, "@collect.pid").first),
                             std::string(domain::Get(e.fields, "@collect.cmd").first),
                             std::string(domain::Get(e.fields, "@collect.timestamp").first)});
          EXPECT_EQ(domain::Get(e.fields, "@collect.source_name").first, "probe");
        }
        return true;
      };
    };
  }
  std::vector<Received> Events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::vector<std::string> Lines(std::string_view stream) {
    std::vector<std::string> out;
    for (auto& e : Events()) {
      if (e.stream == stream) out.push_back(e.line);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<Received> events_;
};

const domain::FieldsPtr kBase = domain::NewFieldsBuilder().Add("@collect.source_name", "probe").Result();

std::string shPath() {
  auto p = LookPath("sh");
  return p ? *p : "sh";
}

// One source running on a thread of its own until the test ends it.
class Running {
 public:
  Running(std::shared_ptr<adapter::LegacyLogSource> source, rt::Context base = rt::Context::Background())
      : source_(std::move(source)) {
    std::tie(ctx_, stop_) = rt::WithCancel(base);
    done_ = std::async(std::launch::async, [this] {
      rt::TaskScope task("probe");
      return source_->Run(ctx_, collector.Factory());
    });
  }
  ~Running() { Stop(); }
  // Ends the source; returns what Run returned.
  Error Stop() {
    if (!done_.valid()) return stopped_;
    stop_();
    EXPECT_EQ(done_.wait_for(10s), std::future_status::ready) << "Run did not end with its context";
    stopped_ = done_.get();
    return stopped_;
  }

  Collector collector;

 private:
  std::shared_ptr<adapter::LegacyLogSource> source_;
  rt::Context ctx_;
  rt::CancelFunc stop_;
  std::future<Error> done_;
  Error stopped_;
};

class CmdSourceTest : public ::testing::Test {
 protected:
  pivralog::Logger Logger() const { return pivralog::Logger(log, pivralog::Level::Trace); }

  std::shared_ptr<IntervalCmdSource> Scheduled(const std::string& script, OutputMode mode,
                                               std::chrono::nanoseconds interval = 1h, int64_t max = 1 << 20) {
    return NewIntervalCmdSource(max, "", {"sh", "-c", script}, kBase, std::nullopt, interval, mode, Logger());
  }
  // Waits for the n-th log line with this message.
  bool Logged(std::string_view message, size_t n = 1, std::chrono::milliseconds limit = 20s) {
    return rt::testing::Eventually([&] { return log->With(message).size() >= n; }, limit);
  }

  // Waits until the source waits for its next run: the run's own time
  // limit is gone and only the wait for the interval (and `others` timers
  // of the source's own) is left on the clock.
  bool WaitParked(rt::FakeClock& clock, size_t others = 0) {
    return rt::testing::Eventually([&] { return clock.Waiters() == 1 + others && rt::testing::FindTask("probe") &&
                                                rt::testing::FindTask("probe")->waitingOn == "sleep"; });
  }

  std::shared_ptr<testing::JSONLogCapture> log = std::make_shared<testing::JSONLogCapture>();
};

TEST_F(CmdSourceTest, StreamingOutputGivesOneEventPerLineOfEachStream) {
  const std::string script = "printf 'a\\n\\nb\\r\\nc'; printf 'e1\\ne2\\n' >&2";
  Running r(Scheduled(script, OutputMode::Streaming));
  ASSERT_TRUE(Logged("Cmd execution stopped"));
  // Empty lines are lines, a CR before the LF goes, a last line without an
  // end still counts.
  EXPECT_THAT(r.collector.Lines("stdout"), ElementsAre("a", "", "b", "c"));
  EXPECT_THAT(r.collector.Lines("stderr"), ElementsAre("e1", "e2"));

  auto started = log->With("Started cmd execution");
  ASSERT_EQ(started.size(), 1u);
  const std::string cmdLine = shPath() + " -c " + script;
  EXPECT_EQ(started[0]["cmd"], cmdLine);
  const std::string pid = std::to_string(started[0]["cmd.pid"].get<int64_t>());
  for (const Received& e : r.collector.Events()) {
    EXPECT_EQ(e.pid, pid);
    EXPECT_EQ(e.cmd, cmdLine);
    EXPECT_FALSE(e.timestamp.empty());
  }
  auto stopped = log->With("Cmd execution stopped");
  EXPECT_EQ(stopped[0]["cmd.exitcode"], 0);
  EXPECT_EQ(stopped[0]["cmd.pid"], started[0]["cmd.pid"]);
  EXPECT_EQ(log->With("Cmd stats").at(0)["level"], "debug");
  EXPECT_TRUE(log->With("Error during cmd execution").empty());
}

TEST_F(CmdSourceTest, ConsolidatedOutputIsOneEventPerStreamAndRunWithinTheBufferSize) {
  struct Case {
    const char* name;
    const char* script;
    std::vector<std::string> stdoutEvents;
    std::vector<std::string> stderrEvents;
    size_t truncations;
  };
  const Case cases[] = {
      {"both streams, line ends kept", "printf 'one\\ntwo\\n'; printf 'e\\n' >&2", {"one\ntwo\n"}, {"e\n"}, 0},
      {"nothing written, no event", "true", {}, {}, 0},
      {"exactly the buffer size", "printf 0123456789", {"0123456789"}, {}, 0},
      {"one byte more is dropped", "printf 0123456789x", {"0123456789"}, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log = std::make_shared<testing::JSONLogCapture>();
    Running r(Scheduled(c.script, OutputMode::Consolidated, 1h, 10));
    ASSERT_TRUE(Logged("Cmd execution stopped"));
    EXPECT_EQ(r.collector.Lines("stdout"), c.stdoutEvents);
    EXPECT_EQ(r.collector.Lines("stderr"), c.stderrEvents);
    auto events = r.collector.Events();
    if (events.size() == 2) {
      EXPECT_EQ(events[0].stream, "stdout");  // handed on first
    }
    auto truncated = log->With("Cmd source output too large, event truncated.");
    ASSERT_EQ(truncated.size(), c.truncations);
    if (c.truncations > 0) {
      EXPECT_EQ(truncated[0]["requested"], 11);
      EXPECT_EQ(truncated[0]["available"], 10);
      EXPECT_EQ(truncated[0]["events"], 1);
      EXPECT_EQ(truncated[0]["droppedBytes"], 1);
    }
    EXPECT_EQ(log->With("Starting cmd execution").size(), 1u);
    EXPECT_TRUE(log->With("Started cmd execution").empty());
  }
}

TEST_F(CmdSourceTest, LongLineIsCutAndReadingGoesOn) {
  Running r(Scheduled("printf '0123456789abcdef\\nok\\n0123456789'", OutputMode::Streaming, 1h, 8));
  ASSERT_TRUE(Logged("Cmd execution stopped"));
  EXPECT_THAT(r.collector.Lines("stdout"), ElementsAre("01234567", "ok", "01234567"));
  // The second cut comes within 10 s of the first: it is logged at the
  // latest when the source ends.
  EXPECT_FALSE(r.Stop());
  auto truncated = log->With("Cmd source output too large, event truncated.");
  ASSERT_EQ(truncated.size(), 2u);
  EXPECT_EQ(truncated[0]["requested"], 16);
  EXPECT_EQ(truncated[0]["available"], 8);
  EXPECT_EQ(truncated[0]["events"], 1);
  EXPECT_EQ(truncated[0]["droppedBytes"], 8);
  EXPECT_EQ(truncated[1]["requested"], 10);
  EXPECT_EQ(truncated[1]["events"], 1);
  EXPECT_EQ(truncated[1]["droppedBytes"], 2);
  EXPECT_TRUE(log->With("Error during cmd execution").empty());
}

TEST_F(CmdSourceTest, TruncationIsLoggedAtMostEveryTenSecondsWithWhatWasCut) {
  const char* const kTruncated = "Cmd source output too large, event truncated.";
  struct Case {
    const char* name;
    const char* script;
    OutputMode mode;
    int64_t events;   // cut in one run
    int64_t dropped;  // bytes dropped in one run
  };
  const Case cases[] = {
      {"streaming output: every line 2 bytes too long", "yes 0123456789 | head -n 20000", OutputMode::Streaming,
       20000, 40000},
      {"consolidated output: 5 MB written in many pieces", "head -c 5000000 /dev/zero", OutputMode::Consolidated, 1,
       5000000 - 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log = std::make_shared<testing::JSONLogCapture>();
    auto clock = std::make_shared<rt::FakeClock>();
    Running r(Scheduled(c.script, c.mode, 1h, 8), rt::WithClock(rt::Context::Background(), clock));
    // The first cut at once; the rest of the run waits for the end of the
    // 10 s that follow it.
    ASSERT_TRUE(Logged("Cmd execution stopped"));
    ASSERT_EQ(log->With(kTruncated).size(), 1u);
    ASSERT_TRUE(WaitParked(*clock, 1));
    clock->Advance(9s);
    EXPECT_EQ(log->With(kTruncated).size(), 1u);
    clock->Advance(1s);
    EXPECT_EQ(log->With(kTruncated).size(), 2u);
    // The next run, long after: its first cut at once again, the rest when
    // the source ends.
    clock->Advance(1h - 10s);
    ASSERT_TRUE(Logged("Cmd execution stopped", 2));
    EXPECT_EQ(log->With(kTruncated).size(), 3u);
    EXPECT_FALSE(r.Stop());
    auto lines = log->With(kTruncated);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0]["events"], 1);
    EXPECT_EQ(lines[2]["events"], 1);
    int64_t events = 0, dropped = 0;
    for (const auto& l : lines) {
      EXPECT_EQ(l["level"], "warn");
      events += l["events"].get<int64_t>();
      dropped += l["droppedBytes"].get<int64_t>();
    }
    EXPECT_EQ(events, 2 * c.events);
    EXPECT_EQ(dropped, 2 * c.dropped);
    EXPECT_EQ(r.collector.Events().size(), 2 * static_cast<size_t>(c.events));
  }
}

TEST_F(CmdSourceTest, FailedRunsAreLoggedAndTheSourceGoesOn) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string workingDir;
    OutputMode mode;
    std::string error;  // "" for none
    int exitCode;       // of "Cmd execution stopped"; 99: no such line
    std::optional<std::map<std::string, std::string>> env = std::nullopt;
  };
  // 8193 references to 1 KiB: one KiB past what the values may expand to.
  ASSERT_EQ(setenv("PIVRA_CMDS_TEST_KIB", std::string(1024, 'x').c_str(), 1), 0);
  std::string past;
  for (int i = 0; i < 8193; i++) past += "${PIVRA_CMDS_TEST_KIB}";
  const Case cases[] = {
      {"non-zero exit, streaming output", {"sh", "-c", "exit 3"}, "", OutputMode::Streaming, "exit status 3", 3},
      {"non-zero exit, consolidated output", {"sh", "-c", "exit 3"}, "", OutputMode::Consolidated, "", 3},
      {"ended by a signal", {"sh", "-c", "kill -9 $$"}, "", OutputMode::Streaming, "signal: killed", -1},
      {"program not found", {"no-such-program-here", "x"}, "", OutputMode::Streaming,
       "executable file \"no-such-program-here\" not found in $PATH", 99},
      {"working directory missing", {"true"}, "/nonexistent/dir", OutputMode::Consolidated,
       "chdir /nonexistent/dir: no such file or directory", 99},
      {"environment expanding past the limit", {"true"}, "", OutputMode::Consolidated,
       "could not build the environment: the values with their environment variables expanded come to more than "
       "8388608 bytes",
       99, std::map<std::string, std::string>{{"A", past}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log = std::make_shared<testing::JSONLogCapture>();
    auto clock = std::make_shared<rt::FakeClock>();
    Running r(NewIntervalCmdSource(1 << 20, c.workingDir, c.args, kBase, c.env, 1h, c.mode, Logger()),
              rt::WithClock(rt::Context::Background(), clock));
    const char* each = c.exitCode == 99 ? "Error during cmd execution" : "Cmd execution stopped";
    // A failure never ends the source: the next run follows an interval
    // later.
    ASSERT_TRUE(Logged(each, 1));
    ASSERT_TRUE(WaitParked(*clock));
    clock->Advance(1h);
    ASSERT_TRUE(Logged(each, 2));
    ASSERT_TRUE(WaitParked(*clock));
    // Ended between runs, Run has no error: the last run's was logged.
    EXPECT_FALSE(r.Stop());
    auto errors = log->With("Error during cmd execution");
    if (c.error.empty()) {
      EXPECT_THAT(errors, IsEmpty());
    } else {
      ASSERT_EQ(errors.size(), 2u);
      for (const auto& e : errors) {
        EXPECT_EQ(e["error"], c.error);
        EXPECT_EQ(e["level"], "warn");
        EXPECT_EQ(e["count"], 1);
      }
    }
    if (c.exitCode != 99) {
      EXPECT_EQ(log->With("Cmd execution stopped")[0]["cmd.exitcode"], c.exitCode);
    } else {
      EXPECT_THAT(log->With("Cmd execution stopped"), IsEmpty());
      // The configured command line when the program is not resolved.
      if (c.args.size() == 2) {
        EXPECT_EQ(errors[0]["cmd"], "no-such-program-here x");
      }
    }
  }
}

TEST_F(CmdSourceTest, FailedRunsAreLoggedAtMostEveryTenSecondsWithTheirCount) {
  const char* const kFailed = "Error during cmd execution";
  auto clock = std::make_shared<rt::FakeClock>();
  Running r(Scheduled("exit 3", OutputMode::Streaming, 1s), rt::WithClock(rt::Context::Background(), clock));
  // The first failure at once; those of the next 9 runs wait for the end
  // of the 10 s that follow it.
  ASSERT_TRUE(Logged(kFailed));
  for (int run = 2; run <= 10; run++) {
    ASSERT_TRUE(WaitParked(*clock, run == 2 ? 0 : 1));
    clock->Advance(1s);
    ASSERT_TRUE(Logged("Cmd execution stopped", static_cast<size_t>(run)));
  }
  ASSERT_TRUE(WaitParked(*clock, 1));
  EXPECT_EQ(log->With(kFailed).size(), 1u);
  clock->Advance(1s);
  ASSERT_TRUE(Logged(kFailed, 2));
  // The rest when the source ends.
  ASSERT_TRUE(Logged("Cmd execution stopped", 11));
  ASSERT_TRUE(WaitParked(*clock, 1));
  EXPECT_FALSE(r.Stop());
  const auto lines = log->With(kFailed);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["count"], 1);
  EXPECT_EQ(lines[1]["count"], 9);
  EXPECT_EQ(lines[2]["count"], 1);
  for (const auto& l : lines) {
    EXPECT_EQ(l["level"], "warn");
    EXPECT_EQ(l["error"], "exit status 3");
    EXPECT_EQ(l["cmd"], shPath() + " -c exit 3");
  }
}

TEST_F(CmdSourceTest, RunBeyondTheIntervalIsKilledItsOutputKeptAndTheNextStartsAtOnce) {
  for (OutputMode mode : {OutputMode::Streaming, OutputMode::Consolidated}) {
    SCOPED_TRACE(mode == OutputMode::Streaming ? "streaming" : "consolidated");
    log = std::make_shared<testing::JSONLogCapture>();
    testing::TempDir dir("pivra-cmds");
    const std::string mark = (dir.path() / "written").string();
    const std::string script = "echo before; : > " + mark + "; exec sleep 30";
    auto clock = std::make_shared<rt::FakeClock>();
    Running r(Scheduled(script, mode, 300ms), rt::WithClock(rt::Context::Background(), clock));
    ASSERT_TRUE(rt::testing::Eventually([&] { return std::filesystem::exists(mark); }));
    clock->Advance(300ms);
    ASSERT_TRUE(Logged("Cmd execution stopped"));
    EXPECT_EQ(log->With("Cmd execution stopped")[0]["cmd.exitcode"], -1);
    // The next run starts without waiting.
    ASSERT_TRUE(Logged(mode == OutputMode::Streaming ? "Started cmd execution" : "Starting cmd execution", 2));
    // What the run wrote before its limit still arrives.
    EXPECT_EQ(r.collector.Lines("stdout").at(0), mode == OutputMode::Streaming ? "before" : "before\n");
    EXPECT_TRUE(log->With("Error during cmd execution").empty());
    auto exceeded = log->With("Cmd running time exceeded interval limit");
    if (mode == OutputMode::Streaming) {
      ASSERT_EQ(exceeded.size(), 1u);
      EXPECT_EQ(exceeded[0]["interval"], 300'000'000);
      EXPECT_EQ(exceeded[0]["cmd"], shPath() + " -c " + script);
    } else {
      EXPECT_THAT(exceeded, IsEmpty());  // not an error there in the first place
    }
  }
}

// True while a process with this id exists and is not a zombie.
bool alive(pid_t pid) {
  const std::string stat = testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

TEST_F(CmdSourceTest, GrandchildHoldingThePipesDoesNotHoldTheRun) {
  testing::TempDir dir("pivra-cmds");
  const std::string mark = (dir.path() / "pid").string();
  struct Case {
    const char* name;
    std::string script;
    bool killed;  // the grandchild stayed in the child's process group
  };
  const Case cases[] = {
      {"in the child's group: killed with it", "sleep 30 & echo $!", true},
      // The child ends only once the grandchild is in its own session.
      {"escaped into a session of its own: only left behind",
       "setsid sh -c 'echo $$ > " + mark + "; exec sleep 30' & while [ ! -s " + mark + " ]; do sleep 0.01; done; cat " +
           mark,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log = std::make_shared<testing::JSONLogCapture>();
    const auto begin = std::chrono::steady_clock::now();
    Running r(Scheduled(c.script, OutputMode::Streaming));
    ASSERT_TRUE(Logged("Cmd execution stopped"));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
    EXPECT_EQ(log->With("Cmd execution stopped")[0]["cmd.exitcode"], 0);
    auto lines = r.collector.Lines("stdout");
    ASSERT_EQ(lines.size(), 1u);
    const pid_t grandchild = std::stoi(lines[0]);
    if (c.killed) {
      EXPECT_TRUE(rt::testing::Eventually([&] { return !alive(grandchild); }, 5s));
    } else {
      EXPECT_TRUE(alive(grandchild));
      ::kill(grandchild, SIGKILL);
    }
  }
}

TEST_F(CmdSourceTest, EndOfTheSourceKillsTheRunningChild) {
  for (bool streamingSource : {true, false}) {
    SCOPED_TRACE(streamingSource ? "streaming source" : "interval source");
    log = std::make_shared<testing::JSONLogCapture>();
    std::shared_ptr<adapter::LegacyLogSource> source;
    if (streamingSource) {
      source = NewStreamingCmdSource(1 << 20, "", {"sh", "-c", "echo $$; exec sleep 30"}, kBase, std::nullopt,
                                     Logger());
    } else {
      source = Scheduled("echo $$; exec sleep 30", OutputMode::Streaming);
    }
    Running r(source);
    ASSERT_TRUE(rt::testing::Eventually([&] { return r.collector.Events().size() == 1; }));
    const pid_t child = std::stoi(r.collector.Events()[0].line);
    // A child the source's end kills is no failure: at debug only, and
    // Run has no error.
    EXPECT_FALSE(r.Stop());
    EXPECT_FALSE(alive(child));
    auto errors = log->With("Error during cmd execution");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["error"], "signal: killed");
    EXPECT_EQ(errors[0]["level"], "debug");
  }
}

TEST_F(CmdSourceTest, StreamingSourceStartsTheCommandAgainFiveSecondsAfterItEnded) {
  auto clock = std::make_shared<rt::FakeClock>();
  Running r(NewStreamingCmdSource(1 << 20, "", {"sh", "-c", "echo run"}, kBase, std::nullopt, Logger()),
            rt::WithClock(rt::Context::Background(), clock));
  ASSERT_TRUE(Logged("Cmd execution stopped"));
  ASSERT_TRUE(clock->WaitForWaiters(1));
  clock->Advance(4999ms);
  EXPECT_EQ(log->With("Started cmd execution").size(), 1u);
  clock->Advance(1ms);
  ASSERT_TRUE(Logged("Cmd execution stopped", 2));
  EXPECT_THAT(r.collector.Lines("stdout"), ElementsAre("run", "run"));
  EXPECT_TRUE(log->With("Error during cmd execution").empty());
}

TEST_F(CmdSourceTest, EnvironmentIsOnlyTheConfiguredVariablesExpandedAtEveryRun) {
  // No env: an empty environment, the program still found through ours.
  {
    Running r(NewIntervalCmdSource(1 << 20, "", {"env"}, kBase, std::nullopt, 1h, OutputMode::Consolidated,
                                   Logger()));
    ASSERT_TRUE(Logged("Cmd execution stopped"));
    EXPECT_THAT(r.collector.Events(), IsEmpty());
    EXPECT_EQ(log->With("Cmd execution stopped")[0]["cmd.exitcode"], 0);
  }
  log = std::make_shared<testing::JSONLogCapture>();
  std::map<std::string, std::string> env{{"A", "${HOME}/x"}, {"B", "$PIVRA_CMDS_TEST_UNSET"}, {"C", "a$"}};
  Running r(NewIntervalCmdSource(1 << 20, "/", {"sh", "-c", "env; pwd"}, kBase, env, 1h, OutputMode::Streaming,
                                 Logger()));
  ASSERT_TRUE(Logged("Cmd execution stopped"));
  auto lines = r.collector.Lines("stdout");
  std::sort(lines.begin(), lines.end() - 1);
  // sh adds PWD itself (and no more with an environment this small).
  std::erase_if(lines, [](const std::string& l) { return l.starts_with("PWD=") || l.starts_with("SHLVL="); });
  EXPECT_THAT(lines, ElementsAre("A=" + std::string(getenv("HOME")) + "/x", "B=", "C=a$", "/"));
}

TEST_F(CmdSourceTest, IntervalOfZeroOrLessRunsEverySecond) {
  for (int64_t seconds : {0, -5}) {
    log = std::make_shared<testing::JSONLogCapture>();
    auto s = NewIntervalCmdSource(1 << 20, "", {"true"}, kBase, std::nullopt, std::chrono::seconds(seconds),
                                  OutputMode::Streaming, Logger());
    EXPECT_EQ(s->Interval, 1s);
    EXPECT_EQ(log->With("Cmd interval must be positive, running it every 1s instead.").at(0)["level"], "warn");
  }
}

int openDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// Counts the lines with one message, without keeping them.
class countingWriter final : public pivralog::LevelWriter {
 public:
  void WriteLevel(pivralog::Level, std::string_view line) override {
    if (line.find("\"Cmd execution stopped\"") != std::string_view::npos) stopped.fetch_add(1);
  }
  std::atomic<int> stopped{0};
};

// Runs `true` every millisecond from four sources at once until `runs`
// runs have ended.
void runTrue(int runs) {
  auto counter = std::make_shared<countingWriter>();
  std::vector<std::unique_ptr<Running>> sources;
  for (int i = 0; i < 4; i++) {
    sources.push_back(std::make_unique<Running>(NewIntervalCmdSource(
        1 << 20, "", {"true"}, kBase, std::nullopt, 1ms, OutputMode::Streaming,
        pivralog::Logger(counter, pivralog::Level::Info))));
  }
  EXPECT_TRUE(rt::testing::Eventually([&] { return counter->stopped.load() >= runs; }, 120s));
}

TEST(CmdSourceRuns, ThousandRunsLeaveNoChildAndNoDescriptor) {
  runTrue(3);  // what the runtime opens once (timer thread) is not counted
  const int before = openDescriptors();
  runTrue(1000);
  EXPECT_EQ(openDescriptors(), before);
  // No child that ended is left unreaped, and the one that lives is the
  // reaper.
  siginfo_t info{};
  EXPECT_EQ(waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT), 0);
  EXPECT_EQ(info.si_pid, 0);
  std::vector<pid_t> children;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::istringstream in(testing::ReadFile(task.path() / "children"));
    for (pid_t p; in >> p;) children.push_back(p);
  }
  EXPECT_THAT(children, ElementsAre(ReaperPid()));
}

// What a test's reapers and groups leave: killed and reaped at its end,
// also when an assertion ended it early.
struct Children {
  ~Children() {
    for (pid_t p : groups) ::kill(-p, SIGKILL);
    for (pid_t p : groups) ::waitpid(p, nullptr, 0);
    for (pid_t p : reapers) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
  }
  std::vector<pid_t> groups;
  std::vector<pid_t> reapers;
};

// `sleep 30` leading a process group of its own, a child of the test's.
pid_t sleepingGroup(Children& children) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawnp(&pid, "sleep", nullptr, &attr, argv, environ), 0);
  posix_spawnattr_destroy(&attr);
  children.groups.push_back(pid);
  return pid;
}

// Reaps a child of the test's once it has ended, within `limit`; how it
// ended, or -1 when it did not.
int reapedWithin(pid_t pid, std::chrono::seconds limit) {
  int status = -1;
  if (!rt::testing::Eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) return -1;
  return status;
}

bool killedBySigkill(pid_t pid) {
  const int status = reapedWithin(pid, 10s);
  return status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Groups that no process has: numbers above any process id.
constexpr pid_t kNoGroup = 1 << 23;

constexpr const char* kNotRead =
    "The commands' reaper did not read; killed it and started another, told of the groups that live";
constexpr const char* kEnded = "The commands' reaper ended; started another, told of the groups that live";

class ReaperKeeperTest : public ::testing::Test {
 protected:
  pivralog::Logger Logger() const { return pivralog::Logger(log, pivralog::Level::Info); }
  // Stops the keeper's first reaper once it runs: it reads nothing.
  pid_t StopFirst(const ReaperKeeper& k, Children& children) {
    EXPECT_TRUE(rt::testing::Eventually([&] { return k.Runs(); }));
    const pid_t first = k.Pid();
    EXPECT_GT(first, 0);
    children.reapers.push_back(first);
    EXPECT_EQ(::kill(first, SIGSTOP), 0);
    return first;
  }
  // Moves the clock to `bound` from the record left unread, where `first`
  // is replaced and not a millisecond before; the new reaper.
  pid_t ReplacedAfter(rt::FakeClock& clock, const ReaperKeeper& k, pid_t first, rt::Duration bound) {
    EXPECT_TRUE(clock.WaitForWaiters(1));
    clock.Advance(bound - 1ms);
    EXPECT_EQ(clock.Waiters(), 1u);
    EXPECT_EQ(k.Pid(), first);
    clock.Advance(1ms);
    return Replaced(k, first);
  }
  // Waits until the keeper runs another reaper than `old` and waits again,
  // having logged or counted the replacement; that reaper.
  pid_t Replaced(const ReaperKeeper& k, pid_t old) {
    pid_t now = -1;
    EXPECT_TRUE(rt::testing::Eventually([&] { return (now = k.Pid()) > 0 && now != old; }, 10s));
    // The test's keeper is the newest: the process's may run too.
    EXPECT_TRUE(rt::testing::Eventually([] {
      std::string waiting;
      for (const rt::TaskInfo& t : rt::DumpTasks()) {
        if (t.name == kKeeperTask) waiting = t.waitingOn;
      }
      return !waiting.empty();
    }));
    return now;
  }

  std::shared_ptr<testing::JSONLogCapture> log = std::make_shared<testing::JSONLogCapture>();
};

// A reaper that reads nothing (stopped) leaves what it is told waiting in
// the agent's memory, up to a bound: starts and ends of groups never wait
// for it, and past the bound it is killed and another one started, with a
// warn line.
TEST_F(ReaperKeeperTest, OneThatReadsNothingIsReplacedOnceWhatWaitsReachesItsBound) {
  rt::FakeClock clock;  // still: the count alone decides
  Children children;
  ReaperKeeper k(clock, Logger());
  const ReaperTicket ticket = k.Pipe();
  const pid_t first = StopFirst(k, children);
  // Each group told by its leader and then over: the ends fill the pipe,
  // then wait.
  auto ends = std::async(std::launch::async, [&] {
    for (pid_t g = kNoGroup; g < kNoGroup + 20000; g++) {
      k.GroupStarted(g, ticket, true);
      k.GroupEnded(g);
    }
  });
  EXPECT_EQ(ends.wait_for(60s), std::future_status::ready) << "a start or an end waited for the reaper";
  children.reapers.push_back(Replaced(k, first));
  EXPECT_TRUE(rt::testing::Eventually([&] { return log->With(kNotRead).size() == 1; }, 20s));
  // The stopped one is gone, reaped.
  EXPECT_TRUE(testing::ProcStatFields(first).empty());
}

// A record the reaper has not read, in its socket or waiting in the agent's
// memory behind a full socket, makes the reaper be replaced once it has
// waited a second; the new one is told of every group that lives, those
// whose records waited included, and kills them when the agent ends.
TEST_F(ReaperKeeperTest, RecordLeftUnreadForASecondReplacesTheReaperToldOfEveryGroupThatLives) {
  struct Case {
    const char* name;
    int before;  // groups with no process told before the one that runs
  };
  const Case cases[] = {
      {"its record in the reaper's socket", 0},
      {"its record waiting in the agent's memory", 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log = std::make_shared<testing::JSONLogCapture>();
    rt::FakeClock clock;
    Children children;
    ReaperKeeper k(clock, Logger());
    const ReaperTicket ticket = k.Pipe();
    const pid_t first = StopFirst(k, children);
    const pid_t early = sleepingGroup(children);
    k.GroupStarted(early, ticket, false);
    for (int i = 0; i < c.before; i++) k.GroupStarted(kNoGroup + i, ticket, false);
    const pid_t late = sleepingGroup(children);
    k.GroupStarted(late, ticket, false);
    const pid_t second = ReplacedAfter(clock, k, first, 1s);
    children.reapers.push_back(second);
    EXPECT_TRUE(testing::ProcStatFields(first).empty()) << "the stopped one is killed and reaped";
    ASSERT_TRUE(rt::testing::Eventually([&] { return log->With(kNotRead).size() == 1; }));
    const auto line = log->With(kNotRead)[0];
    EXPECT_EQ(line["level"], "warn");
    EXPECT_EQ(line["pid"], first);
    EXPECT_EQ(line["newPid"], second);
    EXPECT_EQ(line["records"], c.before + 2);
    EXPECT_EQ(line["groups"], c.before + 2);
    EXPECT_EQ(line["count"], 1);
    // The agent's end: the new reaper kills both groups and ends.
    k.End();
    EXPECT_TRUE(killedBySigkill(early));
    EXPECT_TRUE(killedBySigkill(late));
    EXPECT_NE(reapedWithin(second, 10s), -1);
  }
}

// A reaper just started has ten seconds to say it runs before what it was
// told counts as unread: a loaded host can make a start last longer than a
// second, and a replacement would only start again.
TEST_F(ReaperKeeperTest, NewReaperHasTenSecondsToStart) {
  testing::TempDir dir("pivra-reaper");
  // Holds the pipe and never answers.
  const std::filesystem::path program = dir.path() / "mute";
  {
    std::ofstream out(program);
    out << "#!/bin/sh\nexec " << LookPath("sleep").value() << " 30\n";
  }
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  rt::FakeClock clock;
  Children children;
  ReaperKeeper k(clock, Logger(), program.string());
  const ReaperTicket ticket = k.Pipe();
  const pid_t first = k.Pid();
  ASSERT_GT(first, 0);
  children.reapers.push_back(first);
  k.GroupStarted(kNoGroup, ticket, false);
  children.reapers.push_back(ReplacedAfter(clock, k, first, 10s));
  ASSERT_TRUE(rt::testing::Eventually([&] { return log->With(kNotRead).size() == 1; }));
  EXPECT_EQ(log->With(kNotRead)[0]["records"], 1);
  EXPECT_FALSE(k.Runs());
}

// A reaper replaced again and again says so at most every 10 seconds, with
// the count since the line before; what is not said yet is said when the
// keeper ends.
TEST_F(ReaperKeeperTest, ReplacementsAreLoggedAtMostEveryTenSecondsWithTheirCount) {
  struct Case {
    const char* name;
    const char* message;
    bool stop;  // stopped with a record unread, else killed
  };
  const Case cases[] = {
      {"ended", kEnded, false},
      {"did not read", kNotRead, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log = std::make_shared<testing::JSONLogCapture>();
    rt::FakeClock clock;
    Children children;
    std::optional<ReaperKeeper> k(std::in_place, clock, Logger());
    const ReaperTicket ticket = k->Pipe();
    children.reapers.push_back(k->Pid());
    int told = 0;
    // Replaces the reaper once; `before` and `after`: the clock's timers
    // before and once the new reaper has read what it was told, the
    // deadline of the record left unread aside.
    auto replace = [&](size_t before, size_t after) {
      const pid_t old = k->Pid();
      if (c.stop) {
        ASSERT_TRUE(rt::testing::Eventually([&] { return k->Runs(); }));
        ASSERT_EQ(::kill(old, SIGSTOP), 0);
        k->GroupStarted(kNoGroup + told++, ticket, false);
        ASSERT_TRUE(clock.WaitForWaiters(before + 1));
        clock.Advance(1s);
      } else {
        ASSERT_EQ(::kill(old, SIGKILL), 0);
      }
      children.reapers.push_back(Replaced(*k, old));
      ASSERT_TRUE(rt::testing::Eventually([&] { return clock.Waiters() == after; }));
    };
    replace(0, 0);
    ASSERT_EQ(log->With(c.message).size(), 1u) << "the first at once";
    replace(0, 1);
    replace(1, 1);
    EXPECT_EQ(log->With(c.message).size(), 1u);
    clock.Advance(10s);
    ASSERT_EQ(log->With(c.message).size(), 2u);
    replace(0, 1);
    EXPECT_EQ(log->With(c.message).size(), 2u);
    k.reset();
    const auto lines = log->With(c.message);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["count"], 1);
    EXPECT_EQ(lines[1]["count"], 2);
    EXPECT_EQ(lines[2]["count"], 1);
    for (const auto& l : lines) EXPECT_EQ(l["level"], "warn");
    // The latest replacement's reapers.
    EXPECT_EQ(lines[2]["pid"], children.reapers[children.reapers.size() - 2]);
    EXPECT_EQ(lines[2]["newPid"], children.reapers.back());
  }
}

// A reaper that could not be started is tried again every second; once one
// runs, an info line says so, after the failures not said yet.
TEST_F(ReaperKeeperTest, ReaperRunningAgainAfterFailedStartsIsLoggedOnce) {
  const char* const kFailed = "Could not start the commands' reaper";
  const char* const kAgain = "The commands' reaper runs again after failed starts";
  testing::TempDir dir("pivra-reaper");
  const std::filesystem::path program = dir.path() / "reaper";
  rt::FakeClock clock;
  Children children;
  std::optional<ReaperKeeper> k(std::in_place, clock, Logger(), program.string());
  const ReaperTicket ticket = k->Pipe();
  EXPECT_FALSE(ticket.fd.valid());
  EXPECT_EQ(k->Pid(), -1);
  // A group started meanwhile is told to the one that runs at last.
  const pid_t group = sleepingGroup(children);
  k->GroupStarted(group, ticket, false);
  ASSERT_TRUE(rt::testing::Eventually([&] { return log->With(kFailed).size() == 1; }));
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(clock.WaitForWaiters(1));
    clock.Advance(1s);
  }
  ASSERT_TRUE(rt::testing::Eventually([&] { return clock.Waiters() == 2; }));  // the next try and the log
  EXPECT_EQ(k->Pid(), -1);
  std::filesystem::create_symlink(std::filesystem::read_symlink("/proc/self/exe"), program);
  clock.Advance(1s);
  const pid_t reaper = Replaced(*k, -1);
  children.reapers.push_back(reaper);
  ASSERT_TRUE(rt::testing::Eventually([&] { return log->With(kAgain).size() == 1; }));
  const auto lines = log->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["message"], kFailed);
  EXPECT_EQ(lines[0]["level"], "error");
  EXPECT_EQ(lines[0]["count"], 1);
  EXPECT_THAT(lines[0]["error"].get<std::string>(), HasSubstr("no such file or directory"));
  EXPECT_EQ(lines[1]["message"], kFailed);
  EXPECT_EQ(lines[1]["count"], 2);
  EXPECT_EQ(lines[2]["level"], "info");
  EXPECT_EQ(lines[2]["failures"], 3);
  EXPECT_EQ(lines[2]["pid"], reaper);
  EXPECT_EQ(lines[2]["groups"], 1);
  k.reset();
  EXPECT_EQ(log->Lines().size(), 3u);
  EXPECT_TRUE(killedBySigkill(group));
  EXPECT_NE(reapedWithin(reaper, 10s), -1);
}

// The settings of one section of a systemd unit as systemd reads them: the
// last assignment of a key wins, "#" and ";" start comments.
std::map<std::string, std::string> unitSection(const std::string& text, const std::string& section) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string current;
  const auto trim = [](std::string v) {
    v.erase(0, v.find_first_not_of(" \t"));
    v.erase(v.find_last_not_of(" \t\r") + 1);
    return v;
  };
  for (std::string line; std::getline(in, line);) {
    line = trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      current = line.substr(1, line.size() - 2);
      continue;
    }
    const size_t eq = line.find('=');
    if (current == section && eq != std::string::npos) out[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
  }
  return out;
}

// A stop through the service manager lets the agent end its own commands:
// SIGTERM to the agent alone (a command the manager signalled itself would
// end before the agent ends it, and be logged as a failure), then SIGKILL
// to whatever of the service is left once the agent has exited.
TEST(ServiceUnit, StopSignalsTheAgentAloneAndKillsWhatIsLeftAfterIt) {
  const std::string unit = testing::ReadFile(PIVRA_SERVICE_UNIT);
  ASSERT_FALSE(unit.empty()) << PIVRA_SERVICE_UNIT;
  auto service = unitSection(unit, "Service");
  ASSERT_TRUE(service.contains("ExecStart")) << unit;
  EXPECT_EQ(service["KillMode"], "mixed");
  // The agent's stop signal and the final kill are the manager's defaults.
  EXPECT_THAT(service["KillSignal"], ::testing::AnyOf("", "SIGTERM"));
  EXPECT_THAT(service["SendSIGKILL"], ::testing::AnyOf("", "yes", "true", "on", "1"));
}

// The same output, cut into pieces at every place, splits the same way.
TEST(LineSplitter, LinesDoNotDependOnHowTheStreamIsCut) {
  struct Case {
    const char* name;
    std::string input;
    int64_t max;
    std::vector<std::string> lines;
    std::vector<int64_t> truncated;
  };
  const Case cases[] = {
      {"plain, empty and unterminated", "a\n\nbc\nd", 4, {"a", "", "bc", "d"}, {}},
      {"CR LF and a lone CR", "ab\r\nc\rd\n", 4, {"ab", "c\rd"}, {}},
      {"line of exactly max with CR LF", "abcd\r\nx\n", 4, {"abcd", "x"}, {}},
      {"too long, cut and the rest dropped", "abcdefg\nxy\n", 4, {"abcd", "xy"}, {7}},
      {"too long at the end", "ab\nabcdefg", 4, {"ab", "abcd"}, {7}},
      {"max plus one at the end", "abcde", 4, {"abcd"}, {5}},
      {"nothing", "", 4, {}, {}},
  };
  for (const Case& c : cases) {
    for (size_t cut = 0; cut <= c.input.size(); cut++) {
      SCOPED_TRACE(std::string(c.name) + ", cut at " + std::to_string(cut));
      std::vector<std::string> lines;
      std::vector<int64_t> truncated;
      lineSplitter s(
          c.max, [&](std::string_view l) { lines.emplace_back(l); }, [&](int64_t n) { truncated.push_back(n); });
      const std::string_view in(c.input);
      s.Write(in.substr(0, cut));
      for (char ch : in.substr(cut)) s.Write(std::string_view(&ch, 1));
      s.Finish();
      EXPECT_EQ(lines, c.lines);
      EXPECT_EQ(truncated, c.truncated);
    }
  }
}

}  // namespace
}  // namespace pivra::cmds
