// Process limits set at start-up.
//
// Every tailed file holds a descriptor while it is read, so a host with
// thousands of logs is better served by more than the usual soft limit of
// 1024 (beyond their share, files are read in turn). RaiseOpenFileLimit lifts the soft open-file limit to the hard one.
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

// The process's descriptors under its soft open-file limit, split in two:
// a reserve for the agent's own work (tailed files, the state database,
// the sinks' connections, the status API's connections, pipes of commands)
// and the rest for the connections of the syslog listeners, which share it.
// The reserve is a quarter of the limit, at least 1024, at most half. Out
// of the reserve, the status API keeps at most a quarter open (at least 1,
// at most 1024), the tailed files of all file sources together half (at
// least 1) and the journal files of all journal sources together an eighth
// (at least 1), so the sinks, the state database and commands keep the rest.
struct DescriptorBudget {
  uint64_t limit = 0;
  uint64_t reserve = 0;
  uint64_t connections = 0;  // limit - reserve
  uint64_t statusAPI = 0;    // the status API's connections, within the reserve
  uint64_t files = 0;        // the files tailers hold open, within the reserve
  uint64_t journalFiles = 0; // the journal files journal sources hold open, within the reserve
};
DescriptorBudget DescriptorBudgetFor(uint64_t limit);
// The budget under the soft limit in force.
DescriptorBudget CurrentDescriptorBudget();

}  // namespace pivra::rt
