#include "sources/journald/sigbus.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace pivra::journald {

namespace {

constexpr size_t kPathMax = 1024;

// One per thread; in the executable's static TLS, so the handler reaches it
// without a call into the dynamic loader.
struct threadState {
  int scopes = 0;
  volatile sig_atomic_t faults = 0;
  size_t pathLen = 0;
  char path[kPathMax];
};
thread_local __attribute__((tls_model("initial-exec"))) threadState tState;

struct sigaction gPrevious {};
uintptr_t gPageSize = 4096;

bool endsWith(const char* s, size_t n, const char* suffix) {
  const size_t m = std::strlen(suffix);
  return n >= m && std::memcmp(s + n - m, suffix, m) == 0;
}

// Parses a hexadecimal number at *p, moving *p past it.
uintptr_t hex(const char** p, const char* end) {
  uintptr_t v = 0;
  for (; *p < end; (*p)++) {
    const char c = **p;
    if (c >= '0' && c <= '9') {
      v = v * 16 + static_cast<uintptr_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v = v * 16 + static_cast<uintptr_t>(c - 'a' + 10);
    } else {
      break;
    }
  }
  return v;
}

// Whether a line of /proc/self/maps covers addr; then its path goes into
// path/pathLen (empty for an anonymous mapping).
bool covers(const char* line, size_t n, uintptr_t addr, char* path, size_t* pathLen) {
  const char* p = line;
  const char* end = line + n;
  const uintptr_t start = hex(&p, end);
  if (p >= end || *p != '-') return false;
  p++;
  const uintptr_t stop = hex(&p, end);
  if (addr < start || addr >= stop) return false;
  // range perms offset dev inode, then the path after blanks.
  for (int field = 0; field < 4; field++) {
    while (p < end && *p != ' ') p++;
    while (p < end && *p == ' ') p++;
  }
  while (p < end && *p != ' ') p++;
  while (p < end && *p == ' ') p++;
  size_t len = static_cast<size_t>(end - p);
  if (endsWith(p, len, " (deleted)")) len -= std::strlen(" (deleted)");
  if (len >= kPathMax) len = kPathMax - 1;
  std::memcpy(path, p, len);
  path[len] = '\0';
  *pathLen = len;
  return true;
}

// Whether addr lies in a mapping of a journal file; its path then.
bool journalMappingAt(uintptr_t addr, char* path, size_t* pathLen) {
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  char line[kPathMax + 128];
  size_t lineLen = 0;
  bool overlong = false;
  bool found = false;
  bool done = false;
  while (!done) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n && !done; i++) {
      if (buf[i] != '\n') {
        if (lineLen < sizeof line) {
          line[lineLen++] = buf[i];
        } else {
          overlong = true;
        }
        continue;
      }
      // A line cut by the buffer cannot name a journal file we could trust.
      if (!overlong && covers(line, lineLen, addr, path, pathLen)) {
        found = endsWith(path, *pathLen, ".journal") || endsWith(path, *pathLen, ".journal~");
        done = true;
      }
      lineLen = 0;
      overlong = false;
    }
  }
  ::close(fd);
  return found;
}

void onSigbus(int sig, siginfo_t* info, void* uctx) {
  const int savedErrno = errno;
  threadState& t = tState;
  if (t.scopes > 0 && info != nullptr && info->si_code == BUS_ADRERR) {
    const auto addr = reinterpret_cast<uintptr_t>(info->si_addr);
    char path[kPathMax];
    size_t pathLen = 0;
    if (journalMappingAt(addr, path, &pathLen)) {
      void* page = reinterpret_cast<void*>(addr & ~(gPageSize - 1));
      void* zero = ::mmap(page, gPageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
      if (zero == page) {
        if (t.faults == 0) {
          std::memcpy(t.path, path, pathLen + 1);
          t.pathLen = pathLen;
          t.faults = 1;
        }
        errno = savedErrno;
        return;
      }
    }
  }
  errno = savedErrno;
  // Not ours: as if the guard were not there.
  if ((gPrevious.sa_flags & SA_SIGINFO) != 0 && gPrevious.sa_sigaction != nullptr) {
    gPrevious.sa_sigaction(sig, info, uctx);
    return;
  }
  if ((gPrevious.sa_flags & SA_SIGINFO) == 0 && gPrevious.sa_handler != SIG_DFL &&
      gPrevious.sa_handler != SIG_IGN) {
    gPrevious.sa_handler(sig);
    return;
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGBUS, &dfl, nullptr);
  // Pending until the handler returns, then the default action; a fault
  // would also come back when the instruction runs again.
  ::raise(SIGBUS);
}

}  // namespace

void InstallSigbusGuard() {
  static std::once_flag once;
  std::call_once(once, [] {
    gPageSize = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    struct sigaction sa {};
    sa.sa_sigaction = onSigbus;
    sa.sa_flags = SA_SIGINFO;
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(SIGBUS, &sa, &gPrevious);
  });
}

SigbusScope::SigbusScope() { tState.scopes++; }
SigbusScope::~SigbusScope() { tState.scopes--; }

std::optional<std::string> TakeSigbusFault() {
  threadState& t = tState;
  if (t.faults == 0) return std::nullopt;
  t.faults = 0;
  return std::string(t.path, t.pathLen);
}

}  // namespace pivra::journald
