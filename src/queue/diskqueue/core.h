// The inside of the disk queue (see diskqueue.h): the producers' gathering
// state, the storage thread with its timer heap, the read-ahead and the
// acknowledgements.
//
// Locks: a producer's mutex may be held while the queue's mutex is taken,
// never the other way round; the storage thread takes a producer's mutex
// only while it holds no other lock. File I/O happens without the queue's
// mutex held.
//
// Thread-safety: publish from any thread (one call at a time per producer);
// get, ack and waitAcknowledged from any thread; shutdown from any thread,
// including the storage thread itself (from a callback).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "domain/event.h"
#include "interfaces/interfaces.h"
#include "pivralog/logger.h"
#include "queue/diskqueue/storage.h"
#include "queue/diskqueue/writer.h"
#include "queue/domain/freespace.h"
#include "queue/domain/metrics.h"
#include "rt/clock.h"
#include "rt/context.h"

namespace pivra::diskqueue {

// Byte buffers for gatherings: taken empty, grown on demand, and kept for
// reuse only up to a few idle ones of moderate size.
class bufferPool {
 public:
  bufferPool(size_t maxIdle, size_t maxKeptCapacity) : maxIdle_(maxIdle), maxKept_(maxKeptCapacity) {}
  std::vector<uint8_t> Get();
  void Put(std::vector<uint8_t> buf);

 private:
  const size_t maxIdle_;
  const size_t maxKept_;
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> idle_;  // guarded by mu_
};

struct producerState : std::enable_shared_from_this<producerState> {
  std::mutex publishMu;  // one Publish at a time
  std::mutex mu;
  std::condition_variable_any cv;  // inFlight cleared
  gathering cur;                   // guarded by mu
  uint64_t seq = 0;                // guarded by mu; bumped when cur is handed over
  bool inFlight = false;           // guarded by mu; a gathering handed over and not stored yet
  bool due = false;                // guarded by mu; cur's linger ran out while one was in flight

  bool curEmpty() const { return cur.buf.empty() && cur.acks.empty(); }
};

struct readBatch {
  uint32_t counter = 0;
  std::vector<uint8_t> buf;
};

class queueCore : public std::enable_shared_from_this<queueCore> {
 public:
  struct Config {
    std::string id;
    std::string storageDir;
    domain::UpstreamLimits limits;
    bool overwrite = false;
    int64_t readAhead = 0;  // records kept read ahead
    std::function<void(Error)> fatalError;
    std::shared_ptr<queue::QueueMetrics> metrics;
    pivralog::Logger logger;
  };

  queueCore(Config cfg, std::unique_ptr<Storage> storage, const rt::Context& ctx);
  ~queueCore();

  // Starts the storage thread, and the import thread with `importer`.
  void Start(std::shared_ptr<interfaces::Producer> importer);
  // Ends both threads (joining them unless called from one) and closes the
  // file. Later calls do nothing.
  void Shutdown();

  bool Publish(producerState& p, const rt::Context& ctx, domain::EventBatchPtr batch, domain::AckFunc ack);
  std::unique_ptr<interfaces::Batch> Get(const rt::Context& ctx);
  // Waits until the acknowledgements received so far are written and
  // everything producers handed over is stored (their callbacks run), or
  // ctx ends.
  void WaitAcknowledged(const rt::Context& ctx);

  const Config& config() const { return cfg_; }
  int64_t Freespace() const { return freeSpace_.load() - held_.load(); }
  std::shared_ptr<void> OnFreespace(std::function<void()> wake) { return freed_->Add(std::move(wake)); }

 private:
  struct linger {
    rt::Time deadline;
    std::shared_ptr<producerState> producer;
    uint64_t seq;
    bool operator>(const linger& o) const { return deadline > o.deadline; }
  };

  void run();
  Error loop();
  // Hands p.cur over if it holds anything, waiting while p has one in
  // flight; false when ctx or the queue ended first. Called with p.mu held.
  bool handOver(producerState& p, std::unique_lock<std::mutex>& lk, const rt::Context& ctx, bool full);
  bool waitIdle(producerState& p, std::unique_lock<std::mutex>& lk, const rt::Context& ctx);
  // Moves p.cur to the storage thread (p.mu held, nothing in flight).
  void pushCur(producerState& p, bool full);
  void append(producerState& p, const domain::EventBatch& batch, int64_t encoded, int64_t size, domain::AckFunc ack);
  void armLinger(producerState& p);
  void lingerFired(const linger& l);
  void ack(uint32_t counter);
  void complete(std::vector<gathering>& stored);
  Error handleAcks(const std::vector<uint32_t>& counters);
  Error fillReadAhead();
  void dropFromReadAhead(uint32_t counter);
  void publishFreespace();
  void kickLocked() {
    kick_ = true;
    cv_.notify_one();
  }

  const Config cfg_;
  const int64_t maxBatchSize_;
  std::unique_ptr<Storage> storage_;
  const std::shared_ptr<rt::Clock> clock_;
  rt::Context qctx_;
  rt::CancelFunc cancel_;
  bufferPool pool_;
  writer writer_;
  const std::shared_ptr<queue::FreespaceListeners> freed_ = std::make_shared<queue::FreespaceListeners>();
  std::atomic<int64_t> freeSpace_{0};
  std::atomic<int64_t> held_{0};  // encoded bytes gathered and not yet stored
  // Producers' callbacks of batches handed over and not yet stored; drops
  // to zero under mu_ so that WaitAcknowledged sees it.
  std::atomic<int64_t> unstored_{0};
  std::stop_source stop_;
  std::stop_source ended_;  // the storage thread stores nothing more

  // Storage thread only.
  std::optional<uint32_t> readCounter_;
  bool full_ = false;
  std::optional<rt::Time> writeAt_;
  rt::Time nextDeadLetterCheck_;
  int64_t lastFree_ = -1;
  std::optional<rt::Time> armedFor_;

  std::mutex mu_;
  std::condition_variable cv_;                    // kick_ or stopping_
  std::condition_variable_any consumerCv_;        // a record was read ahead
  std::condition_variable_any ackedCv_;           // acknowledgements written
  bool kick_ = false;                             // guarded by mu_
  bool stopping_ = false;                         // guarded by mu_
  bool stopped_ = false;                          // guarded by mu_
  bool shutDown_ = false;                         // guarded by mu_
  std::vector<gathering> inbox_;                  // guarded by mu_
  std::vector<uint32_t> acks_;                    // guarded by mu_
  bool acking_ = false;                           // guarded by mu_
  std::deque<readBatch> readAhead_;               // guarded by mu_
  int64_t pendingAcks_ = 0;                       // guarded by mu_
  std::priority_queue<linger, std::vector<linger>, std::greater<>> lingers_;  // guarded by mu_

  std::unique_ptr<rt::Timer> timer_;
  std::thread storageThread_, importThread_;
  rt::AfterDoneHandle onDone_;
};

}  // namespace pivra::diskqueue
