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
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pivralog/logger.h"
#include "rt/tasks.h"
#include "sources/util/throttled_log.h"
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
// Between two tries to start a reaper when one could not be started.
constexpr auto kRetryEvery = std::chrono::seconds(1);
// The longest a record may wait unread, in the reaper's socket or in the
// agent's memory, before that reaper is replaced: a group whose record
// waits dies with the agent by its leader's parent-death signal only.
constexpr auto kUnreadBound = std::chrono::seconds(1);
// What a reaper just started has to say that it runs; until then what it
// is told waits on its start, which a loaded host can make last longer
// than kUnreadBound: a replacement would only start again.
constexpr auto kStartBound = std::chrono::seconds(10);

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
  // Each read is answered with the count of records read so far, without
  // waiting: an answer the agent's end does not take yet is sent once it
  // can be, and the latest count says all.
  uint64_t read = 0;
  bool owed = false;
  const auto answer = [&] {
    const ssize_t sent = ::send(rfd, &read, sizeof read, MSG_DONTWAIT | MSG_NOSIGNAL);
    owed = sent < 0 && (errno == EAGAIN || errno == EINTR);
  };
  answer();  // it runs
  for (;;) {
    pollfd p{rfd, static_cast<short>(POLLIN | (owed ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, -1) < 0) continue;  // EINTR: continued after a stop
    if (owed && (p.revents & POLLOUT) != 0) answer();
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    const ssize_t got = ::recv(rfd, recs, sizeof recs, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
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
    read += static_cast<uint64_t>(got / 4);
    answer();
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
      : clock(c), logger(std::move(l)), program(std::move(p)) {
    endedLog = replacedLog("The commands' reaper ended; started another, told of the groups that live", false);
    notReadLog = replacedLog(
        "The commands' reaper did not read; killed it and started another, told of the groups that live", true);
  }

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
  struct waiting {
    int32_t rec;
    rt::Time since;
  };
  std::deque<waiting> pending;    // records not told yet, in order
  std::set<pid_t> waitingStarts;  // the groups whose start is in pending
  // The records the reaper at fd has been sent (those its children sent
  // counted once they have started), the count it has said it read, and
  // since when the records sent and not read yet wait: (sent once they
  // were, since).
  uint64_t sent = 0;
  uint64_t read = 0;
  std::deque<std::pair<uint64_t, rt::Time>> unread;
  // When the reaper at fd was started, and whether it has said it runs.
  rt::Time startedAt;
  bool heard = false;
  Error startErr;               // the first start failed; the keeper says so
  bool replace = false;         // pending reached its bound
  bool started = false;         // the keeper runs
  bool ended = false;           // End: nothing starts again
  int wake = -1;                // the keeper looks again
  std::thread keeper;

  // Set by the retry timer, which takes no lock (the keeper stops it while
  // holding mu).
  std::atomic<bool> retryDue{false};
  // The keeper's own, and End's once it has ended. The deadline wakes it
  // when the oldest record unread has waited kUnreadBound.
  std::unique_ptr<rt::Timer> retry, deadline;
  // Replacements, each kind said at most every 10 s with their count; and
  // the failed starts since a reaper last ran.
  struct replaced {
    int64_t count = 0;
    pid_t pid = -1, newPid = -1;
    int64_t groups = 0;
    int64_t records = 0;
  };
  struct failed {
    int64_t count = 0;
    Error err;
  };
  std::unique_ptr<sourceutil::ThrottledLog<replaced>> endedLog, notReadLog;
  std::unique_ptr<sourceutil::ThrottledLog<failed>> failures;

 private:
  // `records`: the line says how many records the reaper left unread.
  std::unique_ptr<sourceutil::ThrottledLog<replaced>> replacedLog(const char* message, bool records) {
    return std::make_unique<sourceutil::ThrottledLog<replaced>>(clock, [this, message, records](const replaced& r) {
      pivralog::Event e = log().Warn();
      e.Int("pid", r.pid);
      if (records) e.Int("records", r.records);
      e.Int("newPid", r.newPid).Int("groups", r.groups).Int("count", r.count).Msg(message);
    });
  }
};

namespace {

using state = ReaperKeeper::state;

void wakeKeeper(state& s) {
  const uint64_t one = 1;
  if (s.wake >= 0) {
    [[maybe_unused]] const ssize_t ignored = ::write(s.wake, &one, sizeof one);
  }
}

// `n` records waiting since `since` are in the reaper's socket now; s.mu
// held. A child's record is counted once the child has started, so the
// reaper may have said it read it already, and counted a record sent after
// it as read meanwhile: that one's wait counts from the child's start.
void sentLocked(state& s, uint64_t n, rt::Time since) {
  // The keeper sets a deadline for the first.
  if (s.unread.empty() && s.pending.empty()) wakeKeeper(s);
  s.sent += n;
  if (s.sent > s.read) s.unread.emplace_back(s.sent, since);
}

// What the reaper has said it read; s.mu held. What it was told before it
// said it runs waits from then.
void readAnswersLocked(state& s, rt::Time now) {
  uint64_t read;
  for (;;) {
    const ssize_t got = ::recv(s.fd, &read, sizeof read, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got != sizeof read) break;
    s.read = std::max(s.read, read);
    if (!s.heard) {
      s.heard = true;
      for (auto& u : s.unread) u.second = std::max(u.second, now);
      for (state::waiting& w : s.pending) w.since = std::max(w.since, now);
    }
  }
  while (!s.unread.empty() && s.unread.front().first <= s.read) s.unread.pop_front();
}

// Since when the oldest record not read yet waits; s.mu held. Should the
// clock have stepped back, a wait counts from `now` at the most.
std::optional<rt::Time> unreadSinceLocked(state& s, rt::Time now) {
  std::optional<rt::Time> since;
  if (!s.unread.empty()) since = s.unread.front().second;
  if (!s.pending.empty() && (!since || s.pending.front().since < *since)) since = s.pending.front().since;
  if (since && *since > now) {
    for (auto& u : s.unread) u.second = std::min(u.second, now);
    for (state::waiting& w : s.pending) w.since = std::min(w.since, now);
    since = now;
  }
  return since;
}

// Tells the reaper what waits, as far as its pipe takes it; s.mu held.
void flushLocked(state& s) {
  int32_t recs[kRecordsPerPacket];
  while (s.fd >= 0 && !s.pending.empty()) {
    const size_t n = std::min(s.pending.size(), kRecordsPerPacket);
    for (size_t i = 0; i < n; i++) recs[i] = s.pending[i].rec;
    if (!trySend(s.fd, recs, n)) return;
    const rt::Time since = s.pending.front().since;
    s.pending.erase(s.pending.begin(), s.pending.begin() + static_cast<ptrdiff_t>(n));
    for (size_t i = 0; i < n; i++) {
      if (recs[i] > 0) s.waitingStarts.erase(recs[i]);
    }
    sentLocked(s, n, since);
  }
}

// Tells the reaper one record, or queues it for the keeper to tell; s.mu
// held, a reaper at s.fd.
void tellLocked(state& s, int32_t rec) {
  const rt::Time now = s.clock.Now();
  if (s.pending.empty() && trySend(s.fd, &rec, 1)) {
    sentLocked(s, 1, now);
    return;
  }
  s.pending.push_back({rec, now});
  if (rec > 0) s.waitingStarts.insert(rec);
  if (s.pending.size() >= kMaxPending) s.replace = true;
  wakeKeeper(s);
}

// When the reaper at s.fd is late: the oldest record unread has waited
// kUnreadBound, or kStartBound has passed before the reaper said it runs;
// none while nothing waits. s.mu held.
std::optional<rt::Time> lateAtLocked(state& s, rt::Time now) {
  const std::optional<rt::Time> since = unreadSinceLocked(s, now);
  if (!since) return std::nullopt;
  if (!s.heard) return std::min(s.startedAt, now) + kStartBound;
  return *since + kUnreadBound;
}

// Wakes the keeper when the reaper will be late; s.mu held.
void armDeadlineLocked(state& s, rt::Time now) {
  const std::optional<rt::Time> late = lateAtLocked(s, now);
  if (!late) {
    if (s.deadline) s.deadline->Stop();
    return;
  }
  const rt::Duration left = *late - now;
  if (s.deadline) {
    s.deadline->Reset(left);
  } else {
    s.deadline = s.clock.AfterFunc(left, [&s] { wakeKeeper(s); });
  }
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
  s.sent = s.read = 0;
  s.unread.clear();
  s.heard = false;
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
  const rt::Time now = s.clock.Now();
  s.startedAt = now;
  // The groups it must know come first, in as few packets as they take:
  // all that live, those whose records waited for the one it replaces too.
  for (const pid_t g : s.live) {
    if (s.pending.size() == kMaxGroups) break;
    s.pending.push_back({g, now});
    s.waitingStarts.insert(g);
  }
  flushLocked(s);
}

void keep(state& s) {
  rt::TaskScope task(kKeeperTask);
  int64_t failedStarts = 0;  // since a reaper last ran
  std::unique_lock lk(s.mu);
  while (!s.ended) {
    pollfd p[2] = {{s.fd, static_cast<short>(POLLIN | (s.pending.empty() ? 0 : POLLOUT)), 0}, {s.wake, POLLIN, 0}};
    lk.unlock();
    {
      rt::WaitPoint wp("the commands' reaper");
      ::poll(p, 2, -1);
    }
    uint64_t woken;
    if ((p[1].revents & POLLIN) != 0) {
      [[maybe_unused]] const ssize_t ignored = ::read(s.wake, &woken, sizeof woken);
    }
    lk.lock();
    if (s.ended) break;
    const bool gone = p[0].fd >= 0 && (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    const pid_t old = s.pid;
    bool stuck = false;
    int64_t waiting = 0;
    Error err = std::exchange(s.startErr, Error{});
    if (!err) {
      if (s.fd >= 0 && !gone) {
        const rt::Time now = s.clock.Now();
        readAnswersLocked(s, now);
        flushLocked(s);
        const std::optional<rt::Time> late = lateAtLocked(s, now);
        stuck = s.replace || (late && now >= *late);
        if (!stuck) {
          armDeadlineLocked(s, now);
          continue;
        }
        waiting = static_cast<int64_t>((s.sent > s.read ? s.sent - s.read : 0) + s.pending.size());
      } else if (s.fd < 0 && !s.retryDue.exchange(false)) {
        continue;  // woken while none runs: tried again on the retry timer
      }
      replaceLocked(s, lk, err);
    }
    armDeadlineLocked(s, s.clock.Now());
    if (err) {
      if (s.retry) {
        s.retry->Reset(kRetryEvery);
      } else {
        s.retry = s.clock.AfterFunc(kRetryEvery, [&s] {
          s.retryDue.store(true);
          wakeKeeper(s);
        });
      }
    }
    const state::replaced r{.count = 1,
                            .pid = old,
                            .newPid = s.pid,
                            .groups = static_cast<int64_t>(s.live.size()),
                            .records = waiting};
    // Logged with the lock let go: starts and ends of commands never wait
    // for the log.
    lk.unlock();
    if (err) {
      failedStarts++;
      if (!s.failures) {
        s.failures = std::make_unique<sourceutil::ThrottledLog<state::failed>>(s.clock, [&s](const state::failed& f) {
          s.log().Error().Err(f.err).Int("count", f.count).Msg("Could not start the commands' reaper");
        });
      }
      s.failures->Note([&](state::failed& f) {
        f.count++;
        f.err = err;
      });
    } else {
      if (failedStarts > 0) {
        s.failures.reset();  // says the failures not said yet, first
        s.log()
            .Info()
            .Int("pid", r.newPid)
            .Int("failures", failedStarts)
            .Int("groups", r.groups)
            .Msg("The commands' reaper runs again after failed starts");
        failedStarts = 0;
      }
      if (old > 0) {
        (stuck ? s.notReadLog : s.endedLog)->Note([&](state::replaced& pending) {
          const int64_t count = pending.count + 1;
          pending = r;
          pending.count = count;
        });
      }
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
  if (Error err = spawnReaper(s.program, fd, pid)) {
    // Said by the keeper, which tries again.
    s.startErr = err;
    wakeKeeper(s);
  } else {
    s.fd = fd.release();
    s.pid = pid;
    s.generation++;
    s.startedAt = s.clock.Now();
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
  if (s.fd < 0) return;
  if (told && ticket.generation == s.generation) {
    sentLocked(s, 1, s.clock.Now());
    return;
  }
  tellLocked(s, pgid);
}

void ReaperKeeper::GroupEnded(pid_t pgid) {
  state& s = *s_;
  std::lock_guard lk(s.mu);
  s.live.erase(pgid);
  if (s.fd < 0) return;
  // Its start still waits: neither is told.
  if (s.waitingStarts.erase(pgid) != 0) {
    const auto start =
        std::find_if(s.pending.rbegin(), s.pending.rend(), [pgid](const state::waiting& w) { return w.rec == pgid; });
    s.pending.erase(start.base() - 1);
    return;
  }
  tellLocked(s, -pgid);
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
  s.deadline.reset();
  // What was not said yet.
  s.endedLog.reset();
  s.notReadLog.reset();
  s.failures.reset();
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

bool ReaperKeeper::Runs() const {
  std::lock_guard lk(s_->mu);
  return s_->pid > 0 && s_->heard;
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
