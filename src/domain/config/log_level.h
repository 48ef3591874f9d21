// The configuration's `logLevel` text as a level of the agent's own log, for
// start-up to apply when no --log-level switch was given.
//
// Thread-safety: a pure function.
#pragma once

#include "domain/config/records.h"
#include "pivralog/level.h"

namespace pivra::config {

// "trace" … "panic" map to the levels of the same names; every other text
// (the reader lets only "disabled" through) switches the output off.
pivralog::Level ToZeroLogLevel(const LogLevel& level);

}  // namespace pivra::config
