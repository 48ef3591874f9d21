// The rules that turn a file's text into events, apart from how its bytes
// are read: which line endings count (LF, CR LF, a lone CR once the byte
// after it shows), where a multi-line event ends, the whole 16-bit units of
// UTF-16, and what the reader holds back at the end of what it has read.
//
// What is held back across reads that the bytes at the position cannot say
// again (the rest of a cut line or cut event being skipped, a CR whose LF
// may follow) is one value, Held, that a position stores beside its offset
// as its cursor: a restart takes it back from there, and a batch carries
// the one it ended with to its acknowledgement. The partial line, a pending
// multi-line event and an odd UTF-16 byte are the bytes after the offset,
// read again from the file.
//
// Thread-safety: a Splitter belongs to one tailer and is used on its strand;
// Held is a plain value.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "sources/files/filesource/filesource.h"
#include "sources/files/filesource/input.h"
#include "sources/util/line_endings.h"
#include "sources/util/line_scanner.h"

namespace pivra::filesource {

struct Held {
  bool skippingLine = false;   // the rest of a cut line, skipped up to its ending
  bool skippingEvent = false;  // the continuation lines of a cut event, skipped up to the next that begins one
  bool crPending = false;      // a line ended at a CR that ended the data: an LF next belongs to it

  // The cursor words of a position: "skipping-cut-line",
  // "skipping-cut-event" and "cr-pending", space-separated, in that order.
  std::string Cursor() const;
  // From a stored cursor; a skip of a cut event means nothing without a
  // multi-line rule.
  static Held FromCursor(std::string_view cursor, bool multiLine);

  bool operator==(const Held&) const = default;
};

class Splitter {
 public:
  // No rules yet: nothing ends a line.
  Splitter() = default;
  // The rules for text in `encoding` under the source's multi-line rules
  // and event size.
  Splitter(fileEncoding encoding, const Config& config);

  // Where the first event of the bytes ends: a line, or what the end-of-event
  // rule makes of lines.
  const sourceutil::DetectLineEndingFunc& EventEnd() const { return eventEnd_; }
  const sourceutil::LineScanner& Scanner() const { return scanner_; }
  bool MultiLine() const { return static_cast<bool>(scanner_.IsContinuation); }
  bool IsContinuation(std::string_view line) const { return scanner_.IsContinuation(line); }

  // The size of a text unit: 2 bytes in UTF-16, else 1.
  size_t Unit() const { return utf16_ ? 2 : 1; }
  // True when `b` ends with a CR (a whole 16-bit one in UTF-16).
  bool EndsWithCR(std::string_view b) const;
  // True when `b` begins with an LF unit.
  bool StartsWithLF(std::string_view b) const;
  // Where the last whole line of `b` ends (0 when none does), whatever
  // ends an event.
  size_t WholeLinesEnd(std::string_view b) const;

  // Under a multi-line rule, the first event of `chunk`: its first line and
  // the continuation lines after it. Nothing when no line ends in it.
  struct Event {
    size_t end = 0;           // past the last line's ending
    size_t delim = 0;         // that ending's size
    bool nextBegins = false;  // a line after it begins the next event
  };
  std::optional<Event> FirstEvent(std::string_view chunk) const;

  Held held;

 private:
  bool isUnit(std::string_view unit, unsigned value) const;

  bool utf16_ = false;
  bool littleEndian_ = false;
  sourceutil::DetectLineEndingFunc eventEnd_;
  sourceutil::DetectLineEndingFunc lineEnd_;  // lines alone
  sourceutil::LineScanner scanner_;
};

}  // namespace pivra::filesource
