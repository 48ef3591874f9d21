// Runs the agent binary as a child process for the end-to-end tests: its
// standard output and error go to files, signals and the exit code are at
// hand.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/proc.h"

extern char** environ;

namespace pivra::testing {

// The build points the tests at the binary; builds without it skip them.
#ifdef PIVRA_AGENT_BINARY
inline constexpr const char* kAgentBinary = PIVRA_AGENT_BINARY;
#else
inline constexpr const char* kAgentBinary = "";
#endif

namespace fs = std::filesystem;

inline constexpr auto kPatience = std::chrono::seconds(60);

// Polls `done` every 20 ms until it holds (true) or kPatience has passed
// (false): what these tests wait for is in files and a child process.
template <typename Pred>
bool PollUntil(Pred done) {
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

inline void WriteFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// The writing end of the FIFO at p, opened without blocking once a reader
// has opened the other end (which tells that the reader got that far); -1
// when none has within kPatience.
inline int OpenFifoWriterOnceRead(const fs::path& p) {
  int fd = -1;
  PollUntil([&] {
    fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return fd >= 0;
  });
  return fd;
}

// Occurrences of `needle` in `text` (lines of the agent's log, say).
inline size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) n++;
  return n;
}

// One run of the agent binary with its output in files of dir; with a
// launcher (a command and its arguments, found on PATH), the binary runs
// under it ("setpriv --reuid=..." to run as another user, say).
class Agent {
 public:
  Agent(const fs::path& dir, std::vector<std::string> args, std::vector<std::string> env = {},
        std::vector<std::string> launcher = {})
      : out_(dir / fmt("out")), err_(dir / fmt("err")) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    args.insert(args.begin(), kAgentBinary);
    args.insert(args.begin(), launcher.begin(), launcher.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // env's entries replace the inherited ones of their names.
    auto name = [](std::string_view e) { return e.substr(0, e.find('=') + 1); };
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; e++) {
      const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& mine) {
        return name(mine) == name(*e);
      });
      if (!replaced) envs.emplace_back(*e);
    }
    for (auto& e : env) envs.push_back(e);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    // SIGHUP blocked from the first instruction: the tests send it before
    // they know the agent has blocked it itself, and it must not kill.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGHUP);
    posix_spawnattr_setsigmask(&attr, &mask);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    int rc = launcher.empty() ? posix_spawn(&pid_, kAgentBinary, &fa, &attr, argv.data(), envp.data())
                              : posix_spawnp(&pid_, argv[0], &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    EXPECT_EQ(rc, 0);
    // A failed spawn leaves no child: never signal 0 or -1, which would
    // reach the whole process group or every process we may signal.
    if (rc != 0) pid_ = -1;
  }
  ~Agent() {
    if (!code_ && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The exit code, or nullopt when it is still running after kPatience.
  std::optional<int> Wait() {
    if (pid_ <= 0) return code_;
    PollUntil([this] {
      int status = 0;
      if (!code_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      return code_.has_value();
    });
    return code_;
  }

  void Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  // The child's process id, for reading /proc/PID while it runs.
  pid_t pid() const { return pid_; }

  // True once standard error holds `text`.
  bool WaitForStderr(const std::string& text) {
    return PollUntil([&] { return Stderr().find(text) != std::string::npos; });
  }

  // SIGHUP reaches the running agent only once its configuration loop
  // listens; signals sent before that are dropped, so keep sending (every
  // tenth poll).
  bool WaitUntilRunning() {
    int polls = 0;
    return PollUntil([&] {
      if (polls++ % 10 == 0) Signal(SIGHUP);
      return Stderr().find("Received signal to reload config") != std::string::npos;
    });
  }

  std::string Stdout() const { return ReadFile(out_); }
  std::string Stderr() const { return ReadFile(err_); }

 private:
  static std::string fmt(const char* what) { return std::string(what) + "-" + std::to_string(counter_++); }
  static inline int counter_ = 0;
  fs::path out_, err_;
  pid_t pid_ = -1;
  std::optional<int> code_;
};

// How a one-shot command of the binary ended.
struct Outcome {
  int code = -1;  // -1: still running after kPatience
  std::string out, err;
};

// Runs the binary with args to its end, its output in files of dir.
inline Outcome RunToEnd(const fs::path& dir, std::vector<std::string> args) {
  Agent a(dir, std::move(args));
  Outcome r;
  r.code = a.Wait().value_or(-1);
  r.out = a.Stdout();
  r.err = a.Stderr();
  return r;
}

// A test of the agent binary, skipped where the build has none. dir_ is a
// fresh directory, removed afterwards. Fixtures that extend SetUp call this
// one first and return when it skipped or failed.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (*kAgentBinary == '\0') GTEST_SKIP() << "the agent binary is not part of this build";
    char tmpl[] = "/tmp/agent-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    data_ = dir_ / "data";
    fs::create_directories(data_);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  bool Ready() const { return !IsSkipped() && !HasFatalFailure(); }

  fs::path dir_;
  fs::path data_;  // for the agent's dataDirectory
};

// What a shell command printed on standard output (add "2>&1" for standard
// error too) and its wait status; -1 when it could not be run.
struct ShellResult {
  std::string out;
  int status = -1;
};
inline ShellResult RunShell(const std::string& cmd) {
  ShellResult r;
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  r.status = ::pclose(p);
  return r;
}

}  // namespace pivra::testing
