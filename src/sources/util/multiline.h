// Continuation predicates for multi-line events: which lines join the event
// an earlier line began.
//
// Thread-safety: a predicate holds a compiled pattern and may be called from
// any thread.
#pragma once

#include <expected>
#include <functional>
#include <string_view>

#include "x/error.h"

namespace pivra::sourceutil {

// True when `line` (with its line ending) continues the pending event.
using MultiLineContinuationFunc = std::function<bool(std::string_view line)>;

// With `beginsWith`, every line that does not match it continues the event;
// with `continuesWith`, every line that matches it does. Both empty gives an
// empty function (one event per line); both set is an error, as is a pattern
// that does not compile. A match anywhere counts unless the pattern anchors.
// Lines in any encoding: a byte that is not valid UTF-8 matches as one
// character (x::PartialMatch).
std::expected<MultiLineContinuationFunc, Error> NewMultiLineContinuationFunc(
    std::string_view beginsWith, std::string_view continuesWith);

}  // namespace pivra::sourceutil
