// What one source read in a pipeline generation and that has not reached
// its destination: the account that the end of a generation gives of what
// it lost (or leaves to be read again).
//
// Three places hold a source's events on their way:
//   - pending: taken from a push source by its hand-over and not yet
//     submitted to the queue;
//   - outstanding: published to the queue and not yet acknowledged (for a
//     memory or pass-through queue: delivered; for a disk queue: stored);
//   - dropped: given up on the way (refused by a queue or receiver that had
//     ended, left unread in a loopback ring, skipped by a late write).
// Acknowledgements are cumulative per queue producer: a producer's newest
// callback covers its earlier batches. So each producer gets a Stream, and a
// callback retires every batch of its stream up to its own.
//
// Thread-safety: every method from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "domain/batches.h"

namespace pivra::domain {

class UndeliveredEvents {
 public:
  class Stream : public std::enable_shared_from_this<Stream> {
   public:
    // The callback to publish a batch of `events` with: it runs `ack` (may
    // be empty), then counts this batch and the stream's earlier ones as
    // arrived.
    AckFunc Track(AckFunc ack, int64_t events);
    int64_t Outstanding() const;

   private:
    void retire(uint64_t seq);

    mutable std::mutex mu_;
    std::deque<std::pair<uint64_t, int64_t>> batches_;  // guarded by mu_: (sequence, events)
    uint64_t next_ = 0;                                 // guarded by mu_
    int64_t outstanding_ = 0;                           // guarded by mu_
  };

  // A stream for one queue producer.
  std::shared_ptr<Stream> NewStream();
  void AddPending(int64_t n) { pending_.fetch_add(n, std::memory_order_relaxed); }
  void AddDropped(int64_t n) { dropped_.fetch_add(n, std::memory_order_relaxed); }
  // Pending, dropped and outstanding together.
  int64_t Count() const;

 private:
  std::atomic<int64_t> pending_{0};
  std::atomic<int64_t> dropped_{0};
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Stream>> streams_;  // guarded by mu_
};

}  // namespace pivra::domain
