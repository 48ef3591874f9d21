// A pool of connection read buffers.
//
// A buffer starts small and grows, as data arrives, up to the pool's element
// size, so an idle connection holds a few KiB, not the whole capacity.
// Buffers that come back are kept for the next connection, at most
// maxElements of them and only while they are small; a drain every
// gcInterval (on the context's clock) frees the idle ones.
//
// Thread-safety: Get, Put, Count and Close from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "rt/clock.h"
#include "rt/context.h"

namespace pivra::mempool {

class MemPool;

// A read buffer: bytes [0, Size()) are filled, [Size(), Capacity()) free.
class Buffer {
 public:
  Buffer(Buffer&&) noexcept = default;
  Buffer& operator=(Buffer&&) noexcept = default;
  ~Buffer();

  char* Data() { return data_.get(); }
  size_t Capacity() const { return cap_; }
  // The capacity the buffer may grow to.
  size_t Limit() const { return limit_; }
  // Doubles the capacity (at most to Limit), keeping the first `keep` bytes.
  // False when it is at its limit already.
  bool Grow(size_t keep);
  // The capacity Grow would give.
  size_t NextCapacity() const;
  // Makes the capacity `cap` at once (no more than Limit, no less than
  // today's), keeping the first `keep` bytes.
  void GrowTo(size_t cap, size_t keep);
  // Makes the capacity `cap` (no more than today's), keeping the first
  // `keep` bytes (no more than cap).
  void Shrink(size_t cap, size_t keep);
  // Gives the buffer back to its pool (or frees it); it is empty afterwards.
  void Put();

 private:
  friend class MemPool;
  Buffer(std::shared_ptr<MemPool> pool, size_t initial, size_t limit);

  std::weak_ptr<MemPool> pool_;
  std::unique_ptr<char[]> data_;
  size_t cap_ = 0;
  size_t limit_ = 0;
};

class MemPool : public std::enable_shared_from_this<MemPool> {
 public:
  // The capacity a new buffer starts with (or the element size, if smaller);
  // buffers that grew beyond it are freed when they come back, not kept.
  static constexpr size_t kInitialCapacity = 4096;

  ~MemPool();

  Buffer Get();
  int32_t Count() const { return elementCount_.load(); }
  // Frees every idle buffer and stops the drain.
  void Close();

 private:
  friend class Buffer;
  friend std::shared_ptr<MemPool> NewMemPool(const rt::Context&, int32_t, size_t, rt::Duration);
  MemPool(int32_t maxElements, size_t elementSize) : maxElements_(maxElements), elementSize_(elementSize) {}
  void put(std::unique_ptr<char[]> data, size_t cap);
  void drain();
  void arm(rt::Clock& clock, rt::Duration every);

  const int32_t maxElements_;
  const size_t elementSize_;
  std::atomic<int32_t> elementCount_{0};
  std::mutex mu_;
  std::vector<std::pair<std::unique_ptr<char[]>, size_t>> idle_;
  std::shared_ptr<rt::Clock> clock_;  // outlives gc_
  std::unique_ptr<rt::Timer> gc_;
  bool closed_ = false;
};

// Starts the drain on ctx's clock; it stops when ctx ends or at Close.
std::shared_ptr<MemPool> NewMemPool(const rt::Context& ctx, int32_t maxElements, size_t elementSize,
                                    rt::Duration gcInterval);

}  // namespace pivra::mempool
