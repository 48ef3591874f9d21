// Program entry of pivra-vez-iravorodi.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>

#include "agent/entry.h"
#include "domain/config/defaults.h"
#include "rt/alloc.h"
#include "rt/limits.h"
#include "rt/signals.h"
#include "sources/cmds/reaper.h"

namespace {

// Descriptors 0 to 2 that the program was started without are taken by
// /dev/null, read-only, before anything of the program's own opens a file
// (its static initializers among them, hence the priority): such a file
// would land on one of them, and the program's output would go into it.
// Read-only, so a write to a standard output or error that was closed
// still fails, and the command says so.
__attribute__((constructor(101))) void HoldStandardDescriptors() {
  for (int fd = 0; fd <= 2; fd++) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor: this one, as those below it are open.
    (void)::open("/dev/null", O_RDONLY);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // First, before any thread starts, so every thread inherits the blocked
  // mask and the one signal thread alone receives them. A stop signal from
  // here on waits for the hub, which ends the process with it until a
  // command takes the stop signals over.
  pivra::rt::BlockSignals();
  // Every built-in default is read once, here, so a faulty one stops the
  // process at start and not at its first use on some other thread.
  pivra::config::InitDefaults();
  pivra::rt::TuneAllocator();
  pivra::rt::RaiseOpenFileLimit();
  auto hub = pivra::rt::SignalHub::Open();
  if (!hub) {
    std::fprintf(stderr, "%s\n", hub.error().Message().c_str());
    return 1;
  }
  const int code = pivra::agent::MainInt(argc, argv, **hub);
  // The commands have ended: so does the process that would end their
  // groups with the agent, should it have been started.
  pivra::cmds::EndReaper();
  return code;
}
