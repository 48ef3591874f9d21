// The guard against journal files cut short under the reader.
//
// libsystemd reads journal files through mappings of its own; once a file is
// truncated, touching a mapped page past its new end raises SIGBUS, whose
// default action ends the process and every source with it. The guard's
// handler takes a fault only when it hits a mapping of a journal file (a
// path ending in ".journal" or ".journal~", as /proc/self/maps names it) on
// a thread inside a SigbusScope: it maps a page of zeros over the lost one
// (MAP_FIXED), so the interrupted read goes on and finds damage instead of
// data, and notes the file for that thread. Any other SIGBUS goes to the
// handler installed before the guard, or to the default action.
//
// The handler only makes system calls and touches its thread's own state,
// so it is async-signal-safe.
//
// Thread-safety: InstallSigbusGuard may be called from any thread; a
// SigbusScope and TakeSigbusFault concern the calling thread only.
#pragma once

#include <optional>
#include <string>

namespace pivra::journald {

// Installs the handler, once per process.
void InstallSigbusGuard();

// While one lives, the calling thread reads journal files: faults on their
// mappings are taken by the guard.
class SigbusScope {
 public:
  SigbusScope();
  ~SigbusScope();
  SigbusScope(const SigbusScope&) = delete;
  SigbusScope& operator=(const SigbusScope&) = delete;
};

// The file of the first fault taken on this thread since the last call, if
// any; the record is cleared.
std::optional<std::string> TakeSigbusFault();

}  // namespace pivra::journald
