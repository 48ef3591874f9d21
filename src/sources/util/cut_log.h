// The rate-limited account of events cut to the maximum event size, shared
// by the sources that cut them (command output, file lines, database
// values).
//
// Thread-safety: as ThrottledLog's: Cut may be called from any thread (a
// file source's tailers share one).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pivralog/logger.h"
#include "rt/clock.h"
#include "sources/util/throttled_log.h"

namespace pivra::sourceutil {

// Logs `message` at `level` for the cuts of one source through a
// ThrottledLog. Each line has `events` (events cut) and `droppedBytes`
// (bytes dropped) since the line before, and `requested` and `available`
// of the latest cut.
class CutLog {
 public:
  // The clock must outlive the log.
  CutLog(pivralog::Logger logger, rt::Clock& clock, pivralog::Level level, std::string message);
  // Keeps the clock alive as long as the log.
  CutLog(pivralog::Logger logger, std::shared_ptr<rt::Clock> clock, pivralog::Level level, std::string message);

  // One event or write cut: `events` is 1 when an event was cut, 0 when more
  // of an event already cut was dropped; `requested` bytes were offered and
  // `available` of them kept.
  void Cut(int64_t events, int64_t requested, int64_t available);

 private:
  struct counts {
    int64_t events = 0, droppedBytes = 0, requested = 0, available = 0;
  };
  static ThrottledLog<counts>::LogFunc lineOf(pivralog::Logger logger, pivralog::Level level, std::string message);

  const std::shared_ptr<rt::Clock> keep_;  // declared first: outlives log_
  ThrottledLog<counts> log_;
};

}  // namespace pivra::sourceutil
