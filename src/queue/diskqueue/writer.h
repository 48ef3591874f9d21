// The disk queue's writer: turns the gatherings handed over by producers
// into records of the storage file.
//
// Runs of pending gatherings of at most MaxBatchSize (summed BatchSize) go
// into one record each; a run that does not fit the data section at all is
// written one gathering per record, and a single gathering that still does
// not fit is dropped with an error line (it could never be written, and
// would stop the writer on every restart). A full file either stops the
// pass ("pause") or discards the oldest record and retries ("deleteOldest").
// A gathering without bytes (its batches encoded to nothing) takes no record
// but is completed in turn, so its callbacks run.
//
// What Write returns is durable: the data was synced before the index
// entries, and the entries before Write returned.
//
// Thread-safety: belongs to the storage thread.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <vector>

#include "domain/batches.h"
#include "pivralog/logger.h"
#include "queue/diskqueue/storage.h"
#include "x/error.h"

namespace pivra::diskqueue {

struct producerState;

// One producer's batches, handed over together.
struct gathering {
  std::vector<uint8_t> buf;               // the batches' encodings, back to back
  std::vector<domain::AckFunc> acks;      // in publish order
  int64_t originalSize = 0;               // summed BatchSize
  int64_t events = 0;                     // summed event counts
  bool full = false;                      // handed over because the next batch did not fit
  std::shared_ptr<producerState> producer;  // null for gatherings of no producer
};

class writer {
 public:
  struct Hooks {
    // A record was discarded to make room (counter, stored length).
    std::function<void(uint32_t, uint32_t)> discardedOldest;
    // Bytes dropped (discarded records, or a gathering too large to store).
    std::function<void(int64_t)> dropped;
  };

  writer(Storage& storage, int64_t maxBatchSize, bool overwrite, Hooks hooks, pivralog::Logger logger);

  void Add(gathering g);
  bool Pending() const { return !pending_.empty(); }
  size_t PendingCount() const { return pending_.size(); }
  int64_t PendingSize() const { return pendingSize_; }

  // Writes as much as it can. The gatherings now stored (or dropped as too
  // large), in order; `full` tells whether some remain pending.
  std::expected<std::vector<gathering>, Error> Write(bool& full);

 private:
  Storage& storage_;
  const int64_t maxBatchSize_;
  const bool overwrite_;
  Hooks hooks_;
  pivralog::Logger log_;
  std::deque<gathering> pending_;
  int64_t pendingSize_ = 0;  // summed originalSize of pending_
  std::vector<uint8_t> concat_;
};

}  // namespace pivra::diskqueue
