/*
 * Hands out arrays as shared pointers and recycles the large ones. A request below the minimum
 * goes to the heap; a larger one reuses a kept mapping or makes a new one. When its last reference
 * goes, the deleter returns the mapping, which is kept if the bound allows and unmapped otherwise.
 */
#include "sources/files/filesource/chunk_cache.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>

namespace pivra::filesource {

namespace {

constexpr size_t kGranule = 1 << 20;

size_t roundUp(size_t n) { return (n + kGranule - 1) / kGranule * kGranule; }

}  // namespace

ChunkCache::ChunkCache(size_t minPooled, size_t maxKept) : minPooled_(minPooled), maxKept_(maxKept) {}

ChunkCache::~ChunkCache() {
  // Kept mappings are all that is left here: an array still handed out holds the cache through its
  // deleter.
  for (const block& b : free_) ::munmap(b.p, b.cap);
}

const std::shared_ptr<ChunkCache>& ChunkCache::Default() {
  static const auto cache = std::make_shared<ChunkCache>(1 << 20, 48 << 20);
  return cache;
}

std::shared_ptr<char[]> ChunkCache::Get(size_t size) {
  if (!kMapsLargeArrays || size < minPooled_) return std::make_shared_for_overwrite<char[]>(size);
  block b{nullptr, 0};
  {
    std::lock_guard lk(mu_);
    // The smallest kept array that fits, unless it would waste more than
    // it holds.
    auto best = free_.end();
    for (auto it = free_.begin(); it != free_.end(); ++it) {
      // For 3 MiB this accepts kept arrays of 3 to 6 MiB and prefers the smallest.
      if (it->cap >= size && it->cap <= 2 * size && (best == free_.end() || it->cap < best->cap)) best = it;
    }
    if (best != free_.end()) {
      b = *best;
      kept_ -= b.cap;
      *best = free_.back();
      free_.pop_back();
      inUse_ += b.cap;
    }
  }
  if (b.p == nullptr) {
    b.cap = roundUp(size);
    void* p = ::mmap(nullptr, b.cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    b.p = static_cast<char*>(p);
    std::lock_guard lk(mu_);
    inUse_ += b.cap;
  }
  // The deleter holds the cache, so an array freed late still finds it.
  return std::shared_ptr<char[]>(b.p, [cache = shared_from_this(), b](char*) { cache->put(b); });
}

void ChunkCache::put(block b) {
  {
    std::lock_guard lk(mu_);
    inUse_ -= b.cap;
    // With a bound of 48 MiB and 40 kept, 8 MiB more stays and 9 MiB is unmapped.
    if (kept_ + b.cap <= maxKept_) {
      free_.push_back(b);
      kept_ += b.cap;
      return;
    }
  }
  ::munmap(b.p, b.cap);
}

size_t ChunkCache::Kept() const {
  std::lock_guard lk(mu_);
  return kept_;
}

size_t ChunkCache::InUse() const {
  std::lock_guard lk(mu_);
  return inUse_;
}

}  // namespace pivra::filesource
