// Program entry of pivra-vez-iravorodi.
#include <cstdio>

#include "agent/entry.h"
#include "domain/config/defaults.h"
#include "rt/alloc.h"
#include "rt/limits.h"
#include "rt/signals.h"
#include "sources/cmds/reaper.h"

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
  // Still alone and small: the reaper that ends the commands' process
  // groups with the agent is a copy of this process.
  pivra::cmds::StartReaper();
  auto hub = pivra::rt::SignalHub::Open();
  if (!hub) {
    std::fprintf(stderr, "%s\n", hub.error().Message().c_str());
    return 1;
  }
  return pivra::agent::MainInt(argc, argv, **hub);
}
