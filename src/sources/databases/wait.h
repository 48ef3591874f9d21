// Waiting on a client library's socket in a way a context can interrupt: the
// drivers run their protocols without blocking, and a query or a log-in
// under way stops as soon as its context ends.
//
// Thread-safety: one waiter per connection, used by the connection's task;
// the wake-up may come from any thread.
#pragma once

#include <memory>

#include "rt/context.h"
#include "x/error.h"

namespace pivra::databases {

class SocketWaiter {
 public:
  SocketWaiter();
  ~SocketWaiter();
  SocketWaiter(const SocketWaiter&) = delete;
  SocketWaiter& operator=(const SocketWaiter&) = delete;

  // Waits until `fd` is readable (with `read`) or writable (with `write`),
  // or ctx ends (its error), or `timeoutMs` passes when not negative (no
  // error, and *timedOut set when given).
  Error Wait(const rt::Context& ctx, int fd, bool read, bool write, int timeoutMs = -1, bool* timedOut = nullptr);

 private:
  struct wake;
  std::shared_ptr<wake> wake_;
};

}  // namespace pivra::databases
