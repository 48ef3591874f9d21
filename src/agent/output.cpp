#include "agent/output.h"

#include <cerrno>
#include <cstdio>
#include <mutex>

#include <stdio_ext.h>

#include "x/syserr.h"

namespace pivra::agent {

namespace {

std::mutex mu;
int firstFailure = 0;  // errno of the first failed write; guarded by mu

Error outputError(int errnum) { return Errorf("could not write output: {}", ErrnoText(errnum)); }

}  // namespace

void Print(std::string_view text) {
  std::lock_guard lk(mu);
  errno = 0;
  if ((!text.empty() && std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) || std::fflush(stdout) != 0) {
    if (firstFailure == 0) firstFailure = errno != 0 ? errno : EIO;
    // What failed is dropped: a later write does not carry it along.
    __fpurge(stdout);
    std::clearerr(stdout);
  }
}

Error OutputError() {
  std::lock_guard lk(mu);
  errno = 0;
  if (std::fflush(stdout) != 0 && firstFailure == 0) firstFailure = errno != 0 ? errno : EIO;
  if (firstFailure == 0) return {};
  return outputError(firstFailure);
}

}  // namespace pivra::agent
