#include "sources/cmds/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "domain/config/env_expand.h"
#include "rt/tasks.h"
#include "x/gofmt.h"
#include "x/syserr.h"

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

// Owns the spawn attributes and file actions of one start.
struct spawnSetup {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  spawnSetup() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
  }
  ~spawnSetup() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  spawnSetup(const spawnSetup&) = delete;
  spawnSetup& operator=(const spawnSetup&) = delete;
};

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
  spawnSetup s;
  int rc = posix_spawn_file_actions_addopen(&s.fa, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.fa, out, 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.fa, err, 2);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&s.fa, 3);
  if (rc == 0 && !spec.dir.empty()) rc = posix_spawn_file_actions_addchdir_np(&s.fa, spec.dir.c_str());
  // The agent blocks its stop signals and ignores SIGPIPE; none of that is
  // the child's business.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&s.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&s.attr, &all);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&s.attr, 0);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }
  if (rc != 0) return std::unexpected(Wrap(Error::New(ErrnoText(rc)), "could not prepare the child process"));

  std::vector<char*> argv = cStrings(spec.argv);
  std::vector<char*> envp = cStrings(spec.env);
  pid_t pid = 0;
  rc = posix_spawn(&pid, spec.path.c_str(), &s.fa, &s.attr, argv.data(), envp.data());
  if (rc != 0) {
    // posix_spawn has one error for every step in the child; a working
    // directory that is not there is the likelier cause when it is named.
    struct stat st {};
    if (!spec.dir.empty() && ::stat(spec.dir.c_str(), &st) != 0) {
      return std::unexpected(NewPathError("chdir", spec.dir, errno));
    }
    return std::unexpected(NewPathError("fork/exec", spec.path, rc));
  }
  return std::unique_ptr<Process>(new Process(pid));
}

Process::~Process() {
  std::lock_guard lock(mu_);
  if (reaped_) return;
  ::kill(-pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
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
  int status = 0;
  struct rusage ru {};
  pid_t r;
  while ((r = ::wait4(pid_, &status, 0, &ru)) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  if (r < 0) return st;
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
