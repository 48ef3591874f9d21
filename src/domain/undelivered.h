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
// None of these reached a sink. One more kind did, and may have arrived:
//   - unconfirmed: handed to a sink by a worker of a queue that keeps
//     nothing, in a delivery abandoned before it succeeded.
// Acknowledgements are cumulative per queue producer: a producer's newest
// callback covers its earlier batches. So each producer gets a Stream, and a
// callback retires every batch of its stream up to its own. A queue that
// keeps nothing acknowledges in publish order, so a delivery abandoned
// there holds back the acknowledgements of every later one: such a queue's
// batches carry their place in their stream (TrackBatch), and the worker
// tells it how their delivery ended (Delivered).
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

// How a delivery that a sink was handed ended.
enum class Delivery { Succeeded, Abandoned };

class UndeliveredEvents {
 public:
  // `readAgain`: the source reads again from its position whatever was not
  // acknowledged (file, journal and database sources), and the position
  // moves only with the acknowledgements, in publish order. Its batches
  // then count until acknowledged, however their deliveries ended: the
  // publisher tracks them with Track, never TrackBatch.
  explicit UndeliveredEvents(bool readAgain = false) : readAgain_(readAgain) {}
  bool ReadAgain() const { return readAgain_; }

  class Stream : public std::enable_shared_from_this<Stream> {
   public:
    // The callback to publish a batch of `events` with: it runs `ack` (may
    // be empty), then counts this batch and the stream's earlier ones as
    // arrived.
    AckFunc Track(AckFunc ack, int64_t events);
    // Track for `batch`, which it wraps so that Delivered finds its place
    // here: the batch and the callback to publish it with.
    std::pair<EventBatchPtr, AckFunc> TrackBatch(EventBatchPtr batch, AckFunc ack);
    // Events published and neither acknowledged nor handed to a sink in a
    // delivery that ended.
    int64_t Outstanding() const;
    // Events handed to a sink in a delivery abandoned before it succeeded,
    // and not acknowledged since.
    int64_t Unconfirmed() const;

   private:
    friend void Delivered(const EventBatch& batch, Delivery how);
    enum class fate { waiting, unconfirmed, arrived };
    struct entry {
      uint64_t seq;
      int64_t events;
      fate state;
    };
    uint64_t track(int64_t events);
    AckFunc ackFor(uint64_t seq, AckFunc ack);
    void retire(uint64_t seq);
    void delivered(uint64_t seq, Delivery how);

    mutable std::mutex mu_;
    std::deque<entry> batches_;  // guarded by mu_, by sequence
    uint64_t next_ = 0;          // guarded by mu_
    int64_t outstanding_ = 0;    // guarded by mu_: the waiting entries' events
    int64_t unconfirmed_ = 0;    // guarded by mu_: the unconfirmed entries' events
  };

  // A stream for one queue producer.
  std::shared_ptr<Stream> NewStream();
  void AddPending(int64_t n) { pending_.fetch_add(n, std::memory_order_relaxed); }
  void AddDropped(int64_t n) { dropped_.fetch_add(n, std::memory_order_relaxed); }
  // Pending, dropped and outstanding together: none of it arrived.
  int64_t Count() const;
  // Unconfirmed, over every stream.
  int64_t Unconfirmed() const;

 private:
  const bool readAgain_;
  std::atomic<int64_t> pending_{0};
  std::atomic<int64_t> dropped_{0};
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Stream>> streams_;  // guarded by mu_
};

// Tells the stream of a batch made by TrackBatch how the delivery it was
// handed to a sink in ended: it succeeded (the batch counts no more, though
// its acknowledgement may wait for earlier ones), or it was abandoned before
// it succeeded (the batch counts as unconfirmed until it is acknowledged).
// Does nothing for any other batch.
void Delivered(const EventBatch& batch, Delivery how);

}  // namespace pivra::domain
