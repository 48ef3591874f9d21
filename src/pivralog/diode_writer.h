// The diode writer: the logger output that feeds the log ring.
//
// Logging threads never wait for the ring or its readers: WriteLevel copies
// the line into a pooled buffer and hands it to a lock-free diode of 4096
// slots. A poller thread moves whatever the diode holds into the ring under
// one write lock per pass, with a poll interval that adapts between 1 ms and
// 10 ms to the load; while the diode is empty it sleeps until the first line
// comes (the writer that finds it asleep wakes it: one load of a flag on
// every line, a futex wake-up once per idle spell). When the diode
// overflows, the oldest lines are lost; the loss is counted and a reporter
// thread logs the count once a second through the reporter logger (which
// must not write back into the ring).
//
// A line normally takes no lock and allocates nothing: each logging thread
// keeps a few buffers of its own, refilled from the pool in batches, and
// reuses the buffer of any unread line its Set displaces. Buffers are plain
// heap objects that belong to no writer, so writers may come and go while
// threads keep buffers.
//
// Lines of the ring's size or more cannot be stored; they are dropped at once
// and counted with the lost lines, so the reporter reports them too.
//
// Thread-safety: WriteLevel may be called from any thread. PollOnce,
// ReportDiscarded and PollInterval are what the two threads run; tests call
// them directly on a writer that was never started. Start and Stop are for
// the owner (production starts it once and never stops it).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "diodes/many_to_one.h"
#include "pivralog/logger.h"
#include "pivralog/ring.h"

namespace pivra::pivralog {

namespace detail {
// Line buffers are the diode's buckets holding a std::string. They belong to
// no writer: they move between writers' pools, the diode and the logging
// threads' own caches (see the .cpp).
using LineDiode = diodes::ManyToOne<std::string>;

// A line buffer out of use, with where its bytes are, so that a logging
// thread can warm its cache lines up ahead of use without loading the bucket.
struct SpareLine {
  LineDiode::Bucket* bucket;  // owned
  char* bytes;
  size_t capacity;
};
}  // namespace detail

class DiodeWriter : public LevelWriter {
 public:
  static constexpr size_t kDiodeSlots = 4096;
  // Buffers up to this capacity are kept for reuse after their line.
  static constexpr size_t kMaxPooledCapacity = 16384;
  static constexpr std::chrono::nanoseconds kMinPollInterval{1000000};
  static constexpr std::chrono::nanoseconds kMaxPollInterval{10000000};

  // A writer whose threads are not running yet.
  DiodeWriter(std::shared_ptr<Ring> ring, Logger reporter);
  // Stops and joins the threads; lines still in the diode are dropped.
  ~DiodeWriter() override;
  DiodeWriter(const DiodeWriter&) = delete;
  DiodeWriter& operator=(const DiodeWriter&) = delete;

  void WriteLevel(Level level, std::string_view line) override;

  // Starts the poller and the discard reporter.
  void Start();
  // Ends and joins both threads; for tests, production never stops them.
  void Stop();

  // One poll pass: moves every line waiting in the diode into the ring and
  // adapts the poll interval. Returns the number of lines moved.
  size_t PollOnce();
  // One round of the discard reporter: logs and zeroes the lost-line count.
  void ReportDiscarded();
  std::chrono::nanoseconds PollInterval() const {
    return std::chrono::nanoseconds(pollInterval_.load(std::memory_order_relaxed));
  }

 private:
  using Diode = detail::LineDiode;
  using Buffer = Diode::BucketPtr;
  using Spare = detail::SpareLine;

  // A free list of line buffers, shared by the logging threads and the
  // poller. Both sides move buffers in batches under one lock.
  class Pool {
   public:
    Pool() = default;
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    // Moves up to max buffers to out; returns how many.
    size_t Take(Spare* out, size_t max);
    // Takes ownership of n buffers; frees what does not fit.
    void Put(const Spare* in, size_t n);

   private:
    // Two diodes' worth: one drained while the writers already fill the
    // next. Fewer, and busy periods free buffers only to allocate them again.
    static constexpr size_t kMaxBuffers = 2 * kDiodeSlots;
    std::mutex mu_;
    std::vector<Spare> free_;
  };

  Buffer TakeBuffer();
  void KeepBuffer(Buffer b);
  void PrepareNext(size_t lineSize);
  void ReturnKept();
  void UpdatePollInterval(double ratio);
  void SleepWhileEmpty();
  void WakePoller();
  void PollLoop(std::stop_token st);
  void ReportLoop(std::stop_token st);

  // What logging threads read on every line, written by nobody after
  // construction; the diode keeps its contended parts on lines of their own.
  const size_t ringSize_;  // not read through ring_: its lock shares the line
  const std::shared_ptr<Ring> ring_;
  Diode diode_;
  alignas(64) Pool pool_;

  // The poller's and the reporter's.
  // A long pass hands buffers back as it goes, this many at a time.
  static constexpr size_t kReturnEvery = 256;
  alignas(64) std::vector<Spare> kept_;  // poller only: buffers read, not yet returned
  std::atomic<int64_t> pollInterval_{kMinPollInterval.count()};
  std::atomic<bool> diodeFull_{false};
  std::atomic<uint64_t> discarded_{0};
  Logger reporter_;

  // Whether the poller sleeps on an empty diode: read by logging threads on
  // every line, so on a line of its own; written once per idle spell.
  enum PollerState : uint32_t { kPolling, kAsleep, kStopping };
  alignas(64) std::atomic<uint32_t> pollerState_{kPolling};

  alignas(64) std::mutex waitMu_;
  std::condition_variable_any wake_;
  std::jthread poller_;
  std::jthread reporterThread_;
};

// A started diode writer into ring, reporting through reporter.
std::shared_ptr<DiodeWriter> NewDiodeWriter(std::shared_ptr<Ring> ring, Logger reporter);

}  // namespace pivra::pivralog
