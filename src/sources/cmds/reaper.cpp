#include "sources/cmds/reaper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

namespace pivra::cmds {

namespace {

// The groups the reaper knows at once: one per command source that runs a
// child. A group beyond them has its leader's parent-death signal only.
constexpr size_t kMaxGroups = 16384;
constexpr size_t kRecordsPerPacket = 1024;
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
  // A record is a group's number, negated when the group is over; a packet
  // holds one or more, never more than kRecordsPerPacket. The end of the
  // stream: every other end is closed.
  int32_t recs[kRecordsPerPacket];
  for (;;) {
    const long got = syscall(SYS_read, rfd, recs, sizeof recs);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (long i = 0; i < got / 4; i++) {
      const pid_t g = recs[i];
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

// Tells a reaper not started yet of the groups that live, into the pipe's
// buffer (a few packets), so that it reads them first whenever the agent
// ends from its start on. Never waits: what does not fit is not told.
void sendLive(int fd, const std::set<pid_t>& live) {
  std::vector<int32_t> all(live.begin(), live.end());
  all.resize(std::min(all.size(), kMaxGroups));
  for (size_t at = 0; at < all.size(); at += kRecordsPerPacket) {
    const size_t n = std::min(kRecordsPerPacket, all.size() - at);
    if (::send(fd, all.data() + at, n * sizeof(int32_t), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) return;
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
  // A reaper that replaces one that died learns what lives.
  sendLive(fds[1], s.live);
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
