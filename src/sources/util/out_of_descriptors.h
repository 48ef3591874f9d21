// The line of opens refused for want of descriptors (the process or the
// system ran out beyond a share): the first at once, then at most one every
// 10 seconds with the refusals since the last. Each descriptor share of the
// process (tailed files, journal files) keeps one.
//
// Thread-safety: any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "pivralog/logger.h"
#include "rt/clock.h"
#include "x/error.h"

namespace pivra::sourceutil {

class OutOfDescriptorsLog {
 public:
  // An open that failed so at `now`, logged on `log` when its turn has come.
  void Note(const pivralog::Logger& log, const Error& err, rt::Time now) {
    int64_t count = 0;
    {
      std::lock_guard lk(mu_);
      failures_++;
      if (logged_ && now - *logged_ < kEvery) return;
      logged_ = now;
      count = failures_;
      failures_ = 0;
    }
    log.Error().Err(err).Int("count", count).Msg("Could not open files for want of descriptors; trying them again");
  }

 private:
  static constexpr std::chrono::seconds kEvery{10};

  std::mutex mu_;
  std::optional<rt::Time> logged_;  // guarded by mu_
  int64_t failures_ = 0;            // guarded by mu_: since the last line
};

}  // namespace pivra::sourceutil
