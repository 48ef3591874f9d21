/*
 * Keeps zero-terminated records in a circular buffer by moving two indexes. Write evicts from the
 * read end until the new text fits, then copies it in up to two pieces; Drain walks the records by
 * their zero bytes, joins a wrapped one and packs all texts into one new buffer.
 */
#include "telemetry/ring.h"

#include <cstring>
#include <stdexcept>

namespace pivra::telemetry {

Ring::Ring(size_t size) : size_(size), data_(std::make_unique<char[]>(size)) {
  if (size < 2) throw std::invalid_argument("metrics ring: size below 2");
}

size_t Ring::NextZero(size_t from) const {
  // Only called with records present, so a zero byte lies ahead before
  // writeIndex.
  if (const void* z = std::memchr(data_.get() + from, 0, size_ - from)) {
    return static_cast<size_t>(static_cast<const char*>(z) - data_.get());
  }
  const void* z = std::memchr(data_.get(), 0, from);
  return static_cast<size_t>(static_cast<const char*>(z) - data_.get());
}

void Ring::DropOldest() {
  readIndex_ = (NextZero(readIndex_) + 1) % size_;
  recordCount_--;
  evicted_++;
}

bool Ring::Write(std::string_view text) {
  const size_t n = text.size();
  // The longest text, size_ - 2, takes size_ - 1 bytes with its zero, just the free space of an
  // empty ring, so the eviction below ends.
  if (n == 0 || n > size_ - 2 || std::memchr(text.data(), 0, n) != nullptr) return false;
  while (Free() < n + 1) DropOldest();

  // With size_ 8 and writeIndex_ 6, "abc" puts "ab" at 6 and 7, "c" at 0 and the zero at 1;
  // writeIndex_ becomes 2.
  const size_t first = std::min(n, size_ - writeIndex_);
  std::memcpy(data_.get() + writeIndex_, text.data(), first);
  std::memcpy(data_.get(), text.data() + first, n - first);
  const size_t zero = (writeIndex_ + n) % size_;
  data_[zero] = 0;
  writeIndex_ = (zero + 1) % size_;
  recordCount_++;
  return true;
}

RingBatch Ring::Drain() {
  RingBatch b;
  if (recordCount_ == 0) return b;
  // The texts without their terminating zero bytes.
  b.buffer = std::make_unique<char[]>(Used() - recordCount_);
  b.records.reserve(recordCount_);
  char* dst = b.buffer.get();
  while (recordCount_ > 0) {
    const size_t zero = NextZero(readIndex_);
    if (zero >= readIndex_) {
      const size_t n = zero - readIndex_;
      std::memcpy(dst, data_.get() + readIndex_, n);
      b.records.emplace_back(dst, n);
      dst += n;
    } else {
      // The record wraps: in the example of Write, tail is 2 and zero is 1, which gives three
      // bytes.
      const size_t tail = size_ - readIndex_;
      std::memcpy(dst, data_.get() + readIndex_, tail);
      std::memcpy(dst + tail, data_.get(), zero);
      b.records.emplace_back(dst, tail + zero);
      dst += tail + zero;
    }
    readIndex_ = (zero + 1) % size_;
    recordCount_--;
  }
  return b;
}

}  // namespace pivra::telemetry
