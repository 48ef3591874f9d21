/*
 * Blocks in poll on two descriptors at once, the caller's socket and an eventfd that the end of
 * the context writes to, so that either one ends the wait. The eventfd is made once and reused by
 * every wait of the waiter.
 */
#include "sources/databases/wait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pivra::databases {

struct SocketWaiter::wake {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~wake() {
    if (fd >= 0) ::close(fd);
  }
  void Signal() const {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  }
};

SocketWaiter::SocketWaiter() : wake_(std::make_shared<wake>()) {}
SocketWaiter::~SocketWaiter() = default;

Error SocketWaiter::Wait(const rt::Context& ctx, int fd, bool read, bool write, int timeoutMs, bool* timedOut) {
  if (ctx.Done()) return ctx.Err();
  if (wake_->fd < 0) return Errorf("eventfd: {}", std::strerror(errno));
  // The callback holds its own share of the eventfd, so it can't write to a closed descriptor.
  auto handle = rt::AfterDone(ctx, [w = wake_] { w->Signal(); });
  short events = 0;
  if (read) events |= POLLIN;
  if (write) events |= POLLOUT;
  pollfd fds[2] = {{.fd = fd, .events = events, .revents = 0}, {.fd = wake_->fd, .events = POLLIN, .revents = 0}};
  int n = 0;
  do {
    n = ::poll(fds, 2, timeoutMs);
  } while (n < 0 && errno == EINTR);
  handle.Stop();
  if (n < 0) return Errorf("poll: {}", std::strerror(errno));
  if (ctx.Done()) return ctx.Err();
  if (timedOut != nullptr) *timedOut = n == 0;
  // Drained so that the next poll can block again; this return carries no error though the socket
  // may not be ready.
  if (fds[1].revents != 0) {  // a wake-up that lost the race with the end of a wait
    uint64_t v = 0;
    [[maybe_unused]] ssize_t r = ::read(wake_->fd, &v, sizeof v);
  }
  return {};
}

}  // namespace pivra::databases
