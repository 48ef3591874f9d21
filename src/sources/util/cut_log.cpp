/*
 * Gathers cuts into running counts and writes them as one structured log line. Cut updates the
 * counts through ThrottledLog's Note, and the function made by lineOf turns them into the line.
 */
#include "sources/util/cut_log.h"

#include <utility>

namespace pivra::sourceutil {

CutLog::CutLog(pivralog::Logger logger, rt::Clock& clock, pivralog::Level level, std::string message)
    : log_(clock, lineOf(std::move(logger), level, std::move(message))) {}

// log_ is built from keep_, since the parameter has been moved from by then.
CutLog::CutLog(pivralog::Logger logger, std::shared_ptr<rt::Clock> clock, pivralog::Level level,
               std::string message)
    : keep_(std::move(clock)), log_(*keep_, lineOf(std::move(logger), level, std::move(message))) {}

ThrottledLog<CutLog::counts>::LogFunc CutLog::lineOf(pivralog::Logger logger, pivralog::Level level,
                                                     std::string message) {
  return [logger = std::move(logger), level, message = std::move(message)](const counts& c) {
    logger.WithLevel(level)
        .Int("events", c.events)
        .Int("droppedBytes", c.droppedBytes)
        .Int("requested", c.requested)
        .Int("available", c.available)
        .Msg(message);
  };
}

void CutLog::Cut(int64_t events, int64_t requested, int64_t available) {
  log_.Note([&](counts& c) {
    c.events += events;
    // The drops add up while the sizes are overwritten: from zero, 5000 cut to 4096 and then 300
    // to 200 give 1004 dropped, 300 requested and 200 available.
    c.droppedBytes += requested - available;
    c.requested = requested;
    c.available = available;
  });
}

}  // namespace pivra::sourceutil
