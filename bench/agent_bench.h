// What the benchmarks that run the agent binary share: a run directory under
// $TMPDIR (or /tmp) that a failure removes on its way out, starting a child
// process with its output in a log, and stopping it with a bound on how long
// it may take.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/spawn.h"

namespace pivra::bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The benchmark's name for its messages, and its run directory (empty until
// made).
inline const char* gName = "bench";
inline std::filesystem::path gDir;

// Says why on standard error, removes the run directory and exits 1.
[[noreturn]] inline void Fail(const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", gName, why.c_str());
  std::error_code ec;
  if (!gDir.empty()) std::filesystem::remove_all(gDir, ec);
  std::exit(1);
}

// Makes the run directory "<name>-XXXXXX" under $TMPDIR (or /tmp).
inline const std::filesystem::path& MakeRunDir(const char* name) {
  gName = name;
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = (tmp != nullptr && *tmp != '\0' ? std::string(tmp) : std::string("/tmp")) + "/" + name + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) Fail("could not create a directory from " + tmpl);
  gDir = tmpl;
  return gDir;
}

// A whole number above 0 from a command line or the environment; `what`
// names it in the failure.
inline int64_t ParsePositive(std::string_view text, const std::string& what) {
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v <= 0) {
    Fail(what + " must be a number above 0, not " + std::string(text));
  }
  return v;
}

// The YAML of a sink "receiver": HEC at `url` without compression, with a
// memory queue of `queueMiB`.
inline std::string HecSinkYAML(const std::string& url, const std::string& token, int64_t queueMiB) {
  return "sinks:\n"
         "  receiver:\n"
         "    type: hec\n"
         "    url: " + url + "\n"
         "    token: " + token + "\n"
         "    compression: none\n"
         "    queue:\n"
         "      type: memory\n"
         "      maxLimitInMB: " + std::to_string(queueMiB) + "\n";
}

// Starts argv[0] (an absolute path) with its output in `log`.
inline pid_t Spawn(const std::vector<std::string>& argv, const std::filesystem::path& log) {
  auto pid = pivra::testing::SpawnLogged(argv, log.string());
  if (!pid) Fail("could not start " + argv[0] + ": " + std::strerror(pid.error()));
  return *pid;
}

// The exit status in the shell's form, or nullopt if it is still running
// after `patience`.
inline std::optional<int> WaitExit(pid_t pid, Clock::duration patience) {
  const auto end = Clock::now() + patience;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (Clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// SIGTERM, then SIGKILL once `patience` has passed: the exit status, or
// nullopt when it had to be killed.
inline std::optional<int> Stop(pid_t pid, Clock::duration patience) {
  ::kill(pid, SIGTERM);
  std::optional<int> code = WaitExit(pid, patience);
  if (!code) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return code;
}

}  // namespace pivra::bench
