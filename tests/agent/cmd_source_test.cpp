// The agent binary with command sources, and how their children end with
// it: killed with SIGKILL, the agent takes every process of its commands'
// groups along (a streaming command and a scheduled run in progress, both
// ignoring SIGPIPE and SIGTERM, each with a child of its own), and the
// agent started again right away runs one copy of the streaming command;
// the process that does this is replaced as soon as it ends, runs under
// its own command line, and a stopped one holds back no command and no
// stop, nor keeps what it is told unread for long; at a SIGTERM, the
// commands it ends are no failures.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "receiver_agent.h"
#include "support/proc.h"

namespace {

namespace fs = std::filesystem;
using pivra::testing::Agent;
using pivra::testing::Count;
using pivra::testing::PollUntil;
using pivra::testing::WriteFile;

// The processes whose /proc directory `keep` accepts.
template <typename Keep>
std::vector<pid_t> Processes(Keep keep) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") == std::string::npos && keep(it->path())) out.push_back(std::stoi(name));
  }
  return out;
}

// The live (not zombie) processes of process group `pgid`.
std::vector<pid_t> GroupMembers(pid_t pgid) {
  return Processes([&](const fs::path& dir) {
    const std::vector<std::string> f = pivra::testing::StatFields(dir / "stat");
    // Field 3 is the state, field 5 the process group.
    return f.size() >= 3 && f[0] != "Z" && f[2] == std::to_string(pgid);
  });
}

// The process ids a script wrote, one a line: each run's leader, whose id
// is its group's.
std::vector<pid_t> Leaders(const fs::path& p) {
  std::vector<pid_t> out;
  std::istringstream in(pivra::testing::ReadFile(p));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(std::stoi(line));
  }
  return out;
}

class CmdSourceAgentTest : public pivra::testing::ReceiverAgentTest {
 protected:
  CmdSourceAgentTest() : ReceiverAgentTest("cmd-token") {}

  void SetUp() override {
    ReceiverAgentTest::SetUp();
    if (!Ready()) return;
    fs::create_directories(dir_ / "cmds");
    // Deaf to SIGPIPE and SIGTERM, each with a child as deaf that writes on.
    const std::string deaf = "trap '' PIPE TERM HUP INT";
    WriteFile(script("stream"), fmt::format("echo $$ >> {0}\n{1}\n( {1}; while :; do echo child; sleep 0.2; done ) &\n"
                                            "while :; do echo tick; sleep 0.2; done\n",
                                            pids("stream").string(), deaf));
    WriteFile(script("sched"), fmt::format("echo $$ >> {0}\n{1}\n( {1}; while :; do sleep 0.2; done ) &\n"
                                           "echo started; while :; do sleep 0.2; done\n",
                                           pids("sched").string(), deaf));
    // The same, killed at the end of its 2 s and started again at once.
    WriteFile(script("turns"), fmt::format("echo $$ >> {0}\n{1}\n( {1}; while :; do sleep 0.2; done ) &\n"
                                           "while :; do sleep 0.2; done\n",
                                           pids("turns").string(), deaf));
    // A run that fails at once: its failure is logged when it happens, and
    // the stop that comes during the wait for the next run is none.
    WriteFile(script("fails"), fmt::format("echo $$ >> {}\nexit 3\n", pids("fails").string()));
    // And a child started every second, which writes its id down.
    WriteFile(script("often"), fmt::format("echo $$ >> {}\n", pids("often").string()));
    Configure({"stream", "sched", "fails"}, 1);
  }

