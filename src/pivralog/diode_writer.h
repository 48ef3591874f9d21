// The diode writer: the logger output that feeds the log ring.
//
// Logging threads never wait for the ring or its readers: WriteLevel copies
// the line into a pooled buffer and hands it to a lock-free diode of 4096
// slots. A poller thread moves whatever the diode holds into the ring under
// one write lock per pass, with a poll interval that adapts between 1 ms and
// 10 ms to the load. When the diode overflows, the oldest lines are lost; the
// loss is counted and a reporter thread logs the count once a second through
// the reporter logger (which must not write back into the ring).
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

class DiodeWriter : public LevelWriter {
 public:
  static constexpr size_t kDiodeSlots = 4096;
  // Buffers up to this capacity go back to the pool after use.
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
  using Buffer = std::unique_ptr<std::string>;

  // A free list of line buffers. Writers take one buffer per line; the
  // poller returns a whole pass's buffers under one lock.
  class Pool {
   public:
    Buffer Get();
    void PutAll(std::vector<Buffer>& bufs);  // empties bufs

   private:
    static constexpr size_t kMaxBuffers = 4096;
    std::mutex mu_;
    std::vector<Buffer> free_;
  };

  void UpdatePollInterval(double ratio);
  void PollLoop(std::stop_token st);
  void ReportLoop(std::stop_token st);

  std::shared_ptr<Ring> ring_;
  Logger reporter_;
  diodes::ManyToOne<Buffer> diode_;
  Pool pool_;
  std::vector<Buffer> kept_;  // poller only: buffers of the current pass
  std::atomic<int64_t> pollInterval_{kMinPollInterval.count()};
  std::atomic<bool> diodeFull_{false};
  std::atomic<uint64_t> discarded_{0};

  std::mutex waitMu_;
  std::condition_variable_any wake_;
  std::jthread poller_;
  std::jthread reporterThread_;
};

// A started diode writer into ring, reporting through reporter.
std::shared_ptr<DiodeWriter> NewDiodeWriter(std::shared_ptr<Ring> ring, Logger reporter);

}  // namespace pivra::pivralog
