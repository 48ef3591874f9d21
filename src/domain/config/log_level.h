// The configuration's `logLevel` text as a level of the agent's own log, for
// start-up to apply when no --log-level switch was given.
//
// Thread-safety: a pure function.
#pragma once

#include <string_view>

#include "domain/config/records.h"
#include "pivralog/level.h"

namespace pivra::config {

// The names the `logLevel` key takes, as a user is told them.
inline constexpr std::string_view kLogLevelNames = "trace, debug, info, warn, error, fatal, panic, disabled";

// "trace" … "panic" map to the levels of the same names; every other text
// (the reader lets only "disabled" through) switches the output off.
pivralog::Level ToZeroLogLevel(const LogLevel& level);

}  // namespace pivra::config