  // The agent's configuration: the commands named, and `often` sources
  // that each start `often` every second.
  void Configure(const std::vector<std::string>& names, int often) {
    std::string sources;
    auto add = [&](const std::string& name, const std::string& file, const char* mode) {
      sources += fmt::format("  {}:\n    type: cmd\n    mode: {}\n    cmd: sh\n    args: [{}]\n    sink: hec\n", name,
                             mode, script(file.c_str()).string());
    };
    for (const std::string& n : names) {
      add(n, n, n == "stream" ? "streaming" : n == "turns" ? "scheduled\n    interval: 2" : "scheduled\n    interval: 3600");
    }
    for (int i = 0; i < often; i++) add(fmt::format("often{}", i), "often", "scheduled\n    interval: 1");
    cfg_ = dir_ / "agent.yaml";
    WriteFile(cfg_, fmt::format("dataDirectory: {}\nsources:\n{}sinks:\n  hec:\n    type: hec\n    url: {}\n"
                                "    token: {}\n",
                                data_.string(), sources, fake_->URL(), token_));
  }

  fs::path script(const char* name) const { return dir_ / "cmds" / (std::string(name) + ".sh"); }
  fs::path pids(const char* name) const { return dir_ / "cmds" / (std::string(name) + ".pids"); }

  Agent Start() { return Agent(dir_, {"--cfg", cfg_.string(), "--log-level", "info", "--allow-insecure-http"}); }

  // Once the n-th run of each command is under way: the streaming and the
  // scheduled one with their child forked, the failing one written down.
  bool Running(size_t n) {
    return PollUntil([&] {
      for (const char* name : {"stream", "sched"}) {
        const std::vector<pid_t> l = Leaders(pids(name));
        if (l.size() < n || GroupMembers(l.back()).size() < 2) return false;
      }
      return Leaders(pids("fails")).size() >= n;
    });
  }

  // Every process of every group any run of the commands had.
  std::vector<pid_t> Left() {
    std::vector<pid_t> out;
    for (const char* name : {"stream", "sched", "turns"}) {
      for (pid_t g : Leaders(pids(name))) {
        for (pid_t p : GroupMembers(g)) out.push_back(p);
      }
    }
    return out;
  }

  // The reapers of this test's agents (the tests run one agent at a time):
  // live processes of the agent's program under that name.
  // The reapers of `a` (its children): other tests' agents, run at the
  // same time, have theirs.
  static std::vector<pid_t> Reapers(const Agent& a) {
    const fs::path binary = fs::canonical(pivra::testing::kAgentBinary);
    const std::string parent = std::to_string(a.pid());
    return Processes([&](const fs::path& dir) {
      std::error_code ec;
      const std::vector<std::string> f = pivra::testing::StatFields(dir / "stat");
      return f.size() > 1 && f[0] != "Z" && f[1] == parent &&
             pivra::testing::ReadFile(dir / "comm") == "pivra-reaper\n" && fs::read_symlink(dir / "exe", ec) == binary;
    });
  }

  // The processes whose command line holds the configuration's path, as
  // `pgrep -f` would find them.
  std::vector<pid_t> MatchingTheConfigPath() {
    return Processes([&](const fs::path& dir) {
      return pivra::testing::ReadFile(dir / "cmdline").find(cfg_.string()) != std::string::npos;
    });
  }

  static bool Alive(pid_t p) {
    const std::vector<std::string> f = pivra::testing::ProcStatFields(p);
    return !f.empty() && f[0] != "Z";
  }

  void TearDown() override {
    for (pid_t p : Left()) ::kill(p, SIGKILL);
    ReceiverAgentTest::TearDown();
  }

  fs::path cfg_;
};

TEST_F(CmdSourceAgentTest, KilledAgentTakesItsCommandsGroupsAlongAndARestartRunsOneCopy) {
  if (!Ready()) return;
  {
    Agent first = Start();
    ASSERT_TRUE(Running(1)) << first.Stderr();
    first.Signal(SIGKILL);
    ASSERT_EQ(first.Wait(), 128 + SIGKILL);
  }
  // Started again at once, as a supervisor would.
  Agent second = Start();
  const pid_t oldStream = Leaders(pids("stream")).at(0), oldSched = Leaders(pids("sched")).at(0);
  EXPECT_TRUE(PollUntil([&] { return GroupMembers(oldStream).empty() && GroupMembers(oldSched).empty(); }))
      << "left of the killed agent's commands: " << GroupMembers(oldStream).size() << " and "
      << GroupMembers(oldSched).size();
  ASSERT_TRUE(Running(2)) << second.Stderr();
  // One copy of the streaming command: the second agent's.
  std::set<pid_t> streaming;
  for (pid_t g : Leaders(pids("stream"))) {
    if (!GroupMembers(g).empty()) streaming.insert(g);
  }
  EXPECT_EQ(streaming, std::set<pid_t>{Leaders(pids("stream")).back()});
  second.Signal(SIGTERM);
  EXPECT_EQ(second.Wait(), 0) << second.Stderr();
  EXPECT_TRUE(PollUntil([&] { return Left().empty(); })) << Left().size() << " processes left";
}

