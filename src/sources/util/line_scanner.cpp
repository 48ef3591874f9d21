/*
 * Splits a buffer into events and returns how many bytes the caller may discard. Single-line
 * scanning reports each complete line, while multiline scanning holds an event back until a line
 * that does not continue it arrives.
 */
#include "sources/util/line_scanner.h"

#include <algorithm>

namespace pivra::sourceutil {

uint32_t LineScanner::scan(std::string_view buffer, bool final, const EventFoundFunc& found) const {
  if (MaxEventSize == 0) return scanUncut(buffer, final, found);
  auto max = static_cast<uint64_t>(MaxEventSize);
  // Only the reported length is capped; the bytes consumed still cover the whole event.
  EventFoundFunc cut = [&found, max](uint32_t offset, uint32_t length) {
    return found(offset, static_cast<uint32_t>(std::min<uint64_t>(length, max)));
  };
  return scanUncut(buffer, final, cut);
}

uint32_t LineScanner::scanSingle(std::string_view buffer, const EventFoundFunc& found) const {
  auto size = static_cast<uint32_t>(buffer.size());
  uint32_t p = 0;
  while (p != size) {
    auto [end, delim] = lineEnding(buffer.substr(p));
    if (end == 0) break;
    // A refused line is not counted, so it can be offered again.
    if (!found(p, end - delim)) break;
    p += end;
  }
  return p;
}

uint32_t LineScanner::scanMultiline(std::string_view buffer, bool final,
                                    const EventFoundFunc& found) const {
  auto size = static_cast<uint32_t>(buffer.size());
  uint32_t p = 0, consumed = 0;
  // The pending event: start, length with its last ending, that ending's size.
  uint32_t start = 0, length = 0, delim = 0;
  // While an event is pending, consumed equals its start. For "A\n", " b\n", "C\n" with " b" a
  // continuation, C releases (0, 4) and consumed becomes 5; C itself waits unless final is set.
  while (p != size) {
    auto [end, dl] = lineEnding(buffer.substr(p));
    if (end == 0) break;
    if (IsContinuation(buffer.substr(p, end))) {
      if (length != 0) {
        length += end;
        delim = dl;
      } else {
        // Nothing to continue: the line stands alone.
        if (!found(p, end - dl)) return consumed;
        consumed += end;
      }
    } else {
      if (length != 0) {
        if (!found(start, length - delim)) return consumed;
        consumed += length;
      }
      start = p;
      length = end;
      delim = dl;
    }
    p += end;
  }
  if (length != 0 && final && found(start, length - delim)) consumed += length;
  return consumed;
}

}  // namespace pivra::sourceutil
