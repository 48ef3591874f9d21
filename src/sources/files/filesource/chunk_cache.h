// The arrays tailers read whole chunks into (up to the maximum batch size,
// 16 MiB by default). Each becomes the buffer of its batch and is freed by
// the sink worker that delivered it, often on another thread.
//
// Large arrays are mapped directly and, once freed, kept here for the next
// read up to a bound: reading at full speed then reuses warm pages instead
// of faulting in fresh ones for every chunk, and what is kept is bounded no
// matter how many threads allocate and free (the allocator's own arenas
// would each keep their free top). Small arrays come from the allocator.
//
// Thread-safety: Get and the release of its arrays may run on any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace pivra::filesource {

class ChunkCache : public std::enable_shared_from_this<ChunkCache> {
 public:
  // False under the sanitizers, which check heap arrays only: every array
  // then comes from the heap and nothing is kept.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  static constexpr bool kMapsLargeArrays = false;
#else
  static constexpr bool kMapsLargeArrays = true;
#endif

  // Arrays of at least minPooled bytes are mapped and kept, up to
  // maxKept bytes, once freed.
  ChunkCache(size_t minPooled, size_t maxKept);
  ~ChunkCache();
  ChunkCache(const ChunkCache&) = delete;
  ChunkCache& operator=(const ChunkCache&) = delete;

  // The process-wide cache of the tailers: arrays from 1 MiB, 48 MiB kept.
  // Sink workers give chunks back in bursts (several deliveries end close
  // together) while a tailer takes them one at a time: keeping only one
  // chunk's worth sent most of a burst back to the system, and the next
  // reads faulted in fresh pages.
  static const std::shared_ptr<ChunkCache>& Default();

  // An array of at least `size` bytes, contents undefined. The cache must
  // be owned by a shared_ptr: its arrays keep it alive.
  std::shared_ptr<char[]> Get(size_t size);

  // Bytes of freed arrays kept for reuse.
  size_t Kept() const;
  // Bytes of mapped arrays handed out and not yet freed.
  size_t InUse() const;

 private:
  struct block {
    char* p;
    size_t cap;
  };
  void put(block b);

  const size_t minPooled_;
  const size_t maxKept_;
  mutable std::mutex mu_;
  std::vector<block> free_;  // guarded by mu_
  size_t kept_ = 0;          // guarded by mu_
  size_t inUse_ = 0;         // guarded by mu_
};

}  // namespace pivra::filesource
