#include "rt/context_wake.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace pivra::rt {

ContextWake::ContextWake(const Context& ctx) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) return;
  handle_ = AfterDone(ctx, [fd = fd_] {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  });
}

ContextWake::~ContextWake() {
  handle_.Stop();  // waits for a write running on the cancelling thread
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace pivra::rt
