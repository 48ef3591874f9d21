/*
 * Lifts the soft descriptor limit with setrlimit and splits a limit into shares by integer
 * arithmetic.
 */
#include "rt/limits.h"

#include <sys/resource.h>

#include <algorithm>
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
    // after still equals before here, since the old limit stays in force.
    out.error = errno;
    return out;
  }
  out.after = rl.rlim_cur;
  return out;
}

DescriptorBudget DescriptorBudgetFor(uint64_t limit) {
  DescriptorBudget b;
  b.limit = limit;
  // The cap of half wins over the floor of 1024: a limit of 1024 reserves 512, while 65536
  // reserves 16384.
  b.reserve = std::min(std::max<uint64_t>(limit / 4, 1024), limit / 2);
  b.connections = limit - b.reserve;
  b.statusAPI = std::clamp<uint64_t>(b.reserve / 4, 1, 1024);
  b.files = std::max<uint64_t>(b.reserve / 2, 1);
  b.journalFiles = std::max<uint64_t>(b.reserve / 8, 1);
  return b;
}

DescriptorBudget CurrentDescriptorBudget() {
  struct rlimit rl {};
  // An unreadable or unlimited limit is budgeted as 1048576 descriptors.
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return DescriptorBudgetFor(1 << 20);
  return DescriptorBudgetFor(rl.rlim_cur);
}

}  // namespace pivra::rt
