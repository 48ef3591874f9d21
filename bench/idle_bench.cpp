// The CPU an idle agent uses: the real agent binary with a file source on 50
// files nobody writes to, syslog sources on TCP and UDP that nobody sends
// to, and an HEC sink with a disk queue whose URL refuses connections (with
// nothing to send it never tries). Once both syslog listeners are up and
// start-up has settled, it prints the agent's CPU seconds (utime + stime of
// /proc/PID/stat) over the measured span, and as a share of one core.
//
// Reference in the same run: an idle `sleep` started beside the agent and
// measured over the same span, which shows what the clock tick of this
// machine's accounting reads for a process that does nothing. Target: the
// agent under 0.2 % of a core.
//
//   idle_bench [seconds]   (default 30)
//
// PIVRA_IDLE_BENCH_AGENT runs another agent binary than the one of this
// build. The agent's files live in a fresh directory under $TMPDIR (or
// /tmp), removed at the end.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "support/loopback_socket.h"
#include "support/proc.h"
#include "support/spawn.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using pivra::testing::ProcCPUSeconds;
using pivra::testing::ReadFile;

constexpr int kFiles = 50;
constexpr auto kStartPatience = 60s;
// After the listeners are up: start-up's last lines and first file scans.
constexpr auto kSettle = 3s;

fs::path gDir;
pid_t gAgent = -1;
pid_t gSleep = -1;

// Sends sig, and SIGKILL when the child has not ended 30 s later.
void StopChild(pid_t& pid, int sig) {
  if (pid <= 0) return;
  ::kill(pid, sig);
  const auto end = Clock::now() + 30s;
  while (::waitpid(pid, nullptr, WNOHANG) != pid) {
    if (Clock::now() >= end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  pid = -1;
}

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "idle_bench: %s\n", why.c_str());
  StopChild(gAgent, SIGKILL);
  StopChild(gSleep, SIGKILL);
  std::error_code ec;
  if (!gDir.empty()) fs::remove_all(gDir, ec);
  std::exit(1);
}

// A port on 127.0.0.1 that was free a moment ago.
int FreePort(int type) {
  const int port = pivra::testing::FreePort(type);
  if (port == 0) Fail("could not find a free port");
  return port;
}

pid_t Start(std::vector<std::string> argv, const fs::path& log) {
  auto pid = pivra::testing::SpawnLogged(std::move(argv), log.string());
  if (!pid) Fail(fmt::format("could not start a process: errno {}", pid.error()));
  return *pid;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 30;
  if (argc > 1) {
    const std::string_view s(argv[1]);
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), seconds);
    if (ec != std::errc() || end != s.data() + s.size() || seconds <= 0) {
      Fail(fmt::format("the span must be a positive number of seconds, not {}", s));
    }
  }
  std::string agent = PIVRA_AGENT_BINARY;
  if (const char* env = std::getenv("PIVRA_IDLE_BENCH_AGENT"); env != nullptr && *env != '\0') agent = env;

  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = (tmp != nullptr && *tmp != '\0' ? std::string(tmp) : std::string("/tmp")) + "/idle-bench-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) Fail(fmt::format("could not create a directory from {}", tmpl));
  gDir = tmpl;
  fs::create_directories(gDir / "data");
  fs::create_directories(gDir / "logs");
  for (int i = 0; i < kFiles; i++) std::ofstream(gDir / "logs" / fmt::format("app-{:02d}.log", i));

  const int tcpPort = FreePort(SOCK_STREAM);
  const int udpPort = FreePort(SOCK_DGRAM);
  const int refusingPort = FreePort(SOCK_STREAM);
  const fs::path cfg = gDir / "agent.yaml";
  std::ofstream(cfg) << fmt::format(
      "dataDirectory: {data}\n"
      "logLevel: info\n"
      "sources:\n"
      "  files:\n"
      "    type: file\n"
      "    include: [{logs}/*.log]\n"
      "    sink: refusing\n"
      "  tcp-in:\n"
      "    type: syslog\n"
      "    mode: tcp\n"
      "    bind: 127.0.0.1\n"
      "    port: {tcp}\n"
      "    sink: refusing\n"
      "  udp-in:\n"
      "    type: syslog\n"
      "    mode: udp\n"
      "    bind: 127.0.0.1\n"
      "    port: {udp}\n"
      "    sink: refusing\n"
      "sinks:\n"
      "  refusing:\n"
      "    type: hec\n"
      "    url: http://127.0.0.1:{refusing}\n"
      "    token: idle-bench-token\n"
      "    queue:\n"
      "      type: disk\n"
      "      maxLimitInMB: 64\n",
      fmt::arg("data", (gDir / "data").string()), fmt::arg("logs", (gDir / "logs").string()),
      fmt::arg("tcp", tcpPort), fmt::arg("udp", udpPort), fmt::arg("refusing", refusingPort));

  const fs::path agentLog = gDir / "agent.log";
  gAgent = Start({agent, "--cfg", cfg.string(), "--allow-insecure-http"}, agentLog);
  gSleep = Start({"/bin/sleep", "3600"}, gDir / "sleep.log");
  const auto giveUp = Clock::now() + kStartPatience;
  for (;;) {
    const std::string log = ReadFile(agentLog);
    if (log.find("Syslog listening on TCP") != std::string::npos &&
        log.find("Syslog listening on UDP") != std::string::npos) {
      break;
    }
    if (::waitpid(gAgent, nullptr, WNOHANG) == gAgent) {
      gAgent = -1;
      Fail(fmt::format("the agent ended during start-up; its log:\n{}", log));
    }
    if (Clock::now() >= giveUp) Fail(fmt::format("the agent's listeners did not come up; its log:\n{}", log));
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(kSettle);

  const double agent0 = ProcCPUSeconds(gAgent), sleep0 = ProcCPUSeconds(gSleep);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double agentCPU = ProcCPUSeconds(gAgent) - agent0, sleepCPU = ProcCPUSeconds(gSleep) - sleep0;
  const double span = std::chrono::duration<double>(Clock::now() - t0).count();
  if (agent0 < 0 || ::waitpid(gAgent, nullptr, WNOHANG) == gAgent) {
    gAgent = -1;
    Fail(fmt::format("the agent ended while idle; its log:\n{}", ReadFile(agentLog)));
  }

  std::printf("agent: %s\n", agent.c_str());
  std::printf("idle for %.1f s: %d files, syslog TCP and UDP, disk queue, a refusing sink\n\n", span, kFiles);
  std::printf("%-28s %10s %12s\n", "process", "CPU s", "% of a core");
  std::printf("%-28s %10.2f %12.3f\n", "agent", agentCPU, 100 * agentCPU / span);
  std::printf("%-28s %10.2f %12.3f\n", "reference: idle sleep", sleepCPU, 100 * sleepCPU / span);
  std::printf("\ntarget: the agent under 0.2 %% of a core (%.2f CPU s over %.0f s).\n", 0.002 * span, span);

  StopChild(gAgent, SIGTERM);
  StopChild(gSleep, SIGKILL);
  std::error_code ec;
  fs::remove_all(gDir, ec);
  return 0;
}
