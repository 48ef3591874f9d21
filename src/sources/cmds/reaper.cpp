#include "sources/cmds/reaper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pivralog/logger.h"
#include "x/error.h"
#include "x/syserr.h"

namespace pivra::cmds {

namespace {

// The groups the reaper knows at once: one per command source that runs a
// child. A group beyond them has its leader's parent-death signal only.
constexpr size_t kMaxGroups = 16384;
constexpr size_t kRecordsPerPacket = 1024;
// Records that wait for a reaper that does not read. Starts and ends of
// the same group cancel out, so it takes a reaper stopped through some
// thousands of runs to reach it.
constexpr size_t kMaxPending = 16384;
// The reaper's end of the pipe, in the reaper.
constexpr int kReaperFd = 3;
// Between two tries to start a reaper when one could not be started; a
// failure is logged at most this often.
constexpr auto kRetryEvery = std::chrono::seconds(1);
constexpr auto kFailureLogEvery = std::chrono::seconds(10);

// Only the reaper process writes it.
pid_t reaperGroups[kMaxGroups];

[[noreturn]] void reaperMain(int rfd) {
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  // Started from /proc/self/exe, it would be named "exe".
  ::prctl(PR_SET_NAME, kReaperName, 0, 0, 0);
  size_t n = 0;
  // A record is a group's number, negated when the group is over; a packet
  // holds one or more, never more than kRecordsPerPacket. The end of the
  // stream: the agent's end is closed.
  int32_t recs[kRecordsPerPacket];
  for (;;) {
    const ssize_t got = ::read(rfd, recs, sizeof recs);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got / 4; i++) {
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
  for (size_t k = 0; k < n; k++) ::kill(-reaperGroups[k], SIGKILL);
  ::_exit(0);
}

// The start that spawnReaper makes: exactly its command line, and its end
// of the pipe on kReaperFd.
bool isReaperStart(int argc, char** argv) {
  if (argc != 1 || argv == nullptr || argv[0] == nullptr || ::strcmp(argv[0], kReaperName) != 0) return false;
  int type = 0, domain = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(kReaperFd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_SEQPACKET) return false;
  len = sizeof domain;
  return ::getsockopt(kReaperFd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_UNIX;
}

// Before the program's own initialisation: the reaper needs none of it.
__attribute__((constructor(101))) void startAsReaper(int argc, char** argv, char**) {
  if (isReaperStart(argc, argv)) reaperMain(kReaperFd);
}

// Starts `program` as a reaper; the agent's end of its pipe and its
// process id.
Error spawnReaper(const std::string& program, x::UniqueFd& agentEnd, pid_t& pid) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    return Errorf("could not make its pipe: {}", ErrnoText(errno));
  }
  x::UniqueFd mine(fds[1]), theirs(fds[0]);
  if (theirs.get() == kReaperFd) {
    // A dup2 onto itself would leave it close-on-exec.
    theirs = x::UniqueFd(::fcntl(fds[0], F_DUPFD_CLOEXEC, kReaperFd + 1));
    if (!theirs.valid()) return Errorf("could not make its pipe: {}", ErrnoText(errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&fa, theirs.get(), kReaperFd);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, kReaperFd + 1);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &all);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  char* argv[] = {const_cast<char*>(kReaperName), nullptr};
  char* envp[] = {nullptr};
  const int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv, envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Errorf("could not start {}: {}", program, ErrnoText(rc));
  agentEnd = std::move(mine);
  return {};
}

// Never waits and never raises SIGPIPE: the reaper may be stopped or gone.
bool trySend(int fd, const int32_t* recs, size_t n) {
  for (;;) {
    if (::send(fd, recs, n * sizeof(int32_t), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

struct ReaperKeeper::state {
  state(rt::Clock& c, std::optional<pivralog::Logger> l, std::string p)
      : clock(c), logger(std::move(l)), program(std::move(p)) {}

  const pivralog::Logger& log() const { return logger ? *logger : pivralog::L(); }

  rt::Clock& clock;
  const std::optional<pivralog::Logger> logger;
  const std::string program;

  std::mutex mu;
  // All guarded by mu. fd and pid change on the keeper's thread only (and
  // before it starts, and after it has ended).
  int fd = -1;                  // the agent's end; -1: no reaper
  pid_t pid = -1;               // the reaper, a child of ours
  uint64_t generation = 0;      // of the reaper at fd
  std::set<pid_t> live;         // groups not over yet
  std::deque<int32_t> pending;  // records not told yet, in order
  std::set<pid_t> waitingStarts;  // the groups whose start is in pending
  bool replace = false;         // pending reached its bound
  bool started = false;         // the keeper runs
  bool ended = false;           // End: nothing starts again
  int wake = -1;                // the keeper looks again
  std::thread keeper;

  // Set by the retry timer, which takes no lock (the keeper stops it while
  // holding mu).
  std::atomic<bool> retryDue{false};
  // The keeper's own.
  std::unique_ptr<rt::Timer> retry;
};

namespace {

using state = ReaperKeeper::state;

void wakeKeeper(state& s) {
  const uint64_t one = 1;
  if (s.wake >= 0) {
    [[maybe_unused]] const ssize_t ignored = ::write(s.wake, &one, sizeof one);
  }
}

// Tells the reaper what waits, as far as its pipe takes it; s.mu held.
void flushLocked(state& s) {
  int32_t recs[kRecordsPerPacket];
  while (s.fd >= 0 && !s.pending.empty()) {
    const size_t n = std::min(s.pending.size(), kRecordsPerPacket);
    std::copy_n(s.pending.begin(), n, recs);
    if (!trySend(s.fd, recs, n)) return;
    s.pending.erase(s.pending.begin(), s.pending.begin() + static_cast<ptrdiff_t>(n));
    for (size_t i = 0; i < n; i++) {
      if (recs[i] > 0) s.waitingStarts.erase(recs[i]);
    }
  }
}

// Queues a record for the keeper to tell; s.mu held, a reaper at s.fd.
void queueLocked(state& s, int32_t rec) {
  s.pending.push_back(rec);
  if (rec > 0) s.waitingStarts.insert(rec);
  if (s.pending.size() >= kMaxPending) s.replace = true;
  wakeKeeper(s);
}

// A new reaper in place of the one at s.fd, if any (which has ended, or is
// killed); told of the groups that live. The lock is let go meanwhile, so
// that no start or end of a command waits for a process to end or start:
// what happens then reaches the new reaper through `live`.
void replaceLocked(state& s, std::unique_lock<std::mutex>& lk, Error& err) {
  const pid_t old = s.pid;
  const int oldFd = s.fd;
  s.fd = -1;
  s.pid = -1;
  s.generation++;
  s.pending.clear();
  s.waitingStarts.clear();
  s.replace = false;
  lk.unlock();
  if (oldFd >= 0) ::close(oldFd);
  if (old > 0) {
    ::kill(old, SIGKILL);
    while (::waitpid(old, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  x::UniqueFd fd;
  pid_t pid = -1;
  err = spawnReaper(s.program, fd, pid);
  lk.lock();
  if (err) return;
  s.fd = fd.release();
  s.pid = pid;
  s.generation++;
  // The groups it must know come first, in as few packets as they take.
  s.pending.assign(s.live.begin(), s.live.end());
  if (s.pending.size() > kMaxGroups) s.pending.resize(kMaxGroups);
  s.waitingStarts.insert(s.pending.begin(), s.pending.end());
  flushLocked(s);
}

void keep(state& s) {
  rt::Time failureLogged{};
  bool failureLoggedOnce = false;
  int64_t failures = 0;
  std::unique_lock lk(s.mu);
  while (!s.ended) {
    pollfd p[2] = {{s.fd, static_cast<short>(s.pending.empty() ? 0 : POLLOUT), 0}, {s.wake, POLLIN, 0}};
    lk.unlock();
    ::poll(p, 2, -1);
    uint64_t woken;
    if ((p[1].revents & POLLIN) != 0) {
      [[maybe_unused]] const ssize_t ignored = ::read(s.wake, &woken, sizeof woken);
    }
    lk.lock();
    if (s.ended) break;
    const bool gone = p[0].fd >= 0 && (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    if (!gone && !s.replace && s.fd >= 0) {
      flushLocked(s);
      continue;
    }
    // Woken while none runs: tried again on the retry timer.
    if (s.fd < 0 && !s.retryDue.exchange(false)) continue;
    const pid_t old = s.pid;
    const bool stuck = !gone && s.replace;
    const size_t waiting = s.pending.size();
    Error err;
    replaceLocked(s, lk, err);
    const pid_t now = s.pid;
    const auto groups = static_cast<int64_t>(s.live.size());
    // Logged with the lock let go: starts and ends of commands never wait
    // for the log.
    lk.unlock();
    if (err) {
      failures++;
      const rt::Time at = s.clock.Now();
      if (!failureLoggedOnce || at - failureLogged >= kFailureLogEvery) {
        s.log().Error().Err(err).Int("count", failures).Msg("Could not start the commands' reaper");
        failureLogged = at;
        failureLoggedOnce = true;
        failures = 0;
      }
      if (s.retry) {
        s.retry->Reset(kRetryEvery);
      } else {
        s.retry = s.clock.AfterFunc(kRetryEvery, [&s] {
          s.retryDue.store(true);
          wakeKeeper(s);
        });
      }
    } else if (old > 0 && stuck) {
      s.log()
          .Warn()
          .Int("pid", old)
          .Int("records", static_cast<int64_t>(waiting))
          .Int("newPid", now)
          .Int("groups", groups)
          .Msg("The commands' reaper did not read; killed it and started another, told of the groups that live");
    } else if (old > 0) {
      s.log()
          .Warn()
          .Int("pid", old)
          .Int("newPid", now)
          .Int("groups", groups)
          .Msg("The commands' reaper ended; started another, told of the groups that live");
    }
    lk.lock();
  }
}

// The first reaper and its keeper; s.mu held.
void startLocked(state& s) {
  if (s.started || s.ended) return;
  s.started = true;
  s.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  x::UniqueFd fd;
  pid_t pid = -1;
  if (!spawnReaper(s.program, fd, pid)) {
    s.fd = fd.release();
    s.pid = pid;
    s.generation++;
  } else {
    // Logged by the keeper, which tries again.
    s.retryDue.store(true);
    wakeKeeper(s);
  }
  s.keeper = std::thread([&s] { keep(s); });
}

}  // namespace

ReaperKeeper::ReaperKeeper(rt::Clock& clock, std::optional<pivralog::Logger> logger, std::string program)
    : s_(std::make_unique<state>(clock, std::move(logger), std::move(program))) {}

ReaperKeeper::~ReaperKeeper() {
  End();
  if (s_->wake >= 0) ::close(s_->wake);
}

ReaperTicket ReaperKeeper::Pipe() {
  state& s = *s_;
  std::lock_guard lk(s.mu);
  startLocked(s);
  ReaperTicket t{.generation = s.generation};
  // Records wait: the child's own would overtake them.
  if (s.fd < 0 || !s.pending.empty()) return t;
  // A copy of its own: the keeper may replace the reaper and close the
  // shared end, whose number could then be another file's.
  t.fd = x::UniqueFd(::fcntl(s.fd, F_DUPFD_CLOEXEC, 3));
  return t;
}

void ReaperKeeper::GroupStarted(pid_t pgid, const ReaperTicket& ticket, bool told) {
  state& s = *s_;
  std::lock_guard lk(s.mu);
  s.live.insert(pgid);
  // Without a reaper, the next one learns of it from `live`; told to one
  // that has been replaced since, it is told again.
  if (s.fd < 0 || (told && ticket.generation == s.generation)) return;
  const int32_t rec = pgid;
  if (s.pending.empty() && trySend(s.fd, &rec, 1)) return;
  queueLocked(s, rec);
}

void ReaperKeeper::GroupEnded(pid_t pgid) {
  state& s = *s_;
  std::lock_guard lk(s.mu);
  s.live.erase(pgid);
  if (s.fd < 0) return;
  // Its start still waits: neither is told.
  if (s.waitingStarts.erase(pgid) != 0) {
    s.pending.erase(std::find(s.pending.rbegin(), s.pending.rend(), pgid).base() - 1);
    return;
  }
  const int32_t rec = -pgid;
  if (s.pending.empty() && trySend(s.fd, &rec, 1)) return;
  queueLocked(s, rec);
}

void ReaperKeeper::End() {
  state& s = *s_;
  std::thread keeper;
  {
    std::lock_guard lk(s.mu);
    if (s.ended) return;
    s.ended = true;
    keeper = std::move(s.keeper);
    wakeKeeper(s);
  }
  if (keeper.joinable()) keeper.join();
  s.retry.reset();
  std::lock_guard lk(s.mu);
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
  if (s.pid > 0 && s.live.empty()) {
    // Nothing left for it to do: also when it is stopped.
    ::kill(s.pid, SIGKILL);
    while (::waitpid(s.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  // Otherwise it reads the end of its pipe and kills what lives.
  s.pid = -1;
}

pid_t ReaperKeeper::Pid() const {
  std::lock_guard lk(s_->mu);
  return s_->pid;
}

namespace {

// Never destroyed: its keeper may still run while the process exits.
ReaperKeeper& processKeeper() {
  static auto* k = new ReaperKeeper(rt::WallClock());
  return *k;
}

}  // namespace

ReaperTicket ReaperPipe() { return processKeeper().Pipe(); }
void GroupStarted(pid_t pgid, const ReaperTicket& ticket, bool told) {
  processKeeper().GroupStarted(pgid, ticket, told);
}
void GroupEnded(pid_t pgid) { processKeeper().GroupEnded(pgid); }
void EndReaper() { processKeeper().End(); }
pid_t ReaperPid() { return processKeeper().Pid(); }

}  // namespace pivra::cmds
