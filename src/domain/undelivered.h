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
//     ended, left unread in a loopback ring, skipped by a late write);
//   - behind: acknowledged, but behind the position the source keeps, so
//     read again all the same (the rows of a key a database source is
//     still reading).
// None of these reached a sink. One more kind did, and may have arrived:
//   - unconfirmed: handed to a sink by a worker of a queue that keeps
//     nothing, in a delivery abandoned before it succeeded.
// Acknowledgements are cumulative per queue producer: a producer's newest
// callback covers its earlier batches. So each producer gets a Stream, and a
// callback retires every batch of its stream up to its own. A queue that
// keeps nothing acknowledges in publish order, so a delivery abandoned
// there holds back the acknowledgements of every later one: such a queue's
// batches carry their place in their stream (TrackBatch), and the worker
// tells it how their delivery ended (Delivered), for all of a batch's events
// or, when a receiver took a split delivery in parts, for some of them.
// A source whose events come from several origins that can leave its view
// (the files of a file source) gives each origin a part of its account
// (NewPart): what a part holds while its origin has left is apart (Left).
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
    friend void Delivered(const EventBatch& batch, Delivery how, int64_t events);
    // A batch's events: those still waiting, those in an abandoned
    // delivery, and the rest, which arrived.
    struct entry {
      uint64_t seq;
      int64_t waiting;
      int64_t unconfirmed;
    };
    uint64_t track(int64_t events);
    AckFunc ackFor(uint64_t seq, AckFunc ack);
    void retire(uint64_t seq);
    void delivered(uint64_t seq, Delivery how, int64_t events);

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
  void AddBehind(int64_t n) { behind_.fetch_add(n, std::memory_order_relaxed); }
  // Pending, dropped, behind and outstanding together: none of it arrived,
  // or it comes again all the same. With the parts that have not left.
  int64_t Count() const;
  // Unconfirmed, over every stream; with the parts that have not left.
  int64_t Unconfirmed() const;

  // A part of this account, for one origin of the source's events: counted
  // with it until Leave.
  std::shared_ptr<UndeliveredEvents> NewPart();
  // The part's origin has left the source's view (a file deleted, or renamed
  // out of its patterns): what it holds, now and later, is not read again
  // from any position, unless it Returns.
  void Leave() { left_.store(true, std::memory_order_relaxed); }
  // The part's origin is back in the source's view under the same identity
  // before the end (its compressed copy found, say): what it holds is read
  // again from that identity's position, as if it had never left.
  void Return() { left_.store(false, std::memory_order_relaxed); }
  // Count and Unconfirmed together, over the parts that left.
  int64_t Left() const;

 private:
  bool hasLeft() const { return left_.load(std::memory_order_relaxed); }

  const bool readAgain_;
  std::atomic<int64_t> pending_{0};
  std::atomic<int64_t> dropped_{0};
  std::atomic<int64_t> behind_{0};
  std::atomic<bool> left_{false};
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Stream>> streams_;             // guarded by mu_
  std::vector<std::shared_ptr<UndeliveredEvents>> parts_;  // guarded by mu_; never a part's own
};

// Tells the stream of a batch made by TrackBatch how the delivery it was
// handed to a sink in ended for `events` of its events: it succeeded (they
// count no more, though the batch's acknowledgement may wait for earlier
// ones), or it was abandoned before it succeeded (they count as unconfirmed
// until the batch is acknowledged). Events it was told of already are not
// told again. Does nothing for any other batch.
void Delivered(const EventBatch& batch, Delivery how, int64_t events);

}  // namespace pivra::domain
