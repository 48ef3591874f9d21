// The two errors by which a source says that it ended normally.
//
// Their texts are "signal: source is completed" (a source that has read all
// it ever will, such as a compressed file at its end) and "signal: wrong
// handle" (the file at the watched path is no longer the one opened). They
// are sentinels: compare with Error::Is, which also finds them when wrapped.
#pragma once

#include "x/error.h"

namespace pivra::domain {

extern const Error signalSourceCompleted;
extern const Error signalWrongHandle;

// True when err is, or wraps, either signal.
bool IsSignal(const Error& err);

}  // namespace pivra::domain
