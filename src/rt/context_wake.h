// A descriptor for poll() waits that must end with a context: an eventfd
// that becomes readable once the context is done.
//
// Thread-safety: make and destroy it on the waiting thread; the context may
// be cancelled from any thread.
#pragma once

#include "rt/context.h"

namespace pivra::rt {

class ContextWake {
 public:
  explicit ContextWake(const Context& ctx);
  ~ContextWake();
  ContextWake(const ContextWake&) = delete;
  ContextWake& operator=(const ContextWake&) = delete;

  // The eventfd to poll for POLLIN; -1 when none could be made (the caller
  // then notices the end of the context only between waits).
  int fd() const { return fd_; }

 private:
  int fd_;
  AfterDoneHandle handle_;
};

}  // namespace pivra::rt
