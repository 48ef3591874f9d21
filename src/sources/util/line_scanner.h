// LineScanner: finds the events in a buffer of raw bytes and reports each as
// an offset and a length into that buffer, without copying.
//
// An event is a line without its ending or, in multi-line mode, a run of
// lines joined with their inner endings kept. Only complete lines are
// reported; the count `scan` returns always ends on a line boundary, and the
// bytes after it belong to the next call.
//
// Thread-safety: a scanner is a value owned by one reader; `scan` does not
// modify it.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "sources/util/line_endings.h"
#include "sources/util/multiline.h"

namespace pivra::sourceutil {

// Called with (offset, length) of each event; false refuses the event and
// ends the scan before it.
using EventFoundFunc = std::function<bool(uint32_t offset, uint32_t length)>;

struct LineScanner {
  // Empty: every line is its own event.
  MultiLineContinuationFunc IsContinuation;
  // Empty: AutoDetectLineEndings.
  DetectLineEndingFunc LineEnding;
  // 0: no cut. Otherwise longer events keep their first MaxEventSize bytes;
  // the rest up to the line ending is consumed and dropped.
  int64_t MaxEventSize = 0;

  // The bytes consumed. `final` says no more data follows for now: a
  // pending multi-line event is then reported instead of held back.
  uint32_t scan(std::string_view buffer, bool final, const EventFoundFunc& found) const;
  // As scan, but every event with its whole length, MaxEventSize aside.
  uint32_t scanUncut(std::string_view buffer, bool final, const EventFoundFunc& found) const {
    return IsContinuation ? scanMultiline(buffer, final, found) : scanSingle(buffer, found);
  }

 private:
  LineEnd lineEnding(std::string_view bytes) const {
    return LineEnding ? LineEnding(bytes) : AutoDetectLineEndings(bytes);
  }
  uint32_t scanSingle(std::string_view buffer, const EventFoundFunc& found) const;
  uint32_t scanMultiline(std::string_view buffer, bool final, const EventFoundFunc& found) const;
};

}  // namespace pivra::sourceutil
