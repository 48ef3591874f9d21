/*
 * Puts poll() under reads and writes on a non-blocking socket so that a stop or a deadline can end
 * them. TransferV tries the system call first and calls Wait only when the socket would block,
 * then tries again; WaitReady polls the socket beside the StopSignal's eventfd. Nothing here reads
 * that eventfd, so once signalled it stays readable and ends later waits too.
 */
#include "localapi/fd_stream.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace pivra::localapi::detail {

namespace {

// Milliseconds for poll(): -1 without a limit, rounded up so a wait never
// ends early.
int PollTimeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left = *deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

}  // namespace

StopSignal::StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!fd_.valid()) {
    std::perror("eventfd");
    std::abort();
  }
}

void StopSignal::Signal() const {
  const uint64_t one = 1;
  // A full counter is still readable: the write may fail harmlessly.
  [[maybe_unused]] ssize_t n = ::write(fd_.get(), &one, sizeof one);
}

bool StopSignal::Signalled() const {
  pollfd p{fd_.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

boost::system::error_code FdStream::Wait(short events) { return WaitReady(fd_, events, stop_, deadline_); }

boost::system::error_code WaitReady(int fd, short events, const StopSignal& stop,
                                    std::optional<Clock::time_point> deadline) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {stop.fd(), POLLIN, 0}};
    const int rc = ::poll(p, 2, PollTimeout(deadline));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return {errno, boost::system::system_category()};
    }
    // Stop is looked at before the time-out and the socket, so it wins when several hold at once.
    if (p[1].revents != 0) return boost::asio::error::operation_aborted;
    if (rc == 0) return boost::asio::error::timed_out;
    return {};  // ready, or an error the next call reports
  }
}

size_t FdStream::TransferV(iovec* iov, int n, bool write, boost::system::error_code& ec) {
  ec = {};
  // An empty transfer succeeds here, since readv() over no buffers would return 0 and be taken for
  // end of file below.
  if (n == 0) return 0;
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = static_cast<size_t>(n);
  for (;;) {
    // Asked before each attempt, since a socket that is always ready would never reach Wait and so
    // never see the stop; the deadline counts only in Wait.
    if (stop_.Signalled()) {
      ec = boost::asio::error::operation_aborted;
      return 0;
    }
    const ssize_t done = write ? ::sendmsg(fd_, &msg, MSG_NOSIGNAL) : ::readv(fd_, iov, n);
    if (done > 0) return static_cast<size_t>(done);
    if (done == 0) {
      if (!write) ec = boost::asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = {errno, boost::system::system_category()};
      return 0;
    }
    if ((ec = Wait(write ? POLLOUT : POLLIN))) return 0;
  }
}

}  // namespace pivra::localapi::detail
