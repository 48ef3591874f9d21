// Starting a helper program for a test: a clean signal state (the agent's
// tests block signals and ignore SIGPIPE), none of our descriptors, standard
// input from /dev/null and both outputs appended to one log file.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

extern char** environ;

namespace pivra::testing {

struct SpawnOptions {
  // The environment; null: ours.
  char** envp = nullptr;
  // In a process group of its own (so that a stuck one can be killed with
  // its workers).
  bool ownGroup = false;
};

// Starts argv[0] (an absolute path) with its output in `log` (created or
// truncated). The child's pid, or the errno value of the failure.
inline std::expected<pid_t, int> SpawnLogged(std::vector<std::string> argv, const std::string& log,
                                             SpawnOptions options = {}) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.ownGroup) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(),
                               options.envp != nullptr ? options.envp : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

}  // namespace pivra::testing
