// Process limits set at start-up.
//
// Every tailed file holds a descriptor while it is read, so a host with
// thousands of logs needs more than the usual soft limit of 1024.
// RaiseOpenFileLimit lifts the soft open-file limit to the hard one.
//
// Thread-safety: call once, at start-up.
#pragma once

#include <cstdint>

namespace pivra::rt {

struct OpenFileLimit {
  uint64_t before = 0;  // the soft limit found
  uint64_t after = 0;   // the soft limit now in force
  int error = 0;        // errno of a failed change, or 0
};

OpenFileLimit RaiseOpenFileLimit();

}  // namespace pivra::rt
