// What the command sources do with a child's output: split it into lines
// (streaming output) or keep a bounded copy of it (consolidated output),
// and the reading of both output pipes until the child's run is over.
//
// Thread-safety: everything here belongs to the one thread that runs the
// child, but for the timer of truncationLog.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "pivralog/logger.h"
#include "rt/clock.h"
#include "sources/util/cut_log.h"
#include "x/error.h"

namespace pivra::cmds {

// Splits a byte stream into lines. A line ends at a line feed, a carriage
// return just before it is dropped, empty lines are lines and the last line
// may end without a line feed. A line longer than `max` bytes is handed on
// cut to `max`; the rest of it is dropped and reported to `truncated` with
// the line's whole length once its end is seen. Memory stays within `max`
// bytes plus one write, whatever the input.
class lineSplitter {
 public:
  using LineFunc = std::function<void(std::string_view line)>;
  using TruncatedFunc = std::function<void(int64_t length)>;

  lineSplitter(int64_t max, LineFunc line, TruncatedFunc truncated);
  void Write(std::string_view data);
  // The end of the stream: hands on a last line without a line feed.
  void Finish();

 private:
  void emit(std::string_view line, int64_t length);

  const size_t max_;
  LineFunc line_;
  TruncatedFunc truncated_;
  std::string partial_;       // the unfinished line, at most max_ + 1 bytes
  bool skipping_ = false;     // the rest of a cut line is being dropped
  int64_t skippedLength_ = 0;  // the length of that line so far
};

// The cuts of one source's output, logged at warn as "Cmd source output too
// large, event truncated." at most every 10 s (see CutLog).
class truncationLog : public sourceutil::CutLog {
 public:
  truncationLog(pivralog::Logger logger, rt::Clock& clock)
      : CutLog(std::move(logger), clock, pivralog::Level::Warn, "Cmd source output too large, event truncated.") {}
};

// Keeps at most `limit` bytes of what is written to it. A write that does
// not fit whole keeps what fits and reports the cut to `cuts`; every byte
// counts as written, so the child's output keeps being drained.
class limitedWriter {
 public:
  limitedWriter(int64_t limit, truncationLog& cuts) : limit_(limit), cuts_(cuts) {}
  void Write(std::string_view data);
  std::string& Buffer() { return buf_; }

 private:
  const int64_t limit_;
  truncationLog& cuts_;
  std::string buf_;
  bool cut_ = false;
};

// Reads a child's two output pipes (non-blocking, owned: closed on
// return) on the calling thread and hands every chunk to the stream's
// `write`, and calls its `finish` at the stream's end, until both have
// ended. `pidfd` becomes readable when the child has ended: `ended` is then
// called once, and each pipe is read only as far as it held at that moment,
// so a process that escaped the child's group and keeps a pipe open cannot
// make the reading last for ever. A pipe whose reading fails ends there;
// the first failure is returned, wrapped with the stream's name.
struct outputStream {
  int fd = -1;
  const char* name = "";
  std::function<void(std::string_view)> write;
  std::function<void()> finish;
};
Error pumpOutput(std::array<outputStream, 2>& streams, int pidfd, const std::function<void()>& ended);

}  // namespace pivra::cmds