// No command starts after the reaper is killed (the streaming one runs on,
// the scheduled ones wait an hour): the agent replaces it at once, says so,
// and the new one knows the groups that live. The reaper's command line is
// its name alone, so a pattern that matches the agent's misses it.
TEST_F(CmdSourceAgentTest, ReaperThatDiedIsReplacedAtOnceAndToldOfTheGroupsThatLive) {
  if (!Ready()) return;
  Configure({"stream", "sched", "fails"}, 0);
  Agent a = Start();
  ASSERT_TRUE(Running(1)) << a.Stderr();
  std::vector<pid_t> first;
  ASSERT_TRUE(PollUntil([&] { return (first = Reapers(a)).size() == 1; }));
  EXPECT_EQ(pivra::testing::ReadFile(fs::path("/proc") / std::to_string(first[0]) / "cmdline"),
            std::string("pivra-reaper") + '\0');
  EXPECT_EQ(MatchingTheConfigPath(), std::vector<pid_t>{a.pid()});
  ::kill(first[0], SIGKILL);
  std::vector<pid_t> now;
  ASSERT_TRUE(PollUntil([&] {
    now = Reapers(a);
    return now.size() == 1 && now[0] != first[0];
  })) << a.Stderr();
  ASSERT_TRUE(a.WaitForStderr("The commands' reaper ended; started another, told of the groups that live"))
      << a.Stderr();
  // The program started again: a copy of the agent would keep its command
  // line.
  const fs::path proc = fs::path("/proc") / std::to_string(now[0]);
  EXPECT_EQ(pivra::testing::ReadFile(proc / "cmdline"), std::string("pivra-reaper") + '\0');
  EXPECT_EQ(fs::read_symlink(proc / "exe"), fs::read_symlink(fs::path("/proc") / std::to_string(a.pid()) / "exe"));
  EXPECT_EQ(Leaders(pids("stream")).size(), 1u) << "no command started meanwhile";
  a.Signal(SIGKILL);
  ASSERT_EQ(a.Wait(), 128 + SIGKILL);
  // The groups that lived when it started are known to it.
  EXPECT_TRUE(PollUntil([&] { return Left().empty(); })) << Left().size() << " processes left";
  EXPECT_TRUE(PollUntil([&] { return !Alive(now[0]); }));
}

// A stopped reaper reads nothing: what it is told waits until it is
// replaced, and commands start and end as before; a SIGTERM then ends the
// agent cleanly and in its usual time, and nothing of its reapers is left.
TEST_F(CmdSourceAgentTest, StoppedReaperHoldsBackNoCommandAndNoStop) {
  if (!Ready()) return;
  constexpr int kOften = 40;
  Configure({"stream"}, kOften);
  Agent a = Start();
  ASSERT_TRUE(PollUntil([&] { return Leaders(pids("often")).size() >= kOften; })) << a.Stderr();
  std::vector<pid_t> reaper;
  ASSERT_TRUE(PollUntil([&] { return (reaper = Reapers(a)).size() == 1; }));
  ASSERT_EQ(::kill(reaper[0], SIGSTOP), 0);
  // Two records a run: far more than its pipe holds (some 400).
  const size_t before = Leaders(pids("often")).size();
  EXPECT_TRUE(PollUntil([&] { return Leaders(pids("often")).size() >= before + 600; }))
      << Leaders(pids("often")).size() - before << " runs started after the reaper stopped";
  const auto asked = std::chrono::steady_clock::now();
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(), 0) << a.Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
  const std::string log = a.Stderr();
  EXPECT_EQ(Count(log, "\"level\":\"error\""), 0u) << log;
  EXPECT_EQ(Count(log, "Graceful shutdown aborted"), 0u) << log;
  EXPECT_TRUE(PollUntil([&] { return !Alive(reaper[0]); }));
  EXPECT_TRUE(PollUntil([&] { return Left().empty(); })) << Left().size() << " processes left";
}

