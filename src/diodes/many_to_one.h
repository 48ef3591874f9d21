// A lossy many-to-one queue (a "diode").
//
// Any number of writers hand items to one reader without ever waiting for
// it. The queue has a fixed number of slots; when the writers get a whole lap
// ahead of the reader, the oldest unread items are overwritten and the reader
// learns how many it lost through the Alerter. Sequence numbers are unsigned
// 64-bit and wrap; the write index starts at 2^64-1 so the first Set claims 0.
//
// Ownership: every slot holds at most one heap bucket {item, seq}, and a
// bucket is only ever moved between owners by an atomic exchange, so whoever
// holds a bucket pointer owns it alone and may read its seq or free it. A
// slot also keeps one spare bucket, parked by the reader after it emptied one,
// which the next writer on that slot reuses: steady use allocates nothing.
// Items that are overwritten, or met stale by the reader, are destroyed.
//
// Thread-safety: Set may be called from any number of threads at once and is
// lock-free. TryNext belongs to one reader thread; the alerter runs on it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace pivra::diodes {

// Told the number of items the reader missed.
using Alerter = std::function<void(uint64_t missed)>;

namespace detail {
// Writes "Diode set collision: consider using a larger diode" to standard
// error, prefixed with the local date and time.
void ReportCollision();
}  // namespace detail

// T is the item: a movable, default-constructible value, typically a pointer
// (std::unique_ptr) to the data.
template <class T>
class ManyToOne {
 public:
  ManyToOne(size_t slots, Alerter alerter)
      : size_(slots), slots_(std::make_unique<Slot[]>(slots)), alerter_(std::move(alerter)) {}
  ~ManyToOne() {
    for (size_t i = 0; i < size_; i++) {
      delete slots_[i].bucket.load(std::memory_order_acquire);
      delete slots_[i].spare.load(std::memory_order_acquire);
    }
  }
  ManyToOne(const ManyToOne&) = delete;
  ManyToOne& operator=(const ManyToOne&) = delete;

  // Hands an item to the reader; never blocks.
  void Set(T item) {
    Bucket* mine = nullptr;
    for (;;) {
      uint64_t seq = writeIndex_.fetch_add(1, std::memory_order_relaxed) + 1;
      Slot& slot = slots_[seq % size_];
      if (mine == nullptr) {
        mine = slot.spare.exchange(nullptr, std::memory_order_acquire);
        if (mine == nullptr) mine = new Bucket;
        mine->data = std::move(item);
      }
      mine->seq = seq;
      Bucket* loser = Place(slot, mine);
      if (loser == mine) {
        // A writer a lap ahead filled the slot while we held this number;
        // its newer item stays and ours goes again with a new number.
        detail::ReportCollision();
        continue;
      }
      // An unread item of an earlier lap: lost, and counted by the reader
      // through the gap in sequence numbers.
      if (loser != nullptr) Recycle(slot, loser);
      return;
    }
  }

  // The next item, if there is one. Reader thread only.
  std::optional<T> TryNext() {
    Slot& slot = slots_[readIndex_ % size_];
    Bucket* b = slot.bucket.exchange(nullptr, std::memory_order_acq_rel);
    if (b == nullptr) return std::nullopt;
    if (b->seq < readIndex_) {
      // Stale, from a lap the reader has already skipped.
      Recycle(slot, b);
      return std::nullopt;
    }
    if (b->seq > readIndex_) {
      uint64_t missed = b->seq - readIndex_;
      readIndex_ = b->seq;
      if (alerter_) alerter_(missed);
    }
    readIndex_++;
    std::optional<T> item(std::move(b->data));
    Recycle(slot, b);
    return item;
  }

 private:
  struct Bucket {
    T data{};
    uint64_t seq = 0;
  };
  struct Slot {
    std::atomic<Bucket*> bucket{nullptr};
    std::atomic<Bucket*> spare{nullptr};
  };

  // Puts b into the slot so that the slot ends up holding the newest of the
  // buckets that went through it, and returns the one that lost (now owned by
  // the caller): nullptr, an older bucket, or b itself when a newer one was
  // there first. Each round the bucket in hand is newer than the last, so
  // this ends once concurrent writers on the slot stop.
  static Bucket* Place(Slot& slot, Bucket* b) {
    // Once b is in the slot it belongs to whoever takes it next: note its
    // seq before letting go.
    uint64_t seq = b->seq;
    for (;;) {
      Bucket* displaced = slot.bucket.exchange(b, std::memory_order_acq_rel);
      if (displaced == nullptr || displaced->seq < seq) return displaced;
      b = displaced;  // put the newer one back; what it displaces is next
      seq = b->seq;
    }
  }

  // Drops the bucket's item and parks the bucket as the slot's spare.
  static void Recycle(Slot& slot, Bucket* b) {
    b->data = T{};
    delete slot.spare.exchange(b, std::memory_order_acq_rel);
  }

  const size_t size_;
  alignas(64) std::atomic<uint64_t> writeIndex_{~uint64_t{0}};
  alignas(64) uint64_t readIndex_ = 0;
  std::unique_ptr<Slot[]> slots_;
  Alerter alerter_;
};

}  // namespace pivra::diodes
