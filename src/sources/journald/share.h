// The descriptors journal files may hold open, of all journal sources
// together: a share of the process's open-file limit kept apart from the
// tailed files' share, so that however many journal files the sources find,
// the sinks, the status API and the other sources keep their descriptors.
//
// Each source that lives has a part of it: the share divided equally among
// them (at least 1). A source takes descriptors up to its part while the
// share has them, and gives them back as it closes files; one that holds more
// than its part (another source came since) gives way at its next turn.
// Beyond its part a source reads its writers in turn (see journal.h).
//
// Thread-safety: every method from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "pivralog/logger.h"
#include "rt/clock.h"
#include "sources/util/out_of_descriptors.h"
#include "x/error.h"

namespace pivra::journald {

class FileShare {
 public:
  explicit FileShare(int64_t capacity);

  // A source's place in the share, from its start to its end.
  void Join();
  void Leave();
  // Up to `want` descriptors (0 or more) for a source that holds `held`:
  // none beyond its part, nor beyond what the share has left.
  int64_t Take(int64_t want, int64_t held);
  // `n` descriptors whatever the part and what is left (see journal.h).
  int64_t Force(int64_t n);
  void Give(int64_t n);
  // What one source may hold now.
  int64_t Part() const;
  int64_t Capacity() const { return capacity_; }
  int64_t Held() const;

  // An open that failed for want of descriptors at `now` (the process or
  // the system ran out beyond the share): logged on `log` at most every
  // 10 s, with the number of such failures since the previous line.
  void OutOfDescriptors(const pivralog::Logger& log, const Error& err, rt::Time now);
  // Logs such failures not yet said; a source that ends calls it.
  void FlushOutOfDescriptors(const pivralog::Logger& log) { outOfDescriptors_.Flush(log); }

  // The share of every journal source of the process: the journal files'
  // part of the descriptor budget under the open-file limit in force at
  // first use.
  static std::shared_ptr<FileShare> Process();

 private:
  int64_t partLocked() const;

  const int64_t capacity_;
  mutable std::mutex mu_;
  int64_t held_ = 0;     // guarded by mu_
  int64_t sources_ = 0;  // guarded by mu_
  sourceutil::OutOfDescriptorsLog outOfDescriptors_;
};

}  // namespace pivra::journald
