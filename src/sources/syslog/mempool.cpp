/*
 * Lends read buffers, the most recently returned idle one first, and allocates when none is idle.
 * A buffer refers to its pool weakly, so Put after the pool's end simply frees the memory. The
 * timer and context callbacks hold weak pointers too, and so do not keep the pool alive.
 */
#include "sources/syslog/mempool.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace pivra::mempool {

Buffer::Buffer(std::shared_ptr<MemPool> pool, size_t initial, size_t limit)
    : pool_(pool), data_(std::make_unique_for_overwrite<char[]>(initial)), cap_(initial), limit_(limit) {}

Buffer::~Buffer() = default;

size_t Buffer::NextCapacity() const {
  if (cap_ >= limit_) return cap_;
  // With a limit of 10000 the steps are 4096, 8192, 10000; the minimum also gets a buffer of
  // capacity 0 growing, which doubling alone would not.
  return std::min(limit_, std::max<size_t>(cap_ * 2, MemPool::kInitialCapacity));
}

void Buffer::Shrink(size_t cap, size_t keep) {
  if (cap >= cap_) return;
  auto smaller = std::make_unique_for_overwrite<char[]>(cap);
  if (keep > 0) std::memcpy(smaller.get(), data_.get(), keep);
  data_ = std::move(smaller);
  cap_ = cap;
}

bool Buffer::Grow(size_t keep) {
  if (cap_ >= limit_) return false;
  GrowTo(NextCapacity(), keep);
  return true;
}

void Buffer::GrowTo(size_t cap, size_t keep) {
  cap = std::min(cap, limit_);
  if (cap <= cap_) return;
  auto grown = std::make_unique_for_overwrite<char[]>(cap);
  if (keep > 0) std::memcpy(grown.get(), data_.get(), keep);
  data_ = std::move(grown);
  cap_ = cap;
}

void Buffer::Put() {
  // Makes a second Put, or one on a moved-from buffer, do nothing.
  if (!data_) return;
  if (auto pool = pool_.lock()) {
    pool->put(std::move(data_), cap_);
  }
  data_.reset();
  cap_ = 0;
}

MemPool::~MemPool() {
  if (gc_) gc_->Stop();
}

Buffer MemPool::Get() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto [data, cap] = std::move(idle_.back());
      idle_.pop_back();
      // Built with no capacity because it takes over the idle memory just below. The count stays
      // as it is: an idle buffer was not subtracted when it came back.
      Buffer b(shared_from_this(), 0, elementSize_);
      b.data_ = std::move(data);
      b.cap_ = cap;
      return b;
    }
  }
  elementCount_.fetch_add(1);
  return Buffer(shared_from_this(), std::min(kInitialCapacity, elementSize_), elementSize_);
}

void MemPool::put(std::unique_ptr<char[]> data, size_t cap) {
  std::unique_lock lock(mu_);
  if (cap > std::min(kInitialCapacity, elementSize_)) {
    // Large buffers are not kept idle: a burst on many connections must not
    // pin its peak memory for good.
    lock.unlock();
    elementCount_.fetch_sub(1);
    return;
  }
  if (closed_ || idle_.size() >= static_cast<size_t>(maxElements_)) return;  // dropped, stays counted
  idle_.emplace_back(std::move(data), cap);
}

void MemPool::drain() {
  // Swapped out under the lock and freed when this function returns, so Get and put do not wait
  // for the deallocation.
  std::vector<std::pair<std::unique_ptr<char[]>, size_t>> freed;
  {
    std::lock_guard lock(mu_);
    freed.swap(idle_);
  }
  elementCount_.fetch_sub(static_cast<int32_t>(freed.size()));
}

void MemPool::Close() {
  std::unique_ptr<rt::Timer> gc;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Taken out under the lock but stopped outside it, since the timer's callback locks mu_ as
    // well.
    gc = std::move(gc_);
  }
  if (gc) gc->Stop();
  drain();
}

void MemPool::arm(rt::Clock& clock, rt::Duration every) {
  std::weak_ptr<MemPool> weak = weak_from_this();
  auto timer = clock.AfterFunc(every, [weak, every] {
    auto self = weak.lock();
    if (!self) return;
    self->drain();
    std::lock_guard lock(self->mu_);
    // Each firing arms the next one; after Close gc_ is null, which ends the chain.
    if (!self->closed_ && self->gc_) self->gc_->Reset(every);
  });
  std::lock_guard lock(mu_);
  // Close may have run while the timer was being made; it found no gc_ to stop, so the timer is
  // stopped here.
  if (closed_) {
    timer->Stop();
    return;
  }
  gc_ = std::move(timer);
}

std::shared_ptr<MemPool> NewMemPool(const rt::Context& ctx, int32_t maxElements, size_t elementSize,
                                    rt::Duration gcInterval) {
  std::shared_ptr<MemPool> pool(new MemPool(maxElements, elementSize));
  pool->clock_ = ctx.ClockPtr();
  pool->arm(*pool->clock_, gcInterval);
  std::weak_ptr<MemPool> weak = pool;
  rt::AfterDone(ctx, [weak] {
    if (auto p = weak.lock()) p->Close();
  });
  return pool;
}

}  // namespace pivra::mempool
