// The line of opens refused for want of descriptors (the process or the
// system ran out beyond a share): the first at once, then at most one every
// 10 seconds with the refusals since the last, and what is left unsaid when
// a source that shares it ends. Each descriptor share of the process
// (tailed files, journal files) keeps one.
//
// Thread-safety: any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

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
      last_ = err;
      if (logged_ && now - *logged_ < kEvery) return;
      logged_ = now;
      count = std::exchange(failures_, 0);
    }
    line(log, err, count);
  }
  // Logs on `log` the refusals not yet said, with the last one's error.
  void Flush(const pivralog::Logger& log) {
    int64_t count = 0;
    Error err;
    {
      std::lock_guard lk(mu_);
      if (failures_ == 0) return;
      count = std::exchange(failures_, 0);
      err = last_;
    }
    line(log, err, count);
  }

 private:
  static constexpr std::chrono::seconds kEvery{10};

  static void line(const pivralog::Logger& log, const Error& err, int64_t count) {
    log.Error().Err(err).Int("count", count).Msg("Could not open files for want of descriptors; trying them again");
  }

  std::mutex mu_;
  std::optional<rt::Time> logged_;  // guarded by mu_
  int64_t failures_ = 0;            // guarded by mu_: since the last line
  Error last_;                      // guarded by mu_: the last refusal's
};

}  // namespace pivra::sourceutil
