// The rate-limited account of events cut to the maximum event size, shared
// by the sources that cut them (command output, file lines, database
// values).
//
// Thread-safety: Cut may be called from any thread (a file source's tailers
// share one); the timer that logs the pending counts runs on the clock's
// thread. The destructor logs what is still pending; it must not run on the
// clock's thread inside that timer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pivralog/logger.h"
#include "rt/clock.h"

namespace pivra::sourceutil {

inline constexpr std::chrono::seconds kCutLogEvery{10};

// Logs `message` at `level` for the cuts of one source, at most once per
// kCutLogEvery: the first cut at once, the cuts that follow within that time
// together when it has passed, and what is still pending when the log ends.
// Each line has `events` (events cut) and `droppedBytes` (bytes dropped)
// since the line before, and `requested` and `available` of the latest cut.
// A writer of endless long lines would otherwise log a line for each.
class CutLog {
 public:
  // The clock must outlive the log.
  CutLog(pivralog::Logger logger, rt::Clock& clock, pivralog::Level level, std::string message);
  // Keeps the clock alive as long as the log.
  CutLog(pivralog::Logger logger, std::shared_ptr<rt::Clock> clock, pivralog::Level level, std::string message);
  ~CutLog();
  CutLog(const CutLog&) = delete;
  CutLog& operator=(const CutLog&) = delete;

  // One event or write cut: `events` is 1 when an event was cut, 0 when more
  // of an event already cut was dropped; `requested` bytes were offered and
  // `available` of them kept.
  void Cut(int64_t events, int64_t requested, int64_t available);

 private:
  struct counts {
    int64_t events = 0, droppedBytes = 0, requested = 0, available = 0;
  };
  // Takes the pending counts; mu_ held.
  counts takeLocked(rt::Time now);
  void log(const counts& c) const;
  void flush();

  const pivralog::Logger logger_;
  const std::shared_ptr<rt::Clock> keep_;
  rt::Clock& clock_;
  const pivralog::Level level_;
  const std::string message_;
  std::mutex mu_;
  counts pending_;                // guarded by mu_
  std::optional<rt::Time> last_;  // the last line; guarded by mu_
  bool armed_ = false;            // the timer will log pending_; guarded by mu_
  std::unique_ptr<rt::Timer> timer_;
};

}  // namespace pivra::sourceutil
