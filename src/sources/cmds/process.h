// Child processes of the command sources.
//
// A child is started as posix_spawn would (a clone that shares our memory
// until it runs the program), never through a shell of ours: its standard
// input reads /dev/null, its standard output and error go to the pipes
// given, every other descriptor is closed, its signal mask is empty and
// every signal has its default action, and it leads a process group of its
// own. Whatever it starts stays in that group, so ending a run kills the
// whole group at once: a grandchild left holding the output pipes, or still
// running, cannot outlive the run. Nor does the group outlive the agent:
// the child has SIGKILL as its parent-death signal and has told the reaper
// of its group (see reaper.h) before the program runs, or the agent tells
// it once the child has started when the reaper's pipe is full.
//
// The leader is waited for without being reaped first (its zombie keeps the
// group's number reserved), then the group is killed, then it is reaped: a
// kill therefore never reaches a process group that reused the number.
//
// Thread-safety: Kill may be called from any thread (the run's context ends
// on another one) until Reap; the other methods belong to the run's thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "x/error.h"

namespace pivra::cmds {

// The child's exit status as an error: "exit status N" for a non-zero exit,
// "signal: NAME" for an end by a signal.
class ExitError final : public ErrorNode {
 public:
  ExitError(int exitCode, int signal);
  // The exit status; -1 when a signal ended the child.
  int ExitCode() const { return exitCode_; }
  int Signal() const { return signal_; }

 private:
  int exitCode_;
  int signal_;
};

// The path of `file` as the child will run it: a name with a "/" as it
// stands, anything else looked up in the directories of this process's PATH
// (an executable regular file). Unresolved: an error naming the file.
std::expected<std::string, Error> LookPath(std::string_view file);

// "NAME=VALUE" entries of `env`, the values with references to this
// process's environment ($NAME, ${NAME}) expanded; none without `env`. Values
// that would expand past config::kMaxExpandedBytes together: an error.
std::expected<std::vector<std::string>, Error> ExpandEnvironment(const std::map<std::string, std::string>* env);

struct ProcessSpec {
  std::string path;               // resolved program
  std::vector<std::string> argv;  // argv[0] first
  std::string dir;                // working directory; empty: ours
  std::vector<std::string> env;   // the child's whole environment
};

// How the child ended.
struct ExitState {
  int exitCode = 0;  // -1 when ended by a signal
  int signal = 0;
  std::chrono::nanoseconds userTime{0};
  std::chrono::nanoseconds systemTime{0};

  // No error for exit status 0, else an ExitError.
  Error Err() const;
};

class Process {
 public:
  // Starts the child with `out` as its standard output and `err` as its
  // standard error (both stay open here: the caller closes its copies).
  static std::expected<std::unique_ptr<Process>, Error> Start(const ProcessSpec& spec, int out, int err);

  // Kills and reaps a child that was never waited for.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  // Blocks until the leader has ended, leaving it unreaped.
  void WaitExited();
  // Sends SIGKILL to the child's process group; nothing once reaped.
  void Kill();
  // Kills what is left of the group and reaps the leader (which must have
  // ended, see WaitExited).
  ExitState Reap();

 private:
  explicit Process(pid_t pid) : pid_(pid) {}

  const pid_t pid_;
  std::mutex mu_;
  bool reaped_ = false;  // guarded by mu_
};

}  // namespace pivra::cmds
