// The byte ring of pending telemetry records: a fixed buffer (16 MiB) that
// bounds what waits for fleet management however long it stays away.
//
// Layout: each record is a JSON text followed by one zero byte (JSON text
// never holds one); records lie one after another from readIndex to
// writeIndex, wrapping at the end of the buffer. The ring is empty when the
// two indexes are equal, and one byte always stays free, so the free space
// is size − used − 1. A write that does not fit drops whole records, oldest
// first; a text that could never fit (longer than size − 2) is dropped.
//
// Thread-safety: none; the ring belongs to the pipeline task.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace pivra::telemetry {

inline constexpr size_t kRingSize = 16 * 1024 * 1024;

// Records taken out of the ring: views into one buffer, oldest first.
struct RingBatch {
  std::unique_ptr<char[]> buffer;
  std::vector<std::string_view> records;
};

class Ring {
 public:
  // Allocates and zeroes `size` bytes (at least 2).
  explicit Ring(size_t size = kRingSize);

  // Appends one record. False when the text was dropped: too long for the
  // ring, empty, or holding a zero byte (it could not be framed).
  bool Write(std::string_view text);
  // Takes every record out, oldest first.
  RingBatch Drain();

  bool Empty() const { return readIndex_ == writeIndex_; }
  size_t RecordCount() const { return recordCount_; }
  size_t Used() const { return (writeIndex_ + size_ - readIndex_) % size_; }
  size_t Free() const { return size_ - Used() - 1; }
  // Records dropped to make room since the ring was made.
  size_t Evicted() const { return evicted_; }

 private:
  // The position of the first zero byte at or after `from`, wrapping.
  size_t NextZero(size_t from) const;
  void DropOldest();

  const size_t size_;
  std::unique_ptr<char[]> data_;
  size_t writeIndex_ = 0;
  size_t readIndex_ = 0;
  size_t recordCount_ = 0;
  size_t evicted_ = 0;
};

}  // namespace pivra::telemetry
