#include "localapi/write_progress.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <optional>

namespace pivra::localapi {
namespace {

// The bytes written to the socket that its client has not taken yet (over
// TCP: not acknowledged); nullopt where the socket cannot tell.
std::optional<uint64_t> Unsent(int fd) {
  int n = 0;
  if (::ioctl(fd, SIOCOUTQ, &n) != 0 || n < 0) return std::nullopt;
  return static_cast<uint64_t>(n);
}

}  // namespace

void WriteProgress::Wrote(int fd, Clock::time_point now) {
  at_ = now;
  unsent_ = Unsent(fd).value_or(0);
}

void WriteProgress::Look(int fd, Clock::time_point now) {
  const auto n = Unsent(fd);
  if (!n) return;
  if (*n < unsent_) at_ = now;
  unsent_ = *n;
}

}  // namespace pivra::localapi
