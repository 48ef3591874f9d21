// Where the process logger's lines go.
//
// Every line goes to standard error through a level threshold (warn unless
// set otherwise), optionally in the console form, and, once SetupLogger has
// run, unfiltered into the 4 MiB log ring through the lossy diode writer.
// Lines logged before the set-up are captured (CaptureStartupLog) and
// replayed by it, so the final threshold and form apply to them too.
//
// The package's own lines (diode overflow, debug-log sending) go through
// PackageLogger() to standard error only, never into the ring they report on.
//
// Thread-safety: SetupLogger, SetStderrLevel and MakePretty belong to the
// start-up (and one-shot commands), before other threads log; they are still
// safe to call while others log. NewLogRingReader and PackageLogger may be
// called from any thread.
#pragma once

#include <memory>

#include "pivralog/fields.h"
#include "pivralog/logger.h"
#include "pivralog/ring.h"

namespace pivra::pivralog {

// Once per process, after the threshold is known: creates the ring and the
// diode writer, joins [standard-error filter, diode writer], replays the
// start-up capture with the fixed fields, and makes the process logger write
// to the joined outputs at every level with "time", "caller" and the fixed
// fields.
void SetupLogger();

// The standard-error threshold; takes effect from the next line.
void SetStderrLevel(Level level);
Level StderrLevel();

// Standard error gets the console form, with the fixed fields hidden and
// colour only on a terminal (ConsoleOptionsFor). Before or after
// SetupLogger; the ring keeps getting JSON lines.
void MakePretty();

// A reader at the oldest line of the process ring. Calling it before
// SetupLogger is a programming error and stops the process.
RingReader NewLogRingReader();

// The package's own logger: standard error through the threshold, lines with
// "level", "module":"pivralog", the event's fields, "time" and "message".
const Logger& PackageLogger();

// A process logger on `out`: every level, "time" and "caller" hooks, the
// fixed fields first.
Logger NewProcessLogger(std::shared_ptr<LevelWriter> out, const FixedFields& fields);

}  // namespace pivra::pivralog
