// The test binary blocks the hub's signals before main, as the agent does, so
// that every thread gtest or a test starts inherits the mask and signals the
// tests send to the process reach the signal hub instead of killing it.
#include "rt/signals.h"

namespace {
const bool blocked = (pivra::rt::BlockSignals(), true);
}
