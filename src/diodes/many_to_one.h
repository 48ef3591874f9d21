// A lossy many-to-one queue (a "diode").
//
// Any number of writers hand items to one reader without ever waiting for
// it. The queue has a fixed number of slots; when the writers get a whole lap
// ahead of the reader, the oldest unread items are overwritten and the reader
// learns how many it lost through the Alerter. Sequence numbers are unsigned
// 64-bit and wrap; the write index starts at 2^64-1 so the first Set claims 0.
//
// Items travel in buckets {item, seq} that the user owns between uses: Set
// takes one and gives back the bucket it displaced (an unread item of an
// earlier lap, already lost), TryNext gives one out. So a user can keep
// buckets, and the storage of their items, for its next items instead of
// freeing and allocating them. A bucket is only ever moved between owners by
// an atomic exchange, so whoever holds a bucket pointer owns it alone and may
// read its seq or free it. Stale items the reader meets are freed.
//
// Each slot has a cache line of its own, so writers of neighbouring sequence
// numbers (and the reader behind them) do not contend for one line; the
// write index has one too.
//
// A reader may sleep while the queue is empty: it announces that it is going
// to (a sequentially consistent store of its own), then asks Empty. Set's
// exchange is sequentially consistent too, so a writer whose item Empty did
// not see is sure to see the announcement afterwards (a sequentially
// consistent load) and can wake the reader.
//
// Thread-safety: Set may be called from any number of threads at once and is
// lock-free. TryNext and Empty belong to one reader thread; the alerter runs
// on it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace pivra::diodes {

// Told the number of items the reader missed.
using Alerter = std::function<void(uint64_t missed)>;

namespace detail {
// Asks for the cache line at p in a state fit for writing, without waiting.
inline void PrefetchForWrite(const void* p) {
#if defined(__x86_64__)
  asm volatile("prefetchw %0" ::"m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p, 1);
#endif
}
}  // namespace detail

// T is the item: a movable, default-constructible value (a pointer to the
// data, or a buffer such as std::string).
template <class T>
class ManyToOne {
 public:
  struct Bucket {
    T data{};
    uint64_t seq = 0;  // set by Set
  };
  using BucketPtr = std::unique_ptr<Bucket>;

  ManyToOne(size_t slots, Alerter alerter)
      : size_(slots),
        mask_((slots & (slots - 1)) == 0 ? slots - 1 : 0),
        slots_(std::make_unique<Slot[]>(slots)),
        alerter_(std::move(alerter)) {}
  ~ManyToOne() {
    for (size_t i = 0; i < size_; i++) delete slots_[i].bucket.load(std::memory_order_acquire);
  }
  ManyToOne(const ManyToOne&) = delete;
  ManyToOne& operator=(const ManyToOne&) = delete;

  // Hands the bucket's item to the reader; never blocks. Returns the bucket
  // it displaced, for reuse: an unread item of an earlier lap, lost and
  // counted by the reader through the gap in sequence numbers. Null when the
  // slot was empty. When a writer a lap ahead filled the slot while this one
  // held its number, the newer item stays and the bucket given comes back:
  // its item is lost as the oldest unread one, and counted the same way (had
  // it gone again with a new number, the reader, which passes over the
  // number held, would count an item that was not lost, and the item would
  // come after newer ones).
  [[nodiscard]] BucketPtr Set(BucketPtr b) {
    Bucket* mine = b.release();
    const uint64_t seq = writeIndex_.fetch_add(1, std::memory_order_relaxed) + 1;
    mine->seq = seq;
    Bucket* loser = Place(SlotOf(seq), mine);
    // A writer that got the number after its last one is likely alone: its
    // next slots are its own, and warming one now hides the wait for the
    // reader's core to let go of it. With company, another writer may be at
    // those slots right now, so leave them be.
    if (loser != mine && seq - lastSeq_ == 1) detail::PrefetchForWrite(&SlotOf(seq + kWarmAhead));
    lastSeq_ = seq;
    return BucketPtr(loser);
  }

  // The bucket with the next item; null when there is none. Reader only.
  BucketPtr TryNext() {
    Slot& slot = SlotOf(readIndex_);
    // Look before taking: an empty slot stays shared with the writer who
    // fills it next instead of being pulled over for nothing.
    if (slot.bucket.load(std::memory_order_relaxed) == nullptr) return nullptr;
    BucketPtr b(slot.bucket.exchange(nullptr, std::memory_order_acq_rel));
    if (b == nullptr) return nullptr;
    // Stale, from a lap the reader has already skipped: dropped.
    if (b->seq < readIndex_) return nullptr;
    if (b->seq > readIndex_) {
      uint64_t missed = b->seq - readIndex_;
      readIndex_ = b->seq;
      if (alerter_) alerter_(missed);
    }
    readIndex_++;
    return b;
  }

  // Whether the slot TryNext takes from next is empty: then the writer of
  // the next item has not placed it yet. Reader only.
  bool Empty() const { return SlotOf(readIndex_).bucket.load(std::memory_order_seq_cst) == nullptr; }

 private:
  struct alignas(64) Slot {
    std::atomic<Bucket*> bucket{nullptr};
  };

  Slot& SlotOf(uint64_t seq) const {
    // A mask where the count allows it: a 64-bit division is a noticeable
    // part of an uncontended Set.
    return slots_[mask_ != 0 ? seq & mask_ : seq % size_];
  }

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
      // Sequentially consistent for a reader going to sleep (see the top).
      Bucket* displaced = slot.bucket.exchange(b, std::memory_order_seq_cst);
      if (displaced == nullptr || displaced->seq < seq) return displaced;
      b = displaced;  // put the newer one back; what it displaces is next
      seq = b->seq;
    }
  }

  static constexpr uint64_t kWarmAhead = 2;
  // The number this thread claimed last, on any diode of this type: only a
  // hint for warming slots.
  static inline thread_local uint64_t lastSeq_ = 0;

  // Read by writers, written by nobody after construction.
  const size_t size_;
  const uint64_t mask_;  // size_ - 1 when that is a power of two, else 0
  const std::unique_ptr<Slot[]> slots_;
  // Claimed by every writer: a line of its own.
  alignas(64) std::atomic<uint64_t> writeIndex_{~uint64_t{0}};
  // The reader's.
  alignas(64) uint64_t readIndex_ = 0;
  Alerter alerter_;
};

}  // namespace pivra::diodes