// Once a stopped reaper's socket is full, what it is told of new groups
// waits in the agent's memory; a record left unread for a second has the
// reaper killed and another one started, told of every group that lives.
// So a kill -9 of the agent leaves no group behind, those started after
// the socket filled included.
TEST_F(CmdSourceAgentTest, KilledAgentWhoseReaperWasStoppedLeavesNoGroupBehind) {
  if (!Ready()) return;
  constexpr int kOften = 40;
  Configure({"stream", "turns"}, kOften);
  Agent a = Start();
  ASSERT_TRUE(PollUntil([&] { return Leaders(pids("often")).size() >= kOften && !Leaders(pids("turns")).empty(); }))
      << a.Stderr();
  std::vector<pid_t> reaper;
  ASSERT_TRUE(PollUntil([&] { return (reaper = Reapers(a)).size() == 1; }));
  ASSERT_EQ(::kill(reaper[0], SIGSTOP), 0);
  // Two records a run: more than its socket holds (some 280).
  const size_t before = Leaders(pids("often")).size();
  ASSERT_TRUE(PollUntil([&] { return Leaders(pids("often")).size() >= before + 200; })) << a.Stderr();
  // And a run of `turns` started after that, its child forked.
  const size_t turns = Leaders(pids("turns")).size();
  ASSERT_TRUE(PollUntil([&] {
    const std::vector<pid_t> l = Leaders(pids("turns"));
    return l.size() > turns && GroupMembers(l.back()).size() >= 2;
  })) << a.Stderr();
  a.Signal(SIGKILL);
  ASSERT_EQ(a.Wait(), 128 + SIGKILL);
  EXPECT_TRUE(PollUntil([&] { return Left().empty(); })) << Left().size() << " processes left";
  EXPECT_TRUE(PollUntil([&] { return !Alive(reaper[0]); }));
  EXPECT_EQ(Count(a.Stderr(), "The commands' reaper did not read; killed it and started another"), 1u) << a.Stderr();
}

TEST_F(CmdSourceAgentTest, StopEndsTheCommandsItKillsQuietly) {
  if (!Ready()) return;
  Agent a = Start();
  ASSERT_TRUE(Running(1)) << a.Stderr();
  ASSERT_TRUE(PollUntil([&] { return Count(a.Stderr(), "Error during cmd execution") >= 1; })) << a.Stderr();
  a.Signal(SIGTERM);
  ASSERT_EQ(a.Wait(), 0) << a.Stderr();
  const std::string log = a.Stderr();
  EXPECT_EQ(Count(log, "\"level\":\"error\""), 0u) << log;
  EXPECT_EQ(Count(log, "pipeline failed"), 0u) << log;
  // The one failure is the failing command's own exit, at warn.
  EXPECT_EQ(Count(log, "Error during cmd execution"), 1u) << log;
  const size_t at = log.find("Error during cmd execution");
  const std::string line = log.substr(log.rfind('\n', at) + 1, log.find('\n', at) - log.rfind('\n', at) - 1);
  EXPECT_NE(line.find("\"level\":\"warn\""), std::string::npos) << line;
  EXPECT_NE(line.find("exit status 3"), std::string::npos) << line;
  EXPECT_EQ(Count(log, "signal: killed"), 0u) << log;
  EXPECT_TRUE(PollUntil([&] { return Left().empty(); })) << Left().size() << " processes left";
}

}  // namespace
