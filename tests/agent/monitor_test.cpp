// The `monitor` command end to end: the real dashboard in tmux (send-keys
// to type, capture-pane to read) on a running agent with a file source, a
// syslog source and two sinks delivering to the fake receiver; an agent
// stopped and started again under it; and the refusals before any screen.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/receiver_agent.h"
#include "sources/syslog/harness.h"

namespace {

namespace fs = std::filesystem;
using pivra::testing::Agent;
using pivra::testing::Count;
using pivra::testing::Outcome;
using pivra::testing::RunToEnd;
using pivra::testing::WriteFile;
using ::testing::HasSubstr;

std::string Quote(const std::string& s) { return "'" + s + "'"; }

// What a shell command printed (standard error included).
std::string Run(const std::string& cmd) { return pivra::testing::RunShell(cmd + " 2>&1").out; }

// A tmux server of its own (its own socket, no user configuration) with
// one window running a shell.
class Tmux {
 public:
  Tmux(const fs::path& dir, int width, int height) : socket_((dir / "tmux.sock").string()) {
    Run(fmt::format("tmux -S {} -f /dev/null new-session -d -s mon -x {} -y {} 'sh'", Quote(socket_), width, height));
  }
  ~Tmux() { Run(fmt::format("tmux -S {} kill-server", Quote(socket_))); }

  // Keys as tmux names them ("j", "Enter"), or literal text.
  void Keys(const std::string& keys) { Run(fmt::format("tmux -S {} send-keys -t mon {}", Quote(socket_), keys)); }
  void Type(const std::string& text) {
    Run(fmt::format("tmux -S {} send-keys -t mon -l {}", Quote(socket_), Quote(text)));
  }
  void Resize(int width, int height) {
    Run(fmt::format("tmux -S {} resize-window -t mon -x {} -y {}", Quote(socket_), width, height));
  }
  std::string Screen() { return Run(fmt::format("tmux -S {} capture-pane -p -t mon", Quote(socket_))); }

  // The screen once `ok` holds for it and the next capture shows the same
  // (a capture can fall in the middle of a redraw); the last screen (and a
  // failure) after 15 s.
  template <typename Pred>
  std::string WaitFor(Pred ok, const std::string& what) {
    std::string s;
    for (int i = 0; i < 300; i++) {
      s = Screen();
      if (ok(s)) {
        usleep(50 * 1000);
        if (Screen() == s) return s;
        continue;
      }
      usleep(50 * 1000);
    }
    ADD_FAILURE() << "screen never showed " << what << ":\n" << s;
    return s;
  }
  std::string WaitForText(const std::string& text) {
    return WaitFor([&](const std::string& s) { return s.find(text) != std::string::npos; }, Quote(text));
  }

 private:
  std::string socket_;
};

// The line of `screen` that holds `text`; "" when none does.
std::string LineWith(const std::string& screen, const std::string& text) {
  size_t at = screen.find(text);
  if (at == std::string::npos) return "";
  const size_t start = screen.rfind('\n', at);
  const size_t end = screen.find('\n', at);
  return screen.substr(start == std::string::npos ? 0 : start + 1,
                       end == std::string::npos ? std::string::npos : end - (start == std::string::npos ? 0 : start + 1));
}

class MonitorTest : public pivra::testing::ReceiverAgentTest {
 protected:
  MonitorTest() : ReceiverAgentTest("monitor-token") {}

