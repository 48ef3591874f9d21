#include "sources/cmds/reaper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <set>

namespace pivra::cmds {

namespace {

// The groups the reaper knows at once: one per command source that runs a
// child. A group beyond them has its leader's parent-death signal only.
constexpr size_t kMaxGroups = 16384;
// Zero-filled pages the agent never touches; only the reaper writes them.
pid_t reaperGroups[kMaxGroups];

// The reaper is a fork of a process that may have had other threads: it
// makes system calls only, never meeting a lock some other thread held, and
// is not instrumented, its sanitizer state being such a copy too.
[[noreturn]] __attribute__((no_sanitize("address", "thread", "undefined"))) void reaperMain(int rfd) {
  syscall(SYS_setpgid, 0, 0);
  const uint64_t all = ~uint64_t{0};
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, nullptr, sizeof all);
  syscall(SYS_prctl, PR_SET_NAME, "pivra-reaper", 0, 0, 0);
  if (rfd > 0) syscall(SYS_close_range, 0, rfd - 1, 0);
  syscall(SYS_close_range, rfd + 1, ~0U, 0);
  size_t n = 0;
  // Every record is one packet: a group's number, negated when the group is
  // over. The end of the stream: every writing end is closed.
  for (;;) {
    int32_t g = 0;
    const long got = syscall(SYS_read, rfd, &g, sizeof g);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (got != sizeof g || g == 0) continue;
    if (g > 0) {
      if (n < kMaxGroups) reaperGroups[n++] = g;
      continue;
    }
    for (size_t k = 0; k < n;) {
      if (reaperGroups[k] == -g) {
        reaperGroups[k] = reaperGroups[--n];
      } else {
        k++;
      }
    }
  }
  // The agent is gone.
  for (size_t k = 0; k < n; k++) syscall(SYS_kill, -reaperGroups[k], SIGKILL);
  syscall(SYS_exit_group, 0);
  __builtin_unreachable();
}

struct reaperState {
  std::mutex mu;
  int fd = -1;           // the agent's end; guarded by mu
  std::set<pid_t> live;  // groups not over yet; guarded by mu
};

reaperState& state() {
  static reaperState s;
  return s;
}

// Never raises SIGPIPE: the reaper may have died.
void writeRecord(int fd, pid_t g) {
  const int32_t rec = g;
  while (::send(fd, &rec, sizeof rec, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

// The reaper's end is closed once it has died.
bool readerGone(int fd) {
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

// Starts a reaper when none runs; s.mu held.
void ensureLocked(reaperState& s) {
  if (s.fd >= 0 && !readerGone(s.fd)) return;
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
  // A pipe of packets: a record is never torn, and a write to it can be
  // kept from raising SIGPIPE.
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return;
  const pid_t mid = ::fork();
  if (mid == 0) {
    // In a fork of a process that may have had threads, only
    // async-signal-safe calls.
    if (::_Fork() == 0) reaperMain(fds[0]);
    ::_exit(0);
  }
  ::close(fds[0]);
  if (mid < 0) {
    ::close(fds[1]);
    return;
  }
  int status = 0;
  while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  s.fd = fds[1];
  // A reaper that replaces one that died learns what lives.
  for (pid_t g : s.live) writeRecord(s.fd, g);
}

}  // namespace

void StartReaper() {
  reaperState& s = state();
  std::lock_guard lk(s.mu);
  ensureLocked(s);
}

x::UniqueFd ReaperPipe() {
  reaperState& s = state();
  std::lock_guard lk(s.mu);
  ensureLocked(s);
  if (s.fd < 0) return {};
  // A copy of its own: another thread may replace the reaper and close the
  // shared end, whose number could then be another file's.
  return x::UniqueFd(::fcntl(s.fd, F_DUPFD_CLOEXEC, 3));
}

void GroupStarted(pid_t pgid) {
  reaperState& s = state();
  std::lock_guard lk(s.mu);
  s.live.insert(pgid);
}

void GroupEnded(pid_t pgid) {
  reaperState& s = state();
  std::lock_guard lk(s.mu);
  s.live.erase(pgid);
  if (s.fd >= 0) writeRecord(s.fd, -pgid);
}

}  // namespace pivra::cmds
