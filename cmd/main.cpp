// Program entry of pivra-vez-iravorodi.
#include <cstdio>

#include "agent/entry.h"
#include "rt/alloc.h"
#include "rt/limits.h"
#include "rt/signals.h"

int main(int argc, char** argv) {
  pivra::rt::TuneAllocator();
  pivra::rt::RaiseOpenFileLimit();
  // Before any thread starts, so every thread inherits the blocked mask and
  // the one signal thread alone receives them.
  pivra::rt::BlockSignals();
  auto hub = pivra::rt::SignalHub::Open();
  if (!hub) {
    std::fprintf(stderr, "%s\n", hub.error().Message().c_str());
    return 1;
  }
  return pivra::agent::MainInt(argc, argv, **hub);
}
