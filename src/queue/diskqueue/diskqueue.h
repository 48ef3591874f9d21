// The disk queue: the durable queue of a sink, kept in the storage file
// "queue.bin" of its storage directory (see storage.h for the file and its
// guarantees, encoding.h for how batches are stored).
//
// Producers (one per stream) encode each published batch at once into their
// gathering buffer and hand the gathering to the storage thread when the
// next batch would take it past MaxBatchSize, or 100 ms after its first
// batch. A producer has no thread of its own: its linger deadline sits in
// the storage thread's timer heap, and a producer has at most one gathering
// handed over and not yet written (the next hand-over waits for it), so
// gatherings reach the file in publish order per producer.
//
// One storage thread owns the file. It writes the handed-over gatherings
// 100 ms after the first arrives (at once when they exceed MaxBatchSize or
// one came in full), concatenating runs of up to MaxBatchSize into one
// record; it syncs data and index and only then answers the producers and
// calls their callbacks, in publish order. It reads up to one record per sink
// worker ahead, hands one record per Get, and discards a record when its
// batch is acknowledged. When the file is full it either stops writing until
// an acknowledgement frees room ("pause") or discards the oldest records
// ("deleteOldest"). A record that cannot be decoded is saved, gzip
// compressed, to a dead-letter file. At start one more thread imports the
// files an older queue form left in the directory (import.h).
//
// GetFreespace is the file's free data space less what producers hold and
// what waits to be written. Gatherings not yet written when the queue ends
// are lost without their callbacks (their sources resume from their
// checkpoints); records in the file are read again after a restart.
//
// The queue ends when the context given to NewQueue ends, and the file is
// closed (its lock released) before that cancellation returns, so a queue
// set up right after for the same directory can open it.
//
// Thread-safety: every method from any thread. Callbacks run on the storage
// thread and must not block.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "domain/event.h"
#include "interfaces/interfaces.h"
#include "pivralog/logger.h"
#include "queue/diskqueue/file.h"
#include "queue/domain/metrics.h"
#include "rt/context.h"
#include "x/error.h"

namespace pivra::diskqueue {

struct Options {
  domain::UpstreamLimits limits;                 // merged with half the file
  int64_t workers = 0;                           // the sink's worker count
  std::function<void(Error)> fatalError;         // told the storage thread's error
  std::shared_ptr<queue::QueueMetrics> metrics;  // null: metrics that record nothing
  pivralog::Logger logger;
  std::shared_ptr<FileSystem> fs;                // null: the real file system
};

class queueCore;

class Queue final : public interfaces::Queue {
 public:
  ~Queue() override;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  const std::string& ID() const override;
  domain::UpstreamLimits Limits() const override;
  int64_t GetFreespace() const override;
  bool DiscardsOnFull() const override;
  bool Durable() const override { return true; }
  std::shared_ptr<interfaces::Producer> Producer() override;
  std::shared_ptr<interfaces::Consumer> Consumer() override;
  std::shared_ptr<void> OnFreespace(std::function<void()> wake) override;
  // Waits until the acknowledgements received so far are written and what
  // producers handed over is stored, so that a producer that ends next has
  // heard back about all of it.
  void WaitAcknowledged(const rt::Context& ctx) override;

  // Ends the queue as its context's end does. Later calls do nothing.
  void Close();

 private:
  friend std::expected<std::shared_ptr<Queue>, Error> NewQueue(const rt::Context&, std::string, uint64_t,
                                                               std::string, std::string, Options);
  explicit Queue(std::shared_ptr<queueCore> core) : core_(std::move(core)) {}
  std::shared_ptr<queueCore> core_;
};

// Opens (or creates) storageDir/queue.bin of maxLimitInMB MiB and starts the
// storage and import threads. fullAction is "pause" or "deleteOldest".
std::expected<std::shared_ptr<Queue>, Error> NewQueue(const rt::Context& ctx, std::string id, uint64_t maxLimitInMB,
                                                      std::string fullAction, std::string storageDir, Options opts);

}  // namespace pivra::diskqueue
