// The rules that turn a file's text into events, apart from how its bytes
// are read: bytes in, events out. Which line endings count (LF, CR LF, a
// lone CR once the byte after it shows), where a multi-line event ends, the
// whole 16-bit units of UTF-16, where a line or event longer than the event
// size is cut and how far the rest of it is skipped. It does no I/O and has
// no clock: the caller says what it knows of the bytes it hands over (that
// no more follow for now, that they fill its largest read, that the stream
// ended there).
//
// What is held back across calls that the bytes at the position cannot say
// again (the rest of a cut line or cut event being skipped, a CR whose LF
// may follow) is one value, Held, that a position stores beside its offset
// as its cursor: a restart takes it back from there, and a batch carries
// the one it ended with to its acknowledgement. The partial line, a pending
// multi-line event and an odd UTF-16 byte are the bytes after what Next
// consumed: the caller hands them over again with the bytes after them.
//
// Thread-safety: a Splitter belongs to one tailer and is used on its strand;
// Held is a plain value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sources/files/filesource/filesource.h"
#include "sources/files/filesource/input.h"
#include "sources/util/buffered_batch.h"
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

// What the caller knows of the bytes it hands to Splitter::Next.
struct Reading {
  // None follow for now (a second passed with nothing new, the file was
  // truncated, or the stream ended): a pending multi-line event goes out,
  // and so does a line not ended yet.
  bool ended = false;
  // They are all there is to read now: a line not ended in them that goes
  // out is not cut unless it is longer than the event size.
  bool last = false;
  // They fill the caller's largest read: a line or event not ended in them
  // is cut there rather than waited for.
  bool full = false;
  // A compressed stream ended after them: a line being skipped ends there,
  // and an odd byte goes out with the rest.
  bool streamEnd = false;
  // The file is read to its end and let go (it left the set, or was
  // truncated): a line being skipped is not held for its end past a pause.
  bool readToEnd = false;
  // The stream is damaged after them: whole lines and a pending event go
  // out, nothing is cut.
  bool damaged = false;
};

class Splitter {
 public:
  // No rules yet: nothing ends a line.
  Splitter() = default;
  // The rules for text in `encoding` under the source's multi-line rules,
  // event size and batch size.
  Splitter(fileEncoding encoding, const Config& config);

  // A line or event cut: `events` is 1 for the event cut, 0 for more bytes
  // of one cut before; `length` bytes of it were read, `kept` of them sent.
  struct Cut {
    int64_t events = 0, length = 0, kept = 0;
  };
  struct Split {
    domain::EventBatchPtr batch;  // null: no events
    size_t consumed = 0;          // bytes of the input taken: events, their endings and what was skipped
    size_t scanned = 0;           // of them, the whole lines a batch holds as read
    bool cutEvent = false;        // the batch is one event cut from a line or event too long for a batch
    std::vector<Cut> cuts;
  };
  // The events at the front of `bytes` (which `owner` keeps alive; batches
  // point into it), under `fields`. Nothing consumed and no events: nothing
  // can be said before more bytes come (or the reading ends). The bytes
  // after those consumed are handed over again next time.
  Split Next(std::string_view bytes, const std::shared_ptr<char[]>& owner, const Reading& reading,
             const domain::FieldsPtr& fields);

  // Only the rest of a cut line, up to its ending: what Next skips first.
  Split SkipCutLine(std::string_view bytes, const Reading& reading);

  // Where the first event of the bytes ends: a line, or what the end-of-event
  // rule makes of lines.
  const sourceutil::DetectLineEndingFunc& EventEnd() const { return eventEnd_; }
  bool MultiLine() const { return static_cast<bool>(scanner_.IsContinuation); }
  // Under a multi-line rule: `line` goes on the event before it.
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

  // Lets the batch builder go while the file holds nothing to read.
  void Idle() { builder_.reset(); }

  Held held;

 private:
  // Under a multi-line rule, the first event of `chunk`: its first line and
  // the continuation lines after it. Nothing when no line ends in it.
  struct Event {
    size_t end = 0;           // past the last line's ending
    size_t delim = 0;         // that ending's size
    bool nextBegins = false;  // a line after it begins the next event
  };
  std::optional<Event> firstEvent(std::string_view chunk) const;

  bool isUnit(std::string_view unit, unsigned value) const;
  // The bytes of `b` in whole units, an odd byte left for its pair unless
  // the stream ended.
  size_t whole(std::string_view b, const Reading& reading) const;
  // Skips what `held` says is being skipped, from `at`; false when the rest
  // of the bytes cannot be told apart yet.
  bool skipCutLine(std::string_view bytes, const Reading& reading, size_t& at, Split& out);
  // `n` bytes of a cut event skipped: the first of them count the event
  // when it went out whole as far as it was read.
  void skipped(Split& out, size_t n);
  bool skipCutEvent(std::string_view bytes, const Reading& reading, size_t& at, Split& out);
  // One event of the front of `bytes`, which holds no whole event a batch
  // can take: cut to the event size.
  void cutFront(std::string_view bytes, const Reading& reading, const domain::FieldsPtr& fields, Split& out);
  size_t cutTo(size_t length) const;

  bool utf16_ = false;
  bool littleEndian_ = false;
  bool endsByRule_ = false;  // an end-of-event rule decides which line ends an event
  int64_t maxEvent_ = 0;
  domain::UpstreamLimits limits_;
  sourceutil::DetectLineEndingFunc eventEnd_;
  sourceutil::DetectLineEndingFunc lineEnd_;  // lines alone
  sourceutil::LineScanner scanner_;
  std::unique_ptr<sourceutil::BufferedEventBatchBuilder> builder_;
  // An event went out whole as far as it was read, but its line went on:
  // the first bytes of it skipped make it a cut event.
  bool cutUncounted_ = false;
};

}  // namespace pivra::filesource
