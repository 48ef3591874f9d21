#include "rt/limits.h"

#include <sys/resource.h>

#include <cerrno>

namespace pivra::rt {

OpenFileLimit RaiseOpenFileLimit() {
  OpenFileLimit out;
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    out.error = errno;
    return out;
  }
  out.before = out.after = rl.rlim_cur;
  if (rl.rlim_cur == rl.rlim_max) return out;
  rl.rlim_cur = rl.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) {
    out.error = errno;
    return out;
  }
  out.after = rl.rlim_cur;
  return out;
}

}  // namespace pivra::rt