  void SetUp() override {
    ReceiverAgentTest::SetUp();
    if (!Ready()) return;
    fs::create_directories(dir_ / "logs");
    std::string lines;
    for (int i = 0; i < 20; i++) lines += fmt::format("line {}\n", i);
    WriteFile(dir_ / "logs" / "app.log", lines);
    cfg_ = dir_ / "agent.yaml";
    WriteFile(cfg_, fmt::format(R"(dataDirectory: {data}
sources:
  app-logs:
    type: file
    include: {logs}/*.log
    sink: main
  net:
    type: syslog
    mode: udp
    bind: 127.0.0.1
    port: {port}
    sink: second
sinks:
  main:
    type: hec
    url: {url}
    token: monitor-token
    queue:
      type: memory
      maxLimitInMB: 8
  second:
    type: hec
    url: {url}
    token: monitor-token
)",
                                fmt::arg("data", data_.string()), fmt::arg("logs", (dir_ / "logs").string()),
                                fmt::arg("port", pivra::testing::FreePort(SOCK_DGRAM)), fmt::arg("url", fake_->URL())));
  }

  std::unique_ptr<Agent> StartAgent() {
    auto a = std::make_unique<Agent>(dir_, std::vector<std::string>{"--cfg", cfg_.string(), "--allow-insecure-http"});
    EXPECT_TRUE(pivra::testing::PollUntil([&] { return fs::exists(data_ / "api.socket"); }));
    return a;
  }

  fs::path cfg_;
};

TEST_F(MonitorTest, DashboardInTmux) {
  auto agent = StartAgent();
  ASSERT_TRUE(fake_->WaitForEvents(20, std::chrono::seconds(30)));
  Tmux tmux(dir_, 100, 30);
  tmux.Type(fmt::format("echo SHELL-BEFORE; {} monitor --cfg {}; echo MONITOR-EXIT=$?", pivra::testing::kAgentBinary,
                        cfg_.string()));
  tmux.Keys("Enter");

  // The components, each sink with its queue and its sources. The version
  // comes from its own request, which may be answered after the metrics.
  std::string s = tmux.WaitFor(
      [](const std::string& s) {
        return s.find("2 sources and 2 sinks") != std::string::npos && s.find("syslog source") != std::string::npos &&
               s.find(" (version ") != std::string::npos;
      },
      "the components and the version");
  EXPECT_THAT(s, HasSubstr(" Quorvane Collector (version "));
  EXPECT_THAT(LineWith(s, "app-logs"), HasSubstr("file source"));
  EXPECT_THAT(LineWith(s, " main "), HasSubstr("hec sink"));
  EXPECT_THAT(LineWith(s, " second "), HasSubstr("hec sink"));
  EXPECT_EQ(Count(s, "memory queue"), 2u);
  EXPECT_THAT(s, HasSubstr("(B)ucket: 1m/5m/15m/mean   (P)ercentile: 99.9/99/95/75/50"));
  EXPECT_THAT(s, HasSubstr("Sink: main"));

  // The selection moves and the details follow: the queue, then the file
  // source.
  tmux.Keys("j");
  tmux.WaitForText("Queue");
  tmux.Keys("j");
  s = tmux.WaitForText("Source: app-logs");
  EXPECT_THAT(s, HasSubstr("Active files:"));

  // Help replaces table and details, and goes again.
  tmux.Keys("h");
  // tmux may catch the screen between the table's erasure and the help's
  // drawing: wait for the help's scroll bar, which the table never shows.
  s = tmux.WaitFor(
      [](const std::string& s) { return s.find("── Details") == std::string::npos && s.find("▒") != std::string::npos; },
      "the help with its scroll bar");
  EXPECT_THAT(s, Not(HasSubstr("Source: app-logs")));
  tmux.Keys("h");
  tmux.WaitForText("── Details");

  // A wider window widens the details rule by as much.
  const size_t ruleBefore = Count(LineWith(tmux.Screen(), "── Details"), "─");
  tmux.Resize(120, 30);
  s = tmux.WaitFor(
      [&](const std::string& s) { return Count(LineWith(s, "── Details"), "─") == ruleBefore + 20; },
      "the rule 20 cells wider");

  // "q" gives the shell back, with what it showed before.
  tmux.Keys("q");
  s = tmux.WaitForText("MONITOR-EXIT=0");
  EXPECT_THAT(s, HasSubstr("SHELL-BEFORE"));
  EXPECT_THAT(s, ::testing::Not(HasSubstr("Quorvane Collector")));
}

// Connected by its socket's address rather than through the file.
TEST_F(MonitorTest, AgentStoppedAndStartedAgain) {
  auto agent = StartAgent();
  Tmux tmux(dir_, 100, 30);
  tmux.Type(fmt::format("{} monitor --connect unix:{}; echo MONITOR-EXIT=$?", pivra::testing::kAgentBinary,
                        (data_ / "api.socket").string()));
  tmux.Keys("Enter");
  tmux.WaitForText("2 sources and 2 sinks");

  // Stopped: the footer shows the client's error on a line of its own, the
  // last picture stays.
  agent->Signal(SIGTERM);
  ASSERT_EQ(agent->Wait(), 0);
  std::string s = tmux.WaitForText(" Error: ");
  EXPECT_THAT(LineWith(s, " Error: "), HasSubstr("could not send request"));
  EXPECT_THAT(s, HasSubstr("2 sources and 2 sinks"));
  EXPECT_THAT(s, HasSubstr("app-logs"));

  // Started again: the next fetch finds it and the error goes.
  agent = StartAgent();
  s = tmux.WaitFor([](const std::string& s) { return s.find(" Error: ") == std::string::npos; }, "no error");
  EXPECT_THAT(s, HasSubstr("app-logs"));
  tmux.Keys("q");
  tmux.WaitForText("MONITOR-EXIT=0");
}

TEST_F(MonitorTest, RefusedBeforeAnyScreen) {
  const struct {
    std::string config;
    std::string message;
  } cases[] = {
      {"api:\n  enabled: false\n", "missing 'api' section"},
      // Refused by the configuration reader on this system, before any dialer.
      {"api:\n  listener:\n    type: named_pipe\n", "invalid configuration"},
  };
  for (const auto& c : cases) {
    WriteFile(dir_ / "refused.yaml", c.config);
    Outcome r = RunToEnd(dir_, {"monitor", "--cfg", (dir_ / "refused.yaml").string()});
    EXPECT_THAT(r.out, HasSubstr(c.message)) << r.err;
    EXPECT_THAT(r.err, HasSubstr("Error: " + c.message));
  }
  Outcome missing = RunToEnd(dir_, {"monitor"});
  EXPECT_THAT(missing.err, HasSubstr("Error: at least one of the flags in the group [cfg connect] is required"));
  Outcome both = RunToEnd(dir_, {"monitor", "--cfg", cfg_.string(), "--connect", "unix:/nowhere"});
  EXPECT_THAT(both.err, HasSubstr("Error: if any flags in the group [cfg connect] are set none of the others can be"));
  Outcome unreadable = RunToEnd(dir_, {"monitor", "--cfg", (dir_ / "absent.yaml").string()});
  EXPECT_THAT(unreadable.out, HasSubstr("absent.yaml"));
}

}  // namespace
