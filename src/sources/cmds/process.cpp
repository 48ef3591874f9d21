#include "sources/cmds/process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "domain/config/env_expand.h"
#include "rt/tasks.h"
#include "sources/cmds/reaper.h"
#include "x/gofmt.h"
#include "x/syserr.h"

// The C library's clone under the name no sanitizer intercepts: the
// thread sanitizer's clone runs its own code in the child, which would
// share, and change, this process's sanitizer state.
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);

namespace pivra::cmds {

namespace {

std::string exitText(int exitCode, int signal) {
  if (signal == 0) return "exit status " + std::to_string(exitCode);
  const char* d = ::sigdescr_np(signal);
  std::string name = d != nullptr ? d : "signal " + std::to_string(signal);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return "signal: " + name;
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::chrono::nanoseconds toDuration(const timeval& tv) {
  return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
}

// What the child needs between its start and the program's.
struct childSetup {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* dir;  // null: ours
  int out, err;     // its standard output and error, above 2
  int report;       // where a failed step is written, above 2, close-on-exec
  int reaper;       // where its group is made known; -1: nowhere
  pid_t parent;
  int told;  // the child's answer: its group is made known
};

// The step of the child's set-up that failed, with errno, in `report`.
enum childStep : int32_t { kStepPrepare = 1, kStepDir, kStepExec };

// SIG_DFL with no flags and an empty mask, for the kernel's sigaction
// whatever its layout.
constexpr uint64_t kDefaultAction[4] = {0, 0, 0, 0};
constexpr size_t kChildStack = 64 * 1024;

// The child until it runs the program. It shares the agent's memory (the
// agent's thread waits meanwhile, as posix_spawn has it wait): system calls
// only, nothing written but its own stack, errno and `told`, and no
// sanitizer (its state would be the waiting thread's). Every signal is
// blocked on entry.
__attribute__((no_sanitize("address", "thread", "undefined"))) int childMain(void* arg) {
  childSetup& s = *static_cast<childSetup*>(arg);
  int32_t failed[2] = {kStepPrepare, 0};
  const uint64_t noSignals = 0;
  int nul = -1;
  if (syscall(SYS_setpgid, 0, 0) != 0) goto fail;
  // Killed when the thread that started it ends (that thread stays until
  // the child is reaped, so only the agent's end does it); the reaper ends
  // the rest of the group. Should the agent have ended before the signal
  // was asked for, the child ends here.
  syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (syscall(SYS_getppid) != s.parent) syscall(SYS_exit_group, 127);
  // Never waits for the reaper: when its pipe is full, the agent tells it
  // once the child has started.
  if (s.reaper >= 0) {
    const int32_t me = static_cast<int32_t>(syscall(SYS_getpid));
    if (syscall(SYS_sendto, s.reaper, &me, sizeof me, MSG_NOSIGNAL | MSG_DONTWAIT, nullptr, 0) == sizeof me) {
      s.told = 1;
    }
  }
  nul = static_cast<int>(syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY, 0));
  if (nul < 0) goto fail;
  if (nul != 0 && syscall(SYS_dup3, nul, 0, 0) < 0) goto fail;
  if (syscall(SYS_dup3, s.out, 1, 0) < 0 || syscall(SYS_dup3, s.err, 2, 0) < 0) goto fail;
  if (s.report > 3 && syscall(SYS_close_range, 3, s.report - 1, 0) != 0) goto fail;
  if (syscall(SYS_close_range, s.report + 1, ~0U, 0) != 0) goto fail;
  failed[0] = kStepDir;
  if (s.dir != nullptr && syscall(SYS_chdir, s.dir) != 0) goto fail;
  // The agent ignores SIGPIPE and blocks its stop signals; none of that is
  // the program's business.
  failed[0] = kStepPrepare;
  for (int sig = 1; sig < 65; sig++) syscall(SYS_rt_sigaction, sig, kDefaultAction, nullptr, sizeof noSignals);
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &noSignals, nullptr, sizeof noSignals);
  failed[0] = kStepExec;
  syscall(SYS_execve, s.path, s.argv, s.envp);
fail:
  failed[1] = errno;
  syscall(SYS_write, s.report, failed, sizeof failed);
  syscall(SYS_exit_group, 127);
  return 127;
}

// Reaps a child that has ended or is about to.
int reap(pid_t pid, struct rusage* ru) {
  int status = 0;
  pid_t r;
  while ((r = ::wait4(pid, &status, 0, ru)) < 0 && errno == EINTR) {
  }
  GroupEnded(pid);
  return r < 0 ? -1 : status;
}

std::vector<char*> cStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const std::string& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

ExitError::ExitError(int exitCode, int signal)
    : ErrorNode(exitText(exitCode, signal)), exitCode_(exitCode), signal_(signal) {}

Error ExitState::Err() const {
  if (exitCode == 0 && signal == 0) return {};
  return Error(std::make_shared<ExitError>(exitCode, signal));
}

std::expected<std::string, Error> LookPath(std::string_view file) {
  if (file.find('/') != std::string_view::npos) return std::string(file);
  const char* path = std::getenv("PATH");
  if (!file.empty() && path != nullptr) {
    std::string_view dirs(path);
    while (true) {
      const size_t colon = dirs.find(':');
      const std::string_view dir = dirs.substr(0, colon);
      // An empty element would mean the working directory; a program is
      // never picked up from there by accident.
      if (!dir.empty()) {
        std::string candidate = std::string(dir) + "/" + std::string(file);
        if (isExecutableFile(candidate)) return candidate;
      }
      if (colon == std::string_view::npos) break;
      dirs.remove_prefix(colon + 1);
    }
  }
  return std::unexpected(Errorf("executable file {} not found in $PATH", x::Quote(file)));
}

std::expected<std::vector<std::string>, Error> ExpandEnvironment(const std::map<std::string, std::string>* env) {
  if (env == nullptr) return std::vector<std::string>{};
  auto values = config::ExpandValues(*env, config::ProcessEnv);
  if (!values) return std::unexpected(Errorf("could not build the environment: {}", values.error().Message()));
  auto value = values->begin();
  for (const auto& [name, _] : *env) {
    *value = name + "=" + *value;
    ++value;
  }
  return values;
}

std::expected<std::unique_ptr<Process>, Error> Process::Start(const ProcessSpec& spec, int out, int err) {
  const auto prepareErr = [](int errnum) {
    return std::unexpected(Wrap(Error::New(ErrnoText(errnum)), "could not prepare the child process"));
  };
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return prepareErr(errno);
  if (report[1] <= 2) {
    const int moved = ::fcntl(report[1], F_DUPFD_CLOEXEC, 3);
    const int saved = errno;
    ::close(report[1]);
    if (moved < 0) {
      ::close(report[0]);
      return prepareErr(saved);
    }
    report[1] = moved;
  }
  const ReaperTicket reaper = ReaperPipe();
  std::vector<char*> argv = cStrings(spec.argv);
  std::vector<char*> envp = cStrings(spec.env);
  childSetup setup{spec.path.c_str(), argv.data(), envp.data(), spec.dir.empty() ? nullptr : spec.dir.c_str(),
                   out, err, report[1], reaper.fd.get(), ::getpid(), 0};
  auto stack = std::make_unique_for_overwrite<char[]>(kChildStack);
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::__clone(childMain, stack.get() + kChildStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &setup);
  const int cloneErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return std::unexpected(NewPathError("fork/exec", spec.path, cloneErr));
  }
  int32_t failed[2] = {0, 0};
  ssize_t n;
  while ((n = ::read(report[0], failed, sizeof failed)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  // Also when the program did not run: what the child told the reaper is
  // counted, and its end told.
  GroupStarted(pid, reaper, setup.told != 0);
  if (n == 0) return std::unique_ptr<Process>(new Process(pid));
  reap(pid, nullptr);
  if (n != sizeof failed) return prepareErr(n < 0 ? errno : EIO);
  switch (failed[0]) {
    case kStepDir:
      return std::unexpected(NewPathError("chdir", spec.dir, failed[1]));
    case kStepExec:
      return std::unexpected(NewPathError("fork/exec", spec.path, failed[1]));
    default:
      return prepareErr(failed[1]);
  }
}

Process::~Process() {
  std::lock_guard lock(mu_);
  if (reaped_) return;
  ::kill(-pid_, SIGKILL);
  reap(pid_, nullptr);
}

void Process::WaitExited() {
  rt::WaitPoint wp("child process");
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
}

void Process::Kill() {
  std::lock_guard lock(mu_);
  if (!reaped_) ::kill(-pid_, SIGKILL);
}

ExitState Process::Reap() {
  std::lock_guard lock(mu_);
  ExitState st;
  if (reaped_) return st;
  ::kill(-pid_, SIGKILL);
  struct rusage ru {};
  const int status = reap(pid_, &ru);
  reaped_ = true;
  if (status < 0) return st;
  if (WIFSIGNALED(status)) {
    st.exitCode = -1;
    st.signal = WTERMSIG(status);
  } else {
    st.exitCode = WEXITSTATUS(status);
  }
  st.userTime = toDuration(ru.ru_utime);
  st.systemTime = toDuration(ru.ru_stime);
  return st;
}

}  // namespace pivra::cmds
