// What the command sources do with a child's output: split it into lines
// (streaming output) or keep a bounded copy of it (consolidated output),
// and the reading of both output pipes until the child's run is over.
//
// Thread-safety: everything here belongs to the one thread that runs the
// child, but for the timer of truncationLog.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pivralog/logger.h"
#include "rt/clock.h"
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

// Logs what one source notes at most once per kLogEvery: the first note at
// once, the notes that follow within that time together when it has
// passed, and what is still pending when the log ends. A child that writes
// without end, or a command that fails at every run, would otherwise log a
// line for every write, every line or every run.
//
// Thread-safety: Note is called by one thread at a time (the one running
// the child); the timer that logs the pending notes runs on the clock's
// thread. Destroy it on the thread that calls Note.
inline constexpr std::chrono::seconds kLogEvery{10};

template <typename Pending>
class throttledLog {
 public:
  using LogFunc = std::function<void(const Pending&)>;
  throttledLog(rt::Clock& clock, LogFunc log) : clock_(clock), log_(std::move(log)) {}
  ~throttledLog() {
    timer_.reset();  // waits for a flush running on the clock's thread
    flush();
  }
  throttledLog(const throttledLog&) = delete;
  throttledLog& operator=(const throttledLog&) = delete;

  // Adds a note to what is pending (`add` is called with it, under the
  // log's lock) and logs it now or once kLogEvery has passed since the
  // line before.
  template <typename Add>
  void Note(Add&& add) {
    Pending p;
    {
      std::lock_guard lk(mu_);
      add(pending_);
      noted_ = true;
      if (armed_) return;
      const rt::Time now = clock_.Now();
      const rt::Duration since = last_ ? now - *last_ : rt::Duration::max();
      if (since < kLogEvery) {
        // Never longer than the whole span, should the clock step back.
        const rt::Duration wait = std::min<rt::Duration>(kLogEvery - since, kLogEvery);
        if (timer_) {
          timer_->Reset(wait);
        } else {
          timer_ = clock_.AfterFunc(wait, [this] { flush(); });
        }
        armed_ = true;
        return;
      }
      p = takeLocked(now);
    }
    log_(p);
  }

 private:
  // Takes what is pending; mu_ held.
  Pending takeLocked(rt::Time now) {
    Pending p = std::exchange(pending_, Pending{});
    noted_ = false;
    last_ = now;
    return p;
  }
  void flush() {
    Pending p;
    {
      std::lock_guard lk(mu_);
      armed_ = false;
      if (!noted_) return;
      p = takeLocked(clock_.Now());
    }
    log_(p);
  }

  rt::Clock& clock_;
  const LogFunc log_;
  std::mutex mu_;
  Pending pending_;               // guarded by mu_
  bool noted_ = false;            // pending_ holds a note; guarded by mu_
  std::optional<rt::Time> last_;  // the last line; guarded by mu_
  bool armed_ = false;            // the timer will log pending_; guarded by mu_
  std::unique_ptr<rt::Timer> timer_;
};

// Logs "Cmd source output too large, event truncated." (warn) for the cuts
// of one source through a throttledLog. Each line has `events` (events cut)
// and `droppedBytes` (bytes dropped) since the line before, and `requested`
// and `available` of the latest cut.
class truncationLog {
 public:
  truncationLog(pivralog::Logger logger, rt::Clock& clock);

  // One write or line cut: `events` is 1 when an event was cut, 0 when more
  // of an event already cut was dropped; `requested` bytes were offered and
  // `available` of them kept.
  void Cut(int64_t events, int64_t requested, int64_t available);

 private:
  struct counts {
    int64_t events = 0, droppedBytes = 0, requested = 0, available = 0;
  };
  throttledLog<counts> log_;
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
